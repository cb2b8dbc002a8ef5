/*
 * Runs test steps on a second thread, puts time limits on calls and conditions, and logs heap
 * frees. A step travels through job_ and two auto-reset events: run stores it and signals go_,
 * loop executes it and signals done_. Frees are logged once watch_frees has installed
 * watching_free.
 */
#include "thrtest.h"

#include <mutex>
#include <utility>

#include "base/syscall.h"

namespace thrtest {

worker::worker()
{
    go_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    done_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // Both events must exist by now, since loop waits on go_ at once.
    th_ = std::thread([this] { loop(); });
    run([this] { id_ = GetCurrentThreadId(); });
}

worker::~worker()
{
    stop();
    CloseHandle(go_);
    CloseHandle(done_);
}

void worker::loop()
{
    for (;;) {
        /* A test that lost track of its worker ends it after a minute. */
        if (WaitForSingleObject(go_, 60000) != WAIT_OBJECT_0 || quit_)
            return;
        if (job_)
            job_();
        SetEvent(done_);
    }
}

bool worker::run(std::function<void()> fn)
{
    if (!th_.joinable())
        return false;
    job_ = std::move(fn);
    SetEvent(go_);
    return WaitForSingleObject(done_, 20000) == WAIT_OBJECT_0;
}

void worker::stop()
{
    if (!th_.joinable())
        return;
    // Set before the wake: job_ still holds the last step, which loop would otherwise run again.
    quit_ = true;
    SetEvent(go_);
    th_.join();
}

bool returns_within(std::function<void()> fn, DWORD ms)
{
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread t([fn = std::move(fn), ev] {
        fn();
        SetEvent(ev);
    });
    bool ok = WaitForSingleObject(ev, ms) == WAIT_OBJECT_0;
    if (ok) {
        t.join();
        CloseHandle(ev);
    } else {
        t.detach(); /* still running: it keeps the event */
    }
    return ok;
}

bool eventually(std::function<bool()> pred, DWORD ms)
{
    ULONGLONG start = GetTickCount64();
    while (!pred()) {
        // With ms 0, a false first result leads straight to a second call, whose result is
        // returned.
        if (GetTickCount64() - start >= ms)
            return pred();
        Sleep(10);
    }
    return true;
}

void (*on_free)(const void *p);

namespace {
std::mutex frees_mu;
std::vector<std::pair<const void *, DWORD>> frees;

BOOL WINAPI watching_free(HANDLE heap, DWORD flags, LPVOID p)
{
    {
        std::lock_guard<std::mutex> g(frees_mu);
        // Logged before HeapFree, so the address cannot be reused before its entry exists.
        frees.emplace_back(p, GetCurrentThreadId());
    }
    // The mutex is released by now, so the hook may call freed_by without deadlock.
    if (auto hook = on_free)
        hook(p);
    return HeapFree(heap, flags, p);
}
} // namespace

void watch_frees() { kiv_sys.HeapFree = watching_free; }

DWORD freed_by(const void *p)
{
    std::lock_guard<std::mutex> g(frees_mu);
    // A reused address yields its earliest logged free.
    for (auto &f : frees)
        if (f.first == p)
            return f.second;
    return 0;
}

bool was_freed(const void *p) { return freed_by(p) != 0; }

void forget_frees()
{
    std::lock_guard<std::mutex> g(frees_mu);
    frees.clear();
}

} // namespace thrtest
