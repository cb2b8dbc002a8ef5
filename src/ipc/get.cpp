/*
 * The get skeleton of msgget, semget and shmget (ipc.h).
 *
 * What callers see: the family's identifier for a key, a new object when
 * the flags ask for one, or an errno with the details code of the exit; the
 * family writes its own trace lines and *err.
 *
 * How it works: the key is drawn from the family's key table; an existing
 * entry is the answer once the family's found step accepts its object
 * (under the table mutex, so that the object cannot go meanwhile), an entry
 * made for it is the new object's identifier. The family's steps then make
 * the object; when its names are held by an object that some process
 * still has open, the entry is drawn again, which gives the next free
 * identifier, at most KIV_ID_SKIPMAX times. The server takes the object
 * over (request 10) before it is published ready. On every failure after
 * the draw the entry goes back to the table, so that no key ever names an
 * object that was never made.
 *
 * Locking: the table mutex is held from the draw to the end, across the
 * server's reply, so that no other call of any process sees the object half
 * made or half registered; every key-table change runs inside the
 * in-flight count.
 */
#include "diag/diag.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "base/faultpoints.h"
#include "frame/keytable.h"
#include "frame/frame.h"
#include "ipc/ipc.h"
#include "lock/lock.h"

/* One key-table call inside the in-flight count. */
static int kiv_ipc_draw(const kiv_ipc_table &t, int key, int flags, int *id)
{
    kiv_ipc_enter(nullptr, t.lock);
    int k = kiv_emu_keyget(t.keys, key, flags, id);
    kiv_emu_libcallleave();
    return k;
}

static void kiv_ipc_keyback(const kiv_ipc_table &t, int id)
{
    kiv_ipc_enter(nullptr, t.lock);
    kiv_emu_keyfree(t.keys, id);
    kiv_emu_libcallleave();
}

/* What a key-table answer other than a new entry means to the caller. */
static int kiv_ipc_keyanswer(const kiv_ipc_family &f, int k, int id, int *e, int *details)
{
    const kiv_ipc_getcodes &c = *f.codes;
    switch (k) {
    case KIV_KEY_FOUND:
        *e = 0;
        *details = c.found;
        return id;
    case KIV_KEY_ABSENT:
        *e = KIV_ENOENT;
        *details = c.absent;
        return -1;
    case KIV_KEY_EXISTS:
        *e = KIV_EEXIST;
        *details = c.exists;
        return -1;
    case KIV_KEY_FULL:
        kiv_emu_erroutput(KIV_MSG_LIMIT, f.limit);
        *e = KIV_ENOSPC;
        *details = c.full;
        return -1;
    default:
        *e = KIV_EINVAL;
        *details = c.badtable;
        return -1;
    }
}

int kiv_ipc_get(const kiv_ipc_family &f, void *ctx, const kiv_ipc_table &t, int key, int flags, int *e,
                int *details)
{
    const kiv_ipc_getcodes &c = *f.codes;
    int id = 0, k, made, ask;

    *e = KIV_EINVAL;
    int locked = t.lock ? kiv_frame_keylock(t.lock, t.keys, f.objtype) : -1;
    if (locked != 0) {
        /* A holder that keeps the table past the bound: try again later. */
        if (locked == KIV_LOCK_TIMEDOUT)
            *e = KIV_EAGAIN;
        *details = c.notable;
        return -1;
    }
    k = kiv_ipc_draw(t, key, flags, &id);
    if (k == KIV_KEY_FOUND && f.found && (*details = f.found(ctx, id, e)) != 0)
        goto unlock;
    if (k != KIV_KEY_MADE) {
        kiv_emu_mtxunlock(t.lock);
        return kiv_ipc_keyanswer(f, k, id, e, details);
    }
    kiv_base_fault(f.keyed);

    if (f.check && (*details = f.check(ctx)) != 0)
        goto keyback;
    for (int skipped = 0;; skipped++) {
        made = f.make(ctx, id, skipped == KIV_ID_SKIPMAX);
        if (made != KIV_IPC_HELD)
            break;
        /* Our own key-table entry, under the table mutex: drawn again it
         * gets the next free identifier. */
        f.unmake(ctx, false);
        kiv_ipc_enter(nullptr, t.lock);
        kiv_emu_keyfree(t.keys, id);
        k = kiv_emu_keyget(t.keys, key, flags | KIV_IPC_CREAT, &id);
        kiv_emu_libcallleave();
        if (k != KIV_KEY_MADE) {
            *details = c.badtable;
            goto unlock;
        }
    }
    if (made != 0) {
        *details = made;
        goto keyback;
    }
    ask = f.reg(ctx, id);
    if (ask != KIV_ASK_DONE) {
        if (ask == KIV_ASK_BUSY)
            *e = KIV_EAGAIN;
        *details = ask == KIV_ASK_UNSENT || ask == KIV_ASK_BUSY ? c.unsent
                   : ask == KIV_ASK_NOREPLY                     ? c.noreply
                                                                : c.refused;
        goto keyback;
    }
    /* Published last: everything above is in place before any call that
     * finds the object by its name may use it. */
    f.publish(ctx, id);
    f.unmake(ctx, true);
    kiv_emu_mtxunlock(t.lock);
    *e = 0;
    *details = c.made;
    return id;

keyback:
    f.unmake(ctx, false);
    kiv_ipc_keyback(t, id);
unlock:
    kiv_emu_mtxunlock(t.lock);
    return -1;
}
