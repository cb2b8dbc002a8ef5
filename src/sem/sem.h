/*
 * Semaphore sets: what the rest of the library calls. The exported
 * kiv_emu_semget, kiv_emu_semctl and kiv_emu_semop are declared in
 * kivwinntlib.h.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include "base/check.h"
#include "base/shared.h"

/* Attach step: the process's semaphore cache; registers the sweep with the
 * periodic call thread. 0, or -1 (message 9916) which fails the attach. */
int kiv_emu_seminit(kiv_garea_hdr *area, FILETIME *stamp);
/* Detach step: applies this process's undo adjustments to the sets that are
 * not removed, closes every cached set and frees the cache. */
void kiv_emu_semterm(void);

/*
 * The cache of open sets. Each returns with the cache lock released; a
 * successful create or open takes one reference on the entry, which the
 * caller gives back with kiv_emu_sem_semaphore_release once it no longer
 * uses the entry (after releasing the set lock: the lock lies in the
 * entry's view).
 */
/* Makes the storage and the Windows semaphores of a new set and caches them;
 * the caller holds the table lock. 0 and *slot, or -1 (the entry is gone),
 * or 1 when an object of the set's names exists already: a set of that id
 * that some process still holds (a client of an earlier server), whose id
 * the caller skips. */
/* flag is the semget flag: full mode keeps its low 9 bits as the mode. */
int kiv_emu_sem_semaphore_create(int key, int id, int nsems, int *slot, int flag = 0);
/* Finds the set in the cache or opens it by name. 0 and *slot, or -1. */
int kiv_emu_sem_semaphore_open(int id, int *slot);
/* Gives back one reference; the last one of a set marked removed closes
 * the entry (the caller must not touch it after), unless keep: a call that
 * goes on to open the set again. */
void kiv_emu_sem_semaphore_release(int slot, bool keep = false);
/* Closes the entry unless a call still uses it. 0. */
int kiv_emu_sem_semaphore_close(int slot);
/* Periodic: closes the unused entries of removed sets. 0. */
int kiv_emu_sem_semaphore_sweep(void);
/* Adds delta counts to a Windows semaphore, or takes -delta without
 * waiting (as many as it has). -1 when delta is 0, else 0. */
int kiv_emu_sem_adjust(HANDLE h, int delta);
/* The current count of member `member` of set id's Windows semaphores,
 * read without changing it: -1 when it cannot be read, -2 when the
 * semaphore does not exist. */
int64_t kiv_sem_count(int id, uint32_t member);

/* The set's rules (sem/check.cpp): a set's storage (size bytes) against
 * the limits; counts[i] is member i's Windows semaphore count (-1 unknown,
 * -2 missing), ncounts of them. */
void kiv_sem_setcheck(int id, const uint8_t *set, uint64_t size, uint64_t mapped, uint32_t semmsl, uint32_t semvmx,
                      const int64_t *counts, uint32_t ncounts, kiv_chk *c);

/* The server's housekeeping, once clients have ended: applies the undo
 * adjustments that ended processes left in full-mode sets that are not
 * removed, and frees their entries; area is the global area. alive() tells
 * whether a process still runs. Waits for no lock: *busy counts the sets
 * passed over because their lock was held, for the next pass. The number
 * of entries applied, or -1 without a semaphore table. own: the set table's
 * offset, entry count and limits as the caller laid them out, read instead
 * of the words in the area, which any process may rewrite. */
struct kiv_sem_ownlayout {
    uint32_t off_sem, semmni, semmsl, semvmx;
};
int kiv_sem_undoreap(kiv_garea_hdr *area, const kiv_sem_ownlayout &own, int (*alive)(uint32_t pid, void *ctx),
                     void *ctx, int *busy);

/* The figures of semctl's IPC_INFO (the limits) and SEM_INFO (the same,
 * with the sets in use and their semaphores in semusz and semaem), in
 * either mode of the server: semctl gives them in full mode only, kivemuctl
 * ipcs -l and -u in both (semopm is what this process's semop takes: 1 in
 * the default mode). Only sets this process may IPC_STAT are counted. The
 * highest slot in use (0 when none is), or -1 when this process has no
 * semaphore cache. The caller holds no lock. */
int kiv_sem_infoget(int cmd, kiv_seminfo *out);
