/*
 * Library lifecycle: attach, detach, the exit watcher and the in-flight count.
 *
 * Attach builds the process block and each subsystem's process-local record
 * in a fixed order and connects to the global area when the server runs; a
 * process without a server still loads and every operation that needs the
 * server refuses through kiv_emu_libsvrcheck; so does one whose server
 * stops or ends while it attaches (what it built is undone first). Detach releases in the mirrored
 * order exactly what the flag bits say was made.
 *
 * Whoever sets a client's exit event ends it: the exit watcher marks the
 * process closing, waits until no call is inside a shared-table update (the
 * in-flight count) and calls ExitProcess(0), so no shared table is left half
 * changed.
 *
 * The exit watcher also watches the server's process. When the server ends
 * (killed, or stopped while this process outlived the stop), the process
 * counts itself no longer attached: every operation that needs the server
 * refuses with message 9903, and the process closes its handle of the
 * area's mapping so that a new server can start; it keeps its view of the
 * old area, never the new one.
 *
 * Locking: the process block's lock guards KIV_PB_CLOSING and the in-flight
 * count; it is held only briefly, inside any shared mutex. The other flag
 * bits are written during attach and detach (one at a time per process), by
 * the watcher (KIV_PB_FIRED, KIV_PB_SRVGONE, KIV_PB_MAPPING) and by
 * kiv_emu_libsvrset (KIV_PB_SERVER); the mapping handle is taken with an
 * atomic exchange, so that it is closed once.
 */
#include "frame/frame.h"
#include "base/syscall.h"
#include "base/consts.h"
#include "base/faultpoints.h"
#include "frame/hooks.h"
#include "diag/diag.h"
#include "kivwinntlib.h"

kiv_procblk *kiv_frame_proc;
bool kiv_frame_inloader;

/* How long a detach outside the loader lock waits for an exit watcher that
 * had not started yet: a thread free to run starts within that however
 * loaded the machine. */
static const DWORD KIV_LIB_LATESTART_MS = 30000;

/* Every flag change is an atomic or/and: bits are also written outside attach
 * and detach (the watcher's, libsvrset's and the closing bit), and none may be
 * lost to another thread's concurrent update of the same word. */
static void kiv_pb_set(kiv_procblk *pb, uint32_t bit)
{
    InterlockedOr(reinterpret_cast<volatile LONG *>(&pb->flags), (LONG)bit);
}
static void kiv_pb_clear(kiv_procblk *pb, uint32_t bit)
{
    InterlockedAnd(reinterpret_cast<volatile LONG *>(&pb->flags), ~(LONG)bit);
}

static DWORD WINAPI kiv_emu_libexitwatch(LPVOID);

/* One number of the test seam's environment: 0 and *v when the variable
 * holds a decimal number from 0 to max, -1 when it is absent or not one. */
static int kiv_lib_seamvar(const char *name, uint32_t max, int32_t *v)
{
    char text[16];
    DWORD n = GetEnvironmentVariableA(name, text, sizeof text);
    if (n == 0 || n >= sizeof text)
        return -1;
    uint32_t x = 0;
    for (DWORD i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9' || (x = x * 10 + (uint32_t)(text[i] - '0')) > max)
            return -1;
    }
    *v = (int32_t)x;
    return 0;
}

/* Full mode: the ids the checks use, once, at attach. The token's; those
 * of KIV_TEST_UID and KIV_TEST_GID (each falls back to the token's) when
 * the server publishes the test seam. 0, or -1 (reported) when the token
 * cannot be read: a process the checks cannot place does not attach. */
static int kiv_lib_takeids(kiv_procblk *pb)
{
    if (!kiv_base_procids(GetCurrentProcess(), &pb->ids)) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)GetCurrentProcessId(), "GetTokenInformation", (int)e, 150);
        return -1;
    }
    if (pb->area->idseam == KIV_IDSEAM_ON) {
        kiv_base_ids p = pb->ids;
        bool u = kiv_lib_seamvar("KIV_TEST_UID", KIV_IDSEAM_UIDMAX, &p.uid) == 0;
        bool g = kiv_lib_seamvar("KIV_TEST_GID", KIV_IDSEAM_GIDMAX, &p.gid) == 0;
        if (u || g) {
            pb->ids = p;
            pb->idword = kiv_base_idword(p);
        }
    }
    return 0;
}

/* Opens the server's event named by the global-area header; null when no
 * server runs. */
static HANDLE kiv_lib_open_server_event(const kiv_garea_hdr *area)
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_PROCEXIT, KIV_SUB_EVENT, area->srv_pid, area->srv_stamp_hi, area->srv_stamp_lo, 0,
                    name);
    return kiv_sys.OpenEventA(KIV_OPEN_SRVEVENT, FALSE, name);
}

/* Closes the area's mapping handle, once: detach and the exit watcher (when
 * the server ends) may both get here. */
static void kiv_lib_drop_mapping(kiv_procblk *pb)
{
    HANDLE m = static_cast<HANDLE>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&pb->area_mapping), nullptr));
    if (m && (pb->flags & KIV_PB_MAPPING))
        kiv_sys.CloseHandle(m);
    kiv_pb_clear(pb, KIV_PB_MAPPING);
}

/* A process that runs without a server lets go of an area it found: a
 * process that kept the area of a server that has ended would keep that
 * mapping alive, and a new server could never make a fresh one. */
static void kiv_lib_drop_area(kiv_procblk *pb)
{
    if (pb->flags & KIV_PB_VIEW)
        kiv_sys.UnmapViewOfFile(pb->area);
    pb->area = nullptr;
    kiv_pb_clear(pb, KIV_PB_VIEW);
    kiv_lib_drop_mapping(pb);
}

/* Attach. A failing step returns -1 at once and leaves what it built for
 * kiv_emu_libterm; the steps that find no server return 0, and so does the
 * whole attach when connect is false: it builds only what a process without
 * a server has. */
static int kiv_lib_attach(bool connect)
{
    /* The message layer sets itself up with the first report. */
    kiv_emu_tzset();

    kiv_procblk *pb = static_cast<kiv_procblk *>(
        kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(kiv_procblk)));
    if (!pb) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)GetCurrentProcessId(), "HeapAlloc", (int)e, 214);
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        return -1;
    }
    kiv_frame_proc = pb;

    if (kiv_emu_secinit() != 0)
        return -1;

    InitializeCriticalSection(&pb->lock);
    kiv_pb_set(pb, KIV_PB_LOCK);

    pb->drain_event = kiv_sys.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!pb->drain_event)
        return -1;
    kiv_pb_set(pb, KIV_PB_DRAINEVT);

    if (kiv_hook_thrinit() != 0)
        return -1;

    if (!connect)
        return 0;
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_AREA, 0, 0, 0, 0, 0, name);
    pb->area_mapping = kiv_sys.OpenFileMappingA(KIV_OPEN_MAPPING, FALSE, name);
    if (!pb->area_mapping) {
        /* Something no server made holds the name: say so, then load
         * without a server as when none runs. */
        kiv_base_objtaken(&pb->area_mapping, GetLastError(), name, KIV_KIND_MAPPING, nullptr);
        return 0;
    }
    kiv_pb_set(pb, KIV_PB_MAPPING);

    pb->area = static_cast<kiv_garea_hdr *>(kiv_sys.MapViewOfFile(pb->area_mapping, KIV_OPEN_MAPPING, 0, 0, 0));
    if (!pb->area) {
        kiv_lib_drop_area(pb);
        return 0;
    }
    kiv_pb_set(pb, KIV_PB_VIEW);

    HANDLE srv = kiv_lib_open_server_event(pb->area);
    if (!srv) {
        kiv_lib_drop_area(pb);
        return 0;
    }
    kiv_pb_set(pb, KIV_PB_SERVER);
    /* The server made its event with its own account as owner; that account
     * may end, signal and wake this process (a server whose owner cannot be
     * read gets that only where it runs as SYSTEM or an administrator). */
    kiv_sid server_account;
    bool server_known = kiv_base_secowner(srv, &server_account) == 0;
    kiv_sys.CloseHandle(srv);
    if (server_known && kiv_emu_secserver(&server_account) != 0)
        return -1;
    /* Read once: the server wrote both before it made its event. An unknown
     * mode (a newer server's) is taken as spec, today's behaviour. */
    pb->sysv = pb->area->sysv == KIV_SYSV_FULL ? KIV_SYSV_FULL : KIV_SYSV_SPEC;
    pb->semopm = pb->sysv == KIV_SYSV_FULL && pb->area->semopm ? pb->area->semopm : 1;
    if (pb->sysv == KIV_SYSV_FULL && kiv_lib_takeids(pb) != 0) {
        kiv_lib_drop_area(pb);
        return 0;
    }

    pb->pid = kiv_base_sec->pid;
    SYSTEMTIME st;
    kiv_sys.GetLocalTime(&st);
    kiv_sys.SystemTimeToFileTime(&st, &pb->start_stamp);

    kiv_emu_objname(KIV_OBJ_PROCEXIT, KIV_SUB_EVENT, pb->pid, pb->start_stamp.dwHighDateTime,
                    pb->start_stamp.dwLowDateTime, 0, name);
    SetLastError(0);
    pb->exit_event = kiv_sys.CreateEventA(kiv_base_secattrs(KIV_SEC_OWN), TRUE, FALSE, name);
    DWORD made = GetLastError();
    /* A taken name is reported with what holds it, then as the failed call. */
    kiv_base_objtaken(&pb->exit_event, made, name, KIV_KIND_EVENT, kiv_base_secdesc(KIV_SEC_OWN));
    if (!pb->exit_event) {
        DWORD e = made;
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)pb->pid, "CreateEvent", (int)e, 270);
        return -1;
    }
    kiv_pb_set(pb, KIV_PB_EXITEVT);

    pb->watcher_started = kiv_sys.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!pb->watcher_started) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)pb->pid, "CreateEvent", (int)e, 278);
        return -1;
    }
    kiv_pb_set(pb, KIV_PB_STARTEVT);

    pb->watcher = kiv_sys.CreateThread(nullptr, KIV_THREAD_STACK, kiv_emu_libexitwatch, nullptr,
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!pb->watcher) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)pb->pid, "CreateThread", (int)e, 286);
        return -1;
    }
    kiv_pb_set(pb, KIV_PB_WATCHER);

    kiv_emu_traceopen(pb->area->trace_path);

    /* The subsystems, in their order, each with the area and the stamp. */
    for (const kiv_attach_step *s = kiv_attach_steps; s->init; s++)
        if (s->init(pb->area, &pb->start_stamp) != 0)
            return -1;
    return 0;
}

/* Whether the server this attach found has stopped or ended since: its
 * process has gone, or its event (which --stop sets) is set or gone. */
static bool kiv_lib_server_lost(const kiv_procblk *pb)
{
    if (pb->flags & KIV_PB_SRVGONE)
        return true;
    if (!(pb->flags & KIV_PB_SERVER) || !pb->area)
        return false;
    HANDLE ev = kiv_lib_open_server_event(pb->area);
    if (!ev)
        return true;
    bool set = kiv_sys.WaitForSingleObject(ev, 0) == WAIT_OBJECT_0;
    kiv_sys.CloseHandle(ev);
    return set || !kiv_frame_procrunning(pb->area->srv_pid);
}

extern "C" int kiv_emu_libinit(void)
{
    /* A second attach would orphan the first block and every handle in it. */
    if (kiv_frame_proc)
        return -1;
    if (kiv_lib_attach(true) == 0)
        return 0;
    /* A server that stops or ends while this process attaches turns its
     * steps away (registration above all). That is no failure of the
     * process, which loads as one that found no server, as it would have a
     * moment later; only a failure while the server still runs fails the
     * load. */
    kiv_procblk *pb = kiv_frame_proc;
    if (!pb || !kiv_lib_server_lost(pb))
        return -1;
    kiv_emu_libterm();
    if (kiv_frame_proc)
        return -1;
    return kiv_lib_attach(false);
}

/* Stops the exit watcher: through its own event when there is one, else (or
 * when setting it fails) by force; a watcher that does not end within 500 ms
 * is left to the process's end. */
static void kiv_lib_stop_watcher(kiv_procblk *pb)
{
    /* At the process's end the system ended the watcher before the last
     * detach began: there is nothing to stop or wait for. */
    if (!(pb->flags & (KIV_PB_FIRED | KIV_PB_EXITING)) && (pb->flags & KIV_PB_WATCHER)) {
        if (!(pb->flags & KIV_PB_EXITEVT) || !kiv_sys.SetEvent(pb->exit_event))
            kiv_sys.TerminateThread(pb->watcher, 210);
        SwitchToThread();
        DWORD w = kiv_sys.WaitForSingleObject(pb->watcher, 500);
        /* Outside the loader lock nothing keeps the watcher from starting or
         * ending, only a loaded machine, and it is waited for until its
         * thread has gone: one not started yet may be in the system's start
         * of a thread (every library's thread attach, allocations on the
         * process heap), where ending it would leave the heap half changed;
         * one on its way out still runs this library's thread detach, which
         * frees its thread block, and must be through before the thread
         * table is freed below. It finds its event set and ends. */
        if (w == WAIT_TIMEOUT && !kiv_frame_inloader)
            w = kiv_sys.WaitForSingleObject(pb->watcher, KIV_LIB_LATESTART_MS);
        if (w == WAIT_FAILED)
            kiv_sys.TerminateThread(pb->watcher, 210);
        else if (w == WAIT_TIMEOUT && kiv_sys.WaitForSingleObject(pb->watcher_started, 0) != WAIT_OBJECT_0)
            /* A load that fails runs this under the loader lock, where the
             * watcher made a moment ago cannot start yet: left alone, it would
             * start after the DLL is gone. It has not run a single line, so
             * ending it is safe. */
            kiv_sys.TerminateThread(pb->watcher, 210);
        else if (w == WAIT_TIMEOUT)
            /* A watcher that started but was not scheduled within the wait
             * (a loaded machine; or the loader lock, which holds its thread's
             * end though not its last lines) still reads and sets this block's
             * flags on its way out: the block must outlive that, or the next
             * attach finds its memory written by a thread of the last one. */
            for (int i = 0; i < 10000 && !(pb->flags & KIV_PB_LEFT); i++)
                Sleep(1);
    }
    if (pb->flags & KIV_PB_WATCHER)
        kiv_sys.CloseHandle(pb->watcher);
    kiv_pb_clear(pb, KIV_PB_WATCHER);
    if (pb->flags & KIV_PB_STARTEVT)
        kiv_sys.CloseHandle(pb->watcher_started);
    kiv_pb_clear(pb, KIV_PB_STARTEVT);
    if (pb->flags & KIV_PB_EXITEVT)
        kiv_sys.CloseHandle(pb->exit_event);
    kiv_pb_clear(pb, KIV_PB_EXITEVT);
}

extern "C" void kiv_emu_libterm(void)
{
    kiv_procblk *pb = kiv_frame_proc;
    if (!pb)
        return;
    kiv_pb_set(pb, KIV_PB_DETACH);
    if (!(pb->flags & KIV_PB_SERVER))
        return;
    Sleep(0);

    for (const kiv_detach_step *s = kiv_detach_steps_early; s->term; s++)
        s->term();
    kiv_emu_traceclose();
    for (const kiv_detach_step *s = kiv_detach_steps_mid; s->term; s++)
        s->term();

    kiv_lib_stop_watcher(pb);
    kiv_hook_thrterm();

    if (pb->flags & KIV_PB_DRAINEVT)
        kiv_sys.CloseHandle(pb->drain_event);
    kiv_pb_clear(pb, KIV_PB_DRAINEVT);

    for (const kiv_detach_step *s = kiv_detach_steps_late; s->term; s++)
        s->term();

    kiv_lib_drop_area(pb);
    if (pb->flags & KIV_PB_LOCK)
        DeleteCriticalSection(&pb->lock);
    kiv_pb_clear(pb, KIV_PB_LOCK);

    kiv_emu_secterm();
    kiv_frame_proc = nullptr;
    HeapFree(GetProcessHeap(), 0, pb);
    kiv_emu_errterm();
}

void kiv_frame_libexit(void)
{
    kiv_procblk *pb = kiv_frame_proc;
    if (pb)
        kiv_pb_set(pb, KIV_PB_EXITING);
    kiv_sys_atexit();
    kiv_emu_libterm();
}

bool kiv_frame_procrunning(uint32_t pid)
{
    HANDLE h = kiv_sys.OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h)
        return GetLastError() == ERROR_ACCESS_DENIED;
    bool live = kiv_sys.WaitForSingleObject(h, 0) != WAIT_OBJECT_0;
    kiv_sys.CloseHandle(h);
    return live;
}

extern "C" int kiv_emu_libsvrcheck(void)
{
    kiv_procblk *pb = kiv_frame_proc;
    /* A server that has ended answers nothing, and a new one may already
     * have made objects under the names this process would open. */
    return (pb && (pb->flags & KIV_PB_SERVER) && !(pb->flags & KIV_PB_SRVGONE)) ? 0 : -1;
}

extern "C" void kiv_emu_libsvrset(int on)
{
    kiv_procblk *pb = kiv_frame_proc;
    if (!pb)
        return;
    if (on & 1)
        kiv_pb_set(pb, KIV_PB_SERVER);
    else
        kiv_pb_clear(pb, KIV_PB_SERVER);
}

extern "C" void kiv_emu_libthrwait(void)
{
    kiv_procblk *pb = kiv_frame_proc;
    if (pb && (pb->flags & KIV_PB_STARTEVT) && (pb->flags & KIV_PB_WATCHER))
        kiv_sys.WaitForSingleObject(pb->watcher_started, INFINITE);
}

int kiv_emu_libcallenter(void)
{
    kiv_procblk *pb = kiv_frame_proc;
    if (!pb)
        return 0;
    EnterCriticalSection(&pb->lock);
    if (pb->flags & KIV_PB_CLOSING) {
        LeaveCriticalSection(&pb->lock);
        return -1;
    }
    pb->inflight++;
    LeaveCriticalSection(&pb->lock);
    return 0;
}

void kiv_emu_libcallleave(void)
{
    kiv_procblk *pb = kiv_frame_proc;
    if (!pb)
        return;
    EnterCriticalSection(&pb->lock);
    pb->inflight--;
    if ((pb->flags & KIV_PB_CLOSING) && pb->inflight == 0)
        kiv_sys.SetEvent(pb->drain_event);
    LeaveCriticalSection(&pb->lock);
}

void kiv_frame_libpark(void)
{
    for (;;)
        Sleep(INFINITE);
}

/* The server's process, when it is another process that this one may
 * watch; null otherwise (an in-process server, or one that cannot be
 * opened): the watcher then waits for the exit event alone. */
static HANDLE kiv_lib_open_server_process(const kiv_procblk *pb)
{
    const kiv_garea_hdr *a = pb->area;
    if (!a || !(pb->flags & KIV_PB_SERVER) || a->srv_pid == 0 || a->srv_pid == pb->pid)
        return nullptr;
    return kiv_sys.OpenProcess(SYNCHRONIZE, FALSE, a->srv_pid);
}

/* The server's process has ended. From now on every operation that needs
 * the server refuses (kiv_emu_libsvrcheck), and this process lets go of the
 * area's name: a mapped view does not keep a name alive, only handles do,
 * so once every client has closed its handle a new server can make a fresh
 * area under the same name. The view itself stays, because threads of this
 * process may be inside it; it belongs to the old area, so nothing this
 * process does can reach the new server's. Detach still releases
 * everything as usual. */
static void kiv_lib_server_ended(kiv_procblk *pb)
{
    kiv_pb_set(pb, KIV_PB_SRVGONE);
    kiv_lib_drop_mapping(pb);
}

/* Waits for the exit event and, when there is one to watch, for the end of
 * the server's process, which it handles and then waits on for the exit
 * event alone. A multiple wait that fails falls back to the single one. */
static void kiv_lib_watch(kiv_procblk *pb, HANDLE srv)
{
    if (srv) {
        HANDLE h[2] = {pb->exit_event, srv};
        DWORD r = kiv_sys.WaitForMultipleObjects(2, h, FALSE, INFINITE);
        kiv_sys.CloseHandle(srv);
        if (r == WAIT_OBJECT_0)
            return;
        if (r == WAIT_OBJECT_0 + 1)
            kiv_lib_server_ended(pb);
    }
    kiv_sys.WaitForSingleObject(pb->exit_event, INFINITE);
}

static DWORD WINAPI kiv_emu_libexitwatch(LPVOID)
{
    kiv_base_fault(KIV_FP_WATCHER_STARTING);
    kiv_procblk *pb = kiv_frame_proc;
    if (!pb)
        return 0;
    /* Opened before the start is announced: after kiv_emu_libthrwait the
     * server's end is watched. */
    HANDLE srv = kiv_lib_open_server_process(pb);
    kiv_sys.SetEvent(pb->watcher_started);
    kiv_lib_watch(pb, srv);
    kiv_pb_set(pb, KIV_PB_FIRED);
    if (pb->flags & KIV_PB_DETACH) {
        kiv_pb_set(pb, KIV_PB_LEFT); /* the block is not touched after this */
        return 0;
    }
    EnterCriticalSection(&pb->lock);
    kiv_pb_set(pb, KIV_PB_CLOSING);
    bool drain = pb->inflight != 0;
    LeaveCriticalSection(&pb->lock);
    if (drain)
        kiv_sys.WaitForSingleObject(pb->drain_event, INFINITE);
    ExitProcess(0);
}

bool kiv_frame_myids(kiv_base_ids *ids)
{
    if (kiv_frame_full()) {
        *ids = kiv_frame_ids();
        return true;
    }
    return kiv_base_procids(GetCurrentProcess(), ids);
}
