/*
 * Runs a two-process ping-pong over named Win32 events, with a mutex and a shared mapping for the
 * kinds above A. The initiator is side 0 and sleeps on pong; the responder is side 1 and sleeps on
 * ping. One process must open a tag with create set before the other opens it, and floor_ready
 * must come before floor_initiator. Waits are bounded, so a peer that dies ends the loop in
 * failure, not in a hang.
 */
#include "floors.h"

#include <cstring>

namespace kivbench {

const char *floor_short(floor_kind k)
{
    // Indexed by the enum's value, so the order must match floor_kind, and floor_kinds itself is
    // out of range.
    static const char *const s[] = {"A", "B8", "B12", "Q16"};
    return s[k];
}

std::string floor_row(floor_kind k)
{
    static const char *const s[] = {
        "floor A: event ping-pong",
        "floor B8: + mutex, 64 B copied by the sender",
        "floor B12: + the receiver takes it under the mutex",
        "floor Q16: + queue check and waiter list",
    };
    return s[k];
}

std::string floor_role(floor_kind k) { return std::string("floor") + floor_short(k); }

bool floor_objects::open(const std::string &tag, bool create)
{
    std::string b = "Local\\kivbench-" + tag;
    if (create) {
        // Auto-reset: one wait uses up one set, and a set that comes before the wait is kept for
        // it.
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
    // Members may be null after a partly failed open; the reset at the end makes a second close
    // harmless.
    if (view)
        UnmapViewOfFile(view);
    for (HANDLE h : {ping, pong, mutex, map})
        if (h)
            CloseHandle(h);
    *this = floor_objects();
}

/* Q16's queue towards one side, in the mapping: a message slot and the
 * receiver's "I sleep" mark, both under the mutex. */
struct floor_slot {
    LONG full, waiting;
    unsigned char text[64];
};

// Side 0's slot starts at byte 256 and side 1's at 384, clear of the two 64-byte blocks at 0 to
// 127 that the B kinds use.
static floor_slot *slot(floor_objects &o, int to) { return reinterpret_cast<floor_slot *>(o.view + 256 + 128 * to); }

static bool lock(floor_objects &o) { return WaitForSingleObject(o.mutex, 10000) == WAIT_OBJECT_0; }

/* Sends buf to side "to" and wakes it as the kind does. */
static bool floor_send(floor_objects &o, floor_kind k, unsigned char *buf, int to, HANDLE wake)
{
    bool set = true;
    if (k == floor_q16) {
        floor_slot *s = slot(o, to);
        if (!lock(o))
            return false;
        std::memcpy(s->text, buf, 64);
        s->full = 1;
        // Read and cleared under the mutex, so a receiver that listed itself gets exactly one set,
        // and one that is awake leaves no stale signal behind.
        set = s->waiting != 0;
        s->waiting = 0;
        ReleaseMutex(o.mutex);
    } else if (k != floor_a) {
        if (!lock(o))
            return false;
        std::memcpy(o.view + 64 * (1 - to), buf, 64);
        if (k == floor_b8)
            std::memcpy(buf, o.view + 64 * to, 64);
        ReleaseMutex(o.mutex);
    }
    return !set || SetEvent(wake) != 0;
}

/* Receives on side "me", sleeping on its event as the kind does. */
static bool floor_recv(floor_objects &o, floor_kind k, unsigned char *buf, int me, HANDLE wait)
{
    if (k == floor_q16) {
        floor_slot *s = slot(o, me);
        if (!lock(o))
            return false;
        // Checking and listing share one hold of the mutex; otherwise a message sent in between
        // would set no event and the receiver would sleep until its timeout.
        bool have = s->full != 0;
        if (!have)
            s->waiting = 1;
        else {
            std::memcpy(buf, s->text, 64);
            s->full = 0;
        }
        ReleaseMutex(o.mutex);
        if (have)
            return true;
    }
    if (WaitForSingleObject(wait, 10000) != WAIT_OBJECT_0)
        return false;
    if (k == floor_b12 || k == floor_q16) {
        if (!lock(o))
            return false;
        if (k == floor_q16) {
            floor_slot *s = slot(o, me);
            std::memcpy(buf, s->text, 64);
            s->full = 0;
        } else
            std::memcpy(buf, o.view + 64 * me, 64);
        ReleaseMutex(o.mutex);
    }
    return true;
}

// Uses up the responder's first set of pong, which would otherwise pass for the reply of round
// one.
bool floor_ready(floor_objects &o) { return WaitForSingleObject(o.pong, 30000) == WAIT_OBJECT_0; }

double floor_initiator(floor_objects &o, floor_kind k, int rounds)
{
    unsigned char buf[64] = {1};
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    for (int i = 0; i < rounds; i++)
        if (!floor_send(o, k, buf, 1, o.ping) || !floor_recv(o, k, buf, 0, o.pong))
            return -1;
    QueryPerformanceCounter(&t1);
    // Ticks over ticks per second, then per round: 0.02 s for 2000 rounds gives 0.00001 s. Both
    // sides need the same rounds, above 0.
    return double(t1.QuadPart - t0.QuadPart) / double(f.QuadPart) / rounds;
}

int floor_responder(floor_objects &o, floor_kind k, int rounds)
{
    unsigned char buf[64] = {2};
    // Announces that the objects are open. The distinct nonzero results become the child's exit
    // code.
    if (!SetEvent(o.pong))
        return 4;
    for (int i = 0; i < rounds; i++) {
        if (!floor_recv(o, k, buf, 1, o.ping))
            return 1;
        if (!floor_send(o, k, buf, 0, o.pong))
            return 2;
    }
    return 0;
}

} // namespace kivbench
