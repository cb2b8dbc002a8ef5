/*
 * The interruptible wait, kiv_emu_sig_wait: the one delivery point of
 * signals.
 *
 * What callers see: the wait blocks (or, polled, only looks) until one of
 * the caller's handles fires or a signal that the mask leaves unblocked is
 * pending. A signal that is taken has its handler run on this thread, and
 * before the wait returns every further pending unblocked count is taken and
 * handled too, in table order, each count once. A caller handle counts only
 * when no unblocked signal is pending at the same moment.
 *
 * How it works: the wait list is rebuilt on every call, the semaphores of
 * the unblocked signals in table order first, then the caller's handles, so
 * that the lowest position wins among objects signalled together. Taking a
 * semaphore count is taking one delivery; an ignored signal's count is
 * discarded and the wait goes on (so is SIGCHLD's without a handler). When
 * every handler that ran was installed with SA_RESTART, a wait with handles
 * or a poll is made again instead of reporting the signal, so the call it
 * serves goes on as if none had come. After the first delivery the signal
 * semaphores alone are polled until none is left. Every count taken takes
 * one post off the process's pending word (deliver.cpp); a poll of the
 * signals alone while the word is 0 returns at once without a wait.
 *
 * Locking: none. The records are read without a lock: a handler that
 * kiv_emu_sigaction installs on another thread is seen by the next wait (a
 * wait running at that moment may run the old or the new one). The mask is
 * the caller's, or the calling thread's own set, which only that thread
 * writes.
 */
#include <cstdint>

#include "diag/diag.h"
#include "base/syscall.h"
#include "signal/internal.h"
#include "signal/signal.h"

/* Runs the record's handler, if it has one. The handler is read once: the
 * value another thread stores meanwhile is never half seen. The value for
 * "ignore" is not a function and is never called, whichever order another
 * thread's kiv_emu_sigaction wrote the flag and the handler in. */
static void kiv_sig_deliver(kiv_sigrec *r)
{
    kiv_sighandler_t h = r->handler;
    if ((r->flags & KIV_SR_IGNORED) || h == KIV_SIGH_IGNORE || h == KIV_SIGH_DEFAULT)
        return;
    kiv_emu_trace("signal-exit call     adr:%08x\n", (unsigned)r->signo);
    h(r->signo);
    kiv_emu_trace("signal-exit callback adr:%08x\n", (unsigned)(uintptr_t)h);
}

/* Ignored: marked so, or SIGCHLD without a handler, whose default action
 * on UNIX is to discard it (a parent that never asked for SIGCHLD is not
 * interrupted by its children's ends). */
static bool kiv_sig_ignored(const kiv_sigrec *r)
{
    return (r->flags & KIV_SR_IGNORED) || r->handler == KIV_SIGH_IGNORE ||
           (r->signo == KIV_SIGCHLD && r->handler == KIV_SIGH_DEFAULT);
}

/* One semaphore count taken: one post off the pending word. */
static void kiv_sig_took(kiv_sigblk *sb)
{
    if (sb && sb->pend)
        kiv_sig_pendtake(sb->pend);
}

/* The position a wait result names, or -1 for a failure. An abandoned
 * mutex among the caller's handles counts as fired: the wait made this
 * thread its owner either way. */
static int kiv_sig_position(DWORD r, DWORD total)
{
    if (r < WAIT_OBJECT_0 + total)
        return (int)(r - WAIT_OBJECT_0);
    if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + total)
        return (int)(r - WAIT_ABANDONED_0);
    return -1;
}

bool kiv_emu_sig_maypend(void)
{
    kiv_sigblk *sb = kiv_signal_blk;
    return !(sb && sb->pend && sb->pend->posts <= 0);
}

int kiv_emu_sig_wait(int poll, const kiv_sigset_t *mask, int *fired, int count, HANDLE *handles, int *which)
{
    kiv_sigblk *sb = kiv_signal_blk;
    HANDLE list[MAXIMUM_WAIT_OBJECTS];
    kiv_sigrec *recs[KIV_SIG_COUNT];
    uint32_t m[4];
    DWORD s = 0, total, timeout = poll ? 0 : INFINITE;
    kiv_sigrec *taken;
    int pos;

    if (mask) {
        for (int k = 0; k < 4; k++)
            m[k] = mask->words[k];
    } else {
        /* A thread without a block gets one now; one that cannot be made
         * leaves the wait without a mask to honour, which fails it. */
        const uint32_t *own = kiv_sig_thrmask();
        if (!own)
            return -1;
        for (int k = 0; k < 4; k++)
            m[k] = own[k];
    }
    if (count < 0 || (count > 0 && !handles))
        return -1;

    for (int i = 0; sb && i < KIV_SIG_COUNT; i++) {
        kiv_sigrec *r = &sb->rec[i];
        if (!(r->flags & KIV_SR_OPEN) || r->signo == 0)
            continue;
        bool unblocked = true;
        for (int k = 0; k < 4; k++)
            if ((r->bits[k] & m[k]) != sb->empty[k])
                unblocked = false;
        if (unblocked) {
            recs[s] = r;
            list[s++] = r->sem;
        }
    }
    if (s + (DWORD)count > MAXIMUM_WAIT_OBJECTS)
        return -1;
    /* A poll of the signals alone with nothing posted: no count can be
     * there, so there is nothing to wait for (the word goes up before a
     * semaphore does). */
    if (poll && count == 0 && !kiv_emu_sig_maypend()) {
        *fired = 0;
        return 0;
    }
    for (int i = 0; i < count; i++)
        list[s + i] = handles[i];
    total = s + (DWORD)count;

    if (total == 0) {
        *fired = 0;
        return 0;
    }

    for (;;) {
        for (;;) {
            DWORD r = kiv_sys.WaitForMultipleObjects(total, list, FALSE, timeout);
            if (r == WAIT_TIMEOUT) {
                *fired = 0;
                return 0;
            }
            pos = kiv_sig_position(r, total);
            if (pos < 0)
                return -1;
            if ((DWORD)pos >= s) {
                *fired = pos + 1;
                if (which)
                    *which = pos - (int)s + 1;
                return 0;
            }
            taken = recs[pos];
            kiv_sig_took(sb);
            if (!kiv_sig_ignored(taken))
                break;
        }

        /* A call whose every handler was installed with SA_RESTART goes on
         * as if no signal had come: the wait is made again. sigsuspend (no
         * handles, no poll) returns after a handler whatever its flags. */
        bool restart = true;
        for (;;) {
            if (!(taken->action_flags & KIV_SA_RESTART) || taken->handler == KIV_SIGH_DEFAULT)
                restart = false;
            kiv_sig_deliver(taken);
            DWORD r = kiv_sys.WaitForMultipleObjects(s, list, FALSE, 0);
            if (r == WAIT_TIMEOUT)
                break;
            pos = kiv_sig_position(r, s);
            if (pos < 0)
                return -1;
            taken = recs[pos];
            kiv_sig_took(sb);
        }
        if (!restart || (!poll && count == 0))
            return 1;
    }
}
