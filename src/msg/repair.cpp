/*
 * Queues after an ended lock holder.
 *
 * What callers see: a call that finds the queue's mutex abandoned (its owner
 * ended while holding it) either goes on with a queue whose lists are whole
 * again, or fails as on a removed queue. A queue whose lists were whole all
 * along is left exactly as it was. The texts of the other messages stay
 * intact; the message the ended process was storing or taking is dropped,
 * as neither its sender nor its receiver was told it arrived. Each repair
 * and each removal is reported (message 9913).
 *
 * How it works: the queue's rules (base/check.h) decide. When one is
 * broken, the lists are rebuilt from what the ended process cannot have
 * half changed: the message list (and each message's own extents) and the
 * two waiter lists are kept where they are sound, entry by entry; the free
 * headers, free waiters, free extents and spare extents are made anew as
 * the complement of what was kept, and every count and reservation is
 * recounted. A message list or waiter list that loops or leaves its array
 * cannot have come from one interrupted step and is not trusted: the queue
 * is marked removed and its waiters woken, so that they leave with the
 * removed queue's errno. The rules are checked again after the rebuild, and
 * a queue that still breaks one is removed the same way. A queue removed
 * here is emptied (its lists are then sound for certain) but keeps its key
 * and the server's hold: the queue mutex comes after the table mutex, so
 * the key table cannot be changed from here. Its key still names it, and
 * every call on it, IPC_RMID too, fails as on any removed queue.
 *
 * Locking: called with the queue's mutex held, right after taking it
 * abandoned; the rebuild runs inside the in-flight count.
 */
#include "msg/internal.h"

#include <initializer_list>

#include "diag/diag.h"
#include "frame/channel.h"
#include "msg/msg.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"

/* Locations of this file's reports. */
enum { KIV_LOC_REPAIRED = 61, KIV_LOC_REMOVED = 62 };

namespace {

/* Marks of the rebuild, one word per entry or segment. */
enum : uint32_t { KIV_RP_FREE = 0, KIV_RP_KEPT = 1, KIV_RP_SEEN = 2 };

struct kiv_rpwork {
    uint32_t *msg;  /* t + 1: header marks */
    uint32_t *wt;   /* w + 1: waiter marks */
    uint32_t *ext;  /* e + 1: extent marks */
    uint32_t *seg;  /* s: segment marks */
};

uint32_t kiv_rp_faults(const kiv_msgview &v)
{
    kiv_chk c = {nullptr, nullptr, 0};
    uint64_t size = kiv_msgq_size(v.t, v.w, v.e);
    kiv_msg_check(0, reinterpret_cast<const uint8_t *>(v.q), size, size, {v.t, v.w, v.e, v.s, v.z}, nullptr, &c);
    return c.faults;
}

/* Whether message m, with its extents, is whole: a positive type, the
 * segments its length needs, extents inside the data area that no kept
 * message uses and that cover exactly those segments. On success its
 * extents and segments are marked kept. */
bool kiv_rp_keepmsg(const kiv_msgview &v, const kiv_msgent *m, kiv_rpwork &wk)
{
    if (m->type <= 0 || m->segs != kiv_msg_units(v, m->length) || m->segs > v.s)
        return false;
    uint32_t have = 0, steps = 0, xi;
    bool ok = true;
    for (xi = m->ext_first; xi != 0 && ok; steps++) {
        const kiv_msgext *x = kiv_msg_ext(v, xi);
        ok = x && steps < v.e && wk.ext[xi] == KIV_RP_FREE && x->count != 0 && x->first < v.s &&
             x->count <= v.s - x->first && x->count <= m->segs - have;
        for (uint32_t s = 0; ok && s < x->count; s++)
            ok = wk.seg[x->first + s] == KIV_RP_FREE;
        if (!ok)
            break;
        wk.ext[xi] = KIV_RP_SEEN;
        for (uint32_t s = 0; s < x->count; s++)
            wk.seg[x->first + s] = KIV_RP_SEEN;
        have += x->count;
        xi = x->next;
    }
    ok = ok && have == m->segs;
    /* Commit or undo the marks of this message's extents. */
    for (uint32_t yi = m->ext_first, n = 0; yi != 0 && n < v.e; n++) {
        const kiv_msgext *x = kiv_msg_ext(v, yi);
        if (!x || wk.ext[yi] != KIV_RP_SEEN)
            break;
        wk.ext[yi] = ok ? KIV_RP_KEPT : KIV_RP_FREE;
        for (uint32_t s = 0; s < x->count; s++)
            wk.seg[x->first + s] = ok ? KIV_RP_KEPT : KIV_RP_FREE;
        yi = x->next;
    }
    return ok;
}

/* Walks a list of the message or waiter array, marking its entries seen;
 * false when it loops, leaves the array or reaches an entry seen before. */
bool kiv_rp_sound(const kiv_msgview &v, kiv_msgarr arr, uint32_t first, uint32_t *marks)
{
    uint32_t bound = kiv_msg_bound(v, arr);
    uint32_t i = first;
    for (uint32_t steps = 0; i != 0; steps++) {
        uint32_t *next = kiv_msg_link(v, arr, i);
        if (!next || steps >= bound || marks[i] != KIV_RP_FREE)
            return false;
        marks[i] = KIV_RP_SEEN;
        i = *next;
    }
    return true;
}

/* Relinks the entries of a list that keep(i) keeps, in their order, and
 * marks them kept; the others are left marked seen. */
template <class F>
void kiv_rp_relink(const kiv_msglist &l, uint32_t *marks, F keep)
{
    uint32_t i = *l.first;
    *l.first = *l.last = 0;
    while (i != 0) {
        uint32_t *next = kiv_frame_link(l.a, i);
        uint32_t after = *next;
        if (keep(i)) {
            marks[i] = KIV_RP_KEPT;
            kiv_frame_listappend(l, i);
        }
        i = after;
    }
}

bool kiv_rp_refill(const kiv_msgview &v, kiv_rpwork &wk);
void kiv_rp_recount(const kiv_msgview &v, uint64_t bytes, uint64_t segs, uint64_t count);

/* Rebuilds the lists as the file's note describes; false when the queue
 * cannot be trusted. */
bool kiv_rp_rebuild(const kiv_msgview &v, kiv_rpwork &wk)
{
    kiv_msgq *q = v.q;
    if (!kiv_rp_sound(v, KIV_MA_MSG, q->msg_first, wk.msg) || !kiv_rp_sound(v, KIV_MA_WAIT, q->recv_first, wk.wt) ||
        !kiv_rp_sound(v, KIV_MA_WAIT, q->send_first, wk.wt))
        return false;

    /* Waiters: an entry listed by half a listing (no owner, wrong kind) is
     * dropped; what it held is recounted below. */
    for (bool receivers : {true, false}) {
        uint32_t kind = receivers ? KIV_MQW_RECEIVER : KIV_MQW_SENDER;
        kiv_rp_relink(kiv_msg_waiters(v, receivers), wk.wt, [&](uint32_t i) {
            const kiv_waiter *e = kiv_msg_wt(v, i);
            return e->kind == kind && e->pid != 0 && e->pid == e->pid2 && e->tid == e->tid2;
        });
    }

    /* Messages, and the claims only a woken receiver still listed holds. */
    uint64_t bytes = 0, segs = 0, count = 0;
    kiv_rp_relink(kiv_msg_messages(v), wk.msg, [&](uint32_t i) {
        kiv_msgent *m = kiv_msg_ent(v, i);
        if (!kiv_rp_keepmsg(v, m, wk))
            return false;
        if (m->claim_pid != 0 && !kiv_msg_walk(v, KIV_MA_WAIT, q->recv_first, [&](uint32_t r) {
                const kiv_waiter *e = kiv_msg_wt(v, r);
                return e->pid == m->claim_pid && e->tid == m->claim_tid && (e->flags & KIV_WT_WOKEN);
            }))
            m->claim_pid = m->claim_tid = 0;
        bytes += m->length;
        segs += m->segs;
        count++;
        return true;
    });

    if (!kiv_rp_refill(v, wk))
        return false;
    kiv_rp_recount(v, bytes, segs, count);

    /* Nobody is left waiting for what is there now. */
    kiv_msg_walk(v, KIV_MA_MSG, q->msg_first, [&](uint32_t i) {
        kiv_msg_offer(v, i);
        return false;
    });
    kiv_msg_wakesenders(v);
    return true;
}

/* Makes the free lists anew from the marks: every header, waiter entry and
 * extent entry not kept is free, zeroed; false when the extent entries do
 * not suffice for the free runs of segments. */
bool kiv_rp_refill(const kiv_msgview &v, kiv_rpwork &wk)
{
    kiv_msgq *q = v.q;
    /* Free headers and free waiters: everything not kept, zeroed. */
    q->mfree_first = q->mfree_last = 0;
    for (uint32_t i = 1; i <= v.t; i++)
        if (wk.msg[i] != KIV_RP_KEPT) {
            kiv_emu_fill(kiv_msg_ent(v, i), 0, sizeof(kiv_msgent));
            kiv_frame_listappend(kiv_msg_freehdrs(v), i);
        }
    q->wfree_first = q->wfree_last = 0;
    for (uint32_t i = 1; i <= v.w; i++)
        if (wk.wt[i] != KIV_RP_KEPT) {
            kiv_emu_fill(kiv_msg_wt(v, i), 0, sizeof(kiv_waiter));
            kiv_frame_listappend(kiv_msg_freewaiters(v), i);
        }

    /* Free extents: one entry per run of segments no kept message covers,
     * in segment order; every other entry not kept is a spare. */
    q->xfree_first = q->xfree_last = q->xspare_first = q->xspare_last = 0;
    uint32_t xi = 1;
    for (uint32_t s = 0; s < v.s;) {
        if (wk.seg[s] == KIV_RP_KEPT) {
            s++;
            continue;
        }
        uint32_t run = s;
        while (s < v.s && wk.seg[s] != KIV_RP_KEPT)
            s++;
        while (xi <= v.e && wk.ext[xi] == KIV_RP_KEPT)
            xi++;
        if (xi > v.e)
            return false;
        kiv_msgext *x = kiv_msg_ext(v, xi);
        x->first = run;
        x->count = s - run;
        kiv_frame_listappend(kiv_msg_freexts(v), xi);
        wk.ext[xi++] = KIV_RP_KEPT;
    }
    for (uint32_t i = 1; i <= v.e; i++)
        if (wk.ext[i] != KIV_RP_KEPT) {
            kiv_emu_fill(kiv_msg_ext(v, i), 0, sizeof(kiv_msgext));
            kiv_frame_listappend(kiv_msg_spares(v), i);
        }
    return true;
}

/* Counts, and the reservations of the senders woken to store. */
void kiv_rp_recount(const kiv_msgview &v, uint64_t bytes, uint64_t segs, uint64_t count)
{
    kiv_msgq *q = v.q;
    q->ds.msg_qnum = (uint32_t)count;
    q->ds.msg_cbytes = (uint32_t)bytes;
    q->seg_used = (uint32_t)segs;
    q->msg_resv = q->seg_resv = 0;
    kiv_msg_walk(v, KIV_MA_WAIT, q->send_first, [&](uint32_t i) {
        const kiv_waiter *e = kiv_msg_wt(v, i);
        if (e->flags & KIV_WT_WOKEN)
            kiv_msg_reserve(v, kiv_msg_units(v, e->length));
        return false;
    });
}

/* Marks the queue removed and wakes every waiter, as IPC_RMID does; the
 * lists are walked bounded, whatever state they are in. Then every list is
 * emptied: a woken waiter finds the mark and leaves without its entry, and
 * nothing of the queue can be handed out again, so an emptied queue is the
 * one state of its lists that is sound for certain. */
void kiv_rp_remove(const kiv_msgview &v, kiv_rpwork *wk)
{
    v.q->flags |= KIV_MSGQ_REMOVED;
    for (bool receivers : {true, false})
        kiv_msg_walk(v, KIV_MA_WAIT, receivers ? v.q->recv_first : v.q->send_first, [&](uint32_t i) {
            kiv_waiter *w = kiv_msg_wt(v, i);
            if (!(w->flags & KIV_WT_WOKEN)) {
                w->flags |= KIV_WT_WOKEN;
                kiv_emu_inspost(w);
            }
            return false;
        });
    if (!wk)
        return;
    kiv_msgq *q = v.q;
    q->msg_first = q->msg_last = q->recv_first = q->recv_last = q->send_first = q->send_last = 0;
    kiv_emu_fill(wk->msg, 0, (v.t + v.w + v.e + v.s + 3) * (uint32_t)sizeof(uint32_t));
    kiv_rp_refill(v, *wk);
    kiv_rp_recount(v, 0, 0, 0);
}

} // namespace

bool kiv_msg_repair(const kiv_msgview &v, bool abandoned)
{
    if (kiv_rp_faults(v) == 0)
        return true;
    kiv_ipc_enter(&v.q->lock);
    uint64_t words = 2ull + v.t + v.w + v.e + v.s + 1;
    uint32_t *block = static_cast<uint32_t *>(
        kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (SIZE_T)(words * sizeof(uint32_t))));
    bool kept = false;
    kiv_rpwork wk = {block, block + v.t + 1, block + v.t + v.w + 2, block + v.t + v.w + v.e + 3};
    if (block)
        kept = kiv_rp_rebuild(v, wk) && kiv_rp_faults(v) == 0;
    if (!kept)
        kiv_rp_remove(v, block ? &wk : nullptr);
    if (block)
        kiv_sys.HeapFree(GetProcessHeap(), 0, block);
    kiv_emu_libcallleave();
    kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)kiv_msg_pid(), (int)GetCurrentThreadId(), "kiv_msg_repair",
                      kept ? KIV_LOC_REPAIRED : KIV_LOC_REMOVED, (int)v.q->ds.msg_qnum,
                      abandoned ? (kept ? "queue repaired after an abandoned mutex" : "queue removed after an abandoned mutex")
                                : (kept ? "queue repaired: another process had damaged its words"
                                        : "queue removed: another process had damaged its words"));
    return kept;
}
