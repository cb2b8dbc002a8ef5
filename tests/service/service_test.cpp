/*
 * kivemusrv as a Windows service: installed with --install-service, started
 * and stopped through the service manager, attached to by a client like the
 * console server, and removed with --remove-service. The service's log goes
 * to kivemusrv.log beside the program, which the tests read.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kivtest.h"
#include "kivwinntlib.h"
#include "server_fixture.h"
#include "srvtest.h"

namespace {

using srvtest::me;

constexpr const char *svc_name = "kivemusrv";

HANDLE board_event(const std::string &parent, const std::string &what)
{
    return CreateEventA(nullptr, TRUE, FALSE, ("Local\\kivsvctest-" + parent + "-" + what).c_str());
}

std::string log_path() { return kivtest::self_dir() + "kivemusrv.log"; }

/* argv: parent, tag. Attaches, says so, and waits to be ended. */
KIV_CHILD(svc_client)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    CHILD_CHECK_EQ(kiv_emu_libsvrcheck(), 0);
    HANDLE ready = board_event(argv[0], argv[1]);
    SetEvent(ready);
    Sleep(60000);
    return 5; /* stopping the service should have ended us with exit code 0 */
}

/* The service manager side of a test: opens the manager and the service,
 * and on the way out removes a service the test left installed. */
class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeleteFileA(log_path().c_str());
        scm_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!scm_)
            GTEST_SKIP() << "the service manager cannot be opened here, error " << GetLastError();
        /* Left over from an earlier failed run. */
        if (SC_HANDLE old = OpenServiceA(scm_, svc_name, SERVICE_QUERY_STATUS)) {
            CloseServiceHandle(old);
            kivtest::run_server_command({"--remove-service"});
        }
    }
    void TearDown() override
    {
        if (svc_)
            CloseServiceHandle(svc_);
        if (scm_) {
            if (SC_HANDLE left = OpenServiceA(scm_, svc_name, SERVICE_QUERY_STATUS)) {
                CloseServiceHandle(left);
                kivtest::run_server_command({"--remove-service"});
            }
            CloseServiceHandle(scm_);
        }
        DeleteFileA(log_path().c_str());
    }

    /* --install-service with args, then the service opened. */
    void install(const std::vector<std::string> &args)
    {
        std::vector<std::string> a = {"--install-service"};
        a.insert(a.end(), args.begin(), args.end());
        kivtest::child_result r = kivtest::run_server_command(a);
        ASSERT_EQ(r.exit_code, 0u) << r.output;
        svc_ = OpenServiceA(scm_, svc_name, SERVICE_ALL_ACCESS);
        ASSERT_NE(svc_, nullptr) << "installed but not found, error " << GetLastError();
    }

    DWORD state()
    {
        SERVICE_STATUS st = {};
        if (!QueryServiceStatus(svc_, &st))
            return 0;
        last_ = st;
        return st.dwCurrentState;
    }
    /* Waits (bounded) for a state; false on time-out. */
    bool wait_state(DWORD want, DWORD timeout_ms = 30000)
    {
        for (DWORD t = 0;; t += 50) {
            if (state() == want)
                return true;
            if (t >= timeout_ms)
                return false;
            Sleep(50);
        }
    }
    /* Starts the service and waits until it runs with its event made. A
     * service manager that cannot run it skips the test with the reason. */
    void start_running()
    {
        if (!StartServiceA(svc_, 0, nullptr)) {
            DWORD e = GetLastError();
            GTEST_SKIP() << "StartService fails here, error " << e;
        }
        for (DWORD t = 0; t < 30000 && !kivtest::server_event_exists(); t += 50) {
            if (state() == SERVICE_STOPPED)
                break;
            Sleep(50);
        }
        ASSERT_TRUE(kivtest::server_event_exists())
            << "no server event; state " << state() << " exit " << last_.dwWin32ExitCode << "/"
            << last_.dwServiceSpecificExitCode << "; log:\n" << kivtest::read_file(log_path());
        ASSERT_TRUE(wait_state(SERVICE_RUNNING)) << "state " << last_.dwCurrentState;
        EXPECT_EQ(last_.dwControlsAccepted & SERVICE_ACCEPT_STOP, (DWORD)SERVICE_ACCEPT_STOP);
    }

    /* --remove-service, then the service is gone (once our handle is
     * closed: the manager deletes a service when the last handle goes). */
    void expect_removed()
    {
        kivtest::child_result r = kivtest::run_server_command({"--remove-service"}, 60000);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        if (svc_)
            CloseServiceHandle(svc_);
        svc_ = nullptr;
        SC_HANDLE gone = OpenServiceA(scm_, svc_name, SERVICE_QUERY_STATUS);
        DWORD e = GetLastError();
        EXPECT_EQ(gone, nullptr) << "still installed";
        EXPECT_EQ(e, (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
        if (gone)
            CloseServiceHandle(gone);
    }

    SC_HANDLE scm_ = nullptr, svc_ = nullptr;
    SERVICE_STATUS last_ = {};
};

TEST_F(Service, InstallsWithTheSettingsOnItsCommandLine)
{
    std::string dir = kivtest::temp_dir("svccfg");
    std::string cfg = dir + "\\srv.conf";
    HANDLE f = CreateFileA(cfg.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD n;
    WriteFile(f, "clients = 12\n", 13, &n, nullptr);
    CloseHandle(f);
    /* A relative file name is made full: the service starts elsewhere. */
    char cwd[MAX_PATH];
    GetCurrentDirectoryA(sizeof cwd, cwd);
    SetCurrentDirectoryA(dir.c_str());
    install({"--config", "srv.conf", "--set", "trace=a b"});
    SetCurrentDirectoryA(cwd);
    if (HasFatalFailure())
        return;
    std::vector<uint8_t> buf(8192);
    auto *c = reinterpret_cast<QUERY_SERVICE_CONFIGA *>(buf.data());
    DWORD need = 0;
    ASSERT_TRUE(QueryServiceConfigA(svc_, c, buf.size(), &need)) << GetLastError();
    std::string cmd = c->lpBinaryPathName;
    EXPECT_EQ(cmd, "\"" + kivtest::server_exe() + "\" --service --config \"" + cfg + "\" --set \"trace=a b\"");
    EXPECT_STREQ(c->lpDisplayName, "KIV emulation server");
    EXPECT_EQ(c->dwServiceType & SERVICE_WIN32_OWN_PROCESS, (DWORD)SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(c->dwStartType, (DWORD)SERVICE_DEMAND_START);
    DeleteFileA(cfg.c_str());
    RemoveDirectoryA(dir.c_str());
}

TEST_F(Service, RefusesWhatItCannotDo)
{
    struct cmdcase {
        const char *name;
        std::vector<std::string> args;
        DWORD want_rc;
        const char *want_text;
    };
    const cmdcase cases[] = {
        {"bad setting", {"--install-service", "--set", "nosuch=1"}, 2, "nosuch"},
        {"remove when not installed", {"--remove-service"}, 1, "is not installed"},
        {"--service outside the manager", {"--service"}, 1, "--service is for the service manager"},
    };
    for (const cmdcase &k : cases) {
        kivtest::child_result r = kivtest::run_server_command(k.args);
        EXPECT_EQ(r.exit_code, k.want_rc) << k.name << ":\n" << r.output;
        EXPECT_NE(r.output.find(k.want_text), std::string::npos) << k.name << ":\n" << r.output;
        SC_HANDLE s = OpenServiceA(scm_, svc_name, SERVICE_QUERY_STATUS);
        EXPECT_EQ(s, nullptr) << k.name << ": no service is left installed";
        if (s)
            CloseServiceHandle(s);
    }
    install({});
    if (HasFatalFailure())
        return;
    kivtest::child_result twice = kivtest::run_server_command({"--install-service"});
    EXPECT_EQ(twice.exit_code, 1u) << twice.output;
    EXPECT_NE(twice.output.find("is installed already"), std::string::npos) << twice.output;
}

TEST_F(Service, RunsAsTheConsoleServerDoesAndStopsCleanly)
{
    install({"--set", "clients=8"});
    if (HasFatalFailure())
        return;
    start_running();
    if (HasFatalFailure() || IsSkipped())
        return;
    kivtest::server_identity id;
    ASSERT_TRUE(kivtest::read_identity(&id));

    /* A client attaches to the service's server like to the console's. */
    HANDLE ready = board_event(me(), "c");
    kivtest::child c = kivtest::start_child("svc_client", {me(), "c"});
    ASSERT_EQ(WaitForSingleObject(ready, 20000), (DWORD)WAIT_OBJECT_0) << "the client did not attach";
    CloseHandle(ready);

    SERVICE_STATUS st = {};
    ASSERT_TRUE(ControlService(svc_, SERVICE_CONTROL_STOP, &st)) << GetLastError();
    EXPECT_TRUE(wait_state(SERVICE_STOPPED)) << "state " << last_.dwCurrentState;
    EXPECT_EQ(last_.dwWin32ExitCode, (DWORD)NO_ERROR);
    kivtest::child_result rc = c.wait(15000);
    EXPECT_EQ(rc.exit_code, 0u) << "the client is ended by the stop: " << rc.output;
    for (DWORD t = 0; t < 10000 && kivtest::area_exists(); t += 50)
        Sleep(50);
    EXPECT_FALSE(kivtest::area_exists()) << "the stopped service leaves its area";
    /* The server process is gone too. */
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, id.pid);
    if (p) {
        EXPECT_EQ(WaitForSingleObject(p, 10000), (DWORD)WAIT_OBJECT_0) << "server process " << id.pid;
        CloseHandle(p);
    }

    std::string log = kivtest::read_file(log_path());
    EXPECT_NE(log.find("kivemusrv started: process " + std::to_string(id.pid)), std::string::npos) << log;
    EXPECT_NE(log.find("client " + std::to_string(c.pid()) + " registered"), std::string::npos) << log;
    EXPECT_NE(log.find("kivemusrv stopped"), std::string::npos) << log;

    /* A console server starts at once after it. */
    {
        kivtest::server again;
        EXPECT_TRUE(again.start()) << again.log();
        EXPECT_EQ(again.stop(), 0u);
    }

    expect_removed();
}

/* Another server runs: the service's start fails and says why. */
TEST_F(Service, ReportsAFailedStartAsStoppedWithItsCode)
{
    kivtest::server console;
    ASSERT_TRUE(console.start()) << console.log();
    install({});
    if (HasFatalFailure())
        return;
    if (!StartServiceA(svc_, 0, nullptr))
        GTEST_SKIP() << "StartService fails here, error " << GetLastError();
    EXPECT_TRUE(wait_state(SERVICE_STOPPED)) << "state " << last_.dwCurrentState;
    EXPECT_EQ(last_.dwWin32ExitCode, (DWORD)ERROR_SERVICE_SPECIFIC_ERROR);
    EXPECT_EQ(last_.dwServiceSpecificExitCode, 1u);
    EXPECT_NE(kivtest::read_file(log_path()).find("kivemusrv cannot start"), std::string::npos)
        << kivtest::read_file(log_path());
    EXPECT_TRUE(console.running()) << "the console server goes on";
    EXPECT_EQ(console.stop(), 0u) << console.log();
}

/* --remove-service of a running service stops it first. */
TEST_F(Service, RemoveStopsARunningService)
{
    install({});
    if (HasFatalFailure())
        return;
    start_running();
    if (HasFatalFailure() || IsSkipped())
        return;
    expect_removed();
    for (DWORD t = 0; t < 10000 && kivtest::area_exists(); t += 50)
        Sleep(50);
    EXPECT_FALSE(kivtest::area_exists()) << "the removed service was stopped first";
}

} // namespace
