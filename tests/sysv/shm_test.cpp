/*
 * Full-mode shared memory: SHM_RDONLY attaches a view that faults on a
 * write, SHM_RND rounds the address down to SHMLBA, an attach at a given
 * free address lands there, and the time fields are kept.
 */
#include "sysvtest.h"

#include <cstring>

using namespace sysvtest;

namespace {

int mkseg(int size)
{
    int err = 0;
    int id = kiv_emu_shmget(&err, KIV_IPC_PRIVATE, size, KIV_IPC_CREAT | 0600);
    EXPECT_GE(id, 0) << "shmget err " << err;
    return id;
}

/* An address where 128 KB are free now: the upper half of a free 512 KB,
 * since the library's own short-lived views may take the lowest free
 * address meanwhile. */
char *free_address()
{
    void *p = VirtualAlloc(nullptr, 8 * KIV_SHMLBA, MEM_RESERVE, PAGE_NOACCESS);
    VirtualFree(p, 0, MEM_RELEASE);
    return p ? static_cast<char *>(p) + 4 * KIV_SHMLBA : nullptr;
}

/* argv: parent, segment id. Writes through a read-only attachment: the
 * process must end by the access violation, never reach the exit below. */
KIV_CHILD(rdonly_writer)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int err = 0;
    char *p = static_cast<char *>(kiv_emu_shmat(&err, atoi(argv[1]), nullptr, KIV_SHM_RDONLY));
    CHILD_CHECK(p != KIV_SHM_FAILED);
    CHILD_CHECK_EQ(p[0], 'w');
    *reinterpret_cast<volatile char *>(p) = 'x';
    std::printf("the write went through\n");
    return 0;
}

TEST(Shm, ReadOnlyAttachmentsFaultOnAWrite)
{
    int id = mkseg(4096);
    int err = 0;
    char *w = static_cast<char *>(kiv_emu_shmat(&err, id, nullptr, 0));
    ASSERT_NE(w, KIV_SHM_FAILED) << err;
    std::strcpy(w, "written");
    char *r = static_cast<char *>(kiv_emu_shmat(&err, id, nullptr, KIV_SHM_RDONLY));
    ASSERT_NE(r, KIV_SHM_FAILED) << err;
    EXPECT_STREQ(r, "written") << "the read-only view sees the segment";
    MEMORY_BASIC_INFORMATION mi = {};
    ASSERT_NE(VirtualQuery(r, &mi, sizeof mi), 0u);
    EXPECT_EQ(mi.Protect, (DWORD)PAGE_READONLY);
    ASSERT_NE(VirtualQuery(w, &mi, sizeof mi), 0u);
    EXPECT_EQ(mi.Protect, (DWORD)PAGE_READWRITE);

    kivtest::child c = start("rdonly_writer", {std::to_string(id)});
    kivtest::child_result res = c.wait(30000);
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.exit_code, (DWORD)EXCEPTION_ACCESS_VIOLATION) << res.output;
    EXPECT_STREQ(w, "written");
    EXPECT_EQ(kiv_emu_shmdt(&err, r), 0);
    EXPECT_EQ(kiv_emu_shmdt(&err, w), 0);
    EXPECT_EQ(kiv_emu_shmctl(&err, id, KIV_IPC_RMID, nullptr), 0);
}

TEST(Shm, GivenAddressesAndShmRnd)
{
    int id = mkseg(8192);
    int err = 0;
    char *at = free_address();
    ASSERT_NE(at, nullptr);
    void *p = kiv_emu_shmat(&err, id, at, 0);
    EXPECT_EQ(p, at) << "a free aligned address is used as given, err " << err;
    EXPECT_EQ(kiv_emu_shmdt(&err, p), 0);

    at = free_address();
    p = kiv_emu_shmat(&err, id, at + 0x1234, KIV_SHM_RND);
    EXPECT_EQ(p, at) << "rounded down to SHMLBA, err " << err;
    EXPECT_EQ(kiv_emu_shmdt(&err, p), 0);
    EXPECT_EQ(kiv_emu_shmctl(&err, id, KIV_IPC_RMID, nullptr), 0);
}

TEST(Shm, TimeFieldsAreKept)
{
    int64_t before = (int64_t)time(nullptr);
    int id = mkseg(4096);
    int err = 0;
    kiv_shmid_ds ds = {};
    ASSERT_EQ(kiv_emu_shmctl(&err, id, KIV_IPC_STAT, &ds), 0);
    EXPECT_GE(ds.shm_ctime, before);
    EXPECT_EQ(ds.shm_atime, 0);
    EXPECT_EQ(ds.shm_dtime, 0);
    void *p = kiv_emu_shmat(&err, id, nullptr, 0);
    ASSERT_NE(p, KIV_SHM_FAILED);
    ASSERT_EQ(kiv_emu_shmctl(&err, id, KIV_IPC_STAT, &ds), 0);
    EXPECT_GE(ds.shm_atime, before);
    EXPECT_EQ(ds.shm_lpid, (int32_t)GetCurrentProcessId());
    EXPECT_EQ(kiv_emu_shmdt(&err, p), 0);
    ASSERT_EQ(kiv_emu_shmctl(&err, id, KIV_IPC_STAT, &ds), 0);
    EXPECT_GE(ds.shm_dtime, before);
    EXPECT_EQ(kiv_emu_shmctl(&err, id, KIV_IPC_RMID, nullptr), 0);
}

} // namespace

namespace {

/* An existing key is found only by a call that fits the object: a set with
 * at least nsems members, a segment of at least size bytes. */
TEST(Get, AnExistingKeyFitsOnlyCallsThatFitIt)
{
    const int skey = 0x5e70001, mkey = 0x5e70002;
    int err = 0;
    int sid = kiv_emu_semget(&err, skey, 3, KIV_IPC_CREAT | 0600);
    ASSERT_GT(sid, 0) << err;
    int mid = kiv_emu_shmget(&err, mkey, 8192, KIV_IPC_CREAT | 0600);
    ASSERT_GE(mid, 0) << err;
    struct row {
        const char *what;
        bool sem;
        int size, err;
    } const rows[] = {
        {"semget, same count", true, 3, 0},   {"semget, fewer", true, 2, 0},
        {"semget, nsems 0", true, 0, 0},      {"semget, more", true, 4, KIV_EINVAL},
        {"shmget, same size", false, 8192, 0}, {"shmget, smaller", false, 100, 0},
        {"shmget, larger", false, 8193, KIV_EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        int e = 0;
        int id = r.sem ? kiv_emu_semget(&e, skey, r.size, 0) : kiv_emu_shmget(&e, mkey, r.size, 0);
        EXPECT_EQ(id, r.err ? -1 : (r.sem ? sid : mid));
        EXPECT_EQ(e, r.err);
    }
    EXPECT_EQ(kiv_emu_semctl(&err, sid, 0, KIV_IPC_RMID), 0);
    EXPECT_EQ(kiv_emu_shmctl(&err, mid, KIV_IPC_RMID, nullptr), 0);
}

} // namespace
