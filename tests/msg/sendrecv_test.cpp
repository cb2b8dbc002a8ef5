/*
 * msgsnd and msgrcv without waiting: the size limits, the room rule, type
 * selection, texts longer than the buffer, zero-length texts, the segment
 * and extent bookkeeping over long runs and every order of taking, the
 * entry checks, and the failures of the opening (each undoes what it
 * opened). The queue is checked whole after every step that changes it.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

#include "base/syscall.h"
#include "heldlock.h"
#include "lock/lock.h"
#include "msg/internal.h"
#include "msgtest.h"

namespace {

using msgtest::last_details;
using msgtest::look;
using msgtest::receive;
using msgtest::send_sized;
using msgtest::send_text;
using msgtest::trace_mark;

// Each case gets a fresh queue from OneQueue, so the numbers below follow from the small settings:
// 10 segments of 16 bytes, 8 headers, 16 extents and a msgmax of 144.
class MsgSendRecv : public msgtest::OneQueue {
protected:
    /* Back to a fresh queue's bookkeeping. */
    void empty_again(const char *when)
    {
        // A run ends here with the queue drained. A leaked header shows in free_hdrs, and a leaked
        // segment or an unmerged neighbour shows in the free extents.
        auto v = consistent(when);
        EXPECT_EQ(v.qnum, 0u) << when;
        EXPECT_EQ(v.free_hdrs, v.t) << when;
        // This one is an ASSERT because the next line reads element 0, which an empty list does
        // not have.
        ASSERT_EQ(v.free_exts.size(), 1u) << when;
        // One extent from segment 0 with count 10 is the whole pool. Two adjoining pieces such as
        // (0, 4) and (4, 6) would cover the same segments but show that freeing failed to merge
        // them.
        EXPECT_EQ(v.free_exts[0], std::make_pair(0u, 10u)) << when;
        // The single free run uses one extent record, so the other 15 of 16 have to be spare.
        EXPECT_EQ(v.spares, v.e - 1) << when;
    }
};

TEST_F(MsgSendRecv, TextOfMsgmaxIsTheLargestAccepted)
{
    kivtest::report_capture cap;
    int err = 0;
    // 144 bytes are nine segments of 16, one short of the pool, so the largest text also just
    // satisfies the room rule on an empty queue.
    EXPECT_EQ(send_sized(id, 1, 144, 0, &err), 0) << "errno " << err;
    auto r = receive(id, 0, 144);
    EXPECT_EQ(r.rc, 144);
    // send_sized with its default fill makes byte i equal to i. The second bound keeps the loop
    // inside the text when the receive came back short.
    for (int i = 0; i < 144 && i < r.rc; i++)
        ASSERT_EQ((uint8_t)r.text[i], (uint8_t)i) << "byte " << i;
    // The buffer holds the type word and 145 text bytes. The size of 100000 reaches far past it,
    // so this case depends on the size being refused before any text is read.
    std::vector<uint8_t> b(4 + 145);
    for (int size : {145, 100000, -1}) {
        // The mark is taken anew for each size, so that last_details can't pick up the reply line
        // of the size before.
        size_t mark = trace_mark();
        err = 0;
        EXPECT_EQ(kiv_emu_msgsnd(&err, id, b.data(), size, 0), -1) << "size " << size;
        EXPECT_EQ(err, KIV_EINVAL) << "size " << size;
        EXPECT_EQ(last_details(mark, "msgsnd"), 654) << "size " << size;
    }
    // Each of the three refused sizes, the negative one included, has to give its own 9912 report.
    // The accepted send of 144 bytes must add none.
    auto limit = cap.of(9912);
    ASSERT_EQ(limit.size(), 3u);
    EXPECT_EQ(limit[0].strings.back(), "msgmax");
    empty_again("after the refusals");
}

TEST_F(MsgSendRecv, TextNeverTakesTheLastFreeSegment)
{
    /* S = 10: nine segments fit an empty queue; with one segment in use,
     * nine no longer do (errno 11) and eight do. */
    int err = 0;
    EXPECT_EQ(send_sized(id, 1, 9 * 16, KIV_IPC_NOWAIT, &err), 0) << "errno " << err;
    EXPECT_EQ(receive(id, 0, 200).rc, 144);
    ASSERT_EQ(send_sized(id, 2, 1, KIV_IPC_NOWAIT, &err), 0);
    size_t mark = trace_mark();
    // 129 bytes round up to nine segments. Nine are free beside the one in use, but taking them
    // would leave none, so the send is refused.
    EXPECT_EQ(send_sized(id, 3, 9 * 16 - 15, KIV_IPC_NOWAIT, &err), -1);
    EXPECT_EQ(err, KIV_EAGAIN);
    EXPECT_EQ(last_details(mark, "msgsnd"), 869);
    // The refused send must leave nothing behind: still one message and one used segment.
    auto v = consistent("after the refusal");
    EXPECT_EQ(v.qnum, 1u);
    EXPECT_EQ(v.seg_used, 1u);
    // 128 bytes are exactly eight segments, which leaves one of the nine free and so passes.
    EXPECT_EQ(send_sized(id, 3, 8 * 16, KIV_IPC_NOWAIT, &err), 0) << "errno " << err;
    /* One free segment left: no text may take it, but an empty one needs none. */
    EXPECT_EQ(send_sized(id, 4, 1, KIV_IPC_NOWAIT, &err), -1);
    EXPECT_EQ(err, KIV_EAGAIN);
    EXPECT_EQ(send_sized(id, 4, 0, KIV_IPC_NOWAIT, &err), 0) << "errno " << err;
    // Type 0 takes the messages in queue order, so the lengths 1 and 128 and then type 4 also
    // prove that neither refused send was stored.
    EXPECT_EQ(receive(id, 0).rc, 1);
    EXPECT_EQ(receive(id, 0).rc, 128);
    EXPECT_EQ(receive(id, 0).type, 4);
    empty_again("emptied");
}

TEST_F(MsgSendRecv, HeadersRunOutBeforeSegments)
{
    int err = 0;
    // Zero-length texts use no segments, so the eight headers are the one resource that these
    // sends use up.
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(send_sized(id, i + 1, 0, KIV_IPC_NOWAIT, &err), 0) << "message " << i << " errno " << err;
    // The ninth send finds all ten segments free and is refused for want of a header, with the
    // same errno as a lack of segments.
    EXPECT_EQ(send_sized(id, 9, 0, KIV_IPC_NOWAIT, &err), -1);
    EXPECT_EQ(err, KIV_EAGAIN);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(receive(id, 0).type, i + 1);
    empty_again("emptied");
}

TEST_F(MsgSendRecv, ZeroLengthTextKeepsItsType)
{
    ASSERT_EQ(send_text(id, 42, ""), 0);
    auto v = consistent("stored");
    ASSERT_EQ(v.messages.size(), 1u);
    EXPECT_EQ(v.messages[0].segs, 0u);
    EXPECT_EQ(v.messages[0].length, 0u);
    // An empty text must not split or shorten the free run, so the list still has its one extent.
    EXPECT_EQ(v.free_exts.size(), 1u);
    size_t mark = trace_mark();
    auto r = receive(id, 0, 16);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.type, 42);
    auto lines = msgtest::trace_since(mark);
    ASSERT_FALSE(lines.empty());
    // The reply is the last line the receive writes. It shows the length 0 as a success and
    // carries the stored type, which tells it from a call that found nothing.
    EXPECT_EQ(lines.back(), "msgrcv      reply    rc:00 errno:00 mtype:42 details:01440");
    empty_again("received");
}

struct selection_case {
    std::vector<int> types; /* sent in this order, texts "m0", "m1", ... */
    int msgtyp;
    int want; /* index of the message taken, -1 for none */
};

// Each row is sent, one message is taken by msgtyp, and the rest is drained before the next row.
// The text "m" plus its index tells which message was taken even when the types are equal, as in
// {1, 1, 1}.
TEST_F(MsgSendRecv, TypeSelectionTakesTheFirstMatchInQueueOrder)
{
    // A negative msgtyp takes the first message whose type is at most its magnitude, not the
    // lowest type. Over {5, 2}, -5 takes the 5 at index 0, while -2 passes over it and takes index
    // 1. Over {7, 3, 1}, -3 takes the 3 although a 1 follows. The last row uses the smallest int,
    // whose magnitude does not fit in an int; it must still match the largest type.
    const selection_case cases[] = {
        {{5, 2}, -5, 0}, {{5, 2}, 2, 1}, {{5, 2}, 0, 0},  {{5, 2}, -2, 1}, {{5, 2}, -1, -1},
        {{5, 2}, 3, -1}, {{5, 2}, 5, 0}, {{2, 5}, -5, 0}, {{7, 3, 1}, -3, 1}, {{7, 3, 1}, 1, 2},
        {{1, 1, 1}, 1, 0}, {{4}, -2147483647, 0}, {{0x7fffffff}, -2147483647 - 1, 0},
    };
    for (const auto &c : cases) {
        for (size_t i = 0; i < c.types.size(); i++)
            ASSERT_EQ(send_text(id, c.types[i], "m" + std::to_string(i)), 0);
        size_t mark = trace_mark();
        // Without the no-wait flag a row with no match would block here instead of giving ENOMSG.
        auto r = receive(id, c.msgtyp, 16, KIV_IPC_NOWAIT);
        std::string what = "msgtyp " + std::to_string(c.msgtyp) + " over " + std::to_string(c.types.size());
        if (c.want < 0) {
            EXPECT_EQ(r.rc, -1) << what;
            EXPECT_EQ(r.err, KIV_ENOMSG) << what;
            EXPECT_EQ(last_details(mark, "msgrcv"), 1412) << what;
        } else {
            EXPECT_EQ(r.text, "m" + std::to_string(c.want)) << what;
            EXPECT_EQ(r.type, c.types[c.want]) << what;
        }
        // The queue is checked before the drain, while a message taken from the middle or the end
        // has just been unlinked.
        consistent(what.c_str());
        // The drain stops at the first negative result. The texts are two characters long and fit
        // the 16 bytes, so none of them can end it early as too long.
        while (receive(id, 0, 16, KIV_IPC_NOWAIT).rc >= 0) {
        }
    }
    empty_again("emptied");
}

TEST_F(MsgSendRecv, LongerTextStaysOrIsCutWithNoError)
{
    const std::string text = "0123456789abcdefghij";
    ASSERT_EQ(send_text(id, 9, text), 0);
    size_t mark = trace_mark();
    // The text has 20 characters and the buffer takes 10. Without KIV_MSG_NOERROR the call fails
    // with -2, not the usual -1, and the message must stay queued.
    auto r = receive(id, 0, 10);
    EXPECT_EQ(r.rc, -2);
    EXPECT_EQ(r.err, KIV_E2BIG);
    EXPECT_EQ(last_details(mark, "msgrcv"), 1440);
    auto v = consistent("refused");
    ASSERT_EQ(v.messages.size(), 1u);
    EXPECT_EQ(v.messages[0].claim_pid, 0u) << "the claim is released";
    // With the flag the first 10 characters are delivered and the message is gone. The check that
    // follows proves that both of its segments were freed, including the one whose bytes were not
    // delivered.
    r = receive(id, 0, 10, KIV_MSG_NOERROR);
    EXPECT_EQ(r.rc, 10);
    EXPECT_EQ(r.type, 9);
    EXPECT_EQ(r.text, "0123456789");
    empty_again("cut");
}

// The four texts use 8 of the 10 segments, so each round has several used runs beside a free tail.
// The order of taking decides whether a freed run merges with a free neighbour before it, after
// it, on both sides or not at all.
TEST_F(MsgSendRecv, ExtentsMergeBackInEveryOrderOfTaking)
{
    /* Four texts of 1, 2, 3 and 2 segments, taken in each of the 24 orders. */
    const uint32_t sizes[4] = {16, 17, 40, 32};
    int order[4] = {1, 2, 3, 4};
    int round = 0;
    do {
        // The type doubles as the text's number, so receiving by type takes exactly that text. The
        // fills 50, 100, 150 and 200 lie further apart than the longest text of 40 bytes, so no
        // byte value occurs in two texts and a mixed-up segment shows.
        for (int t = 1; t <= 4; t++)
            ASSERT_EQ(send_sized(id, t, sizes[t - 1], KIV_IPC_NOWAIT, nullptr, (uint8_t)(t * 50)), 0);
        for (int k = 0; k < 4; k++) {
            auto r = receive(id, order[k], 64, KIV_IPC_NOWAIT);
            ASSERT_EQ(r.rc, (int)sizes[order[k] - 1]) << "round " << round;
            for (int i = 0; i < r.rc; i++)
                ASSERT_EQ((uint8_t)r.text[i], (uint8_t)(order[k] * 50 + i)) << "round " << round << " byte " << i;
            // The check runs after each taking, because a wrong merge in the middle of a round
            // could be hidden once the queue is empty.
            consistent(("round " + std::to_string(round)).c_str());
        }
        empty_again(("round " + std::to_string(round)).c_str());
        round++;
    } while (std::next_permutation(order, order + 4));
}

// The queue is run against a plain list that follows the same rules. The seed is fixed, so a
// failing step number can be reached again.
TEST_F(MsgSendRecv, LongRunOfMixedTrafficNeverLeaks)
{
    std::mt19937 rng(1234);
    std::vector<std::pair<int, std::string>> model; /* what the queue holds, in order */
    int seq = 0;
    for (int step = 0; step < 600; step++) {
        // An empty model forces a send, and eight messages force a receive since there are only
        // eight headers. In between, the choice is even.
        bool send = model.empty() || (rng() % 2 == 0 && model.size() < 8);
        if (send) {
            // Sizes run from 0 to 79, so a text needs up to five segments. Two or three such texts
            // can fill the pool, which is how the sends come to be refused for room.
            uint32_t size = rng() % 80;
            int type = 1 + rng() % 3;
            std::string text(size, '\0');
            for (auto &ch : text)
                ch = (char)('a' + (seq + (&ch - &text[0])) % 26);
            seq++;
            int err = 0;
            int rc = send_text(id, type, text, KIV_IPC_NOWAIT, &err);
            // The model grows only when the send succeeded. A refusal is fine for lack of room,
            // but any other errno ends the case.
            if (rc == 0)
                model.push_back({type, text});
            else
                ASSERT_EQ(err, KIV_EAGAIN) << "step " << step;
        } else {
            // The remainder is converted to int before 2 is subtracted. In unsigned arithmetic the
            // values below zero would wrap.
            int msgtyp = (int)(rng() % 5) - 2; /* -2 .. 2 */
            // This is the selection rule restated: 0 takes the first message, a positive value the
            // first of that type, and a negative one the first type up to its magnitude. For -2
            // that is the first message of type 1 or 2.
            auto it = std::find_if(model.begin(), model.end(), [&](const std::pair<int, std::string> &m) {
                return msgtyp == 0 || (msgtyp > 0 ? m.first == msgtyp : m.first <= -msgtyp);
            });
            // The 100 bytes exceed the largest text of 79, so a failure here can only be about
            // finding a message, not about its length.
            auto r = receive(id, msgtyp, 100, KIV_IPC_NOWAIT);
            if (it == model.end()) {
                ASSERT_EQ(r.err, KIV_ENOMSG) << "step " << step;
            } else {
                ASSERT_EQ(r.type, it->first) << "step " << step;
                ASSERT_EQ(r.text, it->second) << "step " << step;
                model.erase(it);
            }
        }
        // The whole-queue check runs on every 25th step. The steps between are still compared with
        // the model by type and text.
        if (step % 25 == 0) {
            auto v = look(id);
            ASSERT_EQ(v.problem, "") << "step " << step;
            ASSERT_EQ(v.qnum, model.size()) << "step " << step;
        }
    }
    // What is left must come out in the model's order, which also proves that messages taken from
    // the middle did not disturb the others.
    while (!model.empty()) {
        auto r = receive(id, 0, 100, KIV_IPC_NOWAIT);
        ASSERT_EQ(r.text, model.front().second);
        model.erase(model.begin());
    }
    empty_again("after the run");
}

TEST_F(MsgSendRecv, EntryChecks)
{
    int err = 0;
    size_t mark = trace_mark();
    EXPECT_EQ(kiv_emu_msgsnd(&err, id, nullptr, 4, 0), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(last_details(mark, "msgsnd"), 621);
    EXPECT_EQ(kiv_emu_msgrcv(&err, id, nullptr, 4, 0, 0), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(last_details(mark, "msgrcv"), 1159);
    for (auto &l : msgtest::trace_since(mark))
        EXPECT_EQ(l.find("request"), std::string::npos) << "a null buffer writes no request line: " << l;

    mark = trace_mark();
    EXPECT_EQ(send_text(id + 1000, 1, "x", 0, &err), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(last_details(mark, "msgsnd"), 674);
    auto r = receive(id + 1000, 0);
    EXPECT_EQ(r.err, KIV_EINVAL);
    EXPECT_EQ(last_details(mark, "msgrcv"), 1206);
    // The calls that failed on a wrong id must not affect the real queue, which still answers as
    // an empty one.
    r = receive(id, 0, 16, KIV_IPC_NOWAIT);
    EXPECT_EQ(r.err, KIV_ENOMSG);

    /* A negative size is refused before the queue is looked at: a waiting
     * message stays queued, whole. */
    ASSERT_EQ(send_text(id, 3, "kept", 0, &err), 0) << "err " << err;
    uint8_t b[4 + 16];
    mark = trace_mark();
    EXPECT_EQ(kiv_emu_msgrcv(&err, id, b, -1, 0, KIV_IPC_NOWAIT), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(last_details(mark, "msgrcv"), 1195);
    r = receive(id, 0, 16, KIV_IPC_NOWAIT);
    EXPECT_EQ(r.rc, 4);
    EXPECT_EQ(r.text.substr(0, 4), "kept");
}

TEST_F(MsgSendRecv, PendingSignalAtEntryEndsTheCallUndone)
{
    ASSERT_EQ(send_text(id, 1, "stays"), 0);
    for (int op = 0; op < 2; op++) {
        // The signal goes to this very process before the call, and a new one is raised for each
        // round. Both calls could finish at once, as there is room to send and a message to
        // receive, so EINTR here shows that the signal is looked at first.
        ASSERT_EQ(msgtest::send_signal(GetCurrentProcessId()), 0);
        int err = 0;
        size_t mark = trace_mark();
        if (op == 0) {
            EXPECT_EQ(send_text(id, 2, "never", 0, &err), -1);
            EXPECT_EQ(last_details(mark, "msgsnd"), 640);
        } else {
            auto r = receive(id, 0);
            err = r.err;
            EXPECT_EQ(r.rc, -1);
            EXPECT_EQ(last_details(mark, "msgrcv"), 1181);
        }
        EXPECT_EQ(err, KIV_EINTR);
    }
    auto v = consistent("after the signals");
    ASSERT_EQ(v.messages.size(), 1u);
    // This receive would fail if a signal were still pending. Its text shows that the interrupted
    // send stored nothing and the interrupted receive took nothing.
    EXPECT_EQ(receive(id, 0, 16, KIV_IPC_NOWAIT).text, "stays");
}

TEST_F(MsgSendRecv, TraceLinesOfASendAndAReceive)
{
    auto b = msgtest::message(7, "hello");
    int err = 0;
    size_t mark = trace_mark();
    // The library is called directly, not through the helpers, because the request lines print the
    // addresses of the buffer and of err, which the case has to know.
    ASSERT_EQ(kiv_emu_msgsnd(&err, id, b.data(), 5, 0), 0);
    uint8_t in[32];
    ASSERT_EQ(kiv_emu_msgrcv(&err, id, in, 16, -7, KIV_MSG_NOERROR), 5);
    auto lines = msgtest::trace_since(mark);
    ASSERT_EQ(lines.size(), 4u);
    char want[4][160];
    // The two request lines print the type differently: msgsnd in hex, so 7 is 00000007, and
    // msgrcv in decimal with its sign, so -7 is -0007.
    std::snprintf(want[0], sizeof want[0], "msgsnd      request  id:%02d buf:%p mtype:%08x size:%05d flag:%08x", id,
                  (void *)b.data(), 7u, 5, 0u);
    std::snprintf(want[1], sizeof want[1], "msgsnd      reply    rc:00 errno:00 details:00902");
    std::snprintf(want[2], sizeof want[2],
                  "msgrcv      request  err-adr:%p id:%02d buf:%p size:%05d mtype:%05d flag:%08x", (void *)&err, id,
                  (void *)in, 16, -7, 0x1000u);
    std::snprintf(want[3], sizeof want[3], "msgrcv      reply    rc:05 errno:00 mtype:07 details:01440");
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(lines[i], want[i]);
}

/* The opening's failures: the n-th call of one Win32 entry fails. */
static int g_calls, g_fail_at;
static HANDLE WINAPI fail_open(DWORD acc, BOOL inh, LPCSTR name)
{
    if (++g_calls == g_fail_at) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return OpenFileMappingA(acc, inh, name);
}
static LPVOID WINAPI fail_map(HANDLE h, DWORD acc, DWORD hi, DWORD lo, SIZE_T n)
{
    if (++g_calls == g_fail_at) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return MapViewOfFile(h, acc, hi, lo, n);
}
// A failed wait is told by its return value, WAIT_FAILED, where the two functions above return
// null.
static DWORD WINAPI fail_wait(HANDLE h, DWORD ms)
{
    if (++g_calls == g_fail_at) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitForSingleObject(h, ms);
}

/* The queue's header, mapped for a case's own use. */
struct header_map {
    explicit header_map(int id)
    {
        // The Win32 functions are called directly and not through kiv_sys, so mapping the header
        // here neither counts as a call nor fails while a replacement is installed.
        m = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kivtest::objname(3, 0, id, 0, 0, 0).c_str());
        q = m ? static_cast<kiv_msgq *>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
    }
    ~header_map()
    {
        if (q)
            UnmapViewOfFile(q);
        if (m)
            CloseHandle(m);
    }
    HANDLE m;
    kiv_msgq *q;
};

struct opening_failure {
    const char *what;
    int which; /* 0 OpenFileMappingA, 1 MapViewOfFile, 2 the queue lock's sleep (held elsewhere) */
    // nth says which call of the entry fails; snd and rcv are the details codes msgsnd and msgrcv
    // must then trace.
    int nth, snd, rcv;
};

/* A queue lock that a live thread keeps past the area's `lockwait` bound:
 * each call fails with EAGAIN instead of waiting on, message 9917 names
 * the queue's lock, the bound and the holder, and the calls work again
 * once it is let go. */
TEST_F(MsgSendRecv, QueueLockHeldPastTheBoundFailsTheCallsWithEagain)
{
    ASSERT_EQ(send_text(id, 1, "one"), 0);
    header_map hm(id);
    ASSERT_NE(hm.q, nullptr);
    kivtest::report_capture cap;
    {
        // The bound and the held lock live in an inner scope. Leaving it lets the lock go first
        // and ends the shortened bound after that, before the calls that must work again.
        kivtest::lockwait_for bound(kiv_frame_proc->area, 1);
        kivtest::lock_held held(&hm.q->lock);
        ASSERT_EQ(held.rc, 0);
        int err = 0;
        EXPECT_EQ(send_text(id, 2, "two", 0, &err), -1);
        EXPECT_EQ(err, KIV_EAGAIN);
        auto r = receive(id, 0);
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.err, KIV_EAGAIN);
        kiv_msqid_ds ds;
        err = 0;
        EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_STAT, &ds), -1);
        EXPECT_EQ(err, KIV_EAGAIN);
    }
    const std::string pid = std::to_string(GetCurrentProcessId());
    auto stalls = ipcfix::report_args(cap, 9917);
    ASSERT_EQ(stalls.size(), 3u) << "one report for each call that gave up";
    // The process id stands both first and last, because the caller that gave up and the thread
    // holding the lock belong to this same process.
    for (auto &a : stalls)
        EXPECT_EQ(a, (std::vector<std::string>{pid, "lock of queue " + std::to_string(id), "1", pid}));
    EXPECT_EQ(receive(id, 0).text, "one");
    EXPECT_EQ(send_text(id, 3, "three"), 0);
    EXPECT_EQ(receive(id, 0).text, "three");
}

TEST_F(MsgSendRecv, OpeningFailuresUndoWhatWasOpened)
{
    // A call opens and maps the header, locks the queue, then opens and maps the data. So the
    // first call of an entry concerns the header and the second the data.
    const opening_failure cases[] = {
        {"header not opened", 0, 1, 674, 1206}, {"header not mapped", 1, 1, 683, 1215},
        {"mutex not locked", 2, 1, 693, 1225},  {"data not opened", 0, 2, 723, 1255},
        {"data not mapped", 1, 2, 735, 1267},
    };
    ASSERT_EQ(send_text(id, 1, "one"), 0);
    for (const auto &c : cases)
        for (int op = 0; op < 2; op++) {
            /* Each case opens the queue as the first call of a process does,
             * not through what earlier calls kept. */
            kiv_msg_cacheflush();
            g_calls = 0;
            g_fail_at = c.nth;
            header_map hm(id);
            ASSERT_NE(hm.q, nullptr);
            // The lock is held only for the lock case. A free lock would be taken without
            // sleeping, and the replaced wait would never be called.
            std::unique_ptr<kivtest::lock_held> held;
            if (c.which == 2) {
                held = std::make_unique<kivtest::lock_held>(&hm.q->lock);
                ASSERT_EQ(held->rc, 0);
            }
            if (c.which == 0)
                kiv_sys.OpenFileMappingA = fail_open;
            else if (c.which == 1)
                kiv_sys.MapViewOfFile = fail_map;
            else
                kiv_sys.WaitForSingleObject = fail_wait;
            int err = 0;
            size_t mark = trace_mark();
            if (op == 0) {
                EXPECT_EQ(send_text(id, 2, "two", 0, &err), -1) << c.what;
            } else {
                auto r = receive(id, 0);
                EXPECT_EQ(r.rc, -1) << c.what;
                err = r.err;
            }
            // The real functions come back and the held lock is let go before look, which needs
            // the queue's mutex itself.
            kiv_sys_reset();
            held.reset();
            EXPECT_EQ(err, KIV_EINVAL) << c.what;
            EXPECT_EQ(last_details(mark, op == 0 ? "msgsnd" : "msgrcv"), op == 0 ? c.snd : c.rcv) << c.what;
            /* The mutex was given back: another process can take the queue. */
            auto v = look(id);
            EXPECT_EQ(v.problem, "") << c.what;
            EXPECT_EQ(v.qnum, 1u) << c.what;
            auto r = kivtest::run_child("lock_and_leave", {"tag=" + msgtest::tag(), "id=" + std::to_string(id)}, 20000);
            EXPECT_EQ(r.exit_code, 0u) << c.what << ": " << r.output;
        }
    // After ten failed calls the first message is still there, and no "two" was stored before it.
    EXPECT_EQ(receive(id, 0).text, "one");
}

DWORD WINAPI lock_once(LPVOID p)
{
    kiv_hlock *l = static_cast<kiv_hlock *>(p);
    return kiv_emu_mtxlock(l) == 0 && kiv_emu_mtxunlock(l) == 0 ? 0 : 1;
}

/* Locks the queue's mutex from another process and lets go again. */
KIV_CHILD(lock_and_leave)
{
    auto a = msgtest::args_of(argc, argv);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    HANDLE m = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE,
                                kivtest::objname(3, 0, std::atoi(a["id"].c_str()), 0, 0, 0).c_str());
    CHILD_CHECK(m != nullptr);
    // The start of the mapping is used as the lock itself, so this holds only while the lock is
    // the first member of the queue's header.
    kiv_hlock *lock = static_cast<kiv_hlock *>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    CHILD_CHECK(lock != nullptr);
    // The lock is taken on a thread of its own, so that a mutex never given back fails the child
    // after 10 seconds, well within the 20 the parent allows.
    HANDLE t = CreateThread(nullptr, 0, lock_once, lock, 0, nullptr);
    CHILD_CHECK_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    // The code starts as 1, so that a failure to read the thread's exit code counts as a failed
    // check.
    DWORD code = 1;
    GetExitCodeThread(t, &code);
    CHILD_CHECK_EQ(code, 0);
    kiv_emu_libterm();
    return 0;
}

} // namespace
