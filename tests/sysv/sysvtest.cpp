#include "sysvtest.h"

namespace sysvtest {

namespace {

[[maybe_unused]] ::testing::Environment *const env =
    ::testing::AddGlobalTestEnvironment(new ipcfix::server_env([] { return server_args(); }));

} // namespace

std::vector<std::string> server_args()
{
    return {"--set", "sysv=full", "--set", "period=1", "--set", "semmsl=" + std::to_string(kSemmsl), "--set",
            "semvmx=" + std::to_string(kSemvmx), "--set", "semopm=" + std::to_string(kSemopm)};
}

kivtest::child_result ctl(const std::vector<std::string> &args)
{
    kivtest::child_result r;
    kivtest::program p;
    r.started = p.start(kivtest::self_dir() + "kivemuctl.exe", args);
    if (!r.started)
        return r;
    r.timed_out = !p.wait(60000, &r.exit_code);
    /* The tool writes text mode: lines end in CR LF. */
    for (char ch : p.output())
        if (ch != '\r')
            r.output += ch;
    return r;
}

int mkset(int n)
{
    int err = 0;
    int id = kiv_emu_semget(&err, KIV_IPC_PRIVATE, n, KIV_IPC_CREAT | 0600);
    EXPECT_GT(id, 0) << "semget of " << n << " members: rc " << id << " err " << err;
    return id;
}

int ctl(int id, int num, int cmd, int arg, int *errout)
{
    int err = 0;
    int rc = kiv_emu_semctl(&err, id, num, cmd, arg);
    if (errout)
        *errout = err;
    return rc;
}

int ctlp(int id, int num, int cmd, void *arg, int *errout)
{
    int err = 0;
    int rc = kiv_emu_semctl(&err, id, num, cmd, arg);
    if (errout)
        *errout = err;
    return rc;
}

int ops(int id, std::vector<kiv_sembuf> v, int *errout)
{
    int err = 0;
    int rc = kiv_emu_semop(&err, id, v.data(), (int)v.size());
    if (errout)
        *errout = err;
    return rc;
}

HANDLE board(DWORD parent, const std::string &what)
{
    return CreateEventA(nullptr, TRUE, FALSE, ("Local\\kivsysv-" + std::to_string(parent) + "-" + what).c_str());
}

bool wait_board(DWORD parent, const std::string &what, DWORD ms)
{
    HANDLE h = board(parent, what);
    bool ok = h && WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
    if (h)
        CloseHandle(h);
    return ok;
}

void set_board(DWORD parent, const std::string &what)
{
    HANDLE h = board(parent, what);
    if (h)
        SetEvent(h); /* left open: the other side may not have opened it yet */
}

kivtest::child start(const std::string &role, std::vector<std::string> args)
{
    args.insert(args.begin(), std::to_string(GetCurrentProcessId()));
    return kivtest::start_child(role, args);
}

void expect_ok(kivtest::child &c, DWORD ms)
{
    ASSERT_TRUE(c.started());
    auto r = c.wait(ms);
    EXPECT_FALSE(r.timed_out) << "the child hung and was killed:\n" << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

bool eventually(const std::function<bool()> &cond, DWORD ms)
{
    for (DWORD t = 0;; t += 10) {
        if (cond())
            return true;
        if (t >= ms)
            return false;
        Sleep(10);
    }
}

} // namespace sysvtest
