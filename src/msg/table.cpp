/*
 * Message queues: kiv_emu_msgget and kiv_emu_msgctl.
 *
 * What callers see: msgget maps a key to a queue identifier, making a new
 * queue when the key is 0 (private) or absent and IPC_CREAT (or IPC_EXCL
 * with IPC_ALLOC) asks for one; msgctl reports a queue's counters
 * (IPC_STAT) or removes it (IPC_RMID): every thread that waits on it
 * returns KIV_EINVAL, and every later call on the identifier fails. In
 * the default mode no owner or mode is kept or checked; in full mode the
 * queue keeps them, the calls check them (ipc/ipc.h), IPC_SET changes them
 * and its mappings carry an access list that follows them.
 *
 * How it works: the creating call lays the queue out in two fresh
 * paging-file mappings, has the server take them over (request 10) and only
 * then marks the queue ready, so no call ever works on a half-made queue;
 * it then closes its own handles, and the queue lives as long as the server
 * holds it. Removal marks the queue removed before it wakes the waiters and
 * asks the server to let go (request 20); the identifier is freed last.
 *
 * Locking: the queue table's mutex serialises msgget, msgctl and the key
 * table and is held for the whole call, server round trip included; msgctl
 * takes the queue's mutex inside it. The layout of a new queue, the
 * removal's wake-ups and every key-table change run inside the in-flight
 * count.
 */
#include "msg/internal.h"
#include "msg/msg.h"

#include <initializer_list>

#include "diag/diag.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "base/faultpoints.h"
#include "frame/frame.h"
#include "frame/keytable.h"
#include "base/syscall.h"
#include "lock/lock.h"

/* Details codes of msgget's exits. */
enum {
    KIV_GET_NOSERVER = 164,
    KIV_GET_NOTABLE = 171,
    KIV_GET_FOUND = 179,
    KIV_GET_ACCESS = 181,  /* full mode: the key's queue refuses the access the flag asks */
    KIV_GET_ABSENT = 186,
    KIV_GET_EXISTS = 191,
    KIV_GET_FULL = 198,
    KIV_GET_BADTABLE = 205,
    KIV_GET_NOHDRMAP = 221,
    KIV_GET_NOHDRVIEW = 233,
    KIV_GET_NOMUTEX = 245,
    KIV_GET_NODATAMAP = 313,
    KIV_GET_NOSEND = 343,
    KIV_GET_NOREPLY = 355,
    KIV_GET_MADE = 366,
};
/* The figures of IPC_INFO and MSG_INFO (msg.h): the limits from the area's
 * header and the queue table, and with MSG_INFO the queues in use and the
 * messages and bytes on them, each queue read by IPC_STAT. */
struct kiv_msg_usage {
    uint64_t messages, bytes;
};
static void kiv_msg_infoadd(int id, void *ctx)
{
    auto *u = static_cast<kiv_msg_usage *>(ctx);
    kiv_msqid_ds ds;
    int e = 0;
    if (kiv_emu_msgctl(&e, id, KIV_IPC_STAT, &ds) == 0) {
        u->messages += ds.msg_qnum;
        u->bytes += ds.msg_cbytes;
    }
}
int kiv_msg_infoget(int cmd, kiv_msginfo *out)
{
    if (!kiv_msg_context || !kiv_msg_context->table)
        return -1;
    const kiv_garea_hdr *h = kiv_msg_context->area;
    const kiv_keytbl *keys = kiv_msg_context->keys;
    uint64_t mni = keys->count;
    kiv_msginfo m = {};
    m.msgmax = kiv_ipc_infoint(h->msgmax);
    m.msgmnb = kiv_ipc_infoint(h->msg_init_bytes);
    m.msgmni = kiv_ipc_infoint(mni);
    m.msgssz = kiv_ipc_infoint(h->msg_segsize);
    m.msgseg = (uint16_t)(h->msg_segments > 0xffff ? 0xffff : h->msg_segments);
    m.msgpool = kiv_ipc_infoint(mni * h->msg_segments * h->msg_segsize / 1024);
    m.msgmap = kiv_ipc_infoint(mni * h->msg_segments);
    m.msgtql = kiv_ipc_infoint(mni * h->msgtql);
    uint32_t highest = 0;
    if (cmd == KIV_MSG_INFO) {
        kiv_msg_usage u = {0, 0};
        m.msgpool = kiv_ipc_infoint(kiv_ipc_keyusage(keys, &highest, kiv_msg_infoadd, &u));
        m.msgmap = kiv_ipc_infoint(u.messages);
        m.msgtql = kiv_ipc_infoint(u.bytes);
    } else {
        kiv_ipc_keyusage(keys, &highest, nullptr, nullptr);
    }
    *out = m;
    return (int)highest;
}

/* Details codes of msgctl's exits. */
enum {
    KIV_MSGCTL_NOSERVER = 408,
    KIV_MSGCTL_NOTABLE = 415,
    KIV_MSGCTL_NOSTATBUF = 477,
    KIV_MSGCTL_ACCESS = 479,  /* full mode: IPC_STAT without read permission */
    KIV_MSGCTL_NOTOWNER = 482, /* full mode: IPC_SET or IPC_RMID by neither owner, creator nor uid 0 */
    KIV_MSGCTL_QBYTES = 486,  /* full mode: IPC_SET raising msg_qbytes above msgmnb without uid 0 */
    KIV_MSGCTL_NOLIST = 488,  /* full mode: IPC_SET whose access lists the system would not let this process write */
    KIV_MSGCTL_NOSEND = 537,
    KIV_MSGCTL_NOREPLY = 548,
    KIV_MSGCTL_NOKEY = 559,
    KIV_MSGCTL_BADCMD = 571,
    KIV_MSGCTL_DONE = 580,
    KIV_MSGCTL_NOINFOBUF = 585,
    KIV_MSGCTL_INFO = 590,
};
/* Location numbers of msgget's reports. */
enum {
    KIV_LOC_HDRMAP = 217,
    KIV_LOC_HDRVIEW = 228,
    KIV_LOC_DATAMAP = 307,
};

static const kiv_msgopen_codes kiv_ctl_open = {425, 435, 445, 455, 465, 0, 0};

/* Lays out a zeroed header: every array's entries on its free list, the
 * whole data area one free extent, the other extent entries spare. */
static void kiv_msg_layout(kiv_msgq *q, uint32_t t, uint32_t w, uint32_t e, uint32_t s)
{
    uint8_t *b = reinterpret_cast<uint8_t *>(q);
    q->msg_off = KIV_MSGQ_MSGOFF;
    q->wait_off = kiv_msgq_waitoff(t);
    q->ext_off = kiv_msgq_extoff(t, w);
    kiv_counted_setcount(b + q->msg_off, t);
    kiv_counted_setcount(b + q->wait_off, w);
    kiv_counted_setcount(b + q->ext_off, e);
    kiv_msgview v = {q, nullptr, t, w, e, s, 1};
    for (uint32_t i = 1; i <= t; i++)
        kiv_frame_listappend(kiv_msg_freehdrs(v), i);
    for (uint32_t i = 1; i <= w; i++)
        kiv_frame_listappend(kiv_msg_freewaiters(v), i);
    kiv_msgext *x = kiv_msg_ext(v, 1);
    x->first = 0;
    x->count = s;
    kiv_frame_listappend(kiv_msg_freexts(v), 1);
    for (uint32_t i = 2; i <= e; i++)
        kiv_frame_listappend(kiv_msg_spares(v), i);
}

/* What the creation of one queue has made so far. */
enum : uint32_t {
    KIV_MADE_HMAP = 0x1,  /* header mapping created */
    KIV_MADE_HVIEW = 0x2, /* header mapped */
    KIV_MADE_DMAP = 0x4,  /* data mapping created */
    KIV_MADE_MTXENT = 0x8, /* the queue mutex's initialisation made a mutex-table entry */
};
struct kiv_msgmade {
    uint32_t flags;
    HANDLE hmap, dmap;
    kiv_msgq *q;
};

static void kiv_msg_unmake(kiv_msgmade *m)
{
    /* The entry knows the record by this view's address: left behind, one
     * per queue made would fill the table before a sweep comes. */
    if (m->flags & KIV_MADE_MTXENT) {
        kiv_lock_mtxforget(&m->q->lock);
        m->flags &= ~KIV_MADE_MTXENT;
    }
    if (m->flags & KIV_MADE_HVIEW) {
        kiv_sys.UnmapViewOfFile(m->q);
        m->q = nullptr;
        m->flags &= ~KIV_MADE_HVIEW;
    }
    if (m->flags & KIV_MADE_DMAP) {
        kiv_sys.CloseHandle(m->dmap);
        m->dmap = nullptr;
        m->flags &= ~KIV_MADE_DMAP;
    }
    if (m->flags & KIV_MADE_HMAP) {
        kiv_sys.CloseHandle(m->hmap);
        m->hmap = nullptr;
        m->flags &= ~KIV_MADE_HMAP;
    }
}

/* kiv_msg_make: a name of the identifier is held by a queue that some
 * process still has open (a queue removed, or one of an earlier server,
 * whose last holder lingers). Laying it out again would destroy that queue
 * under its holder; the identifier is skipped instead. */
enum { KIV_MAKE_DONE = 0, KIV_MAKE_HDRTAKEN = -1, KIV_MAKE_DATATAKEN = -2 };

static HANDLE kiv_msg_newmapping(uint16_t subtype, int id, uint64_t size, const kiv_secdesc *d, DWORD *e)
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_MSG, subtype, (uint32_t)id, 0, 0, 0, name);
    SECURITY_ATTRIBUTES *sa = d               ? const_cast<SECURITY_ATTRIBUTES *>(&d->sa)
                              : kiv_base_sec ? kiv_base_sec->attrs
                                             : nullptr;
    SetLastError(0);
    HANDLE h = kiv_sys.CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, (DWORD)(size >> 32), (DWORD)size,
                                          name);
    *e = GetLastError();
    return h;
}

/* Creates and lays out the two mappings of queue id with the lists l (full
 * mode; null: the shared list): KIV_MAKE_DONE, a KIV_MAKE_*TAKEN, or the
 * details code of the failure (reported). What was made is in m either way.
 * The caller holds the table mutex. */
static int kiv_msg_make(int id, kiv_msgtbl *table, const kiv_ipc_seclists *l, kiv_msgmade *m)
{
    const kiv_garea_hdr *a = kiv_msg_context->area;
    uint32_t pid = kiv_msg_pid();
    uint64_t hsize = kiv_msgq_size(a->msgtql, a->msgemuwt, a->msg_extents);
    DWORD e;

    *m = {};
    m->hmap = kiv_msg_newmapping(KIV_SUB_HEADER, id, hsize, l ? &l->head : nullptr, &e);
    if (!m->hmap) {
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)pid, "CreateFileMapping", (int)e, KIV_LOC_HDRMAP);
        return KIV_GET_NOHDRMAP;
    }
    m->flags |= KIV_MADE_HMAP;
    if (e == ERROR_ALREADY_EXISTS)
        return KIV_MAKE_HDRTAKEN;
    m->q = static_cast<kiv_msgq *>(kiv_sys.MapViewOfFile(m->hmap, FILE_MAP_WRITE, 0, 0, 0));
    if (!m->q) {
        e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)pid, "MapViewOfFile", (int)e, KIV_LOC_HDRVIEW);
        return KIV_GET_NOHDRVIEW;
    }
    m->flags |= KIV_MADE_HVIEW;
    kiv_msgq *q = m->q;
    kiv_emu_fill(q, 0, (uint32_t)hsize);
    if (kiv_lock_hinit(&q->lock, kiv_hlock_ident(KIV_OBJ_MSG, (uint32_t)id)) != 0)
        return KIV_GET_NOMUTEX;
    m->flags |= KIV_MADE_MTXENT;
    q->ds.msg_qbytes = a->msg_init_bytes;
    q->ds.msg_ctime = kiv_ipc_now();

    if (kiv_emu_libcallenter() != 0) {
        kiv_emu_keyfree(kiv_msg_context->keys, id);
        kiv_emu_mtxunlock(&table->lock);
        kiv_frame_libpark();
    }
    kiv_msg_layout(q, a->msgtql, a->msgemuwt, a->msg_extents, a->msg_segments);
    kiv_emu_libcallleave();

    m->dmap = kiv_msg_newmapping(KIV_SUB_DATA, id, (uint64_t)a->msg_segments * a->msg_segsize,
                                 l ? &l->body : nullptr, &e);
    if (!m->dmap) {
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)pid, "CreateFileMapping", (int)e, KIV_LOC_DATAMAP);
        return KIV_GET_NODATAMAP;
    }
    m->flags |= KIV_MADE_DMAP;
    if (e == ERROR_ALREADY_EXISTS)
        return KIV_MAKE_DATATAKEN;
    return KIV_MAKE_DONE;
}

/* ---- msgget's steps (ipc.h: kiv_ipc_get) ---------------------------------- */

struct kiv_msgget {
    kiv_msgtbl *table;
    int key, flag;
    kiv_msgmade m;
};

static const kiv_ipc_getcodes kiv_msgget_codes = {
    KIV_GET_NOTABLE, KIV_GET_FOUND,  KIV_GET_ABSENT,  KIV_GET_EXISTS,  KIV_GET_FULL,
    KIV_GET_BADTABLE, KIV_GET_NOSEND, KIV_GET_NOREPLY, KIV_GET_NOREPLY, KIV_GET_MADE,
};

static int kiv_msgget_make(void *ctx, int id, bool last)
{
    auto *g = static_cast<kiv_msgget *>(ctx);
    kiv_ipc_seclists l;
    bool full = kiv_frame_full();
    if (full && kiv_ipc_secnew(KIV_OBJ_MSG, g->flag, &l) != 0)
        return KIV_GET_NOHDRMAP;
    int made = kiv_msg_make(id, g->table, full ? &l : nullptr, &g->m);
    if (made == KIV_MAKE_DONE && kiv_frame_full())
        kiv_ipc_permnew(&g->m.q->ds.msg_perm, g->key, g->flag);
    if (made >= 0)
        return made;
    if (!last)
        return KIV_IPC_HELD;
    bool hdr = made == KIV_MAKE_HDRTAKEN;
    kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_msg_pid(), "CreateFileMapping", (int)ERROR_ALREADY_EXISTS,
                      hdr ? KIV_LOC_HDRMAP : KIV_LOC_DATAMAP);
    return hdr ? KIV_GET_NOHDRMAP : KIV_GET_NODATAMAP;
}

static int kiv_msgget_reg(void *, int id)
{
    return kiv_ipc_askpair(kiv_msg_context->area, KIV_REQ_REGISTER, KIV_OBJ_MSG, id);
}

static void kiv_msgget_publish(void *ctx, int)
{
    auto *g = static_cast<kiv_msgget *>(ctx);
    kiv_base_fault(KIV_FP_MSGGET_HANDED);
    MemoryBarrier();
    g->m.q->flags |= KIV_MSGQ_READY;
}

/* The server holds a published queue: this process's handles go either
 * way. */
static void kiv_msgget_unmake(void *ctx, bool) { kiv_msg_unmake(&static_cast<kiv_msgget *>(ctx)->m); }

/* Full mode: the key's queue must grant the access the flag's mode bits
 * ask for (EACCES); the default mode answers every existing queue. */
static int kiv_msgget_found(void *ctx, int id, int *e)
{
    auto *g = static_cast<kiv_msgget *>(ctx);
    kiv_msgcall c = {};
    int r = 0;
    if (!kiv_frame_full() || kiv_ipc_getwant(g->flag) == 0)
        return 0;
    if (kiv_msg_open(id, false, kiv_ctl_open, &c) == 0 &&
        (*e = kiv_ipc_access(&c.q->ds.msg_perm, kiv_ipc_getwant(g->flag))) != 0)
        r = KIV_GET_ACCESS;
    kiv_msg_close(&c);
    return r;
}

static const kiv_ipc_family kiv_msgget_family = {
    .objtype = KIV_OBJ_MSG,
    .keyed = KIV_FP_MSGGET_KEYED,
    .limit = "msgmni",
    .codes = &kiv_msgget_codes,
    .found = kiv_msgget_found,
    .check = nullptr,
    .make = kiv_msgget_make,
    .reg = kiv_msgget_reg,
    .publish = kiv_msgget_publish,
    .unmake = kiv_msgget_unmake,
};

extern "C" int kiv_emu_msgget(int *err, int key, int flag)
{
    int rc = -1, e = KIV_EINVAL, details;

    kiv_emu_trace("msgget      request  err-adr:%p keyid:%02d flag:%08x\n", (void *)err, key, (unsigned)flag);
    if (kiv_emu_libsvrcheck() != 0 || !kiv_msg_context) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        details = KIV_GET_NOSERVER;
    } else {
        kiv_msgget g = {kiv_msg_context->table, key, flag, {}};
        kiv_ipc_table t = {g.table ? &g.table->lock : nullptr, kiv_msg_context->keys};
        rc = kiv_ipc_get(kiv_msgget_family, &g, t, key, flag & (KIV_IPC_CREAT | KIV_IPC_EXCL | KIV_IPC_ALLOC), &e,
                         &details);
    }
    if (rc < 0)
        kiv_msg_seterr(err, e);
    kiv_emu_trace("msgget      reply    rc:%02d errno:%02d details:%05d\n", rc, rc < 0 ? e : 0, details);
    return rc;
}

static int kiv_msg_ctlfail(int *err, int e, int details)
{
    kiv_msg_seterr(err, e);
    kiv_emu_trace("msgctl      reply    rc:%02d errno:%02d details:%05d\n", -1, e, details);
    return -1;
}

extern "C" int kiv_emu_msgctl(int *err, int id, int cmd, void *buf)
{
    kiv_msgcall c = {};
    kiv_msgtbl *table;
    int e = KIV_EINVAL, details = 0, k;

    kiv_emu_trace("msgctl      request  err-adr:%p id:%08x cmd:%02d\n", (void *)err, (unsigned)id, cmd);
    if (kiv_emu_libsvrcheck() != 0 || !kiv_msg_context) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        return kiv_msg_ctlfail(err, KIV_EINVAL, KIV_MSGCTL_NOSERVER);
    }
    table = kiv_msg_context->table;
    if ((cmd == KIV_IPC_INFO || cmd == KIV_MSG_INFO) && kiv_frame_full()) {
        if (!buf)
            return kiv_msg_ctlfail(err, KIV_EFAULT, KIV_MSGCTL_NOINFOBUF);
        k = kiv_msg_infoget(cmd, static_cast<kiv_msginfo *>(buf));
        if (k < 0)
            return kiv_msg_ctlfail(err, KIV_EINVAL, KIV_MSGCTL_NOTABLE);
        kiv_emu_trace("msgctl      reply    rc:%02d errno:%02d details:%05d\n", k, 0, KIV_MSGCTL_INFO);
        return k;
    }
    int locked = table ? kiv_frame_keylock(&table->lock, kiv_msg_context->keys, KIV_OBJ_MSG) : -1;
    if (locked != 0)
        return kiv_msg_ctlfail(err, locked == KIV_LOCK_TIMEDOUT ? KIV_EAGAIN : KIV_EINVAL, KIV_MSGCTL_NOTABLE);
    details = kiv_msg_open(id, false, kiv_ctl_open, &c);
    if (details)
        goto fail;
    kiv_base_fault(KIV_FP_MSGCTL_LOCKED);

    if (kiv_frame_full() && (cmd == KIV_IPC_STAT || cmd == KIV_IPC_SET || cmd == KIV_IPC_RMID)) {
        e = cmd == KIV_IPC_STAT ? kiv_ipc_access(&c.q->ds.msg_perm, KIV_IPC_WANTREAD)
                                : kiv_ipc_owner(&c.q->ds.msg_perm);
        if (e) {
            details = cmd == KIV_IPC_STAT ? KIV_MSGCTL_ACCESS : KIV_MSGCTL_NOTOWNER;
            goto fail;
        }
        e = KIV_EINVAL;
    }
    switch (cmd) {
    case KIV_IPC_STAT:
        if (!buf) {
            e = KIV_EFAULT;
            details = KIV_MSGCTL_NOSTATBUF;
            goto fail;
        }
        CopyMemory(buf, &c.q->ds, sizeof c.q->ds);
        break;
    case KIV_IPC_SET: {
        if (!kiv_frame_full()) {
            details = KIV_MSGCTL_BADCMD;
            goto fail;
        }
        if (!buf) {
            e = KIV_EFAULT;
            details = KIV_MSGCTL_NOSTATBUF;
            goto fail;
        }
        kiv_msqid_ds want;
        CopyMemory(&want, buf, sizeof want);
        /* Only uid 0 raises a queue's limit above the server's msgmnb. */
        if (want.msg_qbytes > kiv_msg_context->area->msg_init_bytes && kiv_frame_ids().uid != 0) {
            e = KIV_EPERM;
            details = KIV_MSGCTL_QBYTES;
            goto fail;
        }
        kiv_ipc_perm to = c.q->ds.msg_perm;
        kiv_ipc_permset(&to, &want.msg_perm);
        /* The kernel objects' lists first: a refused rewrite changes
         * nothing. */
        e = kiv_ipc_secset(KIV_OBJ_MSG, id, 0, &c.q->ds.msg_perm, &to);
        if (e) {
            details = KIV_MSGCTL_NOLIST;
            goto fail;
        }
        e = KIV_EINVAL;
        kiv_ipc_enter(&c.q->lock, &table->lock);
        kiv_ipc_permset(&c.q->ds.msg_perm, &want.msg_perm);
        c.q->ds.msg_qbytes = want.msg_qbytes;
        c.q->ds.msg_ctime = kiv_ipc_now();
        /* A raised limit may let waiting senders store. */
        kiv_msg_wakesenders(c.v);
        kiv_emu_libcallleave();
        break;
    }
    case KIV_IPC_RMID:
        /* Marked first: a waiter woken below finds the mark and gives up. */
        c.q->flags |= KIV_MSGQ_REMOVED;
        kiv_ipc_enter(&c.q->lock, &table->lock);
        for (bool receivers : {true, false})
            kiv_msg_walk(c.v, KIV_MA_WAIT, receivers ? c.q->recv_first : c.q->send_first, [&](uint32_t i) {
                kiv_waiter *w = kiv_msg_wt(c.v, i);
                if (!(w->flags & KIV_WT_WOKEN)) {
                    w->flags |= KIV_WT_WOKEN;
                    kiv_msg_post(w);
                }
                return false;
            });
        kiv_emu_libcallleave();
        k = kiv_ipc_askpair(kiv_msg_context->area, KIV_REQ_RELEASE, KIV_OBJ_MSG, id);
        if (k != KIV_ASK_DONE) {
            details = k == KIV_ASK_UNSENT || k == KIV_ASK_BUSY ? KIV_MSGCTL_NOSEND : KIV_MSGCTL_NOREPLY;
            goto fail;
        }
        kiv_ipc_enter(&c.q->lock, &table->lock);
        k = kiv_emu_keyfree(kiv_msg_context->keys, id);
        kiv_emu_libcallleave();
        if (k != 0) {
            details = KIV_MSGCTL_NOKEY;
            goto fail;
        }
        break;
    default:
        details = KIV_MSGCTL_BADCMD;
        goto fail;
    }
    kiv_msg_close(&c);
    kiv_emu_mtxunlock(&table->lock);
    kiv_emu_trace("msgctl      reply    rc:%02d errno:%02d details:%05d\n", 0, 0, KIV_MSGCTL_DONE);
    return 0;

fail:
    kiv_msg_close(&c);
    kiv_emu_mtxunlock(&table->lock);
    return kiv_msg_ctlfail(err, c.lockbusy ? KIV_EAGAIN : e, details);
}
