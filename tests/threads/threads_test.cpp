/*
 * Thread blocks. The test links the archive, so no entry point runs: the
 * tests call kiv_emu_thrattach and kiv_emu_thrdetach on a thread where the
 * attach and detach notices would. Every test starts with a fresh thread
 * table made by kiv_emu_thrinit on the test's own thread.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "capture.h"
#include "diag/diag.h"
#include "base/shared.h"
#include "base/syscall.h"
#include "frame/threads.h"
#include "kivwinntlib.h"
#include "thrtest.h"

namespace {

/* What a clean-up was handed. */
struct cleanup_call {
    uint32_t slot;
    kiv_thrblk *block;
    kiv_thrblk seen;   /* the block's fields at the call */
    DWORD thread;
    bool table_locked; /* the calling thread held the thread table's lock */
};

// Guards `calls`, as the clean-ups run on whichever thread detaches.
std::mutex calls_mu;
std::vector<cleanup_call> calls;

// Notes the call for the test to check later. The block is copied because it is freed after its
// clean-ups. A critical section keeps its owner's thread id in OwningThread, so comparing it with
// the current id tells whether this thread holds the table's lock.
void record(uint32_t slot, kiv_thrblk *b)
{
    bool locked = kiv_frame_thr && (DWORD)(ULONG_PTR)kiv_frame_thr->lock.OwningThread == GetCurrentThreadId();
    std::lock_guard<std::mutex> g(calls_mu);
    calls.push_back({slot, b, *b, GetCurrentThreadId(), locked});
}
// A clean-up gets the block but not its slot, so each slot has a function of its own that adds the
// number.
void channel_cleanup(kiv_thrblk *b) { record(KIV_THREXIT_CHANNEL, b); }
void queue_cleanup(kiv_thrblk *b) { record(KIV_THREXIT_QUEUE, b); }

// Returns the calls so far and empties the list, so it also serves to throw away calls that a test
// does not care about.
std::vector<cleanup_call> take_calls()
{
    std::lock_guard<std::mutex> g(calls_mu);
    auto r = calls;
    calls.clear();
    return r;
}

int tlsfree_calls;
// Counts and then really frees the slot, so that tests can check that teardown frees it once and
// only when it was made.
BOOL WINAPI counting_tlsfree(DWORD i)
{
    tlsfree_calls++;
    return TlsFree(i);
}

/* The list from the head, checking that every back link matches. */
std::vector<kiv_thrblk *> listed()
{
    // Walks the list without the table's lock, so no thread may attach or detach meanwhile. The
    // walk stops after 101 entries, so a list that loops back on itself fails the test instead of
    // hanging it.
    std::vector<kiv_thrblk *> v;
    kiv_thrblk *prev = nullptr;
    for (kiv_thrblk *b = kiv_frame_thr->head; b; b = b->next) {
        EXPECT_EQ(b->prev, prev) << "back link of list entry " << v.size();
        v.push_back(b);
        prev = b;
        if (v.size() > 100)
            break;
    }
    return v;
}

// Gives each test a new table with the test thread's own block as its only entry, and both
// clean-ups recorded.
class ThreadBlocks : public ::testing::Test {
protected:
    void SetUp() override
    {
        kiv_sys_reset();
        install();
        thrtest::forget_frees();
        take_calls();
        tlsfree_calls = 0;
        ASSERT_EQ(kiv_emu_errinit(), 0) << "the test prefix points the message layer at this build";
        // Registered before the table is made, so that both are in place for the first block that
        // goes away.
        kiv_frame_threxitset(KIV_THREXIT_CHANNEL, channel_cleanup);
        kiv_frame_threxitset(KIV_THREXIT_QUEUE, queue_cleanup);
        ASSERT_EQ(kiv_emu_thrinit(), 0);
        main_ = kiv_emu_thrself();
        ASSERT_NE(main_, nullptr);
    }
    void TearDown() override
    {
        // Runs while the clean-ups are still registered, so they record the blocks that are left.
        // The next SetUp throws those calls away.
        kiv_emu_thrterm();
        kiv_frame_threxitset(KIV_THREXIT_CHANNEL, nullptr);
        kiv_frame_threxitset(KIV_THREXIT_QUEUE, nullptr);
        kiv_sys_reset();
        kiv_emu_errterm();
    }
    /* The watchers, again after a kiv_sys_reset(). */
    static void install()
    {
        thrtest::watch_frees();
        kiv_sys.TlsFree = counting_tlsfree;
    }
    kiv_thrblk *main_ = nullptr;
};

TEST_F(ThreadBlocks, InitMakesTheCallingThreadsZeroedBlock)
{
    kiv_thrtbl *t = kiv_frame_thr;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->flags, KIV_TT_TLS | KIV_TT_LOCK);
    EXPECT_EQ(listed(), std::vector<kiv_thrblk *>{main_});
    kiv_thrblk zero;
    // memset clears the padding too, so the whole block can be compared byte by byte.
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(main_, &zero, sizeof zero), 0) << "a new thread blocks no signal and waits for nothing";

    EXPECT_EQ(kiv_emu_thrinit(), 0) << "a second init keeps the table";
    EXPECT_EQ(kiv_frame_thr, t);
    EXPECT_EQ(listed().size(), 1u);

    // A successful TlsGetValue sets the last error to 0, so kiv_emu_thrself has to save the value
    // and put it back.
    SetLastError(1234);
    EXPECT_EQ(kiv_emu_thrself(), main_);
    EXPECT_EQ(GetLastError(), 1234u) << "thrself keeps the caller's last error";
}

TEST_F(ThreadBlocks, AttachTwiceKeepsTheFirstBlock)
{
    EXPECT_EQ(kiv_emu_thrattach(), 0);
    EXPECT_EQ(kiv_emu_thrself(), main_);
    // A worker is one thread that runs what it is handed, one piece after another, so a block made
    // in one run() is still that thread's own in the next.
    thrtest::worker w;
    kiv_thrblk *first = nullptr, *second = nullptr;
    int rc1 = -9, rc2 = -9;
    ASSERT_TRUE(w.run([&] {
        rc1 = kiv_emu_thrattach();
        first = kiv_emu_thrself();
        rc2 = kiv_emu_thrattach();
        second = kiv_emu_thrself();
    }));
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(rc2, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    // One entry for two attaches, and in front of main_, since new blocks go in at the head.
    EXPECT_EQ(listed(), (std::vector<kiv_thrblk *>{first, main_}));
    // Detached by hand, as no entry point does it here. Otherwise the block would stay listed
    // until teardown.
    ASSERT_TRUE(w.run([] { kiv_emu_thrdetach(); }));
}

// What a block holds when its thread vanishes. `queue` and `channel` say which of the two pointers
// is set.
struct wait_case {
    const char *name;
    uint32_t kind, index, selector;
    bool queue, channel;
};

TEST_F(ThreadBlocks, DetachUnlinksFreesAndHandsTheWaitToEachCleanupInOrder)
{
    static int queue_header, channel_record;
    static uint8_t entries[kiv_waiters_size(7)];
    const wait_case cases[] = {
        {"no wait", KIV_WAIT_NONE, 0, 0, false, false},
        {"channel receive", KIV_WAIT_CHANRECV, 3, 2, false, true},
        {"channel send", KIV_WAIT_CHANSEND, 5, 0, false, true},
        {"msgrcv", KIV_WAIT_MSGRCV, 1, 0, true, false},
        {"msgsnd", KIV_WAIT_MSGSND, 7, 0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        thrtest::worker w;
        // Starts as something other than null, so that the null expected below can only come from
        // the call after the detach.
        kiv_thrblk *b = nullptr, *after = main_;
        ASSERT_TRUE(w.run([&] {
            kiv_emu_thrattach();
            b = kiv_emu_thrself();
            // The row without a wait leaves the block as attach made it, all zero.
            if (b && c.kind) {
                b->wait_kind = c.kind;
                b->waiter_index = c.index;
                b->waiter_entries = entries;
                b->selector = c.selector;
                b->queue = c.queue ? &queue_header : nullptr;
                b->channel = c.channel ? &channel_record : nullptr;
            }
        }));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(listed(), (std::vector<kiv_thrblk *>{b, main_}));
        ASSERT_TRUE(w.run([&] {
            kiv_emu_thrdetach();
            after = kiv_emu_thrself();
        }));
        EXPECT_EQ(after, nullptr) << "the slot is empty once the block is gone";
        EXPECT_EQ(listed(), std::vector<kiv_thrblk *>{main_});
        EXPECT_TRUE(thrtest::was_freed(b));

        auto got = take_calls();
        // Both clean-ups run for each row, whatever the thread was waiting for, and even when it
        // was not waiting. The clean-up itself has to look at wait_kind.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].slot, (uint32_t)KIV_THREXIT_CHANNEL);
        EXPECT_EQ(got[1].slot, (uint32_t)KIV_THREXIT_QUEUE);
        for (const auto &g : got) {
            EXPECT_EQ(g.block, b);
            EXPECT_EQ(g.thread, w.id()) << "the vanishing thread runs its own clean-ups";
            EXPECT_FALSE(g.table_locked) << "no thread-table lock around a detach's clean-ups";
            // Checked in the copy taken during the call, because the block itself has been freed
            // by now.
            EXPECT_EQ(g.seen.next, nullptr) << "handed over unlinked";
            EXPECT_EQ(g.seen.prev, nullptr);
            EXPECT_EQ(g.seen.wait_kind, c.kind);
            EXPECT_EQ(g.seen.waiter_index, c.index);
            EXPECT_EQ(g.seen.selector, c.selector);
            EXPECT_EQ(g.seen.waiter_entries, c.kind ? entries : nullptr);
            EXPECT_EQ(g.seen.queue, c.queue ? (void *)&queue_header : nullptr);
            EXPECT_EQ(g.seen.channel, c.channel ? (void *)&channel_record : nullptr);
        }
        // The next block may get the same address. Without this, was_freed could answer for the
        // block of an earlier row.
        thrtest::forget_frees();
    }
}

TEST_F(ThreadBlocks, UnregisteredCleanupIsSkippedAndDetachWithoutBlockDoesNothing)
{
    kiv_frame_threxitset(KIV_THREXIT_CHANNEL, nullptr);
    kiv_frame_threxitset(KIV_THREXIT_SLOTS, channel_cleanup); /* no such slot: ignored */
    thrtest::worker w;
    kiv_thrblk *b = nullptr;
    ASSERT_TRUE(w.run([&] {
        kiv_emu_thrattach();
        b = kiv_emu_thrself();
        kiv_emu_thrdetach();
        kiv_emu_thrdetach(); /* a second notice finds no block */
    }));
    auto got = take_calls();
    // One call only: the emptied channel slot is skipped, the function given for KIV_THREXIT_SLOTS
    // was not taken, and the second detach found nothing to do.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].slot, (uint32_t)KIV_THREXIT_QUEUE);
    EXPECT_EQ(got[0].block, b);
    EXPECT_EQ(listed(), std::vector<kiv_thrblk *>{main_});

    thrtest::worker never_attached;
    ASSERT_TRUE(never_attached.run([] { kiv_emu_thrdetach(); }));
    EXPECT_TRUE(take_calls().empty());
}

// Detaches from the middle, the head and the tail in turn. listed() checks the back links after
// each step, so a neighbour left pointing at a removed block shows up at once.
TEST_F(ThreadBlocks, UnlinkKeepsTheListWholeAtHeadMiddleAndTail)
{
    thrtest::worker a, b, c, d;
    kiv_thrblk *ba = nullptr, *bb = nullptr, *bc = nullptr, *bd = nullptr;
    // Returns the function for the worker to run. It copies the pointer, so it does not depend on
    // this call's own parameter.
    auto attach = [](kiv_thrblk **out) {
        return [out] {
            kiv_emu_thrattach();
            *out = kiv_emu_thrself();
        };
    };
    auto detach = [] { kiv_emu_thrdetach(); };
    ASSERT_TRUE(a.run(attach(&ba)));
    ASSERT_TRUE(b.run(attach(&bb)));
    ASSERT_TRUE(c.run(attach(&bc)));
    EXPECT_EQ(listed(), (std::vector<kiv_thrblk *>{bc, bb, ba, main_})) << "newest first";

    ASSERT_TRUE(b.run(detach)); /* middle */
    EXPECT_EQ(listed(), (std::vector<kiv_thrblk *>{bc, ba, main_}));
    ASSERT_TRUE(c.run(detach)); /* head */
    EXPECT_EQ(listed(), (std::vector<kiv_thrblk *>{ba, main_}));
    ASSERT_TRUE(d.run(attach(&bd)));
    EXPECT_EQ(listed(), (std::vector<kiv_thrblk *>{bd, ba, main_}));
    // The test's own block is freed here, and main_ is used below only as an address. TearDown
    // then has to work without a block of its own.
    kiv_emu_thrdetach(); /* tail: the test's own thread */
    EXPECT_EQ(kiv_emu_thrself(), nullptr);
    EXPECT_EQ(listed(), (std::vector<kiv_thrblk *>{bd, ba}));
    ASSERT_TRUE(a.run(detach));
    ASSERT_TRUE(d.run(detach));
    EXPECT_TRUE(listed().empty());
    for (kiv_thrblk *x : {ba, bb, bc, bd, main_})
        EXPECT_TRUE(thrtest::was_freed(x));
}

TEST_F(ThreadBlocks, ThreadThatExistedBeforeTheLibraryGetsItsBlockOnFirstUse)
{
    kiv_emu_thrterm(); /* back to "not loaded" */
    thrtest::worker early; /* this thread exists before the table does */
    // The empty run makes sure that the thread is up before the table is made.
    ASSERT_TRUE(early.run([] {}));
    ASSERT_EQ(kiv_emu_thrinit(), 0);
    take_calls(); /* the teardown's own */

    kiv_thrblk *before = main_, *made = nullptr, *again = nullptr, *self = nullptr;
    ASSERT_TRUE(early.run([&] {
        before = kiv_emu_thrself();
        // kiv_emu_thrself only looks the block up, while kiv_frame_thrblock makes it when there is
        // none. The second call must return the same block and not add another.
        made = kiv_frame_thrblock();
        again = kiv_frame_thrblock();
        self = kiv_emu_thrself();
    }));
    EXPECT_EQ(before, nullptr) << "no attach notice, no block yet";
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(again, made);
    EXPECT_EQ(self, made);
    // The first table was torn down above along with its blocks, so main_ has to be read again.
    main_ = kiv_emu_thrself();
    EXPECT_EQ(listed(), (std::vector<kiv_thrblk *>{made, main_}));

    ASSERT_TRUE(early.run([] { kiv_emu_thrdetach(); }));
    EXPECT_TRUE(thrtest::was_freed(made));
    EXPECT_EQ(take_calls().size(), 2u);
}

TEST_F(ThreadBlocks, WithoutTableThereAreNoBlocks)
{
    kiv_emu_thrterm();
    EXPECT_EQ(kiv_frame_thr, nullptr);
    EXPECT_EQ(kiv_emu_thrself(), nullptr);
    EXPECT_EQ(kiv_frame_thrblock(), nullptr);
    // Attaching without a table counts as success and makes nothing, so only the block lookup
    // shows that there is none.
    EXPECT_EQ(kiv_emu_thrattach(), 0) << "nothing to attach to";
    EXPECT_EQ(kiv_emu_thrself(), nullptr);
    kiv_emu_thrdetach();
    kiv_emu_thrterm();
}

// A thread that ends without a detach notice leaves its block in the list. Teardown must hand such
// a block to the clean-ups with its wait still filled in, so that they can undo it.
TEST_F(ThreadBlocks, TermHandsTheBlocksOfThreadsThatEndedUnnoticedToTheCleanups)
{
    static int channel_record, queue_header;
    kiv_thrblk *ba = nullptr, *bb = nullptr;
    {
        thrtest::worker a, b;
        ASSERT_TRUE(a.run([&] {
            kiv_emu_thrattach();
            ba = kiv_emu_thrself();
            ba->wait_kind = KIV_WAIT_CHANRECV;
            ba->channel = &channel_record;
            ba->selector = 2;
            ba->waiter_index = 4;
        }));
        ASSERT_TRUE(b.run([&] {
            kiv_emu_thrattach();
            bb = kiv_emu_thrself();
            bb->wait_kind = KIV_WAIT_MSGRCV;
            bb->queue = &queue_header;
            bb->waiter_index = 6;
        }));
    } /* both threads end here without a detach notice, as at process exit */
    // Kept for the free check below, since kiv_frame_thr is null after teardown.
    kiv_thrtbl *t = kiv_frame_thr;
    kiv_emu_thrterm();

    auto got = take_calls();
    // b attached after a, so bb is nearer the head. Each block appears twice, once for the channel
    // slot and once for the queue slot, which makes even indexes channel calls and odd ones queue
    // calls.
    const kiv_thrblk *order[] = {main_, main_, bb, bb, ba, ba};
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].block, order[i]) << "own block first, then the list from its head";
        EXPECT_EQ(got[i].slot, (uint32_t)(i % 2 ? KIV_THREXIT_QUEUE : KIV_THREXIT_CHANNEL));
        EXPECT_EQ(got[i].thread, GetCurrentThreadId());
        // Calls 0 and 1 belong to the caller's own block, which goes the way of a detach, without
        // the lock. Calls 2 to 5 come from emptying the list.
        EXPECT_EQ(got[i].table_locked, i >= 2) << "the list is emptied under the table's lock";
    }
    // Indexes 2 and 4 are the first calls for bb and ba. What they saw must be what each thread
    // had put in before it ended.
    EXPECT_EQ(got[2].seen.wait_kind, (uint32_t)KIV_WAIT_MSGRCV);
    EXPECT_EQ(got[2].seen.queue, (void *)&queue_header);
    EXPECT_EQ(got[2].seen.waiter_index, 6u);
    EXPECT_EQ(got[4].seen.wait_kind, (uint32_t)KIV_WAIT_CHANRECV);
    EXPECT_EQ(got[4].seen.channel, (void *)&channel_record);
    EXPECT_EQ(got[4].seen.selector, 2u);
    EXPECT_EQ(got[4].seen.waiter_index, 4u);

    for (const void *p : {(const void *)main_, (const void *)ba, (const void *)bb, (const void *)t})
        EXPECT_TRUE(thrtest::was_freed(p));
    EXPECT_EQ(tlsfree_calls, 1);
    EXPECT_EQ(kiv_frame_thr, nullptr);
    EXPECT_EQ(kiv_emu_thrself(), nullptr);
}

/* ---- failures ------------------------------------------------------------ */

DWORD fail_size; /* HeapAlloc of this size fails */
// Failing by size lets one hook serve both the table and the block, while other allocations go
// through.
LPVOID WINAPI failing_alloc(HANDLE h, DWORD f, SIZE_T n)
{
    if (n == fail_size) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return HeapAlloc(h, f, n);
}
// TLS_OUT_OF_INDEXES is how TlsAlloc reports failure. 0 would not do, as it is a valid index.
DWORD WINAPI failing_tlsalloc()
{
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}
BOOL WINAPI failing_tlsset(DWORD, LPVOID)
{
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
// Really frees the slot before it reports failure, so the test does not use up an index. The error
// is set last, because TlsFree may change it.
BOOL WINAPI failing_tlsfree(DWORD i)
{
    tlsfree_calls++;
    TlsFree(i);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// One failing step of the set-up, with the strings its report must carry and the flags the table
// keeps.
struct thr_failure {
    const char *what;
    void (*inject)();
    unsigned msgno;
    const char *call, *error, *location;
    bool table;          /* the table stays (the load fails with it) */
    uint32_t table_flags;
};

// Expects exactly one report, with the process id, the failed call, its error and its location in
// strings 2 to 5. A failed ASSERT leaves only this helper, and the test goes on.
void expect_one_report(kivtest::report_capture &cap, unsigned msgno, const char *call, const char *error,
                       const char *location)
{
    auto r = cap.reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].msgno(), msgno);
    ASSERT_EQ(r[0].strings.size(), 6u);
    EXPECT_EQ(r[0].strings[2], std::to_string(GetCurrentProcessId()));
    EXPECT_EQ(r[0].strings[3], call);
    EXPECT_EQ(r[0].strings[4], error);
    EXPECT_EQ(r[0].strings[5], location);
}

TEST_F(ThreadBlocks, FailuresReportAndLeaveNothingHalfMade)
{
    // The lock is made before the slot, so a failed TlsAlloc leaves the lock flag alone and the
    // later failures leave both. The error texts are the codes the hooks set: 8 for memory, 259
    // for ERROR_NO_MORE_ITEMS and 87 for ERROR_INVALID_PARAMETER.
    const thr_failure cases[] = {
        {"table", [] { fail_size = sizeof(kiv_thrtbl), kiv_sys.HeapAlloc = failing_alloc; }, 9916, "HeapAlloc",
         "8", "73", false, 0},
        {"slot", [] { kiv_sys.TlsAlloc = failing_tlsalloc; }, 9910, "TlsAlloc", "259", "83", true, KIV_TT_LOCK},
        {"block", [] { fail_size = sizeof(kiv_thrblk), kiv_sys.HeapAlloc = failing_alloc; }, 9916, "HeapAlloc",
         "8", "180", true, KIV_TT_LOCK | KIV_TT_TLS},
        {"slot value", [] { kiv_sys.TlsSetValue = failing_tlsset; }, 9910, "TlsSetValue", "87", "198", true,
         KIV_TT_LOCK | KIV_TT_TLS},
    };
    kivtest::report_capture cap;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp or the row before may have left a table, and a second init would keep it without
        // reaching the failing call. The counters are cleared after this, as the teardown adds to
        // them.
        kiv_emu_thrterm();
        take_calls();
        thrtest::forget_frees();
        tlsfree_calls = 0;
        cap.clear();
        c.inject();
        EXPECT_EQ(kiv_emu_thrinit(), -1);
        // The checks below use the real calls again. The reset also takes out the watchers and the
        // capture, so both are put back.
        kiv_sys_reset();
        install();
        cap.install();
        expect_one_report(cap, c.msgno, c.call, c.error, c.location);

        ASSERT_EQ(kiv_frame_thr != nullptr, c.table);
        if (c.table) {
            EXPECT_EQ(kiv_frame_thr->flags, c.table_flags);
            EXPECT_EQ(kiv_frame_thr->head, nullptr) << "no block left listed";
            /* A table without its slot reads and writes no slot at all. */
            EXPECT_EQ(kiv_emu_thrself(), nullptr);
            // Without a slot there is nowhere to keep a block. Attach still returns 0, and the
            // on-demand call gives null and leaves the list empty.
            if (!(c.table_flags & KIV_TT_TLS)) {
                EXPECT_EQ(kiv_emu_thrattach(), 0);
                EXPECT_EQ(kiv_frame_thrblock(), nullptr);
                EXPECT_EQ(kiv_frame_thr->head, nullptr);
            }
        }
        if (std::string(c.what) == "slot value") {
            auto f = take_calls();
            EXPECT_TRUE(f.empty()) << "a block that never got its slot is no vanishing thread";
        }
        kiv_thrtbl *t = kiv_frame_thr;
        kiv_emu_thrterm();
        EXPECT_EQ(kiv_frame_thr, nullptr);
        if (t) {
            EXPECT_TRUE(thrtest::was_freed(t));
        }
        // The flag decides: a table whose TlsAlloc failed has no slot to give back, and neither
        // has a table that was not made.
        EXPECT_EQ(tlsfree_calls, (c.table_flags & KIV_TT_TLS) ? 1 : 0) << "only a slot that was made is freed";
    }
    ASSERT_EQ(kiv_emu_thrinit(), 0); /* for TearDown */
}

void *made_block;
// Allocates as usual and notes the last allocation of a block's size. Attach returns only a code,
// so a block that it drops again could not be found otherwise.
LPVOID WINAPI remembering_alloc(HANDLE h, DWORD f, SIZE_T n)
{
    LPVOID p = HeapAlloc(h, f, n);
    if (n == sizeof(kiv_thrblk))
        made_block = p;
    return p;
}

TEST_F(ThreadBlocks, FailedSlotValueFreesTheBlockItMade)
{
    kiv_emu_thrterm();
    ASSERT_EQ(kiv_emu_thrinit(), 0);
    main_ = kiv_emu_thrself();
    kivtest::report_capture cap;
    thrtest::forget_frees();
    /* Remember the block thrattach makes: the one HeapAlloc of a block's size. */
    made_block = nullptr;
    // The hooks apply to the whole process, so they also reach the worker's attach. The test
    // thread has its block already and needs no new one.
    kiv_sys.HeapAlloc = remembering_alloc;
    kiv_sys.TlsSetValue = failing_tlsset;
    thrtest::worker w;
    int rc = 0;
    // Starts as main_, so a null afterwards means that the worker really asked and found no block.
    kiv_thrblk *self = main_;
    ASSERT_TRUE(w.run([&] {
        rc = kiv_emu_thrattach();
        self = kiv_emu_thrself();
    }));
    kiv_sys_reset();
    install();
    cap.install();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(self, nullptr);
    ASSERT_NE(made_block, nullptr);
    EXPECT_TRUE(thrtest::was_freed(made_block));
    // The block was taken out of the list again before it was freed, so only the test thread's own
    // entry is left.
    EXPECT_EQ(listed(), std::vector<kiv_thrblk *>{main_});
    expect_one_report(cap, 9910, "TlsSetValue", "87", "198");
}

// A slot that cannot be freed must not stop the teardown: it gives one report, and the table and
// the blocks are freed all the same.
TEST_F(ThreadBlocks, FailedTlsFreeIsReportedAndTeardownGoesOn)
{
    kivtest::report_capture cap;
    kiv_sys.TlsFree = failing_tlsfree;
    kiv_thrtbl *t = kiv_frame_thr;
    kiv_emu_thrterm();
    kiv_sys_reset();
    install();
    cap.install();
    expect_one_report(cap, 9910, "TlsFree", "87", "136");
    EXPECT_EQ(kiv_frame_thr, nullptr);
    EXPECT_TRUE(thrtest::was_freed(t));
    EXPECT_TRUE(thrtest::was_freed(main_));
}

} // namespace
