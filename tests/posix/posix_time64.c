/*
 * The UNIX program's time part once more, built with the runtime's 64-bit
 * time_t (what the UCRT runtime, or __MINGW_USE_VC2005_COMPAT with msvcrt,
 * gives; CMake sets the latter for this file only), where values exist
 * that the library's 32-bit count cannot hold.
 */
#define _POSIX_C_SOURCE 200809L

#include <time.h>

#include "posix_prog.h"

_Static_assert(sizeof(time_t) == 8, "this file is built with a 64-bit time_t");

int prog_t64_breakdown(long long t, struct tm *tm, char *text)
{
    time_t tt = (time_t)t;
    if (!localtime_r(&tt, tm))
        return -1;
    if (!ctime_r(&tt, text))
        return -1;
    return 0;
}
