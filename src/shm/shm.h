/*
 * Shared-memory segments: what the rest of the library calls. The exported
 * kiv_emu_shmget, kiv_emu_shmctl, kiv_emu_shmat and kiv_emu_shmdt are
 * declared in kivwinntlib.h.
 */
#pragma once
#include <windows.h>
#include "base/check.h"
#include "base/shared.h"

/* Attach step: the process's attach table. 0, or -1 (message 9916) which
 * fails the attach. */
int kiv_emu_shminit(kiv_garea_hdr *area, FILETIME *stamp);
/* Detach step: unmaps every segment still attached (lowering shm_nattch of
 * those not removed) and frees the attach table. */
void kiv_emu_shmterm(void);

/* The segment's rules (shm/check.cpp): a segment's header on its own. */
void kiv_shm_segcheck(int id, const kiv_shmhdr &h, kiv_chk *c);

/* The figures of shmctl's IPC_INFO (a kiv_shminfo at buf, the limits) and
 * SHM_INFO (a kiv_shm_info, the segments in use and their pages), in either
 * mode of the server: shmctl gives them in full mode only, kivemuctl ipcs
 * -l and -u in both. With SHM_INFO and bytes not null, *bytes gets the
 * sizes of the segments counted, added up. Only segments this process may
 * IPC_STAT are counted. The highest slot in use (0 when none is), or -1
 * when this process has no attach table. The caller holds no lock. */
int kiv_shm_infoget(int cmd, void *buf, uint64_t *bytes);
