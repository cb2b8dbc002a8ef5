/*
 * Locking a set, and what a holder that ended with the lock held leaves:
 * the Windows counts read without changing them, and the wake-up of every
 * waiter of a set that is marked removed.
 *
 * What callers see: kiv_sem_lockset returns with the set lock held; a
 * set found broken after an abandoned lock comes back marked removed, so
 * that the caller fails as on a removed set instead of following it.
 *
 * How it works: the set's rules (base/check.h) decide, against the members'
 * Windows counts as far as they can be read; a set that breaks one is
 * marked removed and its waiters woken.
 *
 * Locking: the caller holds the table lock where its call does; the set
 * lock is taken here.
 */
#include "diag/diag.h"
#include "base/check.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "lock/lock.h"
#include "sem/internal.h"
#include "sem/sem.h"

/* Location of the set repair's report. */
enum { KIV_LOC_SETREMOVED = 77 };

/* The query right (SEMAPHORE_QUERY_STATE, which the headers leave out) is
 * among the rights the objects grant to every account. */
constexpr DWORD KIV_SEM_QUERY = 0x0001;
typedef LONG(WINAPI *kiv_sem_ntquery)(HANDLE, int, void *, ULONG, ULONG *);
struct kiv_sem_basicinfo {
    LONG current, maximum;
};

int64_t kiv_sem_count(int id, uint32_t member)
{
    static kiv_sem_ntquery query =
        reinterpret_cast<kiv_sem_ntquery>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySemaphore"));
    if (!query)
        return -1;
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_SEM, KIV_SUB_MEMBER, (uint32_t)id, member, 0, 0, name);
    HANDLE h = kiv_sys.OpenSemaphoreA(KIV_SEM_QUERY | SYNCHRONIZE, FALSE, name);
    if (!h)
        return -2;
    kiv_sem_basicinfo info = {};
    LONG st = query(h, 0 /* SemaphoreBasicInformation */, &info, sizeof info, nullptr);
    kiv_sys.CloseHandle(h);
    return st == 0 ? info.current : -1;
}

void kiv_sem_wakeall(kiv_semcache *c, kiv_semcent *ent)
{
    ent->view->flags |= KIV_SEMSET_REMOVED;
    for (uint32_t i = 0; i < ent->nsems; i++) {
        kiv_semrec *r = kiv_sem_record(ent, (int)i);
        if (r)
            kiv_emu_sem_adjust(ent->member[i].handle, (int)c->semvmx - (int)r->semval);
    }
    kiv_sem_wake(ent, ~0u);
}

/* Members whose Windows counts the repair reads: the rest are checked on
 * their own words (a set's members are few in practice). */
constexpr uint32_t KIV_SEM_COUNTED = 64;

int kiv_sem_lockset(kiv_semcache *c, kiv_semcent *ent, bool trylock)
{
    int abandoned = 0;
    int got = trylock ? kiv_lock_mtxtryab(&ent->view->lock, &abandoned) : kiv_lock_mtxlockab(&ent->view->lock, &abandoned);
    if (got != 0)
        return got;
    if (!abandoned || (ent->view->flags & KIV_SEMSET_REMOVED))
        return 0;
    /* The values against the Windows counts, as far as they can be read:
     * a member whose count is unknown is checked on its own words only. */
    int64_t counts[KIV_SEM_COUNTED];
    uint32_t n = ent->nsems < KIV_SEM_COUNTED ? ent->nsems : KIV_SEM_COUNTED;
    for (uint32_t i = 0; i < n; i++)
        counts[i] = kiv_sem_count(ent->id, i);
    kiv_chk chk = {nullptr, nullptr, 0};
    uint32_t size = kiv_semset_size(ent->nsems);
    kiv_sem_setcheck(ent->id, reinterpret_cast<const uint8_t *>(ent->view), size, size, c->semmsl, c->semvmx, counts,
                     n, &chk);
    if (chk.faults == 0 && ent->view->ds.sem_nsems == ent->nsems)
        return 0;
    kiv_ipc_enter(&ent->view->lock, nullptr);
    kiv_sem_wakeall(c, ent);
    kiv_emu_libcallleave();
    kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)GetCurrentProcessId(), (int)GetCurrentThreadId(), "kiv_sem_lockset",
                      KIV_LOC_SETREMOVED, ent->id, "set removed after an abandoned lock");
    return 0;
}
