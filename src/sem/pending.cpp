// Placeholder until semaphores land; removed when the real calls arrive.
#include "kivwinntlib.h"

static int kiv_sem_pending(int *err)
{
    if (err)
        *err = KIV_EINVAL;
    return -1;
}

extern "C" {
int kiv_emu_semget(int *err, int, int, int) { return kiv_sem_pending(err); }
int kiv_emu_semctl(int *err, int, int, int, ...) { return kiv_sem_pending(err); }
int kiv_emu_semop(int *err, int, kiv_sembuf *, int) { return kiv_sem_pending(err); }
}
