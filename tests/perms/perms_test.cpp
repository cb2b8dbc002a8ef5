/*
 * Owner and mode of queues, sets and segments, through the POSIX headers.
 *
 * Under Wine every process runs as one account, so the processes here take
 * other uids through the test seam: the server runs with "idseam = 1", and
 * each process presents the uid and gid of KIV_TEST_UID and KIV_TEST_GID
 * (this program presents kOwner before it attaches; each child its own).
 * Each fixture starts its own server: FullPerms with "sysv = full", where
 * the record is kept and checked, DefaultPerms with the default mode, where
 * the same calls give what they always gave.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "frame/frame.h"
#include "kivtest.h"
#include "server_fixture.h"

namespace {

/* The ids the processes present. */
struct who {
    int uid, gid;
    const char *name;
};
constexpr who kOwner = {1000, 100, "owner"};
constexpr who kGroup = {2000, 100, "group member"};
constexpr who kOther = {3000, 300, "other"};
constexpr who kRoot = {0, 0, "uid 0"};

/* The environment a process presents `w` with; restored by the scope. */
struct presenting {
    explicit presenting(const who &w)
    {
        SetEnvironmentVariableA("KIV_TEST_UID", std::to_string(w.uid).c_str());
        SetEnvironmentVariableA("KIV_TEST_GID", std::to_string(w.gid).c_str());
    }
    ~presenting()
    {
        SetEnvironmentVariableA("KIV_TEST_UID", nullptr);
        SetEnvironmentVariableA("KIV_TEST_GID", nullptr);
    }
};

/* The account's numbers as the README maps them, read here independently of
 * the library: SYSTEM or an enabled Administrators group is 0, else the RID
 * of the user SID; the gid is the primary group's RID. */
void token_ids(int *uid, int *gid)
{
    HANDLE t = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t));
    alignas(8) uint8_t ubuf[512], gbuf[512];
    DWORD n = 0;
    ASSERT_TRUE(GetTokenInformation(t, TokenUser, ubuf, sizeof ubuf, &n));
    ASSERT_TRUE(GetTokenInformation(t, TokenPrimaryGroup, gbuf, sizeof gbuf, &n));
    CloseHandle(t);
    PSID u = reinterpret_cast<TOKEN_USER *>(ubuf)->User.Sid;
    PSID g = reinterpret_cast<TOKEN_PRIMARY_GROUP *>(gbuf)->PrimaryGroup;
    *uid = (int)*GetSidSubAuthority(u, *GetSidSubAuthorityCount(u) - 1u);
    *gid = (int)*GetSidSubAuthority(g, *GetSidSubAuthorityCount(g) - 1u);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                         0, 0, &admins));
    BOOL member = FALSE;
    CheckTokenMembership(nullptr, admins, &member);
    FreeSid(admins);
    if (member || IsWellKnownSid(u, WinLocalSystemSid))
        *uid = 0;
}

/* A key of this run for object n: this process's id in the high bits. */
key_t key_of(int n) { return (key_t)((GetCurrentProcessId() & 0xffff) << 12 | (unsigned)n); }

/* ---- the servers ------------------------------------------------------------ */

class ServerSuite : public ::testing::Test {
protected:
    static void start(const std::vector<std::string> &args)
    {
        srv_ = new kivtest::server;
        ASSERT_TRUE(srv_->start(args)) << "the server did not start:\n" << srv_->log();
        presenting p(kOwner);
        ASSERT_EQ(kiv_emu_libinit(), 0);
        ASSERT_EQ(kiv_emu_libsvrcheck(), 0);
    }
    static void TearDownTestSuite()
    {
        kiv_emu_libterm();
        if (srv_)
            srv_->stop();
        delete srv_;
        srv_ = nullptr;
    }
    static kivtest::server *srv_;
};
kivtest::server *ServerSuite::srv_;

class FullPerms : public ServerSuite {
protected:
    static void SetUpTestSuite() { start({"--set", "sysv=full", "--set", "idseam=1"}); }
};

/* The default mode with the seam on: the seam changes nothing there. */
class DefaultPerms : public ServerSuite {
protected:
    static void SetUpTestSuite() { start({"--set", "sysv=spec", "--set", "idseam=1"}); }
};

/* Runs child role `role` presenting w, with args; its exit code. */
DWORD run_as(const who &w, const std::string &role, const std::vector<std::string> &args)
{
    presenting p(w);
    kivtest::child_result r = kivtest::run_child(role, args, 60000);
    EXPECT_FALSE(r.timed_out) << role << " hung and was killed:\n" << r.output;
    if (r.exit_code != 0)
        std::printf("%s as %s:\n%s\n", role.c_str(), w.name, r.output.c_str());
    return r.exit_code;
}

/* The three records' ipc_perm of object id of family f ('m', 's', 'h'). */
bool stat_perm(char f, int id, struct ipc_perm *p)
{
    struct msqid_ds m;
    struct semid_ds s;
    struct shmid_ds h;
    switch (f) {
    case 'm':
        if (msgctl(id, IPC_STAT, &m) != 0)
            return false;
        *p = m.msg_perm;
        return true;
    case 's':
        if (semctl(id, 0, IPC_STAT, &s) != 0)
            return false;
        *p = s.sem_perm;
        return true;
    default:
        if (shmctl(id, IPC_STAT, &h) != 0)
            return false;
        *p = h.shm_perm;
        return true;
    }
}

/* A new object of family f with key and mode; its id or -1. */
int make(char f, key_t key, int mode)
{
    switch (f) {
    case 'm':
        return msgget(key, IPC_CREAT | IPC_EXCL | mode);
    case 's':
        return semget(key, 2, IPC_CREAT | IPC_EXCL | mode);
    default:
        return shmget(key, 4096, IPC_CREAT | IPC_EXCL | mode);
    }
}

int remove_obj(char f, int id)
{
    switch (f) {
    case 'm':
        return msgctl(id, IPC_RMID, nullptr);
    case 's':
        return semctl(id, 0, IPC_RMID);
    default:
        return shmctl(id, IPC_RMID, nullptr);
    }
}

const char kFamilies[] = {'m', 's', 'h'};

/* argv: family, key, mode, and "lie" for a library that writes uid and gid
 * 5 into the record instead of its process's. Makes the object and leaves
 * it. */
KIV_CHILD(perm_make)
{
    if (kiv_emu_libinit() != 0)
        return 90;
    if (argc > 3 && std::strcmp(argv[3], "lie") == 0)
        kiv_frame_proc->ids = {5, 5};
    int id = make(argv[0][0], (key_t)std::atoi(argv[1]), (int)std::strtol(argv[2], nullptr, 8));
    if (id < 0)
        std::printf("make %s: errno %d\n", argv[0], errno);
    kiv_emu_libterm();
    return id < 0 ? 91 : 0;
}

/* ---- the record ------------------------------------------------------------- */

TEST_F(FullPerms, GetuidAndGetgidGiveThePresentedIds)
{
    EXPECT_EQ(getuid(), kOwner.uid);
    EXPECT_EQ(geteuid(), kOwner.uid);
    EXPECT_EQ(getgid(), kOwner.gid);
    EXPECT_EQ(getegid(), kOwner.gid);
}

TEST_F(FullPerms, EachFamilyKeepsOwnerCreatorModeAndKey)
{
    for (char f : kFamilies) {
        SCOPED_TRACE(f);
        key_t key = key_of(f);
        int id = make(f, key, 0640);
        ASSERT_GE(id, 0) << errno;
        struct ipc_perm p;
        ASSERT_TRUE(stat_perm(f, id, &p)) << errno;
        EXPECT_EQ(p.uid, kOwner.uid);
        EXPECT_EQ(p.cuid, kOwner.uid);
        EXPECT_EQ(p.gid, kOwner.gid);
        EXPECT_EQ(p.cgid, kOwner.gid);
        EXPECT_EQ(p.mode, 0640u);
        EXPECT_EQ(p.__key, key);
        /* Only the permission bits are kept, not the flags beside them. */
        int priv = make(f, IPC_PRIVATE, 0777);
        ASSERT_GE(priv, 0) << errno;
        ASSERT_TRUE(stat_perm(f, priv, &p));
        EXPECT_EQ(p.mode, 0777u);
        EXPECT_EQ(p.__key, IPC_PRIVATE);
        EXPECT_EQ(remove_obj(f, priv), 0) << errno;
        EXPECT_EQ(remove_obj(f, id), 0) << errno;
    }
}

/* An object another process made carries that process's ids, as the
 * server derives them at its register: also when that process's library
 * wrote others. */
TEST_F(FullPerms, AnotherProcessesObjectCarriesItsIds)
{
    for (const char *lie : {"", "lie"})
    for (char f : kFamilies) {
        SCOPED_TRACE(std::string(1, f) + lie);
        key_t key = key_of(0x100 + f + (*lie ? 0x10 : 0));
        ASSERT_EQ(run_as(kOther, "perm_make", {std::string(1, f), std::to_string(key), "0604", lie}), 0u);
        int id = f == 'm' ? msgget(key, 0) : f == 's' ? semget(key, 0, 0) : shmget(key, 0, 0);
        ASSERT_GE(id, 0) << errno;
        struct ipc_perm p;
        ASSERT_TRUE(stat_perm(f, id, &p)) << errno;
        EXPECT_EQ(p.uid, kOther.uid);
        EXPECT_EQ(p.cuid, kOther.uid);
        EXPECT_EQ(p.gid, kOther.gid);
        EXPECT_EQ(p.cgid, kOther.gid);
        EXPECT_EQ(p.mode, 0604u);
        EXPECT_EQ(p.__key, key);
    }
}

TEST_F(DefaultPerms, RecordReadsAsZeroAndGetuidIsTheTokens)
{
    int uid = -1, gid = -1;
    ASSERT_NO_FATAL_FAILURE(token_ids(&uid, &gid));
    /* The seam is the full mode's: the default mode gives the token's ids. */
    EXPECT_EQ(getuid(), uid);
    EXPECT_EQ(getgid(), gid);
    for (char f : kFamilies) {
        SCOPED_TRACE(f);
        int id = make(f, key_of(0x200 + f), 0640);
        ASSERT_GE(id, 0) << errno;
        struct ipc_perm p;
        std::memset(&p, 0xff, sizeof p);
        ASSERT_TRUE(stat_perm(f, id, &p)) << errno;
        EXPECT_EQ(p.uid, 0);
        EXPECT_EQ(p.gid, 0);
        EXPECT_EQ(p.cuid, 0);
        EXPECT_EQ(p.cgid, 0);
        EXPECT_EQ(p.mode, 0u);
        EXPECT_EQ(p.__key, 0);
        EXPECT_EQ(remove_obj(f, id), 0) << errno;
    }
}

} // namespace
