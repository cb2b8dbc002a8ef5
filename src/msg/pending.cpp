// Placeholder until message queues land; removed when the real calls arrive.
#include "kivwinntlib.h"

static int kiv_msg_pending(int *err)
{
    if (err)
        *err = KIV_EINVAL;
    return -1;
}

extern "C" {
int kiv_emu_msgget(int *err, int, int) { return kiv_msg_pending(err); }
int kiv_emu_msgctl(int *err, int, int, void *) { return kiv_msg_pending(err); }
int kiv_emu_msgsnd(int *err, int, const void *, int, int) { return kiv_msg_pending(err); }
int kiv_emu_msgrcv(int *err, int, void *, int, int, int) { return kiv_msg_pending(err); }
}
