/*
 * Message queues: waiting threads, and handing them what they wait for.
 *
 * What callers see: a receiver that has to wait is woken only with a
 * message already claimed for it, and a sender only with its space already
 * reserved, so the woken thread just takes what is its own. A message goes
 * to the first waiting receiver, in the order they began to wait, whose type
 * it matches; a claim or a reservation that its thread cannot use (a signal
 * came with the wake-up, the text does not fit the buffer, the thread
 * vanished) is handed on to the other waiters at once, so that nothing stays
 * claimed or reserved for a thread that will not come for it.
 *
 * How it works: a waiter entry carries the thread's ids, its wake event's
 * handle (valid in its own process only) and the type and size it waits
 * with; its woken flag is set, under the queue mutex, by whoever prepared
 * something for it and set its event. A thread that was not woken by the
 * queue may still find its event set: a wait inside a signal handler that
 * interrupted this wait uses the same event, whose name is made of the
 * thread's ids; or it is the late wake of an earlier wait of the thread
 * that a signal ended just as it was served, left set in the event the
 * thread keeps for its next wait (cache.cpp). Such a thread sleeps on, on
 * its kept event or on one made anew; the flag, not the event, says whether
 * anything was prepared. Wake-ups go through kiv_msg_post, which keeps the
 * handles of the events it sets.
 *
 * Locking: everything here runs under the queue's mutex; list links change
 * only inside the in-flight count, except in the clean-up of a vanishing
 * thread, which runs while the process detaches and may not wait for it.
 */
#include "msg/internal.h"
#include "msg/msg.h"

#include "frame/channel.h"
#include "frame/frame.h"
#include "lock/lock.h"

bool kiv_msg_match(int32_t type, int32_t want)
{
    if (want == 0)
        return true;
    if (want > 0)
        return type == want;
    return (int64_t)type <= -(int64_t)want;
}

uint32_t kiv_msg_claimed(const kiv_msgview &v, uint32_t pid, uint32_t tid)
{
    return kiv_msg_walk(v, KIV_MA_MSG, v.q->msg_first, [&](uint32_t i) {
        const kiv_msgent *m = kiv_msg_ent(v, i);
        return m->claim_pid == pid && m->claim_tid == tid;
    });
}

bool kiv_msg_offer(const kiv_msgview &v, uint32_t mi)
{
    kiv_msgent *m = kiv_msg_ent(v, mi);
    if (!m || m->claim_pid != 0)
        return false;
    /* A receiver whose event cannot be set has stopped waiting (or is gone):
     * it gets nothing, and the message goes on down the list. */
    return kiv_msg_walk(v, KIV_MA_WAIT, v.q->recv_first, [&](uint32_t i) {
               kiv_waiter *e = kiv_msg_wt(v, i);
               if ((e->flags & KIV_WT_WOKEN) || !kiv_msg_match(m->type, (int32_t)e->tag))
                   return false;
               m->claim_pid = e->pid;
               m->claim_tid = e->tid;
               if (kiv_msg_post(e) == 0) {
                   e->flags |= KIV_WT_WOKEN;
                   return true;
               }
               m->claim_pid = m->claim_tid = 0;
               return false;
           }) != 0;
}

void kiv_msg_unclaim(const kiv_msgview &v, uint32_t pid, uint32_t tid)
{
    kiv_msg_walk(v, KIV_MA_MSG, v.q->msg_first, [&](uint32_t i) {
        kiv_msgent *m = kiv_msg_ent(v, i);
        if (m->claim_pid == pid && m->claim_tid == tid) {
            m->claim_pid = m->claim_tid = 0;
            kiv_msg_offer(v, i);
        }
        return false;
    });
}

uint32_t kiv_msg_claimedfor(const kiv_msgview &v, uint32_t pid, uint32_t tid, int32_t want)
{
    return kiv_msg_walk(v, KIV_MA_MSG, v.q->msg_first, [&](uint32_t i) {
        const kiv_msgent *m = kiv_msg_ent(v, i);
        return m->claim_pid == pid && m->claim_tid == tid && kiv_msg_match(m->type, want);
    });
}

void kiv_msg_unclaimstale(const kiv_msgview &v, uint32_t pid, uint32_t tid)
{
    /* The claims carry the thread only, not the wait: while an outer wait of
     * the thread is woken, they are all left to it, as it cannot be told
     * which of them is its own; it releases the rest once it has taken one. */
    bool held = kiv_msg_walk(v, KIV_MA_WAIT, v.q->recv_first, [&](uint32_t i) {
                    const kiv_waiter *e = kiv_msg_wt(v, i);
                    return e->pid == pid && e->tid == tid && (e->flags & KIV_WT_WOKEN);
                }) != 0;
    if (!held)
        kiv_msg_unclaim(v, pid, tid);
}

void kiv_msg_wakesenders(const kiv_msgview &v)
{
    kiv_msgq *q = v.q;
    if (q->send_first == 0)
        return;
    /* What is left once every reservation outstanding is served; each
     * sender woken now may split one extent. */
    int64_t headers = (int64_t)v.t - q->ds.msg_qnum - q->msg_resv;
    int64_t segments = (int64_t)v.s - q->seg_used - q->seg_resv;
    int64_t spares = (int64_t)kiv_msg_spares_upto(v, q->msg_resv + v.w + 1) - q->msg_resv;
    /* Full mode also keeps to msg_qbytes: the bytes it admits beyond the
     * texts stored and those of the senders woken already. */
    const bool bytes = kiv_frame_full();
    int64_t left = bytes ? kiv_msg_bytesleft(v) : 0;
    kiv_msg_walk(v, KIV_MA_WAIT, q->send_first, [&](uint32_t i) {
        if (headers <= 0 || spares <= 0)
            return true;
        kiv_waiter *e = kiv_msg_wt(v, i);
        if (e->flags & KIV_WT_WOKEN)
            return false;
        uint32_t units = kiv_msg_units(v, e->length);
        if (segments > (int64_t)units && (!bytes || (int64_t)e->length <= left) && kiv_msg_post(e) == 0) {
            e->flags |= KIV_WT_WOKEN;
            kiv_msg_reserve(v, units);
            headers--;
            segments -= units;
            spares--;
            left -= e->length;
        }
        return false;
    });
}

int kiv_msg_waitlist(const kiv_msgview &v, bool receiver, int32_t type, uint32_t size, uint32_t *index,
                     HANDLE ev)
{
    kiv_waiter *e = kiv_msg_wt(v, v.q->wfree_first);
    if (!e)
        return KIV_WL_NOENTRY;
    uint32_t i = kiv_frame_listpop(kiv_msg_freewaiters(v));
    kiv_emu_fill(e, 0, sizeof *e);
    uint32_t kind = receiver ? KIV_MQW_RECEIVER : KIV_MQW_SENDER;
    if (ev) {
        /* The thread's kept event: the entry as kiv_emu_inswaitprep fills it. */
        e->pid = e->pid2 = kiv_msg_pid();
        e->tid = e->tid2 = GetCurrentThreadId();
        e->kind = kind;
        e->tag = (uint32_t)type;
        e->length = size;
        e->event = (uint32_t)(uintptr_t)ev;
    } else if (kiv_emu_inswaitprep(e, kind, (uint32_t)type, size) != 0) {
        kiv_emu_fill(e, 0, sizeof *e);
        kiv_frame_listpush(kiv_msg_freewaiters(v), i);
        return KIV_WL_NOEVENT;
    }
    kiv_frame_listappend(kiv_msg_waiters(v, receiver), i);
    *index = i;
    return KIV_WL_LISTED;
}

bool kiv_msg_waitunlist(const kiv_msgview &v, bool receiver, uint32_t index, uint32_t pid, uint32_t tid,
                        uint32_t *flags)
{
    kiv_waiter *e = kiv_msg_wt(v, index);
    if (!e || e->pid != pid || e->tid != tid || !kiv_frame_listunlink(kiv_msg_waiters(v, receiver), index))
        return false;
    *flags = e->flags;
    kiv_emu_fill(e, 0, sizeof *e);
    kiv_frame_listpush(kiv_msg_freewaiters(v), index);
    return true;
}

int kiv_msg_rearm(const kiv_msgview &v, uint32_t index)
{
    kiv_waiter *e = kiv_msg_wt(v, index);
    return kiv_emu_inswaitprep(e, e->kind, e->tag, e->length);
}

bool kiv_msg_waitdrop(const kiv_msgview &v, bool receiver, uint32_t index, uint32_t pid)
{
    kiv_waiter *e = kiv_msg_wt(v, index);
    uint32_t flags = 0;
    if (!e || e->pid != pid)
        return false;
    uint32_t tid = e->tid, size = e->length;
    if (!kiv_msg_waitunlist(v, receiver, index, pid, tid, &flags))
        return false;
    /* A removed queue woke its waiters without preparing anything. */
    if ((flags & KIV_WT_WOKEN) && !(v.q->flags & KIV_MSGQ_REMOVED)) {
        if (receiver) {
            kiv_msg_unclaim(v, pid, tid);
        } else {
            kiv_msg_unreserve(v, kiv_msg_units(v, size));
            kiv_msg_wakesenders(v);
        }
    }
    return true;
}

/* Takes the vanishing thread's waiter entry off its queue. */
static void kiv_msg_threxitwait(kiv_thrblk *block)
{
    bool receiver = block->wait_kind == KIV_WAIT_MSGRCV;
    if (!receiver && block->wait_kind != KIV_WAIT_MSGSND)
        return;
    kiv_msgq *q = static_cast<kiv_msgq *>(block->queue);
    /* Without the mutex the lists must not be touched: the entry then stays
     * listed, and a message offered to it passes on to the next receiver
     * once its event is found gone; the server reaps it when the process
     * has ended. */
    if (!q || kiv_emu_mtxlock(&q->lock) != 0)
        return;
    kiv_msgview v;
    if (kiv_msg_viewof(q, nullptr, &v))
        kiv_msg_waitdrop(v, receiver, block->waiter_index, kiv_msg_pid());
    kiv_emu_mtxunlock(&q->lock);
}

void kiv_emu_msgthrexit(kiv_thrblk *block)
{
    if (!kiv_msg_context || !block)
        return;
    kiv_msg_threxitwait(block);
    kiv_msg_wakedrop(block);
}
