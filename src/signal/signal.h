/*
 * Signals: what the rest of the library calls. The exported signal and
 * timer calls are declared in kivwinntlib.h.
 *
 * Signals are synchronous. Each attached process owns one named semaphore
 * per supported signal; a send raises the target's semaphore, and the
 * signal is taken when one of the target's threads reaches a delivery
 * point: a call of kiv_emu_sig_wait.
 */
#pragma once
#include <windows.h>
#include "base/shared.h"
#include "kivwinntlib.h"

/* Attach: the signal block and its seven semaphores. 0, or -1 (the attach
 * fails; what was made stays for kiv_emu_sigtblterm). */
int kiv_emu_sigtblinit(kiv_garea_hdr *area, FILETIME *stamp);
/* Detach: stops the interval timer, closes the semaphores, frees the block. */
void kiv_emu_sigtblterm(void);

/*
 * The interruptible wait, a delivery point. Waits for the caller's count
 * handles together with the semaphores of the signals that mask (null: the
 * calling thread's blocked-signal set) does not block; poll non-zero waits
 * not at all, zero without limit. Every pending unblocked signal is taken,
 * in table order, each count once, its handler run on this thread.
 *   1: at least one signal was taken and none unblocked is pending now;
 *      *fired is not written.
 *   0: no signal was taken; *fired is 0 when nothing fired (time-out, or
 *      nothing to wait for), else the position counted from 1 of the caller
 *      handle that fired in the combined list (signal handles first), and
 *      *which (when given) its position counted from 1 among the caller's
 *      handles.
 *  -1: the wait failed (also: more handles than one wait takes).
 */
int kiv_emu_sig_wait(int poll, const kiv_sigset_t *mask, int *fired, int count, HANDLE *handles,
                     int *which = nullptr);

/* Whether a signal may be pending for this process: false only while its
 * pending word says that every post made has been taken. A caller that
 * finds false may leave out a look at the signals that would find nothing;
 * a post that comes afterwards is taken by the next wait on the signal
 * semaphores (its word goes up before its semaphore does). */
bool kiv_emu_sig_maypend(void);

/* What a blocking wait of a queue or a set returns, besides 0 and 1, when
 * the server's process ended first: nobody is left to wake it. */
enum { KIV_SIGWAIT_SRVGONE = 2 };

/* A waiter entry's wait (the message queues' blocking waits): waits without
 * limit for the entry's wake event (or, given, ev instead, which stays open)
 * and the server's end through kiv_emu_sig_wait with the thread's own set,
 * then closes the entry's event. 0 the event was set, 1 a signal was taken,
 * KIV_SIGWAIT_SRVGONE the server ended, -1 the wait failed. A wake that
 * came before the server's end counts. */
int kiv_emu_inswaitsig(kiv_waiter *entry, HANDLE ev = nullptr);

/* Posts signal signo to process pid by its pending word and its signal
 * semaphore (deliver.cpp), as kill does:
 * 0, KIV_EINVAL for a number the library does not carry, KIV_ESRCH when pid
 * has no semaphore for it (no library attached), KIV_EPERM when pid runs
 * under another account and the caller is neither that account, the
 * server's, SYSTEM nor an administrator. Needs no server and no
 * attach: the server sends SIGCHLD and kivemuctl its kill through it. */
int kiv_sig_post(uint32_t pid, int signo);
