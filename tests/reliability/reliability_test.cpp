/*
 * Reliability: nothing stays stuck after a client is killed or the server
 * vanishes.
 *
 * Every case runs against its own real emulation server with small queues;
 * this process attaches to it and child roles of this program attach to the
 * same server. A child is killed with TerminateProcess while one of its
 * threads waits in msgrcv or msgsnd, at the two moments that matter: still
 * waiting, or already handed a message (or space) it will never take. The
 * server must then hand that on to the other waiters, and kivemuctl check
 * must find the queue consistent again. Last, the server itself is killed
 * while a thread of this process waits for its reply.
 *
 * Queue lists are read straight from the queue's header mapping: the cases
 * only poll them to know when a child is listed or has been reaped.
 */
#include <windows.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "base/shared.h"
#include "base/syscall.h"
#include "frame/threads.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "queueprobe.h"
#include "server_fixture.h"
#include "threadprobe.h"

namespace {

constexpr DWORD kBound = 20000; /* every wait of these cases */
constexpr uint32_t kHeaders = 8;

/* ---- figures, printed last -------------------------------------------------- */

int g_kills, g_checked, g_lost;

struct figures : testing::Environment {
    void TearDown() override
    {
        std::printf("reliability: kills survived: %d\n", g_kills);
        std::printf("reliability: messages checked: %d\n", g_checked);
        std::printf("reliability: messages lost: %d\n", g_lost);
        std::fflush(stdout);
    }
};
const auto *g_figures = testing::AddGlobalTestEnvironment(new figures);

/* ---- the queue as its header shows it ------------------------------------ */

using queue_state = kivtest::queue_lists;
inline queue_state read_queue(int id) { return kivtest::read_queue_lists(id); }

bool holds(const std::vector<uint32_t> &v, uint32_t pid)
{
    for (uint32_t p : v)
        if (p == pid)
            return true;
    return false;
}

/* Polls (bounded) until cond(state) holds; the last state read goes to *last. */
template <class F>
bool wait_queue(int id, F cond, queue_state *last = nullptr)
{
    queue_state s;
    for (DWORD t = 0; t < kBound; t += 20) {
        s = read_queue(id);
        if (s.ok && cond(s))
            break;
        Sleep(20);
    }
    if (last)
        *last = s;
    return s.ok && cond(s);
}

std::string pids(const std::vector<uint32_t> &v)
{
    std::string r;
    for (uint32_t p : v)
        r += std::to_string(p) + " ";
    return r.empty() ? "none" : r;
}

/* ---- child roles ----------------------------------------------------------- */

/* The thread whose queue wait never comes back, so that the child is killed
 * holding whatever the queue prepared for it. */
DWORD g_stuck_tid;
DWORD WINAPI never_return(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
    if (ms == INFINITE && GetCurrentThreadId() == g_stuck_tid)
        Sleep(INFINITE);
    return WaitForMultipleObjects(n, h, all, ms);
}

/* argv: queue id, "stuck" or "wait", then for a sender its text size. */
void stick_if_asked(char **argv)
{
    if (std::strcmp(argv[1], "stuck") == 0) {
        g_stuck_tid = GetCurrentThreadId();
        kiv_sys.WaitForMultipleObjects = never_return;
    }
}

KIV_CHILD(receiver)
{
    if (argc < 2 || kiv_emu_libinit() != 0)
        return 2;
    stick_if_asked(argv);
    uint8_t b[4 + 64] = {};
    int err = 0;
    int rc = kiv_emu_msgrcv(&err, std::atoi(argv[0]), b, 64, 0, 0);
    int32_t type;
    std::memcpy(&type, b, 4);
    std::printf("RESULT rc=%d err=%d type=%d text=%.*s\n", rc, err, (int)type, rc > 0 ? rc : 0, b + 4);
    kiv_emu_libterm();
    return rc >= 0 ? 0 : 1;
}

KIV_CHILD(sender)
{
    if (argc < 3 || kiv_emu_libinit() != 0)
        return 2;
    stick_if_asked(argv);
    uint8_t b[4 + 64] = {9};
    int err = 0;
    int rc = kiv_emu_msgsnd(&err, std::atoi(argv[0]), b, std::atoi(argv[2]), 0);
    std::printf("RESULT rc=%d err=%d\n", rc, err);
    kiv_emu_libterm();
    return rc == 0 ? 0 : 1;
}

/* ---- the cases ----------------------------------------------------------- */

class Reliability : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(srv.start({"--set", "msgseg=10", "--set", "msgssz=16", "--set", "msgmax=144", "--set",
                               "msgtql=" + std::to_string(kHeaders), "--set", "msgemuwt=8", "--set",
                               "msgemuext=16", "--set", "msgmni=128", "--set", "mutexmax=512"}))
            << "the server did not start:\n"
            << srv.log();
        ASSERT_EQ(kiv_emu_libinit(), 0);
        attached = true;
        int err = 0;
        id = kiv_emu_msgget(&err, 0, KIV_IPC_CREAT);
        ASSERT_GT(id, 0) << "msgget rc " << id << " err " << err;
    }
    void TearDown() override
    {
        if (attached)
            kiv_emu_libterm();
    }

    int send(int32_t type, const std::string &text, int flag = 0, int *err_out = nullptr)
    {
        std::vector<uint8_t> b(4 + text.size() + 1);
        std::memcpy(b.data(), &type, 4);
        std::memcpy(b.data() + 4, text.data(), text.size());
        int err = 0;
        int rc = kiv_emu_msgsnd(&err, id, b.data(), (int)text.size(), flag);
        if (err_out)
            *err_out = err;
        return rc;
    }

    /* A child listed on the queue's receiver or sender list. */
    kivtest::child listed(const std::string &role, const std::vector<std::string> &args, bool receiver)
    {
        kivtest::child c = kivtest::start_child(role, args);
        EXPECT_TRUE(c.started());
        queue_state s;
        bool ok = wait_queue(id, [&](const queue_state &q) { return holds(receiver ? q.receivers : q.senders, c.pid()); },
                             &s);
        EXPECT_TRUE(ok) << role << " " << c.pid() << " never listed; receivers " << pids(s.receivers)
                        << "senders " << pids(s.senders);
        return c;
    }

    /* Kills a listed child and waits (bounded) until the server has taken
     * its entry off and no message is claimed for it any more. */
    void kill_and_reap(kivtest::child &c)
    {
        DWORD pid = c.pid();
        c.kill();
        g_kills++;
        queue_state s;
        EXPECT_TRUE(wait_queue(
            id,
            [&](const queue_state &q) { return !holds(q.receivers, pid) && !holds(q.senders, pid) && !holds(q.claims, pid); },
            &s))
            << "process " << pid << " still on the queue after it was killed: receivers " << pids(s.receivers)
            << "senders " << pids(s.senders) << "claims " << pids(s.claims) << "\nserver log:\n"
            << srv.log();
    }

    /* A receiver is killed while it waits (claimed_first false) or once a
     * message was claimed for it; the next receiver must get the message,
     * and kivemuctl check must find the queue clean. */
    void next_receiver_after_a_kill(bool claimed_first)
    {
        kivtest::child b = listed("receiver", {std::to_string(id), claimed_first ? "stuck" : "wait"}, true);
        if (claimed_first) {
            ASSERT_EQ(send(7, "first"), 0);
            queue_state s;
            ASSERT_TRUE(wait_queue(id, [&](const queue_state &q) { return holds(q.claims, b.pid()); }, &s))
                << "the message was not claimed for the waiting receiver; claims " << pids(s.claims);
        }
        kill_and_reap(b);
        kivtest::child c = kivtest::start_child("receiver", {std::to_string(id), "wait"});
        ASSERT_TRUE(c.started());
        if (!claimed_first) {
            ASSERT_TRUE(wait_queue(id, [&](const queue_state &q) { return holds(q.receivers, c.pid()); }));
            ASSERT_EQ(send(7, "first"), 0);
        }
        kivtest::child_result r = c.wait(kBound);
        EXPECT_FALSE(r.timed_out) << "the next receiver never got the message:\n"
                                  << r.output << "\nserver log:\n"
                                  << srv.log();
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        bool got = r.output.find("rc=5 err=0 type=7 text=first") != std::string::npos;
        EXPECT_TRUE(got) << r.output;
        (got ? g_checked : g_lost)++;
        kivtest::expect_check_clean("", true);
    }

    kivtest::server srv;
    bool attached = false;
    int id = 0;
};

/* The next receiver gets a message after a killed one, whether the kill
 * came while it still waited or after the message had been claimed for it. */
TEST_F(Reliability, AMessageGoesToTheNextReceiverAfterAReceiverIsKilled)
{
    for (bool claimed_first : {false, true}) {
        SCOPED_TRACE(claimed_first ? "stuck" : "wait");
        next_receiver_after_a_kill(claimed_first);
    }
}

/* The server walks the queues only when it sees a client end, not on every
 * tick: among many queues, a killed receiver's wait and claim on the last
 * of them are still reaped and its message reaches the next receiver. */
TEST_F(Reliability, AKilledReceiverIsReapedAmongManyQueues)
{
    std::vector<int> others;
    for (int i = 0; i < 100; i++) {
        int err = 0;
        int q = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
        ASSERT_GE(q, 0) << "msgget " << i << " rc " << q << " err " << err;
        others.push_back(q);
    }
    id = others.back();
    for (bool claimed_first : {false, true}) {
        SCOPED_TRACE(claimed_first ? "stuck" : "wait");
        next_receiver_after_a_kill(claimed_first);
    }
    for (int q : others) {
        int err = 0;
        EXPECT_EQ(kiv_emu_msgctl(&err, q, KIV_IPC_RMID, nullptr), 0) << "queue " << q << " err " << err;
    }
}

/* Space reserved for a killed sender goes back: the queue takes a message
 * of the same size again, and a sender still waiting is served. */
TEST_F(Reliability, SpaceReservedForAKilledSenderIsGivenBack)
{
    for (uint32_t i = 0; i < kHeaders; i++)
        ASSERT_EQ(send(1, "x", KIV_IPC_NOWAIT), 0) << "message " << i;
    kivtest::child d = listed("sender", {std::to_string(id), "stuck", "1"}, false);
    kivtest::child e = listed("sender", {std::to_string(id), "wait", "1"}, false);

    /* One header freed: reserved for the first sender, which never stores. */
    uint8_t b[4 + 16];
    int err = 0;
    ASSERT_EQ(kiv_emu_msgrcv(&err, id, b, 16, 0, KIV_IPC_NOWAIT), 1) << "err " << err;
    queue_state s = read_queue(id);
    ASSERT_EQ(s.msg_resv, 1u);

    kill_and_reap(d);
    kivtest::child_result r = e.wait(kBound);
    EXPECT_FALSE(r.timed_out) << "the waiting sender was never given the space:\n"
                              << r.output << "\nserver log:\n"
                              << srv.log();
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    s = read_queue(id);
    EXPECT_EQ(s.msg_resv, 0u);
    EXPECT_EQ(s.seg_resv, 0u);
    EXPECT_EQ(s.claims.size(), kHeaders);
    /* Every message stored before the kill is still there. */
    g_checked += (int)std::min<size_t>(s.claims.size(), kHeaders);
    g_lost += (int)(kHeaders - std::min<size_t>(s.claims.size(), kHeaders));

    /* Nothing is held back any more: one free header, one message. */
    ASSERT_EQ(kiv_emu_msgrcv(&err, id, b, 16, 0, KIV_IPC_NOWAIT), 1) << "err " << err;
    EXPECT_EQ(send(1, "y", KIV_IPC_NOWAIT, &err), 0) << "err " << err;
    EXPECT_EQ(send(1, "z", KIV_IPC_NOWAIT, &err), -1);
    EXPECT_EQ(err, KIV_EAGAIN);
    kivtest::expect_check_clean("", true);
}

/* ---- the server vanishes ------------------------------------------------- */

struct call_result {
    int rc = 0, err = 0;
};

DWORD WINAPI create_queue(LPVOID p)
{
    auto *r = static_cast<call_result *>(p);
    r->rc = kiv_emu_msgget(&r->err, 0, KIV_IPC_CREAT);
    return 0;
}

/* A request whose reply never comes because the server was killed fails
 * with errno 22 and message 9903 instead of waiting for ever. */
TEST_F(Reliability, AWaitForAReplyEndsWhenTheServerIsKilled)
{
    kivtest::report_capture cap;
    /* The server's receiving thread, listed for the next request, is stopped:
     * it takes the request but never writes the reply. */
    bool listed = false;
    for (DWORD ms = 0; ms < kBound && !listed; ms += 20) {
        listed = kiv_emu_chan->request->nrecv >= 1;
        if (!listed)
            Sleep(20);
    }
    ASSERT_TRUE(listed) << "the server's receiving thread never listed itself";
    /* The identity is read again from the area on each try: under load the
     * first read can come before the server has written its receiving
     * thread's id for good. */
    HANDLE recv = nullptr;
    DWORD open_err = 0, tid = 0;
    for (DWORD ms = 0; ms < kBound && !recv; ms += 20) {
        kivtest::server_identity id;
        tid = kivtest::read_identity(&id) ? id.tid : srv.identity().tid;
        recv = OpenThread(THREAD_SUSPEND_RESUME, FALSE, tid);
        if (!recv) {
            open_err = GetLastError();
            Sleep(20);
        }
    }
    ASSERT_NE(recv, nullptr) << "OpenThread of thread " << tid << " err " << open_err;
    ASSERT_NE(SuspendThread(recv), (DWORD)-1) << "err " << GetLastError();
    CloseHandle(recv);

    call_result r;
    HANDLE t = CreateThread(nullptr, 0, create_queue, &r, 0, nullptr);
    ASSERT_NE(t, nullptr);
    bool waiting = false;
    for (DWORD ms = 0; ms < kBound && !waiting; ms += 20) {
        waiting = kivtest::waits_for_reply();
        if (!waiting)
            Sleep(20);
    }
    ASSERT_TRUE(waiting) << "the request never came to wait for its reply";

    srv.kill();
    bool ended = WaitForSingleObject(t, kBound) == WAIT_OBJECT_0;
    if (!ended)
        TerminateThread(t, 1);
    CloseHandle(t);
    ASSERT_TRUE(ended) << "the wait for the reply outlived the server";
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, KIV_EINVAL);
    EXPECT_FALSE(cap.of(KIV_MSG_NOSERVER).empty()) << "no message 9903";
}

} // namespace
