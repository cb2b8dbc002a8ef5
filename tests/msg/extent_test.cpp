/*
 * Spare extent entries as a limit of their own: with E = 3 a queue runs out
 * of entries long before it runs out of segments. A sender is only given
 * room (at once or by a wake-up) when a spare entry is there for every
 * store that may still split an extent, so the stores of all woken senders
 * fit together; and a store whose room is not really there (a damaged
 * queue) fails and changes nothing.
 */
#include <gtest/gtest.h>
#include <cstring>

#include "lock/lock.h"
#include "msg/internal.h"
#include "msgtest.h"

namespace {

using msgtest::at_gate;
using msgtest::look;
using msgtest::open_gate;
using msgtest::queue_view;
using msgtest::receive;
using msgtest::send_sized;
using msgtest::wait_for;

class MsgFewExtents : public msgtest::OneQueue {
protected:
    msgtest::settings server_settings() override { return msgtest::small_queue_with("msgemuext", 3); }
    int rc_of(kivtest::child &c) { return finish(c).rc; }
};

TEST_F(MsgFewExtents, SendersWaitForSpareEntriesAndAreWokenOnlyAsManyAsThereAre)
{
    ASSERT_EQ(send_sized(id, 1, 16), 0); /* each splits the free extent: */
    ASSERT_EQ(send_sized(id, 2, 16), 0); /* no spare entry left, 8 segments free */
    auto v = consistent("two stored");
    EXPECT_EQ(v.spares, 0u);
    int err = 0;
    EXPECT_EQ(send_sized(id, 3, 16, KIV_IPC_NOWAIT, &err), -1);
    EXPECT_EQ(err, KIV_EAGAIN) << "segments are free, but no extent entry";

    std::string sid = std::to_string(id);
    auto s3 = msgtest::start("snd", {{"id", sid}, {"type", "3"}, {"size", "16"}, {"gate", "x3"}});
    ASSERT_TRUE(at_gate("x3"));
    auto s4 = msgtest::start("snd", {{"id", sid}, {"type", "4"}, {"size", "16"}, {"gate", "x4"}});
    ASSERT_TRUE(at_gate("x4"));
    auto s5 = msgtest::start("snd", {{"id", sid}, {"type", "5"}, {"size", "16"}});
    ASSERT_TRUE(wait_for(id, [](const queue_view &q) { return q.senders.size() == 3; }));

    /* The first extent comes back on its own: still no spare entry. */
    EXPECT_EQ(receive(id, 1).rc, 16);
    v = consistent("first taken");
    EXPECT_EQ(v.spares, 0u);
    EXPECT_EQ(v.free_exts.size(), 2u);
    for (auto &s : v.senders)
        EXPECT_EQ(s.flags & 1, 0u) << "sender " << s.index << " woken without an entry to split with";

    /* The second merges all three free pieces: two spare entries, two
     * senders woken, the third left waiting. */
    EXPECT_EQ(receive(id, 2).rc, 16);
    v = consistent("second taken");
    EXPECT_EQ(v.spares, 2u);
    ASSERT_EQ(v.senders.size(), 3u);
    EXPECT_EQ(v.senders[0].flags & 1, 1u);
    EXPECT_EQ(v.senders[1].flags & 1, 1u);
    EXPECT_EQ(v.senders[2].flags & 1, 0u);
    EXPECT_EQ(v.msg_resv, 2u);

    open_gate("x3");
    open_gate("x4");
    EXPECT_EQ(rc_of(s3), 0);
    EXPECT_EQ(rc_of(s4), 0);
    v = consistent("both stored");
    EXPECT_EQ(v.qnum, 2u);
    EXPECT_EQ(v.spares, 0u);
    ASSERT_EQ(v.senders.size(), 1u);
    EXPECT_EQ(v.senders[0].flags & 1, 0u);

    EXPECT_EQ(receive(id, 3).rc, 16);
    EXPECT_EQ(receive(id, 4).rc, 16);
    EXPECT_EQ(rc_of(s5), 0);
    EXPECT_EQ(receive(id, 5).rc, 16);
    v = consistent("all through");
    EXPECT_EQ(v.spares, 2u);
    ASSERT_EQ(v.free_exts.size(), 1u);
}

class MsgFourExtents : public MsgFewExtents {
protected:
    msgtest::settings server_settings() override { return msgtest::small_queue_with("msgemuext", 4); }
};

TEST_F(MsgFourExtents, StoreThatTakesAWholeExtentLetsTheNextSenderIn)
{
    /* Three one-segment texts use up the spare entries; the first taken
     * back stays a free extent of its own, one segment long. */
    for (int t = 1; t <= 3; t++)
        ASSERT_EQ(send_sized(id, t, 16), 0);
    EXPECT_EQ(receive(id, 1).rc, 16);
    auto v = consistent("first taken");
    ASSERT_EQ(v.free_exts.size(), 2u);
    EXPECT_EQ(v.free_exts[0], std::make_pair(0u, 1u));
    EXPECT_EQ(v.spares, 0u);

    std::string sid = std::to_string(id);
    auto s1 = msgtest::start("snd", {{"id", sid}, {"type", "4"}, {"size", "16"}, {"gate", "h1"}});
    ASSERT_TRUE(at_gate("h1"));
    auto s2 = msgtest::start("snd", {{"id", sid}, {"type", "5"}, {"size", "16"}});
    ASSERT_TRUE(wait_for(id, [](const queue_view &q) { return q.senders.size() == 2; }));

    /* One spare entry comes back: room for one sender's possible split. */
    EXPECT_EQ(receive(id, 3).rc, 16);
    v = consistent("third taken");
    EXPECT_EQ(v.spares, 1u);
    ASSERT_EQ(v.senders.size(), 2u);
    EXPECT_EQ(v.senders[0].flags & 1, 1u);
    EXPECT_EQ(v.senders[1].flags & 1, 0u);

    /* The woken one stores into the one-segment extent whole, needing no
     * spare entry after all: the other sender fits now and is woken by
     * that store, with no further receive. */
    open_gate("h1");
    EXPECT_EQ(rc_of(s1), 0);
    EXPECT_EQ(rc_of(s2), 0);
    v = consistent("both stored");
    EXPECT_EQ(v.qnum, 3u);
    for (int t : {2, 4, 5})
        EXPECT_EQ(receive(id, t, 64, KIV_IPC_NOWAIT).rc, 16) << "type " << t;
}

/* A view of the queue for the library's own helpers, under its mutex. */
class locked_queue {
public:
    explicit locked_queue(int id)
    {
        hmap_ = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kivtest::objname(3, 0, id, 0, 0, 0).c_str());
        dmap_ = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kivtest::objname(3, 1, id, 0, 0, 0).c_str());
        q = hmap_ ? static_cast<kiv_msgq *>(MapViewOfFile(hmap_, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        data = dmap_ ? static_cast<uint8_t *>(MapViewOfFile(dmap_, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        locked_ = q && kiv_emu_mtxlock(&q->lock) == 0;
        ok = locked_ && data && kiv_msg_viewof(q, data, &v);
    }
    ~locked_queue()
    {
        if (locked_)
            kiv_emu_mtxunlock(&q->lock);
        if (data)
            UnmapViewOfFile(data);
        if (q)
            UnmapViewOfFile(q);
        for (HANDLE h : {hmap_, dmap_})
            if (h)
                CloseHandle(h);
    }
    bool ok = false;
    kiv_msgq *q = nullptr;
    uint8_t *data = nullptr;
    kiv_msgview v = {};

private:
    HANDLE hmap_ = nullptr, dmap_ = nullptr;
    bool locked_ = false;
};

TEST_F(MsgFewExtents, StoreWhoseRoomIsNotThereFailsAndChangesNothing)
{
    ASSERT_EQ(send_sized(id, 1, 16), 0);
    ASSERT_EQ(send_sized(id, 2, 16), 0);
    {
        locked_queue lq(id);
        ASSERT_TRUE(lq.ok);
        size_t size = (size_t)kiv_msgq_size(lq.v.t, lq.v.w, lq.v.e);
        std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(lq.q), reinterpret_cast<uint8_t *>(lq.q) + size);
        uint8_t text[48] = {1, 2, 3};
        uint32_t stored = 99;
        struct attempt {
            uint32_t size;
            int want;
        } const attempts[] = {
            {16, KIV_STORE_NOEXT},     /* needs a split, no spare entry */
            {9 * 16, KIV_STORE_NOEXT}, /* more segments than the free extents hold */
        };
        for (const auto &a : attempts) {
            uint32_t units = kiv_msg_units(lq.v, a.size);
            kiv_msg_reserve(lq.v, units);
            EXPECT_EQ(kiv_msg_store(lq.v, 7, text, a.size, units, &stored), a.want) << a.size << " bytes";
            EXPECT_EQ(stored, 0u);
            EXPECT_EQ(std::memcmp(before.data(), lq.q, size), 0) << a.size << " bytes: the queue changed";
        }
    }
    auto v = consistent("after the refused stores");
    EXPECT_EQ(v.qnum, 2u);
}

TEST_F(MsgFewExtents, DamagedHeaderListFailsTheSendWithMsgtql)
{
    uint32_t saved_first, saved_last;
    {
        locked_queue lq(id);
        ASSERT_TRUE(lq.ok);
        saved_first = lq.q->mfree_first;
        saved_last = lq.q->mfree_last;
        lq.q->mfree_first = lq.q->mfree_last = 0; /* the counters still promise room */
    }
    kivtest::report_capture cap;
    int err = 0;
    size_t mark = msgtest::trace_mark();
    EXPECT_EQ(send_sized(id, 1, 16, 0, &err), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(msgtest::last_details(mark, "msgsnd"), 888);
    auto r = cap.of(9912);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].strings.back(), "msgtql");
    {
        locked_queue lq(id);
        ASSERT_TRUE(lq.ok);
        EXPECT_EQ(lq.q->seg_resv + lq.q->msg_resv + lq.q->seg_used, 0u) << "the reservation was given back";
        lq.q->mfree_first = saved_first;
        lq.q->mfree_last = saved_last;
    }
    consistent("mended");
    EXPECT_EQ(send_sized(id, 1, 16), 0);
}

} // namespace
