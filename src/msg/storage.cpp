/*
 * Message queues: where the texts live.
 *
 * What callers see: a text of size bytes takes ceil(size / Z) segments of
 * the queue's data area; a send either finds room at once, waits for it, or
 * (IPC_NOWAIT) fails. Room is never handed out twice, and a store never
 * takes more segments or extent entries than the queue has.
 *
 * How it works: the free segments are kept as a list of extents (first
 * segment, count), sorted by first segment with no two adjacent, so that a
 * queue that is emptied again is one extent. A store takes the free extents
 * from the front, whole, until the rest fits into the next one, which it
 * splits with a spare extent entry; so one store needs at most one spare
 * entry. A text is written along its own extent list, read back along it,
 * and each extent is given back, merged with its free neighbours, as soon as
 * it has been read.
 *
 * Room is accounted before it is used: a sender that finds room reserves
 * it (segments, one header) and stores at once; a sender woken from the
 * sender list has it reserved by whoever woke it. The room test subtracts
 * every outstanding reservation, and asks for one spare extent entry per
 * store that may still split, so the stores of all woken senders fit
 * together whatever order they run in.
 *
 * Locking: every function here runs under the queue's mutex; the ones that
 * change links run inside the in-flight count as well.
 */
#include "msg/internal.h"

#include <cstring>

#include "base/faultpoints.h"
#include "frame/frame.h"

uint32_t kiv_msg_units(const kiv_msgview &v, uint32_t size)
{
    uint64_t u = ((uint64_t)size + v.z - 1) / v.z;
    return u > 0xffffffffull ? 0xffffffffu : (uint32_t)u;
}

uint32_t kiv_msg_spares_upto(const kiv_msgview &v, uint32_t limit)
{
    uint32_t n = 0;
    if (limit == 0)
        return 0;
    kiv_msg_walk(v, KIV_MA_EXT, v.q->xspare_first, [&](uint32_t) { return ++n >= limit; });
    return n;
}

bool kiv_msg_room(const kiv_msgview &v, uint32_t units)
{
    const kiv_msgq *q = v.q;
    int64_t headers = (int64_t)v.t - q->ds.msg_qnum - q->msg_resv;
    int64_t segments = (int64_t)v.s - q->seg_used - q->seg_resv;
    if (headers <= 0 || segments <= (int64_t)units)
        return false;
    return kiv_msg_spares_upto(v, q->msg_resv + 1) > q->msg_resv;
}

int64_t kiv_msg_bytesleft(const kiv_msgview &v)
{
    const kiv_msgq *q = v.q;
    int64_t left = (int64_t)q->ds.msg_qbytes - q->ds.msg_cbytes;
    if (q->send_first)
        kiv_msg_walk(v, KIV_MA_WAIT, q->send_first, [&](uint32_t i) {
            const kiv_waiter *e = kiv_msg_wt(v, i);
            if (e->flags & KIV_WT_WOKEN)
                left -= e->length;
            return false;
        });
    return left;
}

void kiv_msg_reserve(const kiv_msgview &v, uint32_t units)
{
    v.q->seg_resv += units;
    v.q->msg_resv += 1;
}

void kiv_msg_unreserve(const kiv_msgview &v, uint32_t units)
{
    kiv_msgq *q = v.q;
    q->seg_resv = q->seg_resv > units ? q->seg_resv - units : 0;
    q->msg_resv = q->msg_resv ? q->msg_resv - 1 : 0;
}

/* An extent that lies inside the data area. */
static bool kiv_msg_extok(const kiv_msgview &v, const kiv_msgext *x)
{
    return x && x->count != 0 && x->first < v.s && x->count <= v.s - x->first;
}

static uint8_t *kiv_msg_segment(const kiv_msgview &v, uint32_t s) { return v.data + (size_t)s * v.z; }

/* Whether the free extents give units segments, and whether that needs a
 * split (and so a spare entry). False when they do not, or the list is
 * damaged. */
static bool kiv_msg_cangive(const kiv_msgview &v, uint32_t units, bool *split)
{
    uint32_t need = units;
    bool ok = need == 0, bad = false;
    *split = false;
    if (ok)
        return true;
    kiv_msg_walk(v, KIV_MA_EXT, v.q->xfree_first, [&](uint32_t i) {
        const kiv_msgext *x = kiv_msg_ext(v, i);
        if (!kiv_msg_extok(v, x)) {
            bad = true;
            return true;
        }
        if (x->count > need) {
            *split = true;
            ok = true;
            return true;
        }
        need -= x->count;
        ok = need == 0;
        return ok;
    });
    return ok && !bad;
}

int kiv_msg_store(const kiv_msgview &v, int32_t type, const uint8_t *text, uint32_t size, uint32_t units,
                  uint32_t *stored)
{
    kiv_msgq *q = v.q;
    bool split;
    *stored = 0;
    if (!kiv_msg_ent(v, q->mfree_first)) {
        kiv_msg_unreserve(v, units);
        return KIV_STORE_NOHDR;
    }
    if (!kiv_msg_cangive(v, units, &split) || (split && !kiv_msg_ext(v, q->xspare_first))) {
        kiv_msg_unreserve(v, units);
        return KIV_STORE_NOEXT;
    }

    uint32_t mi = kiv_frame_listpop(kiv_msg_freehdrs(v));
    kiv_msgent *m = kiv_msg_ent(v, mi);
    kiv_emu_fill(m, 0, sizeof *m);
    kiv_frame_listappend(kiv_msg_messages(v), mi);
    m->segs = units;
    q->seg_used += units;
    kiv_base_fault(KIV_FP_STORE_LINKED);

    for (uint32_t left = units; left != 0;) {
        kiv_msgext *f = kiv_msg_ext(v, q->xfree_first);
        uint32_t piece;
        if (f->count > left) {
            piece = kiv_frame_listpop(kiv_msg_spares(v));
            kiv_msgext *s = kiv_msg_ext(v, piece);
            s->first = f->first;
            s->count = left;
            f->first += left;
            f->count -= left;
        } else {
            piece = kiv_frame_listpop(kiv_msg_freexts(v));
        }
        kiv_msgext *x = kiv_msg_ext(v, piece);
        left -= x->count;
        x->next = m->ext_first;
        m->ext_first = piece;
    }
    kiv_base_fault(KIV_FP_STORE_CUT);

    uint32_t done = 0;
    kiv_msg_walk(v, KIV_MA_EXT, m->ext_first, [&](uint32_t i) {
        const kiv_msgext *x = kiv_msg_ext(v, i);
        uint64_t room = (uint64_t)x->count * v.z;
        uint32_t n = (uint32_t)(size - done < room ? size - done : room);
        std::memcpy(kiv_msg_segment(v, x->first), text + done, n);
        done += n;
        return done == size;
    });
    m->length = done;
    m->type = type;
    kiv_msg_unreserve(v, units);
    q->ds.msg_cbytes += done;
    q->ds.msg_qnum += 1;
    *stored = mi;
    return KIV_STORE_DONE;
}

uint32_t kiv_msg_take(const kiv_msgview &v, uint32_t mi, uint8_t *out, uint32_t size)
{
    kiv_msgq *q = v.q;
    kiv_msgent *m = kiv_msg_ent(v, mi);
    uint32_t left = m->length < size ? m->length : size, copied = 0;
    uint32_t xi = m->ext_first;
    m->ext_first = 0;
    for (uint32_t steps = 0; xi != 0 && steps < v.e; steps++) {
        kiv_msgext *x = kiv_msg_ext(v, xi);
        if (!x)
            break;
        uint32_t next = x->next;
        x->next = 0;
        /* An extent outside the data area is neither read nor given back:
         * on the free list it would hand out segments that do not exist. */
        if (kiv_msg_extok(v, x)) {
            uint64_t room = (uint64_t)x->count * v.z;
            uint32_t n = (uint32_t)(left < room ? left : room);
            if (n) {
                std::memcpy(out + copied, kiv_msg_segment(v, x->first), n);
                copied += n;
                left -= n;
            }
            kiv_msg_extback(v, xi);
            kiv_base_fault(KIV_FP_TAKE_PARTLY);
        }
        xi = next;
    }
    kiv_frame_listunlink(kiv_msg_messages(v), mi);
    uint32_t length = m->length, segs = m->segs;
    kiv_emu_fill(m, 0, sizeof *m);
    kiv_base_fault(KIV_FP_TAKE_UNLINKED);
    kiv_frame_listpush(kiv_msg_freehdrs(v), mi);
    q->ds.msg_cbytes = q->ds.msg_cbytes > length ? q->ds.msg_cbytes - length : 0;
    q->ds.msg_qnum = q->ds.msg_qnum ? q->ds.msg_qnum - 1 : 0;
    q->seg_used = q->seg_used > segs ? q->seg_used - segs : 0;
    return copied;
}

void kiv_msg_extback(const kiv_msgview &v, uint32_t xi)
{
    kiv_msgq *q = v.q;
    kiv_msgext *x = kiv_msg_ext(v, xi);
    kiv_msglist free = kiv_msg_freexts(v), spare = kiv_msg_spares(v);
    kiv_msgext *f = kiv_msg_ext(v, q->xfree_first);
    if (!f) {
        q->xfree_first = q->xfree_last = 0;
        kiv_frame_listappend(free, xi);
        return;
    }
    if (x->first < f->first) {
        if (x->first + x->count == f->first) {
            f->first = x->first;
            f->count += x->count;
            kiv_frame_listappend(spare, xi);
        } else {
            kiv_frame_listpush(free, xi);
        }
        return;
    }
    kiv_msgext *l = kiv_msg_ext(v, q->xfree_last);
    if (l && x->first > l->first) {
        if (l->first + l->count == x->first) {
            l->count += x->count;
            kiv_frame_listappend(spare, xi);
        } else {
            kiv_frame_listappend(free, xi);
        }
        return;
    }
    /* P: the last free extent that begins at or before it; N: the one after. */
    uint32_t pi = q->xfree_first;
    kiv_msg_walk(v, KIV_MA_EXT, q->xfree_first, [&](uint32_t i) {
        const kiv_msgext *e = kiv_msg_ext(v, i);
        if (e->first > x->first)
            return true;
        pi = i;
        return false;
    });
    kiv_msgext *p = kiv_msg_ext(v, pi);
    uint32_t ni = p->next;
    kiv_msgext *n = kiv_msg_ext(v, ni);
    bool to_p = p->first + p->count == x->first;
    bool to_n = n && x->first + x->count == n->first;
    if (to_p && to_n) {
        p->count += x->count + n->count;
        p->next = n->next;
        if (p->next == 0)
            q->xfree_last = pi;
        n->next = 0;
        kiv_frame_listappend(spare, xi);
        kiv_frame_listappend(spare, ni);
    } else if (to_p) {
        p->count += x->count;
        kiv_frame_listappend(spare, xi);
    } else if (to_n) {
        n->first = x->first;
        n->count += x->count;
        kiv_frame_listappend(spare, xi);
    } else {
        x->next = ni;
        p->next = xi;
        if (ni == 0)
            q->xfree_last = xi;
    }
}
