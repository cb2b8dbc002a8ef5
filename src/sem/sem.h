/*
 * Semaphore sets: what the rest of the library calls. The exported
 * kiv_emu_semget, kiv_emu_semctl and kiv_emu_semop are declared in
 * kivwinntlib.h.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include "frame/shared.h"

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
int kiv_emu_sem_semaphore_create(int key, int id, int nsems, int *slot);
/* Finds the set in the cache or opens it by name. 0 and *slot, or -1. */
int kiv_emu_sem_semaphore_open(int id, int *slot);
/* Gives back one reference. */
void kiv_emu_sem_semaphore_release(int slot);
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
int64_t kiv_emu_sem_count(int id, uint32_t member);

/*
 * Register (10) and release (20) requests of a set or a segment: the
 * request is built by the caller in buf (count and descriptors; the code
 * and the status word are written here), `length` bytes go to the server's
 * tag (srv_pid, srv_tid) and the
 * reply comes back into buf, which holds `cap` bytes. Each failure has an
 * exit of its own in the callers.
 */
enum : int {
    KIV_OBJREQ_ACCEPTED = 0,
    KIV_OBJREQ_UNSENT = 1,   /* the request could not be sent */
    KIV_OBJREQ_NOREPLY = 2,  /* no reply was received */
    KIV_OBJREQ_REFUSED = 3,  /* the reply is not code + 1, or its status is 20 */
};
int kiv_emu_sem_objrequest(uint32_t srv_pid, uint32_t srv_tid, uint32_t code, void *buf, uint32_t length,
                           uint32_t cap);

/* Seconds since 1970-01-01 UTC: sem_otime, sem_ctime, shm_atime. */
int64_t kiv_emu_sem_now(void);

/*
 * A shared update of the sets or segments is about to begin: raises the
 * in-flight count, or, when the process is being ended, releases the
 * shared mutexes the caller holds (inner first; either may be null) and
 * parks the thread for good, so that no update is left half done.
 */
void kiv_emu_sem_enter(kiv_mutex_t *inner, kiv_mutex_t *outer);

/*
 * A process-local record that exported calls use while library end may run
 * on another thread: calls reach it through kiv_emu_sem_use, and teardown
 * takes it off first and frees it only when no call that began before is
 * still inside; otherwise the record is left allocated, so a call that is
 * still running (a semop may wait for a long time) never touches freed
 * memory. The semaphore cache and the attach table of the segments live
 * this way.
 */
struct kiv_liverec {
    void *volatile rec;  /* null before set-up and after teardown */
    volatile LONG calls; /* exported calls between use and unuse */
};
/* A call begins: the record, or null. Every use is matched by one unuse. */
void *kiv_emu_sem_use(kiv_liverec *l);
void kiv_emu_sem_unuse(kiv_liverec *l);
/* Set-up publishes the record once it is complete. */
void kiv_emu_sem_publish(kiv_liverec *l, void *rec);
/* Teardown: takes the record off; calls that begin from now on see null. */
void *kiv_emu_sem_unhook(kiv_liverec *l);
/* Whether a call that began before the unhook is still inside. */
bool kiv_emu_sem_busy(kiv_liverec *l);
