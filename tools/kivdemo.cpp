/*
 * kivdemo: what the library is for, in one screen.
 *
 * A dispatcher starts three workers with kiv_emu_execl and hands them jobs
 * over a System V message queue; given the other width's build of this
 * program, it starts the middle worker from that one, so that a 32-bit and
 * a 64-bit program share everything through one server. The workers add each job into a table in a
 * shared-memory segment, guarded by a semaphore. Half way through, the
 * dispatcher interrupts one worker with SIGUSR1; the worker's handler runs
 * inside its next queue wait. The dispatcher collects every worker with
 * kiv_emu_wait, prints the table and removes the queue, the set and the
 * segment.
 *
 *   kivdemo [--peer PROGRAM]   dispatcher (needs a running kivemusrv)
 *   kivdemo worker N KEYPATH   one worker (started by the dispatcher; the
 *                              keys come from the dispatcher's path)
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <windows.h>

#include "kivwinntlib.h"

namespace {

constexpr int kWorkers = 3;
constexpr int kJobs = 30;
constexpr long kJobType = 1;

struct job_msg {
    int32_t mtype;
    int32_t job; /* > 0: add this; 0: stop */
};

struct table {
    int32_t done[kWorkers];
    int32_t sum[kWorkers];
    int32_t interrupted[kWorkers];
    int32_t bits[kWorkers]; /* each worker's pointer width */
};

constexpr int kBits = (int)(8 * sizeof(void *));

int fail(const char *what, int err)
{
    std::printf("kivdemo: %s failed, errno %d\n", what, err);
    return 1;
}

/* Every process makes its keys from the dispatcher's path. */
int key_of(const char *path, int id)
{
    int err = 0;
    return kiv_emu_ftok(&err, path, id);
}

void lock(int set, int op)
{
    int err = 0;
    kiv_sembuf b = {0, (int16_t)op, KIV_SEM_UNDO};
    while (kiv_emu_semop(&err, set, &b, 1) == -1 && err == KIV_EINTR) {
    }
}

volatile LONG g_interrupted;
void __cdecl on_usr1(int) { InterlockedExchange(&g_interrupted, 1); }

int worker(int n, const char *keys)
{
    int err = 0;
    if (n < 0 || n >= kWorkers)
        return fail("worker: its number", KIV_EINVAL);
    int q = kiv_emu_msgget(&err, key_of(keys, 'Q'), 0);
    int set = kiv_emu_semget(&err, key_of(keys, 'S'), 1, 0);
    int shm = kiv_emu_shmget(&err, key_of(keys, 'M'), sizeof(table), 0);
    if (q < 0 || set < 0 || shm < 0)
        return fail("worker: finding the queue, set and segment", err);
    table *t = static_cast<table *>(kiv_emu_shmat(&err, shm, nullptr, 0));
    if (t == KIV_SHM_FAILED)
        return fail("worker: shmat", err);
    t->bits[n] = kBits;
    kiv_sigaction_t sa = {};
    sa.sa_handler = on_usr1;
    kiv_emu_sigaction(&err, KIV_SIGUSR1, &sa, nullptr);
    for (;;) {
        job_msg m;
        int r = kiv_emu_msgrcv(&err, q, &m, sizeof m.job, kJobType, 0);
        if (g_interrupted) {
            g_interrupted = 0;
            std::printf("   worker %d (%d-bit): SIGUSR1 arrived while waiting for a job\n", n, kBits);
            lock(set, -1);
            t->interrupted[n]++;
            lock(set, 1);
        }
        if (r < 0) {
            if (err == KIV_EINTR)
                continue;
            return fail("worker: msgrcv", err);
        }
        if (m.job == 0)
            break;
        lock(set, -1);
        t->done[n]++;
        t->sum[n] += m.job;
        lock(set, 1);
        Sleep(20); /* a little work, so the jobs spread over the workers */
    }
    kiv_emu_shmdt(&err, t);
    return 0;
}

int dispatcher(const char *peer)
{
    int err = 0;
    std::printf("kivdemo: dispatcher, %d-bit process %lu\n", kBits, GetCurrentProcessId());
    if (kiv_emu_libsvrcheck() != 0) {
        std::printf("kivdemo: no emulation server runs; start kivemusrv first\n");
        return 1;
    }
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    int q = kiv_emu_msgget(&err, key_of(self, 'Q'), KIV_IPC_CREAT | 0666);
    int set = kiv_emu_semget(&err, key_of(self, 'S'), 1, KIV_IPC_CREAT | 0666);
    int shm = kiv_emu_shmget(&err, key_of(self, 'M'), sizeof(table), KIV_IPC_CREAT | 0666);
    if (q < 0 || set < 0 || shm < 0)
        return fail("creating the queue, set and segment", err);
    if (kiv_emu_semctl(&err, set, 0, KIV_SETVAL, 1) < 0)
        return fail("semctl SETVAL", err);
    table *t = static_cast<table *>(kiv_emu_shmat(&err, shm, nullptr, 0));
    if (t == KIV_SHM_FAILED)
        return fail("shmat", err);
    std::memset(t, 0, sizeof *t);
    std::printf("   queue %d, semaphore set %d, segment %d\n", q, set, shm);

    int pids[kWorkers];
    for (int i = 0; i < kWorkers; i++) {
        char n[8];
        std::snprintf(n, sizeof n, "%d", i);
        const char *program = peer && i == 1 ? peer : self;
        pids[i] = kiv_emu_execl(&err, program, "kivdemo", "worker", n, self, (char *)nullptr);
        if (pids[i] <= 0)
            return fail("execl", err);
        std::printf("   started worker %d as process %d (%s)\n", i, pids[i], program);
    }
    for (int j = 1; j <= kJobs; j++) {
        job_msg m = {kJobType, j};
        if (kiv_emu_msgsnd(&err, q, &m, sizeof m.job, 0) < 0)
            return fail("msgsnd", err);
        if (j == kJobs / 2) {
            Sleep(100);
            std::printf("   sending SIGUSR1 to worker 1 (process %d)\n", pids[1]);
            kiv_emu_kill(&err, pids[1], KIV_SIGUSR1);
        }
    }
    for (int i = 0; i < kWorkers; i++) {
        job_msg m = {kJobType, 0};
        kiv_emu_msgsnd(&err, q, &m, sizeof m.job, 0);
    }
    for (int i = 0; i < kWorkers; i++) {
        int stat = 0;
        int pid = kiv_emu_wait(&err, &stat);
        if (pid < 0)
            return fail("wait", err);
        std::printf("   collected process %d, status %d\n", pid, stat);
    }
    std::printf("\n   worker  width  jobs   sum  interrupted\n");
    int jobs = 0, sum = 0;
    for (int i = 0; i < kWorkers; i++) {
        std::printf("   %6d %4d-bit %5d %5d %12d\n", i, t->bits[i], t->done[i], t->sum[i], t->interrupted[i]);
        jobs += t->done[i];
        sum += t->sum[i];
    }
    std::printf("   total         %5d %5d   (expected %d jobs, sum %d)\n", jobs, sum, kJobs, kJobs * (kJobs + 1) / 2);
    /* With a peer, worker 1 ran at the other width. */
    bool widths = !peer || (t->bits[1] != kBits && t->bits[0] == kBits);
    if (!widths)
        std::printf("   worker 1 did not run at the other width\n");
    kiv_emu_shmdt(&err, t);
    kiv_emu_msgctl(&err, q, KIV_IPC_RMID, nullptr);
    kiv_emu_semctl(&err, set, 0, KIV_IPC_RMID);
    kiv_emu_shmctl(&err, shm, KIV_IPC_RMID, nullptr);
    return (jobs == kJobs && sum == kJobs * (kJobs + 1) / 2 && widths) ? 0 : 2;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc >= 4 && !std::strcmp(argv[1], "worker"))
        return worker(std::atoi(argv[2]), argv[3]);
    if (argc >= 3 && !std::strcmp(argv[1], "--peer"))
        return dispatcher(argv[2]);
    return dispatcher(nullptr);
}
