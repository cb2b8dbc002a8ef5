/*
 * Faults the driver found, each pinned down as a small case with one real
 * server: a client killed at one exact moment of one call, and what the
 * others must still find afterwards.
 *
 * The moment is made exact through the call table: the child's Win32 call
 * that ends the interesting step parks the calling thread for good, so the
 * child is killed right after that step and before the next one.
 */
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/syscall.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "probe.h"
#include "server_fixture.h"

namespace {

constexpr DWORD kBound = 20000;

/* The count of the set's member 0 as its Windows semaphore holds it. */
long long member_count(int set) { return faults::windows_count(kivtest::objname(2, 2, (uint32_t)set, 0, 0, 0)); }

/* Releases the count, then never comes back. */
BOOL WINAPI release_and_park(HANDLE h, LONG n, LPLONG prev)
{
    ReleaseSemaphore(h, n, prev);
    Sleep(INFINITE);
    return TRUE;
}

/* argv: set id. Posts +1 and is parked once the count is released. */
KIV_CHILD(halfway_poster)
{
    if (argc < 1 || kiv_emu_libinit() != 0)
        return 2;
    kiv_sys.ReleaseSemaphore = release_and_park;
    kiv_sembuf post = {0, 1, 0};
    int err = 0;
    kiv_emu_semop(&err, std::atoi(argv[0]), &post, 1);
    return 1; /* never reached */
}

/* Polls the queue (bounded) until cond holds. */
template <class F>
bool until(int id, F cond)
{
    for (DWORD t = 0; t < kBound; t += 10) {
        faults::queue_view s = faults::look(id);
        if (s.ok && cond(s))
            return true;
        Sleep(10);
    }
    return false;
}

/* The wake-up never goes out: the waker is killed with the claim made. */
BOOL WINAPI park_instead(HANDLE) { Sleep(INFINITE); return FALSE; }

/* The wake-up goes out, the entry is never marked woken: the waker says
 * so through the event named in g_parked and is killed inside the mutex. */
HANDLE g_parked;
BOOL WINAPI set_and_park(HANDLE h)
{
    SetEvent(h);
    SetEvent(g_parked);
    Sleep(INFINITE);
    return TRUE;
}

/* argv: queue id, "before" or "after", the parked event's name (after).
 * Sends one message of type 1, text "A", and is parked at the wake-up of
 * the receiver it claimed the message for: before its event is set, or
 * after it is set and before the entry is marked woken. */
KIV_CHILD(halfway_waker)
{
    if (argc < 2 || kiv_emu_libinit() != 0)
        return 2;
    uint8_t b[4 + 1] = {1, 0, 0, 0, 'A'};
    if (std::strcmp(argv[1], "after") == 0) {
        if (argc < 3 || !(g_parked = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2])))
            return 2;
        kiv_sys.SetEvent = set_and_park;
    } else {
        kiv_sys.SetEvent = park_instead;
    }
    int err = 0;
    kiv_emu_msgsnd(&err, std::atoi(argv[0]), b, 1, 0);
    return 1; /* never reached */
}

/* argv: queue id, gate event name. Receives one message, prints it, and
 * stays attached until the gate opens (bounded), so that whatever is still
 * claimed for it stays claimed for a live process. */
KIV_CHILD(halfway_receiver)
{
    if (argc < 2 || kiv_emu_libinit() != 0)
        return 2;
    HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, argv[1]);
    uint8_t b[4 + 16] = {};
    int err = 0;
    int rc = kiv_emu_msgrcv(&err, std::atoi(argv[0]), b, 16, 0, 0);
    std::printf("RESULT rc=%d err=%d text=%.*s\n", rc, err, rc > 0 ? rc : 0, b + 4);
    std::fflush(stdout);
    WaitForSingleObject(gate, kBound);
    kiv_emu_libterm();
    return rc == 1 ? 0 : 1;
}

class Halfway : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(srv.start()) << "the server did not start:\n" << srv.log();
        ASSERT_EQ(kiv_emu_libinit(), 0);
        attached = true;
    }
    void TearDown() override
    {
        if (attached)
            kiv_emu_libterm();
    }
    std::string check()
    {
        kivtest::program ctl;
        if (!ctl.start(kivtest::self_dir() + "kivemuctl.exe", {"check"}))
            return "cannot start kivemuctl";
        DWORD code = 0;
        if (!ctl.wait(60000, &code))
            return "kivemuctl check did not end";
        return ctl.output();
    }

    kivtest::server srv;
    bool attached = false;
};

/* A poster killed after its count went out but before the value followed,
 * with or without another process taking that count meanwhile: the set
 * stays usable, its value stays within range, and a later post and take
 * still work. */
TEST_F(Halfway, APostKilledHalfWayLeavesTheSetUsable)
{
    for (bool taken_between : {true, false}) {
        SCOPED_TRACE(taken_between ? "the count taken before the kill" : "the count left alone");
        int err = 0;
        int set = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT);
        ASSERT_GT(set, 0) << "err " << err;
        kivtest::child poster = kivtest::start_child("halfway_poster", {std::to_string(set)});
        ASSERT_TRUE(poster.started());
        long long c = 0;
        for (DWORD t = 0; t < kBound && (c = member_count(set)) != 1; t += 10)
            Sleep(10);
        ASSERT_EQ(c, 1) << "the poster never released its count";

        kiv_sembuf take = {0, -1, KIV_IPC_NOWAIT};
        if (taken_between) {
            EXPECT_EQ(kiv_emu_semop(&err, set, &take, 1), 0) << "the released count could not be taken: err " << err;
        }
        poster.kill();

        /* Whether or not the half-done post is counted, the value stays in
         * range and the set goes on working. */
        int v = kiv_emu_semctl(&err, set, 0, KIV_GETVAL);
        EXPECT_GE(v, 0) << "GETVAL err " << err;
        EXPECT_LE(v, 1) << "GETVAL after the killed post";
        kiv_sembuf post = {0, 1, 0};
        EXPECT_EQ(kiv_emu_semop(&err, set, &post, 1), 0) << "post err " << err;
        EXPECT_EQ(kiv_emu_semop(&err, set, &take, 1), 0) << "take err " << err;
        /* Only this set's lines: a set the first round broke may linger. */
        const std::string mine = "error: set " + std::to_string(set) + ":";
        std::string out;
        for (DWORD t = 0; t < kBound; t += 250) {
            out = check();
            if (out.find(mine) == std::string::npos)
                break;
            Sleep(250);
        }
        EXPECT_EQ(out.find(mine), std::string::npos) << out;
        kiv_emu_semctl(&err, set, 0, KIV_IPC_RMID);
    }
}

/* A sender killed after claiming its message for a waiting receiver, before
 * setting its wake event or after setting it but before marking the entry
 * woken (the receiver then is the first to find the mutex abandoned): the
 * receiver is still woken (by the next message at the latest) and takes the
 * first message; the other must not stay claimed for it once it no longer
 * waits, but go to the next msgrcv. */
class HalfwayWaker : public Halfway, public ::testing::WithParamInterface<const char *> {};

TEST_P(HalfwayWaker, AWakerKilledAfterItsClaimLeavesNoClaimBehind)
{
    const bool after = std::strcmp(GetParam(), "after") == 0;
    int err = 0;
    int id = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    ASSERT_GT(id, 0) << "err " << err;
    std::string gate = "kivfaults-gate-" + std::to_string(GetCurrentProcessId());
    std::string parked = "kivfaults-parked-" + std::to_string(GetCurrentProcessId());
    HANDLE p = CreateEventA(nullptr, TRUE, FALSE, parked.c_str());
    ASSERT_NE(p, nullptr);
    kivtest::child r = kivtest::start_child("halfway_receiver", {std::to_string(id), gate});
    ASSERT_TRUE(r.started());
    uint32_t rp = r.pid();
    ASSERT_TRUE(until(id, [&](const faults::queue_view &q) { return faults::has(q.receivers, rp); })) << "the receiver never waited";

    kivtest::child w = kivtest::start_child("halfway_waker", {std::to_string(id), GetParam(), parked});
    ASSERT_TRUE(w.started());
    ASSERT_TRUE(until(id, [&](const faults::queue_view &q) { return q.claims.size() == 1 && q.claims[0] == rp; }))
        << "the waker never claimed its message for the receiver";
    if (after) {
        EXPECT_EQ(WaitForSingleObject(p, kBound), WAIT_OBJECT_0) << "the waker never set the wake event";
    }
    CloseHandle(p);
    w.kill();
    if (after) {
        /* Its event set, the receiver is the one to find the mutex abandoned,
         * and no later message may be needed to hand it its own. */
        ASSERT_TRUE(until(id, [&](const faults::queue_view &q) { return !faults::has(q.receivers, rp) && q.claims.empty(); }))
            << "the receiver, woken by the killed waker, did not take the message claimed for it; receivers "
            << faults::pids(faults::look(id).receivers) << "(the receiver is " << rp << "), claims "
            << faults::pids(faults::look(id).claims);
    }

    uint8_t b[4 + 16] = {1, 0, 0, 0, 'B'};
    ASSERT_EQ(kiv_emu_msgsnd(&err, id, b, 1, KIV_IPC_NOWAIT), 0) << "err " << err;
    ASSERT_TRUE(until(id, [&](const faults::queue_view &q) { return !faults::has(q.receivers, rp) && q.claims.size() == 1; }))
        << "the receiver was not woken by the second message; receivers " << faults::pids(faults::look(id).receivers)
        << "(the receiver is " << rp << "), claims " << faults::pids(faults::look(id).claims) << "\nserver log:\n"
        << srv.log();

    /* One message left, and it is this process's to take. */
    std::memset(b, 0, sizeof b);
    int rc = kiv_emu_msgrcv(&err, id, b, 16, 0, KIV_IPC_NOWAIT);
    EXPECT_EQ(rc, 1) << "the message the receiver did not take stays out of reach: err " << err << ", claimed for "
                     << faults::look(id).claims[0] << " (the receiver is " << rp << ")";
    EXPECT_EQ((char)b[4], 'B') << "the receiver should have had the first message";
    HANDLE g = OpenEventA(EVENT_MODIFY_STATE, FALSE, gate.c_str());
    if (g) {
        SetEvent(g);
        CloseHandle(g);
    }
    kivtest::child_result res = r.wait(kBound);
    EXPECT_EQ(res.exit_code, 0u) << res.output;
    EXPECT_NE(res.output.find("RESULT rc=1 err=0 text=A"), std::string::npos) << res.output;
    kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr);
}
INSTANTIATE_TEST_SUITE_P(Moments, HalfwayWaker, ::testing::Values("before", "after"));

/* A claim for the calling thread that no call of it is waiting for (the
 * fault driver saw such claims arise under kills and signals): a receive
 * for one type still gets a message of that type, and the stale claim is
 * released, so that the other message is anyone's again. */
TEST_F(Halfway, AReceiveSkipsAStaleClaimOfItsOwn)
{
    int err = 0;
    int id = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    ASSERT_GT(id, 0) << "err " << err;
    uint8_t x[4 + 1] = {4, 0, 0, 0, 'X'}, y[4 + 1] = {2, 0, 0, 0, 'Y'};
    ASSERT_EQ(kiv_emu_msgsnd(&err, id, x, 1, KIV_IPC_NOWAIT), 0) << "err " << err;
    ASSERT_EQ(kiv_emu_msgsnd(&err, id, y, 1, KIV_IPC_NOWAIT), 0) << "err " << err;

    /* The first message claimed for this thread, as a claim left behind
     * would be; nothing else uses the queue meanwhile. */
    HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kivtest::objname(3, 0, (uint32_t)id, 0, 0, 0).c_str());
    ASSERT_NE(m, nullptr);
    uint8_t *b = static_cast<uint8_t *>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(b, nullptr);
    kiv_msgq *q = reinterpret_cast<kiv_msgq *>(b);
    kiv_msgent *first = kiv_msgent_at(q, kiv_counted_count(b + q->msg_off), q->msg_first);
    ASSERT_NE(first, nullptr) << "message " << q->msg_first;
    first->claim_pid = GetCurrentProcessId();
    first->claim_tid = GetCurrentThreadId();
    UnmapViewOfFile(b);
    CloseHandle(m);

    uint8_t got[4 + 8] = {};
    int rc = kiv_emu_msgrcv(&err, id, got, 8, 2, KIV_IPC_NOWAIT);
    int32_t type;
    std::memcpy(&type, got, 4);
    EXPECT_EQ(rc, 1) << "err " << err;
    EXPECT_EQ(type, 2) << "a receive for type 2 was handed type " << type;
    EXPECT_EQ((char)got[4], 'Y');
    faults::queue_view left = faults::look(id);
    ASSERT_EQ(left.claims.size(), 1u) << "one message is left, the other type";
    EXPECT_EQ(left.claims[0], 0u) << "the stale claim was not released";
    std::memset(got, 0, sizeof got);
    rc = kiv_emu_msgrcv(&err, id, got, 8, 0, KIV_IPC_NOWAIT);
    std::memcpy(&type, got, 4);
    EXPECT_EQ(rc, 1) << "err " << err;
    EXPECT_EQ(type, 4);
    EXPECT_EQ((char)got[4], 'X');
    kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr);
}

} // namespace
