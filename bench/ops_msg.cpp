/*
 * Message queue cases: kiv_emu_msgsnd/kiv_emu_msgrcv ping-pong between this
 * process and a child over two private queues (the receiver blocks), the
 * same with 1, 4 and 16 pairs at once on queues of their own (one thread of
 * this process per pair), and a send then a receive in one process, where
 * the receiver finds the message waiting.
 *
 * The counted window is the measuring side's loop; the child loops at the
 * same time, so its requests (and the server's, if any) fall inside it.
 */
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "kivwinntlib.h"
#include "ops.h"

namespace kivbench {

/* A pair that has not finished by then is stuck: the case fails. */
static const DWORD pair_limit_ms = 30000;

/* A message: a 32-bit type, then the text. */
struct msgbuf {
    explicit msgbuf(int size) : bytes(4 + size, 0x5a) { set_type(1); }
    void set_type(int32_t t) { std::memcpy(bytes.data(), &t, 4); }
    std::vector<unsigned char> bytes;
    int size() const { return int(bytes.size()) - 4; }
};

static bool send(int q, msgbuf &b)
{
    int err = 0;
    return lib.msgsnd(&err, q, b.bytes.data(), b.size(), 0) == 0;
}

static bool recv(int q, msgbuf &b)
{
    int err = 0;
    return lib.msgrcv(&err, q, b.bytes.data(), b.size(), 0, 0) == b.size();
}

static void remove_queue(int q)
{
    int err = 0;
    if (q >= 0)
        lib.msgctl(&err, q, KIV_IPC_RMID, nullptr);
}

/* One pair: queue "to" carries pings to the child, "from" the pongs. */
struct msg_pair {
    int to = -1, from = -1, size = 0, rounds = 0;
    child_run child;
    std::unique_ptr<watchdog> dog;
    int done = 0; /* round trips completed */
    bool ok = false;

    bool start(int msg_size, int n)
    {
        int err = 0;
        size = msg_size;
        rounds = n;
        to = lib.msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
        from = lib.msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
        if (to < 0 || from < 0) {
            set_note("msgget failed, errno " + std::to_string(err));
            return false;
        }
        if (!child.start("msgpong", tag_with(unique_tag(), {to, from, size}), rounds)) {
            set_note("cannot start the child, error " + std::to_string(GetLastError()));
            return false;
        }
        int a = to, b = from;
        dog.reset(new watchdog(child.proc, [a, b] { remove_queue(a); remove_queue(b); }, pair_limit_ms));
        /* The child's first message says it is attached and waiting. */
        msgbuf m(size);
        if (!recv(from, m)) {
            set_note("the child did not start its side");
            return false;
        }
        return true;
    }
    /* The timed loop. */
    void run()
    {
        msgbuf m(size);
        ok = true;
        for (done = 0; done < rounds && ok; done += ok)
            ok = send(to, m) && recv(from, m);
    }
    /* Ends the child and removes the queues; false when the pair failed. */
    bool finish()
    {
        /* Removing the queues first wakes a child still blocked on a failed
         * pair at once; a pair that ran to the end owes nothing more. */
        if (dog)
            dog->disarm();
        remove_queue(to);
        remove_queue(from);
        bool child_ok = child.finish();
        return ok && child_ok && child.words.w && child.words.w[0] == 0;
    }
};

static int msgpong_child(const std::string &tag, int rounds)
{
    std::vector<int> a = tag_numbers(tag);
    child_words words;
    if (a.size() < 3 || !words.open(tag))
        return 3;
    if (!child_attach())
        return 4;
    int to = a[0], from = a[1];
    msgbuf m(a[2]);
    int rc = send(from, m) ? 0 : 5;
    for (int i = 0; i < rounds && rc == 0; i++)
        if (!recv(to, m) || !send(from, m))
            rc = 6;
    words.w[0] = rc;
    child_detach();
    return rc;
}

static registrar msgpong_role(child_role{"msgpong", msgpong_child});

struct pair_start {
    HANDLE go;
    msg_pair *p;
};

/* Waits for the start (bounded), then runs its pair's loop. */
static DWORD WINAPI pair_thread(void *v)
{
    auto *a = static_cast<pair_start *>(v);
    WaitForSingleObject(a->go, pair_limit_ms);
    a->p->run();
    return 0;
}

/* n pairs at once; seconds per round trip of one pair. */
static double run_pairs(int n, int size, int rounds, bool threads)
{
    std::vector<std::unique_ptr<msg_pair>> pairs;
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
        pairs.emplace_back(new msg_pair);
        ok = pairs.back()->start(size, rounds);
    }
    double s = -1;
    if (ok) {
        stopwatch w;
        if (!threads) {
            mark_begin();
            w.start();
            pairs[0]->run();
            s = w.seconds();
            mark_end(rounds);
        } else {
            /* Threads start before the clock; the event lets them go at once.
             * The window counts all pairs' requests: per round trip of all
             * pairs. */
            HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            std::vector<HANDLE> ts;
            std::vector<pair_start> args(n);
            for (int i = 0; i < n; i++) {
                args[i] = {go, pairs[i].get()};
                HANDLE t = CreateThread(nullptr, 0, pair_thread, &args[i], 0, nullptr);
                if (t)
                    ts.push_back(t);
            }
            mark_begin();
            w.start();
            SetEvent(go);
            /* The watchdogs unblock every thread within their limit. */
            for (HANDLE t : ts)
                WaitForSingleObject(t, pair_limit_ms + 10000);
            s = w.seconds();
            mark_end(long(n) * rounds);
            for (HANDLE t : ts)
                CloseHandle(t);
            CloseHandle(go);
            ok = int(ts.size()) == n;
        }
    }
    std::string stuck;
    for (size_t i = 0; i < pairs.size(); i++) {
        if (!pairs[i]->finish()) {
            ok = false;
            stuck += " " + std::to_string(i) + "@" + std::to_string(pairs[i]->done);
        }
    }
    if (!ok) {
        if (!stuck.empty())
            set_note("pairs that failed (pair@round trips done):" + stuck);
        return -1;
    }
    return s / rounds;
}

static double pingpong(int size, int rounds)
{
    return run_pairs(1, size, rounds, false);
}

static registrar pingpong64(bench_case{"msgsnd/msgrcv ping-pong, 64 B", "round trip", -1,
                                       [](int rounds) { return pingpong(64, rounds); }});
static registrar pingpong8k(bench_case{"msgsnd/msgrcv ping-pong, 8 KB", "round trip", -1,
                                       [](int rounds) { return pingpong(8192, rounds); }});

/* Per round trip of each pair; kivbench adds the round trips of all pairs
 * together per second to the note. */
static double concurrent(int n, int rounds)
{
    double s = run_pairs(n, 64, rounds, true);
    if (s > 0)
        set_note("requests per round trip of all pairs");
    return s;
}

static const char msg_family[] = "msg ping-pong 64 B";
static registrar pairs1(bench_case{concurrent_name(msg_family, 1), "round trip", -1,
                                   [](int rounds) { return concurrent(1, rounds); }, msg_family, 1});
static registrar pairs4(bench_case{concurrent_name(msg_family, 4), "round trip", -1,
                                   [](int rounds) { return concurrent(4, rounds); }, msg_family, 4});
static registrar pairs16(bench_case{concurrent_name(msg_family, 16), "round trip", -1,
                                    [](int rounds) { return concurrent(16, rounds); }, msg_family, 16});

/* Send then receive in one process: the receiver never waits. */
static double waiting(int size, int rounds)
{
    int err = 0;
    int q = lib.msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    if (q < 0)
        return -1;
    msgbuf m(size);
    bool ok = true;
    stopwatch w;
    mark_begin();
    w.start();
    for (int i = 0; i < rounds && ok; i++)
        ok = send(q, m) && recv(q, m);
    double s = w.seconds();
    mark_end(rounds);
    remove_queue(q);
    if (!ok)
        return -1;
    set_note("one process, message already queued");
    return s / rounds;
}

static registrar waiting64(bench_case{"msgsnd+msgrcv, message waiting, 64 B", "send+receive", -1,
                                      [](int rounds) { return waiting(64, rounds); }});
static registrar waiting8k(bench_case{"msgsnd+msgrcv, message waiting, 8 KB", "send+receive", -1,
                                      [](int rounds) { return waiting(8192, rounds); }});

} // namespace kivbench
