/*
 * semop in the test process: the argument tests in their order, posts and
 * takes with their bookkeeping, the semvmx bound, IPC_NOWAIT, signals before
 * and during a wait, a take that must wait making one wait, undo records,
 * threads racing on one member, and the failures of the set lock and of the
 * waits.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "semtest.h"

namespace {

using namespace ipctest;
using semtest::cached;
using semtest::ctl;
using semtest::getncnt;
using semtest::getval;
using semtest::mkset;
using semtest::op;
using semtest::rmset;

// Gives a test its own private set of two members, both starting at 0, so that tests may use
// members 0 and 1 freely and 2 is the first number out of range. The set is removed after the test
// even when an assertion ended it early.
class SemOp : public ::testing::Test {
protected:
    void SetUp() override { id = mkset(2); }
    void TearDown() override
    {
        // An armed failure or a replaced system call has to go first, or the cleanup calls below
        // would run into it.
        reset();
        // The zeroed action takes the place of on_usr1, so that a handler installed by one test
        // does not stay for the next.
        kiv_sigaction_t none = {};
        int err;
        kiv_emu_sigaction(&err, KIV_SIGUSR1, &none, nullptr);
        rmset(id);
    }
    int id = 0;
};

// Counts the runs of the handler. Tests compare it with the number of signals they posted; one
// test polls it while another thread sits in the wait, hence the interlocked increment and the
// volatile.
volatile LONG handled;
void __cdecl on_usr1(int) { InterlockedIncrement(&handled); }

// Installs on_usr1 and starts its count at 0, so it has to run before the test posts its signal.
// It returns void because ASSERT_EQ needs that; a failed assertion leaves only this helper, and
// the calling test goes on.
void handle_usr1()
{
    kiv_sigaction_t act = {};
    act.sa_handler = on_usr1;
    int err = 0;
    ASSERT_EQ(kiv_emu_sigaction(&err, KIV_SIGUSR1, &act, nullptr), 0) << "err " << err;
    handled = 0;
}

// Runs refused calls through one table. A row gives the errno and the number that closes the reply
// line, which tells exits with the same errno apart. The row with two faults fixes the order:
// sem_op 0 on member 9 must end at 653, the exit for sem_op, and not at 697, the one for the
// member number.
TEST_F(SemOp, ArgumentsAreTestedInTheirOrder)
{
    struct row {
        const char *what;
        bool null_sops;
        int16_t num, sop, flg;
        int nsops, err, details;
    } rows[] = {
        {"null sops", true, 0, 1, 0, 1, KIV_EFAULT, 644},
        {"nsops 0", false, 0, 1, 0, 0, KIV_EINVAL, 647},
        {"nsops 2", false, 0, 1, 0, 2, KIV_EINVAL, 647},
        {"nsops -1", false, 0, 1, 0, -1, KIV_EINVAL, 647},
        {"sem_op 0 (wait for zero)", false, 0, 0, 0, 1, KIV_EINVAL, 653},
        {"sem_op -2", false, 0, -2, 0, 1, KIV_EINVAL, 657},
        {"sem_op -32768", false, 0, -32768, 0, 1, KIV_EINVAL, 657},
        {"sem_op 0 before a bad member", false, 9, 0, 0, 1, KIV_EINVAL, 653},
        {"member -1", false, -1, 1, 0, 1, KIV_EINVAL, 697},
        {"member 2 of 2", false, 2, 1, 0, 1, KIV_EINVAL, 697},
        {"member 0x8000 counts as negative", false, (int16_t)0x8000, 1, 0, 1, KIV_EINVAL, 697},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        kiv_sembuf b = {r.num, r.sop, r.flg};
        // A value no row expects, so that a match below shows the call itself wrote the errno.
        int err = 99;
        size_t mark = trace_count();
        EXPECT_EQ(kiv_emu_semop(&err, id, r.null_sops ? nullptr : &b, r.nsops), -1);
        EXPECT_EQ(err, r.err);
        auto lines = trace_since(mark);
        // Stops the row here if a line is absent, since both are indexed below. A refused call
        // leaves exactly one request line and one reply line.
        ASSERT_EQ(lines.size(), 2u);
        // With a null sops there are no fields to read, and the request line shows zeros for them;
        // nsops is still shown as passed.
        int16_t shown_num = r.null_sops ? 0 : r.num, shown_op = r.null_sops ? 0 : r.sop;
        EXPECT_EQ(lines[0], fmt("semop       request  err-adr:%p id:%02d sem_num:%02d sem_op:%02d sem_flg:%04x num:%02d",
                                (void *)&err, id, (int)shown_num, (int)shown_op, 0, r.nsops));
        EXPECT_EQ(lines[1], reply("semop", -1, r.err, r.details));
    }
    EXPECT_EQ(getval(id, 0), 0) << "no refused call changed anything";
    int err = 0;
    kiv_sembuf b = {0, 1, 0};
    EXPECT_EQ(kiv_emu_semop(&err, 0x7ffffff0, &b, 1), -1);
    EXPECT_EQ(err, KIV_EINVAL) << "a set that does not exist cannot be opened";
}

TEST_F(SemOp, RequestLineSignExtendsTheFields)
{
    // The bit pattern 0xf800 is -2048 as int16_t. Widened to int and printed with %04x it becomes
    // fffff800, eight digits, because the width in the format is only a minimum. The call is
    // refused for its sem_op of -7, which does not matter: only the request line is looked at.
    kiv_sembuf b = {-3, -7, (int16_t)0xf800};
    int err = 0;
    size_t mark = trace_count();
    kiv_emu_semop(&err, id, &b, 1);
    EXPECT_EQ(trace_since(mark).at(0),
              fmt("semop       request  err-adr:%p id:%02d sem_num:%02d sem_op:%02d sem_flg:%04x num:%02d", (void *)&err,
                  id, -3, -7, 0xfffff800u, 1));
}

TEST_F(SemOp, PostsAndTakesKeepValueCountAndBookkeepingTogether)
{
    // Taken before the first post, so that sem_otime can be bracketed between this second and the
    // one in which the record is read.
    time_t before = time(nullptr);
    int err = 99;
    size_t mark = trace_count();
    EXPECT_EQ(op(id, 1, 3, 0, &err), 0);
    EXPECT_EQ(err, 0) << "semop clears *err once its checks begin";
    EXPECT_EQ(trace_since(mark).at(1), reply("semop", 0, 0, 776));
    EXPECT_EQ(getval(id, 1), 3);
    // getval reads the value the set keeps, member_count the count of the Windows semaphore behind
    // it. The two are kept separately, so the tests check them in pairs: here 3 after the post,
    // then 1 after two takes.
    EXPECT_EQ(member_count(id, 1), 3);
    EXPECT_EQ(op(id, 1, -1), 0);
    EXPECT_EQ(op(id, 1, -1, KIV_IPC_NOWAIT), 0);
    EXPECT_EQ(getval(id, 1), 1);
    EXPECT_EQ(member_count(id, 1), 1);
    EXPECT_EQ(getval(id, 0), 0) << "the other member";
    EXPECT_EQ(ctl(id, 1, KIV_GETPID), (int)GetCurrentProcessId());
    kiv_semid_ds ds;
    ASSERT_EQ(kiv_emu_semctl(&err, id, 0, KIV_IPC_STAT, &ds), 0);
    EXPECT_GE(ds.sem_otime, (int64_t)before);
    EXPECT_LE(ds.sem_otime, (int64_t)time(nullptr));
}

TEST_F(SemOp, PostsStopAtSemvmx)
{
    kivtest::report_capture cap;
    // Two below the bound: the post of 2 lands exactly on semvmx, and the post of 1 after it is
    // the first that goes over.
    ASSERT_EQ(ctl(id, 0, KIV_SETVAL, kSemvmx - 2), 0);
    EXPECT_EQ(op(id, 0, 2), 0) << "semval + sem_op equal to semvmx is accepted";
    int err = 0;
    size_t mark = trace_count();
    EXPECT_EQ(op(id, 0, 1, 0, &err), -1);
    EXPECT_EQ(err, KIV_ERANGE);
    EXPECT_EQ(trace_since(mark).at(1), reply("semop", -1, 34, 709));
    // The capture has been open since before the SETVAL, so a single report also shows that
    // reaching the bound exactly sent none.
    auto limits = reported(cap, 9912);
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0][0], "semvmx");
    EXPECT_EQ(getval(id, 0), kSemvmx);
    EXPECT_EQ(member_count(id, 0), kSemvmx);
    // 30000 still fits the 16-bit sem_op, so it arrives as a positive number and is refused by the
    // bound. The value stays at semvmx, so no part of the post was applied.
    EXPECT_EQ(op(id, 0, 30000, 0, &err), -1) << "a large post is refused whole";
    EXPECT_EQ(getval(id, 0), kSemvmx);
}

TEST_F(SemOp, NowaitOnZeroFailsWithEagainAndLeavesTheCountsAlone)
{
    kiv_semid_ds before, after;
    int err = 0;
    ASSERT_EQ(kiv_emu_semctl(&err, id, 0, KIV_IPC_STAT, &before), 0);
    size_t mark = trace_count();
    // SEM_UNDO is passed along so that the test can see that a refused take leaves the undo word
    // at 0 too, besides the value and the waiter count.
    EXPECT_EQ(op(id, 0, -1, KIV_IPC_NOWAIT | KIV_SEM_UNDO, &err), -1);
    EXPECT_EQ(err, KIV_EAGAIN);
    EXPECT_EQ(trace_since(mark).at(1), reply("semop", -1, 11, 733));
    EXPECT_EQ(getncnt(id, 0), 0);
    EXPECT_EQ(getval(id, 0), 0);
    // The entry is dereferenced on the next line, so a null has to end the test here.
    ASSERT_NE(cached(id), nullptr);
    EXPECT_EQ(cached(id)->member[0].undo, 0) << "a failed call records no undo";
    ASSERT_EQ(kiv_emu_semctl(&err, id, 0, KIV_IPC_STAT, &after), 0);
    EXPECT_EQ(after.sem_otime, before.sem_otime);
}

// Traces the undo word of member 0: the post of 2 makes it -2, the take of 1 brings it to -1, and
// the last post, made without SEM_UNDO, leaves it there. The value counts all three, 2 - 1 + 1 =
// 2. Member 1 has a word of its own, -1 after its single post.
TEST_F(SemOp, UndoRecordsTheOppositeOfEachSuccessfulOperation)
{
    ASSERT_EQ(op(id, 0, 2, KIV_SEM_UNDO), 0);
    ASSERT_EQ(op(id, 0, -1, KIV_SEM_UNDO), 0);
    ASSERT_EQ(op(id, 0, 1), 0);
    ASSERT_EQ(op(id, 1, 1, KIV_SEM_UNDO | KIV_IPC_NOWAIT), 0);
    kiv_semcent *e = cached(id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->member[0].undo, -1);
    EXPECT_EQ(e->member[1].undo, -1);
    EXPECT_EQ(getval(id, 0), 2);
}

TEST_F(SemOp, PendingSignalFailsTheCallBeforeAnyArgumentTest)
{
    handle_usr1();
    int err = 0;
    // Posted while no thread of the test is waiting, so the signal stays pending until the next
    // semop looks for it.
    ASSERT_EQ(kiv_emu_kill(&err, (int)GetCurrentProcessId(), KIV_SIGUSR1), 0) << "err " << err;
    kiv_sembuf b = {0, 1, 0};
    err = 99;
    size_t mark = trace_count();
    EXPECT_EQ(kiv_emu_semop(&err, id, &b, 0), -1) << "nsops 0 would be EINVAL";
    EXPECT_EQ(err, KIV_EINTR);
    EXPECT_EQ(handled, 1);
    // The reply is picked by its beginning and not by its position, so that other lines traced
    // since the mark cannot shift it.
    EXPECT_EQ(starting(trace_since(mark), "semop       reply").at(0), reply("semop", -1, 4, 640));
    EXPECT_EQ(op(id, 0, 1), 0) << "the signal was taken once";
}

TEST_F(SemOp, PendingSignalWinsOverAValueThatIsThere)
{
    handle_usr1();
    // SETVAL makes the value 1 and the post below makes it 2, so either take in the loop could
    // succeed at once if the signal did not come first.
    ASSERT_EQ(ctl(id, 0, KIV_SETVAL, 1), 0);
    ASSERT_EQ(op(id, 0, 1), 0) << "the set is open in this process";
    int err = 0;
    ASSERT_EQ(kiv_emu_kill(&err, (int)GetCurrentProcessId(), KIV_SIGUSR1), 0) << "err " << err;
    size_t mark = trace_count();
    for (int flg : {0, KIV_IPC_NOWAIT}) {
        SCOPED_TRACE(flg ? "IPC_NOWAIT" : "waiting");
        // The first pass uses up the signal posted before the loop, so only the second posts
        // another. That makes two signals for two calls, which is the count expected of the
        // handler afterwards.
        if (flg) {
            ASSERT_EQ(kiv_emu_kill(&err, (int)GetCurrentProcessId(), KIV_SIGUSR1), 0) << "err " << err;
        }
        err = 0;
        EXPECT_EQ(op(id, 0, -1, flg, &err), -1);
        EXPECT_EQ(err, KIV_EINTR);
        EXPECT_EQ(getval(id, 0), 2) << "the value is not taken";
        EXPECT_EQ(member_count(id, 0), 2);
        EXPECT_EQ(getncnt(id, 0), 0);
    }
    EXPECT_EQ(handled, 2);
    auto replies = starting(trace_since(mark), "semop       reply");
    ASSERT_EQ(replies.size(), 2u);
    for (auto &l : replies)
        EXPECT_EQ(l, reply("semop", -1, 4, 640));
    // Both units must still be there: one take without IPC_NOWAIT and one with it bring the value
    // from 2 to 0.
    EXPECT_EQ(op(id, 0, -1), 0);
    EXPECT_EQ(op(id, 0, -1, KIV_IPC_NOWAIT), 0);
    EXPECT_EQ(getval(id, 0), 0);
    EXPECT_EQ(member_count(id, 0), 0);
}

TEST_F(SemOp, ThreadsPostingAndTakingKeepValueCountAndUndoExact)
{
    /* Posts change the undo word under the set lock, takes without it:
     * neither may lose the other's change. Posts: 1000 of +1 and 500 of
     * +2; takes: 2 x 1000, all with SEM_UNDO, so everything cancels. */
    std::atomic<int> done{0}, bad{0};
    std::atomic<bool> stop{false};
    auto poster = [&](int units, int n) {
        for (int i = 0; i < n; i++)
            if (op(id, 0, units, KIV_SEM_UNDO) != 0)
                bad++;
        done++;
    };
    // Looks at stop before each take, so that after the flag is set a taker ends as soon as the
    // take it is in returns.
    auto taker = [&] {
        for (int i = 0; i < 1000 && !stop; i++)
            if (op(id, 0, -1, KIV_SEM_UNDO) != 0)
                bad++;
        done++;
    };
    std::vector<std::thread> ts;
    ts.emplace_back(taker);
    ts.emplace_back(taker);
    ts.emplace_back(poster, 1, 1000);
    ts.emplace_back(poster, 2, 500);
    // The result is kept instead of asserted, because leaving the test with unjoined threads would
    // terminate the process. The takers can only finish once the posters have supplied the 2000
    // units they take.
    bool ended = eventually([&] { return done == 4; }, 60000);
    if (!ended) {
        /* Let the takers go rather than hang the join, by the Windows
         * semaphore itself: the value may be anything by now. */
        stop = true;
        HANDLE h = cached(id) ? cached(id)->member[0].handle : nullptr;
        // One release frees at most one blocked taker, so they are given one at a time until the
        // four threads are done. The loop is bounded, and does nothing when there is no handle to
        // release.
        for (int i = 0; h && done != 4 && i < 2000; i++) {
            ReleaseSemaphore(h, 1, nullptr);
            Sleep(5);
        }
    }
    for (auto &t : ts)
        t.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(getval(id, 0), 0);
    EXPECT_EQ(member_count(id, 0), 0);
    EXPECT_EQ(getncnt(id, 0), 0);
    ASSERT_NE(cached(id), nullptr);
    EXPECT_EQ(cached(id)->member[0].undo, 0);
}

TEST_F(SemOp, SignalInterruptsAWait)
{
    handle_usr1();
    int err = 0, rc = 0;
    std::thread waiter([&] { rc = op(id, 0, -1, 0, &err); });
    // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
    // ends the process. The count reaching 1 shows that the take has got as far as waiting before
    // the signal is sent.
    EXPECT_TRUE(eventually([&] { return getncnt(id, 0) == 1; })) << "the waiter is counted";
    // A separate errno, since err belongs to the waiter thread until the join.
    int kerr = 0;
    EXPECT_EQ(kiv_emu_kill(&kerr, (int)GetCurrentProcessId(), KIV_SIGUSR1), 0);
    // Both conditions are needed: the handler having run does not yet mean that the waiter has
    // been taken off the count.
    bool ended = eventually([&] { return handled == 1 && getncnt(id, 0) == 0; });
    if (!ended)
        op(id, 0, 1); /* let the waiter go rather than hang the join */
    waiter.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, KIV_EINTR);
    EXPECT_EQ(getval(id, 0), 0);
    EXPECT_EQ(member_count(id, 0), 0);
}

TEST_F(SemOp, WaiterTakesThePostOfAnotherThread)
{
    // No result of semop is -5, so the zeros expected after the join must have come from the
    // waiter's call.
    int err = -5, rc = -5;
    std::thread waiter([&] { rc = op(id, 1, -1, 0, &err); });
    ASSERT_TRUE(eventually([&] { return getncnt(id, 1) == 1; }));
    EXPECT_EQ(op(id, 1, 1), 0);
    waiter.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(getncnt(id, 1), 0);
    // The post added one and the waiter took it, so value and Windows count both end at 0; a
    // waiter woken without its take booked would leave the two apart.
    EXPECT_EQ(getval(id, 1), 0);
    EXPECT_EQ(member_count(id, 1), 0);
}

/* Wait calls of one thread. */
DWORD g_waits_tid;
// Wait calls made by the thread in g_waits_tid. Waits of other threads that go through the
// replaced entry are passed on uncounted.
LONG g_waits;
// Takes the place of WaitForMultipleObjects in kiv_sys and hands the same arguments to the real
// function, so that the take behaves as usual while its waits are counted.
DWORD WINAPI counted_waits(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
    if (GetCurrentThreadId() == g_waits_tid)
        InterlockedIncrement(&g_waits);
    return WaitForMultipleObjects(n, h, all, ms);
}

TEST_F(SemOp, ATakeThatWaitsWithNoSignalPostedMakesOneWait)
{
    // This post and the take after it open the set and return the value to 0 before counting
    // starts, so that waits belonging to the opening are not charged to the measured take.
    ASSERT_EQ(op(id, 1, 1), 0) << "the set is open in this process";
    ASSERT_EQ(op(id, 1, -1), 0);
    g_waits = 0;
    // No thread has id 0, so nothing is counted until the waiter enters its own id, which it does
    // before calling semop.
    g_waits_tid = 0;
    int err = -5, rc = -5;
    // Replaced before the thread starts, so that the first wait of the take is already seen.
    kiv_sys.WaitForMultipleObjects = counted_waits;
    std::thread waiter([&] {
        g_waits_tid = GetCurrentThreadId();
        rc = op(id, 1, -1, 0, &err);
    });
    // Only remembered here: the post and the join must run whatever the outcome, and the real
    // function must be put back before the checks.
    bool counted = eventually([&] { return getncnt(id, 1) == 1; });
    EXPECT_EQ(op(id, 1, 1), 0);
    waiter.join();
    kiv_sys.WaitForMultipleObjects = &::WaitForMultipleObjects;
    EXPECT_TRUE(counted) << "the waiter is counted";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(g_waits, 1) << "the blocking wait is the take's only one";
    EXPECT_EQ(getval(id, 1), 0);
    EXPECT_EQ(member_count(id, 1), 0);
}

TEST_F(SemOp, SetNotReadyIsRefused)
{
    const int unready = 0x7ffffff0;
    int slot = -1;
    // Creates the set's objects directly, without the rest of semget, which leaves a set that
    // exists but was never made ready.
    ASSERT_EQ(kiv_emu_sem_semaphore_create(0, unready, 1, &slot), 0);
    kiv_emu_sem_semaphore_release(slot);
    int err = 0;
    size_t mark = trace_count();
    EXPECT_EQ(op(unready, 0, 1, 0, &err), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    // The 689 tells this exit from that of a bad member number, 697, which is EINVAL as well. The
    // count of 0 below shows that the semaphore exists and the post did not reach it.
    EXPECT_EQ(trace_since(mark).at(1), reply("semop", -1, 22, 689));
    EXPECT_EQ(member_count(unready, 0), 0);
    kiv_emu_sem_semaphore_close(slot);
    EXPECT_EQ(cached(unready), nullptr);
}

/* A set lock that a live thread keeps past the area's `lockwait` bound:
 * semop and semctl fail with EAGAIN, change nothing, and message 9917
 * names the set's lock and the holder. */
TEST_F(SemOp, SetLockHeldPastTheBoundFailsTheCallsWithEagain)
{
    ASSERT_NE(cached(id), nullptr);
    kivtest::report_capture cap;
    {
        // The order of these two objects matters: they are destroyed in reverse, so the lock is
        // let go before the shortened bound is put back.
        kivtest::lockwait_for bound(kiv_frame_proc->area, 1);
        kivtest::lock_held held(&cached(id)->view->lock);
        ASSERT_EQ(held.rc, 0);
        int err = 0;
        // A post and not a take, because only the post needs the set lock.
        EXPECT_EQ(op(id, 0, 1, 0, &err), -1);
        EXPECT_EQ(err, KIV_EAGAIN);
        err = 0;
        EXPECT_EQ(ctl(id, 0, KIV_SETVAL, 5, &err), -1);
        EXPECT_EQ(err, KIV_EAGAIN);
    }
    const std::string pid = std::to_string(GetCurrentProcessId());
    auto stalls = reported(cap, 9917);
    ASSERT_EQ(stalls.size(), 2u) << "one report for each call that gave up";
    // The process id stands at both ends because the caller that gave up and the holder of the
    // lock are in the same process; the "1" is the bound set above.
    for (auto &a : stalls)
        EXPECT_EQ(a, (std::vector<std::string>{pid, "lock of set " + std::to_string(id), "1", pid}));
    EXPECT_EQ(getval(id, 0), 0);
    EXPECT_EQ(op(id, 0, 1), 0);
    EXPECT_EQ(getval(id, 0), 1);
}

TEST_F(SemOp, LockAndWaitFailuresLeaveValueAndCountAsTheyWere)
{
    /* The set lock before the operation: held elsewhere, so that the take
     * sleeps, and its sleep fails. */
    int err = 0;
    size_t mark = trace_count();
    ASSERT_NE(cached(id), nullptr);
    {
        kivtest::lock_held held(&cached(id)->view->lock);
        ASSERT_EQ(held.rc, 0);
        fail_nth(call::WaitForSingleObject, 1);
        EXPECT_EQ(op(id, 0, 1, 0, &err), -1);
        // Disarmed while the lock is still held, so that the holder's release at the end of the
        // block meets no injected failure.
        reset();
    }
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(trace_since(mark).at(1), reply("semop", -1, 22, 673));
    EXPECT_EQ(getval(id, 0), 0);

    /* A take holds no set lock, so none can fail it; the waits it makes
     * can. Its try for a count in the signal check failing leaves the
     * decision to the wait proper, which takes the unit. */
    ASSERT_EQ(ctl(id, 0, KIV_SETVAL, 1), 0);
    fail_nth(call::WaitForMultipleObjects, 1);
    EXPECT_EQ(op(id, 0, -1, KIV_IPC_NOWAIT, &err), 0) << "err " << err;
    // Shows that the injected failure was really met; without it the successful take would prove
    // nothing about a failed try.
    EXPECT_TRUE(failed());
    reset();
    EXPECT_EQ(getval(id, 0), 0);
    EXPECT_EQ(member_count(id, 0), 0);
    EXPECT_EQ(getncnt(id, 0), 0);

    /* The blocking wait failing: EINVAL, nothing taken, no waiter left
     * counted. With no signal posted the take makes no try first: the
     * blocking wait is its first wait. */
    int rc = 0;
    err = 0;
    mark = trace_count();
    fail_nth(call::WaitForMultipleObjects, 1);
    std::thread taker([&] { rc = op(id, 0, -1, 0, &err); });
    // failed() has to be part of the condition, since the waiter count is also 0 before the taker
    // has begun.
    bool ended = eventually([&] { return failed() && getncnt(id, 0) == 0; });
    if (!ended)
        op(id, 0, 1); /* let the taker go rather than hang the join */
    taker.join();
    reset();
    EXPECT_TRUE(ended) << "ncnt " << getncnt(id, 0);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(starting(trace_since(mark), "semop       reply").at(0), reply("semop", -1, 22, 749));
    EXPECT_EQ(getval(id, 0), 0);
    EXPECT_EQ(member_count(id, 0), 0);
    // A post and a take that may not wait: the take succeeds only if the failed wait left value
    // and Windows count in step.
    ASSERT_EQ(op(id, 0, 1), 0);
    EXPECT_EQ(op(id, 0, -1, KIV_IPC_NOWAIT), 0) << "the value is whole again";
}

} // namespace
