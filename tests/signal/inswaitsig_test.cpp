/*
 * The waiter wait through the interruptible wait: woken by its event, ended
 * by a signal the thread does not block, not ended by one it blocks, and the
 * wake event closed in every case.
 */
#include <thread>

#include "fakeserver.h" /* objname */
#include "frame/channel.h"
#include "sigtest.h"

using namespace sigtest;

namespace {

/* A waiter entry of the calling thread with its wake event made. */
struct entry {
    kiv_waiter w = {};
    bool ok = false;
    entry() { ok = kiv_emu_inswaitprep(&w, 99, 0x1234, 0) == 0; }
    std::string event_name() const { return kivtest::objname(5, 4, w.pid, w.tid, 0, 0); }
    /* Whether the wake event is still there: closed by the wait, it is not. */
    bool event_open() const
    {
        HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, event_name().c_str());
        if (h)
            CloseHandle(h);
        return h != nullptr;
    }
};

/* Another thread wakes the entry after ms. */
std::thread wake_later(kiv_waiter *w, DWORD ms)
{
    return std::thread([w, ms] {
        Sleep(ms);
        kiv_emu_inspost(w);
    });
}

TEST_F(sig, WaiterWaitEndsWhenTheEntryIsWoken)
{
    entry e;
    ASSERT_TRUE(e.ok);
    auto t = wake_later(&e.w, 100);
    EXPECT_EQ(kiv_emu_inswaitsig(&e.w), 0);
    t.join();
    EXPECT_FALSE(e.event_open()) << "the wake event is closed";
}

TEST_F(sig, WaiterWaitIsEndedByAnUnblockedSignal)
{
    ASSERT_EQ(handle(KIV_SIGUSR1, record), 0);
    entry e;
    ASSERT_TRUE(e.ok);
    std::thread t([] {
        Sleep(100);
        int err = 0;
        kiv_emu_kill(&err, (int)GetCurrentProcessId(), KIV_SIGUSR1);
    });
    EXPECT_EQ(kiv_emu_inswaitsig(&e.w), 1);
    t.join();
    EXPECT_EQ(hit_signals(), (std::vector<int>{KIV_SIGUSR1}));
    EXPECT_EQ(hits()[0].tid, GetCurrentThreadId()) << "the handler ran on the waiting thread";
    EXPECT_FALSE(e.event_open());
}

TEST_F(sig, WaiterWaitUsesTheThreadsOwnSet)
{
    ASSERT_EQ(handle(KIV_SIGUSR1, record), 0);
    int err = 0;
    kiv_sigset_t usr1 = set_of({KIV_SIGUSR1});
    ASSERT_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &usr1, nullptr), 0);
    ASSERT_EQ(kiv_emu_kill(&err, (int)GetCurrentProcessId(), KIV_SIGUSR1), 0);
    entry e;
    ASSERT_TRUE(e.ok);
    auto t = wake_later(&e.w, 200);
    EXPECT_EQ(kiv_emu_inswaitsig(&e.w), 0) << "a blocked signal does not end the wait";
    t.join();
    EXPECT_TRUE(hits().empty());
    ASSERT_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_UNBLOCK, &usr1, nullptr), 0);
    EXPECT_EQ(hit_signals(), (std::vector<int>{KIV_SIGUSR1})) << "it stayed pending";
}

DWORD WINAPI wait_fails(DWORD, const HANDLE *, BOOL, DWORD)
{
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

TEST_F(sig, WaiterWaitFailureIsMinusOne)
{
    entry e;
    ASSERT_TRUE(e.ok);
    kiv_sys.WaitForMultipleObjects = wait_fails;
    EXPECT_EQ(kiv_emu_inswaitsig(&e.w), -1);
    kiv_sys_reset();
    EXPECT_FALSE(e.event_open());
}

} // namespace
