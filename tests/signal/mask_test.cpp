/*
 * Per-thread masks, kiv_emu_sigsuspend and the interruptible wait: how a
 * mask changes, what a change delivers, the result and *fired rules of the
 * wait, the order and count of deliveries, ignored and handler-less signals,
 * and the refusals. Cases that could block for good run in child roles.
 */
#include <thread>

#include "frame/threads.h"
#include "sigtest.h"

using namespace sigtest;

namespace {

using words = std::vector<uint32_t>;
// Copies the four words into a vector, so that a failed comparison of two sets prints their words
// and one EXPECT_EQ covers all 128 bits.
words w(const kiv_sigset_t &s) { return {s.words[0], s.words[1], s.words[2], s.words[3]}; }
constexpr uint32_t F = 0xffffffffu;

DWORD me() { return GetCurrentProcessId(); }

// Posts to the test process itself. The handler does not run in here: the signal stays pending
// until some thread reaches a delivery point with it unblocked. The errno is dropped, so a test
// that checks errno calls kiv_emu_kill directly.
int post(int signo)
{
    int err = 0;
    return kiv_emu_kill(&err, (int)me(), signo);
}

/* One poll of the wait with the calling thread's own set. */
int poll_own(int *fired)
{
    *fired = -7;
    // A null mask stands for the thread's own set, and the leading 1 makes this a poll that does
    // not block. The -7 stored before the call tells "left alone" (a signal was taken or the wait
    // failed) from 0, which means time-out.
    return kiv_emu_sig_wait(1, nullptr, fired, 0, nullptr);
}

/* ---- kiv_emu_sigprocmask ---------------------------------------------- */

TEST_F(sig, MaskChangesByHowOnANewThreadThatStartsEmpty)
{
    // This thread gets a non-empty set first. If a new thread inherited or shared it, the first
    // step's before words would not be zero, and the last check of this test would see the
    // worker's changes.
    kiv_sigset_t mine = set_of({KIV_SIGTERM});
    int err = 0;
    ASSERT_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_SETMASK, &mine, nullptr), 0);

    // The rows form a chain: each before is the after of the row above, so a row cannot be moved
    // or dropped without adapting its neighbour.
    struct step {
        int how;
        kiv_sigset_t set;
        words before, after;
    };
    // Signals count down from the top bit of word 0. For example usr1 | hup is 0x82000000,
    // blocking alrm makes it 0x8a000000, and unblocking usr1 leaves 0x0a000000. The bits used in
    // words 1 to 3 show that all four words take part in each change.
    const uint32_t usr1 = 1u << 31, hup = 1u << 25, alrm = 1u << 27;
    std::vector<step> steps = {
        {KIV_SIG_BLOCK, {{usr1 | hup, 0, 0, 0x10}}, {0, 0, 0, 0}, {usr1 | hup, 0, 0, 0x10}},
        {KIV_SIG_BLOCK, {{alrm, 1, 0, 0}}, {usr1 | hup, 0, 0, 0x10}, {usr1 | hup | alrm, 1, 0, 0x10}},
        {KIV_SIG_UNBLOCK, {{usr1, 1, 0, 0}}, {usr1 | hup | alrm, 1, 0, 0x10}, {hup | alrm, 0, 0, 0x10}},
        {KIV_SIG_SETMASK, {{usr1, 0, 2, 0}}, {hup | alrm, 0, 0, 0x10}, {usr1, 0, 2, 0}},
        {KIV_SIG_SETMASK, {{F, F, F, F}}, {usr1, 0, 2, 0}, {F, F, F, F}},
        {KIV_SIG_UNBLOCK, {{F, F, F, F}}, {F, F, F, F}, {0, 0, 0, 0}},
    };
    // The worker only collects text and the checks follow the join, because a fatal assertion
    // inside the lambda would leave just the lambda and not the test.
    std::vector<std::string> problems;
    // Both start at the value that fails the checks below, so a worker that did not get that far
    // cannot pass.
    bool had_block = true, has_block = false;
    std::thread t([&] {
        // Has to come before the first mask call, since that call is what makes the thread's
        // block.
        had_block = kiv_emu_thrself() != nullptr;
        for (size_t i = 0; i < steps.size(); i++) {
            kiv_sigset_t old = {{7, 7, 7, 7}}, now = {{7, 7, 7, 7}};
            int e = 0;
            // The second call has no set, so its how of 99 is not judged and it only reads back
            // what the first call left.
            if (kiv_emu_sigprocmask(&e, steps[i].how, &steps[i].set, &old) != 0 ||
                kiv_emu_sigprocmask(&e, 99, nullptr, &now) != 0) {
                problems.push_back("step " + std::to_string(i) + " failed, errno " + std::to_string(e));
                continue;
            }
            if (w(old) != steps[i].before || w(now) != steps[i].after)
                problems.push_back("step " + std::to_string(i) + " gave the wrong sets");
        }
        has_block = kiv_emu_thrself() != nullptr;
    });
    t.join();
    EXPECT_FALSE(had_block) << "without thread notices a new thread has no block yet";
    EXPECT_TRUE(has_block) << "the first call made the block";
    EXPECT_EQ(problems, std::vector<std::string>{});

    kiv_sigset_t still = {};
    // The same kind of query on the creating thread: a null set changes nothing, whatever how is.
    ASSERT_EQ(kiv_emu_sigprocmask(&err, 0, nullptr, &still), 0);
    EXPECT_EQ(w(still), w(mine)) << "another thread's changes leave this thread's set alone";
}

TEST_F(sig, MaskWithoutSetOnlyReportsTheOldSet)
{
    // 31 is a marker: calls that succeed must not touch errno, which is checked after the loop.
    int err = 31;
    kiv_sigset_t mine = set_of({KIV_SIGINT, KIV_SIGCHLD}), old = {};
    ASSERT_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_SETMASK, &mine, nullptr), 0);
    // 0 and 7 are refused when a set comes with them, as the next test shows. Without a set they
    // pass, so how may only be judged once a set is known to be there.
    for (int how : {7, 0, -1, 1, 3}) {
        SCOPED_TRACE(how);
        old = {{9, 9, 9, 9}};
        ASSERT_EQ(kiv_emu_sigprocmask(&err, how, nullptr, &old), 0);
        EXPECT_EQ(w(old), w(mine));
    }
    EXPECT_EQ(err, 31);
    ASSERT_EQ(kiv_emu_sigprocmask(&err, 7, nullptr, nullptr), 0) << "nothing given at all";
}

TEST_F(sig, MaskRefusesAnUnknownHowAfterCopyingTheOldSet)
{
    kiv_sigset_t mine = set_of({KIV_SIGUSR1}), other = set_of({KIV_SIGHUP});
    int err = 0;
    ASSERT_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_SETMASK, &mine, nullptr), 0);
    // 0 and 4 are near misses, 4 being one above KIV_SIG_SETMASK, which is 3. The other two lie
    // further out on either side.
    for (int how : {0, 4, 7, -3}) {
        SCOPED_TRACE(how);
        kiv_sigset_t old = {{9, 9, 9, 9}}, now = {};
        size_t mark = trace_count();
        err = 0;
        EXPECT_EQ(kiv_emu_sigprocmask(&err, how, &other, &old), -1);
        EXPECT_EQ(err, KIV_EINVAL);
        EXPECT_EQ(w(old), w(mine)) << "the old set is out before how is looked at";
        ASSERT_EQ(kiv_emu_sigprocmask(&err, 0, nullptr, &now), 0);
        EXPECT_EQ(w(now), w(mine)) << "the thread's set is unchanged";
        auto t = trace_since(mark);
        // At least two, not exactly two: the query just above has added its own lines after the
        // refused call's request and reply.
        ASSERT_GE(t.size(), 2u);
        EXPECT_EQ(t[1], "sigprocmask reply    rc:-1 errno:22 details:00671");
    }
}

/* The caller may hand one record as both set and oset: the set it passed is
 * applied, and the record then holds the old set. */
TEST_F(sig, MaskAppliesTheGivenSetWhenSetAndOsetAreOneRecord)
{
    // Two different signals make the order visible. If the old set were written out before the
    // given one was read, the call would block SIGHUP a second time and SIGUSR1 would be missing
    // from the result.
    kiv_sigset_t mine = set_of({KIV_SIGHUP}), both = set_of({KIV_SIGUSR1}), now = {};
    int err = 0;
    ASSERT_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_SETMASK, &mine, nullptr), 0);
    ASSERT_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &both, &both), 0);
    EXPECT_EQ(w(both), w(mine)) << "the record gets the old set";
    ASSERT_EQ(kiv_emu_sigprocmask(&err, 0, nullptr, &now), 0);
    EXPECT_EQ(w(now), w(set_of({KIV_SIGHUP, KIV_SIGUSR1})));
}

TEST_F(sig, MaskTraceLines)
{
    int err = 0;
    // Four different words fix the order and width in the trace: each is printed as eight hex
    // digits, word 0 first, giving 80000000 00000001 00000002 00000003 without the gaps.
    kiv_sigset_t set = {{0x80000000u, 1, 2, 3}}, old = {};
    char want[512];
    size_t mark = trace_count();
    ASSERT_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_SETMASK, &set, &old), 0);
    ASSERT_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_UNBLOCK, &set, nullptr), 0);
    ASSERT_EQ(kiv_emu_sigprocmask(&err, 5, nullptr, nullptr), 0);
    auto t = trace_since(mark);
    std::vector<std::string> expect;
    snprintf(want, sizeof want,
             "sigprocmask request  err-adr:%p how:03 mask-adr:%p mask:80000000000000010000000200000003 adr:%p",
             (void *)&err, (void *)&set, (void *)&old);
    expect.push_back(want);
    // With an oset the reply names its address and the old set, here empty. Without one, as in the
    // two calls that follow, the reply carries a details number instead.
    snprintf(want, sizeof want,
             "sigprocmask reply    rc:00 errno:00 mask-adr:%p mask:00000000000000000000000000000000",
             (void *)&old);
    expect.push_back(want);
    snprintf(want, sizeof want,
             "sigprocmask request  err-adr:%p how:02 mask-adr:%p mask:80000000000000010000000200000003 adr:%p",
             (void *)&err, (void *)&set, (void *)nullptr);
    expect.push_back(want);
    expect.push_back("sigprocmask reply    rc:00 errno:00 details:00678");
    // A null set is traced as an all-zero mask, so only the null mask-adr tells it from a given
    // empty set. The unknown how is traced as passed.
    snprintf(want, sizeof want,
             "sigprocmask request  err-adr:%p how:05 mask-adr:%p mask:00000000000000000000000000000000 adr:%p",
             (void *)&err, (void *)nullptr, (void *)nullptr);
    expect.push_back(want);
    expect.push_back("sigprocmask reply    rc:00 errno:00 details:00678");
    EXPECT_EQ(t, expect);
}

TEST_F(sig, MaskRefusesWhenNotAttached)
{
    kiv_sigset_t set = set_of({KIV_SIGUSR1}), old = {{9, 9, 9, 9}}, now = {};
    EXPECT_TRUE(refused_detached("sigprocmask", 635,
                                 [&](int *e) { return kiv_emu_sigprocmask(e, KIV_SIG_BLOCK, &set, &old); }));
    EXPECT_EQ(w(old), (words{9, 9, 9, 9})) << "nothing is copied out";
    int err = 0;
    // The library is attached again at this point, so the query works and can show that the
    // refused block of SIGUSR1 left no mark.
    ASSERT_EQ(kiv_emu_sigprocmask(&err, 0, nullptr, &now), 0);
    EXPECT_EQ(w(now), (words{0, 0, 0, 0}));
}

LPVOID WINAPI no_heap(HANDLE, DWORD, SIZE_T)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

/* A thread whose block cannot be made has no set to change. */
TEST_F(sig, MaskFailsWithENOMEMWhenTheThreadBlockCannotBeMade)
{
    kivtest::report_capture cap;
    int rc = 0, err = 0;
    size_t mark = trace_count();
    // A new thread is needed because it has no block yet, so its first mask call has to allocate
    // one. A thread that already has its block would not get to the failing allocation this way.
    std::thread t([&] {
        // The fake goes in only once the thread runs and comes out right after the call, which
        // keeps other allocations through kiv_sys away from it.
        kiv_sys.HeapAlloc = no_heap;
        kiv_sigset_t set = set_of({KIV_SIGUSR1});
        rc = kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &set, nullptr);
        kiv_sys.HeapAlloc = &::HeapAlloc;
    });
    t.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, KIV_ENOMEM);
    EXPECT_EQ(reported(cap, 9916).size(), 1u) << "the thread blocks report the allocation";
    auto mine = lines_starting(trace_since(mark), "sigprocmask reply");
    EXPECT_EQ(mine, (std::vector<std::string>{"sigprocmask reply    rc:-1 errno:12 details:00650"}));
}

/* ---- delivery at a mask change ----------------------------------------- */

TEST_F(sig, OwnKillIsHandledAtTheNextDeliveryPoint)
{
    ASSERT_EQ(handle(KIV_SIGUSR1, record), 0);
    // Another marker: a post that succeeds leaves errno at 8.
    int err = 8;
    ASSERT_EQ(kiv_emu_kill(&err, (int)me(), KIV_SIGUSR1), 0);
    EXPECT_EQ(err, 8);
    EXPECT_TRUE(hits().empty()) << "a post runs nothing by itself";
    size_t mark = trace_count();
    // Blocking an empty set changes no mask but still passes the delivery point. The tests below
    // use the same call whenever they want delivery and nothing else.
    kiv_sigset_t none = {};
    ASSERT_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &none, nullptr), 0);
    auto h = hits();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].signo, KIV_SIGUSR1);
    EXPECT_EQ(h[0].tid, GetCurrentThreadId()) << "the handler runs on the thread inside the call";

    char cb[64];
    // The trace shows only the low 32 bits of the handler's address, hence the narrowing cast.
    snprintf(cb, sizeof cb, "signal-exit callback adr:%08x", (unsigned)(uintptr_t)&record);
    auto t = trace_since(mark);
    // The exact count matters: the two signal-exit lines stand between request and reply, which
    // shows that the handler ran before the call returned.
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].substr(0, 20), "sigprocmask request ");
    EXPECT_EQ(t[1], "signal-exit call     adr:00000010");
    EXPECT_EQ(t[2], cb);
    EXPECT_EQ(t[3], "sigprocmask reply    rc:00 errno:00 details:00678");
}

TEST_F(sig, BlockedSignalWaitsForTheUnblockingCall)
{
    ASSERT_EQ(handle(KIV_SIGHUP, record), 0);
    int err = 0;
    kiv_sigset_t hup = set_of({KIV_SIGHUP});
    ASSERT_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &hup, nullptr), 0);
    ASSERT_EQ(post(KIV_SIGHUP), 0);
    // The second post is counted and not merged with the first, so the unblocking call has to run
    // the handler twice.
    ASSERT_EQ(post(KIV_SIGHUP), 0);
    kiv_sigset_t none = {};
    // Adding an empty set keeps SIGHUP blocked, so this delivery point and the poll after it must
    // both pass it over.
    ASSERT_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &none, nullptr), 0);
    int fired;
    EXPECT_EQ(poll_own(&fired), 0);
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(hits().empty()) << "blocked: stays pending";
    ASSERT_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_UNBLOCK, &hup, nullptr), 0);
    EXPECT_EQ(hit_signals(), (std::vector<int>{KIV_SIGHUP, KIV_SIGHUP})) << "both counts, in the unblocking call";
}

/* ---- the interruptible wait --------------------------------------------- */

TEST_F(sig, PolledWaitWithNothingPendingReturnsAtOnce)
{
    int fired = -7;
    EXPECT_EQ(kiv_emu_sig_wait(1, nullptr, &fired, 0, nullptr), 0);
    EXPECT_EQ(fired, 0);
    kiv_sigset_t all = all_seven();
    fired = -7;
    // All seven signals are masked and no handle is given, so there is nothing to wait on. The
    // leading 0 asks for a blocking wait, and this must come back with a time-out result instead
    // of hanging.
    EXPECT_EQ(kiv_emu_sig_wait(0, &all, &fired, 0, nullptr), 0) << "nothing to wait for: no block";
    EXPECT_EQ(fired, 0);
}

TEST_F(sig, FiredCountsThePositionAfterTheSignalHandles)
{
    // The events are manual-reset, so ev[1] stays set through all the cases and has to be reset by
    // hand before the time-out check.
    HANDLE ev[3];
    for (auto &e : ev)
        e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetEvent(ev[1]);
    // A masked signal adds no handle to the wait, so the caller's positions shift. ev[1] is the
    // caller's second handle: 7 + 2 = 9 with nothing masked, 4 + 2 = 6 with three masked, 0 + 2 =
    // 2 with all masked.
    kiv_sigset_t none = {}, all = all_seven(), three = set_of({KIV_SIGUSR1, KIV_SIGHUP, KIV_SIGTERM});
    struct {
        const kiv_sigset_t *mask;
        int want;
    } cases[] = {{&none, 7 + 2}, {&all, 2}, {&three, 4 + 2}};
    for (auto &c : cases) {
        int fired = -7;
        EXPECT_EQ(kiv_emu_sig_wait(0, c.mask, &fired, 3, ev), 0);
        EXPECT_EQ(fired, c.want) << "signal handles first, then the caller's in their order";
    }
    int fired = -7;
    ResetEvent(ev[1]);
    EXPECT_EQ(kiv_emu_sig_wait(1, &none, &fired, 3, ev), 0);
    EXPECT_EQ(fired, 0) << "time-out";
    for (auto e : ev)
        CloseHandle(e);
}

TEST_F(sig, PendingSignalBeatsAFiredCallerHandle)
{
    ASSERT_EQ(handle(KIV_SIGTSTP, record), 0);
    // Created already set, so both the signal and the handle are ready when the wait starts and
    // only the precedence decides.
    HANDLE ev = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    ASSERT_EQ(post(KIV_SIGTSTP), 0);
    int fired = -7;
    EXPECT_EQ(kiv_emu_sig_wait(0, nullptr, &fired, 1, &ev), 1);
    EXPECT_EQ(fired, -7) << "a taken signal leaves *fired alone";
    EXPECT_EQ(hit_signals(), (std::vector<int>{KIV_SIGTSTP}));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0) << "the handle is still set";
    EXPECT_EQ(kiv_emu_sig_wait(0, nullptr, &fired, 1, &ev), 0);
    // The thread's own set is empty, so seven signal handles come first and the caller's only
    // handle is number 8.
    EXPECT_EQ(fired, 8);
    CloseHandle(ev);
}

TEST_F(sig, OneWaitTakesEveryCountInTableOrder)
{
    for (auto &r : rows)
        ASSERT_EQ(handle(r.signo, record), 0);
    // Posted in mixed order with SIGUSR1 and SIGHUP twice. The order of posting is not kept:
    // delivery goes by signal, with the counts of one signal together.
    for (int s : {KIV_SIGHUP, KIV_SIGUSR1, KIV_SIGALRM, KIV_SIGUSR1, KIV_SIGCHLD, KIV_SIGHUP, KIV_SIGINT})
        ASSERT_EQ(post(s), 0);
    int fired;
    EXPECT_EQ(poll_own(&fired), 1);
    EXPECT_EQ(hit_signals(), (std::vector<int>{KIV_SIGUSR1, KIV_SIGUSR1, KIV_SIGCHLD, KIV_SIGINT, KIV_SIGALRM,
                                               KIV_SIGHUP, KIV_SIGHUP}));
    EXPECT_EQ(poll_own(&fired), 0) << "nothing left";
}

/* A handler may call the library; a call with a delivery point runs a wait
 * of its own inside the handler. */
void __cdecl posts_and_waits(int signo)
{
    // The signal number is recorded on entry and its negative on exit, so anything that ran in
    // between shows up between the two.
    record(signo);
    post(KIV_SIGHUP);
    int err = 0;
    kiv_sigset_t none = {};
    kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &none, nullptr);
    record(-signo);
}

TEST_F(sig, HandlerCallsRunANestedWait)
{
    ASSERT_EQ(handle(KIV_SIGUSR1, posts_and_waits), 0);
    ASSERT_EQ(handle(KIV_SIGHUP, record), 0);
    ASSERT_EQ(post(KIV_SIGUSR1), 0);
    int fired;
    EXPECT_EQ(poll_own(&fired), 1);
    EXPECT_EQ(hit_signals(), (std::vector<int>{KIV_SIGUSR1, KIV_SIGHUP, -KIV_SIGUSR1}))
        << "SIGHUP ran inside the SIGUSR1 handler";
}

TEST_F(sig, SignalWithoutHandlerIsConsumedAndInterrupts)
{
    // No handler is set in this test. The wait still counts the signal as an interruption and
    // returns 1, unlike an ignored signal, which is discarded without ending the wait.
    ASSERT_EQ(post(KIV_SIGTERM), 0);
    size_t mark = trace_count();
    int fired = -7;
    EXPECT_EQ(poll_own(&fired), 1);
    EXPECT_EQ(fired, -7);
    EXPECT_TRUE(lines_starting(trace_since(mark), "signal-exit").empty()) << "nothing ran";
    EXPECT_EQ(poll_own(&fired), 0) << "the count was taken";
}

TEST_F(sig, WaitMaskLeavesItsSignalsPending)
{
    ASSERT_EQ(handle(KIV_SIGINT, record), 0);
    ASSERT_EQ(post(KIV_SIGINT), 0);
    kiv_sigset_t intr = set_of({KIV_SIGINT});
    int fired;
    // The mask given here replaces the thread's own, empty set for this one call. SIGINT is left
    // out of the wait but keeps its count for the poll that follows.
    EXPECT_EQ(kiv_emu_sig_wait(1, &intr, &fired, 0, nullptr), 0);
    EXPECT_TRUE(hits().empty());
    EXPECT_EQ(poll_own(&fired), 1) << "the thread's own set does not block it";
    EXPECT_EQ(hit_signals(), (std::vector<int>{KIV_SIGINT}));
}

TEST_F(sig, IgnoredSignalIsDiscardedAndTheWaitGoesOn)
{
    kiv_sigaction_t ign = {}, old = {};
    // A handler value of 1 means ignore. It is kept as a flag in the signal's record, which for
    // SIGTERM is record 2.
    ign.sa_handler = (kiv_sighandler_t)1;
    int err = 0;
    ASSERT_EQ(kiv_emu_sigaction(&err, KIV_SIGTERM, &ign, nullptr), 0);
    EXPECT_TRUE(kiv_signal_blk->rec[2].flags & KIV_SR_IGNORED);

    ASSERT_EQ(post(KIV_SIGTERM), 0);
    ASSERT_EQ(post(KIV_SIGTERM), 0);
    size_t mark = trace_count();
    int fired = -7;
    // Both counts must go in this one poll: it discards them, finds nothing else and reports a
    // time-out.
    EXPECT_EQ(poll_own(&fired), 0) << "discarded: no interruption";
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(lines_starting(trace_since(mark), "signal-exit").empty());

    /* A blocking wait goes on past an ignored signal to the caller's handle. */
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Pending before the wait begins, so the wait meets the ignored signal first and has to go
    // back to waiting until the setter thread sets the event. Ending at the discard would not give
    // the 0 and position 8 expected below.
    ASSERT_EQ(post(KIV_SIGTERM), 0);
    std::thread setter([&] {
        Sleep(100);
        SetEvent(ev);
    });
    fired = -7;
    EXPECT_EQ(kiv_emu_sig_wait(0, nullptr, &fired, 1, &ev), 0);
    EXPECT_EQ(fired, 8);
    setter.join();
    CloseHandle(ev);

    /* Handing a function back clears the mark. */
    ASSERT_EQ(handle(KIV_SIGTERM, record), 0);
    EXPECT_FALSE(kiv_signal_blk->rec[2].flags & KIV_SR_IGNORED);
    ASSERT_EQ(kiv_emu_sigaction(&err, KIV_SIGTERM, nullptr, &old), 0);
    EXPECT_EQ(old.sa_handler, &record);
    ASSERT_EQ(post(KIV_SIGTERM), 0);
    EXPECT_EQ(poll_own(&fired), 1);
    // One hit, not four: the three counts posted while SIGTERM was ignored are gone and do not
    // come back with the new handler.
    EXPECT_EQ(hit_signals(), (std::vector<int>{KIV_SIGTERM}));
}

TEST_F(sig, WaitRefusesWhatItCannotWaitFor)
{
    // None of these events is ever set, so a poll that is accepted returns 0 and one that is
    // refused returns -1.
    std::vector<HANDLE> ev(58);
    for (auto &e : ev)
        e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    kiv_sigset_t none = {}, all = all_seven();
    int fired = -7;
    EXPECT_EQ(kiv_emu_sig_wait(1, &none, &fired, 57, ev.data()), 0) << "7 + 57 = 64 objects fit";
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(kiv_emu_sig_wait(1, &none, &fired, 58, ev.data()), -1) << "65 objects do not";
    // With every signal masked the caller's handles have the whole limit of 64 to themselves, so
    // the limit applies to the sum and not to the caller's count alone.
    EXPECT_EQ(kiv_emu_sig_wait(1, &all, &fired, 58, ev.data()), 0) << "58 alone fit";
    EXPECT_EQ(kiv_emu_sig_wait(1, &none, &fired, -1, ev.data()), -1);
    EXPECT_EQ(kiv_emu_sig_wait(1, &none, &fired, 1, nullptr), -1);
    for (auto e : ev)
        CloseHandle(e);
}

// Counts the calls of the fake below. A test sets it before installing the fake, and so chooses
// which call fails: from 0 the second one, from 1 the very next one.
int wait_calls;
DWORD WINAPI second_wait_fails(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
    if (++wait_calls == 2) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return ::WaitForMultipleObjects(n, h, all, ms);
}

TEST_F(sig, WaitFailureIsMinusOne)
{
    ASSERT_EQ(handle(KIV_SIGUSR1, record), 0);
    ASSERT_EQ(post(KIV_SIGUSR1), 0);
    ASSERT_EQ(post(KIV_SIGUSR1), 0);
    /* The first wait takes one count; the poll that follows fails. */
    wait_calls = 0;
    // After a taken signal the wait polls again for more. Here that second call fails, so the
    // result is -1 although one count was already taken and its handler has run.
    kiv_sys.WaitForMultipleObjects = second_wait_fails;
    int fired = -7;
    EXPECT_EQ(poll_own(&fired), -1);
    EXPECT_EQ(hit_signals(), (std::vector<int>{KIV_SIGUSR1})) << "what was taken before the failure ran";
    // Now the first call fails, before anything is taken, so the remaining count has to survive
    // for the last poll.
    wait_calls = 1;
    kiv_sys.WaitForMultipleObjects = second_wait_fails;
    EXPECT_EQ(poll_own(&fired), -1);
    kiv_sys_reset();
    EXPECT_EQ(poll_own(&fired), 1) << "the second count is still there";
}

/* ---- kiv_emu_sigsuspend -------------------------------------------------- */

TEST_F(sig, SuspendRefusesWhenNotAttached)
{
    kiv_sigset_t none = {};
    EXPECT_TRUE(refused_detached("sigsuspend", 407, [&](int *e) { return kiv_emu_sigsuspend(e, &none); }));
}

/* Every signal blocked: nothing to wait for. */
KIV_CHILD(suspend_all_blocked)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    CHILD_CHECK_EQ(handle(KIV_SIGUSR1, record), 0);
    // Pending before the suspend, so the signal could end the wait at once if the mask were not
    // honoured.
    CHILD_CHECK_EQ(post(KIV_SIGUSR1), 0);
    kiv_sigset_t all = all_seven();
    int err = 0;
    size_t mark = trace_count();
    CHILD_CHECK_EQ(kiv_emu_sigsuspend(&err, &all), -1);
    CHILD_CHECK_EQ(err, KIV_EINTR);
    CHILD_CHECK_EQ(hits().size(), 0);
    auto t = trace_since(mark);
    char want[256];
    // The seven signals are the top seven bits of word 0, from SIGUSR1 at bit 31 down to SIGHUP at
    // bit 25, which gives fe000000.
    snprintf(want, sizeof want, "sigsuspend  request  err-adr:%p mask-adr:%p mask:fe000000000000000000000000000000",
             (void *)&err, (void *)&all);
    CHILD_CHECK_EQ(t.size(), 2);
    CHILD_CHECK_EQ(t[0] == want, true);
    CHILD_CHECK_EQ(t[1] == "sigsuspend  reply    rc:-1 errno:04 details:00414", true);
    /* The signal is still pending for the next delivery point. */
    kiv_sigset_t none = {};
    CHILD_CHECK_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &none, nullptr), 0);
    CHILD_CHECK_EQ(hits().size(), 1);
    kiv_emu_libterm();
    return 0;
}

TEST(sigsuspend, ReturnsAtOnceWhenTheMaskBlocksEverything)
{
    expect_child_ok("suspend_all_blocked", {});
}

/* Blocks for this wait only, with the given mask or (null) the thread's
 * own set, until another thread posts. */
KIV_CHILD(suspend_waits)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    CHILD_CHECK_EQ(handle(KIV_SIGUSR1, record), 0);
    CHILD_CHECK_EQ(handle(KIV_SIGTERM, record), 0);
    int err = 0;
    kiv_sigset_t usr1 = set_of({KIV_SIGUSR1}), none = {}, now = {};
    // Blocked in the thread's own set, so the first suspend can only end if its empty mask really
    // takes the place of that set.
    CHILD_CHECK_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &usr1, nullptr), 0);

    /* With an empty mask the thread's own block of SIGUSR1 does not count. */
    std::thread a([] {
        // The delay lets the main thread get into the wait. If the post comes first all the same,
        // SIGUSR1 stays pending and the suspend takes it on entry, so the result does not depend
        // on the timing.
        Sleep(200);
        post(KIV_SIGUSR1);
    });
    CHILD_CHECK_EQ(kiv_emu_sigsuspend(&err, &none), -1);
    a.join();
    CHILD_CHECK_EQ(err, KIV_EINTR);
    CHILD_CHECK_EQ(hits().size(), 1);
    CHILD_CHECK_EQ(hits()[0].signo, KIV_SIGUSR1);
    CHILD_CHECK_EQ(hits()[0].tid, GetCurrentThreadId());
    CHILD_CHECK_EQ(kiv_emu_sigprocmask(&err, 0, nullptr, &now), 0);
    CHILD_CHECK_EQ(now.words[0], usr1.words[0]); /* the thread's own set is unchanged */

    /* A null mask is the thread's own set: SIGUSR1 stays pending, SIGTERM ends the wait. */
    clear_hits();
    std::thread b([] {
        // SIGUSR1 comes first on purpose. If it ended the wait, the first hit would be SIGUSR1 and
        // not SIGTERM.
        Sleep(200);
        post(KIV_SIGUSR1);
        Sleep(200);
        post(KIV_SIGTERM);
    });
    size_t mark = trace_count();
    CHILD_CHECK_EQ(kiv_emu_sigsuspend(&err, nullptr), -1);
    b.join();
    char want[200];
    // The trace shows zeros for a null mask, although the set in force here blocks SIGUSR1.
    snprintf(want, sizeof want, "sigsuspend  request  err-adr:%p mask-adr:%p mask:00000000000000000000000000000000",
             (void *)&err, (void *)nullptr);
    // Picked by prefix, because the posts of thread b can put their own lines into the trace
    // during the wait.
    auto req = lines_starting(trace_since(mark), "sigsuspend  request");
    CHILD_CHECK_EQ(req.size(), 1);
    CHILD_CHECK_EQ(req[0] == want, true);
    CHILD_CHECK_EQ(hits().size(), 1);
    CHILD_CHECK_EQ(hits()[0].signo, KIV_SIGTERM);
    // SIGUSR1 was left pending by the second suspend, so this call delivers it as the second hit.
    CHILD_CHECK_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_UNBLOCK, &usr1, nullptr), 0);
    CHILD_CHECK_EQ(hits().size(), 2);
    CHILD_CHECK_EQ(hits()[1].signo, KIV_SIGUSR1);
    kiv_emu_libterm();
    return 0;
}

TEST(sigsuspend, WaitsWithItsOwnMaskUntilASignalComes)
{
    expect_child_ok("suspend_waits", {});
}

/* ---- masks are per thread, across processes ----------------------------- */

/* argv: parent pid. Both threads block SIGUSR1; the parent posts it; only
 * the worker's unblocking call runs the handler. */
KIV_CHILD(blocked_everywhere)
{
    sync_pair sp(parent_pid(argv), false);
    CHILD_CHECK_EQ(sp.ok(), true);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    CHILD_CHECK_EQ(handle(KIV_SIGUSR1, record), 0);
    int err = 0;
    kiv_sigset_t usr1 = set_of({KIV_SIGUSR1}), none = {};
    CHILD_CHECK_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &usr1, nullptr), 0);

    // Both events are auto-reset: each SetEvent lets one wait through, so the same pair serves
    // every round between the main thread and the worker.
    HANDLE step = CreateEventA(nullptr, FALSE, FALSE, nullptr), done = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    int worker_rc = 1;
    DWORD worker_tid = 0;
    // Like worker_rc, this starts at a value that fails the checks, so a worker that returns early
    // cannot pass.
    size_t hits_after_unblock = 99;
    std::thread worker([&] {
        worker_tid = GetCurrentThreadId();
        kiv_sigset_t old = {{9, 9, 9, 9}};
        int e = 0;
        /* A new thread does not inherit its creator's set. */
        if (kiv_emu_sigprocmask(&e, KIV_SIG_BLOCK, &usr1, &old) != 0 || old.words[0] != 0)
            return;
        // Tells the main thread that the worker has SIGUSR1 blocked too. Only then is ready set,
        // so the parent's post cannot meet a thread that would still take the signal.
        SetEvent(done);
        WaitForSingleObject(step, 20000);
        kiv_emu_sigprocmask(&e, KIV_SIG_BLOCK, &none, nullptr); /* still blocked: nothing */
        SetEvent(done);
        WaitForSingleObject(step, 20000);
        kiv_emu_sigprocmask(&e, KIV_SIG_UNBLOCK, &usr1, nullptr);
        // Read on the worker straight after its call, so the count shows that the handler ran
        // inside the unblocking call and not at some later point.
        hits_after_unblock = hits().size();
        worker_rc = 0;
        SetEvent(done);
    });
    CHILD_CHECK_EQ(WaitForSingleObject(done, 20000), WAIT_OBJECT_0);
    SetEvent(sp.ready);
    CHILD_CHECK_EQ(WaitForSingleObject(sp.go, 20000), WAIT_OBJECT_0); /* the parent has posted */
    // A delivery point on the main thread, which still blocks SIGUSR1. It must not take the
    // signal, nor may the worker's first call after the next step.
    CHILD_CHECK_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &none, nullptr), 0);
    CHILD_CHECK_EQ(hits().size(), 0);
    SetEvent(step);
    CHILD_CHECK_EQ(WaitForSingleObject(done, 20000), WAIT_OBJECT_0);
    CHILD_CHECK_EQ(hits().size(), 0);
    SetEvent(step);
    CHILD_CHECK_EQ(WaitForSingleObject(done, 20000), WAIT_OBJECT_0);
    worker.join();
    CHILD_CHECK_EQ(worker_rc, 0);
    CHILD_CHECK_EQ(hits_after_unblock, 1); /* before the unblocking call returned */
    CHILD_CHECK_EQ(hits()[0].tid, worker_tid);
    CHILD_CHECK_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &none, nullptr), 0);
    CHILD_CHECK_EQ(hits().size(), 1); /* delivered once */
    kiv_emu_libterm();
    return 0;
}

TEST(masks, SignalBlockedOnEveryThreadWaitsForTheUnblockingCall)
{
    sync_pair sp(GetCurrentProcessId(), true);
    kivtest::child c;
    ASSERT_TRUE(start_ready("blocked_everywhere", sp, c));
    int err = 0;
    EXPECT_EQ(kiv_emu_kill(&err, (int)c.pid(), KIV_SIGUSR1), 0) << "errno " << err;
    // Set only after the post has returned, so the child's checks for "nothing delivered" run with
    // the signal already pending.
    SetEvent(sp.go);
    auto r = c.wait(30000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

} // namespace
