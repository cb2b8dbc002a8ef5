/*
 * Clients when the emulation server ends under them.
 *
 * A client child of this program attaches to a real server, makes a queue,
 * a semaphore set and an attached segment, starts a program through the
 * server and blocks one thread in kiv_emu_wait for it (and, when the server
 * is to be killed, another in a channel wait, with the server's receiving
 * thread held). The server is then killed (TerminateProcess) or stopped
 * ("kivemusrv --stop"); a stop normally ends every client, so the child
 * keeps its exit watcher from ever seeing its exit event, as a client the
 * stop could not end. The blocked threads must come back with errno 22 and
 * message 9903, every operation that needs the server must refuse the same
 * way, memory of the attached segment must keep working, and a new server
 * must start while the old client still runs. The old client must not reach
 * the new server's objects of the same ids, and after detaching it attaches
 * to the new server and works.
 *
 * Last, SEM_UNDO: a client killed while it holds a semaphore taken with
 * SEM_UNDO never applies its undo; kivemuctl ipcs marks the process that
 * last changed the value as ended.
 *
 * Parent and child meet through words of a small named mapping; every wait
 * on them is bounded.
 */
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "frame/threads.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "server_fixture.h"
#include "threadprobe.h"

namespace {

constexpr DWORD kBound = 20000; /* every wait of these cases */

/* ---- the board parent and child share ------------------------------------ */

struct board {
    volatile LONG stage;     /* child: 1 objects made and a thread in kiv_emu_wait, 2 a thread in a channel wait */
    volatile LONG held;      /* parent: the server's receiving thread is suspended */
    volatile LONG go;        /* parent: the server has ended and a new one runs */
    volatile LONG qid, sid;  /* the child's queue and set under the old server */
    volatile LONG mid;       /* and its attached segment */
    volatile LONG round;     /* parent: names the event the started programs wait on */
};

std::string board_name(DWORD parent) { return "Local\\kivtest-srvdeath-" + std::to_string(parent); }
/* Each case's programs wait on an event of its own: one that a case before
 * set could still exist, set, when the next case makes its own. */
std::string sleeper_event(DWORD parent, LONG round)
{
    return board_name(parent) + "-sleepers-" + std::to_string(round);
}

class board_view {
public:
    board_view(DWORD parent, bool create)
    {
        std::string n = board_name(parent);
        map_ = create ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, n.c_str())
                      : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, n.c_str());
        b = map_ ? static_cast<board *>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    }
    ~board_view()
    {
        if (b)
            UnmapViewOfFile(const_cast<board *>(b));
        if (map_)
            CloseHandle(map_);
    }
    board *b = nullptr;

private:
    HANDLE map_ = nullptr;
};

bool wait_word(volatile LONG *w, LONG at_least, DWORD ms = kBound)
{
    for (DWORD t = 0; *w < at_least && t < ms; t += 10)
        Sleep(10);
    return *w >= at_least;
}

/* Polls (bounded) until cond() holds. */
bool eventually(const std::function<bool()> &cond, DWORD ms = kBound)
{
    for (DWORD t = 0; t < ms; t += 20) {
        if (cond())
            return true;
        Sleep(20);
    }
    return cond();
}

/* ---- waits of the child, as the call table sees them ---------------------- */

HANDLE g_never;               /* set by nobody: what the exit watcher waits on instead of its event */
bool g_outlive;               /* the exit event is kept from the watcher */
volatile DWORD g_childwait_tid;
volatile LONG g_in_childwait; /* that thread has reached the wait for a child's end */

bool is_exit_event(HANDLE h) { return g_outlive && kiv_frame_proc && h == kiv_frame_proc->exit_event; }

/* The thread in kiv_emu_wait has come to its wait without limit outside
 * any channel wait: the wait for a child's end. */
void note_child_wait(DWORD ms)
{
    if (GetCurrentThreadId() != g_childwait_tid || ms != INFINITE)
        return;
    kiv_thrblk *tb = kiv_frame_thrblock();
    if (tb && tb->wait_kind == KIV_WAIT_NONE)
        InterlockedExchange(&g_in_childwait, 1);
}

DWORD WINAPI child_wait_multi(DWORD n, const HANDLE *h, BOOL all, DWORD ms)
{
    if (n >= 1 && n <= 2 && is_exit_event(h[0])) {
        HANDLE alt[2] = {g_never, n == 2 ? h[1] : nullptr};
        return WaitForMultipleObjects(n, alt, all, ms);
    }
    note_child_wait(ms);
    return WaitForMultipleObjects(n, h, all, ms);
}

DWORD WINAPI child_wait_single(HANDLE h, DWORD ms)
{
    note_child_wait(ms);
    return WaitForSingleObject(is_exit_event(h) ? g_never : h, ms);
}

/* Whether a thread of this process waits in a channel send or receive. */
bool waits_on_channel()
{
    bool found = false;
    EnterCriticalSection(&kiv_frame_thr->lock);
    for (kiv_thrblk *b = kiv_frame_thr->head; b; b = b->next)
        if (b->wait_kind == KIV_WAIT_CHANRECV || b->wait_kind == KIV_WAIT_CHANSEND)
            found = true;
    LeaveCriticalSection(&kiv_frame_thr->lock);
    return found;
}

/* ---- threads the child blocks --------------------------------------------- */

struct call_result {
    int rc = 0, err = 0;
};

DWORD WINAPI wait_for_child(LPVOID p)
{
    auto *r = static_cast<call_result *>(p);
    int stat = -7;
    r->rc = kiv_emu_wait(&r->err, &stat);
    return 0;
}

DWORD WINAPI create_queue(LPVOID p)
{
    auto *r = static_cast<call_result *>(p);
    r->rc = kiv_emu_msgget(&r->err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    return 0;
}

/* Starts fn on a thread of its own; false when it cannot. */
bool on_thread(LPTHREAD_START_ROUTINE fn, call_result *r, HANDLE *t)
{
    *t = CreateThread(nullptr, 0, fn, r, 0, nullptr);
    return *t != nullptr;
}

/* Waits (bounded) for a thread to end; one that does not is ended. */
bool joined(HANDLE t, DWORD ms = kBound)
{
    bool ended = WaitForSingleObject(t, ms) == WAIT_OBJECT_0;
    if (!ended)
        TerminateThread(t, 1);
    CloseHandle(t);
    return ended;
}

int exec_sleeper(int *err, DWORD parent, LONG round)
{
    static const std::string self = kivtest::self_path();
    std::string p = std::to_string(parent), r = std::to_string(round);
    return kiv_emu_execl(err, self.c_str(), "kivt", "--child", "sleeper", p.c_str(), r.c_str(), (char *)nullptr);
}

/* ---- figures, printed last -------------------------------------------------- */

int g_ended, g_refusals;

struct figures : testing::Environment {
    void TearDown() override
    {
        std::printf("srvdeath: servers ended under a running client: %d\n", g_ended);
        std::printf("srvdeath: refusals with errno 22 and 9903 checked: %d\n", g_refusals);
        std::fflush(stdout);
    }
};
const auto *g_figures = testing::AddGlobalTestEnvironment(new figures);

/* ---- what the old client checks once the server has ended ----------------- */

struct failures {
    int count = 0, checked = 0; /* faults found, refusals checked */
    void add(const std::string &what)
    {
        std::printf("FAIL %s\n", what.c_str());
        count++;
    }
};

/* Every operation that needs the server refuses: -1 (or the call's failure
 * value), errno 22, and a new message 9903. */
void expect_refusals(kivtest::report_capture &cap, const board *b, void *seg, DWORD parent, failures *f)
{
    static const std::string self = kivtest::self_path();
    kiv_sembuf up = {0, 1, 0};
    uint8_t msg[4 + 16] = {1, 0, 0, 0, 'x'};
    kiv_sigset_t set;
    int stat;
    struct op {
        const char *name;
        std::function<bool(int *)> failed; /* called with err; true when it returned its failure value */
    } const ops[] = {
        {"msgget", [](int *e) { return kiv_emu_msgget(e, KIV_IPC_PRIVATE, KIV_IPC_CREAT) == -1; }},
        {"msgsnd to the old queue", [&](int *e) { return kiv_emu_msgsnd(e, b->qid, msg, 1, KIV_IPC_NOWAIT) == -1; }},
        {"msgrcv from the old queue",
         [&](int *e) { return kiv_emu_msgrcv(e, b->qid, msg, 16, 0, KIV_IPC_NOWAIT) == -1; }},
        {"semget", [](int *e) { return kiv_emu_semget(e, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT) == -1; }},
        {"semop on the old set", [&](int *e) { return kiv_emu_semop(e, b->sid, &up, 1) == -1; }},
        {"semctl GETVAL of the old set", [&](int *e) { return kiv_emu_semctl(e, b->sid, 0, KIV_GETVAL) == -1; }},
        {"shmget", [](int *e) { return kiv_emu_shmget(e, KIV_IPC_PRIVATE, 4096, KIV_IPC_CREAT) == -1; }},
        {"shmdt of the attached segment", [&](int *e) { return kiv_emu_shmdt(e, seg) == -1; }},
        {"ftok", [](int *e) { return kiv_emu_ftok(e, self.c_str(), 1) == -1; }},
        {"execl", [&](int *e) { return exec_sleeper(e, parent, b->round) == -1; }},
        {"waitpid", [&](int *e) { return kiv_emu_waitpid(e, -1, &stat, KIV_WNOHANG) == -1; }},
        {"getppid", [](int *e) { return kiv_emu_getppid(e) == -1; }},
        {"kill probe", [](int *e) { return kiv_emu_kill(e, (int)GetCurrentProcessId(), 0) == -1; }},
        {"sigprocmask", [&](int *e) { return kiv_emu_sigprocmask(e, KIV_SIG_BLOCK, nullptr, &set) == -1; }},
    };
    for (const op &o : ops) {
        f->checked++;
        size_t before = cap.of(KIV_MSG_NOSERVER).size();
        int err = 0;
        bool failed = o.failed(&err);
        size_t after = cap.of(KIV_MSG_NOSERVER).size();
        if (!failed || err != KIV_EINVAL || after <= before)
            f->add(std::string(o.name) + ": failed " + std::to_string(failed) + " err " + std::to_string(err) +
                   ", expected err 22; 9903 reports " + std::to_string(before) + " -> " + std::to_string(after));
    }
}

constexpr uint32_t kPattern = 0x5eed1234;

/* argv: parent pid, "kill" or "stop". */
KIV_CHILD(orphan)
{
    if (argc < 2)
        return 2;
    DWORD parent = std::strtoul(argv[0], nullptr, 10);
    bool killed = std::strcmp(argv[1], "kill") == 0;
    board_view bv(parent, false);
    board *b = bv.b;
    if (!b)
        return 3;
    g_never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_outlive = !killed;
    kiv_sys.WaitForMultipleObjects = child_wait_multi;
    kiv_sys.WaitForSingleObject = child_wait_single;
    if (kiv_emu_libinit() != 0 || kiv_emu_libsvrcheck() != 0)
        return 4;
    kivtest::report_capture cap;
    failures f;

    int err = 0;
    b->qid = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    b->sid = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT);
    int mid = kiv_emu_shmget(&err, KIV_IPC_PRIVATE, 4096, KIV_IPC_CREAT);
    b->mid = mid;
    void *seg = mid > 0 ? kiv_emu_shmat(&err, mid, nullptr, 0) : KIV_SHM_FAILED;
    if (b->qid <= 0 || b->sid <= 0 || seg == KIV_SHM_FAILED) {
        std::printf("objects not made: queue %ld set %ld segment %d, err %d\n", b->qid, b->sid, mid, err);
        return 5;
    }
    auto *words = static_cast<volatile uint32_t *>(seg);
    words[0] = kPattern;
    if (exec_sleeper(&err, parent, b->round) <= 0) {
        std::printf("the program was not started: err %d\n", err);
        return 6;
    }

    call_result waited, asked;
    HANDLE tw = nullptr, tc = nullptr;
    tw = CreateThread(nullptr, 0, wait_for_child, &waited, CREATE_SUSPENDED, nullptr);
    if (!tw)
        return 7;
    g_childwait_tid = GetThreadId(tw);
    ResumeThread(tw);
    if (!eventually([] { return g_in_childwait != 0; })) {
        std::printf("kiv_emu_wait never came to wait for the child (rc %d err %d)\n", waited.rc, waited.err);
        return 8;
    }
    InterlockedExchange(&b->stage, 1);
    if (killed) {
        if (!wait_word(&b->held, 1) || !on_thread(create_queue, &asked, &tc) || !eventually(waits_on_channel)) {
            std::printf("no thread came to wait on a channel\n");
            return 9;
        }
        InterlockedExchange(&b->stage, 2);
    }
    if (!wait_word(&b->go, 1, 90000)) {
        std::printf("the parent never said go\n");
        return 10;
    }

    /* The threads that were blocked come back refused. */
    if (!joined(tw))
        f.add("kiv_emu_wait outlived the server");
    else if (waited.rc != -1 || waited.err != KIV_EINVAL)
        f.add("kiv_emu_wait: rc " + std::to_string(waited.rc) + " err " + std::to_string(waited.err) +
              ", expected -1 err 22");
    if (tc && !joined(tc))
        f.add("the channel wait outlived the server");
    else if (tc && (asked.rc != -1 || asked.err != KIV_EINVAL))
        f.add("msgget in a channel wait: rc " + std::to_string(asked.rc) + " err " + std::to_string(asked.err) +
              ", expected -1 err 22");
    if (cap.of(KIV_MSG_NOSERVER).size() < (tc ? 2u : 1u))
        f.add("the blocked threads reported " + std::to_string(cap.of(KIV_MSG_NOSERVER).size()) + " messages 9903");
    if (kiv_emu_libsvrcheck() != -1)
        f.add("the library still counts itself attached");

    /* A new server runs now: the old client still refuses, and reaches none
     * of its objects. */
    expect_refusals(cap, b, seg, parent, &f);
    call_result fresh;
    HANDLE tn = nullptr;
    if (!on_thread(create_queue, &fresh, &tn) || !joined(tn))
        f.add("a new thread's msgget did not end");
    else if (fresh.rc != -1 || fresh.err != KIV_EINVAL)
        f.add("msgget on a new thread: rc " + std::to_string(fresh.rc) + " err " + std::to_string(fresh.err));

    /* Memory needs no server. */
    if (words[0] != kPattern)
        f.add("the segment's memory changed");
    words[1] = ~kPattern;
    if (words[1] != ~kPattern)
        f.add("the segment's memory cannot be written");
    kiv_timeval tv = {};
    if (kiv_emu_gettimeofday(&tv) != 0 || tv.tv_sec == 0)
        f.add("gettimeofday needs no server, yet failed");

    /* Detach releases what the dead server's client held; attaching again
     * finds the new server. */
    kiv_emu_libterm();
    if (kiv_emu_libinit() != 0 || kiv_emu_libsvrcheck() != 0)
        f.add("attaching to the new server failed");
    else if (kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT) <= 0)
        f.add("msgget under the new server failed: err " + std::to_string(err));
    kiv_emu_libterm();
    std::printf("CHECKED %d refusals\n", f.checked);
    std::printf("DONE %d failures\n", f.count);
    return f.count ? 1 : 0;
}

/* The program the old client waits for: ends when the parent says so. No
 * library here, so it is nobody's client. */
KIV_CHILD(sleeper)
{
    HANDLE e = argc >= 2 ? OpenEventA(SYNCHRONIZE, FALSE,
                                      sleeper_event(std::strtoul(argv[0], nullptr, 10), std::atol(argv[1])).c_str())
                         : nullptr;
    if (!e) {
        Sleep(60000);
        return 0;
    }
    WaitForSingleObject(e, 120000);
    CloseHandle(e);
    return 0;
}

/* A client that waits to be ended by the stop. */
KIV_CHILD(plain)
{
    if (kiv_emu_libinit() != 0)
        return 2;
    Sleep(60000);
    return 3;
}

/* ---- the parent --------------------------------------------------------- */

/* ---- blocked in a queue or a set when the server is killed --------------- */

struct blocked_call {
    int rc = 0, err = 0;
    int qid = 0, sid = 0;
};

DWORD WINAPI receive_blocked(LPVOID p)
{
    auto *r = static_cast<blocked_call *>(p);
    uint8_t buf[4 + 64];
    r->rc = kiv_emu_msgrcv(&r->err, r->qid, buf, 64, 0, 0);
    return 0;
}

DWORD WINAPI send_blocked(LPVOID p)
{
    auto *r = static_cast<blocked_call *>(p);
    uint8_t buf[4 + 512] = {1};
    r->rc = kiv_emu_msgsnd(&r->err, r->qid, buf, 512, 0);
    return 0;
}

DWORD WINAPI take_blocked(LPVOID p)
{
    auto *r = static_cast<blocked_call *>(p);
    kiv_sembuf down = {0, -1, 0};
    r->rc = kiv_emu_semop(&r->err, r->sid, &down, 1);
    return 0;
}

/* How many threads of this process wait, listed, in a queue wait of kind. */
int queue_waits(uint32_t kind)
{
    int n = 0;
    EnterCriticalSection(&kiv_frame_thr->lock);
    for (kiv_thrblk *b = kiv_frame_thr->head; b; b = b->next)
        n += b->wait_kind == kind;
    LeaveCriticalSection(&kiv_frame_thr->lock);
    return n;
}

/* argv: parent pid. Blocks one thread in msgrcv on an empty queue, one in
 * msgsnd on a full one and one in semop on a set at 0, says so (stage 1),
 * and once the parent has killed the server expects each back with -1,
 * errno 22 and a message 9903 of its own. */
KIV_CHILD(blocked)
{
    if (argc < 1)
        return 2;
    board_view bv(std::strtoul(argv[0], nullptr, 10), false);
    if (!bv.b)
        return 3;
    if (kiv_emu_libinit() != 0 || kiv_emu_libsvrcheck() != 0)
        return 4;
    kivtest::report_capture cap;
    int err = 0;
    blocked_call rcv, snd, take;
    rcv.qid = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    snd.qid = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    take.sid = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT);
    if (rcv.qid <= 0 || snd.qid <= 0 || take.sid <= 0)
        return 5;
    uint8_t fill[4 + 512] = {1};
    int sent = 0;
    while (sent < 10000 && kiv_emu_msgsnd(&err, snd.qid, fill, 512, KIV_IPC_NOWAIT) == 0)
        sent++;
    if (err != KIV_EAGAIN) {
        std::printf("the queue was not filled: %d sent, err %d\n", sent, err);
        return 6;
    }
    HANDLE t[3] = {CreateThread(nullptr, 0, receive_blocked, &rcv, 0, nullptr),
                   CreateThread(nullptr, 0, send_blocked, &snd, 0, nullptr),
                   CreateThread(nullptr, 0, take_blocked, &take, 0, nullptr)};
    if (!t[0] || !t[1] || !t[2])
        return 7;
    if (!eventually([&] {
            return queue_waits(KIV_WAIT_MSGRCV) == 1 && queue_waits(KIV_WAIT_MSGSND) == 1 &&
                   kiv_emu_semctl(&err, take.sid, 0, KIV_GETNCNT) == 1;
        })) {
        std::printf("the three calls never all came to wait\n");
        return 8;
    }
    size_t before = cap.of(KIV_MSG_NOSERVER).size();
    InterlockedExchange(&bv.b->stage, 1);

    failures f;
    const char *names[3] = {"msgrcv", "msgsnd", "semop"};
    blocked_call *calls[3] = {&rcv, &snd, &take};
    for (int i = 0; i < 3; i++) {
        if (!joined(t[i]))
            f.add(std::string(names[i]) + " stayed blocked after the server was killed");
        else if (calls[i]->rc != -1 || calls[i]->err != KIV_EINVAL)
            f.add(std::string(names[i]) + ": rc " + std::to_string(calls[i]->rc) + " err " +
                  std::to_string(calls[i]->err) + ", expected -1 err 22");
    }
    size_t reports = cap.of(KIV_MSG_NOSERVER).size() - before;
    if (reports < 3)
        f.add("the woken calls reported " + std::to_string(reports) + " messages 9903, expected 3");
    std::printf("DONE %d failures\n", f.count);
    return f.count ? 1 : 0;
}

/* ---- attaching while the server stops ---------------------------------------- */

DWORD g_stopped_server; /* the server's pid once the hook below has stopped it */

/* The attach's first thread: before it is made (the area, the server's
 * event and the exit event are open by then; the channel and registration
 * come after), the server is stopped and its end awaited. */
HANDLE WINAPI stop_then_create(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE fn, LPVOID arg,
                               DWORD flags, LPDWORD tid)
{
    if (!g_stopped_server && kiv_frame_proc && kiv_frame_proc->area) {
        g_stopped_server = kiv_frame_proc->area->srv_pid;
        HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, g_stopped_server);
        kivtest::run_server_command({"--stop"});
        if (p) {
            WaitForSingleObject(p, kBound);
            CloseHandle(p);
        }
    }
    return CreateThread(sa, stack, fn, arg, flags, tid);
}

/* Attaches with the server stopped in the middle of the attach: the attach
 * succeeds without a server, every call refuses with 9903, and detach and
 * a later attach work. */
KIV_CHILD(attach_stop)
{
    kiv_sys.CreateThread = stop_then_create;
    int rc = kiv_emu_libinit();
    kiv_sys.CreateThread = CreateThread;
    failures f;
    if (!g_stopped_server)
        f.add("the attach never came to make its thread with a server");
    if (rc != 0)
        f.add("kiv_emu_libinit: rc " + std::to_string(rc) + ", expected 0 (loaded without a server)");
    if (kiv_emu_libsvrcheck() != -1)
        f.add("the library counts itself attached to a stopped server");
    int err = 0;
    if (kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT) != -1 || err != KIV_EINVAL)
        f.add("msgget without a server: err " + std::to_string(err));
    kiv_emu_libterm();
    std::printf("DONE %d failures\n", f.count);
    return f.count ? 1 : 0;
}

/* Suspends the server's receiving thread while it waits, listed, on the
 * request channel and holding no lock: the next request then waits for
 * ever for its reply, while the server's other threads (its stop too) go
 * on. A thread caught anywhere else is resumed and tried again. */
bool hold_receiver()
{
    for (DWORD ms = 0; ms < kBound; ms += 20, Sleep(20)) {
        HANDLE map = OpenFileMappingA(FILE_MAP_READ, FALSE, kivtest::objname(0, 0, 0, 0, 0, 0).c_str());
        if (!map)
            continue;
        const auto *area = static_cast<const kiv_garea_hdr *>(MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0));
        CloseHandle(map);
        if (!area)
            continue;
        const auto *chan = reinterpret_cast<const volatile kiv_chan *>(reinterpret_cast<const uint8_t *>(area) +
                                                                        area->off_request);
        auto idle = [&] { return chan->nrecv >= 1 && !(chan->state & KIV_CHAN_BUSY); };
        const volatile uint32_t *lock = reinterpret_cast<const volatile uint32_t *>(chan);
        HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE,
                                  kivtest::objname(4, 3, lock[0], lock[1], lock[2], lock[3]).c_str());
        HANDLE t = idle() && mutex ? OpenThread(THREAD_SUSPEND_RESUME, FALSE, area->srv_tid) : nullptr;
        bool held = false;
        if (t && SuspendThread(t) != (DWORD)-1) {
            DWORD w = WaitForSingleObject(mutex, 0);
            bool free = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
            if (free)
                ReleaseMutex(mutex);
            held = free && idle();
            if (!held)
                ResumeThread(t);
        }
        if (t)
            CloseHandle(t);
        if (mutex)
            CloseHandle(mutex);
        UnmapViewOfFile(area);
        if (held)
            return true;
    }
    return false;
}

class ServerDeath : public ::testing::Test {
protected:
    void SetUp() override
    {
        static LONG rounds;
        ASSERT_NE(bv.b, nullptr);
        std::memset(const_cast<board *>(bv.b), 0, sizeof(board));
        bv.b->round = ++rounds;
        sleepers = CreateEventA(nullptr, TRUE, FALSE, sleeper_event(GetCurrentProcessId(), bv.b->round).c_str());
        ASSERT_NE(sleepers, nullptr);
    }
    void TearDown() override
    {
        if (attached)
            kiv_emu_libterm();
        SetEvent(sleepers);
        CloseHandle(sleepers);
    }

    /* Makes queues under the new server until one has the id the old
     * client's queue had (ids start over with a new server). */
    int same_id_queue(int old)
    {
        int err = 0, id = 0;
        for (int i = 0; i < 8 && id != old; i++)
            id = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
        return id == old ? id : -1;
    }

    void run(bool kill)
    {
        kivtest::server srv;
        ASSERT_TRUE(srv.start()) << "the server did not start:\n" << srv.log();
        kivtest::child c = kivtest::start_child("orphan", {std::to_string(GetCurrentProcessId()), kill ? "kill" : "stop"});
        ASSERT_TRUE(c.started());
        auto report = [&] {
            kivtest::child_result r = c.wait(kBound);
            return "client exit " + std::to_string(r.exit_code) + ":\n" + r.output + "\nserver log:\n" + srv.log();
        };
        ASSERT_TRUE(wait_word(&bv.b->stage, 1)) << report();
        /* A plain client, which the stop ends. */
        kivtest::child plain;
        if (!kill) {
            plain = kivtest::start_child("plain");
            ASSERT_TRUE(plain.started());
            ASSERT_TRUE(eventually([&] { return srv.log_has("client " + std::to_string(plain.pid()) + " registered", 0); }))
                << srv.log();
        }
        if (kill) {
            ASSERT_TRUE(hold_receiver()) << "the server's receiving thread cannot be suspended";
            InterlockedExchange(&bv.b->held, 1);
            ASSERT_TRUE(wait_word(&bv.b->stage, 2)) << report();
            srv.kill();
        } else {
            srv.stop();
            kivtest::child_result p = plain.wait(kBound);
            EXPECT_FALSE(p.timed_out) << "the stop did not end a plain client";
            EXPECT_EQ(p.exit_code, 0u) << "a client the stop ends exits with 0:\n" << p.output;
        }

        /* The old client still runs, and lets go of the old area's name. */
        EXPECT_TRUE(eventually([] { return !kivtest::area_exists(); }))
            << "the dead server's global area is still held";
        kivtest::server next;
        ASSERT_TRUE(next.start()) << "no new server could start:\n" << next.log();
        ASSERT_EQ(kiv_emu_libinit(), 0);
        attached = true;
        int qid = same_id_queue(bv.b->qid);
        EXPECT_GT(qid, 0) << "no queue of id " << bv.b->qid << " under the new server";
        /* Sets and segments are made under the new server past the ids whose
         * names the old client still holds: those ids are skipped, no call
         * fails. */
        for (int i = 0, id = 0, err = 0; i < 8 && id <= bv.b->sid; i++) {
            id = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT);
            ASSERT_GT(id, 0) << "semget " << i << " under the new server, err " << err << " (the old set is "
                             << bv.b->sid << ")\n" << next.log();
            EXPECT_NE(id, bv.b->sid) << "a new set got the id whose names the old client holds";
        }
        for (int i = 0, id = 0, err = 0; i < 8 && id <= bv.b->mid; i++) {
            id = kiv_emu_shmget(&err, KIV_IPC_PRIVATE, 4096, KIV_IPC_CREAT);
            ASSERT_GT(id, 0) << "shmget " << i << " under the new server, err " << err << " (the old segment is "
                             << bv.b->mid << ")\n" << next.log();
            EXPECT_NE(id, bv.b->mid) << "a new segment got the id whose names the old client holds";
        }

        InterlockedExchange(&bv.b->go, 1);
        kivtest::child_result r = c.wait(90000);
        EXPECT_FALSE(r.timed_out) << r.output;
        EXPECT_EQ(r.exit_code, 0u) << r.output << "\nnew server's log:\n" << next.log();
        EXPECT_NE(r.output.find("DONE 0 failures"), std::string::npos) << r.output;
        g_ended++;
        size_t at = r.output.find("CHECKED ");
        if (at != std::string::npos)
            g_refusals += std::atoi(r.output.c_str() + at + 8);

        /* The old client's send to its own queue id never reached the new
         * server's queue of that id. (Its set's id is not given out again
         * while it holds the set's objects.) */
        int err = 0;
        kiv_msqid_ds ds = {};
        if (qid > 0) {
            ASSERT_EQ(kiv_emu_msgctl(&err, qid, KIV_IPC_STAT, &ds), 0) << "err " << err;
            EXPECT_EQ(ds.msg_qnum, 0u);
        }
        kiv_emu_libterm();
        attached = false;
    }

    board_view bv{GetCurrentProcessId(), true};
    HANDLE sleepers = nullptr;
    bool attached = false;
};

TEST_F(ServerDeath, ClientsOfAKilledServerAreRefusedAndANewServerStarts) { run(true); }

TEST_F(ServerDeath, ClientsThatOutliveAStopAreRefusedAndANewServerStarts) { run(false); }

/* Threads blocked in msgrcv, msgsnd and semop when the server is killed:
 * nobody is left to wake them, so each wakes at the server's end and fails
 * with errno 22 and message 9903. */
TEST(BlockedWaits, QueueAndSetWaitsFailWhenTheServerIsKilled)
{
    board_view bv{GetCurrentProcessId(), true};
    ASSERT_NE(bv.b, nullptr);
    std::memset(const_cast<board *>(bv.b), 0, sizeof(board));
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << "the server did not start:\n" << srv.log();
    kivtest::child c = kivtest::start_child("blocked", {std::to_string(GetCurrentProcessId())});
    ASSERT_TRUE(c.started());
    if (!wait_word(&bv.b->stage, 1)) {
        kivtest::child_result r = c.wait(kBound);
        FAIL() << "the client never blocked its three calls; exit " << r.exit_code << ":\n" << r.output;
    }
    srv.kill();
    kivtest::child_result r = c.wait(60000);
    EXPECT_FALSE(r.timed_out) << "the client stayed blocked:\n" << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("DONE 0 failures"), std::string::npos) << r.output;
}

/* A process whose server stops while it attaches loads without a server
 * instead of failing its load. */
TEST(AttachDuringStop, TheAttachEndsWithoutAServer)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << "the server did not start:\n" << srv.log();
    kivtest::child_result r = kivtest::run_child("attach_stop", {}, 90000);
    EXPECT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output << "\nserver log:\n" << srv.log();
    EXPECT_NE(r.output.find("DONE 0 failures"), std::string::npos) << r.output;
    DWORD code = 0;
    EXPECT_TRUE(srv.wait(kBound, &code)) << "the server did not end:\n" << srv.log();
}

/* A server that stops turns away the requests still waiting for it, as it
 * does with kiv_frame_chancancel: the client's call fails with errno 22 and
 * message 9903, like any request that finds no server. */
TEST(TurnedAway, ARequestTheServerTurnsAwayFailsWith9903)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    ASSERT_EQ(kiv_emu_libinit(), 0);
    kivtest::report_capture cap;
    ASSERT_TRUE(hold_receiver()) << "the server's receiving thread cannot be suspended";
    call_result r;
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, create_queue, &r, 0, &tid);
    ASSERT_NE(t, nullptr);
    bool waiting = eventually(kivtest::waits_for_reply);
    int cancelled =
        waiting ? kiv_frame_chancancel(KIV_CHAN_REPLY, 0, 0, kiv_emu_instag(GetCurrentProcessId(), tid)) : -1;
    bool ended = joined(t);
    EXPECT_TRUE(waiting) << "the request never came to wait for its reply";
    EXPECT_EQ(cancelled, 0);
    ASSERT_TRUE(ended) << "the turned-away request did not return";
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, KIV_EINVAL);
    EXPECT_EQ(cap.of(KIV_MSG_NOSERVER).size(), 1u);
    kiv_emu_libterm();
    /* The held receiving thread ends with the server's stop. */
}

/* ---- SEM_UNDO of a killed client ------------------------------------------ */

/* argv: set id. Takes the semaphore with SEM_UNDO and stays. */
KIV_CHILD(undo_holder)
{
    if (argc < 1 || kiv_emu_libinit() != 0)
        return 2;
    kiv_sembuf take = {0, -1, KIV_SEM_UNDO};
    int err = 0;
    if (kiv_emu_semop(&err, std::atoi(argv[0]), &take, 1) != 0) {
        std::printf("semop err %d\n", err);
        return 3;
    }
    Sleep(60000);
    return 4;
}

kivtest::child_result ipcs(const std::vector<std::string> &args = {"ipcs", "-s"})
{
    kivtest::child_result r;
    kivtest::program ctl;
    r.started = ctl.start(kivtest::self_dir() + "kivemuctl.exe", args);
    if (r.started)
        r.timed_out = !ctl.wait(60000, &r.exit_code);
    r.output = ctl.output();
    return r;
}

/* The line of set `id` in the ipcs listing; empty when there is none. */
std::string set_line(const std::string &out, int id)
{
    char head[16];
    std::snprintf(head, sizeof head, "%-10d ", id);
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(head, 0) == 0)
            return line;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "";
}

TEST(SemUndo, AKilledHoldersUndoIsNotAppliedAndIpcsMarksIt)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    ASSERT_EQ(kiv_emu_libinit(), 0);
    int err = 0;
    int sid = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT);
    ASSERT_GT(sid, 0) << "err " << err;
    ASSERT_EQ(kiv_emu_semctl(&err, sid, 0, KIV_SETVAL, 1), 0) << "err " << err;

    kivtest::child holder = kivtest::start_child("undo_holder", {std::to_string(sid)});
    ASSERT_TRUE(holder.started());
    EXPECT_TRUE(eventually([&] { return kiv_emu_semctl(&err, sid, 0, KIV_GETVAL) == 0; }))
        << "the holder never took the semaphore";
    std::string pid = std::to_string(holder.pid());
    kivtest::child_result r = ipcs();
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    std::string line = set_line(r.output, sid);
    EXPECT_NE(line.find(" " + pid + " "), std::string::npos) << "the holder is not the last pid: " << r.output;
    EXPECT_EQ(line.find(pid + "*"), std::string::npos) << "a running holder marked as ended: " << r.output;

    holder.kill();
    /* Its undo (one count back) is never applied: the value stays taken. */
    EXPECT_EQ(kiv_emu_semctl(&err, sid, 0, KIV_GETVAL), 0) << "err " << err;
    r = ipcs();
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    line = set_line(r.output, sid);
    EXPECT_NE(line.find(" " + pid + "* "), std::string::npos) << "the killed holder is not marked: " << r.output;
    EXPECT_NE(r.output.find("never applied its SEM_UNDO adjustments"), std::string::npos) << r.output;
    r = ipcs({"ipcs", "-s", "--json"});
    EXPECT_NE(r.output.find("\"id\":" + std::to_string(sid) + ","), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("\"values\":[0],\"pids\":[" + pid + "],\"pid_ended\":[true]"), std::string::npos)
        << r.output;

    /* A running process changes it last: the mark and the note go. */
    kiv_sembuf give = {0, 1, 0};
    ASSERT_EQ(kiv_emu_semop(&err, sid, &give, 1), 0) << "err " << err;
    r = ipcs();
    line = set_line(r.output, sid);
    std::string me = std::to_string(GetCurrentProcessId());
    EXPECT_NE(line.find(" " + me + " "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("SEM_UNDO"), std::string::npos) << r.output;
    kiv_emu_libterm();
}

} // namespace
