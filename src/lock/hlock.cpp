/*
 * The header lock of queues and sets (kiv_hlock, base/shared.h).
 *
 * What callers see: kiv_lock_htake and kiv_lock_hrelease (hlock.h) exclude
 * threads of every process that maps the record. A take that finds the lock
 * free costs one interlocked compare-exchange and no kernel call, a release
 * that nobody waits for one interlocked exchange. A holder that ended while
 * holding it is seen by the next taker, who gets the lock marked abandoned,
 * as a Windows mutex's WAIT_ABANDONED. The lock is one of the library's
 * own: a wait for a holder that lives ends after the area's `lockwait`
 * bound (kiv_lock_ownbound) with message 9917 naming the lock and the
 * holder's pid, as the waits for the channel and table locks do.
 *
 * How it works: the holder word pair (thread id, start stamp of its
 * process) is set by one 8-byte compare-exchange, so the record names its
 * holder at the instant it is taken, whatever moment the holder is ended
 * at. A thread that finds it taken spins, first busy, then yielding its
 * processor, for about as long as a holder needs to finish a kernel call
 * it makes under the lock (a waker sets its partner's event while it holds
 * the queue, and the partner, woken at once, wants the lock before the
 * waker's call has returned): a sleep costs a wait and the releaser's set
 * of the event, two kernel calls, where the spin costs none. Then it opens
 * the sleep event (auto-reset, named by the record's ident), counts itself
 * in `sleepers` and tries once more before it sleeps; it counts itself out
 * again when it wakes or gets the lock. A release clears the holder, then
 * reads `sleepers` and sets the event when it is not 0. Because the sleeper
 * counts itself before its last try and the releaser clears the holder
 * before it reads the count, either the try succeeds or the release sees
 * the sleeper: no wake-up is lost. A sleeper ended while counted leaves the
 * count too high, which costs later releases a needless set of the event,
 * never a lost wake-up; one woken in vain (the event set twice before it
 * ran) counts itself again and sleeps on. Each sleep is a slice; after a
 * slice the sleeper asks whether the holder lives: its thread exists, has
 * not ended, and belongs to a process whose start time is the stamp (a
 * thread id or pid used again by a later thread or process fails the
 * stamp). A dead holder's pair is replaced by the sleeper's with one more
 * compare-exchange, so of several sleepers exactly one takes it over.
 *
 * Locking: the record is its own lock. The cache of sleep events is
 * guarded by an SRW lock (no set-up, so the server and the tools use it
 * before and without attach), held only for the lookup, never across a
 * wait.
 */
#include <intrin.h>
#include <cstdio>

#include "base/consts.h"
#include "base/faultpoints.h"
#include "base/objnames.h"
#include "base/syscall.h"
#include "lock/hlock.h"
#include "lock/internal.h"

namespace {

constexpr DWORD KIV_HL_SLICE = 100;  /* ms a sleeper sleeps before it looks at the holder */
constexpr int KIV_HL_SPINS = 64;     /* busy tries before the first yield */
constexpr int KIV_HL_YIELDS = 64;    /* yields at most before a sleep */
/* How long the yields go on at most: a few kernel calls' worth (one is
 * about 1 us on Windows, 13-18 us under Wine, where each is a round trip
 * to wineserver). A loaded machine ends the yields by the count first. */
constexpr LONGLONG KIV_HL_SPIN_US = 60;
constexpr uint32_t KIV_HL_EVENTS = 32; /* sleep events a process keeps open */

/* Sleep events this process keeps, by ident. */
struct kiv_hlevent {
    uint32_t ident;
    uint32_t uses; /* threads now waiting on or setting it */
    HANDLE handle; /* null: free slot */
};
SRWLOCK kiv_hl_cachelock = SRWLOCK_INIT;
kiv_hlevent kiv_hl_events[KIV_HL_EVENTS];
uint32_t kiv_hl_next; /* the slot the next eviction looks at first */

uint32_t kiv_hl_fold(const FILETIME &t) { return t.dwLowDateTime ^ t.dwHighDateTime; }

uint32_t kiv_hl_pid(void) { return kiv_base_sec ? kiv_base_sec->pid : GetCurrentProcessId(); }

/* The pair as one 64-bit value: the thread id low, the stamp high. */
LONG64 kiv_hl_pair(uint32_t tid, uint32_t stamp) { return (LONG64)(((uint64_t)stamp << 32) | tid); }

volatile LONG64 *kiv_hl_word(kiv_hlock *l) { return reinterpret_cast<volatile LONG64 *>(&l->holder); }

/* Replaces the pair seen (free or a dead holder's) by the caller's. */
bool kiv_hl_swap(kiv_hlock *l, LONG64 seen)
{
    LONG64 mine = kiv_hl_pair(GetCurrentThreadId(), kiv_lock_hstamp());
    if (InterlockedCompareExchange64(kiv_hl_word(l), mine, seen) != seen)
        return false;
    kiv_base_fault(KIV_FP_HLOCK_TAKEN);
    l->holder_pid = kiv_hl_pid();
    return true;
}

/* One read of the pair; a torn read only makes the swap fail. */
LONG64 kiv_hl_read(const kiv_hlock *l) { return kiv_hl_pair(l->holder, l->holder_stamp); }

bool kiv_hl_tryfree(kiv_hlock *l)
{
    LONG64 seen = kiv_hl_read(l);
    return (uint32_t)seen == 0 && kiv_hl_swap(l, seen);
}

/* The cached event of ident, opened (or made, with create) when missing;
 * a use taken. *slot gets the slot, or -1 for a handle the caller closes.
 * Null when there is none (create false) or on failure (reported). */
HANDLE kiv_hl_eventget(uint32_t ident, bool create, int *slot)
{
    *slot = -1;
    AcquireSRWLockExclusive(&kiv_hl_cachelock);
    for (uint32_t i = 0; i < KIV_HL_EVENTS; i++) {
        kiv_hlevent &e = kiv_hl_events[i];
        if (e.handle && e.ident == ident) {
            e.uses++;
            *slot = (int)i;
            HANDLE h = e.handle;
            ReleaseSRWLockExclusive(&kiv_hl_cachelock);
            return h;
        }
    }
    ReleaseSRWLockExclusive(&kiv_hl_cachelock);

    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_HLOCK, KIV_SUB_EVENT, ident, 0, 0, 0, name);
    HANDLE h = kiv_sys.OpenEventA(KIV_OPEN_EVENT, FALSE, name);
    /* Made by whoever sleeps first; another account's event is opened with
     * the rights the access list grants, so a lost race opens it again. */
    if (!h && create) {
        h = kiv_sys.CreateEventA(kiv_base_sec ? kiv_base_sec->attrs : nullptr, FALSE, FALSE, name);
        if (!h && GetLastError() == ERROR_ACCESS_DENIED)
            h = kiv_sys.OpenEventA(KIV_OPEN_EVENT, FALSE, name);
    }
    if (!h) {
        DWORD err = GetLastError();
        if (create)
            kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_hl_pid(), "CreateEvent", (int)err, 781);
        return nullptr;
    }
    AcquireSRWLockExclusive(&kiv_hl_cachelock);
    for (uint32_t n = 0; n < KIV_HL_EVENTS; n++) {
        uint32_t i = (kiv_hl_next + n) % KIV_HL_EVENTS;
        kiv_hlevent &e = kiv_hl_events[i];
        if (e.handle && e.uses)
            continue;
        if (e.handle)
            kiv_sys.CloseHandle(e.handle); /* the event of another object, unused here now */
        e.ident = ident;
        e.handle = h;
        e.uses = 1;
        *slot = (int)i;
        kiv_hl_next = i + 1;
        break;
    }
    ReleaseSRWLockExclusive(&kiv_hl_cachelock);
    return h;
}

void kiv_hl_eventput(HANDLE h, int slot)
{
    if (slot < 0) {
        if (h)
            kiv_sys.CloseHandle(h);
        return;
    }
    AcquireSRWLockExclusive(&kiv_hl_cachelock);
    if (kiv_hl_events[slot].uses)
        kiv_hl_events[slot].uses--;
    ReleaseSRWLockExclusive(&kiv_hl_cachelock);
}

/* Whether the thread tid lives and belongs to a process whose start time
 * folds to stamp. *kept: a handle of that thread the caller keeps across
 * its checks of the same holder (the thread's id cannot be used again
 * while it is open). Unknown answers count as living: a holder is taken
 * for dead only on proof. */
bool kiv_hl_lives(uint32_t tid, uint32_t stamp, HANDLE *kept)
{
    HANDLE t = *kept;
    if (!t) {
        t = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, tid);
        if (!t)
            return GetLastError() != ERROR_INVALID_PARAMETER; /* no thread has the id */
        DWORD pid = GetProcessIdOfThread(t);
        HANDLE p = pid ? kiv_sys.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : nullptr;
        FILETIME created, exited, kernel, user;
        bool same = true;
        if (p && kiv_sys.GetProcessTimes(p, &created, &exited, &kernel, &user))
            same = kiv_hl_fold(created) == stamp;
        if (p)
            kiv_sys.CloseHandle(p);
        if (!same) {
            kiv_sys.CloseHandle(t); /* the id is a later thread's */
            return false;
        }
        *kept = t;
    }
    return kiv_sys.WaitForSingleObject(t, 0) == WAIT_TIMEOUT;
}

/* The lock's name in messages, from its ident (kiv_hlock_ident): exact
 * for the identifiers below 2^28, which are issued in order from 1. */
void kiv_hl_name(uint32_t ident, char *buf, size_t n)
{
    uint32_t type = ident >> 28, id = ident & 0x0fffffffu;
    const char *family = type == KIV_OBJ_MSG ? "queue" : type == KIV_OBJ_SEM ? "set" : nullptr;
    if (family)
        std::snprintf(buf, n, "lock of %s %u", family, id);
    else
        std::snprintf(buf, n, "header lock %x", ident);
}

/* The sleeping part of a take (the fast tries failed). */
int kiv_hl_sleep(kiv_hlock *l, int *abandoned)
{
    int slot, rc = -1;
    HANDLE ev = kiv_hl_eventget(l->ident, true, &slot);
    if (!ev)
        return -1;
    HANDLE kept = nullptr;
    LONG64 keptfor = 0;
    DWORD start = GetTickCount();
    volatile LONG *count = reinterpret_cast<volatile LONG *>(&l->sleepers);
    for (;;) {
        InterlockedIncrement(count);
        if (kiv_hl_tryfree(l)) {
            InterlockedDecrement(count);
            rc = 0;
            break;
        }
        InterlockedIncrement(&kiv_lock_hstats.sleeps);
        DWORD w = kiv_sys.WaitForSingleObject(ev, KIV_HL_SLICE);
        InterlockedDecrement(count);
        if (w == WAIT_OBJECT_0)
            continue;
        if (w != WAIT_TIMEOUT) {
            DWORD err = GetLastError();
            kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_hl_pid(), "WaitForSingleObject", (int)err, 782);
            break;
        }
        LONG64 seen = kiv_hl_read(l);
        if ((uint32_t)seen == 0) {
            /* A wake-up set just as the slice ran out is no loss. */
            if (kiv_sys.WaitForSingleObject(ev, 0) != WAIT_OBJECT_0)
                InterlockedIncrement(&kiv_lock_hstats.missed);
            continue;
        }
        if (seen != keptfor && kept) {
            kiv_sys.CloseHandle(kept);
            kept = nullptr;
        }
        keptfor = seen;
        if (!kiv_hl_lives((uint32_t)seen, (uint32_t)(seen >> 32), &kept)) {
            if (kiv_hl_swap(l, seen)) {
                *abandoned = 1;
                rc = 0;
                break;
            }
            continue; /* another sleeper took it over, or it was freed */
        }
        if (GetTickCount() - start >= kiv_lock_ownbound()) {
            char what[48];
            kiv_hl_name(l->ident, what, sizeof what);
            kiv_lock_stallreport(what, l->holder_pid);
            rc = KIV_LOCK_HTIMEDOUT;
            break;
        }
    }
    if (kept)
        kiv_sys.CloseHandle(kept);
    kiv_hl_eventput(ev, slot);
    return rc;
}

} // namespace

kiv_lock_hcounts kiv_lock_hstats;

uint32_t kiv_lock_hstamp(void)
{
    static volatile LONG stamp, known;
    if (!known) {
        FILETIME created, exited, kernel, user;
        if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
            created = {};
        InterlockedExchange(&stamp, (LONG)kiv_hl_fold(created));
        InterlockedExchange(&known, 1);
    }
    return (uint32_t)stamp;
}

int kiv_lock_hinit(kiv_hlock *l, uint32_t ident)
{
    kiv_emu_fill(l, 0, sizeof *l);
    l->ident = ident;
    return 0;
}

int kiv_lock_htake(kiv_hlock *l, int *abandoned, bool wait)
{
    int own = 0;
    if (!abandoned)
        abandoned = &own;
    *abandoned = 0;
    if (!l)
        return -1;
    if (kiv_hl_tryfree(l))
        return 0;
    if (kiv_hl_read(l) == kiv_hl_pair(GetCurrentThreadId(), kiv_lock_hstamp())) {
        kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)kiv_hl_pid(), (int)GetCurrentThreadId(), "kiv_lock_htake", 784,
                          (int)l->ident, "header lock taken again by its holder");
        return -1;
    }
    for (int i = 0; i < KIV_HL_SPINS; i++) {
        _mm_pause();
        if (l->holder == 0 && kiv_hl_tryfree(l))
            return 0;
    }
    LARGE_INTEGER f, t0, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    const LONGLONG bound = f.QuadPart * KIV_HL_SPIN_US / 1000000;
    for (int i = 0; i < KIV_HL_YIELDS; i++) {
        SwitchToThread();
        if (l->holder == 0 && kiv_hl_tryfree(l))
            return 0;
        QueryPerformanceCounter(&t);
        if (t.QuadPart - t0.QuadPart >= bound)
            break;
    }
    if (wait)
        return kiv_hl_sleep(l, abandoned);
    /* A try looks at the holder once: one that ended is taken over. */
    LONG64 seen = kiv_hl_read(l);
    if ((uint32_t)seen == 0)
        return kiv_hl_tryfree(l) ? 0 : 1;
    HANDLE kept = nullptr;
    bool lives = kiv_hl_lives((uint32_t)seen, (uint32_t)(seen >> 32), &kept);
    if (kept)
        kiv_sys.CloseHandle(kept);
    if (lives || !kiv_hl_swap(l, seen))
        return 1;
    *abandoned = 1;
    return 0;
}

int kiv_lock_hrelease(kiv_hlock *l)
{
    if (!l || l->holder != GetCurrentThreadId())
        return -1;
    /* The exchange is a full barrier: the count is read after the holder
     * is seen free by every taker. */
    InterlockedExchange(reinterpret_cast<volatile LONG *>(&l->holder), 0);
    kiv_base_fault(KIV_FP_HLOCK_FREED);
    if (*static_cast<volatile uint32_t *>(&l->sleepers) == 0)
        return 0;
    kiv_base_fault(KIV_FP_HLOCK_UNWOKEN);
    /* Every sleeper opened the event before it raised the word: none
     * found means none sleeps. */
    int slot;
    HANDLE ev = kiv_hl_eventget(l->ident, false, &slot);
    if (ev) {
        kiv_sys.SetEvent(ev);
        kiv_hl_eventput(ev, slot);
    }
    return 0;
}

bool kiv_lock_hholderlives(const kiv_hlock *l)
{
    LONG64 seen = kiv_hl_read(l);
    if ((uint32_t)seen == 0)
        return false;
    HANDLE kept = nullptr;
    bool lives = kiv_hl_lives((uint32_t)seen, (uint32_t)(seen >> 32), &kept);
    if (kept)
        kiv_sys.CloseHandle(kept);
    return lives;
}

void kiv_lock_hterm(void)
{
    AcquireSRWLockExclusive(&kiv_hl_cachelock);
    for (kiv_hlevent &e : kiv_hl_events) {
        if (e.handle && !e.uses) {
            kiv_sys.CloseHandle(e.handle);
            e = {};
        }
    }
    ReleaseSRWLockExclusive(&kiv_hl_cachelock);
}

int kiv_emu_mtxlock(kiv_hlock *l) { return kiv_lock_htake(l, nullptr, true) == 0 ? 0 : -1; }
int kiv_emu_mtxunlock(kiv_hlock *l) { return kiv_lock_hrelease(l); }
int kiv_lock_mtxlockab(kiv_hlock *l, int *abandoned)
{
    int rc = kiv_lock_htake(l, abandoned, true);
    return rc == 0 ? 0 : rc == KIV_LOCK_HTIMEDOUT ? KIV_LOCK_HTIMEDOUT : -1;
}
int kiv_lock_mtxtryab(kiv_hlock *l, int *abandoned) { return kiv_lock_htake(l, abandoned, false); }
