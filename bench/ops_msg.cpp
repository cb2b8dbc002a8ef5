/*
 * Message queue cases: kiv_emu_msgsnd/kiv_emu_msgrcv ping-pong between this
 * process and a child over two private queues (the receiver blocks), the
 * same with 1, 4 and 16 pairs at once on queues of their own (one thread of
 * this process per pair), and a send then a receive in one process, where
 * the receiver finds the message waiting.
 *
 * A round trip's calls/op adds the child's object calls, counted in its
 * loop only, to this process's, counted in the timed loop only.
 */
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/threads.h"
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
    return kiv_emu_msgsnd(&err, q, b.bytes.data(), b.size(), 0) == 0;
}

static bool recv(int q, msgbuf &b)
{
    int err = 0;
    return kiv_emu_msgrcv(&err, q, b.bytes.data(), b.size(), 0, 0) == b.size();
}

static void remove_queue(int q)
{
    int err = 0;
    if (q >= 0)
        kiv_emu_msgctl(&err, q, KIV_IPC_RMID, nullptr);
}

/* One pair: queue "to" carries pings to the child, "from" the pongs. */
struct msg_pair {
    int to = -1, from = -1, size = 0, rounds = 0;
    child_run child;
    std::unique_ptr<watchdog> dog;
    long calls = 0;      /* this side's, in the timed loop */
    int done = 0;        /* round trips completed */
    std::vector<long> by_name; /* this side's, per counted entry */
    bool ok = false;

    bool start(int msg_size, int n)
    {
        int err = 0;
        size = msg_size;
        rounds = n;
        to = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
        from = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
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
        long c0 = call_count();
        std::vector<long> n0 = call_counts();
        ok = true;
        for (done = 0; done < rounds && ok; done += ok)
            ok = send(to, m) && recv(from, m);
        calls = call_count() - c0;
        by_name = call_counts();
        for (size_t i = 0; i < by_name.size(); i++)
            by_name[i] -= n0[i];
    }
    /* Ends the child and removes the queues; the child's calls, or -1. */
    long finish()
    {
        /* Removing the queues first wakes a child still blocked on a failed
         * pair at once; a pair that ran to the end owes nothing more. */
        if (dog)
            dog->disarm();
        remove_queue(to);
        remove_queue(from);
        bool child_ok = child.finish();
        long theirs = child.words.w ? child.words.w[0] : -1;
        return ok && child_ok && theirs >= 0 ? theirs : -1;
    }
};

static int msgpong_child(const std::string &tag, int rounds)
{
    std::vector<int> a = tag_numbers(tag);
    child_words words;
    if (a.size() < 3 || !words.open(tag))
        return 3;
    reset_call_count();
    if (!child_attach())
        return 4;
    int to = a[0], from = a[1];
    msgbuf m(a[2]);
    int rc = send(from, m) ? 0 : 5;
    long c0 = call_count();
    std::vector<long> n0 = call_counts();
    for (int i = 0; i < rounds && rc == 0; i++)
        if (!recv(to, m) || !send(from, m))
            rc = 6;
    std::vector<long> n1 = call_counts();
    for (size_t i = 0; i < n1.size() && child_words_by_name + i < 1024; i++)
        words.w[child_words_by_name + i] = n1[i] - n0[i];
    words.w[0] = call_count() - c0;
    child_detach();
    return rc;
}

static registrar msgpong_role(child_role{"msgpong", msgpong_child});

/* The entries that made most of the calls, per op: "Name 4.0, ...". */
static std::string top_calls(const std::vector<long> &by_name, double ops)
{
    std::vector<size_t> order;
    for (size_t i = 0; i < by_name.size(); i++)
        if (by_name[i] > 0)
            order.push_back(i);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return by_name[a] > by_name[b]; });
    std::string s;
    for (size_t i : order) {
        char one[64];
        std::snprintf(one, sizeof one, "%s%s %.1f", s.empty() ? "" : ", ", call_name(i), by_name[i] / ops);
        s += one;
    }
    return s;
}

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
    /* kivbench links the library statically, so no thread-detach notice
     * reaches it: without this the ended threads of earlier repeats would
     * keep their wake events and fill the process's kept events. */
    kiv_emu_thrdetach();
    return 0;
}

/* n pairs at once; seconds per round trip of one pair, and calls per round
 * trip (both sides) through calls_out. */
static double run_pairs(int n, int size, int rounds, bool threads)
{
    std::vector<std::unique_ptr<msg_pair>> pairs;
    bool ok = true;
    long process_calls = 0;
    std::vector<long> process_by_name;
    for (int i = 0; i < n && ok; i++) {
        pairs.emplace_back(new msg_pair);
        ok = pairs.back()->start(size, rounds);
    }
    double s = -1;
    if (ok) {
        stopwatch w;
        if (!threads) {
            w.start();
            pairs[0]->run();
            s = w.seconds();
        } else {
            /* Threads start before the clock; the event lets them go at once.
             * The call counter is the process's: each thread's own delta
             * would also hold the other threads' calls made meanwhile, so the
             * whole process's delta over all loops is taken instead and
             * divided by the round trips of all pairs below. */
            HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            std::vector<HANDLE> ts;
            std::vector<pair_start> args(n);
            for (int i = 0; i < n; i++) {
                args[i] = {go, pairs[i].get()};
                HANDLE t = CreateThread(nullptr, 0, pair_thread, &args[i], 0, nullptr);
                if (t)
                    ts.push_back(t);
            }
            long c0 = call_count();
            std::vector<long> n0 = call_counts();
            w.start();
            SetEvent(go);
            /* The watchdogs unblock every thread within their limit. */
            for (HANDLE t : ts)
                WaitForSingleObject(t, pair_limit_ms + 10000);
            s = w.seconds();
            process_calls = call_count() - c0;
            process_by_name = call_counts();
            for (size_t i = 0; i < process_by_name.size(); i++)
                process_by_name[i] -= n0[i];
            for (HANDLE t : ts)
                CloseHandle(t);
            CloseHandle(go);
            ok = int(ts.size()) == n;
        }
    }
    long calls = 0;
    std::vector<long> by_name;
    std::string stuck;
    for (size_t i = 0; i < pairs.size(); i++) {
        long theirs = pairs[i]->finish();
        if (theirs < 0) {
            ok = false;
            stuck += " " + std::to_string(i) + "@" + std::to_string(pairs[i]->done);
        }
        calls += theirs + (threads ? 0 : pairs[i]->calls);
        const std::vector<long> &mine = threads ? process_by_name : pairs[i]->by_name;
        by_name.resize(mine.size());
        for (size_t k = 0; k < mine.size(); k++)
            by_name[k] += (threads ? 0 : mine[k]) +
                          (pairs[i]->child.words.w ? pairs[i]->child.words.w[child_words_by_name + k] : 0);
    }
    if (threads) {
        calls += process_calls;
        for (size_t k = 0; k < by_name.size() && k < process_by_name.size(); k++)
            by_name[k] += process_by_name[k];
    }
    if (!ok) {
        if (!stuck.empty())
            set_note("pairs that failed (pair@round trips done):" + stuck);
        return -1;
    }
    set_calls_per_op(double(calls) / (double(n) * rounds));
    set_note(top_calls(by_name, double(n) * rounds));
    return s / rounds;
}

static double pingpong(int size, int rounds)
{
    double s = run_pairs(1, size, rounds, false);
    if (s > 0)
        set_note("calls: both processes; " + note());
    return s;
}

static registrar pingpong64(bench_case{"msgsnd/msgrcv ping-pong, 64 B", "round trip", 0,
                                       [](int rounds) { return pingpong(64, rounds); }});
static registrar pingpong8k(bench_case{"msgsnd/msgrcv ping-pong, 8 KB", "round trip", 0,
                                       [](int rounds) { return pingpong(8192, rounds); }});

/* Per round trip of each pair; kivbench adds the round trips of all pairs
 * together per second to the note. */
static double concurrent(int n, int rounds)
{
    double s = run_pairs(n, 64, rounds, true);
    if (s > 0)
        set_note("calls: both processes, all pairs' calls / all pairs' round trips; " + note());
    return s;
}

static const char msg_family[] = "msg ping-pong 64 B";
static registrar pairs1(bench_case{concurrent_name(msg_family, 1), "round trip", 0,
                                   [](int rounds) { return concurrent(1, rounds); }, msg_family, 1});
static registrar pairs4(bench_case{concurrent_name(msg_family, 4), "round trip", 0,
                                   [](int rounds) { return concurrent(4, rounds); }, msg_family, 4});
static registrar pairs16(bench_case{concurrent_name(msg_family, 16), "round trip", 0,
                                    [](int rounds) { return concurrent(16, rounds); }, msg_family, 16});

/* Send then receive in one process: the receiver never waits. */
static double waiting(int size, int rounds)
{
    int err = 0;
    int q = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    if (q < 0)
        return -1;
    msgbuf m(size);
    bool ok = true;
    stopwatch w;
    long c0 = call_count();
    std::vector<long> n = call_counts();
    w.start();
    for (int i = 0; i < rounds && ok; i++)
        ok = send(q, m) && recv(q, m);
    double s = w.seconds();
    long calls = call_count() - c0;
    std::vector<long> n1 = call_counts();
    for (size_t i = 0; i < n.size(); i++)
        n[i] = n1[i] - n[i];
    remove_queue(q);
    if (!ok)
        return -1;
    set_calls_per_op(double(calls) / rounds);
    set_note("one process, message already queued; " + top_calls(n, rounds));
    return s / rounds;
}

static registrar waiting64(bench_case{"msgsnd+msgrcv, message waiting, 64 B", "send+receive", 0,
                                      [](int rounds) { return waiting(64, rounds); }});
static registrar waiting8k(bench_case{"msgsnd+msgrcv, message waiting, 8 KB", "send+receive", 0,
                                      [](int rounds) { return waiting(8192, rounds); }});

} // namespace kivbench
