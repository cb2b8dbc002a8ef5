/*
 * Blocking msgsnd and msgrcv across real processes: who is woken and with
 * what, the hand-on of claims and reservations that their thread cannot use
 * (a signal with the wake-up, a failed wait, a vanishing thread), removal
 * while others wait, the limit on waiters, and a wait inside a signal
 * handler that shares the thread's wake event with the wait it interrupted.
 * Children are held at gates where a case must prepare a wake-up and a
 * signal before the child looks at either; the queue is checked whole
 * (claims, reservations, nobody asleep beside what it waits for) at every
 * step.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <thread>

#include "base/syscall.h"
#include "frame/threads.h"
#include "msg/msg.h"
#include "msgtest.h"

namespace {

using msgtest::at_gate;
using msgtest::look;
using msgtest::open_gate;
using msgtest::outcome;
using msgtest::queue_view;
using msgtest::receive;
using msgtest::send_sized;
using msgtest::send_text;
using msgtest::wait_for;
using msgtest::wait_listed;

class MsgWait : public msgtest::OneQueue {
protected:
    /* Waits until n receivers (or senders) are listed, whatever their flags. */
    bool listed(bool receivers, size_t n)
    {
        // Woken waiters count too, for they stay listed until their own thread has run; that is
        // why tests with children held at gates use this.
        return wait_for(id, [&](const queue_view &v) { return (receivers ? v.receivers : v.senders).size() == n; });
    }
    /* The details code of a child's last reply line of op. */
    int child_details(DWORD pid, const std::string &op)
    {
        // Stays -1 if the child wrote no such line, which matches no details code.
        int d = -1;
        // Rebuilds the start of a trace line, where the name is padded to 12 characters: "msgrcv"
        // gets 6 spaces. op must not be longer than 12, or the subtraction wraps round.
        std::string head = op + std::string(12 - op.size(), ' ') + "reply    ";
        for (auto &l : msgtest::trace_lines(pid)) {
            size_t p = l.find("details:");
            // Later matches overwrite earlier ones, so the last reply wins. The 8 skips
            // "details:", and atoi drops the leading zero, so "details:00857" gives 857.
            if (l.compare(0, head.size(), head) == 0 && p != std::string::npos)
                d = std::atoi(l.c_str() + p + 8);
        }
        return d;
    }
};

TEST_F(MsgWait, ReceiversAreServedInTheOrderTheyBeganToWait)
{
    auto r1 = msgtest::start("rcv", {{"id", sid()}, {"type", "0"}});
    // The second child may start only when the first is listed; otherwise either could be at the
    // head of the list.
    ASSERT_TRUE(wait_listed(id, true, 1));
    auto r2 = msgtest::start("rcv", {{"id", sid()}, {"type", "0"}});
    ASSERT_TRUE(wait_listed(id, true, 2));
    ASSERT_EQ(send_text(id, 1, "first"), 0);
    EXPECT_EQ(finish(r1, "first receiver").text, "first");
    queue_view v;
    // The served receiver has to be off the list before v is judged, and v is the view that met
    // the condition.
    ASSERT_TRUE(wait_for(id, [](const queue_view &q) { return q.receivers.size() == 1; }, &v));
    EXPECT_EQ(v.receivers[0].pid, r2.pid()) << "the second receiver waits on";
    // Bit 0 of the flags marks a waiter that has been woken: a message is claimed for it, or room
    // reserved.
    EXPECT_EQ(v.receivers[0].flags & 1, 0u);
    EXPECT_EQ(v.qnum, 0u);
    consistent("one served");
    ASSERT_EQ(send_text(id, 1, "second"), 0);
    EXPECT_EQ(finish(r2, "second receiver").text, "second");
    consistent("both served");
}

// A message that fits no waiting receiver stays unclaimed, and whoever asks for it next may take
// it.
TEST_F(MsgWait, TypedReceiverSleepsThroughOtherTypes)
{
    auto r3 = msgtest::start("rcv", {{"id", sid()}, {"type", "3"}});
    ASSERT_TRUE(wait_listed(id, true, 1));
    ASSERT_EQ(send_text(id, 4, "four"), 0);
    auto v = consistent("type 4 sent");
    ASSERT_EQ(v.receivers.size(), 1u);
    EXPECT_EQ(v.receivers[0].flags & 1, 0u) << "not woken by another type";
    ASSERT_EQ(v.messages.size(), 1u);
    // A claim_pid of 0 means that the message is promised to nobody.
    EXPECT_EQ(v.messages[0].claim_pid, 0u);
    auto r = receive(id, 0, 64, KIV_IPC_NOWAIT);
    EXPECT_EQ(r.text, "four") << "a receiver for any type takes it at once";
    // Sent last, to show that the passed-over receiver still sleeps on the list and can be woken.
    ASSERT_EQ(send_text(id, 3, "three"), 0);
    auto o = finish(r3, "type-3 receiver");
    EXPECT_EQ(o.text, "three");
    EXPECT_EQ(o.type, 3);
}

// The type asked for decides the match: 3 is that type exactly, -2 any type up to 2, and 0 any
// type at all. Among those that match, the place in the list decides.
TEST_F(MsgWait, EachMessageGoesToTheFirstWaitingReceiverItMatches)
{
    const int types[] = {3, -2, 0, 2};
    std::vector<kivtest::child> rs;
    for (size_t i = 0; i < 4; i++) {
        rs.push_back(msgtest::start("rcv", {{"id", sid()}, {"type", std::to_string(types[i])}}));
        // Waiting for i + 1 entries after each start makes the order of the list the order of
        // types[].
        ASSERT_TRUE(wait_listed(id, true, i + 1)) << "receiver " << i;
    }
    /* type 2 passes the type-3 receiver to the one for up to 2; type 5 only
     * the one for any type takes; the second type 2 finds only the exact
     * one left; type 3 its own. */
    const std::pair<int, const char *> sends[] = {{2, "a"}, {5, "b"}, {2, "c"}, {3, "d"}};
    // The sends do not wait for the receivers to leave. One that already has its message may still
    // be listed when the next is sent and must be passed over, as the -2 receiver is by "c".
    for (auto &s : sends) {
        ASSERT_EQ(send_text(id, s.first, s.second), 0);
        consistent(s.second);
    }
    // In the order of the receivers, not of the sends: 3 gets "d", -2 gets "a", 0 gets "b" and 2
    // gets "c".
    const char *want[] = {"d", "a", "b", "c"};
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(finish(rs[i], "receiver").text, want[i]) << "receiver for type " << types[i];
    EXPECT_EQ(consistent("all served").qnum, 0u);
}

TEST_F(MsgWait, BlockedSenderStoresOnceAReceiveMakesRoom)
{
    // 144 bytes take 9 of the 10 segments of 16 bytes. The sender's 80 bytes need 5, so it has to
    // wait.
    ASSERT_EQ(send_sized(id, 1, 144), 0);
    auto s = msgtest::start("snd", {{"id", sid()}, {"type", "2"}, {"size", "80"}});
    ASSERT_TRUE(wait_listed(id, false, 1));
    consistent("sender waits");
    // Takes the 9 segments out, which is what wakes the sender; nothing else in this test does.
    EXPECT_EQ(receive(id, 1, 200).rc, 144);
    EXPECT_EQ(finish(s, "sender").rc, 0);
    auto r = receive(id, 0, 200, KIV_IPC_NOWAIT);
    EXPECT_EQ(r.rc, 80);
    EXPECT_EQ(r.text, std::string(80, 'x'));
    EXPECT_EQ(r.type, 2);
    consistent("done");
}

// Both senders are held at gates, so a woken one cannot store yet and its reservation stays
// visible between the steps.
TEST_F(MsgWait, WakingSendersCountsWhatWokenSendersHaveReserved)
{
    ASSERT_EQ(send_sized(id, 1, 80), 0); /* 5 segments */
    ASSERT_EQ(send_sized(id, 2, 64), 0); /* 4 segments: 1 of 10 left */
    auto s1 = msgtest::start("snd", {{"id", sid()}, {"type", "3"}, {"size", "80"}, {"gate", "w1"}});
    ASSERT_TRUE(at_gate("w1"));
    auto s2 = msgtest::start("snd", {{"id", sid()}, {"type", "4"}, {"size", "96"}, {"gate", "w2"}});
    ASSERT_TRUE(at_gate("w2"));
    ASSERT_TRUE(listed(false, 2));

    ASSERT_EQ(receive(id, 1, 200).rc, 80); /* 6 free: room for the first (5), not the second (6) */
    auto v = consistent("first receive");
    ASSERT_EQ(v.senders.size(), 2u);
    EXPECT_EQ(v.senders[0].flags & 1, 1u);
    // One segment is left beside the 5 reserved, and the second sender needs 6.
    EXPECT_EQ(v.senders[1].flags & 1, 0u);
    EXPECT_EQ(v.seg_resv, 5u);
    // A reservation covers a message header as well as the segments, so the sender cannot find
    // room for its text but no header.
    EXPECT_EQ(v.msg_resv, 1u);

    /* Now every segment is free, but five of them are promised. */
    ASSERT_EQ(receive(id, 2, 200).rc, 64);
    // 10 segments free less 5 reserved leave 5, still one short of the 96 bytes of the second
    // sender.
    v = consistent("second receive");
    ASSERT_EQ(v.senders.size(), 2u);
    EXPECT_EQ(v.senders[1].flags & 1, 0u) << "woken although its 6 segments do not fit beside the 5 reserved";
    EXPECT_EQ(v.seg_resv, 5u);

    open_gate("w1");
    EXPECT_EQ(finish(s1, "first sender").rc, 0);
    v = consistent("first stored");
    EXPECT_EQ(v.qnum, 1u);
    // Storing turns the reservation into used segments; if both were counted, the queue would lose
    // room with each blocked send.
    EXPECT_EQ(v.seg_resv, 0u);
    // With these 5 segments back all 10 are free and unreserved, so the second sender's 6 fit at
    // last.
    auto r = receive(id, 3, 200);
    EXPECT_EQ(r.rc, 80);
    open_gate("w2");
    EXPECT_EQ(finish(s2, "second sender").rc, 0);
    EXPECT_EQ(receive(id, 4, 200).rc, 96);
    consistent("both stored");
}

// Room reserved for a sender that leaves without storing has to wake the next one. Without that
// hand-on the second sender would sleep beside free room, as no further receive comes.
TEST_F(MsgWait, InterruptedSenderGivesItsReservationToTheNext)
{
    ASSERT_EQ(send_sized(id, 1, 144), 0);
    auto s1 = msgtest::start("snd", {{"id", sid()}, {"type", "2"}, {"size", "80"}, {"gate", "i1"}});
    ASSERT_TRUE(at_gate("i1"));
    auto s2 = msgtest::start("snd", {{"id", sid()}, {"type", "3"}, {"size", "80"}});
    ASSERT_TRUE(listed(false, 2));
    ASSERT_EQ(receive(id, 1, 200).rc, 144);
    auto v = consistent("room for one");
    ASSERT_EQ(v.senders.size(), 2u);
    EXPECT_EQ(v.senders[0].flags & 1, 1u);
    EXPECT_EQ(v.senders[1].flags & 1, 0u);

    /* The first finds its wake-up and a signal together: the signal wins. */
    ASSERT_EQ(msgtest::send_signal(s1.pid()), 0);
    open_gate("i1");
    auto o1 = finish(s1, "interrupted sender");
    EXPECT_EQ(o1.rc, -1);
    EXPECT_EQ(o1.err, KIV_EINTR);
    EXPECT_EQ(o1.sigs, 1);
    // The same code as for a signal that comes without a wake-up, as in SignalEndsAPlainWait.
    EXPECT_EQ(child_details(s1.pid(), "msgsnd"), 857);
    // This child has no gate and sleeps in its wait, so its return shows that it was really woken.
    EXPECT_EQ(finish(s2, "second sender").rc, 0) << "the room given back went to the next sender";
    v = consistent("after the hand-on");
    EXPECT_EQ(v.qnum, 1u);
    EXPECT_EQ(v.seg_resv + v.msg_resv, 0u);
    // Type 3 is the second sender's message; the interrupted one must not have stored its own of
    // type 2.
    EXPECT_EQ(receive(id, 0, 200).type, 3);
}

// The claimed message is the older of two. The hand-on has to offer that very message, and not the
// one at the end of the queue, which the type-1 receiver could not take.
TEST_F(MsgWait, InterruptedReceiverHandsItsClaimOnEvenWhenNotTheLastMessage)
{
    auto r1 = msgtest::start("rcv", {{"id", sid()}, {"type", "0"}, {"gate", "c1"}});
    ASSERT_TRUE(at_gate("c1"));
    auto r2 = msgtest::start("rcv", {{"id", sid()}, {"type", "1"}});
    ASSERT_TRUE(listed(true, 2));
    ASSERT_EQ(send_text(id, 1, "m1"), 0); /* claimed for the first receiver */
    // The first receiver takes any type but has its message already, and the second accepts type 1
    // alone.
    ASSERT_EQ(send_text(id, 2, "m2"), 0); /* nobody waiting takes type 2 */
    auto v = consistent("two sent");
    ASSERT_EQ(v.messages.size(), 2u);
    EXPECT_EQ(v.messages[0].claim_pid, r1.pid());
    EXPECT_EQ(v.messages[1].claim_pid, 0u);

    ASSERT_EQ(msgtest::send_signal(r1.pid()), 0);
    open_gate("c1");
    auto o1 = finish(r1, "interrupted receiver");
    EXPECT_EQ(o1.rc, -1);
    EXPECT_EQ(o1.err, KIV_EINTR);
    EXPECT_EQ(child_details(r1.pid(), "msgrcv"), 1399);
    // Gets m1, the message whose claim was given up, though no new message was sent.
    EXPECT_EQ(finish(r2, "type-1 receiver").text, "m1");
    v = consistent("handed on");
    ASSERT_EQ(v.messages.size(), 1u);
    EXPECT_EQ(v.messages[0].claim_pid, 0u);
    EXPECT_EQ(receive(id, 0, 64, KIV_IPC_NOWAIT).text, "m2");
}

// Three receivers would take either message, and two already have one. When the first gives m1
// back, it has to go past the second, which still has m2 to take, to the third.
TEST_F(MsgWait, ReleasedClaimNeverReplacesAnotherReceiversClaim)
{
    auto r1 = msgtest::start("rcv", {{"id", sid()}, {"type", "0"}, {"gate", "k1"}});
    ASSERT_TRUE(at_gate("k1"));
    auto r2 = msgtest::start("rcv", {{"id", sid()}, {"type", "0"}, {"gate", "k2"}});
    ASSERT_TRUE(at_gate("k2"));
    auto r3 = msgtest::start("rcv", {{"id", sid()}, {"type", "0"}});
    ASSERT_TRUE(listed(true, 3));
    ASSERT_EQ(send_text(id, 1, "m1"), 0);
    ASSERT_EQ(send_text(id, 1, "m2"), 0);
    auto v = consistent("claimed for the first two");
    ASSERT_EQ(v.messages.size(), 2u);
    // Claims follow the order of waiting, and the gates keep both claimed messages in the queue
    // for the test to see.
    EXPECT_EQ(v.messages[0].claim_pid, r1.pid());
    EXPECT_EQ(v.messages[1].claim_pid, r2.pid());

    ASSERT_EQ(msgtest::send_signal(r1.pid()), 0);
    open_gate("k1");
    EXPECT_EQ(finish(r1, "interrupted receiver").err, KIV_EINTR);
    EXPECT_EQ(finish(r3, "third receiver").text, "m1");
    v = consistent("m1 handed on");
    ASSERT_EQ(v.messages.size(), 1u);
    // Had m1 been given to the second receiver, m2 would be promised to nobody and the third would
    // sleep on.
    EXPECT_EQ(v.messages[0].claim_pid, r2.pid()) << "the second receiver's claim stays";
    open_gate("k2");
    std::string out;
    auto o2 = finish(r2, "second receiver", &out);
    EXPECT_EQ(o2.text, "m2");
    EXPECT_EQ(out.find("REPORT 9913"), std::string::npos) << out;
}

// rc is what the call must return: 0 for a sender that stored, the length for a receiver that got
// its text, -1 if nothing was prepared.
struct wait_failure {
    bool sender;
    bool woken_first; /* the wake-up was prepared before the wait failed */
    int rc, err;
};

// A wait that fails does not decide the call by itself. If the wake-up was prepared in time, the
// call goes on and uses it; if not, it ends with EINVAL and must not take or store what it was not
// promised.
TEST_F(MsgWait, FailedWaitUsesOnlyWhatWasPreparedForIt)
{
    // The 5 in the last row is the length of "ready".
    const wait_failure cases[] = {
        {true, false, -1, KIV_EINVAL}, {true, true, 0, 0}, {false, false, -1, KIV_EINVAL}, {false, true, 5, 0}};
    int round = 0;
    for (const auto &c : cases) {
        // A new gate name for each round, f0 to f3, so that a gate opened in one round cannot let
        // the child of a later one through.
        std::string g = "f" + std::to_string(round++);
        std::string what = std::string(c.sender ? "sender" : "receiver") + (c.woken_first ? ", woken" : ", not woken");
        // A sender waits only if the queue is full, so 9 of the 10 segments are filled first. A
        // receiver needs the queue empty, as the end of the round leaves it.
        if (c.sender) {
            ASSERT_EQ(send_sized(id, 1, 144), 0);
        }
        auto ch = c.sender
                      ? msgtest::start("snd", {{"id", sid()}, {"type", "2"}, {"size", "80"}, {"gate", g}, {"mode", "fail"}})
                      : msgtest::start("rcv", {{"id", sid()}, {"type", "0"}, {"gate", g}, {"mode", "fail"}});
        // The child is listed and stands just before its wait, which mode "fail" will make fail.
        ASSERT_TRUE(at_gate(g)) << what;
        if (c.woken_first) {
            if (c.sender) {
                ASSERT_EQ(receive(id, 1, 200).rc, 144);
            } else {
                ASSERT_EQ(send_text(id, 1, "ready"), 0);
            }
            // The gate must stay shut until the entry is seen as woken, or the round could turn
            // into the one without a wake-up.
            ASSERT_TRUE(wait_for(id, [&](const queue_view &v) {
                auto &l = c.sender ? v.senders : v.receivers;
                return l.size() == 1 && (l[0].flags & 1);
            })) << what;
        }
        open_gate(g);
        std::string out;
        auto o = finish(ch, what.c_str(), &out);
        EXPECT_EQ(o.rc, c.rc) << what << ":\n" << out;
        EXPECT_EQ(o.err, c.err) << what;
        auto v = consistent(what.c_str());
        // Whether the call went on or gave up, its own entry must be gone.
        EXPECT_TRUE(v.senders.empty() && v.receivers.empty()) << what;
        EXPECT_EQ(v.seg_resv + v.msg_resv, 0u) << what;
        if (c.sender && !c.woken_first) {
            EXPECT_EQ(child_details(ch.pid(), "msgsnd"), 845) << what;
            EXPECT_NE(out.find("REPORT 9910"), std::string::npos) << out;
            // This one message is the 144-byte filler that is still there.
            EXPECT_EQ(v.qnum, 1u) << what << ": nothing stored without room";
        }
        if (c.sender && c.woken_first) {
            // Here the filler was received to make room, so the one message is the child's own.
            EXPECT_EQ(v.qnum, 1u) << what;
            EXPECT_EQ(receive(id, 2, 200, KIV_IPC_NOWAIT).rc, 80) << what;
        }
        if (!c.sender && c.woken_first) {
            EXPECT_EQ(o.text, "ready") << what;
        }
        if (!c.sender && !c.woken_first) {
            EXPECT_NE(out.find("REPORT 9913"), std::string::npos) << out;
        }
        // Drains what the round left, for the next starts with an empty queue. The loop goes on
        // for a length of 0 as well, and -1 ends it.
        while (receive(id, 0, 200, KIV_IPC_NOWAIT).rc >= 0) {
        }
    }
}

TEST_F(MsgWait, WakeEventThatCannotBeMadeEndsTheCallUnlisted)
{
    auto r = msgtest::start("rcv", {{"id", sid()}, {"type", "0"}, {"mode", "noevent"}});
    auto o = finish(r, "receiver");
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, KIV_EINVAL);
    EXPECT_EQ(child_details(r.pid(), "msgrcv"), 1290);
    // The sender needs a full queue to get as far as making an event; with room it would store and
    // return 0.
    ASSERT_EQ(send_sized(id, 1, 144), 0);
    auto s = msgtest::start("snd", {{"id", sid()}, {"type", "1"}, {"size", "80"}, {"mode", "noevent"}});
    o = finish(s, "sender");
    EXPECT_EQ(o.rc, -1);
    EXPECT_EQ(o.err, KIV_EINVAL);
    EXPECT_EQ(child_details(s.pid(), "msgsnd"), 760);
    auto v = consistent("both refused");
    // All entries are free, so neither refused call kept the one it may have taken for its wait.
    EXPECT_EQ(v.free_waiters, v.w);
    EXPECT_EQ(v.qnum, 1u);
}

TEST_F(MsgWait, SignalEndsAPlainWait)
{
    ASSERT_EQ(send_sized(id, 1, 144), 0);
    auto s = msgtest::start("snd", {{"id", sid()}, {"type", "2"}, {"size", "80"}});
    ASSERT_TRUE(wait_listed(id, false, 1));
    // Type 7 is asked for so that the filler of type 1 does not satisfy this receiver.
    auto r = msgtest::start("rcv", {{"id", sid()}, {"type", "7"}});
    ASSERT_TRUE(wait_listed(id, true, 1));
    // The sender is ended first while the receiver stays listed; its turn comes in the second
    // round.
    for (auto *c : {&s, &r}) {
        ASSERT_EQ(msgtest::send_signal(c->pid()), 0);
        auto o = finish(*c, "waiter");
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.err, KIV_EINTR);
        // The handler ran once in the child, so the signal was delivered as well as ending the
        // wait.
        EXPECT_EQ(o.sigs, 1);
    }
    EXPECT_EQ(child_details(s.pid(), "msgsnd"), 857);
    EXPECT_EQ(child_details(r.pid(), "msgrcv"), 1399);
    auto v = consistent("both ended");
    EXPECT_TRUE(v.senders.empty() && v.receivers.empty());
    EXPECT_EQ(v.free_waiters, v.w);
    EXPECT_EQ(v.qnum, 1u);
}

TEST_F(MsgWait, RemovalWakesEveryWaiterOfOtherProcesses)
{
    std::vector<kivtest::child> rs, ss;
    // Types 5 and 6 are never sent here. The filler below has type 9, so these receivers go on
    // waiting when it arrives.
    for (const char *t : {"5", "6"})
        rs.push_back(msgtest::start("rcv", {{"id", sid()}, {"type", t}}));
    ASSERT_TRUE(wait_listed(id, true, 2));
    ASSERT_EQ(send_sized(id, 9, 144), 0);
    for (int i = 0; i < 2; i++)
        ss.push_back(msgtest::start("snd", {{"id", sid()}, {"type", "1"}, {"size", "80"}}));
    ASSERT_TRUE(wait_listed(id, false, 2));
    consistent("everybody waits");

    int err = 0;
    // The removal has to reach waiters of both lists, in four other processes.
    ASSERT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0) << "errno " << err;
    for (auto &c : rs) {
        auto o = finish(c, "receiver");
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.err, KIV_EINVAL);
        EXPECT_EQ(child_details(c.pid(), "msgrcv"), 1333);
    }
    for (auto &c : ss) {
        auto o = finish(c, "sender");
        EXPECT_EQ(o.rc, -1);
        EXPECT_EQ(o.err, KIV_EINVAL);
        EXPECT_EQ(child_details(c.pid(), "msgsnd"), 802);
    }
    // The queue this named is gone, and the fixture must not go on using it.
    id = 0;
}

/* ---- a thread that vanishes while it waits -------------------------------- */

/* The block of a thread of this process that waits in the given kind. */
kiv_thrblk *waiting_block(uint32_t kind)
{
    // Polls for up to 1000 x 20 ms, about 20 seconds, and returns null if no thread gets there.
    for (int i = 0; i < 1000; i++) {
        kiv_thrblk *found = nullptr;
        // Other threads may add or remove blocks, so the walk needs the lock. The block found is
        // used after the lock is released, which holds only while its thread stays in its wait.
        EnterCriticalSection(&kiv_frame_thr->lock);
        for (kiv_thrblk *b = kiv_frame_thr->head; b; b = b->next)
            if (b->wait_kind == kind)
                found = b;
        LeaveCriticalSection(&kiv_frame_thr->lock);
        if (found)
            return found;
        Sleep(20);
    }
    return nullptr;
}

// Passed to the thread by address, so it has to outlive the thread's use of it.
struct blocked_op {
    int id;
    bool sender;
};
DWORD WINAPI block_in_queue(LPVOID p)
{
    auto *op = static_cast<blocked_op *>(p);
    // Room for the 4-byte type in front of the text and for up to 200 bytes of text.
    std::vector<uint8_t> b(4 + 200);
    int err = 0;
    if (op->sender)
        return (DWORD)kiv_emu_msgsnd(&err, op->id, b.data(), 80, 0);
    return (DWORD)kiv_emu_msgrcv(&err, op->id, b.data(), 200, 0, 0);
}

// Calls the clean-up by hand on the block of another thread that is still blocked, so its effect
// on the list can be looked at before anything else happens.
TEST_F(MsgWait, CleanupTakesAVanishingSendersEntryOff)
{
    ASSERT_EQ(send_sized(id, 1, 144), 0);
    blocked_op op = {id, true};
    HANDLE t = CreateThread(nullptr, 0, block_in_queue, &op, 0, nullptr);
    kiv_thrblk *b = waiting_block(KIV_WAIT_MSGSND);
    ASSERT_NE(b, nullptr);
    // The block says that the thread waits; this makes sure that the queue lists it too, and so
    // that waiter_index belongs to a listed entry.
    ASSERT_TRUE(wait_listed(id, false, 1));
    // Read before the clean-up, to compare with the head of the free list afterwards.
    uint32_t index = b->waiter_index;
    kiv_emu_msgthrexit(b);
    auto v = consistent("taken off");
    EXPECT_TRUE(v.senders.empty());
    EXPECT_EQ(v.first_free_waiter, index) << "pushed on the head of the free list";
    EXPECT_EQ(v.free_waiters, v.w);
    // A second push of the same entry would make the free list run in a circle or count one entry
    // twice.
    kiv_emu_msgthrexit(b); /* no longer listed: nothing changes */
    v = consistent("second clean-up");
    EXPECT_EQ(v.first_free_waiter, index);
    EXPECT_EQ(v.free_waiters, v.w);
    // The thread is still in its wait, and no one will wake an entry that is off the list. It is
    // ended before op goes out of scope.
    TerminateThread(t, 0);
    CloseHandle(t);
    EXPECT_EQ(receive(id, 0, 200).rc, 144);
}

TEST_F(MsgWait, ProcessThatEndsWhileAThreadWaitsLeavesNoEntry)
{
    ASSERT_EQ(send_sized(id, 1, 144), 0);
    // Without "go" the child detaches as soon as its thread waits, with no message or room
    // promised to it.
    auto c = msgtest::start("vanish", {{"id", sid()}, {"op", "snd"}});
    auto r = c.wait(30000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    auto v = consistent("after the process ended");
    EXPECT_TRUE(v.senders.empty());
    EXPECT_EQ(v.free_waiters, v.w);
    EXPECT_EQ(v.first_free_waiter, 1u) << "the one entry it used is back at the head";
}

TEST_F(MsgWait, VanishingReceiverHandsItsClaimOn)
{
    auto c = msgtest::start("vanish", {{"id", sid()}, {"op", "rcv"}, {"gate", "v1"}, {"go", "v1go"}});
    // Past this gate the vanishing thread is listed and will not act on a wake-up, so it stays the
    // first in the list.
    ASSERT_TRUE(at_gate("v1"));
    auto r2 = msgtest::start("rcv", {{"id", sid()}, {"type", "0"}});
    ASSERT_TRUE(listed(true, 2));
    ASSERT_EQ(send_text(id, 1, "orphan"), 0);
    auto v = consistent("claimed for the one that will vanish");
    ASSERT_EQ(v.messages.size(), 1u);
    EXPECT_EQ(v.messages[0].claim_pid, c.pid());
    open_gate("v1go");
    auto r = c.wait(30000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    // No further message is sent, so this receiver can get "orphan" only through the clean-up of
    // the process that left.
    EXPECT_EQ(finish(r2, "second receiver").text, "orphan");
    consistent("handed on");
}

TEST_F(MsgWait, VanishingSenderHandsItsRoomOn)
{
    ASSERT_EQ(send_sized(id, 1, 144), 0);
    auto c = msgtest::start("vanish", {{"id", sid()}, {"op", "snd"}, {"gate", "v2"}, {"go", "v2go"}});
    ASSERT_TRUE(at_gate("v2"));
    auto s2 = msgtest::start("snd", {{"id", sid()}, {"type", "5"}, {"size", "80"}});
    ASSERT_TRUE(listed(false, 2));
    // Makes the room that goes to the first sender, which will not use it.
    ASSERT_EQ(receive(id, 1, 200).rc, 144);
    auto v = consistent("room reserved for the one that will vanish");
    ASSERT_EQ(v.senders.size(), 2u);
    EXPECT_EQ(v.senders[0].flags & 1, 1u);
    EXPECT_EQ(v.senders[1].flags & 1, 0u);
    open_gate("v2go");
    auto r = c.wait(30000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(finish(s2, "second sender").rc, 0);
    // The second sender has stored by now, so a reservation that still showed here would be one
    // the vanished thread left behind.
    v = consistent("handed on");
    EXPECT_EQ(v.seg_resv + v.msg_resv, 0u);
    EXPECT_EQ(receive(id, 0, 200, KIV_IPC_NOWAIT).type, 5);
}

/* The vanishing thread of the "vanish" role: it announces that it is
 * listed and then never comes back from its wait. */
HANDLE g_vanish_at;
// Filled in by CreateThread while the thread is still suspended, so that wait_for_ever knows it
// from its first wait on.
DWORD g_vanish_tid;
DWORD WINAPI wait_for_ever(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
    // Catches only the unlimited wait of the one thread. Waits with a time limit and those of
    // other threads, such as the one that detaches, go on to Windows.
    if (ms == INFINITE && GetCurrentThreadId() == g_vanish_tid) {
        SetEvent(g_vanish_at);
        Sleep(INFINITE);
    }
    return WaitForMultipleObjects(n, h, all, ms);
}

/* id, op (snd: 80 bytes; rcv: any type), gate (the thread never returns
 * from its wait; the gate says it is listed), go (detach once it is
 * opened; else as soon as the thread waits). The library detaches while
 * the thread is still in its wait. */
KIV_CHILD(vanish)
{
    auto a = msgtest::args_of(argc, argv);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    // Static, because the thread reads it through a pointer and is never joined.
    static blocked_op op;
    op = {std::atoi(a["id"].c_str()), a["op"] == "snd"};
    /* Held before the thread can announce itself: an opening set while no
     * process holds the event would go with it. */
    HANDLE go = nullptr;
    if (a.count("go")) {
        // Auto-reset and not set at first; open_gate opens it under the same name.
        go = CreateEventA(nullptr, FALSE, FALSE, (msgtest::gate_name_of(a["tag"], a["go"]) + "-open").c_str());
        CHILD_CHECK(go != nullptr);
    }
    if (a.count("gate")) {
        // Manual-reset, so the announcement stays visible however late the test looks for it.
        g_vanish_at = CreateEventA(nullptr, TRUE, FALSE, (msgtest::gate_name_of(a["tag"], a["gate"]) + "-at").c_str());
        kiv_sys.WaitForMultipleObjects = wait_for_ever;
    }
    // Suspended until g_vanish_tid is written; a thread that ran at once could reach its wait
    // before the comparison with its id can match.
    HANDLE t = CreateThread(nullptr, 0, block_in_queue, &op, CREATE_SUSPENDED, &g_vanish_tid);
    CHILD_CHECK(t != nullptr);
    ResumeThread(t);
    // Needed when there is no gate and no go: the detach must find the thread in its wait, not on
    // the way there.
    CHILD_CHECK(waiting_block(op.sender ? KIV_WAIT_MSGSND : KIV_WAIT_MSGRCV) != nullptr);
    if (go)
        CHILD_CHECK_EQ(WaitForSingleObject(go, 60000), WAIT_OBJECT_0);
    // The step under test: it has to take the waiting thread's entry off the queue and hand on
    // what was promised to it.
    kiv_emu_libterm();
    // The test reads a RESULT line, so it is printed although the role has no result of its own.
    std::printf("RESULT rc=0 err=0 type=0 sigs=0 text=\n");
    return 0;
}

/* ---- a wait inside a signal handler ---------------------------------------- */

class MsgNested : public MsgWait {};

struct nested_state {
    int inner_queue;
    int inner_rc, inner_err;
    char inner_text[32];
    LONG creates;
    HANDLE rearmed;
};
nested_state g_nested;

// Runs on the thread that is blocked in the outer msgrcv, and blocks there a second time on the
// inner queue.
void __cdecl nested_handler(int)
{
    uint8_t b[4 + 32] = {};
    g_nested.inner_rc = kiv_emu_msgrcv(&g_nested.inner_err, g_nested.inner_queue, b, 32, 0, 0);
    // Copies only what was received. The rest of inner_text is zero from the start, so a text
    // under 32 bytes stays terminated.
    std::memcpy(g_nested.inner_text, b + 4, g_nested.inner_rc > 0 ? g_nested.inner_rc : 0);
}

HANDLE WINAPI counting_event(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name)
{
    HANDLE h = CreateEventA(sa, manual, initial, name);
    // Counted after the real creation, so the event exists before the test hears of it. The third
    // is the one at which the inner wait has made its event anew; another CreateEventA along this
    // path would shift the count.
    if (InterlockedIncrement(&g_nested.creates) == 3)
        SetEvent(g_nested.rearmed);
    return h;
}

/* id (outer queue), inner (the handler's queue). */
KIV_CHILD(nested)
{
    auto a = msgtest::args_of(argc, argv);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    g_nested.inner_queue = std::atoi(a["inner"].c_str());
    // Named as an "-at" gate, so that the test can wait for it with at_gate like any other.
    g_nested.rearmed =
        CreateEventA(nullptr, TRUE, FALSE, (msgtest::gate_name_of(a["tag"], "rearmed") + "-at").c_str());
    int err = 0;
    kiv_sigaction_t act = {};
    act.sa_handler = nested_handler;
    CHILD_CHECK_EQ(kiv_emu_sigaction(&err, KIV_SIGUSR1, &act, nullptr), 0);
    // Installed after libinit and sigaction, so that events they may create do not count towards
    // the three.
    kiv_sys.CreateEventA = counting_event;
    uint8_t b[4 + 32] = {};
    // Returns after the handler's own wait has ended, so the inner results are complete when they
    // are printed.
    int rc = kiv_emu_msgrcv(&err, std::atoi(a["id"].c_str()), b, 32, 0, 0);
    kiv_thrblk *tb = kiv_emu_thrself();
    std::printf("inner rc=%d err=%d text=%s\n", g_nested.inner_rc, g_nested.inner_err, g_nested.inner_text);
    // 0 means that the thread is marked as waiting nowhere; the inner and the outer wait both have
    // to be cleared. 99 would say that it has no block at all.
    std::printf("wait kind after %u\n", tb ? tb->wait_kind : 99u);
    std::printf("RESULT rc=%d err=%d type=0 sigs=0 text=%s\n", rc, err, rc > 0 ? (char *)b + 4 : "");
    kiv_emu_libterm();
    return 0;
}

TEST_F(MsgNested, WaitInsideAHandlerIsNotWokenByTheOuterWaitsEvent)
{
    int inner = msgtest::new_queue();
    auto c = msgtest::start("nested", {{"id", sid()}, {"inner", std::to_string(inner)}});
    // The signal may be sent only when the outer wait is listed, or the handler would run without
    // a wait to interrupt.
    ASSERT_TRUE(wait_listed(id, true, 1));
    ASSERT_EQ(msgtest::send_signal(c.pid()), 0);
    ASSERT_TRUE(wait_listed(inner, true, 1)) << "the handler waits on the inner queue";
    /* The outer entry is served: its event is the inner wait's event too. */
    ASSERT_EQ(send_text(id, 1, "outer"), 0);
    ASSERT_TRUE(at_gate("rearmed")) << "the inner wait made its event anew and sleeps on";
    auto iv = look(inner);
    EXPECT_EQ(iv.problem, "");
    ASSERT_EQ(iv.receivers.size(), 1u);
    // Still not woken: the wake-up for the outer queue must not be taken for one of the inner,
    // where no message has arrived.
    EXPECT_EQ(iv.receivers[0].flags & 1, 0u);
    ASSERT_EQ(send_text(inner, 1, "inner"), 0);
    std::string out;
    auto o = finish(c, "nested", &out);
    EXPECT_NE(out.find("inner rc=5 err=0 text=inner"), std::string::npos) << out;
    EXPECT_NE(out.find("wait kind after 0"), std::string::npos) << out;
    /* The outer wait was interrupted by the signal whose handler ran; the
     * message claimed for it waits for the next receiver. */
    EXPECT_EQ(o.rc, -1) << out;
    EXPECT_EQ(o.err, KIV_EINTR);
    auto v = consistent("outer ended");
    ASSERT_EQ(v.messages.size(), 1u);
    // The claim was given back when the outer call ended with EINTR, and no other receiver was
    // there to take it over.
    EXPECT_EQ(v.messages[0].claim_pid, 0u);
    EXPECT_EQ(receive(id, 0, 32, KIV_IPC_NOWAIT).text, "outer");
    int err = 0;
    EXPECT_EQ(kiv_emu_msgctl(&err, inner, KIV_IPC_RMID, nullptr), 0);
}

/* ---- the limit on waiters ------------------------------------------------- */

class MsgFewWaiters : public MsgWait {
protected:
    // Two waiter entries for the queue, shared by receivers and senders, so two sleeping receivers
    // use them up.
    msgtest::settings server_settings() override { return msgtest::small_queue_with("msgemuwt", 2); }
};

TEST_F(MsgFewWaiters, NoFreeWaiterEntryRefusesAtOnce)
{
    auto r1 = msgtest::start("rcv", {{"id", sid()}, {"type", "3"}});
    auto r2 = msgtest::start("rcv", {{"id", sid()}, {"type", "4"}});
    // Both entries are taken from here on; the types 3 and 4 keep the two asleep through the
    // traffic of type 1 below.
    ASSERT_TRUE(wait_listed(id, true, 2));
    kivtest::report_capture cap;
    size_t mark = msgtest::trace_mark();
    // No IPC_NOWAIT: the call would have to wait, and is refused because there is no entry to wait
    // with.
    auto r = receive(id, 1);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, KIV_EINVAL);
    EXPECT_EQ(msgtest::last_details(mark, "msgrcv"), 1285);
    ASSERT_EQ(send_sized(id, 1, 144), 0);
    int err = 0;
    // The filler leaves 1 segment and this needs 5, so the sender too would have to wait.
    EXPECT_EQ(send_sized(id, 1, 80, 0, &err), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(msgtest::last_details(mark, "msgsnd"), 753);
    auto limit = cap.of(9912);
    // One report for the receiver and one for the sender, both naming the setting to raise.
    ASSERT_EQ(limit.size(), 2u);
    EXPECT_EQ(limit[0].strings.back(), "msgemuwt");
    EXPECT_EQ(limit[1].strings.back(), "msgemuwt");
    EXPECT_EQ(receive(id, 1, 200).rc, 144) << "taking at once needs no waiter entry";
    // The two that held the entries were not disturbed by the refusals and are served as usual.
    ASSERT_EQ(send_text(id, 3, "3"), 0);
    ASSERT_EQ(send_text(id, 4, "4"), 0);
    EXPECT_EQ(finish(r1, "r1").text, "3");
    EXPECT_EQ(finish(r2, "r2").text, "4");
}

} // namespace
