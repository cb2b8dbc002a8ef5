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
 * EIDRM. In the default mode GETALL, GETZCNT, SETALL and IPC_SET are refused
 * with EINVAL; in full mode GETALL copies every value into an array of
 * unsigned short, SETALL sets them all (ERANGE, and nothing set, when one
 * is above semvmx) and wakes the sleepers of multi.cpp, GETZCNT counts the
 * threads waiting for zero. semget clears *err on success; semctl leaves
 * it as it was.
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
#include "frame/channel.h"
#include "base/consts.h"
#include "base/faultpoints.h"
#include "frame/frame.h"
#include "frame/keytable.h"
#include "lock/lock.h"
#include "sem/internal.h"
#include "sem/sem.h"
#include "kivwinntlib.h"

/* Builds the register or release request of a set in the cache's buffer
 * (one descriptor per member, then the storage) and sends it: a KIV_ASK_*
 * outcome. */
static int kiv_sem_setrequest(kiv_semcache *c, uint32_t code, int id, uint32_t nsems)
{
    kiv_emu_fill(c->reqbuf, 0, c->reqsize);
    auto *req = reinterpret_cast<kiv_req_objects *>(c->reqbuf);
    req->code = code;
    req->count = nsems + 1;
    for (uint32_t i = 0; i <= nsems; i++) {
        kiv_objdesc *d = kiv_objreq_desc(req, c->reqsize, i);
        d->subtype = i < nsems ? KIV_SUB_MEMBER : KIV_SUB_HEADER;
        d->type = KIV_OBJ_SEM;
        d->n[0] = (uint32_t)id;
        d->n[1] = i < nsems ? i : 0;
    }
    return kiv_frame_ask(c->srv_pid, c->srv_tid, c->reqbuf, (uint32_t)kiv_objreq_size(nsems + 1), c->reqsize,
                         offsetof(kiv_req_objects, status));
}

/* Gives the key-table entry of a set that is not made after all back;
 * the caller holds the table lock. */
static void kiv_sem_keyfree(kiv_semcache *c, int id)
{
    kiv_ipc_enter(nullptr, &c->table->lock);
    kiv_emu_keyfree(&c->table->keys, id);
    kiv_emu_libcallleave();
}

/* ---- semget's steps (ipc.h: kiv_ipc_get) ---------------------------------- */

/* What one semget makes. */
struct kiv_semget {
    kiv_semcache *c;
    int key, nsems, flag;
    int slot; /* the new set's cache slot, with one reference; -1 before */
};

static const kiv_ipc_getcodes kiv_semget_codes = {
    220, /* notable */
    229, /* found */
    238, /* absent */
    244, /* exists */
    251, /* full */
    258, /* badtable */
    309, /* unsent */
    319, /* noreply */
    329, /* refused */
    338, /* made */
};

static int kiv_semget_check(void *ctx)
{
    auto *g = static_cast<kiv_semget *>(ctx);
    /* A negative count is no size either: refused like 0. */
    if (g->nsems <= 0)
        return 266;
    if ((uint32_t)g->nsems > g->c->semmsl) {
        kiv_emu_erroutput(KIV_MSG_LIMIT, "semmsl");
        return 274;
    }
    return 0;
}

/* The id's names belong to a set that a client of an earlier server still
 * holds: the creation made nothing, and the skeleton draws the next id. */
static int kiv_semget_make(void *ctx, int id, bool last)
{
    auto *g = static_cast<kiv_semget *>(ctx);
    int made = kiv_emu_sem_semaphore_create(g->key, id, g->nsems, &g->slot, g->flag);
    if (made == 0)
        return 0;
    return made > 0 && !last ? KIV_IPC_HELD : 283;
}

static int kiv_semget_reg(void *ctx, int id)
{
    auto *g = static_cast<kiv_semget *>(ctx);
    return kiv_sem_setrequest(g->c, KIV_REQ_REGISTER, id, (uint32_t)g->nsems);
}

static void kiv_semget_publish(void *ctx, int)
{
    auto *g = static_cast<kiv_semget *>(ctx);
    kiv_sem_entry(g->c, g->slot)->view->flags |= KIV_SEMSET_READY;
}

static void kiv_semget_unmake(void *ctx, bool kept)
{
    auto *g = static_cast<kiv_semget *>(ctx);
    if (g->slot < 0)
        return;
    if (kept) {
        kiv_emu_sem_semaphore_release(g->slot);
        return;
    }
    /* The set never becomes ready and its id goes back to the table: marked
     * removed so that any process that opened it by its id lets go, and
     * closed here rather than kept until library end, where it would hold a
     * cache slot for nothing. */
    kiv_sem_entry(g->c, g->slot)->view->flags |= KIV_SEMSET_REMOVED;
    kiv_emu_sem_semaphore_release(g->slot);
    kiv_emu_sem_semaphore_close(g->slot);
    g->slot = -1;
}

/* Full mode: an existing set with fewer members than nsems does not fit
 * (EINVAL), nor one that refuses the access the flag's mode bits ask for
 * (EACCES); the default mode answers every existing set. */
static int kiv_semget_found(void *ctx, int id, int *e)
{
    auto *g = static_cast<kiv_semget *>(ctx);
    int slot = -1, r = 0;
    if (!kiv_frame_full() || kiv_emu_sem_semaphore_open(id, &slot) != 0)
        return 0;
    if (g->nsems > 0 && (uint32_t)g->nsems > kiv_sem_entry(g->c, slot)->nsems) {
        *e = KIV_EINVAL;
        r = 231;
    } else if ((*e = kiv_ipc_access(&kiv_sem_entry(g->c, slot)->view->ds.sem_perm, kiv_ipc_getwant(g->flag))) != 0) {
        r = 232;
    }
    kiv_emu_sem_semaphore_release(slot);
    return r;
}

static const kiv_ipc_family kiv_semget_family = {
    .objtype = KIV_OBJ_SEM,
    .keyed = KIV_FP_SEMGET_KEYED,
    .limit = "semmni",
    .codes = &kiv_semget_codes,
    .found = kiv_semget_found,
    .check = kiv_semget_check,
    .make = kiv_semget_make,
    .reg = kiv_semget_reg,
    .publish = kiv_semget_publish,
    .unmake = kiv_semget_unmake,
};

extern "C" int kiv_emu_semget(int *err, int key, int nsems, int semflg)
{
    int own = 0, *out = err ? err : &own;
    int rc = -1, e = 0, details;

    kiv_emu_trace("semget      request  err-adr:%p keyid:%02d flag:%08x num:%02d\n", (void *)err, key, semflg, nsems);
    kiv_semcache *c = kiv_sem_use();
    if (kiv_emu_libsvrcheck() != 0) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        e = KIV_EINVAL;
        details = 211;
    } else {
        *out = 0;
        kiv_semget g = {c, key, nsems, semflg, -1};
        kiv_ipc_table t = {c ? &c->table->lock : nullptr, c ? &c->table->keys : nullptr};
        rc = kiv_ipc_get(kiv_semget_family, &g, t, key, semflg, &e, &details);
    }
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
    kiv_ipc_enter(&ent->view->lock, &c->table->lock);
    /* semval follows the counts really moved: a take that has its count but
     * has not yet lowered semval lowers it itself afterwards. The value moves
     * as a post's does, so that a take without the lock never lowers semval
     * below 0. */
    kiv_sem_move(ent->member[semnum].handle, &r->semval, val - now, KIV_FP_SETVAL_HALF);
    kiv_sem_wake(ent, kiv_sem_bit((uint32_t)semnum));
    kiv_emu_libcallleave();
    return 0;
}

/* GETALL under the set lock: every member's value. */
static void kiv_sem_getall(kiv_semcent *ent, uint16_t *out)
{
    for (uint32_t i = 0; i < ent->nsems; i++) {
        kiv_semrec *r = kiv_sem_record(ent, (int)i);
        out[i] = r ? r->semval : 0;
    }
}

/* SETALL under the set lock (and the table lock): every value checked
 * first, so that a value above semvmx changes nothing; then each member
 * moves as SETVAL moves it, and the sleepers wake. 0, or an errno value. */
static int kiv_sem_setall(kiv_semcache *c, kiv_semcent *ent, const uint16_t *vals)
{
    for (uint32_t i = 0; i < ent->nsems; i++)
        if (vals[i] > c->semvmx) {
            kiv_emu_erroutput(KIV_MSG_LIMIT, "semvmx");
            return KIV_ERANGE;
        }
    kiv_ipc_enter(&ent->view->lock, &c->table->lock);
    for (uint32_t i = 0; i < ent->nsems; i++) {
        kiv_semrec *r = kiv_sem_record(ent, (int)i);
        int now = r ? r->semval : vals[i];
        if (vals[i] != now)
            kiv_sem_move(ent->member[i].handle, &r->semval, vals[i] - now);
    }
    ent->view->ds.sem_ctime = kiv_ipc_now();
    kiv_sem_wake(ent, ~0u);
    kiv_emu_libcallleave();
    return 0;
}

/* Full mode: whether this process may give semctl command cmd on the set
 * whose record is p, as UNIX decides it: 0, EACCES (the reads want read
 * permission, SETVAL and SETALL write) or EPERM (IPC_SET and IPC_RMID are
 * the owner's, the creator's and uid 0's). Unknown commands pass, to be
 * refused as such. */
static int kiv_sem_ctlperm(const kiv_ipc_perm *p, int cmd)
{
    switch (cmd) {
    case KIV_IPC_SET:
    case KIV_IPC_RMID:
        return kiv_ipc_owner(p);
    case KIV_SETVAL:
    case KIV_SETALL:
        return kiv_ipc_access(p, KIV_IPC_WANTWRITE);
    case KIV_GETVAL:
    case KIV_GETPID:
    case KIV_GETNCNT:
    case KIV_GETZCNT:
    case KIV_GETALL:
    case KIV_IPC_STAT:
        return kiv_ipc_access(p, KIV_IPC_WANTREAD);
    default:
        return 0;
    }
}

/* IPC_RMID under the set lock (and the table lock). 0, or an errno value. */
static int kiv_sem_remove(kiv_semcache *c, kiv_semcent *ent)
{
    kiv_ipc_enter(&ent->view->lock, &c->table->lock);
    /* Every waiter, in every process, takes one of these counts and finds
     * the set removed. */
    kiv_sem_wakeall(c, ent);
    kiv_emu_libcallleave();
    if (kiv_sem_setrequest(c, KIV_REQ_RELEASE, ent->id, ent->nsems) != KIV_ASK_DONE)
        return KIV_EINVAL;
    kiv_sem_keyfree(c, ent->id);
    return 0;
}

/* The figures of IPC_INFO and SEM_INFO (sem.h): the limits from the set
 * table and the attachment, and with SEM_INFO the sets in use and their
 * semaphores, each set read by IPC_STAT. The highest slot in use. The
 * caller holds no lock and has c from kiv_sem_use. */
static void kiv_sem_infoadd(int id, void *ctx)
{
    kiv_semid_ds ds;
    int e = 0;
    if (kiv_emu_semctl(&e, id, 0, KIV_IPC_STAT, &ds) == 0)
        *static_cast<uint64_t *>(ctx) += ds.sem_nsems;
}
static int kiv_sem_infofill(kiv_semcache *c, int cmd, kiv_seminfo *out)
{
    const kiv_semtbl *t = c->table;
    uint64_t mni = t->keys.count, msl = t->semmsl;
    kiv_seminfo m = {};
    m.semmni = kiv_ipc_infoint(mni);
    m.semmsl = kiv_ipc_infoint(msl);
    m.semmns = m.semmap = kiv_ipc_infoint(mni * msl);
    m.semmnu = kiv_ipc_infoint(mni * KIV_SEMSET_UNDOERS);
    m.semopm = kiv_ipc_infoint(kiv_frame_proc->semopm);
    m.semume = m.semmsl;
    m.semusz = kiv_ipc_infoint(offsetof(kiv_semundo, adj) + msl * sizeof(int32_t));
    m.semvmx = kiv_ipc_infoint(t->semvmx);
    m.semaem = m.semvmx;
    uint32_t highest = 0;
    if (cmd == KIV_SEM_INFO) {
        uint64_t sems = 0;
        m.semusz = kiv_ipc_infoint(kiv_ipc_keyusage(&t->keys, &highest, kiv_sem_infoadd, &sems));
        m.semaem = kiv_ipc_infoint(sems);
    } else {
        kiv_ipc_keyusage(&t->keys, &highest, nullptr, nullptr);
    }
    *out = m;
    return (int)highest;
}

int kiv_sem_infoget(int cmd, kiv_seminfo *out)
{
    kiv_semcache *c = kiv_sem_use();
    int rc = c ? kiv_sem_infofill(c, cmd, out) : -1;
    kiv_sem_unuse();
    return rc;
}

extern "C" int kiv_emu_semctl(int *err, int semid, int semnum, int cmd, ...)
{
    int own = 0, *out = err ? err : &own;
    int rc = -1, e = 0, details, slot = -1, locked;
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
    if (cmd == KIV_SETVAL || cmd == KIV_GETALL || cmd == KIV_SETALL || cmd == KIV_IPC_SET || cmd == KIV_IPC_STAT ||
        cmd == KIV_IPC_INFO || cmd == KIV_SEM_INFO) {
        va_list ap;
        va_start(ap, cmd);
        arg = cmd == KIV_SETVAL ? (intptr_t)va_arg(ap, int) : (intptr_t)va_arg(ap, void *);
        va_end(ap);
    }
    kiv_sem_paramline(err, semid, semnum, cmd, arg);
    if ((cmd == KIV_IPC_INFO || cmd == KIV_SEM_INFO) && kiv_frame_full() && c) {
        details = 598;
        if (!arg)
            e = KIV_EFAULT;
        else
            rc = kiv_sem_infofill(c, cmd, reinterpret_cast<kiv_seminfo *>(arg));
        goto done;
    }

    locked = c ? kiv_frame_keylock(&c->table->lock, &c->table->keys, KIV_OBJ_SEM) : -1;
    if (locked != 0) {
        e = locked == KIV_LOCK_TIMEDOUT ? KIV_EAGAIN : KIV_EINVAL;
        details = 424;
        goto done;
    }
    if (kiv_emu_sem_semaphore_open(semid, &slot) != 0) {
        e = KIV_EINVAL;
        details = 432;
        goto unlock;
    }
    ent = kiv_sem_entry(c, slot);
    if (int got = kiv_sem_lockset(c, ent); got != 0) {
        kiv_emu_sem_semaphore_release(slot);
        e = got == KIV_LOCK_HTIMEDOUT ? KIV_EAGAIN : KIV_EINVAL;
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
    kiv_base_fault(KIV_FP_SEMCTL_LOCKED);
    if (kiv_frame_full() && (e = kiv_sem_ctlperm(&ent->view->ds.sem_perm, cmd)) != 0) {
        details = e == KIV_EPERM ? 457 : 455;
        goto release;
    }
    /* The reads stay inside the set as SETVAL does. */
    if (cmd == KIV_GETNCNT || cmd == KIV_GETPID || cmd == KIV_GETVAL || cmd == KIV_SETVAL ||
        (cmd == KIV_GETZCNT && kiv_frame_full())) {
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
    case KIV_IPC_SET:
        if (!kiv_frame_full()) {
            e = KIV_EINVAL;
        } else if (!arg) {
            e = KIV_EFAULT;
        } else {
            kiv_semid_ds want;
            std::memcpy(&want, reinterpret_cast<const void *>(arg), sizeof want);
            /* The kernel objects' lists first: a refused rewrite changes
             * nothing. */
            kiv_ipc_perm to = ent->view->ds.sem_perm;
            kiv_ipc_permset(&to, &want.sem_perm);
            e = kiv_ipc_secset(KIV_OBJ_SEM, semid, ent->nsems, &ent->view->ds.sem_perm, &to);
            if (e == 0) {
                kiv_ipc_enter(&ent->view->lock, &c->table->lock);
                kiv_ipc_permset(&ent->view->ds.sem_perm, &want.sem_perm);
                ent->view->ds.sem_ctime = kiv_ipc_now();
                kiv_emu_libcallleave();
            }
        }
        break;
    case KIV_GETZCNT:
    case KIV_GETALL:
    case KIV_SETALL:
        if (!kiv_frame_full())
            e = KIV_EINVAL;
        else if (cmd == KIV_GETZCNT)
            rc = r->semzcnt;
        else if (!arg)
            e = KIV_EFAULT;
        else if (cmd == KIV_GETALL)
            kiv_sem_getall(ent, reinterpret_cast<uint16_t *>(arg));
        else
            e = kiv_sem_setall(c, ent, reinterpret_cast<const uint16_t *>(arg));
        break;
    default: /* unknown commands */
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
