/*
 * The request channel across real processes: pairing of requests and
 * replies, the order of senders, the limit, refusals, interrupts and the
 * clean-up of a vanishing thread. The real server lays the area out and
 * answers probes; the "echo" child is a receiver of its own whose receives
 * the test controls.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "chantest.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "frame/threads.h"
#include "kivtest.h"
#include "server_fixture.h"
#include "srvtest.h"

namespace {

using chantest::shared_board;
using srvtest::HDR_REPLY;
using srvtest::HDR_REQUEST;
using srvtest::me;

/* What the echo role answers: the request with word 0 raised by one and
 * word 1 set to its own thread id. */
constexpr uint32_t kMsg = 16;

/* Prints the reports a child saw: "report N arg arg...". */
void print_reports(kivtest::report_capture &cap)
{
    for (auto &r : cap.reports()) {
        std::printf("report %u", r.msgno());
        for (size_t i = 2; i < r.strings.size(); i++)
            std::printf(" %s", r.strings[i].c_str());
        std::printf("\n");
    }
}

/* ---- children ------------------------------------------------------------ */

/* A client of the echo role: the board, attached, the echo role ready. */
#define ECHO_CLIENT(sb)                                                                             \
    shared_board sb(argv[0], false);                                                                \
    CHILD_CHECK(sb.ok());                                                                           \
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);                                                           \
    CHILD_CHECK_EQ(WaitForSingleObject(sb.ready, 20000), WAIT_OBJECT_0)

/* argv: parent, messages, gated (1: take each message only after "go"),
 * small (1: the first receive has a buffer too small for it). */
KIV_CHILD(echo)
{
    shared_board sb(argv[0], false);
    CHILD_CHECK(sb.ok());
    kivtest::report_capture cap;
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int n = atoi(argv[1]);
    bool gated = argv[2][0] == '1', small = argv[3][0] == '1';
    sb.b->echo_pid = (LONG)GetCurrentProcessId();
    sb.b->echo_tid = (LONG)GetCurrentThreadId();
    SetEvent(sb.ready);
    uint8_t buf[256];
    if (small) {
        int rc = kiv_emu_insrecv(KIV_CHAN_REQUEST, 50, buf, nullptr, nullptr, nullptr);
        CHILD_CHECK_EQ(rc, -1);
        InterlockedIncrement(&sb.b->refused);
    }
    for (int i = 0; i < n; i++) {
        if (gated)
            CHILD_CHECK_EQ(WaitForSingleObject(sb.go, 30000), WAIT_OBJECT_0);
        uint32_t pid = 0, tid = 0, len = 0;
        CHILD_CHECK_EQ(kiv_emu_insrecv(KIV_CHAN_REQUEST, sizeof buf, buf, &pid, &tid, &len), 0);
        LONG k = InterlockedIncrement(&sb.b->received) - 1;
        if (k < 16)
            sb.b->order[k] = (LONG)pid;
        uint32_t *w = reinterpret_cast<uint32_t *>(buf);
        w[0] += 1;
        w[1] = GetCurrentThreadId();
        CHILD_CHECK_EQ(kiv_emu_inssend(KIV_CHAN_REPLY, pid, tid, len, buf), 0);
    }
    print_reports(cap);
    return 0;
}

/* One request to the echo role and its reply; 0 when the reply is ours. */
int echo_round(uint32_t epid, uint32_t etid, uint32_t seq)
{
    uint32_t w[kMsg / 4] = {seq, 0, GetCurrentProcessId(), GetCurrentThreadId()};
    if (kiv_emu_inssend(KIV_CHAN_REQUEST, epid, etid, sizeof w, w) != 0)
        return 1;
    uint32_t pid = 0, tid = 0, len = 0;
    if (kiv_emu_insrecv(KIV_CHAN_REPLY, sizeof w, w, &pid, &tid, &len) != 0)
        return 2;
    if (pid != epid || tid != etid || len != sizeof w || w[0] != seq + 1 || w[1] != etid ||
        w[2] != GetCurrentProcessId() || w[3] != GetCurrentThreadId())
        return 3;
    return 0;
}

/* argv: parent, threads, rounds. Each thread alternates between the echo
 * role and the server, each request marked so that a reply meant for
 * another thread shows. */
KIV_CHILD(client)
{
    ECHO_CLIENT(sb);
    int threads = atoi(argv[1]), rounds = atoi(argv[2]);
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                uint32_t seq = (uint32_t)(t * 1000 + i);
                int rc = echo_round((uint32_t)sb.b->echo_pid, (uint32_t)sb.b->echo_tid, seq);
                uint32_t status = 1, err = 0;
                bool probed = srvtest::probe(GetCurrentProcessId(), &status, &err, seq ^ 0x5a5a0000u);
                if (rc != 0 || !probed || status != 0) {
                    std::printf("thread %d round %d: echo %d probe %d status %u\n", t, i, rc, probed, status);
                    failures++;
                }
            }
        });
    for (auto &t : ts)
        t.join();
    return failures.load();
}

/* argv: parent, small (1: send 100 bytes first, which the echo role's
 * buffer cannot take). One round trip to the echo role. */
KIV_CHILD(one_request)
{
    ECHO_CLIENT(sb);
    if (argv[1][0] == '1') {
        uint8_t big[100] = {1};
        CHILD_CHECK_EQ(kiv_emu_inssend(KIV_CHAN_REQUEST, sb.b->echo_pid, sb.b->echo_tid, sizeof big, big), 0);
    }
    CHILD_CHECK_EQ(echo_round((uint32_t)sb.b->echo_pid, (uint32_t)sb.b->echo_tid, 7), 0);
    return 0;
}

/* argv: parent, tid offset. Sends to a thread of the echo process that does
 * not receive: waits for ever. */
KIV_CHILD(stray_sender)
{
    ECHO_CLIENT(sb);
    uint32_t w[4] = {1};
    kiv_emu_inssend(KIV_CHAN_REQUEST, sb.b->echo_pid, sb.b->echo_tid + atoi(argv[1]), sizeof w, w);
    return 9; /* not reached */
}

/* Sends to a thread of the server that does not receive. */
KIV_CHILD(stuck_sender)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    kiv_garea_hdr *h = kiv_frame_proc->area;
    uint32_t w[4] = {1};
    kiv_emu_inssend(KIV_CHAN_REQUEST, h->srv_pid, h->srv_tid + 4, sizeof w, w);
    return 9;
}

/* With the request channel's senders at the limit: the next send fails at
 * once with message 9912, and a receiver can still list itself. */
KIV_CHILD(limited_sender)
{
    shared_board sb(argv[0], false);
    CHILD_CHECK(sb.ok());
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0); /* before the senders fill the channel */
    SetEvent(sb.ready);
    CHILD_CHECK_EQ(WaitForSingleObject(sb.go, 30000), WAIT_OBJECT_0);
    kivtest::report_capture cap;
    uint32_t status, err;
    CHILD_CHECK(!srvtest::probe(GetCurrentProcessId(), &status, &err));
    auto limit = cap.of(9912);
    CHILD_CHECK_EQ(limit.size(), 1);
    CHILD_CHECK(limit[0].strings.size() == 3 && limit[0].strings[2] == "msgwait");
    /* A receiver on the same channel is not held back by the senders' limit. */
    std::thread([] {
        uint8_t b[16];
        kiv_emu_insrecv(KIV_CHAN_REQUEST, sizeof b, b, nullptr, nullptr, nullptr);
    }).detach();
    srvtest::area_view a;
    uint32_t c = a.w(HDR_REQUEST);
    for (int i = 0; i < 500 && a.w(c + srvtest::CH_NRECV) != 2; i++)
        Sleep(20);
    CHILD_CHECK_EQ(a.w(c + srvtest::CH_NRECV), 2);
    CHILD_CHECK_EQ(cap.of(9912).size(), 1);
    return 0;
}

/* Out-pointers: any of them may be null; the message arrives all the same. */
KIV_CHILD(out_pointers)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    kivtest::report_capture cap;
    kiv_garea_hdr *h = kiv_frame_proc->area;
    struct outs {
        bool pid, tid, len;
    } const cases[] = {{false, false, false}, {true, false, false}, {false, true, false},
                       {false, false, true},  {true, true, true}};
    for (const outs &o : cases) {
        kiv_req_process r = {};
        r.code = KIV_REQ_PROCESS;
        r.subcode = KIV_PROC_PROBE;
        r.pid = GetCurrentProcessId();
        CHILD_CHECK_EQ(kiv_emu_inssend(KIV_CHAN_REQUEST, h->srv_pid, h->srv_tid, sizeof r, &r), 0);
        uint32_t pid = 1, tid = 1, len = 1;
        CHILD_CHECK_EQ(kiv_emu_insrecv(KIV_CHAN_REPLY, sizeof r, &r, o.pid ? &pid : nullptr,
                                       o.tid ? &tid : nullptr, o.len ? &len : nullptr),
                       0);
        CHILD_CHECK_EQ(r.code, 81);
        CHILD_CHECK_EQ(r.status, 0);
        CHILD_CHECK_EQ(pid, o.pid ? h->srv_pid : 1);
        CHILD_CHECK_EQ(tid, o.tid ? h->srv_tid : 1);
        CHILD_CHECK_EQ(len, o.len ? sizeof r : 1);
    }
    /* A message longer than the channel's buffer is refused before it waits. */
    uint32_t bufsize = kiv_emu_chan->request_bufsize;
    std::vector<uint8_t> big(bufsize + 1);
    CHILD_CHECK_EQ(kiv_emu_inssend(KIV_CHAN_REQUEST, h->srv_pid, h->srv_tid, bufsize + 1, big.data()), -1);
    auto r = cap.of(9913);
    CHILD_CHECK_EQ(r.size(), 1);
    CHILD_CHECK(r[0].strings.size() == 8 && r[0].strings[4] == "kiv_emu_inssend" && r[0].strings[5] == "240" &&
                r[0].strings[6] == std::to_string(bufsize + 1));
    return 0;
}

/* A channel block with an interrupt event: setting it ends a waiting
 * receive and a waiting send with 1, and takes their entries off. */
KIV_CHILD(interrupted)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    kiv_procblk *pb = kiv_frame_proc;
    kiv_emu_insterm();
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CHILD_CHECK_EQ(kiv_emu_insinit(pb->area, &pb->start_stamp, ev), 0);
    kiv_chan *rep = kiv_emu_chan->reply, *req = kiv_emu_chan->request;
    std::atomic<int> rrc{9}, src{9};
    std::thread r([&] {
        uint8_t b[16];
        rrc = kiv_emu_insrecv(KIV_CHAN_REPLY, sizeof b, b, nullptr, nullptr, nullptr);
    });
    std::thread s([&] {
        uint8_t b[16] = {};
        src = kiv_emu_inssend(KIV_CHAN_REQUEST, pb->area->srv_pid, pb->area->srv_tid + 4, sizeof b, b);
    });
    for (int i = 0; i < 500 && (rep->nrecv != 1 || req->nsend != 1); i++)
        Sleep(20);
    CHILD_CHECK_EQ(rep->nrecv, 1);
    CHILD_CHECK_EQ(req->nsend, 1);
    CHILD_CHECK_EQ(kiv_emu_chan->flags & KIV_CB_INTERRUPTED, 0);
    SetEvent(ev);
    r.join();
    s.join();
    CHILD_CHECK_EQ(rrc.load(), 1);
    CHILD_CHECK_EQ(src.load(), 1);
    CHILD_CHECK_EQ(kiv_emu_chan->flags & KIV_CB_INTERRUPTED, KIV_CB_INTERRUPTED);
    CHILD_CHECK_EQ(rep->nrecv, 0);
    CHILD_CHECK_EQ(req->nsend, 0);
    CHILD_CHECK_EQ(rep->state & KIV_CHAN_BUSY, 0);
    return 0;
}

/* The block of a thread of this process waiting in the given kind. */
kiv_thrblk *waiting_block(uint32_t kind)
{
    kiv_thrblk *found = nullptr;
    for (int i = 0; i < 500 && !found; i++) {
        EnterCriticalSection(&kiv_frame_thr->lock);
        for (kiv_thrblk *b = kiv_frame_thr->head; b; b = b->next)
            if (b->wait_kind == kind)
                found = b;
        LeaveCriticalSection(&kiv_frame_thr->lock);
        if (!found)
            Sleep(20);
    }
    return found;
}

DWORD WINAPI receive_nothing(LPVOID)
{
    uint8_t b[16];
    return (DWORD)kiv_emu_insrecv(KIV_CHAN_REPLY, sizeof b, b, nullptr, nullptr, nullptr);
}

/* The clean-up of a vanishing thread takes its listed entry off (once). */
KIV_CHILD(thread_exit)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    kiv_chan *rep = kiv_emu_chan->reply;
    HANDLE t = CreateThread(nullptr, 0, receive_nothing, nullptr, 0, nullptr);
    kiv_thrblk *b = waiting_block(KIV_WAIT_CHANRECV);
    CHILD_CHECK(b != nullptr);
    CHILD_CHECK(b->channel == rep && b->selector == KIV_CHAN_REPLY && b->waiter_index != 0);
    CHILD_CHECK_EQ(rep->nrecv, 1);
    uint32_t free_last = rep->free_last;
    kiv_emu_insthrexit(b);
    CHILD_CHECK_EQ(rep->nrecv, 0);
    CHILD_CHECK_EQ(rep->recv_first, 0);
    CHILD_CHECK_EQ(rep->free_last, b->waiter_index);
    CHILD_CHECK(free_last != rep->free_last);
    kiv_emu_insthrexit(b); /* no longer listed: nothing changes */
    CHILD_CHECK_EQ(rep->nrecv, 0);
    CHILD_CHECK_EQ(rep->free_last, b->waiter_index);
    TerminateThread(t, 0);
    CloseHandle(t);
    return 0;
}

/* A thread woken to take its reply vanishes before it copies it out: the
 * clean-up frees the busy channel, and the next exchange goes through. */
DWORD vanish_tid;
std::atomic<int> vanish_waits{0};
DWORD WINAPI wait_then_vanish(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
    DWORD r = WaitForMultipleObjects(n, h, all, ms);
    if (GetCurrentThreadId() == vanish_tid && r == WAIT_OBJECT_0 && ++vanish_waits == 2)
        Sleep(INFINITE); /* woken as receiver: gone from here on */
    return r;
}

DWORD WINAPI probe_and_vanish(LPVOID)
{
    vanish_tid = GetCurrentThreadId();
    uint32_t s, e;
    srvtest::probe(GetCurrentProcessId(), &s, &e);
    return 0;
}

KIV_CHILD(woken_vanishes)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    kiv_chan *rep = kiv_emu_chan->reply;
    kiv_sys.WaitForMultipleObjects = wait_then_vanish;
    HANDLE t = CreateThread(nullptr, 0, probe_and_vanish, nullptr, 0, nullptr);
    kiv_thrblk *b = waiting_block(KIV_WAIT_CHANRECV);
    CHILD_CHECK(b != nullptr);
    for (int i = 0; i < 500 && !(rep->state & KIV_CHAN_BUSY); i++)
        Sleep(20);
    CHILD_CHECK_EQ(rep->state & KIV_CHAN_BUSY, KIV_CHAN_BUSY);
    kiv_emu_insthrexit(b);
    CHILD_CHECK_EQ(rep->state & KIV_CHAN_BUSY, 0);
    CHILD_CHECK_EQ(rep->msg_length, 0);
    CHILD_CHECK_EQ(rep->nrecv, 0);
    uint32_t status, err;
    CHILD_CHECK(srvtest::probe(GetCurrentProcessId(), &status, &err));
    CHILD_CHECK_EQ(status, 0);
    TerminateThread(t, 0);
    CloseHandle(t);
    return 0;
}

/* ---- tests ---------------------------------------------------------------- */

class Channel : public ::testing::Test {
protected:
    void SetUp() override
    {
        sb_ = std::make_unique<shared_board>(me(), true);
        ASSERT_TRUE(sb_->ok());
        std::memset((void *)sb_->b, 0, sizeof *sb_->b);
    }
    void TearDown() override
    {
        if (srv.running()) {
            EXPECT_TRUE(chantest::at_rest(HDR_REQUEST));
            EXPECT_TRUE(chantest::at_rest(HDR_REPLY));
            EXPECT_EQ(srv.stop(), 0u) << srv.log();
        }
    }
    void start(std::vector<std::string> args = {}) { ASSERT_TRUE(srv.start(args)) << srv.log(); }
    kivtest::child echo(int n, bool gated, bool small = false)
    {
        auto c = kivtest::start_child("echo", {me(), std::to_string(n), gated ? "1" : "0", small ? "1" : "0"});
        EXPECT_EQ(WaitForSingleObject(sb_->ready, 20000), (DWORD)WAIT_OBJECT_0);
        return c;
    }
    chantest::board *b() { return sb_->b; }
    HANDLE sb_ready() { return sb_->ready; }
    void go() { SetEvent(sb_->go); }
    kivtest::server srv;

private:
    std::unique_ptr<shared_board> sb_;
};

TEST_F(Channel, ManyThreadsOfSeveralProcessesEachGetTheirOwnReplies)
{
    start();
    const int threads = 4, rounds = 25;
    auto e = echo(2 * threads * rounds, false);
    auto c1 = kivtest::start_child("client", {me(), std::to_string(threads), std::to_string(rounds)});
    auto c2 = kivtest::start_child("client", {me(), std::to_string(threads), std::to_string(rounds)});
    auto r1 = c1.wait(120000), r2 = c2.wait(120000);
    EXPECT_EQ(r1.exit_code, 0u) << r1.output;
    EXPECT_EQ(r2.exit_code, 0u) << r2.output;
    auto re = e.wait(20000);
    EXPECT_EQ(re.exit_code, 0u) << re.output;
    EXPECT_EQ(b()->received, 2 * threads * rounds);
}

TEST_F(Channel, SenderBeforeItsReceiverWaitsUntilTheReceiverPairsIt)
{
    start();
    auto e = echo(1, true);
    auto c = kivtest::start_child("one_request", {me(), "0"});
    ASSERT_TRUE(chantest::wait_waiting(HDR_REQUEST, true, 1)) << "the sender is listed and waits";
    Sleep(300);
    EXPECT_EQ(chantest::read_chan(HDR_REQUEST).nsend, 1u) << "nobody received it yet";
    EXPECT_EQ(b()->received, 0);
    go(); /* now the receiver lists itself and its matching step wakes the sender */
    auto rc = c.wait(20000);
    EXPECT_EQ(rc.exit_code, 0u) << rc.output;
    EXPECT_EQ(e.wait(20000).exit_code, 0u);
    EXPECT_EQ(b()->order[0], (LONG)c.pid());
}

TEST_F(Channel, TwoSendersToOneReceiverAreServedInTheirOrder)
{
    start();
    auto e = echo(2, true);
    auto c1 = kivtest::start_child("one_request", {me(), "0"});
    ASSERT_TRUE(chantest::wait_waiting(HDR_REQUEST, true, 1));
    auto c2 = kivtest::start_child("one_request", {me(), "0"});
    ASSERT_TRUE(chantest::wait_waiting(HDR_REQUEST, true, 2));
    DWORD p1 = c1.pid(), p2 = c2.pid();
    go();
    for (int i = 0; i < 500 && b()->received < 1; i++)
        Sleep(20);
    Sleep(200);
    EXPECT_EQ(b()->received, 1) << "the second waits for the receiver's next receive";
    EXPECT_EQ(chantest::read_chan(HDR_REQUEST).nsend, 1u);
    go();
    EXPECT_EQ(c1.wait(20000).exit_code, 0u);
    EXPECT_EQ(c2.wait(20000).exit_code, 0u);
    EXPECT_EQ(e.wait(20000).exit_code, 0u);
    EXPECT_EQ(b()->order[0], (LONG)p1);
    EXPECT_EQ(b()->order[1], (LONG)p2);
}

TEST_F(Channel, ReceiverDoesNotPairWithASenderToAnotherReceiver)
{
    start();
    auto e = echo(1, false);
    auto stray = kivtest::start_child("stray_sender", {me(), "4"});
    ASSERT_TRUE(chantest::wait_waiting(HDR_REQUEST, true, 1));
    Sleep(500);
    EXPECT_EQ(b()->received, 0) << "no pairing: both wait";
    EXPECT_EQ(chantest::read_chan(HDR_REQUEST).nsend, 1u);
    EXPECT_EQ(chantest::read_chan(HDR_REQUEST).nrecv, 2u) << "the server and the echo role";
    stray.kill(); /* the server takes its entry off */
    ASSERT_TRUE(chantest::wait_waiting(HDR_REQUEST, true, 0)) << srv.log();
    auto c = kivtest::run_child("one_request", {me(), "0"});
    EXPECT_EQ(c.exit_code, 0u) << c.output;
    EXPECT_EQ(e.wait(20000).exit_code, 0u);
}

TEST_F(Channel, MessageLongerThanTheReceivingBufferIsRefusedAndTheChannelGoesOn)
{
    start();
    auto e = echo(1, false, true);
    auto c = kivtest::run_child("one_request", {me(), "1"});
    EXPECT_EQ(c.exit_code, 0u) << c.output;
    auto re = e.wait(20000);
    EXPECT_EQ(re.exit_code, 0u) << re.output;
    EXPECT_EQ(b()->refused, 1);
    EXPECT_NE(re.output.find("report 9913 " + std::to_string(e.pid())), std::string::npos) << re.output;
    EXPECT_NE(re.output.find("kiv_emu_insrecv 430 100 "), std::string::npos) << re.output;
}

TEST_F(Channel, SendersAtTheMsgwaitLimitMakeTheNextSendFailWith9912)
{
    start({"--set", "msgwait=2"});
    auto l = kivtest::start_child("limited_sender", {me()});
    ASSERT_EQ(WaitForSingleObject(sb_ready(), 20000), (DWORD)WAIT_OBJECT_0);
    auto s1 = kivtest::start_child("stuck_sender", {me()});
    ASSERT_TRUE(chantest::wait_waiting(HDR_REQUEST, true, 1));
    auto s2 = kivtest::start_child("stuck_sender", {me()});
    ASSERT_TRUE(chantest::wait_waiting(HDR_REQUEST, true, 2));
    Sleep(200);
    ASSERT_EQ(chantest::read_chan(HDR_REQUEST).nsend, 2u) << "both wait for ever";
    go();
    auto r = l.wait(20000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    s1.kill();
    s2.kill();
    ASSERT_TRUE(chantest::wait_waiting(HDR_REQUEST, true, 0)) << "the server takes their entries off";
    auto ok = kivtest::run_child("out_pointers", {me()});
    EXPECT_EQ(ok.exit_code, 0u) << "the channel serves again once they are gone: " << ok.output;
}

/* Children that check everything themselves, each against a server of its
 * own: out_pointers, interrupted, thread_exit, woken_vanishes (see above). */
class ChannelChild : public Channel, public ::testing::WithParamInterface<const char *> {};

TEST_P(ChannelChild, ChecksPass)
{
    start();
    auto r = kivtest::run_child(GetParam(), {me()});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

INSTANTIATE_TEST_SUITE_P(Case, ChannelChild,
                         ::testing::Values("out_pointers", "interrupted", "thread_exit", "woken_vanishes"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

} // namespace
