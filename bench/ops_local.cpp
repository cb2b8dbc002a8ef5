/*
 * One-process cases: an uncontended kiv_emu_mutex_lock + kiv_emu_mutex_unlock
 * against a raw WaitForSingleObject + ReleaseMutex pair on an unnamed mutex
 * measured in the same run, and kiv_emu_shmat + kiv_emu_shmdt of a private
 * 4 KB segment. Only the timed loop's calls are counted.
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
    w.start();
    for (int i = 0; i < rounds && ok; i++)
        ok = WaitForSingleObject(m, INFINITE) == WAIT_OBJECT_0 && ReleaseMutex(m);
    double s = w.seconds();
    CloseHandle(m);
    return ok ? s / rounds : -1;
}

static double lib_mutex(int rounds)
{
    /* Ratios of every repeat so far; the note gives their median. */
    static std::vector<double> ratios, raws;
    double raw = raw_mutex(rounds);
    kiv_mutex_t mx = {};
    if (raw < 0 || kiv_emu_mutex_init(&mx, nullptr, nullptr) != 0)
        return -1;
    bool ok = kiv_emu_mutex_lock(&mx) == 0 && kiv_emu_mutex_unlock(&mx) == 0; /* opens the Windows mutex */
    stopwatch w;
    long c0 = call_count();
    w.start();
    for (int i = 0; i < rounds && ok; i++)
        ok = kiv_emu_mutex_lock(&mx) == 0 && kiv_emu_mutex_unlock(&mx) == 0;
    double s = w.seconds();
    long calls = call_count() - c0;
    kiv_emu_mutex_destroy(&mx);
    if (!ok)
        return -1;
    s /= rounds;
    ratios.push_back(s / raw);
    raws.push_back(raw);
    char note[96];
    std::snprintf(note, sizeof note, "raw Wait+Release pair %.2f us; x raw pair %.2f", median_of(raws) * 1e6,
                  median_of(ratios));
    set_note(note);
    set_calls_per_op(double(calls) / rounds);
    return s;
}

static double shm_attach(int rounds)
{
    int err = 0;
    int id = kiv_emu_shmget(&err, KIV_IPC_PRIVATE, 4096, KIV_IPC_CREAT);
    if (id < 0)
        return -1;
    bool ok = true;
    stopwatch w;
    long c0 = call_count();
    w.start();
    for (int i = 0; i < rounds && ok; i++) {
        void *a = kiv_emu_shmat(&err, id, nullptr, 0);
        ok = a != KIV_SHM_FAILED && kiv_emu_shmdt(&err, a) == 0;
    }
    double s = w.seconds();
    long calls = call_count() - c0;
    kiv_emu_shmctl(&err, id, KIV_IPC_RMID, nullptr);
    if (!ok)
        return -1;
    set_calls_per_op(double(calls) / rounds);
    set_note("4 KB segment");
    return s / rounds;
}

static registrar mutex_case(bench_case{"mutex_lock+mutex_unlock, uncontended", "lock+unlock", 0, lib_mutex});
static registrar shm_case(bench_case{"shmat+shmdt, 4 KB", "attach+detach", 0, shm_attach});

} // namespace kivbench
