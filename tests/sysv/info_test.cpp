/*
 * Full-mode limits and usage: IPC_INFO gives the server's limits for each
 * family, MSG_INFO, SEM_INFO and SHM_INFO what is in use, counted over
 * every process's objects.
 */
#include "jsonread.h"
#include "sysvtest.h"

using namespace sysvtest;

namespace {

/* The server's defaults for what server_args() leaves alone. */
constexpr int kMsgmax = 8192, kMsgmnb = 16384, kMsgmni = 32, kMsgssz = 64, kMsgseg = 1024, kMsgtql = 64;
constexpr int kSemmni = 32, kShmmni = 32, kShmseg = 16;

/* Makes a queue with three messages of 10 bytes, a set of 3 and a segment
 * of 5000 bytes, reports on the board "made", waits for "done", removes
 * them. */
KIV_CHILD(infomaker)
{
    // The order here is a handshake with the test: everything is made before "made" is set and
    // removed only after "done", so a count taken between the two sees the whole lot.
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    // The board is addressed by the parent's process id, the same id the test passes as its own
    // when it waits for "made".
    DWORD parent = ipcfix::parent_pid(argv);
    int err = 0;
    int q = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT | 0600);
    CHILD_CHECK(q > 0);
    // The size given to msgsnd counts the text and not the type: nine digits and the terminating
    // null make 10 bytes, so three sends add 30 bytes.
    struct {
        int32_t type;
        char text[10];
    } m = {1, "123456789"};
    for (int i = 0; i < 3; i++)
        CHILD_CHECK_EQ(kiv_emu_msgsnd(&err, q, &m, 10, KIV_IPC_NOWAIT), 0);
    int s = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 3, KIV_IPC_CREAT | 0600);
    CHILD_CHECK(s > 0);
    // 5000 bytes is more than one page of 4096, which lets the test tell a count of pages from a
    // count of segments.
    int g = kiv_emu_shmget(&err, KIV_IPC_PRIVATE, 5000, KIV_IPC_CREAT | 0600);
    CHILD_CHECK(g > 0);
    set_board(parent, "made");
    CHILD_CHECK(wait_board(parent, "done"));
    // Removing each object before the exit is part of what is tested: the parent's last count must
    // be back at its first.
    CHILD_CHECK_EQ(kiv_emu_msgctl(&err, q, KIV_IPC_RMID, nullptr), 0);
    CHILD_CHECK_EQ(kiv_emu_semctl(&err, s, 0, KIV_IPC_RMID), 0);
    CHILD_CHECK_EQ(kiv_emu_shmctl(&err, g, KIV_IPC_RMID, nullptr), 0);
    kiv_emu_libterm();
    return 0;
}

// One reading of all three families. The queue and set parts reuse the limits records, so under
// MSG_INFO and SEM_INFO some members hold counts in place of limits.
struct usage {
    kiv_msginfo msg;
    kiv_seminfo sem;
    kiv_shm_info shm;
};

// Takes the reading with three separate calls, so it is consistent only while nobody makes or
// removes objects in between. It uses EXPECT because gtest's ASSERT cannot return from a function
// that gives a value.
usage now()
{
    usage u = {};
    int err = 0;
    EXPECT_GE(kiv_emu_msgctl(&err, 0, KIV_MSG_INFO, &u.msg), 0) << "err " << err;
    EXPECT_GE(kiv_emu_semctl(&err, 0, 0, KIV_SEM_INFO, &u.sem), 0) << "err " << err;
    // shmctl takes a kiv_shmid_ds pointer for each command. The command decides which record is
    // really meant, hence the cast.
    EXPECT_GE(kiv_emu_shmctl(&err, 0, KIV_SHM_INFO, reinterpret_cast<kiv_shmid_ds *>(&u.shm)), 0) << "err " << err;
    return u;
}

TEST(Info, IpcInfoGivesTheServersLimits)
{
    kiv_msginfo m;
    kiv_seminfo s;
    kiv_shminfo g;
    // The fill makes a member that the call leaves unwritten fail its comparison below, instead of
    // passing on whatever the stack held.
    std::memset(&m, 0xAA, sizeof m);
    std::memset(&s, 0xAA, sizeof s);
    std::memset(&g, 0xAA, sizeof g);
    int err = 0;
    /* The id is not read: any will do. */
    EXPECT_GE(kiv_emu_msgctl(&err, 12345, KIV_IPC_INFO, &m), 0) << "err " << err;
    // The member number is as irrelevant here as the id: -1 and 99 must not make the call fail.
    EXPECT_GE(kiv_emu_semctl(&err, -1, 99, KIV_IPC_INFO, &s), 0) << "err " << err;
    EXPECT_GE(kiv_emu_shmctl(&err, 0, KIV_IPC_INFO, reinterpret_cast<kiv_shmid_ds *>(&g)), 0) << "err " << err;

    EXPECT_EQ(m.msgmax, kMsgmax);
    EXPECT_EQ(m.msgmnb, kMsgmnb);
    EXPECT_EQ(m.msgmni, kMsgmni);
    EXPECT_EQ(m.msgssz, kMsgssz);
    EXPECT_EQ(m.msgseg, kMsgseg);
    // kMsgtql is a limit for one queue while the record gives the total: 32 queues of 64 messages
    // make 2048.
    EXPECT_EQ(m.msgtql, kMsgmni * kMsgtql);
    // The pool is expected in units of 1024 bytes: 32 queues * 1024 segments * 64 bytes / 1024 =
    // 2048.
    EXPECT_EQ(m.msgpool, kMsgmni * kMsgseg * kMsgssz / 1024);

    EXPECT_EQ(s.semmni, kSemmni);
    EXPECT_EQ(s.semmsl, kSemmsl);
    EXPECT_EQ(s.semmns, kSemmni * kSemmsl);
    EXPECT_EQ(s.semopm, kSemopm);
    EXPECT_EQ(s.semvmx, kSemvmx);
    // IPC_INFO gives a limit in semaem, equal to semvmx. Under SEM_INFO the same member counts
    // semaphores, as the next test checks.
    EXPECT_EQ(s.semaem, kSemvmx);

    EXPECT_EQ(g.shmmni, (uint64_t)kShmmni);
    EXPECT_EQ(g.shmseg, (uint64_t)kShmseg);
    EXPECT_EQ(g.shmmax, 0x7fffffffu);
    EXPECT_EQ(g.shmmin, 1u);

    /* A null record is refused. */
    struct row {
        // The calls run while the table is being built, in the order written, and the loop below
        // only looks at the stored results.
        const char *what;
        int rc;
    } const rows[] = {
        {"msgctl IPC_INFO", kiv_emu_msgctl(&err, 0, KIV_IPC_INFO, nullptr)},
        {"msgctl MSG_INFO", kiv_emu_msgctl(&err, 0, KIV_MSG_INFO, nullptr)},
        {"semctl IPC_INFO", (err = 0, kiv_emu_semctl(&err, 0, 0, KIV_IPC_INFO, (void *)nullptr))},
        {"semctl SEM_INFO", (err = 0, kiv_emu_semctl(&err, 0, 0, KIV_SEM_INFO, (void *)nullptr))},
        {"shmctl IPC_INFO", kiv_emu_shmctl(&err, 0, KIV_IPC_INFO, nullptr)},
        {"shmctl SHM_INFO", kiv_emu_shmctl(&err, 0, KIV_SHM_INFO, nullptr)},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.rc, -1) << r.what;
    // The rows share one err and check only the return value, so one call is repeated with err
    // cleared to tie the code to it.
    err = 0;
    kiv_emu_shmctl(&err, 0, KIV_SHM_INFO, nullptr);
    EXPECT_EQ(err, KIV_EFAULT);
}

TEST(Info, UsageCountsAnotherProcesssObjects)
{
    // The checks compare differences from this reading, so objects that already exist do no harm
    // as long as they stay unchanged during the test.
    usage before = now();
    kivtest::child c = start("infomaker");
    ASSERT_TRUE(wait_board(GetCurrentProcessId(), "made")) << c.wait(1000).output;
    usage during = now();
    set_board(GetCurrentProcessId(), "done");
    // The child must have finished before the last reading, since it removes its objects only
    // after seeing "done".
    expect_ok(c);
    usage after = now();

    // Under MSG_INFO msgpool counts queues, msgmap messages and msgtql bytes of text, whatever the
    // names suggest.
    EXPECT_EQ(during.msg.msgpool, before.msg.msgpool + 1) << "queues in use";
    EXPECT_EQ(during.msg.msgmap, before.msg.msgmap + 3) << "messages";
    EXPECT_EQ(during.msg.msgtql, before.msg.msgtql + 30) << "bytes of text";
    EXPECT_EQ(during.sem.semusz, before.sem.semusz + 1) << "sets in use";
    EXPECT_EQ(during.sem.semaem, before.sem.semaem + 3) << "semaphores in use";
    EXPECT_EQ(during.shm.used_ids, before.shm.used_ids + 1) << "segments in use";
    // 5000 bytes rounded up to pages of 4096 is 2, not 1.
    EXPECT_EQ(during.shm.shm_tot, before.shm.shm_tot + 2) << "pages: 5000 bytes take two";
    EXPECT_EQ(during.shm.shm_swp, 0u);
    EXPECT_EQ(during.msg.msgmax, kMsgmax) << "MSG_INFO keeps the limits in the other members";

    EXPECT_EQ(after.msg.msgpool, before.msg.msgpool);
    EXPECT_EQ(after.msg.msgmap, before.msg.msgmap);
    EXPECT_EQ(after.sem.semusz, before.sem.semusz);
    EXPECT_EQ(after.sem.semaem, before.sem.semaem);
    EXPECT_EQ(after.shm.used_ids, before.shm.used_ids);
    EXPECT_EQ(after.shm.shm_tot, before.shm.shm_tot);
}

/* The return value is the highest slot in use: with three sets in use it
 * is at least 2. */
TEST(Info, TheReturnIsTheHighestSlotInUse)
{
    int err = 0;
    kiv_seminfo s;
    int before = kiv_emu_semctl(&err, 0, 0, KIV_SEM_INFO, &s);
    ASSERT_GE(before, 0);
    // Slots count from 0, so n sets in use reach at least slot n - 1. The return can be higher
    // when there are free slots below the last used one, hence GE and not EQ.
    EXPECT_GE(before, s.semusz - 1);
    int ids[3] = {mkset(1), mkset(1), mkset(1)};
    int during = kiv_emu_semctl(&err, 0, 0, KIV_SEM_INFO, &s);
    // Other sets may exist as well, so three is only the lower bound.
    EXPECT_GE(s.semusz, 3);
    EXPECT_GE(during, s.semusz - 1);
    for (int id : ids)
        EXPECT_EQ(kiv_emu_semctl(&err, id, 0, KIV_IPC_RMID), 0);
}


/* kivemuctl ipcs -l -u shows each figure these calls give, the usage with
 * this process's objects among those counted. */
TEST(Info, TheToolShowsWhatTheCallsGive)
{
    int err = 0;
    int q = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT | 0600);
    ASSERT_GT(q, 0) << "err " << err;
    struct {
        int32_t type;
        char text[8];
    } msg = {2, "abcdefg"};
    // Each send passes 7 bytes, the letters without the terminating null, so this queue adds two
    // messages and 14 bytes.
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(kiv_emu_msgsnd(&err, q, &msg, 7, KIV_IPC_NOWAIT), 0) << "err " << err;
    int s = mkset(4);
    int g = kiv_emu_shmget(&err, KIV_IPC_PRIVATE, 9000, KIV_IPC_CREAT | 0600);
    ASSERT_GT(g, 0) << "err " << err;

    kiv_msginfo m;
    kiv_seminfo sl;
    kiv_shminfo gl;
    EXPECT_GE(kiv_emu_msgctl(&err, 0, KIV_IPC_INFO, &m), 0) << "err " << err;
    EXPECT_GE(kiv_emu_semctl(&err, 0, 0, KIV_IPC_INFO, &sl), 0) << "err " << err;
    EXPECT_GE(kiv_emu_shmctl(&err, 0, KIV_IPC_INFO, reinterpret_cast<kiv_shmid_ds *>(&gl)), 0) << "err " << err;
    // The tool takes its own reading after this one, and the two are compared for equality.
    // Nothing may be made, removed, sent or received between here and the end of ctl.
    usage u = now();
    kivtest::child_result r = ctl({"ipcs", "-l", "-u", "--json"});
    jsonread::value v;
    std::string why;
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    ASSERT_TRUE(jsonread::parse(r.output, &v, &why)) << why << ": " << r.output;

    // Each row names a path in the JSON, view then family then key, and the figure the calls gave
    // for it. A new figure needs only a new row.
    const struct {
        const char *view, *family, *key;
        long long want;
    } figures[] = {
        {"limits", "queues", "msgpool", m.msgpool},   {"limits", "queues", "msgmap", m.msgmap},
        {"limits", "queues", "msgmax", m.msgmax},     {"limits", "queues", "msgmnb", m.msgmnb},
        {"limits", "queues", "msgmni", m.msgmni},     {"limits", "queues", "msgssz", m.msgssz},
        {"limits", "queues", "msgtql", m.msgtql},     {"limits", "queues", "msgseg", m.msgseg},
        {"limits", "sets", "semmap", sl.semmap},      {"limits", "sets", "semmni", sl.semmni},
        {"limits", "sets", "semmns", sl.semmns},      {"limits", "sets", "semmnu", sl.semmnu},
        {"limits", "sets", "semmsl", sl.semmsl},      {"limits", "sets", "semopm", sl.semopm},
        {"limits", "sets", "semume", sl.semume},      {"limits", "sets", "semusz", sl.semusz},
        {"limits", "sets", "semvmx", sl.semvmx},      {"limits", "sets", "semaem", sl.semaem},
        {"limits", "segments", "shmmax", (long long)gl.shmmax}, {"limits", "segments", "shmmin", (long long)gl.shmmin},
        {"limits", "segments", "shmmni", (long long)gl.shmmni}, {"limits", "segments", "shmseg", (long long)gl.shmseg},
        {"limits", "segments", "shmall", (long long)gl.shmall},
        {"usage", "queues", "queues", u.msg.msgpool}, {"usage", "queues", "messages", u.msg.msgmap},
        {"usage", "queues", "bytes", u.msg.msgtql},   {"usage", "sets", "sets", u.sem.semusz},
        {"usage", "sets", "semaphores", u.sem.semaem}, {"usage", "segments", "segments", u.shm.used_ids},
        {"usage", "segments", "pages", (long long)u.shm.shm_tot},
        {"usage", "segments", "resident", (long long)u.shm.shm_rss},
        {"usage", "segments", "swapped", (long long)u.shm.shm_swp},
    };
    for (const auto &f : figures)
        EXPECT_EQ(v[f.view][f.family][f.key].num(), f.want) << f.view << "." << f.family << "." << f.key;
    // The table proves only that the tool and the calls agree. This line shows that the two
    // messages sent above are really in the count.
    EXPECT_GE(u.msg.msgmap, 2) << "this process's messages are counted";
    // The record from SHM_INFO is compared in pages, so the byte total is checked only against the
    // 9000 bytes of the segment made here.
    EXPECT_GE(v["usage"]["segments"]["bytes"].num(), 9000);

    EXPECT_EQ(kiv_emu_msgctl(&err, q, KIV_IPC_RMID, nullptr), 0) << "err " << err;
    EXPECT_EQ(kiv_emu_semctl(&err, s, 0, KIV_IPC_RMID), 0) << "err " << err;
    EXPECT_EQ(kiv_emu_shmctl(&err, g, KIV_IPC_RMID, nullptr), 0) << "err " << err;
}

} // namespace
