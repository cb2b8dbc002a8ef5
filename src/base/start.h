/*
 * Starting a program (base/start.cpp): CreateProcessA, or
 * CreateProcessAsUserA when a token is given, with one transient failure of
 * the system tried again.
 *
 * What callers see: the arguments and results of those two calls (the
 * process is not asked for security attributes: both are null). On failure
 * it returns FALSE with GetLastError the last try's error, and no process
 * is left behind. *tries, when given, is the number of tries made.
 *
 * Why: Wine's CreateProcess fails now and then, under heavy load, with
 * ERROR_INTERNAL_ERROR: the new process ended before its loader reported
 * that it had started (an ended process with no exit code of its own).
 * None of the program ran, so starting it again is safe; and the caller
 * (a ported program's execl, through the server) would otherwise see EINVAL
 * for a program that is there and starts on the next try. Every other
 * failure (no such program, no right, no memory) is returned at once.
 *
 * Locking: none; nothing here keeps state. A try that fails waits a little
 * before the next (KIV_START_TRIES tries, under half a second in all).
 */
#pragma once
#include <windows.h>

enum {
    KIV_START_TRIES = 5, /* tries of a start that fails with ERROR_INTERNAL_ERROR */
};

/* Holds nothing. The calls go through kiv_sys, so tests see every try. */
BOOL kiv_base_startproc(HANDLE token, const char *path, char *cmdline, BOOL inherit, DWORD flags, void *env,
                        const char *cwd, STARTUPINFOA *si, PROCESS_INFORMATION *pi, int *tries);
