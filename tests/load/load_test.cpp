/*
 * Load: sixteen client processes of four threads each on eight queues and
 * four semaphore sets of one real server, for a bounded time; then the
 * books are closed.
 *
 * Every message carries its sender, a per-sender sequence number, its
 * length, its type and a checksum over all of it. The processes share a
 * board (a plain file mapping of this test, not a library object) on which
 * each sender notes how many messages it has sent and each receiver counts
 * every (sender, sequence) it receives, so that at the end every message
 * sent must have been received exactly once, with a good checksum and a
 * type the receive asked for, and nothing never sent may turn up. One
 * receive in ten has a buffer that may be too small (the message must stay
 * for somebody else). Semaphores are taken and given in pairs; the board
 * counts the holders of each semaphore, which must never exceed the
 * semaphore's starting value, and every value must be back at its start
 * once the load is over. The clients' main threads send SIGUSR1 to each
 * other all the while, so that waits are interrupted with a message
 * claimed, or room reserved, for the interrupted thread.
 *
 * No wait can hang the run: a client's main thread watches its workers.
 * A worker that waits in msgrcv or msgsnd for a while gets a hand (a
 * message of type 1, which every blocking receive of the load accepts, or
 * a receive on the queue it wants to send to); a call that still has not
 * come back after a minute is a stall, reported with the call, the queue or
 * set and the type, and the client ends with exit code 3.
 *
 * After the load the queues are drained and must be whole again (nothing
 * reserved or listed, their storage one free extent), kivemuctl check must
 * find everything consistent, before and after the objects are removed, and
 * kivemuctl ipcs must list none.
 *
 * Each client runs its share in rounds with fresh worker threads; its
 * handle count and memory after the first round and after the last must
 * agree (the first round is the warm-up: caches, thread table). The
 * server's handle count and memory are taken after a warm-up load and again
 * after the load, once every client has ended and the objects are removed.
 * Handles are counted from the system's handle list: GetProcessHandleCount
 * succeeds under Wine but reads 0. Memory is PagefileUsage (PrivateUsage
 * reads 0 under Wine).
 *
 * KIV_LOAD_SECONDS sets the length of the load (default 60; ctest bounds
 * the whole run at 900 s, so longer loads are run by hand through
 * tests/harness/winerun.sh with a larger bound). A sender stops sending
 * after 131072 messages.
 */
#include <windows.h>
#include <psapi.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/shared.h"
#include "frame/threads.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "server_fixture.h"

namespace {

constexpr int kChildren = 16, kThreads = 4, kQueues = 8, kSets = 4, kSems = 3;
constexpr int kWorkers = kChildren * kThreads;
constexpr int kSenders = kWorkers + kChildren; /* every worker, then each client's main thread */
constexpr int kRounds = 3;
constexpr uint32_t kSeqCap = 1u << 17;         /* messages one sender may send */
constexpr int kMaxType = 8;
constexpr int kMsgMax = 2048;
constexpr int kSegments = 256; /* of 32 bytes per queue */
constexpr int32_t kSemInit[kSems] = {1, 2, 3}; /* a lock, and two counting semaphores */
constexpr DWORD kStallMs = 60000;              /* a call that has not come back by then is stuck */
constexpr DWORD kHelpMs = 200;                 /* a wait that long gets a hand */

/* Server settings: small queues, so that senders find them full and wait;
 * room for every worker to wait on one queue; a periodic sweep every
 * second, so that what a client keeps between calls goes soon after the
 * calls stop. */
const std::vector<std::string> kServerArgs = {
    "--set", "period=1",   "--set", "msgmax=" + std::to_string(kMsgMax), "--set", "msgssz=32",
    "--set", "msgseg=" + std::to_string(kSegments),  "--set", "msgtql=16", "--set", "msgemuext=32",
    "--set", "msgemuwt=72", "--set", "clients=40"};

/* ---- the board ------------------------------------------------------------- */

struct tally {
    uint32_t sent, received, bad, duplicated, too_long, semops, crowded, errors, nudges;
    uint32_t signals, handled, interrupted; /* SIGUSR1 sent, handlers run, calls that failed with EINTR */
};

struct board {
    uint32_t seqcap;
    uint32_t sent[kSenders];       /* messages each sender has sent: its next sequence number */
    uint32_t inside[kSets][kSems]; /* threads holding a unit of each semaphore now */
    tally t[kChildren + 1];        /* each client, then this process */
    uint32_t pids[kChildren];      /* each running client, for signals */
    uint8_t receipts[kSenders][kSeqCap];
};

uint32_t bump(uint32_t *p, int32_t n = 1) { return __atomic_fetch_add(p, (uint32_t)n, __ATOMIC_SEQ_CST); }

/* ---- messages -------------------------------------------------------------- */

struct msg_head {
    uint32_t sender, seq, len;
    int32_t type;
    uint32_t sum;
};
constexpr int kHead = (int)sizeof(msg_head);
static_assert(kHead == 20, "message head");

uint32_t next(uint32_t *x)
{
    *x ^= *x << 13;
    *x ^= *x >> 17;
    *x ^= *x << 5;
    return *x;
}

uint32_t checksum(const msg_head &h, const uint8_t *body, uint32_t n)
{
    uint32_t s = 2166136261u;
    auto add = [&](uint32_t v) {
        for (int i = 0; i < 4; i++, v >>= 8)
            s = (s ^ (v & 0xff)) * 16777619u;
    };
    add(h.sender);
    add(h.seq);
    add(h.len);
    add((uint32_t)h.type);
    for (uint32_t i = 0; i < n; i++)
        s = (s ^ body[i]) * 16777619u;
    return s;
}

/* buf: the type word, then len bytes of text. */
void fill(uint8_t *buf, int32_t type, uint32_t sender, uint32_t seq, uint32_t len)
{
    std::memcpy(buf, &type, 4);
    uint8_t *text = buf + 4;
    uint32_t x = (sender + 1) * 0x9e3779b1u ^ (seq + 1) * 0x85ebca6bu;
    if (!x)
        x = 1;
    for (uint32_t i = kHead; i < len; i++)
        text[i] = (uint8_t)next(&x);
    msg_head h = {sender, seq, len, type, 0};
    h.sum = checksum(h, text + kHead, len - kHead);
    std::memcpy(text, &h, kHead);
}

bool type_matches(int32_t type, int msgtyp)
{
    return msgtyp == 0 || (msgtyp > 0 ? type == msgtyp : type <= -msgtyp);
}

/* Checks a received message (rc bytes of text in buf after the type word,
 * asked for with msgtyp) and enters it in the receipts. Returns what is
 * wrong with it, or "". */
std::string take_in(board *b, tally *t, const uint8_t *buf, int rc, int msgtyp)
{
    bump(&t->received);
    int32_t type;
    std::memcpy(&type, buf, 4);
    char why[200] = "";
    msg_head h = {};
    if (rc < kHead)
        std::snprintf(why, sizeof why, "text of %d bytes, type %d", rc, (int)type);
    else {
        std::memcpy(&h, buf + 4, kHead);
        if (h.len != (uint32_t)rc || h.type != type || h.sender >= (uint32_t)kSenders || h.seq >= b->seqcap ||
            h.sum != checksum(h, buf + 4 + kHead, rc - kHead))
            std::snprintf(why, sizeof why,
                          "damaged: %d bytes of type %d, head says sender %u seq %u len %u type %d sum %08x", rc,
                          (int)type, h.sender, h.seq, h.len, (int)h.type, h.sum);
        else if (!type_matches(type, msgtyp))
            std::snprintf(why, sizeof why, "type %d given to a receive of msgtyp %d (sender %u seq %u)", (int)type,
                          msgtyp, h.sender, h.seq);
    }
    if (why[0]) {
        bump(&t->bad);
        return why;
    }
    uint8_t before = __atomic_fetch_add(&b->receipts[h.sender][h.seq], 1, __ATOMIC_SEQ_CST);
    if (before) {
        bump(&t->duplicated);
        std::snprintf(why, sizeof why, "sender %u seq %u received %u times", h.sender, h.seq, before + 1u);
        return why;
    }
    return "";
}

/* ---- process figures -------------------------------------------------------- */

struct figures {
    bool ok = false;
    DWORD handles = 0, err = 0;
    SIZE_T pagefile = 0, working = 0;
};

/* One entry of the system's handle list (NtQuerySystemInformation class 16). */
struct handle_entry {
    ULONG pid;
    UCHAR type, flags;
    USHORT value;
    PVOID object;
    ACCESS_MASK access;
};
static_assert(sizeof(handle_entry) == (sizeof(void *) == 8 ? 24 : 16), "handle entry of this width");
/* The list: a count, then the entries at their alignment. */
struct handle_list {
    ULONG n;
    handle_entry first;
};

/* The handles process pid holds, from the system's handle list:
 * GetProcessHandleCount succeeds under Wine but always reads 0. */
bool count_handles(DWORD pid, DWORD *count, std::vector<USHORT> *values = nullptr)
{
    using query_fn = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);
    static const query_fn query =
        reinterpret_cast<query_fn>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation"));
    if (!query)
        return false;
    std::vector<uint8_t> buf(1 << 16);
    LONG st;
    ULONG got = 0;
    while ((st = query(16, buf.data(), (ULONG)buf.size(), &got)) == (LONG)0xC0000004 && buf.size() < (64u << 20))
        buf.resize(buf.size() * 2);
    if (st != 0)
        return false;
    ULONG n;
    std::memcpy(&n, buf.data(), 4);
    const size_t at = offsetof(handle_list, first);
    const handle_entry *e = reinterpret_cast<const handle_entry *>(buf.data() + at);
    *count = 0;
    for (ULONG i = 0; i < n && at + (i + 1) * sizeof *e <= buf.size(); i++)
        if (e[i].pid == pid) {
            ++*count;
            if (values)
                values->push_back(e[i].value);
        }
    return true;
}

/* "type name" of one of this process's own handles, for a report. */
std::string describe_handle(USHORT value)
{
    using query_fn = LONG(WINAPI *)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    static const query_fn query =
        reinterpret_cast<query_fn>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject"));
    std::string r;
    alignas(8) uint8_t buf[2048];
    for (ULONG cls : {2u, 1u}) { /* type, then name: each starts with a counted wide string */
        ULONG got = 0;
        std::string part = "?";
        if (query && query((HANDLE)(uintptr_t)value, cls, buf, sizeof buf, &got) == 0) {
            USHORT len;
            const wchar_t *text;
            std::memcpy(&len, buf, 2);
            std::memcpy(&text, buf + alignof(const wchar_t *), sizeof text); /* after two USHORTs, aligned */
            part.clear();
            for (USHORT i = 0; text && i < len / 2; i++)
                part += text[i] < 128 ? (char)text[i] : '?';
        }
        r += (r.empty() ? "" : " ") + part;
    }
    return r;
}

figures measure(HANDLE p)
{
    figures f;
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    if (!count_handles(GetProcessId(p), &f.handles) || !GetProcessMemoryInfo(p, &pmc, sizeof pmc)) {
        f.err = GetLastError();
        return f;
    }
    f.pagefile = pmc.PagefileUsage;
    f.working = pmc.WorkingSetSize;
    f.ok = true;
    return f;
}

/* ---- the client --------------------------------------------------------------- */

enum { OP_NONE, OP_SEND, OP_RECV, OP_SEM };
const char *const kOpName[] = {"nothing", "msgsnd", "msgrcv", "semop"};

/* What a worker waits in; written by the worker, read by the client's main thread. */
struct worker {
    int thread = 0, sender = 0;
    uint32_t rng = 1;
    std::atomic<int> op{OP_NONE};
    std::atomic<int> where{0}; /* queue or set index */
    std::atomic<int> what{0};  /* message type, or semaphore number */
    std::atomic<uint32_t> since{0};
};

struct client {
    int index = 0;
    board *b = nullptr;
    tally *t = nullptr;
    int qid[kQueues] = {}, sid[kSets] = {};
    std::atomic<bool> stop{false};
    worker w[kThreads];
    int helper_sender = 0;
    uint32_t rng = 1;
};

CRITICAL_SECTION g_print;
LONG g_printed;

/* One line of the client's report; only the first few are kept. */
void say(const char *format, ...)
{
    if (InterlockedIncrement(&g_printed) > 40)
        return;
    va_list ap;
    va_start(ap, format);
    EnterCriticalSection(&g_print);
    std::vfprintf(stdout, format, ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    LeaveCriticalSection(&g_print);
    va_end(ap);
}

void begin(worker *w, int op, int where, int what)
{
    if (!w)
        return;
    w->where = where;
    w->what = what;
    w->since = GetTickCount();
    w->op = op;
}

void end(worker *w)
{
    if (w)
        w->op = OP_NONE;
}

/* Sends the next message of sender; true when it went. */
bool send_one(client &c, worker *w, int sender, int q, int32_t type, uint32_t len, int flag, uint8_t *buf)
{
    uint32_t seq = __atomic_load_n(&c.b->sent[sender], __ATOMIC_SEQ_CST);
    if (seq >= c.b->seqcap)
        return false;
    fill(buf, type, sender, seq, len);
    begin(w, OP_SEND, q, type);
    int err = 0;
    int rc = kiv_emu_msgsnd(&err, c.qid[q], buf, (int)len, flag);
    end(w);
    if (rc == 0) {
        __atomic_store_n(&c.b->sent[sender], seq + 1, __ATOMIC_SEQ_CST);
        bump(&c.t->sent);
        return true;
    }
    if (rc == -1 && err == KIV_EAGAIN && (flag & KIV_IPC_NOWAIT))
        return false;
    if (rc == -1 && err == KIV_EINTR) {
        bump(&c.t->interrupted);
        return false;
    }
    bump(&c.t->errors);
    say("FAIL client %d sender %d: msgsnd queue %d (id %d) type %d size %u flag %x: rc %d err %d", c.index, sender,
        q, c.qid[q], (int)type, len, flag, rc, err);
    return false;
}

/* Receives on queue q; the text length, or -1 when nothing came. */
int recv_one(client &c, worker *w, int q, int msgtyp, int size, int flag, uint8_t *buf)
{
    begin(w, OP_RECV, q, msgtyp);
    int err = 0;
    int rc = kiv_emu_msgrcv(&err, c.qid[q], buf, size, msgtyp, flag);
    end(w);
    if (rc >= 0) {
        std::string why = take_in(c.b, c.t, buf, rc, msgtyp);
        if (!why.empty())
            say("FAIL client %d: msgrcv queue %d (id %d) msgtyp %d: %s", c.index, q, c.qid[q], msgtyp, why.c_str());
        return rc;
    }
    if (rc == -1 && err == KIV_ENOMSG && (flag & KIV_IPC_NOWAIT))
        return -1;
    if (rc == -1 && err == KIV_EINTR) {
        bump(&c.t->interrupted);
        return -1;
    }
    if (rc == -2 && err == KIV_E2BIG && size < kMsgMax) {
        bump(&c.t->too_long);
        return -1;
    }
    bump(&c.t->errors);
    say("FAIL client %d: msgrcv queue %d (id %d) msgtyp %d size %d flag %x: rc %d err %d", c.index, q, c.qid[q],
        msgtyp, size, flag, rc, err);
    return -1;
}

/* Takes a unit of semaphore n of set s, holds it a moment, gives it back. */
void sem_pair(client &c, worker *w, int s, int n, bool nowait, bool undo)
{
    int16_t flags = (int16_t)((undo ? KIV_SEM_UNDO : 0) | (nowait ? KIV_IPC_NOWAIT : 0));
    kiv_sembuf op = {(int16_t)n, -1, flags};
    begin(w, OP_SEM, s, n);
    int err = 0;
    int rc = kiv_emu_semop(&err, c.sid[s], &op, 1);
    end(w);
    if (rc == -1 && err == KIV_EAGAIN && nowait)
        return;
    if (rc == -1 && err == KIV_EINTR) {
        bump(&c.t->interrupted);
        return;
    }
    if (rc != 0) {
        bump(&c.t->errors);
        say("FAIL client %d: semop -1 set %d (id %d) sem %d flags %x: rc %d err %d", c.index, s, c.sid[s], n, flags,
            rc, err);
        return;
    }
    uint32_t holders = bump(&c.b->inside[s][n]) + 1;
    if (holders > (uint32_t)kSemInit[n]) {
        bump(&c.t->crowded);
        say("FAIL client %d: set %d sem %d of value %d has %u holders", c.index, s, n, (int)kSemInit[n], holders);
    }
    Sleep(0);
    bump(&c.b->inside[s][n], -1);
    op.sem_op = 1;
    op.sem_flg = (int16_t)(undo ? KIV_SEM_UNDO : 0);
    /* A signal taken on entry fails the call before it gives anything:
     * give again. */
    for (int i = 0; i < 1000; i++) {
        rc = kiv_emu_semop(&err, c.sid[s], &op, 1);
        if (rc != -1 || err != KIV_EINTR)
            break;
        bump(&c.t->interrupted);
    }
    if (rc != 0) {
        bump(&c.t->errors);
        say("FAIL client %d: semop +1 set %d (id %d) sem %d: rc %d err %d", c.index, s, c.sid[s], n, rc, err);
        return;
    }
    bump(&c.t->semops, 2);
}

client g_client;

void __cdecl on_usr1(int) { bump(&g_client.t->handled); }

/* SIGUSR1 to another running client, at random. */
void signal_someone(client &c)
{
    int j = (int)(next(&c.rng) % kChildren);
    uint32_t pid = __atomic_load_n(&c.b->pids[j], __ATOMIC_SEQ_CST);
    if (j == c.index || !pid)
        return;
    int err = 0;
    if (kiv_emu_kill(&err, (int)pid, KIV_SIGUSR1) == 0)
        bump(&c.t->signals);
}

DWORD WINAPI work(LPVOID p)
{
    worker *w = static_cast<worker *>(p);
    client &c = g_client;
    uint8_t buf[4 + kMsgMax];
    while (!c.stop.load()) {
        uint32_t r = next(&w->rng) % 100;
        int q = (int)(next(&w->rng) % kQueues);
        if (r < 40) {
            int32_t type = 1 + (int32_t)(next(&w->rng) % kMaxType);
            uint32_t len = kHead + next(&w->rng) % (kMsgMax - kHead + 1);
            send_one(c, w, w->sender, q, type, len, (next(&w->rng) & 1) ? KIV_IPC_NOWAIT : 0, buf);
        } else if (r < 80) {
            int k = 1 + (int)(next(&w->rng) % kMaxType);
            /* One receive in ten has a buffer that may be too small: the
             * message must stay for somebody else. */
            int size = next(&w->rng) % 10 == 0 ? kHead + (int)(next(&w->rng) % (kMsgMax - kHead)) : kMsgMax;
            if (next(&w->rng) & 1) {
                /* Blocking receives take type 1, so a hand can always reach them. */
                recv_one(c, w, q, (next(&w->rng) & 1) ? 0 : -k, size, 0, buf);
            } else {
                uint32_t sel = next(&w->rng) % 3;
                int msgtyp = sel == 0 ? 0 : sel == 1 ? k : -k;
                recv_one(c, w, q, msgtyp, size, KIV_IPC_NOWAIT, buf);
            }
        } else {
            sem_pair(c, w, (int)(next(&w->rng) % kSets), (int)(next(&w->rng) % kSems), next(&w->rng) % 4 == 0,
                     next(&w->rng) & 1);
        }
    }
    /* Linked statically, the library sees no thread detach notice: give it
     * the one the DLL would get. */
    kiv_emu_thrdetach();
    return 0;
}

/* Gives a hand to every worker that has waited at least after_ms; false
 * (after a report) when one has waited so long that it is stuck. */
bool help(client &c, DWORD after_ms, uint8_t *buf)
{
    uint32_t now = GetTickCount();
    for (worker &w : c.w) {
        int op = w.op.load();
        if (op == OP_NONE)
            continue;
        /* The worker may have begun its call after `now` was read. */
        int32_t since = (int32_t)(now - w.since.load());
        uint32_t age = since > 0 ? (uint32_t)since : 0;
        if (age >= kStallMs) {
            const char *on = op == OP_SEM ? "set" : "queue";
            int id = op == OP_SEM ? c.sid[w.where] : c.qid[w.where];
            say("STALL client %d thread %d (pid %lu): %s on %s %d (id %d), %s %d, for %u ms", c.index, w.thread,
                GetCurrentProcessId(), kOpName[op], on, w.where.load(), id, op == OP_SEM ? "sem" : "type",
                w.what.load(), age);
            return false;
        }
        if (age < after_ms)
            continue;
        if (op == OP_RECV) {
            bump(&c.t->nudges);
            uint32_t len = kHead + next(&c.rng) % 64;
            if (!send_one(c, nullptr, c.helper_sender, w.where, 1, len, KIV_IPC_NOWAIT, buf))
                recv_one(c, nullptr, w.where, 0, kMsgMax, KIV_IPC_NOWAIT, buf); /* full: make room */
        } else if (op == OP_SEND) {
            bump(&c.t->nudges);
            recv_one(c, nullptr, w.where, 0, kMsgMax, KIV_IPC_NOWAIT, buf);
        }
    }
    return true;
}

/* This process's figures with the fewest handles of samples taken over
 * three seconds of rest. The library keeps handles between calls (queue
 * views, wake events of the threads it woke, their processes) and its
 * periodic sweep, every second on the load's server, lets go of what was
 * not used since the sweep before; the periodic thread holds handles for a
 * moment now and then. A leak stays through all of it. */
figures quiet_figures(std::vector<USHORT> *values)
{
    figures best;
    for (int i = 0; i < 10; i++) {
        if (i)
            Sleep(300);
        std::vector<USHORT> v;
        figures f = measure(GetCurrentProcess());
        if (f.ok && count_handles(GetCurrentProcessId(), &f.handles, &v) && (!best.ok || f.handles < best.handles)) {
            best = f;
            *values = v;
        }
    }
    return best;
}

/* argv: client index, rounds, milliseconds per round, board name, the
 * queue ids, the set ids. Prints "CLIENT index handles H1 HN pagefile P1 PN
 * workingset W1 WN" (after round 1, after the last round). */
KIV_CHILD(load_client)
{
    if (argc < 4 + kQueues + kSets || kiv_emu_libinit() != 0)
        return 2;
    InitializeCriticalSection(&g_print);
    client &c = g_client;
    c.index = std::atoi(argv[0]);
    int rounds = std::atoi(argv[1]);
    DWORD round_ms = (DWORD)std::atoi(argv[2]);
    HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, argv[3]);
    c.b = m ? static_cast<board *>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    if (!c.b) {
        std::printf("FAIL client %d: board %s not mapped, err %lu\n", c.index, argv[3], GetLastError());
        return 2;
    }
    c.t = &c.b->t[c.index];
    for (int i = 0; i < kQueues; i++)
        c.qid[i] = std::atoi(argv[4 + i]);
    for (int i = 0; i < kSets; i++)
        c.sid[i] = std::atoi(argv[4 + kQueues + i]);
    c.helper_sender = kWorkers + c.index;
    /* Signals interrupt the workers' waits: a message claimed for an
     * interrupted receiver, or room reserved for an interrupted sender,
     * must go to somebody else. */
    kiv_sigaction_t act = {};
    act.sa_handler = on_usr1;
    int serr = 0;
    if (kiv_emu_sigaction(&serr, KIV_SIGUSR1, &act, nullptr) != 0) {
        std::printf("FAIL client %d: sigaction err %d\n", c.index, serr);
        return 2;
    }
    __atomic_store_n(&c.b->pids[c.index], GetCurrentProcessId(), __ATOMIC_SEQ_CST);
    c.rng = 0x51ed27u + (uint32_t)c.index * 7919u;
    static uint8_t buf[4 + kMsgMax];

    figures first, last;
    std::vector<USHORT> first_values, last_values;
    for (int r = 0; r < rounds; r++) {
        c.stop = false;
        HANDLE h[kThreads];
        for (int i = 0; i < kThreads; i++) {
            worker &w = c.w[i];
            w.thread = i;
            w.sender = c.index * kThreads + i;
            w.rng = 0x9e3779b9u ^ ((uint32_t)w.sender * 2654435761u) ^ ((uint32_t)r * 40503u);
            if (!w.rng)
                w.rng = 1;
            h[i] = CreateThread(nullptr, 0, work, &w, 0, nullptr);
            if (!h[i]) {
                std::printf("FAIL client %d: CreateThread err %lu\n", c.index, GetLastError());
                std::fflush(stdout);
                TerminateProcess(GetCurrentProcess(), 2);
            }
        }
        bool ok = true;
        uint32_t until = GetTickCount() + round_ms;
        for (int tick = 0; ok && (int32_t)(until - GetTickCount()) > 0; tick++) {
            ok = help(c, kHelpMs, buf);
            if (tick % 4 == 0)
                signal_someone(c);
            Sleep(20);
        }
        c.stop = true;
        /* The round is over: every worker still waiting gets a hand at once. */
        while (ok && WaitForMultipleObjects(kThreads, h, TRUE, 20) == WAIT_TIMEOUT)
            ok = help(c, 0, buf);
        if (!ok) {
            /* The other workers end their calls first (giving back what
             * they hold), so that other clients do not stall after us. */
            WaitForMultipleObjects(kThreads, h, TRUE, 10000);
            std::fflush(stdout);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        for (HANDLE x : h)
            CloseHandle(x);
        if (r == 0)
            first = quiet_figures(&first_values);
        if (r == rounds - 1)
            last = quiet_figures(&last_values);
    }
    /* Whatever this process holds now and did not hold after round 1. */
    for (USHORT v : last_values)
        if (std::find(first_values.begin(), first_values.end(), v) == first_values.end())
            std::printf("NEWHANDLE client %d (pid %lu): %#x %s\n", c.index, GetCurrentProcessId(), v,
                        describe_handle(v).c_str());
    __atomic_store_n(&c.b->pids[c.index], 0, __ATOMIC_SEQ_CST);
    if (!first.ok || !last.ok)
        std::printf("FAIL client %d: own figures not read, err %lu %lu\n", c.index, first.err, last.err);
    std::printf("CLIENT %d handles %lu %lu pagefile %lu %lu workingset %lu %lu\n", c.index, first.handles,
                last.handles, (unsigned long)first.pagefile, (unsigned long)last.pagefile,
                (unsigned long)first.working, (unsigned long)last.working);
    std::fflush(stdout);
    UnmapViewOfFile(c.b);
    CloseHandle(m);
    kiv_emu_libterm();
    return 0;
}

/* ---- the parent ------------------------------------------------------------------ */

/* What a client said about its own figures. */
struct client_figures {
    bool ok = false;
    unsigned long h1 = 0, hn = 0, p1 = 0, pn = 0, w1 = 0, wn = 0;
};

client_figures parse_client(const std::string &out)
{
    client_figures f;
    size_t at = out.find("CLIENT ");
    int index;
    f.ok = at != std::string::npos &&
           std::sscanf(out.c_str() + at, "CLIENT %d handles %lu %lu pagefile %lu %lu workingset %lu %lu", &index,
                       &f.h1, &f.hn, &f.p1, &f.pn, &f.w1, &f.wn) == 7;
    return f;
}

/* The lines of out that begin with one of the prefixes. */
std::string lines_of(const std::string &out, std::initializer_list<const char *> prefixes)
{
    std::string r;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        for (const char *p : prefixes)
            if (line.rfind(p, 0) == 0)
                r += line + "\n";
        if (nl == std::string::npos)
            break;
        at = nl + 1;
    }
    return r;
}

/* kivemuctl run to its end (bounded). */
kivtest::child_result ctl(const std::vector<std::string> &args) { return kivtest::run_ctl(args); }

struct objects {
    int qid[kQueues] = {}, sid[kSets] = {};
};

void make_objects(objects *o)
{
    int err = 0;
    for (int &id : o->qid) {
        id = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
        ASSERT_GT(id, 0) << "msgget rc " << id << " err " << err;
    }
    for (int &id : o->sid) {
        err = 0;
        id = kiv_emu_semget(&err, KIV_IPC_PRIVATE, kSems, KIV_IPC_CREAT);
        ASSERT_GT(id, 0) << "semget rc " << id << " err " << err;
        for (int n = 0; n < kSems; n++) {
            int rc = kiv_emu_semctl(&err, id, n, KIV_SETVAL, (int)kSemInit[n]);
            ASSERT_EQ(rc, 0) << "SETVAL set " << id << " sem " << n << " err " << err;
        }
    }
}

/* Receives whatever is left on the queues (this process's tally). */
void drain(board *b, const objects &o)
{
    static uint8_t buf[4 + kMsgMax];
    tally *t = &b->t[kChildren];
    for (int q = 0; q < kQueues; q++) {
        for (int n = 0; n <= 4 * 16; n++) { /* a queue holds 16 messages at most */
            int err = 0;
            int rc = kiv_emu_msgrcv(&err, o.qid[q], buf, kMsgMax, 0, KIV_IPC_NOWAIT);
            if (rc == -1 && err == KIV_ENOMSG)
                break;
            if (rc < 0) {
                bump(&t->errors);
                ADD_FAILURE() << "draining queue " << o.qid[q] << ": rc " << rc << " err " << err;
                break;
            }
            std::string why = take_in(b, t, buf, rc, 0);
            EXPECT_EQ(why, "") << "draining queue " << o.qid[q];
        }
    }
}

/* An emptied queue as its header shows it: nothing held, reserved or
 * waiting, and its free storage merged back into one extent of every
 * segment. */
void expect_queue_whole(int id)
{
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, kivtest::objname(3, 0, (uint32_t)id, 0, 0, 0).c_str());
    ASSERT_NE(m, nullptr) << "queue " << id << " header err " << GetLastError();
    const uint8_t *h = static_cast<const uint8_t *>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    if (!h) {
        ADD_FAILURE() << "queue " << id << " header view err " << GetLastError();
        CloseHandle(m);
        return;
    }
    const kiv_msgq *q = reinterpret_cast<const kiv_msgq *>(h);
    std::string at = "queue " + std::to_string(id) + " after the drain";
    EXPECT_EQ(q->msg_first, 0u) << at;
    EXPECT_EQ(q->recv_first, 0u) << at << ": a receiver is still listed";
    EXPECT_EQ(q->send_first, 0u) << at << ": a sender is still listed";
    EXPECT_EQ(q->seg_used, 0u) << at;
    EXPECT_EQ(q->seg_resv, 0u) << at << ": segments still reserved";
    EXPECT_EQ(q->msg_resv, 0u) << at << ": headers still reserved";
    EXPECT_EQ(q->xfree_first, q->xfree_last) << at << ": free storage in pieces";
    uint32_t e = q->xfree_first, count = kiv_counted_count(h + q->ext_off);
    if (const kiv_msgext *x = kiv_msgext_at(q, count, e)) {
        EXPECT_EQ(x->first, 0u) << at << ": first free segment";
        EXPECT_EQ(x->count, (uint32_t)kSegments) << at << ": free segments";
    } else
        ADD_FAILURE() << at << ": free extent " << e << " of " << count;
    UnmapViewOfFile(h);
    CloseHandle(m);
}

/* The queues are empty and every semaphore is back at its start, nobody waiting. */
void expect_at_rest(const objects &o)
{
    int err = 0;
    for (int id : o.qid) {
        kiv_msqid_ds ds = {};
        ASSERT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_STAT, &ds), 0) << "queue " << id << " err " << err;
        EXPECT_EQ(ds.msg_qnum, 0u) << "queue " << id << " after the drain";
        EXPECT_EQ(ds.msg_cbytes, 0u) << "queue " << id << " after the drain";
        expect_queue_whole(id);
    }
    for (int id : o.sid)
        for (int n = 0; n < kSems; n++) {
            EXPECT_EQ(kiv_emu_semctl(&err, id, n, KIV_GETVAL), kSemInit[n]) << "set " << id << " sem " << n;
            EXPECT_EQ(kiv_emu_semctl(&err, id, n, KIV_GETNCNT), 0) << "set " << id << " sem " << n;
        }
}

void remove_objects(const objects &o)
{
    int err = 0;
    for (int id : o.qid)
        EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0) << "queue " << id << " err " << err;
    for (int id : o.sid)
        EXPECT_EQ(kiv_emu_semctl(&err, id, 0, KIV_IPC_RMID), 0) << "set " << id << " err " << err;
}

/* Runs `count` clients for `rounds` rounds of round_ms; their results. */
std::vector<kivtest::child_result> run_clients(int count, int rounds, DWORD round_ms, const std::string &board_name,
                                               const objects &o)
{
    std::vector<kivtest::child> kids;
    for (int i = 0; i < count; i++) {
        std::vector<std::string> args = {std::to_string(i), std::to_string(rounds), std::to_string(round_ms),
                                         board_name};
        for (int id : o.qid)
            args.push_back(std::to_string(id));
        for (int id : o.sid)
            args.push_back(std::to_string(id));
        kids.push_back(kivtest::start_child("load_client", args));
        EXPECT_TRUE(kids.back().started()) << "client " << i;
    }
    /* Each round ends within its length plus the stall bound; start-up and
     * the round ends under load get as much again. */
    DWORD bound = (DWORD)rounds * (round_ms + kStallMs) + 120000;
    std::vector<kivtest::child_result> r;
    uint32_t start = GetTickCount();
    for (kivtest::child &k : kids) {
        DWORD used = GetTickCount() - start;
        r.push_back(k.wait(used < bound ? bound - used : 1000));
    }
    return r;
}

/* The server's figures once they hold still (bounded): taken when the
 * handle count reads the same twice 500 ms apart and is at most
 * `at_most`, or after 30 s. */
figures settle(HANDLE srv, DWORD at_most)
{
    figures prev = measure(srv);
    for (int i = 0; i < 60; i++) {
        Sleep(500);
        figures f = measure(srv);
        if (f.ok && prev.ok && f.handles == prev.handles && f.handles <= at_most)
            return f;
        prev = f;
    }
    return prev;
}

/* Every message sent must have been received once; nothing else may have come. */
struct books {
    uint64_t sent = 0, lost = 0, duplicated = 0, phantom = 0;
    std::string examples; /* the first few that are wrong */
};

books close_books(const board &b)
{
    books k;
    int shown = 0;
    for (int s = 0; s < kSenders; s++) {
        k.sent += b.sent[s];
        for (uint32_t q = 0; q < kSeqCap; q++) {
            uint8_t n = b.receipts[s][q];
            bool was_sent = q < b.sent[s];
            if (n == (was_sent ? 1 : 0))
                continue;
            if (!was_sent)
                k.phantom += n;
            else if (n == 0)
                k.lost++;
            else
                k.duplicated += n - 1u;
            if (shown++ < 10)
                k.examples += "sender " + std::to_string(s) + " seq " + std::to_string(q) + " (sent " +
                              std::to_string(b.sent[s]) + "): received " + std::to_string(n) + " times\n";
        }
    }
    return k;
}

/* The tallies of every process added up, field by field. */
tally sum_tallies(const board &b)
{
    constexpr size_t words = sizeof(tally) / 4;
    static_assert(sizeof(tally) == words * 4, "a tally is 32-bit counters only");
    uint32_t all[words] = {};
    for (const tally &t : b.t) {
        uint32_t w[words];
        std::memcpy(w, &t, sizeof t);
        for (size_t i = 0; i < words; i++)
            all[i] += w[i];
    }
    tally r;
    std::memcpy(&r, all, sizeof r);
    return r;
}

/* Room for warm-up that the baseline still misses: the server's handle
 * count must come back exactly (a leak of one handle per client or per
 * object would show as 16 or 12), its memory within 1 MB; a client's
 * handle count within 2 of its first round, its memory within 512 KB. */
constexpr DWORD kServerHandleSlack = 0;
constexpr SIZE_T kServerMemSlack = 1u << 20;
constexpr unsigned long kClientHandleSlack = 2;
constexpr unsigned long kClientMemSlack = 512u << 10;

TEST(Load, SixteenClientsLoseNothingAndLeakNothing)
{
    int seconds = 60;
    if (const char *s = std::getenv("KIV_LOAD_SECONDS"))
        if (std::atoi(s) > 0)
            seconds = std::atoi(s);
    DWORD round_ms = (DWORD)seconds * 1000 / kRounds;

    kivtest::server srv;
    ASSERT_TRUE(srv.start(kServerArgs)) << "the server did not start:\n" << srv.log();
    ASSERT_EQ(kiv_emu_libinit(), 0);
    HANDLE sp = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, srv.pid());
    ASSERT_NE(sp, nullptr) << "OpenProcess of the server err " << GetLastError();
    figures probe = measure(sp);
    ASSERT_TRUE(probe.ok) << "the server's handle count or memory cannot be read, err " << probe.err;

    std::string board_name = "kivload-board-" + std::to_string(GetCurrentProcessId());
    HANDLE bm = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(board),
                                   board_name.c_str());
    ASSERT_NE(bm, nullptr) << "board mapping err " << GetLastError();
    board *b = static_cast<board *>(MapViewOfFile(bm, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(b, nullptr) << "board view err " << GetLastError();

    /* Warm-up: one client, one short round, on objects that are removed
     * again; then the server's baseline. */
    {
        objects w;
        make_objects(&w);
        if (HasFatalFailure())
            return;
        b->seqcap = kSeqCap;
        std::vector<kivtest::child_result> r = run_clients(1, 1, 2000, board_name, w);
        ASSERT_FALSE(r[0].timed_out) << r[0].output;
        ASSERT_EQ(r[0].exit_code, 0u) << r[0].output;
        drain(b, w);
        remove_objects(w);
    }
    figures srv_before = settle(sp, MAXDWORD);
    ASSERT_TRUE(srv_before.ok) << "err " << srv_before.err;
    std::memset(b, 0, sizeof(board));
    b->seqcap = kSeqCap;

    /* The load. */
    objects o;
    make_objects(&o);
    if (HasFatalFailure())
        return;
    uint32_t t0 = GetTickCount();
    std::vector<kivtest::child_result> res = run_clients(kChildren, kRounds, round_ms, board_name, o);
    double elapsed = (GetTickCount() - t0) / 1000.0;
    bool clients_ok = true;
    unsigned long max_hgrow = 0, max_pgrow = 0, h1_sum = 0, hn_sum = 0;
    for (int i = 0; i < kChildren; i++) {
        const kivtest::child_result &r = res[i];
        std::string f = lines_of(r.output, {"FAIL", "STALL"});
        EXPECT_FALSE(r.timed_out) << "client " << i << " did not end and was killed:\n" << r.output;
        EXPECT_EQ(r.exit_code, 0u) << "client " << i << ":\n" << r.output;
        EXPECT_EQ(f, "") << "client " << i;
        client_figures cf = parse_client(r.output);
        EXPECT_TRUE(cf.ok) << "client " << i << " gave no figures:\n" << r.output;
        if (r.timed_out || r.exit_code != 0 || !cf.ok)
            clients_ok = false;
        if (!cf.ok)
            continue;
        EXPECT_LE(cf.hn, cf.h1 + kClientHandleSlack)
            << "client " << i << " handles after round 1 and round " << kRounds << "; new since round 1:\n"
            << lines_of(r.output, {"NEWHANDLE"});
        EXPECT_LE(cf.pn, cf.p1 + kClientMemSlack)
            << "client " << i << " pagefile bytes after round 1 and round " << kRounds;
        max_hgrow = std::max(max_hgrow, cf.hn > cf.h1 ? cf.hn - cf.h1 : 0);
        max_pgrow = std::max(max_pgrow, cf.pn > cf.p1 ? cf.pn - cf.p1 : 0);
        h1_sum += cf.h1;
        hn_sum += cf.hn;
    }
    if (!clients_ok) {
        kivtest::child_result ipcs = ctl({"ipcs"});
        ADD_FAILURE() << "objects when the clients ended:\n" << ipcs.output << "\nserver log:\n" << srv.log();
    }

    drain(b, o);
    expect_at_rest(o);
    kivtest::expect_check_clean("after the load, objects still there");
    remove_objects(o);
    kivtest::expect_check_clean("after the objects were removed");
    kivtest::child_result ipcs = ctl({"ipcs", "--json"});
    EXPECT_EQ(ipcs.exit_code, 0u) << ipcs.output;
    EXPECT_NE(ipcs.output.find("\"queues\":[]"), std::string::npos) << ipcs.output;
    EXPECT_NE(ipcs.output.find("\"sets\":[]"), std::string::npos) << ipcs.output;

    /* The books. */
    books k = close_books(*b);
    uint64_t sent = k.sent, lost = k.lost, duplicated = k.duplicated, phantom = k.phantom;
    tally all = sum_tallies(*b);
    EXPECT_EQ(lost, 0u) << k.examples;
    EXPECT_EQ(duplicated, 0u) << k.examples;
    EXPECT_EQ(phantom, 0u) << "received but never reported sent:\n" << k.examples;
    EXPECT_EQ(all.bad, 0u);
    EXPECT_EQ(all.crowded, 0u);
    EXPECT_EQ(all.errors, 0u);
    EXPECT_EQ((uint64_t)all.sent, sent);
    EXPECT_GT(sent, 0u);
    EXPECT_GT(all.semops, 0u);

    /* The server once every client has ended and the objects are gone. */
    figures srv_after = settle(sp, srv_before.handles + kServerHandleSlack);
    EXPECT_TRUE(srv_after.ok) << "err " << srv_after.err;
    EXPECT_LE(srv_after.handles, srv_before.handles + kServerHandleSlack) << "server handles after the load";
    EXPECT_LE(srv_after.pagefile, srv_before.pagefile + kServerMemSlack) << "server pagefile bytes after the load";

    CloseHandle(sp);
    UnmapViewOfFile(b);
    CloseHandle(bm);
    kiv_emu_libterm();
    srv.stop();

    std::printf("load: processes %d, threads %d, rounds %d, seconds %d (%.1f s elapsed)\n", kChildren,
                kChildren * kThreads, kRounds, seconds, elapsed);
    std::printf("load: messages sent %llu, received %u, lost %llu, duplicated %llu, never sent %llu, damaged %u\n",
                (unsigned long long)sent, all.received, (unsigned long long)lost, (unsigned long long)duplicated,
                (unsigned long long)phantom, all.bad);
    std::printf("load: semops %u, over-admissions %u, refused as too long %u, hands given %u, call errors %u\n",
                all.semops, all.crowded, all.too_long, all.nudges, all.errors);
    std::printf("load: signals sent %u, handled %u, calls interrupted %u\n", all.signals, all.handled,
                all.interrupted);
    std::printf("load: server handles before %lu after %lu, pagefile before %lu after %lu, working set before %lu "
                "after %lu\n",
                srv_before.handles, srv_after.handles, (unsigned long)srv_before.pagefile,
                (unsigned long)srv_after.pagefile, (unsigned long)srv_before.working,
                (unsigned long)srv_after.working);
    std::printf("load: client handles (all clients) after round 1 %lu, after round %d %lu; largest growth of one "
                "client %lu handles, %lu pagefile bytes\n",
                h1_sum, kRounds, hn_sum, max_hgrow, max_pgrow);
    std::printf("load: messages checked %u, messages lost %llu\n", all.received, (unsigned long long)lost);
}

/* ---- one hand-off of the load, alone ---------------------------------------------- */

struct receive_call {
    int id = 0, size = 0, rc = 0, err = 0;
};

DWORD WINAPI receive_once(LPVOID p)
{
    auto *a = static_cast<receive_call *>(p);
    std::vector<uint8_t> buf(4 + (size_t)a->size);
    a->rc = kiv_emu_msgrcv(&a->err, a->id, buf.data(), a->size, 0, 0);
    kiv_emu_thrdetach();
    return 0;
}

/* Threads of this process that wait in msgrcv. */
int receivers_waiting()
{
    int n = 0;
    EnterCriticalSection(&kiv_frame_thr->lock);
    for (kiv_thrblk *b = kiv_frame_thr->head; b; b = b->next)
        if (b->wait_kind == KIV_WAIT_MSGRCV)
            n++;
    LeaveCriticalSection(&kiv_frame_thr->lock);
    return n;
}

bool wait_for_receivers(int n)
{
    for (DWORD ms = 0; ms < 20000; ms += 10) {
        if (receivers_waiting() >= n)
            return true;
        Sleep(10);
    }
    return false;
}

/* Two receivers wait for any type, the first with a buffer too small for
 * the message that comes: it is handed the message, refuses it with E2BIG
 * and lets it go; the second, waiting all along, must get it. */
TEST(Load, AMessageTooLongForTheFirstReceiverGoesToTheNextOne)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start(kServerArgs)) << "the server did not start:\n" << srv.log();
    ASSERT_EQ(kiv_emu_libinit(), 0);
    int err = 0;
    int id = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    ASSERT_GT(id, 0) << "msgget err " << err;

    receive_call small, big;
    small.id = big.id = id;
    small.size = 10;
    big.size = kMsgMax;
    HANDLE ts = CreateThread(nullptr, 0, receive_once, &small, 0, nullptr);
    ASSERT_NE(ts, nullptr);
    ASSERT_TRUE(wait_for_receivers(1)) << "the first receiver never waited";
    HANDLE tb = CreateThread(nullptr, 0, receive_once, &big, 0, nullptr);
    ASSERT_NE(tb, nullptr);
    ASSERT_TRUE(wait_for_receivers(2)) << "the second receiver never waited";

    uint8_t msg[4 + 100];
    fill(msg, 5, 0, 0, 100);
    ASSERT_EQ(kiv_emu_msgsnd(&err, id, msg, 100, 0), 0) << "err " << err;
    bool small_ended = WaitForSingleObject(ts, 20000) == WAIT_OBJECT_0;
    bool big_ended = WaitForSingleObject(tb, 20000) == WAIT_OBJECT_0;
    kiv_msqid_ds ds = {};
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_STAT, &ds), 0);
    /* Removing the queue ends whatever still waits. */
    EXPECT_EQ(kiv_emu_msgctl(&err, id, KIV_IPC_RMID, nullptr), 0) << "err " << err;
    if (!small_ended)
        small_ended = WaitForSingleObject(ts, 20000) == WAIT_OBJECT_0;
    if (!big_ended)
        WaitForSingleObject(tb, 20000);
    CloseHandle(ts);
    CloseHandle(tb);
    kiv_emu_libterm();
    srv.stop();

    ASSERT_TRUE(small_ended) << "the first receiver never came back";
    EXPECT_EQ(small.rc, -2);
    EXPECT_EQ(small.err, KIV_E2BIG);
    EXPECT_TRUE(big_ended) << "the second receiver still waited while the message lay on the queue (" << ds.msg_qnum
                           << " messages), rc " << big.rc << " err " << big.err;
    EXPECT_EQ(big.rc, 100) << "err " << big.err;
}

} // namespace
