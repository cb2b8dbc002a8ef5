/*
 * Helpers of the thread-block and periodic-thread tests: a worker thread
 * that runs steps on request, a bounded "does this return" check, and the
 * frees the library makes through the call table.
 */
#pragma once
#include <windows.h>
#include <functional>
#include <thread>
#include <vector>

namespace thrtest {

/* A thread of its own that runs one step at a time, in order. */
class worker {
public:
    worker();
    ~worker();
    worker(const worker &) = delete;
    worker &operator=(const worker &) = delete;
    /* Runs fn on the worker and waits for it; false when it did not finish in time. */
    bool run(std::function<void()> fn);
    /* Ends the thread (without any detach call of its own). */
    void stop();
    DWORD id() const { return id_; }

private:
    void loop();
    HANDLE go_, done_;
    std::function<void()> job_;
    bool quit_ = false;
    DWORD id_ = 0;
    std::thread th_;
};

/* Runs fn on a thread of its own; false when it had not returned after ms
 * (the thread is then left to run on). */
bool returns_within(std::function<void()> fn, DWORD ms);

/* Polls pred every 10 ms for at most ms. */
bool eventually(std::function<bool()> pred, DWORD ms);

/* Records every pointer the library frees through kiv_sys.HeapFree. */
void watch_frees();
bool was_freed(const void *p);
DWORD freed_by(const void *p); /* thread that freed it, 0 if not freed */
void forget_frees();
/* Called with each pointer watched as it is freed, before it is (set while no library thread runs). */
extern void (*on_free)(const void *p);

} // namespace thrtest
