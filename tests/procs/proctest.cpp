#include "proctest.h"

#include <cstdlib>
#include <fstream>

namespace proctest {

namespace {

const std::string &scratch_dir()
{
    static std::string d = kivtest::temp_dir("procs");
    return d;
}

[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(
    new ipcfix::server_env([] { return std::vector<std::string>{"--set", "trace=" + scratch_dir() + "\\procs"}; }));

} // namespace

int exec_role(int *err, const char *role, const char *a1, const char *a2, const char *a3)
{
    static const std::string self = kivtest::self_path();
    return kiv_emu_execl(err, self.c_str(), "kivt", "--child", role, a1, a1 ? a2 : nullptr,
                         a1 && a2 ? a3 : nullptr, (char *)nullptr);
}

int collect(int *err, int *stat, DWORD ms, int extra)
{
    for (DWORD t = 0;; t += 50) {
        int rc = kiv_emu_waitpid(err, -1, stat, KIV_WNOHANG | extra);
        if (rc != 0 || t >= ms)
            return rc;
        Sleep(50);
    }
}

int expect_no_children(void)
{
    int err = 0, st = 5;
    PCHECK_EQ(kiv_emu_waitpid(&err, -1, &st, KIV_WNOHANG), -1);
    PCHECK_EQ(err, KIV_ECHILD);
    PCHECK_EQ(st, 0);
    err = 0;
    st = 5;
    PCHECK_EQ(kiv_emu_wait(&err, &st), -1);
    PCHECK_EQ(err, KIV_ECHILD);
    PCHECK_EQ(st, 0);
    return 0;
}

bool ended_within(DWORD pid, DWORD ms)
{
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h)
        return true;
    bool ended = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

std::string scratch(const std::string &tag)
{
    static LONG seq;
    return scratch_dir() + "\\" + tag + "-" + str(GetCurrentProcessId()) + "-" + str(InterlockedIncrement(&seq)) +
           ".txt";
}

std::string text_within(const std::string &path, DWORD ms)
{
    /* The writer makes the file under a temporary name and renames it when
     * complete, so a file that exists is whole. */
    for (DWORD t = 0;; t += 50) {
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return kivtest::read_file(path);
        if (t >= ms)
            return "";
        Sleep(50);
    }
}

bool put_text(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".part";
    {
        std::ofstream f(tmp, std::ios::binary);
        f << text;
        if (!f)
            return false;
    }
    return MoveFileA(tmp.c_str(), path.c_str()) != 0;
}

std::vector<std::string> trace_lines(DWORD pid)
{
    return ipcfix::trace_file_lines(ipcfix::remembered_trace_base(), pid);
}

size_t trace_count() { return trace_lines(GetCurrentProcessId()).size(); }

std::vector<std::string> trace_since(size_t mark)
{
    return ipcfix::lines_after(trace_lines(GetCurrentProcessId()), mark);
}

void expect_role_ok(const std::string &role, const std::vector<std::string> &args, DWORD ms)
{
    auto r = kivtest::run_child(role, args, ms);
    EXPECT_TRUE(r.started) << role;
    EXPECT_EQ(r.exit_code, 0u) << role << " output:\n" << r.output;
}

/* ---- roles of the programs the server starts ----------------------------- */

/* argv: exit code. Does not attach. */
KIV_CHILD(exit_with) { return std::atoi(argv[0]); }

/* argv: event name, exit code. Ends when the event is set (at most 30 s). */
KIV_CHILD(exit_on_event)
{
    HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, argv[0]);
    if (!e)
        return 90;
    DWORD r = WaitForSingleObject(e, 30000);
    CloseHandle(e);
    return r == WAIT_OBJECT_0 ? std::atoi(argv[1]) : 91;
}

/* argv: out file, variable names. Writes "NAME=value" or "NAME unset" lines. */
KIV_CHILD(print_env)
{
    std::string text;
    for (int i = 1; i < argc; i++) {
        const char *v = std::getenv(argv[i]);
        text += v ? std::string(argv[i]) + "=" + v + "\n" : std::string(argv[i]) + " unset\n";
    }
    return put_text(argv[0], text) ? 0 : 92;
}

/* argv: out file. Writes the command line it was started with. */
KIV_CHILD(print_cmdline) { return put_text(argv[0], GetCommandLineA()) ? 0 : 92; }

/* argv: out file, optional event name to wait for first (at most 30 s).
 * Attaches and writes "ppid=<getppid()> err=<errno>". */
KIV_CHILD(print_parent)
{
    if (argc > 1) {
        HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, argv[1]);
        if (!e || WaitForSingleObject(e, 30000) != WAIT_OBJECT_0)
            return 90;
        CloseHandle(e);
    }
    if (kiv_emu_libinit() != 0)
        return 93;
    int err = 0;
    int ppid = kiv_emu_getppid(&err);
    kiv_emu_libterm();
    return put_text(argv[0], "ppid=" + std::to_string(ppid) + " err=" + std::to_string(err)) ? 0 : 92;
}

/* argv: ready event name. Attaches, sets the event, then stays (at most
 * 30 s) and ends with 42 unless ended first. */
KIV_CHILD(stay_attached)
{
    if (kiv_emu_libinit() != 0 || kiv_emu_libsvrcheck() != 0)
        return 93;
    HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[0]);
    if (!e)
        return 90;
    SetEvent(e);
    CloseHandle(e);
    Sleep(30000);
    kiv_emu_libterm();
    return 42;
}

} // namespace proctest
