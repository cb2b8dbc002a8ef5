/*
 * Periodic call thread.
 *
 * What callers see: kiv_emu_caladd and kiv_emu_caldel register and remove up
 * to three housekeeping functions; the thread calls the registered ones in
 * slot order, the first pass as soon as it starts, each later pass one period
 * after the previous pass ended (period 0: back to back). The exported
 * kiv_emu_calthrwait waits until the thread has started.
 *
 * Attach makes the table without the thread (kiv_emu_calprep): the thread
 * comes with the first call that keeps something a sweep lets go of
 * (kiv_emu_calstart: a queue kept in the queue cache, a set opened into the
 * set cache, a caller's mutex record taken), so that a process that
 * attaches and makes no such call has the exit watcher as its only library
 * thread. Until then the sweeps would find nothing of theirs.
 *
 * How it works: the thread gets the table as its argument (the global pointer
 * is cleared at teardown, the thread may outlive that moment) and records in
 * `run` where it is. Teardown marks the table stopping, sets the stop event
 * and waits, at most KIV_CAL_STOPWAIT_MS, until the thread has left its loop
 * (`run` is DONE) or has ended (its handle is signalled). Both are watched:
 * under the loader lock (FreeLibrary) a thread that returns cannot finish
 * ending, so its handle stays unsignalled; at process exit the system has
 * already ended the thread, perhaps inside a pass, so its handle is signalled
 * at once. When the wait runs out:
 *  - the thread never began: it was made during a load that is now failing,
 *    and the loader lock keeps it from starting. It is marked cancelled (so
 *    it returns at once should it ever run) and ended, so that it does not
 *    start inside a library that is being unloaded;
 *  - a pass is stuck in a callback: the table, its lock and its events are
 *    handed to the thread, which frees them when it leaves its loop, and
 *    teardown goes on rather than hang the detach for ever.
 * Either way neither the table nor its handles are released under a thread
 * that may still use them.
 *
 * Locking: the table's lock guards the slots and the count and is held
 * across a whole pass, so kiv_emu_caladd and kiv_emu_caldel wait for a
 * running pass and a function is never removed while it runs. Before the
 * thread exists it also guards its making (KIV_CT_THREAD, KIV_CT_NOSTART). The called
 * functions take their own locks inside it. `run`, `stopping` and `in_pass`
 * are single words read without the lock.
 */
#include "frame/caltable.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "base/consts.h"
#include "kivwinntlib.h"

kiv_caltbl *kiv_frame_cal;

static DWORD WINAPI kiv_emu_calthread(LPVOID arg);

/* Frees the table with what its flags say was made, except the thread. */
static void kiv_cal_release(kiv_caltbl *ct)
{
    if (ct->flags & KIV_CT_LOCK)
        DeleteCriticalSection(&ct->lock);
    ct->flags &= ~KIV_CT_LOCK;
    if (ct->flags & KIV_CT_STARTEVT)
        kiv_sys.CloseHandle(ct->started_event);
    ct->flags &= ~KIV_CT_STARTEVT;
    if (ct->flags & KIV_CT_STOPEVT)
        kiv_sys.CloseHandle(ct->stop_event);
    ct->flags &= ~KIV_CT_STOPEVT;
    kiv_sys.HeapFree(GetProcessHeap(), 0, ct);
}

/* The header gives seconds. A value whose milliseconds do not fit a wait is
 * held just below INFINITE rather than wrapping to some short period. */
static uint32_t kiv_cal_period(const kiv_garea_hdr *area)
{
    uint64_t ms = (uint64_t)area->period * 1000u;
    return ms < INFINITE ? (uint32_t)ms : INFINITE - 1;
}

/* An unnamed manual-reset event, not signalled; message 9910 with the
 * location when it cannot be made. */
static HANDLE kiv_cal_event(int location)
{
    HANDLE h = kiv_sys.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!h) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)GetCurrentProcessId(), "CreateEvent", (int)e, location);
    }
    return h;
}

/* The table and its events, without the thread. */
static int kiv_cal_make(kiv_garea_hdr *area)
{
    kiv_caltbl *ct = static_cast<kiv_caltbl *>(
        kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(kiv_caltbl)));
    if (!ct) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)GetCurrentProcessId(), "HeapAlloc", (int)e, 74);
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        return -1;
    }
    kiv_frame_cal = ct;
    /* The lock is made first (it cannot fail), so that a table left by a
     * failed step still has a lock for kiv_emu_caladd and kiv_emu_caldel. */
    InitializeCriticalSection(&ct->lock);
    ct->flags |= KIV_CT_LOCK;
    ct->period = kiv_cal_period(area);
    ct->capacity = KIV_CAL_SLOTS;

    ct->stop_event = kiv_cal_event(84);
    if (!ct->stop_event)
        return -1;
    ct->flags |= KIV_CT_STOPEVT;

    ct->started_event = kiv_cal_event(92);
    if (!ct->started_event)
        return -1;
    ct->flags |= KIV_CT_STARTEVT;
    return 0;
}

/* Makes the thread. The caller makes sure that nobody else does at the same
 * time (set-up, or the table's lock). */
static int kiv_cal_spawn(kiv_caltbl *ct)
{
    ct->thread = kiv_sys.CreateThread(nullptr, KIV_THREAD_STACK, kiv_emu_calthread, ct,
                                      STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!ct->thread) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)GetCurrentProcessId(), "CreateThread", (int)e, 102);
        return -1;
    }
    ct->flags |= KIV_CT_THREAD;
    return 0;
}

int kiv_emu_calinit(kiv_garea_hdr *area, FILETIME *)
{
    if (kiv_cal_make(area) != 0)
        return -1;
    return kiv_cal_spawn(kiv_frame_cal);
}

int kiv_emu_calprep(kiv_garea_hdr *area, FILETIME *)
{
    return kiv_cal_make(area);
}

void kiv_emu_calstart(void)
{
    kiv_caltbl *ct = kiv_frame_cal;
    /* Read without the lock first: once the thread is there, every later
     * call passes here with one load. */
    if (!ct || (ct->flags & (KIV_CT_THREAD | KIV_CT_NOSTART)) || !(ct->flags & KIV_CT_STARTEVT))
        return;
    /* No pass runs yet, so the lock is free but for another start. */
    EnterCriticalSection(&ct->lock);
    if (!(ct->flags & (KIV_CT_THREAD | KIV_CT_NOSTART)))
        kiv_cal_spawn(ct);
    LeaveCriticalSection(&ct->lock);
}

static DWORD WINAPI kiv_emu_calthread(LPVOID arg)
{
    kiv_caltbl *ct = static_cast<kiv_caltbl *>(arg);
    if (InterlockedCompareExchange(&ct->run, KIV_CAL_RUNNING, KIV_CAL_NEW) != KIV_CAL_NEW)
        return (DWORD)-1; /* cancelled before it began: the table is not ours to touch */
    kiv_sys.SetEvent(ct->started_event);

    DWORD result = 0;
    for (;;) {
        if (ct->stopping) {
            result = (DWORD)-1;
            break;
        }
        EnterCriticalSection(&ct->lock);
        ct->in_pass = 1;
        for (uint32_t i = 0; i < KIV_CAL_SLOTS; i++)
            if (kiv_calfn fn = ct->slots[i])
                fn();
        ct->in_pass = 0;
        LeaveCriticalSection(&ct->lock);
        if (kiv_sys.WaitForSingleObject(ct->stop_event, ct->period) != WAIT_TIMEOUT)
            break;
    }
    /* The last touch of the table, unless teardown gave up waiting and left
     * the release to us. */
    if (InterlockedExchange(&ct->run, KIV_CAL_DONE) == KIV_CAL_ABANDONED)
        kiv_cal_release(ct);
    return result;
}

/* true once the thread has ended or left its loop, false when `bound` ms
 * passed first. */
static bool kiv_cal_wait_gone(kiv_caltbl *ct, HANDLE th, DWORD bound)
{
    ULONGLONG start = GetTickCount64();
    for (;;) {
        if (ct->run == KIV_CAL_DONE)
            return true;
        DWORD r = kiv_sys.WaitForSingleObject(th, 10);
        if (r == WAIT_OBJECT_0)
            return true;
        if (r == WAIT_FAILED)
            Sleep(10); /* the handle is no help: watch `run` alone */
        if (GetTickCount64() - start >= bound)
            return ct->run == KIV_CAL_DONE;
    }
}

/* Stops the thread. true: the table is the caller's to release. false: the
 * thread may still use it and the caller must not touch it again (the
 * thread frees it, or it stays allocated for good). */
static bool kiv_cal_stop(kiv_caltbl *ct, HANDLE th)
{
    InterlockedExchange(&ct->stopping, 1);
    if (!(ct->flags & KIV_CT_STOPEVT) || !kiv_sys.SetEvent(ct->stop_event))
        kiv_sys.TerminateThread(th, 128);
    SwitchToThread();
    if (kiv_cal_wait_gone(ct, th, KIV_CAL_STOPWAIT_MS))
        return true;

    LONG was = InterlockedCompareExchange(&ct->run, KIV_CAL_CANCELLED, KIV_CAL_NEW);
    if (was == KIV_CAL_NEW) {
        /* It has not run a single instruction of ours in the whole wait and
         * holds nothing of ours: a thread that is free to run starts within
         * milliseconds, so this one is waiting for the loader lock that this
         * detach holds. */
        kiv_sys.TerminateThread(th, 128);
        return kiv_sys.WaitForSingleObject(th, KIV_CAL_STOPWAIT_MS) == WAIT_OBJECT_0;
    }
    if (was == KIV_CAL_DONE)
        return true;
    /* Stuck inside a pass. */
    return InterlockedCompareExchange(&ct->run, KIV_CAL_ABANDONED, KIV_CAL_RUNNING) == KIV_CAL_DONE;
}

void kiv_emu_calterm(void)
{
    kiv_caltbl *ct = kiv_frame_cal;
    if (!ct)
        return;
    /* A thread not made yet is never made now; a start that is making it
     * holds the lock, and once it is through, the thread is stopped below. */
    if (!(ct->flags & KIV_CT_THREAD) && (ct->flags & KIV_CT_LOCK)) {
        EnterCriticalSection(&ct->lock);
        ct->flags |= KIV_CT_NOSTART;
        LeaveCriticalSection(&ct->lock);
    }
    if (ct->flags & KIV_CT_THREAD) {
        HANDLE th = ct->thread;
        bool ours = kiv_cal_stop(ct, th);
        /* The thread marks itself done before the system runs its thread
         * detach, which frees its thread block in this library: outside the
         * loader lock that must be through before the detach goes on to free
         * the thread table, or the two free the block twice. Under the loader
         * lock the thread detach waits for this one to return. */
        if (ours && !kiv_frame_inloader)
            kiv_sys.WaitForSingleObject(th, KIV_CAL_STOPWAIT_MS);
        kiv_sys.CloseHandle(th);
        if (!ours) {
            kiv_frame_cal = nullptr;
            return;
        }
        ct->flags &= ~KIV_CT_THREAD;
    }
    kiv_frame_cal = nullptr;
    kiv_cal_release(ct);
}

/* Takes the lock for a change of the slots, waiting for a running pass. The
 * one case it does not: the thread ended inside a pass (at process exit the
 * system ends every other thread before the detach runs), so a dead thread
 * owns the lock and no pass can run again. Returns whether it took it. */
static bool kiv_cal_lock(kiv_caltbl *ct)
{
    if (ct->in_pass && (ct->flags & KIV_CT_THREAD) && WaitForSingleObject(ct->thread, 0) == WAIT_OBJECT_0)
        return false;
    EnterCriticalSection(&ct->lock);
    return true;
}

static void kiv_cal_unlock(kiv_caltbl *ct, bool locked)
{
    if (locked)
        LeaveCriticalSection(&ct->lock);
}

/* A null function is refused: stored, it would count as registered while its
 * slot reads as empty, and the count and the slots would drift apart. */
int kiv_emu_caladd(kiv_calfn fn)
{
    kiv_caltbl *ct = kiv_frame_cal;
    if (!ct || !fn)
        return -1;
    bool locked = kiv_cal_lock(ct);
    int rc = -1;
    if (ct->registered < ct->capacity) {
        for (uint32_t i = 0; i < KIV_CAL_SLOTS; i++) {
            if (!ct->slots[i]) {
                ct->slots[i] = fn;
                ct->registered++;
                rc = 0;
                break;
            }
        }
    }
    kiv_cal_unlock(ct, locked);
    return rc;
}

/* Only a non-empty slot can match: removing "null" would otherwise lower
 * the count for an empty slot. */
int kiv_emu_caldel(kiv_calfn fn)
{
    kiv_caltbl *ct = kiv_frame_cal;
    if (!ct)
        return -1;
    if (!fn)
        return 0;
    bool locked = kiv_cal_lock(ct);
    for (uint32_t i = 0; i < KIV_CAL_SLOTS; i++) {
        if (ct->slots[i] == fn) {
            ct->slots[i] = nullptr;
            ct->registered--;
            break;
        }
    }
    kiv_cal_unlock(ct, locked);
    return 0;
}

/* The thread's handle is waited on as well: a thread that was ended before
 * it started never sets the event. A thread not made yet is made now. */
extern "C" void kiv_emu_calthrwait(void)
{
    kiv_emu_calstart();
    kiv_caltbl *ct = kiv_frame_cal;
    if (!ct || !(ct->flags & KIV_CT_STARTEVT) || !(ct->flags & KIV_CT_THREAD))
        return;
    HANDLE h[2] = {ct->started_event, ct->thread};
    kiv_sys.WaitForMultipleObjects(2, h, FALSE, INFINITE);
}
