/*
 * Shared-memory segments inside: the attach table and the helpers that the
 * four calls share.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include "base/shared.h"
#include "ipc/ipc.h"

/* Attach-table flag bits. */
enum : uint32_t {
    KIV_SHT_LOCK = 0x1, /* attach-table lock initialised */
};
/* Attach-entry flag bits. */
enum : uint32_t {
    KIV_SHA_INUSE = 0x1,
};

/* One attachment: the view handed to the caller and the data mapping's
 * handle, both held until kiv_emu_shmdt or library end. */
struct kiv_shmattach {
    uint32_t flags;           /* KIV_SHA_* */
    int32_t id;               /* segment id */
    void *view;
    HANDLE data;
};

/* The attach table, one per process, made at attach. */
struct kiv_shmattab {
    uint32_t flags;           /* KIV_SHT_* */
    CRITICAL_SECTION lock;    /* the attach-table lock: every entry */
    FILETIME *stamp;          /* the process block's start stamp (kept, not used) */
    kiv_garea_hdr *area;
    kiv_shmtbl *table;        /* the segment table */
    kiv_keytbl *keys;         /* its key table */
    uint32_t count;           /* entries: shmseg, read once at attach */
    kiv_shmattach entry[1];   /* count of them */
};

/* The attach table from attach to detach (rec is null otherwise). */
extern kiv_liverec kiv_shm_live;
inline kiv_shmattab *kiv_shm_attab(void) { return static_cast<kiv_shmattab *>(kiv_shm_live.rec); }
inline kiv_shmattab *kiv_shm_use(void) { return static_cast<kiv_shmattab *>(kiv_ipc_use(&kiv_shm_live)); }
inline void kiv_shm_unuse(void) { kiv_ipc_unuse(&kiv_shm_live); }

/* A segment header mapped for the moment of one call. */
struct kiv_shmview {
    HANDLE mapping;
    kiv_shmhdr *hdr;
};
/* Opens the header of segment id by name and maps it: 0, or the caller's
 * code of the step that failed (not_opened: no such segment; not_mapped),
 * both non-zero. */
int kiv_shm_openhdr(int id, kiv_shmview *v, int not_opened, int not_mapped);
/* Unmaps and closes what kiv_shm_openhdr made (either may be missing). */
void kiv_shm_closehdr(kiv_shmview *v);
/* Lets this process's mutex table forget a header's lock record, which is
 * about to be unmapped: the header is mapped anew, and maybe at another
 * address, by every call, and entries left for the sweep would pile up
 * between two sweeps. An entry another thread uses stays. */
void kiv_shm_forget(kiv_mutex_t *record);
/* Releases the segment lock, then kiv_shm_forget. */
void kiv_shm_unlock(kiv_shmhdr *hdr);
/* Locks a segment's lock. When its previous holder ended holding it and
 * the header breaks its rules, the segment is marked removed (no new
 * attach; the caller finds the mark). 0 with the lock held, -1 without. */
int kiv_shm_lock(kiv_shmhdr *hdr);
