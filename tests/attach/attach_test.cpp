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

} // namespace
