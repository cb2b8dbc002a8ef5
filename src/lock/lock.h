/*
 * Process-shared mutexes: what the rest of the library calls.
 *
 * A mutex is a kiv_mutex_t record (kivwinntlib.h) anywhere in memory, also in
 * a shared table; its first four words name a Windows mutex, so threads of
 * every process that lock the same record exclude each other. The exported
 * kiv_emu_mutex_* and kiv_emu_rw* calls return 0 or an errno value; the
 * wrappers below, for the library's own shared tables, return 0 or -1.
 */
#pragma once
#include <windows.h>
#include "base/shared.h"
#include "kivwinntlib.h"

/* The library's own tables: 0 on success, -1 on any failure. A lock of one
 * of the library's own locks (kiv_lock_ownset) waits at most the area's
 * bound: KIV_LOCK_TIMEDOUT past it (reported with the holder's pid, the
 * caller's call fails with EAGAIN), KIV_LOCK_STOPPED when the interrupt
 * event ended the wait. Other records wait as long as it takes. */
enum { KIV_LOCK_TIMEDOUT = -2, KIV_LOCK_STOPPED = -3 };
int kiv_emu_mtxinit(kiv_mutex_t *record);
int kiv_emu_mtxlock(kiv_mutex_t *record);
int kiv_emu_mtxunlock(kiv_mutex_t *record);
/* As kiv_emu_mtxlock, and *abandoned tells whether the previous owner ended
 * while holding it (1) or released it (0). After 1, what the mutex guards may
 * be half changed: the caller validates it before use. */
int kiv_lock_mtxlockab(kiv_mutex_t *record, int *abandoned);
/* As kiv_lock_mtxlockab without waiting: 0 taken, 1 held by another thread
 * (not taken), -1 failure. */
int kiv_lock_mtxtryab(kiv_mutex_t *record, int *abandoned);

/* Makes the library's own locks of the area known (by their name words:
 * the server has laid them out), with the area's wait bound and an event
 * that ends such waits early (null for none): from here on a take of one
 * writes the taker's pid into its holder word, and the library's own waits
 * for one are bounded. kiv_lock_ownclear forgets them again. */
void kiv_lock_ownset(kiv_garea_hdr *area, HANDLE interrupt);
void kiv_lock_ownclear(void);
/* The name of lock id (KIV_LOCKID_*) in messages and logs. */
const char *kiv_lock_ownname(uint32_t id);

/* The per-process mutex table: made at attach (its sweep registers with the
 * periodic call thread), released last at detach. */
int kiv_emu_mtxtblinit(kiv_garea_hdr *area, FILETIME *stamp);
void kiv_emu_mtxtblterm(void);

/* Finds the record's table entry or makes one, creating the named mutex (or
 * opening it when it exists); takes no use. 0 and *slot, or -1 (reported). */
int kiv_emu_mtxcreate(kiv_mutex_t *record, int *slot);
/* As kiv_emu_mtxcreate, but opens the mutex first and takes one use, which
 * keeps the entry alive until kiv_emu_mtxrelease. */
int kiv_emu_mtxopen(kiv_mutex_t *record, int *slot);
/* Frees the slot's entry and closes its handle, unless some thread uses it. */
void kiv_emu_mtxclose(int slot);
/* Frees the record's entry, if this process has one and no thread here
 * uses it; opens and creates nothing. For a record about to be unmapped or
 * overwritten: its entry would otherwise hold a slot until the sweep. */
void kiv_lock_mtxforget(const kiv_mutex_t *record);
/* Drops one use of the slot's entry; slot -1 is no slot. */
void kiv_emu_mtxrelease(int slot);
/* Periodic: closes the unused entries whose record changed or vanished. */
int kiv_emu_mtxsweep(void);
/* Called as a caller's mutex record is taken (kiv_emu_mutex_lock and its
 * relatives), before its entry is found or made: the attach points it at
 * the start of the periodic thread that runs the sweep above, which this
 * layer cannot see. Null: nothing is called. */
extern void (*kiv_lock_usehook)(void);

/* The header lock of queues and sets, with the same call names. */
#include "lock/hlock.h"
