/*
 * kiv/time.h: the runtime's <time.h> plus the library's tzset,
 * localtime_r and ctime_r.
 *
 * The library's clock is local: gettimeofday (kiv/sys/time.h) returns the
 * local wall-clock time as seconds since 1970-01-01 00:00 of the local
 * zone, and localtime_r and ctime_r break a count down with no zone offset.
 * So localtime_r of a gettimeofday value gives the local date and time, as
 * a UNIX program expects. A value from the runtime's time() is UTC seconds:
 * localtime_r of it gives the UTC fields here, not local ones (the
 * runtime's localtime() or localtime_s convert such a value). gmtime_r,
 * asctime_r, mktime and strftime are the runtime's.
 *
 * How the names are settled:
 *   - tzset: declared by the runtime; after this header tzset names
 *     kiv_posix_tzset, the library's, which loads the runtime's zone state
 *     from TZ or else from the Windows settings (the library does this at
 *     load already).
 *   - localtime_r and ctime_r: the runtime defines them itself when
 *     _POSIX_C_SOURCE or _POSIX_THREAD_SAFE_FUNCTIONS is set; after this
 *     header they name the kiv_posix_ functions whichever way.
 *   - time_t: the library's counts (kiv_time_t) are signed 32 bits. The
 *     runtime's time_t is 32 bits too with 32-bit msvcrt (its default),
 *     and 64 bits with the UCRT runtime or __MINGW_USE_VC2005_COMPAT. Both
 *     calls take the runtime's time_t; a value outside the 32-bit range
 *     gives a null result and errno EOVERFLOW.
 *   - struct tm is the runtime's; the nine fields are copied from the
 *     library's record (tm_isdst is always 0).
 */
#if defined(KIV_POSIX_TIME_NEXT)
/* Reached again further along the include path: pass on to the runtime's. */
#include_next <time.h>
#else
#ifndef KIV_POSIX_TIME_H
#define KIV_POSIX_TIME_H

#define KIV_POSIX_TIME_NEXT
#include_next <time.h>
#undef KIV_POSIX_TIME_NEXT

#include "kiv_posix.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Narrows a runtime time value to the library's; 0 with EOVERFLOW when it
 * does not fit. */
KIV_POSIX_INLINE int kiv_posix_time32(const time_t *clock, kiv_time_t *out)
{
    if (!kiv_posix_fits((int64_t)*clock, INT32_MIN, INT32_MAX)) {
        errno = EOVERFLOW;
        return 0;
    }
    *out = (kiv_time_t)*clock;
    return 1;
}

KIV_POSIX_INLINE void kiv_posix_tzset(void) { kiv_emu_tzset(); }

KIV_POSIX_INLINE struct tm *kiv_posix_localtime_r(const time_t *clock, struct tm *result)
{
    kiv_time_t t;
    kiv_tm k;

    if (!kiv_posix_time32(clock, &t))
        return NULL;
    kiv_emu_localtime_r(&t, &k);
    result->tm_sec = k.tm_sec;
    result->tm_min = k.tm_min;
    result->tm_hour = k.tm_hour;
    result->tm_mday = k.tm_mday;
    result->tm_mon = k.tm_mon;
    result->tm_year = k.tm_year;
    result->tm_wday = k.tm_wday;
    result->tm_yday = k.tm_yday;
    result->tm_isdst = k.tm_isdst;
    return result;
}

/* buf: at least 26 bytes, as on UNIX. */
KIV_POSIX_INLINE char *kiv_posix_ctime_r(const time_t *clock, char *buf)
{
    kiv_time_t t;

    if (!kiv_posix_time32(clock, &t))
        return NULL;
    return kiv_emu_ctime_r(&t, buf);
}

#ifdef __cplusplus
}
#endif

#undef tzset
#undef localtime_r
#undef ctime_r
#define tzset kiv_posix_tzset
#define localtime_r kiv_posix_localtime_r
#define ctime_r kiv_posix_ctime_r

#endif /* KIV_POSIX_TIME_H */
#endif /* KIV_POSIX_TIME_NEXT */
