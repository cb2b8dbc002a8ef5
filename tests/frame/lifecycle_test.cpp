/*
 * Attach, detach, the exit watcher, the periodic thread that starts with the
 * first call that needs it, and the in-flight count. Each case runs in a
 * child process of its own: a process has one process block, and the exit
 * cases end the process.
 */
#include "base/faultpoints.h"
#include <windows.h>
#include <tlhelp32.h>
#include <gtest/gtest.h>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "capture.h"
#include "fakeserver.h"
#include "diag/internal.h"
#include "frame/caltable.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "kivtest.h"
#include "kivwinntlib.h"

namespace {

constexpr uint32_t kConnected = KIV_PB_EXITEVT | KIV_PB_MAPPING | KIV_PB_VIEW | KIV_PB_WATCHER |
                                KIV_PB_SERVER | KIV_PB_LOCK | KIV_PB_DRAINEVT | KIV_PB_STARTEVT;
constexpr uint32_t kNoServer = KIV_PB_LOCK | KIV_PB_DRAINEVT;

#define CHECK(cond)                                                                                     \
    do {                                                                                                \
        if (!(cond)) {                                                                                  \
            printf("check failed line %d: %s (err %lu)\n", __LINE__, #cond, GetLastError());           \
            return 1;                                                                                   \
        }                                                                                               \
    } while (0)

/* What a parent and its child share: the child's identity and progress. */
struct board {
    volatile LONG pid;
    volatile LONG stamp_lo, stamp_hi;
    volatile LONG entered, third_refused, leaves;
};

static std::string tag(DWORD parent) { return "Local\\kivtest-life-" + std::to_string(parent); }

class shared_board {
public:
    explicit shared_board(DWORD parent, bool create)
    {
        std::string n = tag(parent);
        map_ = create ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, n.c_str())
                      : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, n.c_str());
        b = map_ ? static_cast<board *>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
        ready = create ? CreateEventA(nullptr, TRUE, FALSE, (n + "-ready").c_str())
                       : OpenEventA(EVENT_ALL_ACCESS, FALSE, (n + "-ready").c_str());
        third = create ? CreateEventA(nullptr, TRUE, FALSE, (n + "-third").c_str())
                       : OpenEventA(EVENT_ALL_ACCESS, FALSE, (n + "-third").c_str());
        release = create ? CreateEventA(nullptr, TRUE, FALSE, (n + "-release").c_str())
                         : OpenEventA(EVENT_ALL_ACCESS, FALSE, (n + "-release").c_str());
    }
    ~shared_board()
    {
        if (b)
            UnmapViewOfFile(b);
        for (HANDLE h : {map_, ready, third, release})
            if (h)
                CloseHandle(h);
    }
    bool ok() const { return b && ready && third && release; }
    board *b = nullptr;
    HANDLE ready = nullptr, third = nullptr, release = nullptr;

private:
    HANDLE map_ = nullptr;
};

static DWORD parent_pid(char **argv) { return strtoul(argv[0], nullptr, 10); }

static bool wait_until(volatile LONG *v, LONG want, DWORD ms)
{
    for (DWORD t = 0; t < ms; t += 10) {
        if (*v == want)
            return true;
        Sleep(10);
    }
    return *v == want;
}

/* ---- children ---------------------------------------------------------- */

KIV_CHILD(attach_without_server)
{
    CHECK(kiv_emu_libinit() == 0);
    CHECK(kiv_emu_libsvrcheck() == -1);
    CHECK(kiv_frame_proc && kiv_frame_proc->flags == kNoServer);
    kiv_emu_libterm();
    CHECK(kiv_frame_proc && kiv_frame_proc->flags == (kNoServer | KIV_PB_DETACH));
    kiv_emu_libthrwait(); /* no watcher: returns at once */
    return 0;
}

KIV_CHILD(attach_and_hold)
{
    shared_board sb(parent_pid(argv), false);
    CHECK(sb.ok());
    CHECK(kiv_emu_libinit() == 0);
    CHECK(kiv_emu_libsvrcheck() == -1);
    SetEvent(sb.ready);
    CHECK(WaitForSingleObject(sb.release, 20000) == WAIT_OBJECT_0);
    return 0;
}

KIV_CHILD(attach_connected)
{
    CHECK(kiv_emu_libinit() == 0);
    CHECK(kiv_emu_libsvrcheck() == 0);
    kiv_procblk *pb = kiv_frame_proc;
    CHECK(pb->flags == kConnected);
    CHECK(pb->pid == GetCurrentProcessId());
    CHECK(pb->area && pb->area->srv_pid == parent_pid(argv));
    /* The exit event is there under the name the server builds from pid and stamp. */
    std::string name = kivtest::objname(7, 4, pb->pid, pb->start_stamp.dwHighDateTime,
                                        pb->start_stamp.dwLowDateTime, 0);
    HANDLE ev = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    CHECK(ev != nullptr);
    CloseHandle(ev);
    kiv_emu_libthrwait();
    CHECK(WaitForSingleObject(pb->watcher_started, 0) == WAIT_OBJECT_0);
    CHECK(kiv_emu_libinit() == -1); /* a second attach is refused and changes nothing */
    CHECK(kiv_frame_proc == pb && pb->flags == kConnected);
    kiv_emu_libterm();
    CHECK(kiv_frame_proc == nullptr);
    CHECK(kiv_emu_libsvrcheck() == -1);
    ev = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    CHECK(ev == nullptr); /* released: nobody holds it any more */
    kiv_emu_libterm();    /* the detach notification after an explicit libterm: nothing */
    return 0;
}

/* The exit watcher held up at its first line (as a loaded machine holds up
 * a new thread, which may then be inside the system's thread start) while
 * the process detaches at once: the detach waits for it to end by itself.
 * Ended by force there, it could leave the process heap half changed. */
HANDLE g_watcher;
KIV_CHILD(watcher_late)
{
    kiv_base_faultpoint = [](int point) {
        if (point != KIV_FP_WATCHER_STARTING)
            return;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_watcher, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        Sleep(1500);
    };
    CHECK(kiv_emu_libinit() == 0);
    kiv_emu_libterm();
    CHECK(kiv_frame_proc == nullptr);
    /* The handle is there once the watcher ran its first line. */
    for (int i = 0; i < 1000 && !InterlockedCompareExchangePointer(&g_watcher, nullptr, nullptr); i++)
        Sleep(10);
    CHECK(g_watcher != nullptr);
    CHECK(WaitForSingleObject(g_watcher, 20000) == WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeThread(g_watcher, &code);
    printf("watcher exit code %lu\n", code);
    CHECK(code == 0); /* 210: ended by force */
    kiv_base_faultpoint = nullptr;
    return 0;
}

KIV_CHILD(svrset_then_detach)
{
    CHECK(kiv_emu_libinit() == 0);
    kiv_procblk *pb = kiv_frame_proc;
    kiv_emu_libsvrset(2); /* only bit 0 counts */
    CHECK(kiv_emu_libsvrcheck() == -1);
    CHECK(pb->flags == (kConnected & ~KIV_PB_SERVER));
    kiv_emu_libsvrset(3);
    CHECK(kiv_emu_libsvrcheck() == 0);
    kiv_emu_libsvrset(0);
    kiv_emu_libterm();
    CHECK(kiv_frame_proc == pb);
    CHECK(pb->flags == ((kConnected & ~KIV_PB_SERVER) | KIV_PB_DETACH));
    CHECK(WaitForSingleObject(pb->watcher, 0) == WAIT_TIMEOUT); /* the watcher still runs */
    return 0;
}

/* Injections for the failing attach steps. */
static int unnamed_event_calls;
static HANDLE WINAPI fail_named_event(LPSECURITY_ATTRIBUTES sa, BOOL m, BOOL s, LPCSTR n)
{
    if (n) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return CreateEventA(sa, m, s, n);
}
static HANDLE WINAPI fail_second_unnamed_event(LPSECURITY_ATTRIBUTES sa, BOOL m, BOOL s, LPCSTR n)
{
    if (!n && ++unnamed_event_calls == 2) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    return CreateEventA(sa, m, s, n);
}
static HANDLE WINAPI fail_first_unnamed_event(LPSECURITY_ATTRIBUTES sa, BOOL m, BOOL s, LPCSTR n)
{
    if (!n && ++unnamed_event_calls == 1) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    return CreateEventA(sa, m, s, n);
}
static HANDLE WINAPI fail_thread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                 LPDWORD)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
static LPVOID WINAPI fail_block_alloc(HANDLE h, DWORD f, SIZE_T n)
{
    if (n == sizeof(kiv_procblk)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return HeapAlloc(h, f, n);
}

/* argv: parent pid, case name. Prints the reports it saw. */
KIV_CHILD(attach_fails)
{
    std::string which = argv[1];
    kivtest::report_capture cap;
    if (which == "exit_event")
        kiv_sys.CreateEventA = fail_named_event;
    else if (which == "started_event")
        kiv_sys.CreateEventA = fail_second_unnamed_event;
    else if (which == "drain_event")
        kiv_sys.CreateEventA = fail_first_unnamed_event;
    else if (which == "thread")
        kiv_sys.CreateThread = fail_thread;
    else if (which == "block")
        kiv_sys.HeapAlloc = fail_block_alloc;
    int rc = kiv_emu_libinit();
    CHECK(rc == -1);
    kiv_emu_libterm(); /* as the entry point does on a failed attach */
    auto pb = kiv_frame_proc;
    kiv_sys_reset();
    for (auto &r : cap.reports()) {
        printf("report %u", r.msgno());
        for (size_t i = 2; i < r.strings.size(); i++)
            printf(" %s", r.strings[i].c_str());
        printf("\n");
    }
    printf("block %s\n", pb ? "kept" : "freed");
    return 0;
}

/* Threads of this process now; -1 when they cannot be counted. */
static LONG own_threads()
{
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE)
        return -1;
    LONG n = 0;
    THREADENTRY32 te = {};
    te.dwSize = sizeof te;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == GetCurrentProcessId())
            n++;
    CloseHandle(snap);
    return n;
}

/* Attaches (the exit watcher starts), asks whether it is attached (no
 * thread), then takes a mutex of its own (the periodic thread starts, to
 * sweep the entry the mutex keeps), then detaches; prints the thread
 * counts at each step. */
KIV_CHILD(threads_on_demand)
{
    LONG before = own_threads();
    CHECK(before > 0);
    CHECK(kiv_emu_libinit() == 0);
    kiv_emu_libthrwait();
    CHECK(kiv_emu_libsvrcheck() == 0);
    LONG attached = own_threads();
    CHECK(kiv_diag_msgstate.tried == 0); /* no message output set up: it comes with the first report */
    CHECK(kiv_frame_cal != nullptr);
    bool made_at_attach = (kiv_frame_cal->flags & KIV_CT_THREAD) != 0;
    kiv_mutex_t m;
    CHECK(kiv_emu_mutex_init(&m, nullptr, nullptr) == 0);
    CHECK(kiv_emu_mutex_lock(&m) == 0);
    CHECK(kiv_emu_mutex_unlock(&m) == 0);
    kiv_emu_calthrwait();
    LONG used = own_threads();
    CHECK(kiv_emu_mutex_lock(&m) == 0);
    CHECK(kiv_emu_mutex_unlock(&m) == 0);
    LONG again = own_threads();
    printf("THREADS before=%ld attached=%ld used=%ld again=%ld made_at_attach=%d\n", before, attached, used, again,
           (int)made_at_attach);
    CHECK(!made_at_attach);
    CHECK(attached == before + 1);
    CHECK(used == before + 2);
    CHECK(again == used);
    kiv_emu_libterm();
    return 0;
}

KIV_CHILD(exit_idle)
{
    shared_board sb(parent_pid(argv), false);
    CHECK(sb.ok());
    CHECK(kiv_emu_libinit() == 0);
    kiv_emu_libthrwait();
    sb.b->stamp_lo = kiv_frame_proc->start_stamp.dwLowDateTime;
    sb.b->stamp_hi = kiv_frame_proc->start_stamp.dwHighDateTime;
    sb.b->pid = GetCurrentProcessId();
    SetEvent(sb.ready);
    Sleep(30000);
    return 5; /* the exit event should have ended us long before */
}

KIV_CHILD(exit_inflight)
{
    shared_board sb(parent_pid(argv), false);
    CHECK(sb.ok());
    CHECK(kiv_emu_libinit() == 0);
    kiv_emu_libthrwait();
    board *b = sb.b;
    auto updater = [&] {
        if (kiv_emu_libcallenter() != 0)
            return;
        InterlockedIncrement(&b->entered);
        WaitForSingleObject(sb.release, 30000);
        InterlockedIncrement(&b->leaves);
        kiv_emu_libcallleave();
    };
    std::thread t1(updater), t2(updater);
    t1.detach();
    t2.detach();
    while (b->entered != 2)
        Sleep(5);
    std::thread t3([&] {
        WaitForSingleObject(sb.third, 30000);
        if (kiv_emu_libcallenter() == -1) {
            InterlockedExchange(&b->third_refused, 1);
            kiv_frame_libpark();
        }
        InterlockedExchange(&b->third_refused, 2);
    });
    t3.detach();
    b->stamp_lo = kiv_frame_proc->start_stamp.dwLowDateTime;
    b->stamp_hi = kiv_frame_proc->start_stamp.dwHighDateTime;
    b->pid = GetCurrentProcessId();
    SetEvent(sb.ready);
    Sleep(30000);
    return 5;
}

/* Loads the real DLL (this program links the archive, so the DLL's copy is
 * separate) while the server refuses registrations: the load must fail, and
 * the process must live on, with nothing of the library left running in an
 * image that is gone. */
KIV_CHILD(load_refused)
{
    std::string dll = kivtest::self_dir() + "kivwinntlib.dll";
    HMODULE m = LoadLibraryA(dll.c_str());
    DWORD e = GetLastError();
    CHECK(m == nullptr);
    printf("load failed err %lu\n", e);
    Sleep(1500); /* time for a stray thread of the unloaded image to run */
    CHECK(GetModuleHandleA("kivwinntlib.dll") == nullptr);
    printf("still alive\n");
    return 0;
}

/* ---- parents ----------------------------------------------------------- */

static std::string me() { return std::to_string(GetCurrentProcessId()); }

TEST(Lifecycle, WithoutGlobalAreaAttachesWithoutServer)
{
    auto r = kivtest::run_child("attach_without_server", {me()});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

TEST(Lifecycle, AreaWithoutServerEventIsTheSameAsNoArea)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start(false));
    auto r = kivtest::run_child("attach_without_server", {me()});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

/* The area of a server that has ended must not be kept alive by a process
 * that found it, or no new server could lay out a fresh one. */
TEST(Lifecycle, ProcessWithoutServerLetsGoOfAStaleArea)
{
    auto srv = std::make_unique<kivtest::fake_server>();
    ASSERT_TRUE(srv->start(false));
    shared_board sb(GetCurrentProcessId(), true);
    ASSERT_TRUE(sb.ok());
    auto c = kivtest::start_child("attach_and_hold", {me()});
    ASSERT_TRUE(c.started());
    ASSERT_EQ(WaitForMultipleObjects(2, std::array<HANDLE, 2>{sb.ready, c.process()}.data(), FALSE, 20000),
              (DWORD)WAIT_OBJECT_0);
    srv.reset();
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, kivtest::objname(0, 0, 0, 0, 0, 0).c_str());
    EXPECT_EQ(h, nullptr) << "the child still holds the ended server's area";
    if (h)
        CloseHandle(h);
    SetEvent(sb.release);
    auto r = c.wait(20000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

TEST(Lifecycle, ConnectsToTheServerAndDetachReleasesEverything)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start());
    auto r = kivtest::run_child("attach_connected", {me()});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

TEST(Lifecycle, DetachWaitsForAnExitWatcherThatHasNotStartedYet)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start());
    auto r = kivtest::run_child("watcher_late", {me()}, 60000);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

/* An answer slower than the requester's look at the server (which is busy
 * with it, not back waiting for requests) is waited for: the request goes
 * once (it went again, and the server served it twice). */
TEST(Lifecycle, SlowAnswerIsWaitedForNotAskedAgain)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start());
    srv.delay_answers(1500);
    auto r = kivtest::run_child("attach_connected", {me()});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(srv.registrations(), 1) << r.output;
}

TEST(Lifecycle, ServerBitClearedBeforeDetachReleasesNothing)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start());
    auto r = kivtest::run_child("svrset_then_detach", {me()});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

struct attach_failure {
    const char *which;
    const char *report; /* the line the child prints, "" for none */
    const char *block;
};

TEST(Lifecycle, FailingStepsReportAndReleaseWhatTheFlagsSay)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start());
    const attach_failure cases[] = {
        /* after the server was found: everything built so far is released */
        {"exit_event", " CreateEvent 5 270", "freed"},
        {"started_event", " CreateEvent 1450 278", "freed"},
        {"thread", " CreateThread 8 286", "freed"},
        /* before the global area: the records stay and the load fails */
        {"drain_event", "", "kept"},
        {"block", " HeapAlloc 8 214", "freed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.which);
        auto r = kivtest::run_child("attach_fails", {me(), c.which});
        ASSERT_EQ(r.exit_code, 0u) << r.output;
        EXPECT_NE(r.output.find(std::string("block ") + c.block), std::string::npos) << r.output;
        if (*c.report) {
            EXPECT_NE(r.output.find(c.report), std::string::npos) << r.output;
        } else {
            EXPECT_EQ(r.output.find("report"), std::string::npos) << r.output;
        }
        if (std::string(c.which) == "block") {
            EXPECT_NE(r.output.find("report 9903\n"), std::string::npos) << r.output;
        }
    }
}

TEST(Lifecycle, RefusedRegistrationFailsTheLoadAndLeavesNothingRunning)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start());
    srv.refuse_registrations(true);
    auto r = kivtest::run_child("load_refused", {me()});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("still alive"), std::string::npos) << r.output;
}

static HANDLE open_exit_event(board *b)
{
    std::string n = kivtest::objname(7, 4, (uint32_t)b->pid, (uint32_t)b->stamp_hi, (uint32_t)b->stamp_lo, 0);
    return OpenEventA(EVENT_MODIFY_STATE, FALSE, n.c_str());
}

TEST(Lifecycle, ThePeriodicThreadStartsWithTheFirstCallThatKeepsSomethingToSweep)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start());
    auto r = kivtest::run_child("threads_on_demand", {me()});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

TEST(Lifecycle, ExitEventEndsAnIdleProcessWithCodeZero)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start());
    shared_board sb(GetCurrentProcessId(), true);
    ASSERT_TRUE(sb.ok());
    auto c = kivtest::start_child("exit_idle", {me()});
    ASSERT_TRUE(c.started());
    ASSERT_EQ(WaitForMultipleObjects(2, std::array<HANDLE, 2>{sb.ready, c.process()}.data(), FALSE, 20000),
              (DWORD)WAIT_OBJECT_0);
    HANDLE ev = open_exit_event(sb.b);
    ASSERT_NE(ev, nullptr) << GetLastError();
    ASSERT_TRUE(SetEvent(ev));
    CloseHandle(ev);
    auto r = c.wait(20000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
}

TEST(Lifecycle, ExitWaitsForUpdatesInFlightAndParksNewOnes)
{
    kivtest::fake_server srv;
    ASSERT_TRUE(srv.start());
    shared_board sb(GetCurrentProcessId(), true);
    ASSERT_TRUE(sb.ok());
    auto c = kivtest::start_child("exit_inflight", {me()});
    ASSERT_TRUE(c.started());
    ASSERT_EQ(WaitForMultipleObjects(2, std::array<HANDLE, 2>{sb.ready, c.process()}.data(), FALSE, 20000),
              (DWORD)WAIT_OBJECT_0);
    HANDLE ev = open_exit_event(sb.b);
    ASSERT_NE(ev, nullptr) << GetLastError();
    ASSERT_TRUE(SetEvent(ev));
    CloseHandle(ev);
    /* Two updates are in flight: the process must not end. */
    EXPECT_EQ(WaitForSingleObject(c.process(), 500), (DWORD)WAIT_TIMEOUT);
    /* A third update that starts now is refused and parks. */
    SetEvent(sb.third);
    EXPECT_TRUE(wait_until(&sb.b->third_refused, 1, 10000)) << "third_refused=" << sb.b->third_refused;
    EXPECT_EQ(WaitForSingleObject(c.process(), 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(sb.b->leaves, 0);
    SetEvent(sb.release);
    auto r = c.wait(20000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_EQ(sb.b->leaves, 2) << "both updates left before the process ended";
}

} // namespace
