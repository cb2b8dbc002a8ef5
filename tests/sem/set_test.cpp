/*
 * semget and semctl in the test process: keys, sizes, every command, the
 * trace lines and messages of their exits, and the failures of the object
 * creation and of the locks.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "semtest.h"

namespace {

using namespace ipctest;
using semtest::cached;
using semtest::ctl;
using semtest::getval;
using semtest::mkset;
using semtest::rmset;

// Collects the ids of the sets a test makes and removes them when it ends, whichever way it ends.
// Results of the removals are ignored, so a failed id of -1 or a set the test has already removed
// may stand in the list.
class SemSet : public ::testing::Test {
protected:
    void TearDown() override
    {
        reset();
        // A test may have switched the server off, and the removals below are refused without it,
        // so it is switched on again first.
        kiv_emu_libsvrset(1);
        for (int id : made)
            rmset(id);
    }
    // Hands the id back so that it can wrap the creating call. The id is then listed before the
    // test asserts anything about it, and a failing assertion cannot leave the set behind.
    int track(int id)
    {
        made.push_back(id);
        return id;
    }
    std::vector<int> made;
};

/* Calls on one handle, counted. */
HANDLE watched;
// Calls that reached the watched handle through either replacement below. Calls on other handles,
// such as those of locks, pass through uncounted.
int watched_calls;
BOOL WINAPI count_release(HANDLE h, LONG n, LPLONG prev)
{
    if (h == watched)
        watched_calls++;
    return ::ReleaseSemaphore(h, n, prev);
}
DWORD WINAPI count_wait(HANDLE h, DWORD ms)
{
    if (h == watched)
        watched_calls++;
    return ::WaitForSingleObject(h, ms);
}

/* A key of this test program's own, unlikely to meet another run's. */
int key(int n) { return (int)(0x51000000u | (GetCurrentProcessId() & 0xffff) << 8 | (unsigned)n); }

TEST_F(SemSet, NewSetStartsAtZeroAndStatCopiesExactly52Bytes)
{
    // Preset to a value that success does not leave, so that the 0 expected below shows semget
    // wrote it.
    int err = 99;
    time_t before = time(nullptr);
    int id = track(kiv_emu_semget(&err, key(1), 3, KIV_IPC_CREAT | 0600));
    ASSERT_GT(id, 0) << "err " << err;
    EXPECT_EQ(err, 0) << "semget clears *err";

    unsigned char buf[64];
    // The buffer is larger than the record and filled with 0xcc, so both ends can be checked:
    // bytes 0 to 23 must have been overwritten with zeros, and bytes 52 to 63 must still hold the
    // fill.
    std::memset(buf, 0xcc, sizeof buf);
    ASSERT_EQ(kiv_emu_semctl(&err, id, 0, KIV_IPC_STAT, buf), 0) << "err " << err;
    kiv_semid_ds ds;
    std::memcpy(&ds, buf, sizeof ds);
    EXPECT_EQ(ds.sem_key, key(1));
    EXPECT_EQ(ds.sem_nsems, 3);
    EXPECT_EQ(ds.sem_otime, 0);
    EXPECT_GE(ds.sem_ctime, (int64_t)before);
    EXPECT_LE(ds.sem_ctime, (int64_t)time(nullptr));
    for (size_t i = 0; i < 24; i++)
        EXPECT_EQ(buf[i], 0) << "byte " << i;
    for (size_t i = 52; i < sizeof buf; i++)
        EXPECT_EQ(buf[i], 0xcc) << "byte " << i << " lies past the record";

    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(getval(id, i), 0);
        EXPECT_EQ(ctl(id, i, KIV_GETNCNT), 0);
        // GETPID already gives the creator's process id, although no semop has been made on the
        // set yet.
        EXPECT_EQ(ctl(id, i, KIV_GETPID), (int)GetCurrentProcessId());
        EXPECT_EQ(member_count(id, i), 0);
    }
    // The same query that has to turn false once a set is removed, in the removal test further
    // down.
    EXPECT_TRUE(mapping_exists(2, 0, (uint32_t)id));
}

TEST_F(SemSet, KeysFindCreateOrRefuse)
{
    int err = 0;
    // IPC_EXCL makes the call fail if the key is already in use, so success means the set was
    // really created here with two members.
    int id = track(kiv_emu_semget(&err, key(2), 2, KIV_IPC_CREAT | KIV_IPC_EXCL));
    ASSERT_GT(id, 0) << "err " << err;
    // The sizes are wrong on purpose: kSemmsl + 5 and 0 would be refused for a new set, but for a
    // key that exists the size is not looked at.
    struct row {
        const char *what;
        int nsems, flags, rc, err;
    } rows[] = {
        {"IPC_CREAT finds it, whatever nsems says", kSemmsl + 5, KIV_IPC_CREAT, id, 0},
        {"no flags find it", 0, 0, id, 0},
        {"IPC_EXCL alone finds it", 1, KIV_IPC_EXCL, id, 0},
        {"IPC_CREAT with IPC_EXCL", 2, KIV_IPC_CREAT | KIV_IPC_EXCL, -1, KIV_EEXIST},
    };
    for (auto &r : rows) {
        // The successful rows must turn this into 0, since semget clears the errno.
        err = 77;
        int rc = kiv_emu_semget(&err, key(2), r.nsems, r.flags);
        EXPECT_EQ(rc, r.rc) << r.what;
        EXPECT_EQ(err, r.err) << r.what;
    }
    err = 0;
    EXPECT_EQ(kiv_emu_semget(&err, key(3), 1, 0), -1);
    EXPECT_EQ(err, KIV_ENOENT);
    EXPECT_EQ(kiv_emu_semget(&err, key(3), 1, KIV_IPC_EXCL), -1) << "IPC_EXCL alone creates nothing";

    /* Private keys never match: two private sets are two sets. */
    int a = track(mkset(1)), b = track(mkset(1));
    EXPECT_NE(a, b);

    /* An existing key does not open the set here: a fresh process finds the
     * id and has nothing cached until it uses the set. */
    expect_child("semget_no_open", {std::to_string(key(2)), std::to_string(id)});
}

// Runs as a process of its own with the key and the id as argv[1] and argv[2], while the parent
// keeps the set alive. The semget finds the id but caches nothing; the first semctl opens the set,
// and only then does the cache have an entry.
KIV_CHILD(semget_no_open)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int k = atoi(argv[1]), want = atoi(argv[2]), err = 0;
    CHILD_CHECK_EQ(kiv_emu_semget(&err, k, 1, 0), want);
    CHILD_CHECK(semtest::cached(want) == nullptr);
    CHILD_CHECK_EQ(semtest::getval(want, 0), 0);
    CHILD_CHECK(semtest::cached(want) != nullptr);
    kiv_emu_libterm();
    return 0;
}

TEST_F(SemSet, SizesOutsideOneToSemmslAreRefusedAndFreeTheKey)
{
    kivtest::report_capture cap;
    // Sizes below 1 leave at 266 without a message; one above semmsl leaves at 274 and sends
    // message 9912 with the name of the limit.
    struct row {
        int nsems, details;
        bool message;
    } rows[] = {{0, 266, false}, {-1, 266, false}, {-5, 266, false}, {kSemmsl + 1, 274, true}};
    for (auto &r : rows) {
        SCOPED_TRACE("nsems " + std::to_string(r.nsems));
        // Emptied for each row, so that the count of reports below belongs to this row alone.
        cap.clear();
        size_t mark = trace_count();
        int err = 0;
        EXPECT_EQ(kiv_emu_semget(&err, key(4), r.nsems, KIV_IPC_CREAT), -1);
        EXPECT_EQ(err, KIV_EINVAL);
        auto lines = trace_since(mark);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], fmt("semget      request  err-adr:%p keyid:%02d flag:%08x num:%02d", (void *)&err,
                                key(4), KIV_IPC_CREAT, r.nsems));
        EXPECT_EQ(lines[1], reply("semget", -1, 22, r.details));
        auto limits = reported(cap, 9912);
        if (r.message) {
            ASSERT_EQ(limits.size(), 1u);
            EXPECT_EQ(limits[0][0], "semmsl");
        } else {
            EXPECT_TRUE(limits.empty());
        }
        // Asks without IPC_CREAT, which can only find and never create. ENOENT therefore means
        // that the refused call left no key behind.
        EXPECT_EQ(kiv_emu_semget(&err, key(4), 1, 0), -1) << "the key went back to the table";
        EXPECT_EQ(err, KIV_ENOENT);
    }
    int id = track(mkset(kSemmsl));
    // The highest member number is one below the size, so this reaches the last member of the
    // largest set.
    EXPECT_EQ(ctl(id, kSemmsl - 1, KIV_GETVAL), 0) << "semmsl members are allowed";
}

TEST_F(SemSet, TraceLinesOfGetAndCtl)
{
    int err = 0;
    size_t mark = trace_count();
    int id = track(kiv_emu_semget(&err, key(5), 2, KIV_IPC_CREAT));
    ASSERT_GT(id, 0);
    kiv_emu_semget(&err, key(5), 2, KIV_IPC_CREAT);
    // SETALL is refused, but its param line still shows the first element of the array, 7 here,
    // and 0 when the array is null.
    int arr[1] = {7};
    kiv_semid_ds ds;
    // The reply line shows the errno as the caller's variable holds it after the call. Successful
    // semctl calls do not touch it, so SETVAL and GETVAL are traced with 5; the refused GETALL
    // sets 22, and the successful IPC_STAT at the end still shows that 22 beside its return of 0.
    err = 5;
    kiv_emu_semctl(&err, id, 1, KIV_SETVAL, 3);
    kiv_emu_semctl(&err, id, 1, KIV_GETVAL);
    kiv_emu_semctl(&err, id, 0, KIV_GETALL, arr);
    kiv_emu_semctl(&err, id, 0, KIV_SETALL, arr);
    kiv_emu_semctl(&err, id, 0, KIV_SETALL, nullptr);
    kiv_emu_semctl(&err, id, 0, KIV_IPC_STAT, &ds);
    auto lines = trace_since(mark);
    const void *e = &err;
    // The two semget replies differ only in their last number, 338 for the set created and 229 for
    // the key found. Pointers in the param lines are cut to 32 bits, hence the casts.
    std::vector<std::string> want = {
        fmt("semget      request  err-adr:%p keyid:%02d flag:%08x num:%02d", e, key(5), 0x200, 2),
        reply("semget", id, 0, 338),
        fmt("semget      request  err-adr:%p keyid:%02d flag:%08x num:%02d", e, key(5), 0x200, 2),
        reply("semget", id, 0, 229),
        fmt("semctl      request  err-adr:%p id:%02d num:%02d cmd:%02d", e, id, 1, 8),
        fmt("semctl      param    err-adr:%p id:%02d num:%02d cmd:%02d val:%02d", e, id, 1, 8, 3),
        reply("semctl", 0, 5, 599),
        fmt("semctl      request  err-adr:%p id:%02d num:%02d cmd:%02d", e, id, 1, 5),
        fmt("semctl      param    err-adr:%p id:%02d num:%02d cmd:%02d", e, id, 1, 5),
        reply("semctl", 3, 5, 599),
        fmt("semctl      request  err-adr:%p id:%02d num:%02d cmd:%02d", e, id, 0, 6),
        fmt("semctl      param    err-adr:%p id:%02d num:%02d cmd:%02d addr:%08x", e, id, 0, 6,
            (unsigned)(uintptr_t)arr),
        reply("semctl", -1, 22, 599),
        fmt("semctl      request  err-adr:%p id:%02d num:%02d cmd:%02d", e, id, 0, 9),
        fmt("semctl      param    err-adr:%p id:%02d num:%02d cmd:%02d array:%02d", e, id, 0, 9, 7),
        reply("semctl", -1, 22, 599),
        fmt("semctl      request  err-adr:%p id:%02d num:%02d cmd:%02d", e, id, 0, 9),
        fmt("semctl      param    err-adr:%p id:%02d num:%02d cmd:%02d array:%02d", e, id, 0, 9, 0),
        reply("semctl", -1, 22, 599),
        fmt("semctl      request  err-adr:%p id:%02d num:%02d cmd:%02d", e, id, 0, 12),
        fmt("semctl      param    err-adr:%p id:%02d num:%02d cmd:%02d buf:%08x", e, id, 0, 12,
            (unsigned)(uintptr_t)&ds),
        reply("semctl", 0, 22, 599),
    };
    // Comparing the whole list also catches an extra line or a changed order, which looking for
    // single lines would miss.
    EXPECT_EQ(lines, want);
}

TEST_F(SemSet, SetvalMovesTheWindowsSemaphoreWithTheValue)
{
    kivtest::report_capture cap;
    int id = track(mkset(2));
    int err = 0;
    EXPECT_EQ(ctl(id, 1, KIV_SETVAL, 5), 0);
    EXPECT_EQ(getval(id, 1), 5);
    EXPECT_EQ(member_count(id, 1), 5);
    EXPECT_EQ(ctl(id, 1, KIV_SETVAL, 2), 0) << "from 5 to 2 takes three counts without waiting";
    EXPECT_EQ(getval(id, 1), 2);
    EXPECT_EQ(member_count(id, 1), 2);
    EXPECT_EQ(member_count(id, 0), 0) << "the other member is untouched";

    /* The same value: no call on the Windows semaphore at all. */
    ASSERT_NE(cached(id), nullptr);
    watched = cached(id)->member[1].handle;
    // Cleared after the steps above and just before the calls are replaced, so that only the
    // repeated SETVAL can add to it.
    watched_calls = 0;
    kiv_sys.ReleaseSemaphore = count_release;
    kiv_sys.WaitForSingleObject = count_wait;
    EXPECT_EQ(ctl(id, 1, KIV_SETVAL, 2), 0);
    // Puts the real functions back before member_count looks at the semaphore, so that the look
    // itself is not counted.
    reset();
    EXPECT_EQ(watched_calls, 0);
    EXPECT_EQ(member_count(id, 1), 2);

    EXPECT_EQ(ctl(id, 1, KIV_SETVAL, kSemvmx), 0) << "semvmx itself is a value";
    EXPECT_EQ(member_count(id, 1), kSemvmx);
    // A negative value is EINVAL without a message, one above semvmx is ERANGE with one. Cut to 16
    // bits, 70000 would become 4464, so the bound has to be tested on the full int.
    struct row {
        int val, rc, err;
        const char *message;
    } rows[] = {{-1, -1, KIV_EINVAL, nullptr}, {kSemvmx + 1, -1, KIV_ERANGE, "semvmx"}, {70000, -1, KIV_ERANGE, "semvmx"}};
    for (auto &r : rows) {
        cap.clear();
        size_t mark = trace_count();
        EXPECT_EQ(ctl(id, 1, KIV_SETVAL, r.val, &err), r.rc) << "val " << r.val;
        EXPECT_EQ(err, r.err) << "val " << r.val;
        EXPECT_EQ(starting(trace_since(mark), "semctl      reply").at(0), reply("semctl", -1, r.err, 599));
        auto limits = reported(cap, 9912);
        EXPECT_EQ(limits.size(), r.message ? 1u : 0u);
        if (r.message && !limits.empty()) {
            EXPECT_EQ(limits[0][0], r.message);
        }
        EXPECT_EQ(getval(id, 1), kSemvmx) << "a refused SETVAL changes nothing";
    }
    // The largest step down: the Windows semaphore has to give up semvmx counts in one call and
    // end at 0.
    EXPECT_EQ(ctl(id, 1, KIV_SETVAL, 0), 0);
    EXPECT_EQ(member_count(id, 1), 0);
}

TEST_F(SemSet, MemberNumbersOutsideTheSetAreRefusedForEveryMemberCommand)
{
    int id = track(mkset(2));
    // The four commands must leave by the same exit, 462. Of the numbers, 0x10000 has its low 16
    // bits all 0 and would pass for member 0 if it were shortened before the test.
    for (int cmd : {KIV_GETNCNT, KIV_GETPID, KIV_GETVAL, KIV_SETVAL})
        for (int num : {-1, 2, 3, 0x10000, kSemmsl}) {
            SCOPED_TRACE("cmd " + std::to_string(cmd) + " num " + std::to_string(num));
            size_t mark = trace_count();
            int err = 0;
            // The argument 1 is a valid value for SETVAL, so that the member number is the only
            // thing wrong with the call.
            EXPECT_EQ(ctl(id, num, cmd, 1, &err), -1);
            EXPECT_EQ(err, KIV_EINVAL);
            EXPECT_EQ(starting(trace_since(mark), "semctl      reply").at(0), reply("semctl", -1, 22, 462));
        }
}

TEST_F(SemSet, CommandsNotOfferedAndNullBuffers)
{
    int id = track(mkset(1));
    int arr[4] = {1, 2, 3, 4};
    // Commands that are known but not offered get the same EINVAL as numbers that mean nothing,
    // even with a good buffer. IPC_STAT is offered, so its null buffer is told apart as EFAULT.
    struct row {
        int cmd;
        void *arg;
        int err;
    } rows[] = {{KIV_GETALL, arr, KIV_EINVAL}, {KIV_GETZCNT, nullptr, KIV_EINVAL}, {KIV_SETALL, arr, KIV_EINVAL},
                {KIV_IPC_SET, arr, KIV_EINVAL}, {99, nullptr, KIV_EINVAL},   {-1, nullptr, KIV_EINVAL},
                {KIV_IPC_STAT, nullptr, KIV_EFAULT}};
    for (auto &r : rows) {
        int err = 0;
        EXPECT_EQ(kiv_emu_semctl(&err, id, 0, r.cmd, r.arg), -1) << "cmd " << r.cmd;
        EXPECT_EQ(err, r.err) << "cmd " << r.cmd;
    }
    EXPECT_EQ(arr[0], 1) << "nothing was written to the caller's array";
    /* A successful call leaves *err as the caller had it. */
    int err = 41;
    EXPECT_EQ(kiv_emu_semctl(&err, id, 0, KIV_GETVAL), 0);
    EXPECT_EQ(err, 41);
}

TEST_F(SemSet, RemovalFreesTheKeyAndTheObjects)
{
    int err = 0;
    // Not tracked, because the test removes the set itself and then looks at what is left.
    int id = kiv_emu_semget(&err, key(6), 2, KIV_IPC_CREAT);
    ASSERT_GT(id, 0);
    ASSERT_NE(cached(id), nullptr);
    EXPECT_EQ(rmset(id), 0);
    EXPECT_EQ(cached(id), nullptr) << "removal closes this process's entry";
    EXPECT_FALSE(mapping_exists(2, 0, (uint32_t)id)) << "nobody holds the storage any more";
    // The -1 means there is no semaphore to count, as opposed to the 0 of an unused member.
    EXPECT_EQ(member_count(id, 0), -1);
    EXPECT_EQ(kiv_emu_semget(&err, key(6), 1, 0), -1);
    EXPECT_EQ(err, KIV_ENOENT);
    size_t mark = trace_count();
    EXPECT_EQ(ctl(id, 0, KIV_GETVAL, 0, &err), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    // The removed id fails at 432, before the test of the member number at 462 is reached.
    EXPECT_EQ(starting(trace_since(mark), "semctl      reply").at(0), reply("semctl", -1, 22, 432));
    int again = track(kiv_emu_semget(&err, key(6), 1, KIV_IPC_CREAT));
    EXPECT_GT(again, 0);
    // The id is not reused along with the key, so a process that still holds the old id cannot
    // reach the new set by it.
    EXPECT_NE(again, id) << "a new set under the old key";
}

/* A program that makes and removes sets in a loop, far more of them than
 * the mutex table has slots, with neither sweep running: each removal frees
 * the set lock's entry before semctl returns. */
TEST_F(SemSet, SetsMadeAndRemovedInALoopLeaveNoMutexSlotBehind)
{
    semtest::no_sweep hold;
    semtest::no_mtx_sweep hold_mtx;
    // Slots in use before the loop; the table may already hold other locks, so the rounds are
    // compared with this number and not with 0.
    uint32_t slots = kiv_lock_mtxtbl->inuse, capacity = kiv_lock_mtxtbl->capacity;
    // More rounds than there are slots, so that even a loss of one slot per round would show as a
    // failed semget. The comparison at the end of the round catches it at the first set already.
    for (uint32_t round = 0; round < capacity + 100; round++) {
        int err = 0;
        int id = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 2, KIV_IPC_CREAT);
        ASSERT_GT(id, 0) << "round " << round << " of " << capacity << " slots: rc " << id << " err " << err;
        // A post takes the set lock, so the lock has been in use by the time its set is removed.
        ASSERT_EQ(semtest::op(id, 1, 1, 0, &err), 0) << "round " << round << " err " << err;
        ASSERT_EQ(rmset(id), 0) << "round " << round;
        ASSERT_EQ(kiv_lock_mtxtbl->inuse, slots) << "round " << round << ": the removed set's lock keeps a slot";
    }
}

TEST_F(SemSet, KeyTableFullGivesEnospcWithTheMessage)
{
    kivtest::report_capture cap;
    std::vector<int> ids;
    int err = 0, rc;
    // Fills the table until semget refuses. The size test ends the loop if the refusal never
    // comes.
    while ((rc = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT)) > 0 && ids.size() <= (size_t)kSemmni)
        ids.push_back(rc);
    // Listed before the first check, so that a failure below cannot leave the table full for the
    // tests that follow.
    made.insert(made.end(), ids.begin(), ids.end());
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, KIV_ENOSPC);
    // At most semmni and not exactly that many, since the test does not presume an empty table.
    EXPECT_LE(ids.size(), (size_t)kSemmni);
    auto limits = reported(cap, 9912);
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0][0], "semmni");
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(rmset(ids.back()), 0);
    ids.pop_back();
    int one = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT);
    EXPECT_GT(one, 0) << "a removal makes room again, err " << err;
    made.push_back(one);
}

TEST_F(SemSet, NoServerRefusesEveryCall)
{
    kivtest::report_capture cap;
    // Made while the server is still there; the semctl and semop rows need a real set, so that the
    // absent server is the only reason to refuse them.
    int id = track(mkset(1));
    detached_scope off;
    kiv_sembuf b = {0, 1, 0};
    struct row {
        // The numbers are those of the exits for a process that is not attached, one in each of
        // the three calls; the errno is EINVAL for all of them and would not tell them from other
        // refusals.
        const char *name;
        int details;
        std::function<int(int *)> call;
    } rows[] = {
        {"semget", 211, [](int *e) { return kiv_emu_semget(e, 0, 1, KIV_IPC_CREAT); }},
        {"semctl", 384, [&](int *e) { return kiv_emu_semctl(e, id, 0, KIV_SETVAL, 1); }},
        {"semop", 633, [&](int *e) { return kiv_emu_semop(e, id, &b, 1); }},
    };
    for (auto &r : rows) {
        cap.clear();
        size_t mark = trace_count();
        int err = 0;
        EXPECT_EQ(r.call(&err), -1) << r.name;
        EXPECT_EQ(err, KIV_EINVAL) << r.name;
        auto lines = trace_since(mark);
        ASSERT_EQ(lines.size(), 2u) << r.name << ": no param line before the attach check";
        EXPECT_EQ(lines[1], reply(r.name, -1, 22, r.details));
        // One message for each refused call; the capture is emptied at the start of the row.
        EXPECT_EQ(cap.of(9903).size(), 1u) << r.name;
    }
    // Attached again before the end of the scope, because getval needs the server to show that the
    // value is still 0.
    kiv_emu_libsvrset(1);
    EXPECT_EQ(getval(id, 0), 0) << "the SETVAL was refused";
}

TEST_F(SemSet, CreationFailuresLeaveNothingBehind)
{
    // The number picks which call of that kind fails. With the third CreateSemaphoreA, two of the
    // four members already exist and have to be undone as well; the fourth is never reached.
    struct row {
        const char *what;
        call which;
        int n;
    } rows[] = {
        {"storage mapping", call::CreateFileMappingA, 1},
        {"storage view", call::MapViewOfFile, 1},
        {"first member", call::CreateSemaphoreA, 1},
        {"third member", call::CreateSemaphoreA, 3},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        kiv_semcache *c = kiv_sem_cache();
        ASSERT_NE(c, nullptr);
        // Compared again after the failure: a slot taken for the half-made set must have been
        // given back.
        uint32_t used = c->used;
        size_t mark = trace_count();
        fail_nth(r.which, r.n);
        int err = 0;
        EXPECT_EQ(kiv_emu_semget(&err, key(7), 4, KIV_IPC_CREAT), -1);
        EXPECT_TRUE(failed());
        reset();
        EXPECT_EQ(err, KIV_EINVAL);
        // The four failures share one exit, 283, so the row's name in the trace is what tells them
        // apart when a check fails.
        EXPECT_EQ(starting(trace_since(mark), "semget      reply").at(0), reply("semget", -1, 22, 283));
        EXPECT_EQ(c->used, used) << "the cache slot is free again";
        EXPECT_EQ(kiv_emu_semget(&err, key(7), 1, 0), -1) << "the key is free again";
        EXPECT_EQ(err, KIV_ENOENT);
    }
    // Also shows that semget accepts a null errno pointer on a call that succeeds.
    int id = track(kiv_emu_semget(nullptr, key(7), 4, KIV_IPC_CREAT));
    EXPECT_GT(id, 0) << "the key works after the failures";
}

TEST_F(SemSet, LockFailuresHaveTheirOwnExits)
{
    int id = track(mkset(1));
    // The number n is the wait that fails. In semctl the first is met before the set lock and ends
    // at 424, the second is the one for the set lock and ends at 442.
    struct row {
        const char *name;
        int n, details;
        std::function<int(int *)> call;
        bool setlock; /* the set lock: held elsewhere, so that its take sleeps */
    } rows[] = {
        {"semget", 1, 220, [](int *e) { return kiv_emu_semget(e, 0, 1, KIV_IPC_CREAT); }, false},
        {"semctl", 1, 424, [&](int *e) { return kiv_emu_semctl(e, id, 0, KIV_SETVAL, 1); }, false},
        {"semctl", 2, 442, [&](int *e) { return kiv_emu_semctl(e, id, 0, KIV_SETVAL, 1); }, true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.details));
        size_t mark = trace_count();
        // A pointer, because only one row needs the lock held and it must be let go in the middle
        // of the loop body, before the replies are checked.
        std::unique_ptr<kivtest::lock_held> held;
        if (r.setlock) {
            ASSERT_NE(cached(id), nullptr);
            held = std::make_unique<kivtest::lock_held>(&cached(id)->view->lock);
            ASSERT_EQ(held->rc, 0);
        }
        fail_nth(call::WaitForSingleObject, r.n);
        int err = 0;
        EXPECT_EQ(r.call(&err), -1);
        EXPECT_TRUE(failed());
        // Disarmed before the held lock is let go, so that the release runs with the real
        // functions.
        reset();
        held.reset();
        EXPECT_EQ(err, KIV_EINVAL);
        // The name is padded to 12 columns as in the trace, so that "semctl" gives the beginning
        // "semctl      reply".
        auto replies = starting(trace_since(mark), fmt("%-12sreply", r.name));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], reply(r.name, -1, 22, r.details));
    }
    // Two rows tried to set the value to 1, and neither may have got through.
    EXPECT_EQ(getval(id, 0), 0);
    /* Every lock was let go: the calls work again. */
    EXPECT_EQ(ctl(id, 0, KIV_SETVAL, 4), 0);
    EXPECT_EQ(getval(id, 0), 4);
}

TEST_F(SemSet, RegisterRequestThatCannotBeSentFreesEverything)
{
    kiv_semcache *c = kiv_sem_cache();
    // By the time the request is sent, the set's objects have been created and it has a slot, so
    // this failure has more to undo than those of the creation. Its exit is 309 in place of 283.
    uint32_t used = c->used;
    size_t mark = trace_count();
    /* The channel's first event is the send's waiter entry. */
    fail_nth(call::CreateEventA, 1);
    int err = 0;
    EXPECT_EQ(kiv_emu_semget(&err, key(8), 2, KIV_IPC_CREAT), -1);
    EXPECT_TRUE(failed());
    reset();
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(starting(trace_since(mark), "semget      reply").at(0), reply("semget", -1, 22, 309));
    EXPECT_EQ(c->used, used) << "the set that never became ready holds no cache slot";
    // The key has to be gone as well, or later calls would find an id whose set was never
    // registered.
    EXPECT_EQ(kiv_emu_semget(&err, key(8), 1, 0), -1);
    EXPECT_EQ(err, KIV_ENOENT);
}

} // namespace
