/*
 * semop in full mode: several operations at once, waits for zero, takes of
 * more than one unit.
 *
 * What callers see: kiv_emu_semop(err, semid, sops, nsops) with 1 to semopm
 * operations applies all of them, in order, as one step, or none: a value
 * that would go below 0, or a wait for zero on a value that is not 0, makes
 * the call wait with nothing applied (EAGAIN at once when that operation
 * carries IPC_NOWAIT) and try the whole array again each time a member it
 * names changes. ERANGE when a value would pass semvmx, EFBIG for a sem_num
 * outside the set, EIDRM when the set is removed during the wait, EINTR
 * when a signal is taken, EINVAL and message 9903 when the server ends
 * during the wait. SEM_UNDO records the opposite of each operation
 * that carries it. A single take of one or a single post keeps the path of
 * semop.cpp, which these operations work with.
 *
 * How it works: each member's Windows semaphore counts its value, and every
 * rise of a value happens under the set lock, so under that lock a count
 * can only fall (lock-free takes). The array is first reduced to one plan
 * per member: the deepest fall of its running sum (what must be taken
 * before anything is given), its net change, its highest rise, and whether
 * its waits for zero all come where the running sum is lowest, which is
 * the only place the value can be 0 while no earlier step went below 0.
 * Under the set lock the plan takes its counts without waiting; a wait for
 * zero then asks the semaphore for one more count, which must not be there.
 * When a count is missing everything taken goes back and the call sleeps;
 * otherwise each member gets back what it took plus its net change, semval
 * following the count as in semop.cpp (a rise to semval first, a fall to
 * the count first). Sleepers take an entry of the set's waiter table
 * (shared.h), raise semncnt or semzcnt of the member they stopped on, and
 * wait for their thread's wake event, which every change of a named member
 * sets under the set lock. A lock-free take that lowers a value while
 * threads wait for zero takes the lock afterwards to wake them. With no free
 * entry a sleeper polls the set every few milliseconds instead.
 *
 * Locking: the set lock around each try and each change of the waiter
 * table, never during the sleep; shared changes inside the in-flight count.
 * The cache reference keeps the entry's handles open through the sleep.
 */
#include <cstring>

#include "diag/diag.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "lock/lock.h"
#include "sem/internal.h"
#include "sem/sem.h"
#include "ipc/ipc.h"
#include "signal/signal.h"

namespace {

/* A sleeper without a waiter entry looks at the set again this often. */
constexpr DWORD KIV_SEM_POLLMS = 5;
/* The most operations one call takes: the semopm setting's upper bound. */
constexpr int KIV_SEM_OPSMAX = 1024;

/* What the array does to one member. */
struct kiv_semplan {
    int32_t num;    /* the member */
    int32_t take;   /* counts needed before anything is given: minus the lowest running sum */
    int32_t net;    /* the change once every operation applied */
    int32_t rise;   /* the highest running sum */
    int32_t zlow;   /* lowest and highest running sum at a wait for zero */
    int32_t zhigh;
    uint8_t zero;   /* it has a wait for zero */
    uint8_t nowait; /* one of its operations carries IPC_NOWAIT */
};

enum { KIV_TRY_DONE = 0, KIV_TRY_BLOCK = 1 };

/* One plan per member, in the order the members first appear. */
int kiv_sem_plan(const kiv_sembuf *sops, int nsops, kiv_semplan *plan)
{
    int n = 0;
    for (int i = 0; i < nsops; i++) {
        int k = 0;
        while (k < n && plan[k].num != sops[i].sem_num)
            k++;
        if (k == n) {
            std::memset(&plan[n], 0, sizeof plan[n]);
            plan[n++].num = sops[i].sem_num;
        }
        kiv_semplan &p = plan[k];
        int32_t sum = p.net + sops[i].sem_op;
        p.net = sum;
        if (-sum > p.take)
            p.take = -sum;
        if (sum > p.rise)
            p.rise = sum;
        if (sops[i].sem_op == 0) {
            p.zlow = p.zero ? (sum < p.zlow ? sum : p.zlow) : sum;
            p.zhigh = p.zero ? (sum > p.zhigh ? sum : p.zhigh) : sum;
            p.zero = 1;
        }
        if (sops[i].sem_flg & KIV_IPC_NOWAIT)
            p.nowait = 1;
    }
    return n;
}

/* Gives back the counts the first n plans took. */
void kiv_sem_giveback(kiv_semcent *ent, const kiv_semplan *plan, int n)
{
    for (int k = 0; k < n; k++)
        if (plan[k].take > 0)
            kiv_emu_sem_adjust(ent->member[plan[k].num].handle, plan[k].take);
}

/*
 * One try of the whole array. Caller holds the set lock and the in-flight
 * count, and has checked every member number. KIV_TRY_DONE with *e 0
 * (applied) or an errno value (nothing applied); KIV_TRY_BLOCK with the
 * plan that stopped it in *stop and the count it waits on in *kind.
 */
int kiv_sem_try(kiv_semcache *c, kiv_semcent *ent, const kiv_sembuf *sops, int nsops, kiv_semplan *plan,
                int nplan, int *stop, uint32_t *kind, int *e, int *details)
{
    uint32_t flags = ent->view->flags;
    *e = 0;
    if (flags & KIV_SEMSET_REMOVED) {
        *e = KIV_EIDRM;
        *details = 809;
        return KIV_TRY_DONE;
    }
    if (!(flags & KIV_SEMSET_READY)) {
        *e = KIV_EINVAL;
        *details = 811;
        return KIV_TRY_DONE;
    }
    /* semval is never below the count, so a rise that fits semval fits. */
    for (int k = 0; k < nplan; k++) {
        kiv_semrec *r = kiv_sem_record(ent, plan[k].num);
        if ((int64_t)r->semval + plan[k].rise > (int64_t)c->semvmx) {
            kiv_emu_erroutput(KIV_MSG_LIMIT, "semvmx");
            *e = KIV_ERANGE;
            *details = 813;
            return KIV_TRY_DONE;
        }
    }
    for (int k = 0; k < nplan; k++) {
        HANDLE h = ent->member[plan[k].num].handle;
        int applied = 0;
        if (plan[k].take > 0)
            kiv_sem_adjust(h, -plan[k].take, &applied);
        if (applied != -plan[k].take) {
            if (applied)
                kiv_emu_sem_adjust(h, -applied);
            kiv_sem_giveback(ent, plan, k);
            *stop = k;
            *kind = KIV_SEMW_NCNT;
            return KIV_TRY_BLOCK;
        }
        /* Zero where the running sum is lowest, and nowhere else: every
         * count the value had is taken now, so one more must not be there. */
        if (plan[k].zero) {
            bool nonzero = plan[k].zlow != -plan[k].take || plan[k].zhigh != -plan[k].take;
            if (!nonzero && kiv_sys.WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
                kiv_emu_sem_adjust(h, 1);
                nonzero = true;
            }
            if (nonzero) {
                kiv_sem_giveback(ent, plan, k + 1);
                *stop = k;
                *kind = KIV_SEMW_ZCNT;
                return KIV_TRY_BLOCK;
            }
        }
    }
    /* Everything is there: each member gets back what it took and its net
     * change, semval moving as a post's or a take's does. The undo of the
     * posts is recorded before anything moves and that of the takes after,
     * as semop.cpp does for one operation: a process killed in between
     * loses units at worst and never gives one twice. */
    for (int i = 0; i < nsops; i++)
        if ((sops[i].sem_flg & KIV_SEM_UNDO) && sops[i].sem_op > 0)
            InterlockedExchangeAdd(kiv_sem_undoword(ent, sops[i].sem_num), -sops[i].sem_op);
    uint32_t mask = 0;
    for (int k = 0; k < nplan; k++) {
        kiv_semrec *r = kiv_sem_record(ent, plan[k].num);
        HANDLE h = ent->member[plan[k].num].handle;
        int32_t back = plan[k].take + plan[k].net;
        if (plan[k].net > 0)
            kiv_sem_add16(&r->semval, plan[k].net);
        if (back > 0)
            kiv_emu_sem_adjust(h, back);
        if (plan[k].net < 0)
            kiv_sem_add16(&r->semval, plan[k].net);
        *reinterpret_cast<volatile int32_t *>(&r->sempid) = (int32_t)kiv_base_sec->pid;
        if (plan[k].net != 0)
            mask |= kiv_sem_bit((uint32_t)plan[k].num);
    }
    for (int i = 0; i < nsops; i++)
        if ((sops[i].sem_flg & KIV_SEM_UNDO) && sops[i].sem_op < 0)
            InterlockedExchangeAdd(kiv_sem_undoword(ent, sops[i].sem_num), -sops[i].sem_op);
    ent->view->ds.sem_otime = kiv_ipc_now();
    if (mask)
        kiv_sem_wake(ent, mask);
    *details = 821;
    return KIV_TRY_DONE;
}

/* Frees a waiter entry and lowers the count it raised. Under the set lock
 * and the in-flight count. */
void kiv_sem_dropsleeper(kiv_semcent *ent, kiv_semwaittbl *t, kiv_waiter *w)
{
    kiv_semrec *r = kiv_sem_record(ent, (int)w->length);
    if (r)
        kiv_sem_add16(w->kind == KIV_SEMW_ZCNT ? &r->semzcnt : &r->semncnt, -1);
    std::memset(w, 0, sizeof *w);
    t->used--;
}

/* Takes a free waiter entry for the calling thread, raising the count of
 * the member it stopped on; 0 when the table is full (the caller polls).
 * Under the set lock and the in-flight count. */
uint32_t kiv_sem_sleep(kiv_semcent *ent, uint32_t mask, uint32_t kind, int num)
{
    kiv_semwaittbl *t = kiv_sem_waittbl(ent);
    kiv_semrec *r = kiv_sem_record(ent, num);
    for (uint32_t i = 0; t && i < KIV_SEMSET_WAITERS; i++) {
        kiv_waiter *w = kiv_sem_waitent(t, i);
        if (w->pid != 0)
            continue;
        if (kiv_emu_inswaitprep(w, kind, mask, (uint32_t)num) != 0) {
            std::memset(w, 0, sizeof *w);
            return 0;
        }
        t->used++;
        kiv_sem_add16(kind == KIV_SEMW_ZCNT ? &r->semzcnt : &r->semncnt, 1);
        return i + 1;
    }
    return 0;
}

/* Frees entry slot (from kiv_sem_sleep) if it is still the calling
 * thread's, lowering its count. Under the set lock and the in-flight count. */
void kiv_sem_unsleep(kiv_semcent *ent, uint32_t slot)
{
    kiv_semwaittbl *t = kiv_sem_waittbl(ent);
    kiv_waiter *w = t ? kiv_sem_waitent(t, slot - 1) : nullptr;
    if (!w || w->pid != kiv_base_sec->pid || w->tid != GetCurrentThreadId())
        return;
    kiv_sem_dropsleeper(ent, t, w);
}

} // namespace

kiv_semwaittbl *kiv_sem_waittbl(kiv_semcent *e)
{
    if (!e || !e->view || !(e->flags & KIV_SCE_FULL))
        return nullptr;
    kiv_semwaittbl *t = kiv_semwaittbl_of(e->view, e->nsems);
    return t->count == KIV_SEMSET_WAITERS ? t : nullptr;
}

kiv_waiter *kiv_sem_waitent(kiv_semwaittbl *t, uint32_t i) { return t ? kiv_semwait_at(t, i) : nullptr; }

void kiv_sem_wake(kiv_semcent *e, uint32_t mask)
{
    kiv_semwaittbl *t = kiv_sem_waittbl(e);
    if (!t || t->used == 0)
        return;
    for (uint32_t i = 0; i < KIV_SEMSET_WAITERS; i++) {
        kiv_waiter *w = kiv_sem_waitent(t, i);
        if (w->pid == 0 || (w->flags & KIV_WT_WOKEN) || !(w->tag & mask))
            continue;
        if (kiv_emu_inspost(w) == 0) {
            w->flags |= KIV_WT_WOKEN;
            continue;
        }
        /* Its thread is gone (its event with it): the entry and the count
         * it raised go. */
        kiv_sem_dropsleeper(e, t, w);
    }
}

void kiv_sem_wakelocked(kiv_semcache *c, kiv_semcent *e, uint32_t mask)
{
    if (kiv_sem_lockset(c, e) != 0)
        return;
    kiv_ipc_enter(&e->view->lock, nullptr);
    kiv_sem_wake(e, mask);
    kiv_emu_libcallleave();
    kiv_emu_mtxunlock(&e->view->lock);
}

int kiv_sem_multi(kiv_semcache *c, int semid, const kiv_sembuf *sops, int nsops, int *details)
{
    int e = 0, slot = -1, nplan;
    kiv_semcent *ent;
    uint32_t mask = 0;
    bool alter = false;
    kiv_semplan plan[KIV_SEM_OPSMAX];

    if (nsops < 1) {
        *details = 803;
        return KIV_EINVAL;
    }
    if ((uint32_t)nsops > kiv_frame_proc->semopm || nsops > KIV_SEM_OPSMAX) {
        kiv_emu_erroutput(KIV_MSG_LIMIT, "semopm");
        *details = 801;
        return KIV_E2BIG;
    }
    if (!c || kiv_emu_sem_semaphore_open(semid, &slot) != 0) {
        *details = 805;
        return KIV_EINVAL;
    }
    ent = kiv_sem_entry(c, slot);
    for (int i = 0; i < nsops; i++) {
        if (sops[i].sem_num < 0 || (uint32_t)sops[i].sem_num >= ent->nsems || !kiv_sem_record(ent, sops[i].sem_num)) {
            e = KIV_EFBIG;
            *details = 807;
            goto release;
        }
        mask |= kiv_sem_bit((uint32_t)sops[i].sem_num);
        alter = alter || sops[i].sem_op != 0;
    }
    /* An array that changes a value alters the set; one of waits for zero
     * only reads it. */
    if (kiv_ipc_access(&ent->view->ds.sem_perm, alter ? KIV_IPC_WANTWRITE : KIV_IPC_WANTREAD) != 0) {
        e = KIV_EACCES;
        *details = 808;
        goto release;
    }
    nplan = kiv_sem_plan(sops, nsops, plan);

    for (;;) {
        int stop = 0, fired = 0, w;
        uint32_t kind = 0, sleeper = 0;
        HANDLE ev = nullptr;
        if (int got = kiv_sem_lockset(c, ent); got != 0) {
            e = got == KIV_LOCK_HTIMEDOUT ? KIV_EAGAIN : KIV_EINVAL;
            *details = 823;
            break;
        }
        kiv_ipc_enter(&ent->view->lock, nullptr);
        int t = kiv_sem_try(c, ent, sops, nsops, plan, nplan, &stop, &kind, &e, details);
        if (t == KIV_TRY_BLOCK && !plan[stop].nowait) {
            sleeper = kiv_sem_sleep(ent, mask, kind, plan[stop].num);
            if (sleeper)
                ev = (HANDLE)(uintptr_t)kiv_sem_waitent(kiv_sem_waittbl(ent), sleeper - 1)->event;
        }
        kiv_emu_libcallleave();
        kiv_emu_mtxunlock(&ent->view->lock);
        if (t == KIV_TRY_DONE)
            break;
        if (plan[stop].nowait) {
            e = KIV_EAGAIN;
            *details = 815;
            break;
        }
        /* The wake event first, then the server's end: nobody is left to
         * change the set once the server has gone. A sleeper without an
         * entry looks again after a pause. */
        HANDLE wait_on[2] = {ev, kiv_frame_chanserver()};
        int which = 0, first = ev ? 0 : 1, count = (ev ? 1 : 0) + (wait_on[1] ? 1 : 0);
        if (!ev)
            Sleep(KIV_SEM_POLLMS);
        w = kiv_emu_sig_wait(ev ? 0 : 1, nullptr, &fired, count, wait_on + first, &which);
        if (w == 0 && which == (ev ? 2 : 1) && wait_on[1])
            w = KIV_SIGWAIT_SRVGONE;
        if (sleeper) {
            /* The entry goes whether or not it was woken; a wake that came
             * after the try below would find nothing to set. */
            if (kiv_sem_lockset(c, ent) == 0) {
                kiv_ipc_enter(&ent->view->lock, nullptr);
                kiv_sem_unsleep(ent, sleeper);
                kiv_emu_libcallleave();
                kiv_emu_mtxunlock(&ent->view->lock);
            }
            kiv_sys.CloseHandle(ev);
        }
        if (w == 1) {
            e = KIV_EINTR;
            *details = 817;
            break;
        }
        if (w == KIV_SIGWAIT_SRVGONE) {
            kiv_emu_erroutput(KIV_MSG_NOSERVER);
            e = KIV_EINVAL;
            *details = 825;
            break;
        }
        if (w < 0) {
            e = KIV_EINVAL;
            *details = 819;
            break;
        }
    }
release:
    kiv_emu_sem_semaphore_release(slot);
    return e;
}
