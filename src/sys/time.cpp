/*
 * Time: the zone set-up, the local wall clock as a seconds count, and a
 * calendar breakdown and text of such a count.
 *
 * Callers see kiv_emu_tzset load the C runtime's zone state (offset west of
 * UTC, daylight flag, daylight bias, the two zone names) from TZ or, without
 * TZ, from the Windows settings, so that the runtime's own localtime()
 * (and with it the call trace's stamps) follows the local zone.
 * kiv_emu_gettimeofday counts seconds since 1 January 1970 00:00 of the
 * *local* zone, and kiv_emu_localtime_r breaks a count down with no zone
 * offset at all, so the pair gives the local date and time and stays clear
 * of the runtime's 64-bit time and daylight rules.
 *
 * All values are signed 32-bit, as the callers' time_t. The runtime's zone
 * state has no lock of its own: kiv_emu_tzset runs at attach, before any
 * other thread of the library exists, and whoever calls it later keeps it
 * apart from concurrent local-time conversions. The other three calls touch
 * only the caller's records.
 */
#include "sys/sys.h"
#include "base/syscall.h"
#include "base/consts.h"
#include "kivwinntlib.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

static const int kiv_month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
static const int kiv_days_before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
static const char *const kiv_day_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const kiv_month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/* Days in 400 Gregorian years: a whole number of weeks, so shifting a day
 * number by it keeps both the weekday and the leap-year pattern. */
static const int32_t kiv_days_400y = 146097;

static int kiv_leap(int32_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

/* Days before 1 January of year 1970 + y. */
static int32_t kiv_days_before_year(int32_t y)
{
    int32_t z = y + 1969;
    return 365 * y + z / 4 - z / 100 + z / 400 - 477;
}

/* Bounded copy into a 64-byte zone-name buffer. */
static void kiv_tz_copyname(char *to, const char *from)
{
    size_t n = strnlen(from, 63);
    memcpy(to, from, n);
    to[n] = '\0';
}

/* ---- time-zone state ---------------------------------------------------- */

/* The runtime sets its zone state itself, once, on its first local-time
 * conversion; that must happen before we read or write the state, or it
 * would later overwrite ours. */
static void kiv_tz_runtime_ready(void)
{
    struct tm probe = {};
    probe.tm_mday = 1;
    probe.tm_year = 100;
    probe.tm_isdst = 0;
    mktime(&probe);
}

void kiv_sys_tzget(kiv_tzstate *st)
{
    kiv_tz_runtime_ready();
    st->timezone = _timezone;
    st->daylight = _daylight;
    st->dstbias = _dstbias;
    kiv_tz_copyname(st->stdname, _tzname[0]);
    kiv_tz_copyname(st->dstname, _tzname[1]);
}

void kiv_sys_tzput(const kiv_tzstate *st)
{
    kiv_tz_runtime_ready();
    _timezone = st->timezone;
    _daylight = st->daylight;
    _dstbias = st->dstbias;
    kiv_tz_copyname(_tzname[0], st->stdname);
    kiv_tz_copyname(_tzname[1], st->dstname);
}

/* Offsets wrap in 32 bits as the runtime's long does; a TZ with an absurd
 * number gives an absurd offset, never undefined arithmetic. */
static int32_t kiv_wrap32(int64_t v)
{
    return (int32_t)(uint32_t)(uint64_t)v;
}

static const char *kiv_tz_skipdigits(const char *p)
{
    while (isdigit((unsigned char)*p))
        p++;
    return p;
}

/* TZ reads "nnn[-]h[:m[:s]][ddd]": a three-character standard name, the hours
 * west of UTC (negative east), optional minutes and seconds, and a daylight
 * name whose mere presence turns daylight time on.
 *
 * A TZ shorter than three characters is all name: it becomes the standard
 * name as it stands, and since nothing follows it the zone is UTC (offset 0)
 * with no daylight period, the way a zone with no offset reads anywhere. The
 * parse never reads past the text's end. */
void kiv_sys_tzparse(const char *tz, kiv_tzstate *st)
{
    size_t i = 0;
    for (; i < 3 && tz[i] != '\0'; i++)
        st->stdname[i] = tz[i];
    st->stdname[i] = '\0';

    const char *p = tz + i;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    int64_t offset = (int64_t)strtol(p, nullptr, 10) * 3600;
    while (*p == '+' || isdigit((unsigned char)*p))
        p++;
    if (*p == ':') {
        p++;
        offset += (int64_t)strtol(p, nullptr, 10) * 60;
        p = kiv_tz_skipdigits(p);
        if (*p == ':') {
            p++;
            offset += strtol(p, nullptr, 10);
            p = kiv_tz_skipdigits(p);
        }
    }
    if (negative)
        offset = -offset;
    st->timezone = kiv_wrap32(offset);

    st->daylight = (unsigned char)*p;
    if (st->daylight) {
        for (i = 0; i < 3 && p[i] != '\0'; i++)
            st->dstname[i] = p[i];
        st->dstname[i] = '\0';
    } else {
        st->dstname[0] = '\0';
    }
}

/* A zone name in the ANSI code page, or empty when it has no exact form there. */
static void kiv_tz_winname(const WCHAR *name, char *out)
{
    /* The record's names are fixed arrays; one that fills its array has no
     * terminator of its own. */
    WCHAR w[33];
    size_t n = wcsnlen(name, 32);
    wmemcpy(w, name, n);
    w[n] = L'\0';

    BOOL defaulted = FALSE;
    int rc = kiv_sys.WideCharToMultiByte(CP_ACP, WC_COMPOSITECHECK | WC_SEPCHARS, w, -1, out, 63, nullptr,
                                         &defaulted);
    if (rc == 0 || defaulted)
        out[0] = '\0';
    else
        out[63] = '\0';
}

void kiv_sys_tzwin(const TIME_ZONE_INFORMATION *tzi, kiv_tzstate *st)
{
    int64_t offset = (int64_t)tzi->Bias * 60;
    if (tzi->StandardDate.wMonth != 0)
        offset += (int64_t)tzi->StandardBias * 60;
    st->timezone = kiv_wrap32(offset);

    if (tzi->DaylightDate.wMonth != 0 && tzi->DaylightBias != 0) {
        st->daylight = 1;
        st->dstbias = kiv_wrap32(((int64_t)tzi->DaylightBias - tzi->StandardBias) * 60);
    } else {
        st->daylight = 0;
        st->dstbias = 0;
    }
    kiv_tz_winname(tzi->StandardName, st->stdname);
    kiv_tz_winname(tzi->DaylightName, st->dstname);
}

extern "C" void kiv_emu_tzset(void)
{
    kiv_tzstate st;
    kiv_sys_tzget(&st);

    const char *tz = getenv("TZ");
    if (tz) {
        if (*tz == '\0')
            return;
        kiv_sys_tzparse(tz, &st);
    } else {
        TIME_ZONE_INFORMATION tzi;
        if (kiv_sys.GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_INVALID) {
            DWORD e = GetLastError();
            kiv_emu_erroutput(KIV_MSG_TIMEZONE, "GetTimeZoneInformation", (int)e);
            return;
        }
        kiv_sys_tzwin(&tzi, &st);
    }
    kiv_sys_tzput(&st);
}

/* ---- clock and calendar ------------------------------------------------- */

extern "C" int kiv_emu_gettimeofday(struct kiv_timeval *tp)
{
    SYSTEMTIME lt;
    /* No record, no time delivered: a failure rather than a fault. */
    if (!tp)
        return -1;
    kiv_sys.GetLocalTime(&lt);

    /* Signed 32-bit throughout, as the callers' time_t; unsigned arithmetic
     * gives the same bits without the undefined overflow past 2038. */
    int32_t y = lt.wYear;
    int32_t m = lt.wMonth;
    uint32_t days = (uint32_t)((y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400 - 477) +
                    (uint32_t)(y - 1970) * 365u + (uint32_t)kiv_days_before[m - 1] +
                    (kiv_leap(y) && m > 2 ? 1u : 0u);
    uint32_t secs = (((days + lt.wDay - 1u) * 24u + lt.wHour) * 60u + lt.wMinute) * 60u + lt.wSecond;
    tp->tv_sec = (int32_t)secs;
    tp->tv_usec = (int32_t)lt.wMilliseconds * 1000;
    return 0;
}

/* Breaks the count down as seconds since 1 January 1970 00:00 with no zone
 * offset, in the proleptic Gregorian calendar.
 *
 * Negative counts give the date before 1970 they stand for, by the same
 * calendar: -1 is Wed Dec 31 23:59:59 1969, the smallest count Fri Dec 13
 * 20:45:52 1901. Every field then stays in its range, so kiv_emu_ctime_r
 * never indexes outside its name tables or writes more than its 26 bytes. */
extern "C" struct kiv_tm *kiv_emu_localtime_r(const kiv_time_t *clock, struct kiv_tm *result)
{
    /* A missing clock or record is answered as a failed conversion. */
    if (!clock || !result)
        return nullptr;
    int32_t t = *clock;
    int32_t n;            /* day number, 1 = 1 January 1970 */
    int32_t year_shift = 0;

    if (t >= 0) {
        result->tm_sec = t % 60;
        t /= 60;
        result->tm_min = t % 60;
        t /= 60;
        result->tm_hour = t % 24;
        n = t / 24 + 1;
    } else {
        /* Floor to whole days, then move the day number on by 400 years so
         * that the year search below works on a positive number. */
        int32_t days = t / 86400;
        int32_t rem = t % 86400;
        if (rem < 0) {
            rem += 86400;
            days--;
        }
        result->tm_sec = rem % 60;
        result->tm_min = rem / 60 % 60;
        result->tm_hour = rem / 3600;
        n = days + 1 + kiv_days_400y;
        year_shift = -400;
    }

    result->tm_wday = (n + 3) % 7;

    /* n / 366 never overestimates the years; for counts up to 2038 one step
     * corrects it, a shifted count may take two. */
    int32_t y = n / 366;
    while (n - kiv_days_before_year(y) > (kiv_leap(1970 + y) ? 366 : 365))
        y++;
    result->tm_year = y + 70 + year_shift;
    n -= kiv_days_before_year(y);
    result->tm_yday = n - 1;

    int leap = kiv_leap(1970 + y);
    for (int month = 0; month < 12; month++) {
        int length = kiv_month_days[month] + (month == 1 ? leap : 0);
        if (length >= n) {
            result->tm_mon = month;
            result->tm_mday = n;
            break;
        }
        n -= length;
    }
    result->tm_isdst = 0;
    return result;
}

extern "C" char *kiv_emu_ctime_r(const kiv_time_t *clock, char *buf)
{
    struct kiv_tm tm;
    if (!clock || !buf)
        return nullptr;
    kiv_emu_localtime_r(clock, &tm);
    snprintf(buf, 26, "%3s %3s %02d %02d:%02d:%02d %4d\n", kiv_day_names[tm.tm_wday], kiv_month_names[tm.tm_mon],
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
    return buf;
}
