/*
 * Abandoned locks: a process killed in the middle of a shared update must
 * not leave the others following half-changed links.
 *
 * Every case runs against its own real emulation server. A child role of
 * this program sets the library's fault hook to end itself (TerminateProcess)
 * at one numbered point inside a shared update and then runs the operation:
 * it dies holding the queue, set, segment or table mutex with the update half
 * done. This process then uses the same object: it either works with the
 * contents it should have (the other messages whole and in order, counts
 * right) or fails cleanly as a removed object does; kivemuctl check finds
 * nothing wrong afterwards; no wait is unbounded.
 *
 * For the queue cases this process holds the queue table's mutex while the
 * child dies, so that the server's periodic pass over the queues (which
 * takes the table mutex first) cannot be the one to find the queue mutex
 * abandoned; it then takes the queue mutex as the library's opening does and
 * hands the queue to the repair. The figures (kills, objects repaired,
 * objects removed) are printed last.
 */
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg/msg.h"
#include "base/faultpoints.h"
#include "frame/frame.h"
#include "base/shared.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "lock/lock.h"
#include "msg/internal.h"
#include "server_fixture.h"

namespace {

constexpr DWORD kBound = 30000; /* every child and every tool run */
constexpr int kKilled = 77;     /* exit code of a child ended at its point */

/* ---- figures ----------------------------------------------------------------- */

int g_kills, g_repaired, g_removed, g_whole;

void print_figures()
{
    std::printf("abandon: kills at injected points: %d\n", g_kills);
    std::printf("abandon: objects repaired: %d\n", g_repaired);
    std::printf("abandon: objects removed: %d\n", g_removed);
    std::printf("abandon: objects found whole after the kill: %d\n", g_whole);
    std::fflush(stdout);
}

/* ---- child roles ----------------------------------------------------------- */

int g_point, g_nth, g_hits;

void die_at(int point)
{
    if (point == g_point && ++g_hits == g_nth) {
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), kKilled);
    }
}

/* argv: point, nth hit, operation, its arguments. Ends itself at the nth
 * time it reaches the point; exit 3 when the operation never got there. */
KIV_CHILD(die)
{
    if (argc < 3 || kiv_emu_libinit() != 0)
        return 2;
    g_point = std::atoi(argv[0]);
    g_nth = std::atoi(argv[1]);
    std::string op = argv[2];
    auto arg = [&](int i) { return i + 3 < argc ? std::atoi(argv[i + 3]) : 0; };
    int err = 0, rc = 0;
    kiv_base_faultpoint = die_at;
    if (op == "send") { /* id type size */
        uint8_t b[4 + 144] = {};
        int32_t type = arg(1);
        std::memcpy(b, &type, 4);
        std::memset(b + 4, 'x', sizeof b - 4);
        rc = kiv_emu_msgsnd(&err, arg(0), b, arg(2), KIV_IPC_NOWAIT);
    } else if (op == "recv") { /* id */
        uint8_t b[4 + 144];
        rc = kiv_emu_msgrcv(&err, arg(0), b, 144, 0, KIV_IPC_NOWAIT);
    } else if (op == "msgget") { /* key */
        rc = kiv_emu_msgget(&err, arg(0), KIV_IPC_CREAT);
    } else if (op == "msgrmid") { /* id */
        rc = kiv_emu_msgctl(&err, arg(0), KIV_IPC_RMID, nullptr);
    } else if (op == "msgstat") { /* id */
        kiv_msqid_ds ds;
        rc = kiv_emu_msgctl(&err, arg(0), KIV_IPC_STAT, &ds);
    } else if (op == "semget") { /* key */
        rc = kiv_emu_semget(&err, arg(0), 2, KIV_IPC_CREAT);
    } else if (op == "semval") { /* id */
        rc = kiv_emu_semctl(&err, arg(0), 0, KIV_GETVAL);
    } else if (op == "setval") { /* id value */
        rc = kiv_emu_semctl(&err, arg(0), 0, KIV_SETVAL, arg(1));
    } else if (op == "shmget") { /* key */
        rc = kiv_emu_shmget(&err, arg(0), 4096, KIV_IPC_CREAT);
    } else if (op == "shmstat") { /* id */
        kiv_shmid_ds ds;
        rc = kiv_emu_shmctl(&err, arg(0), KIV_IPC_STAT, &ds);
    } else if (op == "ftok") { /* path in argv[3] */
        rc = kiv_emu_ftok(&err, argc > 3 ? argv[3] : "", 1);
    }
    kiv_base_faultpoint = nullptr;
    std::printf("NOHIT op %s rc %d err %d\n", op.c_str(), rc, err);
    kiv_emu_libterm();
    return 3;
}

/* argv: queue id, type. Waits (without IPC_NOWAIT) for a message. */
KIV_CHILD(waitrecv)
{
    if (argc < 2 || kiv_emu_libinit() != 0)
        return 2;
    uint8_t b[4 + 144];
    int err = 0;
    int rc = kiv_emu_msgrcv(&err, std::atoi(argv[0]), b, 144, std::atoi(argv[1]), 0);
    std::printf("RESULT rc=%d err=%d\n", rc, err);
    kiv_emu_libterm();
    return 0;
}

/* ---- the queue as this process takes it over --------------------------------- */

enum class found { whole, repaired, removed, not_abandoned, unreachable };

const char *found_name(found f)
{
    switch (f) {
    case found::whole: return "whole";
    case found::repaired: return "repaired";
    case found::removed: return "removed";
    case found::not_abandoned: return "not abandoned";
    default: return "unreachable";
    }
}

uint32_t faults_of(const kiv_msgview &v)
{
    kiv_chk c = {nullptr, nullptr, 0};
    uint64_t size = kiv_msgq_size(v.t, v.w, v.e);
    kiv_msg_check(0, reinterpret_cast<const uint8_t *>(v.q), size, size, {v.t, v.w, v.e, v.s, v.z}, nullptr, &c);
    return c.faults;
}

/* Maps the queue's header, takes its mutex as the library's opening does
 * and, when it was abandoned, hands the queue to the repair. damage, when
 * given, runs on the abandoned queue first (damage no single step leaves). */
found take_over(int id, void (*damage)(const kiv_msgview &) = nullptr)
{
    HANDLE m = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kivtest::objname(3, 0, (uint32_t)id, 0, 0, 0).c_str());
    if (!m)
        return found::unreachable;
    auto *q = static_cast<kiv_msgq *>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    found f = found::unreachable;
    int abandoned = 0;
    kiv_msgview v;
    if (q && kiv_lock_mtxlockab(&q->lock, &abandoned) == 0) {
        if (!kiv_msg_viewof(q, nullptr, &v)) {
            f = found::unreachable;
        } else if (!abandoned) {
            f = found::not_abandoned;
        } else {
            if (damage)
                damage(v);
            if (faults_of(v) == 0)
                f = found::whole;
            else
                f = kiv_msg_repair(v) ? found::repaired : found::removed;
        }
        kiv_emu_mtxunlock(&q->lock);
    }
    if (q)
        UnmapViewOfFile(q);
    CloseHandle(m);
    return f;
}

/* A message as msgrcv hands it out. */
struct msg {
    int32_t type;
    std::string text;
};

std::string text_of(int32_t type, size_t size)
{
    std::string t;
    for (size_t i = 0; i < size; i++)
        t += (char)('a' + (type * 7 + i) % 26);
    return t;
}

/* ---- fixture ----------------------------------------------------------------- */

class Abandon : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool registered;
        if (!registered) {
            std::atexit(print_figures);
            registered = true;
        }
    }
    void SetUp() override
    {
        ASSERT_TRUE(srv.start({"--set", "msgseg=20", "--set", "msgssz=16", "--set", "msgmax=144", "--set",
                               "msgtql=8", "--set", "msgemuwt=8", "--set", "msgemuext=16"}))
            << "the server did not start:\n"
            << srv.log();
        ASSERT_EQ(kiv_emu_libinit(), 0);
        attached = true;
    }
    void TearDown() override
    {
        if (attached)
            kiv_emu_libterm();
    }

    int new_queue()
    {
        int err = 0;
        int id = kiv_emu_msgget(&err, 0, KIV_IPC_CREAT);
        EXPECT_GT(id, 0) << "msgget rc " << id << " err " << err;
        return id;
    }
    void send(int id, int32_t type, size_t size)
    {
        std::vector<uint8_t> b(4 + size + 1);
        std::memcpy(b.data(), &type, 4);
        std::string t = text_of(type, size);
        std::memcpy(b.data() + 4, t.data(), size);
        int err = 0;
        int rc = kiv_emu_msgsnd(&err, id, b.data(), (int)size, KIV_IPC_NOWAIT);
        ASSERT_EQ(rc, 0) << "msgsnd type " << type << " size " << size << " err " << err;
    }
    /* Every message the queue holds, taken out with IPC_NOWAIT; *last_err
     * gets the errno of the receive that ended the loop. */
    std::vector<msg> drain(int id, int *last_err)
    {
        std::vector<msg> out;
        for (int n = 0; n < 16; n++) {
            uint8_t b[4 + 144];
            int err = 0;
            int rc = kiv_emu_msgrcv(&err, id, b, 144, 0, KIV_IPC_NOWAIT);
            if (rc < 0) {
                *last_err = err;
                break;
            }
            msg m;
            std::memcpy(&m.type, b, 4);
            m.text.assign(reinterpret_cast<char *>(b + 4), (size_t)rc);
            out.push_back(m);
        }
        return out;
    }

    /* Runs the die role; the child must end at its point. */
    void kill_at(int point, int nth, const std::vector<std::string> &op)
    {
        std::vector<std::string> args = {std::to_string(point), std::to_string(nth)};
        args.insert(args.end(), op.begin(), op.end());
        kivtest::child_result r = kivtest::run_child("die", args, kBound);
        ASSERT_FALSE(r.timed_out) << "the child hung:\n" << r.output;
        ASSERT_EQ(r.exit_code, (DWORD)kKilled) << "the child did not reach point " << point << " (hit " << nth
                                               << "):\n"
                                               << r.output;
        g_kills++;
    }

    kivtest::server srv;
    bool attached = false;
};

/* ---- queues: killed inside msgsnd or msgrcv ---------------------------------- */

struct queue_case {
    const char *name;
    int point, nth;
    const char *op;                /* "send" (type 7, 30 bytes) or "recv" (the first message) */
    std::vector<int32_t> remains;  /* the types left, in order */
};

const queue_case kQueueCases[] = {
    {"store, header linked", KIV_FP_STORE_LINKED, 1, "send", {1, 2, 3}},
    {"store, segments cut", KIV_FP_STORE_CUT, 1, "send", {1, 2, 3}},
    {"store, free header popped", KIV_FP_LIST_POP, 1, "send", {1, 2, 3}},
    {"store, second pop", KIV_FP_LIST_POP, 2, "send", {1, 2, 3}},
    {"store, appended before the tail word", KIV_FP_LIST_APPEND, 1, "send", {1, 2, 3}},
    {"take, one extent back", KIV_FP_TAKE_PARTLY, 1, "recv", {2, 3}},
    {"take, header unlinked", KIV_FP_TAKE_UNLINKED, 1, "recv", {2, 3}},
    {"take, first unlink", KIV_FP_LIST_UNLINK, 1, "recv", {2, 3}},
    {"take, extent pushed to the free extents", KIV_FP_LIST_PUSHFRONT, 1, "recv", {2, 3}},
    {"take, header pushed to the free list", KIV_FP_LIST_PUSHFRONT, 2, "recv", {2, 3}},
};

TEST_F(Abandon, QueueKilledInsideAnUpdateIsRepairedWithItsMessagesIntact)
{
    const size_t sizes[] = {0, 20, 40, 5}; /* by type: 2, 3 and 1 segments */
    for (const queue_case &k : kQueueCases) {
        SCOPED_TRACE(k.name);
        int id = new_queue();
        for (int32_t type : {1, 2, 3})
            send(id, type, sizes[type]);

        kiv_msgtbl *table = kiv_msg_context->table;
        ASSERT_EQ(kiv_emu_mtxlock(&table->lock), 0);
        std::vector<std::string> op = {k.op, std::to_string(id)};
        if (std::strcmp(k.op, "send") == 0)
            op.insert(op.end(), {"7", "30"});
        kill_at(k.point, k.nth, op);
        found f = take_over(id);
        kiv_emu_mtxunlock(&table->lock);
        ASSERT_TRUE(f == found::repaired || f == found::whole) << "the queue was " << found_name(f);
        (f == found::repaired ? g_repaired : g_whole)++;

        kiv_msqid_ds ds = {};
        int err = 0;
        ASSERT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_STAT, &ds), 0) << "err " << err;
        EXPECT_EQ(ds.msg_qnum, (uint32_t)k.remains.size());
        uint32_t bytes = 0;
        for (int32_t type : k.remains)
            bytes += (uint32_t)sizes[type];
        EXPECT_EQ(ds.msg_cbytes, bytes);
        kivtest::expect_check_clean();

        int last = 0;
        std::vector<msg> got = drain(id, &last);
        EXPECT_EQ(last, KIV_ENOMSG);
        ASSERT_EQ(got.size(), k.remains.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].type, k.remains[i]) << "message " << i;
            EXPECT_EQ(got[i].text, text_of(k.remains[i], sizes[k.remains[i]])) << "message " << i;
        }
        /* All room is back: as many texts as the queue takes fit again. */
        for (int32_t type = 1; type <= 4; type++)
            send(id, type, 60);
        got = drain(id, &last);
        EXPECT_EQ(got.size(), 4u);
        EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0) << "err " << err;
        if (HasFatalFailure())
            return;
    }
}

TEST_F(Abandon, QueueMutexAbandonedWithNothingChangedKeepsWorking)
{
    int err = 0;
    int id = kiv_emu_msgget(&err, 0x4200, KIV_IPC_CREAT);
    ASSERT_GT(id, 0) << "msgget err " << err;
    send(id, 1, 20);
    send(id, 2, 40);
    kill_at(KIV_FP_MSGCTL_LOCKED, 1, {"msgstat", std::to_string(id)});
    /* The table mutex was abandoned too: its repair keeps the entries of
     * objects that are whole. */
    EXPECT_EQ(kiv_emu_msgget(&err, 0x4200, 0), id) << "err " << err;
    kiv_msgtbl *table = kiv_msg_context->table;
    ASSERT_EQ(kiv_emu_mtxlock(&table->lock), 0);
    found f = take_over(id);
    kiv_emu_mtxunlock(&table->lock);
    /* The server's pass may have taken the abandoned mutex first; either
     * way nothing was changed, so nothing may be repaired or removed. */
    EXPECT_TRUE(f == found::whole || f == found::not_abandoned) << found_name(f);
    g_whole++;
    int last = 0;
    std::vector<msg> got = drain(id, &last);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, text_of(1, 20));
    EXPECT_EQ(got[1].text, text_of(2, 40));
    send(id, 3, 10);
    EXPECT_EQ(drain(id, &last).size(), 1u);
    kivtest::expect_check_clean();
}

/* Killed while taking the queue's or the set's header lock, or while
 * letting it go: the next call takes it (abandoned, or free), finds the
 * object whole and goes on. */
TEST_F(Abandon, HeaderLocksLeftAtEachStepOfATakeOrAReleaseKeepWorking)
{
    int err = 0;
    int id = kiv_emu_msgget(&err, 0x4300, KIV_IPC_CREAT);
    ASSERT_GT(id, 0) << "msgget err " << err;
    int set = kiv_emu_semget(&err, 0x4301, 2, KIV_IPC_CREAT);
    ASSERT_GT(set, 0) << "semget err " << err;
    ASSERT_EQ(kiv_emu_semctl(&err, set, 0, KIV_SETVAL, 4), 0) << "err " << err;
    send(id, 1, 20);
    for (int point : {(int)KIV_FP_HLOCK_TAKEN, (int)KIV_FP_HLOCK_FREED}) {
        SCOPED_TRACE("point " + std::to_string(point));
        kill_at(point, 1, {"send", std::to_string(id), "2", "30"});
        kiv_msgtbl *table = kiv_msg_context->table;
        ASSERT_EQ(kiv_emu_mtxlock(&table->lock), 0);
        found f = take_over(id);
        kiv_emu_mtxunlock(&table->lock);
        if (point == KIV_FP_HLOCK_TAKEN)
            EXPECT_TRUE(f == found::whole || f == found::not_abandoned) << found_name(f);
        else
            EXPECT_EQ(f, found::not_abandoned) << "the holder had let go before it ended";
        g_whole++;
        kill_at(point, 1, {"semval", std::to_string(set)});
        EXPECT_EQ(kiv_emu_semctl(&err, set, 0, KIV_GETVAL), 4) << "err " << err;
        g_whole++;
    }
    int last = 0;
    std::vector<msg> got = drain(id, &last);
    /* The send killed at the take never stored; the one killed at the
     * release had. */
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, text_of(1, 20));
    EXPECT_EQ(got[1].type, 2);
    EXPECT_EQ(got[1].text, std::string(30, 'x'));
    kiv_sembuf down = {0, -1, KIV_IPC_NOWAIT};
    EXPECT_EQ(kiv_emu_semop(&err, set, &down, 1), 0) << "err " << err;
    EXPECT_EQ(kiv_emu_semctl(&err, set, 0, KIV_GETVAL), 3) << "err " << err;
    kivtest::expect_check_clean();
}

/* A loop in the message list: no interrupted step leaves one. */
void loop_messages(const kiv_msgview &v)
{
    kiv_msgent *last = kiv_msg_ent(v, v.q->msg_last);
    if (last)
        last->next = v.q->msg_first;
}

TEST_F(Abandon, QueueBeyondRepairIsRemovedAndItsWaitersLeave)
{
    int id = new_queue();
    send(id, 1, 20);
    send(id, 2, 20);
    kivtest::child waiter = kivtest::start_child("waitrecv", {std::to_string(id), "99"});
    ASSERT_TRUE(waiter.started());
    /* Listed on the receiver list before the kill. */
    bool listed = false;
    for (DWORD t = 0; t < kBound && !listed; t += 20) {
        HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, kivtest::objname(3, 0, (uint32_t)id, 0, 0, 0).c_str());
        if (m) {
            auto *q = static_cast<const kiv_msgq *>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, sizeof(kiv_msgq)));
            listed = q && *reinterpret_cast<const volatile uint32_t *>(&q->recv_first) != 0;
            if (q)
                UnmapViewOfFile(q);
            CloseHandle(m);
        }
        if (!listed)
            Sleep(20);
    }
    ASSERT_TRUE(listed) << "the waiting receiver never listed itself";

    kiv_msgtbl *table = kiv_msg_context->table;
    ASSERT_EQ(kiv_emu_mtxlock(&table->lock), 0);
    kill_at(KIV_FP_STORE_LINKED, 1, {"send", std::to_string(id), "7", "30"});
    found f = take_over(id, loop_messages);
    kiv_emu_mtxunlock(&table->lock);
    ASSERT_EQ(f, found::removed) << found_name(f);
    g_removed++;

    kivtest::child_result r = waiter.wait(kBound);
    ASSERT_FALSE(r.timed_out) << "the waiting receiver was not woken:\n" << r.output;
    EXPECT_NE(r.output.find("RESULT rc=-1 err=22"), std::string::npos) << r.output;
    uint8_t b[4 + 144] = {};
    int err = 0;
    EXPECT_EQ(kiv_emu_msgsnd(&err, id, b, 10, KIV_IPC_NOWAIT), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    err = 0;
    EXPECT_EQ(kiv_emu_msgrcv(&err, id, b, 144, 0, KIV_IPC_NOWAIT), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    /* Removed for every call, IPC_RMID among them; its lists are empty and
     * sound, so check finds nothing wrong (it notes the removed queue). */
    err = 0;
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    kivtest::expect_check_clean();
}

/* ---- tables: killed holding a table lock ------------------------------------- */

struct table_case {
    const char *name;
    int point;
    const char *op; /* msgget, semget, shmget or msgrmid */
};

const table_case kTableCases[] = {
    {"queue key half made", KIV_FP_KEY_HALFMADE, "msgget"},
    {"queue keyed, not laid out", KIV_FP_MSGGET_KEYED, "msgget"},
    {"queue handed to the server, not ready", KIV_FP_MSGGET_HANDED, "msgget"},
    {"queue key half freed", KIV_FP_KEY_HALFFREED, "msgrmid"},
    {"set key half made", KIV_FP_KEY_HALFMADE, "semget"},
    {"set keyed, not made", KIV_FP_SEMGET_KEYED, "semget"},
    {"segment key half made", KIV_FP_KEY_HALFMADE, "shmget"},
    {"segment keyed, not made", KIV_FP_SHMGET_KEYED, "shmget"},
};

/* The family's get without IPC_CREAT, then with it. */
int get_key(const std::string &family, int key, int flags, int *err)
{
    if (family == "msgget" || family == "msgrmid")
        return kiv_emu_msgget(err, key, flags);
    if (family == "semget")
        return kiv_emu_semget(err, key, 2, flags);
    return kiv_emu_shmget(err, key, 4096, flags);
}

TEST_F(Abandon, TableKilledInsideAnUpdateForgetsTheHalfMadeEntry)
{
    int key = 0x4100;
    for (const table_case &k : kTableCases) {
        SCOPED_TRACE(k.name);
        key++;
        std::string family = k.op;
        std::vector<std::string> op = {k.op};
        if (family == "msgrmid") {
            int err = 0;
            int id = kiv_emu_msgget(&err, key, KIV_IPC_CREAT);
            ASSERT_GT(id, 0) << "err " << err;
            op.push_back(std::to_string(id));
        } else {
            op.push_back(std::to_string(key));
        }
        kill_at(k.point, 1, op);

        /* The key is unknown: nobody was told an identifier for it (or its
         * removal had begun). */
        int err = 0;
        int rc = get_key(family, key, 0, &err);
        EXPECT_EQ(rc, -1) << "the half-made key still names an object";
        EXPECT_EQ(err, KIV_ENOENT);
        (k.point == KIV_FP_MSGGET_HANDED ? g_removed : g_repaired)++;
        kivtest::expect_check_clean();

        /* And may be made again, for an object that works. */
        err = 0;
        int id = get_key(family, key, KIV_IPC_CREAT, &err);
        ASSERT_GT(id, 0) << "err " << err;
        if (family == "semget") {
            EXPECT_EQ(kiv_emu_semctl(&err, id, 1, KIV_SETVAL, 3), 0) << "err " << err;
            EXPECT_EQ(kiv_emu_semctl(&err, id, 1, KIV_GETVAL), 3) << "err " << err;
            EXPECT_EQ(kiv_emu_semctl(&err, id, 0, KIV_IPC_RMID), 0) << "err " << err;
        } else if (family == "shmget") {
            void *p = kiv_emu_shmat(&err, id, nullptr, 0);
            ASSERT_NE(p, KIV_SHM_FAILED) << "err " << err;
            std::memset(p, 5, 4096);
            EXPECT_EQ(kiv_emu_shmdt(&err, p), 0) << "err " << err;
            EXPECT_EQ(kiv_emu_shmctl(&err, id, KIV_IPC_RMID, nullptr), 0) << "err " << err;
        } else {
            send(id, 1, 30);
            int last = 0;
            EXPECT_EQ(drain(id, &last).size(), 1u);
            EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0) << "err " << err;
        }
        if (HasFatalFailure())
            return;
    }
}

/* ---- sets and segments: killed holding the object's lock --------------------- */

TEST_F(Abandon, SetAndSegmentLocksAbandonedWithNothingChangedKeepWorking)
{
    int err = 0;
    int set = kiv_emu_semget(&err, 0, 2, KIV_IPC_CREAT);
    ASSERT_GT(set, 0) << "err " << err;
    ASSERT_EQ(kiv_emu_semctl(&err, set, 0, KIV_SETVAL, 4), 0) << "err " << err;
    kill_at(KIV_FP_SEMCTL_LOCKED, 1, {"semval", std::to_string(set)});
    EXPECT_EQ(kiv_emu_semctl(&err, set, 0, KIV_GETVAL), 4) << "err " << err;
    kiv_sembuf down = {0, -1, KIV_IPC_NOWAIT};
    EXPECT_EQ(kiv_emu_semop(&err, set, &down, 1), 0) << "err " << err;
    EXPECT_EQ(kiv_emu_semctl(&err, set, 0, KIV_GETVAL), 3) << "err " << err;
    g_whole++;

    int seg = kiv_emu_shmget(&err, 0, 4096, KIV_IPC_CREAT);
    ASSERT_GT(seg, 0) << "err " << err;
    void *p = kiv_emu_shmat(&err, seg, nullptr, 0);
    ASSERT_NE(p, KIV_SHM_FAILED) << "err " << err;
    kill_at(KIV_FP_SHMCTL_LOCKED, 1, {"shmstat", std::to_string(seg)});
    kiv_shmid_ds ds = {};
    ASSERT_EQ(kiv_emu_shmctl(&err, seg, KIV_IPC_STAT, &ds), 0) << "err " << err;
    EXPECT_EQ(ds.shm_nattch, 1);
    void *q = kiv_emu_shmat(&err, seg, nullptr, 0);
    ASSERT_NE(q, KIV_SHM_FAILED) << "err " << err;
    ASSERT_EQ(kiv_emu_shmctl(&err, seg, KIV_IPC_STAT, &ds), 0) << "err " << err;
    EXPECT_EQ(ds.shm_nattch, 2);
    EXPECT_EQ(kiv_emu_shmdt(&err, q), 0);
    EXPECT_EQ(kiv_emu_shmdt(&err, p), 0);
    g_whole++;
    kivtest::expect_check_clean();
}

TEST_F(Abandon, SetLeftWithItsValueApartFromItsSemaphoreIsRemoved)
{
    int err = 0;
    int set = kiv_emu_semget(&err, 0, 2, KIV_IPC_CREAT);
    ASSERT_GT(set, 0) << "err " << err;
    ASSERT_EQ(kiv_emu_semctl(&err, set, 0, KIV_SETVAL, 4), 0) << "err " << err;
    kill_at(KIV_FP_SETVAL_HALF, 1, {"setval", std::to_string(set), "9"});
    /* The Windows semaphore counts 9, the set says 4: neither can be
     * trusted to be what the caller was told, so the set is given up. */
    err = 0;
    EXPECT_EQ(kiv_emu_semctl(&err, set, 0, KIV_GETVAL), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    kiv_sembuf down = {0, -1, KIV_IPC_NOWAIT};
    err = 0;
    EXPECT_EQ(kiv_emu_semop(&err, set, &down, 1), -1);
    EXPECT_NE(err, 0);
    g_removed++;
    kivtest::expect_check_clean();
}

/* ---- ftok: killed between the path and its value ----------------------------- */

TEST_F(Abandon, FtokEntryHalfWrittenIsForgottenAndTheKeyStaysStable)
{
    std::string dir = kivtest::temp_dir("abandon-ftok");
    std::string path = dir + "\\keyfile";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    kill_at(KIV_FP_FTOK_HALFMADE, 1, {"ftok", path});
    g_repaired++;
    int err = 0;
    int k1 = kiv_emu_ftok(&err, path.c_str(), 1);
    ASSERT_NE(k1, -1) << "err " << err;
    int k2 = kiv_emu_ftok(&err, path.c_str(), 1);
    EXPECT_EQ(k1, k2);
    kivtest::expect_check_clean();
    EXPECT_EQ(kiv_emu_ftokdelete(&err, path.c_str()), 0);
    DeleteFileA(path.c_str());
    RemoveDirectoryA(dir.c_str());
}

} // namespace
