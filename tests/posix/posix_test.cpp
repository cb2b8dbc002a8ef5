/*
 * The POSIX compatibility headers (include/kiv) seen from a ported
 * program: the UNIX-style program of posix_prog.c, built as C and as C++,
 * run against the DLL's exports.
 *
 * This program loads the library without an emulation server, so here run
 * the parts that need none (time, users and groups, access, mmap, a host
 * lookup) and the errno forwarding of every call that does need one. The
 * cases of PosixServer start the real server and run the program's parts
 * in child processes, which attach to it.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

#include <kiv/kiv_posix.h>
#include <kiv/netdb.h>

#include "kivtest.h"
#include "posix_prog.h"
#include "server_fixture.h"

namespace {

/* Both builds of the program behind one table. */
struct prog_build {
    const char *name;
#define PROG_MEMBER(ret, name, params) ret(*name) params;
    PROG_PARTS(PROG_MEMBER)
#undef PROG_MEMBER
};

#define PROG_ENTRY_C(ret, name, params) PROG_C(name),
#define PROG_ENTRY_CPP(ret, name, params) PROG_CPP(name),
const prog_build kiv_builds[] = {
    {"C", PROG_PARTS(PROG_ENTRY_C)},
    {"Cxx", PROG_PARTS(PROG_ENTRY_CPP)},
};
#undef PROG_ENTRY_C
#undef PROG_ENTRY_CPP

const prog_build &build_arg(const char *arg) { return kiv_builds[std::atoi(arg) ? 1 : 0]; }

class PosixProg : public ::testing::TestWithParam<int> {
protected:
    const prog_build &prog() const { return kiv_builds[GetParam()]; }
};

std::string build_name(const ::testing::TestParamInfo<int> &info) { return kiv_builds[info.param].name; }

/* ---- independent calendar arithmetic for the expectations ----------------- */

/* Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar. */
long long days_from_civil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = (unsigned)(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + (long long)doe - 719468;
}

long long local_seconds(const SYSTEMTIME &st)
{
    return days_from_civil(st.wYear, st.wMonth, st.wDay) * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
}

std::string tm_text(const struct tm &t)
{
    static const char *days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %s %02d %02d:%02d:%02d %d\n", days[t.tm_wday], months[t.tm_mon], t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    return buf;
}

std::string tm_fields(const struct tm &t)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d wday %d yday %d dst %d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday, t.tm_isdst);
    return buf;
}

/* The fields of local seconds s, worked out without the library. */
std::string civil_fields(long long s)
{
    long long days = s >= 0 ? s / 86400 : -((-s + 86399) / 86400);
    long long rem = s - days * 86400;
    /* civil_from_days */
    long long z = days + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned)(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = (long long)yoe + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    struct tm t = {};
    t.tm_year = (int)(y - 1900);
    t.tm_mon = (int)m - 1;
    t.tm_mday = (int)d;
    t.tm_hour = (int)(rem / 3600);
    t.tm_min = (int)(rem / 60 % 60);
    t.tm_sec = (int)(rem % 60);
    t.tm_wday = (int)(((days % 7) + 11) % 7); /* 1970-01-01 was a Thursday */
    t.tm_yday = (int)(days - days_from_civil(y, 1, 1));
    return tm_fields(t);
}

/* ---- without a server --------------------------------------------------------- */

/* Every call that needs the server fails through the forwarding with -1
 * and the caller's errno set to EINVAL. */
TEST_P(PosixProg, WithoutServerEveryCallFailsWithEinval)
{
    prog_call calls[64] = {};
    int n = prog().without_server(kivtest::self_path().c_str(), calls, 64);
    ASSERT_EQ(n, 27);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(calls[i].rc, -1) << calls[i].name << ": rc " << calls[i].rc << " errno " << calls[i].err;
        EXPECT_EQ(calls[i].err, EINVAL) << calls[i].name << ": rc " << calls[i].rc << " errno " << calls[i].err
                                        << ", expected EINVAL " << EINVAL;
    }
}

/* gettimeofday gives the local wall-clock time, and localtime_r and ctime_r
 * of it give the local date and time. */
TEST_P(PosixProg, TimeOfDayIsTheLocalWallClock)
{
    SYSTEMTIME before, after;
    long secs = 0, usecs = -1;
    struct tm t = {};
    char text[32] = {};

    GetLocalTime(&before);
    ASSERT_EQ(prog().now(&secs, &usecs, &t, text), 0);
    GetLocalTime(&after);

    EXPECT_LE(local_seconds(before), secs) << "gettimeofday before the clock read before it";
    EXPECT_GE(local_seconds(after), secs) << "gettimeofday after the clock read after it";
    EXPECT_TRUE(usecs >= 0 && usecs <= 999999 && usecs % 1000 == 0) << "tv_usec " << usecs;
    EXPECT_EQ(tm_fields(t), civil_fields(secs)) << "localtime_r of " << secs;
    EXPECT_EQ(std::string(text), tm_text(t)) << "ctime_r of " << secs;
}

/* localtime_r and ctime_r of counts the library's 32-bit time holds; with
 * a 64-bit time_t, the rest is refused with EOVERFLOW. */
void check_breakdowns(int (*breakdown)(long long, struct tm *, char *), bool wide_time_t)
{
    struct known {
        long long t;
        const char *text;
    };
    const known cases[] = {
        {0, "Thu Jan 01 00:00:00 1970\n"},
        {86399, "Thu Jan 01 23:59:59 1970\n"},
        {951782400, "Tue Feb 29 00:00:00 2000\n"},
        {2147483647LL, "Tue Jan 19 03:14:07 2038\n"},
        {-1, "Wed Dec 31 23:59:59 1969\n"},
        {-2147483647LL - 1, "Fri Dec 13 20:45:52 1901\n"},
    };
    for (const known &c : cases) {
        struct tm t;
        std::memset(&t, 0x5a, sizeof t);
        char text[32] = {};
        ASSERT_EQ(breakdown(c.t, &t, text), 0) << c.t << ": errno " << errno;
        EXPECT_STREQ(text, c.text) << c.t;
        EXPECT_EQ(tm_fields(t), civil_fields(c.t)) << c.t;
    }
    if (!wide_time_t)
        return;
    for (long long t : {2147483648LL, -2147483649LL, 4102444800LL}) {
        struct tm tm;
        char text[32];
        errno = 0;
        EXPECT_EQ(breakdown(t, &tm, text), -1) << t;
        EXPECT_EQ(errno, EOVERFLOW) << t << ": errno " << errno << ", expected EOVERFLOW " << EOVERFLOW;
    }
}

/* The runtime's time_t is 32 bits here (msvcrt's default on 32-bit). */
TEST_P(PosixProg, BreakdownOfKnownTimes)
{
    check_breakdowns(prog().breakdown, sizeof(time_t) == 8);
}

TEST(PosixTime64, BreakdownOfKnownTimesAndOverflow) { check_breakdowns(prog_t64_breakdown, true); }

/* Every user and group exists with id 1; the group of any id is KIVG. */
TEST_P(PosixProg, EveryUserAndGroupExists)
{
    char line[600];
    struct name_case {
        const char *name;
        const char *pw;
        const char *gr;
    };
    const name_case cases[] = {
        {"nobody", "nobody::1:1:::", "nobody::1:"},
        {"abcd", "abcd::1:1:::", "abcd::1:"}, /* its NUL lands on a 4-byte boundary */
        {"staff", "staff::1:1:::", "staff::1:"},
        {"", "::1:1:::", "::1:"},
    };
    for (const name_case &c : cases) {
        ASSERT_EQ(prog().pwline(c.name, line, sizeof line), 0) << c.name;
        EXPECT_STREQ(line, c.pw);
        ASSERT_EQ(prog().grline(c.name, 0, line, sizeof line), 0) << c.name;
        EXPECT_STREQ(line, c.gr);
    }
    for (int gid : {0, 1, 500}) {
        ASSERT_EQ(prog().grline(nullptr, gid, line, sizeof line), 0) << gid;
        EXPECT_STREQ(line, "KIVG::1:") << gid;
    }

    std::string longest(255, 'u');
    ASSERT_EQ(prog().pwline(longest.c_str(), line, sizeof line), 0);
    EXPECT_EQ(std::string(line), longest + "::1:1:::");
    ASSERT_EQ(prog().grline(longest.c_str(), 0, line, sizeof line), 0);
    EXPECT_EQ(std::string(line), longest + "::1:");

    std::string too_long(256, 'u');
    errno = 0;
    EXPECT_EQ(prog().pwline(too_long.c_str(), line, sizeof line), -1);
    EXPECT_EQ(errno, ERANGE) << "getpwnam of 256 characters: errno " << errno;
    errno = 0;
    EXPECT_EQ(prog().grline(too_long.c_str(), 0, line, sizeof line), -1);
    EXPECT_EQ(errno, ERANGE) << "getgrnam of 256 characters: errno " << errno;
}

/* access tests the library's bits (X_OK is a program this system runs) and
 * leaves errno alone when it succeeds. */
TEST_P(PosixProg, AccessTestsTheLibrarysBits)
{
    std::string dir = kivtest::temp_dir("posix-access");
    std::string plain = dir + "\\plain.txt", ro = dir + "\\ro.txt";
    for (const std::string &p : {plain, ro}) {
        FILE *f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr) << p;
        std::fputs("text\n", f);
        std::fclose(f);
    }
    ASSERT_TRUE(SetFileAttributesA(ro.c_str(), FILE_ATTRIBUTE_READONLY)) << GetLastError();

    struct access_case {
        std::string path;
        const char *modes;
        int rc, err;
    };
    const access_case cases[] = {
        {plain, "", 0, 0},
        {plain, "rw", 0, 0},
        {plain, "x", -1, EACCES},
        {ro, "r", 0, 0},
        {ro, "w", -1, EACCES},
        {dir + "\\missing.txt", "", -1, ENOENT},
        {dir + "\\nodir\\missing.txt", "", -1, ENOTDIR},
        {dir, "rw", 0, 0},
        {dir, "x", -1, EACCES},
        {kivtest::self_path(), "x", 0, 0},
    };
    const int untouched = 12345;
    for (const access_case &c : cases) {
        errno = untouched;
        int rc = prog().check_access(c.path.c_str(), c.modes);
        int e = errno;
        EXPECT_EQ(rc, c.rc) << c.path << " \"" << c.modes << "\": errno " << e;
        EXPECT_EQ(e, c.rc == 0 ? untouched : c.err) << c.path << " \"" << c.modes << "\": rc " << rc;
    }
    SetFileAttributesA(ro.c_str(), FILE_ATTRIBUTE_NORMAL);
}

/* mmap of a runtime descriptor reads a private copy: bytes past the end of
 * the file are zero; a descriptor that is not open gives EBADF. */
TEST_P(PosixProg, MmapCopiesPartOfAFile)
{
    std::string path = kivtest::temp_dir("posix-mmap") + "\\data.bin";
    unsigned char bytes[120];
    for (int i = 0; i < 120; i++)
        bytes[i] = (unsigned char)(i + 1);
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes, 1, sizeof bytes, f), sizeof bytes);
    std::fclose(f);

    unsigned char got[100];
    std::memset(got, 0xee, sizeof got);
    ASSERT_EQ(prog().mapfile(path.c_str(), 50, sizeof got, got), 0) << "errno " << errno;
    EXPECT_EQ(std::memcmp(got, bytes + 50, 70), 0);
    for (int i = 70; i < 100; i++)
        ASSERT_EQ(got[i], 0) << "byte " << i << " past the end of the file";

    int fd = _open(path.c_str(), _O_RDONLY);
    ASSERT_GE(fd, 0);
    _close(fd);
    for (int bad : {-1, fd}) {
        errno = 0;
        EXPECT_EQ(prog().mapfd(bad), -1) << "fd " << bad;
        EXPECT_EQ(errno, EBADF) << "fd " << bad << ": errno " << errno;
    }
}

TEST_P(PosixProg, HostLookupOfLocalhost)
{
    char line[600] = {};
    ASSERT_EQ(prog().hostline("localhost", line, sizeof line), 0);
    std::string s = line;
    EXPECT_NE(s.find(" 2 4 127.0.0.1"), std::string::npos) << s;
    EXPECT_NE(s.find(' '), 0u) << "empty official name: " << s;
}

INSTANTIATE_TEST_SUITE_P(Builds, PosixProg, ::testing::Values(0, 1), build_name);

/* ---- the header's own pieces ----------------------------------------------------- */

/* errno gets the runtime's number for the library's value: the same for
 * most, different for ENOMSG and EIDRM. */
TEST(PosixErrno, LibraryValuesBecomeTheRuntimes)
{
    struct errno_case {
        int kiv, runtime;
        const char *name;
    };
    const errno_case cases[] = {
        {KIV_EPERM, EPERM, "EPERM"},
        {KIV_ENOENT, ENOENT, "ENOENT"}, {KIV_ESRCH, ESRCH, "ESRCH"},       {KIV_EINTR, EINTR, "EINTR"},
        {KIV_E2BIG, E2BIG, "E2BIG"},    {KIV_EBADF, EBADF, "EBADF"},       {KIV_EAGAIN, EAGAIN, "EAGAIN"},
        {KIV_ENOMEM, ENOMEM, "ENOMEM"}, {KIV_EACCES, EACCES, "EACCES"},    {KIV_EFAULT, EFAULT, "EFAULT"},
        {KIV_EBUSY, EBUSY, "EBUSY"},    {KIV_EEXIST, EEXIST, "EEXIST"},    {KIV_ENOTDIR, ENOTDIR, "ENOTDIR"},
        {KIV_EINVAL, EINVAL, "EINVAL"}, {KIV_EMFILE, EMFILE, "EMFILE"},    {KIV_ENOSPC, ENOSPC, "ENOSPC"},
        {KIV_ERANGE, ERANGE, "ERANGE"}, {KIV_ENOMSG, ENOMSG, "ENOMSG"},    {KIV_EIDRM, EIDRM, "EIDRM"},
    };
    for (const errno_case &c : cases) {
        EXPECT_EQ(kiv_posix_errno(c.kiv), c.runtime) << c.name << ": library " << c.kiv;
        errno = 0;
        EXPECT_EQ(kiv_posix_result(-1, &c.kiv), -1);
        EXPECT_EQ(errno, c.runtime) << c.name;
    }
    EXPECT_EQ(kiv_posix_errno(10), 10) << "a value outside the library's list passes unchanged";

    /* Only a failure that stored a value writes errno. */
    const int none = 0, inval = KIV_EINVAL, big = KIV_E2BIG;
    errno = 77;
    EXPECT_EQ(kiv_posix_result(-1, &none), -1);
    EXPECT_EQ(errno, 77) << "a -1 without a stored errno (ftok's key -1)";
    EXPECT_EQ(kiv_posix_result(5, &inval), 5);
    EXPECT_EQ(errno, 77) << "a success";
    EXPECT_EQ(kiv_posix_result(-2, &big), -2);
    EXPECT_EQ(errno, E2BIG);
}

/* The service record goes back to network byte order; the host record is
 * copied field for field. */
TEST(PosixNetdb, RecordsInWinsocksTypes)
{
    char name[] = "kivsvc", proto[] = "tcp";
    char *aliases[] = {nullptr};
    kiv_servent in = {name, aliases, 5001, 0, proto};
    struct servent out;
    std::memset(&out, 0, sizeof out);
    ASSERT_EQ(kiv_posix_servent(&out, &in), &out);
    const unsigned char *port = reinterpret_cast<const unsigned char *>(&out.s_port);
    EXPECT_EQ(port[0], 0x13) << "5001 is 0x1389: high byte first in network order";
    EXPECT_EQ(port[1], 0x89);
    EXPECT_EQ(out.s_name, name);
    EXPECT_EQ(out.s_aliases, aliases);
    EXPECT_EQ(out.s_proto, proto);

    char addr[4] = {10, 1, 2, 3};
    char *addrs[] = {addr, nullptr};
    kiv_hostent h = {name, aliases, 2, 4, addrs};
    struct hostent he;
    ASSERT_EQ(kiv_posix_hostent(&he, &h), &he);
    EXPECT_EQ(he.h_name, name);
    EXPECT_EQ(he.h_aliases, aliases);
    EXPECT_EQ(he.h_addrtype, 2);
    EXPECT_EQ(he.h_length, 4);
    EXPECT_EQ(he.h_addr, addr);
}

/* ---- with the emulation server ------------------------------------------------------ */

/* The program's processes. Arguments: the build (0 C, 1 C++), then the part's. */
KIV_CHILD(posix_producer)
{
    if (argc < 3)
        return 90;
    return build_arg(argv[0]).producer(argv[1], std::atoi(argv[2])) == 0 ? 0 : 1;
}

KIV_CHILD(posix_consumer)
{
    if (argc < 3)
        return 90;
    int n = build_arg(argv[0]).consumer(argv[1], std::atoi(argv[2]));
    std::printf("received %d\n", n);
    return n == std::atoi(argv[2]) ? 0 : 1;
}

KIV_CHILD(posix_counter)
{
    if (argc < 3)
        return 90;
    return build_arg(argv[0]).counter(argv[1], std::atoi(argv[2])) == 0 ? 0 : 1;
}

KIV_CHILD(posix_counter_total)
{
    if (argc < 2)
        return 90;
    long total = build_arg(argv[0]).counter_total(argv[1], 1);
    std::printf("total %ld\n", total);
    return total < 0 ? 1 : 0;
}

KIV_CHILD(posix_signal)
{
    if (argc < 1)
        return 90;
    int runs = build_arg(argv[0]).signal_self();
    std::printf("handler runs %d\n", runs);
    return runs == 2 ? 0 : 1;
}

class PosixServer : public ::testing::TestWithParam<int> {
protected:
    /* Starts the server (the children started after it attach to it) and
     * makes the key file. */
    void start()
    {
        ASSERT_TRUE(srv_.start()) << "kivemusrv did not start:\n" << srv_.log();
        /* ftok wants a file that exists. */
        key_path_ = kivtest::temp_dir("posix-key") + "\\key";
        FILE *f = std::fopen(key_path_.c_str(), "w");
        ASSERT_NE(f, nullptr) << key_path_;
        std::fclose(f);
    }

    std::string build() const { return std::to_string(GetParam()); }

    void expect_ok(kivtest::child_result r, const char *what)
    {
        EXPECT_FALSE(r.timed_out) << what;
        EXPECT_EQ(r.exit_code, 0u) << what << " output:\n" << r.output << "\nserver log:\n" << srv_.log();
    }

    kivtest::server srv_;
    std::string key_path_;
};

/* A consumer waits on a queue that a producer of another process fills;
 * the messages arrive whole and in order, the end message last. */
TEST_P(PosixServer, ProducerConsumerOverAMessageQueue)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string count = "50";
    kivtest::child consumer = kivtest::start_child("posix_consumer", {build(), key_path_, count});
    kivtest::child producer = kivtest::start_child("posix_producer", {build(), key_path_, count});
    ASSERT_TRUE(consumer.started() && producer.started());
    expect_ok(producer.wait(60000), "producer");
    expect_ok(consumer.wait(60000), "consumer");
}

/* Three processes add to one counter in shared memory under a semaphore:
 * no update is lost. */
TEST_P(PosixServer, SemaphoreGuardsASharedCounter)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const int procs = 3, rounds = 200;
    std::vector<kivtest::child> counters;
    for (int i = 0; i < procs; i++) {
        counters.push_back(kivtest::start_child("posix_counter", {build(), key_path_, std::to_string(rounds)}));
        ASSERT_TRUE(counters.back().started());
    }
    for (kivtest::child &c : counters)
        expect_ok(c.wait(120000), "counter");
    kivtest::child_result total = kivtest::run_child("posix_counter_total", {build(), key_path_}, 30000);
    expect_ok(total, "total");
    EXPECT_NE(total.output.find("total " + std::to_string(procs * rounds)), std::string::npos) << total.output;
}

/* sigaction installs the handler; kill to the own process leaves the
 * signal pending while it is blocked and unblocking runs it. */
TEST_P(PosixServer, SignalHandlerRunsInsideTheNextLibraryCall)
{
    ASSERT_NO_FATAL_FAILURE(start());
    kivtest::child_result r = kivtest::run_child("posix_signal", {build()}, 60000);
    expect_ok(r, "signal");
    EXPECT_NE(r.output.find("handler runs 2"), std::string::npos) << r.output;
}

/* ---- children through the POSIX names ------------------------------------------------ */

/* Programs the server starts: this program again in these roles. argv:
 * exit code, given only when the server knows this process as a client
 * (else 91): a child whose registration was refused is no use to a port. */
KIV_CHILD(posix_exit)
{
    int e = 0;
    if (kiv_emu_kill(&e, (int)GetCurrentProcessId(), 0) != 0)
        return 91;
    return argc > 0 ? std::atoi(argv[0]) : 90;
}

/* Attached (the DLL is loaded); stays until it is ended, at most 30 s. */
KIV_CHILD(posix_sleep)
{
    Sleep(30000);
    return 3;
}

KIV_CHILD(posix_say)
{
    std::printf("spawned %s\n", argc > 0 ? argv[0] : "");
    std::fflush(stdout);
    return 0;
}

/* argv: key path, delay in ms. Sends one message and the end message. */
KIV_CHILD(posix_sendlater)
{
    if (argc < 2)
        return 90;
    Sleep((DWORD)std::atoi(argv[1]));
    return prog_c_producer(argv[0], 1) == 0 ? 0 : 1;
}

/* The parts that start children, each in a process of its own (its own
 * children, its own handlers). Arguments: the build, then the part's. */
KIV_CHILD(posix_reaper)
{
    int n = build_arg(argv[0]).reaper(kivtest::self_path().c_str(), std::atoi(argv[1]));
    std::printf("reaped with status 7: %d\n", n);
    return n == std::atoi(argv[1]) ? 0 : 1;
}

KIV_CHILD(posix_waitone) { return build_arg(argv[0]).waitone(kivtest::self_path().c_str()) == 0 ? 0 : 1; }

/* argv: build, folder for PATH, program name. */
KIV_CHILD(posix_pathsearch)
{
    std::string path = std::string("PATH=C:\\kiv-no-such-folder;") + argv[1];
    _putenv(path.c_str());
    return build_arg(argv[0]).pathsearch(argv[2]) == 0 ? 0 : 1;
}

KIV_CHILD(posix_spawn_out)
{
    return build_arg(argv[0]).spawn_out(kivtest::self_path().c_str(), argv[1]) == 0 ? 0 : 1;
}

KIV_CHILD(posix_restart)
{
    return build_arg(argv[0]).restart(kivtest::self_path().c_str(), argv[1], std::atoi(argv[2])) == 0 ? 0 : 1;
}

KIV_CHILD(posix_sigmisc) { return build_arg(argv[0]).sigmisc() == 0 ? 0 : 1; }

KIV_CHILD(posix_statnames) { return build_arg(argv[0]).statnames() == 0 ? 0 : 1; }
/* argv: build, folder for the key files, 1 for a full-mode server. */
KIV_CHILD(posix_sysvrows)
{
    if (argc < 3)
        return 90;
    return build_arg(argv[0]).sysvrows(argv[1], std::atoi(argv[2])) == 0 ? 0 : 1;
}

/* A parent that reaps only in its SIGCHLD handler serves 300 short-lived
 * children in a row with the default children table (64): every end
 * reaches it as SIGCHLD, waitpid works inside the handler, and the W*
 * macros read each exit status 7. */
TEST_P(PosixServer, SigchldHandlerReapsThreeHundredChildren)
{
    ASSERT_NO_FATAL_FAILURE(start());
    kivtest::child_result r = kivtest::run_child("posix_reaper", {build(), "300"}, 240000);
    expect_ok(r, "reaper");
    EXPECT_NE(r.output.find("reaped with status 7: 300"), std::string::npos) << r.output;
}

/* waitpid(pid, &st, 0) waits for exactly that child while another runs;
 * kill(pid, SIGKILL) ends the other, which its parent sees as signalled. */
TEST_P(PosixServer, WaitpidForOneChildAndSigkill)
{
    ASSERT_NO_FATAL_FAILURE(start());
    expect_ok(kivtest::run_child("posix_waitone", {build()}, 90000), "waitone");
}

/* execvp and execlp find this program on PATH, by its name and by its name
 * without ".exe". */
TEST_P(PosixServer, ExecvpSearchesPath)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string dir = kivtest::self_dir(), name = kivtest::self_path().substr(dir.size());
    dir.pop_back();
    std::string bare = name.substr(0, name.size() - 4);
    for (const std::string &n : {name, bare})
        expect_ok(kivtest::run_child("posix_pathsearch", {build(), dir, n}, 90000), n.c_str());
}

/* posix_spawn's file action sends the child's standard output to a file;
 * the caller's own is back afterwards. */
TEST_P(PosixServer, PosixSpawnWithFileActionsAndAttributes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string out = kivtest::temp_dir("posix-spawn") + "\\out.txt";
    kivtest::child_result r = kivtest::run_child("posix_spawn_out", {build(), out}, 90000);
    expect_ok(r, "spawn");
    EXPECT_EQ(kivtest::read_file(out).find("spawned S5"), 0u) << kivtest::read_file(out);
    EXPECT_NE(r.output.find("parent output after the spawn"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("spawned S5"), std::string::npos) << r.output;
}

/* A handler installed with SA_RESTART lets the interrupted msgrcv go on;
 * without it msgrcv fails with EINTR. */
TEST_P(PosixServer, SaRestartRestartsAnInterruptedReceive)
{
    ASSERT_NO_FATAL_FAILURE(start());
    expect_ok(kivtest::run_child("posix_restart", {build(), key_path_, "0"}, 60000), "without SA_RESTART");
    expect_ok(kivtest::run_child("posix_restart", {build(), key_path_, "1"}, 60000), "with SA_RESTART");
}

TEST_P(PosixServer, SignalPauseSigsetjmpAndThePageSize)
{
    ASSERT_NO_FATAL_FAILURE(start());
    expect_ok(kivtest::run_child("posix_sigmisc", {build()}, 60000), "sigmisc");
}

TEST_P(PosixServer, StatRecordsHaveTheUnixMembers)
{
    ASSERT_NO_FATAL_FAILURE(start());
    expect_ok(kivtest::run_child("posix_statnames", {build()}, 60000), "statnames");
}

/* The calls whose results the server's "sysv" setting decides, a table per
 * family: the default mode's results, then a full-mode server's. */
TEST_P(PosixServer, SystemVCallsFollowTheServersMode)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::string dir = kivtest::temp_dir("posix-sysv-" + build());
    expect_ok(kivtest::run_child("posix_sysvrows", {build(), dir, "0"}, 60000), "default mode");
    srv_.stop();
    ASSERT_TRUE(srv_.start({"--set", "sysv=full"})) << "kivemusrv did not start:\n" << srv_.log();
    expect_ok(kivtest::run_child("posix_sysvrows", {build(), dir, "1"}, 60000), "full mode");
}

INSTANTIATE_TEST_SUITE_P(Builds, PosixServer, ::testing::Values(0, 1), build_name);

} // namespace
