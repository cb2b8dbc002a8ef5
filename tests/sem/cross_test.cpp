/*
 * Semaphore sets across real processes: a producer and a consumer, four
 * processes posting and taking on one semaphore at once, waiter counts,
 * removal under waiters, a set removed by another process, the periodic
 * sweep, undo at library end, and library end while calls still run on
 * other threads.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <cstring>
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

std::string str(long v) { return std::to_string(v); }

/* ---- children ----------------------------------------------------------- */

/* argv: parent, set id, member, posts. */
KIV_CHILD(producer)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int id = atoi(argv[1]), num = atoi(argv[2]), n = atoi(argv[3]);
    for (int i = 0; i < n; i++) {
        int err = 0;
        if (op(id, num, 1, 0, &err) != 0) {
            std::printf("post %d failed, err %d\n", i, err);
            return 1;
        }
    }
    kiv_emu_libterm();
    return 0;
}

/* argv: parent, set id, member, threads, takes per thread, expected errno
 * of every take (0: all succeed), board to set once all threads wait. */
KIV_CHILD(takers)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int id = atoi(argv[1]), num = atoi(argv[2]), threads = atoi(argv[3]), takes = atoi(argv[4]);
    int want = atoi(argv[5]);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < takes; i++) {
                int err = 0, rc = op(id, num, -1, 0, &err);
                if (rc != (want ? -1 : 0) || err != want) {
                    std::printf("take %d: rc %d err %d, expected err %d\n", i, rc, err, want);
                    bad++;
                    return;
                }
            }
        });
    for (auto &t : ts)
        t.join();
    if (want == KIV_EIDRM) {
        /* Every one of them left through the exit of a removal during the wait. */
        auto replies = starting(trace_lines(GetCurrentProcessId()), "semop       reply");
        CHILD_CHECK_EQ(replies.size(), (size_t)(threads * takes));
        for (auto &l : replies)
            CHILD_CHECK(l == reply("semop", -1, 36, 757));
    }
    kiv_emu_libterm();
    return bad == 0 ? 0 : 1;
}

/* argv: parent, set id. Removes the set. */
KIV_CHILD(remover)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    CHILD_CHECK_EQ(rmset(atoi(argv[1])), 0);
    kiv_emu_libterm();
    return 0;
}

/* argv: parent, set id, then op words "member:op" done with SEM_UNDO; then
 * sets board "undo-done" and waits for "undo-end" before library end. */
KIV_CHILD(undoer)
{
    DWORD parent = parent_of(argv);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int id = atoi(argv[1]);
    for (int i = 2; i < argc; i++) {
        int num = atoi(argv[i]), sop = atoi(std::strchr(argv[i], ':') + 1), err = 0;
        if (op(id, num, sop, KIV_SEM_UNDO | KIV_IPC_NOWAIT, &err) != 0) {
            std::printf("%s failed: err %d\n", argv[i], err);
            return 1;
        }
    }
    set_board(parent, "undo-done-" + std::string(argv[1]));
    CHILD_CHECK(wait_board(parent, "undo-end-" + std::string(argv[1])));
    kiv_emu_libterm();
    return 0;
}

/* argv: parent, set id, member, rounds. Every round posts and takes the
 * same amount, so all the children together end where they began: +1 then
 * one take, or every third round +2 then two takes; every other take
 * without waiting, tried again while it finds nothing. No child can wait
 * for ever: while all of them are inside a take, their posts are still
 * there to take. */
KIV_CHILD(churn)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int id = atoi(argv[1]), num = atoi(argv[2]), rounds = atoi(argv[3]);
    for (int i = 0; i < rounds; i++) {
        int units = i % 3 == 0 ? 2 : 1, err = 0;
        if (op(id, num, units, 0, &err) != 0) {
            std::printf("round %d: post of %d: err %d\n", i, units, err);
            return 1;
        }
        for (int u = 0; u < units; u++) {
            bool nowait = (i + u) % 2 == 0;
            int rc;
            while ((rc = op(id, num, -1, nowait ? KIV_IPC_NOWAIT : 0, &err)) != 0 && nowait && err == KIV_EAGAIN)
                Sleep(0);
            if (rc != 0) {
                std::printf("round %d: take: rc %d err %d\n", i, rc, err);
                return 1;
            }
        }
    }
    kiv_emu_libterm();
    return 0;
}

/* The take_and_park child's member handle, and the board it sets once a
 * wait of its take has the count. */
HANDLE park_target;
std::string park_board;
DWORD parked_parent;

/* The wait a take makes: once it comes back with the member's count, the
 * child says so and stops there for good, to be ended by the parent. */
DWORD WINAPI wait_then_park(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
    DWORD r = ::WaitForMultipleObjects(n, h, all, ms);
    /* The member's semaphore comes after the signal semaphores, and the
     * server's process may follow it. */
    for (DWORD i = 0; i < n; i++)
        if (r == WAIT_OBJECT_0 + i && h[i] == park_target) {
            set_board(parked_parent, park_board);
            Sleep(INFINITE);
        }
    return r;
}

/* argv: parent, set id, board. Opens the set (a refused take of member 1),
 * then takes member 0 and stops inside the take right after its wait got
 * the count. */
KIV_CHILD(take_and_park)
{
    parked_parent = parent_of(argv);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int id = atoi(argv[1]), err = 0;
    park_board = argv[2];
    CHILD_CHECK(op(id, 1, -1, KIV_IPC_NOWAIT, &err) == -1 && err == KIV_EAGAIN);
    CHILD_CHECK(cached(id) != nullptr);
    park_target = cached(id)->member[0].handle;
    kiv_sys.WaitForMultipleObjects = wait_then_park;
    op(id, 0, -1, 0, &err);
    return 1; /* not reached */
}

DWORD WINAPI semterm_thread(LPVOID)
{
    kiv_emu_semterm();
    return 0;
}

/* argv: parent, set id. Worker threads run semop and semctl in a loop while
 * another thread ends the semaphore cache, round after round (the cache is
 * made anew for each); one more thread waits on member 1 through all of it
 * and is let go afterwards by the parent. */
KIV_CHILD(term_race)
{
    DWORD parent = parent_of(argv);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int id = atoi(argv[1]);
    int werr = -5, wrc = -5;
    std::thread waiter([&] { wrc = op(id, 1, -1, 0, &werr); });
    CHILD_CHECK(eventually([&] { return getncnt(id, 1) == 1; }, 30000));
    for (int round = 0; round < 8; round++) {
        if (round > 0)
            CHILD_CHECK_EQ(kiv_emu_seminit(kiv_frame_proc->area, &kiv_frame_proc->start_stamp), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> loops{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < 3; t++)
            workers.emplace_back([&] {
                while (!stop) {
                    int err = 0;
                    /* A take that finds another worker was first is no
                     * failure: nobody may block here, nobody would post. */
                    if (op(id, 0, 1, KIV_SEM_UNDO, &err) != 0 ||
                        (op(id, 0, -1, KIV_SEM_UNDO | KIV_IPC_NOWAIT, &err) != 0 && err != KIV_EAGAIN) ||
                        ctl(id, 0, KIV_GETVAL, 0, &err) < 0) {
                        /* After the cache is gone every call is refused. */
                        if (err != KIV_EINVAL)
                            std::printf("worker: err %d\n", err);
                        return;
                    }
                    loops++;
                }
            });
        CHILD_CHECK(eventually([&] { return loops > 100; }, 30000));
        HANDLE term = CreateThread(nullptr, 0, semterm_thread, nullptr, 0, nullptr);
        CHILD_CHECK(term != nullptr);
        if (WaitForSingleObject(term, 15000) != WAIT_OBJECT_0) {
            std::printf("round %d: kiv_emu_semterm did not return within 15 s: deadlocked against a running call\n",
                        round);
            std::fflush(stdout);
            ExitProcess(3);
        }
        CloseHandle(term);
        CHILD_CHECK(kiv_sem_cache() == nullptr);
        stop = true;
        for (auto &t : workers)
            t.join();
    }

    /* The waiter still waits on its own handle; the parent posts. */
    set_board(parent, "term-done");
    waiter.join();
    CHILD_CHECK_EQ(wrc, 0);
    CHILD_CHECK_EQ(werr, 0);
    kiv_emu_libterm();
    return 0;
}

/* argv: parent, key. The register request goes out but its reply cannot be
 * received: the set never becomes ready, and nothing of it stays here. */
KIV_CHILD(semget_noreply)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int k = atoi(argv[1]), err = 0;
    uint32_t used = kiv_sem_cache()->used;
    /* The send's waiter entry is the first event, the receive's the second. */
    fail_nth(call::CreateEventA, 2);
    CHILD_CHECK_EQ(kiv_emu_semget(&err, k, 2, KIV_IPC_CREAT), -1);
    CHILD_CHECK(failed());
    reset();
    CHILD_CHECK_EQ(err, KIV_EINVAL);
    CHILD_CHECK(starting(trace_lines(GetCurrentProcessId()), "semget      reply").back() == reply("semget", -1, 22, 319));
    CHILD_CHECK_EQ(kiv_sem_cache()->used, used);
    CHILD_CHECK_EQ(kiv_emu_semget(&err, k, 2, 0), -1);
    CHILD_CHECK_EQ(err, KIV_ENOENT);
    /* The server waits to hand its reply over until this process has ended. */
    return 0;
}

/* The cache's two allocations at library start, each failing once. */
KIV_CHILD(seminit_fails)
{
    kivtest::report_capture cap;
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    kiv_emu_semterm();
    CHILD_CHECK(kiv_sem_cache() == nullptr);
    for (int n : {1, 2}) {
        cap.clear();
        fail_nth(call::HeapAlloc, n);
        CHILD_CHECK_EQ(kiv_emu_seminit(kiv_frame_proc->area, &kiv_frame_proc->start_stamp), -1);
        reset();
        CHILD_CHECK(kiv_sem_cache() == nullptr);
        auto r = reported(cap, 9916);
        CHILD_CHECK_EQ(r.size(), 1u);
        CHILD_CHECK(r[0][1] == "HeapAlloc");
        CHILD_CHECK(r[0][3] == (n == 1 ? "81" : "91"));
    }
    CHILD_CHECK_EQ(kiv_emu_seminit(kiv_frame_proc->area, &kiv_frame_proc->start_stamp), 0);
    CHILD_CHECK_EQ(kiv_emu_seminit(kiv_frame_proc->area, &kiv_frame_proc->start_stamp), -1);
    int id = mkset(1);
    CHILD_CHECK(id > 0);
    CHILD_CHECK_EQ(rmset(id), 0);
    kiv_emu_libterm();
    return 0;
}

/* ---- tests ---------------------------------------------------------------- */

TEST(SemCross, ProducerAndConsumerProcessesMeetOnOneSemaphore)
{
    int id = mkset(1);
    const int n = 10000;
    auto consumer = start("takers", {str(id), "0", "2", str(n / 2), "0"});
    auto producer = start("producer", {str(id), "0", str(n)});
    expect_ok(producer, 240000);
    expect_ok(consumer, 240000);
    EXPECT_EQ(getval(id, 0), 0);
    EXPECT_EQ(getncnt(id, 0), 0);
    EXPECT_EQ(member_count(id, 0), 0);
    EXPECT_EQ(rmset(id), 0);
}

TEST(SemCross, SemncntCountsTheWaitersOfEveryProcessExactly)
{
    int id = mkset(2);
    auto a = start("takers", {str(id), "0", "2", "1", "0"});
    auto b = start("takers", {str(id), "0", "1", "1", "0"});
    ASSERT_TRUE(eventually([&] { return getncnt(id, 0) == 3; })) << "ncnt " << getncnt(id, 0);
    Sleep(200);
    EXPECT_EQ(getncnt(id, 0), 3) << "nobody counted twice";
    EXPECT_EQ(getncnt(id, 1), 0) << "the other member has no waiter";
    int err = 0;
    EXPECT_EQ(op(id, 0, -1, KIV_IPC_NOWAIT, &err), -1);
    EXPECT_EQ(err, KIV_EAGAIN);
    EXPECT_EQ(getncnt(id, 0), 3) << "a refused NOWAIT take is no waiter";
    EXPECT_EQ(op(id, 0, 1), 0);
    EXPECT_TRUE(eventually([&] { return getncnt(id, 0) == 2 && getval(id, 0) == 0; }))
        << "ncnt " << getncnt(id, 0) << " val " << getval(id, 0);
    EXPECT_EQ(op(id, 0, 2), 0);
    expect_ok(a);
    expect_ok(b);
    EXPECT_EQ(getncnt(id, 0), 0);
    EXPECT_EQ(getval(id, 0), 0);
    EXPECT_EQ(member_count(id, 0), 0);
    EXPECT_EQ(rmset(id), 0);
}

TEST(SemCross, PostsAndTakesOfFourProcessesOnOneSemaphoreSumExactly)
{
    int id = mkset(2);
    ASSERT_EQ(ctl(id, 1, KIV_SETVAL, 3), 0);
    std::vector<kivtest::child> cs;
    for (int i = 0; i < 4; i++)
        cs.push_back(start("churn", {str(id), "1", "1000"}));
    /* Meanwhile this process reads the member as the others change it. */
    for (int i = 0; i < 200; i++) {
        int v = getval(id, 1), n = getncnt(id, 1);
        EXPECT_TRUE(v >= 0 && v <= 3 + 4 * 2) << "value " << v;
        EXPECT_TRUE(n >= 0 && n <= 4) << "waiters " << n;
    }
    for (auto &c : cs)
        expect_ok(c, 240000);
    EXPECT_EQ(getval(id, 1), 3) << "every post was taken once";
    EXPECT_EQ(member_count(id, 1), 3) << "count and value stay equal";
    EXPECT_EQ(getncnt(id, 1), 0) << "no waiter left counted";
    EXPECT_EQ(getval(id, 0), 0) << "the other member";
    EXPECT_EQ(rmset(id), 0);
}

TEST(SemCross, ATakeEndedWithItsCountIsStillCountedAsAWaiter)
{
    /* A process that ends inside a take, after its wait got the count and
     * before semval followed, must leave the count it took covered by
     * semncnt: semval - count <= semncnt is the rule that tells such a
     * take from a lost count. Once with the value there at entry (the try
     * in the signal check gets it), once with a post while the take
     * waits. */
    for (bool there : {true, false}) {
        SCOPED_TRACE(there ? "value there at entry" : "posted while waiting");
        int id = mkset(2);
        if (there) {
            ASSERT_EQ(ctl(id, 0, KIV_SETVAL, 1), 0);
        }
        std::string what = "parked-" + str(id);
        auto c = start("take_and_park", {str(id), what});
        if (!there) {
            ASSERT_TRUE(eventually([&] { return getncnt(id, 0) == 1; })) << "the take never waited";
            ASSERT_EQ(op(id, 0, 1), 0);
        }
        bool parked = wait_board(GetCurrentProcessId(), what);
        c.kill();
        ASSERT_TRUE(parked) << "the take never got its count";
        int val = getval(id, 0), ncnt = getncnt(id, 0);
        long count = member_count(id, 0);
        EXPECT_EQ(count, 0) << "the take had the count";
        EXPECT_EQ(val, 1) << "semval had not followed yet";
        EXPECT_GE(ncnt, val - count) << "val " << val << " count " << count;
        EXPECT_EQ(rmset(id), 0);
    }
}

TEST(SemCross, RemovalWakesEveryWaiterInEveryProcessWithEidrm)
{
    int id = mkset(2);
    auto a = start("takers", {str(id), "1", "2", "1", str(KIV_EIDRM)});
    auto b = start("takers", {str(id), "1", "2", "1", str(KIV_EIDRM)});
    ASSERT_TRUE(eventually([&] { return getncnt(id, 1) == 4; })) << "ncnt " << getncnt(id, 1);
    EXPECT_EQ(rmset(id), 0);
    expect_ok(a);
    expect_ok(b);
}

TEST(SemCross, SetRemovedByAnotherProcessIsLetGoHere)
{
    /* Without the sweep, the first call here that meets the removal lets go
     * of the set: semop with EIDRM on one set, semctl with EINVAL on the
     * other, each with every handle and its mutex-table entry. */
    semtest::no_sweep hold;
    int by_op = mkset(1), by_ctl = mkset(1);
    ASSERT_EQ(ctl(by_op, 0, KIV_SETVAL, 2), 0);
    ASSERT_EQ(ctl(by_ctl, 0, KIV_SETVAL, 2), 0);
    ASSERT_NE(cached(by_op), nullptr);
    ASSERT_NE(cached(by_ctl), nullptr);
    uint32_t slots = kiv_lock_mtxtbl->inuse;
    expect_child("remover", {str(by_op)});
    expect_child("remover", {str(by_ctl)});
    ASSERT_NE(cached(by_op), nullptr) << "still cached until a call or the sweep meets the removal";
    ASSERT_NE(cached(by_ctl), nullptr);

    int err = 0;
    size_t mark = trace_count();
    EXPECT_EQ(op(by_op, 0, -1, 0, &err), -1);
    EXPECT_EQ(err, KIV_EIDRM);
    EXPECT_EQ(cached(by_op), nullptr) << "semop, the last call on the set here, freed the handles";
    EXPECT_EQ(ctl(by_ctl, 0, KIV_GETVAL, 0, &err), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(cached(by_ctl), nullptr) << "semctl freed the handles";
    auto since = trace_since(mark);
    EXPECT_EQ(starting(since, "semop       reply").at(0), reply("semop", -1, 36, 681));
    EXPECT_EQ(starting(since, "semctl      reply").at(0), reply("semctl", -1, 22, 452));
    EXPECT_EQ(kiv_lock_mtxtbl->inuse, slots) << "set locks hold no mutex-table entries, and none was left";
    for (int id : {by_op, by_ctl}) {
        EXPECT_EQ(member_count(id, 0), -1) << "nobody holds the set's objects now";
        EXPECT_FALSE(mapping_exists(2, 0, (uint32_t)id));
    }
}

TEST(SemCross, SweepDropsSetsRemovedElsewhere)
{
    int id = mkset(1);
    ASSERT_EQ(getval(id, 0), 0);
    ASSERT_NE(cached(id), nullptr);
    expect_child("remover", {str(id)});
    EXPECT_TRUE(eventually([&] { return cached(id) == nullptr; }, 15000)) << "the one-second sweep let go";
    EXPECT_FALSE(mapping_exists(2, 0, (uint32_t)id));
}

TEST(SemCross, LibraryEndAppliesUndoToCountAndValue)
{
    int id = mkset(3);
    ASSERT_EQ(ctl(id, 1, KIV_SETVAL, 2), 0);
    ASSERT_EQ(ctl(id, 2, KIV_SETVAL, 1), 0);
    auto c = start("undoer", {str(id), "0:1", "0:1", "0:1", "1:-1", "2:-1"});
    ASSERT_TRUE(wait_board(GetCurrentProcessId(), "undo-done-" + str(id)));
    EXPECT_EQ(getval(id, 0), 3);
    EXPECT_EQ(getval(id, 1), 1);
    EXPECT_EQ(getval(id, 2), 0);
    /* Meanwhile member 2 is filled up: its undo of +1 has no room. */
    ASSERT_EQ(ctl(id, 2, KIV_SETVAL, kSemvmx), 0);
    set_board(GetCurrentProcessId(), "undo-end-" + str(id));
    expect_ok(c);
    struct row {
        int num, val;
    } rows[] = {{0, 0}, {1, 2}, {2, kSemvmx}};
    for (auto &r : rows) {
        EXPECT_EQ(getval(id, r.num), r.val) << "member " << r.num;
        EXPECT_EQ(member_count(id, r.num), r.val) << "member " << r.num << ": count and value stay equal";
    }
    EXPECT_EQ(rmset(id), 0);
}

TEST(SemCross, UndoOfARemovedSetIsDropped)
{
    int id = mkset(1);
    auto c = start("undoer", {str(id), "0:1"});
    ASSERT_TRUE(wait_board(GetCurrentProcessId(), "undo-done-" + str(id)));
    EXPECT_EQ(rmset(id), 0);
    set_board(GetCurrentProcessId(), "undo-end-" + str(id));
    expect_ok(c);
}

TEST(SemCross, RegisterReplyThatCannotBeReceivedFailsTheSetAndTheServerGoesOn)
{
    expect_child("semget_noreply", {str(0x53000000 | (long)(GetCurrentProcessId() & 0xffff))});
    int id = mkset(1); /* answered once the server has given up the lost reply */
    EXPECT_EQ(rmset(id), 0);
}

TEST(SemCross, CacheThatCannotBeAllocatedFailsLibraryStart)
{
    expect_child("seminit_fails");
}

TEST(SemCross, LibraryEndDoesNotDeadlockAgainstRunningCalls)
{
    int id = mkset(2);
    auto c = start("term_race", {str(id)});
    bool termed = wait_board(GetCurrentProcessId(), "term-done", 60000);
    EXPECT_TRUE(termed) << "the child never got through its library end";
    EXPECT_EQ(op(id, 1, 1), 0) << "let the child's waiter go";
    expect_ok(c);
    /* Each library end applied the undo of what had been done; a post that
     * was still on its way then (one per worker at most) keeps its effect. */
    int v = getval(id, 0);
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 3 * 8);
    EXPECT_EQ(member_count(id, 0), v) << "count and value stay equal";
    EXPECT_EQ(getncnt(id, 1), 0);
    EXPECT_EQ(rmset(id), 0);
}

} // namespace
