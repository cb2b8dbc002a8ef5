/*
 * The rules of a message queue (base/check.h), for the library after an
 * abandoned queue mutex and for kivemuctl check alike.
 *
 * What callers see: every broken rule as one line: each list stays within
 * its array, ends at its tail word, does not loop and shares no entry with
 * another list; the lists together hold every entry; every count equals what
 * it counts; the segments are covered once; reservations and claims match
 * the waiters that hold them.
 *
 * How it works: one pass over the header and its arrays, with one owner
 * word per entry and segment on the process heap; words are copied out one
 * at a time, so the same code reads a live queue or a copy.
 *
 * Locking: the caller holds the queue mutex or reads a copy.
 */
#include "msg/msg.h"

#include <windows.h>
#include <cstdio>
#include <cstring>

#include "base/syscall.h"

namespace {

struct kiv_qchk {
    const uint8_t *b;
    const kiv_msgq *q;
    uint32_t t, w, e;                          /* the arrays' counts, from the settings */
    uint32_t *mown, *wown, *xown, *segown;    /* owner tags per entry and segment */
    uint32_t *msgs, *recv, *send, *wfree, *xs; /* walk orders */
    uint32_t *xfree, *spares;
};

/* A copy of entry i (0 .. count) of the counted array at off; zeros out of
 * range (the walks never ask past the count). */
template <class T>
T kiv_qchk_at(const kiv_qchk &k, uint32_t off, uint32_t count, uint32_t i)
{
    T e = {};
    const T *at = kiv_counted_slot<T>(k.b + off, count, i);
    if (at)
        std::memcpy(&e, at, sizeof e);
    return e;
}
kiv_msgent kiv_qchk_ment(const kiv_qchk &k, uint32_t i) { return kiv_qchk_at<kiv_msgent>(k, k.q->msg_off, k.t, i); }
kiv_waiter kiv_qchk_went(const kiv_qchk &k, uint32_t i) { return kiv_qchk_at<kiv_waiter>(k, k.q->wait_off, k.w, i); }
kiv_msgext kiv_qchk_xent(const kiv_qchk &k, uint32_t i) { return kiv_qchk_at<kiv_msgext>(k, k.q->ext_off, k.e, i); }
uint32_t kiv_qchk_word(const kiv_qchk &k, uint64_t off) { return kiv_counted_count(k.b + off); }

uint32_t kiv_qchk_mnext(const void *ctx, uint32_t i) { return kiv_qchk_ment(*static_cast<const kiv_qchk *>(ctx), i).next; }
uint32_t kiv_qchk_wnext(const void *ctx, uint32_t i) { return kiv_qchk_went(*static_cast<const kiv_qchk *>(ctx), i).next; }
uint32_t kiv_qchk_xnext(const void *ctx, uint32_t i) { return kiv_qchk_xent(*static_cast<const kiv_qchk *>(ctx), i).next; }

const char *const kiv_qchk_mnames[] = {"", "the message list", "the free header list"};
const char *const kiv_qchk_wnames[] = {"", "the receiver list", "the sender list", "the free waiter list"};
const char *const kiv_qchk_xnames[] = {"", "the free extent list", "the spare extent list"};

void kiv_qchk_mname(const void *, uint32_t t, char *buf, uint32_t size)
{
    std::snprintf(buf, size, "%s", kiv_qchk_mnames[t]);
}
void kiv_qchk_wname(const void *, uint32_t t, char *buf, uint32_t size)
{
    std::snprintf(buf, size, "%s", kiv_qchk_wnames[t]);
}
/* Tags 1 and 2 are the free and spare lists, 3 + i the extents of message i. */
void kiv_qchk_xname(const void *, uint32_t t, char *buf, uint32_t size)
{
    if (t < 3)
        std::snprintf(buf, size, "%s", kiv_qchk_xnames[t]);
    else
        std::snprintf(buf, size, "the extents of message %u", t - 3);
}

uint32_t kiv_qchk_units(uint32_t z, uint64_t length) { return z ? (uint32_t)((length + z - 1) / z) : 0; }

/* Everything one check of a queue carries from stage to stage. */
struct kiv_qrun {
    kiv_qchk k;
    const kiv_msglimits &l;
    kiv_chk *c;
    const char *obj;
    bool removed;
    uint32_t nmsgs, nrecv, nsend, nwfree, nxfree, nspares; /* list lengths, as walked */
    kiv_chkarray ma, wa, xa;
};

/* The header's size, the arrays' offsets and their counts, against the
 * settings; false (reported) when the lists cannot be walked. */
bool kiv_qchk_layout(const kiv_qchk &k, uint64_t size, uint64_t mapped, const kiv_msglimits &l, const char *on,
                     kiv_chk *c)
{
    uint64_t need = kiv_msgq_size(l.t, l.w, l.e);
    if (mapped < need || size < need) {
        kiv_base_chkfault(c, "%s: its header mapping holds %llu bytes, its layout needs %llu", on,
                          (unsigned long long)mapped, (unsigned long long)need);
        return false;
    }
    const kiv_msgq *q = k.q;
    if (q->msg_off != KIV_MSGQ_MSGOFF || q->wait_off != kiv_msgq_waitoff(l.t) || q->ext_off != kiv_msgq_extoff(l.t, l.w)) {
        kiv_base_chkfault(c, "%s: its arrays lie at offsets %u, %u, %u; the settings put them at 184, %u, %u", on,
                          q->msg_off, q->wait_off, q->ext_off, kiv_msgq_waitoff(l.t), kiv_msgq_extoff(l.t, l.w));
        return false;
    }
    if (kiv_qchk_word(k, q->msg_off) != l.t || kiv_qchk_word(k, q->wait_off) != l.w ||
        kiv_qchk_word(k, q->ext_off) != l.e) {
        kiv_base_chkfault(c, "%s: its arrays count %u headers, %u waiters, %u extents; the settings say %u, %u, %u", on,
                          kiv_qchk_word(k, q->msg_off), kiv_qchk_word(k, q->wait_off), kiv_qchk_word(k, q->ext_off),
                          l.t, l.w, l.e);
        return false;
    }
    return true;
}

/* One block for every owner word and walk order, carved into k's arrays;
 * null (reported) when there is no memory for it. */
uint32_t *kiv_qchk_alloc(kiv_qchk &k, const kiv_msglimits &l, const char *on, kiv_chk *c)
{
    uint64_t words = 2ull * (l.t + 1) + 4ull * (l.w + 1) + 4ull * (l.e + 1) + l.s;
    uint32_t *block = words * 4 <= 0x7fffffffull
                          ? static_cast<uint32_t *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (SIZE_T)(words * 4)))
                          : nullptr;
    if (!block) {
        kiv_base_chkfault(c, "%s: there is no memory to check its %llu entries", on, (unsigned long long)words);
        return nullptr;
    }
    uint32_t *p = block;
    auto take = [&](uint64_t n) {
        uint32_t *r = p;
        p += n;
        return r;
    };
    k.mown = take(l.t + 1);
    k.msgs = take(l.t + 1);
    k.wown = take(l.w + 1);
    k.recv = take(l.w + 1);
    k.send = take(l.w + 1);
    k.wfree = take(l.w + 1);
    k.xown = take(l.e + 1);
    k.xfree = take(l.e + 1);
    k.spares = take(l.e + 1);
    k.xs = take(l.e + 1);
    k.segown = take(l.s); /* 0 none, else 1 + extent index */
    return block;
}

/* Message headers and waiter entries: each list walked, every entry on one. */
void kiv_qchk_headers_waiters(kiv_qrun &r)
{
    kiv_qchk &k = r.k;
    const kiv_msgq *q = k.q;
    r.nmsgs = kiv_base_chkwalk(r.c, r.obj, {kiv_qchk_mnames[1], q->msg_first, true, q->msg_last, 1}, r.ma, k.mown,
                               k.msgs);
    kiv_base_chkwalk(r.c, r.obj, {kiv_qchk_mnames[2], q->mfree_first, true, q->mfree_last, 2}, r.ma, k.mown, nullptr);
    kiv_base_chkunowned(r.c, r.obj, "message header", "message headers", k.mown, r.l.t);

    r.nrecv = kiv_base_chkwalk(r.c, r.obj, {kiv_qchk_wnames[1], q->recv_first, true, q->recv_last, 1}, r.wa, k.wown,
                               k.recv);
    r.nsend = kiv_base_chkwalk(r.c, r.obj, {kiv_qchk_wnames[2], q->send_first, true, q->send_last, 2}, r.wa, k.wown,
                               k.send);
    r.nwfree = kiv_base_chkwalk(r.c, r.obj, {kiv_qchk_wnames[3], q->wfree_first, true, q->wfree_last, 3}, r.wa, k.wown,
                                k.wfree);
    kiv_base_chkunowned(r.c, r.obj, "waiter entry", "waiter entries", k.wown, r.l.w);
}

/* Marks the segments extent xi covers as its own; reports one covered
 * twice or lying outside the segments. */
void kiv_qchk_cover(kiv_qrun &r, uint32_t xi, const char *whose)
{
    kiv_qchk &k = r.k;
    uint32_t nseg = r.l.s;
    kiv_msgext x = kiv_qchk_xent(k, xi);
    if (x.count == 0 || x.first >= nseg || x.count > nseg - x.first) {
        kiv_base_chkfault(r.c, "%s: extent %u (%s) covers segments %u .. %llu, outside the %u segments", r.obj, xi,
                          whose, x.first, (unsigned long long)x.first + x.count - 1, nseg);
        return;
    }
    for (uint32_t s = x.first; s < x.first + x.count; s++) {
        if (k.segown[s]) {
            kiv_base_chkfault(r.c, "%s: segment %u lies in extent %u and in extent %u", r.obj, s, k.segown[s] - 1, xi);
            return;
        }
        k.segown[s] = xi + 1;
    }
}

/* The free and spare extent lists; the free list sorted by segment and
 * merged, its extents covering their segments. */
void kiv_qchk_free_extents(kiv_qrun &r)
{
    kiv_qchk &k = r.k;
    const kiv_msgq *q = k.q;
    r.nxfree = kiv_base_chkwalk(r.c, r.obj, {kiv_qchk_xnames[1], q->xfree_first, true, q->xfree_last, 1}, r.xa, k.xown,
                                k.xfree);
    r.nspares = kiv_base_chkwalk(r.c, r.obj, {kiv_qchk_xnames[2], q->xspare_first, true, q->xspare_last, 2}, r.xa,
                                 k.xown, k.spares);
    uint32_t prev_end = 0;
    bool have_prev = false;
    for (uint32_t n = 0; n < r.nxfree; n++) {
        uint32_t xi = k.xfree[n];
        kiv_msgext x = kiv_qchk_xent(k, xi);
        if (have_prev && x.first < prev_end)
            kiv_base_chkfault(r.c,
                              "%s: the free extent list is not sorted: extent %u starts at segment %u, before the end "
                              "of its predecessor (%u)",
                              r.obj, xi, x.first, prev_end);
        else if (have_prev && x.first == prev_end)
            kiv_base_chkfault(r.c, "%s: free extent %u starts at segment %u, where its predecessor ends: the two were "
                                   "not merged",
                              r.obj, xi, x.first);
        prev_end = x.first + x.count;
        have_prev = true;
        kiv_qchk_cover(r, xi, "free");
    }
}

/* Each message: its segment count, its own extent list covering exactly
 * that many segments, and a claim only for a receiver still waiting. Adds
 * up the text bytes and segments the messages hold. */
void kiv_qchk_messages(kiv_qrun &r, uint64_t *bytes, uint64_t *segs)
{
    kiv_qchk &k = r.k;
    for (uint32_t n = 0; n < r.nmsgs; n++) {
        uint32_t mi = k.msgs[n];
        kiv_msgent m = kiv_qchk_ment(k, mi);
        *bytes += m.length;
        *segs += m.segs;
        uint32_t units = kiv_qchk_units(r.l.z, m.length);
        if (m.segs != units)
            kiv_base_chkfault(r.c, "%s: message %u of %u bytes counts %u segments, its text needs %u", r.obj, mi,
                              m.length, m.segs, units);
        char what[48];
        std::snprintf(what, sizeof what, "the extents of message %u", mi);
        uint32_t nxs = kiv_base_chkwalk(r.c, r.obj, {what, m.ext_first, false, 0, 3 + mi}, r.xa, k.xown, k.xs);
        uint64_t have = 0;
        for (uint32_t j = 0; j < nxs; j++) {
            have += kiv_qchk_xent(k, k.xs[j]).count;
            kiv_qchk_cover(r, k.xs[j], what);
        }
        if (have != m.segs)
            kiv_base_chkfault(r.c, "%s: message %u counts %u segments, its extents hold %llu", r.obj, mi, m.segs,
                              (unsigned long long)have);
        if (m.claim_pid && !r.removed) {
            bool waits = false;
            for (uint32_t j = 0; j < r.nrecv; j++) {
                kiv_waiter w = kiv_qchk_went(k, k.recv[j]);
                waits |= w.pid == m.claim_pid && w.tid == m.claim_tid && (w.flags & KIV_WT_WOKEN);
            }
            if (!waits)
                kiv_base_chkfault(r.c, "%s: message %u is claimed for process %u thread %u, which no longer waits on "
                                       "the queue",
                                  r.obj, mi, m.claim_pid, m.claim_tid);
        }
    }
}

/* Extent entries on no list and segments in no extent. */
void kiv_qchk_unowned_extents(kiv_qrun &r)
{
    kiv_base_chkunowned(r.c, r.obj, "extent entry", "extent entries", r.k.xown, r.l.e);
    uint32_t lost[9], nlost = 0;
    for (uint32_t s = 0; s < r.l.s; s++)
        if (!r.k.segown[s]) {
            if (nlost < 9)
                lost[nlost] = s;
            nlost++;
        }
    if (nlost == 1) {
        kiv_base_chkfault(r.c, "%s: segment %u belongs to no extent", r.obj, lost[0]);
    } else if (nlost > 1) {
        char buf[160];
        kiv_base_chkindexes(lost, nlost, buf, sizeof buf);
        kiv_base_chkfault(r.c, "%s: segments %s belong to no extent", r.obj, buf);
    }
}

/* The header's counts against what its lists hold, and within the limits. */
void kiv_qchk_counts(kiv_qrun &r, uint64_t bytes, uint64_t segs)
{
    const kiv_msgq *q = r.k.q;
    const char *on = r.obj;
    if (q->ds.msg_qnum != r.nmsgs)
        kiv_base_chkfault(r.c, "%s: counts %u messages, its message list holds %u", on, q->ds.msg_qnum, r.nmsgs);
    if (q->ds.msg_cbytes != bytes)
        kiv_base_chkfault(r.c, "%s: counts %u bytes of text, its messages hold %llu", on, q->ds.msg_cbytes,
                          (unsigned long long)bytes);
    if (q->seg_used != segs)
        kiv_base_chkfault(r.c, "%s: counts %u segments in use, its messages hold %llu", on, q->seg_used,
                          (unsigned long long)segs);
    if ((uint64_t)q->seg_used + q->seg_resv > r.l.s)
        kiv_base_chkfault(r.c, "%s: %u segments in use and %u reserved, more than its %u segments", on, q->seg_used,
                          q->seg_resv, r.l.s);
    if ((uint64_t)q->ds.msg_qnum + q->msg_resv > r.l.t)
        kiv_base_chkfault(r.c, "%s: %u messages and %u reserved, more than its %u headers", on, q->ds.msg_qnum,
                          q->msg_resv, r.l.t);
}

/* Waiters: kinds, owners, and what was prepared for the woken ones. */
void kiv_qchk_waiters(kiv_qrun &r, bool (*alive)(uint32_t pid))
{
    kiv_qchk &k = r.k;
    const kiv_msgq *q = k.q;
    const char *on = r.obj;
    uint32_t woken_senders = 0;
    uint64_t woken_units = 0;
    for (int side = 0; side < 2; side++) {
        uint32_t want = side == 0 ? KIV_MQW_RECEIVER : KIV_MQW_SENDER;
        const uint32_t *list = side == 0 ? k.recv : k.send;
        uint32_t nlist = side == 0 ? r.nrecv : r.nsend;
        for (uint32_t j = 0; j < nlist; j++) {
            uint32_t wi = list[j];
            kiv_waiter w = kiv_qchk_went(k, wi);
            if (w.kind != want)
                kiv_base_chkfault(r.c, "%s: entry %u on %s has kind %u, expected %u", on, wi,
                                  kiv_qchk_wnames[1 + side], w.kind, want);
            if (w.pid == 0 || (alive && !alive(w.pid)))
                kiv_base_chkfault(r.c,
                                  "%s: entry %u on %s belongs to process %u, which has ended: nobody will take it off",
                                  on, wi, kiv_qchk_wnames[1 + side], w.pid);
            if (side == 1 && (w.flags & KIV_WT_WOKEN)) {
                woken_senders++;
                woken_units += kiv_qchk_units(r.l.z, w.length);
            }
        }
    }
    for (uint32_t j = 0; j < r.nwfree; j++)
        if (kiv_qchk_went(k, k.wfree[j]).flags & KIV_WT_WOKEN)
            kiv_base_chkfault(r.c, "%s: free waiter entry %u is marked woken", on, k.wfree[j]);
    if (!r.removed) {
        if (q->msg_resv != woken_senders)
            kiv_base_chkfault(r.c, "%s: %u stores are reserved, but %u woken senders wait to store", on, q->msg_resv,
                              woken_senders);
        if (q->seg_resv != woken_units)
            kiv_base_chkfault(r.c, "%s: %u segments are reserved, but the woken senders need %llu", on, q->seg_resv,
                              (unsigned long long)woken_units);
        if (r.nspares < q->msg_resv)
            kiv_base_chkfault(r.c, "%s: %u spare extent entries for %u reserved stores, each of which may need one", on,
                              r.nspares, q->msg_resv);
    }
}

} // namespace

bool kiv_msg_check(int id, const uint8_t *hdr, uint64_t size, uint64_t mapped, const kiv_msglimits &l,
                   bool (*alive)(uint32_t pid), kiv_chk *c)
{
    char obj[32];
    std::snprintf(obj, sizeof obj, "queue %d", id);
    kiv_qrun r = {{}, l, c, obj, false, 0, 0, 0, 0, 0, 0, {}, {}, {}};
    kiv_qchk &k = r.k;
    k.b = hdr;
    k.q = reinterpret_cast<const kiv_msgq *>(hdr);
    k.t = l.t;
    k.w = l.w;
    k.e = l.e;
    if (!kiv_qchk_layout(k, size, mapped, l, obj, c))
        return false;
    uint32_t *block = kiv_qchk_alloc(k, l, obj, c);
    if (!block)
        return false;
    r.removed = (k.q->flags & KIV_MSGQ_REMOVED) != 0;
    r.ma = {l.t, kiv_qchk_mnext, &k, kiv_qchk_mname};
    r.wa = {l.w, kiv_qchk_wnext, &k, kiv_qchk_wname};
    r.xa = {l.e, kiv_qchk_xnext, &k, kiv_qchk_xname};

    kiv_qchk_headers_waiters(r);
    kiv_qchk_free_extents(r);
    uint64_t bytes = 0, segs = 0;
    kiv_qchk_messages(r, &bytes, &segs);
    kiv_qchk_unowned_extents(r);
    kiv_qchk_counts(r, bytes, segs);
    kiv_qchk_waiters(r, alive);
    kiv_sys.HeapFree(GetProcessHeap(), 0, block);
    return true;
}
