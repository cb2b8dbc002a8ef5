/*
 * semget and semctl: semaphore sets by key, and their commands.
 *
 * What callers see: kiv_emu_semget(err, key, nsems, semflg) returns the id
 * of the set that carries key, making a new set of nsems members (all 0)
 * when the flags ask for one; key 0 always makes a new set. nsems is not
 * compared with an existing set's size. kiv_emu_semctl(err, semid, semnum,
 * cmd, ...) reads a member's value, waiter count or last process (GETVAL,
 * GETNCNT, GETPID), sets a value (SETVAL), copies the 52-byte semid_ds
 * (IPC_STAT) or removes the set (IPC_RMID), which wakes every waiter into
 * EIDRM. GETALL, GETZCNT, SETALL and IPC_SET are refused with EINVAL.
 * semget clears *err on success; semctl leaves it as it was.
 *
 * How it works: the key table of the semaphore table maps keys to set ids;
 * a new set's storage and Windows semaphores are made by this process and
 * registered with the server, which keeps them until IPC_RMID's release
 * request, so that other processes (and this one after it ended) can open
 * them by name. A set becomes ready only once the server accepted it.
 *
 * Locking: the table lock (shared mutex at the semaphore table's head)
 * serialises semget, semctl and library end across all processes and is
 * held across the server's reply; then the cache lock (inside the cache
 * operations only); then the set lock, held for the whole command. The set
 * lock is released before the cache reference is given back. Shared updates
 * run inside the in-flight count.
 */
#include <cstdarg>
#include <cstring>

#include "diag/diag.h"
#include "frame/consts.h"
#include "frame/faultpoints.h"
#include "frame/frame.h"
#include "frame/keytable.h"
#include "lock/lock.h"
#include "sem/internal.h"
#include "sem/sem.h"
#include "kivwinntlib.h"

/* Builds the register or release request of a set in the cache's buffer
 * (one descriptor per member, then the storage) and sends it. */
static int kiv_sem_setrequest(kiv_semcache *c, uint32_t code, int id, uint32_t nsems)
{
    kiv_emu_fill(c->reqbuf, 0, c->reqsize);
    auto *req = reinterpret_cast<kiv_req_objects *>(c->reqbuf);
    req->count = nsems + 1;
    for (uint32_t i = 0; i <= nsems; i++) {
        kiv_objdesc *d = kiv_objreq_desc(req, c->reqsize, i);
        d->subtype = i < nsems ? KIV_SUB_MEMBER : KIV_SUB_HEADER;
        d->type = KIV_OBJ_SEM;
        d->n[0] = (uint32_t)id;
        d->n[1] = i < nsems ? i : 0;
    }
    return kiv_emu_sem_objrequest(c->srv_pid, c->srv_tid, code, c->reqbuf, kiv_objreq_size(nsems + 1), c->reqsize);
}

/* Gives the key-table entry of a set that is not made after all back;
 * the caller holds the table lock. */
static void kiv_sem_keyfree(kiv_semcache *c, int id)
{
    kiv_emu_sem_enter(nullptr, &c->table->lock);
    kiv_emu_keyfree(&c->table->keys, id);
    kiv_emu_libcallleave();
}

extern "C" int kiv_emu_semget(int *err, int key, int nsems, int semflg)
{
    int own = 0, *out = err ? err : &own;
    int rc = -1, e = 0, details, id = 0, slot = -1, kr, req;
    kiv_semcent *ent;

    kiv_emu_trace("semget      request  err-adr:%p keyid:%02d flag:%08x num:%02d\n", (void *)err, key, semflg, nsems);
    kiv_semcache *c = kiv_sem_use();
    if (kiv_emu_libsvrcheck() != 0) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        e = KIV_EINVAL;
        details = 211;
        goto done;
    }
    *out = 0;
    if (!c || kiv_emu_keylock(&c->table->lock, &c->table->keys, KIV_OBJ_SEM) != 0) {
        e = KIV_EINVAL;
        details = 220;
        goto done;
    }
    kiv_emu_sem_enter(nullptr, &c->table->lock);
    kr = kiv_emu_keyget(&c->table->keys, key, semflg, &id);
    kiv_emu_libcallleave();
    if (kr == KIV_KEY_MADE)
        kiv_emu_fault(KIV_FP_SEMGET_KEYED);
    switch (kr) {
    case KIV_KEY_MADE:
        break;
    case KIV_KEY_FOUND:
        rc = id;
        details = 229;
        goto unlock;
    case KIV_KEY_ABSENT:
        e = KIV_ENOENT;
        details = 238;
        goto unlock;
    case KIV_KEY_EXISTS:
        e = KIV_EEXIST;
        details = 244;
        goto unlock;
    case KIV_KEY_FULL:
        kiv_emu_erroutput(KIV_MSG_LIMIT, "semmni");
        e = KIV_ENOSPC;
        details = 251;
        goto unlock;
    default:
        e = KIV_EINVAL;
        details = 258;
        goto unlock;
    }

    /* A negative count is no size either: refused like 0. */
    if (nsems <= 0) {
        e = KIV_EINVAL;
        details = 266;
        goto freekey;
    }
    if ((uint32_t)nsems > c->semmsl) {
        kiv_emu_erroutput(KIV_MSG_LIMIT, "semmsl");
        e = KIV_EINVAL;
        details = 274;
        goto freekey;
    }
    for (int skipped = 0;; skipped++) {
        int made = kiv_emu_sem_semaphore_create(key, id, nsems, &slot);
        if (made == 0)
            break;
        if (made < 0 || skipped == KIV_ID_SKIPMAX) {
            e = KIV_EINVAL;
            details = 283;
            goto freekey;
        }
        /* The id's names belong to a set that a client of an earlier server
         * still holds: our own key entry, drawn again under the table mutex,
         * gets the next free identifier. */
        kiv_emu_sem_enter(nullptr, &c->table->lock);
        kiv_emu_keyfree(&c->table->keys, id);
        kr = kiv_emu_keyget(&c->table->keys, key, semflg | KIV_IPC_CREAT, &id);
        kiv_emu_libcallleave();
        if (kr != KIV_KEY_MADE) {
            e = KIV_EINVAL;
            details = 258;
            goto unlock;
        }
    }
    ent = kiv_sem_entry(c, slot);
    req = kiv_sem_setrequest(c, KIV_REQ_REGISTER, id, (uint32_t)nsems);
    if (req != KIV_OBJREQ_ACCEPTED) {
        details = req == KIV_OBJREQ_UNSENT ? 309 : req == KIV_OBJREQ_NOREPLY ? 319 : 329;
        e = KIV_EINVAL;
        /* The set never becomes ready and its id goes back to the table:
         * marked removed so that any process that opened it by its id lets
         * go, and closed here rather than kept until library end, where it
         * would hold a cache slot for nothing. */
        ent->view->flags |= KIV_SEMSET_REMOVED;
        kiv_emu_sem_semaphore_release(slot);
        kiv_emu_sem_semaphore_close(slot);
        goto freekey;
    }
    ent->view->flags |= KIV_SEMSET_READY;
    kiv_emu_sem_semaphore_release(slot);
    rc = id;
    details = 338;
    goto unlock;
freekey:
    kiv_sem_keyfree(c, id);
unlock:
    kiv_emu_mtxunlock(&c->table->lock);
done:
    if (e)
        *out = e;
    kiv_emu_trace("semget      reply    rc:%02d errno:%02d details:%05d\n", rc, e, details);
    kiv_sem_unuse();
    return rc;
}

/* The param line of semctl; arg is the fourth argument where cmd has one. */
static void kiv_sem_paramline(int *err, int semid, int semnum, int cmd, intptr_t arg)
{
    switch (cmd) {
    case KIV_GETALL:
        kiv_emu_trace("semctl      param    err-adr:%p id:%02d num:%02d cmd:%02d addr:%08x\n", (void *)err, semid,
                      semnum, cmd, (unsigned)arg);
        break;
    case KIV_SETVAL:
        kiv_emu_trace("semctl      param    err-adr:%p id:%02d num:%02d cmd:%02d val:%02d\n", (void *)err, semid,
                      semnum, cmd, (int)arg);
        break;
    case KIV_SETALL: {
        /* The first word of the caller's array; a null array shows 0. */
        const int32_t *a = reinterpret_cast<const int32_t *>(arg);
        kiv_emu_trace("semctl      param    err-adr:%p id:%02d num:%02d cmd:%02d array:%02d\n", (void *)err,
                      semid, semnum, cmd, a ? (int)*a : 0);
        break;
    }
    case KIV_IPC_SET:
    case KIV_IPC_STAT:
        kiv_emu_trace("semctl      param    err-adr:%p id:%02d num:%02d cmd:%02d buf:%08x\n", (void *)err, semid,
                      semnum, cmd, (unsigned)arg);
        break;
    default:
        kiv_emu_trace("semctl      param    err-adr:%p id:%02d num:%02d cmd:%02d\n", (void *)err, semid, semnum,
                      cmd);
        break;
    }
}

/* SETVAL under the set lock (and the table lock). 0, or an errno value. */
static int kiv_sem_setval(kiv_semcache *c, kiv_semcent *ent, kiv_semrec *r, int semnum, int val)
{
    if (val < 0)
        return KIV_EINVAL;
    /* semval could take a larger value, the Windows semaphore could not:
     * the two would part for good. */
    if ((uint32_t)val > c->semvmx) {
        kiv_emu_erroutput(KIV_MSG_LIMIT, "semvmx");
        return KIV_ERANGE;
    }
    /* Read once: a take may lower semval meanwhile (it holds no lock). */
    int now = r->semval;
    if (val == now)
        return 0;
    kiv_emu_sem_enter(&ent->view->lock, &c->table->lock);
    /* semval follows the counts really moved: a take that has its count but
     * has not yet lowered semval lowers it itself afterwards. The value moves
     * as a post's does, so that a take without the lock never lowers semval
     * below 0. */
    kiv_sem_move(ent->member[semnum].handle, &r->semval, val - now, KIV_FP_SETVAL_HALF);
    kiv_emu_libcallleave();
    return 0;
}

/* IPC_RMID under the set lock (and the table lock). 0, or an errno value. */
static int kiv_sem_remove(kiv_semcache *c, kiv_semcent *ent)
{
    kiv_emu_sem_enter(&ent->view->lock, &c->table->lock);
    /* Every waiter, in every process, takes one of these counts and finds
     * the set removed. */
    kiv_emu_sem_wakeall(c, ent);
    kiv_emu_libcallleave();
    if (kiv_sem_setrequest(c, KIV_REQ_RELEASE, ent->id, ent->nsems) != KIV_OBJREQ_ACCEPTED)
        return KIV_EINVAL;
    kiv_sem_keyfree(c, ent->id);
    return 0;
}

extern "C" int kiv_emu_semctl(int *err, int semid, int semnum, int cmd, ...)
{
    int own = 0, *out = err ? err : &own;
    int rc = -1, e = 0, details, slot = -1;
    intptr_t arg = 0;
    bool removed = false;
    kiv_semcent *ent = nullptr;
    kiv_semrec *r = nullptr;

    kiv_emu_trace("semctl      request  err-adr:%p id:%02d num:%02d cmd:%02d\n", (void *)err, semid, semnum, cmd);
    kiv_semcache *c = kiv_sem_use();
    if (kiv_emu_libsvrcheck() != 0) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        e = KIV_EINVAL;
        details = 384;
        goto done;
    }
    if (cmd == KIV_SETVAL || cmd == KIV_GETALL || cmd == KIV_SETALL || cmd == KIV_IPC_SET || cmd == KIV_IPC_STAT) {
        va_list ap;
        va_start(ap, cmd);
        arg = cmd == KIV_SETVAL ? (intptr_t)va_arg(ap, int) : (intptr_t)va_arg(ap, void *);
        va_end(ap);
    }
    kiv_sem_paramline(err, semid, semnum, cmd, arg);

    if (!c || kiv_emu_keylock(&c->table->lock, &c->table->keys, KIV_OBJ_SEM) != 0) {
        e = KIV_EINVAL;
        details = 424;
        goto done;
    }
    if (kiv_emu_sem_semaphore_open(semid, &slot) != 0) {
        e = KIV_EINVAL;
        details = 432;
        goto unlock;
    }
    ent = kiv_sem_entry(c, slot);
    if (kiv_emu_sem_lockset(c, ent) != 0) {
        kiv_emu_sem_semaphore_release(slot);
        e = KIV_EINVAL;
        details = 442;
        goto unlock;
    }
    if (ent->view->flags & KIV_SEMSET_REMOVED) {
        kiv_emu_mtxunlock(&ent->view->lock);
        kiv_emu_sem_semaphore_release(slot);
        kiv_emu_sem_semaphore_close(slot);
        e = KIV_EINVAL;
        details = 452;
        goto unlock;
    }
    kiv_emu_fault(KIV_FP_SEMCTL_LOCKED);
    /* The reads stay inside the set as SETVAL does. */
    if (cmd == KIV_GETNCNT || cmd == KIV_GETPID || cmd == KIV_GETVAL || cmd == KIV_SETVAL) {
        r = kiv_sem_record(ent, semnum);
        if (!r) {
            e = KIV_EINVAL;
            details = 462;
            goto release;
        }
    }
    details = 599;
    switch (cmd) {
    case KIV_GETNCNT:
        rc = r->semncnt;
        break;
    case KIV_GETPID:
        rc = r->sempid;
        break;
    case KIV_GETVAL:
        rc = r->semval;
        break;
    case KIV_SETVAL:
        e = kiv_sem_setval(c, ent, r, semnum, (int)arg);
        break;
    case KIV_IPC_STAT:
        if (!arg)
            e = KIV_EFAULT;
        else
            std::memcpy(reinterpret_cast<void *>(arg), &ent->view->ds, sizeof(kiv_semid_ds));
        break;
    case KIV_IPC_RMID:
        e = kiv_sem_remove(c, ent);
        removed = e == 0;
        break;
    default: /* GETALL, GETZCNT, SETALL, IPC_SET and unknown commands */
        e = KIV_EINVAL;
        break;
    }
    if (!e && rc < 0)
        rc = 0;
release:
    kiv_emu_mtxunlock(&ent->view->lock);
    kiv_emu_sem_semaphore_release(slot);
    if (removed)
        kiv_emu_sem_semaphore_close(slot);
unlock:
    kiv_emu_mtxunlock(&c->table->lock);
done:
    if (e) {
        *out = e;
        rc = -1;
    }
    kiv_emu_trace("semctl      reply    rc:%02d errno:%02d details:%05d\n", rc, *out, details);
    kiv_sem_unuse();
    return rc;
}
