/*
 * The lock calls: process-shared mutexes and reader/writer locks.
 *
 * What callers see: a kiv_mutex_t record, zeroed or initialised, locks and
 * unlocks across threads and processes; a thread may lock a record it holds
 * again and must unlock it as often. A reader/writer lock is the same record
 * with the same calls: a read lock is exclusive, so readers exclude each
 * other as well as writers. Every call returns 0 or an errno value: 14 for a
 * null record given to init, 16 when trylock finds the lock taken, 22 for
 * every other failure (also when the process has no mutex table because no
 * server was found). Nothing here writes trace lines.
 *
 * How it works: the record's stamp names a Windows mutex, which does the
 * excluding and counts a thread's repeated locks. The process's mutex table
 * (table.cpp) keeps one handle per record; a lock takes a use of its entry,
 * waits, and writes the entry's slot into the record's owner slot, where the
 * unlock finds it again. The use is dropped by the unlock. An owner that
 * ended without unlocking leaves the mutex abandoned, and the next waiter
 * gets it as an ordinary lock.
 *
 * Locking: the table's lock is held only while the entry is looked up and
 * while a use is taken or given back; never across a wait or a release. An
 * unlock holds a use of its own across its ReleaseMutex, so no sweep closes
 * the handle meanwhile.
 */
#include "base/consts.h"
#include "base/objnames.h"
#include "base/syscall.h"
#include "lock/internal.h"
#include "lock/lock.h"

/* The calls other than init refuse a null record rather than fault. */

extern "C" int kiv_emu_mutex_init(kiv_mutex_t *mp, const void *attr, void *reserved)
{
    if (!mp)
        return KIV_EFAULT;
    kiv_emu_fill(mp, 0, sizeof *mp);
    if (kiv_emu_objstamp(reinterpret_cast<uint32_t *>(mp)) != 0)
        return KIV_EINVAL;
    int slot;
    if (kiv_emu_mtxcreate(mp, &slot) != 0) {
        kiv_emu_fill(mp, 0, sizeof *mp);
        return KIV_EINVAL;
    }
    return 0;
}

extern "C" int kiv_emu_mutex_destroy(kiv_mutex_t *mp)
{
    int slot;
    if (!mp || kiv_emu_mtxopen(mp, &slot) != 0)
        return KIV_EINVAL;
    kiv_emu_mtxrelease(slot);
    kiv_emu_mtxclose(slot); /* keeps the handle while another thread here uses it */
    kiv_emu_fill(mp, 0, sizeof *mp);
    return 0;
}

static const char *const kiv_mtx_ownnames[KIV_LOCKIDS] = {
    "request channel lock", "reply channel lock", "queue table lock",  "set table lock",
    "segment table lock",   "ftok table lock",    "client table lock", "children table lock",
};

const char *kiv_lock_ownname(uint32_t id) { return id >= 1 && id <= KIV_LOCKIDS ? kiv_mtx_ownnames[id - 1] : "lock"; }

/* A bounded wait for lock id that ran out: reported with the holder's pid,
 * and marked in the header for the server's log. */
static void kiv_mtx_stalled(uint32_t id)
{
    kiv_garea_hdr *a = kiv_lock_own.area;
    uint32_t holder = a ? a->lock_holder[id - 1] : 0;
    if (a)
        InterlockedOr(reinterpret_cast<volatile LONG *>(&a->lock_stalled), (LONG)(1u << id));
    kiv_lock_stallreport(kiv_lock_ownname(id), holder);
}

void kiv_lock_stallreport(const char *what, uint32_t holder)
{
    kiv_emu_erroutput(KIV_MSG_LOCKWAIT, (int)(kiv_base_sec ? kiv_base_sec->pid : GetCurrentProcessId()), what,
                      (int)(kiv_lock_ownbound() / 1000), (int)holder);
}

DWORD kiv_lock_ownbound(void) { return kiv_lock_own.area ? kiv_lock_own.bound_ms : KIV_LOCKWAIT_DEFAULT * 1000; }

void (*kiv_lock_usehook)(void);

/* A caller's record: the table's sweep starts with the first of them. */
static void kiv_mtx_callers(void)
{
    if (kiv_lock_usehook)
        kiv_lock_usehook();
}

/* Waits for the record's mutex up to timeout ms. An abandoned mutex counts
 * as acquired: the wait has made the caller its owner either way, and
 * reporting anything else would leave it held with nobody to unlock it.
 * own: the caller is the library itself, whose wait for one of its own
 * locks ends after the bound (KIV_EAGAIN, reported) or at the interrupt
 * event (KIV_EINTR) however long timeout is. Whoever takes one of those
 * locks, through any call, writes its pid into the lock's holder word. */
static int kiv_mtx_take(kiv_mutex_t *mp, DWORD timeout, int *abandoned = nullptr, bool own = false)
{
    int slot;
    if (!mp || kiv_emu_mtxopen(mp, &slot) != 0)
        return KIV_EINVAL;
    HANDLE h[2] = {kiv_mtx_handle(slot), kiv_lock_own.interrupt};
    /* Read without the table's lock: the use taken keeps the entry. */
    uint32_t id = kiv_lock_mtxtbl->slots[slot]->lockid;
    bool bounded = own && id && timeout > kiv_lock_own.bound_ms;
    DWORD w;
    if (bounded && h[1])
        w = kiv_sys.WaitForMultipleObjects(2, h, FALSE, kiv_lock_own.bound_ms);
    else
        w = kiv_sys.WaitForSingleObject(h[0], bounded ? kiv_lock_own.bound_ms : timeout);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
        mp->owner_slot = slot;
        if (id && kiv_lock_own.area)
            kiv_lock_own.area->lock_holder[id - 1] = kiv_base_sec ? kiv_base_sec->pid : GetCurrentProcessId();
        if (abandoned)
            *abandoned = w == WAIT_ABANDONED;
        return 0;
    }
    kiv_emu_mtxrelease(slot);
    if (bounded && w == WAIT_OBJECT_0 + 1)
        return KIV_EINTR;
    if (bounded && w == WAIT_TIMEOUT) {
        kiv_mtx_stalled(id);
        return KIV_EAGAIN;
    }
    return w == WAIT_TIMEOUT ? KIV_EBUSY : KIV_EINVAL;
}

/* The wrappers' result for kiv_mtx_take's. */
static int kiv_mtx_result(int rc)
{
    return rc == 0 ? 0 : rc == KIV_EAGAIN ? KIV_LOCK_TIMEDOUT : rc == KIV_EINTR ? KIV_LOCK_STOPPED : -1;
}

extern "C" int kiv_emu_mutex_lock(kiv_mutex_t *mp)
{
    kiv_mtx_callers();
    return kiv_mtx_take(mp, INFINITE);
}

/* An abandoned mutex is reported as taken (0), as kiv_emu_mutex_lock does:
 * the caller owns it and must unlock it. */
extern "C" int kiv_emu_mutex_trylock(kiv_mutex_t *mp)
{
    kiv_mtx_callers();
    return kiv_mtx_take(mp, 0);
}

extern "C" int kiv_emu_mutex_unlock(kiv_mutex_t *mp)
{
    kiv_mtxtbl *t = kiv_lock_mtxtbl;
    if (!mp || !t)
        return KIV_EINVAL;
    int32_t slot = mp->owner_slot;
    HANDLE h = nullptr;
    EnterCriticalSection(&t->lock);
    if (slot >= 0 && (uint32_t)slot < t->capacity) {
        kiv_mtxentry *e = t->slots[slot];
        /* The owner slot was written by the holder, in the holder's table: in
         * another process the same number may name an entry of a different
         * record, whose mutex the caller might hold. Only an entry made for
         * this record's address is released (its stamp may have changed
         * since the lock, and the holder must still be able to unlock). */
        if (e && e->record == mp && (e->flags & KIV_MTXE_HANDLE)) {
            /* A use of our own keeps the entry and its handle from the sweep
             * while the release runs outside the lock, also when the caller
             * holds no use because it does not hold the mutex. */
            e->uses++;
            h = e->handle;
        }
    }
    LeaveCriticalSection(&t->lock);
    if (!h)
        return KIV_EINVAL;
    /* Outside the table's lock: threads unlocking different records do not
     * take turns at a kernel call. */
    BOOL released = kiv_sys.ReleaseMutex(h); /* fails when the caller does not hold it */
    kiv_emu_mtxrelease(slot);                 /* our own use */
    if (!released)
        return KIV_EINVAL;
    kiv_emu_mtxrelease(slot); /* the use the lock took */
    return 0;
}

extern "C" int kiv_emu_rwlock_init(kiv_rwlock_t *rwlp, const void *attr, void *reserved)
{
    return kiv_emu_mutex_init(rwlp, attr, reserved);
}
extern "C" int kiv_emu_rwlock_destroy(kiv_rwlock_t *rwlp) { return kiv_emu_mutex_destroy(rwlp); }
extern "C" int kiv_emu_rw_rdlock(kiv_rwlock_t *rwlp) { return kiv_emu_mutex_lock(rwlp); }
extern "C" int kiv_emu_rw_wrlock(kiv_rwlock_t *rwlp) { return kiv_emu_mutex_lock(rwlp); }
extern "C" int kiv_emu_rw_tryrdlock(kiv_rwlock_t *rwlp) { return kiv_emu_mutex_trylock(rwlp); }
extern "C" int kiv_emu_rw_trywrlock(kiv_rwlock_t *rwlp) { return kiv_emu_mutex_trylock(rwlp); }
extern "C" int kiv_emu_rw_unlock(kiv_rwlock_t *rwlp) { return kiv_emu_mutex_unlock(rwlp); }

int kiv_emu_mtxinit(kiv_mutex_t *record) { return kiv_emu_mutex_init(record, nullptr, nullptr) == 0 ? 0 : -1; }
int kiv_emu_mtxlock(kiv_mutex_t *record) { return kiv_mtx_result(kiv_mtx_take(record, INFINITE, nullptr, true)); }

int kiv_lock_mtxlockab(kiv_mutex_t *record, int *abandoned)
{
    int own = 0;
    return kiv_mtx_result(kiv_mtx_take(record, INFINITE, abandoned ? abandoned : &own, true));
}
int kiv_lock_mtxtryab(kiv_mutex_t *record, int *abandoned)
{
    int own = 0;
    int rc = kiv_mtx_take(record, 0, abandoned ? abandoned : &own);
    return rc == 0 ? 0 : rc == KIV_EBUSY ? 1 : -1;
}
int kiv_emu_mtxunlock(kiv_mutex_t *record) { return kiv_emu_mutex_unlock(record) == 0 ? 0 : -1; }
