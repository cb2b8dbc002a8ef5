/*
 * A header lock (kiv_hlock) held on a thread of the test process for a
 * scope, as a live holder in another process would hold it.
 */
#pragma once
#include <windows.h>
#include <thread>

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

} // namespace kivtest
