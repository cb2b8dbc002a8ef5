// Placeholder until the child-process calls land; removed when the real calls arrive.
#include "kivwinntlib.h"

static int kiv_sig_pending(int *err)
{
    if (err)
        *err = KIV_EINVAL;
    return -1;
}

extern "C" {
int kiv_emu_wait(int *err, int *) { return kiv_sig_pending(err); }
int kiv_emu_waitpid(int *err, int, int *, int) { return kiv_sig_pending(err); }
int kiv_emu_execl(int *err, const char *, ...) { return kiv_sig_pending(err); }
int kiv_emu_execle(int *err, const char *, ...) { return kiv_sig_pending(err); }
int kiv_emu_getppid(int *err) { return kiv_sig_pending(err); }
int kiv_emu_sigprocstop(int) { return -1; }
}
