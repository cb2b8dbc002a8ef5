/*
 * Clients of both widths on one server: a 64-bit process (this program,
 * from the 64-bit build) and a 32-bit one (the same program from the 32-bit
 * build, KIV_PEER) share a queue, a semaphore set, a segment and a
 * kiv_mutex_t lying in that segment; they signal each other and start each
 * other as children; a killed client of either width is reaped by the one
 * 64-bit server, which reads the sender proof of both kinds of client.
 *
 * Every wait is bounded: queue and semaphore waits poll with IPC_NOWAIT
 * against a deadline, the one blocking receive (the signal case) is ended by
 * a watchdog that removes the queue, and children are waited for with a
 * bound and killed when they outlive it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kivtest.h"
#include "server_fixture.h"
#include "kivwinntlib.h"

namespace {

constexpr int kRounds = 200;
constexpr int kCounts = 2000;
constexpr DWORD kBoundMs = 60000;

/* What the segment holds: the mutex both widths lock, the counter it
 * guards, and each side's pointer width as it saw it. */
struct shared_page {
    kiv_mutex_t mutex;
    uint32_t counter;
    uint32_t width[3]; /* [0] this side, [1] the 32-bit MinGW side, [2] the MSVC-built side */
    volatile uint32_t ready[3]; /* a partner is there and waits for go */
    volatile uint32_t go;       /* every side counts from here on, at the same time */
};

struct text_msg {
    int32_t mtype;
    char text[60];
};

#define CHILD_CHECK(c)                                                                                  \
    do {                                                                                                \
        if (!(c)) {                                                                                     \
            std::printf("%d-bit side: %s failed at line %d\n", (int)(8 * sizeof(void *)), #c, __LINE__); \
            return 1;                                                                                   \
        }                                                                                               \
    } while (0)

std::string str(unsigned long v) { return std::to_string(v); }

std::string peer()
{
    const char *p = std::getenv("KIV_PEER");
    return p ? p : "";
}

/* msgrcv polled against the deadline: the text length, or -1. */
int receive(int q, text_msg *m, int type)
{
    for (DWORD start = GetTickCount(); GetTickCount() - start < kBoundMs; Sleep(1)) {
        int err = 0;
        int n = kiv_emu_msgrcv(&err, q, m, sizeof m->text, type, KIV_IPC_NOWAIT);
        if (n >= 0)
            return n;
        if (err != KIV_ENOMSG)
            return -1;
    }
    return -1;
}

int send_text(int q, int type, const std::string &text)
{
    text_msg m = {};
    m.mtype = type;
    std::snprintf(m.text, sizeof m.text, "%s", text.c_str());
    int err = 0;
    return kiv_emu_msgsnd(&err, q, &m, (int)std::strlen(m.text) + 1, 0);
}

/* semop -1 polled against the deadline. */
bool take(int s)
{
    kiv_sembuf op = {0, -1, KIV_IPC_NOWAIT};
    for (DWORD start = GetTickCount(); GetTickCount() - start < kBoundMs; Sleep(1)) {
        int err = 0;
        if (kiv_emu_semop(&err, s, &op, 1) == 0)
            return true;
        if (err != KIV_EAGAIN)
            return false;
    }
    return false;
}

/* Counts under the shared mutex, with a yield between the read and the
 * write so that a mutex that excluded nobody loses counts. */
bool count(shared_page *pg)
{
    for (int i = 0; i < kCounts; i++) {
        if (kiv_emu_mutex_lock(&pg->mutex) != 0)
            return false;
        uint32_t v = pg->counter;
        Sleep(0);
        pg->counter = v + 1;
        if (kiv_emu_mutex_unlock(&pg->mutex) != 0)
            return false;
    }
    return true;
}

/* The ids of the objects made from key base: queue, set, segment. */
struct objects {
    int q = -1, s = -1, m = -1;
    shared_page *pg = nullptr;
    bool open(int base)
    {
        int err = 0;
        q = kiv_emu_msgget(&err, base, KIV_IPC_CREAT);
        s = kiv_emu_semget(&err, base + 1, 1, KIV_IPC_CREAT);
        m = kiv_emu_shmget(&err, base + 2, 4096, KIV_IPC_CREAT);
        if (q < 0 || s < 0 || m < 0)
            return false;
        void *at = kiv_emu_shmat(&err, m, nullptr, 0);
        if (at == KIV_SHM_FAILED)
            return false;
        pg = static_cast<shared_page *>(at);
        return true;
    }
    void remove()
    {
        int err = 0;
        if (pg)
            kiv_emu_shmdt(&err, pg);
        kiv_emu_msgctl(&err, q, KIV_IPC_RMID, nullptr);
        kiv_emu_semctl(&err, s, 0, KIV_IPC_RMID);
        kiv_emu_shmctl(&err, m, KIV_IPC_RMID, nullptr);
    }
};

/* argv: key base, send type, receive type, width slot. A partner in the
 * sharing case (tests/msvc/consumer.c plays the same part): counts under the
 * mutex, writes its width, then in step with this side, so that the queue
 * never fills, sends "wBITS:i" as its type, posts the set and takes the
 * round's "p:i" of its receive type. */
KIV_CHILD(share)
{
    CHILD_CHECK(kiv_emu_libinit() == 0 && kiv_emu_libsvrcheck() == 0);
    const int send = std::atoi(argv[1]), recv = std::atoi(argv[2]), slot = std::atoi(argv[3]);
    objects o;
    CHILD_CHECK(o.open(std::atoi(argv[0])));
    o.pg->width[slot] = (uint32_t)sizeof(void *);
    o.pg->ready[slot] = 1;
    for (DWORD start = GetTickCount(); !o.pg->go; Sleep(0))
        CHILD_CHECK(GetTickCount() - start < kBoundMs);
    CHILD_CHECK(count(o.pg));
    text_msg m;
    for (int i = 0; i < kRounds; i++) {
        CHILD_CHECK(send_text(o.q, send, "w" + str(sizeof(void *) * 8) + ":" + str(i)) == 0);
        int err = 0;
        kiv_sembuf op = {0, 1, 0};
        CHILD_CHECK(kiv_emu_semop(&err, o.s, &op, 1) == 0);
        CHILD_CHECK(receive(o.q, &m, recv) > 0);
        CHILD_CHECK(std::string(m.text) == "p:" + str(i));
    }
    int err = 0;
    CHILD_CHECK(kiv_emu_shmdt(&err, o.pg) == 0);
    kiv_emu_libterm();
    return 0;
}

volatile LONG usr1_seen;
void __cdecl on_usr1(int) { InterlockedIncrement(&usr1_seen); }

bool catch_usr1()
{
    kiv_sigaction_t sa = {};
    sa.sa_handler = on_usr1;
    int err = 0;
    return kiv_emu_sigaction(&err, KIV_SIGUSR1, &sa, nullptr) == 0;
}

/* argv: key base, the other side's pid. Waits in msgrcv for the other
 * side's SIGUSR1, then signals it back and says so on the queue. */
KIV_CHILD(signals)
{
    CHILD_CHECK(kiv_emu_libinit() == 0);
    CHILD_CHECK(catch_usr1());
    int err = 0;
    int q = kiv_emu_msgget(&err, std::atoi(argv[0]), KIV_IPC_CREAT);
    CHILD_CHECK(q >= 0);
    CHILD_CHECK(send_text(q, 1, "ready") == 0);
    text_msg m;
    /* Nothing of type 9 ever comes: only the signal ends this wait. */
    int n = kiv_emu_msgrcv(&err, q, &m, sizeof m.text, 9, 0);
    CHILD_CHECK(n == -1 && err == KIV_EINTR && usr1_seen == 1);
    CHILD_CHECK(kiv_emu_kill(&err, std::atoi(argv[1]), KIV_SIGUSR1) == 0);
    CHILD_CHECK(send_text(q, 2, "signalled") == 0);
    kiv_emu_libterm();
    return 0;
}

/* argv: exit code. */
KIV_CHILD(exit_with) { return std::atoi(argv[0]); }

/* argv: a program of the other width. Starts it through the server with
 * execl and waits for it. */
KIV_CHILD(start_other)
{
    CHILD_CHECK(kiv_emu_libinit() == 0);
    int err = 0, st = -1;
    int pid = kiv_emu_execl(&err, argv[0], "kivt", "--child", "exit_with", "9", (char *)nullptr);
    CHILD_CHECK(pid > 0);
    CHILD_CHECK(kiv_emu_wait(&err, &st) == pid);
    CHILD_CHECK(st == (9 << 8));
    kiv_emu_libterm();
    return 0;
}

/* argv: key base. Attaches, says so and waits on the queue until killed. */
KIV_CHILD(hold)
{
    CHILD_CHECK(kiv_emu_libinit() == 0);
    int err = 0;
    int q = kiv_emu_msgget(&err, std::atoi(argv[0]), KIV_IPC_CREAT);
    CHILD_CHECK(q >= 0);
    CHILD_CHECK(send_text(q, 1, "holding") == 0);
    text_msg m;
    kiv_emu_msgrcv(&err, q, &m, sizeof m.text, 9, 0);
    return 5;
}

/* argv: key base. Sends one message and leaves. */
KIV_CHILD(post)
{
    CHILD_CHECK(kiv_emu_libinit() == 0);
    int err = 0;
    int q = kiv_emu_msgget(&err, std::atoi(argv[0]), KIV_IPC_CREAT);
    CHILD_CHECK(q >= 0 && send_text(q, 3, "after") == 0);
    kiv_emu_libterm();
    return 0;
}

class Mixed : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(sizeof(void *), 8u) << "the mixed-width test runs from the 64-bit build";
        ASSERT_FALSE(peer().empty()) << "KIV_PEER names no 32-bit test program";
        ASSERT_NE(GetFileAttributesA(peer().c_str()), INVALID_FILE_ATTRIBUTES) << peer();
        ASSERT_TRUE(srv_.start()) << srv_.log();
        ASSERT_EQ(kiv_emu_libinit(), 0) << srv_.log();
        ASSERT_EQ(kiv_emu_libsvrcheck(), 0);
    }
    void TearDown() override
    {
        kiv_emu_libterm();
        EXPECT_EQ(srv_.stop(), 0u) << srv_.log();
    }
    kivtest::server srv_;
};

/* A partner of the sharing case: its program, its message types and its
 * width slot, and the text its messages carry. */
struct partner {
    std::string program;
    int send, recv, slot;
    const char *bits;
};

/* This side and the partners share one queue, set and segment: each counts
 * kRounds times under the segment's mutex, and every round each partner
 * sends a message, posts the set and takes this side's message for it. */
void share_with(const std::vector<partner> &partners, int base)
{
    objects o;
    ASSERT_TRUE(o.open(base));
    ASSERT_EQ(kiv_emu_mutex_init(&o.pg->mutex, nullptr, nullptr), 0);
    o.pg->width[0] = (uint32_t)sizeof(void *);
    std::vector<kivtest::child> kids;
    for (const partner &p : partners) {
        kids.push_back(kivtest::start_child_of(p.program, "share",
                                               {str(base), str(p.send), str(p.recv), str(p.slot)}));
        ASSERT_TRUE(kids.back().started()) << p.program;
    }
    /* Everybody counts at once, so that a mutex that kept nobody out loses counts. */
    for (const partner &p : partners)
        for (DWORD start = GetTickCount(); !o.pg->ready[p.slot]; Sleep(1))
            ASSERT_LT(GetTickCount() - start, kBoundMs) << p.program << " never got ready";
    o.pg->go = 1;
    EXPECT_TRUE(count(o.pg));
    text_msg m;
    for (int i = 0; i < kRounds; i++) {
        for (const partner &p : partners)
            ASSERT_EQ(send_text(o.q, p.recv, "p:" + str(i)), 0);
        for (const partner &p : partners) {
            SCOPED_TRACE(p.program);
            ASSERT_TRUE(take(o.s)) << "a post of round " << i;
            ASSERT_GT(receive(o.q, &m, p.send), 0) << "message " << i;
            ASSERT_EQ(std::string(m.text), std::string(p.bits) + ":" + str(i));
        }
    }
    for (size_t k = 0; k < kids.size(); k++) {
        auto r = kids[k].wait(120000);
        EXPECT_EQ(r.exit_code, 0u) << partners[k].program << ":\n" << r.output;
    }
    EXPECT_EQ(o.pg->width[0], 8u);
    for (const partner &p : partners)
        EXPECT_EQ(o.pg->width[p.slot], std::string(p.bits) == "w64" ? 8u : 4u) << p.program << " has another width";
    EXPECT_EQ(o.pg->counter, (uint32_t)(partners.size() + 1) * kCounts) << "the shared mutex let two in at once";
    kivtest::expect_check_clean("after the sharing");
    o.remove();
}

TEST_F(Mixed, QueueSetSegmentAndMutexAreSharedAcrossWidths)
{
    share_with({{peer(), 2, 1, 1, "w32"}}, 0x5a100);
}

/* The folder of the 32-bit build's programs, with its trailing separator. */
std::string peer_dir()
{
    std::string p = peer();
    size_t cut = p.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
}

/* Programs built in MSVC mode (as C and as C++), 64-bit ones from this
 * build and 32-bit ones (clang-cl for i686, the 32-bit import library) from
 * the peer build, each with a 32-bit MinGW program share the queue, the set,
 * the segment and its mutex with this side. */
TEST_F(Mixed, MsvcBuiltAnd32BitMinGWProgramsShare)
{
    int base = 0x5a400;
    const struct {
        std::string dir;
        const char *bits;
    } builds[] = {{kivtest::self_dir(), "w64"}, {peer_dir(), "w32"}};
    for (const auto &b : builds)
        for (const char *lang : {"c", "cpp"}) {
            std::string msvc = b.dir + "msvc_consumer_" + lang + ".exe";
            SCOPED_TRACE(msvc);
            ASSERT_NE(GetFileAttributesA(msvc.c_str()), INVALID_FILE_ATTRIBUTES);
            share_with({{peer(), 2, 1, 1, "w32"}, {msvc, 4, 3, 2, b.bits}}, base);
            base += 0x10;
        }
}

/* Removes the queue when the test's one blocking receive outlives its bound. */
DWORD WINAPI watchdog(LPVOID q)
{
    Sleep(kBoundMs);
    int err = 0;
    kiv_emu_msgctl(&err, (int)(intptr_t)q, KIV_IPC_RMID, nullptr);
    return 0;
}

TEST_F(Mixed, SignalsGoBothWays)
{
    ASSERT_TRUE(catch_usr1());
    usr1_seen = 0;
    int err = 0;
    const int key = 0x5a200;
    int q = kiv_emu_msgget(&err, key, KIV_IPC_CREAT);
    ASSERT_GE(q, 0);
    auto c = kivtest::start_child_of(peer(), "signals", {str(key), str(GetCurrentProcessId())});
    ASSERT_TRUE(c.started());
    text_msg m;
    ASSERT_GT(receive(q, &m, 1), 0);
    ASSERT_EQ(kiv_emu_kill(&err, (int)c.pid(), KIV_SIGUSR1), 0) << "err " << err;
    /* Waits inside the library, where the 32-bit side's signal is taken. */
    HANDLE dog = CreateThread(nullptr, 0, watchdog, (LPVOID)(intptr_t)q, 0, nullptr);
    int n = kiv_emu_msgrcv(&err, q, &m, sizeof m.text, 2, 0);
    if (n == -1 && err == KIV_EINTR)
        n = kiv_emu_msgrcv(&err, q, &m, sizeof m.text, 2, 0);
    EXPECT_GT(n, 0) << "err " << err;
    EXPECT_EQ(usr1_seen, 1);
    auto r = c.wait(kBoundMs);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    TerminateThread(dog, 0);
    CloseHandle(dog);
    kiv_emu_msgctl(&err, q, KIV_IPC_RMID, nullptr);
}

TEST_F(Mixed, EachWidthStartsTheOtherAndWaitsForIt)
{
    int err = 0, st = -1;
    int pid = kiv_emu_execl(&err, peer().c_str(), "kivt", "--child", "exit_with", "7", (char *)nullptr);
    ASSERT_GT(pid, 0) << "err " << err;
    EXPECT_EQ(kiv_emu_wait(&err, &st), pid) << "err " << err;
    EXPECT_EQ(st, 7 << 8);
    auto r = kivtest::start_child_of(peer(), "start_other", {kivtest::self_path()}).wait(kBoundMs);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

TEST_F(Mixed, AKilledClientOfEitherWidthIsReapedAndTheOtherGoesOn)
{
    int err = 0;
    const int key = 0x5a300;
    int q = kiv_emu_msgget(&err, key, KIV_IPC_CREAT);
    ASSERT_GE(q, 0);
    text_msg m;
    for (const std::string &program : {kivtest::self_path(), peer()}) {
        SCOPED_TRACE(program);
        auto h = kivtest::start_child_of(program, "hold", {str(key)});
        ASSERT_TRUE(h.started());
        ASSERT_GT(receive(q, &m, 1), 0) << "the holder did not attach";
        std::string pid = str(h.pid());
        h.kill();
        EXPECT_TRUE(srv_.log_has("client " + pid + " ended")) << srv_.log();
        const std::string other = program == peer() ? kivtest::self_path() : peer();
        auto r = kivtest::start_child_of(other, "post", {str(key)}).wait(kBoundMs);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        EXPECT_GT(receive(q, &m, 3), 0) << "the queue no longer serves after the kill";
    }
    kivtest::expect_check_clean("after the kills", true);
    kiv_emu_msgctl(&err, q, KIV_IPC_RMID, nullptr);
}

} // namespace
