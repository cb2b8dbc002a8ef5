/*
 * The library as a program really gets it: loaded at start through the DLL's
 * entry point, seen only through its exports.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakeserver.h"
#include "server_fixture.h"
#include "kivtest.h"
#include "kivwinntlib.h"

namespace {

KIV_CHILD(report_attach)
{
    /* The entry point ran before main: the state is whatever it found. */
    printf("svrcheck %d\n", kiv_emu_libsvrcheck());
    kiv_emu_libthrwait();
    printf("thrwait returned\n");
    return 0;
}

/* argv: make (prints "ids SHM SEM" of a new segment and set), check SHM SEM
 * (prints "nattch N semval V" of member 0) or remove SHM SEM. */
KIV_CHILD(ipc)
{
    int err = 0;
    if (argc >= 1 && !strcmp(argv[0], "make")) {
        int shm = kiv_emu_shmget(&err, KIV_IPC_PRIVATE, 4096, KIV_IPC_CREAT | 0600);
        int sem = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT | 0600);
        printf("ids %d %d err %d\n", shm, sem, err);
        return shm >= 0 && sem >= 0 ? 0 : 1;
    }
    if (argc < 3)
        return 3;
    int shm = atoi(argv[1]), sem = atoi(argv[2]);
    if (!strcmp(argv[0], "check")) {
        kiv_shmid_ds ds = {};
        if (kiv_emu_shmctl(&err, shm, KIV_IPC_STAT, &ds) != 0) {
            printf("shmctl: err %d\n", err);
            return 1;
        }
        printf("nattch %d semval %d\n", (int)ds.shm_nattch, kiv_emu_semctl(&err, sem, 0, KIV_GETVAL));
        return 0;
    }
    bool ok = kiv_emu_shmctl(&err, shm, KIV_IPC_RMID, nullptr) == 0;
    ok = kiv_emu_semctl(&err, sem, 0, KIV_IPC_RMID) == 0 && ok;
    return ok ? 0 : 1;
}

/* argv: segment id, set id. Attaches the segment and posts the set's member
 * 0 with SEM_UNDO, then returns from main: the process ends through
 * ExitProcess, and the library's detach runs as the process ends. */
KIV_CHILD(exit_holding)
{
    if (argc < 2)
        return 3;
    int err = 0;
    void *at = kiv_emu_shmat(&err, atoi(argv[0]), nullptr, 0);
    if (at == reinterpret_cast<void *>(-1)) {
        printf("shmat: err %d\n", err);
        return 1;
    }
    kiv_sembuf up = {0, 1, KIV_SEM_UNDO};
    if (kiv_emu_semop(&err, atoi(argv[1]), &up, 1) != 0) {
        printf("semop: err %d\n", err);
        return 2;
    }
    printf("holding\n");
    fflush(stdout);
    return 0;
}

TEST(Attach, WithoutServerTheLibraryLoadsAndRefuses)
{
    EXPECT_EQ(kiv_emu_libsvrcheck(), -1);
    kiv_emu_libthrwait(); /* no watcher without a server: must not block */
}

TEST(Attach, ProcessStartedWhileTheServerRunsIsConnected)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start());
    auto r = kivtest::run_child("report_attach");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("svrcheck 0\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("thrwait returned"), std::string::npos) << r.output;
}

TEST(Attach, ServerThatEndedLeavesNewProcessesUnconnected)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start(false));
    auto r = kivtest::run_child("report_attach");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("svrcheck -1\n"), std::string::npos) << r.output;
}

/* Programs that start while the real server stops: each loads the library,
 * connected (and then ended by the stop) or without a server, and never
 * fails to load because the server went away under its attach. */
TEST(Attach, ProcessesStartedWhileTheServerStopsAllLoad)
{
    constexpr int kPrograms = 50, kStopAt = 8;
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    kivtest::program stopper;
    /* Four launchers side by side keep attaches running through the stop. */
    std::vector<kivtest::child> kids(kPrograms);
    std::vector<std::thread> launchers;
    std::atomic<int> next{0};
    for (int l = 0; l < 4; l++)
        launchers.emplace_back([&] {
            for (int i; (i = next++) < kPrograms;)
                kids[i] = kivtest::start_child("report_attach");
        });
    while (next < kStopAt)
        Sleep(1);
    bool stopping = stopper.start(kivtest::server_exe(), {"--stop"});
    for (std::thread &t : launchers)
        t.join();
    ASSERT_TRUE(stopping);
    int failed = 0, connected = 0, without = 0;
    std::string first;
    for (int i = 0; i < kPrograms; i++) {
        kivtest::child_result r = kids[i].wait(60000);
        if (r.output.find("svrcheck 0\n") != std::string::npos)
            connected++;
        if (r.output.find("svrcheck -1\n") != std::string::npos)
            without++;
        if (r.timed_out || r.exit_code != 0) {
            if (!failed++)
                first = "program " + std::to_string(i) + " exit " + std::to_string(r.exit_code) + ":\n" + r.output;
        }
    }
    DWORD code = 0;
    EXPECT_TRUE(stopper.wait(60000, &code)) << "kivemusrv --stop did not end";
    EXPECT_EQ(code, 0u) << stopper.output();
    EXPECT_TRUE(srv.wait(60000, &code)) << "the server did not end:\n" << srv.log();
    EXPECT_EQ(failed, 0) << failed << " of " << kPrograms << " programs failed; the first: " << first;
    std::printf("attach: %d programs during a stop: %d connected, %d without a server, %d failed\n", kPrograms,
                connected, without, failed);
}

/* A program that attaches, in either mode, loads none of the DLLs that only
 * some calls need: ADVAPI32 above all (with the DLLs it pulls in, dozens of
 * requests at every start), though its lists read the process's account. */
TEST(Attach, AttachingLoadsNoDllThatOnlySomeCallsNeed)
{
    const std::vector<std::vector<std::string>> modes = {{}, {"--set", "sysv=full"}};
    for (const auto &mode : modes) {
        SCOPED_TRACE(mode.empty() ? "the default mode" : "full mode");
        kivtest::server srv;
        ASSERT_TRUE(srv.start(mode)) << srv.log();
        kivtest::child c = kivtest::start_child_of(kivtest::self_dir() + "\\attach_probe.exe", "probe");
        kivtest::child_result r = c.wait(30000);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        EXPECT_NE(r.output.find("attached 1 advapi32 0 ws2_32 0 user32 0"), std::string::npos) << r.output;
    }
}

/* A process that ends by returning from main gives back what it held as it
 * ends, not when the server next looks: its attachment no longer counts and
 * its SEM_UNDO adjustment is applied by the time its process has ended. */
TEST(Attach, AProcessThatEndsGivesBackWhatItHeldAsItEnds)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    /* This process found no server at its start: children do the calls. */
    auto made = kivtest::run_child("ipc", {"make"});
    ASSERT_EQ(made.exit_code, 0u) << made.output;
    int shm = -1, sem = -1;
    ASSERT_EQ(sscanf(made.output.c_str(), "ids %d %d", &shm, &sem), 2) << made.output;
    const std::vector<std::string> ids = {std::to_string(shm), std::to_string(sem)};
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto r = kivtest::run_child("exit_holding", ids);
        ASSERT_EQ(r.exit_code, 0u) << r.output;
        ASSERT_NE(r.output.find("holding"), std::string::npos) << r.output;
        std::vector<std::string> a = {"check"};
        a.insert(a.end(), ids.begin(), ids.end());
        auto c = kivtest::run_child("ipc", a);
        EXPECT_EQ(c.exit_code, 0u) << c.output;
        EXPECT_NE(c.output.find("nattch 0 semval 0"), std::string::npos)
            << "the ended process's attachment and adjustment: " << c.output;
    }
    std::vector<std::string> a = {"remove"};
    a.insert(a.end(), ids.begin(), ids.end());
    auto rm = kivtest::run_child("ipc", a);
    EXPECT_EQ(rm.exit_code, 0u) << rm.output;
}

} // namespace
