/*
 * Full-mode message queues: removal during a wait gives EIDRM, msgsnd
 * refuses a type below 1, and the send and receive fields of IPC_STAT are
 * kept.
 */
#include "sysvtest.h"

#include "queueprobe.h"

#include <atomic>
#include <cstring>
#include <thread>

using namespace sysvtest;

namespace {

// The layout the calls expect: the type first, then the text. Sizes passed to msgsnd and msgrcv
// cover the text alone.
struct msg {
    int32_t type;
    char text[32];
};

int mkq()
{
    int err = 0;
    int id = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT | 0600);
    EXPECT_GE(id, 0) << "msgget err " << err;
    return id;
}

TEST(Msg, TypesBelowOneAreRefused)
{
    int id = mkq();
    struct row {
        int32_t type;
        // An err of 0 marks a type that must be accepted. The rows sit on both sides of the
        // border, 0 and 1, and at both ends of the range.
        int err;
    } const rows[] = {{0, KIV_EINVAL}, {-1, KIV_EINVAL}, {INT32_MIN, KIV_EINVAL}, {1, 0}, {INT32_MAX, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        msg m = {r.type, "x"};
        // Cleared for each row, because an accepted send is expected to leave it at 0.
        int err = 0;
        EXPECT_EQ(kiv_emu_msgsnd(&err, id, &m, 2, KIV_IPC_NOWAIT), r.err ? -1 : 0);
        EXPECT_EQ(err, r.err);
    }
    kiv_msqid_ds ds = {};
    int err = 0;
    ASSERT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 2u) << "only the two valid types were stored";
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0);
}

TEST(Msg, SendAndReceiveFieldsAreKept)
{
    int id = mkq();
    kiv_msqid_ds ds = {};
    int err = 0;
    ASSERT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_lspid, 0);
    EXPECT_EQ(ds.msg_stime, 0);
    // Taken before the send, in whole seconds, so GE holds even if the send falls within the same
    // second.
    int64_t before = (int64_t)time(nullptr);
    msg m = {5, "hello"};
    ASSERT_EQ(kiv_emu_msgsnd(&err, id, &m, 6, 0), 0) << err;
    ASSERT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_lspid, (int32_t)GetCurrentProcessId());
    EXPECT_GE(ds.msg_stime, before);
    // A send must leave the receive fields untouched, which is checked before anything is
    // received.
    EXPECT_EQ(ds.msg_lrpid, 0);
    EXPECT_EQ(ds.msg_rtime, 0);
    msg got = {};
    // Type 0 takes the first message of whatever type, here the one of type 5, and the return is
    // its 6 bytes of text.
    ASSERT_EQ(kiv_emu_msgrcv(&err, id, &got, sizeof got.text, 0, 0), 6) << err;
    ASSERT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_lrpid, (int32_t)GetCurrentProcessId());
    EXPECT_GE(ds.msg_rtime, before);
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0);
}

/* argv: parent, queue id, "send" or "recv". */
KIV_CHILD(qwaiter)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int id = atoi(argv[1]), e = 0, rc;
    msg m = {1, "fill"};
    // Only messages of type 1 are ever sent in this test, so a receiver asking for type 7 sleeps
    // although the queue is full. The sender sleeps because there is no room.
    if (!strcmp(argv[2], "recv"))
        rc = kiv_emu_msgrcv(&e, id, &m, sizeof m.text, 7, 0);
    else
        rc = kiv_emu_msgsnd(&e, id, &m, 8, 0);
    // Detaches before the checks, so that a failed check does not skip it.
    kiv_emu_libterm();
    CHILD_CHECK_EQ(rc, -1);
    CHILD_CHECK_EQ(e, KIV_EIDRM);
    return 0;
}

TEST(Msg, RemovalDuringAWaitGivesEidrm)
{
    int id = mkq();
    int err = 0;
    /* Fill the queue so that a sender must wait. */
    msg m = {1, "fill"};
    // IPC_NOWAIT ends the loop with EAGAIN once the queue is full, where a waiting send would hang
    // the test.
    while (kiv_emu_msgsnd(&err, id, &m, 8, KIV_IPC_NOWAIT) == 0)
        ;
    ASSERT_EQ(err, KIV_EAGAIN);
    kivtest::child r = start("qwaiter", {std::to_string(id), "recv"});
    kivtest::child s = start("qwaiter", {std::to_string(id), "send"});
    /* A thread of this process waits too. */
    std::atomic<int> terr{-1};
    // Asks for type 9, which nobody sends, so only the removal can end this wait.
    std::thread t([&] {
        msg got = {};
        int e = 0;
        kiv_emu_msgrcv(&e, id, &got, sizeof got.text, 9, 0);
        terr = e;
    });
    /* Every wait has begun: a removal before one gives EINVAL instead. */
    EXPECT_TRUE(eventually([&] {
        kivtest::queue_lists l = kivtest::read_queue_lists(id);
        // The two receivers are the first child and the thread, the one sender is the second
        // child.
        return l.ok && l.receivers.size() == 2 && l.senders.size() == 1;
    }));
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0);
    // The join comes before terr is read, as the thread stores its result only after waking.
    t.join();
    EXPECT_EQ(terr.load(), KIV_EIDRM);
    expect_ok(r, 20000);
    expect_ok(s, 20000);
}

} // namespace
