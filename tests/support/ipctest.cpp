/*
 * Starts the server the cases talk to, makes chosen Windows calls fail, and reads back traces and
 * kernel objects to check results. A global GoogleTest environment is registered while statics are
 * built and supplies the server's limits and trace path. For injection, fail_nth() arms a
 * countdown and swaps one entry of kiv_sys for a wrapper; the wrapper asks fire() whether to fail
 * or pass the call on, and reset() undoes the swap. The trace helpers read a process's trace file,
 * and a count taken before a step marks where its new lines begin.
 */
#include "ipctest.h"

#include <cstdarg>
#include <cstdlib>

#include "frame/caltable.h"

namespace ipctest {

namespace {

std::string trace_dir()
{
    // The static keeps one folder for the whole run: temp_dir() makes a new one at each call, so
    // calling it again would give a different path.
    static std::string d = kivtest::temp_dir("ipc");
    return d;
}

// Registration has to happen before RUN_ALL_TESTS, which a namespace-scope initialiser ensures.
// GoogleTest takes ownership of the environment object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new ipcfix::server_env([] {
    return std::vector<std::string>{"--set", "trace=" + trace_dir() + "\\ipc", "--set", "period=1", "--set",
                                    "semmni=" + std::to_string(kSemmni), "--set", "semmsl=" + std::to_string(kSemmsl),
                                    "--set", "semvmx=" + std::to_string(kSemvmx), "--set",
                                    "shmseg=" + std::to_string(kShmseg), "--set", "shmmni=" + std::to_string(kShmmni)};
}));

/* ---- injection ----------------------------------------------------------- */

int countdown;
DWORD fail_error;
bool has_failed;

/* The library's call-table thread makes its own waits through the same
 * table, on its own schedule (one at the end of every pass): it is never
 * the caller a case counts, and counting it let a pass that fell inside a
 * case (as it does now and then on a busy machine) take the n-th call, so
 * that the failure came one call early and in the wrong place. */
bool on_call_thread()
{
    kiv_caltbl *ct = kiv_frame_cal;
    HANDLE t = ct ? ct->thread : nullptr;
    // Ids are compared because GetCurrentThread() yields a pseudo handle that would not match the
    // stored one. With no table or no thread yet, the answer is false and the call counts.
    return t && GetThreadId(t) == GetCurrentThreadId();
}

bool fire()
{
    if (on_call_thread())
        return false;
    // With n = 3 the count goes 3, 2, 1 and the third call reaches 0 and fails. It then stays at
    // 0, so later calls go through until fail_nth() arms it again.
    if (countdown > 0 && --countdown == 0) {
        has_failed = true;
        SetLastError(fail_error);
        return true;
    }
    return false;
}

HANDLE WINAPI f_CreateFileMappingA(HANDLE f, LPSECURITY_ATTRIBUTES sa, DWORD p, DWORD hi, DWORD lo, LPCSTR n)
{
    // Like the other wrappers, returns the API's own failure value right after fire() has set the
    // last error, with no call between that could overwrite it.
    return fire() ? nullptr : ::CreateFileMappingA(f, sa, p, hi, lo, n);
}
HANDLE WINAPI f_OpenFileMappingA(DWORD a, BOOL i, LPCSTR n) { return fire() ? nullptr : ::OpenFileMappingA(a, i, n); }
LPVOID WINAPI f_MapViewOfFile(HANDLE h, DWORD a, DWORD hi, DWORD lo, SIZE_T n)
{
    return fire() ? nullptr : ::MapViewOfFile(h, a, hi, lo, n);
}
LPVOID WINAPI f_MapViewOfFileEx(HANDLE h, DWORD a, DWORD hi, DWORD lo, SIZE_T n, LPVOID at)
{
    return fire() ? nullptr : ::MapViewOfFileEx(h, a, hi, lo, n, at);
}
HANDLE WINAPI f_CreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG i, LONG m, LPCSTR n)
{
    return fire() ? nullptr : ::CreateSemaphoreA(sa, i, m, n);
}
HANDLE WINAPI f_OpenSemaphoreA(DWORD a, BOOL i, LPCSTR n) { return fire() ? nullptr : ::OpenSemaphoreA(a, i, n); }
DWORD WINAPI f_WaitForSingleObject(HANDLE h, DWORD ms) { return fire() ? WAIT_FAILED : ::WaitForSingleObject(h, ms); }
DWORD WINAPI f_WaitForMultipleObjects(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
    return fire() ? WAIT_FAILED : ::WaitForMultipleObjects(n, h, all, ms);
}
HANDLE WINAPI f_CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL m, BOOL i, LPCSTR n)
{
    return fire() ? nullptr : ::CreateEventA(sa, m, i, n);
}

LPVOID WINAPI f_HeapAlloc(HANDLE h, DWORD flags, SIZE_T n) { return fire() ? nullptr : ::HeapAlloc(h, flags, n); }

} // namespace

void fail_nth(call which, int n, DWORD error)
{
    // The count and error are set before the entry is swapped, so the wrapper finds them ready at
    // its first call. An entry swapped earlier stays in place until reset() and would draw on the
    // same countdown.
    countdown = n;
    fail_error = error;
    has_failed = false;
    switch (which) {
    case call::CreateFileMappingA:
        kiv_sys.CreateFileMappingA = f_CreateFileMappingA;
        break;
    case call::OpenFileMappingA:
        kiv_sys.OpenFileMappingA = f_OpenFileMappingA;
        break;
    case call::MapViewOfFile:
        kiv_sys.MapViewOfFile = f_MapViewOfFile;
        break;
    case call::MapViewOfFileEx:
        kiv_sys.MapViewOfFileEx = f_MapViewOfFileEx;
        break;
    case call::CreateSemaphoreA:
        kiv_sys.CreateSemaphoreA = f_CreateSemaphoreA;
        break;
    case call::OpenSemaphoreA:
        kiv_sys.OpenSemaphoreA = f_OpenSemaphoreA;
        break;
    case call::WaitForSingleObject:
        kiv_sys.WaitForSingleObject = f_WaitForSingleObject;
        break;
    case call::WaitForMultipleObjects:
        kiv_sys.WaitForMultipleObjects = f_WaitForMultipleObjects;
        break;
    case call::CreateEventA:
        kiv_sys.CreateEventA = f_CreateEventA;
        break;
    case call::HeapAlloc:
        kiv_sys.HeapAlloc = f_HeapAlloc;
        break;
    }
}

bool failed() { return has_failed; }

void reset()
{
    /* A report capture of the case stays in place. */
    auto report = kiv_sys.ReportEventA;
    // This also drops a replaced ReportEventA, hence the copy saved before and restored after.
    // has_failed is left alone, so failed() can still be asked after reset().
    kiv_sys_reset();
    kiv_sys.ReportEventA = report;
    countdown = 0;
}

/* ---- trace --------------------------------------------------------------- */

std::vector<std::string> trace_lines(DWORD pid)
{
    /* The area's trace path: the parent's, which its children share. */
    std::string base = ipcfix::area_trace_base();
    // An empty base means there is no trace path to read, and the result is then an empty list.
    return base.empty() ? std::vector<std::string>() : ipcfix::trace_file_lines(base, pid);
}

size_t trace_count() { return trace_lines(GetCurrentProcessId()).size(); }

std::vector<std::string> trace_since(size_t mark)
{
    return ipcfix::lines_after(trace_lines(GetCurrentProcessId()), mark);
}

std::string fmt(const char *format, ...)
{
    char buf[1024];
    // Text beyond 1023 characters is cut off, as vsnprintf keeps the last byte for the terminator.
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

std::string reply(const char *name12, int rc, int err, int details)
{
    // For example, name "semget", rc 0, err 0 and details 5 give "semget", six spaces, then "reply
    // rc:00 errno:00 details:00005".
    return fmt("%-12sreply    rc:%02d errno:%02d details:%05d", name12, rc, err, details);
}

/* ---- objects ------------------------------------------------------------- */

std::string name(unsigned type, unsigned sub, uint32_t n1, uint32_t n2) { return kivtest::objname(type, sub, n1, n2, 0, 0); }

bool mapping_exists(unsigned type, unsigned sub, uint32_t id)
{
    // The handle is only a probe and is closed at once, since an open handle would itself keep the
    // mapping alive. Any failure to open reads as not existing.
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, name(type, sub, id).c_str());
    if (h)
        CloseHandle(h);
    return h != nullptr;
}

long member_count(int semid, int i)
{
    HANDLE h = OpenSemaphoreA(SEMAPHORE_MODIFY_STATE | SYNCHRONIZE, FALSE, name(2, 2, (uint32_t)semid, (uint32_t)i).c_str());
    if (!h)
        return -1;
    LONG prev = -1;
    // ReleaseSemaphore reports the count before the raise: at 3 it goes to 4, prev is 3, and the
    // zero wait takes it back to 3. At a maximum of 5 the raise fails, so one is taken first, the
    // release reports 4, and prev++ makes it 5. The count changes for a moment, so a waiting
    // thread could be let through.
    if (ReleaseSemaphore(h, 1, &prev)) {
        WaitForSingleObject(h, 0);
    } else if (WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && ReleaseSemaphore(h, 1, &prev)) {
        prev++; /* at its maximum: one count taken and given back */
    }
    CloseHandle(h);
    return prev;
}

/* ---- processes ----------------------------------------------------------- */

DWORD parent_of(char **argv) { return ipcfix::parent_pid(argv); }

} // namespace ipctest
