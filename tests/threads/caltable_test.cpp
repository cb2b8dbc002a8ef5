/*
 * The periodic call thread, driven directly: each test makes the call table
 * from a global-area header of its own and tears it down. Waits are bounded;
 * the only timing the tests assert is "it happened within N seconds".
 */
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "capture.h"
#include "fakeserver.h"
#include "kivtest.h"
#include "diag/diag.h"
#include "frame/caltable.h"
#include "base/syscall.h"
#include "kivwinntlib.h"
#include "thrtest.h"

namespace {

/* ---- registered functions -------------------------------------------------- */

std::atomic<int> counts[4];
// Guards call_log, which the periodic thread appends to while the test thread copies or clears it.
std::mutex log_mu;
std::vector<int> call_log;

// Each N gives a function of its own, so a slot can be compared with &counted<N> and the log tells
// which one ran. The count goes up before the log entry is made, so a test that has just seen a
// count of 3 may find only two entries in the log.
template <int N> int counted()
{
    counts[N]++;
    std::lock_guard<std::mutex> g(log_mu);
    call_log.push_back(N);
    return N; /* the result is ignored */
}

/* A callback that stays inside its pass until `release` is set. */
HANDLE entered, release;
std::atomic<int> in_slow, slow_runs;
// Sets in_slow before signalling `entered`, so a test that has waited for `entered` knows the
// callback is inside. slow_runs goes up before in_slow falls, so a reader that sees in_slow back
// at 0 also sees the finished run counted. The wait is bounded at 30 s, and once `release` is set
// later passes go straight through.
int slow()
{
    in_slow = 1;
    SetEvent(entered);
    WaitForSingleObject(release, 30000);
    slow_runs++;
    in_slow = 0;
    return 0;
}

/* ---- injections ---------------------------------------------------------- */

/* The periodic thread, as a handle of the test's own. */
HANDLE held_thread;
// Makes keeping_thread create the thread suspended, for the tests that need a thread which exists
// but has not run.
bool make_suspended;
// Takes the place of kiv_sys.CreateThread and makes a real thread. The duplicated handle stays
// valid whatever the library does with its own, so a test can still wait for the thread and read
// its exit code after teardown.
HANDLE WINAPI keeping_thread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE fn, LPVOID arg,
                             DWORD flags, LPDWORD id)
{
    HANDLE h = CreateThread(sa, stack, fn, arg, flags | (make_suspended ? CREATE_SUSPENDED : 0), id);
    if (h)
        DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &held_thread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return h;
}

/* Frees of the table made while the slow callback was inside its pass. */
std::atomic<int> freed_under_pass;
// The table whose frees check_free looks at. It is null unless a test sets it, which leaves the
// check off.
const void *table_seen;
// Hooked in as thrtest::on_free. It counts instead of failing on the spot, since the free may come
// from another thread, and the test compares the count with 0 at its end.
void check_free(const void *p)
{
    if (p && p == table_seen && in_slow)
        freed_under_pass++;
}

// Starts each test with no call table, zeroed counters and fresh events. A test makes its table
// with start(), and TearDown takes down whatever is left of it.
class PeriodicThread : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes before the watcher goes in, because it puts the system calls back and
        // would take the watcher out again.
        kiv_sys_reset();
        thrtest::watch_frees();
        thrtest::forget_frees();
        ASSERT_EQ(kiv_emu_errinit(), 0);
        memset(&area_, 0, sizeof area_);
        for (auto &c : counts)
            c = 0;
        {
            std::lock_guard<std::mutex> g(log_mu);
            call_log.clear();
        }
        // Auto-reset: a successful wait uses up the signal, so it stands for one entry into
        // slow().
        entered = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        // Manual-reset: once set it stays set, so passes that come after the first one do not
        // block either.
        release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        in_slow = slow_runs = 0;
        held_thread = nullptr;
        make_suspended = false;
        table_seen = nullptr;
        freed_under_pass = 0;
        thrtest::on_free = check_free;
    }
    void TearDown() override
    {
        SetEvent(release); /* never leave a callback stuck */
        // Several tests have torn the table down already, so this must also work with no table.
        kiv_emu_calterm();
        kiv_sys_reset();
        kiv_emu_errterm();
        thrtest::on_free = nullptr;
        if (held_thread)
            CloseHandle(held_thread);
        CloseHandle(entered);
        /* `release` stays: a thread handed a stuck pass may still read it. */
    }
    // Makes the table with the given period. The header and the stamp are fixture members, so they
    // are still there when TearDown ends the table.
    int start(uint32_t period_seconds)
    {
        area_.period = period_seconds;
        return kiv_emu_calinit(&area_, &stamp_);
    }
    kiv_garea_hdr area_;
    FILETIME stamp_ = {};
};

// Copies under the lock, so a test can walk the log while the periodic thread goes on appending.
std::vector<int> log_copy()
{
    std::lock_guard<std::mutex> g(log_mu);
    return call_log;
}

/* ---- tests --------------------------------------------------------------- */

TEST_F(PeriodicThread, RunsTheRegisteredFunctionsEveryPeriodInSlotOrder)
{
    ASSERT_EQ(start(1), 0);
    kiv_caltbl *ct = kiv_frame_cal;
    ASSERT_NE(ct, nullptr);
    // All four flags together mean that the thread, both events and the lock were made. The
    // failure test further down checks the partial sets.
    EXPECT_EQ(ct->flags, KIV_CT_THREAD | KIV_CT_STOPEVT | KIV_CT_STARTEVT | KIV_CT_LOCK);
    EXPECT_EQ(ct->period, 1000u);
    EXPECT_EQ(ct->capacity, 3u);
    ASSERT_EQ(kiv_emu_caladd(counted<0>), 0);
    ASSERT_EQ(kiv_emu_caladd(counted<1>), 0);
    // Waiting here first makes the check below, which has a timeout of 0, independent of how soon
    // the thread gets to run.
    kiv_emu_calthrwait();
    EXPECT_EQ(WaitForSingleObject(ct->started_event, 0), (DWORD)WAIT_OBJECT_0);

    EXPECT_TRUE(thrtest::eventually([] { return counts[1] >= 3; }, 20000))
        << "three passes of a one-second period within 20 s; got " << counts[1];
    /* The first pass may have run before both were registered; from the first
     * call of slot 1 on, every pass calls slot 0 and then slot 1. */
    auto log = log_copy();
    // Skips to the first call of slot 1, then checks pairs. For a log of 0, 0, 1, 0, 1, 0 it stops
    // at index 2, checks the pair at 3 and 4, and leaves the last 0 alone, as its pass was still
    // running when the log was copied.
    size_t i = 0;
    while (i < log.size() && log[i] != 1)
        i++;
    ASSERT_LT(i, log.size());
    for (i++; i + 1 < log.size(); i += 2) {
        EXPECT_EQ(log[i], 0) << "at " << i;
        EXPECT_EQ(log[i + 1], 1) << "at " << i + 1;
    }
}

TEST_F(PeriodicThread, PeriodZeroRunsThePassesBackToBack)
{
    ASSERT_EQ(start(0), 0);
    EXPECT_EQ(kiv_frame_cal->period, 0u);
    ASSERT_EQ(kiv_emu_caladd(counted<2>), 0);
    // 2000 passes in 20 s leave 10 ms for each, which a thread that waited even one second between
    // passes could not reach.
    EXPECT_TRUE(thrtest::eventually([] { return counts[2] >= 2000; }, 20000))
        << "passes with no wait between them; got " << counts[2];
}

TEST_F(PeriodicThread, PeriodIsTheHeaderSecondsInMilliseconds)
{
    // 4294967 seconds give 4294967000 ms, which still fits 32 bits. 4294968 seconds would give
    // 4294968000 and wrap to 704 ms. The cap is 0xfffffffe because 0xffffffff is INFINITE, and a
    // wait that long would not time out.
    const struct {
        uint32_t seconds, ms;
    } cases[] = {
        {0, 0},
        {1, 1000},
        {4294967, 4294967000u},
        {4294968, 0xfffffffeu}, /* would wrap: held below INFINITE */
        {0xffffffffu, 0xfffffffeu},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        // Each round needs the teardown at its end, so that the next start makes a new table with
        // the new period.
        ASSERT_EQ(start(c.seconds), 0);
        EXPECT_EQ(kiv_frame_cal->period, c.ms);
        kiv_emu_calterm();
        EXPECT_EQ(kiv_frame_cal, nullptr);
    }
}

TEST_F(PeriodicThread, AFourthRegistrationIsRefusedAndTheSlotsStay)
{
    // With an hour between passes, the thread stays out of the way while the test changes the
    // slots and reads them without the lock.
    ASSERT_EQ(start(3600), 0);
    kiv_caltbl *ct = kiv_frame_cal;
    EXPECT_EQ(kiv_emu_caladd(counted<0>), 0);
    EXPECT_EQ(kiv_emu_caladd(counted<1>), 0);
    EXPECT_EQ(kiv_emu_caladd(counted<2>), 0);
    EXPECT_EQ(kiv_emu_caladd(counted<3>), -1);
    EXPECT_EQ(ct->registered, 3u);
    EXPECT_EQ(ct->slots[0], &counted<0>);
    EXPECT_EQ(ct->slots[1], &counted<1>);
    EXPECT_EQ(ct->slots[2], &counted<2>);

    // Removal empties the slot and moves nothing up: slots 0 and 2 keep their functions and
    // `registered` drops from 3 to 2. The next function added then lands in slot 1, the gap, and
    // not behind slot 2.
    EXPECT_EQ(kiv_emu_caldel(counted<1>), 0);
    EXPECT_EQ(ct->slots[1], nullptr);
    EXPECT_EQ(kiv_emu_caladd(nullptr), -1) << "a null function takes no slot";
    EXPECT_EQ(ct->registered, 2u);
    EXPECT_EQ(kiv_emu_caladd(counted<3>), 0);
    EXPECT_EQ(ct->slots[1], &counted<3>) << "the first empty slot";
    EXPECT_EQ(ct->registered, 3u);
}

TEST_F(PeriodicThread, RemovingAFunctionThatIsNotRegisteredChangesNothing)
{
    ASSERT_EQ(start(3600), 0);
    kiv_caltbl *ct = kiv_frame_cal;
    ASSERT_EQ(kiv_emu_caladd(counted<0>), 0);
    // With a table, removing an unknown or null function returns 0. The result is -1 when there is
    // no table, as the next test shows.
    EXPECT_EQ(kiv_emu_caldel(counted<1>), 0);
    EXPECT_EQ(kiv_emu_caldel(nullptr), 0);
    EXPECT_EQ(ct->registered, 1u);
    EXPECT_EQ(ct->slots[0], &counted<0>);
    EXPECT_EQ(ct->slots[1], nullptr);
    EXPECT_EQ(ct->slots[2], nullptr);

    ASSERT_EQ(kiv_emu_caladd(counted<0>), 0); /* twice: two slots */
    EXPECT_EQ(kiv_emu_caldel(counted<0>), 0); /* takes out the first only */
    EXPECT_EQ(ct->slots[0], nullptr);
    EXPECT_EQ(ct->slots[1], &counted<0>);
    EXPECT_EQ(ct->registered, 1u);
}

// These calls can come before a table is made or after it is gone. Adding and removing report -1,
// while the wait and the teardown have no result and must simply come back.
TEST_F(PeriodicThread, WithoutTableEveryCallRefusesOrReturnsAtOnce)
{
    EXPECT_EQ(kiv_frame_cal, nullptr);
    EXPECT_EQ(kiv_emu_caladd(counted<0>), -1);
    EXPECT_EQ(kiv_emu_caldel(counted<0>), -1);
    EXPECT_TRUE(thrtest::returns_within([] { kiv_emu_calthrwait(); }, 10000));
    kiv_emu_calterm();
}

TEST_F(PeriodicThread, CalthrwaitReturnsOnlyOnceTheThreadHasStarted)
{
    make_suspended = true; /* the thread is made but does not run yet */
    // The hook is needed only while start() makes the thread, so the real call goes back in right
    // after.
    kiv_sys.CreateThread = keeping_thread;
    ASSERT_EQ(start(3600), 0);
    kiv_sys.CreateThread = &::CreateThread;
    ASSERT_NE(held_thread, nullptr);

    HANDLE returned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The wait runs on a thread of its own, so that this one can watch it block and then resume
    // the periodic thread.
    std::thread waiter([returned] {
        kiv_emu_calthrwait();
        SetEvent(returned);
    });
    // Half a second without a return is taken as blocked. The check below confirms that the
    // started event was not set meanwhile.
    EXPECT_EQ(WaitForSingleObject(returned, 500), (DWORD)WAIT_TIMEOUT) << "returned before the thread ran";
    EXPECT_EQ(WaitForSingleObject(kiv_frame_cal->started_event, 0), (DWORD)WAIT_TIMEOUT);
    ResumeThread(held_thread);
    EXPECT_EQ(WaitForSingleObject(returned, 10000), (DWORD)WAIT_OBJECT_0);
    // The event is still signalled after the waiter came back, so a later caller finds the thread
    // started as well.
    EXPECT_EQ(WaitForSingleObject(kiv_frame_cal->started_event, 0), (DWORD)WAIT_OBJECT_0);
    SetEvent(returned);
    waiter.join();
    CloseHandle(returned);
}

TEST_F(PeriodicThread, TeardownWaitsForARunningPassToEnd)
{
    ASSERT_EQ(start(0), 0);
    // Naming the table in table_seen turns check_free on before the slow callback is registered.
    // The local copy is needed because kiv_frame_cal is null after teardown.
    const void *table = table_seen = kiv_frame_cal;
    ASSERT_EQ(kiv_emu_caladd(slow), 0);
    ASSERT_EQ(WaitForSingleObject(entered, 10000), (DWORD)WAIT_OBJECT_0);
    // Sets `release` half a second later, so that teardown is already under way while the callback
    // is still inside.
    std::thread releaser([] {
        Sleep(500);
        SetEvent(release);
    });
    // Static, because the lambda below captures nothing. The -1 tells a teardown that did not
    // return apart from the 0 that is expected.
    static std::atomic<int> inside_at_return;
    inside_at_return = -1;
    EXPECT_TRUE(thrtest::returns_within(
        [] {
            kiv_emu_calterm();
            inside_at_return = in_slow.load();
        },
        30000));
    releaser.join();
    EXPECT_EQ(inside_at_return, 0) << "teardown returned while the callback was still running";
    EXPECT_GE(slow_runs, 1);
    EXPECT_EQ(kiv_frame_cal, nullptr);
    EXPECT_TRUE(thrtest::was_freed(table));
    EXPECT_EQ(freed_under_pass, 0);
    int runs = slow_runs;
    // The period is 0 and `release` stays set, so a thread that was still alive would get through
    // further passes within these 100 ms.
    Sleep(100);
    EXPECT_EQ(slow_runs, runs) << "no pass after teardown";
}

// A caller may drop what the function uses as soon as kiv_emu_caldel returns, so the removal must
// not come back while a pass is still inside the function.
TEST_F(PeriodicThread, RemovalWaitsForTheRunningPass)
{
    ASSERT_EQ(start(0), 0);
    ASSERT_EQ(kiv_emu_caladd(slow), 0);
    ASSERT_EQ(WaitForSingleObject(entered, 10000), (DWORD)WAIT_OBJECT_0);
    std::thread releaser([] {
        Sleep(300);
        SetEvent(release);
    });
    static std::atomic<int> inside_at_return, rc;
    inside_at_return = -1;
    // -9 is neither of the results the calls give, 0 and -1, so it shows that the call did not
    // finish.
    rc = -9;
    EXPECT_TRUE(thrtest::returns_within(
        [] {
            rc = kiv_emu_caldel(slow);
            inside_at_return = in_slow.load();
        },
        30000));
    releaser.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(inside_at_return, 0) << "removed while it ran";
    EXPECT_EQ(kiv_frame_cal->registered, 0u);
}

// Teardown waits for a pass only up to a limit. Past that it clears kiv_frame_cal and leaves the
// table to the thread, which still uses it and frees it when the pass ends.
TEST_F(PeriodicThread, TeardownHandsAStuckPassTheTableAndReturns)
{
    ASSERT_EQ(start(0), 0);
    const void *table = kiv_frame_cal;
    ASSERT_EQ(kiv_emu_caladd(slow), 0);
    ASSERT_EQ(WaitForSingleObject(entered, 10000), (DWORD)WAIT_OBJECT_0);
    /* The callback stays inside until after teardown has given up on it. */
    EXPECT_TRUE(thrtest::returns_within([] { kiv_emu_calterm(); }, 30000)) << "teardown hung on a stuck pass";
    EXPECT_EQ(kiv_frame_cal, nullptr);
    EXPECT_EQ(in_slow, 1);
    EXPECT_FALSE(thrtest::was_freed(table)) << "released under a running pass";
    SetEvent(release);
    EXPECT_TRUE(thrtest::eventually([table] { return thrtest::was_freed(table); }, 10000))
        << "the thread frees the table once its pass is over";
    // The free must not come from the test's own thread, which only set the event.
    EXPECT_NE(thrtest::freed_by(table), GetCurrentThreadId());
}

TEST_F(PeriodicThread, TeardownEndsAThreadThatNeverStarted)
{
    make_suspended = true; /* held before its first instruction, as the loader lock holds it */
    kiv_sys.CreateThread = keeping_thread;
    ASSERT_EQ(start(1), 0);
    kiv_sys.CreateThread = &::CreateThread;
    const void *table = kiv_frame_cal;
    EXPECT_TRUE(thrtest::returns_within([] { kiv_emu_calterm(); }, 30000));
    // The duplicate handle makes this wait possible after the table is gone.
    EXPECT_EQ(WaitForSingleObject(held_thread, 5000), (DWORD)WAIT_OBJECT_0) << "the thread was left to start";
    DWORD code = 0;
    GetExitCodeThread(held_thread, &code);
    // 128 is the exit code of a thread that teardown ended by force. The test with the failing
    // stop event expects the same.
    EXPECT_EQ(code, 128u);
    EXPECT_TRUE(thrtest::was_freed(table));
    EXPECT_EQ(kiv_frame_cal, nullptr);
}

// A critical section whose owner was terminated is not released by the system. Removing, adding
// and teardown must therefore notice that the thread is dead instead of waiting for its lock.
TEST_F(PeriodicThread, ThreadEndedInsideAPassLeavesNoLockToWaitFor)
{
    kiv_sys.CreateThread = keeping_thread;
    ASSERT_EQ(start(0), 0);
    kiv_sys.CreateThread = &::CreateThread;
    const void *table = kiv_frame_cal;
    ASSERT_EQ(kiv_emu_caladd(slow), 0);
    ASSERT_EQ(WaitForSingleObject(entered, 10000), (DWORD)WAIT_OBJECT_0);
    /* What process exit does before the detach runs: the thread is ended
     * where it stands, holding the table's lock. */
    ASSERT_TRUE(TerminateThread(held_thread, 1));
    // TerminateThread only starts the ending and may return before it is done. Without this wait
    // the calls below could still find the thread alive.
    ASSERT_EQ(WaitForSingleObject(held_thread, 10000), (DWORD)WAIT_OBJECT_0);

    static std::atomic<int> del, add;
    del = add = -9;
    EXPECT_TRUE(thrtest::returns_within(
        [] {
            del = kiv_emu_caldel(slow);
            add = kiv_emu_caladd(counted<0>);
            kiv_emu_calterm();
        },
        20000))
        << "a dead thread's lock was waited for";
    EXPECT_EQ(del, 0);
    EXPECT_EQ(add, 0);
    EXPECT_TRUE(thrtest::was_freed(table));
}

HANDLE stop_to_fail;
// Fails for the one handle in stop_to_fail and sets any other event as usual, so only the request
// to stop is lost.
BOOL WINAPI failing_stop(HANDLE h)
{
    if (h == stop_to_fail) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return SetEvent(h);
}

TEST_F(PeriodicThread, StopEventThatCannotBeSetEndsTheThreadByForce)
{
    kiv_sys.CreateThread = keeping_thread;
    ASSERT_EQ(start(3600), 0);
    kiv_sys.CreateThread = &::CreateThread;
    // The thread must be running before its stop event fails. Otherwise this would repeat the case
    // of a thread that had not started.
    kiv_emu_calthrwait();
    const void *table = kiv_frame_cal;
    // Read before teardown, as the table that holds the handle is gone afterwards.
    stop_to_fail = kiv_frame_cal->stop_event;
    kiv_sys.SetEvent = failing_stop;
    EXPECT_TRUE(thrtest::returns_within([] { kiv_emu_calterm(); }, 30000));
    kiv_sys.SetEvent = &::SetEvent;
    ASSERT_EQ(WaitForSingleObject(held_thread, 5000), (DWORD)WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(held_thread, &code);
    EXPECT_EQ(code, 128u);
    EXPECT_TRUE(thrtest::was_freed(table));
}

/* ---- failures of the set-up ------------------------------------------------ */

int unnamed_events, fail_event_no;
// Fails the call whose number, counted from 1, is fail_event_no. The set-up makes the stop event
// first and the started event second, so 1 and 2 pick between them.
HANDLE WINAPI failing_event(LPSECURITY_ATTRIBUTES sa, BOOL m, BOOL s, LPCSTR n)
{
    if (++unnamed_events == fail_event_no) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    return CreateEventA(sa, m, s, n);
}
HANDLE WINAPI failing_thread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
// Picks the table's allocation by its size and lets other sizes through.
LPVOID WINAPI failing_table_alloc(HANDLE h, DWORD f, SIZE_T n)
{
    if (n == sizeof(kiv_caltbl)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return HeapAlloc(h, f, n);
}

// One failing step of the set-up with the report and the table it must leave. `call`, `error` and
// `location` are the last three of a report's six strings, and so are kept as text.
struct cal_failure {
    const char *what;
    void (*inject)();
    unsigned msgno;
    const char *call, *error, *location;
    bool table;
    uint32_t flags; /* what the table holds after the failure */
};

TEST_F(PeriodicThread, FailuresReportAndTeardownReleasesWhatWasMade)
{
    // The flags grow in the order of the set-up: lock, stop event, started event, thread. Each row
    // holds what was made before its own step, so a failed started event leaves the lock and the
    // stop event. The error texts are the codes set by the injections: 8 is
    // ERROR_NOT_ENOUGH_MEMORY and 1450 is ERROR_NO_SYSTEM_RESOURCES.
    const cal_failure cases[] = {
        {"table", [] { kiv_sys.HeapAlloc = failing_table_alloc; }, 9916, "HeapAlloc", "8", "74", false, 0},
        {"stop event", [] { fail_event_no = 1, kiv_sys.CreateEventA = failing_event; }, 9910, "CreateEvent",
         "1450", "84", true, KIV_CT_LOCK},
        {"started event", [] { fail_event_no = 2, kiv_sys.CreateEventA = failing_event; }, 9910, "CreateEvent",
         "1450", "92", true, KIV_CT_LOCK | KIV_CT_STOPEVT},
        {"thread", [] { kiv_sys.CreateThread = failing_thread; }, 9910, "CreateThread", "8", "102", true,
         KIV_CT_LOCK | KIV_CT_STOPEVT | KIV_CT_STARTEVT},
    };
    kivtest::report_capture cap;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        cap.clear();
        // The count starts again for each row, since fail_event_no is counted from the row's own
        // start().
        unnamed_events = 0;
        c.inject();
        EXPECT_EQ(start(1), -1);
        // The reset removes the injected failure, and with it the watcher and the capture. Both go
        // back in before teardown, whose frees are checked below.
        kiv_sys_reset();
        thrtest::watch_frees();
        cap.install();
        auto r = cap.reports();
        // A failed table allocation gives a second report, 9903, after its own. The other failures
        // give one.
        ASSERT_EQ(r.size(), c.msgno == 9916 ? 2u : 1u);
        EXPECT_EQ(r[0].msgno(), c.msgno);
        ASSERT_EQ(r[0].strings.size(), 6u);
        EXPECT_EQ(r[0].strings[2], std::to_string(GetCurrentProcessId()));
        EXPECT_EQ(r[0].strings[3], c.call);
        EXPECT_EQ(r[0].strings[4], c.error);
        EXPECT_EQ(r[0].strings[5], c.location);
        if (c.msgno == 9916) {
            EXPECT_EQ(r[1].msgno(), 9903u);
        }

        ASSERT_EQ(kiv_frame_cal != nullptr, c.table);
        // Null in the first row, where no table was made, so the free check at the end is skipped
        // there.
        const void *table = kiv_frame_cal;
        if (c.table) {
            EXPECT_EQ(kiv_frame_cal->flags, c.flags);
            EXPECT_TRUE(thrtest::returns_within([] { kiv_emu_calthrwait(); }, 10000)) << "no thread: no wait";
            EXPECT_EQ(kiv_emu_caladd(counted<0>), 0) << "a failed table still has its lock";
            EXPECT_EQ(kiv_emu_caldel(counted<0>), 0);
        }
        kiv_emu_calterm();
        EXPECT_EQ(kiv_frame_cal, nullptr);
        if (table) {
            EXPECT_TRUE(thrtest::was_freed(table));
        }
    }
}

/* ---- the DLL's own thread, as a loaded library runs it ----------------------- */

#define CHECK(cond)                                                                                     \
    do {                                                                                                \
        if (!(cond)) {                                                                                  \
            printf("check failed line %d: %s (err %lu)\n", __LINE__, #cond, GetLastError());           \
            return 1;                                                                                   \
        }                                                                                               \
    } while (0)

/* Loads the DLL (this program has the archive, not the DLL, linked in), so
 * that its entry point runs under the loader lock as in any program. */
static HMODULE load_connected(void (**calthrwait)(void))
{
    HMODULE m = LoadLibraryA("kivwinntlib.dll");
    if (!m)
        return nullptr;
    auto svrcheck = reinterpret_cast<int (*)(void)>(GetProcAddress(m, "kiv_emu_libsvrcheck"));
    *calthrwait = reinterpret_cast<void (*)(void)>(GetProcAddress(m, "kiv_emu_calthrwait"));
    // The pointers are tested first, so a missing export ends here without a call through null.
    // The server check must return 0 before the caller waits for the thread.
    if (!svrcheck || !*calthrwait || svrcheck() != 0)
        return nullptr;
    return m;
}

// Waits for the library's thread to run before unloading, so that there is a live thread for the
// detach to stop.
KIV_CHILD(dll_unload)
{
    void (*calthrwait)(void) = nullptr;
    HMODULE m = load_connected(&calthrwait);
    CHECK(m != nullptr);
    calthrwait();
    CHECK(FreeLibrary(m));
    // Makes sure the image is really gone. With a reference left, the thread could run on unharmed
    // and the check after the sleep would prove nothing.
    CHECK(GetModuleHandleA("kivwinntlib.dll") == nullptr);
    printf("unloaded\n");
    // Flushed at once, so that the parent still gets this line if the process faults during the
    // sleep.
    fflush(stdout);
    /* A library thread left to run on in the unmapped image would end the
     * process with a fault by now. */
    Sleep(2500);
    printf("alive\n");
    return 0;
}

KIV_CHILD(dll_exit)
{
    void (*calthrwait)(void) = nullptr;
    HMODULE m = load_connected(&calthrwait);
    CHECK(m != nullptr);
    calthrwait();
    printf("exiting\n");
    fflush(stdout);
    // 7 differs from the 1 that a failed CHECK returns, so the parent can tell that the child got
    // this far.
    ExitProcess(7); /* the system ends the library's threads, then the detach runs */
}

/* Unloading runs the detach under the loader lock, where the thread cannot
 * finish ending; at process exit the system has ended it already. Neither
 * may hang the process or leave the thread running in the unloaded image. */
TEST(PeriodicThreadInTheDll, UnloadAndProcessExitStopTheThreadCleanly)
{
    const struct {
        const char *child;
        DWORD exit_code;
        const char *output;
    } cases[] = {
        {"dll_unload", 0, "unloaded\nalive\n"},
        {"dll_exit", 7, "exiting\n"},
    };
    // The server must be up before the children start, since load_connected gives up unless the
    // library's server check succeeds.
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.child);
        auto r = kivtest::run_child(c.child, {}, 60000);
        EXPECT_FALSE(r.timed_out) << r.output;
        EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
        EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    }
}

} // namespace
