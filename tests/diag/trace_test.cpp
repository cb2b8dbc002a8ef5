/*
 * The call trace: file name and limits, the Start and End lines, appending,
 * cutting long lines, whole lines from many threads, one file per process.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "diag/diag.h"
#include "base/syscall.h"
#include "kivtest.h"

namespace {

// One parsed trace line. The time fields start at -1, which no parsed line can give, so an
// unfilled record cannot pass for midnight.
struct traced_line {
    unsigned pid = 0, tid = 0;
    int hh = -1, mm = -1, ss = -1;
    std::string text; /* after the prefix, without the line end */
};

/* Splits a trace file into lines; every line must end with "\n" and carry
 * the prefix "%05d.%05d %02d:%02d:%02d ". */
::testing::AssertionResult parse_trace(const std::string &file, std::vector<traced_line> &out)
{
    // The ids are matched as five digits or more because "%05d" pads short numbers but does not
    // cut long ones: 812 is written as 00812, while 123456 keeps its six digits.
    static const std::regex prefix(R"(^(\d{5,})\.(\d{5,}) (\d\d):(\d\d):(\d\d) )");
    // Earlier content is dropped first. On a failure, out holds the lines that parsed before the
    // bad one.
    out.clear();
    size_t pos = 0;
    while (pos < file.size()) {
        size_t nl = file.find('\n', pos);
        if (nl == std::string::npos)
            return ::testing::AssertionFailure() << "last line has no line end: " << file.substr(pos, 80);
        std::string line = file.substr(pos, nl - pos);
        pos = nl + 1;
        // The match keeps iterators into line, so line must be a named string that outlives every
        // use of m below.
        std::smatch m;
        if (!std::regex_search(line, m, prefix))
            return ::testing::AssertionFailure() << "line without the prefix: " << line.substr(0, 120);
        traced_line t;
        t.pid = (unsigned)std::stoul(m[1]);
        t.tid = (unsigned)std::stoul(m[2]);
        t.hh = std::stoi(m[3]);
        t.mm = std::stoi(m[4]);
        t.ss = std::stoi(m[5]);
        // The pattern already guarantees two digits, so only the upper bounds need a check. 60 is
        // accepted for a leap second.
        if (t.hh > 23 || t.mm > 59 || t.ss > 60)
            return ::testing::AssertionFailure() << "not a time of day: " << line.substr(0, 40);
        // The pattern is anchored at the start, so the length of the whole match is also the
        // offset at which the text begins.
        t.text = line.substr(m.length(0));
        out.push_back(t);
    }
    return ::testing::AssertionSuccess();
}

/* Counts the trace's writes and file opens, and can make them fail. */
struct io_watch {
    static inline int creates;
    // A LONG changed by interlocked calls, since the thread test writes from eight threads at
    // once; creates and names are plain because these tests open the trace from one thread.
    static inline LONG writes;
    static inline std::vector<std::string> names;
    static inline std::string redirect; /* open this file instead of the one asked for */
    static inline bool heap_fails;
    // Clears the counters and switches, then puts the hooks into the kiv_sys table. It has to run
    // before a trace is opened, or that open and its writes go uncounted.
    static void install()
    {
        creates = writes = 0;
        names.clear();
        redirect.clear();
        heap_fails = false;
        kiv_sys.CreateFileA = create;
        kiv_sys.WriteFile = write;
        kiv_sys.HeapAlloc = alloc;
    }
    // Records the name that was asked for, not the redirected one, and counts the call before its
    // outcome is known, so a failed open is counted too. The global ::CreateFileA is called
    // because the table entry now leads back here.
    static HANDLE WINAPI create(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disp,
                                DWORD attrs, HANDLE tpl)
    {
        creates++;
        names.push_back(name);
        return ::CreateFileA(redirect.empty() ? name : redirect.c_str(), access, share, sa, disp, attrs, tpl);
    }
    static BOOL WINAPI write(HANDLE h, LPCVOID data, DWORD n, LPDWORD done, LPOVERLAPPED ov)
    {
        InterlockedIncrement(&writes);
        return ::WriteFile(h, data, n, done, ov);
    }
    /* A write that reaches the file in two pieces with a pause between, as a
     * write to a pipe or a network file may: only the trace lock keeps
     * another thread's line out of the gap. */
    static BOOL WINAPI write_in_halves(HANDLE h, LPCVOID data, DWORD n, LPDWORD done, LPOVERLAPPED)
    {
        InterlockedIncrement(&writes);
        // An odd length puts the extra byte in the second piece: 5 bytes go out as 2 and 3.
        DWORD half = n / 2, a = 0, b = 0;
        BOOL ok = ::WriteFile(h, data, half, &a, nullptr);
        // Gives up the rest of the time slice, so that another ready thread can run in the gap.
        Sleep(0);
        // The call stands left of the && so that the second half is written even when the first
        // failed; ok ends up true only if both succeeded.
        ok = ::WriteFile(h, static_cast<const char *>(data) + half, n - half, &b, nullptr) && ok;
        if (done)
            *done = a + b;
        return ok;
    }
    // While heap_fails is set, the last error becomes ERROR_NOT_ENOUGH_MEMORY, which is 8; the
    // test of report 9916 expects that "8" among the strings.
    static LPVOID WINAPI alloc(HANDLE heap, DWORD flags, SIZE_T n)
    {
        if (heap_fails) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        return ::HeapAlloc(heap, flags, n);
    }
};

class Trace : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = kivtest::temp_dir("trace");
        base_ = dir_ + "\\api";
        io_watch::install();
    }
    // Closes a trace that a failed assertion may have left open, and does so before the system
    // call table is reset.
    void TearDown() override
    {
        kiv_emu_traceclose();
        kiv_sys_reset();
    }
    // The process id is appended in plain decimal, without the zero padding that the line prefix
    // uses.
    std::string own_file() const { return base_ + "." + std::to_string(GetCurrentProcessId()); }
    // A parse failure is recorded but does not stop the test, so callers assert the number of
    // lines before they index into the result.
    std::vector<traced_line> read_own()
    {
        std::vector<traced_line> lines;
        EXPECT_TRUE(parse_trace(kivtest::read_file(own_file()), lines));
        return lines;
    }
    std::string dir_, base_;
};

TEST_F(Trace, StartAndEndLinesCarryThePrefix)
{
    kiv_emu_traceopen(base_.c_str());
    kiv_emu_traceopen(base_.c_str()); /* a second set-up keeps the first file */
    EXPECT_EQ(io_watch::names, std::vector<std::string>{own_file()}) << "\"%s.%d\" of the path and the pid";
    kiv_emu_trace("msgget      request  err-adr:%p keyid:%02d flag:%08x\n", (void *)0, 5, 0x3b6);
    kiv_emu_trace("msgget      reply    rc:%02d errno:%02d details:%05d\n", -1, 22, 164);
    kiv_emu_traceclose();
    kiv_emu_trace("after the close\n");

    auto lines = read_own();
    ASSERT_EQ(lines.size(), 4u);
    std::string pid = std::to_string(GetCurrentProcessId());
    EXPECT_EQ(lines[0].text, "Process Start (pid " + pid + ")");
    // Only the start is compared, because the text that "%p" gives for a pointer depends on the C
    // runtime and the pointer width.
    EXPECT_EQ(lines[1].text.rfind("msgget      request  err-adr:", 0), 0u) << lines[1].text;
    EXPECT_EQ(lines[2].text, "msgget      reply    rc:-1 errno:22 details:00164");
    EXPECT_EQ(lines[3].text, "Process End (pid " + pid + ")");
    for (auto &l : lines) {
        EXPECT_EQ(l.pid, GetCurrentProcessId());
        EXPECT_EQ(l.tid, GetCurrentThreadId());
    }
}

TEST_F(Trace, NoPathNoTrace)
{
    kiv_emu_trace("before any set-up\n");
    // The cast gives both list elements the type const char *; a bare nullptr would leave the
    // loop's list without a single type.
    for (const char *path : {(const char *)nullptr, ""}) {
        kiv_emu_traceopen(path);
        kiv_emu_trace("line %d\n", 1);
        kiv_emu_traceclose();
    }
    EXPECT_EQ(io_watch::creates, 0);
    EXPECT_EQ(io_watch::writes, 0);
}

/* 255 characters are used, 256 switch the trace off. A real file cannot have
 * that long a name here, so the open goes to a short one. */
TEST_F(Trace, PathOf255CharactersIsTheLongestUsed)
{
    io_watch::redirect = own_file();
    std::string pid = std::to_string(GetCurrentProcessId());
    for (size_t len : {255u, 256u, 300u}) {
        SCOPED_TRACE(len);
        io_watch::names.clear();
        // The trace appends, and the 255 round leaves a file behind. Without the delete, the later
        // rounds would find that file and fail their check that none exists.
        DeleteFileA(own_file().c_str());
        // "C:\" supplies three characters, so for 255 another 252 are added. The limit applies to
        // this path alone; the dot and process id come on top.
        std::string path = "C:\\" + std::string(len - 3, 't');
        kiv_emu_traceopen(path.c_str());
        kiv_emu_traceclose();
        if (len == 255) {
            EXPECT_EQ(io_watch::names, std::vector<std::string>{path + "." + pid});
            EXPECT_EQ(read_own().size(), 2u);
        } else {
            EXPECT_TRUE(io_watch::names.empty());
            EXPECT_EQ(GetFileAttributesA(own_file().c_str()), INVALID_FILE_ATTRIBUTES);
        }
    }
}

TEST_F(Trace, AllocationFailureReports9916)
{
    kivtest::report_capture cap;
    ASSERT_EQ(kiv_emu_errinit(), 0);
    // Allocation fails only during the set-up call, so the later calls run with a working heap.
    io_watch::heap_fails = true;
    kiv_emu_traceopen(base_.c_str());
    io_watch::heap_fails = false;
    kiv_emu_trace("lost\n");
    kiv_emu_errterm();

    auto r = cap.of(9916);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].strings, (std::vector<std::string>{"KIV", "Error", std::to_string(GetCurrentProcessId()),
                                                      "HeapAlloc", "8", "78"}));
    // No open was tried, so the allocation has to come before the file is created.
    EXPECT_EQ(io_watch::creates, 0);
    EXPECT_EQ(io_watch::writes, 0);
}

TEST_F(Trace, UnopenableFileMeansNoTraceAndNoMessage)
{
    kivtest::report_capture cap;
    std::string missing = dir_ + "\\no-such-folder\\api";
    kiv_emu_traceopen(missing.c_str());
    EXPECT_EQ(io_watch::creates, 1);
    kiv_emu_trace("lost\n");
    kiv_emu_traceclose();
    EXPECT_EQ(io_watch::writes, 0);
    EXPECT_TRUE(cap.reports().empty());

    kiv_emu_traceopen(base_.c_str()); /* the record was freed: a new set-up works */
    kiv_emu_traceclose();
    EXPECT_EQ(read_own().size(), 2u);
}

TEST_F(Trace, ExistingFileIsAppendedTo)
{
    // Binary mode keeps "\n" as one byte. Text mode would write "\r\n", and the parsed text would
    // then end in a stray "\r".
    FILE *f = fopen(own_file().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("00001.00001 00:00:00 earlier process\n", f);
    fclose(f);
    kiv_emu_traceopen(base_.c_str());
    kiv_emu_traceclose();
    auto lines = read_own();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "earlier process");
    EXPECT_EQ(lines[1].text.rfind("Process Start", 0), 0u);
    EXPECT_EQ(lines[2].text.rfind("Process End", 0), 0u);
}

/* 2048 characters with the terminator: a longer line is cut and still ends
 * with its line end, and the next line starts on a line of its own. */
TEST_F(Trace, LongLinesAreCutAndKeepTheirLineEnd)
{
    char prefix[64];
    // Built only for its length. The time always takes eight characters, so zeros will do; with
    // ids of up to five digits the prefix is 21 characters, which makes room 2026.
    int plen = snprintf(prefix, sizeof prefix, "%05lu.%05lu 00:00:00 ", GetCurrentProcessId(), GetCurrentThreadId());
    const int room = 2047 - plen; /* text characters, line end included, that fit */
    kiv_emu_traceopen(base_.c_str());
    // With room at 2026, 2025 letters and the line end fit exactly, and 2026 letters are one too
    // many. All four lengths must therefore leave 2025 letters in the file.
    const int lens[] = {room - 1, room, room + 1, 5000};
    for (int len : lens)
        kiv_emu_trace("%s\n", std::string(len, 'z').c_str());
    kiv_emu_trace("next\n");
    kiv_emu_traceclose();

    auto lines = read_own();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[1].text, std::string(room - 1, 'z')) << "fits whole, 2047 characters with the line end";
    EXPECT_EQ(lines[2].text, std::string(room - 1, 'z')) << "one over: the last character gives way to the line end";
    EXPECT_EQ(lines[3].text, std::string(room - 1, 'z'));
    EXPECT_EQ(lines[4].text, std::string(room - 1, 'z'));
    EXPECT_EQ(lines[5].text, "next");
}

TEST_F(Trace, LinesFromManyThreadsStayWhole)
{
    const int threads = 8, per_thread = 500;
    kiv_sys.WriteFile = io_watch::write_in_halves;
    kiv_emu_traceopen(base_.c_str());
    // Sized before the threads start, so each thread stores into its own element without a lock;
    // the values are read after the joins.
    std::vector<unsigned> tids(threads);
    std::vector<std::thread> pool;
    // A manual-reset event, so the single SetEvent releases all the waiting threads and not just
    // one.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr); /* all threads start together */
    for (int w = 0; w < threads; w++)
        pool.emplace_back([w, &tids, go] {
            tids[w] = GetCurrentThreadId();
            WaitForSingleObject(go, 10000);
            for (int i = 0; i < per_thread; i++) {
                std::string payload((i * 37 + w * 11) % 400, (char)('a' + w));
                kiv_emu_trace("worker %d line %03d %s|\n", w, i, payload.c_str());
            }
        });
    SetEvent(go);
    for (auto &t : pool)
        t.join();
    CloseHandle(go);
    kiv_emu_traceclose();

    auto lines = read_own();
    ASSERT_EQ(lines.size(), (size_t)(threads * per_thread + 2));
    std::set<std::pair<int, int>> seen;
    // Skips the first and last lines, which are Process Start and Process End.
    for (size_t k = 1; k + 1 < lines.size(); k++) {
        const auto &l = lines[k];
        int w = -1, i = -1, n = 0;
        // "%n" stores the offset of the payload and is not counted in the result, hence 2 and not
        // 3.
        ASSERT_EQ(sscanf(l.text.c_str(), "worker %d line %d %n", &w, &i, &n), 2) << l.text.substr(0, 80);
        // Must stop the test on a bad number, because w indexes tids next.
        ASSERT_TRUE(w >= 0 && w < threads && i >= 0 && i < per_thread) << l.text.substr(0, 80);
        EXPECT_EQ(l.tid, tids[w]) << "the prefix belongs to the thread that wrote the text";
        std::string want = std::string((i * 37 + w * 11) % 400, (char)('a' + w)) + "|";
        EXPECT_EQ(l.text.substr(n), want) << "line " << k << " of worker " << w;
        // insert reports false for a pair already seen. Together with the line count of 4002, this
        // shows that no line was lost or doubled.
        EXPECT_TRUE(seen.insert({w, i}).second) << "worker " << w << " line " << i << " twice";
    }
    EXPECT_EQ(seen.size(), (size_t)(threads * per_thread));
}

// Runs in the processes started by the next test; argv[0] is the first argument passed, here the
// base path, not a program name.
KIV_CHILD(trace_once)
{
    kiv_emu_traceopen(argv[0]);
    kiv_emu_trace("child %lu\n", GetCurrentProcessId());
    kiv_emu_traceclose();
    return 0;
}

TEST_F(Trace, TwoProcessesWithOnePathWriteTwoFiles)
{
    // Both children are started before either is waited for, so their traces may overlap in time.
    auto a = kivtest::start_child("trace_once", {base_});
    auto b = kivtest::start_child("trace_once", {base_});
    ASSERT_TRUE(a.started() && b.started());
    unsigned pids[2] = {a.pid(), b.pid()};
    auto ra = a.wait(30000);
    auto rb = b.wait(30000);
    EXPECT_EQ(ra.exit_code, 0u) << ra.output;
    EXPECT_EQ(rb.exit_code, 0u) << rb.output;
    for (unsigned pid : pids) {
        SCOPED_TRACE(pid);
        std::vector<traced_line> lines;
        ASSERT_TRUE(parse_trace(kivtest::read_file(base_ + "." + std::to_string(pid)), lines));
        ASSERT_EQ(lines.size(), 3u);
        std::string p = std::to_string(pid);
        EXPECT_EQ(lines[0].text, "Process Start (pid " + p + ")");
        EXPECT_EQ(lines[1].text, "child " + p);
        EXPECT_EQ(lines[2].text, "Process End (pid " + p + ")");
        for (auto &l : lines)
            EXPECT_EQ(l.pid, pid);
    }
}

} // namespace
