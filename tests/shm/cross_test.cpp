/*
 * Shared-memory segments across real processes: each side sees the other's
 * writes, shm_nattch counts the attachments of every process, removal while
 * attached keeps the memory and the header until the last attachment goes,
 * and library end unmaps whatever a process left attached.
 */
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>

#include "shmtest.h"

namespace {

using namespace ipctest;
using shmtest::attach;
using shmtest::detach;
using shmtest::mkseg;
using shmtest::nattch;
using shmtest::raw_nattch;
using shmtest::rmseg;
using shmtest::stat;

std::string str(long v) { return std::to_string(v); }

/* ---- children ----------------------------------------------------------- */

/* argv: parent, segment id. Reads the parent's text, answers at 100. */
KIV_CHILD(pong)
{
    DWORD parent = parent_of(argv);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    char *p = attach(atoi(argv[1]));
    CHILD_CHECK(p != nullptr);
    CHILD_CHECK(std::strcmp(p, "ping from the parent") == 0);
    for (int i = 0; i < 4096; i++)
        CHILD_CHECK_EQ((unsigned char)p[1000 + i], (unsigned char)(i * 7));
    std::strcpy(p + 100, "pong from the child");
    set_board(parent, "pong-" + std::string(argv[1]));
    CHILD_CHECK(wait_board(parent, "pong-seen-" + std::string(argv[1])));
    CHILD_CHECK(std::strcmp(p + 200, "seen") == 0);
    CHILD_CHECK_EQ(detach(p), 0);
    kiv_emu_libterm();
    return 0;
}

/* argv: parent, segment id. Attaches twice, detaches one, waits, then
 * leaves the other to library end. */
KIV_CHILD(counter)
{
    DWORD parent = parent_of(argv), self = GetCurrentProcessId();
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int id = atoi(argv[1]);
    char *a = attach(id), *b = attach(id);
    CHILD_CHECK(a && b);
    kiv_shmid_ds ds;
    CHILD_CHECK(stat(id, &ds));
    CHILD_CHECK_EQ(ds.shm_nattch, 3);
    CHILD_CHECK_EQ(ds.shm_lpid, self);
    CHILD_CHECK_EQ(detach(a), 0);
    CHILD_CHECK_EQ(nattch(id), 2);
    set_board(parent, "counted-" + std::string(argv[1]));
    CHILD_CHECK(wait_board(parent, "count-end-" + std::string(argv[1])));
    kiv_emu_libterm();
    CHILD_CHECK(shmtest::unmapped(b));
    return 0;
}

/* argv: parent, segment id, "detach" or "end". Attaches and writes; after
 * the parent removed the segment, uses the memory, then detaches or leaves
 * it to library end. */
KIV_CHILD(keeper)
{
    DWORD parent = parent_of(argv);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int id = atoi(argv[1]);
    bool by_detach = std::strcmp(argv[2], "detach") == 0;
    char *p = attach(id);
    CHILD_CHECK(p != nullptr);
    std::strcpy(p, "before removal");
    set_board(parent, "kept-" + std::string(argv[1]));
    CHILD_CHECK(wait_board(parent, "removed-" + std::string(argv[1])));
    CHILD_CHECK(std::strcmp(p, "before removal") == 0);
    std::strcpy(p, "after removal");
    int err = 0;
    CHILD_CHECK(attach(id, nullptr, 0, &err) == nullptr);
    CHILD_CHECK_EQ(err, KIV_EINVAL);
    CHILD_CHECK(wait_board(parent, "checked-" + std::string(argv[1])));
    if (by_detach) {
        CHILD_CHECK_EQ(detach(p), 0);
        CHILD_CHECK(shmtest::unmapped(p));
    } else {
        kiv_emu_libterm();
        CHILD_CHECK(shmtest::unmapped(p));
        /* Library end leaves shm_nattch of a removed segment alone. */
        CHILD_CHECK_EQ(raw_nattch(id), 1);
    }
    return 0;
}

/* argv: parent, segment ids. Attaches each (the first twice), then ends the
 * library and checks that nothing is left mapped. */
KIV_CHILD(leaver)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    std::vector<char *> views;
    for (int i = 1; i < argc; i++) {
        char *p = attach(atoi(argv[i]));
        CHILD_CHECK(p != nullptr);
        views.push_back(p);
    }
    char *again = attach(atoi(argv[1]));
    CHILD_CHECK(again != nullptr);
    views.push_back(again);
    CHILD_CHECK_EQ(shmtest::attached_here(), argc);
    kiv_emu_libterm();
    for (char *p : views)
        CHILD_CHECK(shmtest::unmapped(p));
    return 0;
}

/* argv: parent, key. The register request goes out but its reply cannot be
 * received: the segment is not made, and its key is free again. */
KIV_CHILD(shmget_noreply)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int k = atoi(argv[1]), err = 0;
    /* The send's waiter entry is the first event, the receive's the second. */
    fail_nth(call::CreateEventA, 2);
    CHILD_CHECK_EQ(kiv_emu_shmget(&err, k, 64, KIV_IPC_CREAT), -1);
    CHILD_CHECK(failed());
    reset();
    CHILD_CHECK_EQ(err, KIV_EINVAL);
    CHILD_CHECK(starting(trace_lines(GetCurrentProcessId()), "shmget      reply").back() == reply("shmget", -1, 22, 355));
    CHILD_CHECK_EQ(kiv_emu_shmget(&err, k, 64, 0), -1);
    CHILD_CHECK_EQ(err, KIV_ENOENT);
    /* The server waits to hand its reply over until this process has ended. */
    return 0;
}

/* The attach table's allocation at library start fails once. */
KIV_CHILD(shminit_fails)
{
    kivtest::report_capture cap;
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    kiv_emu_shmterm();
    CHILD_CHECK(kiv_shm_attab() == nullptr);
    fail_nth(call::HeapAlloc, 1);
    CHILD_CHECK_EQ(kiv_emu_shminit(kiv_frame_proc->area, &kiv_frame_proc->start_stamp), -1);
    reset();
    CHILD_CHECK(kiv_shm_attab() == nullptr);
    auto r = reported(cap, 9916);
    CHILD_CHECK_EQ(r.size(), 1u);
    CHILD_CHECK(r[0][1] == "HeapAlloc");
    CHILD_CHECK(r[0][3] == "82");
    CHILD_CHECK_EQ(kiv_emu_shminit(kiv_frame_proc->area, &kiv_frame_proc->start_stamp), 0);
    CHILD_CHECK_EQ(kiv_shm_attab()->count, (uint32_t)kShmseg);
    int id = mkseg(64);
    char *p = attach(id);
    CHILD_CHECK(p != nullptr);
    CHILD_CHECK_EQ(detach(p), 0);
    CHILD_CHECK_EQ(rmseg(id), 0);
    kiv_emu_libterm();
    return 0;
}

/* ---- tests ---------------------------------------------------------------- */

TEST(ShmCross, TwoProcessesSeeEachOthersWrites)
{
    int id = mkseg(8192);
    char *p = attach(id);
    ASSERT_NE(p, nullptr);
    std::strcpy(p, "ping from the parent");
    for (int i = 0; i < 4096; i++)
        p[1000 + i] = (char)(i * 7);
    auto c = start("pong", {str(id)});
    ASSERT_TRUE(wait_board(GetCurrentProcessId(), "pong-" + str(id)));
    EXPECT_STREQ(p + 100, "pong from the child");
    std::strcpy(p + 200, "seen");
    set_board(GetCurrentProcessId(), "pong-seen-" + str(id));
    expect_ok(c);
    EXPECT_EQ(detach(p), 0);
    EXPECT_EQ(rmseg(id), 0);
}

TEST(ShmCross, NattchCountsTheAttachmentsOfEveryProcess)
{
    int id = mkseg(4096);
    char *p = attach(id);
    ASSERT_NE(p, nullptr);
    auto c = start("counter", {str(id)});
    ASSERT_TRUE(wait_board(GetCurrentProcessId(), "counted-" + str(id)));
    kiv_shmid_ds ds;
    ASSERT_TRUE(stat(id, &ds));
    EXPECT_EQ(ds.shm_nattch, 2);
    EXPECT_EQ(ds.shm_lpid, (int)c.pid()) << "the child's detach was the last";
    set_board(GetCurrentProcessId(), "count-end-" + str(id));
    expect_ok(c);
    ASSERT_TRUE(stat(id, &ds));
    EXPECT_EQ(ds.shm_nattch, 1) << "the child's library end detached what it left";
    EXPECT_EQ(detach(p), 0);
    EXPECT_EQ(nattch(id), 0);
    EXPECT_EQ(rmseg(id), 0);
}

/* The parent and a child are attached when the parent removes the segment. */
void removal_with_attachments(const char *how)
{
    int id = mkseg(4096);
    char *mine = attach(id);
    ASSERT_NE(mine, nullptr);
    auto c = start("keeper", {str(id), how});
    ASSERT_TRUE(wait_board(GetCurrentProcessId(), "kept-" + str(id)));
    EXPECT_EQ(rmseg(id), 0) << "removal does not wait for the attachments";
    int err = 0;
    kiv_shmid_ds ds;
    size_t mark = trace_count();
    EXPECT_FALSE(stat(id, &ds, &err));
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(rmseg(id), -1) << "a second removal";
    EXPECT_EQ(attach(id, nullptr, 0, &err), nullptr);
    EXPECT_EQ(err, KIV_EINVAL);
    auto since = trace_since(mark);
    EXPECT_EQ(starting(since, "shmctl      reply"),
              (std::vector<std::string>{reply("shmctl", -1, 22, 454), reply("shmctl", -1, 22, 454)}))
        << "the header is still there while the segment is attached";
    EXPECT_EQ(starting(since, "shmat       reply").at(0), reply("shmat", -1, 22, 633));
    EXPECT_EQ(raw_nattch(id), 2);
    set_board(GetCurrentProcessId(), "removed-" + str(id));

    /* The memory stays usable on both sides. */
    EXPECT_TRUE(eventually([&] { return std::strcmp(mine, "after removal") == 0; })) << mine;
    EXPECT_EQ(detach(mine), 0) << "detach still finds the header";
    EXPECT_EQ(raw_nattch(id), 1);
    set_board(GetCurrentProcessId(), "checked-" + str(id));
    expect_ok(c);
    /* Once no attachment is left, or its process has ended, the server lets
     * the header go. */
    EXPECT_TRUE(eventually([&] { return !mapping_exists(1, 0, (uint32_t)id); }, 15000));
    mark = trace_count();
    EXPECT_FALSE(stat(id, &ds, &err));
    EXPECT_EQ(trace_since(mark).at(1), reply("shmctl", -1, 22, 424));
}

TEST(ShmCross, RemovalWhileAttachedKeepsMemoryAndHeaderUntilTheLastDetach)
{
    removal_with_attachments("detach");
}

TEST(ShmCross, RemovalWhileAttachedEndsWithTheAttachedProcess)
{
    removal_with_attachments("end");
}

TEST(ShmCross, LibraryEndUnmapsEverythingLeftAttached)
{
    int a = mkseg(4096), b = mkseg(100000), c = mkseg(10);
    expect_child("leaver", {str(a), str(b), str(c)});
    EXPECT_EQ(nattch(a), 0);
    EXPECT_EQ(nattch(b), 0);
    EXPECT_EQ(nattch(c), 0);
    for (int id : {a, b, c})
        EXPECT_EQ(rmseg(id), 0);
}

TEST(ShmCross, AttachTableThatCannotBeAllocatedFailsLibraryStart)
{
    expect_child("shminit_fails");
}

TEST(ShmCross, RegisterReplyThatCannotBeReceivedFailsTheSegmentAndTheServerGoesOn)
{
    expect_child("shmget_noreply", {str(0x54000000 | (long)(GetCurrentProcessId() & 0xffff))});
    int id = mkseg(64); /* answered once the server has given up the lost reply */
    EXPECT_EQ(rmseg(id), 0);
}

} // namespace
