/*
 * The channel's own failure exits, reached through the call table, and the
 * channel block's life in an attached process: what each reports, and that
 * a failed send or receive leaves no entry behind.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <thread>

#include "capture.h"
#include "chantest.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "frame/threads.h"
#include "kivtest.h"
#include "lock/lock.h"
#include "server_fixture.h"
#include "srvtest.h"

namespace {

using srvtest::HDR_REPLY;
using srvtest::HDR_REQUEST;
using srvtest::me;

/* Entries of a channel on its free list, counted in this process's view. */
uint32_t free_count(kiv_chan *c, uint8_t *ents)
{
    uint32_t n = 0;
    for (uint32_t i = c->free_first; i && n <= 10000; i = kiv_frame_chanentry(ents, i)->next)
        n++;
    return n;
}

/* The one report of msgno, as "arg arg ..." from the third string on. */
std::string report_args(kivtest::report_capture &cap, unsigned msgno)
{
    auto r = cap.of(msgno);
    if (r.size() != 1)
        return "(" + std::to_string(r.size()) + " reports of " + std::to_string(msgno) + ")";
    std::string s;
    for (size_t i = 2; i < r[0].strings.size(); i++)
        s += (i > 2 ? " " : "") + r[0].strings[i];
    return s;
}

HANDLE WINAPI no_wake_event(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name)
{
    if (name && std::strncmp(name, "Global\\KIV-EMU_05-04-", 21) == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return CreateEventA(sa, manual, initial, name);
}

DWORD WINAPI failing_wait(DWORD, const HANDLE *, BOOL, DWORD)
{
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

LPVOID WINAPI no_channel_block(HANDLE h, DWORD f, SIZE_T n)
{
    if (n == sizeof(kiv_chanblk)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return HeapAlloc(h, f, n);
}

/* argv: parent, case. */
KIV_CHILD(fails)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    std::string which = argv[1];
    kivtest::report_capture cap;
    kiv_chanblk *cb = kiv_emu_chan;
    kiv_chan *req = cb->request;
    uint32_t pid = GetCurrentProcessId(), status, err;
    if (which == "event") {
        kiv_sys.CreateEventA = no_wake_event;
        CHILD_CHECK(!srvtest::probe(pid, &status, &err));
        kiv_sys_reset();
        cap.install();
        CHILD_CHECK(report_args(cap, 9910) == std::to_string(pid) + " CreateEvent 8 680");
    } else if (which == "wait") {
        kiv_sys.WaitForMultipleObjects = failing_wait;
        CHILD_CHECK(!srvtest::probe(pid, &status, &err));
        kiv_sys_reset();
        cap.install();
        CHILD_CHECK(report_args(cap, 9910) == std::to_string(pid) + " WaitForMultipleObjects 6 713");
    } else if (which == "block") {
        kiv_procblk *pb = kiv_frame_proc;
        CHILD_CHECK_EQ(kiv_emu_insinit(pb->area, &pb->start_stamp, nullptr), -1); /* exists already */
        CHILD_CHECK(cap.reports().empty());
        kiv_emu_insterm();
        CHILD_CHECK(kiv_emu_chan == nullptr);
        kiv_sys.HeapAlloc = no_channel_block;
        CHILD_CHECK_EQ(kiv_emu_insinit(pb->area, &pb->start_stamp, nullptr), -1);
        kiv_sys_reset();
        cap.install();
        CHILD_CHECK(report_args(cap, 9916) == std::to_string(pid) + " HeapAlloc 8 78");
        CHILD_CHECK(kiv_emu_chan == nullptr);
        CHILD_CHECK_EQ(kiv_emu_insinit(pb->area, &pb->start_stamp, nullptr), 0);
        return 0;
    } else if (which == "layout") {
        /* A header whose channel offsets lead outside the area. */
        kiv_procblk *pb = kiv_frame_proc;
        kiv_emu_insterm();
        static kiv_garea_hdr fake;
        fake = *pb->area;
        fake.off_request = fake.area_size - 8;
        CHILD_CHECK_EQ(kiv_emu_insinit(&fake, &pb->start_stamp, nullptr), -1);
        CHILD_CHECK(report_args(cap, 9913).find(" kiv_emu_insinit 90 ") != std::string::npos);
        return 0;
    } else if (which == "stamps") {
        /* Object stamps count in the channel block once it exists. */
        LONG before = cb->stamps;
        kiv_mutex_t m;
        CHILD_CHECK_EQ(kiv_emu_mutex_init(&m, nullptr, nullptr), 0);
        CHILD_CHECK_EQ(cb->stamps, before + 1);
        CHILD_CHECK_EQ(m.stamp_low & 0xff, (uint32_t)(before + 1) & 0xff);
        return 0;
    } else if (which == "unregister") {
        /* A server that is gone: registration fails at once. */
        kiv_procblk *pb = kiv_frame_proc;
        static kiv_garea_hdr gone;
        gone = *pb->area;
        gone.srv_stamp_lo ^= 1;
        CHILD_CHECK_EQ(kiv_emu_libregister(&gone, &pb->start_stamp), -1);
        CHILD_CHECK_EQ(kiv_emu_libregister(pb->area, &pb->start_stamp), 0);
        return 0;
    }
    /* The failed exchange left nothing listed and no entry taken: all are
     * free but the server's receiver (once it has listed itself again). */
    for (int i = 0; i < 500 && req->nrecv != 1; i++)
        Sleep(20);
    CHILD_CHECK_EQ(req->nrecv, 1);
    CHILD_CHECK_EQ(req->nsend, 0);
    CHILD_CHECK_EQ(free_count(req, cb->request_entries), cb->request_count - 1);
    CHILD_CHECK(srvtest::probe(pid, &status, &err));
    CHILD_CHECK_EQ(status, 0);
    return 0;
}

/* Someone else took the waiting thread's entry off: its receive fails with
 * message 9913 once it is woken. */
KIV_CHILD(entry_taken)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    kivtest::report_capture cap;
    kiv_chan *rep = kiv_emu_chan->reply;
    int rc = 9;
    DWORD tid = 0;
    std::thread t([&] {
        tid = GetCurrentThreadId();
        uint8_t b[16];
        rc = kiv_emu_insrecv(KIV_CHAN_REPLY, sizeof b, b, nullptr, nullptr, nullptr);
    });
    for (int i = 0; i < 500 && rep->nrecv != 1; i++)
        Sleep(20);
    CHILD_CHECK_EQ(rep->nrecv, 1);
    CHILD_CHECK_EQ(kiv_emu_mtxlock(&rep->lock), 0);
    uint32_t i = rep->recv_first;
    kiv_waiter *e = kiv_frame_chanentry(kiv_emu_chan->reply_entries, i);
    rep->recv_first = rep->recv_last = 0;
    e->flags |= KIV_WT_WOKEN;
    CHILD_CHECK_EQ(kiv_emu_inspost(e), 0);
    CHILD_CHECK_EQ(kiv_emu_mtxunlock(&rep->lock), 0);
    t.join();
    CHILD_CHECK_EQ(rc, -1);
    uint32_t tag = kiv_emu_instag(GetCurrentProcessId(), tid);
    CHILD_CHECK(report_args(cap, 9913) == std::to_string(GetCurrentProcessId()) + " " + std::to_string(tid) +
                                             " kiv_emu_insrecv 421 " + std::to_string((int)tag) + " ");
    return 0; /* the server mends the lists this left */
}

/* Detach while a thread still waits in a receive: the thread table hands
 * its block to the channel clean-up, which takes the entry off. */
KIV_CHILD(detach_while_waiting)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    std::thread([] {
        uint8_t b[16];
        kiv_emu_insrecv(KIV_CHAN_REPLY, sizeof b, b, nullptr, nullptr, nullptr);
    }).detach();
    CHILD_CHECK(srvtest::wait_word(HDR_REPLY, srvtest::CH_NRECV, 1));
    kiv_emu_libterm();
    CHILD_CHECK(kiv_emu_chan == nullptr);
    srvtest::area_view a;
    uint32_t c = a.w(HDR_REPLY);
    CHILD_CHECK_EQ(a.w(c + srvtest::CH_NRECV), 0);
    CHILD_CHECK_EQ(srvtest::free_entries(a, c), a.w(c + a.w(c + srvtest::CH_ENTOFF)));
    TerminateProcess(GetCurrentProcess(), 0); /* the waiting thread never returns */
    return 0;
}

class ChannelFailure : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(srv.start()) << srv.log(); }
    void TearDown() override
    {
        EXPECT_TRUE(chantest::at_rest(HDR_REQUEST)) << srv.log();
        EXPECT_TRUE(chantest::at_rest(HDR_REPLY)) << srv.log();
        EXPECT_EQ(srv.stop(), 0u) << srv.log();
    }
    kivtest::server srv;
};

TEST_F(ChannelFailure, EachExitReportsAndLeavesNoEntryBehind)
{
    for (const char *which : {"event", "wait", "block", "layout", "stamps", "unregister"}) {
        SCOPED_TRACE(which);
        auto r = kivtest::run_child("fails", {me(), which});
        EXPECT_EQ(r.exit_code, 0u) << r.output;
    }
}

TEST_F(ChannelFailure, ReceiverWhoseEntryWasTakenFailsWith9913)
{
    auto r = kivtest::run_child("entry_taken", {me()});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

TEST_F(ChannelFailure, DetachTakesTheEntriesOfWaitingThreadsOff)
{
    auto r = kivtest::run_child("detach_while_waiting", {me()});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

} // namespace
