/*
 * msgget and msgctl against the real server: key lookups and their errnos,
 * the layout of a new queue, IPC_STAT, IPC_RMID and what it leaves behind,
 * refused commands, and the failures of creation, each of which frees the
 * identifier again.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "frame/frame.h"
#include "base/syscall.h"
#include "msg/internal.h"
#include "msgtest.h"

namespace {

using msgtest::last_details;
using msgtest::look;
using msgtest::trace_mark;

class MsgTable : public msgtest::Msg {
protected:
    // Four queues fill the table, which FullKeyTable relies on, and 12345 is an odd enough msgmnb
    // for StatRightAfterCreation to recognise in msg_qbytes. A change of msgmni also touches
    // KeyLookups, which has four queues alive at its end.
    msgtest::settings server_settings() override
    {
        auto s = msgtest::small_queue();
        s.push_back({"msgmni", 4});
        s.push_back({"msgmnb", 12345});
        return s;
    }
};

// One row of the lookup table: the call's arguments, the kind of result and the details code that
// its trace line must carry.
struct lookup_case {
    int key, flag;
    const char *expect; /* "new", "same" (as the queue the key was given first), "fail" */
    // err is compared for "fail" rows alone; a success must leave the caller's errno untouched, so
    // the 0 in those rows is a filler.
    int err, details;
};

// The rows run in order against one server and build on each other, so a row cannot be moved
// freely: K is unknown for the first three, made by the fourth, and found or refused after that.
TEST_F(MsgTable, KeyLookupsGiveTheTableResults)
{
    const int K = 0x4b1d, L = 0x5eed, CR = KIV_IPC_CREAT, EX = KIV_IPC_EXCL, AL = KIV_IPC_ALLOC;
    // Flags other than IPC_CREAT do not make K by themselves: EX alone and AL alone both end in
    // ENOENT. Together they do make a queue, as the first L row shows, and the L row after it then
    // fails with EEXIST because that queue exists.
    const lookup_case cases[] = {
        {K, 0, "fail", KIV_ENOENT, 186},
        {K, EX, "fail", KIV_ENOENT, 186},
        {K, AL, "fail", KIV_ENOENT, 186},
        {K, CR | 0666, "new", 0, 366},
        {K, 0, "same", 0, 179},
        {K, CR, "same", 0, 179},
        {K, EX, "same", 0, 179},
        {K, CR | EX, "fail", KIV_EEXIST, 191},
        {L, EX | AL, "new", 0, 366},
        {L, CR | EX, "fail", KIV_EEXIST, 191},
        {0, 0, "new", 0, 366},
    };
    // Key to the id it was given first; "same" rows compare with it, so a "new" row for the key
    // has to come earlier.
    std::map<int, int> first;
    std::set<int> ids;
    for (const auto &c : cases) {
        // -7 is no errno the calls give, so finding it again after a success proves that the call
        // did not write there.
        int err = -7;
        // Taken anew for each row, so that last_details reads the reply of this call and not that
        // of an earlier row.
        size_t mark = trace_mark();
        int id = kiv_emu_msgget(&err, c.key, c.flag);
        std::string what = "key " + std::to_string(c.key) + " flag " + std::to_string(c.flag);
        EXPECT_EQ(last_details(mark, "msgget"), c.details) << what;
        if (std::string(c.expect) == "fail") {
            EXPECT_EQ(id, -1) << what;
            EXPECT_EQ(err, c.err) << what;
            continue;
        }
        EXPECT_GT(id, 0) << what << ": errno " << err;
        EXPECT_EQ(err, -7) << what << ": errno changed on success";
        if (std::string(c.expect) == "new") {
            // insert().second is false when the id is already in the set, which catches two keys
            // sharing one queue.
            EXPECT_TRUE(ids.insert(id).second) << what << ": id " << id << " given twice";
            first[c.key] = id;
        } else {
            EXPECT_EQ(id, first[c.key]) << what;
        }
    }
    /* The private key makes a new queue every time. */
    int err = 0;
    // The fourth live queue after those of K, L and the first private key, and so the last that
    // msgmni 4 admits. One more creating row above would make this call fail for want of a table
    // entry.
    int p2 = kiv_emu_msgget(&err, 0, 0);
    EXPECT_GT(p2, 0);
    EXPECT_TRUE(ids.insert(p2).second) << "private key gave id " << p2 << " again";
    for (int id : ids)
        EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0) << "errno " << err;
}

// Compares whole trace lines, so a change in spacing, field width or number base of the format
// shows up here.
TEST_F(MsgTable, TraceLinesOfGetAndCtl)
{
    int err = 0;
    size_t mark = trace_mark();
    int id = kiv_emu_msgget(&err, 0x41, KIV_IPC_CREAT | 0644);
    ASSERT_GT(id, 0);
    EXPECT_EQ(kiv_emu_msgget(&err, 0x41, KIV_IPC_CREAT | KIV_IPC_EXCL), -1);
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0);
    // Three calls with a request and a reply line each make six; the ASSERT on the count guards
    // the indexing of lines[] below.
    auto lines = msgtest::trace_since(mark);
    ASSERT_EQ(lines.size(), 6u);
    char want[6][128];
    // The flag is traced in hex: 0644 octal is 0x1a4, and IPC_CREAT adds 0x200, which gives 0x3a4.
    // The key is traced in decimal, so 0x41 appears as 65. The err-adr field holds the address of
    // err, so the calls must share the one variable.
    std::snprintf(want[0], sizeof want[0], "msgget      request  err-adr:%p keyid:%02d flag:%08x", (void *)&err, 0x41,
                  0x3a4u);
    std::snprintf(want[1], sizeof want[1], "msgget      reply    rc:%02d errno:00 details:00366", id);
    // 0x600 is IPC_CREAT (0x200) with IPC_EXCL (0x400) and no permission bits.
    std::snprintf(want[2], sizeof want[2], "msgget      request  err-adr:%p keyid:%02d flag:%08x", (void *)&err, 0x41,
                  0x600u);
    std::snprintf(want[3], sizeof want[3], "msgget      reply    rc:-1 errno:17 details:00191");
    std::snprintf(want[4], sizeof want[4], "msgctl      request  err-adr:%p id:%08x cmd:10", (void *)&err, (unsigned)id);
    // The refused msgget before this one ended with errno 17, yet the reply to a success has to
    // show errno:00.
    std::snprintf(want[5], sizeof want[5], "msgctl      reply    rc:00 errno:00 details:00580");
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(lines[i], want[i]);
}

// Fills the table to msgmni, checks the refusal and its report, then shows that a removal makes
// room for exactly the kind of call that was refused.
TEST_F(MsgTable, FullKeyTableGives28UntilAQueueIsRemoved)
{
    kivtest::report_capture cap;
    int ids[4], err = 0;
    // Bound by reference, so the new ids land in the array itself.
    for (int &id : ids)
        id = msgtest::new_queue();
    size_t mark = trace_mark();
    // With the private key no existing queue can answer the call; it needs a table entry of its
    // own, and none is left.
    EXPECT_EQ(kiv_emu_msgget(&err, 0, KIV_IPC_CREAT), -1);
    EXPECT_EQ(err, KIV_ENOSPC);
    EXPECT_EQ(last_details(mark, "msgget"), 198);
    auto r = cap.of(9912);
    ASSERT_EQ(r.size(), 1u);
    // The last string of report 9912 names the setting that has to be raised.
    EXPECT_EQ(r[0].strings.back(), "msgmni");
    // An entry from the middle is given up, not the last one made, so reuse must not depend on the
    // order of creation.
    EXPECT_EQ(kiv_emu_msgctl(&err, ids[2], KIV_IPC_RMID, nullptr), 0) << "errno " << err;
    ids[2] = msgtest::new_queue();
    for (int id : ids)
        EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0) << "errno " << err;
}

// Reads the queue's shared memory twice: through look, which also checks that its lists agree, and
// then through the named mappings themselves.
TEST_F(MsgTable, NewQueueIsLaidOutWhole)
{
    int id = msgtest::new_queue();
    auto v = look(id);
    ASSERT_TRUE(v.ok) << v.problem;
    EXPECT_EQ(v.problem, "");
    EXPECT_EQ(v.flags, KIV_MSGQ_READY);
    // The sizes come from small_queue: 8 message headers, 8 waiter entries and 10 segments of 16
    // bytes.
    EXPECT_EQ(v.t, 8u);
    EXPECT_EQ(v.free_hdrs, 8u);
    EXPECT_EQ(v.free_waiters, 8u);
    EXPECT_EQ(v.first_free_waiter, 1u);
    ASSERT_EQ(v.free_exts.size(), 1u);
    // An extent is a pair of start and length, so the data area is one free run from segment 0
    // over all 10 segments.
    EXPECT_EQ(v.free_exts[0], std::make_pair(0u, 10u));
    EXPECT_EQ(v.spares, 15u);
    // The terms are unsigned counts, so a sum of 0 stands for each of them being 0.
    EXPECT_EQ(v.seg_used + v.seg_resv + v.msg_resv + v.qnum + v.cbytes, 0u);
    /* The queue lock names the queue's sleep event, and is free; its last
     * holder (look, here) stays named. */
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, kivtest::objname(3, 0, id, 0, 0, 0).c_str());
    ASSERT_NE(m, nullptr);
    const auto *w = static_cast<const kiv_hlock *>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->holder, 0u);
    EXPECT_EQ(w->holder_pid, GetCurrentProcessId());
    EXPECT_EQ(w->ident, kiv_hlock_ident(KIV_OBJ_MSG, (uint32_t)id));
    /* The data area is there too, S x Z bytes. */
    HANDLE d = OpenFileMappingA(FILE_MAP_READ, FALSE, kivtest::objname(3, 1, id, 0, 0, 0).c_str());
    EXPECT_NE(d, nullptr);
    if (d) {
        const uint8_t *p = static_cast<const uint8_t *>(MapViewOfFile(d, FILE_MAP_READ, 0, 0, 0));
        MEMORY_BASIC_INFORMATION mi = {};
        ASSERT_NE(p, nullptr);
        // VirtualQuery reports whole pages, so the region can only be bounded from below: 10
        // segments of 16 bytes are 160.
        VirtualQuery(p, &mi, sizeof mi);
        EXPECT_GE(mi.RegionSize, 160u);
        UnmapViewOfFile(p);
        CloseHandle(d);
    }
    // Given back before the removal, because a named mapping lives on for as long as some process
    // has a handle or a view of it.
    UnmapViewOfFile(w);
    CloseHandle(m);
    int err = 0;
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0);
}

TEST_F(MsgTable, StatRightAfterCreation)
{
    // The two clock readings bracket the creation, so msg_ctime can be checked without knowing the
    // exact second in which it was taken.
    time_t before = time(nullptr);
    int id = msgtest::new_queue();
    time_t after = time(nullptr);
    kiv_msqid_ds ds;
    // A fill other than zero, so that a field the call forgets to write cannot pass for one that
    // it cleared.
    std::memset(&ds, 0x5a, sizeof ds);
    int err = -7;
    size_t mark = trace_mark();
    ASSERT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_STAT, &ds), 0) << "errno " << err;
    EXPECT_EQ(err, -7);
    EXPECT_EQ(last_details(mark, "msgctl"), 580);
    EXPECT_EQ(ds.msg_qnum, 0u);
    EXPECT_EQ(ds.msg_cbytes, 0u);
    // The msgmnb from server_settings, not the 160 bytes that the data area can really hold.
    EXPECT_EQ(ds.msg_qbytes, 12345u);
    EXPECT_GE(ds.msg_ctime, (int64_t)before);
    EXPECT_LE(ds.msg_ctime, (int64_t)after);
    /* What the library does not maintain reads as zero. */
    static const kiv_ipc_perm noperm = {};
    EXPECT_EQ(std::memcmp(&ds.msg_perm, &noperm, sizeof noperm), 0);
    for (uint8_t b : ds.msg_reserved0)
        EXPECT_EQ(b, 0);
    EXPECT_EQ(ds.msg_lspid, 0);
    EXPECT_EQ(ds.msg_lrpid, 0);
    EXPECT_EQ(ds.msg_stime, 0);
    EXPECT_EQ(ds.msg_rtime, 0);

    /* After traffic the counters follow the queue. */
    ASSERT_EQ(msgtest::send_text(id, 3, "hello"), 0);
    ASSERT_EQ(msgtest::send_text(id, 4, "abc"), 0);
    ASSERT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 2u);
    // "hello" and "abc" are 5 + 3 bytes: the count covers the text, not the type in front of it
    // and not the rounding up to segments.
    EXPECT_EQ(ds.msg_cbytes, 8u);
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0);
}

// null_buf picks between a null pointer and a valid kiv_msqid_ds as the last argument of msgctl.
struct refused_cmd {
    int cmd;
    bool null_buf;
    int err, details;
};

// A message is stored first, so that a refused command which damaged or emptied the queue would be
// noticed at the end.
TEST_F(MsgTable, RefusedCommandsChangeNothing)
{
    int id = msgtest::new_queue();
    ASSERT_EQ(msgtest::send_text(id, 1, "kept"), 0);
    kiv_msqid_ds ds = {};
    // The one row with a null buffer is a valid command, and the rows with invalid commands have a
    // valid buffer, so each refusal has a single possible cause.
    const refused_cmd cases[] = {
        {KIV_IPC_STAT, true, KIV_EFAULT, 477},
        {KIV_IPC_SET, false, KIV_EINVAL, 571},
        {0, false, KIV_EINVAL, 571},
        {99, false, KIV_EINVAL, 571},
        {-1, false, KIV_EINVAL, 571},
    };
    for (const auto &c : cases) {
        int err = 0;
        size_t mark = trace_mark();
        EXPECT_EQ(kiv_emu_msgctl(&err, id, c.cmd, c.null_buf ? nullptr : &ds), -1) << "cmd " << c.cmd;
        EXPECT_EQ(err, c.err) << "cmd " << c.cmd;
        EXPECT_EQ(last_details(mark, "msgctl"), c.details) << "cmd " << c.cmd;
    }
    auto v = look(id);
    EXPECT_EQ(v.problem, "");
    EXPECT_EQ(v.flags, KIV_MSGQ_READY);
    // With IPC_NOWAIT a lost message fails the test at once instead of leaving it blocked.
    auto r = msgtest::receive(id, 0, 64, KIV_IPC_NOWAIT);
    EXPECT_EQ(r.text, "kept");
    int err = 0;
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0);
}

TEST_F(MsgTable, UnknownIdentifierIsRefused)
{
    kiv_msqid_ds ds;
    // IPC_SET gives 425 here but 571 on a queue that exists: the identifier is looked up before
    // the command is judged.
    for (int cmd : {KIV_IPC_STAT, KIV_IPC_RMID, KIV_IPC_SET}) {
        int err = 0;
        size_t mark = trace_mark();
        EXPECT_EQ(kiv_emu_msgctl(&err, 4711, cmd, &ds), -1);
        EXPECT_EQ(err, KIV_EINVAL);
        EXPECT_EQ(last_details(mark, "msgctl"), 425) << "cmd " << cmd;
    }
}

TEST_F(MsgTable, RemovedQueueIsGoneAndItsKeyFree)
{
    const int K = 0x7a11;
    int err = 0;
    int id = kiv_emu_msgget(&err, K, KIV_IPC_CREAT);
    ASSERT_GT(id, 0);
    // The queue is removed with a message still in it; IPC_RMID does not ask for an empty queue.
    ASSERT_EQ(msgtest::send_text(id, 2, "left behind"), 0);
    size_t mark = trace_mark();
    ASSERT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0) << "errno " << err;
    EXPECT_EQ(last_details(mark, "msgctl"), 580);

    /* Nobody holds the mappings any more: every call finds no queue. */
    kiv_msqid_ds ds;
    // One mark is enough for the three calls below, because last_details picks the reply lines by
    // the name of the call.
    mark = trace_mark();
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_STAT, &ds), -1);
    EXPECT_EQ(last_details(mark, "msgctl"), 425);
    EXPECT_EQ(msgtest::send_text(id, 1, "x", 0, &err), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(last_details(mark, "msgsnd"), 674);
    auto r = msgtest::receive(id, 0);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, KIV_EINVAL);
    EXPECT_EQ(last_details(mark, "msgrcv"), 1206);

    EXPECT_EQ(kiv_emu_msgget(&err, K, 0), -1);
    EXPECT_EQ(err, KIV_ENOENT);
    int again = kiv_emu_msgget(&err, K, KIV_IPC_CREAT);
    EXPECT_GT(again, 0);
    // The key may come back, but the identifier moves on, so a holder of the old id cannot reach
    // the new queue by mistake.
    EXPECT_NE(again, id);
    EXPECT_EQ(msgtest::receive(again, 0, 64, KIV_IPC_NOWAIT).err, KIV_ENOMSG) << "a new queue starts empty";
    EXPECT_EQ(kiv_emu_msgctl(&err, again, KIV_IPC_RMID, nullptr), 0);
}

/* Fail the n-th call (counted from 1) of one Win32 entry. */
static int g_calls, g_fail_at;
static HANDLE WINAPI fail_create(HANDLE f, LPSECURITY_ATTRIBUTES sa, DWORD prot, DWORD hi, DWORD lo, LPCSTR name)
{
    if (++g_calls == g_fail_at) {
        // The last error is set as Windows would set it, because callers read it after a null
        // result.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return CreateFileMappingA(f, sa, prot, hi, lo, name);
}
static LPVOID WINAPI fail_map(HANDLE h, DWORD acc, DWORD hi, DWORD lo, SIZE_T n)
{
    if (++g_calls == g_fail_at) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return MapViewOfFile(h, acc, hi, lo, n);
}
// Fails with another error code than the two above, but counts in the same way.
static HANDLE WINAPI fail_event(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name)
{
    if (++g_calls == g_fail_at) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return CreateEventA(sa, manual, initial, name);
}

// One way for a creation to fail: which entry, at which of its calls, and the trace and report
// that must follow.
struct creation_failure {
    const char *what;
    int which; /* 0 CreateFileMappingA, 1 MapViewOfFile, 2 CreateEventA */
    int nth, details;
    // Null where no report 9910 is looked for, as in the register row.
    const char *call;
    int location; /* of message 9910; 0 for none */
};

// Each row breaks one step further into the creation, so more has to be undone: first nothing but
// the key entry, then the header mapping, then the header with its view, and last the request to
// the server.
TEST_F(MsgTable, FailedCreationFreesTheIdentifier)
{
    const creation_failure cases[] = {
        {"header mapping", 0, 1, 221, "CreateFileMapping", 217},
        {"header view", 1, 1, 233, "MapViewOfFile", 228},
        {"data mapping", 0, 2, 313, "CreateFileMapping", 307},
        {"register request", 2, 1, 343, nullptr, 0},
    };
    const int K = 0x1f00;
    for (const auto &c : cases) {
        kivtest::report_capture cap;
        g_calls = 0;
        g_fail_at = c.nth;
        if (c.which == 0)
            kiv_sys.CreateFileMappingA = fail_create;
        else if (c.which == 1)
            kiv_sys.MapViewOfFile = fail_map;
        else
            kiv_sys.CreateEventA = fail_event;
        int err = 0;
        size_t mark = trace_mark();
        EXPECT_EQ(kiv_emu_msgget(&err, K, KIV_IPC_CREAT), -1) << c.what;
        kiv_sys_reset();
        // Installed again after the reset, so that the capture is in place whatever the reset put
        // back.
        cap.install();
        EXPECT_EQ(err, KIV_EINVAL) << c.what;
        EXPECT_EQ(last_details(mark, "msgget"), c.details) << c.what;
        if (c.call) {
            auto r = cap.of(9910);
            ASSERT_EQ(r.size(), 1u) << c.what;
            // Of the strings of report 9910, [3] is the failed call, [4] its Windows error and [5]
            // the location in the source.
            EXPECT_EQ(r[0].strings[3], c.call) << c.what;
            EXPECT_EQ(r[0].strings[5], std::to_string(c.location)) << c.what;
        }
        /* The key is free again, and a second try makes the queue. */
        EXPECT_EQ(kiv_emu_msgget(&err, K, 0), -1) << c.what;
        EXPECT_EQ(err, KIV_ENOENT) << c.what;
        int id = kiv_emu_msgget(&err, K, KIV_IPC_CREAT);
        ASSERT_GT(id, 0) << c.what << ": errno " << err;
        // Looks at the second queue whole, since a half-made first one could have left something
        // behind under the same key.
        EXPECT_EQ(look(id).problem, "") << c.what;
        EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0) << c.what;
    }
}

/* A header mapping under a queue name, as a queue that some process still
 * holds leaves it (removed, or made under an earlier server). */
struct held_name {
    HANDLE map = nullptr;
    uint8_t *view = nullptr;
    // Subtype 0 takes the name of a queue's header mapping, 1 that of its data mapping.
    explicit held_name(uint32_t id, unsigned subtype = 0)
    {
        map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                 kivtest::objname(3, subtype, id, 0, 0, 0).c_str());
        view = map ? static_cast<uint8_t *>(MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        // A known pattern, so that untouched can tell whether somebody wrote into a mapping that
        // was not theirs.
        if (view)
            std::memset(view, 0xab, 4096);
    }
    // Unmapping and closing both matter: the name becomes free once neither a view nor a handle is
    // left.
    ~held_name()
    {
        if (view)
            UnmapViewOfFile(view);
        if (map)
            CloseHandle(map);
    }
    // Reads through view, so it may be called only when the constructor got one.
    bool untouched() const
    {
        for (int i = 0; i < 4096; i++)
            if (view[i] != 0xab)
                return false;
        return true;
    }
};

TEST_F(MsgTable, IdentifierWhoseNamesAreHeldIsSkipped)
{
    // The next identifier that will be tried. If last_id is 7, then 8 fails on its header name, 9
    // on its data name, and the queue gets 10.
    uint32_t next = kiv_msg_context->keys->last_id + 1;
    held_name hdr(next), data(next + 1, 1); /* the header name of one, the data name of the next */
    ASSERT_TRUE(hdr.view && data.view);
    kivtest::report_capture cap;
    int err = 0;
    int id = kiv_emu_msgget(&err, 0x99, KIV_IPC_CREAT);
    EXPECT_EQ(id, (int)next + 2) << "errno " << err;
    EXPECT_TRUE(hdr.untouched());
    EXPECT_TRUE(data.untouched());
    // A skipped identifier is no error to the user, so it must not be reported.
    EXPECT_TRUE(cap.of(9910).empty());
    EXPECT_EQ(kiv_emu_msgget(&err, 0x99, 0), id) << "the key maps to the queue made";
    EXPECT_EQ(look(id).problem, "");
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0);
}

TEST_F(MsgTable, TooManyHeldNamesInARowFailTheCreation)
{
    uint32_t next = kiv_msg_context->keys->last_id + 1;
    std::vector<std::unique_ptr<held_name>> held;
    // Seventeen consecutive identifiers are enough to end the search, so the call gives up instead
    // of going on to the first free name.
    for (uint32_t i = 0; i < 17; i++)
        held.push_back(std::make_unique<held_name>(next + i));
    kivtest::report_capture cap;
    int err = 0;
    size_t mark = trace_mark();
    EXPECT_EQ(kiv_emu_msgget(&err, 0x98, KIV_IPC_CREAT), -1);
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(last_details(mark, "msgget"), 221);
    auto r = cap.of(9910);
    ASSERT_EQ(r.size(), 1u);
    // The report carries the error of the last attempt, which tells held names apart from a lack
    // of memory at the same location.
    EXPECT_EQ(r[0].strings[4], std::to_string(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(r[0].strings[5], "217");
    for (auto &h : held)
        EXPECT_TRUE(h->untouched());
    EXPECT_EQ(kiv_emu_msgget(&err, 0x98, 0), -1) << "the key is free again";
    EXPECT_EQ(err, KIV_ENOENT);
    // Destroying the holders frees their names, and the same key can then be created.
    held.clear();
    int id = kiv_emu_msgget(&err, 0x98, KIV_IPC_CREAT);
    EXPECT_GT(id, 0) << "errno " << err;
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0);
}

TEST_F(MsgTable, FailedReleaseLeavesTheQueueRemoved)
{
    const int K = 0x2e1;
    int err = 0;
    int id = kiv_emu_msgget(&err, K, KIV_IPC_CREAT);
    ASSERT_GT(id, 0);
    g_calls = 0;
    g_fail_at = 1;
    kiv_sys.CreateEventA = fail_event; /* the release request cannot be sent */
    size_t mark = trace_mark();
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), -1);
    kiv_sys_reset();
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(last_details(mark, "msgctl"), 537);
    /* Every call now refuses, while the key still maps to it. */
    kiv_msqid_ds ds;
    mark = trace_mark();
    // Not the 425 of a queue that is gone: its memory is still found, but it is marked as removed.
    // The same holds for 702 and 1234 below, against 674 and 1206 in
    // RemovedQueueIsGoneAndItsKeyFree.
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_STAT, &ds), -1);
    EXPECT_EQ(last_details(mark, "msgctl"), 455);
    EXPECT_EQ(msgtest::send_text(id, 1, "x", 0, &err), -1);
    EXPECT_EQ(last_details(mark, "msgsnd"), 702);
    EXPECT_EQ(msgtest::receive(id, 0).rc, -1);
    EXPECT_EQ(last_details(mark, "msgrcv"), 1234);
    // The server was not told of the release, so its entry for the key stays.
    EXPECT_EQ(kiv_emu_msgget(&err, K, 0), id);
}

// Makes the queue while the server is in use, then switches the server off for the four calls.
TEST_F(MsgTable, WithoutServerEveryCallRefuses)
{
    int id = msgtest::new_queue();
    kivtest::report_capture cap;
    kiv_emu_libsvrset(0);
    // Too small for a kiv_msqid_ds, which does no harm here because the calls must refuse before
    // they touch the buffer.
    uint8_t buf[16] = {};
    int err = 0;
    size_t mark = trace_mark();
    EXPECT_EQ(kiv_emu_msgget(&err, 5, KIV_IPC_CREAT), -1);
    EXPECT_EQ(last_details(mark, "msgget"), 164);
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_STAT, buf), -1);
    EXPECT_EQ(last_details(mark, "msgctl"), 408);
    EXPECT_EQ(kiv_emu_msgsnd(&err, id, buf, 4, 0), -1);
    EXPECT_EQ(last_details(mark, "msgsnd"), 633);
    EXPECT_EQ(kiv_emu_msgrcv(&err, id, buf, 4, 0, 0), -1);
    EXPECT_EQ(last_details(mark, "msgrcv"), 1171);
    // Switched on again before the clean-up, since the removal would otherwise be refused as well.
    kiv_emu_libsvrset(1);
    EXPECT_EQ(err, KIV_EINVAL);
    EXPECT_EQ(cap.of(9903).size(), 4u);
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0);
}

} // namespace
