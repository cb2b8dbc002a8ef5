/*
 * The library as a program really gets it: loaded at start through the DLL's
 * entry point, seen only through its exports.
 */
#include <gtest/gtest.h>
#include <string>

#include "fakeserver.h"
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

} // namespace
