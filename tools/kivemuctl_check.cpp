/*
 * kivemuctl check: what must hold in the shared structures, tested on the
 * copies that kivemuctl_snap.cpp took under each table's lock.
 *
 * What callers see: every broken rule is one line in the report, naming the
 * object, the list or the entry, and both what was found and what was
 * expected. Notes name states the design allows that still deserve a look
 * (an object whose removal failed half way, say). Nothing here touches
 * shared memory: the checks read copies only, so a check may take as long
 * as it likes.
 *
 * What holds under a table's lock, since every change happens inside it:
 * each index-linked list stays within its array, ends at its tail word, does
 * not loop and shares no entry with another list; together the lists hold
 * every entry of their array; every count equals what it counts; and the
 * accounting of a queue (messages, bytes, segments, reservations, claims),
 * of a set (values against the Windows semaphores) and of the key tables
 * (one live object per entry in use) adds up.
 */
#include "kivemuctl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "frame/channel.h"
#include "frame/consts.h"
#include "frame/syscall.h"
#include "key/key.h"

namespace kivctl {

static std::string kiv_ctl_vfmt(const char *format, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, format, ap);
    return buf;
}

void kiv_ctl_report::error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    errors.push_back(kiv_ctl_vfmt(format, ap));
    va_end(ap);
}

void kiv_ctl_report::note(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    notes.push_back(kiv_ctl_vfmt(format, ap));
    va_end(ap);
}

namespace {

/* Whether a process still runs; a process that exists but may not be
 * opened counts as running. */
bool kiv_ctl_alive(uint32_t pid)
{
    HANDLE h = kiv_sys.OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h)
        return GetLastError() == ERROR_ACCESS_DENIED;
    bool live = kiv_sys.WaitForSingleObject(h, 0) != WAIT_OBJECT_0;
    kiv_sys.CloseHandle(h);
    return live;
}

/* "entries 3, 4, 9 and 2 more" */
std::string kiv_ctl_indexes(const std::vector<uint32_t> &v)
{
    std::string s;
    size_t shown = std::min<size_t>(v.size(), 8);
    for (size_t i = 0; i < shown; i++)
        s += (i ? ", " : "") + std::to_string(v[i]);
    if (v.size() > shown)
        s += kiv_ctl_fmt(" and %u more", (unsigned)(v.size() - shown));
    return s;
}

/*
 * One index-linked list over an array of `count` entries (1 .. count).
 * owner[i] records which list took entry i (0: none yet); entries already
 * owned end the walk, as does an index beyond the array. With a tail word
 * (has_tail) the list must end there. Returns the entries in list order.
 */
struct kiv_ctl_list {
    const char *what;    /* "the free list" */
    uint32_t first;
    bool has_tail;
    uint32_t tail;
    uint32_t me;         /* owner tag of this list, not 0 */
};

/* Names the list an owner tag stands for. */
using kiv_ctl_names = std::function<std::string(uint32_t)>;

std::vector<uint32_t> kiv_ctl_walk(const std::string &obj, const kiv_ctl_list &l, uint32_t count,
                                   const std::function<uint32_t(uint32_t)> &next, std::vector<uint32_t> &owner,
                                   const kiv_ctl_names &names, kiv_ctl_report *r)
{
    std::vector<uint32_t> order;
    uint32_t prev = 0;
    for (uint32_t i = l.first; i != 0; i = next(i)) {
        if (i > count) {
            if (prev)
                r->error("%s: %s: entry %u links to entry %u, beyond the %u entries", obj.c_str(), l.what, prev,
                         i, count);
            else
                r->error("%s: %s starts at entry %u, beyond the %u entries", obj.c_str(), l.what, i, count);
            return order;
        }
        if (owner[i] == l.me) {
            r->error("%s: %s loops: entry %u links back to entry %u", obj.c_str(), l.what, prev, i);
            return order;
        }
        if (owner[i] != 0) {
            r->error("%s: %s reaches entry %u, which is on %s too", obj.c_str(), l.what, i,
                     names(owner[i]).c_str());
            return order;
        }
        owner[i] = l.me;
        order.push_back(i);
        prev = i;
    }
    if (l.has_tail && l.tail != prev) {
        if (prev == 0)
            r->error("%s: %s is empty, but its tail word is %u", obj.c_str(), l.what, l.tail);
        else
            r->error("%s: %s ends at entry %u, but its tail word is %u", obj.c_str(), l.what, prev, l.tail);
    }
    return order;
}

/* The entries no list took. */
void kiv_ctl_unowned(const std::string &obj, const char *one, const char *many, const std::vector<uint32_t> &owner,
                     uint32_t count, kiv_ctl_report *r)
{
    std::vector<uint32_t> lost;
    for (uint32_t i = 1; i <= count; i++)
        if (!owner[i])
            lost.push_back(i);
    if (lost.size() == 1)
        r->error("%s: %s %u is on no list", obj.c_str(), one, lost[0]);
    else if (!lost.empty())
        r->error("%s: %s %s are on no list", obj.c_str(), many, kiv_ctl_indexes(lost).c_str());
}

} // namespace

/* ---- channels ------------------------------------------------------------ */

void kiv_ctl_checkchan(const kiv_ctl_chansnap &c, kiv_ctl_report *r)
{
    if (!c.ok) {
        r->error("%s: %s", c.name, c.why.c_str());
        return;
    }
    const kiv_chan &k = c.rec;
    std::string obj = c.name;
    if (k.msgwait == 0)
        r->error("%s: its \"msgwait\" limit is 0", c.name);
    if (c.count < 2ull * k.msgwait)
        r->error("%s: %u waiter entries for \"msgwait\" %u: twice as many are needed, or the free list can run dry",
                 c.name, c.count, k.msgwait);
    if (k.buf_size < KIV_CHAN_MINBUF)
        r->error("%s: its buffer of %u bytes is shorter than the longest request (%u bytes)", c.name, k.buf_size,
                 KIV_CHAN_MINBUF);

    static const char *const names[] = {"", "the receive list", "the send list", "the free list"};
    std::vector<uint32_t> owner((size_t)c.count + 1, 0);
    auto lname = [](uint32_t t) { return std::string(names[t]); };
    auto next = [&](uint32_t i) { return c.ent[i].next; };
    std::vector<uint32_t> recv = kiv_ctl_walk(obj, {names[1], k.recv_first, true, k.recv_last, 1}, c.count, next,
                                              owner, lname, r);
    std::vector<uint32_t> send = kiv_ctl_walk(obj, {names[2], k.send_first, true, k.send_last, 2}, c.count, next,
                                              owner, lname, r);
    std::vector<uint32_t> freel = kiv_ctl_walk(obj, {names[3], k.free_first, true, k.free_last, 3}, c.count, next,
                                               owner, lname, r);
    kiv_ctl_unowned(obj, "waiter entry", "waiter entries", owner, c.count, r);

    if (k.nrecv != recv.size())
        r->error("%s: counts %u waiting receivers, but the receive list holds %u", c.name, k.nrecv,
                 (unsigned)recv.size());
    if (k.nsend != send.size())
        r->error("%s: counts %u waiting senders, but the send list holds %u", c.name, k.nsend, (unsigned)send.size());
    if (k.nrecv > k.msgwait)
        r->error("%s: %u waiting receivers, more than its \"msgwait\" limit of %u", c.name, k.nrecv, k.msgwait);
    if (k.nsend > k.msgwait)
        r->error("%s: %u waiting senders, more than its \"msgwait\" limit of %u", c.name, k.nsend, k.msgwait);

    std::vector<uint32_t> owners;
    bool sender_owns = false;
    for (int side = 0; side < 2; side++) {
        uint32_t want = side == 0 ? KIV_WT_RECEIVER : KIV_WT_SENDER;
        for (uint32_t i : side == 0 ? recv : send) {
            const kiv_waiter &e = c.ent[i];
            if (e.kind != want)
                r->error("%s: entry %u on %s has kind %u, expected %u (%s)", c.name, i, names[1 + side], e.kind,
                         want, side == 0 ? "a receiver" : "a sender");
            if (e.pid == 0 || e.pid != e.pid2 || e.tid != e.tid2)
                r->error("%s: entry %u on %s names process %u thread %u, and again process %u thread %u", c.name,
                         i, names[1 + side], e.pid, e.tid, e.pid2, e.tid2);
            if (side == 0 && e.tag != kiv_emu_instag(e.pid, e.tid))
                r->error("%s: receiver entry %u of process %u thread %u waits under tag %08x, not its own %08x",
                         c.name, i, e.pid, e.tid, e.tag, kiv_emu_instag(e.pid, e.tid));
            if ((e.flags & (KIV_WT_WOKEN | KIV_WT_CANCELLED)) == KIV_WT_WOKEN) {
                owners.push_back(i);
                sender_owns |= side == 1;
            }
        }
    }
    for (uint32_t i : freel)
        if (c.ent[i].flags & KIV_WT_WOKEN)
            r->error("%s: free entry %u is marked woken (flags %#x)", c.name, i, c.ent[i].flags);

    bool busy = (k.state & KIV_CHAN_BUSY) != 0;
    if (busy && owners.empty())
        r->error("%s: busy, but no woken entry is left to finish the exchange", c.name);
    if (owners.size() > 1)
        r->error("%s: entries %s are all woken for the one exchange the channel carries at a time", c.name,
                 kiv_ctl_indexes(owners).c_str());
    if (!busy && !owners.empty())
        r->error("%s: idle, but entry %u is woken as if an exchange ran", c.name, owners[0]);
    if (!busy && k.msg_length != 0)
        r->error("%s: idle, but its buffer holds a message of %u bytes", c.name, k.msg_length);
    if (busy && k.msg_length > k.buf_size)
        r->error("%s: holds a message of %u bytes in a buffer of %u", c.name, k.msg_length, k.buf_size);
    if (busy && sender_owns && owners.size() == 1 && k.msg_length != 0)
        r->error("%s: a message of %u bytes is in the buffer before the woken sender wrote one", c.name,
                 k.msg_length);
}

/* ---- clients ------------------------------------------------------------- */

void kiv_ctl_checkclients(const kiv_ctl_clientsnap &c, kiv_ctl_report *r)
{
    if (!c.published) {
        r->note("client table: %s", c.why.c_str());
        return;
    }
    if (!c.ok) {
        r->error("client table: %s", c.why.c_str());
        return;
    }
    std::map<uint32_t, uint32_t> seen;
    uint32_t used = 0;
    for (uint32_t i = 0; i < c.ent.size(); i++) {
        if (!c.ent[i].pid)
            continue;
        used++;
        auto it = seen.find(c.ent[i].pid);
        if (it != seen.end())
            r->error("client table: process %u is in entries %u and %u", c.ent[i].pid, it->second, i);
        else
            seen[c.ent[i].pid] = i;
    }
    if (used != c.used)
        r->error("client table: counts %u clients, but %u entries hold one", c.used, used);
}

/* ---- key tables ---------------------------------------------------------- */

/* Header flags of the three families share their values. */
static_assert((uint32_t)KIV_MSGQ_REMOVED == (uint32_t)KIV_SEMSET_REMOVED &&
              (uint32_t)KIV_SEMSET_REMOVED == (uint32_t)KIV_SHMSEG_REMOVED);
static_assert((uint32_t)KIV_MSGQ_READY == (uint32_t)KIV_SEMSET_READY &&
              (uint32_t)KIV_SEMSET_READY == (uint32_t)KIV_SHMSEG_READY);

static const char *kiv_ctl_single(const kiv_ctl_familysnap &f)
{
    if (!std::strcmp(f.name, "message queues"))
        return "queue";
    if (!std::strcmp(f.name, "semaphore sets"))
        return "set";
    return "segment";
}

/* The flags word of a copied object, which lies at offset 20 in all three. */
static bool kiv_ctl_flagsof(const kiv_ctl_objsnap &o, uint32_t *flags)
{
    if (!o.copied || o.hdr.size() < 24)
        return false;
    std::memcpy(flags, o.hdr.data() + 20, 4);
    return true;
}

void kiv_ctl_checkkeys(const kiv_ctl_familysnap &f, kiv_ctl_report *r)
{
    const char *one = kiv_ctl_single(f);
    if (!f.ok) {
        r->error("%s: %s", f.name, f.why.c_str());
        return;
    }
    const kiv_keytbl &h = f.keys.head;
    if (h.last_id > 0x7ffffffe)
        r->error("%s: key table: its last identifier %u is outside 1 .. 2147483646", f.name, h.last_id);
    std::map<uint32_t, uint32_t> ids, keys;
    for (uint32_t i = 0; i < f.keys.ent.size(); i++) {
        const kiv_keyent &e = f.keys.ent[i];
        if (e.flags & ~(uint32_t)KIV_KEYENT_INUSE)
            r->error("%s: key table: entry %u has unknown flags %#x", f.name, i, e.flags);
        if (!(e.flags & KIV_KEYENT_INUSE)) {
            if (e.key || e.id)
                r->error("%s: key table: free entry %u still carries key 0x%08x and identifier %u", f.name, i,
                         e.key, e.id);
            continue;
        }
        if (e.id == 0 || e.id > 0x7ffffffe)
            r->error("%s: key table: entry %u carries identifier %u, outside 1 .. 2147483646", f.name, i, e.id);
        auto id = ids.find(e.id);
        if (id != ids.end())
            r->error("%s: key table: entries %u and %u both carry identifier %u", f.name, id->second, i, e.id);
        else
            ids[e.id] = i;
        if (e.key) {
            auto key = keys.find(e.key);
            if (key != keys.end())
                r->error("%s: key table: entries %u and %u both carry key 0x%08x", f.name, key->second, i, e.key);
            else
                keys[e.key] = i;
        }
    }

    for (const kiv_ctl_objsnap &o : f.obj) {
        uint32_t flags = 0;
        bool have = kiv_ctl_flagsof(o, &flags);
        if (!o.keyed) {
            if (!have)
                r->error("%s %d exists without a key-table entry and %s", one, o.id, o.why.c_str());
            else if (flags & KIV_MSGQ_REMOVED)
                r->note("%s %d was removed and is still held open by some process", one, o.id);
            else if (!(flags & KIV_MSGQ_READY))
                r->note("%s %d never became ready (its creation failed) and is still held open by some process",
                        one, o.id);
            else
                r->error("%s %d exists and is ready, but no key-table entry names it", one, o.id);
            continue;
        }
        if (!o.found) {
            r->error("%s %d: the key table names it (key 0x%08x), but it does not exist: %s", one, o.id, o.key,
                     o.why.c_str());
            continue;
        }
        if (!have) {
            r->error("%s %d: %s", one, o.id, o.why.c_str());
            continue;
        }
        if (flags & KIV_MSGQ_REMOVED)
            r->note("%s %d was removed, but its key 0x%08x still names it: its removal failed half way and it "
                    "refuses every operation",
                    one, o.id, o.key);
        else if (!(flags & KIV_MSGQ_READY))
            r->error("%s %d: never became ready, but the key table names it (key 0x%08x)", one, o.id, o.key);
        uint32_t objkey = 0;
        bool haskey = false;
        if (const kiv_semset *s = kiv_ctl_set(o); s && f.name == std::string("semaphore sets")) {
            objkey = (uint32_t)s->ds.sem_key;
            haskey = true;
        } else if (const kiv_shmhdr *g = kiv_ctl_segment(o); g && f.name == std::string("shared-memory segments")) {
            objkey = (uint32_t)g->ds.shm_key;
            haskey = true;
        }
        if (haskey && objkey != o.key)
            r->error("%s %d: created for key 0x%08x, but the key table gives it key 0x%08x", one, o.id, objkey,
                     o.key);
    }
}

/* ---- message queues ------------------------------------------------------ */

void kiv_ctl_checkqueue(const kiv_ctl_limits &l, const kiv_ctl_objsnap &o, kiv_ctl_report *r)
{
    const kiv_msgq *q = kiv_ctl_queue(o);
    if (!q)
        return; /* reported with the key table */
    std::string obj = kiv_ctl_fmt("queue %d", o.id);
    const char *on = obj.c_str();
    uint64_t need = kiv_msgq_size(l.t, l.w, l.e);
    if (o.mapped < need || o.hdr.size() < need) {
        r->error("%s: its header mapping holds %llu bytes, its layout needs %llu", on, (unsigned long long)o.mapped,
                 (unsigned long long)need);
        return;
    }
    const uint8_t *b = o.hdr.data();
    auto word = [&](uint64_t off) {
        uint32_t w;
        std::memcpy(&w, b + off, 4);
        return w;
    };
    bool layout = true;
    if (q->msg_off != 184 || q->wait_off != kiv_msgq_waitoff(l.t) || q->ext_off != kiv_msgq_extoff(l.t, l.w)) {
        r->error("%s: its arrays lie at offsets %u, %u, %u; the settings put them at 184, %u, %u", on, q->msg_off,
                 q->wait_off, q->ext_off, kiv_msgq_waitoff(l.t), kiv_msgq_extoff(l.t, l.w));
        layout = false;
    } else if (word(q->msg_off) != l.t || word(q->wait_off) != l.w || word(q->ext_off) != l.e) {
        r->error("%s: its arrays count %u headers, %u waiters, %u extents; the settings say %u, %u, %u", on,
                 word(q->msg_off), word(q->wait_off), word(q->ext_off), l.t, l.w, l.e);
        layout = false;
    }
    if (!layout)
        return;
    auto ment = [&](uint32_t i) {
        kiv_msgent m;
        std::memcpy(&m, b + q->msg_off + 4 + 28ull * i, sizeof m);
        return m;
    };
    auto went = [&](uint32_t i) {
        kiv_waiter w;
        std::memcpy(&w, b + q->wait_off + 4 + 40ull * i, sizeof w);
        return w;
    };
    auto xent = [&](uint32_t i) {
        kiv_msgext x;
        std::memcpy(&x, b + q->ext_off + 4 + 12ull * i, sizeof x);
        return x;
    };
    bool removed = (q->flags & KIV_MSGQ_REMOVED) != 0;

    /* Message headers. */
    static const char *const mnames[] = {"", "the message list", "the free header list"};
    std::vector<uint32_t> mown((size_t)l.t + 1, 0);
    auto mname = [](uint32_t t) { return std::string(mnames[t]); };
    auto mnext = [&](uint32_t i) { return ment(i).next; };
    std::vector<uint32_t> msgs =
        kiv_ctl_walk(obj, {mnames[1], q->msg_first, true, q->msg_last, 1}, l.t, mnext, mown, mname, r);
    kiv_ctl_walk(obj, {mnames[2], q->mfree_first, true, q->mfree_last, 2}, l.t, mnext, mown, mname, r);
    kiv_ctl_unowned(obj, "message header", "message headers", mown, l.t, r);

    /* Waiter entries. */
    static const char *const wnames[] = {"", "the receiver list", "the sender list", "the free waiter list"};
    std::vector<uint32_t> wown((size_t)l.w + 1, 0);
    auto wname = [](uint32_t t) { return std::string(wnames[t]); };
    auto wnext = [&](uint32_t i) { return went(i).next; };
    std::vector<uint32_t> recv =
        kiv_ctl_walk(obj, {wnames[1], q->recv_first, true, q->recv_last, 1}, l.w, wnext, wown, wname, r);
    std::vector<uint32_t> send =
        kiv_ctl_walk(obj, {wnames[2], q->send_first, true, q->send_last, 2}, l.w, wnext, wown, wname, r);
    std::vector<uint32_t> wfree =
        kiv_ctl_walk(obj, {wnames[3], q->wfree_first, true, q->wfree_last, 3}, l.w, wnext, wown, wname, r);
    kiv_ctl_unowned(obj, "waiter entry", "waiter entries", wown, l.w, r);

    /* Extents: free, spare, and one list per message; segments covered once. */
    /* Tags 1 and 2 are the free and spare lists, 3 + i the extents of message i. */
    static const char *const xnames[] = {"", "the free extent list", "the spare extent list"};
    std::vector<uint32_t> xown((size_t)l.e + 1, 0);
    auto xname = [](uint32_t t) {
        return t < 3 ? std::string(xnames[t]) : kiv_ctl_fmt("the extents of message %u", t - 3);
    };
    auto xnext = [&](uint32_t i) { return xent(i).next; };
    std::vector<uint32_t> xfree =
        kiv_ctl_walk(obj, {xnames[1], q->xfree_first, true, q->xfree_last, 1}, l.e, xnext, xown, xname, r);
    std::vector<uint32_t> spares =
        kiv_ctl_walk(obj, {xnames[2], q->xspare_first, true, q->xspare_last, 2}, l.e, xnext, xown, xname, r);

    std::vector<uint32_t> segown(l.s, 0); /* 0 none, else 1 + extent index */
    auto cover = [&](uint32_t xi, const char *whose) {
        kiv_msgext x = xent(xi);
        if (x.count == 0 || x.first >= l.s || x.count > l.s - x.first) {
            r->error("%s: extent %u (%s) covers segments %u .. %llu, outside the %u segments", on, xi, whose,
                     x.first, (unsigned long long)x.first + x.count - 1, l.s);
            return;
        }
        for (uint32_t s = x.first; s < x.first + x.count; s++) {
            if (segown[s]) {
                r->error("%s: segment %u lies in extent %u and in extent %u", on, s, segown[s] - 1, xi);
                return;
            }
            segown[s] = xi + 1;
        }
    };
    uint32_t prev_end = 0;
    bool have_prev = false;
    for (uint32_t xi : xfree) {
        kiv_msgext x = xent(xi);
        if (have_prev && x.first < prev_end)
            r->error("%s: the free extent list is not sorted: extent %u starts at segment %u, before the end of its "
                     "predecessor (%u)",
                     on, xi, x.first, prev_end);
        else if (have_prev && x.first == prev_end)
            r->error("%s: free extent %u starts at segment %u, where its predecessor ends: the two were not merged",
                     on, xi, x.first);
        prev_end = x.first + x.count;
        have_prev = true;
        cover(xi, "free");
    }

    uint64_t bytes = 0, segs = 0;
    for (uint32_t mi : msgs) {
        kiv_msgent m = ment(mi);
        bytes += m.length;
        segs += m.segs;
        uint32_t units = l.z ? (uint32_t)(((uint64_t)m.length + l.z - 1) / l.z) : 0;
        if (m.segs != units)
            r->error("%s: message %u of %u bytes counts %u segments, its text needs %u", on, mi, m.length, m.segs,
                     units);
        std::string what = kiv_ctl_fmt("the extents of message %u", mi);
        std::vector<uint32_t> xs = kiv_ctl_walk(obj, {what.c_str(), m.ext_first, false, 0, 3 + mi}, l.e, xnext,
                                                xown, xname, r);
        uint64_t have = 0;
        for (uint32_t xi : xs) {
            have += xent(xi).count;
            cover(xi, what.c_str());
        }
        if (have != m.segs)
            r->error("%s: message %u counts %u segments, its extents hold %llu", on, mi, m.segs,
                     (unsigned long long)have);
        if (m.claim_pid && !removed) {
            bool waits = false;
            for (uint32_t wi : recv) {
                kiv_waiter w = went(wi);
                waits |= w.pid == m.claim_pid && w.tid == m.claim_tid && (w.flags & KIV_WT_WOKEN);
            }
            if (!waits)
                r->error("%s: message %u is claimed for process %u thread %u, which no longer waits on the queue",
                         on, mi, m.claim_pid, m.claim_tid);
        }
    }
    kiv_ctl_unowned(obj, "extent entry", "extent entries", xown, l.e, r);
    std::vector<uint32_t> lost;
    for (uint32_t s = 0; s < l.s; s++)
        if (!segown[s])
            lost.push_back(s);
    if (lost.size() == 1)
        r->error("%s: segment %u belongs to no extent", on, lost[0]);
    else if (!lost.empty())
        r->error("%s: segments %s belong to no extent", on, kiv_ctl_indexes(lost).c_str());

    if (q->ds.msg_qnum != msgs.size())
        r->error("%s: counts %u messages, its message list holds %u", on, q->ds.msg_qnum, (unsigned)msgs.size());
    if (q->ds.msg_cbytes != bytes)
        r->error("%s: counts %u bytes of text, its messages hold %llu", on, q->ds.msg_cbytes,
                 (unsigned long long)bytes);
    if (q->seg_used != segs)
        r->error("%s: counts %u segments in use, its messages hold %llu", on, q->seg_used, (unsigned long long)segs);
    if ((uint64_t)q->seg_used + q->seg_resv > l.s)
        r->error("%s: %u segments in use and %u reserved, more than its %u segments", on, q->seg_used, q->seg_resv,
                 l.s);
    if ((uint64_t)q->ds.msg_qnum + q->msg_resv > l.t)
        r->error("%s: %u messages and %u reserved, more than its %u headers", on, q->ds.msg_qnum, q->msg_resv, l.t);

    /* Waiters: kinds, owners, and what was prepared for the woken ones. */
    uint32_t woken_senders = 0;
    uint64_t woken_units = 0;
    for (int side = 0; side < 2; side++) {
        uint32_t want = side == 0 ? KIV_MQW_RECEIVER : KIV_MQW_SENDER;
        for (uint32_t wi : side == 0 ? recv : send) {
            kiv_waiter w = went(wi);
            if (w.kind != want)
                r->error("%s: entry %u on %s has kind %u, expected %u", on, wi, wnames[1 + side], w.kind, want);
            if (w.pid == 0 || !kiv_ctl_alive(w.pid))
                r->error("%s: entry %u on %s belongs to process %u, which has ended: nobody will take it off", on,
                         wi, wnames[1 + side], w.pid);
            if (side == 1 && (w.flags & KIV_WT_WOKEN)) {
                woken_senders++;
                woken_units += l.z ? ((uint64_t)w.length + l.z - 1) / l.z : 0;
            }
        }
    }
    for (uint32_t wi : wfree)
        if (went(wi).flags & KIV_WT_WOKEN)
            r->error("%s: free waiter entry %u is marked woken", on, wi);
    if (!removed) {
        if (q->msg_resv != woken_senders)
            r->error("%s: %u stores are reserved, but %u woken senders wait to store", on, q->msg_resv,
                     woken_senders);
        if (q->seg_resv != woken_units)
            r->error("%s: %u segments are reserved, but the woken senders need %llu", on, q->seg_resv,
                     (unsigned long long)woken_units);
        if (spares.size() < q->msg_resv)
            r->error("%s: %u spare extent entries for %u reserved stores, each of which may need one", on,
                     (unsigned)spares.size(), q->msg_resv);
    }
    if (o.data_found && o.data_mapped < (uint64_t)l.s * l.z)
        r->error("%s: its data area holds %llu bytes, its %u segments need %llu", on,
                 (unsigned long long)o.data_mapped, l.s, (unsigned long long)l.s * l.z);
    if (!o.data_found && !removed)
        r->error("%s: its data area does not exist", on);
}

/* ---- semaphore sets ------------------------------------------------------ */

void kiv_ctl_checkset(const kiv_ctl_limits &l, const kiv_ctl_objsnap &o, kiv_ctl_report *r)
{
    const kiv_semset *s = kiv_ctl_set(o);
    if (!s)
        return;
    uint32_t n = s->ds.sem_nsems;
    if (n == 0 || (l.semmsl && n > l.semmsl)) {
        r->error("set %d: %u semaphores, outside 1 .. %u (\"semmsl\")", o.id, n, l.semmsl);
        return;
    }
    if (o.mapped < kiv_semset_size(n) || !kiv_ctl_member(o, n - 1)) {
        r->error("set %d: its storage holds %llu bytes, %u semaphores need %u", o.id, (unsigned long long)o.mapped,
                 n, kiv_semset_size(n));
        return;
    }
    bool removed = (s->flags & KIV_SEMSET_REMOVED) != 0;
    for (uint32_t i = 0; i < n; i++) {
        const kiv_semrec *m = kiv_ctl_member(o, i);
        if (l.semvmx && m->semval > l.semvmx)
            r->error("set %d: semaphore %u holds %u, more than \"semvmx\" %u", o.id, i, m->semval, l.semvmx);
        if (m->semzcnt != 0)
            r->error("set %d: semaphore %u counts %u threads waiting for zero, which is not offered", o.id, i,
                     m->semzcnt);
        if (removed || i >= o.counts.size())
            continue;
        int64_t c = o.counts[i];
        if (c == -2)
            r->error("set %d: the Windows semaphore of semaphore %u does not exist", o.id, i);
        else if (c >= 0 && c > m->semval)
            r->error("set %d: semaphore %u holds %u, but its Windows semaphore counts %lld", o.id, i, m->semval,
                     (long long)c);
        else if (c >= 0 && m->semval - c > m->semncnt)
            r->error("set %d: semaphore %u holds %u, but its Windows semaphore counts %lld and only %u waiters may "
                     "have taken a count",
                     o.id, i, m->semval, (long long)c, m->semncnt);
    }
}

/* ---- shared-memory segments ---------------------------------------------- */

void kiv_ctl_checksegment(const kiv_ctl_objsnap &o, kiv_ctl_report *r)
{
    const kiv_shmhdr *h = kiv_ctl_segment(o);
    if (!h)
        return;
    bool removed = (h->flags & KIV_SHMSEG_REMOVED) != 0;
    if (h->ds.shm_segsz <= 0)
        r->error("segment %d: its size is %d bytes", o.id, h->ds.shm_segsz);
    if (h->ds.shm_nattch < 0)
        r->error("segment %d: counts %d attachments", o.id, h->ds.shm_nattch);
    if (!o.data_found) {
        if (!removed)
            r->error("segment %d: its data mapping does not exist", o.id);
    } else if (h->ds.shm_segsz > 0 && o.data_mapped < (uint64_t)h->ds.shm_segsz) {
        r->error("segment %d: its data mapping holds %llu bytes, its size is %d", o.id,
                 (unsigned long long)o.data_mapped, h->ds.shm_segsz);
    }
}

/* ---- ftok paths ---------------------------------------------------------- */

void kiv_ctl_checkftok(const kiv_ctl_ftoksnap &f, kiv_ctl_report *r)
{
    if (!f.ok) {
        r->error("ftok table: %s", f.why.c_str());
        return;
    }
    std::map<std::string, uint32_t> paths;
    std::map<uint32_t, uint32_t> values;
    for (uint32_t i = 0; i < f.ent.size(); i++) {
        const kiv_ftokent &e = f.ent[i];
        size_t len = strnlen(e.path, sizeof e.path);
        if (len == sizeof e.path) {
            r->error("ftok table: entry %u: its path has no terminator within %u bytes", i, (unsigned)sizeof e.path);
            continue;
        }
        if ((e.value == 0) != (len == 0)) {
            r->error("ftok table: entry %u: value 0x%06x with %s", i, e.value,
                     len ? kiv_ctl_fmt("path \"%s\"", e.path).c_str() : "no path");
            continue;
        }
        if (len == 0)
            continue;
        char upper[sizeof e.path];
        std::memcpy(upper, e.path, len + 1);
        CharUpperA(upper);
        if (std::strcmp(upper, e.path) != 0)
            r->error("ftok table: entry %u: path \"%s\" is not upper-cased", i, e.path);
        uint32_t v = kiv_emu_ftokvalue(e.path);
        if (v != e.value)
            r->error("ftok table: entry %u: path \"%s\" carries value 0x%06x, but derives 0x%06x", i, e.path,
                     e.value, v);
        auto p = paths.find(e.path);
        if (p != paths.end())
            r->error("ftok table: entries %u and %u both hold path \"%s\"", p->second, i, e.path);
        else
            paths[e.path] = i;
        auto val = values.find(e.value);
        if (val != values.end())
            r->error("ftok table: entries %u and %u both hold value 0x%06x", val->second, i, e.value);
        else
            values[e.value] = i;
    }
}

} // namespace kivctl
