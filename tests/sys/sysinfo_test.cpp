/*
 * System information: the four requests with real and faked Windows records,
 * the buffer-size rules, and refused requests leaving the buffer alone.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "base/syscall.h"
#include "kivwinntlib.h"
#include "systest.h"

namespace {

// Drives kiv_emu_sysinfo through a fixture whose ask() first fills the buffer with a marker, so
// that left_alone() can tell afterwards whether a refused request wrote anything. Answers come
// either from the real Windows calls or from fakes put into the kiv_sys call table, and the fakes
// take their values from the globals below. The fixture's teardown restores the table but not
// these globals, so a test that changes the platform or version puts the defaults back itself.
DWORD fake_platform = VER_PLATFORM_WIN32_NT, fake_major = 6, fake_minor = 1;
DWORD seen_record_size;

BOOL WINAPI fake_version(LPOSVERSIONINFOA vi)
{
    // The caller has to fill in the size before the call; it is kept here so that the tests can
    // compare it with 148, five DWORDs plus the 128-byte text.
    seen_record_size = vi->dwOSVersionInfoSize;
    vi->dwPlatformId = fake_platform;
    vi->dwMajorVersion = fake_major;
    vi->dwMinorVersion = fake_minor;
    vi->dwBuildNumber = 7601;
    return TRUE;
}

BOOL WINAPI failing_version(LPOSVERSIONINFOA)
{
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

DWORD fake_processor;

void WINAPI fake_system_info(LPSYSTEM_INFO si) { si->dwProcessorType = fake_processor; }

BOOL WINAPI failing_computer_name(LPSTR, LPDWORD)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
}

const char untouched[] = "untouched-untouched-untouched";

class sysinfo : public systest::calls {
protected:
    /* Runs the request on a buffer pre-filled with a marker. */
    int ask(int command, long count)
    {
        // Refilled on each call, so left_alone() speaks for the latest request alone. The marker
        // takes 30 of the 64 bytes, terminator included.
        memcpy(buf_, untouched, sizeof untouched);
        return kiv_emu_sysinfo(command, buf_, count);
    }
    bool left_alone() const { return memcmp(buf_, untouched, sizeof untouched) == 0; }
    char buf_[64];
};

TEST_F(sysinfo, SystemNameOnNT)
{
    // The text has 10 characters, so 11 is the smallest size that holds it with its terminator,
    // and 10 must already be refused.
    EXPECT_EQ(ask(1, 11), 0);
    EXPECT_STREQ(buf_, "Windows NT");
    EXPECT_EQ(ask(1, 64), 0);
    EXPECT_STREQ(buf_, "Windows NT");
    for (long count : {10L, 1L, 0L, -1L, -100L}) {
        EXPECT_EQ(ask(1, count), -1) << "count " << count;
        EXPECT_TRUE(left_alone()) << "count " << count << ": " << buf_;
    }
}

TEST_F(sysinfo, SystemNameOfOtherPlatforms)
{
    kiv_sys.GetVersionExA = fake_version;
    struct {
        DWORD platform;
        const char *text;
    } cases[] = {{VER_PLATFORM_WIN32_WINDOWS, "UNKNOWN 00000001"},
                 {VER_PLATFORM_WIN32s, "UNKNOWN 00000000"},
                 {0xabcdef12u, "UNKNOWN abcdef12"}};
    for (auto &c : cases) {
        fake_platform = c.platform;
        EXPECT_EQ(ask(1, 17), 0) << c.text;
        EXPECT_STREQ(buf_, c.text);
        EXPECT_EQ(ask(1, 16), -1) << c.text;
        EXPECT_TRUE(left_alone()) << buf_;
    }
    // The platform is a global that outlives the test; left changed, it would reach later tests
    // that use fake_version.
    fake_platform = VER_PLATFORM_WIN32_NT;
    EXPECT_EQ(seen_record_size, 148u);
}

TEST_F(sysinfo, VersionCountsDigits)
{
    kiv_sys.GetVersionExA = fake_version;
    struct {
        DWORD major, minor;
        const char *text;
        long need;
    } cases[] = {{6, 1, "6.1", 4}, {10, 0, "10.0", 5}, {5, 12, "5.12", 5}, {123, 45, "123.45", 7}, {0, 0, "0.0", 4}};
    for (auto &c : cases) {
        fake_major = c.major;
        fake_minor = c.minor;
        // The smallest size follows the digits of both numbers: "123.45" is 6 characters and needs
        // 7 bytes, so 7 succeeds and 6 is refused.
        EXPECT_EQ(ask(4, c.need), 0) << c.text;
        EXPECT_STREQ(buf_, c.text);
        EXPECT_EQ(ask(4, c.need - 1), -1) << c.text;
        EXPECT_TRUE(left_alone()) << c.text << ": " << buf_;
        EXPECT_EQ(ask(4, -1), -1) << c.text;
        EXPECT_TRUE(left_alone()) << c.text << ": " << buf_;
    }
    fake_major = 6;
    fake_minor = 1;
    EXPECT_EQ(seen_record_size, 148u);
}

TEST_F(sysinfo, VersionOfThisSystem)
{
    OSVERSIONINFOA vi = {};
    // GetVersionExA rejects a record whose size field is not set. Windows may report a version
    // that depends on the program's manifest, so the expected text is taken from the same call and
    // not written down here.
    vi.dwOSVersionInfoSize = sizeof vi;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ASSERT_TRUE(GetVersionExA(&vi));
#pragma GCC diagnostic pop
    std::string want = std::to_string(vi.dwMajorVersion) + "." + std::to_string(vi.dwMinorVersion);
    EXPECT_EQ(ask(4, 64), 0);
    EXPECT_EQ(std::string(buf_), want);
}

TEST_F(sysinfo, VersionRecordUnreadable)
{
    kiv_sys.GetVersionExA = failing_version;
    // Both requests are answered from the version record, so both must fail when it cannot be
    // read.
    for (int command : {1, 4}) {
        EXPECT_EQ(ask(command, 64), -1) << command;
        EXPECT_TRUE(left_alone()) << command;
    }
}

TEST_F(sysinfo, ProcessorTable)
{
    kiv_sys.GetSystemInfo = fake_system_info;
    struct {
        DWORD type;
        const char *text;
    } cases[] = {
        {386, "INTEL 386"},   {486, "INTEL 486"},           {586, "INTEL PENTIUM"},
        {4000, "MIPS R4000"}, {21064, "ALPHA 21064"},       {8664, "UNKNOWN 000021d8"},
        {0, "UNKNOWN 00000000"}, {0xffffffffu, "UNKNOWN ffffffff"},
    };
    for (auto &c : cases) {
        fake_processor = c.type;
        // Unknown types print as eight hex digits: 8664 is 0x21d8, giving "UNKNOWN 000021d8", 16
        // characters and an exact size of 17.
        long exact = (long)strlen(c.text) + 1;
        EXPECT_EQ(ask(6, exact), 0) << c.type;
        EXPECT_STREQ(buf_, c.text);
        for (long count : {exact - 1, 0L, -1L}) {
            EXPECT_EQ(ask(6, count), -1) << c.type << " count " << count;
            EXPECT_TRUE(left_alone()) << c.type << " count " << count << ": " << buf_;
        }
    }
}

TEST_F(sysinfo, ComputerName)
{
    char want[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD n = sizeof want;
    // On success n no longer holds the buffer size, so the length is taken from the string itself.
    ASSERT_TRUE(GetComputerNameA(want, &n)) << GetLastError();
    long len = (long)strlen(want);

    EXPECT_EQ(ask(2, 64), 0);
    EXPECT_STREQ(buf_, want);
    EXPECT_EQ(ask(2, len + 1), 0);
    EXPECT_STREQ(buf_, want);
    EXPECT_EQ(ask(2, len), -1);
    EXPECT_EQ(ask(2, 0), -1);
    /* a negative size is refused before Windows sees it as a huge buffer */
    EXPECT_EQ(ask(2, -1), -1);
    EXPECT_TRUE(left_alone()) << buf_;

    kiv_sys.GetComputerNameA = failing_computer_name;
    EXPECT_EQ(ask(2, 64), -1);
}

TEST_F(sysinfo, UnansweredRequests)
{
    // 3 and 5 lie between answered requests, 0 and 7 just outside them. 257 has the low byte 1, so
    // it would pass for request 1 if the number were cut to a byte.
    for (int command : {3, 5, 0, 7, 257, -1}) {
        for (long count : {64L, 0L, -1L}) {
            EXPECT_EQ(ask(command, count), -1) << "command " << command << " count " << count;
            EXPECT_TRUE(left_alone()) << "command " << command;
        }
    }
}

} // namespace
