/*
 * Locks across processes: records on a board that the test process and its
 * children map, each process with its own mutex table. The parent takes part
 * as one of the processes.
 */
#include "locktest.h"

#include <cstdlib>
#include <memory>
#include <cstring>
#include <vector>

namespace {

using namespace locktest;

static int (*take_call(const char *how))(kiv_mutex_t *)
{
    if (!std::strcmp(how, "rd"))
        return kiv_emu_rw_rdlock;
    if (!std::strcmp(how, "wr"))
        return kiv_emu_rw_wrlock;
    return kiv_emu_mutex_lock;
}

/* argv: parent pid, record index, lock|rd|wr, unlock|exit. Takes the record,
 * signals held, waits for go; then unlocks (the unlock's result goes to the
 * board's value) or ends holding it. */
KIV_CHILD(hold)
{
    shared_board sb(parent_pid(argv), false);
    CHILD_CHECK_EQ(sb.ok(), true);
    CHILD_CHECK_EQ(make_table(8), 0);
    kiv_mutex_t *m = &sb.b->rec[std::atoi(argv[1])];
    CHILD_CHECK_EQ(take_call(argv[2])(m), 0);
    SetEvent(sb.held);
    CHILD_CHECK_EQ(WaitForSingleObject(sb.go, 30000), WAIT_OBJECT_0);
    if (!std::strcmp(argv[3], "unlock"))
        InterlockedExchange(&sb.b->value, kiv_emu_rw_unlock(m));
    return 0; /* "exit": the mutex is abandoned */
}

/* argv: parent pid, record index, lock|rd|wr. The exit code is the try
 * call's result; a lock it got is given back. */
KIV_CHILD(try_once)
{
    shared_board sb(parent_pid(argv), false);
    CHILD_CHECK_EQ(sb.ok(), true);
    CHILD_CHECK_EQ(make_table(8), 0);
    kiv_mutex_t *m = &sb.b->rec[std::atoi(argv[1])];
    int rc = !std::strcmp(argv[2], "rd")   ? kiv_emu_rw_tryrdlock(m)
             : !std::strcmp(argv[2], "wr") ? kiv_emu_rw_trywrlock(m)
                                           : kiv_emu_mutex_trylock(m);
    if (rc == 0)
        CHILD_CHECK_EQ(kiv_emu_mutex_unlock(m), 0);
    return rc;
}

/* argv: parent pid, threads, rounds[, records]. Each thread adds 1 to the
 * board's counter rounds times under record 2, with a read and a separate
 * write that lose updates unless the lock excludes. With records 2, the odd
 * threads count counter2 under record 3 instead, so that threads of one
 * process also lock and unlock different records at once. */
KIV_CHILD(count)
{
    shared_board sb(parent_pid(argv), false);
    CHILD_CHECK_EQ(sb.ok(), true);
    CHILD_CHECK_EQ(make_table(8), 0);
    const int threads = std::atoi(argv[1]), rounds = std::atoi(argv[2]);
    const int records = argc > 3 ? std::atoi(argv[3]) : 1;
    volatile LONG failures = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            const bool second = records > 1 && (t & 1);
            kiv_mutex_t *m = &sb.b->rec[second ? 3 : 2];
            volatile LONG *counter = second ? &sb.b->counter2 : &sb.b->counter;
            for (int i = 0; i < rounds; i++) {
                if (kiv_emu_mutex_lock(m) != 0) {
                    InterlockedIncrement(&failures);
                    return;
                }
                LONG v = *counter;
                if ((i & 63) == 0)
                    SwitchToThread(); /* give a missing exclusion its chance */
                *counter = v + 1;
                if (kiv_emu_mutex_unlock(m) != 0) {
                    InterlockedIncrement(&failures);
                    return;
                }
            }
        });
    for (auto &t : pool)
        t.join();
    CHILD_CHECK_EQ(failures, 0);
    return 0;
}

/* Attached to a server: the table has the header's "mutexmax" slots, the
 * periodic call thread sweeps it, and detach frees it. */
KIV_CHILD(attached)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    kiv_mtxtbl *t = kiv_lock_mtxtbl;
    CHILD_CHECK_EQ(t != nullptr, true);
    CHILD_CHECK_EQ(t->capacity, 64);
    /* Other parts of the library have entries of their own here: watch
     * this record's. */
    kiv_mutex_t m;
    CHILD_CHECK_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), 0);
    CHILD_CHECK_EQ(kiv_emu_mutex_lock(&m), 0);
    CHILD_CHECK_EQ(kiv_emu_mutex_unlock(&m), 0);
    const int slot = m.owner_slot;
    const uint32_t old_low = m.stamp_low;
    CHILD_CHECK_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), 0); /* the old entry is stale now */
    bool gone = false;
    for (int i = 0; i < 200 && !gone; i++) { /* the period is 1 s */
        EnterCriticalSection(&t->lock);
        const kiv_mtxentry *e = t->slots[slot];
        gone = !e || e->record != &m || e->copy[2] != old_low;
        LeaveCriticalSection(&t->lock);
        if (!gone)
            Sleep(50);
    }
    CHILD_CHECK_EQ(gone, true);
    CHILD_CHECK_EQ(kiv_emu_mutex_lock(&m), 0);
    CHILD_CHECK_EQ(kiv_emu_mutex_unlock(&m), 0);
    kiv_emu_libterm();
    CHILD_CHECK_EQ(kiv_lock_mtxtbl == nullptr, true);
    return 0;
}

TEST(Attach, TableComesFromTheHeaderAndThePeriodicThreadSweepsIt)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start());
    auto r = kivtest::run_child("attached", {me()}, 30000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

class Shared : public locktest::table {
protected:
    void SetUp() override
    {
        locktest::table::SetUp();
        sb_ = std::make_unique<shared_board>(GetCurrentProcessId(), true);
        ASSERT_TRUE(sb_->ok());
        b = sb_->b;
        for (auto &r : b->rec)
            ASSERT_EQ(kiv_emu_mutex_init(&r, nullptr, nullptr), 0);
    }
    /* Starts a hold child and waits until it has the lock. */
    kivtest::child start_holder(int rec, const char *how, const char *then)
    {
        auto c = kivtest::start_child("hold", {me(), std::to_string(rec), how, then});
        EXPECT_TRUE(c.started());
        HANDLE w[2] = {sb_->held, c.process()};
        EXPECT_EQ(WaitForMultipleObjects(2, w, FALSE, 20000), (DWORD)WAIT_OBJECT_0) << "the holder took the lock";
        return c;
    }
    /* The try_once child's result on a record. */
    DWORD try_in_child(int rec, const char *how)
    {
        auto r = kivtest::run_child("try_once", {me(), std::to_string(rec), how}, 20000);
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == KIV_EBUSY) << r.output;
        return r.exit_code;
    }
    void let_go() { SetEvent(sb_->go); }
    board *b = nullptr;

private:
    std::unique_ptr<shared_board> sb_;
};

TEST_F(Shared, SecondProcessBlocksUntilTheFirstUnlocks)
{
    auto c = start_holder(0, "lock", "unlock");
    EXPECT_EQ(kiv_emu_mutex_trylock(&b->rec[0]), KIV_EBUSY);
    {
        holder h(&b->rec[0]);
        EXPECT_FALSE(h.wait_held(500)) << "the lock returned while the other process held it";
        let_go();
        ASSERT_TRUE(h.wait_held()) << "the lock did not return after the other process unlocked";
        EXPECT_EQ(h.rc, 0);
        h.let_go();
        EXPECT_EQ(h.unlock_rc, 0);
    }
    auto r = c.wait(20000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(b->value, 0) << "the holder's unlock";
    EXPECT_EQ(try_in_child(1, "lock"), 0u) << "other records were never involved";
}

TEST_F(Shared, LockLeftByAnEndedProcessIsAcquirable)
{
    {
        auto c = start_holder(0, "lock", "exit");
        let_go();
        auto r = c.wait(20000);
        ASSERT_EQ(r.exit_code, 0u) << r.output;
    }
    EXPECT_EQ(kiv_emu_mutex_lock(&b->rec[0]), 0) << "abandoned counts as acquired";
    EXPECT_EQ(try_in_child(0, "lock"), (DWORD)KIV_EBUSY) << "and this process really holds it";
    EXPECT_EQ(kiv_emu_mutex_unlock(&b->rec[0]), 0);
    EXPECT_EQ(try_in_child(0, "lock"), 0u);
}

TEST_F(Shared, TrylockOnALockLeftByAnEndedProcessTakesIt)
{
    {
        auto c = start_holder(1, "wr", "exit");
        let_go();
        auto r = c.wait(20000);
        ASSERT_EQ(r.exit_code, 0u) << r.output;
    }
    EXPECT_EQ(kiv_emu_mutex_trylock(&b->rec[1]), 0);
    EXPECT_EQ(try_in_child(1, "lock"), (DWORD)KIV_EBUSY) << "the trylock made this process the owner";
    EXPECT_EQ(kiv_emu_mutex_unlock(&b->rec[1]), 0);
    EXPECT_EQ(try_in_child(1, "lock"), 0u) << "and its unlock gave it up";
}

TEST_F(Shared, UnlockInAnotherProcessLeavesThatProcesssOwnLockAlone)
{
    /* The holder's first record sits in its table's slot 0; here slot 0 is
     * record 0, the first one initialised. This process holds record 0 and
     * asks to unlock record 1, whose owner slot the holder wrote. */
    auto c = start_holder(1, "lock", "unlock");
    ASSERT_EQ(b->rec[1].owner_slot, 0);
    ASSERT_EQ(kiv_emu_mutex_lock(&b->rec[0]), 0);
    ASSERT_EQ(b->rec[0].owner_slot, 0);
    EXPECT_EQ(kiv_emu_mutex_unlock(&b->rec[1]), KIV_EINVAL);
    EXPECT_EQ(try_in_child(0, "lock"), (DWORD)KIV_EBUSY) << "record 0 is still held here";
    EXPECT_EQ(try_in_child(1, "lock"), (DWORD)KIV_EBUSY) << "record 1 is still held by the holder";
    EXPECT_EQ(kiv_emu_mutex_unlock(&b->rec[0]), 0);
    let_go();
    auto r = c.wait(20000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(b->value, 0);
}

TEST_F(Shared, ReadLockExcludesReadersAndWritersOfOtherProcesses)
{
    /* A read lock is exclusive: readers do not share. */
    auto c = start_holder(3, "rd", "unlock");
    EXPECT_EQ(kiv_emu_rw_tryrdlock(&b->rec[3]), KIV_EBUSY);
    EXPECT_EQ(kiv_emu_rw_trywrlock(&b->rec[3]), KIV_EBUSY);
    EXPECT_EQ(try_in_child(3, "rd"), (DWORD)KIV_EBUSY);
    let_go();
    auto r = c.wait(20000);
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(b->value, 0);

    ASSERT_EQ(kiv_emu_rw_wrlock(&b->rec[3]), 0);
    EXPECT_EQ(try_in_child(3, "rd"), (DWORD)KIV_EBUSY) << "a writer excludes readers";
    EXPECT_EQ(try_in_child(3, "wr"), (DWORD)KIV_EBUSY) << "and writers";
    EXPECT_EQ(kiv_emu_rw_unlock(&b->rec[3]), 0);
    EXPECT_EQ(kiv_emu_rw_tryrdlock(&b->rec[3]), 0);
    EXPECT_EQ(kiv_emu_rw_unlock(&b->rec[3]), 0);
    EXPECT_EQ(try_in_child(3, "wr"), 0u);
    EXPECT_EQ(try_in_child(3, "rd"), 0u);
}

constexpr int kProcs = 4, kThreads = 4, kRounds = 10000;

/* kProcs count children of kThreads threads each over records records. */
static void count_in_children(board *b, int records)
{
    b->counter = 0;
    b->counter2 = 0;
    std::vector<kivtest::child> kids;
    for (int p = 0; p < kProcs; p++)
        kids.push_back(kivtest::start_child(
            "count", {me(), std::to_string(kThreads), std::to_string(kRounds), std::to_string(records)}));
    for (auto &k : kids) {
        auto r = k.wait(400000);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
    }
}

TEST_F(Shared, FourProcessesOfFourThreadsCountExactly)
{
    count_in_children(b, 1);
    EXPECT_EQ(b->counter, kProcs * kThreads * kRounds);
}

TEST_F(Shared, FourProcessesOfFourThreadsOnTwoRecordsCountEachExactly)
{
    count_in_children(b, 2);
    EXPECT_EQ(b->counter, kProcs * kThreads / 2 * kRounds);
    EXPECT_EQ(b->counter2, kProcs * kThreads / 2 * kRounds);
}

} // namespace
