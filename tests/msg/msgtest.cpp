/*
 * Drives a message queue library against a real server and checks the queue's shared memory from
 * outside. The fixtures start the server, attach this process and create one queue. look() then
 * locks and maps that queue, copies it into a queue_view and records the first broken rule, and
 * wait_for() polls such snapshots until a condition holds. Operations that must block run in child
 * processes, which report through a RESULT line on their output. Named events act as gates that
 * hold a child at its first endless wait while the test changes the queue around it.
 */
#include "msgtest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/check.h"
#include "frame/frame.h"
#include "msg/msg.h"
#include "base/syscall.h"
#include "lock/lock.h"

namespace msgtest {

/* ---- the server and this process ----------------------------------------- */

static const std::string &trace_dir()
{
    // One directory serves the whole process, made on first use, so the trace of this process
    // grows across cases. That is why checks take a trace_mark() first.
    static std::string d = kivtest::temp_dir("msg");
    return d;
}

settings small_queue()
{
    // Ten segments of 16 bytes, of which check() requires one to stay unused, so the largest text
    // of 144 bytes (9 segments) just fits an empty queue.
    return {{"msgseg", 10}, {"msgssz", 16}, {"msgmax", 144}, {"msgtql", 8}, {"msgemuwt", 8}, {"msgemuext", 16}};
}

settings small_queue_with(const std::string &name, unsigned value)
{
    // Replaces the value of a setting that small_queue() already lists; a name that is not in it
    // leaves the settings as they are.
    settings s = small_queue();
    for (auto &kv : s)
        if (kv.first == name)
            kv.second = value;
    return s;
}

// The process id keeps the gate names of test programs running side by side apart; start() hands
// it to each child.
std::string tag() { return std::to_string(GetCurrentProcessId()); }

void Msg::SetUp()
{
    // The server has to run before the library attaches to it. A failed ASSERT leaves only this
    // function, so a derived SetUp must test for a fatal failure itself.
    std::vector<std::string> args = {"--set", "trace=" + trace_dir() + "\\msg"};
    for (auto &s : server_settings()) {
        args.push_back("--set");
        args.push_back(s.first + "=" + std::to_string(s.second));
    }
    ASSERT_TRUE(srv.start(args)) << "the server did not start:\n" << srv.log();
    ASSERT_EQ(kiv_emu_libinit(), 0);
    ASSERT_EQ(kiv_emu_libsvrcheck(), 0) << "the test process did not connect";
}

void Msg::TearDown()
{
    // The library is detached while the server is still up; a case may already have stopped the
    // server, hence the test before stop().
    kiv_sys_reset();
    kiv_emu_libterm();
    if (srv.running())
        srv.stop();
}

/* ---- trace ---------------------------------------------------------------- */

std::vector<std::string> trace_lines(DWORD pid)
{
    // Each process has a trace file of its own, named by its pid; it is read anew on every call.
    std::string text = kivtest::read_file(trace_dir() + "\\msg." + std::to_string(pid));
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        // The prefix is 5+1+5+1+8+1 = 21 characters. A line no longer than that is kept whole, and
        // a last line without a newline still counts.
        std::string l = text.substr(at, nl - at);
        /* "ppppp.ttttt hh:mm:ss " */
        lines.push_back(l.size() > 21 ? l.substr(21) : l);
        at = nl + 1;
    }
    return lines;
}

// A mark is the number of lines written so far, so trace_since() gives only what was traced after
// it.
size_t trace_mark() { return trace_lines().size(); }

std::vector<std::string> trace_since(size_t mark) { return ipcfix::lines_after(trace_lines(), mark); }

int last_details(size_t mark, const std::string &op)
{
    // The operation is padded to 12 columns, so msgsnd is followed by six blanks; op must not be
    // longer than 12 characters.
    std::string head = op + std::string(12 - op.size(), ' ') + "reply    ";
    // Stays -1 when no reply line matches; with several, the last one wins.
    int d = -1;
    for (auto &l : trace_since(mark)) {
        size_t p = l.find("details:");
        if (l.compare(0, head.size(), head) == 0 && p != std::string::npos)
            d = std::atoi(l.c_str() + p + 8);
    }
    return d;
}

/* ---- queue inspection ----------------------------------------------------- */

namespace {

/* The mapped header, read through the shared records and their accessors. */
struct raw {
    // Start of the mapped header; the view does not own it, look() unmaps it.
    uint8_t *b;
    kiv_msgq *q() const { return reinterpret_cast<kiv_msgq *>(b); }
};

/* Collects a list (first and last: its two words; entry(i) its entries,
 * null out of range), failing on a loop, an index out of range or a tail
 * word that is not the list's last entry. */
template <class E>
bool collect(const uint32_t &first, const uint32_t &last, uint32_t count, E entry, std::vector<uint32_t> *out,
             std::string *why, const char *what)
{
    // Index 0 ends a list. The loop body rejects a bad index before the loop header follows its
    // next link, so no null entry is dereferenced. With count 3, a loop 1, 2, 1 collects 1, 2, 1,
    // 2 and fails on the fifth step, when four entries exceed the count.
    uint32_t prev = 0;
    for (uint32_t i = first; i != 0; i = entry(i)->next) {
        if (!entry(i) || out->size() > count) {
            *why = std::string(what) + ": index " + std::to_string(i) + " out of range or a loop";
            return false;
        }
        out->push_back(i);
        prev = i;
    }
    // For an empty list prev is still 0, so the tail word must be 0 too.
    if (last != prev) {
        *why = std::string(what) + ": tail " + std::to_string(last) + ", last entry " + std::to_string(prev);
        return false;
    }
    return true;
}

// Finds both lost entries (on 0 lists) and entries linked twice. The indices are used unchecked,
// so the caller must have verified that they lie in 1 to count.
bool once_each(const std::vector<std::vector<uint32_t>> &lists, uint32_t count, std::string *why, const char *what)
{
    std::vector<int> seen(count + 1);
    for (auto &l : lists)
        for (uint32_t i : l)
            seen[i]++;
    for (uint32_t i = 1; i <= count; i++)
        if (seen[i] != 1) {
            *why = std::string(what) + " entry " + std::to_string(i) + " is on " + std::to_string(seen[i]) +
                   " lists";
            return false;
        }
    return true;
}

/* A listed waiter whose wake event is gone has stopped waiting (a signal
 * or a failed wait ended it, and it is about to take its entry off): a
 * waker cannot set its event and passes it over, so it may lie listed and
 * unwoken beside what it waited for. */
bool leaving(const waiter_view &w)
{
    // A failed open counts as gone whatever the reason. The handle is closed at once, since one
    // kept open would keep the event alive after its owner dropped it.
    HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, kivtest::objname(5, 4, w.pid, w.tid, 0, 0).c_str());
    if (e)
        CloseHandle(e);
    return e == nullptr;
}

// The msgrcv rule: 0 takes any type, a positive want that type alone, a negative one any type up
// to its absolute value, so -3 takes 1, 2 and 3. The 64-bit negation keeps the smallest 32-bit
// want from overflowing.
bool matches(int32_t type, int32_t want)
{
    return want == 0 || (want > 0 ? type == want : (int64_t)type <= -(int64_t)want);
}

/* The checks; *why names the first one that fails. */
bool check(raw &r, queue_view &v, uint32_t s, uint32_t z, std::string *why)
{
    // The steps build on each other: the layout words must hold before entries are looked up, and
    // the lists before their entries are used. On failure v is only partly filled. s is the number
    // of segments, z their size in bytes.
    kiv_msgq *q = r.q();
    uint32_t mo = q->msg_off, wo = q->wait_off, xo = q->ext_off;
    if (mo != KIV_MSGQ_MSGOFF || wo != kiv_msgq_waitoff(v.t) || xo != kiv_msgq_extoff(v.t, v.w) ||
        kiv_counted_count(r.b + mo) != v.t || kiv_counted_count(r.b + wo) != v.w || kiv_counted_count(r.b + xo) != v.e) {
        *why = "layout words";
        return false;
    }
    auto ment = [&](uint32_t i) { return kiv_msgent_at(q, v.t, i); };
    auto went = [&](uint32_t i) { return kiv_msgwt_at(q, v.w, i); };
    auto xent = [&](uint32_t i) { return kiv_msgext_at(q, v.e, i); };
    std::vector<uint32_t> msgs, hfree, recv, send, wfree, xfree, spare;
    if (!collect(q->msg_first, q->msg_last, v.t, ment, &msgs, why, "messages") ||
        !collect(q->mfree_first, q->mfree_last, v.t, ment, &hfree, why, "free headers") ||
        !collect(q->recv_first, q->recv_last, v.w, went, &recv, why, "receivers") ||
        !collect(q->send_first, q->send_last, v.w, went, &send, why, "senders") ||
        !collect(q->wfree_first, q->wfree_last, v.w, went, &wfree, why, "free waiters") ||
        !collect(q->xfree_first, q->xfree_last, v.e, xent, &xfree, why, "free extents") ||
        !collect(q->xspare_first, q->xspare_last, v.e, xent, &spare, why, "spares"))
        return false;
    // Extents cannot be settled yet: those in use hang off the messages, whose chains are gathered
    // below.
    if (!once_each({msgs, hfree}, v.t, why, "message header") || !once_each({recv, send, wfree}, v.w, why, "waiter"))
        return false;

    // Copies the entry without a null test, so i must already be known to be in range.
    auto ext = [&](uint32_t i) { return *xent(i); };
    std::vector<std::vector<uint32_t>> xlists = {xfree, spare};
    // Counts how many extents claim each segment; at the end every count must be 1.
    std::vector<int> seg(s);
    // Marks an extent's segments and tells whether it is non-empty and inside the data area. The k
    // < s bound keeps a damaged extent from writing past seg.
    auto cover = [&](uint32_t i) {
        for (uint32_t k = ext(i).first; k < ext(i).first + ext(i).count && k < s; k++)
            seg[k]++;
        return ext(i).first + ext(i).count <= s && ext(i).count > 0;
    };
    for (size_t k = 0; k < xfree.size(); k++) {
        if (!cover(xfree[k])) {
            *why = "free extent outside the data area";
            return false;
        }
        // Touching extents fail as well, because free neighbours must be merged: {0,1} then {1,2}
        // gives 1 >= 1 and is refused, while {0,1} then {2,8} passes.
        if (k && ext(xfree[k - 1]).first + ext(xfree[k - 1]).count >= ext(xfree[k]).first) {
            *why = "free extents not sorted or adjacent at " + std::to_string(k);
            return false;
        }
        v.free_exts.push_back({ext(xfree[k]).first, ext(xfree[k]).count});
    }
    uint64_t used = 0, bytes = 0;
    for (uint32_t m : msgs) {
        const kiv_msgent &f = *ment(m);
        message_view mv = {m, f.claim_pid, f.claim_tid, f.length, f.segs, f.type};
        std::vector<uint32_t> xs;
        uint32_t segs = 0;
        // These chains have no tail word and do not go through collect(), so range and loops are
        // checked here, before ext(i) is read.
        for (uint32_t i = f.ext_first; i != 0; i = ext(i).next) {
            if (i > v.e || xs.size() > v.e) {
                *why = "message extents out of range";
                return false;
            }
            xs.push_back(i);
            if (!cover(i)) {
                *why = "message extent outside the data area";
                return false;
            }
            segs += ext(i).count;
        }
        xlists.push_back(xs);
        // Lengths round up to whole segments: with z = 16, 16 bytes need one, 17 need two, and an
        // empty text needs none and so has no extents.
        if (segs != mv.segs || mv.segs != (mv.length + z - 1) / z) {
            *why = "message " + std::to_string(m) + ": " + std::to_string(segs) + " segments in its extents, " +
                   std::to_string(mv.segs) + " counted, " + std::to_string(mv.length) + " bytes";
            return false;
        }
        used += mv.segs;
        bytes += mv.length;
        v.messages.push_back(mv);
    }
    // Free list, spare list and all message chains together must hold each extent entry exactly
    // once.
    if (!once_each(xlists, v.e, why, "extent"))
        return false;
    for (uint32_t k = 0; k < s; k++)
        if (seg[k] != 1) {
            *why = "segment " + std::to_string(k) + " covered " + std::to_string(seg[k]) + " times";
            return false;
        }
    // The header's running counters must agree with what the message list adds up to.
    if (used != v.seg_used || v.messages.size() != v.qnum || bytes != v.cbytes) {
        *why = "counters: used " + std::to_string(v.seg_used) + " vs " + std::to_string(used) + ", qnum " +
               std::to_string(v.qnum) + " vs " + std::to_string(v.messages.size()) + ", bytes " +
               std::to_string(v.cbytes) + " vs " + std::to_string(bytes);
        return false;
    }
    for (uint32_t i : wfree) { /* all but the link */
        // Works on a copy, so clearing the link does not touch the queue.
        kiv_waiter e = *went(i), zero = {};
        e.next = 0;
        if (std::memcmp(&e, &zero, sizeof e) != 0) {
            *why = "free waiter entry " + std::to_string(i) + " not zeroed";
            return false;
        }
    }
    auto waiter = [&](uint32_t i) {
        const kiv_waiter &f = *went(i);
        // Filled by position, so the order must follow waiter_view; the entry's tag becomes the
        // type that matches() compares for receivers.
        return waiter_view{i, f.flags, f.pid, f.tid, f.kind, f.length, (int32_t)f.tag};
    };
    for (uint32_t i : recv)
        v.receivers.push_back(waiter(i));
    for (uint32_t i : send)
        v.senders.push_back(waiter(i));
    v.free_hdrs = (uint32_t)hfree.size();
    v.free_waiters = (uint32_t)wfree.size();
    v.first_free_waiter = q->wfree_first;
    v.spares = (uint32_t)spare.size();
    for (auto &w : v.receivers)
        if (w.kind != 10) {
            *why = "receiver entry of kind " + std::to_string(w.kind);
            return false;
        }
    for (auto &w : v.senders)
        if (w.kind != 20) {
            *why = "sender entry of kind " + std::to_string(w.kind);
            return false;
        }
    if (v.flags & 1)
        return true; /* removed: waiters were woken with nothing prepared */

    /* Claims belong to listed, woken receivers, one each. */
    for (auto &m : v.messages) {
        // A zero claim_pid means that the message is unclaimed.
        if (!m.claim_pid)
            continue;
        auto it = std::find_if(v.receivers.begin(), v.receivers.end(), [&](const waiter_view &w) {
            return w.pid == m.claim_pid && w.tid == m.claim_tid && (w.flags & 1);
        });
        if (it == v.receivers.end()) {
            *why = "message " + std::to_string(m.index) + " claimed for a thread that is not a woken receiver";
            return false;
        }
    }
    for (auto &w : v.receivers) {
        // The reverse of the loop above: a woken receiver must hold exactly one claim, a sleeping
        // one none. Together the two loops pair claims and woken receivers one to one.
        long n = std::count_if(v.messages.begin(), v.messages.end(), [&](const message_view &m) {
            return m.claim_pid == w.pid && m.claim_tid == w.tid;
        });
        if ((w.flags & 1) ? n != 1 : n != 0) {
            *why = "receiver " + std::to_string(w.index) + " (woken " + std::to_string(w.flags & 1) + ") holds " +
                   std::to_string(n) + " claims";
            return false;
        }
        /* No receiver sleeps while a message it would take lies unclaimed. */
        if (!(w.flags & 1) && !leaving(w))
            for (auto &m : v.messages)
                if (!m.claim_pid && matches(m.type, w.type)) {
                    *why = "receiver " + std::to_string(w.index) + " for type " + std::to_string(w.type) +
                           " sleeps beside unclaimed message " + std::to_string(m.index) + " of type " +
                           std::to_string(m.type);
                    return false;
                }
    }
    /* Reservations are exactly those of the woken senders, and no sender
     * sleeps while its text would fit. */
    uint64_t resv = 0, nresv = 0;
    // Bit 0 of the flags marks a woken waiter. A woken sender keeps its segments and one header
    // reserved until it stores its text.
    for (auto &w : v.senders)
        if (w.flags & 1) {
            resv += (w.size + z - 1) / z;
            nresv++;
        }
    if (resv != v.seg_resv || nresv != v.msg_resv) {
        *why = "reservations " + std::to_string(v.seg_resv) + "/" + std::to_string(v.msg_resv) +
               ", woken senders need " + std::to_string(resv) + "/" + std::to_string(nresv);
        return false;
    }
    // The segment test is >= because one segment must stay free, while headers may be used up.
    // Each reserved store may split one extent, so there must be a spare entry for every
    // reservation.
    if (v.qnum + v.msg_resv > v.t || v.seg_used + v.seg_resv >= s || v.spares < v.msg_resv) {
        *why = "reservations exceed what the queue has";
        return false;
    }
    for (auto &w : v.senders) {
        // The same limits seen from one more sender. With 10 segments, 8 used and none reserved, 2
        // > 1 lets a one-segment text in and 2 > 2 keeps a two-segment text out. Signed 64-bit
        // arithmetic lets a shortfall go negative instead of wrapping to a large number.
        uint32_t units = (w.size + z - 1) / z;
        bool room = (int64_t)v.t - v.qnum - v.msg_resv > 0 && (int64_t)s - v.seg_used - v.seg_resv > units &&
                    v.spares > v.msg_resv;
        if (!(w.flags & 1) && room && !leaving(w)) {
            *why = "sender " + std::to_string(w.index) + " of " + std::to_string(w.size) +
                   " bytes sleeps although its text fits";
            return false;
        }
    }
    return true;
}

} // namespace

// Returns a copy taken under the queue mutex, so it is consistent in itself but may be out of date
// on return. ok only says that the lock was obtained; broken rules are told by problem. This
// process must be attached, as the limits come from the global area.
queue_view look(int id)
{
    queue_view v;
    HANDLE m = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kivtest::objname(3, 0, id, 0, 0, 0).c_str());
    if (!m) {
        v.problem = "no header mapping";
        return v;
    }
    raw r{static_cast<uint8_t *>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0))};
    if (!r.b) {
        CloseHandle(m);
        v.problem = "header not mapped";
        return v;
    }
    // The queue's mutex lies at the very start of the mapping.
    kiv_hlock *lock = reinterpret_cast<kiv_hlock *>(r.b);
    if (kiv_emu_mtxlock(lock) == 0) {
        const kiv_garea_hdr *a = kiv_frame_proc->area;
        v.ok = true;
        const kiv_msgq *q = r.q();
        v.flags = q->flags;
        v.cbytes = q->ds.msg_cbytes;
        v.qnum = q->ds.msg_qnum;
        v.qbytes = q->ds.msg_qbytes;
        // The limits are taken from the server's area and not from the queue, so that check() can
        // hold the queue's own counts against them.
        v.t = a->msgtql;
        v.w = a->msgemuwt;
        v.e = a->msg_extents;
        v.seg_used = q->seg_used;
        v.seg_resv = q->seg_resv;
        v.msg_resv = q->msg_resv;
        check(r, v, a->msg_segments, a->msg_segsize, &v.problem);
        /* And the library's own rules, as kivemuctl check and the repair
         * apply them: the first broken one is the problem. */
        if (v.problem.empty()) {
            // A lambda without captures converts to a plain function pointer; the string to fill
            // reaches it through ctx.
            kiv_chk c = {[](void *ctx, const char *text) {
                             auto *p = static_cast<std::string *>(ctx);
                             if (p->empty())
                                 *p = text;
                         },
                         &v.problem, 0};
            uint64_t size = kiv_msgq_size(v.t, v.w, v.e);
            kiv_msg_check(id, r.b, size, size, {v.t, v.w, v.e, a->msg_segments, a->msg_segsize}, nullptr, &c);
        }
        // Unlocked before the view is unmapped, since the mutex is part of that memory.
        kiv_emu_mtxunlock(lock);
    } else {
        v.problem = "queue mutex not locked";
    }
    UnmapViewOfFile(r.b);
    CloseHandle(m);
    return v;
}

// Polls every 10 ms and looks at least once, even with ms = 0. Only the sleeps are counted, so the
// real wait can be longer than ms. A snapshot with a broken rule still reaches pred; last gets the
// final snapshot on success and on timeout.
bool wait_for(int id, const std::function<bool(const queue_view &)> &pred, queue_view *last, DWORD ms)
{
    queue_view v;
    for (DWORD t = 0;; t += 10) {
        v = look(id);
        if (v.ok && pred(v))
            break;
        if (t >= ms) {
            if (last)
                *last = v;
            return false;
        }
        Sleep(10);
    }
    if (last)
        *last = v;
    return true;
}

// Exactly n waiters must be listed and none of them woken yet; a waiter that is woken but still
// listed keeps this waiting.
bool wait_listed(int id, bool receivers, size_t n, DWORD ms)
{
    return wait_for(
        id,
        [&](const queue_view &v) {
            auto &l = receivers ? v.receivers : v.senders;
            return l.size() == n && std::none_of(l.begin(), l.end(), [](const waiter_view &w) { return w.flags & 1; });
        },
        nullptr, ms);
}

/* ---- operations in the test process -------------------------------------- */

std::vector<uint8_t> message(int32_t type, const std::string &text)
{
    // The layout msgsnd expects: a 4-byte type directly followed by the text. The length passed
    // along with it counts the text alone.
    std::vector<uint8_t> b(4 + text.size());
    std::memcpy(b.data(), &type, 4);
    std::memcpy(b.data() + 4, text.data(), text.size());
    return b;
}

int send_text(int id, int32_t type, const std::string &text, int flag, int *err)
{
    int e = 0;
    auto b = message(type, text);
    int rc = kiv_emu_msgsnd(&e, id, b.data(), (int)text.size(), flag);
    if (err)
        *err = e;
    return rc;
}

int send_sized(int id, int32_t type, uint32_t size, int flag, int *err, uint8_t fill)
{
    std::string t(size, '\0');
    // Byte i holds fill + i modulo 256, so neighbouring 16-byte segments differ and a text put
    // together in the wrong order shows.
    for (uint32_t i = 0; i < size; i++)
        t[i] = (char)(fill + i);
    return send_text(id, type, t, flag, err);
}

received receive(int id, int msgtyp, int size, int flag)
{
    received r;
    // A negative size goes to the library as it is, while the buffer keeps its minimum. The 0xee
    // filling makes a type that the call did not write stand out.
    std::vector<uint8_t> b(4 + (size > 0 ? size : 0) + 16, 0xee);
    r.rc = kiv_emu_msgrcv(&r.err, id, b.data(), size, msgtyp, flag);
    std::memcpy(&r.type, b.data(), 4);
    if (r.rc > 0)
        r.text.assign(reinterpret_cast<char *>(b.data()) + 4, r.rc);
    return r;
}

int new_queue()
{
    int err = 0;
    // Marked before the call, so the details in the failure message belong to this msgget.
    size_t mark = trace_mark();
    int id = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    EXPECT_GT(id, 0) << "msgget: errno " << err << " details " << last_details(mark, "msgget");
    return id;
}

int send_signal(DWORD pid, int signo)
{
    int err = 0;
    int rc = kiv_emu_kill(&err, (int)pid, signo);
    EXPECT_EQ(rc, 0) << "kill " << pid << ": errno " << err;
    return rc;
}

/* ---- child roles ----------------------------------------------------------- */

std::map<std::string, std::string> args_of(int argc, char **argv)
{
    // Splits at the first equals sign, so text=a=b gives the value a=b. Arguments without one are
    // skipped, and a repeated name keeps its last value.
    std::map<std::string, std::string> m;
    for (int i = 0; i < argc; i++) {
        const char *eq = std::strchr(argv[i], '=');
        if (eq)
            m[std::string(argv[i], eq - argv[i])] = eq + 1;
    }
    return m;
}

kivtest::child start(const std::string &role, const std::map<std::string, std::string> &args)
{
    // With the parent's tag the child builds the same gate names as this process.
    std::vector<std::string> a = {"tag=" + tag()};
    for (auto &kv : args)
        a.push_back(kv.first + "=" + kv.second);
    return kivtest::start_child(role, a);
}

outcome outcome_of(const std::string &output)
{
    // Reads the first RESULT line only; a child that receives several times must be judged from
    // its whole output. found needs all four numbers.
    outcome o;
    size_t p = output.find("RESULT ");
    if (p == std::string::npos)
        return o;
    o.found = std::sscanf(output.c_str() + p, "RESULT rc=%d err=%d type=%d sigs=%d", &o.rc, &o.err, &o.type,
                          &o.sigs) == 4;
    // The text runs to the end of the line; t < nl keeps a text= on a later line from being taken
    // for this one.
    size_t t = output.find("text=", p), nl = output.find('\n', p);
    if (t != std::string::npos && t < nl)
        o.text = output.substr(t + 5, nl - t - 5);
    return o;
}

std::string gate_name_of(const std::string &gtag, const std::string &gate)
{
    // A gate is a pair of events under this name: the suffix -at is set by the child on arrival,
    // -open by the test to let it go on.
    return "Local\\kivmsgtest-" + gtag + "-" + gate;
}

std::string gate_name(const std::string &gate) { return gate_name_of(tag(), gate); }

static HANDLE gate_event(const std::string &name, bool manual)
{
    // Child and test may come in either order. The reset mode counts only for the one that creates
    // the event, so both sides must pass the same: automatic for -open, manual for -at.
    return CreateEventA(nullptr, manual, FALSE, name.c_str()); /* opens it when it exists */
}

void open_gate(const std::string &gate)
{
    // The event lives only as long as somebody holds a handle, so a gate opened before the child
    // has its own handle is forgotten. Waiting with at_gate() first rules that out.
    HANDLE h = gate_event(gate_name(gate) + "-open", FALSE);
    SetEvent(h);
    CloseHandle(h);
}

bool at_gate(const std::string &gate, DWORD ms)
{
    // Manual reset, so the arrival is seen even when the child got there before this call.
    HANDLE h = gate_event(gate_name(gate) + "-at", TRUE);
    bool ok = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
    /* The child holds it now; cleared so that a later case may use the name. */
    ResetEvent(h);
    CloseHandle(h);
    return ok;
}

void OneQueue::SetUp()
{
    Msg::SetUp();
    // Msg::SetUp() returns here even when one of its assertions failed; without a server there is
    // no queue to create.
    if (!HasFatalFailure())
        id = new_queue();
}

void OneQueue::TearDown()
{
    int err = 0;
    // The queue is removed while the library is still attached. The result is ignored, since a
    // case may have removed the queue itself.
    if (id > 0)
        kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr);
    Msg::TearDown();
}

queue_view OneQueue::consistent(const char *when)
{
    // Uses EXPECT, so the case goes on after a broken rule; the returned view may then be
    // incomplete.
    auto v = look(id);
    EXPECT_TRUE(v.ok) << when;
    EXPECT_EQ(v.problem, "") << when;
    return v;
}

outcome OneQueue::finish(kivtest::child &c, const char *who, std::string *out)
{
    // A child that fails its setup exits with 1 and prints no RESULT, so the output is added to
    // each message.
    auto r = c.wait(30000);
    EXPECT_FALSE(r.timed_out) << who << " hung:\n" << r.output;
    EXPECT_EQ(r.exit_code, 0u) << who << ":\n" << r.output;
    auto o = outcome_of(r.output);
    EXPECT_TRUE(o.found) << who << " reported nothing:\n" << r.output;
    if (out)
        *out = r.output;
    return o;
}

/* ---- the generic sending and receiving children ----------------------------- */

namespace {

/* The child's gate: its first blocking wait on the thread that runs the
 * operation announces itself, waits for the gate and then waits for real,
 * or fails. */
struct gate_state {
    // open and at stay null when a child is only to fail its wait; tid limits the gate to one
    // thread, and used makes it work once.
    HANDLE open = nullptr, at = nullptr;
    DWORD tid = 0;
    bool fail = false;
    LONG used = 0;
} g_gate;

// Set to 1 to make the next event creation fail; the failure itself clears it.
LONG g_eventfail;
LONG g_sigs;

DWORD WINAPI gated_wait(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
    // The order of the tests matters: used is spent only by an endless wait on the chosen thread,
    // so timed waits and other threads pass straight through.
    if (ms == INFINITE && GetCurrentThreadId() == g_gate.tid && InterlockedExchange(&g_gate.used, 1) == 0) {
        if (g_gate.at)
            SetEvent(g_gate.at);
        // Bounded, so a gate that is never opened cannot hold the child for good. What was
        // signalled meanwhile is found by the real wait below, which then returns at once.
        if (g_gate.open)
            WaitForSingleObject(g_gate.open, 60000);
        if (g_gate.fail) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    return WaitForMultipleObjects(n, h, all, ms);
}

HANDLE WINAPI failing_event(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name)
{
    // Reads and clears in one step, so exactly one creation fails even if threads race.
    if (InterlockedExchange(&g_eventfail, 0)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return CreateEventA(sa, manual, initial, name);
}

void __cdecl count_signal(int) { InterlockedIncrement(&g_sigs); }

/* Attach, a SIGUSR1 handler, the gate and the failures the arguments ask
 * for. */
int child_setup(std::map<std::string, std::string> &a)
{
    // Attaching and installing the handler come before any replacement of system calls, so the
    // one-time failures are left for the operation under test.
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int err = 0;
    kiv_sigaction_t act = {};
    act.sa_handler = count_signal;
    CHILD_CHECK_EQ(kiv_emu_sigaction(&err, KIV_SIGUSR1, &act, nullptr), 0);
    g_gate.tid = GetCurrentThreadId();
    if (a.count("gate")) {
        g_gate.open = gate_event(gate_name_of(a["tag"], a["gate"]) + "-open", FALSE);
        g_gate.at = gate_event(gate_name_of(a["tag"], a["gate"]) + "-at", TRUE);
    }
    g_gate.fail = a["mode"] == "fail";
    // Mode fail needs the replacement even without a gate; the wait then fails at once.
    if (a.count("gate") || g_gate.fail)
        kiv_sys.WaitForMultipleObjects = gated_wait;
    if (a["mode"] == "noevent") {
        g_eventfail = 1;
        kiv_sys.CreateEventA = failing_event;
    }
    return 0;
}

// Anything but printable ASCII becomes a dot, so a newline in a received text cannot cut the
// RESULT line short.
std::string printable(const uint8_t *p, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (p[i] >= 0x20 && p[i] < 0x7f) ? (char)p[i] : '.';
    return s;
}

void print_reports(kivtest::report_capture &cap)
{
    for (auto &r : cap.reports()) {
        std::printf("REPORT %u", r.msgno());
        // The first two strings are left out of the line; a report with no more than those prints
        // its number alone.
        for (size_t i = 2; i < r.strings.size(); i++)
            std::printf(" %s", r.strings[i].c_str());
        std::printf("\n");
    }
}

} // namespace

/* id, type (msgtyp), size, flags, count (receives, default 1), gate, mode. */
KIV_CHILD(rcv)
{
    auto a = args_of(argc, argv);
    // Set up before the library attaches, so reports raised during setup are captured too.
    kivtest::report_capture cap;
    if (child_setup(a) != 0)
        return 1;
    // A missing argument reads as an empty string and so as 0: any type, and no flags, which lets
    // the receive block.
    int id = std::atoi(a["id"].c_str()), msgtyp = std::atoi(a["type"].c_str());
    int size = a.count("size") ? std::atoi(a["size"].c_str()) : 256;
    int flags = std::atoi(a["flags"].c_str());
    int count = a.count("count") ? std::atoi(a["count"].c_str()) : 1;
    std::vector<uint8_t> b(4 + (size > 0 ? size : 0));
    for (int k = 0; k < count; k++) {
        int err = 0;
        // Cleared before each round, so a failed receive does not print the type of the one
        // before.
        std::fill(b.begin(), b.end(), 0);
        int rc = kiv_emu_msgrcv(&err, id, b.data(), size, msgtyp, flags);
        int32_t type;
        std::memcpy(&type, b.data(), 4);
        std::printf("RESULT rc=%d err=%d type=%d sigs=%ld text=%s\n", rc, err, type, g_sigs,
                    printable(b.data() + 4, rc > 0 ? rc : 0).c_str());
    }
    print_reports(cap);
    kiv_emu_libterm();
    return 0;
}

/* id, type, text (or size: that many bytes of fill), flags, gate, mode. */
KIV_CHILD(snd)
{
    auto a = args_of(argc, argv);
    kivtest::report_capture cap;
    if (child_setup(a) != 0)
        return 1;
    int id = std::atoi(a["id"].c_str());
    int32_t type = std::atoi(a["type"].c_str());
    std::string text = a["text"];
    // A size wins over a text given beside it.
    if (a.count("size"))
        text.assign(std::atoi(a["size"].c_str()), 'x');
    auto b = message(type, text);
    int err = 0;
    int rc = kiv_emu_msgsnd(&err, id, b.data(), (int)text.size(), std::atoi(a["flags"].c_str()));
    std::printf("RESULT rc=%d err=%d type=%d sigs=%ld text=%s\n", rc, err, type, g_sigs, text.c_str());
    print_reports(cap);
    kiv_emu_libterm();
    return 0;
}

} // namespace msgtest
