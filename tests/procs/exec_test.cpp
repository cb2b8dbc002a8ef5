/*
 * Starting programs through the server: execl and execle, what the started
 * program receives (command line, environment), getppid, and every refusal
 * of the library and the server.
 */
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/start.h"
#include "base/syscall.h"
#include "capture.h"
#include "frame/channel.h"
#include "frame/frame.h"
#include "proctest.h"

using namespace proctest;

namespace {

const std::string &self() { static const std::string s = kivtest::self_path(); return s; }

/* ---- refusals ------------------------------------------------------------ */

struct exec_refusal {
    const char *name;
    std::function<int(int *)> call;
    int want_err;
};

std::string filled(size_t n, char c = 'x') { return std::string(n, c); }

/* Nothing that does not fit its field is cut: the call fails with 22. A
 * request that fits exactly reaches the server, which then answers for the
 * missing program. */
TEST(exec, RefusalsOfTheLibraryAndTheServer)
{
    static const std::string missing = kivtest::temp_dir("nothere") + "\\no-such-program.exe";
    /* Field sizes: path 2048, command line 4608, environment 16388 bytes. */
    static const std::string long_path = "C:\\" + filled(2045);     /* 2048 characters and the NUL */
    static const std::string fits_arg = filled(4608 - 1 - 3);       /* '"', the argument, '" ', NUL */
    static const std::string long_arg = filled(4608 - 3);
    static const std::string env_fits = "K=" + filled(16388 - 2 - 2); /* the string, its NUL, the final NUL */
    static const std::string env_long = "K=" + filled(16388 - 2 - 1);
    static const std::string text_file = [] {
        std::string p = scratch("notaprogram");
        put_text(p, "this is text, not a program\r\n");
        return p;
    }();
    const char *const fits_env[] = {env_fits.c_str(), nullptr};
    const char *const long_env[] = {env_long.c_str(), nullptr};
    const char *const two_long_env[] = {env_fits.c_str(), "A=1", nullptr};
    const exec_refusal cases[] = {
        {"path of 2048 characters", [](int *e) { return kiv_emu_execl(e, long_path.c_str(), "p", (char *)nullptr); },
         KIV_EINVAL},
        {"command line of 4609 bytes",
         [](int *e) { return kiv_emu_execl(e, missing.c_str(), long_arg.c_str(), (char *)nullptr); }, KIV_EINVAL},
        {"command line of two arguments that together do not fit",
         [](int *e) { return kiv_emu_execl(e, missing.c_str(), fits_arg.c_str(), "b", (char *)nullptr); },
         KIV_EINVAL},
        {"command line of 4608 bytes reaches the server",
         [](int *e) { return kiv_emu_execl(e, missing.c_str(), fits_arg.c_str(), (char *)nullptr); }, KIV_ENOENT},
        {"environment of 16389 bytes",
         [&](int *e) { return kiv_emu_execle(e, missing.c_str(), "p", (char *)nullptr, long_env); }, KIV_EINVAL},
        {"environment whose second string does not fit",
         [&](int *e) { return kiv_emu_execle(e, missing.c_str(), "p", (char *)nullptr, two_long_env); },
         KIV_EINVAL},
        {"environment of 16388 bytes reaches the server",
         [&](int *e) { return kiv_emu_execle(e, missing.c_str(), "p", (char *)nullptr, fits_env); }, KIV_ENOENT},
        {"missing program", [](int *e) { return kiv_emu_execl(e, missing.c_str(), "p", (char *)nullptr); },
         KIV_ENOENT},
        {"missing program, execle with an empty environment",
         [](int *e) {
             const char *const none[] = {nullptr};
             return kiv_emu_execle(e, missing.c_str(), "p", (char *)nullptr, none);
         },
         KIV_ENOENT},
        {"empty path", [](int *e) { return kiv_emu_execl(e, "", "p", (char *)nullptr); }, KIV_ENOENT},
        {"null path", [](int *e) { return kiv_emu_execl(e, (const char *)nullptr, "p", (char *)nullptr); },
         KIV_EFAULT},
        {"a text file", [](int *e) { return kiv_emu_execl(e, text_file.c_str(), "p", (char *)nullptr); },
         KIV_ENOEXEC},
    };
    for (const exec_refusal &c : cases) {
        int err = 0;
        int rc = c.call(&err);
        EXPECT_EQ(rc, -1) << c.name << ": errno " << err;
        EXPECT_EQ(err, c.want_err) << c.name << ": rc " << rc;
    }
}

/* Without an attached server every call refuses with 22 and reports 9903;
 * execl, execle and getppid write no trace lines. */
TEST(exec, WithoutTheServerEveryCallRefuses)
{
    const std::function<int(int *)> calls[] = {
        [](int *e) { return kiv_emu_execl(e, self().c_str(), "p", (char *)nullptr); },
        [](int *e) {
            const char *const none[] = {nullptr};
            return kiv_emu_execle(e, self().c_str(), "p", (char *)nullptr, none);
        },
        [](int *e) { return kiv_emu_getppid(e); },
    };
    for (size_t i = 0; i < std::size(calls); i++) {
        kivtest::report_capture cap;
        size_t mark = trace_count();
        int err = 0, rc;
        {
            detached_scope off;
            rc = calls[i](&err);
        }
        EXPECT_EQ(rc, -1) << "call " << i;
        EXPECT_EQ(err, KIV_EINVAL) << "call " << i;
        EXPECT_EQ(cap.of(9903).size(), 1u) << "call " << i;
        EXPECT_EQ(trace_since(mark).size(), 0u) << "call " << i;
    }
}

/* ---- what the started program gets --------------------------------------- */

/* execl's command line: each argument in double quotes and followed by one
 * blank, quotes inside left alone; the caller goes on at once. */
TEST(exec, ExeclQuotesEachArgumentAndReturnsThePid)
{
    std::string out = scratch("cmdline");
    int err = 0;
    int pid = kiv_emu_execl(&err, self().c_str(), "kivt", "--child", "print_cmdline", out.c_str(), "a b", "q\"x",
                            (char *)nullptr);
    ASSERT_GT(pid, 0) << "errno " << err;
    EXPECT_EQ(err, 0);
    EXPECT_EQ(text_within(out), "\"kivt\" \"--child\" \"print_cmdline\" \"" + out + "\" \"a b\" \"q\"x\" ");
    EXPECT_TRUE(ended_within((DWORD)pid, 20000));
    int st = -1;
    EXPECT_EQ(collect(&err, &st), pid) << "errno " << err;
    EXPECT_EQ(st, exited(0));
}

/* argv: out file. execl hands on this process's own environment, execle
 * exactly the vector given. */
KIV_CHILD(env_passing)
{
    PCHECK_EQ(kiv_emu_libinit(), 0);
    SetEnvironmentVariableA("KIVT_OWN", "from the parent");
    int err = 0, st;
    std::string a = std::string(argv[0]) + ".a", b = std::string(argv[0]) + ".b";
    int p1 = kiv_emu_execl(&err, self().c_str(), "kivt", "--child", "print_env", a.c_str(), "KIVT_OWN", "KIVT_GIVEN",
                           (char *)nullptr);
    PCHECK_EQ(p1 > 0, true);
    PCHECK_EQ(kiv_emu_wait(&err, &st), p1);
    std::string root = "SystemRoot=" + std::string(getenv("SystemRoot") ? getenv("SystemRoot") : "C:\\windows");
    std::string path = "PATH=" + std::string(getenv("PATH") ? getenv("PATH") : "");
    const char *const env[] = {"KIVT_GIVEN=hello world", root.c_str(), path.c_str(), nullptr};
    int p2 = kiv_emu_execle(&err, self().c_str(), "kivt", "--child", "print_env", b.c_str(), "KIVT_OWN",
                            "KIVT_GIVEN", (char *)nullptr, env);
    PCHECK_EQ(p2 > 0, true);
    PCHECK_EQ(kiv_emu_wait(&err, &st), p2);
    PCHECK_EQ(st, exited(0));
    std::string ta = kivtest::read_file(a), tb = kivtest::read_file(b);
    std::printf("execl: %s\nexecle: %s\n", ta.c_str(), tb.c_str());
    PCHECK_EQ(ta == "KIVT_OWN=from the parent\nKIVT_GIVEN unset\n", true);
    PCHECK_EQ(tb == "KIVT_OWN unset\nKIVT_GIVEN=hello world\n", true);
    kiv_emu_libterm();
    return 0;
}

TEST(exec, ExeclPassesTheOwnEnvironmentExecleTheGivenOne) { expect_role_ok("env_passing", {scratch("env")}); }

/* argv: a marker. Writes its folder to its standard output and error, and
 * the line it reads from its standard input. Does not attach. */
KIV_CHILD(say_folder)
{
    char cwd[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, cwd);
    char line[128] = {};
    if (!std::fgets(line, sizeof line, stdin))
        std::strcpy(line, "(none)\n");
    std::printf("child %s folder=%s stdin=%s", argv[0], cwd, line);
    std::fflush(stdout);
    std::fprintf(stderr, "child %s on stderr\n", argv[0]);
    return 0;
}

/* argv: folder X. From inside X, starts a copy of this program placed in X
 * by its bare file name, hands it a line through a pipe as its standard
 * input, and waits for it. What the child writes must arrive on this
 * process's own standard output, where the test reads it. */
KIV_CHILD(start_relative)
{
    PCHECK_EQ(kiv_emu_libinit(), 0);
    std::string x = argv[0], copy = x + "\\kivchild.exe";
    if (!CreateHardLinkA(copy.c_str(), self().c_str(), nullptr))
        PCHECK_EQ(CopyFileA(self().c_str(), copy.c_str(), FALSE) != 0, true);
    PCHECK_EQ(SetCurrentDirectoryA(x.c_str()) != 0, true);
    /* Standard input from a pipe, so that the child's line comes from here. */
    HANDLE rd = nullptr, wr = nullptr;
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
    PCHECK_EQ(CreatePipe(&rd, &wr, &sa, 0) != 0, true);
    HANDLE oldin = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, rd);
    int err = 0;
    int pid = kiv_emu_execl(&err, "kivchild.exe", "kivt", "--child", "say_folder", "M7", (char *)nullptr);
    SetStdHandle(STD_INPUT_HANDLE, oldin);
    CloseHandle(rd);
    PCHECK_EQ(pid > 0, true);
    DWORD n = 0;
    WriteFile(wr, "from-parent\n", 12, &n, nullptr);
    CloseHandle(wr);
    int st = -1;
    PCHECK_EQ(collect(&err, &st), pid);
    PCHECK_EQ(st, exited(0));
    std::printf("parent done\n");
    std::fflush(stdout);
    kiv_emu_libterm();
    return 0;
}

/* A child starts in its parent's folder, found there by a relative path, and
 * writes to its parent's standard output and error and reads its standard
 * input, as after fork and exec. */
TEST(exec, TheChildHasTheCallersFolderAndStandardHandles)
{
    std::string x = kivtest::temp_dir("exec-folder");
    auto r = kivtest::run_child("start_relative", {x}, 60000);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    char full[MAX_PATH] = {};
    GetFullPathNameA(x.c_str(), MAX_PATH, full, nullptr);
    EXPECT_NE(r.output.find(std::string("child M7 folder=") + full + " stdin=from-parent"), std::string::npos)
        << "expected the child's folder " << full << " and line in the parent's output:\n"
        << r.output;
    EXPECT_NE(r.output.find("child M7 on stderr"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("parent done"), std::string::npos) << r.output;
}

/* ---- getppid ---------------------------------------------------------------- */

/* The parent of a program the server started is the client that asked. */
KIV_CHILD(parent_of_started)
{
    PCHECK_EQ(kiv_emu_libinit(), 0);
    int err = 0, st;
    int pid = kiv_emu_execl(&err, self().c_str(), "kivt", "--child", "print_parent", argv[0], (char *)nullptr);
    PCHECK_EQ(pid > 0, true);
    PCHECK_EQ(kiv_emu_wait(&err, &st), pid);
    PCHECK_EQ(st, exited(0));
    std::string t = kivtest::read_file(argv[0]);
    std::printf("%s\n", t.c_str());
    PCHECK_EQ(t == "ppid=" + str(GetCurrentProcessId()) + " err=0", true);
    kiv_emu_libterm();
    return 0;
}

TEST(getppid, OfAProgramTheServerStartedIsTheClientThatAsked)
{
    expect_role_ok("parent_of_started", {scratch("ppid")});
}

/* A process the server did not start gets the parent Windows knows. */
TEST(getppid, OfAnotherProcessIsItsWindowsParent)
{
    std::string out = scratch("winppid");
    auto r = kivtest::run_child("print_parent", {out}, 30000);
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(kivtest::read_file(out), "ppid=" + str(GetCurrentProcessId()) + " err=0");
}

/* argv: out file, event name. Starts a child that asks for its parent only
 * once this process has ended, and ends. */
KIV_CHILD(leave_orphan)
{
    PCHECK_EQ(kiv_emu_libinit(), 0);
    int err = 0;
    int pid =
        kiv_emu_execl(&err, self().c_str(), "kivt", "--child", "print_parent", argv[0], argv[1], (char *)nullptr);
    PCHECK_EQ(pid > 0, true);
    std::printf("%d\n", pid);
    kiv_emu_libterm();
    return 0;
}

/* Once its parent has ended a child's parent is 1, as on UNIX. */
TEST(getppid, OfAChildWhoseParentEndedIsOne)
{
    std::string out = scratch("orphan"), ev = "kivt-orphan-" + str(GetCurrentProcessId());
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, ev.c_str());
    ASSERT_NE(go, nullptr);
    auto r = kivtest::run_child("leave_orphan", {out, ev}, 30000);
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    SetEvent(go);
    EXPECT_EQ(text_within(out), "ppid=1 err=0");
    CloseHandle(go);
    /* The orphan is nobody's to collect, this process's least of all. */
    int err = 0, st = 5;
    EXPECT_EQ(kiv_emu_waitpid(&err, -1, &st, KIV_WNOHANG), -1);
    EXPECT_EQ(err, KIV_ECHILD);
}

/* ---- the server believes no request that names someone else --------------- */

/* argv: the other client's pid, its stamp low and high words. A request
 * naming another client (even with its stamp) is refused with 22, and the
 * other client's children stay out of sight. */
KIV_CHILD(impostor)
{
    PCHECK_EQ(kiv_emu_libinit(), 0);
    kiv_garea_hdr *h = kiv_frame_proc->area;
    uint32_t victim = strtoul(argv[0], nullptr, 10), lo = strtoul(argv[1], nullptr, 10),
             hi = strtoul(argv[2], nullptr, 10);
    static kiv_req_exec ex;
    static kiv_execdata exd;
    std::memset(&ex, 0, sizeof ex);
    ex.code = 50;
    ex.pid = victim;
    ex.stamp_lo = lo;
    ex.stamp_hi = hi;
    ex.data = (uint32_t)(uintptr_t)&exd;
    ex.data_hi = (uint32_t)((uint64_t)(uintptr_t)&exd >> 32);
    ex.length = sizeof exd;
    std::strcpy(exd.path, self().c_str());
    std::strcpy(exd.cmdline, "\"kivt\" \"--child\" \"exit_with\" \"0\" ");
    kiv_req_childstat cs = {60, victim, lo, hi, -1, 0, 0, 0, 0, 0, 0};
    kiv_req_waitreg wr = {70, victim, lo, hi, 0, 0, {}};
    kiv_req_parent pq = {40, victim, 0, 0, 0, 0};
    struct {
        void *buf;
        uint32_t len, status_at, err_at;
    } reqs[] = {{&ex, sizeof ex, 16, 20}, {&cs, sizeof cs, 24, 28}, {&wr, sizeof wr, 16, 20}, {&pq, sizeof pq, 8, 12}};
    for (auto &r : reqs) {
        uint32_t *w = static_cast<uint32_t *>(r.buf);
        uint32_t code = w[0];
        PCHECK_EQ(kiv_emu_inssend(1, h->srv_pid, h->srv_tid, r.len, r.buf), 0);
        PCHECK_EQ(kiv_emu_insrecv(2, r.len, r.buf, nullptr, nullptr, nullptr), 0);
        PCHECK_EQ(w[0], code + 1);
        PCHECK_EQ(w[r.status_at / 4], 20);
        PCHECK_EQ(w[r.err_at / 4], KIV_EINVAL);
    }
    /* Its own calls see no child: the victim's ended one is not its own. */
    PCHECK_EQ(expect_no_children(), 0);
    kiv_emu_libterm();
    return 0;
}

TEST(children, AChildIsReportedOnlyToTheClientThatStartedIt)
{
    int err = 0;
    int pid = exec_role(&err, "exit_with", "4");
    ASSERT_GT(pid, 0) << "errno " << err;
    ASSERT_TRUE(ended_within((DWORD)pid, 20000));
    const FILETIME &s = kiv_frame_proc->start_stamp;
    expect_role_ok("impostor", {str(GetCurrentProcessId()), str(s.dwLowDateTime), str(s.dwHighDateTime)});
    int st = -1;
    EXPECT_EQ(collect(&err, &st), pid) << "errno " << err;
    EXPECT_EQ(st, exited(4));
    /* The forged start made no child of this process. */
    st = 5;
    EXPECT_EQ(kiv_emu_waitpid(&err, -1, &st, KIV_WNOHANG), -1);
    EXPECT_EQ(err, KIV_ECHILD);
}

/* ---- the system's transient start failure -------------------------------- */

/* What the stand-ins of the two start calls are told to do: fail the first
 * `fails` calls with `error`, then start the program for real. */
struct start_plan {
    int fails;
    DWORD error;
    int calls;
    HANDLE token; /* the token the last CreateProcessAsUserA was given */
};
start_plan plan;

BOOL start_or_fail(const char *path, char *cmdline, BOOL inherit, DWORD flags, void *env, const char *cwd,
                   STARTUPINFOA *si, PROCESS_INFORMATION *pi)
{
    if (plan.calls++ < plan.fails) {
        SetLastError(plan.error);
        return FALSE;
    }
    return CreateProcessA(path, cmdline, nullptr, nullptr, inherit, flags, env, cwd, si, pi);
}

BOOL WINAPI planned_start(LPCSTR path, LPSTR cmdline, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL inherit,
                          DWORD flags, LPVOID env, LPCSTR cwd, LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi)
{
    return start_or_fail(path, cmdline, inherit, flags, env, cwd, si, pi);
}

/* The account's own program start stands in for the one with a token: what
 * is checked is that the token reaches it on every try. */
BOOL WINAPI planned_start_as(HANDLE token, LPCSTR path, LPSTR cmdline, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                             BOOL inherit, DWORD flags, LPVOID env, LPCSTR cwd, LPSTARTUPINFOA si,
                             LPPROCESS_INFORMATION pi)
{
    plan.token = token;
    return start_or_fail(path, cmdline, inherit, flags, env, cwd, si, pi);
}

/* Under heavy load Wine's CreateProcess fails now and then with
 * ERROR_INTERNAL_ERROR, the new process gone before it started: the start
 * is made again, a bounded number of times, and only for that error. A
 * program that starts on a later try runs once, as asked. */
TEST(exec, TheSystemsTransientStartFailureIsTriedAgain)
{
    const HANDLE fake_token = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5a4));
    struct start_case {
        const char *name;
        bool with_token;
        int fails;
        DWORD error;
        bool want_ok;
        int want_calls;
        DWORD want_error;
    } cases[] = {
        {"two internal errors, then started", false, 2, ERROR_INTERNAL_ERROR, true, 3, 0},
        {"internal errors on every try", false, 1000, ERROR_INTERNAL_ERROR, false, KIV_START_TRIES,
         ERROR_INTERNAL_ERROR},
        {"the program is not there: no second try", false, 1, ERROR_FILE_NOT_FOUND, false, 1, ERROR_FILE_NOT_FOUND},
        {"no right: no second try", false, 1, ERROR_ACCESS_DENIED, false, 1, ERROR_ACCESS_DENIED},
        {"with a token: an internal error, then started", true, 1, ERROR_INTERNAL_ERROR, true, 2, 0},
    };
    for (const start_case &c : cases) {
        SCOPED_TRACE(c.name);
        plan = {c.fails, c.error, 0, nullptr};
        kiv_sys.CreateProcessA = planned_start;
        kiv_sys.CreateProcessAsUserA = planned_start_as;
        std::string cmd = "\"" + self() + "\" --child exit_with 7";
        std::vector<char> line(cmd.begin(), cmd.end());
        line.push_back(0);
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        int tries = 0;
        BOOL ok = kiv_base_startproc(c.with_token ? fake_token : nullptr, self().c_str(), line.data(), FALSE, 0,
                                     nullptr, nullptr, &si, &pi, &tries);
        DWORD e = GetLastError();
        kiv_sys_reset();
        EXPECT_EQ(!!ok, c.want_ok) << "error " << e;
        EXPECT_EQ(plan.calls, c.want_calls);
        EXPECT_EQ(tries, c.want_calls);
        EXPECT_EQ(plan.token, c.with_token ? fake_token : nullptr);
        if (!ok) {
            EXPECT_EQ(e, c.want_error);
            EXPECT_EQ(pi.hProcess, nullptr);
            continue;
        }
        CloseHandle(pi.hThread);
        DWORD code = 0;
        if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the started program did not end within 60 s";
            TerminateProcess(pi.hProcess, 1);
            WaitForSingleObject(pi.hProcess, 10000);
        }
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        EXPECT_EQ(code, 7u);
        CloseHandle(pi.hProcess);
    }
}

} // namespace
