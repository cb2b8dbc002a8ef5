/*
 * kivemusrv: start-up, the housekeeping loop and stop.
 *
 *   kivemusrv [--config FILE] [--set name=value]... [--verbose]
 *   kivemusrv --print-config [--config FILE] [--set name=value]...
 *   kivemusrv --stop
 *   kivemusrv --install-service [settings options] | --remove-service | --service
 *
 * Start-up refuses bad settings and refuses to run while another server's
 * global area exists; it then builds the area completely, starts the
 * receiving thread, writes that thread's id into the header and creates the
 * server's event last, so that a client never sees a half-made area. The
 * server runs until its event is set: by Ctrl+C in its console or by
 * "kivemusrv --stop" from another. Then it ends its clients through their
 * exit events, lets go of every object it holds and removes its event and
 * the area, so that a new server can start at once.
 */
#include "server.h"

#include <cstring>
#include <vector>

#include "diag/diag.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "frame/threads.h"
#include "lock/lock.h"
#include "kivwinntlib.h"

namespace {

/* How long stop waits for the clients it asked to end. */
constexpr DWORD kiv_srv_endwait_ms = 10000;
/* How long --stop waits for the server to end. */
constexpr DWORD kiv_srv_stopwait_ms = 30000;
/* Housekeeping tick: how soon a killed client's leftovers are reaped. */
constexpr DWORD kiv_srv_tick_ms = 200;

HANDLE kiv_srv_done; /* set when stop has finished; the console handler waits for it */

void usage(FILE *f)
{
    std::fprintf(f, "usage: kivemusrv [--config FILE] [--set name=value]... [--verbose]\n"
                    "       kivemusrv --print-config [--config FILE] [--set name=value]...\n"
                    "       kivemusrv --stop\n"
                    "       kivemusrv --install-service [--config FILE] [--set name=value]... [--verbose]\n"
                    "       kivemusrv --remove-service\n");
}

BOOL WINAPI kiv_srv_console(DWORD what)
{
    if (kiv_srv.flags & KIV_SRV_EVENT)
        SetEvent(kiv_srv.event);
    /* For a closing console the process ends when this returns. */
    if (what != CTRL_C_EVENT && what != CTRL_BREAK_EVENT && kiv_srv_done)
        WaitForSingleObject(kiv_srv_done, kiv_srv_endwait_ms + 5000);
    return TRUE;
}

std::string kiv_srv_eventname(uint32_t pid, uint32_t hi, uint32_t lo)
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_PROCEXIT, KIV_SUB_EVENT, pid, hi, lo, 0, name);
    return name;
}

/* --stop: sets the running server's event and waits for it to end. */
int kiv_srv_stopother(void)
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_AREA, 0, 0, 0, 0, 0, name);
    HANDLE m = kiv_sys.OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (!m) {
        std::fprintf(stderr, "kivemusrv: no emulation server runs\n");
        return 1;
    }
    auto *h = static_cast<const kiv_garea_hdr *>(kiv_sys.MapViewOfFile(m, FILE_MAP_READ, 0, 0, sizeof(kiv_garea_hdr)));
    uint32_t pid = h ? h->srv_pid : 0;
    std::string ev = h ? kiv_srv_eventname(pid, h->srv_stamp_hi, h->srv_stamp_lo) : std::string();
    if (h)
        kiv_sys.UnmapViewOfFile(h);
    /* Holding the area while the server ends would keep it alive. */
    kiv_sys.CloseHandle(m);
    HANDLE e = ev.empty() ? nullptr : kiv_sys.OpenEventA(KIV_OPEN_EVENT, FALSE, ev.c_str());
    if (!e && GetLastError() == ERROR_ACCESS_DENIED) {
        std::fprintf(stderr, "kivemusrv: not permitted to stop server %u: only its account and Administrators may\n",
                     pid);
        return 1;
    }
    if (!e) {
        std::fprintf(stderr, "kivemusrv: no emulation server runs (the global area of process %u is left)\n", pid);
        return 1;
    }
    HANDLE p = kiv_sys.OpenProcess(SYNCHRONIZE, FALSE, pid);
    BOOL set = kiv_sys.SetEvent(e);
    kiv_sys.CloseHandle(e);
    if (!set) {
        std::fprintf(stderr, "kivemusrv: the server's event cannot be set, error %lu\n", GetLastError());
        if (p)
            kiv_sys.CloseHandle(p);
        return 1;
    }
    DWORD r = p ? kiv_sys.WaitForSingleObject(p, kiv_srv_stopwait_ms) : WAIT_OBJECT_0;
    if (p)
        kiv_sys.CloseHandle(p);
    if (r != WAIT_OBJECT_0) {
        std::fprintf(stderr, "kivemusrv: server %u did not stop within %lu s\n", pid, kiv_srv_stopwait_ms / 1000);
        return 1;
    }
    std::printf("kivemusrv: server %u stopped\n", pid);
    return 0;
}

/* Gives every sender still waiting for the server an answer of -1 instead
 * of a wait without end: the receiving thread is gone. */
void kiv_srv_cancelwaiting(void)
{
    uint32_t tag = kiv_emu_instag(kiv_srv.pid, kiv_srv_recvtid());
    int n = 0;
    while (kiv_frame_chancancel(KIV_CHAN_REQUEST, 0, 0, tag) == 0)
        n++;
    if (n)
        kiv_srv_log("turned away %d requests that arrived during stop", n);
}

/* Everything the run made, in reverse; each part knows what it made. */
void kiv_srv_teardown(void)
{
    if (kiv_srv.flags & KIV_SRV_STOPEVT)
        SetEvent(kiv_srv.stop);
    kiv_srv_recvstop();
    kiv_srv_objectsterm();
    kiv_srv_childrenterm();
    kiv_emu_insterm();
    kiv_srv_clientsterm();
    kiv_emu_mtxtblterm();
    kiv_emu_thrterm();
    if (kiv_srv.flags & KIV_SRV_EVENT)
        CloseHandle(kiv_srv.event);
    kiv_srv.flags &= ~KIV_SRV_EVENT;
    kiv_srv_areadrop();
    if (kiv_srv.flags & KIV_SRV_STOPEVT)
        CloseHandle(kiv_srv.stop);
    kiv_srv.flags &= ~KIV_SRV_STOPEVT;
    kiv_emu_secterm();
}

int kiv_srv_start(const kiv_srv_settings *s, std::string *why)
{
    kiv_srv.pid = GetCurrentProcessId();
    SYSTEMTIME st;
    GetLocalTime(&st);
    SystemTimeToFileTime(&st, &kiv_srv.stamp);
    if (kiv_emu_secinit() != 0 || kiv_emu_thrinit() != 0) {
        *why = "the security block or the thread table cannot be made";
        return -1;
    }
    /* The server's own locks: the two channels and three tables. */
    kiv_garea_hdr own = {};
    own.mutexmax = 16;
    if (kiv_emu_mtxtblinit(&own, &kiv_srv.stamp) != 0) {
        *why = "the mutex table cannot be made";
        return -1;
    }
    if (kiv_srv_areafree(why) != 0)
        return -1;
    kiv_srv_layout l;
    if (kiv_srv_plan(s, &l, why) != 0)
        return -1;
    kiv_srv.stop = kiv_sys.CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!kiv_srv.stop) {
        *why = "the stop event cannot be made, error " + std::to_string(GetLastError());
        return -1;
    }
    kiv_srv.flags |= KIV_SRV_STOPEVT;
    if (kiv_srv_areamake(s, &l, why) != 0)
        return -1;
    /* The receiving thread and the answers look after their own entries:
     * no client's write over the channels may leave them asleep for ever. */
    if (kiv_emu_insinit(kiv_srv.area, &kiv_srv.stamp, kiv_srv.stop) != 0 || kiv_frame_chanlooks() != 0) {
        *why = "the channel block cannot be made";
        return -1;
    }
    kiv_srv_clientsinit(s->clients, reinterpret_cast<kiv_clienttbl *>(reinterpret_cast<uint8_t *>(kiv_srv.area) +
                                                                       kiv_srv.area->off_clients),
                        s, &l);
    /* A bound on the handles children may make the server hold. */
    kiv_srv_childreninit(s->clients, reinterpret_cast<kiv_childtbl *>(reinterpret_cast<uint8_t *>(kiv_srv.area) +
                                                                       kiv_srv.area->off_children));
    kiv_srv_objectsinit(2 * s->msgmni + s->semmni * (s->semmsl + 1) + 2 * s->shmmni);
    if (kiv_srv_recvstart(l.chanbuf, kiv_srv.stop) != 0) {
        *why = "the receiving thread cannot be started";
        return -1;
    }
    kiv_srv.area->srv_tid = kiv_srv_recvtid();
    kiv_srv_guardinit(&l);
    /* From here on the server's own waits for the channels' and tables'
     * locks are bounded and end at stop; whoever takes one is named. */
    kiv_lock_ownset(kiv_srv.area, kiv_srv.stop);
    std::string name = kiv_srv_eventname(kiv_srv.pid, kiv_srv.stamp.dwHighDateTime, kiv_srv.stamp.dwLowDateTime);
    SetLastError(0);
    kiv_srv.event = kiv_sys.CreateEventA(kiv_base_secattrs(KIV_SEC_SRVEVENT), TRUE, FALSE, name.c_str());
    DWORD e = GetLastError();
    if (!kiv_srv.event) {
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_srv.pid, "CreateEvent", (int)e, 131);
        *why = "the server's event cannot be made, error " + std::to_string(e);
        if (e == ERROR_INVALID_HANDLE || e == ERROR_ACCESS_DENIED) {
            char what[400];
            kiv_base_sectaken(name.c_str(), KIV_KIND_EVENT, nullptr, e, what, sizeof what);
            *why += ": the name " + name + " is taken by " + what;
        }
        return -1;
    }
    kiv_srv.flags |= KIV_SRV_EVENT;
    if (e == ERROR_ALREADY_EXISTS) {
        char what[400];
        kiv_base_sectaken(name.c_str(), KIV_KIND_EVENT, kiv_srv.event, e, what, sizeof what);
        *why = "an event with the server's name " + name + " exists already: " + what;
        return -1;
    }
    kiv_srv_log("kivemusrv started: process %u, receiving thread %lu, global area %u bytes, channel buffers %u "
                "bytes, %u clients",
                kiv_srv.pid, kiv_srv_recvtid(), l.size, l.chanbuf, s->clients);
    /* The seam lets any client claim any uid, uid 0 among them: whoever
     * reads the log must see that this server is no production one. */
    if (s->idseam)
        kiv_srv_log("warning: the test seam idseam is on: every client may present any uid and gid "
                    "(KIV_TEST_UID, KIV_TEST_GID), uid 0 too; never run a production server with it");
    return 0;
}

void kiv_srv_run(void)
{
    for (;;) {
        DWORD r = kiv_sys.WaitForSingleObject(kiv_srv.event, kiv_srv_tick_ms);
        if (r == WAIT_TIMEOUT) {
            /* First: the passes below read these words. A lock's name put
             * back leaves this process's entries of the names a client
             * wrote in between unused: the sweep lets go of them. */
            if (kiv_srv_guardcheck() > 0)
                kiv_emu_mtxsweep();
            kiv_srv_lockstalls();
            kiv_srv_childrentick();
            kiv_srv_clientstick();
            kiv_srv_segtick();
            continue;
        }
        if (r != WAIT_OBJECT_0)
            kiv_srv_log("waiting on the server's event failed, error %lu: stopping", GetLastError());
        break;
    }
    kiv_srv_log("stopping");
    /* No new client finds the server from here on. */
    CloseHandle(kiv_srv.event);
    kiv_srv.flags &= ~KIV_SRV_EVENT;
    SetEvent(kiv_srv.stop);
    kiv_srv_recvstop();
    kiv_srv_cancelwaiting();
    kiv_srv_clientsend(kiv_srv_endwait_ms);
    kiv_srv_cancelwaiting();
}

} // namespace

int main(int argc, char **argv)
{
    bool print = false, stop = false, install = false, remove = false, service = false;
    std::vector<const char *> files;
    std::vector<std::string> sets;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!std::strcmp(a, "--config") && i + 1 < argc)
            files.push_back(argv[++i]);
        else if (!std::strcmp(a, "--set") && i + 1 < argc)
            sets.push_back(argv[++i]);
        else if (!std::strncmp(a, "--set=", 6))
            sets.push_back(a + 6);
        else if (!std::strcmp(a, "--verbose"))
            kiv_srv_verbose = true;
        else if (!std::strcmp(a, "--print-config"))
            print = true;
        else if (!std::strcmp(a, "--stop"))
            stop = true;
        else if (!std::strcmp(a, "--install-service"))
            install = true;
        else if (!std::strcmp(a, "--remove-service"))
            remove = true;
        else if (!std::strcmp(a, "--service"))
            service = true;
        else if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "kivemusrv: unknown argument \"%s\"\n", a);
            usage(stderr);
            return 2;
        }
    }
    if (stop)
        return kiv_srv_stopother();
    if (remove)
        return kiv_srv_svcremove();

    kiv_srv_settings s;
    kiv_srv_defaults(&s);
    std::string why;
    for (const char *f : files)
        if (kiv_srv_setfile(&s, f, &why) != 0) {
            std::fprintf(stderr, "kivemusrv: %s\n", why.c_str());
            return 2;
        }
    for (const std::string &kv : sets)
        if (kiv_srv_setpair(&s, kv, &why) != 0) {
            std::fprintf(stderr, "kivemusrv: --set: %s\n", why.c_str());
            return 2;
        }
    if (kiv_srv_setcheck(&s, &why) != 0) {
        std::fprintf(stderr, "kivemusrv: %s\n", why.c_str());
        return 2;
    }
    if (print) {
        kiv_srv_setprint(&s, stdout);
        return 0;
    }
    if (install)
        return kiv_srv_svcinstall(files, sets, kiv_srv_verbose);
    if (service)
        return kiv_srv_svcdispatch(&s);
    return kiv_srv_serve(&s, [] { SetConsoleCtrlHandler(kiv_srv_console, TRUE); });
}

int kiv_srv_serve(const kiv_srv_settings *sp, void (*started)(void))
{
    const kiv_srv_settings &s = *sp;
    std::string why;
    kiv_emu_errinit();
    /* The server's own failures go to its console as well as the event log. */
    kiv_emu_msgmodeset(5);
    kiv_srv_done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    int rc = 0;
    if (kiv_srv_start(&s, &why) != 0) {
        std::fprintf(stderr, "kivemusrv: cannot start: %s\n", why.c_str());
        kiv_srv_log("kivemusrv cannot start: %s", why.c_str());
        rc = 1;
    } else {
        started();
        kiv_srv_run();
    }
    kiv_srv_teardown();
    if (rc == 0)
        kiv_srv_log("kivemusrv stopped");
    kiv_emu_errterm();
    if (kiv_srv_done)
        SetEvent(kiv_srv_done);
    return rc;
}
