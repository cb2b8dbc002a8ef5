/*
 * Collecting children: wait, waitpid with WNOHANG and WNOWAIT, their
 * refusals and trace lines, and kiv_emu_sigprocstop.
 */
#include <cstdlib>
#include <functional>
#include <thread>

#include "capture.h"
#include "frame/frame.h"
#include "proctest.h"
#include "signal/internal.h"

using namespace proctest;

namespace {

std::string event_name(const char *what) { return "kivt-" + std::string(what) + "-" + str(GetCurrentProcessId()); }

/* ---- waitpid's refusals ---------------------------------------------------- */

struct waitpid_case {
    const char *name;
    int pid, options, details;
};

/* Wrong arguments are refused before the server is asked; each refusal
 * writes its request line and one reply line with its details code. There
 * are no process groups (pid 0, pid below -1). */
TEST(waitpid, RefusesProcessGroupsAndUnknownOptions)
{
    const waitpid_case cases[] = {
        {"pid 0", 0, KIV_WNOHANG, 551},
        {"pid -5", -5, KIV_WNOHANG, 551},
        {"pid 0 blocking", 0, 0, 551},
        {"options WNOWAIT alone", -1, KIV_WNOWAIT, 557},
        {"options WNOHANG and 1", -1, KIV_WNOHANG | 1, 557},
        {"options 1", 1234, 1, 557},
    };
    for (const waitpid_case &c : cases) {
        size_t mark = trace_count();
        int err = 0, st = 5;
        int rc = kiv_emu_waitpid(&err, c.pid, &st, c.options);
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_EQ(err, KIV_EINVAL) << c.name;
        auto t = trace_since(mark);
        char req[128], rep[128];
        std::snprintf(req, sizeof req, "waitpid     request  err-adr:%p pid:%02d stat:%p opt:%08x", (void *)&err,
                      c.pid, (void *)&st, (unsigned)c.options);
        std::snprintf(rep, sizeof rep, "waitpid     reply    rc:-1 errno:22 details:%05d", c.details);
        ASSERT_EQ(t.size(), 2u) << c.name;
        EXPECT_EQ(t[0], req) << c.name;
        EXPECT_EQ(t[1], rep) << c.name;
    }
}

/* Without the server both refuse with 22 (details 449 and 545) and report
 * 9903. */
TEST(waitpid, WithoutTheServerWaitAndWaitpidRefuse)
{
    struct {
        const char *name;
        std::function<int(int *, int *)> call;
        int details;
    } cases[] = {
        {"wait", [](int *e, int *s) { return kiv_emu_wait(e, s); }, 449},
        {"waitpid", [](int *e, int *s) { return kiv_emu_waitpid(e, -1, s, KIV_WNOHANG); }, 545},
    };
    for (auto &c : cases) {
        kivtest::report_capture cap;
        size_t mark = trace_count();
        int err = 0, st = 5, rc;
        {
            detached_scope off;
            rc = c.call(&err, &st);
        }
        EXPECT_EQ(rc, -1) << c.name;
        EXPECT_EQ(err, KIV_EINVAL) << c.name;
        EXPECT_EQ(cap.of(9903).size(), 1u) << c.name;
        auto t = trace_since(mark);
        char rep[128];
        std::snprintf(rep, sizeof rep, "%-12sreply    rc:-1 errno:22 details:%05d", c.name, c.details);
        ASSERT_EQ(t.size(), 2u) << c.name;
        EXPECT_EQ(t[1], rep) << c.name;
    }
}

/* ---- collecting ------------------------------------------------------------ */

/* wait blocks until the child ends, returns its id and exit status, and
 * leaves it collected: the next wait finds no child (ECHILD, *stat 0). */
KIV_CHILD(wait_collects)
{
    PCHECK_EQ(kiv_emu_libinit(), 0);
    int err = 0, st = -1;
    int pid = exec_role(&err, "exit_with", "7");
    PCHECK_EQ(pid > 0, true);
    size_t mark = trace_count();
    PCHECK_EQ(kiv_emu_wait(&err, &st), pid);
    PCHECK_EQ(st, exited(7));
    PCHECK_EQ(err, 0);
    auto t = trace_since(mark);
    PCHECK_EQ(t.size(), 4u); /* wait request, waitpid request and reply, wait reply */
    char rep[128];
    std::snprintf(rep, sizeof rep, "wait        reply    rc:%02d errno:00 details:00512", pid);
    PCHECK_EQ(t[3] == rep, true);
    PCHECK_EQ(expect_no_children(), 0);
    kiv_emu_libterm();
    return 0;
}

TEST(wait, CollectsTheChildWithItsExitStatus) { expect_role_ok("wait_collects"); }

/* A child that ended before wait was called is collected at once; two
 * children are collected one per wait. */
KIV_CHILD(wait_after_end)
{
    PCHECK_EQ(kiv_emu_libinit(), 0);
    int err = 0, st = -1;
    int a = exec_role(&err, "exit_with", "5"), b = exec_role(&err, "exit_with", "6");
    PCHECK_EQ(a > 0 && b > 0, true);
    PCHECK_EQ(ended_within((DWORD)a, 20000) && ended_within((DWORD)b, 20000), true);
    int first = kiv_emu_wait(&err, &st);
    int st2 = -1;
    int second = kiv_emu_wait(&err, &st2);
    PCHECK_EQ((first == a && second == b && st == exited(5) && st2 == exited(6)) ||
                  (first == b && second == a && st == exited(6) && st2 == exited(5)),
              true);
    kiv_emu_libterm();
    return 0;
}

TEST(wait, CollectsChildrenThatEndedBeforeTheCall) { expect_role_ok("wait_after_end"); }

int usr1_calls;
void __cdecl on_usr1(int) { usr1_calls++; }

/* A signal sent while wait blocks neither ends the wait nor runs there; it
 * stays pending for the next delivery point. */
KIV_CHILD(wait_ignores_signals)
{
    PCHECK_EQ(kiv_emu_libinit(), 0);
    int err = 0, st = -1;
    kiv_sigaction_t act = {};
    act.sa_handler = on_usr1;
    PCHECK_EQ(kiv_emu_sigaction(&err, KIV_SIGUSR1, &act, nullptr), 0);
    std::string ev = event_name("sigwait");
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, ev.c_str());
    PCHECK_EQ(go != nullptr, true);
    int pid = exec_role(&err, "exit_on_event", ev.c_str(), "3");
    PCHECK_EQ(pid > 0, true);
    std::thread poster([&] {
        int e = 0;
        kiv_emu_kill(&e, (int)GetCurrentProcessId(), KIV_SIGUSR1);
        Sleep(300);
        SetEvent(go);
    });
    int got = kiv_emu_wait(&err, &st);
    poster.join();
    PCHECK_EQ(got, pid);
    PCHECK_EQ(st, exited(3));
    PCHECK_EQ(usr1_calls, 0);
    kiv_sigset_t none = {};
    PCHECK_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &none, nullptr), 0);
    PCHECK_EQ(usr1_calls, 1);
    CloseHandle(go);
    kiv_emu_libterm();
    return 0;
}

TEST(wait, SignalsDoNotInterruptIt) { expect_role_ok("wait_ignores_signals"); }

/* WNOHANG: 0 while the child runs, its id once it has ended, then ECHILD. */
KIV_CHILD(waitpid_nohang)
{
    PCHECK_EQ(kiv_emu_libinit(), 0);
    std::string ev = event_name("nohang");
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, ev.c_str());
    PCHECK_EQ(go != nullptr, true);
    int err = 0, st = -1;
    int pid = exec_role(&err, "exit_on_event", ev.c_str(), "9");
    PCHECK_EQ(pid > 0, true);
    err = 77;
    PCHECK_EQ(kiv_emu_waitpid(&err, -1, &st, KIV_WNOHANG), 0);
    PCHECK_EQ(st, 0);
    PCHECK_EQ(err, 0);
    SetEvent(go);
    st = -1;
    PCHECK_EQ(collect(&err, &st), pid);
    PCHECK_EQ(st, exited(9));
    PCHECK_EQ(expect_no_children(), 0);
    CloseHandle(go);
    kiv_emu_libterm();
    return 0;
}

TEST(waitpid, WnohangReportsNothingWhileTheChildRunsAndItsStatusAfter) { expect_role_ok("waitpid_nohang"); }

/* WNOWAIT reports the ended child and leaves it to be collected again; a
 * null stat is allowed. */
KIV_CHILD(waitpid_nowait)
{
    PCHECK_EQ(kiv_emu_libinit(), 0);
    int err = 0, st = -1;
    int pid = exec_role(&err, "exit_with", "300"); /* only the low byte is kept, as on UNIX */
    PCHECK_EQ(pid > 0, true);
    PCHECK_EQ(collect(&err, &st, 20000, KIV_WNOWAIT), pid);
    PCHECK_EQ(st, exited(300));
    PCHECK_EQ(kiv_emu_waitpid(&err, -1, nullptr, KIV_WNOHANG | KIV_WNOWAIT), pid);
    st = -1;
    PCHECK_EQ(kiv_emu_waitpid(&err, -1, &st, KIV_WNOHANG), pid);
    PCHECK_EQ(st, exited(300));
    PCHECK_EQ(expect_no_children(), 0);
    kiv_emu_libterm();
    return 0;
}

TEST(waitpid, WnowaitLeavesTheChildToBeCollected) { expect_role_ok("waitpid_nowait"); }

/* ---- kiv_emu_sigprocstop ---------------------------------------------------- */

/* The caller's value names the client to end; the server ends it through
 * its exit event (exit code 0). A value that names no client is refused. */
KIV_CHILD(stop_child)
{
    PCHECK_EQ(kiv_emu_libinit(), 0);
    std::string ev = event_name("stopready");
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, ev.c_str());
    PCHECK_EQ(ready != nullptr, true);
    int err = 0, st = -1;
    int pid = exec_role(&err, "stay_attached", ev.c_str());
    PCHECK_EQ(pid > 0, true);
    PCHECK_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);
    PCHECK_EQ(kiv_emu_sigprocstop(pid), 0);
    PCHECK_EQ(collect(&err, &st), pid);
    PCHECK_EQ(st, exited(0));
    PCHECK_EQ(kiv_emu_sigprocstop(pid), -4);
    PCHECK_EQ(kiv_emu_sigprocstop(0x7ffffff0), -4);
    PCHECK_EQ(kiv_emu_sigprocstop(0), -4);
    CloseHandle(ready);
    kiv_emu_libterm();
    return 0;
}

TEST(sigprocstop, EndsTheClientItNames) { expect_role_ok("stop_child"); }

/* Never attached: there is no server to ask, and the call says so. */
KIV_CHILD(stop_unattached)
{
    PCHECK_EQ(kiv_signal_blk == nullptr, true);
    PCHECK_EQ(kiv_emu_sigprocstop((int)GetCurrentProcessId()), -1);
    return 0;
}

TEST(sigprocstop, WithoutAServerReturnsMinusOne) { expect_role_ok("stop_unattached"); }

} // namespace
