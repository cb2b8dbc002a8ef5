/*
 * The waiter wait that can be interrupted by a signal: kiv_emu_inswaitsig.
 *
 * What callers see (the message queues' blocking send and receive): the
 * thread sleeps on its waiter entry's wake event through the interruptible
 * wait, with its own blocked-signal set, until the event is set (0), a
 * signal was taken and handled (1) or the server's process ended
 * (KIV_SIGWAIT_SRVGONE: nobody could ever set the event); -1 when the wait
 * failed. Either way the entry's wake event is closed afterwards; a kept
 * event passed by the caller stays open. The entry itself stays listed: taking it
 * out, and telling whether a wake arrived together with the signal, is the
 * caller's business under its table's mutex.
 *
 * Locking: none here; the caller has unlocked its table before it waits.
 */
#include <cstdint>

#include "frame/channel.h"
#include "base/syscall.h"
#include "signal/signal.h"

int kiv_emu_inswaitsig(kiv_waiter *entry, HANDLE kept)
{
    HANDLE h[2] = {kept ? kept : (HANDLE)(uintptr_t)entry->event, kiv_frame_chanserver()};
    int fired = 0, which = 0;
    /* The wake event first: one set together with the server's end wins. */
    int r = kiv_emu_sig_wait(0, nullptr, &fired, h[1] ? 2 : 1, h, &which);
    if (!kept)
        kiv_sys.CloseHandle(h[0]);
    if (r == 1)
        return 1;
    if (r == 0 && which == 1)
        return 0;
    if (r == 0 && which == 2)
        return KIV_SIGWAIT_SRVGONE;
    return -1;
}
