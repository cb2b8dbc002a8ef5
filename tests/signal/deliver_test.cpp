/*
 * Signal delivery: the signal block and its semaphores at attach and
 * detach, posting with kiv_emu_kill and kiv_emu_sigsend within a process and
 * across processes, kiv_emu_sigaction, and every refusal.
 */
#include <thread>

#include "frame/channel.h"
#include "sigtest.h"

using namespace sigtest;

namespace {

DWORD me() { return GetCurrentProcessId(); }

int post_to(DWORD pid, int signo, int *err)
{
    return kiv_emu_kill(err, (int)pid, signo);
}

/* ---- the signal block ---------------------------------------------------- */

TEST_F(sig, AttachMadeTheBlockWithSevenOpenSemaphores)
{
    kiv_sigblk *sb = kiv_signal_blk;
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->pid, me());
    EXPECT_EQ(sb->area, kiv_frame_proc->area);
    EXPECT_EQ(sb->stamp, &kiv_frame_proc->start_stamp);
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(rows[i].name);
        const kiv_sigrec &r = sb->rec[i];
        EXPECT_EQ(r.flags, KIV_SR_OPEN);
        EXPECT_EQ(r.signo, rows[i].signo);
        EXPECT_EQ(r.bits[0], 1u << rows[i].bit);
        EXPECT_EQ(r.bits[1] | r.bits[2] | r.bits[3], 0u);
        EXPECT_NE(r.sem, nullptr);
        EXPECT_TRUE(sem_exists(semname(rows[i].name, me()))) << semname(rows[i].name, me());
    }
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(sb->empty[k], 0u);
}

/* argv: case. Set-up failures, driven without a full attach. */
HANDLE WINAPI fourth_sem_fails(LPSECURITY_ATTRIBUTES sa, LONG init, LONG max, LPCSTR name);
int sem_calls;
bool sem_args_ok = true;

HANDLE WINAPI fourth_sem_fails(LPSECURITY_ATTRIBUTES sa, LONG init, LONG max, LPCSTR name)
{
    if (sa != kiv_base_secattrs(KIV_SEC_OWN) || init != 0 || max != 268435455 ||
        semname(rows[sem_calls].name, me()) != name) {
        std::printf("semaphore %d made with the wrong arguments: %s %ld %ld\n", sem_calls, name, init, max);
        sem_args_ok = false;
    }
    if (++sem_calls == 4) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return ::CreateSemaphoreA(sa, init, max, name);
}

LPVOID WINAPI no_heap(HANDLE, DWORD, SIZE_T)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

KIV_CHILD(setup_fails)
{
    std::string which = argv[0];
    kivtest::report_capture cap;
    kiv_emu_errinit();
    CHILD_CHECK_EQ(kiv_emu_secinit(), 0);
    if (which == "heap") {
        kiv_sys.HeapAlloc = no_heap;
        CHILD_CHECK_EQ(kiv_emu_sigtblinit(nullptr, nullptr), -1);
        kiv_sys_reset();
        CHILD_CHECK_EQ(kiv_signal_blk == nullptr, true);
        auto r = reported(cap, 9916);
        CHILD_CHECK_EQ(r.size(), 1);
        CHILD_CHECK_EQ(r[0] == (std::vector<std::string>{str(me()), "HeapAlloc", "8", "92"}), true);
    } else {
        kiv_sys.CreateSemaphoreA = fourth_sem_fails;
        CHILD_CHECK_EQ(kiv_emu_sigtblinit(nullptr, nullptr), -1);
        kiv_sys_reset();
        CHILD_CHECK_EQ(sem_args_ok, true);
        /* A refused create means the name is held by something else. */
        auto r = reported(cap, 9920);
        CHILD_CHECK_EQ(cap.reports().size(), 1);
        CHILD_CHECK_EQ(r.size(), 1);
        CHILD_CHECK_EQ(r[0].size(), 3);
        CHILD_CHECK_EQ(r[0][1] == semname(rows[3].name, me()), true);
        kiv_sigblk *sb = kiv_signal_blk;
        CHILD_CHECK_EQ(sb != nullptr, true);
        for (int i = 0; i < 7; i++) {
            CHILD_CHECK_EQ(sb->rec[i].flags, i < 3 ? (uint32_t)KIV_SR_OPEN : 0u);
            CHILD_CHECK_EQ(sem_exists(semname(rows[i].name, me())), i < 3);
        }
        kiv_emu_sigtblterm();
        CHILD_CHECK_EQ(kiv_signal_blk == nullptr, true);
        for (int i = 0; i < 3; i++)
            CHILD_CHECK_EQ(sem_exists(semname(rows[i].name, me())), false);
    }
    kiv_emu_secterm();
    kiv_emu_errterm();
    return 0;
}

TEST(sigblock, SetUpFailures)
{
    for (const char *c : {"heap", "semaphore"}) {
        SCOPED_TRACE(c);
        expect_child_ok("setup_fails", {c});
    }
}

/* A semaphore that the library made under the name already (an earlier
 * process of this id's, whose semaphore a sender still held) is opened, its
 * count kept; detach closes all seven. */
KIV_CHILD(preexisting_semaphore)
{
    CHILD_CHECK_EQ(kiv_emu_secinit(), 0);
    HANDLE mine = CreateSemaphoreA(kiv_base_secattrs(KIV_SEC_OWN), 2, 10, semname("SIGUSR1", me()).c_str());
    CHILD_CHECK_EQ(mine != nullptr, true);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    CHILD_CHECK_EQ(handle(KIV_SIGUSR1, record), 0);
    int fired;
    CHILD_CHECK_EQ(kiv_emu_sig_wait(1, nullptr, &fired, 0, nullptr), 1);
    CHILD_CHECK_EQ(hits().size(), 2);
    kiv_emu_libterm();
    for (auto &r : rows)
        CHILD_CHECK_EQ(sem_exists(semname(r.name, me())), r.signo == KIV_SIGUSR1); /* only ours is left */
    CloseHandle(mine);
    return 0;
}

TEST(sigblock, ExistingSemaphoreKeepsItsCountAndDetachClosesAll)
{
    expect_child_ok("preexisting_semaphore", {});
}

/* argv: case. A name of this process's signal objects held by an object
 * the library did not make (made before the process, under the process id
 * the maker guessed): with another list it would let its maker post
 * signals at will; of another type it would fail the create. Either way
 * the set-up fails with a report that names the object and what holds it,
 * and uses nothing of the squatter's. */
KIV_CHILD(names_taken)
{
    std::string which = argv[0];
    kivtest::report_capture cap;
    kiv_emu_errinit();
    CHILD_CHECK_EQ(kiv_emu_secinit(), 0);
    std::string name = which == "type" ? "Global\\KIV_SIGPEND_" + [] {
        char b[16];
        snprintf(b, sizeof b, "%08lx", GetCurrentProcessId());
        return std::string(b);
    }() : semname(rows[2].name, me());
    HANDLE squat = which == "type" ? CreateEventA(nullptr, TRUE, FALSE, name.c_str())
                                   : CreateSemaphoreA(nullptr, 5, 10, name.c_str());
    CHILD_CHECK_EQ(squat != nullptr, true);
    CHILD_CHECK_EQ(kiv_emu_sigtblinit(nullptr, nullptr), -1);
    auto r = reported(cap, 9920);
    CHILD_CHECK_EQ(r.size(), 1);
    CHILD_CHECK_EQ(r[0].size(), 3);
    CHILD_CHECK_EQ(r[0][0] == str(me()), true);
    CHILD_CHECK_EQ(r[0][1] == name, true);
    const char *want = which == "type" ? "an object of another type" : "an object with an access list the library does not give (owner ";
    if (r[0][2].find(want) != 0) {
        std::printf("what holds it: %s\n", r[0][2].c_str());
        return 9;
    }
    kiv_sigblk *sb = kiv_signal_blk;
    CHILD_CHECK_EQ(sb != nullptr, true);
    if (which != "type") {
        CHILD_CHECK_EQ(sb->rec[2].flags, 0u); /* the squatter's is not ours */
        CHILD_CHECK_EQ(WaitForSingleObject(squat, 0), (DWORD)WAIT_OBJECT_0); /* its count untouched */
    }
    kiv_emu_sigtblterm();
    CloseHandle(squat);
    return 0;
}

TEST(sigblock, NamesTakenByObjectsTheLibraryDidNotMakeAreRefusedAndNamed)
{
    for (const char *c : {"list", "type"}) {
        SCOPED_TRACE(c);
        expect_child_ok("names_taken", {c});
    }
}

/* ---- kill and sigsend ---------------------------------------------------- */

KIV_CHILD(idle) { Sleep(30000); return 0; }

TEST_F(sig, KillRefusals)
{
    auto idle = kivtest::start_child("idle");
    ASSERT_TRUE(idle.started());
    struct {
        DWORD pid;
        int signo, err, details;
    } cases[] = {
        {me(), 9, KIV_EINVAL, 298},
        {me(), 17, KIV_EINVAL, 298},
        {me(), -5, KIV_EINVAL, 298},
        {idle.pid(), KIV_SIGTERM, KIV_ESRCH, 307},
        {0x7ffffff0, KIV_SIGUSR1, KIV_ESRCH, 307},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.pid) + " " + std::to_string(c.signo));
        int err = 0;
        size_t mark = trace_count();
        EXPECT_EQ(post_to(c.pid, c.signo, &err), -1);
        EXPECT_EQ(err, c.err);
        auto t = trace_since(mark);
        char want[4][160];
        snprintf(want[0], sizeof want[0], "kill        request  err-adr:%p pid:%05d sig-no:%02d", (void *)&err,
                 (int)c.pid, c.signo);
        snprintf(want[1], sizeof want[1], "sigsend     request  err-adr:%p id-type:01 id:%05d sig-no:%02d",
                 (void *)&err, (int)c.pid, c.signo);
        snprintf(want[2], sizeof want[2], "sigsend     reply    rc:-1 errno:%02d details:%05d", c.err, c.details);
        snprintf(want[3], sizeof want[3], "kill        reply    rc:-1 errno:%02d details:00207", c.err);
        EXPECT_EQ(t, (std::vector<std::string>{want[0], want[1], want[2], want[3]}));
    }
    idle.kill();
}

TEST_F(sig, KillLeavesErrnoAloneAndShowsItsOldValue)
{
    int err = 77;
    size_t mark = trace_count();
    EXPECT_EQ(post_to(me(), KIV_SIGCHLD, &err), 0);
    EXPECT_EQ(err, 77);
    auto t = trace_since(mark);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[2], "sigsend     reply    rc:00 errno:77 details:00313");
    EXPECT_EQ(t[3], "kill        reply    rc:00 errno:77 details:00207");
}

TEST_F(sig, SigsendTakesOnlyProcessIds)
{
    for (int idtype : {0, 2, -1}) {
        SCOPED_TRACE(idtype);
        int err = 0;
        size_t mark = trace_count();
        EXPECT_EQ(kiv_emu_sigsend(&err, idtype, (int)me(), KIV_SIGUSR1), -1);
        EXPECT_EQ(err, KIV_EINVAL);
        auto t = trace_since(mark);
        ASSERT_EQ(t.size(), 2u);
        EXPECT_EQ(t[1], "sigsend     reply    rc:-1 errno:22 details:00250");
    }
    int fired;
    EXPECT_EQ(kiv_emu_sig_wait(1, nullptr, &fired, 0, nullptr), 0) << "nothing was posted";
}

TEST_F(sig, DeliveryCallsRefuseWhenNotAttached)
{
    struct {
        const char *name;
        int (*call)(int *);
        int details;
    } cases[] = {
        {"kill", [](int *e) { return kiv_emu_kill(e, (int)GetCurrentProcessId(), KIV_SIGUSR1); }, 202},
        {"sigsend", [](int *e) { return kiv_emu_sigsend(e, 1, (int)GetCurrentProcessId(), KIV_SIGUSR1); }, 244},
        {"sigaction",
         [](int *e) {
             kiv_sigaction_t a = {};
             a.sa_handler = record;
             return kiv_emu_sigaction(e, KIV_SIGUSR1, &a, nullptr);
         },
         344},
    };
    for (auto &c : cases)
        EXPECT_TRUE(refused_detached(c.name, c.details, c.call)) << "the refusal comes before anything else";
    int fired;
    EXPECT_EQ(kiv_emu_sig_wait(1, nullptr, &fired, 0, nullptr), 0) << "nothing was posted";
    EXPECT_EQ(kiv_signal_blk->rec[0].handler, nullptr) << "nothing was installed";
}

DWORD open_access;
BOOL open_inherit = TRUE;
HANDLE WINAPI watch_open(DWORD access, BOOL inherit, LPCSTR name)
{
    open_access = access;
    open_inherit = inherit;
    return ::OpenSemaphoreA(access, inherit, name);
}
BOOL WINAPI full_semaphore(HANDLE, LONG, LPLONG)
{
    SetLastError(ERROR_TOO_MANY_POSTS);
    return FALSE;
}

/* Posting asks only for the rights a post needs; a count already at its
 * maximum loses the post without telling the sender. */
TEST_F(sig, PostOpensWithPostRightsAndIgnoresAFullCount)
{
    kiv_sys.OpenSemaphoreA = watch_open;
    int err = 0;
    ASSERT_EQ(post_to(me(), KIV_SIGUSR1, &err), 0);
    EXPECT_EQ(open_access, (DWORD)(SEMAPHORE_MODIFY_STATE | SYNCHRONIZE));
    EXPECT_EQ(open_inherit, FALSE);
    kiv_sys.ReleaseSemaphore = full_semaphore;
    size_t mark = trace_count();
    EXPECT_EQ(post_to(me(), KIV_SIGUSR1, &err), 0);
    auto t = trace_since(mark);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[2], "sigsend     reply    rc:00 errno:00 details:00313");
}

HANDLE WINAPI no_event(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR)
{
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
}

/* Signal 0 goes to the server; a request that cannot be sent fails the
 * probe and posts nothing. */
TEST_F(sig, ProbeThatCannotBeSentFails)
{
    kivtest::report_capture cap;
    kiv_sys.CreateEventA = no_event;
    int err = 0;
    size_t mark = trace_count();
    EXPECT_EQ(post_to(me(), 0, &err), -1);
    kiv_sys_reset();
    EXPECT_EQ(err, KIV_EINVAL);
    auto t = trace_since(mark);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[2], "sigsend     reply    rc:-1 errno:22 details:00266");
    EXPECT_EQ(t[3], "kill        reply    rc:-1 errno:22 details:00207");
    EXPECT_EQ(reported(cap, 9910).size(), 1u) << "the channel reports its own failure";
    int fired;
    EXPECT_EQ(kiv_emu_sig_wait(1, nullptr, &fired, 0, nullptr), 0) << "nothing was posted";
}

/* Signal 0 asks the server, which knows the registered processes. */
TEST_F(sig, ProbeReportsTheServersAnswer)
{
    auto idle = kivtest::start_child("idle");
    ASSERT_TRUE(idle.started());
    struct {
        const char *what;
        DWORD pid;
        int rc, err, details;
    } cases[] = {
        {"this process", me(), 0, 77, 286},
        {"a process without the library", idle.pid(), -1, KIV_ESRCH, 283},
        {"no process", 0x7ffffff0, -1, KIV_ESRCH, 283},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        int err = 77;
        size_t mark = trace_count();
        EXPECT_EQ(post_to(c.pid, 0, &err), c.rc);
        EXPECT_EQ(err, c.err);
        auto t = trace_since(mark);
        ASSERT_EQ(t.size(), 4u);
        char want[2][100];
        snprintf(want[0], sizeof want[0], "sigsend     reply    rc:%02d errno:%02d details:%05d", c.rc, c.err,
                 c.details);
        snprintf(want[1], sizeof want[1], "kill        reply    rc:%02d errno:%02d details:00207", c.rc, c.err);
        EXPECT_EQ(t[2], want[0]);
        EXPECT_EQ(t[3], want[1]);
    }
    int fired;
    EXPECT_EQ(kiv_emu_sig_wait(1, nullptr, &fired, 0, nullptr), 0) << "a probe posts nothing";
    idle.kill();
}

/* A reply that is not the answer to request 80 fails the probe. The reply
 * is altered in the reply channel's buffer after the server has written it
 * and before this thread copies it out: between the wake-up of the
 * receive's wait (the second channel wait of the probe) and the copy. */
int probe_waits;
DWORD WINAPI alter_reply(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
    DWORD r = ::WaitForMultipleObjects(n, h, all, ms);
    if (++probe_waits == 2 && r == WAIT_OBJECT_0)
        reinterpret_cast<uint32_t *>(kiv_emu_chan->reply_buf)[0] = 99;
    return r;
}

TEST_F(sig, ProbeRefusesAReplyWithAnotherCode)
{
    probe_waits = 0;
    kiv_sys.WaitForMultipleObjects = alter_reply;
    int err = 0;
    size_t mark = trace_count();
    EXPECT_EQ(kiv_emu_sigsend(&err, 1, (int)me(), 0), -1);
    kiv_sys_reset();
    EXPECT_EQ(probe_waits, 2);
    EXPECT_EQ(err, KIV_EINVAL);
    auto t = trace_since(mark);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1], "sigsend     reply    rc:-1 errno:22 details:00278");
    EXPECT_EQ(post_to(me(), 0, &err), 0) << "the channel goes on";
}

/* The answer cannot be received: the receive's wake event is the second
 * event the probe makes. Run in a child, whose end lets the server give the
 * undelivered reply up. */
int events_made;
HANDLE WINAPI second_event_fails(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name)
{
    if (++events_made == 2) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    return ::CreateEventA(sa, manual, initial, name);
}

KIV_CHILD(probe_unanswered)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    kivtest::report_capture cap;
    kiv_sys.CreateEventA = second_event_fails;
    int err = 0;
    size_t mark = trace_count();
    CHILD_CHECK_EQ(kiv_emu_sigsend(&err, 1, (int)me(), 0), -1);
    kiv_sys_reset();
    cap.install();
    CHILD_CHECK_EQ(err, KIV_EINVAL);
    CHILD_CHECK_EQ(events_made, 2);
    auto t = trace_since(mark);
    CHILD_CHECK_EQ(t.size(), 2);
    CHILD_CHECK_EQ(t[1] == "sigsend     reply    rc:-1 errno:22 details:00272", true);
    CHILD_CHECK_EQ(reported(cap, 9910).size(), 1);
    return 0; /* ends without detaching, as a process that fails would */
}

TEST(delivery, ProbeWhoseAnswerCannotBeReceivedFails)
{
    expect_child_ok("probe_unanswered", {});
    int err = 0;
    EXPECT_EQ(kiv_emu_kill(&err, (int)GetCurrentProcessId(), 0), 0) << "the server goes on; errno " << err;
}

/* ---- across processes ---------------------------------------------------- */

/* argv: parent pid. Attaches, says ready, and reaches its one delivery
 * point only when told: whatever was posted meanwhile runs there. Prints
 * the signals its handlers saw. */
KIV_CHILD(receiver)
{
    sync_pair sp(parent_pid(argv), false);
    CHILD_CHECK_EQ(sp.ok(), true);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    CHILD_CHECK_EQ(handle(KIV_SIGUSR1, record), 0);
    CHILD_CHECK_EQ(handle(KIV_SIGHUP, record), 0);
    SetEvent(sp.ready);
    CHILD_CHECK_EQ(WaitForSingleObject(sp.go, 20000), WAIT_OBJECT_0);
    int err = 0;
    kiv_sigset_t none = {};
    CHILD_CHECK_EQ(kiv_emu_sigprocmask(&err, KIV_SIG_BLOCK, &none, nullptr), 0);
    std::printf("seen");
    for (int s : hit_signals())
        std::printf(" %d", s);
    std::printf("\n");
    CHILD_CHECK_EQ(hit_signals() == (std::vector<int>{16, 16, 16, 1}), true);
    kiv_emu_libterm();
    return 0;
}

/* argv: target pid, signals... */
KIV_CHILD(poster)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int target = atoi(argv[0]);
    for (int i = 1; i < argc; i++) {
        int err = 0;
        CHILD_CHECK_EQ(kiv_emu_kill(&err, target, atoi(argv[i])), 0);
    }
    kiv_emu_libterm();
    return 0;
}

TEST(delivery, PostsFromAnotherProcessRunAtTheNextDeliveryPointInTableOrder)
{
    sync_pair sp(GetCurrentProcessId(), true);
    kivtest::child b;
    ASSERT_TRUE(start_ready("receiver", sp, b));
    expect_child_ok("poster", {str(b.pid()), "1", "16", "16", "16"});
    SetEvent(sp.go);
    auto r = b.wait(30000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

/* ---- the pending word ------------------------------------------------------ */

int g_waits; /* WaitForMultipleObjects calls the library made */
DWORD WINAPI counted_wait(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
    g_waits++;
    return WaitForMultipleObjects(n, h, all, ms);
}

/* One entry poll, as every call makes it: 1 when signals ran. */
int entry_poll()
{
    int fired = 0;
    return kiv_emu_sig_wait(1, nullptr, &fired, 0, nullptr);
}

/* A post lands at one of three points around a call's entry: not yet
 * begun, its word raised but the semaphore not yet released (a sender
 * stopped or slow in between), or done. Each is delivered at that entry or
 * the next one, once; an entry with nothing posted makes no wait. */
TEST_F(sig, PostsAroundAnEntryAreDeliveredOnceAtThatEntryOrTheNext)
{
    kiv_sigblk *sb = kiv_signal_blk;
    ASSERT_NE(sb->pend, nullptr);
    ASSERT_EQ(handle(KIV_SIGUSR1, record), 0);
    const kiv_sigrec &usr1 = sb->rec[0];
    ASSERT_EQ(usr1.signo, KIV_SIGUSR1);
    kiv_sys.WaitForMultipleObjects = counted_wait;

    /* Nothing posted: no wait, nothing runs. */
    g_waits = 0;
    EXPECT_EQ(entry_poll(), 0);
    EXPECT_EQ(g_waits, 0);
    EXPECT_EQ(sb->pend->posts, 0);

    /* Raised, not released: this entry finds nothing, the word stays up. */
    InterlockedIncrement(reinterpret_cast<volatile LONG *>(&sb->pend->posts));
    EXPECT_EQ(entry_poll(), 0);
    EXPECT_EQ(hits().size(), 0u);
    EXPECT_EQ(sb->pend->posts, 1);
    /* Released now: the next entry runs it, once. */
    ASSERT_TRUE(ReleaseSemaphore(usr1.sem, 1, nullptr));
    EXPECT_EQ(entry_poll(), 1);
    EXPECT_EQ(hit_signals(), (std::vector<int>{KIV_SIGUSR1}));
    EXPECT_EQ(sb->pend->posts, 0);
    g_waits = 0;
    EXPECT_EQ(entry_poll(), 0);
    EXPECT_EQ(g_waits, 0);

    /* Done before the entry, through kill: that entry runs it, once. */
    clear_hits();
    int err = 0;
    ASSERT_EQ(kiv_emu_kill(&err, (int)me(), KIV_SIGUSR1), 0);
    EXPECT_EQ(sb->pend->posts, 1);
    EXPECT_EQ(entry_poll(), 1);
    EXPECT_EQ(entry_poll(), 0);
    EXPECT_EQ(hit_signals(), (std::vector<int>{KIV_SIGUSR1}));
    EXPECT_EQ(sb->pend->posts, 0);
    kiv_sys_reset();
}

/* A post lost to a full count takes its raise back: the word says only
 * what is there. */
TEST_F(sig, PostLostToAFullCountTakesTheWordBack)
{
    kiv_sys.ReleaseSemaphore = full_semaphore;
    int err = 0;
    EXPECT_EQ(kiv_emu_kill(&err, (int)me(), KIV_SIGUSR1), 0);
    kiv_sys_reset();
    EXPECT_EQ(kiv_signal_blk->pend->posts, 0);
}

/* argv: parent pid, posts. Posts SIGUSR1 to the parent that many times. */
KIV_CHILD(many_posts)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int target = atoi(argv[0]), n = atoi(argv[1]);
    for (int i = 0; i < n; i++) {
        int err = 0;
        CHILD_CHECK_EQ(kiv_emu_kill(&err, target, KIV_SIGUSR1), 0);
    }
    kiv_emu_libterm();
    return 0;
}

/* Posts from another process race with this thread's entries: every post
 * runs exactly once, at an entry while they come or at the last one. */
TEST_F(sig, RacingPostsRunExactlyOnceEach)
{
    const int n = 500;
    ASSERT_EQ(handle(KIV_SIGUSR1, record), 0);
    kivtest::child c = kivtest::start_child("many_posts", {str(me()), str(n)});
    ASSERT_TRUE(c.started());
    for (DWORD t0 = GetTickCount(); WaitForSingleObject(c.process(), 0) == WAIT_TIMEOUT && GetTickCount() - t0 < 60000;)
        entry_poll();
    auto r = c.wait(30000);
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    entry_poll();
    EXPECT_EQ(hits().size(), (size_t)n);
    EXPECT_EQ(kiv_signal_blk->pend->posts, 0);
}

/* argv: parent pid. Detaches, then waits: posts to it now find nothing. */
KIV_CHILD(detached_then_waits)
{
    sync_pair sp(parent_pid(argv), false);
    CHILD_CHECK_EQ(sp.ok(), true);
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    kiv_emu_libterm();
    SetEvent(sp.ready);
    CHILD_CHECK_EQ(WaitForSingleObject(sp.go, 20000), WAIT_OBJECT_0);
    return 0;
}

TEST(delivery, PostToAProcessThatDetachedIsLost)
{
    sync_pair sp(GetCurrentProcessId(), true);
    kivtest::child c;
    ASSERT_TRUE(start_ready("detached_then_waits", sp, c));
    int err = 0;
    EXPECT_EQ(kiv_emu_kill(&err, (int)c.pid(), KIV_SIGUSR1), -1);
    EXPECT_EQ(err, KIV_ESRCH);
    SetEvent(sp.go);
    auto r = c.wait(30000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

/* ---- sigaction ------------------------------------------------------------ */

TEST_F(sig, ActionRefusesNumbersOutsideTheTable)
{
    struct {
        int signo, details;
    } cases[] = {{0, 352}, {9, 364}, {17, 364}, {-1, 364}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.signo);
        kiv_sigaction_t a = {}, o = {{0x99}, nullptr, {{1, 2, 3, 4}}};
        a.sa_handler = record;
        int err = 0;
        size_t mark = trace_count();
        EXPECT_EQ(kiv_emu_sigaction(&err, c.signo, &a, &o), -1);
        EXPECT_EQ(err, KIV_EINVAL);
        EXPECT_EQ(o.sa_flags, 0x99u) << "oact is not written";
        auto t = trace_since(mark);
        ASSERT_EQ(t.size(), 2u);
        char want[128];
        snprintf(want, sizeof want, "sigaction   reply    rc:-1 errno:22 details:%05d", c.details);
        EXPECT_EQ(t[1], want);
    }
}

TEST_F(sig, ActionReturnsThePreviousHandlerAndFlags)
{
    kiv_sigaction_t a = {}, b = {}, o = {{0}, nullptr, {{1, 2, 3, 4}}};
    a.sa_handler = record;
    a.sa_flags = 0x1234;
    a.sa_mask = {{0xa, 0xb, 0xc, 0xd}};
    b.sa_handler = record_b;
    b.sa_flags = 0x8;
    int err = 5;
    ASSERT_EQ(kiv_emu_sigaction(&err, KIV_SIGALRM, &a, nullptr), 0);
    size_t mark = trace_count();
    ASSERT_EQ(kiv_emu_sigaction(&err, KIV_SIGALRM, &b, &o), 0);
    EXPECT_EQ(err, 5);
    EXPECT_EQ(o.sa_handler, &record);
    EXPECT_EQ(o.sa_flags, 0x1234u);
    EXPECT_EQ(o.sa_mask.words[0], 1u) << "the mask words are the caller's";
    EXPECT_EQ(o.sa_mask.words[3], 4u);

    char want[2][300];
    snprintf(want[0], sizeof want[0],
             "sigaction   request  err-adr:%p sig-no:14 act-adr:%p flag:00000008 call:%08x "
             "mask:00000000000000000000000000000000 adr:%08x",
             (void *)&err, (void *)&b, (unsigned)(uintptr_t)&record_b, (unsigned)(uintptr_t)&o);
    snprintf(want[1], sizeof want[1],
             "sigaction   reply    rc:00 errno:00 oact-adr:%p flag:00001234 call:%p "
             "mask:00000001000000020000000300000004 adr:%p",
             (void *)&o, (void *)&record, (void *)&o);
    EXPECT_EQ(trace_since(mark), (std::vector<std::string>{want[0], want[1]}));

    mark = trace_count();
    ASSERT_EQ(kiv_emu_sigaction(&err, KIV_SIGALRM, &a, nullptr), 0);
    auto t = trace_since(mark);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1], "sigaction   reply    rc:00 errno:00 details:00376");
}

/* A null act asks without changing anything. */
TEST_F(sig, ActionWithoutActOnlyReports)
{
    kiv_sigaction_t a = {}, o = {};
    a.sa_handler = record;
    a.sa_flags = 0x42;
    int err = 0;
    ASSERT_EQ(kiv_emu_sigaction(&err, KIV_SIGINT, &a, nullptr), 0);
    size_t mark = trace_count();
    ASSERT_EQ(kiv_emu_sigaction(&err, KIV_SIGINT, nullptr, &o), 0);
    EXPECT_EQ(o.sa_handler, &record);
    EXPECT_EQ(o.sa_flags, 0x42u);
    ASSERT_EQ(kiv_emu_sigaction(&err, KIV_SIGINT, nullptr, nullptr), 0);
    auto t = trace_since(mark);
    ASSERT_GE(t.size(), 1u);
    char want[300];
    snprintf(want, sizeof want,
             "sigaction   request  err-adr:%p sig-no:02 act-adr:%p flag:00000000 call:00000000 "
             "mask:00000000000000000000000000000000 adr:%08x",
             (void *)&err, (void *)nullptr, (unsigned)(uintptr_t)&o);
    EXPECT_EQ(t[0], want);
    int e2 = 0;
    ASSERT_EQ(kiv_emu_kill(&e2, (int)me(), KIV_SIGINT), 0);
    int fired;
    EXPECT_EQ(kiv_emu_sig_wait(1, nullptr, &fired, 0, nullptr), 1);
    EXPECT_EQ(hit_signals(), (std::vector<int>{KIV_SIGINT})) << "the handler is still the one installed";
}

TEST_F(sig, HandlerInstalledOnAnotherThreadIsSeenByTheNextWait)
{
    std::thread t([] { handle(KIV_SIGCHLD, record_b); });
    t.join();
    int err = 0;
    ASSERT_EQ(post_to(me(), KIV_SIGCHLD, &err), 0);
    int fired;
    EXPECT_EQ(kiv_emu_sig_wait(1, nullptr, &fired, 0, nullptr), 1);
    auto h = hits();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].tid, GetCurrentThreadId());
}

} // namespace
