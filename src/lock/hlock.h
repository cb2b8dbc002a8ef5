/*
 * The header lock (kiv_hlock, base/shared.h): the lock of a queue header
 * and of a set record. Taken and given back without a kernel call while no
 * other thread wants it; a holder that ended leaves it abandoned, as a
 * Windows mutex does. Not re-entrant: a thread that holds it and takes it
 * again gets a failure, never a deadlock.
 *
 * The names follow the mutex calls of lock.h (overloads), so that callers
 * lock a header the way they lock a table.
 */
#pragma once
#include <windows.h>
#include "base/shared.h"

/* Lays the record out free, its sleep event named by ident (kiv_hlock_ident). 0. */
int kiv_lock_hinit(kiv_hlock *l, uint32_t ident);
/* Takes the lock: 0 taken (*abandoned 1 when the previous holder ended
 * while holding it, so that what it guards may be half changed); 1 held by
 * a live thread (wait false); KIV_LOCK_HTIMEDOUT a live thread held it for
 * longer than the area's `lockwait` bound (wait true; message 9917 names
 * the lock and the holder's pid); -1 failure (the caller holds it already,
 * or the sleep event cannot be had). */
enum { KIV_LOCK_HTIMEDOUT = -2 };
int kiv_lock_htake(kiv_hlock *l, int *abandoned, bool wait);
/* Gives it back: 0, or -1 when the calling thread does not hold it. */
int kiv_lock_hrelease(kiv_hlock *l);
/* Whether the thread and process the record names as holder still run.
 * For tools and tests; a taker asks it itself. */
bool kiv_lock_hholderlives(const kiv_hlock *l);
/* This process's start time folded to one word, as holder_stamp holds it. */
uint32_t kiv_lock_hstamp(void);
/* What this process's takes did: sleeps on the event, and slices that
 * ended with the lock free and no wake-up given, which a release always
 * gives unless its process ended between freeing and waking (a lost
 * wake-up, recovered one slice late). */
struct kiv_lock_hcounts {
    volatile LONG sleeps;
    volatile LONG missed;
};
extern kiv_lock_hcounts kiv_lock_hstats;
/* Detach: closes the cached sleep events. */
void kiv_lock_hterm(void);

/* The mutex calls' shapes (lock.h), for the header lock. */
int kiv_emu_mtxlock(kiv_hlock *l);
int kiv_emu_mtxunlock(kiv_hlock *l);
int kiv_lock_mtxlockab(kiv_hlock *l, int *abandoned);
int kiv_lock_mtxtryab(kiv_hlock *l, int *abandoned);
/* A header lock keeps nothing in the process for its record. */
inline void kiv_lock_mtxforget(const kiv_hlock *) {}
