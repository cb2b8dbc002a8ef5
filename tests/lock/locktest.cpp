/*
 * Builds what the lock tests stand on: a mutex table made without a server, a mapping and two
 * events through which a parent and its children meet, and a thread that keeps a lock on request.
 * The security block is made before the table and dropped after it. The mapping's name comes from
 * the parent's pid, so the parent must create its board before a child opens it.
 */
#include "locktest.h"

#include <cstdlib>

namespace locktest {

int make_table(uint32_t capacity)
{
    static kiv_garea_hdr hdr;
    static FILETIME stamp;
    if (kiv_emu_secinit() != 0)
        return -1;
    hdr.mutexmax = capacity;
    return kiv_emu_mtxtblinit(&hdr, &stamp);
}

void drop_table()
{
    kiv_emu_mtxtblterm();
    kiv_emu_secterm();
}

static std::string tag(DWORD parent) { return "Local\\kivtest-lock-" + std::to_string(parent); }

shared_board::shared_board(DWORD parent, bool create)
{
    std::string n = tag(parent);
    // A new mapping backed by the paging file starts as zeros, so the board's records and counters
    // need no setup.
    map_ = create ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, n.c_str())
                  : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, n.c_str());
    b = map_ ? static_cast<board *>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    /* Auto-reset: each signal is taken by one wait. */
    held = create ? CreateEventA(nullptr, FALSE, FALSE, (n + "-held").c_str())
                  : OpenEventA(EVENT_ALL_ACCESS, FALSE, (n + "-held").c_str());
    go = create ? CreateEventA(nullptr, FALSE, FALSE, (n + "-go").c_str())
                : OpenEventA(EVENT_ALL_ACCESS, FALSE, (n + "-go").c_str());
}

shared_board::~shared_board()
{
    if (b)
        UnmapViewOfFile(b);
    for (HANDLE h : {map_, held, go})
        if (h)
            CloseHandle(h);
}

holder::holder(kiv_mutex_t *m, int (*take)(kiv_mutex_t *)) : m_(m)
{
    // Manual-reset, unlike the board's events, so wait_held() still succeeds when it is called a
    // second time.
    held_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    go_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    t_ = std::thread([this, take] {
        rc = take(m_);
        SetEvent(held_);
        // A failed take ends the thread at once and leaves unlock_rc at -1; let_go() then has only
        // the join to do.
        if (rc != 0)
            return;
        WaitForSingleObject(go_, 30000);
        unlock_rc = kiv_emu_mutex_unlock(m_);
    });
}

bool holder::wait_held(DWORD ms) { return WaitForSingleObject(held_, ms) == WAIT_OBJECT_0; }

void holder::let_go()
{
    // The destructor calls this again after an explicit let_go(); the joined thread keeps the two
    // handles from being closed twice.
    if (!t_.joinable())
        return;
    SetEvent(go_);
    t_.join();
    CloseHandle(held_);
    CloseHandle(go_);
}

int on_other_thread(int (*fn)(kiv_mutex_t *), kiv_mutex_t *m)
{
    int rc = -1;
    std::thread t([&] { rc = fn(m); });
    t.join();
    return rc;
}

int trylock_released(kiv_mutex_t *m)
{
    int rc = kiv_emu_mutex_trylock(m);
    if (rc == 0)
        kiv_emu_mutex_unlock(m);
    return rc;
}

int lock_released(kiv_mutex_t *m)
{
    int rc = kiv_emu_mutex_lock(m);
    if (rc == 0)
        kiv_emu_mutex_unlock(m);
    return rc;
}

std::string mutex_name(const kiv_mutex_t &m, bool swapped)
{
    return kivtest::objname(4, 3, m.creator_pid, m.creator_tid, swapped ? m.stamp_high : m.stamp_low,
                            swapped ? m.stamp_low : m.stamp_high);
}

std::string me() { return std::to_string(GetCurrentProcessId()); }

} // namespace locktest
