/*
 * semop: one operation on one member of a set.
 *
 * What callers see: kiv_emu_semop(err, semid, sops, 1) with sem_op > 0 adds
 * to the value (ERANGE past semvmx) and lets as many waiters through; with
 * sem_op -1 it takes one unit, waiting while the value is 0 (EAGAIN at once
 * with IPC_NOWAIT). A wait ends early with EINTR when a signal is taken, and
 * with EIDRM when the set is removed, and with EINVAL and message 9903 when
 * the server ends (nobody is left to post). SEM_UNDO records the opposite change,
 * which library end applies. In the default mode exactly one operation per call;
 * sem_op 0 and below -1 are refused. In full mode everything else (several
 * operations, waits for zero, larger takes) goes to multi.cpp, and the
 * paths here wake its sleepers: a post under the set lock, a take that
 * finds threads waiting for zero afterwards. *err is cleared once the
 * signal check has passed.
 *
 * How it works: the member's Windows semaphore does the waiting and waking
 * and its count mirrors semval. A post releases it by sem_op under the set
 * lock. A take needs no lock, because the Windows semaphore alone decides
 * who gets a unit: it raises semncnt, waits for one count through the
 * interruptible wait, lowers semval once it has the count and only then
 * semncnt again, all with interlocked operations (every writer of these two
 * words uses them, see kiv_sem_add16). So at every moment the counts a
 * take holds before semval follows are covered by semncnt, and a process
 * that ends anywhere inside a take leaves semval - count <= semncnt.
 * On a set this process has open already, the signal check at entry is
 * also the take's first try for its count: one wait without blocking on
 * the signal semaphores first and the member's semaphore last, so a pending
 * signal still wins and refuses the call before the count is touched; only
 * when no count is there does the take block. When the process's pending
 * word says no signal is posted, a take that may block makes its blocking
 * wait at once, which is then its only wait: a signal posted meanwhile
 * ends it as any signal during the wait does. IPC_RMID sets the removed
 * flag and then raises every count to semvmx, which wakes every waiter into
 * the removed exit.
 *
 * Locking: the set lock guards the set storage against posts, semctl and
 * library end, and is never held during a wait; the table lock is not
 * taken. A take reads the removed and ready flags without it: each is one
 * word, and a removal after the read still wakes the take into EIDRM. A
 * look at a set under its lock (kivemuctl check) therefore no longer stops
 * takes; at rest, semval - count <= semncnt holds as before. The cache lock
 * is taken only inside the cache's lookup, open and release, never while
 * the set lock is held. The cache reference keeps the entry's handles open
 * through the wait. Shared updates run inside the in-flight count.
 */
#include "diag/diag.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "lock/lock.h"
#include "sem/internal.h"
#include "sem/sem.h"
#include "signal/signal.h"
#include "kivwinntlib.h"

/* Whether member num of the entry's set can be operated on (a take or a
 * post, which alter it: full mode asks for write permission): 0, or the
 * errno value with *details. Reads only words that change whole (the flags,
 * each word of the owner and mode) or never (nsems), so a take may ask
 * without the set lock. */
static int kiv_sem_check(kiv_semcent *ent, int num, int *details)
{
    uint32_t flags = *reinterpret_cast<volatile uint32_t *>(&ent->view->flags);
    if (flags & KIV_SEMSET_REMOVED) {
        *details = 681;
        return KIV_EIDRM;
    }
    if (!(flags & KIV_SEMSET_READY)) {
        *details = 689;
        return KIV_EINVAL;
    }
    if (!kiv_sem_record(ent, num)) {
        *details = 697;
        return kiv_frame_full() ? KIV_EFBIG : KIV_EINVAL;
    }
    if (kiv_frame_full() && kiv_ipc_access(&ent->view->ds.sem_perm, KIV_IPC_WANTWRITE) != 0) {
        *details = 699;
        return KIV_EACCES;
    }
    return 0;
}

/* The undo record of an operation, and the bookkeeping of a successful
 * one after semval moved; inside the in-flight count. A post records its
 * undo before it moves the count and a take after it has its count, so
 * that a process killed in between (full mode: the server then applies
 * what it recorded) loses the unit at worst and never gives it twice. sempid and sem_otime are single stores of values
 * that every writer takes from the same clock, so a post and a take that
 * finish together leave the one or the other: the high word of sem_otime
 * is the same for both. */
static void kiv_sem_undorecord(kiv_semcent *ent, const kiv_sembuf &op)
{
    if (op.sem_flg & KIV_SEM_UNDO)
        InterlockedExchangeAdd(kiv_sem_undoword(ent, op.sem_num), -op.sem_op);
}
static void kiv_sem_done(kiv_semcent *ent, kiv_semrec *r, const kiv_sembuf &op)
{
    *reinterpret_cast<volatile int32_t *>(&r->sempid) = (int32_t)kiv_base_sec->pid;
    ent->view->ds.sem_otime = kiv_ipc_now();
}

/* A take counts itself a waiter (1) or no longer (-1). */
static void kiv_sem_waiter(kiv_semrec *r, int delta)
{
    kiv_ipc_enter(nullptr, nullptr);
    kiv_sem_add16(&r->semncnt, delta);
    kiv_emu_libcallleave();
}

/* A post (sem_op above 0) on an open set, under the set lock, which it
 * takes and lets go of. 0 when the count went up, else the errno;
 * *details names the exit either way. */
static int kiv_sem_post(kiv_semcache *c, kiv_semcent *ent, const kiv_sembuf &op, int *details)
{
    int got = kiv_sem_lockset(c, ent);
    if (got != 0) {
        *details = 673;
        return got == KIV_LOCK_HTIMEDOUT ? KIV_EAGAIN : KIV_EINVAL;
    }
    int e = kiv_sem_check(ent, op.sem_num, details);
    if (e)
        goto unlock;
    {
        kiv_semrec *r = kiv_sem_record(ent, op.sem_num);
        HANDLE h = ent->member[op.sem_num].handle;
        if ((uint32_t)r->semval + (uint32_t)op.sem_op > c->semvmx) {
            kiv_emu_erroutput(KIV_MSG_LIMIT, "semvmx");
            e = KIV_ERANGE;
            *details = 709;
            goto unlock;
        }
        kiv_ipc_enter(&ent->view->lock, nullptr);
        /* semval first: a take that gets one of these counts at once lowers
         * semval without the lock, and must not find it below the count.
         * The release cannot fail for want of room, the count being at most
         * semval. */
        kiv_sem_undorecord(ent, op);
        kiv_sem_move(h, &r->semval, op.sem_op);
        kiv_sem_done(ent, r, op);
        kiv_sem_wake(ent, kiv_sem_bit((uint32_t)op.sem_num));
        kiv_emu_libcallleave();
        *details = 776;
    }
unlock:
    kiv_emu_mtxunlock(&ent->view->lock);
    return e;
}

/* A take that must wait: the thread counts in semncnt and h is the
 * member's semaphore. 0 when the wait took a count (the caller goes on to
 * kiv_sem_taken), else the errno, the thread no longer counted. */
static int kiv_sem_wait(kiv_semrec *r, HANDLE h, const kiv_sembuf &op, int *details)
{
    /* The member's semaphore first, then the server's end: nobody is left
     * to post once the server has gone, and a count posted before still
     * counts. */
    HANDLE wait_on[2] = {h, kiv_frame_chanserver()};
    int fired = 0, which = 0;
    int w = kiv_emu_sig_wait((op.sem_flg & KIV_IPC_NOWAIT) ? 1 : 0, nullptr, &fired, wait_on[1] ? 2 : 1, wait_on,
                             &which);
    if (w == 0 && which == 1)
        return 0;
    kiv_sem_waiter(r, -1);
    if (w == 0 && which == 2) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        *details = 745;
        return KIV_EINVAL;
    }
    if (w == 0) {
        *details = 733;
        return KIV_EAGAIN;
    }
    if (w == 1) {
        *details = 741;
        return KIV_EINTR;
    }
    *details = 749;
    return KIV_EINVAL;
}

/* A count was taken from the member's semaphore (in the signal check or
 * by kiv_sem_wait): semval follows it, unless the set was removed. 0 or
 * KIV_EIDRM; *details names the exit. */
static int kiv_sem_taken(kiv_semcache *c, kiv_semcent *ent, kiv_semrec *r, const kiv_sembuf &op, int *details)
{
    int e = 0;
    /* The removal set its flag before it raised the counts, and this count
     * came out of a wait, so a take woken by IPC_RMID sees the flag. The
     * count it took stays taken. semval goes down before semncnt does. */
    kiv_ipc_enter(nullptr, nullptr);
    if (*reinterpret_cast<volatile uint32_t *>(&ent->view->flags) & KIV_SEMSET_REMOVED) {
        e = KIV_EIDRM;
        *details = 757;
    } else {
        kiv_sem_add16(&r->semval, -1);
        kiv_sem_undorecord(ent, op);
        kiv_sem_done(ent, r, op);
        *details = 776;
    }
    kiv_sem_add16(&r->semncnt, -1);
    kiv_emu_libcallleave();
    /* Read after semval went down: a thread that counted itself waiting
     * for zero before this take's count left is seen here, and woken under
     * the lock it registered under. Always 0 in a spec-mode set. */
    if (e == 0 && *reinterpret_cast<volatile uint16_t *>(&r->semzcnt) != 0)
        kiv_sem_wakelocked(c, ent, kiv_sem_bit((uint32_t)op.sem_num));
    return e;
}

extern "C" int kiv_emu_semop(int *err, int semid, kiv_sembuf *sops, int nsops)
{
    int own = 0, *out = err ? err : &own;
    int rc = -1, e = 0, details, slot = -1, fired = 0, w;
    kiv_semcent *ent = nullptr;
    kiv_semrec *r = nullptr;
    HANDLE h = nullptr;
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
    /* A valid take on a set already open here tries for its count in the
     * signal check. Anything that would fail a test goes the long way, so
     * that every test still comes after the signal check and in its order;
     * looking the set up opens nothing and reports nothing. */
    if (c && sops && nsops == 1 && op.sem_op == -1 && kiv_sem_lookup(semid, &slot) == 0) {
        ent = kiv_sem_entry(c, slot);
        if (ent && kiv_sem_check(ent, op.sem_num, &details) == 0) {
            r = kiv_sem_record(ent, op.sem_num);
            h = ent->member[op.sem_num].handle;
            kiv_sem_waiter(r, 1);
        } else {
            kiv_emu_sem_semaphore_release(slot, true); /* the long way reports it */
            slot = -1;
            ent = nullptr;
        }
    }
    /* With no signal posted, a take that may wait leaves the look out: its
     * blocking wait has the signal semaphores ahead of the member's, so a
     * signal posted meanwhile still wins there before the count is touched
     * (and ends the call as a signal during the wait does). */
    if (h && !(op.sem_flg & KIV_IPC_NOWAIT) && !kiv_emu_sig_maypend()) {
        *out = 0;
        goto wait;
    }
    w = kiv_emu_sig_wait(1, nullptr, &fired, h ? 1 : 0, &h);
    if (w == 1) {
        if (h)
            kiv_sem_waiter(r, -1);
        e = KIV_EINTR;
        details = 640;
        goto release;
    }
    *out = 0;
    if (h) {
        if (w == 0 && fired)
            goto taken;
        if (w == 0 && (op.sem_flg & KIV_IPC_NOWAIT)) {
            kiv_sem_waiter(r, -1);
            e = KIV_EAGAIN;
            details = 733;
            goto release;
        }
        goto wait; /* a try that failed is the wait's to report */
    }
    if (!sops) {
        e = KIV_EFAULT;
        details = 644;
        goto done;
    }
    /* Full mode: all but a single take of one and a single post, which
     * keep the path below. */
    if (kiv_frame_full() && !(nsops == 1 && (op.sem_op == -1 || op.sem_op > 0))) {
        e = kiv_sem_multi(c, semid, sops, nsops, &details);
        rc = e ? -1 : 0;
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
    if (op.sem_op < 0) {
        e = kiv_sem_check(ent, op.sem_num, &details);
        if (e)
            goto release;
        r = kiv_sem_record(ent, op.sem_num);
        h = ent->member[op.sem_num].handle;
        kiv_sem_waiter(r, 1);
        goto wait;
    }

    e = kiv_sem_post(c, ent, op, &details);
    if (!e)
        rc = 0;
    goto release;

wait:
    e = kiv_sem_wait(r, h, op, &details);
    if (e)
        goto release;
taken:
    e = kiv_sem_taken(c, ent, r, op, &details);
    if (!e)
        rc = 0;
release:
    kiv_emu_sem_semaphore_release(slot);
done:
    if (e)
        *out = e;
    kiv_emu_trace("semop       reply    rc:%02d errno:%02d details:%05d\n", rc, e, details);
    kiv_sem_unuse();
    return rc;
}
