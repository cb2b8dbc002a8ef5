/*
 * Clients that end without detaching, at every point of an exchange: the
 * server reaps what they left in the channels (a busy channel included) and
 * gives up a reply nobody will take, so the other clients go on.
 *
 * The exact points are reached from inside the dying client: its call
 * table's wait ends the process with TerminateProcess right after a given
 * wake, before the channel code sees it.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <string>

#include "chantest.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "base/faultpoints.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "kivtest.h"
#include "server_fixture.h"
#include "srvtest.h"

namespace {

using srvtest::HDR_REPLY;
using srvtest::HDR_REQUEST;
using srvtest::me;

constexpr UINT kDied = 7;

std::atomic<int> waits_left{0};
DWORD WINAPI wait_then_die(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
    DWORD r = WaitForMultipleObjects(n, h, all, ms);
    if (r == WAIT_OBJECT_0 && --waits_left == 0)
        TerminateProcess(GetCurrentProcess(), kDied);
    return r;
}

/* argv: parent, point: "send" dies when woken to write its request (the
 * request channel is busy for it), "receive" when woken to take its reply
 * (the reply channel is busy for it), "handed" right after the request was
 * handed over (the server's reply has nobody to go to), "listed" waits in a
 * receive for a reply that never comes (the test ends it), "named" dies in
 * that receive holding the reply channel's lock, its entry named but on no
 * list yet. */
KIV_CHILD(die_at)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    std::string point = argv[1];
    kiv_garea_hdr *h = kiv_frame_proc->area;
    kiv_req_process r = {};
    r.code = KIV_REQ_PROCESS;
    r.subcode = KIV_PROC_PROBE;
    r.pid = GetCurrentProcessId();
    if (point == "named")
        kiv_base_faultpoint = [](int p) {
            if (p == KIV_FP_CHAN_NAMED)
                TerminateProcess(GetCurrentProcess(), kDied);
        };
    if (point == "listed" || point == "named") {
        kiv_emu_insrecv(KIV_CHAN_REPLY, sizeof r, &r, nullptr, nullptr, nullptr);
        return 9;
    }
    waits_left = point == "send" ? 1 : point == "receive" ? 2 : 1000;
    kiv_sys.WaitForMultipleObjects = wait_then_die;
    CHILD_CHECK_EQ(kiv_emu_inssend(KIV_CHAN_REQUEST, h->srv_pid, h->srv_tid, sizeof r, &r), 0);
    if (point == "handed")
        TerminateProcess(GetCurrentProcess(), kDied);
    kiv_emu_insrecv(KIV_CHAN_REPLY, sizeof r, &r, nullptr, nullptr, nullptr);
    return 9; /* not reached */
}

/* argv: parent, count (0: for ever). Probes the server. */
KIV_CHILD(probe_loop)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int n = atoi(argv[1]);
    for (int i = 0; n == 0 || i < n; i++) {
        uint32_t status, err;
        CHILD_CHECK(srvtest::probe(GetCurrentProcessId(), &status, &err, (uint32_t)i));
        CHILD_CHECK_EQ(status, 0);
    }
    return 0;
}

class Killed : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(srv.start()) << srv.log(); }
    void TearDown() override
    {
        EXPECT_TRUE(chantest::at_rest(HDR_REQUEST)) << srv.log();
        EXPECT_TRUE(chantest::at_rest(HDR_REPLY)) << srv.log();
        auto r = kivtest::run_child("probe_loop", {me(), "20"});
        EXPECT_EQ(r.exit_code, 0u) << "the server still serves: " << r.output << srv.log();
        EXPECT_EQ(srv.stop(), 0u) << srv.log();
    }
    /* Runs die_at at a point while another client probes on. */
    void die(const char *point, const std::string &log_says)
    {
        auto other = kivtest::start_child("probe_loop", {me(), "300"});
        auto d = kivtest::start_child("die_at", {me(), point});
        auto rd = d.wait(20000);
        EXPECT_EQ(rd.exit_code, kDied) << rd.output;
        EXPECT_TRUE(srv.log_has(log_says)) << srv.log();
        auto ro = other.wait(60000);
        EXPECT_EQ(ro.exit_code, 0u) << "the other client went on: " << ro.output;
    }
    kivtest::server srv;
};

TEST_F(Killed, WhileWokenToWriteItsRequest)
{
    die("send", "off the request channel");
}

TEST_F(Killed, WhileWokenToTakeItsReply)
{
    die("receive", "off the reply channel");
}

TEST_F(Killed, AfterHandingOverItsRequest)
{
    die("handed", "gave up the reply to process");
}

TEST_F(Killed, WhileWaitingInAReceive)
{
    auto d = kivtest::start_child("die_at", {me(), "listed"});
    ASSERT_TRUE(chantest::wait_waiting(HDR_REPLY, false, 1));
    d.kill();
    EXPECT_TRUE(srv.log_has("took 1 waiter entries of ended processes off the reply channel")) << srv.log();
}

/* The server's repair puts the entry back on its list and the reap takes it
 * off: one entry, counted once. */
TEST_F(Killed, HoldingTheChannelWithItsEntryOnNoList)
{
    auto d = kivtest::start_child("die_at", {me(), "named"});
    EXPECT_EQ(d.wait(20000).exit_code, kDied);
    EXPECT_TRUE(srv.log_has("took 1 waiter entries of ended processes off the reply channel")) << srv.log();
}

TEST_F(Killed, AtRandomPointsOfItsExchanges)
{
    auto other = kivtest::start_child("probe_loop", {me(), "0"});
    uint32_t seed = 4711;
    for (int round = 0; round < 8; round++) {
        auto d = kivtest::start_child("probe_loop", {me(), "0"});
        seed = seed * 1103515245u + 12345u;
        Sleep(300 + (seed >> 16) % 300);
        d.kill();
    }
    other.kill();
}

} // namespace
