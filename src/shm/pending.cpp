// Placeholder until shared memory lands; removed when the real calls arrive.
#include "kivwinntlib.h"

static int kiv_shm_pending(int *err)
{
    if (err)
        *err = KIV_EINVAL;
    return -1;
}

extern "C" {
int kiv_emu_shmget(int *err, int, int, int) { return kiv_shm_pending(err); }
int kiv_emu_shmctl(int *err, int, int, kiv_shmid_ds *) { return kiv_shm_pending(err); }
void *kiv_emu_shmat(int *err, int, const void *, int)
{
    kiv_shm_pending(err);
    return KIV_SHM_FAILED;
}
int kiv_emu_shmdt(int *err, const void *) { return kiv_shm_pending(err); }
}
