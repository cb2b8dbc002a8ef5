/*
 * Semaphore ping-pong: a private set of two semaphores at 0; this process
 * raises member 0 and waits on member 1, the child the other way round.
 * The child's first raise of member 1 says it is attached and waiting.
 * The counted window is the measuring side's loop.
 */
#include <windows.h>

#include "kivwinntlib.h"
#include "ops.h"

namespace kivbench {

static bool semop1(int set, int num, int op)
{
    int err = 0;
    kiv_sembuf b = {int16_t(num), int16_t(op), 0};
    return lib.semop(&err, set, &b, 1) == 0;
}

static void remove_set(int set)
{
    int err = 0;
    if (set >= 0)
        lib.semctl(&err, set, 0, KIV_IPC_RMID);
}

static double sem_pingpong(int rounds)
{
    int err = 0;
    int set = lib.semget(&err, KIV_IPC_PRIVATE, 2, KIV_IPC_CREAT);
    if (set < 0)
        return -1;
    child_run child;
    bool ok = child.start("sempong", tag_with(unique_tag(), {set}), rounds);
    double s = -1;
    if (ok) {
        watchdog dog(child.proc, [set] { remove_set(set); });
        ok = semop1(set, 1, -1);
        stopwatch w;
        mark_begin();
        w.start();
        for (int i = 0; i < rounds && ok; i++)
            ok = semop1(set, 0, 1) && semop1(set, 1, -1);
        s = w.seconds();
        mark_end(rounds);
    }
    /* As for the queues: removal first wakes a child left blocked. */
    remove_set(set);
    ok = child.finish() && ok;
    if (!ok || !child.words.w || child.words.w[0] != 0)
        return -1;
    return s / rounds;
}

static int sempong_child(const std::string &tag, int rounds)
{
    std::vector<int> a = tag_numbers(tag);
    child_words words;
    if (a.empty() || !words.open(tag))
        return 3;
    if (!child_attach())
        return 4;
    int set = a[0];
    int rc = semop1(set, 1, 1) ? 0 : 5;
    for (int i = 0; i < rounds && rc == 0; i++)
        if (!semop1(set, 0, -1) || !semop1(set, 1, 1))
            rc = 6;
    words.w[0] = rc;
    child_detach();
    return rc;
}

static registrar sempong_role(child_role{"sempong", sempong_child});
static registrar sempong(bench_case{"semop ping-pong, two semaphores", "round trip", -1, sem_pingpong});

} // namespace kivbench
