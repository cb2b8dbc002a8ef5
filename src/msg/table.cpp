/*
 * Message queues: kiv_emu_msgget and kiv_emu_msgctl.
 *
 * What callers see: msgget maps a key to a queue identifier, making a new
 * queue when the key is 0 (private) or absent and IPC_CREAT (or IPC_EXCL
 * with IPC_ALLOC) asks for one; msgctl reports a queue's counters
 * (IPC_STAT) or removes it (IPC_RMID): every thread that waits on it
 * returns KIV_EINVAL, and every later call on the identifier fails. No
 * permissions are kept or checked.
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

#include <ctime>
#include <initializer_list>

#include "diag/diag.h"
#include "frame/channel.h"
#include "frame/consts.h"
#include "frame/faultpoints.h"
#include "frame/frame.h"
#include "frame/keytable.h"
#include "frame/syscall.h"
#include "lock/lock.h"

/* Details codes of msgget's exits. */
enum {
    KIV_GET_NOSERVER = 164,
    KIV_GET_NOTABLE = 171,
    KIV_GET_FOUND = 179,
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
/* Details codes of msgctl's exits. */
enum {
    KIV_CTL_NOSERVER = 408,
    KIV_CTL_NOTABLE = 415,
    KIV_CTL_NOSTATBUF = 477,
    KIV_CTL_NOSEND = 537,
    KIV_CTL_NOREPLY = 548,
    KIV_CTL_NOKEY = 559,
    KIV_CTL_BADCMD = 571,
    KIV_CTL_DONE = 580,
};
/* Location numbers of msgget's reports. */
enum {
    KIV_LOC_HDRMAP = 217,
    KIV_LOC_HDRVIEW = 228,
    KIV_LOC_DATAMAP = 307,
};

static const kiv_msgopen_codes kiv_ctl_open = {425, 435, 445, 455, 465, 0, 0};

/* Asks the server to register (10) or release (20) the queue's two
 * mappings. 0; 1 when the request could not be sent; 2 when no reply came,
 * or another reply, or a refusal. */
static int kiv_msg_ask(uint32_t code, int id)
{
    kiv_req_objpair r = {};
    r.head.code = code;
    r.head.count = 2;
    for (uint16_t k = 0; k < 2; k++) {
        r.obj[k].type = KIV_OBJ_MSG;
        r.obj[k].subtype = k == 0 ? KIV_SUB_HEADER : KIV_SUB_DATA;
        r.obj[k].n[0] = (uint32_t)id;
    }
    const kiv_garea_hdr *a = kiv_emu_msg->area;
    if (kiv_emu_inssend(KIV_CHAN_REQUEST, a->srv_pid, a->srv_tid, sizeof r, &r) != 0)
        return 1;
    if (kiv_emu_insrecv(KIV_CHAN_REPLY, sizeof r, &r, nullptr, nullptr, nullptr) != 0)
        return 2;
    if (r.head.code != code + 1 || r.head.status == KIV_STATUS_REFUSED)
        return 2;
    return 0;
}

/* Lays out a zeroed header: every array's entries on its free list, the
 * whole data area one free extent, the other extent entries spare. */
static void kiv_msg_layout(kiv_msgq *q, uint32_t t, uint32_t w, uint32_t e, uint32_t s)
{
    uint8_t *b = reinterpret_cast<uint8_t *>(q);
    q->msg_off = 184;
    q->wait_off = kiv_msgq_waitoff(t);
    q->ext_off = kiv_msgq_extoff(t, w);
    *reinterpret_cast<uint32_t *>(b + q->msg_off) = t;
    *reinterpret_cast<uint32_t *>(b + q->wait_off) = w;
    *reinterpret_cast<uint32_t *>(b + q->ext_off) = e;
    kiv_msgview v = {q, nullptr, t, w, e, s, 1};
    for (uint32_t i = 1; i <= t; i++)
        kiv_msg_append(kiv_msg_freehdrs(v), i);
    for (uint32_t i = 1; i <= w; i++)
        kiv_msg_append(kiv_msg_freewaiters(v), i);
    kiv_msgext *x = kiv_msg_ext(v, 1);
    x->first = 0;
    x->count = s;
    kiv_msg_append(kiv_msg_freexts(v), 1);
    for (uint32_t i = 2; i <= e; i++)
        kiv_msg_append(kiv_msg_spares(v), i);
}

static int kiv_msg_getfail(int *err, int e, int details)
{
    kiv_msg_seterr(err, e);
    kiv_emu_trace("msgget      reply    rc:%02d errno:%02d details:%05d\n", -1, e, details);
    return -1;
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
        kiv_msg_mtxforget(&m->q->lock);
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

static HANDLE kiv_msg_newmapping(uint16_t subtype, int id, uint64_t size, DWORD *e)
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_MSG, subtype, (uint32_t)id, 0, 0, 0, name);
    SetLastError(0);
    HANDLE h = kiv_sys.CreateFileMappingA(INVALID_HANDLE_VALUE, kiv_emu_sec ? kiv_emu_sec->attrs : nullptr,
                                          PAGE_READWRITE, (DWORD)(size >> 32), (DWORD)size, name);
    *e = GetLastError();
    return h;
}

/* Creates and lays out the two mappings of queue id: KIV_MAKE_DONE, a
 * KIV_MAKE_*TAKEN, or the details code of the failure (reported). What was
 * made is in m either way. The caller holds the table mutex. */
static int kiv_msg_make(int id, kiv_msgtbl *table, kiv_msgmade *m)
{
    const kiv_garea_hdr *a = kiv_emu_msg->area;
    uint32_t pid = kiv_msg_pid();
    uint64_t hsize = kiv_msgq_size(a->msgtql, a->msgemuwt, a->msg_extents);
    DWORD e;

    *m = {};
    m->hmap = kiv_msg_newmapping(KIV_SUB_HEADER, id, hsize, &e);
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
    if (kiv_emu_mtxinit(&q->lock) != 0)
        return KIV_GET_NOMUTEX;
    m->flags |= KIV_MADE_MTXENT;
    q->ds.msg_qbytes = a->msg_init_bytes;
    q->ds.msg_ctime = (int64_t)time(nullptr);

    if (kiv_emu_libcallenter() != 0) {
        kiv_emu_keyfree(kiv_emu_msg->keys, id);
        kiv_emu_mtxunlock(&table->lock);
        kiv_emu_libpark();
    }
    kiv_msg_layout(q, a->msgtql, a->msgemuwt, a->msg_extents, a->msg_segments);
    kiv_emu_libcallleave();

    m->dmap = kiv_msg_newmapping(KIV_SUB_DATA, id, (uint64_t)a->msg_segments * a->msg_segsize, &e);
    if (!m->dmap) {
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)pid, "CreateFileMapping", (int)e, KIV_LOC_DATAMAP);
        return KIV_GET_NODATAMAP;
    }
    m->flags |= KIV_MADE_DMAP;
    if (e == ERROR_ALREADY_EXISTS)
        return KIV_MAKE_DATATAKEN;
    return KIV_MAKE_DONE;
}

extern "C" int kiv_emu_msgget(int *err, int key, int flag)
{
    kiv_msgmade m = {};
    kiv_msgtbl *table;
    int id = 0, k, details, made;
    int kflags = flag & (KIV_IPC_CREAT | KIV_IPC_EXCL | KIV_IPC_ALLOC);

    kiv_emu_trace("msgget      request  err-adr:%p keyid:%02d flag:%08x\n", (void *)err, key, (unsigned)flag);
    if (kiv_emu_libsvrcheck() != 0 || !kiv_emu_msg) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        return kiv_msg_getfail(err, KIV_EINVAL, KIV_GET_NOSERVER);
    }
    table = kiv_emu_msg->table;
    if (!table || kiv_emu_keylock(&table->lock, kiv_emu_msg->keys, KIV_OBJ_MSG) != 0)
        return kiv_msg_getfail(err, KIV_EINVAL, KIV_GET_NOTABLE);

    kiv_msg_enter(&table->lock);
    k = kiv_emu_keyget(kiv_emu_msg->keys, key, kflags, &id);
    kiv_emu_libcallleave();
    if (k == KIV_KEY_MADE)
        kiv_emu_fault(KIV_FP_MSGGET_KEYED);
    if (k == KIV_KEY_FOUND) {
        kiv_emu_mtxunlock(&table->lock);
        kiv_emu_trace("msgget      reply    rc:%02d errno:%02d details:%05d\n", id, 0, KIV_GET_FOUND);
        return id;
    }
    if (k != KIV_KEY_MADE) {
        kiv_emu_mtxunlock(&table->lock);
        if (k == KIV_KEY_ABSENT)
            return kiv_msg_getfail(err, KIV_ENOENT, KIV_GET_ABSENT);
        if (k == KIV_KEY_EXISTS)
            return kiv_msg_getfail(err, KIV_EEXIST, KIV_GET_EXISTS);
        if (k == KIV_KEY_FULL) {
            kiv_emu_erroutput(KIV_MSG_LIMIT, "msgmni");
            return kiv_msg_getfail(err, KIV_ENOSPC, KIV_GET_FULL);
        }
        return kiv_msg_getfail(err, KIV_EINVAL, KIV_GET_BADTABLE);
    }

    for (int skipped = 0;; skipped++) {
        made = kiv_msg_make(id, table, &m);
        if (made >= 0)
            break;
        if (skipped == KIV_ID_SKIPMAX) {
            bool hdr = made == KIV_MAKE_HDRTAKEN;
            kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_msg_pid(), "CreateFileMapping", (int)ERROR_ALREADY_EXISTS,
                              hdr ? KIV_LOC_HDRMAP : KIV_LOC_DATAMAP);
            made = hdr ? KIV_GET_NOHDRMAP : KIV_GET_NODATAMAP;
            break;
        }
        /* Our own key-table entry, under the table mutex: drawn again it
         * gets the next free identifier. */
        kiv_msg_unmake(&m);
        kiv_msg_enter(&table->lock);
        kiv_emu_keyfree(kiv_emu_msg->keys, id);
        k = kiv_emu_keyget(kiv_emu_msg->keys, key, kflags | KIV_IPC_CREAT, &id);
        kiv_emu_libcallleave();
        if (k != KIV_KEY_MADE) {
            kiv_emu_mtxunlock(&table->lock);
            return kiv_msg_getfail(err, KIV_EINVAL, KIV_GET_BADTABLE);
        }
    }
    if (made != KIV_MAKE_DONE) {
        details = made;
        goto fail;
    }

    k = kiv_msg_ask(KIV_REQ_REGISTER, id);
    if (k != 0) {
        details = k == 1 ? KIV_GET_NOSEND : KIV_GET_NOREPLY;
        goto fail;
    }
    /* Published last: everything above is in place before any call that
     * finds the queue by its name may use it. */
    kiv_emu_fault(KIV_FP_MSGGET_HANDED);
    MemoryBarrier();
    m.q->flags |= KIV_MSGQ_READY;
    kiv_msg_unmake(&m);
    kiv_emu_mtxunlock(&table->lock);
    kiv_emu_trace("msgget      reply    rc:%02d errno:%02d details:%05d\n", id, 0, KIV_GET_MADE);
    return id;

fail:
    kiv_msg_unmake(&m);
    kiv_msg_enter(&table->lock);
    kiv_emu_keyfree(kiv_emu_msg->keys, id);
    kiv_emu_libcallleave();
    kiv_emu_mtxunlock(&table->lock);
    return kiv_msg_getfail(err, KIV_EINVAL, details);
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
    if (kiv_emu_libsvrcheck() != 0 || !kiv_emu_msg) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        return kiv_msg_ctlfail(err, KIV_EINVAL, KIV_CTL_NOSERVER);
    }
    table = kiv_emu_msg->table;
    if (!table || kiv_emu_keylock(&table->lock, kiv_emu_msg->keys, KIV_OBJ_MSG) != 0)
        return kiv_msg_ctlfail(err, KIV_EINVAL, KIV_CTL_NOTABLE);
    details = kiv_msg_open(id, false, kiv_ctl_open, &c);
    if (details)
        goto fail;
    kiv_emu_fault(KIV_FP_MSGCTL_LOCKED);

    switch (cmd) {
    case KIV_IPC_STAT:
        if (!buf) {
            e = KIV_EFAULT;
            details = KIV_CTL_NOSTATBUF;
            goto fail;
        }
        CopyMemory(buf, &c.q->ds, sizeof c.q->ds);
        break;
    case KIV_IPC_RMID:
        /* Marked first: a waiter woken below finds the mark and gives up. */
        c.q->flags |= KIV_MSGQ_REMOVED;
        kiv_msg_enter(&c.q->lock, &table->lock);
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
        k = kiv_msg_ask(KIV_REQ_RELEASE, id);
        if (k != 0) {
            details = k == 1 ? KIV_CTL_NOSEND : KIV_CTL_NOREPLY;
            goto fail;
        }
        kiv_msg_enter(&c.q->lock, &table->lock);
        k = kiv_emu_keyfree(kiv_emu_msg->keys, id);
        kiv_emu_libcallleave();
        if (k != 0) {
            details = KIV_CTL_NOKEY;
            goto fail;
        }
        break;
    default:
        details = KIV_CTL_BADCMD;
        goto fail;
    }
    kiv_msg_close(&c);
    kiv_emu_mtxunlock(&table->lock);
    kiv_emu_trace("msgctl      reply    rc:%02d errno:%02d details:%05d\n", 0, 0, KIV_CTL_DONE);
    return 0;

fail:
    kiv_msg_close(&c);
    kiv_emu_mtxunlock(&table->lock);
    return kiv_msg_ctlfail(err, e, details);
}
