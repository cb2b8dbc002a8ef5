/*
 * The header lock of queues and sets across processes: records on a board
 * that the test process and its children map. Exclusion with counters that
 * lose updates without it, holders ended at each step of a take and a
 * release, holder pairs that name a thread or process other than the one
 * that took the lock, and hand-offs between sleepers and releasers that
 * must never wait for a wake-up that was not given.
 */
#include "locktest.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/faultpoints.h"
#include "heldlock.h"

namespace {

using namespace locktest;

/* What the parent and its children share; the records first, at the
 * mapping's start, so that they are 8-aligned as in a header. */
struct hboard {
    kiv_hlock rec[2];
    volatile LONG counter;
    volatile LONG sleeps;  /* the children's sleeps, summed */
    volatile LONG missed;  /* the children's slices that found no wake-up given */
    volatile LONG failures;
    volatile LONG turn;    /* strict hand-offs: the round whose holder holds the lock now */
};

class hshared {
public:
    hshared(DWORD parent, bool create)
    {
        std::string n = "Local\\kivtest-hlock-" + std::to_string(parent);
        map_ = create ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, n.c_str())
                      : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, n.c_str());
        b = map_ ? static_cast<hboard *>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
        held = create ? CreateEventA(nullptr, FALSE, FALSE, (n + "-held").c_str())
                      : OpenEventA(EVENT_ALL_ACCESS, FALSE, (n + "-held").c_str());
        go = create ? CreateEventA(nullptr, FALSE, FALSE, (n + "-go").c_str())
                    : OpenEventA(EVENT_ALL_ACCESS, FALSE, (n + "-go").c_str());
    }
    ~hshared()
    {
        if (b)
            UnmapViewOfFile(b);
        for (HANDLE h : {map_, held, go})
            if (h)
                CloseHandle(h);
    }
    hshared(const hshared &) = delete;
    hshared &operator=(const hshared &) = delete;
    bool ok() const { return b && held && go; }
    hboard *b = nullptr;
    HANDLE held = nullptr, go = nullptr;

private:
    HANDLE map_ = nullptr;
};

int g_diepoint;
void die_at(int point)
{
    if (point == g_diepoint) {
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 77);
    }
}

/* Holds on for us microseconds, yielding meanwhile. Holds from none to
 * twice as long as a taker spins before it sleeps (tens of us) make the
 * takers go to sleep at every moment of a release. */
void hold_for(int us)
{
    LARGE_INTEGER f, t0, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    do {
        SwitchToThread();
        QueryPerformanceCounter(&t);
    } while (t.QuadPart - t0.QuadPart < f.QuadPart * us / 1000000);
}

/* argv: parent pid, threads, rounds. Each thread adds 1 to the counter
 * rounds times under record 0, with a read and a separate write and a
 * hold between them now and then; the sleeps and missed wake-ups of this
 * process go to the board. */
KIV_CHILD(hcount)
{
    hshared sb(parent_pid(argv), false);
    CHILD_CHECK_EQ(sb.ok(), true);
    const int threads = std::atoi(argv[1]), rounds = std::atoi(argv[2]);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                int abandoned = 0;
                if (kiv_lock_htake(&sb.b->rec[0], &abandoned, true) != 0 || abandoned) {
                    InterlockedIncrement(&sb.b->failures);
                    return;
                }
                LONG v = sb.b->counter;
                if ((i & 3) == 0)
                    hold_for(i * 37 % 150);
                sb.b->counter = v + 1;
                if (kiv_lock_hrelease(&sb.b->rec[0]) != 0) {
                    InterlockedIncrement(&sb.b->failures);
                    return;
                }
            }
        });
    for (auto &t : pool)
        t.join();
    InterlockedExchangeAdd(&sb.b->sleeps, kiv_lock_hstats.sleeps);
    InterlockedExchangeAdd(&sb.b->missed, kiv_lock_hstats.missed);
    return 0;
}

/* argv: parent pid, side (0 or 1), rounds. Strict hand-offs between the
 * two sides: the holder of round r (r's parity is its side) takes record 0,
 * announces it in turn, holds it for a while and releases it; the other
 * side takes it as soon as it sees the announcement, so that it spins and
 * often sleeps on a holder that no other thread will come to after the
 * release. A release that did not wake it leaves it asleep for a whole
 * slice, which its missed count shows. Then that side holds the next round. */
KIV_CHILD(hhandoff)
{
    hshared sb(parent_pid(argv), false);
    CHILD_CHECK_EQ(sb.ok(), true);
    const LONG side = std::atoi(argv[1]), rounds = std::atoi(argv[2]);
    hboard *b = sb.b;
    auto take = [&] {
        int abandoned = 0;
        bool ok = kiv_lock_htake(&b->rec[0], &abandoned, true) == 0 && !abandoned;
        if (!ok)
            InterlockedIncrement(&b->failures);
        return ok;
    };
    /* The round announced: seen within 10 s, or the other side has failed. */
    auto await = [&](LONG r) {
        DWORD t0 = GetTickCount();
        while (InterlockedCompareExchange(&b->turn, 0, 0) < r)
            if (GetTickCount() - t0 > 10000)
                return false;
            else
                SwitchToThread();
        return true;
    };
    for (LONG r = 1 + side; r <= rounds; r += 2) {
        /* Side 0 holds the odd rounds. First the take of round r-1, which
         * the other side holds; then this round's, which nobody contends:
         * the other side waits for its announcement. */
        if (r > 1 && !await(r - 1))
            break;
        if (r > 1) {
            if (!take())
                break;
            kiv_lock_hrelease(&b->rec[0]);
        }
        if (!take())
            break;
        InterlockedExchange(&b->turn, r);
        hold_for((int)(r * 37 % 150));
        b->counter = b->counter + 1;
        kiv_lock_hrelease(&b->rec[0]);
    }
    /* The last round's other side takes it once more. */
    if (side == (rounds & 1) && await(rounds) && take())
        kiv_lock_hrelease(&b->rec[0]);
    InterlockedExchangeAdd(&b->sleeps, kiv_lock_hstats.sleeps);
    InterlockedExchangeAdd(&b->missed, kiv_lock_hstats.missed);
    return 0;
}

/* argv: parent pid, fault point, then. Takes record 0 ending itself at the
 * point (KIV_FP_HLOCK_*) when it gets there; else signals held and waits
 * for go, then releases ("release", where the release points lie) or ends
 * holding it ("exit"). Exit 3: the point was never reached. */
KIV_CHILD(hhold)
{
    hshared sb(parent_pid(argv), false);
    CHILD_CHECK_EQ(sb.ok(), true);
    g_diepoint = std::atoi(argv[1]);
    kiv_base_faultpoint = die_at;
    int abandoned = 0;
    CHILD_CHECK_EQ(kiv_lock_htake(&sb.b->rec[0], &abandoned, true), 0);
    SetEvent(sb.held);
    CHILD_CHECK_EQ(WaitForSingleObject(sb.go, 30000), WAIT_OBJECT_0);
    if (!std::strcmp(argv[2], "release"))
        CHILD_CHECK_EQ(kiv_lock_hrelease(&sb.b->rec[0]), 0);
    return 3;
}

/* argv: parent pid. The exit code is a try's result on record 0 (0 taken
 * and given back, 1 busy). */
KIV_CHILD(htry)
{
    hshared sb(parent_pid(argv), false);
    CHILD_CHECK_EQ(sb.ok(), true);
    int abandoned = 0;
    int rc = kiv_lock_htake(&sb.b->rec[0], &abandoned, false);
    if (rc == 0)
        CHILD_CHECK_EQ(kiv_lock_hrelease(&sb.b->rec[0]), 0);
    return rc;
}

class HeaderLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        sb_ = std::make_unique<hshared>(GetCurrentProcessId(), true);
        ASSERT_TRUE(sb_->ok());
        b = sb_->b;
        for (uint32_t i = 0; i < 2; i++)
            ASSERT_EQ(kiv_lock_hinit(&b->rec[i], kiv_hlock_ident(KIV_OBJ_MSG, 0x7000000u + GetCurrentProcessId() * 2 + i)), 0);
    }
    DWORD try_in_child()
    {
        auto r = kivtest::run_child("htry", {me()}, 20000);
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.output;
        return r.exit_code;
    }
    hboard *b = nullptr;
    std::unique_ptr<hshared> sb_;
};

/* Counts in children of threads threads each, rounds rounds per thread. */
void count_in_children(hboard *b, int procs, int threads, int rounds)
{
    std::vector<kivtest::child> kids;
    for (int p = 0; p < procs; p++)
        kids.push_back(kivtest::start_child("hcount", {me(), std::to_string(threads), std::to_string(rounds)}));
    for (auto &k : kids) {
        auto r = k.wait(400000);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
    }
    EXPECT_EQ(b->failures, 0);
}

TEST_F(HeaderLock, FourProcessesOfFourThreadsCountExactly)
{
    count_in_children(b, 4, 4, 5000);
    EXPECT_EQ(b->counter, 4 * 4 * 5000);
    EXPECT_EQ(b->rec[0].holder, 0u) << "free at the end";
}

TEST_F(HeaderLock, AHundredThousandContendedHandOffsLoseNoWakeUp)
{
    count_in_children(b, 2, 2, 25000);
    EXPECT_EQ(b->counter, 100000);
    EXPECT_GT(b->sleeps, 0) << "the takers never slept: the hand-offs were not contended";
    EXPECT_EQ(b->missed, 0) << "a sleeper waited a whole slice for a release that did not wake it";
}

/* Hand-offs where only the holder's release can wake the sleeper (no third
 * thread comes by to take and release): a wake-up lost between a release and
 * a thread going to sleep would leave it asleep for a whole slice. */
TEST_F(HeaderLock, StrictHandOffsWakeTheSleeperEveryTime)
{
    const int rounds = 20000;
    std::vector<kivtest::child> kids;
    for (int side = 0; side < 2; side++)
        kids.push_back(kivtest::start_child("hhandoff", {me(), std::to_string(side), std::to_string(rounds)}));
    for (auto &k : kids) {
        auto r = k.wait(120000);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
    }
    EXPECT_EQ(b->failures, 0);
    EXPECT_EQ(b->counter, rounds);
    EXPECT_GT(b->sleeps, 0) << "no side ever slept: the hand-offs did not reach the sleep";
    EXPECT_EQ(b->missed, 0) << "a sleeper waited a whole slice for a release that did not wake it";
}

/* A holder ended at each step of a take, and while holding: the next taker
 * gets the lock marked abandoned. */
TEST_F(HeaderLock, HolderEndedDuringItsTakeOrWhileHoldingLeavesItAbandoned)
{
    for (int point : {(int)KIV_FP_HLOCK_TAKEN, 0}) {
        SCOPED_TRACE("point " + std::to_string(point));
        auto c = kivtest::start_child("hhold", {me(), std::to_string(point), "exit"});
        if (point == 0) {
            HANDLE w[2] = {sb_->held, c.process()};
            ASSERT_EQ(WaitForMultipleObjects(2, w, FALSE, 20000), (DWORD)WAIT_OBJECT_0);
            c.kill();
        }
        auto r = c.wait(20000);
        if (point) {
            ASSERT_EQ(r.exit_code, 77u) << r.output;
        }
        EXPECT_NE(b->rec[0].holder, 0u) << "the ended holder is still named";
        EXPECT_FALSE(kiv_lock_hholderlives(&b->rec[0]));
        int abandoned = 0;
        ASSERT_EQ(kiv_lock_htake(&b->rec[0], &abandoned, true), 0);
        EXPECT_EQ(abandoned, 1);
        EXPECT_EQ(try_in_child(), 1u) << "this process holds it now";
        ASSERT_EQ(kiv_lock_hrelease(&b->rec[0]), 0);
        EXPECT_EQ(try_in_child(), 0u);
        ASSERT_EQ(kiv_lock_htake(&b->rec[0], &abandoned, false), 0);
        EXPECT_EQ(abandoned, 0) << "a release in between: no longer abandoned";
        ASSERT_EQ(kiv_lock_hrelease(&b->rec[0]), 0);
    }
}

/* A holder ended at each step of its release while a thread here sleeps
 * for the lock: the sleeper gets it, not abandoned (the holder had let go). */
TEST_F(HeaderLock, HolderEndedDuringItsReleaseStillLetsTheSleeperIn)
{
    for (int point : {(int)KIV_FP_HLOCK_FREED, (int)KIV_FP_HLOCK_UNWOKEN}) {
        SCOPED_TRACE("point " + std::to_string(point));
        auto c = kivtest::start_child("hhold", {me(), std::to_string(point), "release"});
        HANDLE w[2] = {sb_->held, c.process()};
        ASSERT_EQ(WaitForMultipleObjects(2, w, FALSE, 20000), (DWORD)WAIT_OBJECT_0);
        int rc = -1, abandoned = -1;
        std::thread sleeper([&] { rc = kiv_lock_htake(&b->rec[0], &abandoned, true); });
        /* The sleeper has raised the word, so the release reaches both points. */
        for (int i = 0; i < 2000 && b->rec[0].sleepers == 0; i++)
            Sleep(5);
        EXPECT_EQ(b->rec[0].sleepers, 1u);
        SetEvent(sb_->go);
        auto r = c.wait(20000);
        sleeper.join();
        EXPECT_EQ(r.exit_code, 77u) << r.output;
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(abandoned, 0);
        EXPECT_EQ(kiv_lock_hrelease(&b->rec[0]), -1) << "only the holder releases";
        /* The sleeper's thread ended holding it: the next taker sees that. */
        ASSERT_EQ(kiv_lock_htake(&b->rec[0], &abandoned, true), 0);
        EXPECT_EQ(abandoned, 1);
        ASSERT_EQ(kiv_lock_hrelease(&b->rec[0]), 0);
    }
}

DWORD WINAPI ends_at_once(LPVOID) { return 0; }

/* The pair names the holder: a thread id or pid that now belongs to a later
 * thread or process is no holder. */
TEST_F(HeaderLock, APairNamingAnotherThreadOrProcessIsNoLiveHolder)
{
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD live = 0;
    std::thread t([&] {
        live = GetCurrentThreadId();
        WaitForSingleObject(stop, 30000);
    });
    while (!InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(&live), 0, 0))
        Sleep(1);
    HANDLE ended = CreateThread(nullptr, 0, ends_at_once, nullptr, 0, nullptr);
    ASSERT_NE(ended, nullptr);
    ASSERT_EQ(WaitForSingleObject(ended, 10000), WAIT_OBJECT_0);
    const DWORD gone = GetThreadId(ended); /* kept open: its id is not used again meanwhile */

    struct row {
        const char *what;
        uint32_t tid, stamp;
        bool lives;
    } rows[] = {
        {"a live thread of this process", live, kiv_lock_hstamp(), true},
        {"a live thread's id with another process's start stamp (the pid used again)", live, kiv_lock_hstamp() ^ 0x10,
         false},
        {"a thread that ended", gone, kiv_lock_hstamp(), false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        b->rec[1].holder = r.tid;
        b->rec[1].holder_stamp = r.stamp;
        b->rec[1].holder_pid = GetCurrentProcessId();
        EXPECT_EQ(kiv_lock_hholderlives(&b->rec[1]), r.lives);
        int abandoned = -1;
        int rc = kiv_lock_htake(&b->rec[1], &abandoned, false);
        if (r.lives) {
            EXPECT_EQ(rc, 1) << "a try leaves a live holder's lock alone";
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(abandoned, 1);
        EXPECT_EQ(b->rec[1].holder, GetCurrentThreadId());
        EXPECT_EQ(b->rec[1].holder_pid, GetCurrentProcessId());
        ASSERT_EQ(kiv_lock_hrelease(&b->rec[1]), 0);
    }
    SetEvent(stop);
    t.join();
    CloseHandle(ended);
    CloseHandle(stop);
}

/* A live holder that keeps the lock past the `lockwait` bound: the wait
 * ends with the time-out result, and the lock stays the holder's. */
TEST_F(HeaderLock, AWaitForALiveHolderEndsAtTheBound)
{
    kivtest::lockwait_for bound(nullptr, 1);
    auto c = kivtest::start_child("hhold", {me(), "0", "release"});
    HANDLE w[2] = {sb_->held, c.process()};
    ASSERT_EQ(WaitForMultipleObjects(2, w, FALSE, 20000), (DWORD)WAIT_OBJECT_0);
    int abandoned = 0;
    EXPECT_EQ(kiv_lock_htake(&b->rec[0], &abandoned, true), (int)KIV_LOCK_HTIMEDOUT);
    EXPECT_EQ(b->rec[0].holder_pid, c.pid());
    EXPECT_EQ(kiv_lock_htake(&b->rec[0], &abandoned, false), 1);
    SetEvent(sb_->go);
    auto r = c.wait(20000);
    EXPECT_EQ(r.exit_code, 3u) << r.output;
    EXPECT_EQ(try_in_child(), 0u) << "released by its holder";
}

TEST_F(HeaderLock, TakingItAgainOnTheHoldingThreadFailsInsteadOfHanging)
{
    ASSERT_EQ(kiv_lock_htake(&b->rec[0], nullptr, true), 0);
    EXPECT_EQ(kiv_lock_htake(&b->rec[0], nullptr, true), -1);
    EXPECT_EQ(kiv_lock_htake(&b->rec[0], nullptr, false), -1);
    EXPECT_EQ(kiv_lock_hrelease(&b->rec[0]), 0);
    EXPECT_EQ(kiv_lock_hrelease(&b->rec[0]), -1) << "not held any more";
}

} // namespace
