/*
 * Helpers of the semaphore tests: short forms of the calls and a look into
 * this process's semaphore cache.
 */
#pragma once
#include "frame/caltable.h"
#include "heldlock.h"
#include "ipctest.h"
#include "lock/internal.h"
#include "lock/lock.h"
#include "sem/internal.h"
#include "sem/sem.h"

namespace semtest {

/* A new private set of n members; -1 (and a test failure) when refused. */
inline int mkset(int n)
{
    int err = 0;
    int id = kiv_emu_semget(&err, KIV_IPC_PRIVATE, n, KIV_IPC_CREAT);
    EXPECT_GT(id, 0) << "semget of " << n << " members: rc " << id << " err " << err;
    return id;
}

/* semctl with an int argument; *err gets the errno (0 when untouched). */
inline int ctl(int id, int num, int cmd, int arg = 0, int *errout = nullptr)
{
    int err = 0;
    int rc = kiv_emu_semctl(&err, id, num, cmd, arg);
    if (errout)
        *errout = err;
    return rc;
}
inline int getval(int id, int num) { return ctl(id, num, KIV_GETVAL); }
inline int getncnt(int id, int num) { return ctl(id, num, KIV_GETNCNT); }
inline int rmset(int id) { return ctl(id, 0, KIV_IPC_RMID); }

/* One semop; *errout gets the errno (0 on success). */
inline int op(int id, int num, int sop, int flg = 0, int *errout = nullptr)
{
    int err = 0;
    kiv_sembuf b = {(int16_t)num, (int16_t)sop, (int16_t)flg};
    int rc = kiv_emu_semop(&err, id, &b, 1);
    if (errout)
        *errout = err;
    return rc;
}

/* This process's cache entry of the set, or null. */
inline kiv_semcent *cached(int id)
{
    kiv_semcache *c = kiv_sem_cache();
    if (!c)
        return nullptr;
    EnterCriticalSection(&c->lock);
    kiv_semcent *found = nullptr;
    for (uint32_t i = 0; i < c->nslots; i++)
        if (c->slots[i] && c->slots[i]->id == id)
            found = c->slots[i];
    LeaveCriticalSection(&c->lock);
    return found;
}

/* Keeps the periodic sweep of the cache away for its lifetime, so that a
 * case can look at an entry of a removed set before the sweep drops it. */
struct no_sweep {
    no_sweep() { kiv_emu_caldel(kiv_emu_sem_semaphore_sweep); }
    ~no_sweep() { kiv_emu_caladd(kiv_emu_sem_semaphore_sweep); }
};

/* The same for the mutex table's sweep. */
struct no_mtx_sweep {
    no_mtx_sweep() { kiv_emu_caldel(kiv_emu_mtxsweep); }
    ~no_mtx_sweep() { kiv_emu_caladd(kiv_emu_mtxsweep); }
};

} // namespace semtest
