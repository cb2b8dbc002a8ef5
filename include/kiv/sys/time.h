/*
 * kiv/sys/time.h: the runtime's <sys/time.h> plus the library's
 * gettimeofday, setitimer and struct itimerval.
 *
 * How the names are settled:
 *   - struct timeval is the runtime's (and winsock's: both take it from
 *     <_timeval.h>), two longs, the same layout as the library's
 *     kiv_timeval; gettimeofday copies the library's fields into it, so
 *     the order in which <winsock2.h> and this header come does not matter.
 *   - gettimeofday: declared by the runtime; after this header it names
 *     kiv_posix_gettimeofday. Its seconds are local wall-clock seconds since
 *     1970-01-01 00:00 local, not UTC (see kiv/time.h): differences between
 *     two readings are right, and localtime_r of a reading gives the local
 *     time, but it is the runtime's time() plus the zone offset. The
 *     microseconds have millisecond steps. The zone argument is ignored
 *     and left untouched; the result is always 0.
 *   - struct itimerval is the library's record (its halves are struct
 *     kiv_timeval, int32 fields). ITIMER_REAL is the one timer; it posts
 *     SIGALRM, delivered like every signal of the library only inside its
 *     calls. The period is always it_value: the first SIGALRM comes one
 *     it_value after the call and then one every it_value until a new
 *     setting; it_interval is not used and reads back as a copy of it_value.
 *     An it_value below 1 ms disarms the timer. Without the emulation server
 *     setitimer fails with EINVAL.
 */
#if defined(KIV_POSIX_SYS_TIME_NEXT)
/* Reached again further along the include path: pass on to the runtime's. */
#include_next <sys/time.h>
#else
#ifndef KIV_POSIX_SYS_TIME_H
#define KIV_POSIX_SYS_TIME_H

#define KIV_POSIX_SYS_TIME_NEXT
#include_next <sys/time.h>
#undef KIV_POSIX_SYS_TIME_NEXT

#include "../kiv_posix.h"

#include <stddef.h>

#define ITIMER_REAL KIV_ITIMER_REAL

#define itimerval kiv_itimerval

#ifdef __cplusplus
extern "C" {
#endif

KIV_POSIX_INLINE int kiv_posix_gettimeofday(struct timeval *tv, void *tz)
{
    kiv_timeval k;

    (void)tz;
    kiv_emu_gettimeofday(&k);
    if (tv) {
        tv->tv_sec = k.tv_sec;
        tv->tv_usec = k.tv_usec;
    }
    return 0;
}

KIV_POSIX_INLINE int setitimer(int which, const struct itimerval *value, struct itimerval *ovalue)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_setitimer(&e, which, value, ovalue), &e);
}

#ifdef __cplusplus
}
#endif

#undef gettimeofday
#define gettimeofday kiv_posix_gettimeofday

#endif /* KIV_POSIX_SYS_TIME_H */
#endif /* KIV_POSIX_SYS_TIME_NEXT */
