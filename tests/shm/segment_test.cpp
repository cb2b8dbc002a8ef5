/*
 * shmget, shmctl, shmat and shmdt in the test process: keys and sizes, the
 * status record, removal, several attachments of one segment, the shmseg
 * limit, addresses, the trace lines, and every failure exit that a Win32
 * call or a lock can take.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <ctime>

#include "lock/internal.h"
#include "shmtest.h"

namespace {

using namespace ipctest;
using shmtest::attach;
using shmtest::attached_here;
using shmtest::detach;
using shmtest::mkseg;
using shmtest::nattch;
using shmtest::rmseg;
using shmtest::stat;

// Keeps two lists, segment ids in made and attached addresses in views, so that a test may stop at
// any ASSERT and still leave nothing attached or installed. Tests wrap their calls in track() and
// keep(); whatever is still listed at the end is released by TearDown, which ignores the results,
// so an entry that is null, -1 or already gone does no harm.
class Shm : public ::testing::Test {
protected:
    void TearDown() override
    {
        // A failure still armed by fail_nth would otherwise hit the cleanup calls below, and those
        // calls also need the server state switched on again.
        reset();
        kiv_emu_libsvrset(1);
        // Views go before ids, because a segment removed while attached keeps its memory and
        // header until the last attachment is gone.
        for (void *p : views)
            detach(p);
        for (int id : made)
            rmseg(id);
    }
    int track(int id)
    {
        made.push_back(id);
        return id;
    }
    // Takes a null result too and hands it back unchanged, so the attach can be wrapped first and
    // checked afterwards.
    char *keep(char *p)
    {
        views.push_back(p);
        return p;
    }
    // Call this after a test has detached p itself, or TearDown detaches the same address a second
    // time. It drops every entry equal to p.
    void forget(char *p) { views.erase(std::remove(views.begin(), views.end(), p), views.end()); }
    std::vector<int> made;
    std::vector<char *> views;
};

// Builds a key that differs between test processes: process id 0x1234 and n 5 give 0x52000000 |
// 0x123400 | 5 = 0x52123405. n must stay below 256, or it runs into the process id bits. The top
// byte 0x52 keeps the key positive as an int.
int key(int n) { return (int)(0x52000000u | (GetCurrentProcessId() & 0xffff) << 8 | (unsigned)n); }

TEST_F(Shm, NewSegmentAndItsStatusRecord)
{
    // 55 is only a marker: if a successful call wrote to err, even a zero, the checks below would
    // notice.
    int err = 55;
    int id = track(kiv_emu_shmget(&err, key(1), 5000, KIV_IPC_CREAT | 0666));
    ASSERT_GT(id, 0) << "err " << err;
    EXPECT_EQ(err, 55) << "shmget leaves *err alone on success";
    // The buffer is larger than the record and filled with 0xcc, so that bytes 80 to 95 show
    // whether IPC_STAT writes beyond the 80 bytes it should fill.
    unsigned char buf[96];
    std::memset(buf, 0xcc, sizeof buf);
    ASSERT_EQ(kiv_emu_shmctl(&err, id, KIV_IPC_STAT, reinterpret_cast<kiv_shmid_ds *>(buf)), 0);
    EXPECT_EQ(err, 55);
    kiv_shmid_ds ds;
    std::memcpy(&ds, buf, sizeof ds);
    EXPECT_EQ(ds.shm_key, key(1));
    EXPECT_EQ(ds.shm_segsz, 5000);
    EXPECT_EQ(ds.shm_cpid, (int)GetCurrentProcessId());
    // Nothing has attached or detached yet, so the last process id, the attachment count and the
    // attach time are all still zero.
    EXPECT_EQ(ds.shm_lpid, 0);
    EXPECT_EQ(ds.shm_nattch, 0);
    EXPECT_EQ(ds.shm_atime, 0);
    for (size_t i = 80; i < sizeof buf; i++)
        EXPECT_EQ(buf[i], 0xcc) << "byte " << i << " lies past the record";
    EXPECT_TRUE(mapping_exists(1, 0, (uint32_t)id)) << "the server holds the header";
    EXPECT_TRUE(mapping_exists(1, 1, (uint32_t)id)) << "and the data";
}

TEST_F(Shm, KeysFindCreateOrRefuse)
{
    int err = 0;
    int id = track(kiv_emu_shmget(&err, key(2), 100, KIV_IPC_CREAT | KIV_IPC_EXCL));
    ASSERT_GT(id, 0);
    // Every row asks for the key made above with 100 bytes. An rc of id means the segment was
    // found, even with a size of 1048576 or 0; only IPC_EXCL turns the find into a refusal.
    struct row {
        const char *what;
        int size, flags, rc, err;
    } rows[] = {
        {"IPC_CREAT finds it whatever size says", 1 << 20, KIV_IPC_CREAT, id, 0},
        {"no flags", 0, 0, id, 0},
        {"IPC_CREAT with IPC_EXCL", 100, KIV_IPC_CREAT | KIV_IPC_EXCL, -1, KIV_EEXIST},
    };
    for (auto &r : rows) {
        // Success leaves err untouched, so it has to be cleared for each row; otherwise a value
        // from the row before could be taken for this one's.
        err = 0;
        EXPECT_EQ(kiv_emu_shmget(&err, key(2), r.size, r.flags), r.rc) << r.what;
        EXPECT_EQ(err, r.err) << r.what;
    }
    // key(3) was never created, and without IPC_CREAT a missing key is an error.
    EXPECT_EQ(kiv_emu_shmget(&err, key(3), 100, 0), -1);
    EXPECT_EQ(err, KIV_ENOENT);
    kiv_shmid_ds ds;
    ASSERT_TRUE(stat(id, &ds));
    EXPECT_EQ(ds.shm_segsz, 100) << "an existing segment keeps its size";
}

TEST_F(Shm, SizesTheSystemRefusesFailWithTheMessageAndFreeTheKey)
{
    for (int size : {0}) {
        SCOPED_TRACE("size " + std::to_string(size));
        kivtest::report_capture cap;
        size_t mark = trace_count();
        int err = 0;
        EXPECT_EQ(kiv_emu_shmget(&err, key(4), size, KIV_IPC_CREAT), -1);
        EXPECT_EQ(err, KIV_EINVAL);
        // Exit 313 is the one the "data mapping" row of the creation failures takes, so with size
        // 0 the header has already been made when the data mapping is refused.
        EXPECT_EQ(starting(trace_since(mark), "shmget      reply").at(0), reply("shmget", -1, 22, 313));
        auto w = reported(cap, 9910);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0][1], "CreateFileMapping");
        EXPECT_EQ(w[0][3], "307");
        // Asking without IPC_CREAT can only find, never create, so ENOENT proves that the failed
        // call left no segment under the key.
        EXPECT_EQ(kiv_emu_shmget(&err, key(4), 10, 0), -1) << "the key is free again";
        EXPECT_EQ(err, KIV_ENOENT);
    }
}

TEST_F(Shm, TraceLinesOfEveryCall)
{
    int err = 0;
    size_t mark = trace_count();
    int id = track(kiv_emu_shmget(&err, key(5), 64, KIV_IPC_CREAT));
    void *p = kiv_emu_shmat(&err, id, nullptr, 0x1000);
    kiv_shmid_ds ds;
    kiv_emu_shmctl(&err, id, KIV_IPC_STAT, &ds);
    kiv_emu_shmdt(&err, p);
    // The second detach of the same address is meant to fail; it supplies the error reply at the
    // end of the list.
    kiv_emu_shmdt(&err, p);
    // The trace prints the address of err, not its value, so the expected lines need the same
    // pointer.
    const void *e = &err;
    std::vector<std::string> want = {
        fmt("shmget      request  err-adr:%p keyid:%02d size:%02d flag:%08x", e, key(5), 64, 0x200),
        reply("shmget", id, 0, 370),
        fmt("shmat       request  err-adr:%p id:%02d adr:%p flag:%08x", e, id, nullptr, 0x1000),
        fmt("shmat       reply   adr:%p details:%05d", p, 717),
        fmt("shmctl      request  err-adr:%p id:%02d cmd:%02d buf:%p", e, id, 12, (void *)&ds),
        reply("shmctl", 0, 0, 556),
        fmt("shmdt       request  err-adr:%p adr:%p", e, p),
        reply("shmdt", 0, 0, 815),
        fmt("shmdt       request  err-adr:%p adr:%p", e, p),
        reply("shmdt", -1, 22, 766),
    };
    // The whole list is compared, so an extra line, a missing one or a changed order fails as well
    // as a wrong text.
    EXPECT_EQ(trace_since(mark), want);
}

TEST_F(Shm, CommandsOtherThanStatAndRmidAreRefused)
{
    int id = track(mkseg(64));
    kiv_shmid_ds ds;
    // Unknown commands on a valid id leave through 548, and IPC_STAT without a buffer gives
    // EFAULT. An id that does not exist fails at 424 whatever the command, so IPC_RMID with a null
    // buffer gets EINVAL there and not EFAULT.
    struct row {
        int id, cmd;
        kiv_shmid_ds *buf;
        int err, details;
    } rows[] = {
        {id, KIV_IPC_SET, &ds, KIV_EINVAL, 548},       {id, 99, &ds, KIV_EINVAL, 548},
        {id, KIV_IPC_STAT, nullptr, KIV_EFAULT, 476},  {0x7ffffff0, KIV_IPC_STAT, &ds, KIV_EINVAL, 424},
        {0x7ffffff0, KIV_IPC_RMID, nullptr, KIV_EINVAL, 424},
    };
    for (auto &r : rows) {
        SCOPED_TRACE("cmd " + std::to_string(r.cmd));
        size_t mark = trace_count();
        int err = 0;
        EXPECT_EQ(kiv_emu_shmctl(&err, r.id, r.cmd, r.buf), -1);
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(trace_since(mark).at(1), reply("shmctl", -1, r.err, r.details));
    }
}

TEST_F(Shm, RemovalWithoutAttachmentsLetsEverythingGo)
{
    int err = 0;
    // Not tracked, since the test removes the segment itself.
    int id = kiv_emu_shmget(&err, key(6), 64, KIV_IPC_CREAT);
    ASSERT_GT(id, 0);
    EXPECT_EQ(rmseg(id), 0);
    // With no attachment, both mappings must be gone as soon as the removal returns, so there is
    // no waiting here.
    EXPECT_FALSE(mapping_exists(1, 0, (uint32_t)id));
    EXPECT_FALSE(mapping_exists(1, 1, (uint32_t)id));
    kiv_shmid_ds ds;
    EXPECT_FALSE(stat(id, &ds, &err));
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(kiv_emu_shmget(&err, key(6), 64, 0), -1);
    EXPECT_EQ(err, KIV_ENOENT);
    size_t mark = trace_count();
    EXPECT_EQ(attach(id, nullptr, 0, &err), nullptr);
    EXPECT_EQ(err, KIV_EINVAL);
    // 602 is the exit for a header that cannot be opened. A removed segment that is still attached
    // has its header and is refused at a later exit.
    EXPECT_EQ(trace_since(mark).at(1), reply("shmat", -1, 22, 602));
}

TEST_F(Shm, OneSegmentAttachedTwiceIsTwoAttachments)
{
    int id = track(mkseg(4096));
    // Taken before the attaches, so that together with the time read after them it brackets
    // shm_atime; both limits are inclusive because the clock counts whole seconds.
    time_t before = time(nullptr);
    char *a = keep(attach(id)), *b = keep(attach(id));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    kiv_shmid_ds ds;
    ASSERT_TRUE(stat(id, &ds));
    EXPECT_EQ(ds.shm_nattch, 2);
    EXPECT_EQ(ds.shm_lpid, (int)GetCurrentProcessId());
    EXPECT_GE(ds.shm_atime, (int64_t)before);
    EXPECT_LE(ds.shm_atime, (int64_t)time(nullptr));
    std::strcpy(a + 4000, "through a");
    EXPECT_STREQ(b + 4000, "through a") << "both views show the same memory";
    EXPECT_EQ(detach(a), 0);
    forget(a);
    EXPECT_EQ(nattch(id), 1);
    EXPECT_STREQ(b + 4000, "through a") << "the other attachment stays";
    EXPECT_EQ(detach(b), 0);
    forget(b);
    EXPECT_EQ(nattch(id), 0);
    EXPECT_TRUE(shmtest::unmapped(a) && shmtest::unmapped(b));
}

TEST_F(Shm, TheShmsegPlusFirstAttachFailsWithEmfile)
{
    kivtest::report_capture cap;
    int id = track(mkseg(64));
    // Attachments the process already holds take up entries as well, so only the rest up to
    // kShmseg is filled.
    int base = attached_here();
    std::vector<char *> got;
    for (int i = base; i < kShmseg; i++)
        got.push_back(keep(attach(id)));
    // Checked only after the loop, when every result is already in views and will be cleaned up.
    for (char *p : got)
        ASSERT_NE(p, nullptr);
    int err = 0;
    size_t mark = trace_count();
    EXPECT_EQ(attach(id, nullptr, 0, &err), nullptr);
    EXPECT_EQ(err, KIV_EMFILE);
    EXPECT_EQ(trace_since(mark).at(1), reply("shmat", -1, 24, 662));
    auto limits = reported(cap, 9912);
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0][0], "shmseg");
    // Compared with got.size() and not kShmseg, because the attachments counted in base are not
    // part of this segment's count.
    EXPECT_EQ(nattch(id), (int)got.size()) << "the refused attach is not counted";
    ASSERT_EQ(detach(got[0]), 0);
    forget(got[0]);
    EXPECT_NE(keep(attach(id)), nullptr) << "a detach frees the entry again";
}

TEST_F(Shm, ReadOnlyRequestStillGivesAWritableMapping)
{
    int id = track(mkseg(64));
    // Octal 010000 is 0x1000, the same flag value that the trace test passes to shmat.
    const int shm_rdonly = 010000;
    char *p = keep(attach(id, nullptr, shm_rdonly));
    ASSERT_NE(p, nullptr);
    MEMORY_BASIC_INFORMATION mbi;
    ASSERT_EQ(VirtualQuery(p, &mbi, sizeof mbi), sizeof mbi);
    EXPECT_EQ(mbi.Protect, (DWORD)PAGE_READWRITE);
    p[10] = 'w';
    EXPECT_EQ(p[10], 'w');
}

TEST_F(Shm, DetachNeedsTheExactAddressOfAnAttachment)
{
    int id = track(mkseg(8192));
    char *p = keep(attach(id));
    ASSERT_NE(p, nullptr);
    int local = 0;
    // One byte and one page into the 8192-byte view, a null pointer, and an address that shmat
    // never returned: being inside an attachment is not enough.
    for (const void *bad : {(const void *)(p + 1), (const void *)(p + 4096), (const void *)nullptr,
                            (const void *)&local}) {
        int err = 0;
        size_t mark = trace_count();
        EXPECT_EQ(detach(bad, &err), -1) << bad;
        EXPECT_EQ(err, KIV_EINVAL);
        EXPECT_EQ(trace_since(mark).at(1), reply("shmdt", -1, 22, 766));
    }
    EXPECT_EQ(nattch(id), 1) << "nothing was detached";
    // Would fault if one of the refused calls had unmapped the view.
    p[5] = 1; /* still mapped */
}

TEST_F(Shm, AttachAtAGivenAddressUsesItUnchanged)
{
    int id = track(mkseg(65536));
    /* Find a free stretch and aim at its middle: the header that shmat maps
     * for the moment of the call takes the first free place it finds. */
    char *hole = static_cast<char *>(VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(hole, nullptr);
    VirtualFree(hole, 0, MEM_RELEASE);
    // The offset of 524288 is eight times 65536, so place keeps the 64 KB alignment that
    // VirtualAlloc gave the reservation.
    char *place = hole + (1 << 19);
    char *p = keep(attach(id, place));
    EXPECT_EQ(p, place);
    int used = attached_here(), err = 0;
    size_t mark = trace_count();
    // 262145 bytes past place is clear of the 65536-byte view and still inside the 1 MB stretch,
    // so only the odd byte can make the mapping fail.
    EXPECT_EQ(attach(id, place + 65536 * 4 + 1, 0, &err), nullptr)
        << "an address that is not on an allocation boundary is not rounded";
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(trace_since(mark).at(1), reply("shmat", -1, 22, 692));
    // The entry taken for the failed attach has to be given back, and the count in the header must
    // not include it.
    EXPECT_EQ(attached_here(), used);
    EXPECT_EQ(nattch(id), 1);
}

TEST_F(Shm, NoServerRefusesEveryCall)
{
    kivtest::report_capture cap;
    int id = track(mkseg(64));
    char *p = keep(attach(id));
    // The segment and its attachment must exist before this point, since every call is refused
    // while the scope lasts.
    detached_scope off;
    kiv_shmid_ds ds;
    struct row {
        const char *name;
        int details;
        // Wraps each call in one signature; shmat returns a pointer, so its KIV_SHM_FAILED is
        // turned into -1.
        std::function<int(int *)> call;
    } rows[] = {
        {"shmget", 218, [](int *e) { return kiv_emu_shmget(e, 0, 64, KIV_IPC_CREAT); }},
        {"shmctl", 407, [&](int *e) { return kiv_emu_shmctl(e, id, KIV_IPC_STAT, &ds); }},
        {"shmat", 593, [&](int *e) { return kiv_emu_shmat(e, id, nullptr, 0) == KIV_SHM_FAILED ? -1 : 0; }},
        {"shmdt", 750, [&](int *e) { return kiv_emu_shmdt(e, p); }},
    };
    for (auto &r : rows) {
        // Cleared for each row, so that exactly one 9903 report belongs to the call under test.
        cap.clear();
        size_t mark = trace_count();
        int err = 0;
        EXPECT_EQ(r.call(&err), -1) << r.name;
        EXPECT_EQ(err, KIV_EINVAL) << r.name;
        auto lines = trace_since(mark);
        ASSERT_EQ(lines.size(), 2u) << r.name;
        EXPECT_EQ(lines[1], reply(r.name, -1, 22, r.details));
        EXPECT_EQ(cap.of(9903).size(), 1u) << r.name;
    }
}

TEST_F(Shm, CreationFailuresUndoWhatWasMadeAndFreeTheKey)
{
    // n picks which use of the Win32 call fails within one shmget: the first CreateFileMappingA
    // makes the header, the second the data. details is the number in the trace reply and location
    // the one in the 9910 report. A null w32 means that the report is not checked.
    struct row {
        const char *what;
        call which;
        int n, details;
        const char *w32;
        const char *location;
    } rows[] = {
        {"header mapping", call::CreateFileMappingA, 1, 275, "CreateFileMapping", "271"},
        {"header view", call::MapViewOfFile, 1, 287, "MapViewOfFile", "282"},
        {"data mapping", call::CreateFileMappingA, 2, 313, "CreateFileMapping", "307"},
        {"register request", call::CreateEventA, 1, 343, nullptr, nullptr},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        kivtest::report_capture cap;
        size_t mark = trace_count();
        fail_nth(r.which, r.n);
        int err = 0;
        int rc = kiv_emu_shmget(&err, key(7), 256, KIV_IPC_CREAT);
        // Confirms that the armed failure was really reached, so the -1 cannot come from some
        // other cause.
        EXPECT_TRUE(failed());
        // Must come before the next shmget, which has to run with working Win32 calls to show that
        // the key is free.
        reset();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, KIV_EINVAL);
        EXPECT_EQ(starting(trace_since(mark), "shmget      reply").at(0), reply("shmget", -1, 22, r.details));
        auto w = reported(cap, 9910);
        if (r.w32) {
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0][0], std::to_string(GetCurrentProcessId()));
            EXPECT_EQ(w[0][1], r.w32);
            EXPECT_EQ(w[0][2], std::to_string(ERROR_NOT_ENOUGH_MEMORY));
            EXPECT_EQ(w[0][3], r.location);
        }
        EXPECT_EQ(kiv_emu_shmget(&err, key(7), 256, 0), -1) << "the key is free again";
        EXPECT_EQ(err, KIV_ENOENT);
    }
    // After four failed attempts the same key can still be created, here with a null err pointer.
    int id = track(kiv_emu_shmget(nullptr, key(7), 256, KIV_IPC_CREAT));
    EXPECT_GT(id, 0);
}

TEST_F(Shm, CallFailuresHaveTheirOwnExitsAndKeepTheAttachment)
{
    int id = track(mkseg(256));
    char *p = keep(attach(id));
    ASSERT_NE(p, nullptr);
    kiv_shmid_ds ds;
    // Each row fails the nth use of one Win32 call and expects the exit belonging to that step.
    // For shmat, the first OpenFileMappingA opens the header (602) and the second comes later, at
    // 675. The IPC_RMID row fails at its second wait and must leave the segment in place, because
    // the rows after it still use it.
    struct row {
        const char *name;
        call which;
        int n, details;
        std::function<int(int *)> fn;
    } rows[] = {
        {"shmctl", call::WaitForSingleObject, 1, 414, [&](int *e) { return kiv_emu_shmctl(e, id, KIV_IPC_STAT, &ds); }},
        {"shmctl", call::OpenFileMappingA, 1, 424, [&](int *e) { return kiv_emu_shmctl(e, id, KIV_IPC_STAT, &ds); }},
        {"shmctl", call::MapViewOfFile, 1, 434, [&](int *e) { return kiv_emu_shmctl(e, id, KIV_IPC_STAT, &ds); }},
        {"shmctl", call::WaitForSingleObject, 2, 444, [&](int *e) { return kiv_emu_shmctl(e, id, KIV_IPC_RMID, &ds); }},
        {"shmat", call::OpenFileMappingA, 1, 602, [&](int *e) { return kiv_emu_shmat(e, id, nullptr, 0) == KIV_SHM_FAILED ? -1 : 0; }},
        {"shmat", call::MapViewOfFile, 1, 611, [&](int *e) { return kiv_emu_shmat(e, id, nullptr, 0) == KIV_SHM_FAILED ? -1 : 0; }},
        {"shmat", call::WaitForSingleObject, 1, 623, [&](int *e) { return kiv_emu_shmat(e, id, nullptr, 0) == KIV_SHM_FAILED ? -1 : 0; }},
        {"shmat", call::OpenFileMappingA, 2, 675, [&](int *e) { return kiv_emu_shmat(e, id, nullptr, 0) == KIV_SHM_FAILED ? -1 : 0; }},
        {"shmat", call::MapViewOfFileEx, 1, 692, [&](int *e) { return kiv_emu_shmat(e, id, nullptr, 0) == KIV_SHM_FAILED ? -1 : 0; }},
        {"shmdt", call::OpenFileMappingA, 1, 776, [&](int *e) { return kiv_emu_shmdt(e, p); }},
        {"shmdt", call::MapViewOfFile, 1, 784, [&](int *e) { return kiv_emu_shmdt(e, p); }},
        {"shmdt", call::WaitForSingleObject, 1, 794, [&](int *e) { return kiv_emu_shmdt(e, p); }},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.details));
        int used = attached_here();
        size_t mark = trace_count();
        fail_nth(r.which, r.n);
        int err = 0;
        EXPECT_EQ(r.fn(&err), -1);
        EXPECT_TRUE(failed());
        reset();
        EXPECT_EQ(err, KIV_EINVAL);
        // The name is padded to 12 columns as in the trace, so "shmctl" is followed by six spaces
        // before "reply". Filtering this way leaves out the request line.
        auto replies = starting(trace_since(mark), fmt("%-12sreply", r.name));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], reply(r.name, -1, 22, r.details));
        EXPECT_EQ(attached_here(), used) << "no attachment was made or lost";
        // The one attachment counted is p from the start of the test; a failed shmat must not
        // raise the number and a failed shmdt must not lower it.
        EXPECT_EQ(nattch(id), 1) << "every lock was let go and nothing counted";
    }
    p[0] = 'x'; /* the attachment is still there */
    EXPECT_EQ(detach(p), 0);
    forget(p);
}

TEST_F(Shm, CallsInALoopDoNotFillTheMutexTable)
{
    int id = track(mkseg(256));
    // Read after the segment is made, so that only entries the loop adds are measured.
    uint32_t before = kiv_lock_mtxtbl->inuse;
    // 384 rounds of attach, stat and detach: if even one entry stayed behind per round, the count
    // would rise far beyond the two allowed below.
    for (int i = 0; i < 3 * 128; i++) {
        char *p = attach(id);
        ASSERT_NE(p, nullptr) << "round " << i;
        kiv_shmid_ds ds;
        ASSERT_TRUE(stat(id, &ds)) << "round " << i;
        ASSERT_EQ(detach(p), 0) << "round " << i;
    }
    EXPECT_LE(kiv_lock_mtxtbl->inuse, before + 2) << "each call's header lock is forgotten with the header";
}

} // namespace
