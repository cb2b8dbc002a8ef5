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
