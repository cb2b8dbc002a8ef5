/*
 * Message queues: what this process keeps open between calls.
 *
 * What callers see: nothing but fewer kernel calls. A queue's two mappings
 * are opened and mapped once per process and stay mapped for the next call,
 * until a call finds the queue removed (that call and every later one fail
 * as before; the mappings go with the last call that uses them), the
 * periodic sweep finds it removed or unused since the previous sweep, or
 * the library detaches. So a removed queue's mappings still vanish once no
 * process uses them, and an identifier that names a new queue is opened
 * anew. A thread keeps its wake event from one wait to the next; a waker
 * keeps the handles of the wake events it sets, and of the processes that
 * own them, so that a wake-up costs one SetEvent (and, for another process
 * not seen running within the last kiv_msg_livecheck_ms, one check that it
 * still runs). The SetEvent stays under the
 * queue mutex, before the entry is marked woken: a waker killed in between
 * leaves the mutex abandoned and the entry unwoken for the next waker.
 *
 * How it works: one heap block, made at attach, holds fixed arrays of queue
 * entries, per-thread wake records, peer event handles and peer process
 * handles, so send and receive never allocate. A call takes a reference of
 * its queue's entry for its whole length, waits included; an entry with
 * references is never dropped. The removed flag is checked under the queue
 * mutex on every call (kiv_msg_open): a cached view keeps the old mapping
 * alive, and its flag is what tells that the identifier's queue is gone.
 * Because the view of a header stays at one address, its mutex keeps one
 * mutex-table entry for as long as the view lives, and the drop lets go of
 * it before unmapping.
 *
 * A kept wake event can be set after its wait ended (the waker served the
 * entry just as a signal ended the wait). Nothing resets it: the queue's
 * woken flag, not the event, says whether a wait was served, so the next
 * wait that finds the event set without its flag just sleeps on. A peer's
 * handle keeps the peer's event object, and with it its name, alive, so
 * the name cannot come to mean another object while the handle is kept;
 * the process check stands in for the failed open by which a waker used to
 * find a waiter whose process had ended. The check is made at most once per
 * kiv_msg_livecheck_ms for each process: in a steady exchange the peer was
 * seen running a moment ago, and a wait per wake-up would cost as much as
 * the wake-up itself. A receiver whose process ended within that time of
 * its last check may be handed a message it never takes; the server, which
 * sees every client's end, takes such a claim back on its next
 * housekeeping tick and offers the message on (reap.cpp), as it does for a
 * receiver killed between its wake-up and its take. One that ended longer
 * ago is found by the check and passed over at once.
 *
 * Locking: the cache lock (a critical section) guards every array here and
 * the entries' references and state. It is taken inside a queue's mutex
 * (and inside the periodic call table's lock by the sweep), is never held
 * while waiting for a queue mutex or a wake, and around it are only kernel
 * calls that do not block. Teardown and running calls: as the semaphore
 * cache does it, the cache is reached through a live record; detach takes
 * it off and frees it only when no call is inside, otherwise it stays
 * allocated so that a call still waiting never touches freed memory.
 */
#include "msg/internal.h"
#include "msg/msg.h"

#include "frame/caltable.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "lock/lock.h"
#include "ipc/ipc.h"

enum : uint32_t {
    KIV_MSG_WAKES = 64, /* threads that keep a wake event; more wait with a fresh one */
    KIV_MSG_PEERS = 64, /* wake events of other threads kept; more are opened per wake-up */
    KIV_MSG_PROCS = 32, /* processes of those threads */
    KIV_MSG_SPARE = 16, /* queue entries beyond "msgmni": removed queues still in use */
};

/* A thread's kept wake event; taken while block is set. */
struct kiv_msgwake {
    kiv_thrblk *block; /* the thread's block: the key */
    uint32_t tid;
    uint32_t flags; /* KIV_MWK_* */
    uint32_t busy;  /* a wait of the thread uses the event */
    kiv_waiter made; /* as kiv_emu_inswaitprep filled it: its event is the kept one */
};
enum : uint32_t { KIV_MWK_EVENT = 0x1 };

/* Another thread's wake event, or another process; taken while the flag
 * says a handle is open. */
struct kiv_msgpeer {
    uint32_t flags; /* KIV_MPE_* */
    uint32_t pid, tid;
    uint32_t event; /* the handle value the waiter's entry carried: a new one is opened anew */
    HANDLE h;
    uint32_t used; /* since the last sweep */
    uint32_t uses; /* wake-ups using the handle now, outside the lock */
};
struct kiv_msgproc {
    uint32_t flags; /* KIV_MPE_* */
    uint32_t pid;
    HANDLE h; /* SYNCHRONIZE */
    uint32_t used;
    uint32_t uses;
    uint32_t seen; /* GetTickCount when a check last found the process running, if KIV_MPE_SEEN */
};
enum : uint32_t {
    KIV_MPE_HANDLE = 0x1,
    KIV_MPE_DOOMED = 0x2, /* dropped while in use: the last use closes it; nobody finds it */
    KIV_MPE_SEEN = 0x4,   /* a process: seen running at `seen` */
};

uint32_t kiv_msg_livecheck_ms = KIV_MSG_LIVECHECK_MS;

/* Found by a lookup: has a handle and is not doomed. */
template <class T> static bool kiv_msg_live_slot(const T &k)
{
    return (k.flags & (KIV_MPE_HANDLE | KIV_MPE_DOOMED)) == KIV_MPE_HANDLE;
}

enum : uint32_t {
    KIV_MCC_LOCK = 0x1,  /* lock initialised */
    KIV_MCC_SWEEP = 0x2, /* sweep registered */
};

struct kiv_msgcache {
    uint32_t flags; /* KIV_MCC_* */
    CRITICAL_SECTION lock;
    uint32_t pid;
    uint32_t nslots;
    kiv_msgcent *slots; /* nslots, after the cache in the same block */
    kiv_msgwake wakes[KIV_MSG_WAKES];
    kiv_msgpeer peers[KIV_MSG_PEERS];
    kiv_msgproc procs[KIV_MSG_PROCS];
};

static kiv_liverec kiv_msg_live;

kiv_msgcache *kiv_msg_cacheuse(void) { return static_cast<kiv_msgcache *>(kiv_ipc_use(&kiv_msg_live)); }
void kiv_msg_cacheunuse(void) { kiv_ipc_unuse(&kiv_msg_live); }

/* ---- queues ----------------------------------------------------------------- */

/* Under the lock, no references: releases what the entry made and frees
 * its slot. */
static void kiv_msg_entdrop(kiv_msgcent *e)
{
    if (e->flags & KIV_MCE_DVIEW)
        kiv_sys.UnmapViewOfFile(e->data);
    if (e->flags & KIV_MCE_DMAP)
        kiv_sys.CloseHandle(e->dmap);
    if (e->flags & KIV_MCE_MTXENT)
        kiv_lock_mtxforget(&e->q->lock);
    if (e->flags & KIV_MCE_HVIEW)
        kiv_sys.UnmapViewOfFile(e->q);
    if (e->flags & KIV_MCE_HMAP)
        kiv_sys.CloseHandle(e->hmap);
    *e = {};
}

kiv_msgcent *kiv_msg_cachefind(kiv_msgcache *c, int id)
{
    kiv_msgcent *found = nullptr;
    EnterCriticalSection(&c->lock);
    for (uint32_t i = 0; i < c->nslots; i++) {
        kiv_msgcent *e = &c->slots[i];
        if ((e->state & (KIV_MCS_TAKEN | KIV_MCS_DEAD)) == KIV_MCS_TAKEN && e->id == id) {
            e->refs++;
            e->state |= KIV_MCS_USED;
            found = e;
            break;
        }
    }
    LeaveCriticalSection(&c->lock);
    return found;
}

kiv_msgcent *kiv_msg_cacheadopt(kiv_msgcache *c, int id, HANDLE hmap, kiv_msgq *q)
{
    kiv_msgcent *free = nullptr;
    EnterCriticalSection(&c->lock);
    for (uint32_t i = 0; i < c->nslots; i++) {
        kiv_msgcent *e = &c->slots[i];
        if (!(e->state & KIV_MCS_TAKEN)) {
            if (!free)
                free = e;
        } else if (e->id == id && !(e->state & KIV_MCS_DEAD)) {
            /* Another thread kept it first: this call keeps its own. */
            free = nullptr;
            break;
        }
    }
    if (free) {
        free->state = KIV_MCS_TAKEN | KIV_MCS_USED;
        free->id = id;
        free->hmap = hmap;
        free->q = q;
        free->flags = KIV_MCE_HMAP | KIV_MCE_HVIEW;
        free->refs = 1;
    }
    LeaveCriticalSection(&c->lock);
    /* What is kept now is the sweep's to let go of. */
    if (free)
        kiv_emu_calstart();
    return free;
}

int kiv_msg_cachedata(kiv_msgcent *e, int id)
{
    if (e->flags & KIV_MCE_DVIEW)
        return 0;
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_MSG, KIV_SUB_DATA, (uint32_t)id, 0, 0, 0, name);
    if (!(e->flags & KIV_MCE_DMAP)) {
        e->dmap = kiv_sys.OpenFileMappingA(KIV_OPEN_MAPPING, FALSE, name);
        if (!e->dmap)
            return 1;
        e->flags |= KIV_MCE_DMAP;
    }
    e->data = static_cast<uint8_t *>(kiv_sys.MapViewOfFile(e->dmap, FILE_MAP_WRITE, 0, 0, 0));
    if (!e->data)
        return 2;
    e->flags |= KIV_MCE_DVIEW;
    return 0;
}

void kiv_msg_cachedone(kiv_msgcache *c, kiv_msgcent *e, bool dead)
{
    EnterCriticalSection(&c->lock);
    if (dead)
        e->state |= KIV_MCS_DEAD;
    if (e->refs > 0)
        e->refs--;
    if (e->refs == 0 && (e->state & KIV_MCS_DEAD))
        kiv_msg_entdrop(e);
    LeaveCriticalSection(&c->lock);
}

/* ---- wake events -------------------------------------------------------------- */

kiv_msgwake *kiv_msg_wakeget(kiv_msgcache *c, bool *failed)
{
    *failed = false;
    kiv_thrblk *tb = kiv_emu_thrself();
    if (!c || !tb)
        return nullptr;
    kiv_msgwake *w = nullptr, *free = nullptr;
    EnterCriticalSection(&c->lock);
    for (kiv_msgwake &k : c->wakes) {
        if (k.block == tb) {
            w = &k;
            break;
        }
        if (!k.block && !free)
            free = &k;
    }
    if (!w && free) {
        w = free;
        *w = {};
        w->block = tb;
        w->tid = GetCurrentThreadId();
    }
    /* A wait inside a handler that interrupted this thread's wait: the
     * outer wait owns the kept event, the inner one makes its own. */
    if (w && w->busy)
        w = nullptr;
    if (w && !(w->flags & KIV_MWK_EVENT)) {
        /* Made as every wait made its event: reported on failure, and an
         * event still held under the name starts clear. */
        if (kiv_emu_inswaitprep(&w->made, 0, 0, 0) != 0) {
            w->block = nullptr;
            w = nullptr;
            *failed = true;
        } else {
            w->flags |= KIV_MWK_EVENT;
        }
    }
    if (w)
        w->busy = 1;
    LeaveCriticalSection(&c->lock);
    return w;
}

void kiv_msg_wakeput(kiv_msgcache *c, kiv_msgwake *w)
{
    EnterCriticalSection(&c->lock);
    w->busy = 0;
    LeaveCriticalSection(&c->lock);
}

HANDLE kiv_msg_wakehandle(const kiv_msgwake *w) { return (HANDLE)(uintptr_t)w->made.event; }

/* Under the lock: closes the slot's handle, or leaves that to its last use. */
template <class T> static void kiv_msg_slotdrop(T *p)
{
    if (p->uses > 0) {
        p->flags |= KIV_MPE_DOOMED;
        return;
    }
    if (p->flags & KIV_MPE_HANDLE)
        kiv_sys.CloseHandle(p->h);
    *p = {};
}
static void kiv_msg_peerdrop(kiv_msgpeer *p) { kiv_msg_slotdrop(p); }

/* Under the lock: a use given back. */
template <class T> static void kiv_msg_slotput(T *p)
{
    if (p->uses > 0)
        p->uses--;
    if (p->uses == 0 && (p->flags & KIV_MPE_DOOMED))
        kiv_msg_slotdrop(p);
}

/* Under the lock: the record of a thread whose wait does not use it. */
static void kiv_msg_wakefree(kiv_msgcache *c, kiv_msgwake *w)
{
    if (w->flags & KIV_MWK_EVENT)
        kiv_sys.CloseHandle(kiv_msg_wakehandle(w));
    /* Handles of the event that other threads here keep would keep the
     * event, and its name, after the thread. */
    for (kiv_msgpeer &p : c->peers)
        if (kiv_msg_live_slot(p) && p.pid == c->pid && p.tid == w->tid)
            kiv_msg_peerdrop(&p);
    *w = {};
}

void kiv_msg_wakedrop(kiv_thrblk *block)
{
    kiv_msgcache *c = kiv_msg_cacheuse();
    if (c && block) {
        EnterCriticalSection(&c->lock);
        for (kiv_msgwake &w : c->wakes)
            /* A thread that vanished inside its wait leaves its event
             * open: the wait may still be on it. */
            if (w.block == block && !w.busy)
                kiv_msg_wakefree(c, &w);
        LeaveCriticalSection(&c->lock);
    }
    kiv_msg_cacheunuse();
}

/* ---- waking other threads ---------------------------------------------------------- */

/* Under the lock: drops a process and every event handle of its threads. */
static void kiv_msg_procdrop(kiv_msgcache *c, kiv_msgproc *p)
{
    for (kiv_msgpeer &e : c->peers)
        if (kiv_msg_live_slot(e) && e.pid == p->pid)
            kiv_msg_peerdrop(&e);
    kiv_msg_slotdrop(p);
}

/* kiv_msg_postkept: nothing kept can be used; the caller opens by name. */
enum { KIV_POST_UNKEPT = 1 };

/* Under the lock: process pid's kept handle with a use taken, made now
 * when there is room; null when none can be kept. */
static kiv_msgproc *kiv_msg_procget(kiv_msgcache *c, uint32_t pid)
{
    kiv_msgproc *p = nullptr, *free = nullptr;
    for (kiv_msgproc &k : c->procs) {
        if (kiv_msg_live_slot(k) && k.pid == pid) {
            p = &k;
            break;
        }
        if (!(k.flags & KIV_MPE_HANDLE) && !free)
            free = &k;
    }
    if (!p && free) {
        HANDLE h = kiv_sys.OpenProcess(SYNCHRONIZE, FALSE, pid);
        if (h) {
            p = free;
            p->h = h;
            p->pid = pid;
            p->flags = KIV_MPE_HANDLE;
        }
    }
    if (p) {
        p->uses++;
        p->used = 1;
    }
    return p;
}

/* Under the lock: the kept handle of the waiter's event with a use taken,
 * opened now when there is room. 0 and *out; -1 when the event is gone
 * (its thread waits no more); KIV_POST_UNKEPT when none can be kept. */
static int kiv_msg_peerget(kiv_msgcache *c, const kiv_waiter *e, kiv_msgpeer **out)
{
    kiv_msgpeer *p = nullptr, *free = nullptr;
    for (kiv_msgpeer &k : c->peers) {
        if (kiv_msg_live_slot(k) && k.pid == e->pid && k.tid == e->tid) {
            if (k.event == e->event) {
                p = &k;
                break;
            }
            kiv_msg_peerdrop(&k); /* a later event of that thread */
        }
        if (!(k.flags & KIV_MPE_HANDLE) && !free)
            free = &k;
    }
    if (!p) {
        if (!free)
            return KIV_POST_UNKEPT;
        char name[KIV_OBJNAME_MAX];
        kiv_emu_objname(KIV_OBJ_WAKE, KIV_SUB_EVENT, e->pid, e->tid, 0, 0, name);
        HANDLE h = kiv_sys.OpenEventA(KIV_OPEN_WAKE, FALSE, name);
        if (!h)
            return -1;
        p = free;
        p->flags = KIV_MPE_HANDLE;
        p->pid = e->pid;
        p->tid = e->tid;
        p->event = e->event;
        p->h = h;
    }
    p->uses++;
    p->used = 1;
    *out = p;
    return 0;
}

/* Under the lock: whether the kept process needs a check that it runs
 * before a wake-up goes to it. */
static bool kiv_msg_procstale(const kiv_msgproc *p, uint32_t now)
{
    return !(p->flags & KIV_MPE_SEEN) || now - p->seen >= kiv_msg_livecheck_ms;
}

/* The kernel calls run outside the lock, on handles that a use keeps open. */
static int kiv_msg_postkept(kiv_msgcache *c, const kiv_waiter *e)
{
    kiv_msgproc *pr = nullptr;
    kiv_msgpeer *p = nullptr;
    bool ended = false, failed = false, check = false;
    int r = KIV_POST_UNKEPT;
    uint32_t now = GetTickCount();
    EnterCriticalSection(&c->lock);
    /* A thread of this process needs no check that its process runs. */
    if (e->pid == c->pid || (pr = kiv_msg_procget(c, e->pid)) != nullptr)
        r = kiv_msg_peerget(c, e, &p);
    check = r == 0 && pr && kiv_msg_procstale(pr, now);
    LeaveCriticalSection(&c->lock);
    if (check) {
        DWORD w = kiv_sys.WaitForSingleObject(pr->h, 0);
        ended = w == WAIT_OBJECT_0;
        r = w == WAIT_TIMEOUT ? 0 : ended ? -1 : KIV_POST_UNKEPT;
    }
    if (r == 0 && !kiv_sys.SetEvent(p->h)) {
        failed = true;
        r = KIV_POST_UNKEPT;
    }
    if (p || pr) {
        EnterCriticalSection(&c->lock);
        if (p) {
            kiv_msg_slotput(p);
            if (failed)
                kiv_msg_peerdrop(p);
        }
        if (pr) {
            /* Seen running no earlier than now: the check came after. */
            if (check && !ended && r == 0) {
                pr->seen = now;
                pr->flags |= KIV_MPE_SEEN;
            }
            kiv_msg_slotput(pr);
            if (ended)
                kiv_msg_procdrop(c, pr);
        }
        LeaveCriticalSection(&c->lock);
    }
    return r;
}

int kiv_msg_post(kiv_waiter *e)
{
    kiv_msgcache *c = kiv_msg_cacheuse();
    int r = c ? kiv_msg_postkept(c, e) : KIV_POST_UNKEPT;
    kiv_msg_cacheunuse();
    return r == KIV_POST_UNKEPT ? kiv_emu_inspost(e) : r;
}

/* ---- sweep, flush, set-up and teardown --------------------------------------- */

/* Under the lock. all: everything no call uses; otherwise removed queues,
 * and queues, peers and processes not used since the last pass. */
static void kiv_msg_letgo(kiv_msgcache *c, bool all)
{
    for (uint32_t i = 0; i < c->nslots; i++) {
        kiv_msgcent *e = &c->slots[i];
        if (!(e->state & KIV_MCS_TAKEN) || e->refs > 0)
            continue;
        if (all || (e->state & KIV_MCS_DEAD) || (e->q->flags & KIV_MSGQ_REMOVED) || !(e->state & KIV_MCS_USED))
            kiv_msg_entdrop(e);
        else
            e->state &= ~KIV_MCS_USED;
    }
    for (kiv_msgproc &p : c->procs) {
        if (!kiv_msg_live_slot(p))
            continue;
        if (all || !p.used || kiv_sys.WaitForSingleObject(p.h, 0) != WAIT_TIMEOUT)
            kiv_msg_procdrop(c, &p);
        else
            p.used = 0;
    }
    for (kiv_msgpeer &p : c->peers) {
        if (!kiv_msg_live_slot(p))
            continue;
        if (all || !p.used)
            kiv_msg_peerdrop(&p);
        else
            p.used = 0;
    }
    if (all)
        for (kiv_msgwake &w : c->wakes)
            if (w.block && !w.busy)
                kiv_msg_wakefree(c, &w);
}

static void kiv_msg_letgo_live(bool all)
{
    kiv_msgcache *c = kiv_msg_cacheuse();
    if (c) {
        EnterCriticalSection(&c->lock);
        kiv_msg_letgo(c, all);
        LeaveCriticalSection(&c->lock);
    }
    kiv_msg_cacheunuse();
}

int kiv_msg_sweep(void)
{
    kiv_msg_letgo_live(false);
    return 0;
}

void kiv_msg_cacheflush(void) { kiv_msg_letgo_live(true); }

void kiv_msg_cacheinit(uint32_t queues)
{
    if (kiv_msg_live.rec)
        return;
    uint32_t n = queues + KIV_MSG_SPARE;
    uint64_t size = sizeof(kiv_msgcache) + (uint64_t)n * sizeof(kiv_msgcent);
    /* Without the cache every call maps the queue for itself: slower, but
     * the same for callers, so a failure here fails nothing. */
    if (size > 0x7fffffffu)
        return;
    auto *c = static_cast<kiv_msgcache *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (SIZE_T)size));
    if (!c)
        return;
    c->pid = kiv_msg_pid();
    c->nslots = n;
    c->slots = reinterpret_cast<kiv_msgcent *>(c + 1);
    InitializeCriticalSection(&c->lock);
    c->flags |= KIV_MCC_LOCK;
    if (kiv_emu_caladd(kiv_msg_sweep) != 0) {
        DeleteCriticalSection(&c->lock);
        kiv_sys.HeapFree(GetProcessHeap(), 0, c);
        return;
    }
    c->flags |= KIV_MCC_SWEEP;
    kiv_ipc_publish(&kiv_msg_live, c);
}

void kiv_msg_cacheterm(void)
{
    auto *c = static_cast<kiv_msgcache *>(kiv_ipc_unhook(&kiv_msg_live));
    if (!c)
        return;
    /* Waits for a sweep that is running; none starts after this. */
    if (c->flags & KIV_MCC_SWEEP)
        kiv_emu_caldel(kiv_msg_sweep);
    c->flags &= ~KIV_MCC_SWEEP;
    EnterCriticalSection(&c->lock);
    bool busy = kiv_ipc_busy(&kiv_msg_live);
    /* With a call still inside, only what no call uses goes: kept events
     * and peer handles stay with the block. */
    if (busy) {
        for (uint32_t i = 0; i < c->nslots; i++)
            if ((c->slots[i].state & KIV_MCS_TAKEN) && c->slots[i].refs == 0)
                kiv_msg_entdrop(&c->slots[i]);
    } else {
        kiv_msg_letgo(c, true);
    }
    for (uint32_t i = 0; i < c->nslots && !busy; i++)
        busy = c->slots[i].refs > 0;
    for (const kiv_msgwake &w : c->wakes)
        busy = busy || w.busy;
    LeaveCriticalSection(&c->lock);
    if (busy)
        return; /* a call still runs on it: left allocated */
    if (c->flags & KIV_MCC_LOCK)
        DeleteCriticalSection(&c->lock);
    c->flags &= ~KIV_MCC_LOCK;
    kiv_sys.HeapFree(GetProcessHeap(), 0, c);
}
