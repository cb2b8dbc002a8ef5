/*
 * Waiter entries and wake events: how a thread of any process waits to be
 * woken by another, on the request channels and on the message queues.
 *
 * What callers see: kiv_emu_inswaitprep fills an entry for the calling
 * thread and makes its wake event, named after the thread; kiv_emu_inswait
 * waits for it (or the interrupt event, or the end of the server's
 * process); kiv_emu_inspost, in any process, sets the event of a listed
 * entry by its name.
 *
 * How it works: the event's name carries the thread's process and thread
 * ids, so a waker needs nothing but the entry; a stale event of an earlier
 * wait of a thread with the same id is reset before the wait begins.
 *
 * Locking: the caller of inswaitprep and inspost holds the mutex of the
 * record the entry is listed in (a channel's, a queue's); the waits happen
 * outside it.
 */
#include "frame/chan_internal.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "kivwinntlib.h"

kiv_waiter *kiv_frame_chanentry(uint8_t *entries, uint32_t index)
{
    return entries ? kiv_waiter_at(entries, kiv_ins_arraycount(entries), index) : nullptr;
}

/* ---- wake events --------------------------------------------------------- */

static void kiv_ins_eventname(const kiv_waiter *e, char *name)
{
    kiv_emu_objname(KIV_OBJ_WAKE, KIV_SUB_EVENT, e->pid, e->tid, 0, 0, name);
}

int kiv_emu_inswaitprep(kiv_waiter *entry, uint32_t kind, uint32_t tag, uint32_t length)
{
    entry->flags = 0;
    entry->pid = entry->pid2 = kiv_ins_pid();
    entry->tid = entry->tid2 = GetCurrentThreadId();
    entry->kind = kind;
    entry->tag = tag;
    entry->length = length;
    char name[KIV_OBJNAME_MAX];
    kiv_ins_eventname(entry, name);
    SetLastError(0);
    HANDLE ev = kiv_sys.CreateEventA(kiv_base_secattrs(KIV_SEC_WAKE), FALSE, FALSE, name);
    DWORD e = GetLastError();
    /* Only a refused create is judged here: an event found under the name
     * is this thread's of an earlier wait, mostly, and every account may
     * set and reset a wake event anyway. */
    if (kiv_base_objtaken(&ev, e, name, KIV_KIND_EVENT, nullptr))
        return -1;
    if (!ev) {
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)entry->pid, "CreateEvent", (int)e, KIV_LOC_EVENT);
        return -1;
    }
    /* A handle of an earlier wait of a thread with this id may still hold
     * the event, set: this wait starts from a clear one. */
    if (e == ERROR_ALREADY_EXISTS)
        kiv_sys.ResetEvent(ev);
    entry->event = (uint32_t)(uintptr_t)ev;
    return 0;
}

int kiv_emu_inswait(kiv_waiter *entry)
{
    HANDLE ev = (HANDLE)(uintptr_t)entry->event;
    int r = kiv_ins_waitraw(ev, INFINITE);
    if (r != 1)
        kiv_sys.CloseHandle(ev);
    return r == KIV_RAW_SRVGONE ? -1 : r;
}

int kiv_emu_inspost(kiv_waiter *entry)
{
    char name[KIV_OBJNAME_MAX];
    kiv_ins_eventname(entry, name);
    HANDLE ev = kiv_sys.OpenEventA(KIV_OPEN_WAKE, FALSE, name);
    if (!ev)
        return -1;
    BOOL ok = kiv_sys.SetEvent(ev);
    kiv_sys.CloseHandle(ev);
    return ok ? 0 : -1;
}

HANDLE kiv_frame_chanserver(void)
{
    kiv_chanblk *cb = kiv_emu_chan;
    return cb && (cb->flags & KIV_CB_SERVER) ? cb->server : nullptr;
}

/* Waits for the wake event, the interrupt event and the end of the server's
 * process, at most ms; closes nothing (chan_internal.h). */
int kiv_ins_waitraw(HANDLE ev, DWORD ms)
{
    kiv_chanblk *cb = kiv_emu_chan;
    HANDLE h[3] = {ev};
    DWORD n = 1, at_interrupt = 0, at_server = 0;
    if (cb && cb->interrupt) {
        at_interrupt = n;
        h[n++] = cb->interrupt;
    }
    if (cb && (cb->flags & KIV_CB_SERVER)) {
        at_server = n;
        h[n++] = cb->server;
    }
    DWORD r = kiv_sys.WaitForMultipleObjects(n, h, FALSE, ms);
    if (r == WAIT_OBJECT_0)
        return 0;
    if (r == WAIT_TIMEOUT)
        return KIV_RAW_TIMEOUT;
    if (at_interrupt && r == WAIT_OBJECT_0 + at_interrupt) {
        InterlockedOr(reinterpret_cast<volatile LONG *>(&cb->flags), KIV_CB_INTERRUPTED);
        return 1;
    }
    if (at_server && r == WAIT_OBJECT_0 + at_server) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        return KIV_RAW_SRVGONE;
    }
    DWORD e = GetLastError();
    kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_ins_pid(), "WaitForMultipleObjects", (int)e, KIV_LOC_WAIT);
    return -1;
}

