/*
 * kivemusrv as a Windows service.
 *
 *   kivemusrv --install-service [--config FILE] [--set name=value]... [--verbose]
 *   kivemusrv --remove-service
 *   kivemusrv --service          (only as started by the service manager)
 *
 * --install-service registers the service "kivemusrv" ("KIV emulation
 * server"), a process of its own running as LocalSystem, started on demand:
 * the emulation server is something an administrator starts when the UNIX
 * programs need it ("net start kivemusrv"), and "sc config kivemusrv
 * start= auto" makes it start with the system where that is wanted. Its
 * command line is this program's full path, --service and the settings
 * options given to the install, each --config file made a full path since a
 * service starts in the system folder. The settings are checked before
 * anything is registered.
 *
 * --service hands the main thread to the service manager. ServiceMain
 * reports START_PENDING, runs the server exactly as the console does and
 * reports RUNNING once the global area and the server's event exist, so a
 * StartService caller that waits for RUNNING finds a server that clients can
 * attach to. STOP and SHUTDOWN report STOP_PENDING and set the server's
 * event, which stops it the way "kivemusrv --stop" does: its clients are
 * ended and everything it made is released before STOPPED is reported. A
 * server that cannot start reports STOPPED with a service-specific exit
 * code of 1.
 *
 * A service has no console: its log lines go to kivemusrv.log beside the
 * program, appended to, one whole line each as in the console (a start that
 * fails is logged with its reason); failures also reach the event log as
 * they do in the console.
 *
 * --remove-service stops a running service first (bounded wait), then
 * deletes it, so that no server is left running under a name that is gone.
 *
 * Threads: the control handler runs on the main (dispatcher) thread,
 * ServiceMain on a thread of its own; the status lock guards the reported
 * status and the held copy of the server's event between them.
 */
#include "server.h"

#include <cstring>

#include "base/syscall.h"

namespace {

constexpr const char *kiv_svc_name = "kivemusrv";
constexpr const char *kiv_svc_display = "KIV emulation server";
/* Hints for the service manager: start-up builds the area, stop waits for
 * the clients (10 s at most) and the receiving thread. */
constexpr DWORD kiv_svc_starthint_ms = 20000;
constexpr DWORD kiv_svc_stophint_ms = 30000;
/* How long --remove-service waits for a running service to stop. */
constexpr DWORD kiv_svc_removewait_ms = 30000;

enum : uint32_t {
    KIV_SVC_LOCK = 0x01,  /* status lock made */
    KIV_SVC_EVENT = 0x02, /* own handle of the server's event held */
    KIV_SVC_LOG = 0x04,   /* log file open */
};

struct kiv_service {
    uint32_t flags; /* KIV_SVC_* */
    const kiv_srv_settings *settings;
    SERVICE_STATUS_HANDLE status_handle;
    SERVICE_STATUS status;
    CRITICAL_SECTION lock;
    HANDLE event; /* the server's event, ours to set from the handler */
    FILE *logfile;
    int rc; /* what the server's run returned */
};
kiv_service kiv_svc;

/* Quotes one argument so that the runtime's command-line parser gives it
 * back unchanged: backslashes are doubled only before a quote. */
std::string kiv_svc_quote(const std::string &a)
{
    std::string q = "\"";
    size_t slashes = 0;
    for (char c : a) {
        if (c == '\\') {
            slashes++;
            continue;
        }
        if (c == '"')
            q.append(2 * slashes + 1, '\\');
        else
            q.append(slashes, '\\');
        slashes = 0;
        q += c;
    }
    q.append(2 * slashes, '\\');
    q += '"';
    return q;
}

/* This program's full path; empty on failure (reported). */
std::string kiv_svc_selfpath(void)
{
    char path[MAX_PATH];
    DWORD n = kiv_sys.GetModuleFileNameA(nullptr, path, sizeof path);
    DWORD e = GetLastError();
    if (n == 0 || n >= sizeof path) {
        std::fprintf(stderr, "kivemusrv: the program's own path cannot be found, error %lu\n", e);
        return std::string();
    }
    return std::string(path, n);
}

SC_HANDLE kiv_svc_manager(DWORD access)
{
    SC_HANDLE m = kiv_sys.OpenSCManagerA(nullptr, nullptr, access);
    DWORD e = GetLastError();
    if (!m)
        std::fprintf(stderr, "kivemusrv: the service manager cannot be opened, error %lu\n", e);
    return m;
}

/* The clean-up of the install and the remove: closes what they opened and
 * passes their exit code on. */
int kiv_svc_close(SC_HANDLE svc, SC_HANDLE manager, int rc)
{
    if (svc)
        kiv_sys.CloseServiceHandle(svc);
    if (manager)
        kiv_sys.CloseServiceHandle(manager);
    return rc;
}

/* Reports a state; the caller holds the status lock. */
void kiv_svc_report(DWORD state, DWORD accepted, DWORD hint_ms)
{
    kiv_svc.status.dwCurrentState = state;
    kiv_svc.status.dwControlsAccepted = accepted;
    kiv_svc.status.dwWaitHint = hint_ms;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
        kiv_svc.status.dwCheckPoint = 0;
    else
        kiv_svc.status.dwCheckPoint++;
    if (!kiv_sys.SetServiceStatus(kiv_svc.status_handle, &kiv_svc.status)) {
        DWORD e = GetLastError();
        kiv_srv_log("the service state %lu cannot be reported, error %lu", state, e);
    }
}

DWORD WINAPI kiv_svc_control(DWORD control, DWORD, void *, void *)
{
    switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        EnterCriticalSection(&kiv_svc.lock);
        /* STOP is accepted only while running; a repeat changes nothing. */
        if (kiv_svc.status.dwCurrentState == SERVICE_RUNNING) {
            kiv_svc_report(SERVICE_STOP_PENDING, 0, kiv_svc_stophint_ms);
            if (kiv_svc.flags & KIV_SVC_EVENT)
                kiv_sys.SetEvent(kiv_svc.event);
        }
        LeaveCriticalSection(&kiv_svc.lock);
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

/* Called by the run once the area and the server's event exist. A handle
 * of our own to the event lets the handler set it even after the run has
 * closed its handle at stop. */
void kiv_svc_started(void)
{
    EnterCriticalSection(&kiv_svc.lock);
    if (kiv_sys.DuplicateHandle(GetCurrentProcess(), kiv_srv.event, GetCurrentProcess(), &kiv_svc.event, 0, FALSE,
                                DUPLICATE_SAME_ACCESS))
        kiv_svc.flags |= KIV_SVC_EVENT;
    else {
        DWORD e = GetLastError();
        /* A service reported running whose handler cannot set the event
         * would answer STOP with nothing: stop at once instead. */
        kiv_srv_log("the server's event cannot be duplicated, error %lu: stopping", e);
        SetEvent(kiv_srv.event);
        LeaveCriticalSection(&kiv_svc.lock);
        return;
    }
    kiv_svc_report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
    LeaveCriticalSection(&kiv_svc.lock);
}

/* The log lines into kivemusrv.log beside the program. */
void kiv_svc_openlog(void)
{
    std::string path = kiv_svc_selfpath();
    size_t slash = path.find_last_of("\\/");
    if (slash == std::string::npos)
        return;
    path = path.substr(0, slash + 1) + "kivemusrv.log";
    /* The runtime gives a service no usable stdout to reopen, so the log
     * writes to a stream of its own. Without the file the lines are lost,
     * as they would be on a missing console; the event log still gets the
     * failures. */
    kiv_svc.logfile = std::fopen(path.c_str(), "a");
    kiv_srv_logto = kiv_svc.logfile;
    if (kiv_svc.logfile)
        kiv_svc.flags |= KIV_SVC_LOG;
}

void WINAPI kiv_svc_main(DWORD, char **)
{
    kiv_svc_openlog();
    kiv_svc.status_handle = kiv_sys.RegisterServiceCtrlHandlerExA(kiv_svc_name, kiv_svc_control, nullptr);
    if (!kiv_svc.status_handle) {
        DWORD e = GetLastError();
        kiv_srv_log("kivemusrv cannot start: the service control handler cannot be registered, error %lu", e);
        kiv_svc.rc = 1;
        return;
    }
    kiv_svc.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    EnterCriticalSection(&kiv_svc.lock);
    kiv_svc_report(SERVICE_START_PENDING, 0, kiv_svc_starthint_ms);
    LeaveCriticalSection(&kiv_svc.lock);

    kiv_svc.rc = kiv_srv_serve(kiv_svc.settings, kiv_svc_started);

    EnterCriticalSection(&kiv_svc.lock);
    if (kiv_svc.flags & KIV_SVC_EVENT)
        kiv_sys.CloseHandle(kiv_svc.event);
    kiv_svc.flags &= ~KIV_SVC_EVENT;
    /* The process may end as soon as STOPPED is reported. */
    if (kiv_svc.flags & KIV_SVC_LOG) {
        kiv_srv_logto = nullptr;
        std::fclose(kiv_svc.logfile);
    }
    kiv_svc.flags &= ~KIV_SVC_LOG;
    kiv_svc.status.dwWin32ExitCode = kiv_svc.rc ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    kiv_svc.status.dwServiceSpecificExitCode = (DWORD)kiv_svc.rc;
    kiv_svc_report(SERVICE_STOPPED, 0, 0);
    LeaveCriticalSection(&kiv_svc.lock);
}

/* Waits (bounded) until the service is stopped; true when it is. */
bool kiv_svc_waitstopped(SC_HANDLE svc, DWORD timeout_ms)
{
    SERVICE_STATUS st;
    for (DWORD t = 0;; t += 100) {
        if (!kiv_sys.QueryServiceStatus(svc, &st))
            return false;
        if (st.dwCurrentState == SERVICE_STOPPED)
            return true;
        if (t >= timeout_ms)
            return false;
        Sleep(100);
    }
}

} // namespace

int kiv_srv_svcinstall(const std::vector<const char *> &files, const std::vector<std::string> &sets, bool verbose)
{
    std::string exe = kiv_svc_selfpath();
    if (exe.empty())
        return 1;
    std::string cmd = kiv_svc_quote(exe) + " --service";
    for (const char *f : files) {
        char full[MAX_PATH];
        DWORD n = kiv_sys.GetFullPathNameA(f, sizeof full, full, nullptr);
        DWORD e = GetLastError();
        if (n == 0 || n >= sizeof full) {
            std::fprintf(stderr, "kivemusrv: the full path of \"%s\" cannot be made, error %lu\n", f, e);
            return 1;
        }
        cmd += " --config " + kiv_svc_quote(full);
    }
    for (const std::string &kv : sets)
        cmd += " --set " + kiv_svc_quote(kv);
    if (verbose)
        cmd += " --verbose";

    int rc = 1;
    SC_HANDLE svc = nullptr;
    SC_HANDLE m = kiv_svc_manager(SC_MANAGER_CREATE_SERVICE);
    if (!m)
        goto out;
    svc = kiv_sys.CreateServiceA(m, kiv_svc_name, kiv_svc_display, SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    if (!svc) {
        DWORD e = GetLastError();
        if (e == ERROR_SERVICE_EXISTS || e == ERROR_DUPLICATE_SERVICE_NAME)
            std::fprintf(stderr, "kivemusrv: the service \"%s\" is installed already\n", kiv_svc_name);
        else
            std::fprintf(stderr, "kivemusrv: the service cannot be installed, error %lu\n", e);
        goto out;
    }
    std::printf("kivemusrv: service \"%s\" installed: %s\n", kiv_svc_name, cmd.c_str());
    rc = 0;
out:
    return kiv_svc_close(svc, m, rc);
}

int kiv_srv_svcremove(void)
{
    int rc = 1;
    SERVICE_STATUS st;
    SC_HANDLE svc = nullptr;
    SC_HANDLE m = kiv_svc_manager(SC_MANAGER_CONNECT);
    if (!m)
        goto out;
    svc = kiv_sys.OpenServiceA(m, kiv_svc_name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!svc) {
        DWORD e = GetLastError();
        if (e == ERROR_SERVICE_DOES_NOT_EXIST)
            std::fprintf(stderr, "kivemusrv: the service \"%s\" is not installed\n", kiv_svc_name);
        else
            std::fprintf(stderr, "kivemusrv: the service cannot be opened, error %lu\n", e);
        goto out;
    }
    if (kiv_sys.QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_STOPPED) {
        if (!kiv_sys.ControlService(svc, SERVICE_CONTROL_STOP, &st)) {
            DWORD e = GetLastError();
            if (e != ERROR_SERVICE_NOT_ACTIVE)
                std::fprintf(stderr, "kivemusrv: the service cannot be stopped, error %lu\n", e);
        }
        if (!kiv_svc_waitstopped(svc, kiv_svc_removewait_ms)) {
            std::fprintf(stderr, "kivemusrv: the service did not stop within %lu s; it is not removed\n",
                         kiv_svc_removewait_ms / 1000);
            goto out;
        }
    }
    if (!kiv_sys.DeleteService(svc)) {
        DWORD e = GetLastError();
        std::fprintf(stderr, "kivemusrv: the service cannot be removed, error %lu\n", e);
        goto out;
    }
    std::printf("kivemusrv: service \"%s\" removed\n", kiv_svc_name);
    rc = 0;
out:
    return kiv_svc_close(svc, m, rc);
}

int kiv_srv_svcdispatch(const kiv_srv_settings *s)
{
    kiv_svc.settings = s;
    InitializeCriticalSection(&kiv_svc.lock);
    kiv_svc.flags |= KIV_SVC_LOCK;
    char name[32];
    std::strcpy(name, kiv_svc_name);
    SERVICE_TABLE_ENTRYA table[] = {{name, kiv_svc_main}, {nullptr, nullptr}};
    int rc = 0;
    if (!kiv_sys.StartServiceCtrlDispatcherA(table)) {
        DWORD e = GetLastError();
        if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            std::fprintf(stderr, "kivemusrv: --service is for the service manager; start the service with "
                                 "\"net start %s\" or run kivemusrv without it\n",
                         kiv_svc_name);
        else
            std::fprintf(stderr, "kivemusrv: the service dispatcher cannot start, error %lu\n", e);
        rc = 1;
    } else
        rc = kiv_svc.rc;
    if (kiv_svc.flags & KIV_SVC_LOCK)
        DeleteCriticalSection(&kiv_svc.lock);
    kiv_svc.flags &= ~KIV_SVC_LOCK;
    return rc;
}
