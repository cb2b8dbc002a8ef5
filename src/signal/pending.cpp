// Placeholder until signals and processes land; removed when the real calls arrive.
#include "kivwinntlib.h"

static int kiv_sig_pending(int *err)
{
    if (err)
        *err = KIV_EINVAL;
    return -1;
}

extern "C" {
int kiv_emu_sigaddset(int *err, kiv_sigset_t *, int) { return kiv_sig_pending(err); }
int kiv_emu_sigdelset(int *err, kiv_sigset_t *, int) { return kiv_sig_pending(err); }
int kiv_emu_sigemptyset(int *err, kiv_sigset_t *) { return kiv_sig_pending(err); }
int kiv_emu_sigfillset(int *err, kiv_sigset_t *) { return kiv_sig_pending(err); }
int kiv_emu_sigprocmask(int *err, int, const kiv_sigset_t *, kiv_sigset_t *) { return kiv_sig_pending(err); }
int kiv_emu_sigsuspend(int *err, const kiv_sigset_t *) { return kiv_sig_pending(err); }
int kiv_emu_kill(int *err, int, int) { return kiv_sig_pending(err); }
int kiv_emu_sigsend(int *err, int, int, int) { return kiv_sig_pending(err); }
int kiv_emu_sigaction(int *err, int, const kiv_sigaction_t *, kiv_sigaction_t *) { return kiv_sig_pending(err); }
int kiv_emu_setitimer(int *err, int, const kiv_itimerval *, kiv_itimerval *) { return kiv_sig_pending(err); }
int kiv_emu_wait(int *err, int *) { return kiv_sig_pending(err); }
int kiv_emu_waitpid(int *err, int, int *, int) { return kiv_sig_pending(err); }
int kiv_emu_execl(int *err, const char *, ...) { return kiv_sig_pending(err); }
int kiv_emu_execle(int *err, const char *, ...) { return kiv_sig_pending(err); }
int kiv_emu_getppid(int *err) { return kiv_sig_pending(err); }
int kiv_emu_sigprocstop(int) { return -1; }
}
