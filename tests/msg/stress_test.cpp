/*
 * Many senders and receivers in several processes on one small queue, with
 * signals interrupting them all the while: every message arrives exactly
 * once and intact, and the queue stays consistent (checked whole, under its
 * mutex, again and again while the traffic runs).
 *
 * Each of three processes runs two sending and two receiving threads. A
 * message names its sender process, thread and number in its first word;
 * its type and length follow from that word and every further byte is a
 * function of it and its position, so a receiver can tell a message that
 * was cut, mixed up or delivered twice. Receivers take any type, types up
 * to 2, or exactly 3 or 4; some receives use a buffer too small (the
 * message must stay and go to someone else) or do not wait. Senders
 * sometimes do not wait either. The parent raises SIGUSR1 in the children
 * as fast as it can: an interrupted send is sent again, an interrupted
 * receive tried again. When every message has arrived the parent removes
 * the queue, which ends the receivers.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "msgtest.h"

namespace {

constexpr int kProcs = 3, kSenders = 2, kReceivers = 2, kPerSender = 150;
constexpr uint32_t kMsgMax = 200;

struct board {
    volatile LONG got[kProcs][kSenders][kPerSender]; /* receipts of each message */
    volatile LONG received, bad, duplicates;
    volatile LONG snd_intr, rcv_intr, too_long, no_msg, again, handled;
    volatile LONG senders_done;
    char first_bad[160];
};

class shared_board {
public:
    shared_board(const std::string &tag, bool create)
    {
        std::string n = "Local\\kivmsgtest-" + tag + "-board";
        map_ = create ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(board), n.c_str())
                      : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, n.c_str());
        b = map_ ? static_cast<board *>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    }
    ~shared_board()
    {
        if (b)
            UnmapViewOfFile(b);
        if (map_)
            CloseHandle(map_);
    }
    board *b = nullptr;

private:
    HANDLE map_ = nullptr;
};

uint32_t mix(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}
uint32_t word_of(int proc, int thread, int seq) { return ((uint32_t)proc << 24) | ((uint32_t)thread << 16) | (uint32_t)seq; }
int32_t type_of(uint32_t w) { return 1 + (int32_t)(mix(w) % 4); }
uint32_t size_of(uint32_t w) { return 4 + mix(w ^ 0x5bd1e995U) % (kMsgMax - 3); }
uint8_t byte_of(uint32_t w, uint32_t i) { return (uint8_t)(mix(w + i * 0x9e3779b9U) >> 24); }

board *g_board;

void note_bad(const char *what, uint32_t w, int rc)
{
    if (InterlockedIncrement(&g_board->bad) == 1)
        std::snprintf(g_board->first_bad, sizeof g_board->first_bad, "%s: word %08x rc %d", what, w, rc);
}

void __cdecl on_signal(int) { InterlockedIncrement(&g_board->handled); }

void sender(int id, int proc, int thread)
{
    std::mt19937 rng(mix(word_of(proc, thread, 0xffff)));
    std::vector<uint8_t> b(4 + kMsgMax);
    for (int seq = 0; seq < kPerSender; seq++) {
        uint32_t w = word_of(proc, thread, seq), size = size_of(w);
        int32_t type = type_of(w);
        std::memcpy(b.data(), &type, 4);
        std::memcpy(b.data() + 4, &w, 4);
        for (uint32_t i = 4; i < size; i++)
            b[4 + i] = byte_of(w, i);
        for (;;) {
            int err = 0, flag = rng() % 6 == 0 ? KIV_IPC_NOWAIT : 0;
            if (kiv_emu_msgsnd(&err, id, b.data(), (int)size, flag) == 0)
                break;
            if (err == KIV_EINTR)
                InterlockedIncrement(&g_board->snd_intr);
            else if (err == KIV_EAGAIN)
                InterlockedIncrement(&g_board->again), Sleep(0);
            else
                return note_bad("send failed", w, -err);
        }
    }
    InterlockedIncrement(&g_board->senders_done);
}

void receiver(int id, int msgtyp, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(4 + kMsgMax);
    for (;;) {
        int err = 0;
        int size = rng() % 8 == 0 ? 8 : (int)kMsgMax;
        int flag = rng() % 5 == 0 ? KIV_IPC_NOWAIT : 0;
        int rc = kiv_emu_msgrcv(&err, id, b.data(), size, msgtyp, flag);
        if (rc < 0) {
            if (rc == -2 && err == KIV_E2BIG)
                InterlockedIncrement(&g_board->too_long);
            else if (err == KIV_EINTR)
                InterlockedIncrement(&g_board->rcv_intr);
            else if (err == KIV_ENOMSG)
                InterlockedIncrement(&g_board->no_msg), Sleep(0);
            else if (err == KIV_EINVAL)
                return; /* removed: the run is over */
            else
                return note_bad("receive failed", 0, rc);
            continue;
        }
        uint32_t w;
        int32_t type;
        std::memcpy(&type, b.data(), 4);
        std::memcpy(&w, b.data() + 4, 4);
        int proc = (int)(w >> 24), thread = (int)((w >> 16) & 0xff), seq = (int)(w & 0xffff);
        if (rc < 4 || proc >= kProcs || thread >= kSenders || seq >= kPerSender) {
            note_bad("foreign message", w, rc);
            continue;
        }
        bool ok = (uint32_t)rc == size_of(w) && type == type_of(w) &&
                  (msgtyp == 0 || (msgtyp > 0 ? type == msgtyp : type <= -msgtyp));
        for (int i = 4; ok && i < rc; i++)
            ok = b[4 + i] == byte_of(w, (uint32_t)i);
        if (!ok) {
            note_bad("damaged message", w, rc);
            continue;
        }
        if (InterlockedIncrement(&g_board->got[proc][thread][seq]) != 1)
            InterlockedIncrement(&g_board->duplicates);
        InterlockedIncrement(&g_board->received);
    }
}

/* tag, id, proc. */
KIV_CHILD(stress_peer)
{
    auto a = msgtest::args_of(argc, argv);
    shared_board sb(a["tag"], false);
    CHILD_CHECK(sb.b != nullptr);
    g_board = sb.b;
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int err = 0;
    kiv_sigaction_t act = {};
    act.sa_handler = on_signal;
    CHILD_CHECK_EQ(kiv_emu_sigaction(&err, KIV_SIGUSR1, &act, nullptr), 0);
    int id = std::atoi(a["id"].c_str()), proc = std::atoi(a["proc"].c_str());
    const int typed[kProcs] = {-2, 3, 4};
    std::vector<std::thread> ts;
    for (int t = 0; t < kSenders; t++)
        ts.emplace_back(sender, id, proc, t);
    ts.emplace_back(receiver, id, 0, mix(proc * 2 + 1));
    ts.emplace_back(receiver, id, typed[proc], mix(proc * 2 + 2));
    for (auto &t : ts)
        t.join();
    kiv_emu_libterm();
    return 0;
}

class MsgStress : public msgtest::Msg {
protected:
    msgtest::settings server_settings() override
    {
        return {{"msgseg", 32}, {"msgssz", 16}, {"msgmax", kMsgMax}, {"msgtql", 12}, {"msgemuwt", 32}, {"msgemuext", 8}};
    }
};

TEST_F(MsgStress, EveryMessageArrivesExactlyOnceAndIntact)
{
    shared_board sb(msgtest::tag(), true);
    ASSERT_NE(sb.b, nullptr);
    std::memset((void *)sb.b, 0, sizeof(board));
    int id = msgtest::new_queue();
    ASSERT_GT(id, 0);
    std::vector<kivtest::child> peers;
    for (int p = 0; p < kProcs; p++)
        peers.push_back(msgtest::start("stress_peer", {{"id", std::to_string(id)}, {"proc", std::to_string(p)}}));

    const LONG total = kProcs * kSenders * kPerSender;
    std::mt19937 rng(99);
    int looks = 0, signals = 0;
    std::string problem;
    DWORD start = GetTickCount();
    while (sb.b->received < total && sb.b->bad == 0 && GetTickCount() - start < 240000) {
        DWORD pid = peers[rng() % kProcs].pid();
        int err = 0;
        if (kiv_emu_kill(&err, (int)pid, KIV_SIGUSR1) == 0)
            signals++;
        if (rng() % 4 == 0) {
            auto v = msgtest::look(id);
            looks++;
            if (!v.problem.empty()) {
                problem = v.problem;
                break;
            }
        }
        Sleep(rng() % 3);
    }
    EXPECT_EQ(problem, "") << "the queue was inconsistent during the run";
    EXPECT_EQ(sb.b->bad, 0) << sb.b->first_bad;
    EXPECT_EQ(sb.b->received, total) << "messages missing after " << (GetTickCount() - start) << " ms";
    EXPECT_EQ(sb.b->senders_done, kProcs * kSenders);

    /* At rest: nothing stored, reserved or claimed; only receivers wait. */
    msgtest::queue_view v;
    EXPECT_TRUE(msgtest::wait_for(id, [](const msgtest::queue_view &q) { return q.receivers.size() == 6; }, &v))
        << "receivers listed: " << v.receivers.size();
    EXPECT_EQ(v.problem, "");
    EXPECT_EQ(v.qnum, 0u);
    EXPECT_TRUE(v.senders.empty());
    EXPECT_EQ(v.seg_used + v.seg_resv + v.msg_resv, 0u);
    ASSERT_EQ(v.free_exts.size(), 1u);
    EXPECT_EQ(v.free_exts[0], std::make_pair(0u, 32u));

    int err = 0;
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0) << "errno " << err;
    for (auto &p : peers) {
        auto r = p.wait(60000);
        EXPECT_FALSE(r.timed_out) << r.output;
        EXPECT_EQ(r.exit_code, 0u) << r.output;
    }
    int missing = 0, twice = 0;
    for (int p = 0; p < kProcs; p++)
        for (int t = 0; t < kSenders; t++)
            for (int s = 0; s < kPerSender; s++) {
                missing += sb.b->got[p][t][s] == 0;
                twice += sb.b->got[p][t][s] > 1;
            }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(sb.b->duplicates, 0);
    std::printf("%ld messages, %d signals sent, %ld handled; interrupted: %ld sends, %ld receives; "
                "%ld too long, %ld no message, %ld no room; %d looks\n",
                sb.b->received, signals, sb.b->handled, sb.b->snd_intr, sb.b->rcv_intr, sb.b->too_long,
                sb.b->no_msg, sb.b->again, looks);
}

} // namespace
