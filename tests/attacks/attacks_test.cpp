/*
 * Attacks on the server through the global area, which every client may
 * write: each case is what a hostile or broken neighbour with an ordinary
 * account can do with the shared layouts alone, run against the real
 * server. Each checks the three things that matter: the server keeps
 * serving (a new client's calls work and --stop completes within its
 * bound), an unrelated client keeps working, and the attacked words are
 * repaired.
 *
 * The test program is the attacker (it writes the area through a view of
 * its own, attached to no library); the clients are child roles.
 */
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kivtest.h"
#include "kivwinntlib.h"
#include "server_fixture.h"
#include "srvtest.h"

namespace {

constexpr DWORD kBound = 30000;

/* A client's ordinary calls on a queue and a set of its own; exit 0 when
 * every one worked. */
KIV_CHILD(client)
{
    if (kiv_emu_libinit() != 0 || kiv_emu_libsvrcheck() != 0) {
        std::printf("attach failed\n");
        return 2;
    }
    int err = 0, bad = 0;
    int q = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    uint8_t msg[4 + 16] = {3, 0, 0, 0, 'o', 'k'};
    if (q <= 0 || kiv_emu_msgsnd(&err, q, msg, 2, 0) != 0 || kiv_emu_msgrcv(&err, q, msg, 16, 0, 0) != 2)
        std::printf("queue %d: err %d\n", q, err), bad++;
    int s = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT);
    kiv_sembuf up = {0, 1, 0}, down = {0, -1, 0};
    if (s <= 0 || kiv_emu_semop(&err, s, &up, 1) != 0 || kiv_emu_semop(&err, s, &down, 1) != 0)
        std::printf("set %d: err %d\n", s, err), bad++;
    if (q > 0 && kiv_emu_msgctl(&err, q, KIV_IPC_RMID, nullptr) != 0)
        bad++;
    if (s > 0 && kiv_emu_semctl(&err, s, 0, KIV_IPC_RMID) != 0)
        bad++;
    kiv_emu_libterm();
    std::printf("CLIENT %d failures\n", bad);
    return bad ? 1 : 0;
}

/* A client that waits to be killed: its end makes the server's
 * housekeeping walk every queue and channel. */
KIV_CHILD(idle)
{
    if (kiv_emu_libinit() != 0)
        return 2;
    Sleep(120000);
    return 0;
}

/* Runs the ordinary client once and expects it to work. */
void expect_client_works(const kivtest::server &srv, const std::string &when)
{
    kivtest::child_result r = kivtest::run_child("client", {}, kBound);
    EXPECT_FALSE(r.timed_out) << when << ": the client hung (the server no longer serves):\n"
                              << r.output << "\nserver log:\n" << srv.log();
    EXPECT_EQ(r.exit_code, 0u) << when << ":\n" << r.output << "\nserver log:\n" << srv.log();
}

/* Starts an idle client and kills it once the server knows it. */
void kill_a_client(const kivtest::server &srv)
{
    kivtest::child c = kivtest::start_child("idle");
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(srv.log_has("client " + std::to_string(c.pid()) + " registered", kBound)) << srv.log();
    c.kill();
}

/* The request channel's receive list pointed at its free list: the reap
 * that retires entries onto the free list would feed them back to itself
 * for ever. The server mends the lists first, bounds every walk by the
 * entry count, and keeps serving. */
TEST(Attack, ReceiveListPointedAtTheFreeList)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    expect_client_works(srv, "before the attack");
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        uint32_t req = a.w(srvtest::HDR_REQUEST);
        a.w(req + srvtest::CH_RECV) = a.w(req + srvtest::CH_FREE);
        a.w(req + srvtest::CH_RECV + 4) = a.w(req + srvtest::CH_FREE + 4);
    }
    Sleep(1000); /* several housekeeping passes */
    expect_client_works(srv, "after the attack");
    kill_a_client(srv);
    expect_client_works(srv, "after a client's end was reaped");
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        uint32_t req = a.w(srvtest::HDR_REQUEST);
        uint32_t count = a.w(req + a.w(req + srvtest::CH_ENTOFF));
        EXPECT_EQ(srvtest::free_entries(a, req) + a.w(req + srvtest::CH_NRECV) + a.w(req + srvtest::CH_NSEND), count)
            << "every waiter entry is on exactly one list again";
    }
    DWORD t0 = GetTickCount();
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
    EXPECT_LT(GetTickCount() - t0, kBound) << "--stop took its whole bound";
}

/* Words that describe the layout, rewritten: the header's msgtql and
 * period, the request channel's buffer size and msgwait, the set table's
 * semmsl and the queue table's key count. The server puts every one back
 * at its next housekeeping pass, before the pass reads them, and logs each
 * by name; new clients attach and work, the housekeeping that a killed
 * client sets off walks the queues unharmed. */
TEST(Attack, LayoutWordsRewrittenAreRestoredAndNamed)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    const struct {
        const char *name;
        uint32_t value;
    } words[] = {
        {"header msgtql", 0xffffffffu},       {"header period", 0},
        {"request channel buf_size", 1},       {"request channel msgwait", 0},
        {"set table semmsl", 0},                {"queue table key count", 0x7fffffffu},
    };
    std::vector<uint32_t> offs, before;
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        uint32_t req = a.w(srvtest::HDR_REQUEST), sem = a.w(0x2c0), msg = a.w(0x2c4);
        offs = {0x180, 0x1a4, req + srvtest::CH_BUFSIZE, req + srvtest::CH_MSGWAIT, sem + 0x24, msg + 48 + 4};
        for (size_t i = 0; i < offs.size(); i++) {
            before.push_back(a.w(offs[i]));
            a.w(offs[i]) = words[i].value;
        }
    }
    for (const auto &w : words)
        EXPECT_TRUE(srv.log_has(std::string("layout word ") + w.name + " ", kBound))
            << w.name << " was not restored:\n" << srv.log();
    kill_a_client(srv);
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        for (size_t i = 0; i < offs.size(); i++)
            EXPECT_EQ(a.w(offs[i]), before[i]) << words[i].name;
    }
    expect_client_works(srv, "after the attack");
    EXPECT_TRUE(srv.running()) << "the server died:\n" << srv.log();
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* The request channel lock's stamp rewritten again and again, with a client
 * call after each write: every locker, the server too, then names another
 * mutex, and each name takes a slot of the lockers' mutex tables. The
 * server puts the stamp back at each pass and lets go of the slots of the
 * names written in between, so that it goes on serving. */
TEST(Attack, ChannelLockStampRewrittenAgainAndAgain)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    uint32_t stamp_off = 0, stamp = 0;
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        stamp_off = a.w(srvtest::HDR_REQUEST) + 8;
        stamp = a.w(stamp_off);
    }
    for (uint32_t round = 1; round <= 30; round++) {
        {
            srvtest::area_view a;
            ASSERT_TRUE(a.ok());
            a.w(stamp_off) = stamp ^ (0x9e3779b9u * round);
        }
        /* May fail or be cut short: the stamp is the attacker's meanwhile. */
        kivtest::program p;
        DWORD code = 0;
        if (p.start(kivtest::self_path(), {"--child", "client"}))
            p.wait(5000, &code);
    }
    EXPECT_TRUE(srv.log_has("layout word request channel lock stamp_low ", kBound)) << srv.log();
    Sleep(500); /* the last write is put back */
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a.w(stamp_off), stamp);
    }
    expect_client_works(srv, "after 30 stamps");
    expect_client_works(srv, "once more");
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

} // namespace
