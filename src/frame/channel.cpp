/*
 * Request channel: rendezvous message passing between threads of different
 * processes through two channel records in the global area, the sender
 * proof, and the round trip that every request to the server makes. The
 * waiter entries and wake events it sleeps on are waiter.cpp's (the queues
 * use them too); the server's layout, reaping and cancelling are
 * chanserver.cpp's.
 *
 * What callers see: kiv_emu_inssend blocks until the thread named by the
 * destination tag receives the message; kiv_emu_insrecv blocks until a
 * message for the calling thread arrives. There is no time-out: a send to a
 * thread that never receives waits until the process ends (or the interrupt
 * event, which the server passes, is set). A client's wait also ends when the
 * server's process ends: the send or receive then fails with message 9903,
 * and its caller fails with errno 22, instead of waiting for an answer that
 * nobody is left to give.
 *
 * How it works: a sender and a receiver each take a waiter entry from the
 * channel's free list, put it on the send or receive list and sleep on their
 * own named wake event. Whenever the channel is idle and a receiver and a
 * sender addressed to it are both listed, the sender is woken and the channel
 * marked busy; the sender takes its entry out, writes its message into the
 * channel's one buffer and wakes the receiver, which copies it out, clears
 * busy and pairs the next couple. Links are entry indexes; every walk is
 * bounded by the entry count and every index is checked, so lists that
 * another process damaged cannot make this one loop or reach outside the
 * array.
 *
 * The busy channel belongs to exactly one woken entry (the sender before it
 * writes, the receiver before it copies). Whoever takes such an entry out
 * without completing the exchange frees the channel again: a receiver that
 * refuses a message, a wait that fails, a thread that vanishes, and the
 * server's reaping of processes that ended without detaching. A wake that
 * finds its entry not woken (a stale event of the same name) goes back to
 * sleep, and a wake that raced an interrupt completes the exchange it was
 * given, so an interrupt never leaves a busy channel behind.
 *
 * Sender proof: a send on the request channel records, in the sending
 * thread's slot of the channel block's proof table (this process's private
 * memory), where the request lies and how long it is; the server reads it
 * from here to believe that the request is this process's. The slot lives
 * until the answer has been received on the reply channel, since the server
 * checks after the send has returned, or until the send fails.
 *
 * Sealed answers: the channel's buffer and records are anybody's to read and
 * write, so a reply found there proves nothing by itself. The server seals
 * each reply with the requester's key, which it reads with the proof
 * (base/seal.h); kiv_frame_ask believes only a reply whose seal fits its own
 * request's number and the bytes it copied out, and drops any other. A
 * request that another process took off the channel leaves the requester
 * waiting for an answer nobody will give: while it waits it looks, every
 * half second, whether the server's receiving thread is back waiting for
 * requests (it serves one at a time, so it then holds none of ours), and
 * sends the request again when it is.
 *
 * Locking: each channel record's mutex (process-shared) guards the record,
 * its entries and its buffer; every change is also inside the in-flight
 * count. The waits happen outside both. The channel block itself is written
 * at attach and detach only.
 */
#include "frame/chan_internal.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "base/faultpoints.h"
#include "base/seal.h"
#include "frame/frame.h"
#include "frame/list.h"
#include "base/syscall.h"
#include "lock/lock.h"
#include "kivwinntlib.h"

kiv_chanblk *kiv_emu_chan;

/* base/objnames.cpp counts object stamps through this once a channel block exists. */
extern volatile LONG *(*kiv_base_stampcounter_hook)(void);

/* Outcomes of a rendezvous (kiv_ins_meet). */
enum {
    KIV_MEET_WOKEN = 0,
    KIV_MEET_INTERRUPTED = 1,
    KIV_MEET_CANCELLED = 2,
    KIV_MEET_TAKEN = 3,
    KIV_MEET_FAILED = -1,
    KIV_MEET_BUSY = -2
};

/* Outcome of a receive besides 0, 1, -1 and KIV_INS_BUSY: the request it
 * waits to be answered never reached the server (kiv_ins_watch). */
enum { KIV_RECV_TAKEN = 2 };

/* What a requester waiting for its answer watches: the server's receiving
 * thread. How often it looks, in milliseconds; a look costs nothing unless
 * the answer is that late. */
struct kiv_ins_watch {
    uint32_t srv_pid, srv_tid;
};
constexpr DWORD KIV_ASK_LOOK_MS = 500;
/* How often a wait that looks after itself (KIV_CB_LOOKS) looks at its own
 * entry: as often as the server's housekeeping passes, which reap what the
 * process that took the entry leaves when it ends. The look reads a few
 * words unless the entry is lost. */
constexpr DWORD KIV_INS_OWNLOOK_MS = 200;
/* Sends of one request, the first one included, before the round trip
 * gives up because another process keeps taking it. */
constexpr int KIV_ASK_SENDS = 3;

uint32_t kiv_ins_pid(void) { return kiv_base_sec ? kiv_base_sec->pid : GetCurrentProcessId(); }

static volatile LONG *kiv_ins_stampcounter(void)
{
    kiv_chanblk *cb = kiv_emu_chan;
    return cb ? &cb->stamps : nullptr;
}

kiv_ins_chan kiv_ins_select(kiv_chanblk *cb, int selector)
{
    if (selector == KIV_CHAN_REQUEST)
        return {cb->request, cb->request_entries, cb->request_buf, cb->request_count, cb->request_bufsize};
    return {cb->reply, cb->reply_entries, cb->reply_buf, cb->reply_count, cb->reply_bufsize};
}

kiv_ins_chan kiv_ins_view(kiv_chan *record, uint8_t *entries)
{
    kiv_chanblk *cb = kiv_emu_chan;
    if (cb && record == cb->request)
        return kiv_ins_select(cb, KIV_CHAN_REQUEST);
    if (cb && record == cb->reply)
        return kiv_ins_select(cb, KIV_CHAN_REPLY);
    return {record, entries, reinterpret_cast<uint8_t *>(record) + record->buf_off, kiv_ins_arraycount(entries),
            record->buf_size};
}

static bool kiv_ins_serveridle(const kiv_ins_watch &w);

/* ---- the channel's lists (caller holds the record's mutex) --------------- */

void kiv_ins_release(const kiv_ins_chan &c)
{
    c.rec->msg_length = 0;
    c.rec->state &= ~KIV_CHAN_BUSY;
    kiv_emu_insmatch(c.rec, c.ents);
}

bool kiv_ins_retire(const kiv_ins_chan &c, uint32_t i, bool receiver)
{
    kiv_waiter *e = kiv_ins_ent(c, i);
    bool owner = kiv_ins_owner(e);
    e->flags = 0;
    /* A free entry names no process: met again on a damaged list, it is
     * nobody's wait. */
    e->pid = 0;
    e->tid = 0;
    uint32_t *n = receiver ? &c.rec->nrecv : &c.rec->nsend;
    if (*n)
        (*n)--;
    kiv_ins_append(c, &c.rec->free_first, &c.rec->free_last, i);
    return owner;
}

int kiv_emu_insmatch(kiv_chan *record, uint8_t *entries)
{
    kiv_ins_chan c = kiv_ins_view(record, entries);
    kiv_ins_find(c, c.rec->recv_first, [&](kiv_waiter *r) {
        if (r->flags & KIV_WT_WOKEN)
            return false;
        kiv_waiter *s = kiv_ins_find(c, c.rec->send_first, [&](kiv_waiter *s) {
            return !(s->flags & KIV_WT_WOKEN) && s->tag == r->tag && kiv_emu_inspost(s) == 0;
        });
        if (!s)
            return false;
        c.rec->state |= KIV_CHAN_BUSY;
        s->flags |= KIV_WT_WOKEN;
        return true;
    });
    return 0;
}

int kiv_emu_insdeliver(kiv_chan *record, uint8_t *entries, uint32_t tag)
{
    kiv_ins_chan c = kiv_ins_view(record, entries);
    kiv_waiter *r = kiv_ins_find(c, c.rec->recv_first, [&](kiv_waiter *r) {
        return !(r->flags & KIV_WT_WOKEN) && r->tag == tag && kiv_emu_inspost(r) == 0;
    });
    if (!r)
        return -1;
    c.rec->state |= KIV_CHAN_BUSY;
    r->flags |= KIV_WT_WOKEN;
    return 0;
}

/* Takes the calling thread's own entry off a list. Matching by index and
 * ids rather than by tag alone: several senders to the server share one
 * destination tag, and the one woken need not be the first of them (a dead
 * one before it could not be woken). */
static uint32_t kiv_ins_takeown(const kiv_ins_chan &c, bool receiver, uint32_t tag, uint32_t index)
{
    uint32_t pid = kiv_ins_pid(), tid = GetCurrentThreadId();
    uint32_t *first = receiver ? &c.rec->recv_first : &c.rec->send_first;
    uint32_t *last = receiver ? &c.rec->recv_last : &c.rec->send_last;
    kiv_waiter *own = kiv_ins_ent(c, index);
    return kiv_ins_unlink(c, first, last, [&](kiv_waiter *e) {
        return e == own && e->tag == tag && e->pid == pid && e->tid == tid;
    });
}

/* Sendout and recvout: the own entry off its list and onto the free list. */
static int kiv_ins_out(kiv_chan *record, uint8_t *entries, uint32_t tag, uint32_t index, bool receiver)
{
    kiv_ins_chan c = kiv_ins_view(record, entries);
    uint32_t i = kiv_ins_takeown(c, receiver, tag, index);
    if (!i)
        return -1;
    kiv_ins_ent(c, i)->flags &= ~KIV_WT_WOKEN;
    kiv_ins_append(c, &c.rec->free_first, &c.rec->free_last, i);
    return 0;
}

int kiv_emu_inssendout(kiv_chan *record, uint8_t *entries, uint32_t tag, uint32_t index)
{
    return kiv_ins_out(record, entries, tag, index, false);
}

int kiv_emu_insrecvout(kiv_chan *record, uint8_t *entries, uint32_t tag, uint32_t index)
{
    return kiv_ins_out(record, entries, tag, index, true);
}

/* ---- send and receive ---------------------------------------------------- */

void kiv_ins_enter(const kiv_ins_chan &c)
{
    if (kiv_emu_libcallenter() != 0) {
        kiv_emu_mtxunlock(&c.rec->lock);
        kiv_frame_libpark();
    }
}

static void kiv_ins_internal(const char *op, int location, uint32_t value)
{
    kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)kiv_ins_pid(), (int)GetCurrentThreadId(), op, location, (int)value,
                      "");
}

/* Lists the calling thread as a new waiter on one side of the channel:
 * a free entry named after it, its wake event made, appended, and the
 * channel paired when idle. The caller holds the record's mutex and the
 * in-flight count. The entry's index, or 0 (nothing listed; reported
 * where the wake event failed). */
static uint32_t kiv_ins_list(const kiv_ins_chan &c, bool receiver, uint32_t tag, uint32_t length)
{
    /* The server makes twice "msgwait" entries, so the limit keeps the free
     * list from running dry; an empty one means the record was damaged. */
    uint32_t i = kiv_frame_listpop(kiv_ins_free(c));
    if (!i) {
        kiv_emu_erroutput(KIV_MSG_LIMIT, "msgwait");
        return 0;
    }
    kiv_waiter *e = kiv_ins_ent(c, i);
    uint32_t kind = receiver ? KIV_WT_RECEIVER : KIV_WT_SENDER;
    e->kind = kind;
    e->length = length;
    if (kiv_emu_inswaitprep(e, kind, tag, length) != 0) {
        kiv_frame_listpush(kiv_ins_free(c), i);
        return 0;
    }
    kiv_base_fault(KIV_FP_CHAN_NAMED);
    (*(receiver ? &c.rec->nrecv : &c.rec->nsend))++;
    if (receiver)
        kiv_ins_append(c, &c.rec->recv_first, &c.rec->recv_last, i);
    else
        kiv_ins_append(c, &c.rec->send_first, &c.rec->send_last, i);
    if (!(c.rec->state & KIV_CHAN_BUSY))
        kiv_emu_insmatch(c.rec, c.ents);
    return i;
}

/* Whether entry i names the calling thread's wait (kind and tag). */
static bool kiv_ins_names(const kiv_ins_chan &c, uint32_t i, uint32_t kind, uint32_t tag)
{
    const kiv_waiter *e = kiv_ins_ent(c, i);
    return e && e->pid == kiv_ins_pid() && e->tid == GetCurrentThreadId() && e->kind == kind && e->tag == tag;
}

/* Outcomes of kiv_ins_lookown. */
enum { KIV_LOOK_ASLEEP = 0, KIV_LOOK_WOKEN = 1, KIV_LOOK_FAILED = -1 };

/*
 * A look, by a wait that looks after itself (KIV_CB_LOOKS), at whether its
 * entry (*index) still names it and is still on its list. Read without the
 * lock first: that costs nothing a client can hold. Only when the entry
 * looks lost is the record tried, never waited for: busy, the look comes
 * again after the next period. Held, the lists are mended, the thread's
 * entry is looked for along its list, and when none names it any more (a
 * process that changed the lists under another name of the lock, or wrote
 * over them, took it) the thread lists itself anew, with a wake event of
 * its own (*entry, *index and *ev follow).
 *
 * KIV_LOOK_ASLEEP: sleep on, nothing held. KIV_LOOK_WOKEN: the entry found
 * was woken meanwhile; the record's mutex is held (not the in-flight
 * count), as after an ordinary wake. KIV_LOOK_FAILED: it could not be
 * listed again (reported), nothing held, *ev still to be closed.
 */
static int kiv_ins_lookown(const kiv_ins_chan &c, bool receiver, uint32_t tag, uint32_t length, uint32_t *index,
                           kiv_waiter **entry, HANDLE *ev, kiv_thrblk *tb)
{
    const uint32_t kind = receiver ? KIV_WT_RECEIVER : KIV_WT_SENDER;
    const uint32_t first = receiver ? c.rec->recv_first : c.rec->send_first;
    auto listed = [&](uint32_t at) {
        return kiv_frame_listwalk(kiv_ins_arr(c), at, [&](uint32_t k) { return k == *index; }) != 0;
    };
    if (kiv_ins_names(c, *index, kind, tag) && listed(first))
        return KIV_LOOK_ASLEEP;
    if (kiv_lock_mtxtryab(&c.rec->lock, nullptr) != 0)
        return KIV_LOOK_ASLEEP;
    kiv_ins_enter(c);
    kiv_ins_repair(c);
    uint32_t *list = receiver ? &c.rec->recv_first : &c.rec->send_first;
    uint32_t own =
        kiv_frame_listwalk(kiv_ins_arr(c), *list, [&](uint32_t k) { return kiv_ins_names(c, k, kind, tag); });
    if (!own) {
        kiv_ins_internal("kiv_emu_inswait", receiver ? KIV_LOC_RECVOUT : KIV_LOC_SENDOUT, tag);
        /* Whatever now sits on the receive list under this thread's tag,
         * naming another, is what took the entry: left there it would be
         * paired with senders and fail their messages whenever this thread
         * is not listed. Nobody else receives under this tag. */
        for (uint32_t n = 0; receiver && n < c.count; n++) {
            uint32_t k = kiv_ins_unlink(c, &c.rec->recv_first, &c.rec->recv_last,
                                        [&](kiv_waiter *w) { return w->tag == tag; });
            if (!k)
                break;
            if (kiv_ins_retire(c, k, true))
                kiv_ins_release(c);
        }
        own = kiv_ins_list(c, receiver, tag, length);
        if (!own) {
            kiv_emu_libcallleave();
            kiv_emu_mtxunlock(&c.rec->lock);
            return KIV_LOOK_FAILED;
        }
        /* The new entry's event is the same named one, opened again. */
        kiv_sys.CloseHandle(*ev);
        *ev = (HANDLE)(uintptr_t)kiv_ins_ent(c, own)->event;
    }
    *index = own;
    *entry = kiv_ins_ent(c, own);
    if (tb)
        tb->waiter_index = own;
    kiv_emu_libcallleave();
    if ((*entry)->flags & KIV_WT_WOKEN)
        return KIV_LOOK_WOKEN;
    kiv_emu_mtxunlock(&c.rec->lock);
    return KIV_LOOK_ASLEEP;
}

/*
 * One side of a rendezvous: lists the calling thread on the send list
 * (receiver false) or the receive list, waits until a partner wakes it, the
 * server cancels it or the interrupt event ends the wait, and takes its entry
 * off again. Returns KIV_MEET_FAILED with nothing held, or any other outcome
 * with the record's mutex held and inside the in-flight count: on
 * KIV_MEET_WOKEN the busy channel belongs to the caller.
 */
static int kiv_ins_meet(const kiv_ins_chan &c, int selector, bool receiver, uint32_t tag, uint32_t length,
                        const char *op, const kiv_ins_watch *watch)
{
    int locked = kiv_emu_mtxlock(&c.rec->lock);
    if (locked != 0)
        return locked == KIV_LOCK_TIMEDOUT ? KIV_MEET_BUSY : KIV_MEET_FAILED;
    uint32_t *waiting = receiver ? &c.rec->nrecv : &c.rec->nsend;
    if (*waiting >= c.rec->msgwait) {
        kiv_emu_mtxunlock(&c.rec->lock);
        kiv_emu_erroutput(KIV_MSG_LIMIT, "msgwait");
        return KIV_MEET_FAILED;
    }
    /* One process lists at most half of a side's entries (the array holds
     * 2 * msgwait), so that no process, however many threads it sets
     * waiting, leaves the others (the server's receiving thread among
     * them) no room. Counted along the list, bounded by the array. */
    uint32_t mine = 0, me = kiv_ins_pid();
    kiv_ins_find(c, receiver ? c.rec->recv_first : c.rec->send_first, [&](kiv_waiter *w) {
        mine += w->pid == me;
        return false;
    });
    if (mine >= kiv_ins_share(c)) {
        kiv_emu_mtxunlock(&c.rec->lock);
        kiv_emu_erroutput(KIV_MSG_LIMIT, "msgwait (half of a channel's waits, for one process)");
        return KIV_MEET_FAILED;
    }
    kiv_ins_enter(c);
    uint32_t i = kiv_ins_list(c, receiver, tag, length);
    if (!i) {
        kiv_emu_libcallleave();
        kiv_emu_mtxunlock(&c.rec->lock);
        return KIV_MEET_FAILED;
    }
    kiv_waiter *e = kiv_ins_ent(c, i);
    uint32_t kind = receiver ? KIV_WT_RECEIVER : KIV_WT_SENDER;
    kiv_emu_libcallleave();
    HANDLE ev = (HANDLE)(uintptr_t)e->event;
    if (kiv_emu_mtxunlock(&c.rec->lock) != 0)
        return KIV_MEET_FAILED;

    kiv_thrblk *tb = kiv_frame_thrblock();
    if (tb) {
        tb->wait_kind = receiver ? KIV_WAIT_CHANRECV : KIV_WAIT_CHANSEND;
        tb->channel = c.rec;
        tb->waiter_entries = c.ents;
        tb->waiter_index = i;
        tb->selector = receiver ? (uint32_t)selector : 0;
    }
    int got;
    uint32_t flags;
    const bool looks = !watch && kiv_emu_chan && (kiv_emu_chan->flags & KIV_CB_LOOKS);
    for (;;) {
        got = kiv_ins_waitraw(ev, watch ? KIV_ASK_LOOK_MS : looks ? KIV_INS_OWNLOOK_MS : INFINITE);
        if (looks && got == KIV_RAW_TIMEOUT) {
            int seen = kiv_ins_lookown(c, receiver, tag, length, &i, &e, &ev, tb);
            if (seen == KIV_LOOK_ASLEEP)
                continue;
            if (seen == KIV_LOOK_FAILED) {
                if (tb)
                    kiv_frame_thrwaitclear(tb);
                kiv_sys.CloseHandle(ev);
                return KIV_MEET_FAILED;
            }
            got = 0; /* KIV_LOOK_WOKEN: the record is held, the entry woken */
            flags = e->flags;
            break;
        }
        /* Looked at before this record is locked: no two channel locks are
         * ever held at once. */
        bool idle = watch && got == KIV_RAW_TIMEOUT && kiv_ins_serveridle(*watch);
        if (kiv_emu_mtxlock(&c.rec->lock) != 0) {
            if (tb)
                kiv_frame_thrwaitclear(tb);
            kiv_sys.CloseHandle(ev);
            return KIV_MEET_FAILED;
        }
        flags = e->flags;
        if (got == KIV_RAW_TIMEOUT) {
            if (flags & KIV_WT_WOKEN) {
                got = 0; /* the answer came as the wait ran out */
            } else if (idle) {
                break;
            } else if (e->pid != kiv_ins_pid() || e->tid != GetCurrentThreadId() || e->kind != kind ||
                       e->tag != tag) {
                /* Not ours any more (a process changed the lists without
                 * the lock): nobody will wake it; the take below finds no
                 * entry of this thread and the wait fails. */
                break;
            } else {
                /* The server is busy with the request, or the record could
                 * not be looked at: the answer may be on its way, sleep on. */
                kiv_emu_mtxunlock(&c.rec->lock);
                continue;
            }
        }
        if (got != 0 || (flags & KIV_WT_WOKEN))
            break;
        /* Set by nobody who paired us, or the answer is on its way: sleep on. */
        kiv_emu_mtxunlock(&c.rec->lock);
    }
    if (tb)
        kiv_frame_thrwaitclear(tb);
    kiv_ins_enter(c);
    uint32_t own = kiv_ins_takeown(c, receiver, tag, i);
    kiv_sys.CloseHandle(ev);
    if (!own) {
        kiv_emu_libcallleave();
        kiv_emu_mtxunlock(&c.rec->lock);
        kiv_ins_internal(op, receiver ? KIV_LOC_RECVOUT : KIV_LOC_SENDOUT, tag);
        return KIV_MEET_FAILED;
    }
    bool owner = kiv_ins_retire(c, own, receiver);
    if (got == -1 || got == KIV_RAW_SRVGONE) {
        if (owner)
            kiv_ins_release(c);
        kiv_emu_libcallleave();
        kiv_emu_mtxunlock(&c.rec->lock);
        return KIV_MEET_FAILED;
    }
    if (flags & KIV_WT_CANCELLED)
        return KIV_MEET_CANCELLED;
    if (got == KIV_RAW_TIMEOUT)
        return KIV_MEET_TAKEN;
    return owner ? KIV_MEET_WOKEN : KIV_MEET_INTERRUPTED;
}

/* Ends a rendezvous that kiv_ins_meet left held. */
static int kiv_ins_done(const kiv_ins_chan &c, int result)
{
    kiv_emu_libcallleave();
    if (kiv_emu_mtxunlock(&c.rec->lock) != 0)
        return -1;
    return result;
}

/* The outcomes of a rendezvous that end the send or receive at once:
 * true, with its result. A cancelled wait fails; an interrupted one
 * returns 1 with nothing exchanged. */
static bool kiv_ins_over(const kiv_ins_chan &c, int met, int *result)
{
    if (met == KIV_MEET_WOKEN)
        return false;
    *result = met == KIV_MEET_FAILED ? -1
              : met == KIV_MEET_BUSY ? KIV_INS_BUSY
                                     : kiv_ins_done(c, met == KIV_MEET_INTERRUPTED ? 1
                                                       : met == KIV_MEET_TAKEN     ? KIV_RECV_TAKEN
                                                                                   : -1);
    /* Only the server cancels a wait: its own, when the requester it
     * answers has ended, and a live client's only while it stops, when
     * nobody is left to answer. */
    kiv_chanblk *cb = kiv_emu_chan;
    if (met == KIV_MEET_CANCELLED && cb && cb->area && cb->area->srv_pid != kiv_ins_pid())
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
    return true;
}

static int kiv_ins_send(int selector, uint32_t pid, uint32_t tid, uint32_t length, const void *data,
                        const kiv_chanseal *seal)
{
    kiv_chanblk *cb = kiv_emu_chan;
    if (!cb || (length && !data))
        return -1;
    kiv_ins_chan c = kiv_ins_select(cb, selector);
    uint32_t dest = kiv_emu_instag(pid, tid);
    if (length > c.bufsize) {
        kiv_ins_internal("kiv_emu_inssend", KIV_LOC_TOOLONG, length);
        return -1;
    }
    int result;
    if (kiv_ins_over(c, kiv_ins_meet(c, selector, false, dest, length, "kiv_emu_inssend", nullptr), &result))
        return result;
    c.rec->msg_length = length;
    if (length)
        CopyMemory(c.buf, data, length);
    c.rec->msg_seq = seal ? seal->seq : 0;
    c.rec->msg_seal_lo = seal ? (uint32_t)seal->code : 0;
    c.rec->msg_seal_hi = seal ? (uint32_t)(seal->code >> 32) : 0;
    c.rec->msg_pid = kiv_ins_pid();
    c.rec->msg_tid = GetCurrentThreadId();
    c.rec->msg_tag = dest;
    if (kiv_emu_insdeliver(c.rec, c.ents, dest) != 0) {
        /* The receiver vanished after the pairing: nobody will clear busy. */
        kiv_ins_release(c);
        kiv_ins_done(c, -1);
        kiv_ins_internal("kiv_emu_inssend", KIV_LOC_NOBODY, dest);
        return -1;
    }
    return kiv_ins_done(c, 0);
}

static int kiv_ins_recv(int selector, uint32_t size, void *buffer, uint32_t *pid, uint32_t *tid, uint32_t *length,
                        kiv_chanseal *seal = nullptr, const kiv_ins_watch *watch = nullptr)
{
    kiv_chanblk *cb = kiv_emu_chan;
    if (!cb || (size && !buffer))
        return -1;
    kiv_ins_chan c = kiv_ins_select(cb, selector);
    uint32_t own = kiv_emu_instag(kiv_ins_pid(), GetCurrentThreadId());
    int result;
    if (kiv_ins_over(c, kiv_ins_meet(c, selector, true, own, size, "kiv_emu_insrecv", watch), &result))
        return result;
    /* Refuse rather than cut: a cut reply would read as a complete one. */
    uint32_t n = c.rec->msg_length;
    if (n > size || n > c.bufsize) {
        kiv_ins_release(c);
        kiv_ins_done(c, -1);
        kiv_ins_internal("kiv_emu_insrecv", KIV_LOC_REFUSED, n);
        return -1;
    }
    if (n)
        CopyMemory(buffer, c.buf, n);
    if (length)
        *length = n;
    if (pid)
        *pid = c.rec->msg_pid;
    if (tid)
        *tid = c.rec->msg_tid;
    if (seal) {
        seal->seq = c.rec->msg_seq;
        seal->code = (uint64_t)c.rec->msg_seal_hi << 32 | c.rec->msg_seal_lo;
    }
    kiv_ins_release(c);
    return kiv_ins_done(c, 0);
}

/* ---- sender proof ------------------------------------------------------------
 * Each slot belongs to one thread from its request until the answer (or the
 * failed send); only that thread writes it, so claiming is the one step that
 * needs an atomic operation. With every slot taken the request goes out
 * unproved and the server refuses it: no worse than a failed send. */

static kiv_proofslot *kiv_ins_proofslot(kiv_chanblk *cb, bool claim)
{
    const uint32_t me = GetCurrentThreadId();
    for (kiv_proofslot &s : cb->proof.slot)
        if (s.tid == me)
            return &s;
    if (claim)
        for (kiv_proofslot &s : cb->proof.slot)
            if (InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(&s.tid), (LONG)me, 0) == 0)
                return &s;
    return nullptr;
}

/* The request's number, never 0; 0 when every slot is taken. */
static uint32_t kiv_ins_prove(kiv_chanblk *cb, const void *data, uint32_t length)
{
    kiv_proofslot *s = kiv_ins_proofslot(cb, true);
    if (!s)
        return 0;
    const uint64_t at = (uint64_t)(uintptr_t)data;
    s->data = (uint32_t)at;
    s->data_hi = (uint32_t)(at >> 32);
    s->length = length;
    /* The test seam's ids, for the server's own checks (base/account.h). */
    s->presented = kiv_frame_proc ? kiv_frame_proc->idword : 0;
    uint32_t seq;
    do
        seq = (uint32_t)InterlockedIncrement(reinterpret_cast<volatile LONG *>(&cb->proof.seq));
    while (seq == 0);
    s->seq = seq;
    return seq;
}

static void kiv_ins_unprove(kiv_chanblk *cb)
{
    kiv_proofslot *s = kiv_ins_proofslot(cb, false);
    if (!s)
        return;
    s->data = 0;
    s->data_hi = 0;
    s->length = 0;
    s->presented = 0;
    s->seq = 0;
    InterlockedExchange(reinterpret_cast<volatile LONG *>(&s->tid), 0);
}

int kiv_emu_inssend(int selector, uint32_t pid, uint32_t tid, uint32_t length, const void *data)
{
    kiv_chanblk *cb = kiv_emu_chan;
    bool request = cb && selector == KIV_CHAN_REQUEST;
    if (request)
        kiv_ins_prove(cb, data, length);
    int rc = kiv_ins_send(selector, pid, tid, length, data, nullptr);
    if (request && rc != 0)
        kiv_ins_unprove(cb);
    return rc;
}

int kiv_frame_answer(uint32_t pid, uint32_t tid, uint32_t length, const void *data, const kiv_chanseal *seal)
{
    return kiv_ins_send(KIV_CHAN_REPLY, pid, tid, length, data, seal);
}

int kiv_emu_insrecv(int selector, uint32_t size, void *buffer, uint32_t *pid, uint32_t *tid, uint32_t *length)
{
    int rc = kiv_ins_recv(selector, size, buffer, pid, tid, length);
    kiv_chanblk *cb = kiv_emu_chan;
    if (cb && selector != KIV_CHAN_REQUEST)
        kiv_ins_unprove(cb);
    return rc;
}

/* ---- clean-ups ----------------------------------------------------------- */

void kiv_emu_insthrexit(kiv_thrblk *block)
{
    kiv_chanblk *cb = kiv_emu_chan;
    if (!cb || !block)
        return;
    bool receiver = block->wait_kind == KIV_WAIT_CHANRECV;
    if (!receiver && block->wait_kind != KIV_WAIT_CHANSEND)
        return;
    kiv_chan *record = static_cast<kiv_chan *>(block->channel);
    if (record != cb->request && record != cb->reply)
        return;
    kiv_ins_chan c = kiv_ins_view(record, block->waiter_entries);
    /* Without the lock the lists must not be touched; the entry then stays
     * until the server reaps it when the process has ended. */
    if (kiv_emu_mtxlock(&record->lock) != 0)
        return;
    uint32_t pid = kiv_ins_pid();
    kiv_waiter *own = kiv_ins_ent(c, block->waiter_index);
    uint32_t *first = receiver ? &c.rec->recv_first : &c.rec->send_first;
    uint32_t *last = receiver ? &c.rec->recv_last : &c.rec->send_last;
    uint32_t i = kiv_ins_unlink(c, first, last, [&](kiv_waiter *e) { return e == own && e->pid == pid; });
    /* An exchange it was woken for dies with it. */
    if (i && kiv_ins_retire(c, i, receiver))
        kiv_ins_release(c);
    kiv_emu_mtxunlock(&record->lock);
}

/* ---- set-up and teardown ------------------------------------------------ */

/* Reaches one channel record of the area; false when the header's offsets
 * put the record, its entries or its buffer outside the area (when the
 * header gives the area's size). */
static bool kiv_ins_locate(kiv_garea_hdr *area, uint32_t off, kiv_chan **rec, uint8_t **ents, uint8_t **buf,
                           uint32_t *count, uint32_t *bufsize)
{
    uint64_t limit = area->area_size ? area->area_size : UINT64_MAX;
    uint8_t *base = reinterpret_cast<uint8_t *>(area);
    if (off == 0 || off + (uint64_t)sizeof(kiv_chan) > limit)
        return false;
    kiv_chan *r = reinterpret_cast<kiv_chan *>(base + off);
    uint64_t ent_at = (uint64_t)off + r->ent_off, buf_at = (uint64_t)off + r->buf_off;
    if (ent_at + KIV_COUNT_WORD > limit)
        return false;
    uint32_t n = kiv_counted_count(base + ent_at);
    if (ent_at + kiv_counted_size<kiv_waiter>(n) > limit || buf_at + r->buf_size > limit)
        return false;
    *rec = r;
    *ents = base + ent_at;
    *buf = base + buf_at;
    *count = n;
    *bufsize = r->buf_size;
    return true;
}

/* The last request number of the previous channel block, when the process
 * detached and attached again: the server remembers the numbers of a
 * process's recent requests across its registrations and refuses a number
 * it has seen as a copy, so a new block goes on from the old one instead of
 * starting again at 1. */
static uint32_t kiv_ins_lastseq;

/* The seal key: from the system's random source; should that fail, from
 * what this process alone sees at this moment, mixed, which another account
 * can at least not read. */
static void kiv_ins_drawkey(uint32_t key[4])
{
    if (kiv_sys.SystemFunction036(key, 4 * sizeof(uint32_t)))
        return;
    LARGE_INTEGER qpc;
    QueryPerformanceCounter(&qpc);
    uint32_t seen[8] = {(uint32_t)qpc.QuadPart, (uint32_t)(qpc.QuadPart >> 32), GetTickCount(), GetCurrentProcessId(),
                        GetCurrentThreadId(), (uint32_t)(uintptr_t)key, (uint32_t)(uintptr_t)&qpc,
                        (uint32_t)(uintptr_t)GetProcessHeap()};
    const uint32_t none[4] = {};
    for (uint32_t i = 0; i < 4; i++)
        key[i] = (uint32_t)kiv_seal_code(none, i, seen[i], seen, sizeof seen);
}

/* Releases what the block holds, then the block. */
static void kiv_ins_blockfree(kiv_chanblk *cb)
{
    if (cb->flags & KIV_CB_SERVER) {
        kiv_sys.CloseHandle(cb->server);
        cb->server = nullptr;
        cb->flags = cb->flags & ~KIV_CB_SERVER; /* no longer published */
    }
    kiv_sys.HeapFree(GetProcessHeap(), 0, cb);
}

int kiv_emu_insinit(kiv_garea_hdr *area, FILETIME *stamp, HANDLE interrupt)
{
    if (kiv_emu_chan)
        return -1;
    kiv_chanblk *cb = static_cast<kiv_chanblk *>(
        kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(kiv_chanblk)));
    if (!cb) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)kiv_ins_pid(), "HeapAlloc", (int)e, 78);
        return -1;
    }
    cb->interrupt = interrupt;
    kiv_ins_drawkey(cb->proof.key);
    cb->proof.magic = KIV_PROOF_MAGIC;
    cb->proof.seq = kiv_ins_lastseq;
    cb->start_stamp = stamp;
    cb->area = area;
    /* Opened once, so that every channel wait can also watch the server's
     * end; a process id reused meanwhile cannot fool a handle. A server that
     * cannot be opened (another account's, say) is not watched: its waits
     * then last as long as before. */
    if (area->srv_pid && area->srv_pid != kiv_ins_pid()) {
        cb->server = kiv_sys.OpenProcess(SYNCHRONIZE, FALSE, area->srv_pid);
        if (cb->server)
            cb->flags = cb->flags | KIV_CB_SERVER; /* not yet published */
    }
    uint32_t bad = 0;
    if (!kiv_ins_locate(area, area->off_reply, &cb->reply, &cb->reply_entries, &cb->reply_buf, &cb->reply_count,
                        &cb->reply_bufsize))
        bad = area->off_reply ? area->off_reply : 1;
    else if (!kiv_ins_locate(area, area->off_request, &cb->request, &cb->request_entries, &cb->request_buf,
                             &cb->request_count, &cb->request_bufsize))
        bad = area->off_request ? area->off_request : 1;
    if (bad) {
        kiv_ins_internal("kiv_emu_insinit", KIV_LOC_LAYOUT, bad);
        kiv_ins_blockfree(cb);
        return -1;
    }
    /* Go on from the count stamps used so far, so that no two stamps of this
     * process share a low byte within one time value across the switch. */
    cb->stamps = *kiv_base_stampcounter();
    kiv_emu_chan = cb;
    kiv_base_stampcounter_hook = kiv_ins_stampcounter;
    kiv_frame_threxitset(KIV_THREXIT_CHANNEL, kiv_emu_insthrexit);
    return 0;
}

int kiv_frame_chanlooks(void)
{
    kiv_chanblk *cb = kiv_emu_chan;
    if (!cb)
        return -1;
    InterlockedOr(reinterpret_cast<volatile LONG *>(&cb->flags), KIV_CB_LOOKS);
    return 0;
}

void kiv_emu_insterm(void)
{
    kiv_chanblk *cb = kiv_emu_chan;
    if (!cb)
        return;
    kiv_frame_threxitset(KIV_THREXIT_CHANNEL, nullptr);
    kiv_emu_chan = nullptr;
    *kiv_base_stampcounter() = cb->stamps;
    kiv_ins_lastseq = cb->proof.seq;
    kiv_ins_blockfree(cb);
}

/* ---- requests to the server ---------------------------------------------- */

/* Whether the server's receiving thread waits for a request, not woken by
 * one: it then holds none, so a request sent before this look, and not yet
 * answered, never reached it. */
static bool kiv_ins_serveridle(const kiv_ins_watch &w)
{
    kiv_chanblk *cb = kiv_emu_chan;
    if (!cb)
        return false;
    kiv_ins_chan r = kiv_ins_select(cb, KIV_CHAN_REQUEST);
    if (kiv_emu_mtxlock(&r.rec->lock) != 0)
        return false;
    const uint32_t tag = kiv_emu_instag(w.srv_pid, w.srv_tid);
    bool idle = kiv_ins_find(r, r.rec->recv_first, [&](kiv_waiter *e) {
                    return !(e->flags & KIV_WT_WOKEN) && e->kind == KIV_WT_RECEIVER && e->tag == tag &&
                           e->pid == w.srv_pid && e->tid == w.srv_tid;
                }) != nullptr;
    kiv_emu_mtxunlock(&r.rec->lock);
    return idle;
}

/*
 * The answer to one send of a request (number seq) into got (cap bytes):
 * 0 with *n its length, KIV_RECV_TAKEN when the server is back waiting for
 * requests without having answered (another process took the request off
 * the channel), else the failure of the receive. A reply whose seal does not
 * fit this request and these bytes was not written by the server (or was
 * written over since): it is dropped, and the wait for the real one goes on.
 */
static int kiv_ins_answer(kiv_chanblk *cb, const kiv_ins_watch &w, uint32_t seq, uint8_t *got, uint32_t cap,
                          uint32_t *n)
{
    for (;;) {
        kiv_chanseal seal = {};
        int r = kiv_ins_recv(KIV_CHAN_REPLY, cap, got, nullptr, nullptr, n, &seal, &w);
        if (r != 0)
            return r;
        if (seal.seq == seq && seal.code == kiv_seal_code(cb->proof.key, GetCurrentThreadId(), seq, got, *n))
            return 0;
        kiv_ins_internal("kiv_frame_ask", KIV_LOC_UNSEALED, seal.seq);
    }
}

int kiv_frame_ask(uint32_t srv_pid, uint32_t srv_tid, void *buf, uint32_t length, uint32_t cap,
                  uint32_t status_off)
{
    kiv_chanblk *cb = kiv_emu_chan;
    auto *words = static_cast<uint8_t *>(buf);
    const uint32_t code = *reinterpret_cast<uint32_t *>(words);
    const kiv_ins_watch w = {srv_pid, srv_tid};
    if (!cb)
        return KIV_ASK_UNSENT;
    /* The answer comes in beside the request: the request must stay as it
     * was sent until the server has checked it, and may have to go again. */
    uint8_t small[256];
    uint8_t *got = cap <= sizeof small ? small
                                       : static_cast<uint8_t *>(kiv_sys.HeapAlloc(GetProcessHeap(), 0, cap));
    if (!got) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)kiv_ins_pid(), "HeapAlloc", (int)e, KIV_LOC_ANSWERBUF);
        return KIV_ASK_UNSENT;
    }
    int result = KIV_ASK_NOREPLY;
    uint32_t n = 0;
    for (int sends = 1;; sends++) {
        uint32_t seq = kiv_ins_prove(cb, buf, length);
        if (!seq) {
            kiv_ins_internal("kiv_frame_ask", KIV_LOC_NOSLOT, KIV_PROOF_SLOTS);
            result = KIV_ASK_UNSENT;
            break;
        }
        int sent = kiv_ins_send(KIV_CHAN_REQUEST, srv_pid, srv_tid, length, buf, nullptr);
        if (sent != 0) {
            result = sent == KIV_INS_BUSY ? KIV_ASK_BUSY : KIV_ASK_UNSENT;
            break;
        }
        int r = kiv_ins_answer(cb, w, seq, got, cap, &n);
        if (r == KIV_RECV_TAKEN) {
            kiv_ins_internal("kiv_frame_ask", KIV_LOC_TAKEN, (uint32_t)sends);
            if (sends < KIV_ASK_SENDS)
                continue;
        }
        if (r != 0)
            break;
        std::memcpy(buf, got, n);
        if (n < sizeof code || *reinterpret_cast<uint32_t *>(words) != code + 1)
            result = KIV_ASK_BADCODE;
        else if (status_off != KIV_ASK_NOSTATUS && status_off + 4 <= n &&
                 *reinterpret_cast<uint32_t *>(words + status_off) == KIV_STATUS_REFUSED)
            result = KIV_ASK_REFUSED;
        else
            result = KIV_ASK_DONE;
        break;
    }
    kiv_ins_unprove(cb);
    if (got != small)
        kiv_sys.HeapFree(GetProcessHeap(), 0, got);
    return result;
}

/* ---- registration -------------------------------------------------------- */

int kiv_emu_libregister(kiv_garea_hdr *area, FILETIME *stamp)
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_PROCEXIT, KIV_SUB_EVENT, area->srv_pid, area->srv_stamp_hi, area->srv_stamp_lo, 0,
                    name);
    HANDLE srv = kiv_sys.OpenEventA(KIV_OPEN_SRVEVENT, FALSE, name);
    if (!srv)
        return -1;
    kiv_sys.CloseHandle(srv);

    kiv_req_process req = {};
    req.code = KIV_REQ_PROCESS;
    req.subcode = KIV_PROC_REGISTER;
    req.pid = kiv_ins_pid();
    req.stamp_lo = stamp->dwLowDateTime;
    req.stamp_hi = stamp->dwHighDateTime;
    if (kiv_emu_chan) {
        const uint64_t table = (uint64_t)(uintptr_t)&kiv_emu_chan->proof;
        req.spare = (uint32_t)table;
        req.spare_hi = (uint32_t)(table >> 32);
    }
    if (kiv_frame_ask(area->srv_pid, area->srv_tid, &req, sizeof req, sizeof req,
                      offsetof(kiv_req_process, status)) != KIV_ASK_DONE)
        return -1;
    return 0;
}
