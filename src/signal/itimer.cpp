/*
 * The interval timer: kiv_emu_setitimer and the timer thread.
 *
 * What callers see: one real-time timer per process that posts SIGALRM to
 * the process itself, first one value-period after the call and then every
 * value-period until a new setting arrives; the interval words set no
 * period. A value under one millisecond disarms it. Each call restarts the
 * period from the moment of the call. ovalue receives the setting stored
 * before the call; once the thread has woken for a setting, both halves of
 * it hold the value words. A null value is refused with errno 14.
 *
 * How it works: the first successful call makes an unnamed auto-reset event
 * and one thread that waits on it with the current period as its time-out.
 * A time-out posts the signal through kiv_emu_sigsend like any sender; a
 * call stores the new setting and sets the event, which wakes the thread
 * without a post so that it starts a fresh wait. A thread whose wait failed
 * ends and is replaced by the next call. At detach the thread is asked to
 * stop and given 500 ms; one that does not end by then is terminated, so
 * detach never waits for a thread that will not run again (at process exit
 * the system has already ended it, and under the loader lock its exit
 * cannot complete).
 *
 * Locking: none. The setting words and the flags are shared by the callers
 * and the thread without a lock; the last stored setting wins.
 */
#include <cstdint>

#include "diag/diag.h"
#include "base/consts.h"
#include "base/syscall.h"
#include "signal/internal.h"
#include "signal/signal.h"

enum {
    KIV_ITIMER_SECMAX = 100000000, /* seconds words must stay below this */
    KIV_ITIMER_USECMAX = 1000000,  /* microseconds words must stay below this */
    KIV_ITIMER_STOPWAIT = 500,     /* ms detach gives the thread to end */
    KIV_ITIMER_KILLCODE = 300,     /* exit code of a thread that had to be terminated */
};

static void kiv_sb_set(kiv_sigblk *sb, uint32_t bit)
{
    InterlockedOr(reinterpret_cast<volatile LONG *>(&sb->flags), (LONG)bit);
}
static void kiv_sb_clear(kiv_sigblk *sb, uint32_t bit)
{
    InterlockedAnd(reinterpret_cast<volatile LONG *>(&sb->flags), ~(LONG)bit);
}

/* The period of the value words in ms; INFINITE for no period. Computed in
 * 64 bits: a long period must never wrap around into a short one (49.7 days
 * and more would otherwise come out as any number of ms). Periods longer
 * than the longest finite wait get that wait; a negative or zero one is no
 * period, the same as a value below one millisecond. */
static DWORD kiv_itimer_period(int32_t sec, int32_t usec)
{
    int64_t ms = (int64_t)sec * 1000 + usec / 1000;
    if (ms <= 0)
        return INFINITE;
    if (ms >= (int64_t)INFINITE)
        return INFINITE - 1;
    return (DWORD)ms;
}

static DWORD WINAPI kiv_emu_itimer_thread(LPVOID arg)
{
    kiv_sigblk *sb = static_cast<kiv_sigblk *>(arg);
    DWORD timeout = INFINITE;
    for (;;) {
        if (sb->flags & KIV_SB_TIMER_STOP)
            return 0;
        DWORD r = kiv_sys.WaitForSingleObject(sb->timer_event, timeout);
        if (r != WAIT_OBJECT_0 && r != WAIT_TIMEOUT) {
            kiv_sb_set(sb, KIV_SB_TIMER_FAIL);
            return (DWORD)-1;
        }
        int32_t vsec = sb->timer[2], vusec = sb->timer[3];
        if (r == WAIT_TIMEOUT) {
            int e = 0;
            kiv_emu_sigsend(&e, KIV_P_PID, (int)sb->pid, KIV_SIGALRM);
        }
        timeout = kiv_itimer_period(vsec, vusec);
        sb->timer[0] = vsec;
        sb->timer[1] = vusec;
    }
}

/* Releases the thread handle and the event, whichever exist. */
static void kiv_itimer_release(kiv_sigblk *sb)
{
    if (sb->flags & KIV_SB_TIMER_RUN)
        kiv_sys.CloseHandle(sb->timer_thread);
    sb->timer_thread = nullptr;
    kiv_sb_clear(sb, KIV_SB_TIMER_RUN);
    if (sb->flags & KIV_SB_TIMER_EVENT)
        kiv_sys.CloseHandle(sb->timer_event);
    sb->timer_event = nullptr;
    kiv_sb_clear(sb, KIV_SB_TIMER_EVENT);
}

void kiv_sig_timerstop(kiv_sigblk *sb)
{
    if (sb->flags & KIV_SB_TIMER_RUN) {
        kiv_sb_set(sb, KIV_SB_TIMER_STOP);
        if (sb->flags & KIV_SB_TIMER_EVENT)
            kiv_sys.SetEvent(sb->timer_event);
        if (kiv_sys.WaitForSingleObject(sb->timer_thread, KIV_ITIMER_STOPWAIT) != WAIT_OBJECT_0)
            kiv_sys.TerminateThread(sb->timer_thread, KIV_ITIMER_KILLCODE);
    }
    kiv_itimer_release(sb);
}

static bool kiv_itimer_inrange(const kiv_timeval &t)
{
    return t.tv_sec < KIV_ITIMER_SECMAX && t.tv_usec < KIV_ITIMER_USECMAX;
}

extern "C" int kiv_emu_setitimer(int *err, int which, const kiv_itimerval *value, kiv_itimerval *ovalue)
{
    kiv_sigblk *sb = kiv_signal_blk;
    kiv_itimerval v = {};
    int e, details;
    DWORD tid;

    if (value)
        v = *value;
    kiv_emu_trace("setitimer   request  err-adr:%p type:%02d time:%02d.%06d %02d.%06d adr:%p\n", (void *)err,
                  which, v.it_interval.tv_sec, v.it_interval.tv_usec, v.it_value.tv_sec, v.it_value.tv_usec,
                  (void *)ovalue);

    if (kiv_emu_libsvrcheck() != 0 || !sb) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        e = KIV_EINVAL;
        details = 879;
        goto fail;
    }
    if (sb->flags & KIV_SB_TIMER_FAIL) {
        kiv_sb_clear(sb, KIV_SB_TIMER_FAIL);
        kiv_itimer_release(sb);
    }
    if (which != KIV_ITIMER_REAL) {
        e = KIV_EINVAL;
        details = 899;
        goto fail;
    }
    if (!value) {
        e = KIV_EFAULT;
        details = 902;
        goto fail;
    }
    /* Signed comparisons: negative words pass and mean no period. */
    if (!kiv_itimer_inrange(v.it_interval)) {
        e = KIV_EINVAL;
        details = 905;
        goto fail;
    }
    if (!kiv_itimer_inrange(v.it_value)) {
        e = KIV_EINVAL;
        details = 910;
        goto fail;
    }

    if (!(sb->flags & KIV_SB_TIMER_EVENT)) {
        sb->timer_event = kiv_sys.CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (!sb->timer_event) {
            e = KIV_EINVAL;
            details = 919;
            goto fail;
        }
        kiv_sb_set(sb, KIV_SB_TIMER_EVENT);
    }
    if (!(sb->flags & KIV_SB_TIMER_RUN)) {
        kiv_sb_clear(sb, KIV_SB_TIMER_STOP);
        sb->timer_thread = kiv_sys.CreateThread(nullptr, KIV_THREAD_STACK, kiv_emu_itimer_thread, sb,
                                              STACK_SIZE_PARAM_IS_A_RESERVATION, &tid);
        if (!sb->timer_thread) {
            kiv_sys.CloseHandle(sb->timer_event);
            sb->timer_event = nullptr;
            kiv_sb_clear(sb, KIV_SB_TIMER_EVENT);
            e = KIV_EINVAL;
            details = 932;
            goto fail;
        }
        sb->timer_tid = tid;
        kiv_sb_set(sb, KIV_SB_TIMER_RUN);
        Sleep(0);
    }

    if (ovalue) {
        ovalue->it_interval.tv_sec = sb->timer[0];
        ovalue->it_interval.tv_usec = sb->timer[1];
        ovalue->it_value.tv_sec = sb->timer[2];
        ovalue->it_value.tv_usec = sb->timer[3];
    }
    sb->timer[0] = v.it_interval.tv_sec;
    sb->timer[1] = v.it_interval.tv_usec;
    sb->timer[2] = v.it_value.tv_sec;
    sb->timer[3] = v.it_value.tv_usec;

    if (!kiv_sys.SetEvent(sb->timer_event)) {
        e = KIV_EINVAL;
        details = 959;
        goto fail;
    }
    kiv_emu_trace("setitimer   reply    rc:%02d errno:%02d details:%05d\n", 0, 0, 962);
    return 0;

fail:
    kiv_sig_seterr(err, e);
    kiv_emu_trace("setitimer   reply    rc:%02d errno:%02d details:%05d\n", -1, e, details);
    return -1;
}
