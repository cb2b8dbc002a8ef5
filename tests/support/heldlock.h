/*
 * A header lock (kiv_hlock) held on a thread of the test process for a
 * scope, as a live holder in another process would hold it; the bound of
 * the library's waits for its own locks shortened for a scope.
 */
#pragma once
#include <windows.h>
#include <thread>

#include "base/shared.h"

#include "lock/lock.h"

namespace kivtest {

/* Holds a header lock on a thread of its own for its lifetime, as a live
 * holder in another process would, so that a take here has to sleep (and
 * so make the calls a sleep makes). */
class lock_held {
public:
    explicit lock_held(kiv_hlock *l) : l_(l), got_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
                                       go_(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        t_ = std::thread([this] {
            rc = kiv_lock_htake(l_, nullptr, true);
            SetEvent(got_);
            WaitForSingleObject(go_, 30000);
            if (rc == 0)
                kiv_lock_hrelease(l_);
        });
        WaitForSingleObject(got_, 30000);
    }
    ~lock_held()
    {
        SetEvent(go_);
        t_.join();
        CloseHandle(got_);
        CloseHandle(go_);
    }
    lock_held(const lock_held &) = delete;
    lock_held &operator=(const lock_held &) = delete;
    int rc = -1;

private:
    kiv_hlock *l_;
    HANDLE got_, go_;
    std::thread t_;
};

/* The area's `lockwait` setting at seconds for its lifetime, read in again
 * as attach reads it, and put back after. Without an area (a test that does
 * not attach) a header of its own carries the setting. */
class lockwait_for {
public:
    lockwait_for(kiv_garea_hdr *area, uint32_t seconds) : area_(area ? area : &own_)
    {
        was_ = area_->lockwait;
        area_->lockwait = seconds;
        kiv_lock_ownset(area_, nullptr);
    }
    ~lockwait_for()
    {
        area_->lockwait = was_;
        if (area_ == &own_)
            kiv_lock_ownclear();
        else
            kiv_lock_ownset(area_, nullptr);
    }
    lockwait_for(const lockwait_for &) = delete;
    lockwait_for &operator=(const lockwait_for &) = delete;

private:
    kiv_garea_hdr own_{};
    kiv_garea_hdr *area_;
    uint32_t was_ = 0;
};

} // namespace kivtest
