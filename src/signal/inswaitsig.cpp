/*
 * The waiter wait that can be interrupted by a signal: kiv_emu_inswaitsig.
 *
 * What callers see (the message queues' blocking send and receive): the
 * thread sleeps on its waiter entry's wake event through the interruptible
 * wait, with its own blocked-signal set, until the event is set (0) or a
 * signal was taken and handled (1); -1 when the wait failed. Either way the
 * wake event is closed afterwards. The entry itself stays listed: taking it
 * out, and telling whether a wake arrived together with the signal, is the
 * caller's business under its table's mutex.
 *
 * Locking: none here; the caller has unlocked its table before it waits.
 */
#include <cstdint>

#include "frame/syscall.h"
#include "signal/signal.h"

int kiv_emu_inswaitsig(kiv_waiter *entry)
{
    HANDLE ev = (HANDLE)(uintptr_t)entry->event;
    int fired = 0;
    int r = kiv_emu_sig_wait(0, nullptr, &fired, 1, &ev);
    kiv_sys.CloseHandle(ev);
    if (r == 1)
        return 1;
    if (r == 0 && fired != 0)
        return 0;
    return -1;
}
