/*
 * What the fault tests read of the library's objects without going
 * through the library: the current count of a Windows semaphore, and who
 * waits on a queue and for whom its messages are claimed.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include <string>
#include <vector>

#include "base/shared.h"
#include "fakeserver.h" /* kivtest::objname */
#include "queueprobe.h"

namespace faults {

/* The count of the named Windows semaphore, read without changing it (the
 * query right is among those the library's objects grant). -1 when it
 * cannot be read. */
inline long long windows_count(const std::string &name)
{
    typedef LONG(WINAPI * query_fn)(HANDLE, int, void *, ULONG, ULONG *);
    static query_fn query =
        reinterpret_cast<query_fn>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySemaphore"));
    struct {
        LONG current, maximum;
    } info = {};
    HANDLE h = query ? OpenSemaphoreA(0x0001 /* query state */ | SYNCHRONIZE, FALSE, name.c_str()) : nullptr;
    if (!h)
        return -1;
    LONG st = query(h, 0 /* basic information */, &info, sizeof info, nullptr);
    CloseHandle(h);
    return st == 0 ? info.current : -1;
}

/* Who waits on a queue and for whom its messages are claimed. */
using queue_view = kivtest::queue_lists;
inline queue_view look(int id) { return kivtest::read_queue_lists(id); }

inline bool has(const std::vector<uint32_t> &v, uint32_t x)
{
    for (uint32_t y : v)
        if (y == x)
            return true;
    return false;
}

inline std::string pids(const std::vector<uint32_t> &v)
{
    std::string r;
    for (uint32_t p : v)
        r += std::to_string(p) + " ";
    return r.empty() ? "none" : r;
}

} // namespace faults
