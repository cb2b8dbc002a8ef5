/*
 * Message queues: what processes that ended without detaching left on the
 * queues.
 *
 * What callers see: the server, which notices clients end, calls
 * kiv_msg_reap from its housekeeping. A process killed while one of its
 * threads waited in msgsnd or msgrcv leaves that waiter entry listed; once
 * it is reaped, a message that had been claimed for the dead thread goes to
 * the next waiting receiver (or back to the queue for the next msgrcv), and
 * space reserved for a dead sender goes back to the queue and on to the
 * other waiting senders, exactly as when a thread vanishes during detach.
 *
 * How it works: under the table's mutex, each queue the key table names
 * and that is ready is opened by name like any call opens it, and its two waiter lists are walked for entries of ended
 * processes. A message can also stay claimed with no entry left: the
 * receiver was killed between taking its entry off and taking the message,
 * inside the queue's mutex, which then came to the next holder abandoned.
 * Such claims are released and offered on as well.
 *
 * Locking: the queue-table mutex, then each queue's mutex, the order every
 * other user keeps, each only tried: a busy one is left for the next pass;
 * list changes are inside the in-flight count. alive() is called under a
 * queue's mutex.
 */
#include "msg/internal.h"
#include "msg/msg.h"

#include "frame/frame.h"
#include "frame/keytable.h"
#include "lock/lock.h"

namespace {

/* Reaps one opened queue (its mutex held, inside the in-flight count). */
int kiv_msg_reapone(const kiv_msgview &v, int (*alive)(uint32_t pid, void *ctx), void *ctx)
{
    int n = 0;
    for (int side = 0; side < 2; side++) {
        bool receiver = side == 0;
        for (;;) {
            uint32_t dead = kiv_msg_walk(v, KIV_MA_WAIT, *kiv_msg_waiters(v, receiver).first,
                                         [&](uint32_t i) { return !alive(kiv_msg_wt(v, i)->pid, ctx); });
            if (!dead || !kiv_msg_waitdrop(v, receiver, dead, kiv_msg_wt(v, dead)->pid))
                break;
            n++;
        }
    }
    /* Bounded: each round releases one claim for good, unless an offer
     * found a dead receiver's event still set-able. */
    for (uint32_t round = 0; round < v.t; round++) {
        uint32_t orphan = kiv_msg_walk(v, KIV_MA_MSG, v.q->msg_first, [&](uint32_t i) {
            const kiv_msgent *m = kiv_msg_ent(v, i);
            return m->claim_pid != 0 && !alive(m->claim_pid, ctx);
        });
        if (!orphan)
            break;
        const kiv_msgent *m = kiv_msg_ent(v, orphan);
        /* Releases it and offers it on; an offer never goes to a dead
         * process, whose entries are all gone by now. */
        kiv_msg_unclaim(v, m->claim_pid, m->claim_tid);
        n++;
    }
    return n;
}

} // namespace

int kiv_msg_reap(int (*alive)(uint32_t pid, void *ctx), void *ctx, uint32_t count, int *busy)
{
    kiv_msgctx *mc = kiv_msg_context;
    *busy = 0;
    if (!mc || !mc->table || !alive)
        return -1;
    /* Tried, never waited for: any client may hold these mutexes as long
     * as it likes, and the server comes back on its next pass. */
    if (kiv_frame_keylock(&mc->table->lock, mc->keys, KIV_OBJ_MSG, true) != 0) {
        *busy = 1;
        return -1;
    }
    int reaped = 0;
    for (uint32_t k = 0; k < count; k++) {
        const kiv_keyent *ent = kiv_keyent_at(mc->keys, count, k);
        if (!(ent->flags & KIV_KEYENT_INUSE))
            continue;
        /* Any non-zero code: a queue that cannot be opened, is removed or
         * not ready yet is simply passed over; one whose mutex another
         * holds is counted, to be walked again on a later pass. */
        static const kiv_msgopen_codes skip = {1, 1, 2, 1, 1, 1, 1};
        kiv_msgcall c;
        /* Not kept: the server has no sweep to let go of removed queues. */
        int opened = kiv_msg_open((int)ent->id, false, skip, &c, false, true);
        if (opened == 2)
            ++*busy;
        if (opened != 0)
            continue;
        /* The queue's layout words were checked (or put back) by the
         * open; every link the reap follows is checked against the
         * settings' counts by the accessors, and every walk is bounded. */
        bool entered = kiv_emu_libcallenter() == 0;
        if (entered) {
            reaped += kiv_msg_reapone(c.v, alive, ctx);
            kiv_emu_libcallleave();
        }
        kiv_msg_close(&c);
        /* The caller (the server) has no periodic sweep of its mutex table:
         * the entry this queue's mutex took there goes now that the header
         * is unmapped, or a pass over many queues would fill the table. */
        kiv_emu_mtxsweep();
        if (!entered)
            break; /* the process is closing */
    }
    kiv_emu_mtxunlock(&mc->table->lock);
    return reaped;
}
