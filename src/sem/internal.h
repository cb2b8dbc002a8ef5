/*
 * Semaphore sets inside: the process's cache of open sets and the helpers
 * that semget, semctl and semop share.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include "base/shared.h"
#include "ipc/ipc.h"
#include "sem/sem.h"

/* Cache flag bits. */
enum : uint32_t {
    KIV_SC_LOCK = 0x1,   /* cache lock initialised */
    KIV_SC_BUFFER = 0x2, /* request buffer allocated */
    KIV_SC_SWEEP = 0x4,  /* the sweep is registered with the periodic call thread */
};
/* Cache entry flag bits. */
enum : uint32_t {
    KIV_SCE_MAPPING = 0x1, /* mapping handle open */
    KIV_SCE_VIEW = 0x2,    /* view mapped */
    KIV_SCE_FULL = 0x4,    /* the view holds the full mode's waiter and undo tables (made or checked so) */
};
/* Member flag bits. */
enum : uint32_t {
    KIV_SCM_HANDLE = 0x1, /* Windows semaphore handle open */
};

/* One member of a cached set: its Windows semaphore and this process's
 * undo adjustment (applied at kiv_emu_semterm, lost when the set is removed).
 * undo changes only through interlocked operations: a take records its
 * adjustment without the set lock. */
struct kiv_semmember {
    uint32_t flags;
    HANDLE handle;
    volatile int32_t undo;
};

/* A set this process has open, on the process heap. Guarded by the cache
 * lock, except the members' undo words, which change interlocked. */
struct kiv_semcent {
    uint32_t flags;           /* KIV_SCE_* */
    int32_t refs;             /* calls now using the entry; close leaves it while above 0 */
    int32_t id;               /* set id */
    uint32_t nslots;          /* member slots: nsems when this process made the set, semmsl when it opened it */
    HANDLE mapping;
    kiv_semset *view;         /* the set storage in this process */
    uint32_t nsems;           /* members, copied when the entry was made: every loop and range test uses it */
    volatile LONG undo_slot;  /* full mode: 1 + this process's entry of the set's undo table, 0 none yet */
    kiv_semmember member[1];  /* nslots of them */
};

/* The semaphore cache, one per process, made at attach. */
struct kiv_semcache {
    uint32_t flags;           /* KIV_SC_* */
    CRITICAL_SECTION lock;    /* the cache lock: slots, used, entries' refs */
    kiv_semtbl *table;
    uint32_t srv_pid;         /* the server's tag for requests */
    uint32_t srv_tid;
    uint8_t *reqbuf;          /* every request of the sets is built here */
    uint32_t reqsize;         /* kiv_setreq_bufsize(semmsl) */
    uint32_t semmsl;          /* copies of the table's limits, taken at attach */
    uint32_t semvmx;
    uint32_t nslots;          /* the table's set-slot count (semmni) */
    uint32_t used;            /* slots in use */
    kiv_semcent *slots[1];    /* nslots of them */
};

/* The cache, from attach to detach (rec is null otherwise). Exported
 * calls reach it through kiv_sem_use. */
extern kiv_liverec kiv_sem_live;
inline kiv_semcache *kiv_sem_cache(void) { return static_cast<kiv_semcache *>(kiv_sem_live.rec); }

/* An exported call begins: the cache, or null when there is none. Every
 * kiv_sem_use is matched by one kiv_sem_unuse. */
inline kiv_semcache *kiv_sem_use(void) { return static_cast<kiv_semcache *>(kiv_ipc_use(&kiv_sem_live)); }
inline void kiv_sem_unuse(void) { kiv_ipc_unuse(&kiv_sem_live); }

/* The entry in slot, or null. Caller holds a reference on it. */
kiv_semcent *kiv_sem_entry(kiv_semcache *c, int slot);
/* Member i's record in the set storage, or null when i is not below the
 * entry's nsems or the member's handle is not open. */
kiv_semrec *kiv_sem_record(kiv_semcent *e, int i);

/* The cached entry of set id with one more reference, opening nothing and
 * reporting nothing: 0 and *slot, or -1 when this process has no entry for
 * the set. */
int kiv_sem_lookup(int id, int *slot);

/*
 * semval and semncnt of a member change only through these interlocked
 * operations, whoever holds the set lock: a take lowers semval and moves
 * semncnt without it, so a plain read-modify-write under the lock could
 * lose the take's change. Each word moves by the amount its writer really
 * applied, so the difference between semval and the Windows semaphore's
 * count is exactly the takes that have their count and have not yet
 * lowered semval.
 */
inline void kiv_sem_add16(uint16_t *word, int delta)
{
    auto *w = reinterpret_cast<volatile SHORT *>(word);
    SHORT seen = *w;
    for (;;) {
        SHORT was = InterlockedCompareExchange16(w, (SHORT)(uint16_t)((uint16_t)seen + delta), seen);
        if (was == seen)
            return;
        seen = was;
    }
}

/* Adjusts a Windows semaphore like kiv_emu_sem_adjust and reports in
 * *applied how many counts were really added (> 0) or taken (< 0), so that
 * semval can follow the count exactly. */
int kiv_sem_adjust(HANDLE h, int delta, int *applied);

/* Moves a member's Windows semaphore and its semval by delta together, so
 * that semval never drops below the count, even for a moment: a rise goes
 * to semval first and a fall to the count first (a take lowers semval only
 * after it has taken its count, and without the lock). semval ends up
 * moved by what the Windows semaphore really took. The counts applied, as
 * kiv_sem_adjust reports them. fault: a fault point hit between the two
 * changes (0 for none). */
int kiv_sem_move(HANDLE h, uint16_t *semval, int delta, int fault = 0);

/* ---- full mode ------------------------------------------------------------ */

/* The bit of member num in a waiter entry's member mask. */
inline uint32_t kiv_sem_bit(uint32_t num) { return 1u << (num & 31); }
/* The waiter table of a set made in full mode, or null (a spec-mode set). */
kiv_semwaittbl *kiv_sem_waittbl(kiv_semcent *e);
/* Entry i of the table, or null when i is not below its count. */
kiv_waiter *kiv_sem_waitent(kiv_semwaittbl *t, uint32_t i);
/* Wakes every sleeper of the set whose operations name a member in mask;
 * nothing for a spec-mode set. Caller holds the set lock and the in-flight
 * count. */
void kiv_sem_wake(kiv_semcent *e, uint32_t mask);
/* Locks the set, wakes the sleepers of mask, unlocks: for a take that
 * lowered a value without the lock while threads wait for zero. Caller
 * holds a reference on the entry and neither lock. */
void kiv_sem_wakelocked(kiv_semcache *c, kiv_semcent *e, uint32_t mask);
/* Where a SEM_UNDO operation on member num records its adjustment: this
 * process's word of the set's undo table in full mode (its entry taken on
 * first use), else (the default mode, or the table full) the member's word in the
 * cache entry. Needs no lock. */
volatile LONG *kiv_sem_undoword(kiv_semcent *e, int num);
/* Applies one undo adjustment to member i's Windows semaphore and semval,
 * taking it out of *word with one interlocked exchange (a take on another
 * thread adds to it without the set lock), and wakes the set's sleepers. A
 * rise is cut at semvmx, which the Windows semaphore could not pass
 * anyway; a fall takes only the counts that are there (a waiter that took
 * one already lowers semval itself). Caller holds the set lock and the
 * in-flight count. */
void kiv_sem_applyundo(kiv_semcent *e, int i, volatile LONG *word, uint32_t semvmx);
/* Library end in full mode: applies this process's entry of the set's undo
 * table and frees it. Caller holds the set lock and the in-flight count. */
void kiv_sem_undoshared(kiv_semcache *c, kiv_semcent *e);
/* Full-mode semop of everything but a single take of one or a single post:
 * up to semopm operations applied all at once or not at all. Caller holds
 * no lock; sops holds nsops (1 .. semopm) operations. 0 or the errno value,
 * with *details naming the exit. */
int kiv_sem_multi(kiv_semcache *c, int semid, const kiv_sembuf *sops, int nsops, int *details);

/* Locks the set lock of a cached set. When its previous holder ended
 * holding it and the set breaks its rules, the set is marked removed and
 * every waiter woken (as IPC_RMID does, without telling the server or the
 * key table), so that the caller finds it removed. 0 with the lock held,
 * -1 without (KIV_LOCK_HTIMEDOUT when a live holder kept it past the
 * bound: the call fails with EAGAIN); with trylock, 1 (not held) when
 * another thread holds it. */
int kiv_sem_lockset(kiv_semcache *c, kiv_semcent *ent, bool trylock = false);
/* Marks the set removed and raises every member to semvmx, so that every
 * thread waiting in semop, in every process, wakes and finds the mark.
 * Caller holds the set lock and the in-flight count. */
void kiv_sem_wakeall(kiv_semcache *c, kiv_semcent *ent);
