#include "floors.h"

#include <cstring>

namespace kivbench {

bool floor_objects::open(const std::string &tag, bool create)
{
    std::string b = "Local\\kivbench-" + tag;
    if (create) {
        ping = CreateEventA(nullptr, FALSE, FALSE, (b + "-ping").c_str());
        pong = CreateEventA(nullptr, FALSE, FALSE, (b + "-pong").c_str());
        mutex = CreateMutexA(nullptr, FALSE, (b + "-mx").c_str());
        map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, (b + "-map").c_str());
    } else {
        ping = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (b + "-ping").c_str());
        pong = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (b + "-pong").c_str());
        mutex = OpenMutexA(MUTEX_MODIFY_STATE | SYNCHRONIZE, FALSE, (b + "-mx").c_str());
        map = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, (b + "-map").c_str());
    }
    if (map)
        view = static_cast<unsigned char *>(MapViewOfFile(map, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    return ping && pong && mutex && view;
}

void floor_objects::close()
{
    if (view)
        UnmapViewOfFile(view);
    for (HANDLE h : {ping, pong, mutex, map})
        if (h)
            CloseHandle(h);
    *this = floor_objects();
}

/* One hop: optionally the mutex-guarded copy, then wake the peer. */
static bool hop(floor_objects &o, bool with_mutex_copy, unsigned char *buf, int side, HANDLE wake)
{
    if (with_mutex_copy) {
        if (WaitForSingleObject(o.mutex, INFINITE) != WAIT_OBJECT_0)
            return false;
        std::memcpy(o.view + 64 * side, buf, 64);
        std::memcpy(buf, o.view + 64 * (1 - side), 64);
        ReleaseMutex(o.mutex);
    }
    return SetEvent(wake) != 0;
}

double floor_initiator(floor_objects &o, bool with_mutex_copy, int rounds)
{
    unsigned char buf[64] = {1};
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    for (int i = 0; i < rounds; i++) {
        if (!hop(o, with_mutex_copy, buf, 0, o.ping))
            return -1;
        if (WaitForSingleObject(o.pong, 10000) != WAIT_OBJECT_0)
            return -1;
    }
    QueryPerformanceCounter(&t1);
    return double(t1.QuadPart - t0.QuadPart) / double(f.QuadPart) / rounds;
}

int floor_responder(floor_objects &o, bool with_mutex_copy, int rounds)
{
    unsigned char buf[64] = {2};
    for (int i = 0; i < rounds; i++) {
        if (WaitForSingleObject(o.ping, 10000) != WAIT_OBJECT_0)
            return 1;
        if (!hop(o, with_mutex_copy, buf, 1, o.pong))
            return 2;
    }
    return 0;
}

} // namespace kivbench
