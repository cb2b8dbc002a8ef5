/*
 * One-process cases: an uncontended kiv_emu_mutex_lock + kiv_emu_mutex_unlock,
 * and beside it a raw WaitForSingleObject + ReleaseMutex pair on an unnamed
 * mutex (its row, in plain Win32, is the figure to compare with), and
 * kiv_emu_shmat + kiv_emu_shmdt of a private 4 KB segment. The counted window is the timed loop.
 */
#include <windows.h>

#include <cstdio>
#include <vector>

#include "kivwinntlib.h"
#include "ops.h"

namespace kivbench {

/* The raw pair's seconds per lock+unlock, or < 0. */
static double raw_mutex(int rounds)
{
    HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
    if (!m)
        return -1;
    bool ok = true;
    stopwatch w;
    mark_begin();
    w.start();
    for (int i = 0; i < rounds && ok; i++)
        ok = WaitForSingleObject(m, INFINITE) == WAIT_OBJECT_0 && ReleaseMutex(m);
    double s = w.seconds();
    mark_end(rounds);
    CloseHandle(m);
    return ok ? s / rounds : -1;
}

static double lib_mutex(int rounds)
{
    kiv_mutex_t mx = {};
    if (lib.mutex_init(&mx, nullptr, nullptr) != 0)
        return -1;
    bool ok = lib.mutex_lock(&mx) == 0 && lib.mutex_unlock(&mx) == 0; /* opens the Windows mutex */
    stopwatch w;
    mark_begin();
    w.start();
    for (int i = 0; i < rounds && ok; i++)
        ok = lib.mutex_lock(&mx) == 0 && lib.mutex_unlock(&mx) == 0;
    double s = w.seconds();
    mark_end(rounds);
    lib.mutex_destroy(&mx);
    return ok ? s / rounds : -1;
}

static double shm_attach(int rounds)
{
    int err = 0;
    int id = lib.shmget(&err, KIV_IPC_PRIVATE, 4096, KIV_IPC_CREAT);
    if (id < 0)
        return -1;
    bool ok = true;
    stopwatch w;
    mark_begin();
    w.start();
    for (int i = 0; i < rounds && ok; i++) {
        void *a = lib.shmat(&err, id, nullptr, 0);
        ok = a != KIV_SHM_FAILED && lib.shmdt(&err, a) == 0;
    }
    double s = w.seconds();
    mark_end(rounds);
    lib.shmctl(&err, id, KIV_IPC_RMID, nullptr);
    if (!ok)
        return -1;
    set_note("4 KB segment");
    return s / rounds;
}

static registrar raw_mutex_case(bench_case{"raw mutex Wait+Release (plain Win32)", "lock+unlock", -1, raw_mutex});
static registrar mutex_case(bench_case{"mutex_lock+mutex_unlock, uncontended", "lock+unlock", -1, lib_mutex});
static registrar shm_case(bench_case{"shmat+shmdt, 4 KB", "attach+detach", -1, shm_attach});

} // namespace kivbench
