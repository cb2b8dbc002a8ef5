/*
 * Call trace: one plain-text file per process.
 *
 * What callers see: kiv_emu_trace(format, ...) appends one line, "PPPPP.TTTTT
 * hh:mm:ss " (process id, thread id, local time) followed by the caller's
 * text, to the file "path.pid" when the emulation server configured a trace
 * path in the global area; without one, or before set-up and after teardown,
 * it writes nothing. The file starts with "Process Start (pid N)" and ends
 * with "Process End (pid N)"; an older file of the same name (an earlier
 * process that had the same id) is appended to.
 *
 * How it works: each line is formatted on the caller's stack, into a buffer
 * of 2048 characters prefix included. A longer line is cut at the buffer's
 * end and its last character replaced by "\n", so the file keeps one line per
 * call. Each line goes to the system with one WriteFile at once; there is no
 * buffering in the process, so a process that dies abruptly loses no line it
 * wrote. Lines are not forced to the disk (no FlushFileBuffers): the writer
 * runs on every entry and exit of every traced call.
 *
 * Locking: the trace lock makes each line one uninterrupted append and
 * guards the file handle against the close; it is held for the WriteFile
 * only, never while formatting. The record pointer is written by set-up and
 * teardown, which the attach and detach sequences run while no other library
 * call is in progress.
 */
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "diag/diag.h"
#include "base/consts.h"
#include "base/syscall.h"
#include "kivwinntlib.h"

/* Trace record flag bits. */
enum : uint32_t {
    KIV_TR_OPEN = 0x1, /* trace file open */
    KIV_TR_LOCK = 0x2, /* trace lock initialised */
};

enum {
    KIV_TRACE_PATHMAX = 256,  /* a configured path this long or longer switches the trace off */
    KIV_TRACE_LINEMAX = 2048, /* one line, prefix and terminator included */
};

struct kiv_tracerec {
    uint32_t flags;
    char name[268]; /* "path.pid": 255 + 1 + 10 digits + NUL */
    HANDLE file;    /* 0 after close */
    CRITICAL_SECTION lock;
};

static kiv_tracerec *kiv_diag_tracerec;

void kiv_emu_traceopen(const char *path)
{
    /* A second set-up keeps the first record and its file. The global
     * area's field is read only up to its limit: a path that is not
     * terminated within 256 characters counts as too long. */
    if (!path || kiv_diag_tracerec)
        return;
    size_t len = strnlen(path, KIV_TRACE_PATHMAX);
    if (len == 0 || len >= KIV_TRACE_PATHMAX)
        return;

    DWORD pid = GetCurrentProcessId();
    kiv_tracerec *tr =
        static_cast<kiv_tracerec *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(kiv_tracerec)));
    if (!tr) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)pid, "HeapAlloc", (int)e, 78);
        return;
    }
    InitializeCriticalSection(&tr->lock);
    tr->flags |= KIV_TR_LOCK;

    snprintf(tr->name, sizeof tr->name, "%.*s.%d", (int)len, path, (int)pid);
    HANDLE file = kiv_sys.CreateFileA(tr->name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        tr->file = file;
        tr->flags |= KIV_TR_OPEN;
        kiv_sys.SetFilePointer(file, 0, nullptr, FILE_END);
    }
    /* Published only when whole; a file that cannot be opened leaves the
     * record without one, and no line is written. */
    kiv_diag_tracerec = tr;
    if (tr->flags & KIV_TR_OPEN)
        kiv_emu_trace("Process Start (pid %d)\n", (int)pid);
}

void kiv_emu_trace(const char *format, ...)
{
    kiv_tracerec *tr = kiv_diag_tracerec;
    if (!tr || !(tr->flags & KIV_TR_OPEN))
        return;

    char line[KIV_TRACE_LINEMAX];
    time_t now = time(nullptr);
    struct tm local = {};
    if (localtime_s(&local, &now) != 0)
        memset(&local, 0, sizeof local);
    int prefix = snprintf(line, sizeof line, "%05d.%05d %02d:%02d:%02d ", (int)GetCurrentProcessId(),
                          (int)GetCurrentThreadId(), local.tm_hour, local.tm_min, local.tm_sec);
    if (prefix < 0)
        return;

    va_list args;
    va_start(args, format);
    int text = vsnprintf(line + prefix, sizeof line - prefix, format, args);
    va_end(args);
    if (text < 0)
        return;
    size_t len = (size_t)prefix + (size_t)text;
    if (len > sizeof line - 1) {
        len = sizeof line - 1;
        line[len - 1] = '\n';
    }

    EnterCriticalSection(&tr->lock);
    if (tr->flags & KIV_TR_OPEN) {
        DWORD written; /* a failed write loses the line, nothing else */
        kiv_sys.WriteFile(tr->file, line, (DWORD)len, &written, nullptr);
    }
    LeaveCriticalSection(&tr->lock);
}

void kiv_emu_traceclose(void)
{
    kiv_tracerec *tr = kiv_diag_tracerec;
    if (!tr)
        return;
    if (tr->flags & KIV_TR_OPEN) {
        kiv_emu_trace("Process End (pid %d)\n", (int)GetCurrentProcessId());
        EnterCriticalSection(&tr->lock);
        kiv_sys.CloseHandle(tr->file);
        tr->flags &= ~KIV_TR_OPEN;
        tr->file = nullptr;
        LeaveCriticalSection(&tr->lock);
    }
    kiv_diag_tracerec = nullptr;
    if (tr->flags & KIV_TR_LOCK) {
        DeleteCriticalSection(&tr->lock);
        tr->flags &= ~KIV_TR_LOCK;
    }
    HeapFree(GetProcessHeap(), 0, tr);
}
