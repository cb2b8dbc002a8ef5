/*
 * What a process keeps open between queue calls: a queue's mappings, a
 * thread's wake event, the handles of other threads' wake events. Each is
 * checked against what must still hold without it: a queue removed while
 * another process keeps it fails there at the next call and its mappings
 * vanish once no process uses them (after that call, after a sweep, after
 * the periodic sweep, at detach, at process end); an identifier made anew
 * names the new queue; a thread's kept event goes with the thread, and a
 * late wake left in it is not taken for the next wait; a waker never hands
 * a message to a receiver whose process ended some time before, checks a
 * process seen running a moment ago no further, and a message handed to a
 * receiver that ended within that moment still reaches the next receiver,
 * once; and many threads on many queues at once keep one mutex-table entry
 * per queue.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/caltable.h"
#include "base/syscall.h"
#include "lock/lock.h"
#include "msg/internal.h"
#include "msg/msg.h"
#include "msgtest.h"

namespace {

using msgtest::at_gate;
using msgtest::look;
using msgtest::open_gate;
using msgtest::outcome;
using msgtest::receive;
using msgtest::send_text;

bool named(unsigned type, unsigned sub, uint32_t a, uint32_t b)
{
    HANDLE h = type == 5 ? OpenEventA(SYNCHRONIZE, FALSE, kivtest::objname(type, sub, a, b, 0, 0).c_str())
                         : OpenFileMappingA(FILE_MAP_READ, FALSE, kivtest::objname(type, sub, a, b, 0, 0).c_str());
    if (h)
        CloseHandle(h);
    return h != nullptr;
}
/* Whether some process still holds the header or the data mapping of id. */
bool mapped(int id) { return named(3, 0, (uint32_t)id, 0) || named(3, 1, (uint32_t)id, 0); }
bool wake_event_exists(DWORD pid, DWORD tid) { return named(5, 4, pid, tid); }

/* A gate of a child, from its side. */
HANDLE child_gate(const std::string &tag, const std::string &gate, bool at)
{
    return CreateEventA(nullptr, at, FALSE, (msgtest::gate_name_of(tag, gate) + (at ? "-at" : "-open")).c_str());
}
/* The open event is held before the arrival is announced: the parent opens
 * the gate by setting the event and closing its handle at once, and an
 * event that no process holds at that moment is gone, and the setting with
 * it, so a child that made it only afterwards would wait on a fresh one. */
bool child_pass(const std::string &tag, const std::string &gate)
{
    HANDLE open = child_gate(tag, gate, false), at = child_gate(tag, gate, true);
    bool passed = open && at && SetEvent(at) && WaitForSingleObject(open, 60000) == WAIT_OBJECT_0;
    if (at)
        CloseHandle(at);
    if (open)
        CloseHandle(open);
    return passed;
}

/* Takes the queue sweep off the periodic call thread, once the thread runs
 * (its first pass comes at once), so that only the sweeps a case runs
 * itself take place. */
void own_sweeps_only()
{
    kiv_emu_calthrwait();
    kiv_emu_caldel(kiv_msg_sweep);
}

class MsgCache : public msgtest::OneQueue {
protected:
    void SetUp() override
    {
        msgtest::OneQueue::SetUp();
        if (own_sweeps)
            own_sweeps_only();
    }
    void remove_here()
    {
        int err = 0;
        ASSERT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0) << "errno " << err;
        removed = id;
        id = 0;
    }
    int removed = 0;
    bool own_sweeps = true;
};

/* id, mode (call: the next call meets the removal; sweep: a sweep runs
 * first; wait: nothing, the periodic sweep must do it). Keeps the queue,
 * passes gate "kept", then as the mode says passes "done" and sends once
 * more; prints that send's outcome. */
KIV_CHILD(keeper)
{
    auto a = msgtest::args_of(argc, argv);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    if (a["mode"] != "wait")
        own_sweeps_only();
    int id = std::atoi(a["id"].c_str());
    CHILD_CHECK_EQ(msgtest::send_text(id, 1, "kept"), 0);
    CHILD_CHECK(msgtest::receive(id, 0).text == "kept");
    CHILD_CHECK(child_pass(a["tag"], "kept"));
    int err = 0, rc = 0;
    if (a["mode"] == "call")
        rc = msgtest::send_text(id, 1, "late", 0, &err);
    else if (a["mode"] == "sweep")
        kiv_msg_sweep();
    CHILD_CHECK(child_pass(a["tag"], "done"));
    if (a["mode"] != "call")
        rc = msgtest::send_text(id, 1, "late", 0, &err);
    std::printf("RESULT rc=%d err=%d type=0 sigs=0 text=\n", rc, err);
    kiv_emu_libterm();
    return 0;
}

TEST_F(MsgCache, QueueRemovedWhileKeptElsewhereFailsThereAndItsMappingsGo)
{
    /* Three rounds: each gate the parent opens the moment the child arrives
     * is a fresh chance for a lost opening or a detach that hangs. */
    for (int round = 0; round < 3; round++) {
        for (const char *mode : {"call", "sweep"}) {
            std::string how = std::string(mode) + ", round " + std::to_string(round);
            if (id == 0)
                id = msgtest::new_queue();
            auto c = msgtest::start("keeper", {{"id", sid()}, {"mode", mode}});
            ASSERT_TRUE(at_gate("kept")) << how;
            remove_here();
            EXPECT_TRUE(mapped(removed)) << how << ": the keeper holds the removed queue";
            open_gate("kept");
            ASSERT_TRUE(at_gate("done")) << how;
            EXPECT_FALSE(mapped(removed)) << how << ": the keeper still holds the removed queue";
            open_gate("done");
            auto o = finish(c, how.c_str());
            EXPECT_EQ(o.rc, -1) << how;
            EXPECT_EQ(o.err, KIV_EINVAL) << how;
        }
    }
}

class MsgCacheSwept : public MsgCache {
protected:
    MsgCacheSwept() { own_sweeps = false; }
    msgtest::settings server_settings() override
    {
        auto s = msgtest::small_queue();
        s.push_back({"period", 1});
        return s;
    }
};

TEST_F(MsgCacheSwept, PeriodicSweepLetsGoOfARemovedQueue)
{
    auto c = msgtest::start("keeper", {{"id", sid()}, {"mode", "wait"}});
    ASSERT_TRUE(at_gate("kept"));
    remove_here();
    bool gone = false;
    for (int i = 0; i < 400 && !gone; i++) {
        gone = !mapped(removed);
        if (!gone)
            Sleep(50);
    }
    EXPECT_TRUE(gone) << "the keeper's periodic sweep did not let go within 20 s";
    open_gate("kept");
    ASSERT_TRUE(at_gate("done"));
    open_gate("done");
    auto o = finish(c, "keeper");
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, KIV_EINVAL);
}

/* id. */
KIV_CHILD(remover)
{
    auto a = msgtest::args_of(argc, argv);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int err = 0;
    CHILD_CHECK_EQ(kiv_emu_msgctl(&err, std::atoi(a["id"].c_str()), KIV_IPC_RMID, nullptr), 0);
    kiv_emu_libterm();
    return 0;
}

TEST_F(MsgCache, IdentifierMadeAnewNamesTheNewQueue)
{
    for (bool by_sweep : {false, true}) {
        const char *how = by_sweep ? "let go by a sweep" : "let go by the next call";
        if (id == 0)
            id = msgtest::new_queue();
        ASSERT_EQ(send_text(id, 1, "old"), 0) << how;
        ASSERT_EQ(send_text(id, 1, "old too"), 0) << how;
        ASSERT_EQ(receive(id, 0).text, "old") << how;
        auto r = kivtest::run_child("remover", {"tag=" + msgtest::tag(), "id=" + sid()}, 30000);
        ASSERT_EQ(r.exit_code, 0u) << how << ": " << r.output;
        ASSERT_TRUE(mapped(id)) << how << ": this process keeps the removed queue";
        if (by_sweep) {
            kiv_msg_sweep();
        } else {
            int err = 0;
            EXPECT_EQ(receive(id, 0, 64, KIV_IPC_NOWAIT).err, KIV_EINVAL) << how;
            EXPECT_EQ(send_text(id, 1, "into the old", 0, &err), -1) << how;
            EXPECT_EQ(err, KIV_EINVAL) << how;
        }
        EXPECT_FALSE(mapped(id)) << how;

        /* The next identifier issued is this one again. */
        int old = id;
        kiv_msgctx *mc = kiv_msg_context;
        ASSERT_EQ(kiv_emu_mtxlock(&mc->table->lock), 0);
        mc->keys->last_id = (uint32_t)old - 1;
        ASSERT_EQ(kiv_emu_mtxunlock(&mc->table->lock), 0);
        id = msgtest::new_queue();
        ASSERT_EQ(id, old) << how;

        ASSERT_EQ(send_text(id, 7, "new"), 0) << how;
        auto v = look(id);
        EXPECT_EQ(v.problem, "") << how;
        ASSERT_EQ(v.messages.size(), 1u) << how << ": the old queue's message is not in the new one";
        EXPECT_EQ(v.messages[0].type, 7) << how;
        auto got = receive(id, 0, 64, KIV_IPC_NOWAIT);
        EXPECT_EQ(got.text, "new") << how;
        EXPECT_EQ(got.type, 7) << how;
        remove_here();
    }
}

/* id, gate. Keeps the queue, then passes the gate once detached (so the
 * parent looks while the process still runs), or ends at the gate without
 * detaching (mode=end). */
KIV_CHILD(detacher)
{
    auto a = msgtest::args_of(argc, argv);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int id = std::atoi(a["id"].c_str());
    CHILD_CHECK_EQ(msgtest::send_text(id, 1, "kept"), 0);
    CHILD_CHECK(msgtest::receive(id, 0).text == "kept");
    if (a["mode"] == "end") {
        std::printf("RESULT rc=0 err=0 type=0 sigs=0 text=\n");
        std::fflush(stdout);
        ExitProcess(0);
    }
    kiv_emu_libterm();
    CHILD_CHECK(child_pass(a["tag"], "detached"));
    std::printf("RESULT rc=0 err=0 type=0 sigs=0 text=\n");
    return 0;
}

TEST_F(MsgCache, DetachAndProcessEndLetGoOfKeptQueues)
{
    for (bool detach : {true, false}) {
        const char *how = detach ? "detached" : "ended without detaching";
        if (id == 0)
            id = msgtest::new_queue();
        auto c = msgtest::start("detacher", {{"id", sid()}, {"mode", detach ? "stay" : "end"}});
        if (detach) {
            ASSERT_TRUE(at_gate("detached")) << how;
        } else {
            auto r = c.wait(30000);
            ASSERT_EQ(r.exit_code, 0u) << how << ": " << r.output;
        }
        remove_here();
        EXPECT_FALSE(mapped(removed)) << how;
        if (detach) {
            open_gate("detached");
            finish(c, how);
        }
    }
}

/* ---- wake events ------------------------------------------------------------- */

struct waiting_thread {
    int id;
    HANDLE received, leave;
    DWORD tid;
    msgtest::received got;
};

DWORD WINAPI receive_then_leave(LPVOID p)
{
    auto *w = static_cast<waiting_thread *>(p);
    w->tid = GetCurrentThreadId();
    w->got = msgtest::receive(w->id, 0);
    SetEvent(w->received);
    WaitForSingleObject(w->leave, 30000);
    kiv_emu_thrdetach(); /* what the thread-detach notice runs */
    return 0;
}

TEST_F(MsgCache, ThreadTakesItsKeptWakeEventWithIt)
{
    waiting_thread w = {id, CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
                        0, {}};
    HANDLE t = CreateThread(nullptr, 0, receive_then_leave, &w, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(msgtest::wait_listed(id, true, 1));
    ASSERT_EQ(send_text(id, 1, "wake"), 0); /* this thread keeps a handle of its event now */
    ASSERT_EQ(WaitForSingleObject(w.received, 30000), WAIT_OBJECT_0);
    EXPECT_EQ(w.got.text, "wake");
    EXPECT_TRUE(wake_event_exists(GetCurrentProcessId(), w.tid)) << "kept for the thread's next wait";
    SetEvent(w.leave);
    ASSERT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
    EXPECT_FALSE(wake_event_exists(GetCurrentProcessId(), w.tid))
        << "the thread's event, or a handle of it, outlived the thread";
    CloseHandle(t);
    CloseHandle(w.received);
    CloseHandle(w.leave);
}

/* The child's gate on its first blocking wait, as the generic roles have it. */
struct late_gate {
    HANDLE open, at;
    DWORD tid;
    LONG used;
} g_late;
LONG g_late_sigs;

DWORD WINAPI late_gated_wait(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
    if (ms == INFINITE && GetCurrentThreadId() == g_late.tid && InterlockedExchange(&g_late.used, 1) == 0) {
        SetEvent(g_late.at);
        WaitForSingleObject(g_late.open, 60000);
    }
    return WaitForMultipleObjects(n, h, all, ms);
}
void __cdecl late_handler(int) { InterlockedIncrement(&g_late_sigs); }

/* a, b (queues). The first receive, on a, is held at gate "late"; the
 * second, on b, runs with whatever the first left in the thread's event. */
KIV_CHILD(late)
{
    auto a = msgtest::args_of(argc, argv);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int err = 0;
    kiv_sigaction_t act = {};
    act.sa_handler = late_handler;
    CHILD_CHECK_EQ(kiv_emu_sigaction(&err, KIV_SIGUSR1, &act, nullptr), 0);
    g_late.tid = GetCurrentThreadId();
    g_late.open = child_gate(a["tag"], "late", false);
    g_late.at = child_gate(a["tag"], "late", true);
    kiv_sys.WaitForMultipleObjects = late_gated_wait;
    auto first = msgtest::receive(std::atoi(a["a"].c_str()), 0);
    std::printf("FIRST rc=%d err=%d sigs=%ld\n", first.rc, first.err, g_late_sigs);
    auto second = msgtest::receive(std::atoi(a["b"].c_str()), 0);
    std::printf("RESULT rc=%d err=%d type=%d sigs=%ld text=%s\n", second.rc, second.err, second.type, g_late_sigs,
                second.text.c_str());
    kiv_emu_libterm();
    return 0;
}

TEST_F(MsgCache, LateWakeOfAnInterruptedWaitIsNotTakenForTheNext)
{
    int b = msgtest::new_queue();
    auto c = msgtest::start("late", {{"a", sid()}, {"b", std::to_string(b)}});
    ASSERT_TRUE(at_gate("late"));
    /* Served and signalled at once: the signal ends the wait, the wake-up
     * stays set in the event the thread keeps. */
    ASSERT_EQ(send_text(id, 1, "first"), 0);
    ASSERT_EQ(msgtest::send_signal(c.pid()), 0);
    open_gate("late");
    ASSERT_TRUE(msgtest::wait_listed(b, true, 1)) << "the second receive waits";
    auto v = consistent("the interrupted receiver handed its message back");
    ASSERT_EQ(v.messages.size(), 1u);
    EXPECT_EQ(v.messages[0].claim_pid, 0u);
    ASSERT_EQ(send_text(b, 2, "second"), 0);
    std::string out;
    auto o = finish(c, "late", &out);
    EXPECT_NE(out.find("FIRST rc=-1 err=4 sigs=1"), std::string::npos) << out;
    EXPECT_EQ(o.rc, 6) << out;
    EXPECT_EQ(o.text, "second") << out;
    EXPECT_EQ(o.type, 2) << out;
    EXPECT_EQ(receive(id, 0, 64, KIV_IPC_NOWAIT).text, "first");
    int err = 0;
    EXPECT_EQ(kiv_emu_msgctl(&err, b, KIV_IPC_RMID, nullptr), 0);
}

TEST_F(MsgCache, WakeUpNeverGoesToAReceiverWhoseProcessEnded)
{
    /* The first receive makes this process keep the receiver's event and
     * process; the second leaves its entry listed when the process is
     * killed. */
    auto dead = msgtest::start("rcv", {{"id", sid()}, {"type", "0"}, {"count", "2"}});
    ASSERT_TRUE(msgtest::wait_listed(id, true, 1));
    ASSERT_EQ(send_text(id, 1, "one"), 0);
    ASSERT_TRUE(msgtest::wait_for(id, [](const msgtest::queue_view &v) {
        return v.messages.empty() && v.receivers.size() == 1 && !(v.receivers[0].flags & 1);
    })) << "the receiver waits again";
    dead.kill();
    auto live = msgtest::start("rcv", {{"id", sid()}, {"type", "0"}});
    DWORD live_pid = live.pid();
    ASSERT_TRUE(msgtest::wait_for(id, [&](const msgtest::queue_view &v) {
        for (auto &w : v.receivers)
            if (w.pid == live_pid)
                return true;
        return false;
    }));
    ASSERT_EQ(send_text(id, 1, "two"), 0);
    auto v = look(id);
    /* Either taken already or claimed for the live one, never for the dead. */
    for (auto &m : v.messages)
        EXPECT_EQ(m.claim_pid, live_pid);
    EXPECT_EQ(finish(live, "live receiver").text, "two");
}

/* The time a waker takes another process for running after a check, set
 * for one case. */
struct livecheck_for {
    explicit livecheck_for(uint32_t ms) : saved(kiv_msg_livecheck_ms) { kiv_msg_livecheck_ms = ms; }
    ~livecheck_for() { kiv_msg_livecheck_ms = saved; }
    uint32_t saved;
};

/* Zero-timeout single waits of one thread: what a check that a process
 * still runs is. */
DWORD g_polls_tid;
LONG g_polls;
DWORD WINAPI counted_poll(HANDLE h, DWORD ms)
{
    if (ms == 0 && GetCurrentThreadId() == g_polls_tid)
        InterlockedIncrement(&g_polls);
    return WaitForSingleObject(h, ms);
}

/* The receiver of id is listed again and not yet woken. */
bool waits_unserved(int id)
{
    return msgtest::wait_for(id, [](const msgtest::queue_view &v) {
        return v.messages.empty() && v.receivers.size() == 1 && !(v.receivers[0].flags & 1);
    });
}

TEST_F(MsgCache, WakeUpsOfAProcessSeenRunningAMomentAgoMakeNoFurtherCheck)
{
    livecheck_for long_while(600000);
    auto c = msgtest::start("rcv", {{"id", sid()}, {"type", "0"}, {"count", "3"}});
    g_polls_tid = GetCurrentThreadId();
    g_polls = 0;
    for (int k = 0; k < 3; k++) {
        ASSERT_TRUE(waits_unserved(id)) << "round " << k;
        kiv_sys.WaitForSingleObject = counted_poll;
        int rc = send_text(id, 1, "m" + std::to_string(k));
        kiv_sys.WaitForSingleObject = &::WaitForSingleObject;
        ASSERT_EQ(rc, 0) << "round " << k;
    }
    EXPECT_EQ(g_polls, 1) << "the first wake-up checks that the receiver's process runs, the next two need not";
    std::string out;
    auto o = finish(c, "receiver", &out);
    EXPECT_TRUE(o.found) << out;
    for (const char *m : {"rc=2 err=0 type=1 sigs=0 text=m0\n", "rc=2 err=0 type=1 sigs=0 text=m1\n",
                          "rc=2 err=0 type=1 sigs=0 text=m2\n"})
        EXPECT_NE(out.find(m), std::string::npos) << m << " in " << out;
}

TEST_F(MsgCache, AMessageHandedToAReceiverThatEndedSinceItsCheckGoesToTheNext)
{
    /* The receiver is checked at the first wake-up and killed while it
     * waits again; within the while, the next wake-up goes to it unchecked
     * and the message is claimed for a process that will never take it. */
    livecheck_for long_while(600000);
    auto dead = msgtest::start("rcv", {{"id", sid()}, {"type", "0"}, {"count", "2"}});
    DWORD dead_pid = dead.pid();
    ASSERT_TRUE(msgtest::wait_listed(id, true, 1));
    ASSERT_EQ(send_text(id, 1, "one"), 0);
    ASSERT_TRUE(waits_unserved(id)) << "the receiver waits again";
    dead.kill();
    ASSERT_EQ(send_text(id, 1, "two"), 0);
    auto v = look(id);
    ASSERT_EQ(v.messages.size(), 1u);
    ASSERT_EQ(v.messages[0].claim_pid, dead_pid) << "the case needs the claim of the ended receiver";
    /* The server takes the claim back once it sees the end; the message is
     * then received once, by the next receiver. */
    auto live = msgtest::start("rcv", {{"id", sid()}, {"type", "0"}});
    std::string out;
    auto o = finish(live, "live receiver", &out);
    EXPECT_EQ(o.rc, 3) << out;
    EXPECT_EQ(o.text, "two") << out;
    auto after = consistent("after the claim was taken back");
    EXPECT_TRUE(after.messages.empty()) << "received once, and only once";
    EXPECT_EQ(receive(id, 0, 64, KIV_IPC_NOWAIT).rc, -1);
}

/* ---- many threads on many queues -------------------------------------------- */

class MsgCacheThreads : public MsgCache {
protected:
    msgtest::settings server_settings() override
    {
        auto s = msgtest::small_queue();
        s.push_back({"mutexmax", 32});
        return s;
    }
};

struct queue_worker {
    int id, n;
    int sent = 0, got = 0, bad = 0, err = 0;
};

DWORD WINAPI work_on_queue(LPVOID p)
{
    auto *w = static_cast<queue_worker *>(p);
    for (int r = 0; r < w->n; r++) {
        std::string text = std::to_string(w->id) + "/" + std::to_string(r);
        if (send_text(w->id, 1, text, 0, &w->err) != 0)
            break;
        w->sent++;
        auto got = receive(w->id, 0, 64);
        if (got.rc > 0)
            w->got++;
        if (got.text != text)
            w->bad++;
    }
    kiv_emu_thrdetach();
    return 0;
}

TEST_F(MsgCacheThreads, SixteenThreadsOnSixteenQueuesKeepOneMutexEntryEach)
{
    /* Twice: what the first round kept must go with its queues, or the
     * second round runs out of the 32 mutex-table slots. */
    for (int round = 0; round < 2; round++) {
        std::vector<queue_worker> w(16);
        std::vector<HANDLE> t;
        for (auto &k : w) {
            k.id = msgtest::new_queue();
            k.n = 40;
        }
        for (auto &k : w)
            t.push_back(CreateThread(nullptr, 0, work_on_queue, &k, 0, nullptr));
        for (HANDLE h : t) {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(WaitForSingleObject(h, 120000), WAIT_OBJECT_0);
            CloseHandle(h);
        }
        for (auto &k : w) {
            EXPECT_EQ(k.sent, k.n) << "round " << round << " queue " << k.id << " errno " << k.err;
            EXPECT_EQ(k.got, k.n) << "round " << round << " queue " << k.id;
            EXPECT_EQ(k.bad, 0) << "round " << round << " queue " << k.id;
            /* Not look(): its own mapping of the header would take mutex-table
             * slots of its own. */
            kiv_msqid_ds ds = {};
            int err = 0;
            EXPECT_EQ(kiv_emu_msgctl(&err, k.id, KIV_IPC_STAT, &ds), 0) << "errno " << err;
            EXPECT_EQ(ds.msg_qnum, 0u) << "round " << round;
            EXPECT_EQ(kiv_emu_msgctl(&err, k.id, KIV_IPC_RMID, nullptr), 0) << "errno " << err;
            EXPECT_FALSE(mapped(k.id)) << "round " << round << ": removed here, so let go here";
        }
    }
}

} // namespace
