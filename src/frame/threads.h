/*
 * Thread blocks: one per thread that runs library code, reached through one
 * TLS slot; all of a process's blocks also sit in the thread table's list so
 * that the waiter entries of a thread that vanishes (or is still waiting when
 * the library detaches) can be taken out of the shared wait lists.
 *
 * Made at thread attach (kiv_emu_thrinit for the loading thread), freed at
 * thread detach or, for threads that ended without that notice, by
 * kiv_emu_thrterm. Threads that existed before the library was loaded get no
 * attach notice: kiv_frame_thrblock makes their block on first use.
 */
#pragma once
#include <windows.h>
#include <cstdint>

/* What a thread is waiting in, as its block's wait_kind records it. */
enum : uint32_t {
    KIV_WAIT_NONE = 0,
    KIV_WAIT_MSGRCV = 10,    /* kiv_emu_msgrcv: queue, waiter entries, index */
    KIV_WAIT_MSGSND = 11,    /* kiv_emu_msgsnd: queue, waiter entries, index */
    KIV_WAIT_CHANRECV = 20,  /* receive on a channel: channel, entries, index, selector */
    KIV_WAIT_CHANSEND = 21,  /* send on a channel: channel, entries, index */
};

/* One thread's block, on the process heap, zero-filled when made. Written
 * only by its own thread, except by kiv_emu_thrterm once the others are gone. */
struct kiv_thrblk {
    kiv_thrblk *next;          /* made earlier; guarded by the table's lock */
    kiv_thrblk *prev;          /* made later, null for the head; guarded by the table's lock */
    uint32_t sigblocked[4];    /* blocked-signal set; all clear in a new block */
    uint32_t wait_kind;        /* KIV_WAIT_* */
    uint32_t waiter_index;     /* the thread's waiter entry */
    uint8_t *waiter_entries;   /* base of that entry's counted array (kiv_waiter_at) */
    void *queue;               /* queue header in this process's view, kinds 10 and 11 */
    void *channel;             /* channel record, kinds 20 and 21 */
    uint32_t selector;         /* 1 or 2 for kind 20, otherwise 0 */
};

/* Thread table flag bits. */
enum : uint32_t {
    KIV_TT_TLS = 0x1,   /* TLS slot allocated */
    KIV_TT_LOCK = 0x2,  /* lock initialised */
};

struct kiv_thrtbl {
    uint32_t flags;
    DWORD tls_index;
    kiv_thrblk *head;          /* the most recently made block */
    CRITICAL_SECTION lock;     /* guards the list */
};

extern kiv_thrtbl *kiv_frame_thr;

/* Attach: the table, the slot and the calling thread's block. 0 or -1. */
int kiv_emu_thrinit(void);
/* Detach: the calling thread's block, then every block still listed (handed
 * to the wait clean-ups first), the slot and the table. */
void kiv_emu_thrterm(void);
/* Thread-attach notice: makes the calling thread's block unless it has one. */
int kiv_emu_thrattach(void);
/* Thread-detach notice: runs the wait clean-ups on the block and frees it. */
void kiv_emu_thrdetach(void);
/* The calling thread's block, or null (no table, or no block yet). Leaves
 * the thread's last-error value as it was. */
kiv_thrblk *kiv_emu_thrself(void);
/* The calling thread's block, made now when the thread has none (a thread
 * that existed before the library was loaded); null only when there is no
 * thread table or the block cannot be made (reported as kiv_emu_thrattach
 * reports it). */
kiv_thrblk *kiv_frame_thrblock(void);

/* Clears what a wait recorded, as soon as the wait has returned. The
 * channel pointer is left as it was: only the kind says whether it counts. */
inline void kiv_frame_thrwaitclear(kiv_thrblk *b)
{
    b->wait_kind = KIV_WAIT_NONE;
    b->waiter_index = 0;
    b->waiter_entries = nullptr;
    b->queue = nullptr;
    b->selector = 0;
}

/*
 * Wait clean-ups of a vanishing thread. The area that records a kind of wait
 * registers its clean-up here (the channel kiv_emu_insthrexit, the queues
 * kiv_emu_msgthrexit); thread detach and kiv_emu_thrterm call every one that
 * is registered, in slot order, with the unlinked block. A clean-up returns
 * at once for a block whose wait is not of its kinds; it takes the shared
 * table's mutex itself. In kiv_emu_thrterm it runs with the thread table's
 * lock held.
 */
enum : uint32_t {
    KIV_THREXIT_CHANNEL = 0,
    KIV_THREXIT_QUEUE = 1,
    KIV_THREXIT_SLOTS = 2,
};
using kiv_threxit_fn = void (*)(kiv_thrblk *block);
/* Registers fn in the slot (null takes it out); any time, any thread. */
void kiv_frame_threxitset(uint32_t slot, kiv_threxit_fn fn);
