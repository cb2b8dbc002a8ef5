/*
 * kivemuctl ipcrm, end, install and uninstall: the commands that change
 * something.
 *
 * What callers see: "ipcrm" removes queues, sets and segments by identifier
 * or key through the library's own msgctl, semctl and shmctl (IPC_RMID),
 * each reported on its own line; it exits 1 when any removal failed. "end"
 * sets a registered client's exit event, so that the client ends (with exit
 * code 0) as soon as none of its calls is inside a shared update, and waits
 * a bounded time for that. "install" writes the installation directory
 * where the message layer reads it and registers the event source with the
 * message library of that directory; "uninstall" takes both away again.
 *
 * How it works: the exit event is named after the process id and the start
 * stamp that the server's published client table holds for the client. The
 * registry is written with the Win32 registry calls; every call that may
 * fail is reported with its error. The installation value goes into both
 * views of HKLM\SOFTWARE on 64-bit Windows, the 64-bit one and the 32-bit
 * one (Wow6432Node) that 32-bit clients read, whichever width kivemuctl is;
 * 32-bit Windows has one view and ignores the view flags.
 *
 * Locking: the library calls take their own locks; each runs inside a held
 * section, so that an interruption waits for it to return.
 */
#include "kivemuctl.h"

#include <cstdio>
#include <cstring>

#include "diag/internal.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"

namespace kivctl {

/* Where the message layer looks: the names it reads, from their one place. */
static const char kiv_ctl_regkey[] = KIV_REG_KEY;
static const char kiv_ctl_regparent[] = KIV_REG_KEY_PARENT;
static const char kiv_ctl_regvalue[] = KIV_REG_VALUE;
static const char kiv_ctl_srckey[] = KIV_EVENT_SOURCE_KEY;
static const char kiv_ctl_libname[] = KIV_MSGLIB_PATH;
/* Every event type the message library has texts for: error, warning, information. */
static const DWORD kiv_ctl_types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

static const char *kiv_ctl_errname(int e)
{
    switch (e) {
    case KIV_ENOENT: return "ENOENT, no object has that key";
    case KIV_EINVAL: return "EINVAL, no such object, or it was removed already";
    case KIV_EFAULT: return "EFAULT";
    case KIV_ENOSPC: return "ENOSPC";
    case KIV_EEXIST: return "EEXIST";
    default: return "";
    }
}

/* ---- ipcrm --------------------------------------------------------------- */

int kiv_ctl_ipcrm(const std::vector<kiv_ctl_rm> &what)
{
    if (kiv_emu_libsvrcheck() != 0) {
        std::fprintf(stderr, "kivemuctl: no emulation server runs\n");
        return KIV_CTL_NOSERVER;
    }
    int rc = KIV_CTL_OK;
    for (const kiv_ctl_rm &w : what) {
        char kind = (char)(w.kind | 0x20); /* the family, by identifier or key */
        const char *one = kind == 'q' ? "queue" : kind == 's' ? "semaphore set" : "segment";
        int err = 0, id = (int)w.value, r;
        bool bykey = w.kind != kind;
        std::string name = bykey ? kiv_ctl_fmt("%s of key 0x%08x", one, (uint32_t)w.value)
                                 : kiv_ctl_fmt("%s %d", one, id);
        if (bykey && w.value == KIV_IPC_PRIVATE) {
            std::fprintf(stderr, "kivemuctl: key 0 is IPC_PRIVATE and names no %s\n", one);
            rc = KIV_CTL_FAILED;
            continue;
        }
        kiv_ctl_holdenter();
        if (bykey) {
            /* Flags 0 find an existing object and never make one; the size
             * arguments are not compared for an existing key. */
            id = kind == 'q' ? kiv_emu_msgget(&err, (int)w.value, 0)
               : kind == 's' ? kiv_emu_semget(&err, (int)w.value, 0, 0)
                             : kiv_emu_shmget(&err, (int)w.value, 0, 0);
        }
        if (id == -1) {
            r = -1;
        } else {
            err = 0;
            r = kind == 'q' ? kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr)
              : kind == 's' ? kiv_emu_semctl(&err, id, 0, KIV_IPC_RMID)
                            : kiv_emu_shmctl(&err, id, KIV_IPC_RMID, nullptr);
        }
        kiv_ctl_holdleave();
        if (r == 0) {
            std::printf("removed %s%s\n", name.c_str(), bykey ? kiv_ctl_fmt(" (id %d)", id).c_str() : "");
        } else {
            std::fprintf(stderr, "kivemuctl: %s: %s failed: errno %d (%s)\n", name.c_str(),
                         id == -1 ? "lookup" : "IPC_RMID", err, kiv_ctl_errname(err));
            rc = KIV_CTL_FAILED;
        }
    }
    return rc;
}

/* ---- end ----------------------------------------------------------------- */

int kiv_ctl_kill(uint32_t pid, int signo)
{
    if (kiv_emu_libsvrcheck() != 0) {
        std::fprintf(stderr, "kivemuctl: no emulation server runs\n");
        return KIV_CTL_NOSERVER;
    }
    int err = 0;
    if (kiv_emu_kill(&err, (int)pid, signo) != 0) {
        if (err == KIV_ESRCH)
            std::fprintf(stderr, "kivemuctl: process %u has no library attached\n", pid);
        else
            std::fprintf(stderr, "kivemuctl: signal %d to process %u failed, errno %d\n", signo, pid, err);
        return KIV_CTL_FAILED;
    }
    std::printf("signal %d sent to process %u (%s)\n", signo, pid, kiv_ctl_image(pid).c_str());
    return KIV_CTL_OK;
}

int kiv_ctl_end(uint32_t pid, DWORD wait_ms)
{
    kiv_ctl_area a;
    /* Ending a process needs only the client table and the process's exit
     * event, not the server's answer: it works also when this tool could
     * not attach because the process to end holds the request channel. */
    if (!kiv_ctl_areaopen(&a)) {
        std::fprintf(stderr, "kivemuctl: no emulation server runs\n");
        return KIV_CTL_NOSERVER;
    }
    if (pid == a.hdr->srv_pid) {
        std::fprintf(stderr, "kivemuctl: process %u is the emulation server; stop it with \"kivemusrv --stop\"\n",
                     pid);
        return KIV_CTL_FAILED;
    }
    if (pid == GetCurrentProcessId()) {
        std::fprintf(stderr, "kivemuctl: process %u is this kivemuctl\n", pid);
        return KIV_CTL_FAILED;
    }
    kiv_ctl_clientsnap cl = kiv_ctl_snapclients(a);
    if (!cl.ok) {
        std::fprintf(stderr, "kivemuctl: the client table cannot be read (%s), so the exit event of process %u "
                             "cannot be named\n",
                     cl.why.c_str(), pid);
        return KIV_CTL_FAILED;
    }
    const kiv_clientent *c = nullptr;
    for (const kiv_clientent &e : cl.ent)
        if (e.pid == pid)
            c = &e;
    if (!c) {
        std::fprintf(stderr, "kivemuctl: process %u is not a registered client\n", pid);
        return KIV_CTL_FAILED;
    }
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_PROCEXIT, KIV_SUB_EVENT, pid, c->stamp_hi, c->stamp_lo, 0, name);
    /* Opened before the event is set, so that the process id cannot be
     * reused unnoticed while we wait. */
    HANDLE proc = kiv_sys.OpenProcess(SYNCHRONIZE, FALSE, pid);
    HANDLE ev = kiv_sys.OpenEventA(KIV_OPEN_EVENT, FALSE, name);
    if (!ev) {
        DWORD e = GetLastError();
        if (proc)
            kiv_sys.CloseHandle(proc);
        if (e == ERROR_ACCESS_DENIED) {
            std::fprintf(stderr, "kivemuctl: not permitted to end process %u: it runs under another account, and only "
                                 "that account, the server's, SYSTEM and Administrators may\n",
                         pid);
            return KIV_CTL_FAILED;
        }
        std::fprintf(stderr, "kivemuctl: process %u has no exit event %s (error %lu): it has ended or detached from "
                             "the library\n",
                     pid, name, e);
        return KIV_CTL_FAILED;
    }
    BOOL set = kiv_sys.SetEvent(ev);
    DWORD e = GetLastError();
    kiv_sys.CloseHandle(ev);
    if (!set) {
        if (proc)
            kiv_sys.CloseHandle(proc);
        std::fprintf(stderr, "kivemuctl: the exit event of process %u cannot be set (error %lu)\n", pid, e);
        return KIV_CTL_FAILED;
    }
    if (wait_ms == 0 || !proc) {
        if (proc)
            kiv_sys.CloseHandle(proc);
        std::printf("asked process %u to end\n", pid);
        return KIV_CTL_OK;
    }
    DWORD w = kiv_sys.WaitForSingleObject(proc, wait_ms);
    DWORD code = 0;
    if (w == WAIT_OBJECT_0)
        kiv_sys.GetExitCodeProcess(proc, &code);
    kiv_sys.CloseHandle(proc);
    if (w != WAIT_OBJECT_0) {
        std::fprintf(stderr, "kivemuctl: process %u was asked to end but still runs after %lu ms (one of its calls "
                             "has not left a shared update)\n",
                     pid, wait_ms);
        return KIV_CTL_FAILED;
    }
    std::printf("process %u ended (exit code %lu)\n", pid, code);
    return KIV_CTL_OK;
}

/* ---- install and uninstall ----------------------------------------------- */

namespace {

std::string kiv_ctl_winerr(LONG e)
{
    char buf[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                   nullptr, (DWORD)e, 0, buf, sizeof buf, nullptr);
    std::string s = buf;
    while (!s.empty() && (s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return kiv_ctl_fmt("error %ld%s%s", e, s.empty() ? "" : ": ", s.c_str());
}

/* The registry views the installation value is written in and removed from. */
constexpr REGSAM kiv_ctl_views[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};

const char *kiv_ctl_viewname(REGSAM view) { return view == KEY_WOW64_32KEY ? " (32-bit view)" : ""; }

/* Writes one value under HKLM\path in registry view `view` (0: the
 * caller's own), making the key when needed. */
LONG kiv_ctl_regset(const char *path, const char *value, DWORD type, const void *data, DWORD size, REGSAM view = 0)
{
    HKEY key;
    LONG e = kiv_sys.RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE | view, nullptr, &key, nullptr);
    if (e != ERROR_SUCCESS)
        return e;
    e = kiv_sys.RegSetValueExA(key, value, 0, type, static_cast<const BYTE *>(data), size);
    RegCloseKey(key);
    return e;
}

/* Removes HKLM\path of registry view `view` when it holds neither values
 * nor subkeys; a key that holds something else is somebody else's and stays. */
void kiv_ctl_regprune(const char *path, REGSAM view)
{
    HKEY key;
    if (kiv_sys.RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return;
    DWORD subkeys = 1, values = 1;
    LONG e = kiv_sys.RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                      nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (e == ERROR_SUCCESS && subkeys == 0 && values == 0)
        kiv_sys.RegDeleteKeyExA(HKEY_LOCAL_MACHINE, path, view, 0);
}

} // namespace

int kiv_ctl_install(const std::string &dir)
{
    char full[MAX_PATH * 2];
    DWORD n = GetFullPathNameA(dir.c_str(), sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) {
        std::fprintf(stderr, "kivemuctl: install: \"%s\" is not a usable path\n", dir.c_str());
        return KIV_CTL_FAILED;
    }
    /* The message layer reads the value into KIV_MSG_DIRMAX bytes (value and
     * terminator, with one byte to spare) and builds DIR\bin\kivwinntmsg.dll
     * in the same buffer; a longer directory would leave every process of
     * the installation without its messages. */
    bool sep = full[n - 1] != '\\';
    size_t limit = KIV_MSG_DIRMAX - sizeof kiv_ctl_libname - (sep ? 1 : 0);
    if ((size_t)n + 1 > KIV_MSG_DIRMAX - 1 || n > limit) {
        std::fprintf(stderr,
                     "kivemuctl: install: the directory \"%s\" is %lu characters long; the library takes at most "
                     "%u (it appends \"%s%s\" within %d bytes)\n",
                     full, n, (unsigned)limit, sep ? "\\" : "", kiv_ctl_libname, (int)KIV_MSG_DIRMAX);
        return KIV_CTL_FAILED;
    }
    DWORD attr = GetFileAttributesA(full);
    if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
        std::fprintf(stderr, "kivemuctl: install: \"%s\" is not a directory\n", full);
        return KIV_CTL_FAILED;
    }
    std::string lib = std::string(full) + (sep ? "\\" : "") + kiv_ctl_libname;
    if (GetFileAttributesA(lib.c_str()) == INVALID_FILE_ATTRIBUTES)
        std::fprintf(stderr, "kivemuctl: install: warning: %s does not exist (yet): messages need it\n", lib.c_str());

    LONG e = ERROR_SUCCESS;
    for (REGSAM view : kiv_ctl_views) {
        e = kiv_ctl_regset(kiv_ctl_regkey, kiv_ctl_regvalue, REG_SZ, full, n + 1, view);
        if (e != ERROR_SUCCESS) {
            std::fprintf(stderr, "kivemuctl: install: HKLM\\%s\\%s%s cannot be written: %s\n", kiv_ctl_regkey,
                         kiv_ctl_regvalue, kiv_ctl_viewname(view), kiv_ctl_winerr(e).c_str());
            return KIV_CTL_FAILED;
        }
    }
    e = kiv_ctl_regset(kiv_ctl_srckey, "EventMessageFile", REG_EXPAND_SZ, lib.c_str(), (DWORD)lib.size() + 1);
    if (e == ERROR_SUCCESS)
        e = kiv_ctl_regset(kiv_ctl_srckey, "TypesSupported", REG_DWORD, &kiv_ctl_types, sizeof kiv_ctl_types);
    if (e != ERROR_SUCCESS) {
        std::fprintf(stderr,
                     "kivemuctl: install: KivPath is written, but the event source HKLM\\%s cannot be: %s\n",
                     kiv_ctl_srckey, kiv_ctl_winerr(e).c_str());
        return KIV_CTL_FAILED;
    }
    std::printf("installed: HKLM\\%s\\%s = %s\n", kiv_ctl_regkey, kiv_ctl_regvalue, full);
    std::printf("installed: event source HKLM\\%s, messages from %s\n", kiv_ctl_srckey, lib.c_str());
    return KIV_CTL_OK;
}

int kiv_ctl_uninstall(void)
{
    int rc = KIV_CTL_OK;
    HKEY key;
    /* One view on 32-bit Windows: its second removal finds nothing left. */
    bool removed = false, failed = false;
    LONG e = ERROR_FILE_NOT_FOUND;
    for (REGSAM view : kiv_ctl_views) {
        e = kiv_sys.RegOpenKeyExA(HKEY_LOCAL_MACHINE, kiv_ctl_regkey, 0, KEY_SET_VALUE | view, &key);
        if (e == ERROR_SUCCESS) {
            e = kiv_sys.RegDeleteValueA(key, kiv_ctl_regvalue);
            RegCloseKey(key);
        }
        if (e == ERROR_SUCCESS) {
            removed = true;
        } else if (e != ERROR_FILE_NOT_FOUND) {
            std::fprintf(stderr, "kivemuctl: uninstall: HKLM\\%s\\%s%s cannot be removed: %s\n", kiv_ctl_regkey,
                         kiv_ctl_regvalue, kiv_ctl_viewname(view), kiv_ctl_winerr(e).c_str());
            failed = true;
        }
        kiv_ctl_regprune(kiv_ctl_regkey, view);
        kiv_ctl_regprune(kiv_ctl_regparent, view);
    }
    if (failed)
        rc = KIV_CTL_FAILED;
    else if (removed)
        std::printf("removed: HKLM\\%s\\%s\n", kiv_ctl_regkey, kiv_ctl_regvalue);
    else
        std::printf("not installed: HKLM\\%s\\%s does not exist\n", kiv_ctl_regkey, kiv_ctl_regvalue);

    e = kiv_sys.RegDeleteKeyA(HKEY_LOCAL_MACHINE, kiv_ctl_srckey);
    if (e == ERROR_SUCCESS) {
        std::printf("removed: event source HKLM\\%s\n", kiv_ctl_srckey);
    } else if (e == ERROR_FILE_NOT_FOUND) {
        std::printf("not installed: event source HKLM\\%s does not exist\n", kiv_ctl_srckey);
    } else {
        std::fprintf(stderr, "kivemuctl: uninstall: the event source HKLM\\%s cannot be removed: %s\n",
                     kiv_ctl_srckey, kiv_ctl_winerr(e).c_str());
        rc = KIV_CTL_FAILED;
    }
    return rc;
}

} // namespace kivctl
