/*
 * semop: one operation on one member of a set.
 *
 * What callers see: kiv_emu_semop(err, semid, sops, 1) with sem_op > 0 adds
 * to the value (ERANGE past semvmx) and lets as many waiters through; with
 * sem_op -1 it takes one unit, waiting while the value is 0 (EAGAIN at once
 * with IPC_NOWAIT). A wait ends early with EINTR when a signal is taken, and
 * with EIDRM when the set is removed. SEM_UNDO records the opposite change,
 * which library end applies. Exactly one operation per call; sem_op 0 and
 * below -1 are refused. *err is cleared once the signal check has passed.
 *
 * How it works: the member's Windows semaphore does the waiting and waking
 * and its count mirrors semval. A post releases it by sem_op under the set
 * lock; a waiter raises semncnt, lets go of the set lock and waits for one
 * count through the interruptible wait, then takes the set lock again to
 * lower semncnt and, having taken a count, semval. IPC_RMID raises every
 * count to semvmx, which wakes every waiter into the removed exit.
 *
 * Locking: the set lock guards the set storage and is never held during the
 * wait; the table lock is not taken. The cache lock is taken only inside the
 * cache's open and release, never while the set lock is held. The cache
 * reference keeps the entry's handles open through the wait. semncnt and
 * the final bookkeeping change inside the in-flight count.
 */
#include "diag/diag.h"
#include "frame/consts.h"
#include "frame/frame.h"
#include "lock/lock.h"
#include "sem/internal.h"
#include "sem/sem.h"
#include "signal/signal.h"
#include "kivwinntlib.h"

extern "C" int kiv_emu_semop(int *err, int semid, kiv_sembuf *sops, int nsops)
{
    int own = 0, *out = err ? err : &own;
    int rc = -1, e = 0, details, slot = -1, fired = 0, w;
    kiv_semcent *ent = nullptr;
    kiv_semrec *r;
    HANDLE h;
    /* A null sops is refused below; the request line shows zeros for it. */
    kiv_sembuf op = sops ? *sops : kiv_sembuf{0, 0, 0};

    kiv_emu_trace("semop       request  err-adr:%p id:%02d sem_num:%02d sem_op:%02d sem_flg:%04x num:%02d\n",
                  (void *)err, semid, (int)op.sem_num, (int)op.sem_op, (int)op.sem_flg, nsops);
    kiv_semcache *c = kiv_sem_use();
    if (kiv_emu_libsvrcheck() != 0) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        e = KIV_EINVAL;
        details = 633;
        goto done;
    }
    if (kiv_emu_sig_wait(1, nullptr, &fired, 0, nullptr) == 1) {
        e = KIV_EINTR;
        details = 640;
        goto done;
    }
    *out = 0;
    if (!sops) {
        e = KIV_EFAULT;
        details = 644;
        goto done;
    }
    if (nsops != 1) {
        e = KIV_EINVAL;
        details = 647;
        goto done;
    }
    if (op.sem_op == 0) {
        e = KIV_EINVAL;
        details = 653;
        goto done;
    }
    if (op.sem_op < -1) {
        e = KIV_EINVAL;
        details = 657;
        goto done;
    }
    if (!c || kiv_emu_sem_semaphore_open(semid, &slot) != 0) {
        e = KIV_EINVAL;
        details = 664;
        goto done;
    }
    ent = kiv_sem_entry(c, slot);
    if (kiv_emu_mtxlock(&ent->view->lock) != 0) {
        e = KIV_EINVAL;
        details = 673;
        goto release;
    }
    if (ent->view->flags & KIV_SEMSET_REMOVED) {
        e = KIV_EIDRM;
        details = 681;
        goto unlock;
    }
    if (!(ent->view->flags & KIV_SEMSET_READY)) {
        e = KIV_EINVAL;
        details = 689;
        goto unlock;
    }
    r = kiv_sem_record(ent, op.sem_num);
    if (!r) {
        e = KIV_EINVAL;
        details = 697;
        goto unlock;
    }
    h = ent->member[op.sem_num].handle;

    if (op.sem_op > 0) {
        if ((uint32_t)r->semval + (uint32_t)op.sem_op > c->semvmx) {
            kiv_emu_erroutput(KIV_MSG_LIMIT, "semvmx");
            e = KIV_ERANGE;
            details = 709;
            goto unlock;
        }
        kiv_emu_sem_enter(&ent->view->lock, nullptr);
        kiv_emu_sem_adjust(h, op.sem_op);
    } else {
        kiv_emu_sem_enter(&ent->view->lock, nullptr);
        r->semncnt++;
        kiv_emu_libcallleave();
        kiv_emu_mtxunlock(&ent->view->lock);

        w = kiv_emu_sig_wait((op.sem_flg & KIV_IPC_NOWAIT) ? 1 : 0, nullptr, &fired, 1, &h);

        if (kiv_emu_mtxlock(&ent->view->lock) != 0) {
            /* semncnt cannot be lowered without the lock; a count taken is
             * given back rather than lost. */
            if (w == 0 && fired)
                kiv_emu_sem_adjust(h, 1);
            e = KIV_EINVAL;
            details = 729;
            goto release;
        }
        kiv_emu_sem_enter(&ent->view->lock, nullptr);
        r->semncnt--;
        if (w == 0 && !fired) {
            e = KIV_EAGAIN;
            details = 733;
        } else if (w == 1) {
            e = KIV_EINTR;
            details = 741;
        } else if (w != 0) {
            e = KIV_EINVAL;
            details = 749;
        } else if (ent->view->flags & KIV_SEMSET_REMOVED) {
            /* Woken by IPC_RMID: the count it took stays taken. */
            e = KIV_EIDRM;
            details = 757;
        }
        if (e) {
            kiv_emu_libcallleave();
            goto unlock;
        }
    }
    /* Inside the in-flight count from here to its leave. */
    if (op.sem_flg & KIV_SEM_UNDO)
        ent->member[op.sem_num].undo -= op.sem_op;
    r->semval = (uint16_t)(r->semval + op.sem_op);
    r->sempid = (int32_t)kiv_emu_sec->pid;
    ent->view->ds.sem_otime = kiv_emu_sem_now();
    kiv_emu_libcallleave();
    rc = 0;
    details = 776;
unlock:
    kiv_emu_mtxunlock(&ent->view->lock);
release:
    kiv_emu_sem_semaphore_release(slot);
done:
    if (e)
        *out = e;
    kiv_emu_trace("semop       reply    rc:%02d errno:%02d details:%05d\n", rc, e, details);
    kiv_sem_unuse();
    return rc;
}
