/*
 * The interval timer: the refusals, arming, re-arming and disarming (each
 * only as "it fired within N seconds" or "nothing came while disarmed"), the
 * failure exits, the replacement of a thread whose wait failed, and the
 * stop at detach, bounded also for a thread that does not stop.
 */
#include <thread>

#include "sigtest.h"

using namespace sigtest;

namespace {

kiv_itimerval tv(int isec, int iusec, int vsec, int vusec)
{
    kiv_itimerval v;
    v.it_interval.tv_sec = isec;
    v.it_interval.tv_usec = iusec;
    v.it_value.tv_sec = vsec;
    v.it_value.tv_usec = vusec;
    return v;
}

std::vector<int32_t> words(const kiv_itimerval &v)
{
    return {v.it_interval.tv_sec, v.it_interval.tv_usec, v.it_value.tv_sec, v.it_value.tv_usec};
}

int arm(int vsec, int vusec, kiv_itimerval *old = nullptr)
{
    int err = 0;
    kiv_itimerval v = tv(0, 0, vsec, vusec);
    return kiv_emu_setitimer(&err, KIV_ITIMER_REAL, &v, old);
}

/* SIGALRM deliveries on this thread within ms. */
size_t alarms_within(DWORD ms, size_t want)
{
    DWORD start = GetTickCount();
    while (hit_signals().size() < want) {
        DWORD spent = GetTickCount() - start;
        if (spent >= ms)
            break;
        deliver_within(ms - spent);
    }
    return hit_signals().size();
}

/* The cases in the test process leave the timer disarmed. */
class itimer : public sig {
protected:
    void TearDown() override
    {
        arm(0, 0);
        sig::TearDown();
    }
};

TEST_F(itimer, Refusals)
{
    struct {
        const char *what;
        int which;
        kiv_itimerval v;
        int details;
    } cases[] = {
        {"which 0", 0, tv(0, 0, 1, 0), 899},
        {"which 2", 2, tv(0, 0, 1, 0), 899},
        {"interval seconds", 1, tv(100000000, 0, 1, 0), 905},
        {"interval microseconds", 1, tv(0, 1000000, 1, 0), 905},
        {"value seconds", 1, tv(0, 0, 100000000, 0), 910},
        {"value microseconds", 1, tv(0, 0, 0, 1000000), 910},
    };
    ASSERT_EQ(arm(0, 0), 0);
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        kiv_itimerval old = tv(7, 7, 7, 7), now;
        int err = 0;
        size_t mark = trace_count();
        EXPECT_EQ(kiv_emu_setitimer(&err, c.which, &c.v, &old), -1);
        EXPECT_EQ(err, KIV_EINVAL);
        EXPECT_EQ(words(old), words(tv(7, 7, 7, 7))) << "ovalue is not written";
        auto t = trace_since(mark);
        ASSERT_EQ(t.size(), 2u);
        char want[100];
        snprintf(want, sizeof want, "setitimer   reply    rc:-1 errno:22 details:%05d", c.details);
        EXPECT_EQ(t[1], want);
        ASSERT_EQ(arm(0, 0, &now), 0);
        EXPECT_EQ(words(now), words(tv(0, 0, 0, 0))) << "the setting is unchanged";
    }
    /* The bounds are signed: negative words pass (and arm nothing). */
    int err = 0;
    kiv_itimerval neg = tv(-1, -1, -1, 0);
    EXPECT_EQ(kiv_emu_setitimer(&err, 1, &neg, nullptr), 0);
    EXPECT_EQ(arm(99999999, 999999), 0) << "the largest words in range";
}

TEST_F(itimer, NullValueIsRefusedWithoutBeingRead)
{
    int err = 0;
    kiv_itimerval old = tv(7, 7, 7, 7);
    size_t mark = trace_count();
    EXPECT_EQ(kiv_emu_setitimer(&err, 1, nullptr, &old), -1);
    EXPECT_EQ(err, KIV_EFAULT);
    EXPECT_EQ(words(old), words(tv(7, 7, 7, 7)));
    char want[200];
    snprintf(want, sizeof want, "setitimer   request  err-adr:%p type:01 time:00.000000 00.000000 adr:%p",
             (void *)&err, (void *)&old);
    EXPECT_EQ(trace_since(mark),
              (std::vector<std::string>{want, "setitimer   reply    rc:-1 errno:14 details:00902"}));
}

TEST_F(itimer, RefusesWhenNotAttached)
{
    kiv_itimerval v = tv(0, 0, 1, 0), old = tv(7, 7, 7, 7);
    EXPECT_TRUE(refused_detached("setitimer", 879, [&](int *e) { return kiv_emu_setitimer(e, 1, &v, &old); }));
    EXPECT_EQ(words(old), words(tv(7, 7, 7, 7)));
}

/* Value 1 s with interval 0 posts again and again, not once, until the
 * timer is set to 0; later calls see the value words in both halves. */
TEST_F(itimer, ArmsRepeatsAndDisarms)
{
    ASSERT_EQ(handle(KIV_SIGALRM, record), 0);
    int err = 0;
    kiv_itimerval v = tv(0, 0, 1, 0), old = tv(7, 7, 7, 7);
    size_t mark = trace_count();
    ASSERT_EQ(kiv_emu_setitimer(&err, 1, &v, &old), 0);
    EXPECT_EQ(alarms_within(15000, 3), 3u) << "three alarms within 15 s";
    for (auto &h : hits())
        EXPECT_EQ(h.signo, KIV_SIGALRM);

    ASSERT_EQ(arm(0, 0, &old), 0);
    EXPECT_EQ(words(old), words(tv(1, 0, 1, 0))) << "the interval words hold a copy of the value words";
    drain();
    clear_hits();
    EXPECT_EQ(deliver_within(2500), 0) << "disarmed: nothing comes";
    EXPECT_TRUE(hits().empty());

    /* The request line, and the timer thread's posts between the lines. */
    auto t = trace_since(mark);
    char want[200];
    snprintf(want, sizeof want, "setitimer   request  err-adr:%p type:01 time:00.000000 01.000000 adr:%p",
             (void *)&err, (void *)&old);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t[0], want);
    EXPECT_EQ(t[1], "setitimer   reply    rc:00 errno:00 details:00962");
    char post[100];
    snprintf(post, sizeof post, "sigsend     request  err-adr:");
    auto posts = lines_starting(t, post);
    ASSERT_GE(posts.size(), 3u);
    char tail[60];
    snprintf(tail, sizeof tail, " id-type:01 id:%05d sig-no:14", (int)GetCurrentProcessId());
    EXPECT_NE(posts[0].find(tail), std::string::npos) << posts[0];
}

TEST_F(itimer, ValueUnderOneMillisecondPostsNothing)
{
    ASSERT_EQ(handle(KIV_SIGALRM, record), 0);
    ASSERT_EQ(arm(0, 500), 0);
    EXPECT_EQ(deliver_within(2500), 0);
    EXPECT_TRUE(hits().empty());
}

/* Every call restarts the period, also one that sets the same value. */
TEST_F(itimer, EachCallRestartsThePeriod)
{
    ASSERT_EQ(handle(KIV_SIGALRM, record), 0);
    kiv_itimerval old;
    ASSERT_EQ(arm(4, 0), 0);
    for (int i = 0; i < 12; i++) {
        Sleep(250);
        ASSERT_EQ(arm(4, 0, &old), 0);
    }
    int fired;
    EXPECT_EQ(kiv_emu_sig_wait(1, nullptr, &fired, 0, nullptr), 0) << "no period ran out in 3 s of re-arming";
    EXPECT_EQ(alarms_within(15000, 1), 1u) << "left alone, it fires";
}

/* ---- failures and the thread's life, each in a fresh process -------------- */

HANDLE timer_event_seen;

HANDLE WINAPI no_event(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR)
{
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
}
HANDLE WINAPI no_thread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD, LPDWORD)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
BOOL WINAPI timer_event_unset(HANDLE h)
{
    if (h == timer_event_seen) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return ::SetEvent(h);
}
DWORD WINAPI timer_wait_fails(HANDLE h, DWORD ms)
{
    if (h == timer_event_seen) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return ::WaitForSingleObject(h, ms);
}
DWORD WINAPI timer_wait_hangs(HANDLE h, DWORD ms)
{
    if (h == timer_event_seen)
        for (;;)
            Sleep(INFINITE);
    return ::WaitForSingleObject(h, ms);
}

HANDLE dup(HANDLE h)
{
    HANDLE d = nullptr;
    DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &d, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return d;
}

/* The reply line of the last setitimer call. */
std::string last_reply(size_t mark)
{
    auto r = lines_starting(trace_since(mark), "setitimer   reply");
    return r.empty() ? "" : r.back();
}

/* Whether the timer thread took up a setting with value seconds vsec within
 * 10 s: after its wake-up it copies the value words into the interval words. */
bool took_setting(kiv_sigblk *sb, int vsec)
{
    for (int i = 0; i < 1000 && sb->timer[0] != vsec; i++)
        Sleep(10);
    return sb->timer[0] == vsec;
}

KIV_CHILD(timer_failures)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    kiv_sigblk *sb = kiv_signal_blk;
    int err = 0;
    kiv_itimerval v = tv(0, 0, 5, 0), old = tv(7, 7, 7, 7);

    /* No event: nothing is made, nothing written. */
    size_t mark = trace_count();
    kiv_sys.CreateEventA = no_event;
    CHILD_CHECK_EQ(kiv_emu_setitimer(&err, 1, &v, &old), -1);
    kiv_sys_reset();
    CHILD_CHECK_EQ(err, KIV_EINVAL);
    CHILD_CHECK_EQ(last_reply(mark) == "setitimer   reply    rc:-1 errno:22 details:00919", true);
    CHILD_CHECK_EQ(sb->flags, 0);
    CHILD_CHECK_EQ(old.it_value.tv_sec, 7);

    /* No thread: the event made for it is closed again. */
    mark = trace_count();
    kiv_sys.CreateThread = no_thread;
    CHILD_CHECK_EQ(kiv_emu_setitimer(&err, 1, &v, &old), -1);
    kiv_sys_reset();
    CHILD_CHECK_EQ(last_reply(mark) == "setitimer   reply    rc:-1 errno:22 details:00932", true);
    CHILD_CHECK_EQ(sb->flags, 0);
    CHILD_CHECK_EQ(sb->timer_event == nullptr, true);
    CHILD_CHECK_EQ(old.it_value.tv_sec, 7);

    /* The thread runs; the event cannot be set: ovalue is filled and the
     * new setting stored all the same. */
    CHILD_CHECK_EQ(kiv_emu_setitimer(&err, 1, &v, &old), 0);
    CHILD_CHECK_EQ(sb->flags, KIV_SB_TIMER_RUN | KIV_SB_TIMER_EVENT);
    CHILD_CHECK_EQ(old.it_value.tv_sec, 0);
    CHILD_CHECK_EQ(took_setting(sb, 5), true); /* the thread is in its loop before the fakes go in */
    timer_event_seen = sb->timer_event;
    kiv_sys.SetEvent = timer_event_unset;
    kiv_itimerval v2 = tv(0, 0, 6, 0);
    mark = trace_count();
    CHILD_CHECK_EQ(kiv_emu_setitimer(&err, 1, &v2, &old), -1);
    kiv_sys_reset();
    CHILD_CHECK_EQ(last_reply(mark) == "setitimer   reply    rc:-1 errno:22 details:00959", true);
    CHILD_CHECK_EQ(old.it_value.tv_sec, 5);
    CHILD_CHECK_EQ(sb->timer[2], 6);

    /* A failed wait ends the thread; the next call replaces it. */
    HANDLE first = dup(sb->timer_thread);
    kiv_sys.WaitForSingleObject = timer_wait_fails;
    CHILD_CHECK_EQ(kiv_emu_setitimer(&err, 1, &v, nullptr), 0); /* wakes it into the failing wait */
    CHILD_CHECK_EQ(WaitForSingleObject(first, 10000), WAIT_OBJECT_0);
    kiv_sys_reset();
    DWORD code = 0;
    GetExitCodeThread(first, &code);
    CHILD_CHECK_EQ(code, (DWORD)-1);
    CHILD_CHECK_EQ(sb->flags & KIV_SB_TIMER_FAIL, KIV_SB_TIMER_FAIL);
    CloseHandle(first);

    CHILD_CHECK_EQ(handle(KIV_SIGALRM, record), 0);
    CHILD_CHECK_EQ(arm(0, 300000), 0);
    CHILD_CHECK_EQ(sb->flags, KIV_SB_TIMER_RUN | KIV_SB_TIMER_EVENT);
    CHILD_CHECK_EQ(alarms_within(10000, 1) >= 1, true); /* the new thread posts */
    kiv_emu_libterm();
    return 0;
}

TEST(itimer_thread, FailuresAndAThreadWhoseWaitFailed)
{
    expect_child_ok("timer_failures", {}, 60000);
}

/* argv: "stops" or "hangs". Detach stops the thread, or terminates one that
 * does not stop within its bound; either way detach returns. */
KIV_CHILD(timer_detach)
{
    bool hangs = std::string(argv[0]) == "hangs";
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    CHILD_CHECK_EQ(arm(1, 0), 0);
    kiv_sigblk *sb = kiv_signal_blk;
    CHILD_CHECK_EQ(took_setting(sb, 1), true);
    HANDLE t = dup(sb->timer_thread);
    timer_event_seen = sb->timer_event;
    if (hangs) {
        kiv_sys.WaitForSingleObject = timer_wait_hangs;
        CHILD_CHECK_EQ(arm(1, 0), 0); /* wakes it into the wait that never returns */
        Sleep(200);
    }
    DWORD start = GetTickCount();
    kiv_emu_libterm();
    DWORD took = GetTickCount() - start;
    kiv_sys_reset();
    CHILD_CHECK_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    CHILD_CHECK_EQ(code, hangs ? 300u : 0u);
    std::printf("detach took %lu ms\n", took);
    CloseHandle(t);
    return 0;
}

TEST(itimer_thread, DetachStopsTheThread)
{
    for (const char *c : {"stops", "hangs"}) {
        SCOPED_TRACE(c);
        expect_child_ok("timer_detach", {c});
    }
}

} // namespace
