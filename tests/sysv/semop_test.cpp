/*
 * Full-mode semop and the semctl commands of whole sets: arrays applied all
 * at once or not at all, waits for zero, sleepers woken exactly when their
 * array can go, GETALL, SETALL and GETZCNT; across threads and processes.
 */
#include "sysvtest.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>

#include "sem/internal.h"

using namespace sysvtest;

namespace {

using vals = std::vector<uint16_t>;

vals getall(int id, int n)
{
    vals v((size_t)n, 0xffff);
    int err = 0;
    EXPECT_EQ(ctlp(id, 0, KIV_GETALL, v.data(), &err), 0) << "GETALL err " << err;
    return v;
}

void setall(int id, vals v)
{
    int err = 0;
    ASSERT_EQ(ctlp(id, 0, KIV_SETALL, v.data(), &err), 0) << "SETALL err " << err;
}

std::string shown(const vals &v)
{
    std::string s;
    for (uint16_t x : v)
        s += std::to_string(x) + " ";
    return s;
}

constexpr int16_t NW = KIV_IPC_NOWAIT;

/* Each row starts from `before`, runs its array once and must end with
 * `after`: the same values when the call fails, since nothing applies. */
TEST(Semop, ArraysApplyWhollyOrNotAtAll)
{
    struct row {
        const char *what;
        vals before;
        std::vector<kiv_sembuf> ops;
        int err; /* 0: succeeds */
        vals after;
    } const rows[] = {
        {"two takes", {1, 1, 0}, {{0, -1, NW}, {1, -1, NW}}, 0, {0, 0, 0}},
        {"second take missing", {1, 0, 0}, {{0, -1, NW}, {1, -1, NW}}, KIV_EAGAIN, {1, 0, 0}},
        {"post before a missing take is not applied", {0, 1, 0}, {{0, 2, NW}, {1, -2, NW}}, KIV_EAGAIN, {0, 1, 0}},
        {"post then take on one member", {1, 0, 0}, {{0, 2, NW}, {0, -3, NW}}, 0, {0, 0, 0}},
        {"take of three", {5, 0, 0}, {{0, -3, NW}}, 0, {2, 0, 0}},
        {"take of three, two there", {2, 0, 0}, {{0, -3, NW}}, KIV_EAGAIN, {2, 0, 0}},
        {"wait for zero at zero", {0, 4, 0}, {{0, 0, NW}, {1, -1, NW}}, 0, {0, 3, 0}},
        {"wait for zero at one", {1, 4, 0}, {{0, 0, NW}, {1, -1, NW}}, KIV_EAGAIN, {1, 4, 0}},
        {"zero after the take", {1, 0, 0}, {{0, -1, NW}, {0, 0, NW}}, 0, {0, 0, 0}},
        {"zero before the take", {1, 0, 0}, {{0, 0, NW}, {0, -1, NW}}, KIV_EAGAIN, {1, 0, 0}},
        {"zero, post, take", {0, 0, 0}, {{2, 0, NW}, {2, 3, NW}, {2, -1, NW}}, 0, {0, 0, 2}},
        {"last of many on one member", {3, 0, 0}, {{1, 1, NW}, {0, -1, NW}, {0, -1, NW}, {0, -1, NW}}, 0, {0, 1, 0}},
        {"one too many", {3, 0, 0}, {{1, 1, NW}, {0, -1, NW}, {0, -1, NW}, {0, -1, NW}, {0, -1, NW}}, KIV_EAGAIN,
         {3, 0, 0}},
        {"above semvmx", {1, 5, 0}, {{1, -1, NW}, {0, (int16_t)kSemvmx, NW}}, KIV_ERANGE, {1, 5, 0}},
        {"member outside the set", {1, 1, 1}, {{0, -1, NW}, {3, 1, NW}}, KIV_EFBIG, {1, 1, 1}},
        {"negative member", {1, 1, 1}, {{-1, 1, NW}}, KIV_EFBIG, {1, 1, 1}},
        {"single take outside the set", {1, 1, 1}, {{7, -1, NW}}, KIV_EFBIG, {1, 1, 1}},
    };
    int id = mkset(3);
    ASSERT_GT(id, 0);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        setall(id, r.before);
        int err = 0;
        int rc = ops(id, r.ops, &err);
        EXPECT_EQ(rc, r.err ? -1 : 0) << "err " << err;
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(getall(id, 3), r.after) << shown(getall(id, 3));
    }
    EXPECT_EQ(ctl(id, 0, KIV_IPC_RMID), 0);
}

TEST(Semop, CountsAndPointersAreChecked)
{
    int id = mkset(2);
    int err = 0;
    std::vector<kiv_sembuf> many((size_t)kSemopm + 1, kiv_sembuf{0, 1, NW});
    EXPECT_EQ(ops(id, many, &err), -1);
    EXPECT_EQ(err, KIV_E2BIG) << "more than semopm operations";
    many.resize((size_t)kSemopm);
    EXPECT_EQ(ops(id, many, &err), 0) << "semopm operations are taken, err " << err;
    EXPECT_EQ(getall(id, 2), (vals{(uint16_t)kSemopm, 0}));
    EXPECT_EQ(kiv_emu_semop(&err, id, many.data(), 0), -1);
    EXPECT_EQ(err, KIV_EINVAL) << "no operation";
    EXPECT_EQ(kiv_emu_semop(&err, id, nullptr, 2), -1);
    EXPECT_EQ(err, KIV_EFAULT);
    EXPECT_EQ(ops(id + 1000, {{0, 1, 0}, {1, 1, 0}}, &err), -1);
    EXPECT_EQ(err, KIV_EINVAL) << "no such set";
    EXPECT_EQ(ctl(id, 0, KIV_IPC_RMID), 0);
}

TEST(Semop, UndoIsRecordedPerOperation)
{
    int id = mkset(3);
    setall(id, {5, 5, 5});
    int err = 0;
    ASSERT_EQ(ops(id, {{0, -2, KIV_SEM_UNDO}, {1, 3, 0}, {2, -1, KIV_SEM_UNDO}, {0, 1, KIV_SEM_UNDO}}, &err), 0)
        << err;
    kiv_semcache *c = kiv_sem_cache();
    ASSERT_NE(c, nullptr);
    kiv_semcent *e = nullptr;
    for (uint32_t i = 0; i < c->nslots; i++)
        if (c->slots[i] && c->slots[i]->id == id)
            e = c->slots[i];
    ASSERT_NE(e, nullptr);
    /* In the set's undo table, where the server can reach it. */
    EXPECT_NE(e->undo_slot, 0);
    EXPECT_EQ(*kiv_sem_undoword(e, 0), 1);
    EXPECT_EQ(*kiv_sem_undoword(e, 1), 0);
    EXPECT_EQ(*kiv_sem_undoword(e, 2), 1);
    EXPECT_EQ(e->member[0].undo, 0);
    EXPECT_EQ(getall(id, 3), (vals{4, 8, 4}));
    /* A call that fails records nothing. */
    ASSERT_EQ(ops(id, {{0, -1, KIV_SEM_UNDO | NW}, {1, -9, NW}}, &err), -1);
    EXPECT_EQ(*kiv_sem_undoword(e, 0), 1);
    EXPECT_EQ(ctl(id, 0, KIV_IPC_RMID), 0);
}

TEST(Semctl, GetallSetallAndGetzcnt)
{
    int id = mkset(4);
    int err = 0;
    setall(id, {1, 2, 3, kSemvmx});
    EXPECT_EQ(getall(id, 4), (vals{1, 2, 3, kSemvmx}));
    EXPECT_EQ(ctl(id, 2, KIV_GETVAL), 3) << "SETALL moves the values GETVAL reads";
    /* The Windows counts follow: three takes of member 2 go, the fourth does not. */
    EXPECT_EQ(ops(id, {{2, -3, NW}}, &err), 0) << err;
    EXPECT_EQ(ops(id, {{2, -1, NW}}, &err), -1);
    EXPECT_EQ(err, KIV_EAGAIN);

    vals over = {0, 0, (uint16_t)(kSemvmx + 1), 0};
    EXPECT_EQ(ctlp(id, 0, KIV_SETALL, over.data(), &err), -1);
    EXPECT_EQ(err, KIV_ERANGE);
    EXPECT_EQ(getall(id, 4), (vals{1, 2, 0, kSemvmx})) << "nothing set";
    EXPECT_EQ(ctlp(id, 0, KIV_SETALL, nullptr, &err), -1);
    EXPECT_EQ(err, KIV_EFAULT);
    EXPECT_EQ(ctlp(id, 0, KIV_GETALL, nullptr, &err), -1);
    EXPECT_EQ(err, KIV_EFAULT);
    EXPECT_EQ(ctl(id, 0, KIV_GETZCNT), 0);
    EXPECT_EQ(ctl(id, 9, KIV_GETZCNT, 0, &err), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(ctl(id, 0, KIV_IPC_RMID), 0);
}

/* A sleeper for zero stays asleep while the value only falls towards 0 and
 * returns once it is 0; GETZCNT counts it meanwhile. The takes are single
 * takes of one, the lock-free path. */
TEST(Semop, AWaitForZeroEndsExactlyAtZero)
{
    int id = mkset(2);
    setall(id, {2, 0});
    std::atomic<int> done{0}, err{-1};
    std::thread t([&] {
        int e = 0;
        ops(id, {{0, 0, 0}}, &e);
        err = e;
        done = 1;
    });
    EXPECT_TRUE(eventually([&] { return ctl(id, 0, KIV_GETZCNT) == 1; }));
    int e = 0;
    EXPECT_EQ(ops(id, {{0, -1, 0}}, &e), 0);
    Sleep(100);
    EXPECT_EQ(done.load(), 0) << "woken at 1";
    EXPECT_EQ(ctl(id, 0, KIV_GETZCNT), 1);
    EXPECT_EQ(ops(id, {{0, -1, 0}}, &e), 0);
    EXPECT_TRUE(eventually([&] { return done.load() == 1; }, 10000)) << "not woken at 0";
    if (!done)
        ctl(id, 0, KIV_IPC_RMID); /* wakes it into EIDRM, so the join ends */
    t.join();
    EXPECT_EQ(err.load(), 0);
    EXPECT_EQ(ctl(id, 0, KIV_GETZCNT), 0);
    EXPECT_EQ(ctl(id, 0, KIV_IPC_RMID), 0);
}

/* A sleeper for two members goes only once both have what it takes, and
 * counts in semncnt of the member it stopped on; posts of each are single
 * posts, the path without the array. */
TEST(Semop, ASleeperForSeveralMembersGoesWhenAllCan)
{
    int id = mkset(2);
    setall(id, {1, 0});
    std::atomic<int> done{0}, err{-1};
    std::thread t([&] {
        int e = 0;
        ops(id, {{0, -2, 0}, {1, -1, 0}}, &e);
        err = e;
        done = 1;
    });
    EXPECT_TRUE(eventually([&] { return ctl(id, 0, KIV_GETNCNT) == 1; }));
    int e = 0;
    EXPECT_EQ(ops(id, {{0, 1, 0}}, &e), 0);
    EXPECT_TRUE(eventually([&] { return ctl(id, 1, KIV_GETNCNT) == 1; })) << "now stopped on member 1";
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(getall(id, 2), (vals{2, 0})) << "nothing taken while it sleeps";
    EXPECT_EQ(ops(id, {{1, 1, 0}}, &e), 0);
    EXPECT_TRUE(eventually([&] { return done.load() == 1; }, 10000));
    if (!done)
        ctl(id, 0, KIV_IPC_RMID); /* wakes it into EIDRM, so the join ends */
    t.join();
    EXPECT_EQ(err.load(), 0);
    EXPECT_EQ(getall(id, 2), (vals{0, 0}));
    EXPECT_EQ(ctl(id, 0, KIV_GETNCNT) + ctl(id, 1, KIV_GETNCNT), 0);
    EXPECT_EQ(ctl(id, 0, KIV_IPC_RMID), 0);
}

/* argv: parent, set id, what to wait for ("zero" or "pair"), expected errno. */
KIV_CHILD(sleeper)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int id = atoi(argv[1]), want = atoi(argv[3]);
    std::vector<kiv_sembuf> v;
    if (!strcmp(argv[2], "zero"))
        v = {{0, 0, 0}};
    else
        v = {{0, -1, 0}, {1, -1, 0}};
    int e = 0;
    int rc = ops(id, v, &e);
    kiv_emu_libterm();
    CHILD_CHECK_EQ(e, want);
    CHILD_CHECK_EQ(rc, want ? -1 : 0);
    return 0;
}

TEST(Semop, SleepersInOtherProcessesWakeOnSetallAndOnRemoval)
{
    int id = mkset(2);
    setall(id, {3, 0});
    kivtest::child z = start("sleeper", {std::to_string(id), "zero", "0"});
    kivtest::child p = start("sleeper", {std::to_string(id), "pair", "0"});
    ASSERT_TRUE(eventually([&] { return ctl(id, 0, KIV_GETZCNT) == 1 && ctl(id, 1, KIV_GETNCNT) == 1; }));
    /* Zero for the one, then one of each for the other. */
    setall(id, {0, 0});
    expect_ok(z, 20000);
    setall(id, {1, 1});
    expect_ok(p, 20000);
    EXPECT_EQ(getall(id, 2), (vals{0, 0}));

    kivtest::child r = start("sleeper", {std::to_string(id), "pair", std::to_string(KIV_EIDRM)});
    kivtest::child r0 = start("sleeper", {std::to_string(id), "zero", std::to_string(KIV_EIDRM)});
    setall(id, {0, 0});
    ops(id, {{0, 1, 0}}); /* member 0 at 1: neither can go */
    ASSERT_TRUE(eventually([&] { return ctl(id, 0, KIV_GETZCNT) == 1 && ctl(id, 1, KIV_GETNCNT) == 1; }));
    EXPECT_EQ(ctl(id, 0, KIV_IPC_RMID), 0);
    expect_ok(r, 20000);
    expect_ok(r0, 20000);
    expect_check_clean("after the removal");
}

/* ---- the shadow model ------------------------------------------------------
 * Threads of two processes run random arrays over one 5-member set, each
 * holding a named mutex across its call, its prediction from the model in
 * shared memory and its update of the model: every call must do exactly
 * what the model says (all or nothing), and the values read back must be
 * the model's. */
constexpr int kMembers = 5;

struct model {
    int32_t val[kMembers];
    volatile LONG calls, applied, refused;
};

struct shared_model {
    HANDLE map = nullptr, mutex = nullptr;
    model *m = nullptr;
    explicit shared_model(DWORD parent)
    {
        std::string base = "Local\\kivsysv-" + std::to_string(parent);
        map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(model),
                                 (base + "-model").c_str());
        mutex = CreateMutexA(nullptr, FALSE, (base + "-modelmx").c_str());
        if (map)
            m = static_cast<model *>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    }
    ~shared_model()
    {
        if (m)
            UnmapViewOfFile(m);
        if (map)
            CloseHandle(map);
        if (mutex)
            CloseHandle(mutex);
    }
};

/* One thread's share: calls arrays; the first failure as text. */
std::string model_thread(shared_model &sm, int id, int calls, unsigned seed)
{
    std::mt19937 rng(seed);
    for (int n = 0; n < calls; n++) {
        if (WaitForSingleObject(sm.mutex, 30000) != WAIT_OBJECT_0)
            return "model mutex not taken";
        int len = 1 + (int)(rng() % 4);
        std::vector<kiv_sembuf> v;
        int32_t sim[kMembers];
        std::memcpy(sim, sm.m->val, sizeof sim);
        bool can = true;
        for (int i = 0; i < len; i++) {
            int16_t num = (int16_t)(rng() % kMembers);
            int16_t op = (int16_t)((int)(rng() % 7) - 3); /* -3 .. 3, 0 a wait for zero */
            if (sm.m->val[num] > 20 && op > 0)
                op = (int16_t)-op;
            v.push_back({num, op, NW});
            sim[num] += op;
            if (sim[num] < 0 || (op == 0 && sim[num] != 0))
                can = false;
        }
        int e = 0;
        int rc = ops(id, v, &e);
        InterlockedIncrement(&sm.m->calls);
        std::string bad;
        if (can && rc != 0)
            bad = "refused an array the model takes, err " + std::to_string(e);
        else if (!can && (rc != -1 || e != KIV_EAGAIN))
            bad = "rc " + std::to_string(rc) + " err " + std::to_string(e) + " for an array the model refuses";
        if (can) {
            std::memcpy(sm.m->val, sim, sizeof sim);
            InterlockedIncrement(&sm.m->applied);
        } else {
            InterlockedIncrement(&sm.m->refused);
        }
        if (bad.empty() && n % 16 == 0) {
            vals got((size_t)kMembers);
            int ge = 0;
            if (ctlp(id, 0, KIV_GETALL, got.data(), &ge) != 0)
                bad = "GETALL err " + std::to_string(ge);
            for (int i = 0; bad.empty() && i < kMembers; i++)
                if (got[(size_t)i] != sm.m->val[i])
                    bad = "member " + std::to_string(i) + " holds " + std::to_string(got[(size_t)i]) +
                          ", the model " + std::to_string(sm.m->val[i]);
        }
        ReleaseMutex(sm.mutex);
        if (!bad.empty()) {
            std::string arr;
            for (auto &b : v)
                arr += "{" + std::to_string(b.sem_num) + "," + std::to_string(b.sem_op) + "} ";
            return bad + " in call " + std::to_string(n) + ": " + arr;
        }
    }
    return "";
}

std::string model_threads(DWORD parent, int id, int threads, int calls, unsigned seed)
{
    shared_model sm(parent);
    if (!sm.m || !sm.mutex)
        return "model not opened";
    std::vector<std::string> out((size_t)threads);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] { out[(size_t)t] = model_thread(sm, id, calls, seed * 131u + (unsigned)t); });
    for (auto &t : ts)
        t.join();
    for (auto &s : out)
        if (!s.empty())
            return s;
    return "";
}

/* argv: parent, set id, threads, calls per thread, seed. */
KIV_CHILD(modeler)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    std::string bad = model_threads(ipcfix::parent_pid(argv), atoi(argv[1]), atoi(argv[2]), atoi(argv[3]),
                                    (unsigned)atoi(argv[4]));
    kiv_emu_libterm();
    if (!bad.empty()) {
        std::printf("%s\n", bad.c_str());
        return 1;
    }
    return 0;
}

TEST(Semop, RandomArraysFromTwoProcessesMatchTheShadowModel)
{
    constexpr int kThreads = 4, kCalls = 1250; /* 2 x 4 x 1250 = 10,000 calls */
    const char *s = std::getenv("KIV_SYSV_SEED");
    unsigned seed = s ? (unsigned)atoi(s) : GetTickCount() % 10000;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KIV_SYSV_SEED replays)");
    shared_model sm(GetCurrentProcessId());
    ASSERT_NE(sm.m, nullptr);
    int id = mkset(kMembers);
    for (int i = 0; i < kMembers; i++)
        sm.m->val[i] = 2;
    setall(id, vals(kMembers, 2));
    kivtest::child c = start("modeler", {std::to_string(id), std::to_string(kThreads), std::to_string(kCalls),
                                         std::to_string(seed + 1)});
    std::string bad = model_threads(GetCurrentProcessId(), id, kThreads, kCalls, seed);
    EXPECT_EQ(bad, "");
    expect_ok(c, 240000);
    EXPECT_EQ(sm.m->calls, 2 * kThreads * kCalls);
    vals end = getall(id, kMembers);
    for (int i = 0; i < kMembers; i++)
        EXPECT_EQ(end[(size_t)i], sm.m->val[i]) << "member " << i;
    std::printf("model: %ld calls, %ld applied, %ld refused whole\n", sm.m->calls, sm.m->applied, sm.m->refused);
    EXPECT_GT(sm.m->applied, 1000);
    EXPECT_GT(sm.m->refused, 1000);
    EXPECT_EQ(ctl(id, 0, KIV_IPC_RMID), 0);
}

/* argv: parent, set id, threads, pairs per thread, role ("take" or "post"). */
KIV_CHILD(pairs)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int id = atoi(argv[1]), threads = atoi(argv[2]), n = atoi(argv[3]);
    bool take = !strcmp(argv[4], "take");
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < n && !bad; i++) {
                int e = 0;
                /* Takers take both members in one array; posters post them
                 * one by one, and wait for zero on member 2 now and then,
                 * which the takers keep at 0. */
                int rc = take ? ops(id, {{0, -1, 0}, {1, -1, 0}}, &e)
                              : (ops(id, {{0, 1, 0}}, &e) | ops(id, {{1, 1, 0}}, &e) |
                                 (i % 8 == 0 ? ops(id, {{2, 0, 0}}, &e) : 0));
                if (rc != 0) {
                    std::printf("%s %d: err %d\n", argv[4], i, e);
                    bad++;
                }
            }
        });
    for (auto &t : ts)
        t.join();
    kiv_emu_libterm();
    return bad ? 1 : 0;
}

/* Takers of two members at once and posters of one at a time, in two
 * processes, none with IPC_NOWAIT: every taker gets all it waits for, no
 * sleeper is left behind, and the values end at 0. */
TEST(Semop, SleepingTakersAndPostersOfTwoProcessesAllFinish)
{
    constexpr int kThreads = 4, kPairs = 300;
    int id = mkset(3);
    kivtest::child takers = start("pairs", {std::to_string(id), std::to_string(kThreads), std::to_string(kPairs), "take"});
    kivtest::child posters = start("pairs", {std::to_string(id), std::to_string(kThreads), std::to_string(kPairs), "post"});
    expect_ok(posters, 180000);
    expect_ok(takers, 180000);
    EXPECT_EQ(getall(id, 3), (vals{0, 0, 0}));
    EXPECT_EQ(ctl(id, 0, KIV_GETNCNT) + ctl(id, 1, KIV_GETNCNT) + ctl(id, 2, KIV_GETZCNT), 0);
    expect_check_clean("after the pairs");
    EXPECT_EQ(ctl(id, 0, KIV_IPC_RMID), 0);
}

} // namespace

namespace {

/* argv: parent, set id, "kill" (waits to be killed) or "detach". Takes two
 * counts of member 0 with SEM_UNDO, one by a single take (the lock-free
 * path) and one in an array, and one of member 1 in the same array. */
KIV_CHILD(undoer)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int id = atoi(argv[1]), e = 0;
    CHILD_CHECK_EQ(ops(id, {{0, -1, KIV_SEM_UNDO}}, &e), 0);
    CHILD_CHECK_EQ(ops(id, {{0, -1, KIV_SEM_UNDO}, {1, -1, KIV_SEM_UNDO}}, &e), 0);
    set_board(ipcfix::parent_pid(argv), "taken-" + std::string(argv[2]));
    if (!strcmp(argv[2], "kill")) {
        Sleep(60000);
        return 2;
    }
    kiv_emu_libterm();
    return 0;
}

TEST(Undo, AKilledProcessesAdjustmentsAreGivenBackOnce)
{
    int id = mkset(2);
    setall(id, {3, 1});
    kivtest::child c = start("undoer", {std::to_string(id), "kill"});
    ASSERT_TRUE(wait_board(GetCurrentProcessId(), "taken-kill"));
    EXPECT_EQ(getall(id, 2), (vals{1, 0}));
    c.kill();
    EXPECT_TRUE(eventually([&] { return getall(id, 2) == vals{3, 1}; }, 20000))
        << "given back by the server: " << shown(getall(id, 2));
    Sleep(2500); /* two more housekeeping passes: nothing applied twice */
    EXPECT_EQ(getall(id, 2), (vals{3, 1}));
    expect_check_clean("after the undo", true);

    /* A process that detaches gives its counts back itself, once. */
    kivtest::child d = start("undoer", {std::to_string(id), "detach"});
    expect_ok(d, 20000);
    EXPECT_EQ(getall(id, 2), (vals{3, 1}));
    Sleep(2500);
    EXPECT_EQ(getall(id, 2), (vals{3, 1}));
    EXPECT_EQ(ctl(id, 0, KIV_IPC_RMID), 0);
}

TEST(Undo, NothingIsAppliedToASetRemovedMeanwhile)
{
    int id = mkset(2);
    setall(id, {3, 1});
    kivtest::child c = start("undoer", {std::to_string(id), "kill"});
    ASSERT_TRUE(wait_board(GetCurrentProcessId(), "taken-kill"));
    EXPECT_EQ(ctl(id, 0, KIV_IPC_RMID), 0);
    c.kill();
    /* A new set may take the id; it must not get the dead process's counts. */
    int id2 = mkset(2);
    setall(id2, {0, 0});
    Sleep(2500);
    EXPECT_EQ(getall(id2, 2), (vals{0, 0}));
    expect_check_clean("after the removal", true);
    EXPECT_EQ(ctl(id2, 0, KIV_IPC_RMID), 0);
}

} // namespace
