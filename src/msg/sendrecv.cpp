/*
 * Message queues: kiv_emu_msgsnd and kiv_emu_msgrcv.
 *
 * What callers see: msgsnd stores a copy of a text with its type on the
 * queue, waiting for room unless IPC_NOWAIT is given; msgrcv takes the first
 * message in queue order whose type matches (0 any, above 0 exactly, below
 * 0 up to its absolute value), waiting for one unless IPC_NOWAIT is given,
 * and copies it out: the type word, then the text. Every message is
 * received exactly once. A signal taken at the entry, or while the call
 * waits, ends it with KIV_EINTR and nothing sent or taken; a queue removed
 * meanwhile ends it with KIV_EINVAL (KIV_EIDRM in full mode), and so does a
 * negative receive size. In full mode msgsnd refuses a type below 1 with
 * KIV_EINVAL, and both calls keep msg_lspid and msg_stime, msg_lrpid and
 * msg_rtime.
 * A wait still unserved when the server ends fails with KIV_EINVAL and
 * message 9903: nobody is left to send or make room.
 *
 * How it works: both calls reach the queue's two mappings through the
 * process's queue cache (call.cpp, cache.cpp) and work under the queue's
 * mutex. A call that must wait lists itself with a waiter entry and sleeps
 * on its wake event (the one the thread keeps between waits, or a fresh one
 * for a wait inside a handler that interrupted another) through the
 * interruptible wait; the thread that makes its progress possible claims a
 * message for it, or reserves room for it, before it sets the event
 * (wake.cpp), so after the wake the thread only takes what is its own: the
 * message its own selection claimed, or the one claimed for its wait. A
 * thread whose wait ends for another reason (a signal, a failed wait) and
 * that had been given something hands it on again at once, and a receive
 * releases any claim of its thread that no wait holds any more. A sleeper
 * that takes the mutex back abandoned repairs the queue first, as an
 * opening does: the waker that ended may have left a claim for it with its
 * entry unwoken.
 *
 * While a thread waits its block records the queue, the waiter array and
 * its entry, until the entry is off the list again, so that the queue
 * clean-up can take the entry of a thread that vanishes meanwhile. A wait
 * inside a signal handler that interrupted another wait puts the outer
 * wait's fields back when it ends.
 *
 * Locking: the queue's mutex is held from the opening to the end except
 * while the thread sleeps; list links and the store's and take's counters
 * change inside the in-flight count. Claims, reservations and wake-ups
 * happen under the mutex.
 */
#include "msg/internal.h"
#include "msg/msg.h"

#include "diag/diag.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "frame/threads.h"
#include "lock/lock.h"
#include "ipc/ipc.h"
#include "signal/signal.h"

/* Details codes of msgsnd's exits. */
enum {
    KIV_SND_NULLBUF = 621,
    KIV_SND_NOSERVER = 633,
    KIV_SND_SIGNAL = 640,
    KIV_SND_SIGPOLL = 645,
    KIV_SND_TOOBIG = 654,
    KIV_SND_BADTYPE = 657,   /* full mode: a type below 1 */
    KIV_SND_ACCESS = 740,    /* full mode: no write permission */
    KIV_SND_NOENTRY = 753,
    KIV_SND_NOEVENT = 760,   /* the wake event could not be made: nothing waits, nothing is stored */
    KIV_SND_REMOVED = 802,
    KIV_SND_NOTLISTED = 838,
    KIV_SND_WAITFAIL = 845,  /* the wait failed before room was reserved: nothing is stored */
    KIV_SND_SRVGONE = 850,   /* the server ended while the sender waited unserved: nothing is stored */
    KIV_SND_INTR = 857,
    KIV_SND_AGAIN = 869,
    KIV_SND_NOHDR = 888,
    KIV_SND_NOEXT = 890,     /* the free extents do not hold the reserved room: nothing is stored */
    KIV_SND_DONE = 902,
};
/* Details codes of msgrcv's exits. */
enum {
    KIV_RCV_NULLBUF = 1159,
    KIV_RCV_NOSERVER = 1171,
    KIV_RCV_SIGNAL = 1181,
    KIV_RCV_SIGPOLL = 1186,
    KIV_RCV_BADSIZE = 1195,  /* a negative size: no buffer length to copy up to */
    KIV_RCV_ACCESS = 1272,   /* full mode: no read permission */
    KIV_RCV_NOENTRY = 1285,
    KIV_RCV_NOEVENT = 1290,  /* the wake event could not be made: nothing waits */
    KIV_RCV_REMOVED = 1333,
    KIV_RCV_NOTLISTED = 1369,
    KIV_RCV_INTR = 1399,
    KIV_RCV_SRVGONE = 1404,  /* the server ended while the receiver waited unserved */
    KIV_RCV_NOMSG = 1412,
    KIV_RCV_TAKEN = 1440,
};
/* Location numbers of this file's reports. */
enum {
    KIV_LOC_SNDLIST = 831,
    KIV_LOC_SNDWAIT = 845,
    KIV_LOC_RCVLIST = 1362,
    KIV_LOC_NOCLAIM = 1556,
};

static const kiv_msgopen_codes kiv_snd_open = {674, 683, 693, 702, 711, 723, 735};
static const kiv_msgopen_codes kiv_rcv_open = {1206, 1215, 1225, 1234, 1243, 1255, 1267};

/* kiv_msg_sleep: the mutex could not be taken back. */
enum { KIV_SLEEP_NOLOCK = -2 };

static void kiv_msg_internal(const char *op, int location)
{
    kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)kiv_msg_pid(), (int)GetCurrentThreadId(), op, location, 0, "");
}

/* Steps 2 and 3 of both calls: the attach check and the poll for signals.
 * 0, or the details code of the exit with *e set. */
static int kiv_msg_entry(int noserver, int signal, int poll, int *e)
{
    int fired = 0;
    if (kiv_emu_libsvrcheck() != 0 || !kiv_msg_context) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        *e = KIV_EINVAL;
        return noserver;
    }
    int r = kiv_emu_sig_wait(1, nullptr, &fired, 0, nullptr);
    if (r == 0)
        return 0;
    *e = r == 1 ? KIV_EINTR : KIV_EINVAL;
    return r == 1 ? signal : poll;
}

/* The wait fields of the calling thread's block as they were before this
 * wait, put back once its entry is off the list. */
struct kiv_msgmark {
    kiv_thrblk *tb;
    uint32_t kind, index, selector;
    uint8_t *entries;
    void *queue;
};

/* The block exists by now (the signal poll at the entry made it); it is
 * only looked up, so that no thread-table lock is taken under the queue
 * mutex. */
static void kiv_msg_marksave(kiv_msgmark *m)
{
    kiv_thrblk *tb = kiv_emu_thrself();
    *m = {};
    m->tb = tb;
    if (tb) {
        m->kind = tb->wait_kind;
        m->index = tb->waiter_index;
        m->selector = tb->selector;
        m->entries = tb->waiter_entries;
        m->queue = tb->queue;
    }
}

static void kiv_msg_markset(const kiv_msgmark *m, bool receiver, const kiv_msgview &v, uint32_t index)
{
    kiv_thrblk *tb = m->tb;
    if (!tb)
        return;
    tb->wait_kind = receiver ? KIV_WAIT_MSGRCV : KIV_WAIT_MSGSND;
    tb->queue = v.q;
    tb->waiter_entries = kiv_msg_wtbase(v);
    tb->waiter_index = index;
    tb->selector = 0;
}

static void kiv_msg_markrestore(const kiv_msgmark *m)
{
    kiv_thrblk *tb = m->tb;
    if (!tb)
        return;
    tb->wait_kind = m->kind;
    tb->waiter_index = m->index;
    tb->selector = m->selector;
    tb->waiter_entries = m->entries;
    tb->queue = m->queue;
}

/*
 * Sleeps on the calling thread's listed entry `index`; the queue's mutex is
 * given up meanwhile. Returns with the mutex held again: 0 the queue woke
 * the entry (or the queue was removed, or the entry is no longer this
 * thread's: the caller finds out which), 1 a signal handler ran,
 * KIV_SIGWAIT_SRVGONE the server ended, -1 the wait failed (*werr: the
 * thread's last error then); KIV_SLEEP_NOLOCK with the
 * mutex not held when it could not be taken again. Leaves the thread block
 * marked for this wait.
 */
static int kiv_msg_sleep(kiv_msgcall *c, bool receiver, uint32_t index, const kiv_msgmark *mark, DWORD *werr)
{
    uint32_t pid = kiv_msg_pid(), tid = GetCurrentThreadId();
    bool kept = (c->flags & KIV_MCALL_WAKE) != 0;
    for (;;) {
        /* The wait reads only the event handle, which this thread wrote. */
        kiv_waiter own = *kiv_msg_wt(c->v, index);
        kiv_msg_markset(mark, receiver, c->v, index);
        c->flags &= ~KIV_MCALL_LOCKED;
        kiv_emu_mtxunlock(&c->q->lock);
        int r = kiv_emu_inswaitsig(&own, kept ? kiv_msg_wakehandle(c->wake) : nullptr);
        *werr = r == -1 ? GetLastError() : 0;
        /* A wait inside a handler that ran meanwhile has used the fields. */
        kiv_msg_markset(mark, receiver, c->v, index);
        int abandoned = 0;
        int got = kiv_lock_mtxlockab(&c->q->lock, &abandoned);
        if (got != 0) {
            c->lockbusy = got == KIV_LOCK_HTIMEDOUT;
            return KIV_SLEEP_NOLOCK;
        }
        c->flags |= KIV_MCALL_LOCKED;
        /* A waker that ended inside the mutex may have claimed a message for
         * this entry without marking it woken (or the other way round): left
         * so, the claim would outlive this wait and be taken by a later call
         * of the thread as its own. A repair that gives the queue up marks
         * it removed. */
        if (abandoned && !(c->q->flags & KIV_MSGQ_REMOVED))
            kiv_msg_repair(c->v);
        if (r != 0 || (c->q->flags & KIV_MSGQ_REMOVED))
            return r;
        const kiv_waiter *e = kiv_msg_wt(c->v, index);
        if (e->pid != pid || e->tid != tid || (e->flags & KIV_WT_WOKEN))
            return 0;
        /* Set by nobody who served this entry: the event was meant for a
         * wait of this thread inside a handler, or is a late wake of an
         * earlier wait that a signal ended. The kept event is clear again
         * (the wait took the set); a closed one is made anew. */
        if (kept)
            continue;
        if (kiv_msg_rearm(c->v, index) != 0) {
            *werr = GetLastError();
            return -1;
        }
    }
}

/* The exits of one side's wait: details codes, and the location and name
 * its own-entry report carries. */
struct kiv_msgwait_codes {
    bool receiver;
    int noentry, noevent, nolock, removed, notlisted;
    int listloc;
    const char *op;
};
static const kiv_msgwait_codes kiv_snd_wait = {false,           KIV_SND_NOENTRY, KIV_SND_NOEVENT,
                                               kiv_snd_open.nolock, KIV_SND_REMOVED, KIV_SND_NOTLISTED,
                                               KIV_LOC_SNDLIST, "kiv_emu_msgsnd"};
static const kiv_msgwait_codes kiv_rcv_wait = {true,            KIV_RCV_NOENTRY, KIV_RCV_NOEVENT,
                                               kiv_rcv_open.nolock, KIV_RCV_REMOVED, KIV_RCV_NOTLISTED,
                                               KIV_LOC_RCVLIST, "kiv_emu_msgrcv"};

/*
 * A whole wait: lists the calling thread with type and size, sleeps until
 * it is served, a signal is taken or the wait fails, and takes its entry
 * off again. Returns 0 with the mutex held and inside the in-flight count:
 * *r is the sleep's result (0, 1 or -1), *wflags the entry's flags, *werr
 * the error of a failed wait. Otherwise the details code of the exit, with
 * the in-flight count left (and the mutex held unless it could not be
 * taken back, which kiv_msg_close knows from the call record).
 */
static int kiv_msg_wait(kiv_msgcall *c, const kiv_msgwait_codes &k, int32_t type, uint32_t size, int *r,
                        uint32_t *wflags, DWORD *werr)
{
    kiv_msgmark mark;
    uint32_t index = 0;
    bool nowake = false;
    HANDLE ev = nullptr;
    int listed;
    kiv_ipc_enter(&c->q->lock);
    /* Only when an entry is free, so that a queue without one still fails
     * for the entry, as it did before any event was made. */
    if (c->cache && kiv_msg_wt(c->v, c->q->wfree_first)) {
        c->wake = kiv_msg_wakeget(c->cache, &nowake);
        if (c->wake) {
            c->flags |= KIV_MCALL_WAKE;
            ev = kiv_msg_wakehandle(c->wake);
        }
    }
    listed = nowake ? KIV_WL_NOEVENT : kiv_msg_waitlist(c->v, k.receiver, type, size, &index, ev);
    kiv_emu_libcallleave();
    if (listed == KIV_WL_NOENTRY) {
        kiv_emu_erroutput(KIV_MSG_LIMIT, "msgemuwt");
        return k.noentry;
    }
    if (listed == KIV_WL_NOEVENT)
        return k.noevent;
    kiv_msg_marksave(&mark);
    *r = kiv_msg_sleep(c, k.receiver, index, &mark, werr);
    if (*r == KIV_SLEEP_NOLOCK) {
        kiv_msg_markrestore(&mark);
        return k.nolock;
    }
    kiv_ipc_enter(&c->q->lock);
    bool own = kiv_msg_waitunlist(c->v, k.receiver, index, kiv_msg_pid(), GetCurrentThreadId(), wflags);
    kiv_msg_markrestore(&mark);
    if (c->flags & KIV_MCALL_WAKE) {
        kiv_msg_wakeput(c->cache, c->wake);
        c->wake = nullptr;
        c->flags &= ~KIV_MCALL_WAKE;
    }
    if (c->q->flags & KIV_MSGQ_REMOVED) {
        kiv_emu_libcallleave();
        return k.removed;
    }
    if (!own) {
        kiv_emu_libcallleave();
        kiv_msg_internal(k.op, k.listloc);
        return k.notlisted;
    }
    return 0;
}

extern "C" int kiv_emu_msgsnd(int *err, int id, const void *buf, int size, int flag)
{
    const uint8_t *b = static_cast<const uint8_t *>(buf);
    kiv_msgcall c = {};
    int e = KIV_EINVAL, details, r = 0;
    uint32_t units, wflags = 0, stored = 0;
    DWORD werr = 0;
    uint32_t pid = kiv_msg_pid();
    int32_t type;

    if (!b) {
        details = KIV_SND_NULLBUF;
        goto fail;
    }
    type = *reinterpret_cast<const int32_t *>(b);
    kiv_emu_trace("msgsnd      request  id:%02d buf:%p mtype:%08x size:%05d flag:%08x\n", id, buf, (unsigned)type,
                  size, (unsigned)flag);
    details = kiv_msg_entry(KIV_SND_NOSERVER, KIV_SND_SIGNAL, KIV_SND_SIGPOLL, &e);
    if (details)
        goto fail;
    if ((uint32_t)size > kiv_msg_context->area->msgmax) {
        kiv_emu_erroutput(KIV_MSG_LIMIT, "msgmax");
        details = KIV_SND_TOOBIG;
        goto fail;
    }
    if (kiv_frame_full() && type < 1) {
        details = KIV_SND_BADTYPE;
        goto fail;
    }
    details = kiv_msg_open(id, true, kiv_snd_open, &c);
    if (details)
        goto fail;
    if (kiv_frame_full() && kiv_ipc_access(&c.q->ds.msg_perm, KIV_IPC_WANTWRITE) != 0) {
        e = KIV_EACCES;
        details = KIV_SND_ACCESS;
        goto fail;
    }

    units = kiv_msg_units(c.v, (uint32_t)size);
    if (kiv_msg_room(c.v, units) && (!kiv_frame_full() || kiv_msg_bytesleft(c.v) >= size)) {
        kiv_ipc_enter(&c.q->lock);
        kiv_msg_reserve(c.v, units);
        goto store;
    }
    if (flag & KIV_IPC_NOWAIT) {
        e = KIV_EAGAIN;
        details = KIV_SND_AGAIN;
        goto fail;
    }

    details = kiv_msg_wait(&c, kiv_snd_wait, type, (uint32_t)size, &r, &wflags, &werr);
    if (details) {
        if (details == KIV_SND_REMOVED && kiv_frame_full())
            e = KIV_EIDRM;
        goto fail;
    }
    if (r == 1) {
        /* Room reserved for a sender that gives up goes to the others. */
        if (wflags & KIV_WT_WOKEN) {
            kiv_msg_unreserve(c.v, units);
            kiv_msg_wakesenders(c.v);
        }
        kiv_emu_libcallleave();
        e = KIV_EINTR;
        details = KIV_SND_INTR;
        goto fail;
    }
    if (r == KIV_SIGWAIT_SRVGONE && !(wflags & KIV_WT_WOKEN)) {
        /* Nobody is left to make room; a sender woken before the end
         * stores as usual. */
        kiv_emu_libcallleave();
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        details = KIV_SND_SRVGONE;
        goto fail;
    }
    if (!(wflags & KIV_WT_WOKEN)) {
        /* Only a failed wait ends unwoken, and without a reservation there
         * is no room to store into. */
        kiv_emu_libcallleave();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)pid, "WaitForMultipleObjects", (int)werr, KIV_LOC_SNDWAIT);
        details = KIV_SND_WAITFAIL;
        goto fail;
    }

store: /* room is reserved; inside the in-flight count */
    r = kiv_msg_store(c.v, type, b + 4, (uint32_t)size, units, &stored);
    if (r != KIV_STORE_DONE) {
        kiv_msg_wakesenders(c.v);
        kiv_emu_libcallleave();
        kiv_emu_erroutput(KIV_MSG_LIMIT, r == KIV_STORE_NOHDR ? "msgtql" : "msgemuext");
        details = r == KIV_STORE_NOHDR ? KIV_SND_NOHDR : KIV_SND_NOEXT;
        goto fail;
    }
    kiv_msg_offer(c.v, stored);
    if (kiv_frame_full()) {
        c.q->ds.msg_lspid = (int32_t)pid;
        c.q->ds.msg_stime = kiv_ipc_now();
    }
    /* A store that took whole extents leaves a spare entry that its
     * reservation had kept back: another sender may fit now. */
    kiv_msg_wakesenders(c.v);
    kiv_emu_libcallleave();
    kiv_msg_close(&c);
    kiv_emu_trace("msgsnd      reply    rc:%02d errno:%02d details:%05d\n", 0, 0, KIV_SND_DONE);
    return 0;

fail:
    kiv_msg_close(&c);
    if (c.lockbusy)
        e = KIV_EAGAIN;
    kiv_msg_seterr(err, e);
    kiv_emu_trace("msgsnd      reply    rc:%02d errno:%02d details:%05d\n", -1, e, details);
    return -1;
}

/* Takes message mi, claimed for the calling thread, into buf: the bytes
 * copied, -1 when mi is no message claimed for the thread (reported), -2
 * when its text is longer than size without MSG_NOERROR, or size is
 * negative (no text fits then): the claim is released and the message
 * offered on. Inside the in-flight count. */
static int kiv_msg_takeclaim(const kiv_msgview &v, uint32_t mi, void *buf, int size, uint32_t *segs, int flag)
{
    uint32_t pid = kiv_msg_pid(), tid = GetCurrentThreadId();
    kiv_msgent *m = kiv_msg_ent(v, mi);
    if (!m || m->claim_pid != pid || m->claim_tid != tid) {
        kiv_msg_internal("kiv_emu_msgrcv_get", KIV_LOC_NOCLAIM);
        return -1;
    }
    if (segs)
        *segs = m->segs;
    if (size < 0 || (m->length > (uint32_t)size && !(flag & KIV_MSG_NOERROR))) {
        m->claim_pid = m->claim_tid = 0;
        kiv_msg_offer(v, mi);
        return -2;
    }
    int32_t type = m->type;
    uint8_t *out = static_cast<uint8_t *>(buf);
    uint32_t n = kiv_msg_take(v, mi, out + 4, (uint32_t)size);
    *reinterpret_cast<int32_t *>(out) = type;
    return (int)n;
}

int kiv_emu_msgrcv_get(kiv_msgq *q, uint8_t *data, void *buf, int size, int, uint32_t *segs, int flag)
{
    kiv_msgview v;
    uint32_t mi = kiv_msg_viewof(q, data, &v) ? kiv_msg_claimed(v, kiv_msg_pid(), GetCurrentThreadId()) : 0;
    if (!mi) {
        kiv_msg_internal("kiv_emu_msgrcv_get", KIV_LOC_NOCLAIM);
        return -1;
    }
    return kiv_msg_takeclaim(v, mi, buf, size, segs, flag);
}

extern "C" int kiv_emu_msgrcv(int *err, int id, void *buf, int size, int msgtyp, int flag)
{
    kiv_msgcall c = {};
    int e = KIV_EINVAL, details, r = 0, got;
    uint32_t wflags = 0, mi;
    DWORD werr = 0;
    uint32_t pid = kiv_msg_pid(), tid = GetCurrentThreadId();

    if (!buf) {
        details = KIV_RCV_NULLBUF;
        goto fail;
    }
    kiv_emu_trace("msgrcv      request  err-adr:%p id:%02d buf:%p size:%05d mtype:%05d flag:%08x\n", (void *)err,
                  id, buf, size, msgtyp, (unsigned)flag);
    details = kiv_msg_entry(KIV_RCV_NOSERVER, KIV_RCV_SIGNAL, KIV_RCV_SIGPOLL, &e);
    if (details)
        goto fail;
    /* Refused before a message is chosen: the unsigned length checks below
     * would take a negative size for a buffer of any length. */
    if (size < 0) {
        details = KIV_RCV_BADSIZE;
        goto fail;
    }
    details = kiv_msg_open(id, true, kiv_rcv_open, &c);
    if (details)
        goto fail;
    if (kiv_frame_full() && kiv_ipc_access(&c.q->ds.msg_perm, KIV_IPC_WANTREAD) != 0) {
        e = KIV_EACCES;
        details = KIV_RCV_ACCESS;
        goto fail;
    }

    mi = kiv_msg_walk(c.v, KIV_MA_MSG, c.q->msg_first, [&](uint32_t i) {
        const kiv_msgent *m = kiv_msg_ent(c.v, i);
        return m->claim_pid == 0 && kiv_msg_match(m->type, msgtyp);
    });
    if (mi) {
        /* Claimed only once inside the count: a thread parked here must
         * not leave a claim behind. */
        kiv_ipc_enter(&c.q->lock);
        kiv_msgent *m = kiv_msg_ent(c.v, mi);
        m->claim_pid = pid;
        m->claim_tid = tid;
        goto take;
    }
    if (flag & KIV_IPC_NOWAIT) {
        e = KIV_ENOMSG;
        details = KIV_RCV_NOMSG;
        goto fail;
    }

    details = kiv_msg_wait(&c, kiv_rcv_wait, msgtyp, (uint32_t)size, &r, &wflags, &werr);
    if (details) {
        if (details == KIV_RCV_REMOVED && kiv_frame_full())
            e = KIV_EIDRM;
        goto fail;
    }
    if (r == 1) {
        /* A message claimed for a receiver that gives up goes to the others;
         * so does one a waker claimed for it and ended before marking the
         * entry woken. */
        kiv_msg_unclaimstale(c.v, pid, tid);
        kiv_emu_libcallleave();
        e = KIV_EINTR;
        details = KIV_RCV_INTR;
        goto fail;
    }
    if (r == KIV_SIGWAIT_SRVGONE && !(wflags & KIV_WT_WOKEN)) {
        /* Nobody is left to send; a receiver woken before the end takes
         * the message claimed for it. */
        kiv_msg_unclaimstale(c.v, pid, tid);
        kiv_emu_libcallleave();
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        details = KIV_RCV_SRVGONE;
        goto fail;
    }
    /* What the waker claimed for this wait: a message of the type asked for.
     * Only a woken entry had one; a failed wait finds none. */
    mi = (wflags & KIV_WT_WOKEN) ? kiv_msg_claimedfor(c.v, pid, tid, msgtyp) : 0;

take: /* mi is this call's claim, or 0; inside the in-flight count */
    got = kiv_msg_takeclaim(c.v, mi, buf, size, nullptr, flag);
    if (got >= 0 && kiv_frame_full()) {
        c.q->ds.msg_lrpid = (int32_t)pid;
        c.q->ds.msg_rtime = kiv_ipc_now();
    }
    /* Any other claim of this thread that no wait of it holds is stale: left
     * alone, it would stay out of every other receiver's reach. */
    kiv_msg_unclaimstale(c.v, pid, tid);
    kiv_msg_wakesenders(c.v);
    kiv_emu_libcallleave();
    kiv_msg_close(&c);
    if (got == -1)
        kiv_msg_seterr(err, KIV_EINVAL);
    else if (got == -2)
        kiv_msg_seterr(err, KIV_E2BIG);
    kiv_emu_trace("msgrcv      reply    rc:%02d errno:%02d mtype:%02d details:%05d\n", got, 0,
                  *static_cast<int32_t *>(buf), KIV_RCV_TAKEN);
    return got;

fail:
    kiv_msg_close(&c);
    if (c.lockbusy)
        e = KIV_EAGAIN;
    kiv_msg_seterr(err, e);
    kiv_emu_trace("msgrcv      reply    rc:%02d errno:%02d details:%05d\n", -1, e, details);
    return -1;
}
