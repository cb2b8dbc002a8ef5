/*
 * What the tests that link the static archive share about a real server run:
 * the checks child roles report through their exit code, the program-wide
 * server environment (the server started once, this process attached), the
 * trace files of the area read back line by line, the insertion strings of
 * captured reports, and the switch that turns the attach check off.
 *
 * Header-only: the trace path and the attach switch live in the library's
 * own process record, which only the tests that link the archive reach.
 */
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "frame/frame.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "server_fixture.h"

/* Child roles report a failed check through their exit code and output.
 * Areas alias these under their own names with an object-like macro
 * ("#define CHILD_CHECK_EQ KIV_FIX_CHECK_EQ_ERR"), so that the checked text
 * is printed as written, not macro-expanded. */
/* "line N: X is G, expected W (err E)" */
#define KIV_FIX_CHECK_EQ_ERR(got, want)                                                                 \
    do {                                                                                                \
        long long g_ = (long long)(got), w_ = (long long)(want);                                        \
        if (g_ != w_) {                                                                                 \
            std::printf("line %d: %s is %lld, expected %lld (err %lu)\n", __LINE__, #got, g_, w_,       \
                        GetLastError());                                                                \
            return 1;                                                                                   \
        }                                                                                               \
    } while (0)
/* "check failed line N: COND (err E)" */
#define KIV_FIX_CHECK(cond)                                                                             \
    do {                                                                                                \
        if (!(cond)) {                                                                                  \
            std::printf("check failed line %d: %s (err %lu)\n", __LINE__, #cond, GetLastError());       \
            return 1;                                                                                   \
        }                                                                                               \
    } while (0)
/* "check failed line N: X is G, expected W" */
#define KIV_FIX_CHECK_EQ(a, b)                                                                          \
    do {                                                                                                \
        long long va_ = (long long)(a), vb_ = (long long)(b);                                           \
        if (va_ != vb_) {                                                                               \
            std::printf("check failed line %d: %s is %lld, expected %lld\n", __LINE__, #a, va_, vb_);   \
            return 1;                                                                                   \
        }                                                                                               \
    } while (0)

namespace ipcfix {

/* ---- the server and this process --------------------------------------- */

/* The emulation server and this program's own attachment, made once before
 * the first case and released after the last. args is asked for at set-up
 * (so a scratch folder it names is made then); attached, when given, runs
 * its further checks once the process is attached. */
class server_env : public ::testing::Environment {
public:
    explicit server_env(std::function<std::vector<std::string>()> args, std::function<void()> attached = {})
        : args_(std::move(args)), attached_(std::move(attached))
    {
    }
    void SetUp() override
    {
        ASSERT_TRUE(server_.start(args_())) << "the server did not start:\n" << server_.log();
        ASSERT_EQ(kiv_emu_libinit(), 0);
        ASSERT_EQ(kiv_emu_libsvrcheck(), 0) << "the test process did not connect";
        if (attached_)
            attached_();
    }
    void TearDown() override
    {
        kiv_emu_libterm();
        server_.stop();
    }

private:
    std::function<std::vector<std::string>()> args_;
    std::function<void()> attached_;
    kivtest::server server_;
};

/* Turns the attach check off for its lifetime. */
struct detached_scope {
    detached_scope() { kiv_emu_libsvrset(0); }
    ~detached_scope() { kiv_emu_libsvrset(1); }
};

/* ---- trace --------------------------------------------------------------- */

/* The configured base of the trace files: the area's, which every process
 * attached to this program's server shares; empty when not attached. */
inline std::string area_trace_base()
{
    return kiv_frame_proc && kiv_frame_proc->area ? kiv_frame_proc->area->trace_path : "";
}

/* The same, remembered from the first time it was known (so it still
 * answers after this process let go of the area). */
inline std::string remembered_trace_base()
{
    static std::string base;
    if (base.empty())
        base = area_trace_base();
    return base;
}

/* The lines of a trace text, the prefix cut off every line. */
inline std::vector<std::string> trace_text_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        /* "ppppp.ttttt hh:mm:ss text": the text begins after the second blank. */
        size_t b = line.find(' ');
        b = b == std::string::npos ? b : line.find(' ', b + 1);
        lines.push_back(b == std::string::npos ? line : line.substr(b + 1));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return lines;
}

/* The trace lines of process pid under base ("<base>.<pid>"). */
inline std::vector<std::string> trace_file_lines(const std::string &base, DWORD pid)
{
    return trace_text_lines(kivtest::read_file(base + "." + std::to_string(pid)));
}

/* The lines of all after the first mark of them. */
inline std::vector<std::string> lines_after(const std::vector<std::string> &all, size_t mark)
{
    if (mark >= all.size())
        return {};
    return std::vector<std::string>(all.begin() + (long)mark, all.end());
}

/* The lines of since that start with prefix, in order. */
inline std::vector<std::string> lines_starting(const std::vector<std::string> &since, const std::string &prefix)
{
    std::vector<std::string> r;
    for (auto &l : since)
        if (l.compare(0, prefix.size(), prefix) == 0)
            r.push_back(l);
    return r;
}

/* ---- messages ------------------------------------------------------------ */

/* The arguments of every report of msgno, after the two leading strings. */
inline std::vector<std::vector<std::string>> report_args(kivtest::report_capture &cap, unsigned msgno)
{
    std::vector<std::vector<std::string>> r;
    for (auto &x : cap.of(msgno))
        r.emplace_back(x.strings.begin() + (long)std::min<size_t>(2, x.strings.size()), x.strings.end());
    return r;
}

/* The insertion strings of the one report of msgno (strings 3 onwards) are
 * args, or a failure naming what was reported instead. */
inline ::testing::AssertionResult reported_once(kivtest::report_capture &cap, unsigned msgno,
                                                const std::vector<std::string> &args)
{
    auto all = cap.reports();
    std::string seen;
    for (auto &r : all) {
        seen += " [" + std::to_string(r.msgno());
        for (size_t i = 2; i < r.strings.size(); i++)
            seen += " " + r.strings[i];
        seen += "]";
    }
    auto mine = cap.of(msgno);
    if (mine.size() != 1)
        return ::testing::AssertionFailure()
               << mine.size() << " reports of message " << msgno << ", expected 1; reports:" << seen;
    std::vector<std::string> got(mine[0].strings.begin() + std::min<size_t>(2, mine[0].strings.size()),
                                 mine[0].strings.end());
    if (got != args)
        return ::testing::AssertionFailure() << "message " << msgno << " arguments differ; reports:" << seen;
    return ::testing::AssertionSuccess();
}

/* ---- child roles --------------------------------------------------------- */

/* A child role's argv[0] as the parent's process id. */
inline DWORD parent_pid(char **argv) { return std::strtoul(argv[0], nullptr, 10); }

/* A manual-reset event named after the parent process and what: where a
 * parent and its children meet. */
inline HANDLE board(DWORD parent, const std::string &what)
{
    return CreateEventA(nullptr, TRUE, FALSE, ("Local\\kivipc-" + std::to_string(parent) + "-" + what).c_str());
}

/* Waits (bounded) for the board; false at the deadline. */
inline bool wait_board(DWORD parent, const std::string &what, DWORD ms = 20000)
{
    HANDLE h = board(parent, what);
    bool ok = h && WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
    if (h)
        CloseHandle(h);
    return ok;
}

inline void set_board(DWORD parent, const std::string &what)
{
    HANDLE h = board(parent, what);
    if (h) {
        SetEvent(h);
        /* Left open on purpose: the event must outlive this call until the
         * other side has seen it; the process's end closes it. */
    }
}

/* Starts a child role with the parent's pid first. */
inline kivtest::child start(const std::string &role, std::vector<std::string> args = {})
{
    args.insert(args.begin(), std::to_string(GetCurrentProcessId()));
    return kivtest::start_child(role, args);
}

/* Waits for a started child and expects exit code 0. */
inline void expect_ok(kivtest::child &c, DWORD ms = 60000)
{
    ASSERT_TRUE(c.started());
    auto r = c.wait(ms);
    EXPECT_FALSE(r.timed_out) << "the child hung and was killed:\n" << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

/* Runs a child role with the parent's pid first, and expects exit code 0. */
inline void expect_child(const std::string &role, std::vector<std::string> args = {}, DWORD ms = 60000)
{
    auto c = start(role, std::move(args));
    expect_ok(c, ms);
}

/* Polls cond every 10 ms until it holds or ms passed. */
inline bool eventually(const std::function<bool()> &cond, DWORD ms = 20000)
{
    for (DWORD t = 0;; t += 10) {
        if (cond())
            return true;
        if (t >= ms)
            return false;
        Sleep(10);
    }
}

inline std::string str(unsigned long v) { return std::to_string(v); }

} // namespace ipcfix
