// Placeholder until keys land; removed when the real calls arrive.
#include "kivwinntlib.h"

static int kiv_key_pending(int *err)
{
    if (err)
        *err = KIV_EINVAL;
    return -1;
}

extern "C" {
int kiv_emu_ftok(int *err, const char *, int) { return kiv_key_pending(err); }
int kiv_emu_ftokdelete(int *err, const char *) { return kiv_key_pending(err); }
}
