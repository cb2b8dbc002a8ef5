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

#include "frame/shared.h"
#include "fakeserver.h" /* kivtest::objname */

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

/* Who waits on a queue and for whom its messages are claimed, read from
 * its header mapping. */
struct queue_view {
    bool ok = false;
    std::vector<uint32_t> receivers; /* process ids */
    std::vector<uint32_t> claims;    /* claiming process id per message, 0 unclaimed */
};

inline queue_view look(int id)
{
    queue_view s;
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, kivtest::objname(3, 0, (uint32_t)id, 0, 0, 0).c_str());
    if (!m)
        return s;
    const uint8_t *b = static_cast<const uint8_t *>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    if (b) {
        const kiv_msgq *q = reinterpret_cast<const kiv_msgq *>(b);
        uint32_t w = *reinterpret_cast<const volatile uint32_t *>(b + q->wait_off);
        uint32_t t = *reinterpret_cast<const volatile uint32_t *>(b + q->msg_off);
        for (uint32_t i = q->recv_first, n = 0; i != 0 && i <= w && n <= w; n++) {
            const kiv_waiter *e = reinterpret_cast<const kiv_waiter *>(b + q->wait_off + 4 + 40 * i);
            s.receivers.push_back(e->pid);
            i = e->next;
        }
        for (uint32_t i = q->msg_first, n = 0; i != 0 && i <= t && n <= t; n++) {
            const kiv_msgent *e = reinterpret_cast<const kiv_msgent *>(b + q->msg_off + 4 + 28 * i);
            s.claims.push_back(e->claim_pid);
            i = e->next;
        }
        s.ok = true;
        UnmapViewOfFile(b);
    }
    CloseHandle(m);
    return s;
}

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
