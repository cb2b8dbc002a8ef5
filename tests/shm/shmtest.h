/*
 * Helpers of the shared-memory tests: short forms of the calls and a raw
 * look at a segment's header.
 */
#pragma once
#include "ipctest.h"
#include "shm/internal.h"
#include "shm/shm.h"

namespace shmtest {

/* A new private segment of size bytes; -1 (and a test failure) when refused. */
inline int mkseg(int size)
{
    int err = 0;
    int id = kiv_emu_shmget(&err, KIV_IPC_PRIVATE, size, KIV_IPC_CREAT);
    EXPECT_GT(id, 0) << "shmget of " << size << " bytes: rc " << id << " err " << err;
    return id;
}

/* IPC_STAT; false when refused (*errout gets the errno). */
inline bool stat(int id, kiv_shmid_ds *ds, int *errout = nullptr)
{
    int err = 0;
    bool ok = kiv_emu_shmctl(&err, id, KIV_IPC_STAT, ds) == 0;
    if (errout)
        *errout = err;
    return ok;
}
inline int nattch(int id)
{
    kiv_shmid_ds ds = {};
    return stat(id, &ds) ? ds.shm_nattch : -1;
}
inline int rmseg(int id)
{
    int err = 0;
    return kiv_emu_shmctl(&err, id, KIV_IPC_RMID, nullptr);
}
inline char *attach(int id, const void *at = nullptr, int flg = 0, int *errout = nullptr)
{
    int err = 0;
    void *p = kiv_emu_shmat(&err, id, at, flg);
    if (errout)
        *errout = err;
    return p == KIV_SHM_FAILED ? nullptr : static_cast<char *>(p);
}
inline int detach(const void *p, int *errout = nullptr)
{
    int err = 0;
    int rc = kiv_emu_shmdt(&err, p);
    if (errout)
        *errout = err;
    return rc;
}

/* shm_nattch read straight from the header by name (also while IPC_STAT
 * refuses a removed segment); -1 when the header is gone. */
inline int raw_nattch(int id)
{
    HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, ipctest::name(1, 0, (uint32_t)id).c_str());
    if (!h)
        return -1;
    auto *hdr = static_cast<const kiv_shmhdr *>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    int n = hdr ? hdr->ds.shm_nattch : -1;
    if (hdr)
        UnmapViewOfFile(hdr);
    CloseHandle(h);
    return n;
}

/* Whether an address lies in memory that nothing maps. */
inline bool unmapped(const void *p)
{
    MEMORY_BASIC_INFORMATION mbi;
    return VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi && mbi.State == MEM_FREE;
}

/* Attach entries in use in this process. */
inline int attached_here()
{
    kiv_shmattab *a = kiv_shm_attab();
    int n = 0;
    for (uint32_t i = 0; a && i < a->count; i++)
        n += (a->entry[i].flags & KIV_SHA_INUSE) != 0;
    return n;
}

} // namespace shmtest
