/*
 * Numbered messages: set-up from the registry, the event-log records, and
 * (in child processes, whose stdout and stderr are captured) the console
 * lines, the destination rules and every fallback row.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <thread>

#include "capture.h"
#include "diag/diag.h"
#include "diag/internal.h"
#include "base/syscall.h"
#include "kivtest.h"
#include "kivwinntlib.h"

namespace {

// The key is opened under HKEY_LOCAL_MACHINE with KEY_ALL_ACCESS, so the registry tests need an
// account that may write there.
const char kRegKey[] = "SOFTWARE\\ZOLVANE\\Tervalith";

// kiv_emu_errvalput takes a va_list, so this wrapper turns ordinary arguments into one and passes
// the result back. The arguments have to agree in number and type with the format of msgno,
// because the compiler cannot check them through the ellipsis.
int valput(int msgno, const void *data, int size, int type, int mode, ...)
{
    va_list ap;
    va_start(ap, mode);
    int r = kiv_emu_errvalput(msgno, data, size, type, mode, ap);
    va_end(ap);
    return r;
}

// Same bridge as valput for the variant that also hands back the message text. The callers here
// pass a buffer of 1024 characters, or nullptr when they want no text.
int valput_ex(char *text, int msgno, const void *data, int size, int type, int mode, ...)
{
    va_list ap;
    va_start(ap, mode);
    int r = kiv_emu_errvalput_ex(text, msgno, data, size, type, mode, ap);
    va_end(ap);
    return r;
}

// The message library the build made, in bin below the test's folder. It is joined without a
// separator, so self_dir() has to end in a backslash. This is a different place from the one
// own_paths() names, and the load hook maps this file whichever path was asked for.
std::string msglib_path() { return kivtest::self_dir() + "bin\\kivwinntmsg.dll"; }

/* Saves the KivPath value and puts it back, so that each case leaves the
 * prefix's registry as it found it. */
class kivpath_guard {
public:
    // RegCreateKeyExA opens the key or makes it, so the cases can store a value on a machine where
    // nothing is installed. had_ records whether the query got a value, and the destructor chooses
    // between restoring and deleting by it.
    kivpath_guard()
    {
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRegKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
        DWORD size = sizeof saved_;
        had_ = RegQueryValueExA(key_, "KivPath", nullptr, &type_, saved_, &size) == ERROR_SUCCESS;
        size_ = size;
    }
    ~kivpath_guard()
    {
        // The bytes go back with the type and size they were read with, so a value without a
        // terminator or of an unusual type returns unchanged. If there was no value at the start,
        // the one a case wrote is deleted.
        if (had_)
            RegSetValueExA(key_, "KivPath", 0, type_, saved_, size_);
        else
            RegDeleteValueA(key_, "KivPath");
        RegCloseKey(key_);
    }
    // Takes raw bytes and any type, so that a case can store what a normal writer would not, such
    // as a REG_BINARY directory with bytes after its NUL. A failed ASSERT_EQ leaves this function
    // but not the calling test.
    void set(DWORD type, const std::string &bytes)
    {
        LONG rc = RegSetValueExA(key_, "KivPath", 0, type, reinterpret_cast<const BYTE *>(bytes.data()),
                                 (DWORD)bytes.size());
        ASSERT_EQ(rc, ERROR_SUCCESS);
    }
    // The size of a REG_SZ value counts its terminator, so one NUL is added by hand: "C:\x" is
    // stored as 5 bytes, and an empty directory as 1 byte.
    void set_dir(const std::string &dir) { set(REG_SZ, dir + std::string(1, '\0')); }
    void remove() { RegDeleteValueA(key_, "KivPath"); }

private:
    HKEY key_ = nullptr;
    DWORD type_ = 0, size_ = 0;
    BYTE saved_[1024];
    bool had_ = false;
};

/* Where the set-up looks for the message library when the registry names
 * none: beside this module. */
std::vector<std::string> own_paths() { return {kivtest::self_dir() + "kivwinntmsg.dll"}; }

/* Watches the calls of set-up and teardown; each passes through to Windows
 * unless told to fail. LoadLibraryExA records the path asked for and maps
 * the real message library whatever the path; the loads beside this module
 * (the fallback) are recorded apart, in own, and fail while own_fails is
 * set, so that the registry's part is seen alone. */
struct watch {
    // paths holds the loads asked for outside own_paths(), which in these tests come from the
    // registry's directory. own holds the fallback loads beside the module.
    static inline std::vector<std::string> paths, own;
    // Grows together with paths, one entry for each, so load_flags[i] belongs to paths[i]. Loads
    // recorded in own leave no entry here.
    static inline std::vector<DWORD> load_flags;
    // load_fails refuses both kinds of load, while own_fails refuses just those beside the module.
    static inline bool load_fails, register_fails, own_fails;
    // Counts of calls, not of successes: a refused registration is counted too.
    static inline int registered, deregistered, freed;

    // Call this after kiv_emu_errterm(), so that the teardown of an earlier set-up is not counted.
    // The counters are static and outlive a test, hence the full reset. own_fails starts out true;
    // a test that wants the fallback to work has to clear it.
    static void install()
    {
        paths.clear();
        own.clear();
        load_flags.clear();
        load_fails = register_fails = false;
        own_fails = true;
        registered = deregistered = freed = 0;
        kiv_sys.LoadLibraryExA = load;
        kiv_sys.RegisterEventSourceA = reg;
        kiv_sys.DeregisterEventSource = dereg;
        kiv_sys.FreeLibrary = unload;
    }
    static HMODULE WINAPI load(LPCSTR path, HANDLE, DWORD flags)
    {
        std::string p = path ? path : "(null)";
        // The path is compared with the fallback place first, because a match must stay out of
        // paths: many tests take an empty paths to mean that the registry led to no load.
        const std::vector<std::string> mine = own_paths();
        if (std::find(mine.begin(), mine.end(), p) != mine.end()) {
            own.push_back(p);
            if (own_fails || load_fails) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return nullptr;
            }
            // The path asked for need not exist. The real library is mapped in its place, so the
            // messages can be read afterwards. The global ::LoadLibraryExA is named because the
            // entry in kiv_sys leads back to this function.
            return ::LoadLibraryExA(msglib_path().c_str(), nullptr, flags);
        }
        paths.push_back(p);
        load_flags.push_back(flags);
        if (load_fails) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        return ::LoadLibraryExA(msglib_path().c_str(), nullptr, flags);
    }
    static HANDLE WINAPI reg(LPCSTR server, LPCSTR name)
    {
        // Counted before the refusal is decided, so that a test can tell one failed try from
        // several.
        registered++;
        if (register_fails) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        return ::RegisterEventSourceA(server, name);
    }
    static BOOL WINAPI dereg(HANDLE h)
    {
        deregistered++;
        return ::DeregisterEventSource(h);
    }
    static BOOL WINAPI unload(HMODULE m)
    {
        freed++;
        return ::FreeLibrary(m);
    }
};

// The order in SetUp and TearDown matters. The old state is dropped through whatever functions are
// in place before the hooks go in, and the state a test made is dropped through the hooks before
// kiv_sys_reset() removes them. reg_ is a member, so it saves KivPath before SetUp runs and
// restores it after TearDown.
class MessageSetUp : public ::testing::Test {
protected:
    void SetUp() override
    {
        kiv_emu_errterm();
        watch::install();
    }
    void TearDown() override
    {
        kiv_emu_errterm();
        kiv_sys_reset();
    }
    kivpath_guard reg_;
};

// One directory stored in KivPath, with the result kiv_emu_errinit has to give and the path it has
// to ask for.
struct path_case {
    std::string dir;
    int rc;
    std::string path; /* "" = no load attempted */
};

// The file part, bin\kivwinntmsg.dll, has 19 characters and the joining backslash adds one. A
// directory of 235 therefore gives 235 + 1 + 19 = 255 characters, and 236 gives 256. The empty
// directory gets no backslash in front, so the path stays relative.
TEST_F(MessageSetUp, LibraryPathFollowsTheDirectory)
{
    const std::string lib = "bin\\kivwinntmsg.dll";
    const std::string d235(235, 'd'), d236(236, 'd');
    const path_case cases[] = {
        {"", 0, lib},
        {"C:\\x", 0, "C:\\x\\" + lib},
        {"C:\\x\\", 0, "C:\\x\\" + lib},
        {d235, 0, d235 + "\\" + lib},            /* 255 characters: the longest that fits */
        {d236, -1, ""},                          /* 256 characters would leave no terminator */
        {d235 + "\\", 0, d235 + "\\" + lib},     /* its own backslash, no second one */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("directory of " + std::to_string(c.dir.size()) + " characters: " + c.dir.substr(0, 8));
        reg_.set_dir(c.dir);
        watch::paths.clear();
        watch::load_flags.clear();
        EXPECT_EQ(kiv_emu_errinit(), c.rc);
        if (c.path.empty()) {
            // The streamed text is evaluated only when the check fails, and then paths has an
            // entry, so front() is never called on an empty vector.
            EXPECT_TRUE(watch::paths.empty()) << watch::paths.front();
            EXPECT_EQ(kiv_diag_msgstate.flags, (uint32_t)KIV_MS_SOURCE) << "the event source stays";
        } else {
            ASSERT_EQ(watch::paths.size(), 1u);
            EXPECT_EQ(watch::paths[0], c.path);
            // As a data file the library is mapped for its message resources and none of its code
            // is run.
            EXPECT_EQ(watch::load_flags[0], (DWORD)LOAD_LIBRARY_AS_DATAFILE);
            EXPECT_EQ(kiv_diag_msgstate.flags, (uint32_t)(KIV_MS_SOURCE | KIV_MS_LIBRARY));
        }
        // Each case needs its own teardown. kiv_emu_errinit keeps a library that is already
        // loaded, so without this the next directory would cause no load at all.
        kiv_emu_errterm();
    }
}

// An empty path means that no load from the registry's directory may be tried. rc and flags are
// checked apart, because a set-up that returns -1 may still hold the event source.
struct regsize_case {
    const char *what;
    DWORD type;
    std::string bytes;
    int rc;
    uint32_t flags; /* state after the set-up */
    std::string path;
};

/* 255 bytes with the terminator are the most the set-up reads; the type is
 * not looked at, and a directory ends at its first NUL. */
TEST_F(MessageSetUp, RegistryValueOf255BytesIsTheLongestTaken)
{
    // Fills s up to n bytes in total. n must not be below s.size(), since the unsigned difference
    // would wrap. For "C:\x" and its NUL, 5 bytes, a total of 255 means 250 letters of padding,
    // which the set-up has to ignore as they follow the NUL.
    auto padded = [](std::string s, size_t n) { return s + std::string(n - s.size(), 'p'); };
    const regsize_case cases[] = {
        {"REG_SZ of 255 bytes: read, but no room for the file name", REG_SZ, std::string(254, 'a') + '\0', -1,
         KIV_MS_SOURCE, ""},
        {"REG_SZ of 256 bytes: refused", REG_SZ, std::string(255, 'a') + '\0', -1, KIV_MS_SOURCE, ""},
        {"255 bytes, short directory inside", REG_BINARY, padded(std::string("C:\\x") + '\0', 255), 0,
         KIV_MS_SOURCE | KIV_MS_LIBRARY, "C:\\x\\bin\\kivwinntmsg.dll"},
        {"256 bytes, short directory inside: refused", REG_BINARY, padded(std::string("C:\\x") + '\0', 256), -1,
         KIV_MS_SOURCE, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The bytes are stored as they stand, so the size the registry reports equals
        // c.bytes.size(), with the NUL counted where the case has one.
        reg_.set(c.type, c.bytes);
        watch::paths.clear();
        EXPECT_EQ(kiv_emu_errinit(), c.rc);
        EXPECT_EQ(kiv_diag_msgstate.flags, c.flags);
        if (c.path.empty())
            EXPECT_TRUE(watch::paths.empty());
        else
            EXPECT_EQ(watch::paths, std::vector<std::string>{c.path});
        kiv_emu_errterm();
    }
}

/* A registry that answers the two queries differently, or hands back a value
 * without its terminator. */
struct fake_reg {
    static inline DWORD first_size;      /* answer to the size query */
    static inline LSTATUS first_rc;
    static inline DWORD second_size;     /* bytes the value has at the read */
    static inline char fill;
    static inline bool lie;              /* claim second_size though it did not fit */
    static inline DWORD offered;         /* buffer size the library offered */
    static inline int reads;

    // Tells the two queries apart by the data pointer: null asks for the size and anything else is
    // the read. The answers do not depend on the key handle, so the value that is really stored
    // under the key plays no part.
    static LSTATUS WINAPI query(HKEY, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD cb)
    {
        if (strcmp(name, "KivPath") != 0)
            return ERROR_FILE_NOT_FOUND;
        if (type)
            *type = REG_SZ;
        if (!data) {
            *cb = first_size;
            return first_rc;
        }
        reads++;
        offered = *cb;
        // Behaves as Windows does when the buffer is too small: the needed size goes back in *cb,
        // ERROR_MORE_DATA is returned and the buffer stays untouched.
        if (second_size > *cb && !lie) {
            *cb = second_size;
            return ERROR_MORE_DATA;
        }
        // With lie set, second_size can exceed the buffer. Nothing is written then, but the call
        // still reports success with the larger size. A caller that put its terminator at
        // data[*cb] would write outside the buffer.
        if (second_size <= *cb)
            memset(data, fill, second_size); /* no terminator */
        *cb = second_size;
        return ERROR_SUCCESS;
    }
};

// reads is the number of times the value itself may be fetched: 0 when the size query alone has to
// end the matter, 1 when the read took place, whatever came of it.
struct regread_case {
    const char *what;
    DWORD first_size;
    LSTATUS first_rc;
    DWORD second_size;
    bool lie;
    int rc;
    int reads;
    std::string path;
};

// The fill letter is never a NUL, so a correct path proves that the set-up ended the string
// itself. Ten bytes give ten letters and then the file part. The 255-byte value is read in full
// but is too long once the 20 characters of file part are added. For 0xffffffff, adding one for a
// terminator would wrap to 0 in 32 bits, so a bound checked after such an addition would let it
// through.
TEST_F(MessageSetUp, RegistryReadNeverOverrunsTheBuffer)
{
    const std::string lib = "\\bin\\kivwinntmsg.dll";
    const regread_case cases[] = {
        {"value without a terminator", 10, ERROR_SUCCESS, 10, false, 0, 1, std::string(10, 'A') + lib},
        {"value grew but still fits", 10, ERROR_SUCCESS, 200, false, 0, 1, std::string(200, 'A') + lib},
        {"value of 255 bytes without a terminator", 255, ERROR_SUCCESS, 255, false, -1, 1, ""},
        {"size query says 256 bytes: refused before the read", 256, ERROR_SUCCESS, 256, false, -1, 0, ""},
        {"value grew past the buffer", 10, ERROR_SUCCESS, 300, false, -1, 1, ""},
        {"read claims more than the buffer", 10, ERROR_SUCCESS, 400, true, -1, 1, ""},
        {"size near the top of the range", 0xffffffffu, ERROR_SUCCESS, 10, false, -1, 0, ""},
        {"size query fails", 10, ERROR_FILE_NOT_FOUND, 10, false, -1, 0, ""},
    };
    // Only the query is replaced; the key is still opened in the real registry. The guard's
    // constructor has made sure that it exists.
    kiv_sys.RegQueryValueExA = fake_reg::query;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_reg::first_size = c.first_size;
        fake_reg::first_rc = c.first_rc;
        fake_reg::second_size = c.second_size;
        fake_reg::lie = c.lie;
        fake_reg::fill = 'A';
        fake_reg::offered = 0;
        fake_reg::reads = 0;
        watch::paths.clear();
        EXPECT_EQ(kiv_emu_errinit(), c.rc);
        EXPECT_EQ(fake_reg::reads, c.reads);
        if (c.reads) {
            EXPECT_EQ(fake_reg::offered, 255u) << "one byte of the 256 is kept for the terminator";
        }
        if (c.path.empty())
            EXPECT_TRUE(watch::paths.empty());
        else
            EXPECT_EQ(watch::paths, std::vector<std::string>{c.path});
        kiv_emu_errterm();
    }
}

// Stands in for RegOpenKeyExA. It is used by the tests here and, through the regfail switch, in
// the child process.
LSTATUS WINAPI open_denied(HKEY, LPCSTR, DWORD, REGSAM, PHKEY)
{
    return ERROR_ACCESS_DENIED;
}

// Runs through the set-up's steps one failure at a time. The result is -1 each time, but what was
// made before the failure stays and shows in flags, so a caller cannot take -1 to mean that there
// is nothing to tear down.
TEST_F(MessageSetUp, FailedStepsKeepWhatWasMade)
{
    /* The event source needs no installation: it is registered first. */
    kiv_sys.RegOpenKeyExA = open_denied;
    EXPECT_EQ(kiv_emu_errinit(), -1);
    EXPECT_EQ(watch::registered, 1);
    EXPECT_EQ(kiv_diag_msgstate.flags, (uint32_t)KIV_MS_SOURCE);
    EXPECT_EQ(watch::own, own_paths()) << "the place beside the module was tried";
    // The real function goes back before the next part, which is about an absent value and not
    // about a key that cannot be opened.
    kiv_sys.RegOpenKeyExA = &::RegOpenKeyExA;
    kiv_emu_errterm();

    reg_.remove();
    EXPECT_EQ(kiv_emu_errinit(), -1) << "no KivPath value, no library beside the module";
    EXPECT_EQ(kiv_diag_msgstate.flags, (uint32_t)KIV_MS_SOURCE);
    kiv_emu_errterm();
    reg_.set_dir(kivtest::self_dir());
    // The two set-ups above registered and deregistered a source each. Counting anew lets the last
    // check expect exactly one deregistration.
    watch::registered = watch::deregistered = 0;

    watch::register_fails = true;
    EXPECT_EQ(kiv_emu_errinit(), -1);
    EXPECT_EQ(kiv_diag_msgstate.flags, 0u);
    EXPECT_TRUE(watch::paths.empty()) << "no library without an event source";
    watch::register_fails = false;

    watch::load_fails = true;
    // No teardown comes between this call and the failed one above. kiv_emu_errinit called
    // directly makes a fresh try, whereas reports do not retry a failed set-up by themselves.
    EXPECT_EQ(kiv_emu_errinit(), -1);
    EXPECT_EQ(kiv_diag_msgstate.flags, (uint32_t)KIV_MS_SOURCE);
    EXPECT_NE(kiv_diag_msgstate.source, nullptr);
    kiv_emu_errterm();
    // The teardown gives back just what the flags say was made: one source to deregister and no
    // library to free.
    EXPECT_EQ(watch::deregistered, 1);
    EXPECT_EQ(watch::freed, 0);
    EXPECT_EQ(kiv_diag_msgstate.flags, 0u);
    EXPECT_EQ(kiv_diag_msgstate.source, nullptr);
}

/* Without a KivPath value, or when the directory it names holds no message
 * library, the library beside this module is used: an installation that
 * was never registered still prints the real texts. */
TEST_F(MessageSetUp, WithoutAnInstallationTheLibraryBesideTheModuleIsUsed)
{
    watch::own_fails = false;
    reg_.remove();
    ASSERT_EQ(kiv_emu_errinit(), 0);
    EXPECT_TRUE(watch::paths.empty()) << watch::paths.front();
    EXPECT_EQ(watch::own, std::vector<std::string>{own_paths()[0]}) << "the first place that loads";
    EXPECT_EQ(kiv_diag_msgstate.flags, (uint32_t)(KIV_MS_SOURCE | KIV_MS_LIBRARY));
    kiv_emu_errterm();

    /* A registered directory whose library does not load. */
    reg_.set_dir("C:\\kiv-no-such-installation");
    watch::own.clear();
    watch::paths.clear();
    // A local struct, because kiv_sys needs a plain function with the WINAPI convention. It
    // refuses the paths that begin with the registered directory and records them itself, as
    // watch::load does not see them. Other paths are handed on to watch::load, which lets the
    // fallback load succeed here.
    struct missing {
        static HMODULE WINAPI load(LPCSTR path, HANDLE h, DWORD flags)
        {
            if (std::string(path).rfind("C:\\kiv-no-such-installation", 0) == 0) {
                watch::paths.push_back(path);
                SetLastError(ERROR_MOD_NOT_FOUND);
                return nullptr;
            }
            return watch::load(path, h, flags);
        }
    };
    kiv_sys.LoadLibraryExA = missing::load;
    ASSERT_EQ(kiv_emu_errinit(), 0);
    EXPECT_EQ(watch::paths, std::vector<std::string>{"C:\\kiv-no-such-installation\\bin\\kivwinntmsg.dll"});
    EXPECT_EQ(watch::own, std::vector<std::string>{own_paths()[0]});
    EXPECT_EQ(kiv_diag_msgstate.flags, (uint32_t)(KIV_MS_SOURCE | KIV_MS_LIBRARY));
    kiv_emu_errterm();
}

// No call to kiv_emu_errinit is made here, so the counters show what the reports do by themselves.
// registered goes 1 for the first report, stays 1 for the second, becomes 2 with the refused try,
// stays 2 for the report after it, and becomes 3 once a teardown has cleared the way.
TEST_F(MessageSetUp, TheFirstReportSetsUpOnceForTheReportsAfterIt)
{
    kivtest::report_capture cap;
    EXPECT_EQ(kiv_diag_msgstate.flags, 0u) << "nothing is set up before the first report";
    kiv_emu_erroutput(9001, "first", "report");
    EXPECT_EQ(watch::registered, 1);
    EXPECT_EQ(watch::paths.size(), 1u) << "the library loaded for the first report";
    EXPECT_EQ(kiv_diag_msgstate.flags, (uint32_t)(KIV_MS_SOURCE | KIV_MS_LIBRARY));
    kiv_emu_erroutput(9001, "second", "report");
    EXPECT_EQ(watch::registered, 1) << "set up once";
    EXPECT_EQ(watch::paths.size(), 1u);
    EXPECT_EQ(cap.of(9001).size(), 2u);
    kiv_emu_errterm();

    /* A set-up that fails is not made again by every report; a teardown
     * lets the next report try again. */
    watch::register_fails = true;
    cap.clear();
    kiv_emu_erroutput(9001, "no", "source");
    kiv_emu_erroutput(9001, "still", "none");
    EXPECT_EQ(watch::registered, 2) << "one try";
    EXPECT_EQ(kiv_diag_msgstate.flags, 0u);
    // Looks at the records of message 9001 alone; a fallback record would carry another number and
    // would not be counted.
    EXPECT_TRUE(cap.of(9001).empty());
    kiv_emu_errterm();
    watch::register_fails = false;
    kiv_emu_erroutput(9001, "after", "teardown");
    EXPECT_EQ(watch::registered, 3);
    EXPECT_EQ(cap.of(9001).size(), 1u);
}

/* A set-up slow enough that the other first reports come while it runs. */
HMODULE WINAPI slow_load(LPCSTR path, HANDLE h, DWORD flags)
{
    // The event source is registered before the library is loaded, so the wait falls in the middle
    // of the set-up, when the state is half made. 200 ms leaves the other threads time to get
    // there.
    Sleep(200);
    return watch::load(path, h, flags);
}

// A thread that arrives during the set-up has to wait for its end; going on with the half-made
// state would lose its 9001 record. The vectors in watch have no lock, so the test also relies on
// a single thread doing the load. The joins come before the checks so that the counts no longer
// change.
TEST_F(MessageSetUp, ReportsThatRaceToTheFirstSetUpAllArrive)
{
    kivtest::report_capture cap;
    kiv_sys.LoadLibraryExA = slow_load;
    std::vector<std::thread> t;
    for (int i = 0; i < 6; i++)
        t.emplace_back([] { kiv_emu_erroutput(9001, "racing", "report"); });
    for (auto &x : t)
        x.join();
    EXPECT_EQ(cap.of(9001).size(), 6u) << "a report that came during the set-up went to the fallback";
    EXPECT_EQ(watch::registered, 1) << "set up once";
    EXPECT_EQ(watch::paths.size(), 1u);
}

// Both calls have to be repeatable. A second set-up must return 0 with the same handles, or the
// first ones would leak, and a second teardown must not free or deregister again, which the counts
// of 1 show.
TEST_F(MessageSetUp, SecondSetUpKeepsWhatTheFirstMade)
{
    ASSERT_EQ(kiv_emu_errinit(), 0) << "KivPath of the test prefix points at the build's out folder";
    HMODULE lib = kiv_diag_msgstate.library;
    HANDLE source = kiv_diag_msgstate.source;
    EXPECT_EQ(kiv_diag_msgstate.language, 0x0800u);
    ASSERT_EQ(kiv_emu_errinit(), 0);
    EXPECT_EQ(watch::registered, 1);
    EXPECT_EQ(watch::paths.size(), 1u);
    EXPECT_EQ(kiv_diag_msgstate.library, lib);
    EXPECT_EQ(kiv_diag_msgstate.source, source);

    kiv_emu_errterm();
    kiv_emu_errterm();
    EXPECT_EQ(watch::freed, 1);
    EXPECT_EQ(watch::deregistered, 1);
    EXPECT_EQ(kiv_diag_msgstate.flags, 0u);
    EXPECT_EQ(kiv_diag_msgstate.library, nullptr);
    EXPECT_EQ(kiv_diag_msgstate.language, 0x0800u) << "set once, never changed";
}

/* ---- event-log records (the test's own process; mode-4 messages only) --- */

class Report : public ::testing::Test {
protected:
    void SetUp() override
    {
        kiv_emu_errterm();
        kiv_emu_msgmodeset(0);
        ASSERT_EQ(kiv_emu_errinit(), 0);
        cap_.clear();
    }
    void TearDown() override
    {
        kiv_emu_errterm();
        kiv_emu_msgmodeset(0);
        kiv_sys_reset();
    }
    /* The one record the last call produced. */
    kivtest::report only()
    {
        auto r = cap_.reports();
        cap_.clear();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? kivtest::report{} : r[0];
    }
    kivtest::report_capture cap_;
};

using strings = std::vector<std::string>;

// The low 16 bits of each id are the message number: 0x26B6 is 9910. The leading digit follows the
// message's own severity: E for errors, A for warnings, 6 for information. A caller's type changes
// the event type and the severity word but not the id, so 9910 sent with type 1 is an information
// event that still has 0xE00126B6.
TEST_F(Report, RecordsCarryTypeIdAndStrings)
{
    struct rec_case {
        const char *what;
        // A lambda without captures becomes a plain function pointer, which lets each row make its
        // call with its own number and types of arguments.
        void (*call)();
        WORD type;
        DWORD id;
        strings want;
    };
    const rec_case cases[] = {
        {"9910", [] { kiv_emu_erroutput(9910, 1234, "CreateEvent", 5, 270); }, EVENTLOG_ERROR_TYPE, 0xE00126B6,
         {"KIV", "Error", "1234", "CreateEvent", "5", "270"}},
        {"9912", [] { kiv_emu_erroutput(9912, "msgmni"); }, EVENTLOG_ERROR_TYPE, 0xE00126B8,
         {"KIV", "Error", "msgmni"}},
        {"9913", [] { kiv_emu_erroutput(9913, 11, 22, "kiv_emu_inssend", 33, 0, ""); }, EVENTLOG_ERROR_TYPE,
         0xE00126B9, {"KIV", "Error", "11", "22", "kiv_emu_inssend", "33", "0", ""}},
        {"9916", [] { kiv_emu_erroutput(9916, 77, "HeapAlloc", 8, 78); }, EVENTLOG_ERROR_TYPE, 0xE00126BC,
         {"KIV", "Error", "77", "HeapAlloc", "8", "78"}},
        {"warning 9914", [] { kiv_emu_erroutput(9914, "limit", 7); }, EVENTLOG_WARNING_TYPE, 0xA00126BA,
         {"KIV", "Warning", "limit", "7"}},
        {"informational 9899", [] { kiv_emu_erroutput(9899, "x", "y", 3); }, EVENTLOG_INFORMATION_TYPE, 0x600126AB,
         {"KIV", "Information", "x", "y", "3"}},
        {"caller type 1 on an error", [] { valput(9910, nullptr, 0, 1, 0, 1, "TlsAlloc", 2, 3); },
         EVENTLOG_INFORMATION_TYPE, 0xE00126B6, {"KIV", "Information", "1", "TlsAlloc", "2", "3"}},
        {"caller type 2", [] { valput(9910, nullptr, 0, 2, 0, 1, "TlsAlloc", 2, 3); }, EVENTLOG_WARNING_TYPE,
         0xE00126B6, {"KIV", "Warning", "1", "TlsAlloc", "2", "3"}},
        {"caller type 7 counts as error", [] { valput(9899, nullptr, 0, 7, 0, "x", "y", 3); },
         EVENTLOG_ERROR_TYPE, 0x600126AB, {"KIV", "Error", "x", "y", "3"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.call();
        auto r = only();
        EXPECT_EQ(r.type, c.type);
        EXPECT_EQ(r.id, c.id) << std::hex << r.id;
        EXPECT_EQ(r.strings, c.want);
        EXPECT_TRUE(r.data.empty());
    }
}

// The data is compared with an explicit length, so a record cut short would show. The strings are
// checked as well, because the data must not disturb the insertion arguments that follow it in the
// call.
TEST_F(Report, ErrdumpAttachesItsData)
{
    unsigned char bytes[16];
    for (int i = 0; i < 16; i++)
        bytes[i] = (unsigned char)(0xf0 + i);
    kiv_emu_errdump(9910, bytes, 16, 1, "MapViewOfFile", 8, 9);
    auto r = only();
    EXPECT_EQ(r.data, std::string(reinterpret_cast<char *>(bytes), 16));
    EXPECT_EQ(r.strings, (strings{"KIV", "Error", "1", "MapViewOfFile", "8", "9"}));

    kiv_emu_errdump(9910, bytes, -5, 1, "MapViewOfFile", 8, 9);
    EXPECT_TRUE(only().data.empty()) << "a negative size attaches nothing";
    kiv_emu_errdump(9910, nullptr, 16, 1, "MapViewOfFile", 8, 9);
    EXPECT_TRUE(only().data.empty()) << "no buffer, no data";
}

// The insertions travel as one text with "!" between them. Here that is 1!2!op!x!3!0!detail, cut
// into the six pieces 9913 takes: 1, 2, op, x, 3, 0. 9912 takes one piece, so "a!b" leaves just
// "a".
TEST_F(Report, EveryBangCutsAnInsertionString)
{
    kiv_emu_erroutput(9913, 1, 2, "op!x", 3, 0, "detail");
    EXPECT_EQ(only().strings, (strings{"KIV", "Error", "1", "2", "op", "x", "3", "0"}))
        << "the later strings shift and what follows the sixth \"!\" is dropped";
    kiv_emu_erroutput(9912, "a!b");
    EXPECT_EQ(only().strings, (strings{"KIV", "Error", "a"}));

    kiv_emu_msgmodeset(4); /* 9091 is a mode-5 record: keep it off the console */
    kiv_emu_erroutput(9091, "lost!text");
    auto r = only();
    EXPECT_EQ(r.id, 0xE0012383u);
    EXPECT_EQ(r.strings, (strings{"KIV", "Error"})) << "9091 takes no insertion string";
}

// The limit covers the joined text and not each insertion. In the second call "1!2!" uses 4 of the
// 2047 characters, which leaves 2043 for the long one. The record still carries six insertion
// strings, the last three of them empty.
TEST_F(Report, LongInsertionTextIsCutNotOverrun)
{
    std::string big(3000, 'x');
    kiv_emu_erroutput(9912, big.c_str());
    auto r = only();
    ASSERT_EQ(r.strings.size(), 3u);
    EXPECT_EQ(r.strings[2], std::string(2047, 'x')) << "2048 characters with the terminator";

    /* The cut takes the later "!" with it: the pieces it lacks are empty. */
    kiv_emu_erroutput(9913, 1, 2, big.c_str(), 3, 4, "d");
    r = only();
    EXPECT_EQ(r.strings, (strings{"KIV", "Error", "1", "2", std::string(2043, 'x'), "", "", ""}));
}

/* ---- errvalput_ex in the test's own process ------------------------------ */

struct stdio_watch {
    struct write {
        HANDLE h;
        std::string bytes;
    };
    static inline std::vector<write> writes;
    static inline std::vector<HANDLE> flushes;
    static void install()
    {
        writes.clear();
        flushes.clear();
        kiv_sys.GetStdHandle = get;
        kiv_sys.WriteFile = put;
        kiv_sys.FlushFileBuffers = flush;
    }
    static HANDLE WINAPI get(DWORD which)
    {
        return which == STD_OUTPUT_HANDLE ? (HANDLE)0x1001 : which == STD_ERROR_HANDLE ? (HANDLE)0x1002 : nullptr;
    }
    // Copies the bytes at once, since the caller may reuse its buffer, and reports the full count
    // as written so that the library sees a completed write.
    static BOOL WINAPI put(HANDLE h, LPCVOID data, DWORD n, LPDWORD done, LPOVERLAPPED)
    {
        writes.push_back({h, std::string(static_cast<const char *>(data), n)});
        if (done)
            *done = n;
        return TRUE;
    }
    static BOOL WINAPI flush(HANDLE h)
    {
        flushes.push_back(h);
        return TRUE;
    }
};

// Unlike Report, this fixture leaves the library torn down: errvalput_ex has to make its own
// set-up, and a test that wants an earlier one makes it itself.
class ReportEx : public ::testing::Test {
protected:
    void SetUp() override
    {
        kiv_emu_errterm();
        kiv_emu_msgmodeset(0);
        cap_.clear();
        stdio_watch::install();
    }
    void TearDown() override
    {
        kiv_emu_errterm();
        kiv_sys_reset();
    }
    kivtest::report_capture cap_;
};

// "junk" in the buffer shows that the call really stores a text. The line goes out as a single
// write with the newline included, while the returned text has none. The information goes to the
// output handle and the error to the error handle.
TEST_F(ReportEx, WritesTheLineToTheStandardHandleAndFlushesIt)
{
    struct ex_case {
        int msgno;
        HANDLE h;
        const char *text;
    };
    const ex_case cases[] = {
        {9001, (HANDLE)0x1001, "KIV: Information: kiv9001: Information from the emulation library (alpha, beta)."},
        {9008, (HANDLE)0x1002, "KIV: Error: kiv9008: Internal error in the emulation library (alpha, beta)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msgno);
        stdio_watch::writes.clear();
        stdio_watch::flushes.clear();
        cap_.clear();
        char text[1024];
        strcpy(text, "junk");
        valput_ex(text, c.msgno, nullptr, 0, 0, 0, "alpha", "beta");
        EXPECT_STREQ(text, c.text);
        ASSERT_EQ(stdio_watch::writes.size(), 1u);
        EXPECT_EQ(stdio_watch::writes[0].h, c.h);
        EXPECT_EQ(stdio_watch::writes[0].bytes, std::string(c.text) + "\n");
        EXPECT_EQ(stdio_watch::flushes, std::vector<HANDLE>{c.h});
        EXPECT_EQ(cap_.of(c.msgno).size(), 1u) << "mode 5: the event log too";
        EXPECT_EQ(kiv_diag_msgstate.flags, 0u) << "torn down after the call";
    }
}

/* What the attach set up stays set up: the process's later messages still
 * reach the event log and the console. */
TEST_F(ReportEx, LeavesWhatTheAttachSetUp)
{
    // Replaces other entries of kiv_sys than stdio_watch does, so both recorders work side by
    // side. The counts below start at zero and include the set-up on the next line.
    watch::install();
    ASSERT_EQ(kiv_emu_errinit(), 0);
    char text[1024];
    valput_ex(text, 9910, nullptr, 0, 0, 0, 5, "CreateThread", 8, 286);
    EXPECT_STREQ(text, "KIV: Error: kiv9910: Process 5: the Win32 call CreateThread failed with error 8 (location 286).");
    EXPECT_TRUE(stdio_watch::writes.empty()) << "9910 is for the event log only";
    EXPECT_EQ(cap_.of(9910).size(), 1u);
    EXPECT_EQ(watch::registered, 1) << "its set-up found the event source registered";
    EXPECT_EQ(watch::paths.size(), 1u) << "and the library loaded";
    EXPECT_EQ(watch::freed, 0);
    EXPECT_EQ(watch::deregistered, 0);
    EXPECT_EQ(kiv_diag_msgstate.flags, (uint32_t)(KIV_MS_SOURCE | KIV_MS_LIBRARY));

    /* (Console.ErrvalputEx sees the console side in a process of its own.) */
    cap_.clear();
    kiv_emu_erroutput(9001, "after", "it");
    EXPECT_EQ(cap_.of(9001).size(), 1u) << "the event log after errvalput_ex";
}

// The call begins with nothing set up, and both the event source and the registry are refused. The
// text must come back as "" and not as the old "junk", and not even a fallback record or line may
// appear.
TEST_F(ReportEx, FailedSetUpWritesNothing)
{
    watch::install();
    watch::register_fails = true;
    kiv_sys.RegOpenKeyExA = open_denied;
    char text[1024];
    strcpy(text, "junk");
    valput_ex(text, 9903, nullptr, 0, 0, 0);
    EXPECT_STREQ(text, "") << "no message text was made";
    EXPECT_TRUE(cap_.reports().empty());
    EXPECT_TRUE(stdio_watch::writes.empty());
    EXPECT_EQ(kiv_diag_msgstate.flags, 0u) << "the teardown runs on this exit too";
    valput_ex(nullptr, 9903, nullptr, 0, 0, 0); /* no text buffer at all */
    EXPECT_TRUE(cap_.reports().empty());
}

/* ---- the console: child processes ---------------------------------------- */

/* The child prints each record it would have sent, on stdout, in the order
 * of the calls: "EVENT type id s1|s2|... [data=hex]". */
BOOL WINAPI print_event(HANDLE, WORD type, WORD, DWORD id, PSID, WORD n, DWORD size, LPCSTR *strs, LPVOID data)
{
    // The id is printed with eight digits, so expected lines can be written out in full. The line
    // is printed instead of being sent to Windows, which keeps the child's records in the captured
    // output.
    char head[64];
    snprintf(head, sizeof head, "EVENT %u %08lx ", (unsigned)type, (unsigned long)id);
    std::string line = head;
    for (WORD i = 0; i < n; i++)
        line += std::string(i ? "|" : "") + (strs[i] ? strs[i] : "(null)");
    // A record without data gets no suffix, so the expected strings of ordinary messages need no
    // mention of it.
    if (data && size) {
        line += " data=";
        for (DWORD i = 0; i < size; i++) {
            char hex[4];
            snprintf(hex, sizeof hex, "%02x", static_cast<const unsigned char *>(data)[i]);
            line += hex;
        }
    }
    fputs((line + "\n").c_str(), stdout);
    return TRUE;
}

// Chosen by the child's switches and kept until another switch follows; real passes the calls
// through unchanged.
enum class fm_mode { real, fail_word, fail_text, fake_word };
fm_mode g_fm = fm_mode::real;

// The leading digits 6, A and E match those of the record ids, but the next field is 2 where
// message ids have 1: 0xE0020003 is a word, 0xE00126B6 a message.
bool is_word_id(DWORD id) { return id == 0x60020001 || id == 0xA0020002 || id == 0xE0020003; }

/* FormatMessageA that fails with error 317 for the severity words or for the
 * texts, or that supplies a severity word ("Error " with the blank a message
 * compiler's line end leaves) even without a message library. */
DWORD WINAPI format_fake(DWORD flags, LPCVOID src, DWORD id, DWORD lang, LPSTR buf, DWORD size, va_list *args)
{
    bool word = is_word_id(id);
    if ((word && g_fm == fm_mode::fail_word) || (!word && g_fm == fm_mode::fail_text)) {
        // The library reports the last error in its fallback output, so the fixed 317 lets the
        // expected lines name an exact code where others have to use "#".
        SetLastError(317);
        return 0;
    }
    if (word && g_fm == fm_mode::fake_word) {
        // The return value is the length without the terminator, as with the real function: 6 for
        // "Error ". Since the expected records say "Error" with no blank, the library has to trim
        // it.
        strcpy(buf, "Error ");
        return 6;
    }
    return ::FormatMessageA(flags, src, id, lang, buf, size, args);
}

HANDLE WINAPI register_refused(LPCSTR, LPCSTR)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}

// Refuses every path, the one beside the module included, so that the set-up is left with the
// event source alone.
HMODULE WINAPI load_refused(LPCSTR, HANDLE, DWORD)
{
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

// type and mode matter for the kinds v and x; p and d have no such parameters and leave them at 0.
struct child_op {
    char kind; /* p erroutput, d errdump, v errvalput, x errvalput_ex */
    int msgno, type, mode;
};

// Sends one argument list through whichever entry point the operation names. The sixteen bytes
// given to errdump are 0 to 15, which print_event shows as 000102 up to 0f. For x the text buffer
// starts as "junk", so "TEXT []" in the output proves that the call emptied it.
template <class... A> void run_op(const child_op &o, A... a)
{
    static const unsigned char bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    switch (o.kind) {
    case 'p':
        kiv_emu_erroutput(o.msgno, a...);
        break;
    case 'd':
        kiv_emu_errdump(o.msgno, bytes, 16, a...);
        break;
    case 'v':
        valput(o.msgno, nullptr, 0, o.type, o.mode, a...);
        break;
    case 'x': {
        char text[1024];
        strcpy(text, "junk");
        valput_ex(text, o.msgno, nullptr, 0, o.type, o.mode, a...);
        printf("TEXT [%s]\n", text);
        break;
    }
    }
}

/* Each number the cases use, with arguments that match its format. */
void run_canned(const child_op &o)
{
    // Arguments are chosen by message number because the formats differ: 9910 wants a number, a
    // string and two more numbers. 9008 gets a "!" inside its first string, and 9091 gets a string
    // that must not show up in the output. A new number with arguments needs a row here, or it is
    // sent with none.
    switch (o.msgno) {
    case 9001:
        run_op(o, "alpha", "beta");
        break;
    case 9008:
        run_op(o, "a!b", "c");
        break;
    case 9091:
        run_op(o, "lost");
        break;
    case 9910:
        run_op(o, 1234, "CreateEvent", 5, 270);
        break;
    default: /* 9013, 9290, 9903, 1234: no arguments */
        run_op(o);
        break;
    }
}

/* args: SITUATION OVERRIDE OPS...
 *   SITUATION none | both | source | library: what the set-up leaves;
 *   OPS put:N dump:N val:N:TYPE:MODE ex:N:TYPE:MODE, and the switches
 *   fail:word fail:text fake:word regfail that apply to the later ops.
 * Prints stdout as it comes, then "--- stderr" and what went to stderr. */
KIV_CHILD(report)
{
    // argv[0] is the situation, argv[1] the override, and the operations start at argv[2]. The
    // results 90 to 96 each mark one early exit, so an exit code in a failed test tells which step
    // went wrong.
    if (argc < 2)
        return 90;
    // stderr goes to a file and is printed at the end, so the order of the combined output does
    // not depend on how the two streams would mix. Once descriptor 2 refers to the file, the first
    // descriptor can be closed.
    std::string errfile = kivtest::temp_dir("stderr") + "\\stderr.txt";
    int fd = _open(errfile.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0 || _dup2(fd, 2) != 0)
        return 91;
    _close(fd);

    kiv_sys.ReportEventA = print_event;
    kiv_sys.FormatMessageA = format_fake;
    std::string situation = argv[0];
    if (situation == "both" || situation == "library") {
        if (kiv_emu_errinit() != 0)
            return 92;
        // The set-up cannot end in this state by itself, since it loads no library without an
        // event source. The source is therefore given back by hand, and the pointer and its flag
        // are cleared together so that the later teardown does not deregister it again.
        if (situation == "library") {
            DeregisterEventSource(kiv_diag_msgstate.source);
            kiv_diag_msgstate.source = nullptr;
            kiv_diag_msgstate.flags &= ~KIV_MS_SOURCE;
        }
    } else if (situation == "source") {
        kiv_sys.LoadLibraryExA = load_refused;
        if (kiv_emu_errinit() != -1 || kiv_diag_msgstate.flags != KIV_MS_SOURCE)
            return 93;
        // The real functions return after the forced failure, here and in the next branch. The
        // reports do not set up again, but an ex operation does, and it has to find calls that
        // work.
        kiv_sys.LoadLibraryExA = &::LoadLibraryExA;
    } else if (situation == "none") {
        /* A set-up that made nothing: the reports do not set up again. */
        kiv_sys.RegisterEventSourceA = register_refused;
        if (kiv_emu_errinit() != -1 || kiv_diag_msgstate.flags != 0)
            return 96;
        kiv_sys.RegisterEventSourceA = &::RegisterEventSourceA;
    } else {
        return 94;
    }
    // Set after the situation is made, so that it governs the operations below and not the
    // preparation. 0 leaves each record its own mode.
    kiv_emu_msgmodeset(atoi(argv[1]));

    // The operations run strictly in order, and a switch affects those after it. sscanf has to
    // fill all the fields a form names, so "val:9903:1" is no val operation and ends with 95, as
    // any unknown word does.
    for (int i = 2; i < argc; i++) {
        std::string op = argv[i];
        child_op o{};
        if (op == "fail:word")
            g_fm = fm_mode::fail_word;
        else if (op == "fail:text")
            g_fm = fm_mode::fail_text;
        else if (op == "fake:word")
            g_fm = fm_mode::fake_word;
        else if (op == "regfail")
            kiv_sys.RegOpenKeyExA = open_denied;
        else if (sscanf(op.c_str(), "put:%d", &o.msgno) == 1)
            run_canned({'p', o.msgno, 0, 0});
        else if (sscanf(op.c_str(), "dump:%d", &o.msgno) == 1)
            run_canned({'d', o.msgno, 0, 0});
        else if (sscanf(op.c_str(), "val:%d:%d:%d", &o.msgno, &o.type, &o.mode) == 3)
            run_canned({'v', o.msgno, o.type, o.mode});
        else if (sscanf(op.c_str(), "ex:%d:%d:%d", &o.msgno, &o.type, &o.mode) == 3)
            run_canned({'x', o.msgno, o.type, o.mode});
        else
            return 95;
    }
    kiv_emu_errterm();
    fflush(stdout);
    // The file is read back by name on the next line, so whatever is still buffered for stderr has
    // to reach it first.
    fflush(stderr);
    printf("--- stderr\n%s", kivtest::read_file(errfile).c_str());
    return 0;
}

/* One expected line: "#" stands for a decimal number (a Win32 error code). */
bool line_matches(const std::string &got, const std::string &want)
{
    // Walks both texts together: "#" takes one or more digits, and any other character has to be
    // equal. "FormatMessage|#" matches "FormatMessage|317" but not "FormatMessage|". The digits
    // are taken greedily, so a digit directly after "#" could not match. Text left over at the end
    // is a mismatch.
    size_t g = 0;
    for (char w : want) {
        if (w == '#') {
            size_t start = g;
            while (g < got.size() && isdigit((unsigned char)got[g]))
                g++;
            if (g == start)
                return false;
        } else if (g >= got.size() || got[g++] != w) {
            return false;
        }
    }
    return g == got.size();
}

::testing::AssertionResult output_matches(const std::string &got, const std::vector<std::string> &want)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    // Cuts the output at each newline. A last line without one still counts, and a newline at the
    // very end adds no empty line.
    while (pos < got.size()) {
        size_t nl = got.find('\n', pos);
        std::string line = got.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back(); /* stdout is a text-mode stream */
        lines.push_back(line);
        pos = nl == std::string::npos ? got.size() : nl + 1;
    }
    // The number of lines has to agree too, so an extra message fails a case just as a lost one
    // does.
    bool ok = lines.size() == want.size();
    for (size_t i = 0; ok && i < lines.size(); i++)
        ok = line_matches(lines[i], want[i]);
    if (ok)
        return ::testing::AssertionSuccess();
    std::string w;
    for (auto &l : want)
        w += "  " + l + "\n";
    return ::testing::AssertionFailure() << "output:\n" << got << "expected:\n" << w;
}

// args are the child's: situation, override, then operations. want is the whole output in order:
// what went to stdout, SEP, and then what went to stderr.
struct console_case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> want;
};

// Each case runs in a child of its own, so hooks, override and library state do not carry over. A
// child that exceeds 30 seconds ends the whole list, while a wrong result lets the next case run.
void run_cases(const std::vector<console_case> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = kivtest::run_child("report", c.args, 30000);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        EXPECT_TRUE(output_matches(r.output, c.want));
    }
}

const std::string SEP = "--- stderr";
// The T strings are the console lines and the E strings the lines print_event makes. An E line
// starts with the event type, 4 for information, 2 for warning and 1 for error, followed by the id
// in hex: 0x2329 is 9001.
const std::string T9001 = "KIV: Information: kiv9001: Information from the emulation library (alpha, beta).";
const std::string T9013 = "KIV: Warning: kiv9013: Warning from the emulation library.";
const std::string T9903 = "KIV: Error: kiv9903: The emulation library is not attached to a running emulation server.";
const std::string T9910 =
    "KIV: Error: kiv9910: Process 1234: the Win32 call CreateEvent failed with error 5 (location 270).";
const std::string T9290 = "KIV: Error: kiv9290: Internal error in the emulation library.";
const std::string E9001 = "EVENT 4 60012329 KIV|Information|alpha|beta";
const std::string E9013 = "EVENT 2 a0012335 KIV|Warning";
const std::string E9903 = "EVENT 1 e00126af KIV|Error";
const std::string E9910 = "EVENT 1 e00126b6 KIV|Error|1234|CreateEvent|5|270";
const std::string E9290 = "EVENT 1 e001244a KIV|Error";

/* The fallback record and the fallback standard-error line. */
std::string fb_record(int msgno, const std::string &reason, const std::string &code)
{
    // The id's low half, 0x26bb, is 9915, the number of the fallback message. Its first string
    // after KIV is the number of the message that failed, where other records have the severity
    // word.
    return "EVENT 1 a00126bb KIV|" + std::to_string(msgno) + "|" + reason + "|" + code;
}
std::string fb_line(int msgno, const std::string &reason, const std::string &code)
{
    // Compared character by character, so the wording has to be kept the same as in the message
    // library's text.
    return "KIV: Error: kiv9915: Error occured in message (Message Number:kiv" + std::to_string(msgno) +
           ") output operation.(" + reason + "," + code + ")";
}

// The position of SEP carries the point of each row: lines before it came out on stdout, lines
// after it on stderr. A warning such as 9013 goes to stderr like an error, and a caller's type can
// move a line, as 9903 with type 1 appears on stdout.
TEST(Console, InformationalToStdoutTheRestToStderr)
{
    run_cases({
        {"mode-5 records with both destinations", {"both", "0", "put:9001", "put:9013", "put:9903"},
         {E9001, T9001, E9013, E9903, SEP, T9013, T9903}},
        {"caller type 1 makes an error informational", {"both", "0", "val:9903:1:0"},
         {"EVENT 4 e00126af KIV|Information",
          "KIV: Information: kiv9903: The emulation library is not attached to a running emulation server.", SEP}},
        {"a bang inside a string shifts the pieces", {"both", "0", "put:9008"},
         {"EVENT 1 e0012330 KIV|Error|a|b", SEP, "KIV: Error: kiv9008: Internal error in the emulation library (a, b)."}},
        {"9091 passes no insertion string", {"both", "0", "put:9091"},
         {"EVENT 1 e0012383 KIV|Error", SEP, "KIV: Error: kiv9091: Internal error in the emulation library."}},
        {"errdump attaches 16 bytes, the fallback record none", {"both", "0", "dump:9910", "dump:1234"},
         {E9910 + " data=000102030405060708090a0b0c0d0e0f", fb_record(1234, "No ID", "0"), SEP,
          fb_line(1234, "No ID", "0")}},
    });
}

// The rows show 1 as the console, 4 as the event log and 5 as both. An override replaces a
// record's own mode, so with 1 even 9910, a mode-4 record, is printed. Override 2 names neither
// destination. A caller's mode does not replace the record's: 1 adds the console to 9910, but 4
// leaves 9290 with no output at all.
TEST(Console, OverrideAndCallerMode)
{
    run_cases({
        {"override 4: event log only", {"both", "4", "put:9903", "put:9001", "put:9290"}, {E9903, E9001, E9290, SEP}},
        {"override 1: console only", {"both", "1", "put:9910", "put:9001"}, {T9001, SEP, T9910}},
        {"override 2 with the library loaded: silence", {"both", "2", "put:9903", "put:9910", "put:9001"}, {SEP}},
        {"override 2 without the library: the severity word fails, both fallbacks", {"none", "2", "put:9903"},
         {fb_record(9903, "FormatMessage", "#"), SEP, fb_line(9903, "FormatMessage", "#")}},
        {"override 0 again: each record's own mode", {"both", "0", "put:9910", "put:9290"}, {E9910, SEP, T9290}},
        {"caller mode 4 does not add the event log to a mode-1 record", {"both", "0", "val:9290:0:4"}, {SEP}},
        {"caller mode 1 adds the console to a mode-4 record", {"both", "0", "val:9910:0:1"}, {E9910, SEP, T9910}},
    });
}

// The result is the same with and without a library, because the number is looked up before any
// text is fetched. The code is 0, as no Windows call failed. The line is written out in full here,
// which also checks what fb_line builds.
TEST(Console, UnknownNumber)
{
    const std::vector<std::string> want = {
        fb_record(1234, "No ID", "0"), SEP,
        "KIV: Error: kiv9915: Error occured in message (Message Number:kiv1234) output operation.(No ID,0)"};
    run_cases({
        {"with both destinations", {"both", "0", "put:1234"}, want},
        {"with nothing set up", {"none", "0", "put:1234"}, want},
    });
}

// When one destination is unavailable, a message moves to the other: with the source alone 9290
// becomes a record, and with the library alone 9910 becomes a console line. The severity word is
// needed first in either case, so without the library a message ends in the fallback unless
// fake:word supplies it.
TEST(Console, FourDestinationSituations)
{
    run_cases({
        {"both: see the other cases; mode 5 reaches both", {"both", "0", "put:9903"}, {E9903, SEP, T9903}},
        {"event source only: no severity word, the fallback record", {"source", "0", "put:9903", "put:9290"},
         {fb_record(9903, "FormatMessage", "#"), fb_record(9290, "FormatMessage", "#"), SEP}},
        {"event source only, with a word: console requests go to the event log",
         {"source", "0", "fake:word", "put:9903", "put:9290"}, {E9903, E9290, SEP}},
        {"message library only: event-log requests go to the console",
         {"library", "0", "put:9910", "put:9903", "put:9001"}, {T9001, SEP, T9910, T9903}},
        {"nothing: the severity word fails, record and line", {"none", "0", "put:9910"},
         {fb_record(9910, "FormatMessage", "#"), SEP, fb_line(9910, "FormatMessage", "#")}},
        {"nothing, with a word: invalid argument", {"none", "0", "fake:word", "put:9910", "put:9001"},
         {fb_record(9910, "Invalid argument", "0"), fb_record(9001, "Invalid argument", "0"), SEP,
          fb_line(9910, "Invalid argument", "0"), fb_line(9001, "Invalid argument", "0")}},
    });
}

// A failed severity word is reported where the message itself would have gone, or in both places
// if it had no destination. A failed text is found out later: the record needs just the word and
// the insertions and has already been sent, so a fallback line on stderr is added, even for the
// informational 9001.
TEST(Console, FormatMessageFailures)
{
    run_cases({
        {"severity word fails, event log on: the record only", {"both", "0", "fail:word", "put:9910", "put:9903"},
         {fb_record(9910, "FormatMessage", "317"), fb_record(9903, "FormatMessage", "317"), SEP}},
        {"severity word fails, console only: the line only", {"both", "0", "fail:word", "put:9290"},
         {SEP, fb_line(9290, "FormatMessage", "317")}},
        {"severity word fails, no destination: both", {"both", "2", "fail:word", "put:9903"},
         {fb_record(9903, "FormatMessage", "317"), SEP, fb_line(9903, "FormatMessage", "317")}},
        {"text fails: the event record stays, then one standard-error line",
         {"both", "0", "fail:text", "put:9903", "put:9001"},
         {E9903, E9001, SEP, fb_line(9903, "FormatMessage", "317"), fb_line(9001, "FormatMessage", "317")}},
    });
}

// In the first row the later put:9903 ends in the fallback: the teardown errvalput_ex does for
// itself does not make the next report set up again. With regfail the event source can still be
// registered, yet without the library the call writes nothing and returns an empty text, even for
// the unknown number 1234.
TEST(Console, ErrvalputEx)
{
    run_cases({
        {"sets up and tears down by itself", {"none", "0", "ex:9001:0:0", "put:9903"},
         {E9001, T9001, "TEXT [" + T9001 + "]", fb_record(9903, "FormatMessage", "#"), SEP,
          fb_line(9903, "FormatMessage", "#")}},
        {"leaves what the attach set up, so later messages still go out; errors on the standard-error handle",
         {"both", "0", "ex:9903:0:0", "put:9903"},
         {E9903, "TEXT [" + T9903 + "]", E9903, SEP, T9903, T9903}},
        {"a failed set-up writes nothing", {"none", "0", "regfail", "ex:9903:0:0", "ex:1234:0:0", "put:9903"},
         {"TEXT []", "TEXT []", fb_record(9903, "FormatMessage", "#"), SEP, fb_line(9903, "FormatMessage", "#")}},
        {"unknown number: the fallback, no text", {"none", "0", "ex:1234:0:0"},
         {fb_record(1234, "No ID", "0"), "TEXT []", SEP, fb_line(1234, "No ID", "0")}},
        {"mode-4 record: the text, no console", {"none", "0", "ex:9910:0:0"}, {E9910, "TEXT [" + T9910 + "]", SEP}},
    });
}

} // namespace
