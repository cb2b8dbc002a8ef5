/*
 * The lock calls and the mutex table within one process: results, nesting,
 * the records' life (zero, initialised, re-initialised, destroyed), the
 * sweep, the "mutexmax" limit and every reported failure.
 */
#include "locktest.h"

#include <cstring>
#include <vector>

namespace {

using namespace locktest;

using Mutex = locktest::table;

TEST_F(Mutex, InitWritesTheStampAndMakesAnEntryWithoutAUse)
{
    EXPECT_EQ(kiv_emu_mutex_init(nullptr, nullptr, nullptr), KIV_EFAULT);
    EXPECT_EQ(kiv_emu_rwlock_init(nullptr, nullptr, nullptr), KIV_EFAULT);
    kiv_mutex_t m;
    // With this pattern in every byte, the pid, thread id and owner slot checked below can only
    // come from the init, not from what the stack happened to hold.
    std::memset(&m, 0x5a, sizeof m);
    ASSERT_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), 0);
    EXPECT_EQ(m.creator_pid, GetCurrentProcessId());
    EXPECT_EQ(m.creator_tid, GetCurrentThreadId());
    EXPECT_EQ(m.owner_slot, -1);
    EXPECT_NE(m.stamp_high, 0u);
    ASSERT_EQ(inuse(), 1u);
    const kiv_mtxentry *e = entry(0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->uses, 0u);
    EXPECT_EQ(e->record, &m);
    // The whole record is compared, so the entry's copy is taken after the owner slot was set to
    // -1. The sweep tests further down depend on an entry remembering what its record looked like.
    EXPECT_EQ(std::memcmp(e->copy, &m, sizeof m), 0);
    EXPECT_EQ(e->flags, (uint32_t)KIV_MTXE_HANDLE);
    /* The mutex exists under the record's own name. */
    std::string name = mutex_name(m);
    // Opening by name succeeds only while some handle to the mutex is open, so this shows that the
    // init already created it and did not leave that to the first lock.
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    EXPECT_NE(h, nullptr) << name << " err " << GetLastError();
    if (h)
        CloseHandle(h);
}

TEST_F(Mutex, OneThreadNestsAndUnlocksAsOftenAsItLocked)
{
    kiv_mutex_t m;
    ASSERT_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), 0);
    ASSERT_EQ(kiv_emu_mutex_lock(&m), 0);
    ASSERT_EQ(kiv_emu_mutex_lock(&m), 0);
    EXPECT_EQ(kiv_emu_mutex_trylock(&m), 0) << "trylock by the holder nests";
    EXPECT_EQ(m.owner_slot, 0);
    // Each granted lock or trylock adds one use: two locks and one trylock make 3. The unlocks
    // take them off again, and at 0 the entry may be closed by a sweep or a destroy.
    EXPECT_EQ(entry(0)->uses, 3u);
    EXPECT_EQ(on_other_thread(kiv_emu_mutex_trylock, &m), KIV_EBUSY);
    EXPECT_EQ(entry(0)->uses, 3u) << "the refused trylock gave its use back";
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(kiv_emu_mutex_unlock(&m), 0) << i;
    EXPECT_EQ(on_other_thread(kiv_emu_mutex_trylock, &m), KIV_EBUSY) << "one lock still held";
    EXPECT_EQ(kiv_emu_mutex_unlock(&m), 0);
    EXPECT_EQ(entry(0)->uses, 0u);
    EXPECT_EQ(kiv_emu_mutex_unlock(&m), KIV_EINVAL) << "one unlock more than locks";
    /* Free again: another thread takes it (and leaves it held: that thread
     * ended, so the mutex is abandoned and the next lock still gets it). */
    EXPECT_EQ(on_other_thread(kiv_emu_mutex_trylock, &m), 0);
    EXPECT_EQ(kiv_emu_mutex_lock(&m), 0) << "abandoned by a thread that ended";
    EXPECT_EQ(kiv_emu_mutex_unlock(&m), 0);
}

TEST_F(Mutex, TrylockReportsBusyWhileAnotherThreadHolds)
{
    kiv_mutex_t m;
    ASSERT_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), 0);
    {
        holder h(&m);
        // Without this wait the calls below could run before the holder's thread has the mutex,
        // and the trylock would get it.
        ASSERT_TRUE(h.wait_held());
        ASSERT_EQ(h.rc, 0);
        EXPECT_EQ(kiv_emu_mutex_trylock(&m), KIV_EBUSY);
        EXPECT_EQ(kiv_emu_rw_tryrdlock(&m), KIV_EBUSY);
        EXPECT_EQ(kiv_emu_rw_trywrlock(&m), KIV_EBUSY);
        EXPECT_EQ(entry(0)->uses, 1u) << "only the holder's use is left";
        // Called here and not left to the destructor, because unlock_rc may only be read once the
        // thread has been joined.
        h.let_go();
        EXPECT_EQ(h.unlock_rc, 0);
    }
    EXPECT_EQ(kiv_emu_mutex_trylock(&m), 0);
    EXPECT_EQ(kiv_emu_mutex_unlock(&m), 0);
}

TEST_F(Mutex, UnlockRefusesWhatTheCallerDoesNotHold)
{
    kiv_mutex_t m;
    ASSERT_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), 0);
    EXPECT_EQ(kiv_emu_mutex_unlock(&m), KIV_EINVAL) << "never locked: owner slot -1";
    {
        holder h(&m);
        ASSERT_TRUE(h.wait_held());
        EXPECT_EQ(kiv_emu_mutex_unlock(&m), KIV_EINVAL) << "not the holder";
        EXPECT_EQ(kiv_emu_mutex_trylock(&m), KIV_EBUSY) << "the refused unlock left it held";
        h.let_go();
        EXPECT_EQ(h.unlock_rc, 0);
    }
    /* Owner slots that name nothing in this table. */
    for (int32_t slot : {-2, 1, 63, 64, 0x7fffffff}) {
        // A copy takes the wrong slot numbers, so m keeps its own. Only slot 0 has an entry: 1 and
        // 63 lie inside the table of 64 but are empty, 64 is the first number past its end, and -2
        // and 0x7fffffff are far outside on either side.
        kiv_mutex_t c = m;
        c.owner_slot = slot;
        EXPECT_EQ(kiv_emu_mutex_unlock(&c), KIV_EINVAL) << "slot " << slot;
    }
    /* A null record is refused by every call, not dereferenced. */
    EXPECT_EQ(kiv_emu_mutex_lock(nullptr), KIV_EINVAL);
    EXPECT_EQ(kiv_emu_mutex_trylock(nullptr), KIV_EINVAL);
    EXPECT_EQ(kiv_emu_mutex_unlock(nullptr), KIV_EINVAL);
    EXPECT_EQ(kiv_emu_mutex_destroy(nullptr), KIV_EINVAL);
}

TEST_F(Mutex, UnlockReleasesOnlyTheEntryOfTheSameRecord)
{
    /* A record whose owner slot names another record's entry (as the slot
     * number of a holder in another process can): the unlock must not
     * release the other record's mutex although the caller holds it. */
    kiv_mutex_t a, b;
    ASSERT_EQ(kiv_emu_mutex_init(&a, nullptr, nullptr), 0);
    ASSERT_EQ(kiv_emu_mutex_init(&b, nullptr, nullptr), 0);
    ASSERT_EQ(kiv_emu_mutex_lock(&a), 0);
    ASSERT_EQ(a.owner_slot, 0);
    // b's own entry is in slot 1, as it was initialised second. This thread owns the mutex in slot
    // 0, so ReleaseMutex would succeed on it; the refusal has to come from comparing the entry's
    // record address with &b.
    b.owner_slot = 0;
    EXPECT_EQ(kiv_emu_mutex_unlock(&b), KIV_EINVAL);
    EXPECT_EQ(on_other_thread(kiv_emu_mutex_trylock, &a), KIV_EBUSY) << "a is still held";
    EXPECT_EQ(kiv_emu_mutex_unlock(&a), 0);
}

/* ---- what other threads may do while an unlock releases ------------------ */

/* Runs fn on a thread of its own while the unlock of the thread that set
 * the hook is inside ReleaseMutex (fn's own releases pass straight through).
 * done tells whether fn returned within the bound: a thread that instead
 * waits for the table's lock (held by the unlock) finishes once the unlock
 * returns, and is joined then. */
struct during_release {
    // The replaced call is a plain function pointer with no argument for context, so everything it
    // needs is static. That allows one hook at a time: join() must have run before the next hook()
    // starts.
    static inline void (*fn)();
    static inline bool done;
    static inline HANDLE thread;
    static inline DWORD unlocker;
    // Must be called on the thread that will do the unlock, since its id decides which
    // ReleaseMutex call starts fn. The state is filled in before the call table is changed.
    static void hook(void (*f)())
    {
        fn = f;
        done = false;
        unlocker = GetCurrentThreadId();
        kiv_sys.ReleaseMutex = release;
    }
    static DWORD WINAPI body(void *)
    {
        fn();
        return 0;
    }
    static BOOL WINAPI release(HANDLE h)
    {
        // fn's own unlocks come through the same call table. Without this test each of them would
        // start another thread running fn, and so on without end.
        if (GetCurrentThreadId() != unlocker)
            return ReleaseMutex(h);
        thread = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
        // The real release waits until fn has returned or 10 seconds are over. After the time-out
        // done stays false and the unlock goes on, which frees a thread stuck on the table's lock;
        // the test then fails on done instead of hanging.
        done = thread && WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
        return ReleaseMutex(h);
    }
    static void join()
    {
        // To be called after the unlock has returned, because a blocked fn can finish only then.
        // If no thread was started, nothing happens.
        if (thread) {
            WaitForSingleObject(thread, 60000);
            CloseHandle(thread);
        }
        thread = nullptr;
    }
};

// Shared through statics because a lambda passed as void (*)() cannot capture anything.
static kiv_mutex_t *other_record, *swept_record;
static int other_rc;
static uint32_t uses_seen;
static bool entry_kept;

TEST_F(Mutex, UnlockReleasesOutsideTheTableLockAndKeepsItsEntryMeanwhile)
{
    kiv_mutex_t a, b;
    ASSERT_EQ(kiv_emu_mutex_init(&a, nullptr, nullptr), 0);
    ASSERT_EQ(kiv_emu_mutex_init(&b, nullptr, nullptr), 0);

    /* The holder unlocks a while another thread locks and unlocks b. */
    ASSERT_EQ(kiv_emu_mutex_lock(&a), 0);
    other_record = &b;
    other_rc = -1;
    // The order is: the unlock of a enters the hook, the new thread locks and unlocks b, done
    // becomes true, and only then is a's mutex released. If the unlock kept the table's lock
    // across the release, b's lock would wait the full 10 seconds.
    during_release::hook([] { other_rc = lock_released(other_record); });
    EXPECT_EQ(kiv_emu_mutex_unlock(&a), 0);
    kiv_sys_reset();
    during_release::join();
    EXPECT_TRUE(during_release::done) << "b's lock waited for a's release";
    EXPECT_EQ(other_rc, 0);
    EXPECT_EQ(entry(0)->uses, 0u);
    EXPECT_EQ(on_other_thread(trylock_released, &a), 0) << "a was released";

    /* A caller that holds nothing has no use of the entry: a sweep that
     * finds the record changed while the refused release runs must still
     * keep the entry the unlock is using. */
    a.owner_slot = 0;
    swept_record = &a;
    uses_seen = 0;
    entry_kept = false;
    during_release::hook([] {
        kiv_mutex_t saved = *swept_record;
        // One flipped bit makes the record differ from the entry's copy, which is enough for a
        // sweep to drop an unused entry. Only the use that the running unlock has taken can keep
        // it. The record is put back right after the sweep, so that the lock at the end finds its
        // entry.
        swept_record->creator_tid ^= 1;
        kiv_emu_mtxsweep();
        *swept_record = saved;
        entry_kept = kiv_lock_mtxtbl->slots[0] != nullptr;
        uses_seen = entry_kept ? kiv_lock_mtxtbl->slots[0]->uses : 0;
    });
    EXPECT_EQ(kiv_emu_mutex_unlock(&a), KIV_EINVAL) << "not the holder";
    // The hook must be gone before this thread unlocks again: lock_released() below would
    // otherwise start the sweep once more.
    kiv_sys_reset();
    during_release::join();
    EXPECT_TRUE(during_release::done) << "the sweep waited for the release";
    EXPECT_TRUE(entry_kept) << "the sweep closed the entry under the release";
    EXPECT_EQ(uses_seen, 1u) << "the unlock's own use";
    ASSERT_NE(entry(0), nullptr);
    EXPECT_EQ(entry(0)->uses, 0u) << "the refused unlock gave its use back";
    EXPECT_EQ(lock_released(&a), 0);
}

TEST_F(Mutex, ZeroRecordsLockAndAllShareOneMutex)
{
    // A mutex name is made from the creator ids and the stamp words. They are all zero in both
    // records, so both lead to the same Windows mutex, while the table still keeps them apart by
    // address.
    kiv_mutex_t a = {}, b = {};
    ASSERT_EQ(kiv_emu_mutex_lock(&a), 0);
    EXPECT_EQ(a.owner_slot, 0);
    EXPECT_EQ(a.creator_pid, 0u) << "the lock writes only the owner slot";
    EXPECT_EQ(on_other_thread(kiv_emu_mutex_trylock, &b), KIV_EBUSY) << "b names the same mutex";
    // The refused trylock on b gave back its use but left its entry in the table, so a and b count
    // as two.
    EXPECT_EQ(inuse(), 2u) << "one entry per record address";
    EXPECT_EQ(kiv_emu_mutex_unlock(&a), 0);
    EXPECT_EQ(on_other_thread(lock_released, &b), 0);
}

TEST_F(Mutex, ReinitialisedRecordGetsANewEntryAndTheSweepDropsTheOldOnceUnused)
{
    kiv_mutex_t m;
    ASSERT_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), 0);
    ASSERT_EQ(kiv_emu_mutex_lock(&m), 0);
    const uint32_t old_low = m.stamp_low;
    const kiv_mtxentry *old_entry = entry(0);
    /* Re-initialised while this thread still holds the old mutex. */
    ASSERT_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), 0);
    // The stamp is what tells the two lives of the record apart. If it did not change, the second
    // init would have no reason to make an entry in slot 1, and the sweep could not tell the old
    // entry from the current one.
    ASSERT_NE(m.stamp_low, old_low);
    ASSERT_EQ(inuse(), 2u);
    EXPECT_EQ(entry(1)->record, &m);
    EXPECT_EQ(kiv_emu_mtxsweep(), 0);
    EXPECT_EQ(entry(0), old_entry) << "kept: its lock is still held";
    /* The holder can still unlock: the new init left the owner slot at -1,
     * so put back what the lock wrote. */
    m.owner_slot = 0;
    // The record now carries another stamp than the entry in slot 0, yet the unlock works: it
    // matches the entry by the record's address alone. This takes slot 0's uses from 1 to 0, and
    // the next sweep may close it.
    EXPECT_EQ(kiv_emu_mutex_unlock(&m), 0);
    EXPECT_EQ(kiv_emu_mtxsweep(), 0);
    EXPECT_EQ(entry(0), nullptr) << "the old stamp's entry is gone";
    ASSERT_NE(entry(1), nullptr) << "the current one stays";
    EXPECT_EQ(inuse(), 1u);
    /* The record works under its new stamp. */
    EXPECT_EQ(kiv_emu_mutex_lock(&m), 0);
    EXPECT_EQ(m.owner_slot, 1);
    EXPECT_EQ(kiv_emu_mutex_unlock(&m), 0);
}

TEST_F(Mutex, SweepKeepsUnchangedRecordsAndDropsChangedOnes)
{
    kiv_mutex_t same, changed, zeroed;
    for (auto *m : {&same, &changed, &zeroed})
        ASSERT_EQ(kiv_emu_mutex_init(m, nullptr, nullptr), 0);
    // The three records have slots 0, 1 and 2 in the order of their inits. None is in use, so each
    // entry's fate depends only on the comparison with its copy: one changed bit is enough to lose
    // it, and so is a zeroed record.
    changed.creator_tid ^= 1;
    std::memset(&zeroed, 0, sizeof zeroed);
    same.owner_slot = 5; /* the owner slot is not part of the comparison */
    EXPECT_EQ(kiv_emu_mtxsweep(), 0);
    EXPECT_NE(entry(0), nullptr);
    EXPECT_EQ(entry(1), nullptr);
    EXPECT_EQ(entry(2), nullptr);
    EXPECT_EQ(inuse(), 1u);
}

TEST_F(Mutex, DestroyZeroesTheRecordAndClosesTheEntryUnlessInUse)
{
    kiv_mutex_t m;
    ASSERT_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), 0);
    std::string name = mutex_name(m);
    // The rwlock call is used on a record made by the mutex init: both families work on the same
    // records and the same table.
    ASSERT_EQ(kiv_emu_rwlock_destroy(&m), 0);
    kiv_mutex_t zero = {};
    EXPECT_EQ(std::memcmp(&m, &zero, sizeof m), 0);
    EXPECT_EQ(inuse(), 0u);
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    EXPECT_EQ(h, nullptr) << "the last handle was closed, so the mutex is gone";
    if (h)
        CloseHandle(h);

    /* Destroyed while another thread holds it: that thread's entry stays. */
    ASSERT_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), 0);
    kiv_mutex_t copy;
    {
        holder hd(&m);
        ASSERT_TRUE(hd.wait_held());
        // Copied after the lock, so that it includes the owner slot the holder wrote. The destroy
        // wipes that slot, and without it the holder's unlock could not find its entry.
        copy = m;
        // The destroy succeeds and zeroes the record although the entry is in use; only the
        // closing of the entry is left out.
        EXPECT_EQ(kiv_emu_mutex_destroy(&m), 0);
        EXPECT_EQ(inuse(), 1u);
        ASSERT_NE(entry(0), nullptr);
        EXPECT_EQ(entry(0)->uses, 1u);
        /* Let the holder unlock the record it locked. */
        m = copy;
        // The record must be whole again before this call, as the holder's thread reads it as soon
        // as it is let go. Its unlock brings the uses to 0, and the destroy below can then close
        // the entry.
        hd.let_go();
        EXPECT_EQ(hd.unlock_rc, 0);
    }
    EXPECT_EQ(kiv_emu_mutex_destroy(&m), 0);
    EXPECT_EQ(inuse(), 0u);
}

class SmallTable : public locktest::table {
protected:
    uint32_t capacity() const override { return 3; }
};

TEST_F(SmallTable, MoreRecordsThanMutexmaxReportTheLimit)
{
    kivtest::report_capture cap;
    ASSERT_EQ(kiv_emu_errinit(), 0) << "the test prefix points the message layer at this build";
    kiv_mutex_t m[5];
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(kiv_emu_mutex_init(&m[i], nullptr, nullptr), 0) << i;
    EXPECT_TRUE(cap.reports().empty());

    // Filled with a pattern, so that the zeros found after the refused init were written by that
    // init.
    std::memset(&m[3], 0x11, sizeof m[3]);
    EXPECT_EQ(kiv_emu_mutex_init(&m[3], nullptr, nullptr), KIV_EINVAL);
    kiv_mutex_t zero = {};
    EXPECT_EQ(std::memcmp(&m[3], &zero, sizeof zero), 0) << "a failed init leaves the record zero";
    EXPECT_TRUE(reported(cap, 9912, {"mutexmax"}));

    cap.clear();
    m[4] = {};
    EXPECT_EQ(kiv_emu_mutex_lock(&m[4]), KIV_EINVAL);
    EXPECT_EQ(kiv_emu_mutex_trylock(&m[4]), KIV_EINVAL);
    // The lock and the trylock each report the limit once. The reports were cleared before them,
    // so the init's own report is not counted here.
    EXPECT_EQ(cap.of(9912).size(), 2u);
    /* Records that have their entry go on working. */
    EXPECT_EQ(kiv_emu_mutex_lock(&m[0]), 0);
    EXPECT_EQ(kiv_emu_mutex_unlock(&m[0]), 0);
    /* A slot set free is used again. */
    ASSERT_EQ(kiv_emu_mutex_destroy(&m[1]), 0);
    EXPECT_EQ(kiv_emu_mutex_lock(&m[4]), 0);
    // Slots 0 and 2 are still taken by m[0] and m[2]; slot 1 became free when m[1] was destroyed,
    // so the new entry goes there.
    EXPECT_EQ(m[4].owner_slot, 1);
    EXPECT_EQ(kiv_emu_mutex_unlock(&m[4]), 0);
    kiv_emu_errterm();
}

/* GetLocalTime frozen: every stamp has the same time and differs only in the
 * counter's low byte. */
static SYSTEMTIME frozen_time = {2026, 12, 2, 22, 3, 4, 5, 0};
static void WINAPI frozen_local_time(LPSYSTEMTIME st) { *st = frozen_time; }

class WideTable : public locktest::table {
protected:
    uint32_t capacity() const override { return 300; }
};

TEST_F(WideTable, TwoHundredFiftySeventhRecordOfOneTimeValueSharesTheFirstsMutex)
{
    kiv_sys.GetLocalTime = frozen_local_time;
    // The counter's low byte has 256 values. With the time frozen, record 256 gets the value that
    // record 0 had, 256 steps earlier, and records 1 to 255 get values of their own.
    std::vector<kiv_mutex_t> m(257);
    for (auto &r : m)
        ASSERT_EQ(kiv_emu_mutex_init(&r, nullptr, nullptr), 0);
    // The real clock is back before the locking starts; only the stamps needed the frozen one.
    kiv_sys_reset();
    EXPECT_EQ(std::memcmp(&m[256], &m[0], 16), 0) << "the counter's low byte wrapped";
    EXPECT_EQ(inuse(), 257u) << "distinct addresses, distinct entries";
    ASSERT_EQ(kiv_emu_mutex_lock(&m[0]), 0);
    EXPECT_EQ(on_other_thread(kiv_emu_mutex_trylock, &m[256]), KIV_EBUSY) << "one Windows mutex";
    // Tried from other threads while this one holds m[0]: a record sharing that mutex would answer
    // busy. On this thread the trylock would nest and show nothing. trylock_released() unlocks
    // again, so no ended thread leaves a mutex abandoned.
    for (int i = 1; i < 256; i++)
        ASSERT_EQ(on_other_thread(trylock_released, &m[i]), 0) << "record " << i << " has a mutex of its own";
    EXPECT_EQ(kiv_emu_mutex_unlock(&m[0]), 0);
}

TEST_F(Mutex, MutexUnderTheSwappedNameIsTriedFirst)
{
    kiv_mutex_t m;
    // Only stamps the record, without making an entry or a mutex. The lock has to look for the
    // mutex by name, which is the path under test.
    ASSERT_EQ(kiv_emu_objstamp(reinterpret_cast<uint32_t *>(&m)), 0);
    std::string swapped = mutex_name(m, true);
    // Created as owned by this thread, so the busy result on another thread can only mean that the
    // lock opened this very mutex. One created under the record's own name would have been free.
    HANDLE h = CreateMutexA(nullptr, TRUE, swapped.c_str()); /* held by this thread */
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_EQ(on_other_thread(kiv_emu_mutex_trylock, &m), KIV_EBUSY) << "the lock opened " << swapped;
    ReleaseMutex(h);
    EXPECT_EQ(kiv_emu_mutex_lock(&m), 0);
    EXPECT_EQ(kiv_emu_mutex_unlock(&m), 0);
    CloseHandle(h);
    /* Nothing was created under the record's own name. */
    HANDLE own = OpenMutexA(SYNCHRONIZE, FALSE, mutex_name(m).c_str());
    EXPECT_EQ(own, nullptr);
    if (own)
        CloseHandle(own);
}

static DWORD asked_create, asked_open;
static HANDLE WINAPI watch_create_rights(LPSECURITY_ATTRIBUTES sa, LPCSTR n, DWORD f, DWORD access)
{
    // The watchers note the rights and pass the call on unchanged, so the lock behaves as usual
    // while it is observed.
    asked_create = access;
    return CreateMutexExA(sa, n, f, access);
}
static HANDLE WINAPI watch_open_rights(DWORD access, BOOL inherit, LPCSTR n)
{
    asked_open = access;
    return OpenMutexA(access, inherit, n);
}

TEST_F(Mutex, HandlesCarryOnlyTheRightsTheLockUses)
{
    kiv_sys.CreateMutexExA = watch_create_rights;
    kiv_sys.OpenMutexA = watch_open_rights;
    kiv_mutex_t m;
    // A stamped record without an entry makes one lock go through both calls: it tries to open the
    // mutex, finds none, and creates it. After an init the lock would find its entry and open
    // nothing.
    ASSERT_EQ(kiv_emu_objstamp(reinterpret_cast<uint32_t *>(&m)), 0);
    ASSERT_EQ(kiv_emu_mutex_lock(&m), 0);
    EXPECT_EQ(kiv_emu_mutex_unlock(&m), 0);
    // Compared for equality, so a right too many fails the test just as a missing one does.
    EXPECT_EQ(asked_open, (DWORD)(MUTEX_MODIFY_STATE | SYNCHRONIZE));
    EXPECT_EQ(asked_create, (DWORD)(MUTEX_MODIFY_STATE | SYNCHRONIZE));
}

/* ---- reported failures --------------------------------------------------- */

static LPVOID WINAPI fail_heap(HANDLE, DWORD, SIZE_T)
{
    // This code has the value 8, which the expected strings carry after the name of the call. The
    // hooks below that deny access give 5 in the same way.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
static HANDLE WINAPI fail_create(LPSECURITY_ATTRIBUTES, LPCSTR, DWORD, DWORD)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}
static HANDLE WINAPI fail_open(DWORD, BOOL, LPCSTR)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}
static DWORD WINAPI fail_wait(HANDLE, DWORD)
{
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}
static HANDLE opened;
static int closed_opened;
// Remembers the handle of the latest open, so that watch_close can count how often that one is
// closed among all others.
static HANDLE WINAPI watch_open(DWORD a, BOOL i, LPCSTR n) { return opened = OpenMutexA(a, i, n); }
static BOOL WINAPI watch_close(HANDLE h)
{
    if (h == opened)
        closed_opened++;
    return CloseHandle(h);
}

TEST_F(Mutex, FailuresReportTheirCallAndLocation)
{
    kivtest::report_capture cap;
    ASSERT_EQ(kiv_emu_errinit(), 0);
    const std::string pid = me();

    struct row {
        const char *what;
        void (*inject)();
        unsigned msgno;
        std::vector<std::string> args;
    };
    // Each row is run through an init and through a lock of a zero record. Both end in the same
    // create, so they must give the same report, with the same last string.
    const row rows[] = {
        {"entry of a create", [] { kiv_sys.HeapAlloc = fail_heap; }, 9916, {pid, "HeapAlloc", "8", "562"}},
        {"CreateMutex", [] { kiv_sys.CreateMutexExA = fail_create; }, 9910, {pid, "CreateMutex", "5", "573"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        cap.clear();
        kiv_mutex_t m;
        std::memset(&m, 0x33, sizeof m);
        // The failure stays in the call table until the reset below, so it covers both the init
        // and the lock. The capture is then installed again before the reports are read.
        r.inject();
        EXPECT_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), KIV_EINVAL);
        kiv_mutex_t zero = {};
        EXPECT_EQ(std::memcmp(&m, &zero, sizeof m), 0);
        /* A lock reaches the create through the open's fallback. */
        kiv_mutex_t l = {};
        EXPECT_EQ(kiv_emu_mutex_lock(&l), KIV_EINVAL);
        kiv_sys_reset();
        cap.install();
        auto got = cap.of(r.msgno);
        EXPECT_EQ(got.size(), 2u) << "one from the init, one from the lock";
        // The first two strings are skipped; the comparison starts with the pid.
        for (auto &g : got)
            EXPECT_EQ(std::vector<std::string>(g.strings.begin() + 2, g.strings.end()), r.args);
        EXPECT_EQ(inuse(), 0u);
    }

    /* OpenMutex failing otherwise than with "not found". */
    cap.clear();
    // Access denied is not "not found", so the lock must give up here and not fall back to
    // creating the mutex. The report gives CreateMutex as the call for a failed open too.
    kiv_sys.OpenMutexA = fail_open;
    kiv_mutex_t m = {};
    EXPECT_EQ(kiv_emu_mutex_lock(&m), KIV_EINVAL);
    kiv_sys_reset();
    cap.install();
    EXPECT_TRUE(reported(cap, 9910, {pid, "CreateMutex", "5", "659"}));
    EXPECT_EQ(inuse(), 0u);

    /* The entry of a successful open cannot be allocated: the handle is
     * closed again. */
    cap.clear();
    kiv_mutex_t s;
    ASSERT_EQ(kiv_emu_objstamp(reinterpret_cast<uint32_t *>(&s)), 0);
    // Exists under the swapped name, so the lock's open succeeds and the failure falls on the step
    // after it, the allocation of the entry.
    HANDLE swapped = CreateMutexA(nullptr, FALSE, mutex_name(s, true).c_str());
    ASSERT_NE(swapped, nullptr);
    kiv_sys.OpenMutexA = watch_open;
    kiv_sys.CloseHandle = watch_close;
    kiv_sys.HeapAlloc = fail_heap;
    EXPECT_EQ(kiv_emu_mutex_lock(&s), KIV_EINVAL);
    kiv_sys_reset();
    cap.install();
    EXPECT_TRUE(reported(cap, 9916, {pid, "HeapAlloc", "8", "682"}));
    EXPECT_NE(opened, nullptr);
    // Exactly one close: none would leak the handle, and a second could hit a handle that Windows
    // has since given to something else.
    EXPECT_EQ(closed_opened, 1);
    EXPECT_EQ(inuse(), 0u);
    CloseHandle(swapped);

    /* A failed wait gives its use back and reports nothing. */
    cap.clear();
    kiv_mutex_t w;
    ASSERT_EQ(kiv_emu_mutex_init(&w, nullptr, nullptr), 0);
    kiv_sys.WaitForSingleObject = fail_wait;
    EXPECT_EQ(kiv_emu_mutex_lock(&w), KIV_EINVAL);
    EXPECT_EQ(kiv_emu_mutex_trylock(&w), KIV_EINVAL);
    kiv_sys_reset();
    cap.install();
    EXPECT_EQ(entry(0)->uses, 0u);
    // The owner slot is written only after a successful wait, so it still holds the -1 of the
    // init.
    EXPECT_EQ(w.owner_slot, -1);
    EXPECT_TRUE(cap.reports().empty());
    kiv_emu_errterm();
}

// Uses plain TEST and not the fixture, whose SetUp would already have made a table. The security
// block is set up for real first, so that the injected failure meets the table's own allocation.
TEST(MutexTable, TableThatCannotBeAllocatedFailsTheAttachStep)
{
    kivtest::report_capture cap;
    ASSERT_EQ(kiv_emu_errinit(), 0);
    ASSERT_EQ(kiv_emu_secinit(), 0);
    kiv_sys.HeapAlloc = fail_heap;
    kiv_garea_hdr hdr = {};
    hdr.mutexmax = 8;
    FILETIME stamp = {};
    EXPECT_EQ(kiv_emu_mtxtblinit(&hdr, &stamp), -1);
    kiv_sys_reset();
    cap.install();
    EXPECT_EQ(kiv_lock_mtxtbl, nullptr);
    EXPECT_TRUE(reported(cap, 9916, {me(), "HeapAlloc", "8", "455"}));
    /* A limit too large for the address space is refused the same way. */
    cap.clear();
    // The table keeps a pointer per slot, so this many slots need about 16 GB even with pointers
    // of 4 bytes. The real HeapAlloc is back by now and has to be the one that refuses.
    hdr.mutexmax = 0xffffffffu;
    EXPECT_EQ(kiv_emu_mtxtblinit(&hdr, &stamp), -1);
    EXPECT_EQ(cap.of(9916).size(), 1u);
    kiv_emu_secterm();
    kiv_emu_errterm();
}

TEST(MutexTable, WithoutATableEveryCallRefuses)
{
    // Relies on every earlier case having dropped its table, as the fixture's TearDown does.
    ASSERT_EQ(kiv_lock_mtxtbl, nullptr);
    kiv_mutex_t m = {};
    EXPECT_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), KIV_EINVAL);
    EXPECT_EQ(m.creator_pid, 0u);
    EXPECT_EQ(kiv_emu_mutex_lock(&m), KIV_EINVAL);
    EXPECT_EQ(kiv_emu_mutex_trylock(&m), KIV_EINVAL);
    EXPECT_EQ(kiv_emu_mutex_unlock(&m), KIV_EINVAL);
    EXPECT_EQ(kiv_emu_mutex_destroy(&m), KIV_EINVAL);
    EXPECT_EQ(kiv_emu_mtxlock(&m), -1);
    // Without a table there is nothing to compare, which counts as success. The three calls after
    // it return nothing and only have to come back without touching a table.
    EXPECT_EQ(kiv_emu_mtxsweep(), 0);
    kiv_emu_mtxclose(0);
    kiv_emu_mtxrelease(0);
    kiv_emu_mtxtblterm();
}

TEST_F(Mutex, WrappersReturnZeroOrMinusOne)
{
    kiv_mutex_t m;
    // The plain init answers KIV_EFAULT to a null record and the plain unlock KIV_EINVAL to one
    // not held; the wrappers turn both into -1.
    EXPECT_EQ(kiv_emu_mtxinit(nullptr), -1);
    ASSERT_EQ(kiv_emu_mtxinit(&m), 0);
    EXPECT_EQ(kiv_emu_mtxunlock(&m), -1);
    EXPECT_EQ(kiv_emu_mtxlock(&m), 0);
    EXPECT_EQ(kiv_emu_mtxunlock(&m), 0);
}

TEST_F(Mutex, TeardownClosesUnusedEntriesAndKeepsUsedOnes)
{
    kiv_mutex_t a, b;
    ASSERT_EQ(kiv_emu_mutex_init(&a, nullptr, nullptr), 0);
    ASSERT_EQ(kiv_emu_mutex_init(&b, nullptr, nullptr), 0);
    std::string na = mutex_name(a), nb = mutex_name(b);
    // Gives b's entry a use, which is what sets it apart from a's when the table is torn down.
    ASSERT_EQ(kiv_emu_mutex_lock(&b), 0);
    drop_table();
    // Both names are looked up before either handle is closed. A mutex that can still be opened
    // must have a handle left in this process from before the teardown.
    HANDLE ha = OpenMutexA(SYNCHRONIZE, FALSE, na.c_str());
    HANDLE hb = OpenMutexA(SYNCHRONIZE, FALSE, nb.c_str());
    EXPECT_EQ(ha, nullptr) << "unused: closed";
    EXPECT_NE(hb, nullptr) << "held: its handle stays open";
    for (HANDLE h : {ha, hb})
        if (h)
            CloseHandle(h);
    ASSERT_EQ(make_table(64), 0); /* for TearDown */
}

/* ---- records that vanish ------------------------------------------------- */

TEST_F(Mutex, SweepOfARecordWhoseMemoryWasUnmappedDoesNotFault)
{
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, nullptr);
    ASSERT_NE(map, nullptr);
    auto *in_view = static_cast<kiv_mutex_t *>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(in_view, nullptr);
    kiv_mutex_t kept;
    ASSERT_EQ(kiv_emu_mutex_init(&kept, nullptr, nullptr), 0);
    ASSERT_EQ(kiv_emu_mutex_init(in_view, nullptr, nullptr), 0);
    // Locked and unlocked once, so that the entry has been through real use and is back at 0 uses;
    // with a use left the sweep would keep it.
    ASSERT_EQ(kiv_emu_mutex_lock(in_view), 0);
    ASSERT_EQ(kiv_emu_mutex_unlock(in_view), 0);
    ASSERT_EQ(inuse(), 2u);
    ASSERT_TRUE(UnmapViewOfFile(in_view));
    CloseHandle(map);
    // The sweep reads records with ReadProcessMemory, which returns an error for an unmapped
    // address where a plain read would raise an access violation.
    EXPECT_EQ(kiv_emu_mtxsweep(), 0);
    EXPECT_EQ(entry(1), nullptr) << "the vanished record's entry is closed";
    EXPECT_NE(entry(0), nullptr);
    EXPECT_EQ(inuse(), 1u);
}

static BOOL WINAPI fail_read(HANDLE, LPCVOID, LPVOID, SIZE_T, SIZE_T *got)
{
    if (got)
        *got = 0;
    SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
}

TEST_F(Mutex, SweepCountsAFailedReadAsAChange)
{
    kiv_mutex_t m;
    ASSERT_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), 0);
    // The record is unchanged and readable, so the failed read alone can be the reason for the
    // entry to go.
    kiv_sys.ReadProcessMemory = fail_read;
    EXPECT_EQ(kiv_emu_mtxsweep(), 0);
    kiv_sys_reset();
    EXPECT_EQ(inuse(), 0u);
}

} // namespace
