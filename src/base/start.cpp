/*
 * Starting a program with Wine's transient start failure tried again: see
 * base/start.h.
 */
#include "base/start.h"

#include "base/syscall.h"

BOOL kiv_base_startproc(HANDLE token, const char *path, char *cmdline, BOOL inherit, DWORD flags, void *env,
                        const char *cwd, STARTUPINFOA *si, PROCESS_INFORMATION *pi, int *tries)
{
    BOOL ok = FALSE;
    DWORD e = 0;
    int n = 0;
    while (n < KIV_START_TRIES) {
        if (n > 0)
            Sleep(20u << (n - 1)); /* 20, 40, 80, 160 ms: the load that caused it may pass */
        n++;
        ok = token ? kiv_sys.CreateProcessAsUserA(token, path, cmdline, nullptr, nullptr, inherit, flags, env, cwd,
                                                  si, pi)
                   : kiv_sys.CreateProcessA(path, cmdline, nullptr, nullptr, inherit, flags, env, cwd, si, pi);
        e = GetLastError();
        if (ok || e != ERROR_INTERNAL_ERROR)
            break;
    }
    if (tries)
        *tries = n;
    if (!ok)
        SetLastError(e);
    return ok;
}
