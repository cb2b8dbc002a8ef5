/*
 * Message queues, private: the process-local context, this process's view
 * of one queue, and the helpers the queue files share.
 *
 * Everything that takes a kiv_msgview expects the caller to hold the
 * queue's mutex; helpers that change list links also expect the caller to
 * be inside the in-flight count. Indexes read from the queue are checked
 * against the counts of the area's settings before they are used, and every
 * list walk is bounded by its array's count, so a damaged queue can make an
 * operation fail but never reach outside the queue's mappings or loop.
 */
#pragma once
#include <windows.h>
#include <cstdint>

#include "frame/list.h"
#include "base/shared.h"
#include "frame/threads.h"
#include "ipc/ipc.h"
#include "kivwinntlib.h"

/* ---- context -------------------------------------------------------------- */

enum : uint32_t {
    KIV_MC_CLEANUP = 0x1, /* kiv_emu_msgthrexit registered with the thread table */
};

/* Made at attach, freed at detach; written only then. */
struct kiv_msgctx {
    uint32_t flags;      /* KIV_MC_* */
    kiv_garea_hdr *area; /* the tunables are read from its header */
    kiv_msgtbl *table;   /* the queue table; null when the header's offset does not hold it */
    kiv_keytbl *keys;    /* the table's key table */
    uint32_t t, w, e, s, z; /* the header's queue settings, read once at attach: every queue's layout */
};

extern kiv_msgctx *kiv_msg_context;

/* ---- one queue as this process sees it ------------------------------------ */

struct kiv_msgview {
    kiv_msgq *q;
    uint8_t *data;        /* the data area, null where a call does not map it */
    uint32_t t, w, e;     /* message headers, waiter entries, extents */
    uint32_t s, z;        /* segments, segment size */
};

/* Fills v for the header q (and data area, may be null). False when the
 * header's layout words do not match the area's settings. */
bool kiv_msg_viewof(kiv_msgq *q, uint8_t *data, kiv_msgview *v);
/* For a ready queue whose layout words (array offsets and counts) another
 * process rewrote: puts them back as this process's settings lay every
 * queue out and fills v, when the header's mapping is as large as those
 * settings make it; false otherwise. The caller holds the queue's mutex
 * and then has the lists checked (kiv_msg_repair) before it follows any. */
bool kiv_msg_relayout(kiv_msgq *q, kiv_msgview *v);

inline kiv_msgent *kiv_msg_ent(const kiv_msgview &v, uint32_t i) { return kiv_msgent_at(v.q, v.t, i); }
inline kiv_waiter *kiv_msg_wt(const kiv_msgview &v, uint32_t i) { return kiv_msgwt_at(v.q, v.w, i); }
inline kiv_msgext *kiv_msg_ext(const kiv_msgview &v, uint32_t i) { return kiv_msgext_at(v.q, v.e, i); }
/* Base of the waiter array, as the thread block records it. */
inline uint8_t *kiv_msg_wtbase(const kiv_msgview &v) { return reinterpret_cast<uint8_t *>(v.q) + v.q->wait_off; }

/* ---- index-linked lists (frame/list.h) -------------------------------------
 * Every entry of the three arrays begins with its next word, so one set of
 * list operations serves them all; the queues' lists pass the fault points. */

enum kiv_msgarr { KIV_MA_MSG, KIV_MA_WAIT, KIV_MA_EXT };

typedef kiv_frame_list kiv_msglist;

/* One of the queue's arrays, its count taken from the area's settings. */
inline kiv_frame_array kiv_msg_arr(const kiv_msgview &v, kiv_msgarr arr)
{
    uint8_t *b = reinterpret_cast<uint8_t *>(v.q);
    switch (arr) {
    case KIV_MA_MSG:
        return {b + v.q->msg_off, (uint32_t)sizeof(kiv_msgent), v.t, true};
    case KIV_MA_WAIT:
        return {b + v.q->wait_off, (uint32_t)sizeof(kiv_waiter), v.w, true};
    default:
        return {b + v.q->ext_off, (uint32_t)sizeof(kiv_msgext), v.e, true};
    }
}

/* The next word of entry i, or null when i is none or out of range. */
inline uint32_t *kiv_msg_link(const kiv_msgview &v, kiv_msgarr arr, uint32_t i)
{
    return kiv_frame_link(kiv_msg_arr(v, arr), i);
}
/* Walks are bounded by this many steps. */
inline uint32_t kiv_msg_bound(const kiv_msgview &v, kiv_msgarr arr) { return kiv_msg_arr(v, arr).count; }

/* Calls fn(index) along a list until it returns true; that index, or 0.
 * fn may not change the list's links. */
template <class F>
uint32_t kiv_msg_walk(const kiv_msgview &v, kiv_msgarr arr, uint32_t first, F fn)
{
    return kiv_frame_listwalk(kiv_msg_arr(v, arr), first, fn);
}

inline kiv_msglist kiv_msg_list(const kiv_msgview &v, kiv_msgarr arr, uint32_t *first, uint32_t *last)
{
    return {kiv_msg_arr(v, arr), first, last};
}
inline kiv_msglist kiv_msg_messages(const kiv_msgview &v)
{
    return kiv_msg_list(v, KIV_MA_MSG, &v.q->msg_first, &v.q->msg_last);
}
inline kiv_msglist kiv_msg_freehdrs(const kiv_msgview &v)
{
    return kiv_msg_list(v, KIV_MA_MSG, &v.q->mfree_first, &v.q->mfree_last);
}
inline kiv_msglist kiv_msg_waiters(const kiv_msgview &v, bool receivers)
{
    return receivers ? kiv_msg_list(v, KIV_MA_WAIT, &v.q->recv_first, &v.q->recv_last)
                     : kiv_msg_list(v, KIV_MA_WAIT, &v.q->send_first, &v.q->send_last);
}
inline kiv_msglist kiv_msg_freewaiters(const kiv_msgview &v)
{
    return kiv_msg_list(v, KIV_MA_WAIT, &v.q->wfree_first, &v.q->wfree_last);
}
inline kiv_msglist kiv_msg_freexts(const kiv_msgview &v)
{
    return kiv_msg_list(v, KIV_MA_EXT, &v.q->xfree_first, &v.q->xfree_last);
}
inline kiv_msglist kiv_msg_spares(const kiv_msgview &v)
{
    return kiv_msg_list(v, KIV_MA_EXT, &v.q->xspare_first, &v.q->xspare_last);
}

/* ---- storage (storage.cpp) ------------------------------------------------ */

/* Segments a text of size bytes takes. */
uint32_t kiv_msg_units(const kiv_msgview &v, uint32_t size);
/* Whether a text of units segments may be given space now, counting what
 * woken senders have reserved: a free header, more free segments than
 * units (a text never takes the last free segment), and a spare extent
 * entry for every store that may still split an extent. */
bool kiv_msg_room(const kiv_msgview &v, uint32_t units);
/* Spare extent entries, counted up to limit. */
uint32_t kiv_msg_spares_upto(const kiv_msgview &v, uint32_t limit);
void kiv_msg_reserve(const kiv_msgview &v, uint32_t units);
void kiv_msg_unreserve(const kiv_msgview &v, uint32_t units);
/* Full mode: the bytes of text the queue's msg_qbytes still admits, counting
 * the texts of the senders woken to store (listed with KIV_WT_WOKEN; a
 * woken sender stores before it lets go of the mutex it was woken under).
 * Only the full mode calls it: the default mode reports msg_qbytes and
 * does not enforce it. Caller holds the queue mutex. */
int64_t kiv_msg_bytesleft(const kiv_msgview &v);

/* Results of kiv_msg_store. */
enum { KIV_STORE_DONE = 0, KIV_STORE_NOHDR = 1, KIV_STORE_NOEXT = 2 };
/* Stores a text for which space is reserved: a header appended to the
 * message list, segments cut from the free extents, the text copied in;
 * *stored gets the header's index. The reservation is used up on success
 * and given back on failure, which changes nothing else. Needs the data
 * area. */
int kiv_msg_store(const kiv_msgview &v, int32_t type, const uint8_t *text, uint32_t size, uint32_t units,
                  uint32_t *stored);
/* Takes message mi off the queue: copies up to size text bytes to out,
 * gives its extents back and its header to the free list. Returns the bytes
 * copied. Needs the data area. */
uint32_t kiv_msg_take(const kiv_msgview &v, uint32_t mi, uint8_t *out, uint32_t size);
/* Gives extent entry xi (off every list, next 0) back to the free extents,
 * merging it with its neighbours. */
void kiv_msg_extback(const kiv_msgview &v, uint32_t xi);

/* ---- waiters and wake-ups (wake.cpp) --------------------------------------- */

/* Whether a message of type `type` is one a receiver asking for `want`
 * takes: 0 any; above 0 exactly that type; below 0 any type up to its
 * absolute value. */
bool kiv_msg_match(int32_t type, int32_t want);
/* The first message on the queue claimed for (pid, tid), or 0. */
uint32_t kiv_msg_claimed(const kiv_msgview &v, uint32_t pid, uint32_t tid);
/* Offers the unclaimed message mi to the waiting receivers: the first not
 * yet woken whose type matches gets it claimed and is woken. True when one
 * took it. */
bool kiv_msg_offer(const kiv_msgview &v, uint32_t mi);
/* Releases every claim held for (pid, tid) and offers each message on. */
void kiv_msg_unclaim(const kiv_msgview &v, uint32_t pid, uint32_t tid);
/* The first message claimed for (pid, tid) whose type `want` takes, or 0. */
uint32_t kiv_msg_claimedfor(const kiv_msgview &v, uint32_t pid, uint32_t tid, int32_t want);
/* Releases, and offers on, the claims of (pid, tid) that no wait of that
 * thread holds any more: all of them unless a receiver entry of the thread
 * still listed on the queue is woken (an outer wait of the thread, whose
 * signal handler is making this call). */
void kiv_msg_unclaimstale(const kiv_msgview &v, uint32_t pid, uint32_t tid);
/* Wakes, in list order, every waiting sender not yet woken whose text now
 * fits, reserving its space before it is woken. */
void kiv_msg_wakesenders(const kiv_msgview &v);

/* Results of kiv_msg_waitlist. */
enum { KIV_WL_LISTED = 0, KIV_WL_NOENTRY = 1, KIV_WL_NOEVENT = 2 };
/* Lists the calling thread on the receiver or sender list; *index gets its
 * entry. Its wake event is ev, the thread's kept one, or a fresh one when
 * ev is null. */
int kiv_msg_waitlist(const kiv_msgview &v, bool receiver, int32_t type, uint32_t size, uint32_t *index,
                     HANDLE ev = nullptr);
/* Takes entry index of thread (pid, tid) off its list, zeroed, to the head
 * of the free list; *flags gets the flags it had. False when the entry is
 * not that thread's or the list does not hold it. */
bool kiv_msg_waitunlist(const kiv_msgview &v, bool receiver, uint32_t index, uint32_t pid, uint32_t tid,
                        uint32_t *flags);
/* Takes entry index of process pid (any of its threads) off its list and
 * hands on what it had been given: a claimed message goes to the other
 * receivers, reserved space back to the queue and on to the other senders.
 * False when the entry is not that process's or the list does not hold it.
 * Used for a vanishing thread and, by the server, for an ended process. */
bool kiv_msg_waitdrop(const kiv_msgview &v, bool receiver, uint32_t index, uint32_t pid);
/* Creates the entry's wake event again (its flags cleared) while it stays
 * listed: for a wait that was set off by an event meant for another wait of
 * the same thread. 0 or -1 (reported). */
int kiv_msg_rearm(const kiv_msgview &v, uint32_t index);

/* ---- after an abandoned queue mutex (repair.cpp) --------------------------- */

/* Called with the queue mutex held, right after taking it abandoned (or,
 * abandoned false, after its layout words were found rewritten): checks the lists it guards and makes
 * them whole, or marks the queue removed (and wakes its waiters) when they
 * cannot be trusted. True when the caller may go on, false when it must
 * fail as on a removed queue. A queue whose rules all hold is left as it
 * is, unreported. */
bool kiv_msg_repair(const kiv_msgview &v, bool abandoned = true);

/* ---- the process's queue cache (cache.cpp) -------------------------------- */

/* What a cached queue has made. */
enum : uint32_t {
    KIV_MCE_HMAP = 0x01,   /* header mapping handle open */
    KIV_MCE_HVIEW = 0x02,  /* header mapped */
    KIV_MCE_DMAP = 0x04,   /* data mapping handle open */
    KIV_MCE_DVIEW = 0x08,  /* data mapped */
    KIV_MCE_MTXENT = 0x10, /* the queue mutex was locked through this view: it has a mutex-table entry */
};
/* Its state, under the cache lock. */
enum : uint32_t {
    KIV_MCS_TAKEN = 0x1, /* the slot holds a queue */
    KIV_MCS_DEAD = 0x2,  /* found removed or unusable: no new call takes it */
    KIV_MCS_USED = 0x4,  /* taken since the last sweep */
};

/* One queue this process keeps open between calls. Its header handle and
 * view are written by the call that makes the entry and by the drop; the
 * data ones by the first call that needs them, under the queue's mutex and
 * holding a reference, so never while the entry can be dropped. */
struct kiv_msgcent {
    uint32_t flags; /* KIV_MCE_* */
    uint32_t state; /* KIV_MCS_* */
    int id;
    HANDLE hmap, dmap;
    kiv_msgq *q;
    uint8_t *data;
    uint32_t refs; /* calls using it now; under the cache lock */
};

struct kiv_msgcache;

/* A call's hold on the cache (or null when the process has none); every
 * kiv_msg_cacheuse is matched by one kiv_msg_cacheunuse. */
kiv_msgcache *kiv_msg_cacheuse(void);
void kiv_msg_cacheunuse(void);
/* The live entry of queue id with one more reference, or null. */
kiv_msgcent *kiv_msg_cachefind(kiv_msgcache *c, int id);
/* Makes an entry, with one reference, of the header mapping and view a
 * call has just opened; null (nothing taken over) when the cache is full,
 * already holds the queue, or the entry cannot be allocated. */
kiv_msgcent *kiv_msg_cacheadopt(kiv_msgcache *c, int id, HANDLE hmap, kiv_msgq *q);
/* Maps the entry's data area unless it is mapped: 0, 1 when the mapping
 * cannot be opened, 2 when it cannot be mapped. The caller holds the
 * queue's mutex and a reference. */
int kiv_msg_cachedata(kiv_msgcent *e, int id);
/* Gives a reference back; dead marks the entry so that it goes with its
 * last reference. Never called with the queue's mutex held. */
void kiv_msg_cachedone(kiv_msgcache *c, kiv_msgcent *e, bool dead);
/* Lets go of every entry, kept wake event and peer event handle that no
 * call uses now (tests, and what a sweep does to removed queues). */
void kiv_msg_cacheflush(void);
/* Attach: the cache, when the periodic sweep can be registered (without
 * it a removed queue would stay mapped here for good); a process without
 * one maps per call. Detach: lets go of all of it. */
void kiv_msg_cacheinit(uint32_t queues);
void kiv_msg_cacheterm(void);
/* The thread-exit side: the vanishing thread's kept wake event, unless a
 * wait still uses it, and the handles of it that other threads keep. */
void kiv_msg_wakedrop(kiv_thrblk *block);

/* The calling thread's kept wake event, marked busy for one wait; null
 * when there is none to take (no cache, no thread block, the event in use
 * by an outer wait of the thread, or it cannot be made: reported). */
struct kiv_msgwake;
kiv_msgwake *kiv_msg_wakeget(kiv_msgcache *c, bool *failed);
void kiv_msg_wakeput(kiv_msgcache *c, kiv_msgwake *w);
HANDLE kiv_msg_wakehandle(const kiv_msgwake *w);
/* Sets the wake event of a listed waiter entry, through a kept handle when
 * there is one. 0, or -1 when the waiter's event is gone or its process is
 * found ended (checked unless seen running within kiv_msg_livecheck_ms).
 * The caller holds the queue's mutex, and marks the entry woken only after
 * this returned 0: a waker that ends in between leaves the mutex abandoned
 * and the entry unwoken, so that the next waker serves it. */
int kiv_msg_post(kiv_waiter *e);
/* How long after a check that found a process running a wake-up goes to
 * its threads without another check (KIV_MSG_LIVECHECK_MS; tests change
 * it). */
extern uint32_t kiv_msg_livecheck_ms;

/* ---- calls (call.cpp) ----------------------------------------------------- */

/* Process-local record of one call's hold on a queue. */
enum : uint32_t {
    KIV_MCALL_HMAP = 0x01,   /* header mapping opened */
    KIV_MCALL_HVIEW = 0x02,  /* header mapped */
    KIV_MCALL_LOCKED = 0x04, /* queue mutex held */
    KIV_MCALL_DMAP = 0x08,   /* data mapping opened */
    KIV_MCALL_DVIEW = 0x10,  /* data mapped */
    KIV_MCALL_MTXENT = 0x20, /* the queue mutex has an entry in this process's mutex table */
    KIV_MCALL_USE = 0x40,    /* a hold on the cache taken (cache may still be null) */
    KIV_MCALL_ENT = 0x80,    /* a reference of the cached entry ent */
    KIV_MCALL_DEAD = 0x100,  /* the cached entry is to go with its last reference */
    KIV_MCALL_WAKE = 0x200,  /* the thread's kept wake event taken for this call's wait */
};
/* The queue's header and data are the cached entry's when KIV_MCALL_ENT is
 * set, else this call's own mappings. */
struct kiv_msgcall {
    uint32_t flags;
    HANDLE hmap, dmap;
    kiv_msgq *q;
    uint8_t *data;
    kiv_msgview v;
    kiv_msgcache *cache;
    kiv_msgcent *ent;
    kiv_msgwake *wake;
    bool lockbusy; /* the queue lock stayed held by a live holder past the bound: the call fails with EAGAIN */
};

/* The details codes of the opening's exits, in the order they are met. */
struct kiv_msgopen_codes {
    int nomap, noview, nolock, removed, notready, nodata, nodataview;
};

/* Opens and maps the queue's header, locks its mutex, checks the removed
 * and ready flags and, with_data, opens and maps the data area. 0 with all
 * of it held, or the failing step's details code with nothing held. cached:
 * the mappings come from, and stay in, the process's queue cache when it
 * has one; otherwise the call maps them for itself. trying: the mutex is
 * taken only when free (codes.nolock when another holds it). */
int kiv_msg_open(int id, bool with_data, const kiv_msgopen_codes &codes, kiv_msgcall *c, bool cached = true,
                 bool trying = false);
/* Releases exactly what c holds: unlock, then the views and handles. */
void kiv_msg_close(kiv_msgcall *c);

/* The process id every record of this process carries. */
uint32_t kiv_msg_pid(void);

/* Stores e through err when the caller gave one. */
inline void kiv_msg_seterr(int *err, int e)
{
    if (err)
        *err = e;
}
