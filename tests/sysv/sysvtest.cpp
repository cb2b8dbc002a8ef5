/*
 * Registers the environment that starts the full-mode server and wraps the library's semaphore
 * calls for the tests. The semctl and semop wrappers start from an errno of 0 and store it through
 * errout when that is not null, so a test reads 0 when the call left it untouched. mkset reports a
 * refusal as a test failure itself but still returns the id.
 */
#include "sysvtest.h"

namespace sysvtest {

namespace {

// GoogleTest owns the environment and deletes it. The pointer is here so that its initializer does
// the registration.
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
    kivtest::child_result r = kivtest::run_ctl(args);
    /* The tool writes text mode: lines end in CR LF. */
    std::string text;
    for (char ch : r.output)
        if (ch != '\r')
            text += ch;
    r.output = text;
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

} // namespace sysvtest
