/*
 * Semaphore ping-pong: a private set of two semaphores at 0; this process
 * raises member 0 and waits on member 1, the child the other way round.
 * The child's first raise of member 1 says it is attached and waiting.
 * calls/op adds both processes' object calls in their loops.
 */
#include <windows.h>

#include "kivwinntlib.h"
#include "ops.h"

namespace kivbench {

static bool semop1(int set, int num, int op)
{
    int err = 0;
    kiv_sembuf b = {int16_t(num), int16_t(op), 0};
    return kiv_emu_semop(&err, set, &b, 1) == 0;
}

static void remove_set(int set)
{
    int err = 0;
    if (set >= 0)
        kiv_emu_semctl(&err, set, 0, KIV_IPC_RMID);
}

static double sem_pingpong(int rounds)
{
    int err = 0;
    int set = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 2, KIV_IPC_CREAT);
    if (set < 0)
        return -1;
    child_run child;
    bool ok = child.start("sempong", tag_with(unique_tag(), {set}), rounds);
    long mine = 0;
    double s = -1;
    if (ok) {
        watchdog dog(child.proc, [set] { remove_set(set); });
        ok = semop1(set, 1, -1);
        stopwatch w;
        long c0 = call_count();
        w.start();
        for (int i = 0; i < rounds && ok; i++)
            ok = semop1(set, 0, 1) && semop1(set, 1, -1);
        s = w.seconds();
        mine = call_count() - c0;
    }
    /* As for the queues: removal first wakes a child left blocked. */
    remove_set(set);
    ok = child.finish() && ok;
    long theirs = child.words.w ? child.words.w[0] : -1;
    if (!ok || theirs < 0)
        return -1;
    set_calls_per_op(double(mine + theirs) / rounds);
    set_note("calls: both processes");
    return s / rounds;
}

static int sempong_child(const std::string &tag, int rounds)
{
    std::vector<int> a = tag_numbers(tag);
    child_words words;
    if (a.empty() || !words.open(tag))
        return 3;
    reset_call_count();
    if (!child_attach())
        return 4;
    int set = a[0];
    int rc = semop1(set, 1, 1) ? 0 : 5;
    long c0 = call_count();
    for (int i = 0; i < rounds && rc == 0; i++)
        if (!semop1(set, 0, -1) || !semop1(set, 1, 1))
            rc = 6;
    words.w[0] = call_count() - c0;
    child_detach();
    return rc;
}

static registrar sempong_role(child_role{"sempong", sempong_child});
static registrar sempong(bench_case{"semop ping-pong, two semaphores", "round trip", 0, sem_pingpong});

} // namespace kivbench
