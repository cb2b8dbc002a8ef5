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
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include "frame/channel.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "ipc/ipc.h"
#include "kivtest.h"
#include "server_fixture.h"

#include <aclapi.h>
#include <sddl.h>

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
/* This process's user and primary group, in buffers of 512 bytes. */
void token_read(uint8_t *ubuf, uint8_t *gbuf, PSID *u, PSID *g)
{
    HANDLE t = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t));
    DWORD n = 0;
    ASSERT_TRUE(GetTokenInformation(t, TokenUser, ubuf, 512, &n));
    ASSERT_TRUE(GetTokenInformation(t, TokenPrimaryGroup, gbuf, 512, &n));
    CloseHandle(t);
    *u = reinterpret_cast<TOKEN_USER *>(ubuf)->User.Sid;
    *g = reinterpret_cast<TOKEN_PRIMARY_GROUP *>(gbuf)->PrimaryGroup;
}

void token_ids(int *uid, int *gid)
{
    alignas(8) uint8_t ubuf[512], gbuf[512];
    PSID u = nullptr, g = nullptr;
    token_read(ubuf, gbuf, &u, &g);
    ASSERT_TRUE(u && g);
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

/* The default mode with the seam on: the seam changes nothing there but
 * whose process a SIGKILL may end, which follows the presented uids in
 * either mode. */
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

/* The record of an object that w made with mode and key. */
void expect_made(char f, int id, const who &w, unsigned mode, key_t key)
{
    struct ipc_perm p;
    ASSERT_TRUE(stat_perm(f, id, &p)) << errno;
    EXPECT_EQ(p.uid, w.uid);
    EXPECT_EQ(p.cuid, w.uid);
    EXPECT_EQ(p.gid, w.gid);
    EXPECT_EQ(p.cgid, w.gid);
    EXPECT_EQ(p.mode, mode);
    EXPECT_EQ(p.__key, key);
}

TEST_F(FullPerms, EachFamilyKeepsOwnerCreatorModeAndKey)
{
    for (char f : kFamilies) {
        SCOPED_TRACE(f);
        key_t key = key_of(f);
        int id = make(f, key, 0640);
        ASSERT_GE(id, 0) << errno;
        struct ipc_perm p;
        expect_made(f, id, kOwner, 0640, key);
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
        expect_made(f, id, kOther, 0604, key);
        /* Not this process's to remove (EPERM): its maker removes it. */
        EXPECT_EQ(remove_obj(f, id), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(run_as(kOther, "perm_own", {std::string(1, f), std::to_string(id), "rmid"}), 0u);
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

/* ---- the checks --------------------------------------------------------------- */

struct msgbuf1 {
    long mtype;
    char mtext[8];
};

/* One operation of a family on object id (key k); 0 or the errno it gave.
 * "rcv" counts ENOMSG as allowed: the permission passed, the queue was
 * empty. */
int try_op(char f, int id, key_t k, const std::string &op)
{
    errno = 0;
    int rc = -1;
    if (op == "get0" || op == "getr" || op == "getw") {
        int flag = op == "get0" ? 0 : op == "getr" ? 0400 : 0200;
        rc = f == 'm' ? msgget(k, flag) : f == 's' ? semget(k, 0, flag) : shmget(k, 0, flag);
        return rc >= 0 ? 0 : errno;
    }
    if (op == "stat") {
        struct ipc_perm p;
        return stat_perm(f, id, &p) ? 0 : errno;
    }
    if (f == 'm') {
        msgbuf1 m = {1, "x"};
        if (op == "snd")
            rc = msgsnd(id, &m, 2, IPC_NOWAIT);
        else if (op == "rcv")
            rc = msgrcv(id, &m, sizeof m.mtext, 0, IPC_NOWAIT) >= 0 || errno == ENOMSG ? 0 : -1;
    } else if (f == 's') {
        unsigned short all[2] = {0, 0};
        if (op == "alter") {
            struct sembuf b = {0, 1, IPC_NOWAIT};
            rc = semop(id, &b, 1);
        } else if (op == "zero") {
            struct sembuf b = {1, 0, IPC_NOWAIT};
            rc = semop(id, &b, 1);
        } else if (op == "pair") {
            struct sembuf b[2] = {{0, 1, IPC_NOWAIT}, {1, 0, IPC_NOWAIT}};
            rc = semop(id, b, 2);
        } else if (op == "getval") {
            rc = semctl(id, 0, GETVAL);
        } else if (op == "getpid") {
            rc = semctl(id, 0, GETPID);
        } else if (op == "getncnt") {
            rc = semctl(id, 0, GETNCNT);
        } else if (op == "getzcnt") {
            rc = semctl(id, 0, GETZCNT);
        } else if (op == "getall") {
            rc = semctl(id, 0, GETALL, all);
        } else if (op == "setval") {
            rc = semctl(id, 1, SETVAL, 0);
        } else if (op == "setall") {
            rc = semctl(id, 0, SETALL, all);
        }
    } else {
        if (op == "atr" || op == "atw") {
            void *at = shmat(id, nullptr, op == "atr" ? SHM_RDONLY : 0);
            rc = at == (void *)-1 ? -1 : shmdt(at);
        }
    }
    return rc >= 0 ? 0 : errno;
}

/* argv: family, id, key, then operations. Prints "op errno" for each. */
KIV_CHILD(perm_try)
{
    if (kiv_emu_libinit() != 0)
        return 90;
    char f = argv[0][0];
    int id = std::atoi(argv[1]);
    key_t k = (key_t)std::atoi(argv[2]);
    for (int i = 3; i < argc; i++)
        std::printf("%s %d\n", argv[i], try_op(f, id, k, argv[i]));
    std::fflush(stdout);
    kiv_emu_libterm();
    return 0;
}

/* Runs perm_try presenting w: errno by operation. */
std::map<std::string, int> try_as(const who &w, char f, int id, key_t k, const std::vector<std::string> &ops)
{
    std::vector<std::string> args = {std::string(1, f), std::to_string(id), std::to_string(k)};
    args.insert(args.end(), ops.begin(), ops.end());
    presenting p(w);
    kivtest::child_result r = kivtest::run_child("perm_try", args, 60000);
    EXPECT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    std::map<std::string, int> got;
    std::istringstream in(r.output);
    std::string op;
    int e;
    while (in >> op >> e)
        got[op] = e;
    return got;
}

/* What each operation needs: 'r' read, 'w' write, 'b' both. */
struct opneed {
    const char *op;
    char needs;
};
const std::vector<opneed> kNeeds[] = {
    /* queues */
    {{"get0", '-'}, {"getr", 'r'}, {"getw", 'w'}, {"snd", 'w'}, {"rcv", 'r'}, {"stat", 'r'}},
    /* sets */
    {{"get0", '-'},
     {"getr", 'r'},
     {"getw", 'w'},
     {"alter", 'w'},
     {"zero", 'r'},
     {"pair", 'w'},
     {"getval", 'r'},
     {"getpid", 'r'},
     {"getncnt", 'r'},
     {"getzcnt", 'r'},
     {"getall", 'r'},
     {"setval", 'w'},
     {"setall", 'w'},
     {"stat", 'r'}},
    /* segments */
    {{"get0", '-'}, {"getr", 'r'}, {"getw", 'w'}, {"atr", 'r'}, {"atw", 'b'}, {"stat", 'r'}},
};

/* One row: an object of `mode` made by kOwner, tried by `w`, which the
 * mode grants `granted` ("r", "w", "rw" or ""). */
struct checkrow {
    int mode;
    who w;
    const char *granted;
};
const checkrow kRows[] = {
    {0640, kOwner, "rw"}, {0640, kGroup, "r"},  {0640, kOther, ""},
    /* The first class that matches decides: the owner gets the owner's
     * bits even where the group's or the others' would give more. */
    {0462, kOwner, "r"},  {0462, kGroup, "rw"}, {0462, kOther, "w"},
    {0000, kOwner, ""},   {0000, kRoot, "rw"},
};

bool allowed(char needs, const std::string &granted)
{
    bool r = granted.find('r') != std::string::npos, w = granted.find('w') != std::string::npos;
    switch (needs) {
    case 'r':
        return r;
    case 'w':
        return w;
    case 'b':
        return r && w;
    default:
        return true;
    }
}

TEST_F(FullPerms, ReadAndWriteFollowTheModeBits)
{
    for (int fi = 0; fi < 3; fi++) {
        char f = kFamilies[fi];
        for (const checkrow &row : kRows) {
            SCOPED_TRACE(std::string(1, f) + " mode 0" + std::to_string(row.mode / 64) +
                         std::to_string(row.mode / 8 % 8) + std::to_string(row.mode % 8) + " as " + row.w.name);
            key_t k = key_of(0x300 + (int)(&row - kRows) * 4 + fi);
            int id = make(f, k, row.mode);
            ASSERT_GE(id, 0) << errno;
            std::vector<std::string> ops;
            for (const opneed &n : kNeeds[fi])
                ops.push_back(n.op);
            std::map<std::string, int> got = try_as(row.w, f, id, k, ops);
            for (const opneed &n : kNeeds[fi]) {
                ASSERT_TRUE(got.count(n.op)) << n.op;
                EXPECT_EQ(got[n.op], allowed(n.needs, row.granted) ? 0 : EACCES) << n.op;
            }
            EXPECT_EQ(remove_obj(f, id), 0) << errno;
        }
    }
}

/* argv: family, id, then "set UID GID MODE" or "rmid" steps; prints each
 * step's errno. */
KIV_CHILD(perm_own)
{
    if (kiv_emu_libinit() != 0)
        return 90;
    char f = argv[0][0];
    int id = std::atoi(argv[1]);
    for (int i = 2; i < argc; i++) {
        int rc;
        errno = 0;
        if (std::strcmp(argv[i], "rmid") == 0) {
            rc = remove_obj(f, id);
        } else {
            struct ipc_perm p = {};
            p.uid = std::atoi(argv[++i]);
            p.gid = std::atoi(argv[++i]);
            p.mode = (unsigned)std::strtol(argv[++i], nullptr, 8);
            struct msqid_ds m = {};
            struct semid_ds s = {};
            struct shmid_ds h = {};
            if (f == 'm') {
                rc = msgctl(id, IPC_STAT, &m);
                m.msg_perm = p;
                rc = msgctl(id, IPC_SET, &m);
            } else if (f == 's') {
                s.sem_perm = p;
                rc = semctl(id, 0, IPC_SET, &s);
            } else {
                h.shm_perm = p;
                rc = shmctl(id, IPC_SET, &h);
            }
        }
        std::printf("%d ", rc == 0 ? 0 : errno);
    }
    std::fflush(stdout);
    kiv_emu_libterm();
    return 0;
}

std::vector<int> own_as(const who &w, char f, int id, const std::vector<std::string> &steps)
{
    std::vector<std::string> args = {std::string(1, f), std::to_string(id)};
    args.insert(args.end(), steps.begin(), steps.end());
    presenting p(w);
    kivtest::child_result r = kivtest::run_child("perm_own", args, 60000);
    EXPECT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    std::vector<int> got;
    std::istringstream in(r.output);
    int e;
    while (in >> e)
        got.push_back(e);
    return got;
}

/* IPC_SET and IPC_RMID belong to the owner, the creator and uid 0; what
 * IPC_SET gives away the new owner has, the creator keeps; the record
 * shows the change and its time. */
TEST_F(FullPerms, SetAndRemoveAreTheOwnersTheCreatorsAndRoots)
{
    const std::string other = std::to_string(kOther.uid), group = std::to_string(kGroup.gid);
    for (int fi = 0; fi < 3; fi++) {
        char f = kFamilies[fi];
        SCOPED_TRACE(f);
        int id = make(f, IPC_PRIVATE, 0666);
        ASSERT_GE(id, 0) << errno;
        /* Write permission is not ownership. */
        EXPECT_EQ(own_as(kGroup, f, id, {"set", group, group, "0777"}), std::vector<int>{EPERM});
        EXPECT_EQ(own_as(kOther, f, id, {"rmid"}), std::vector<int>{EPERM});
        /* The creator gives the object to kOther with mode 0600. */
        time_t before = time(nullptr);
        EXPECT_EQ(own_as(kOwner, f, id, {"set", other, std::to_string(kOther.gid), "0600"}), std::vector<int>{0});
        struct ipc_perm p;
        ASSERT_TRUE(stat_perm(f, id, &p)) << "the creator keeps the owner's bits: " << errno;
        EXPECT_EQ(p.uid, kOther.uid);
        EXPECT_EQ(p.gid, kOther.gid);
        EXPECT_EQ(p.cuid, kOwner.uid);
        EXPECT_EQ(p.cgid, kOwner.gid);
        EXPECT_EQ(p.mode, 0600u);
        struct msqid_ds m;
        struct semid_ds s;
        struct shmid_ds h;
        time_t ctime_ = f == 'm' ? (msgctl(id, IPC_STAT, &m), m.msg_ctime)
                      : f == 's' ? (semctl(id, 0, IPC_STAT, &s), s.sem_ctime)
                                 : (shmctl(id, IPC_STAT, &h), h.shm_ctime);
        EXPECT_GE(ctime_, before);
        /* The new owner may change it (and keeps only the low 9 bits of a
         * mode); the group member it left still may not; uid 0 may. */
        EXPECT_EQ(own_as(kOther, f, id, {"set", other, group, "01640"}), std::vector<int>{0});
        ASSERT_TRUE(stat_perm(f, id, &p));
        EXPECT_EQ(p.mode, 0640u);
        EXPECT_EQ(p.gid, kGroup.gid);
        EXPECT_EQ(own_as(kGroup, f, id, {"rmid"}), std::vector<int>{EPERM});
        EXPECT_EQ(own_as(kRoot, f, id, {"set", other, group, "0644"}), std::vector<int>{0});
        /* The creator removes it. */
        EXPECT_EQ(own_as(kOwner, f, id, {"rmid"}), std::vector<int>{0});
        EXPECT_FALSE(stat_perm(f, id, &p));
    }
}

/* msg_qbytes: the owner lowers it; only uid 0 raises it above msgmnb
 * (16384 by default). */
TEST_F(FullPerms, QueueByteLimitAboveMsgmnbNeedsRoot)
{
    int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(id, 0) << errno;
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    ASSERT_EQ(ds.msg_qbytes, 16384u);
    ds.msg_qbytes = 100;
    EXPECT_EQ(msgctl(id, IPC_SET, &ds), 0) << errno;
    ds.msg_qbytes = 16384;
    EXPECT_EQ(msgctl(id, IPC_SET, &ds), 0) << errno;
    ds.msg_qbytes = 16385;
    EXPECT_EQ(msgctl(id, IPC_SET, &ds), -1);
    EXPECT_EQ(errno, EPERM);
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qbytes, 16384u);
    EXPECT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
}

KIV_CHILD(perm_qbytes)
{
    if (kiv_emu_libinit() != 0)
        return 90;
    int id = std::atoi(argv[0]);
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0)
        return 91;
    ds.msg_qbytes = 1 << 20;
    int rc = msgctl(id, IPC_SET, &ds);
    kiv_emu_libterm();
    return rc == 0 ? 0 : 92;
}

TEST_F(FullPerms, QueueByteLimitRootRaisesIt)
{
    int id = msgget(IPC_PRIVATE, IPC_CREAT | 0666);
    ASSERT_GE(id, 0) << errno;
    EXPECT_EQ(run_as(kRoot, "perm_qbytes", {std::to_string(id)}), 0u);
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qbytes, 1u << 20);
    EXPECT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
}

/* argv: 'm' or 'h', id. Asks the server itself to release the object, as a
 * client that skips its library's check would: exit 0 when refused. */
KIV_CHILD(perm_rawrelease)
{
    if (kiv_emu_libinit() != 0)
        return 90;
    int ask = kiv_ipc_askpair(kiv_frame_proc->area, KIV_REQ_RELEASE, argv[0][0] == 'm' ? KIV_OBJ_MSG : KIV_OBJ_SHM,
                              std::atoi(argv[1]));
    std::printf("release: %d\n", ask);
    kiv_emu_libterm();
    return ask == KIV_ASK_DONE ? 91 : 0;
}

/* The server checks a release against the requester's ids itself. */
TEST_F(FullPerms, ServerRefusesAReleaseByAnotherUid)
{
    for (char f : {'m', 'h'}) {
        SCOPED_TRACE(f);
        int id = make(f, IPC_PRIVATE, 0666);
        ASSERT_GE(id, 0) << errno;
        EXPECT_EQ(run_as(kOther, "perm_rawrelease", {std::string(1, f), std::to_string(id)}), 0u);
        EXPECT_TRUE(srv_->log_has("neither the owner")) << srv_->log();
        /* The server still holds it: it is whole after the child ended. */
        struct ipc_perm p;
        EXPECT_TRUE(stat_perm(f, id, &p)) << errno;
        if (f == 'h') {
            void *at = shmat(id, nullptr, 0);
            ASSERT_NE(at, (void *)-1) << errno;
            EXPECT_EQ(shmdt(at), 0);
        }
        EXPECT_EQ(remove_obj(f, id), 0) << errno;
    }
}

/* The default mode: the seam presents another uid, and every call gives
 * what it always gave; IPC_SET is refused with EINVAL. */
TEST_F(DefaultPerms, NoChecksAndNoIpcSet)
{
    for (int fi = 0; fi < 3; fi++) {
        char f = kFamilies[fi];
        SCOPED_TRACE(f);
        key_t k = key_of(0x400 + fi);
        int id = make(f, k, 0600);
        ASSERT_GE(id, 0) << errno;
        std::vector<std::string> ops;
        for (const opneed &n : kNeeds[fi])
            if (std::strcmp(n.op, "zero") && std::strcmp(n.op, "pair") && std::strcmp(n.op, "getzcnt") &&
                std::strcmp(n.op, "getall") && std::strcmp(n.op, "setall"))
                ops.push_back(n.op);
        std::map<std::string, int> got = try_as(kOther, f, id, k, ops);
        for (const std::string &op : ops)
            EXPECT_EQ(got[op], 0) << op;
        EXPECT_EQ(own_as(kOther, f, id, {"set", "1", "1", "0600"}), std::vector<int>{EINVAL});
        EXPECT_EQ(own_as(kOther, f, id, {"rmid"}), std::vector<int>{0});
    }
}

struct bigmsg {
    long mtype;
    char mtext[8192];
};

/* Full mode: msgsnd keeps to msg_qbytes; a sender that does not fit waits
 * and stores once a receive makes room. */
TEST_F(FullPerms, MsgsndKeepsToTheQueuesByteLimit)
{
    int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(id, 0) << errno;
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    ds.msg_qbytes = 100;
    ASSERT_EQ(msgctl(id, IPC_SET, &ds), 0) << errno;
    static bigmsg m;
    m.mtype = 1;
    EXPECT_EQ(msgsnd(id, &m, 60, IPC_NOWAIT), 0) << errno;
    EXPECT_EQ(msgsnd(id, &m, 50, IPC_NOWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(msgsnd(id, &m, 40, IPC_NOWAIT), 0) << "exactly the limit fits: " << errno;
    /* A waiting sender of 50 bytes stores when 60 are received. */
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    int sent = -2, serr = 0;
    std::thread t([&] {
        static bigmsg w;
        w.mtype = 2;
        sent = msgsnd(id, &w, 50, 0);
        serr = errno;
        SetEvent(done);
    });
    EXPECT_EQ(WaitForSingleObject(done, 300), (DWORD)WAIT_TIMEOUT) << "the sender did not wait";
    static bigmsg got;
    EXPECT_EQ(msgrcv(id, &got, sizeof got.mtext, 1, IPC_NOWAIT), 60) << errno;
    EXPECT_EQ(WaitForSingleObject(done, 20000), (DWORD)WAIT_OBJECT_0) << "the sender was not woken";
    if (WaitForSingleObject(done, 0) != WAIT_OBJECT_0)
        msgctl(id, IPC_RMID, nullptr); /* wakes it into EIDRM, so the thread ends */
    t.join();
    CloseHandle(done);
    EXPECT_EQ(sent, 0) << serr;
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_cbytes, 90u);
    EXPECT_EQ(ds.msg_qnum, 2u);
    /* Raising the limit lets a waiting sender in as well. */
    std::thread t2([&] {
        static bigmsg w;
        w.mtype = 3;
        sent = msgsnd(id, &w, 30, 0);
        serr = errno;
    });
    Sleep(200);
    ds.msg_qbytes = 200;
    EXPECT_EQ(msgctl(id, IPC_SET, &ds), 0) << errno;
    DWORD until = GetTickCount() + 20000;
    while (GetTickCount() < until && (msgctl(id, IPC_STAT, &ds), ds.msg_qnum) < 3)
        Sleep(10);
    EXPECT_EQ(ds.msg_qnum, 3u) << "the raise did not wake the sender";
    if (ds.msg_qnum < 3)
        msgctl(id, IPC_RMID, nullptr);
    t2.join();
    EXPECT_EQ(sent, 0) << serr;
    msgctl(id, IPC_RMID, nullptr);
}

/* The default mode reports msg_qbytes and does not enforce it. */
TEST_F(DefaultPerms, MsgsndIgnoresTheByteLimit)
{
    int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(id, 0) << errno;
    struct msqid_ds ds;
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    static bigmsg m;
    m.mtype = 1;
    uint32_t total = 0;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(msgsnd(id, &m, 8000, IPC_NOWAIT), 0) << i << " errno " << errno;
        total += 8000;
    }
    EXPECT_GT(total, ds.msg_qbytes);
    EXPECT_EQ(msgctl(id, IPC_RMID, nullptr), 0);
}

/* kivemuctl ipcs: what ipcs shows, with full mode's owner, group and
 * permission bits after the key; --json carries all five. */
std::string ctl_text(const std::vector<std::string> &args)
{
    kivtest::child_result r = kivtest::run_ctl(args);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    std::string text;
    for (char ch : r.output)
        if (ch != '\r')
            text += ch;
    return text;
}

/* The row of object id (its id first on the line) in text; "" when none. */
std::string row_of(const std::string &text, int id)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string first;
        if (w >> first && first == std::to_string(id))
            return line;
    }
    return "";
}

TEST_F(FullPerms, IpcsShowsOwnerGroupAndPerms)
{
    int ids[3];
    for (int fi = 0; fi < 3; fi++) {
        ids[fi] = make(kFamilies[fi], key_of(0x500 + fi), 0640);
        ASSERT_GE(ids[fi], 0) << errno;
    }
    std::string text = ctl_text({"ipcs"});
    for (int fi = 0; fi < 3; fi++) {
        SCOPED_TRACE(kFamilies[fi]);
        std::istringstream w(row_of(text, ids[fi]));
        std::string id, key, owner, group, perms;
        w >> id >> key >> owner >> group >> perms;
        EXPECT_EQ(owner, std::to_string(kOwner.uid)) << text;
        EXPECT_EQ(group, std::to_string(kOwner.gid)) << text;
        EXPECT_EQ(perms, "640") << text;
    }
    EXPECT_NE(text.find("msqid      key        owner  group  perms messages"), std::string::npos) << text;
    std::string json = ctl_text({"ipcs", "--json"});
    EXPECT_NE(json.find("\"uid\":1000,\"gid\":100,\"cuid\":1000,\"cgid\":100,\"mode\":416"), std::string::npos)
        << json;
    for (int fi = 0; fi < 3; fi++)
        EXPECT_EQ(remove_obj(kFamilies[fi], ids[fi]), 0) << errno;
}

/* The default mode's tables are as they were: no owner columns. */
TEST_F(DefaultPerms, IpcsHasNoOwnerColumns)
{
    int id = make('m', key_of(0x600), 0640);
    ASSERT_GE(id, 0) << errno;
    std::string text = ctl_text({"ipcs", "-q"});
    EXPECT_NE(text.find("msqid      key        messages bytes"), std::string::npos) << text;
    EXPECT_EQ(text.find("owner"), std::string::npos) << text;
    EXPECT_EQ(ctl_text({"ipcs", "-q", "--json"}).find("\"uid\""), std::string::npos);
    EXPECT_EQ(remove_obj('m', id), 0) << errno;
}

/* ---- SIGKILL across accounts ------------------------------------------------- */

/* Attaches and waits to be ended (60 s at most). */
KIV_CHILD(kill_victim)
{
    if (kiv_emu_libinit() != 0)
        return 2;
    Sleep(60000);
    return 0;
}

/* argv: pid. Sends it SIGKILL; the error number, 0 when sent. */
KIV_CHILD(kill_sender)
{
    if (kiv_emu_libinit() != 0)
        return 100;
    int err = 0;
    int rc = kiv_emu_kill(&err, std::atoi(argv[0]), KIV_SIGKILL);
    kiv_emu_libterm();
    return rc == 0 ? 0 : (DWORD)err;
}

/* As UNIX: the same uid, or uid 0, may end a process; another uid gets
 * EPERM and the target runs on. */
TEST_F(FullPerms, SigkillEndsOnlyTheSameUidsProcessUnlessSentByRoot)
{
    struct row {
        who sender, target;
        DWORD err;
    } const rows[] = {
        {kOwner, kOther, KIV_EPERM},
        {kGroup, kOwner, KIV_EPERM},
        {kOwner, kOwner, 0},
        {kRoot, kOther, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.sender.name) + " ends " + r.target.name);
        kivtest::child victim;
        {
            presenting p(r.target);
            victim = kivtest::start_child("kill_victim");
        }
        ASSERT_TRUE(victim.started());
        ASSERT_TRUE(srv_->log_has("client " + std::to_string(victim.pid()) + " registered")) << srv_->log();
        EXPECT_EQ(run_as(r.sender, "kill_sender", {std::to_string(victim.pid())}), r.err);
        if (r.err == 0) {
            kivtest::child_result v = victim.wait(20000);
            EXPECT_FALSE(v.timed_out) << "the target was not ended";
        } else {
            EXPECT_EQ(WaitForSingleObject(victim.process(), 1000), (DWORD)WAIT_TIMEOUT) << "the target ended";
            victim.kill();
        }
    }
}

/* ---- the kernel objects' access lists --------------------------------------- */

/* One kernel object of an IPC object: its name and kind. */
struct kobj {
    std::string name;
    char kind; /* 'h' a header mapping, 'd' a data mapping, 'm' a member semaphore */
};

std::string kname(unsigned type, unsigned sub, int id, unsigned member = 0)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "Global\\KIV-EMU_%02x-%02x-%08x-%08x-%08x-%08x", type, sub, (unsigned)id, member,
                  0u, 0u);
    return buf;
}

/* Every kernel object of object id of family f (sets have two members). */
std::vector<kobj> kernel_objects(char f, int id)
{
    switch (f) {
    case 'm':
        return {{kname(3, 0, id), 'h'}, {kname(3, 1, id), 'h'}};
    case 's':
        return {{kname(2, 0, id), 'h'}, {kname(2, 2, id, 0), 'm'}, {kname(2, 2, id, 1), 'm'}};
    default:
        return {{kname(1, 0, id), 'h'}, {kname(1, 1, id), 'd'}};
    }
}

HANDLE open_kobj(const kobj &o, DWORD rights)
{
    return o.kind == 'm' ? OpenSemaphoreA(rights, FALSE, o.name.c_str())
                         : OpenFileMappingA(rights, FALSE, o.name.c_str());
}

/* The object's list as text (kivtest::acl_text) and its owner's SID text. */
std::string list_of(const kobj &o, std::string *owner = nullptr)
{
    HANDLE h = open_kobj(o, READ_CONTROL);
    if (!h)
        return "(cannot open " + o.name + ": error " + std::to_string(GetLastError()) + ")";
    PSID own = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD r = GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &own,
                              nullptr, &dacl, nullptr, &sd);
    CloseHandle(h);
    if (r != ERROR_SUCCESS)
        return "(unreadable: error " + std::to_string(r) + ")";
    std::string text = kivtest::acl_text(dacl);
    if (owner)
        *owner = kivtest::sid_text(own);
    LocalFree(sd);
    return text;
}

/* This process's user and primary group SIDs as text. */
void token_sids(std::string *user, std::string *group)
{
    alignas(8) uint8_t ubuf[512], gbuf[512];
    PSID u = nullptr, g = nullptr;
    token_read(ubuf, gbuf, &u, &g);
    ASSERT_TRUE(u && g);
    *user = kivtest::sid_text(u);
    *group = kivtest::sid_text(g);
}

/* s with every "U", "G" and "D" word replaced (a list written with
 * placeholders for the accounts of this run). */
std::string fill(std::string s, const std::map<char, std::string> &with)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        bool word = (i == 0 || s[i - 1] == ' ') && (i + 1 == s.size() || s[i + 1] == ' ' || s[i + 1] == '-');
        auto it = word ? with.find(s[i]) : with.end();
        out += it != with.end() ? it->second : std::string(1, s[i]);
    }
    return out;
}

/* The SID text of the account with relative id rid in the domain of sid. */
std::string with_rid(const std::string &sid, int rid)
{
    return sid.substr(0, sid.rfind('-') + 1) + std::to_string(rid);
}

/* Set an object's owner uid and gid and mode; 0 or errno. */
int set_perm(char f, int id, int uid, int gid, int mode)
{
    struct msqid_ds m;
    struct semid_ds s;
    struct shmid_ds h;
    auto put = [&](struct ipc_perm *p) {
        p->uid = uid;
        p->gid = gid;
        p->mode = mode;
    };
    int rc = -1;
    switch (f) {
    case 'm':
        if (msgctl(id, IPC_STAT, &m) == 0) {
            put(&m.msg_perm);
            rc = msgctl(id, IPC_SET, &m);
        }
        break;
    case 's':
        if (semctl(id, 0, IPC_STAT, &s) == 0) {
            put(&s.sem_perm);
            rc = semctl(id, 0, IPC_SET, &s);
        }
        break;
    default:
        if (shmctl(id, IPC_STAT, &h) == 0) {
            put(&h.shm_perm);
            rc = shmctl(id, IPC_SET, &h);
        }
        break;
    }
    return rc == 0 ? 0 : errno;
}

/* The entries every full-mode object's kernel objects begin with: the
 * maker's account (owner, creator and, under Wine, the server's account
 * too) with every right and the right to rewrite the list, SYSTEM and
 * Administrators the same. */
const std::string kHead = "U 0x17ffff; S-1-5-18 0x17ffff; S-1-5-32-544 0x17ffff";

/* Each kernel object's list after a create follows the mode: the group
 * (the maker's primary group) gets what the group bits give, refused what
 * only the other bits give, every account the other bits. A header
 * mapping's readers write it, a member semaphore's readers wait on it, so
 * for them read is write; only a segment's data is mapped for reading
 * alone. */
TEST_F(FullPerms, KernelObjectsListsFollowTheMode)
{
    std::string user, group;
    token_sids(&user, &group);
    const struct {
        int mode;
        const char *header, *member, *data; /* after kHead */
    } cases[] = {
        {0600, "", "", ""},
        {0640, "; G 0x6", "; G 0x100003", "; G 0x4"},
        {0660, "; G 0x6", "; G 0x100003", "; G 0x6"},
        {0604, "; type 1 G 0x6; S-1-5-11 0x6", "; type 1 G 0x100003; S-1-5-11 0x100003",
         "; type 1 G 0x4; S-1-5-11 0x4"},
        {0644, "; G 0x6; S-1-5-11 0x6", "; G 0x100003; S-1-5-11 0x100003", "; G 0x4; S-1-5-11 0x4"},
        {0646, "; G 0x6; S-1-5-11 0x6", "; G 0x100003; S-1-5-11 0x100003", "; type 1 G 0x2; G 0x4; S-1-5-11 0x6"},
        {0666, "; G 0x6; S-1-5-11 0x6", "; G 0x100003; S-1-5-11 0x100003", "; G 0x6; S-1-5-11 0x6"},
    };
    int n = 0;
    for (const auto &c : cases)
        for (char f : kFamilies) {
            SCOPED_TRACE(std::string(1, f) + " mode " + std::to_string(c.mode));
            int id = make(f, key_of(0x700 + n++), c.mode);
            ASSERT_GE(id, 0) << errno;
            for (const kobj &o : kernel_objects(f, id)) {
                const char *tail = o.kind == 'h' ? c.header : o.kind == 'm' ? c.member : c.data;
                EXPECT_EQ(list_of(o), fill(kHead + tail, {{'U', user}, {'G', group}})) << o.name;
            }
            EXPECT_EQ(remove_obj(f, id), 0) << errno;
        }
}

/* IPC_SET that changes the owner, the group or the mode rewrites every
 * kernel object's list: a uid and a gid are named by the account of that
 * relative id in the maker's domain, the creator stays (the objects'
 * owner), the server's account keeps all but the rewrite; set back to the
 * maker's own numbers, the list is the one a create gives. */
TEST_F(FullPerms, IpcSetRewritesTheKernelObjectsLists)
{
    std::string user, group;
    token_sids(&user, &group);
    int uid = 0, gid = 0;
    token_ids(&uid, &gid);
    int rid = std::atoi(user.substr(user.rfind('-') + 1).c_str());
    int grid = std::atoi(group.substr(group.rfind('-') + 1).c_str());
    const std::map<char, std::string> acc = {{'U', user}, {'G', group}, {'O', with_rid(user, 4321)},
                                             {'R', with_rid(user, 4322)}};
    int n = 0;
    for (char f : kFamilies) {
        SCOPED_TRACE(std::string(1, f));
        int id = make(f, key_of(0x780 + n++), 0600);
        ASSERT_GE(id, 0) << errno;
        std::vector<kobj> objs = kernel_objects(f, id);
        std::string creator;
        list_of(objs[0], &creator);
        ASSERT_EQ(creator, user) << "the objects' owner is their maker's account";

        ASSERT_EQ(set_perm(f, id, 4321, 4322, 0604), 0);
        for (const kobj &o : objs) {
            const char *tail = o.kind == 'm' ? "; type 1 R 0x100003; S-1-5-11 0x100003"
                                             : o.kind == 'd' ? "; type 1 R 0x4; S-1-5-11 0x4"
                                                             : "; type 1 R 0x6; S-1-5-11 0x6";
            EXPECT_EQ(list_of(o), fill(std::string("O 0x17ffff; ") + kHead + tail, acc)) << o.name;
        }
        ASSERT_EQ(set_perm(f, id, rid, grid, 0640), 0);
        for (const kobj &o : objs) {
            const char *tail = o.kind == 'm' ? "; G 0x100003" : o.kind == 'd' ? "; G 0x4" : "; G 0x6";
            EXPECT_EQ(list_of(o), fill(kHead + tail, acc)) << o.name;
        }
        ASSERT_EQ(set_perm(f, id, 0, 0, 0600), 0);
        for (const kobj &o : objs)
            EXPECT_EQ(list_of(o), fill(kHead, acc)) << o.name << ": uid and gid 0 are SYSTEM and Administrators";
        EXPECT_EQ(remove_obj(f, id), 0) << errno;
    }
}

/* The second member refuses the rewrite (as the system refuses an account
 * the list does not give WRITE_DAC). */
HANDLE WINAPI second_member_refuses(DWORD rights, BOOL inherit, LPCSTR name)
{
    const char *member1 = "-00000001-00000000-00000000"; /* the name's last three numbers */
    size_t n = std::strlen(name), m = std::strlen(member1);
    if ((rights & WRITE_DAC) && n > m && std::strcmp(name + n - m, member1) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return OpenSemaphoreA(rights, inherit, name);
}

/* A rewrite that one kernel object refuses leaves every list and the
 * record as they were, and IPC_SET fails with EPERM. */
TEST_F(FullPerms, IpcSetThatAKernelObjectRefusesChangesNothing)
{
    std::string user, group;
    token_sids(&user, &group);
    int id = make('s', key_of(0x7a0), 0640);
    ASSERT_GE(id, 0) << errno;
    std::vector<kobj> objs = kernel_objects('s', id);
    std::vector<std::string> before;
    for (const kobj &o : objs)
        before.push_back(list_of(o));
    ASSERT_EQ(before[0], fill(kHead + "; G 0x6", {{'U', user}, {'G', group}}));
    kiv_sys.OpenSemaphoreA = second_member_refuses;
    int e = set_perm('s', id, kOwner.uid, kOwner.gid, 0666);
    kiv_sys_reset();
    EXPECT_EQ(e, EPERM);
    struct ipc_perm p;
    ASSERT_TRUE(stat_perm('s', id, &p));
    EXPECT_EQ(p.mode & 0777, 0640u) << "the record is unchanged";
    for (size_t i = 0; i < objs.size(); i++)
        EXPECT_EQ(list_of(objs[i]), before[i]) << objs[i].name << " has its list back";
    EXPECT_EQ(set_perm('s', id, kOwner.uid, kOwner.gid, 0666), 0) << "once the members take it";
    /* The group is the presented gid's account now (the create named the
     * primary group, whose relative id the seam hides). */
    EXPECT_EQ(list_of(objs[2]),
              fill(kHead + "; R 0x100003; S-1-5-11 0x100003", {{'U', user}, {'R', with_rid(user, kOwner.gid)}}));
    EXPECT_EQ(remove_obj('s', id), 0) << errno;
}

/* argv: kernel object names, each after its kind letter ("h:NAME").
 * Opens each with the rights the library asks for and prints one line per
 * object: "NAME opened" or "NAME denied"/"NAME error N". */
KIV_CHILD(kobj_open)
{
    for (int i = 0; i < argc; i++) {
        kobj o = {argv[i] + 2, argv[i][0]};
        HANDLE h = open_kobj(o, o.kind == 'm' ? SEMAPHORE_MODIFY_STATE | SYNCHRONIZE : FILE_MAP_READ | FILE_MAP_WRITE);
        DWORD e = GetLastError();
        if (h)
            std::printf("%s opened\n", o.name.c_str());
        else if (e == ERROR_ACCESS_DENIED)
            std::printf("%s denied\n", o.name.c_str());
        else
            std::printf("%s error %lu\n", o.name.c_str(), e);
        if (h)
            CloseHandle(h);
    }
    return 0;
}

/* Which of objs an outsider (a process of another account: token) opens;
 * "opened"/"denied" per object, in order. */
std::vector<std::string> outsider_opens(HANDLE token, const std::vector<kobj> &objs)
{
    std::vector<std::string> args;
    for (const kobj &o : objs)
        args.push_back(std::string(1, o.kind) + ":" + o.name);
    kivtest::child c = kivtest::start_child_as(token, "kobj_open", args);
    EXPECT_TRUE(c.started()) << "CreateProcessAsUser failed, error " << GetLastError();
    kivtest::child_result r = c.wait(60000);
    EXPECT_FALSE(r.timed_out) << "kobj_open hung and was killed:\n" << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    std::vector<std::string> got;
    for (const kobj &o : objs) {
        size_t at = r.output.find(o.name + " ");
        size_t end = at == std::string::npos ? at : r.output.find('\n', at);
        got.push_back(at == std::string::npos ? "(no line)\n" + r.output
                                              : r.output.substr(at + o.name.size() + 1, end - at - o.name.size() - 1));
    }
    return got;
}

/* A process of another account, in no group of the maker's, cannot open
 * any kernel object of a 0600 or a 0660 object, and opens every one once
 * IPC_SET gives the other bits read and write. The other account is this
 * one with its user, primary group and Administrators for denying only;
 * where the system still counts such a process as this user (Wine honours
 * the groups' mark only), a probe that only this user may open shows it and
 * the test is skipped: there every process is the maker's account. */
TEST_F(FullPerms, AnotherAccountOpensTheKernelObjectsOnlyAsTheModeSays)
{
    HANDLE token = kivtest::outsider_token(true);
    ASSERT_NE(token, nullptr) << "CreateRestrictedToken failed, error " << GetLastError();
    std::string user, group;
    token_sids(&user, &group);
    PSECURITY_DESCRIPTOR psd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(("D:(A;;GA;;;" + user + ")").c_str(),
                                                                     SDDL_REVISION_1, &psd, nullptr));
    SECURITY_ATTRIBUTES sa = {sizeof sa, psd, FALSE};
    kobj probe = {"Global\\kivtest-probe-" + std::to_string(GetCurrentProcessId()), 'h'};
    HANDLE ph = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, probe.name.c_str());
    LocalFree(psd);
    ASSERT_NE(ph, nullptr) << GetLastError();
    std::string seen = outsider_opens(token, {probe})[0];
    CloseHandle(ph);
    if (seen == "opened") {
        CloseHandle(token);
        GTEST_SKIP() << "a process with this user for denying only still counts as this user here";
    }
    ASSERT_EQ(seen, "denied") << "the probe";
    int n = 0;
    for (char f : kFamilies) {
        SCOPED_TRACE(std::string(1, f));
        int closed = make(f, key_of(0x7c0 + n++), 0600), group = make(f, key_of(0x7c0 + n++), 0660);
        ASSERT_GE(closed, 0) << errno;
        ASSERT_GE(group, 0) << errno;
        std::vector<kobj> objs = kernel_objects(f, closed), gobjs = kernel_objects(f, group);
        for (const std::string &got : outsider_opens(token, objs))
            EXPECT_EQ(got, "denied") << "mode 0600";
        for (const std::string &got : outsider_opens(token, gobjs))
            EXPECT_EQ(got, "denied") << "mode 0660";
        struct ipc_perm p;
        ASSERT_TRUE(stat_perm(f, closed, &p));
        ASSERT_EQ(set_perm(f, closed, p.uid, p.gid, 0606), 0);
        for (const std::string &got : outsider_opens(token, objs))
            EXPECT_EQ(got, "opened") << "mode 0606 after IPC_SET";
        EXPECT_EQ(remove_obj(f, closed), 0) << errno;
        EXPECT_EQ(remove_obj(f, group), 0) << errno;
    }
    CloseHandle(token);
}

/* The default mode's objects keep the list every account shares. */
TEST_F(DefaultPerms, KernelObjectsKeepTheSharedList)
{
    int n = 0;
    for (char f : kFamilies) {
        SCOPED_TRACE(std::string(1, f));
        int id = make(f, key_of(0x7f0 + n++), 0600);
        ASSERT_GE(id, 0) << errno;
        for (const kobj &o : kernel_objects(f, id))
            EXPECT_EQ(list_of(o), "S-1-5-11 0x13ffff; S-1-5-18 0x13ffff; S-1-5-32-544 0x13ffff") << o.name;
        EXPECT_EQ(remove_obj(f, id), 0) << errno;
    }
}

} // namespace
