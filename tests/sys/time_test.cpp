/*
 * Time: the zone set-up (TZ parse, Windows settings, the runtime's own
 * variables and localtime()), the local clock as a seconds count, and the
 * calendar breakdown and text.
 */
#include <gtest/gtest.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "kivtest.h"
#include "kivwinntlib.h"
#include "sys/sys.h"
#include "systest.h"

namespace {

// Checks three things: how a zone state is built from TZ or the Windows settings and loaded into
// the runtime, how a seconds count breaks down into a date and text, and how the local clock
// becomes such a count. Zone tests start from a sentinel state, run the parse or kiv_emu_tzset,
// and compare the outcome with same(), printing both sides with show() on a mismatch. The zone
// fixture saves TZ and the loaded state and puts them back, since both belong to the whole
// process. Cases that need a fresh runtime or an inherited environment run in a child process and
// report through its exit code.
std::string show(const kiv_tzstate &s)
{
    char b[200];
    snprintf(b, sizeof b, "{tz %ld dl %d bias %ld std \"%s\" dst \"%s\"}", s.timezone, s.daylight, s.dstbias,
             s.stdname, s.dstname);
    return b;
}

// The offset is in seconds and positive west of UTC, so nine hours east is -32400. The names are
// copied without a length check and must fit the arrays of kiv_tzstate.
kiv_tzstate make_state(long tz, int dl, long bias, const char *std_name, const char *dst_name)
{
    kiv_tzstate s = {};
    s.timezone = tz;
    s.daylight = dl;
    s.dstbias = bias;
    strcpy(s.stdname, std_name);
    strcpy(s.dstname, dst_name);
    return s;
}

// Compares field by field, and the names as strings, so bytes left behind a name's terminator do
// not count as a difference.
bool same(const kiv_tzstate &a, const kiv_tzstate &b)
{
    return a.timezone == b.timezone && a.daylight == b.daylight && a.dstbias == b.dstbias &&
           strcmp(a.stdname, b.stdname) == 0 && strcmp(a.dstname, b.dstname) == 0;
}

/* The runtime's variables read directly, not through the library. */
kiv_tzstate runtime_state()
{
    return make_state(_timezone, _daylight, _dstbias, _tzname[0], _tzname[1]);
}

/* A state no parse or Windows setting produces, to see what was changed. */
const kiv_tzstate sentinel = make_state(12345, 7, -777, "SEN", "TNL");

// Null and the empty string both remove the variable, because the runtime treats an assignment of
// nothing as a removal. An empty but present TZ therefore cannot be made this way.
void set_tz(const char *value)
{
    std::string s = std::string("TZ=") + (value ? value : "");
    _putenv(s.c_str()); /* "TZ=" removes the variable */
}

/* Keeps the process's zone state and TZ as they were before each case. */
class zone : public systest::calls {
protected:
    void SetUp() override
    {
        kiv_sys_tzget(&saved_);
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        // Copied at once, as the pointer from getenv need not survive the _putenv calls the test
        // makes.
        if (tz)
            saved_tz_ = tz;
    }
    void TearDown() override
    {
        set_tz(had_tz_ ? saved_tz_.c_str() : nullptr);
        kiv_sys_tzput(&saved_);
        // The override hides the base teardown, so it has to be called here, or replaced
        // call-table entries would stay for the next test.
        systest::calls::TearDown();
    }
    kiv_tzstate saved_ = {};
    bool had_tz_ = false;
    std::string saved_tz_;
};

// One TZ string and the state it must give. "AAA-1:02:03" is -(3600 + 120 + 3) = -3723 seconds.
// Names stop at three characters, so "BBBB" comes out as "BBB"; "ABCDEF" has no offset, which
// leaves 0 and makes 'D' the character that sets the flag.
struct tz_case {
    const char *tz;
    long timezone;
    int daylight;
    const char *stdname, *dstname;
};

/* The daylight flag is the code of the character after the offset; the
 * daylight bias is never the parse's business and keeps the sentinel's. */
const tz_case tz_cases[] = {
    {"JST-9", -32400, 0, "JST", ""},
    {"EST5EDT", 18000, 'E', "EST", "EDT"},
    {"GMT0", 0, 0, "GMT", ""},
    {"IST-5:30", -19800, 0, "IST", ""},
    {"PST8PDT", 28800, 'P', "PST", "PDT"},
    {"NST3:30NDT", 12600, 'N', "NST", "NDT"},
    {"AAA+3", 10800, 0, "AAA", ""},
    {"AAA-1:02:03", -3723, 0, "AAA", ""},
    {"AAA1:02:03BBBB", 3723, 'B', "AAA", "BBB"},
    {"CET-1CEST", -3600, 'C', "CET", "CES"},
    {"EST5E", 18000, 'E', "EST", "E"},
    {"UTC", 0, 0, "UTC", ""},
    {"ABCDEF", 0, 'D', "ABC", "DEF"},
    /* shorter than three characters: all name, UTC, no daylight period */
    {"AB", 0, 0, "AB", ""},
    {"Z", 0, 0, "Z", ""},
};

TEST_F(zone, ParseTable)
{
    for (const auto &c : tz_cases) {
        // A new copy for each row, so a field the parse fails to write shows up as the sentinel's
        // value and not as a match left over from the row before.
        kiv_tzstate s = sentinel;
        kiv_sys_tzparse(c.tz, &s);
        kiv_tzstate want = make_state(c.timezone, c.daylight, sentinel.dstbias, c.stdname, c.dstname);
        EXPECT_TRUE(same(s, want)) << "TZ=" << c.tz << ": got " << show(s) << ", expected " << show(want);
    }
}

/* The same table through TZ and kiv_emu_tzset, read back from the runtime's
 * own variables. */
TEST_F(zone, TzsetLoadsRuntimeVariablesFromTZ)
{
    for (const auto &c : tz_cases) {
        // Loaded before each row for the same reason, and also because the expected daylight bias
        // is the sentinel's -777, which must come through kiv_emu_tzset unchanged.
        kiv_sys_tzput(&sentinel);
        set_tz(c.tz);
        kiv_emu_tzset();
        kiv_tzstate got = runtime_state();
        kiv_tzstate want = make_state(c.timezone, c.daylight, sentinel.dstbias, c.stdname, c.dstname);
        EXPECT_TRUE(same(got, want)) << "TZ=" << c.tz << ": runtime " << show(got) << ", expected " << show(want);
    }
}

/* The runtime's localtime() follows the zone kiv_emu_tzset loaded, also when
 * the runtime had not converted a local time before. */
TEST_F(zone, RuntimeLocaltimeFollowsTZ)
{
    // Times are UTC counts and the other columns the local result. Ten days and twelve hours is 11
    // January 12:00 UTC, which five hours west is 07:00 on the same day.
    struct lt_case {
        const char *tz;
        time_t t;
        int mday, hour, min;
    } cases[] = {
        {"JST-9", 0, 1, 9, 0},
        {"IST-5:30", 0, 1, 5, 30},
        {"GMT0", 0, 1, 0, 0},
        {"EST5EDT", 10 * 86400 + 12 * 3600, 11, 7, 0}, /* January: standard time */
    };
    for (const auto &c : cases) {
        set_tz(c.tz);
        kiv_emu_tzset();
        struct tm *lt = localtime(&c.t);
        ASSERT_NE(lt, nullptr) << c.tz;
        EXPECT_EQ(lt->tm_mday, c.mday) << c.tz;
        EXPECT_EQ(lt->tm_hour, c.hour) << c.tz;
        EXPECT_EQ(lt->tm_min, c.min) << c.tz;
        EXPECT_EQ(lt->tm_isdst, 0) << c.tz;
    }
}

/* A process that never converted a local time: the runtime's own first
 * conversion must not undo what kiv_emu_tzset loaded. The Windows settings
 * are faked to a zone (UTC+5:45) the real ones are not, so that the runtime
 * reading the real ones itself would show. */
DWORD WINAPI nepal_tzi(LPTIME_ZONE_INFORMATION tzi)
{
    memset(tzi, 0, sizeof *tzi);
    // Windows counts the bias in minutes, and UTC is local time plus bias, so -345 means 5:45
    // ahead. Times 60 this is the -20700 the child expects in _timezone.
    tzi->Bias = -345;
    wcscpy(tzi->StandardName, L"Nepal Standard Time");
    return TIME_ZONE_ID_UNKNOWN;
}

// Needs a process of its own, because other tests in this program may already have made the
// runtime convert a local time.
KIV_CHILD(first_localtime)
{
    // With TZ removed, kiv_emu_tzset has to turn to the Windows settings, here the faked ones. The
    // fake must be in the table before that call.
    _putenv("TZ=");
    kiv_sys.GetTimeZoneInformation = nepal_tzi;
    kiv_emu_tzset();
    time_t t = 0;
    struct tm *lt = localtime(&t);
    printf("%02d:%02d timezone %ld name %s\n", lt ? lt->tm_hour : -1, lt ? lt->tm_min : -1, (long)_timezone,
           _tzname[0]);
    return lt && lt->tm_hour == 5 && lt->tm_min == 45 && _timezone == -20700 ? 0 : 1;
}

TEST(zone_process, FirstRuntimeConversionKeepsTheLoadedZone)
{
    auto r = kivtest::run_child("first_localtime");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

/* TZ set to the empty string exists only in an inherited environment (the
 * runtime's putenv removes a variable set to nothing): the child sees it. */
KIV_CHILD(empty_tz)
{
    const char *tz = getenv("TZ");
    if (!tz || *tz) {
        printf("TZ is %s, expected empty\n", tz ? tz : "(unset)");
        // A separate exit code: 2 means the child did not get the environment the test needs, 1
        // that the state was changed.
        return 2;
    }
    kiv_sys_tzput(&sentinel);
    kiv_emu_tzset();
    kiv_tzstate got = runtime_state();
    printf("state %s\n", show(got).c_str());
    return same(got, sentinel) ? 0 : 1;
}

TEST(zone_process, EmptyTZLeavesTheState)
{
    char old[256];
    // The result is 0 when TZ is not set; the restore below then passes null, which deletes the
    // variable again.
    DWORD had = GetEnvironmentVariableA("TZ", old, sizeof old);
    // Set through Windows and not through _putenv, which would remove the variable instead of
    // leaving it empty.
    ASSERT_TRUE(SetEnvironmentVariableA("TZ", "")) << GetLastError();
    auto r = kivtest::run_child("empty_tz");
    SetEnvironmentVariableA("TZ", had ? old : nullptr);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

/* ---- Windows settings ---------------------------------------------------- */

TIME_ZONE_INFORMATION fake_tzi;
DWORD fake_tzi_result;
// Counts calls of both the working and the failing fake. Nothing resets it between tests, so a
// test that checks it sets it to 0 first.
int fake_tzi_calls;

DWORD WINAPI fake_get_tzi(LPTIME_ZONE_INFORMATION tzi)
{
    fake_tzi_calls++;
    *tzi = fake_tzi;
    return fake_tzi_result;
}

DWORD WINAPI failing_get_tzi(LPTIME_ZONE_INFORMATION)
{
    fake_tzi_calls++;
    SetLastError(ERROR_ACCESS_DENIED);
    // This return value is how the call signals failure. The last error set before it is expected
    // as the second string of report 9251.
    return TIME_ZONE_ID_INVALID;
}

int WINAPI failing_wctomb(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL)
{
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
}

// Arguments of the latest conversion; each call of watching_wctomb overwrites them.
UINT wctomb_codepage;
DWORD wctomb_flags;
int wctomb_outsize;
bool wctomb_nodefault;

// Records the arguments and then passes them all to the real function, so the table still checks
// genuine conversion results.
int WINAPI watching_wctomb(UINT cp, DWORD flags, LPCWCH w, int wn, LPSTR out, int outn, LPCCH def, LPBOOL used)
{
    wctomb_codepage = cp;
    wctomb_flags = flags;
    wctomb_outsize = outn;
    wctomb_nodefault = def == nullptr;
    return WideCharToMultiByte(cp, flags, w, wn, out, outn, def, used);
}

// Builds a record with biases in minutes. Of the two dates only the month is set, and month 0
// means there is no such date. At most 31 characters of a name are copied, so the last element of
// the zeroed array remains the terminator.
TIME_ZONE_INFORMATION tzi_of(LONG bias, WORD std_month, LONG std_bias, WORD dl_month, LONG dl_bias,
                             const wchar_t *std_name, const wchar_t *dl_name)
{
    TIME_ZONE_INFORMATION t = {};
    t.Bias = bias;
    t.StandardDate.wMonth = std_month;
    t.StandardBias = std_bias;
    t.DaylightDate.wMonth = dl_month;
    t.DaylightBias = dl_bias;
    wcsncpy(t.StandardName, std_name, 31);
    wcsncpy(t.DaylightName, dl_name, 31);
    return t;
}

struct win_case {
    const char *what;
    TIME_ZONE_INFORMATION tzi;
    kiv_tzstate want;
};

TEST_F(zone, WindowsSettingsTable)
{
    // Expected values are in seconds. With a standard date the standard bias is added: (300 + 10)
    // * 60 = 18600, and the daylight bias is taken relative to it, (-60 - 10) * 60 = -4200.
    // Without that date it is left out: 300 * 60 = 18000. The daylight flag is 1 only in rows
    // having both a daylight month and a daylight bias; in the others flag and bias are both 0.
    const win_case cases[] = {
        {"western Europe", tzi_of(-60, 10, 0, 3, -60, L"W. Europe Standard Time", L"W. Europe Daylight Time"),
         make_state(-3600, 1, -3600, "W. Europe Standard Time", "W. Europe Daylight Time")},
        {"standard bias counts with a standard date", tzi_of(300, 11, 10, 3, -60, L"S", L"D"),
         make_state(18600, 1, -4200, "S", "D")},
        {"standard bias ignored without a standard date", tzi_of(300, 0, 10, 0, -60, L"S", L""),
         make_state(18000, 0, 0, "S", "")},
        {"daylight date but no daylight bias", tzi_of(-120, 10, 0, 3, 0, L"S", L"D"),
         make_state(-7200, 0, 0, "S", "D")},
        {"daylight bias but no daylight date", tzi_of(-540, 0, 0, 0, -60, L"Tokyo Standard Time", L""),
         make_state(-32400, 0, 0, "Tokyo Standard Time", "")},
        {"a name without an exact ANSI form is dropped",
         tzi_of(-480, 0, 0, 0, 0, L"\x4e2d\x56fd", L"Plain"), make_state(-28800, 0, 0, "", "Plain")},
    };
    kiv_sys.WideCharToMultiByte = watching_wctomb;
    for (const auto &c : cases) {
        // Unlike the TZ parse, this conversion must also replace the daylight bias: rows without
        // daylight time expect 0, not the sentinel's -777.
        kiv_tzstate s = sentinel;
        kiv_sys_tzwin(&c.tzi, &s);
        EXPECT_TRUE(same(s, c.want)) << c.what << ": got " << show(s) << ", expected " << show(c.want);
    }
    EXPECT_EQ(wctomb_codepage, (UINT)CP_ACP);
    EXPECT_EQ(wctomb_flags, 0x220u);
    EXPECT_EQ(wctomb_outsize, 63);
    EXPECT_TRUE(wctomb_nodefault);
}

/* A name that fills its array has no terminator; the conversion must stop
 * at the array's end, not run on into the dates that follow it. */
TEST_F(zone, NameFillingItsArrayIsTakenWhole)
{
    TIME_ZONE_INFORMATION tzi = tzi_of(0, 0, 0, 0, 0, L"", L"D");
    // Written after tzi_of, which would have cut the name to 31 characters. These 32 fill the
    // array exactly, and StandardDate comes straight after it in the record.
    wmemcpy(tzi.StandardName, L"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32);
    tzi.StandardDate.wYear = 'X'; /* what a run-on would pick up next */
    kiv_tzstate s = sentinel;
    kiv_sys_tzwin(&tzi, &s);
    EXPECT_STREQ(s.stdname, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    EXPECT_STREQ(s.dstname, "D");
}

TEST_F(zone, FailedNameConversionGivesEmptyNames)
{
    kiv_sys.WideCharToMultiByte = failing_wctomb;
    TIME_ZONE_INFORMATION tzi = tzi_of(-60, 10, 0, 3, -60, L"Std", L"Dst");
    kiv_tzstate s = sentinel;
    kiv_sys_tzwin(&tzi, &s);
    // The numbers do not depend on the names: offset, flag and bias must still be set, while both
    // names become empty and do not keep the sentinel's text.
    EXPECT_TRUE(same(s, make_state(-3600, 1, -3600, "", ""))) << show(s);
}

/* Without TZ the Windows settings reach the runtime's variables and its
 * localtime(). */
TEST_F(zone, UnsetTZTakesWindowsSettings)
{
    set_tz(nullptr);
    fake_tzi = tzi_of(-540, 0, 0, 0, 0, L"Tokyo Standard Time", L"Tokyo Daylight Time");
    fake_tzi_result = TIME_ZONE_ID_UNKNOWN;
    fake_tzi_calls = 0;
    kiv_sys.GetTimeZoneInformation = fake_get_tzi;
    kiv_sys_tzput(&sentinel);
    kiv_emu_tzset();
    // Exactly one call shows that the settings came from the fake and were not read a second time.
    EXPECT_EQ(fake_tzi_calls, 1);
    kiv_tzstate got = runtime_state();
    kiv_tzstate want = make_state(-32400, 0, 0, "Tokyo Standard Time", "Tokyo Daylight Time");
    EXPECT_TRUE(same(got, want)) << show(got);
    time_t t = 0;
    struct tm *lt = localtime(&t);
    ASSERT_NE(lt, nullptr);
    EXPECT_EQ(lt->tm_hour, 9);
}

TEST_F(zone, TZPresentDoesNotReadWindowsSettings)
{
    set_tz("GMT0");
    fake_tzi_calls = 0;
    // If the settings were read in spite of TZ, the counter would rise; a report from the failed
    // read would show in the capture as well.
    kiv_sys.GetTimeZoneInformation = failing_get_tzi;
    kivtest::report_capture cap;
    kiv_emu_tzset();
    EXPECT_EQ(fake_tzi_calls, 0);
    EXPECT_TRUE(cap.reports().empty());
}

TEST_F(zone, UnreadableWindowsSettingsReport9251AndChangeNothing)
{
    set_tz(nullptr);
    kiv_sys.GetTimeZoneInformation = failing_get_tzi;
    kiv_sys_tzput(&sentinel);
    // Must exist before kiv_emu_tzset runs, since the report is made during that call.
    kivtest::report_capture cap;
    kiv_emu_tzset();
    kiv_tzstate got = runtime_state();
    EXPECT_TRUE(same(got, sentinel)) << show(got);
    EXPECT_TRUE(systest::reported(cap, 9251, {"GetTimeZoneInformation", std::to_string(ERROR_ACCESS_DENIED)}));
}

/* ---- calendar ------------------------------------------------------------ */

struct tm_case {
    // A count and the date it must give with no zone applied: 0 is midnight on 1 January 1970
    // whatever the local zone is.
    kiv_time_t t;
    int year, mon, mday, hour, min, sec, wday, yday;
    const char *text;
};

/* Years since 1900, months from 0, Sunday 0. */
const tm_case tm_cases[] = {
    {0, 70, 0, 1, 0, 0, 0, 4, 0, "Thu Jan 01 00:00:00 1970\n"},
    {86399, 70, 0, 1, 23, 59, 59, 4, 0, "Thu Jan 01 23:59:59 1970\n"},
    {86400, 70, 0, 2, 0, 0, 0, 5, 1, "Fri Jan 02 00:00:00 1970\n"},
    {31535999, 70, 11, 31, 23, 59, 59, 4, 364, "Thu Dec 31 23:59:59 1970\n"},
    {31536000, 71, 0, 1, 0, 0, 0, 5, 0, "Fri Jan 01 00:00:00 1971\n"},
    {68169600, 72, 1, 29, 0, 0, 0, 2, 59, "Tue Feb 29 00:00:00 1972\n"},
    {946684800, 100, 0, 1, 0, 0, 0, 6, 0, "Sat Jan 01 00:00:00 2000\n"},
    {951782400, 100, 1, 29, 0, 0, 0, 2, 59, "Tue Feb 29 00:00:00 2000\n"},
    {951868800, 100, 2, 1, 0, 0, 0, 3, 60, "Wed Mar 01 00:00:00 2000\n"},
    {978307199, 100, 11, 31, 23, 59, 59, 0, 365, "Sun Dec 31 23:59:59 2000\n"},
    {1709251200, 124, 2, 1, 0, 0, 0, 5, 60, "Fri Mar 01 00:00:00 2024\n"},
    {2147483647, 138, 0, 19, 3, 14, 7, 2, 18, "Tue Jan 19 03:14:07 2038\n"},
    /* before 1970: the date the count stands for */
    {-1, 69, 11, 31, 23, 59, 59, 3, 364, "Wed Dec 31 23:59:59 1969\n"},
    {-86400, 69, 11, 31, 0, 0, 0, 3, 364, "Wed Dec 31 00:00:00 1969\n"},
    {-31536000, 69, 0, 1, 0, 0, 0, 3, 0, "Wed Jan 01 00:00:00 1969\n"},
    {-187424896, 64, 0, 23, 17, 31, 44, 4, 22, "Thu Jan 23 17:31:44 1964\n"},
    {INT_MIN, 1, 11, 13, 20, 45, 52, 5, 346, "Fri Dec 13 20:45:52 1901\n"},
};

std::string show(const kiv_tm &r)
{
    char b[160];
    snprintf(b, sizeof b, "{year %d mon %d mday %d %02d:%02d:%02d wday %d yday %d isdst %d}", r.tm_year,
             r.tm_mon, r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec, r.tm_wday, r.tm_yday, r.tm_isdst);
    return b;
}

// Also requires tm_isdst to be 0, so the breakdown may never claim daylight time.
bool fields_are(const kiv_tm &r, int year, int mon, int mday, int hour, int min, int sec, int wday, int yday)
{
    return r.tm_year == year && r.tm_mon == mon && r.tm_mday == mday && r.tm_hour == hour && r.tm_min == min &&
           r.tm_sec == sec && r.tm_wday == wday && r.tm_yday == yday && r.tm_isdst == 0;
}

TEST(calendar, LocaltimeTable)
{
    for (const auto &c : tm_cases) {
        kiv_tm r;
        memset(&r, 0x5a, sizeof r); /* every field must be written */
        kiv_time_t t = c.t;
        // The result must be the caller's own record, not storage inside the library.
        EXPECT_EQ(kiv_emu_localtime_r(&t, &r), &r);
        EXPECT_TRUE(fields_are(r, c.year, c.mon, c.mday, c.hour, c.min, c.sec, c.wday, c.yday))
            << c.t << ": " << show(r);
    }
}

TEST(calendar, CtimeTable)
{
    for (const auto &c : tm_cases) {
        char buf[40];
        memset(buf, 'x', sizeof buf);
        kiv_time_t t = c.t;
        EXPECT_EQ(kiv_emu_ctime_r(&t, buf), buf);
        EXPECT_STREQ(buf, c.text) << c.t;
        // The text is 24 characters, a newline and the terminator, 26 bytes in all, so index 26 is
        // the first byte that must keep its filler.
        EXPECT_EQ(buf[26], 'x') << c.t << ": wrote past 26 bytes";
    }
}

/* Every day of the 32-bit range, at its first and last second and at one in
 * between, against the system's own calendar (FileTimeToSystemTime). */
TEST(calendar, EveryDayMatchesTheSystemCalendar)
{
    const long long epoch_secs = 11644473600LL; /* 1601 to 1970 */
    int failures = 0;
    // Division truncates towards zero, so INT_MIN / 86400 is -24855 while the lowest count falls
    // in day -24856; hence the extra -1. The sweep ends after a day that brings the failures to
    // five, so a general fault does not flood the output.
    for (long long day = INT_MIN / 86400 - 1; day <= INT_MAX / 86400 && failures < 5; day++) {
        for (long long s : {0LL, 86399LL, 45296LL}) {
            long long v = day * 86400 + s;
            // The first and last days are only partly in range: INT_MIN is 20:45:52 of its day, so
            // just the last second of that day is tried, and INT_MAX is 03:14:07, so just the
            // first second.
            if (v < INT_MIN || v > INT_MAX)
                continue;
            kiv_time_t t = (kiv_time_t)v;
            kiv_tm r;
            kiv_emu_localtime_r(&t, &r);
            // A FILETIME counts 100 ns units from 1601. Adding the offset first keeps the sum
            // positive for dates before 1970, so the cast to unsigned is exact.
            ULONGLONG ticks = (ULONGLONG)(v + epoch_secs) * 10000000ULL;
            FILETIME ft = {(DWORD)ticks, (DWORD)(ticks >> 32)};
            SYSTEMTIME st;
            ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
            FILETIME jan1;
            // The third value is the day of the week, which SystemTimeToFileTime ignores; the day
            // of the month is the fourth.
            SYSTEMTIME y0 = {st.wYear, 1, 0, 1, 0, 0, 0, 0};
            ASSERT_TRUE(SystemTimeToFileTime(&y0, &jan1));
            ULONGLONG j = ((ULONGLONG)jan1.dwHighDateTime << 32) | jan1.dwLowDateTime;
            // SYSTEMTIME has no day of the year, so it is worked out as whole days since 1 January
            // of the same year, with 1 January itself as 0.
            int yday = (int)((ticks - j) / 10000000ULL / 86400ULL);
            if (!fields_are(r, st.wYear - 1900, st.wMonth - 1, st.wDay, st.wHour, st.wMinute, st.wSecond,
                            st.wDayOfWeek, yday)) {
                ADD_FAILURE() << v << ": " << show(r) << ", system " << st.wYear << "-" << st.wMonth << "-"
                              << st.wDay << " " << st.wHour << ":" << st.wMinute << ":" << st.wSecond
                              << " wday " << st.wDayOfWeek << " yday " << yday;
                failures++;
            }
            char text[32];
            kiv_emu_ctime_r(&t, text);
            if (strlen(text) != 25) {
                ADD_FAILURE() << v << ": ctime text of " << strlen(text) << " bytes: " << text;
                failures++;
            }
        }
    }
}

/* ---- local clock ----------------------------------------------------------- */

SYSTEMTIME fake_now;

void WINAPI fake_local_time(LPSYSTEMTIME st) { *st = fake_now; }

struct tv_case {
    WORD year, month, day, hour, min, sec, ms;
    kiv_time_t want_sec;
    int32_t want_usec;
};

using clock_fakes = systest::calls;

TEST_F(clock_fakes, GettimeofdayTable)
{
    // Milliseconds come back as microseconds, 250 as 250000. The 2100 row is 4107542400 seconds
    // after 1970; less 2^32 that is the -187424896 expected.
    const tv_case cases[] = {
        {2000, 3, 1, 0, 0, 0, 250, 951868800, 250000},
        {1970, 1, 1, 0, 0, 0, 0, 0, 0},
        {2000, 2, 29, 12, 34, 56, 999, 951827696, 999000},
        {1999, 12, 31, 23, 59, 59, 1, 946684799, 1000},
        {2024, 3, 1, 0, 0, 0, 0, 1709251200, 0},
        {1972, 2, 29, 0, 0, 0, 0, 68169600, 0},
        {2038, 1, 19, 3, 14, 7, 0, 2147483647, 0},
        {1969, 12, 31, 23, 59, 59, 0, -1, 0},
        /* past 2038 the count wraps as 32-bit arithmetic does; 2100 is no leap year */
        {2100, 3, 1, 0, 0, 0, 0, -187424896, 0},
    };
    kiv_sys.GetLocalTime = fake_local_time;
    for (const auto &c : cases) {
        // The day of the week is left at 0 for all rows, so the count has to come from the date
        // alone.
        fake_now = {c.year, c.month, 0, c.day, c.hour, c.min, c.sec, c.ms};
        // Neither -5 is an expected result, so a field left unwritten is noticed; -1 would not do,
        // as the 1969 row expects it.
        kiv_timeval tv = {-5, -5};
        EXPECT_EQ(kiv_emu_gettimeofday(&tv), 0);
        EXPECT_EQ(tv.tv_sec, c.want_sec) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_EQ(tv.tv_usec, c.want_usec) << c.year << "-" << c.month << "-" << c.day;
        /* and the breakdown of that count is the local date and time again */
        if (c.year <= 2038) {
            // Later years are left out because their wrapped count stands for another date: the
            // 2100 row would break down to 23 January 1964.
            kiv_tm r;
            kiv_time_t t = tv.tv_sec;
            kiv_emu_localtime_r(&t, &r);
            EXPECT_TRUE(r.tm_year == c.year - 1900 && r.tm_mon == c.month - 1 && r.tm_mday == c.day &&
                        r.tm_hour == c.hour && r.tm_min == c.min && r.tm_sec == c.sec)
                << c.year << "-" << c.month << "-" << c.day << ": " << show(r);
        }
    }
}

/* The real clock: the count lies between two readings of the local time. */
TEST(clock, GettimeofdayFollowsLocalTime)
{
    // Takes the local wall-clock time as if it were UTC, the same way kiv_emu_gettimeofday counts,
    // and drops the fraction of a second. Both readings can thus be compared directly with tv_sec.
    auto local_secs = [] {
        SYSTEMTIME st;
        GetLocalTime(&st);
        FILETIME ft;
        SystemTimeToFileTime(&st, &ft);
        ULONGLONG v = ((ULONGLONG)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
        return (long long)(v / 10000000ULL) - 11644473600LL;
    };
    long long before = local_secs();
    kiv_timeval tv;
    ASSERT_EQ(kiv_emu_gettimeofday(&tv), 0);
    long long after = local_secs();
    EXPECT_GE(tv.tv_sec, before);
    EXPECT_LE(tv.tv_sec, after);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    // The local time is known to the millisecond only, so the microseconds must be a multiple of
    // 1000.
    EXPECT_EQ(tv.tv_usec % 1000, 0);
}

} // namespace
