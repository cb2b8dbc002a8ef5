/*
 * kiv/sys/wait.h: wait and waitpid for children started through the
 * emulation server (the exec calls in kiv/unistd.h, posix_spawn in
 * kiv/spawn.h), and the status macros.
 *
 * Differences a port meets:
 *   - The status word has the UNIX layout: WIFEXITED and WEXITSTATUS for a
 *     child that exited (the low byte of its Windows exit code),
 *     WIFSIGNALED and WTERMSIG for one ended by kill(pid, SIGKILL).
 *     WIFSTOPPED and WIFCONTINUED are never true: no child is stopped.
 *   - waitpid takes pid -1 (any child) or one child's process id; 0 and
 *     pids below -1 (process groups) fail with EINVAL, a pid that is no
 *     child of the caller with ECHILD. options: 0 (wait for the end),
 *     WNOHANG (0 while it runs), either optionally with WNOWAIT under
 *     WNOHANG; anything else fails with EINVAL.
 *   - wait and a blocking waitpid are not interrupted by signals, and no
 *     handler runs during them; waitpid with WNOHANG may be called from a
 *     SIGCHLD handler, as UNIX programs reap their children.
 *   - stat_loc may be null in both, as on UNIX.
 *   - Without the emulation server both fail with EINVAL.
 */
#ifndef KIV_POSIX_SYS_WAIT_H
#define KIV_POSIX_SYS_WAIT_H

#include "../kiv_posix.h"

#define WNOHANG KIV_WNOHANG
#define WNOWAIT KIV_WNOWAIT

#define WIFEXITED(s) KIV_WIFEXITED(s)
#define WEXITSTATUS(s) KIV_WEXITSTATUS(s)
#define WIFSIGNALED(s) KIV_WIFSIGNALED(s)
#define WTERMSIG(s) KIV_WTERMSIG(s)
#define WIFSTOPPED(s) ((void)(s), 0)
#define WIFCONTINUED(s) ((void)(s), 0)

#ifdef __cplusplus
extern "C" {
#endif

KIV_POSIX_INLINE pid_t wait(int *stat_loc)
{
    int e = 0;
    int st = 0;
    int rc = kiv_emu_wait(&e, &st);
    if (stat_loc)
        *stat_loc = st;
    return (pid_t)kiv_posix_result(rc, &e);
}

KIV_POSIX_INLINE pid_t waitpid(pid_t pid, int *stat_loc, int options)
{
    int e = 0;
    int st = 0;
    int rc = kiv_emu_waitpid(&e, (int)pid, &st, options);
    if (stat_loc)
        *stat_loc = st;
    return (pid_t)kiv_posix_result(rc, &e);
}

#ifdef __cplusplus
}
#endif

#endif /* KIV_POSIX_SYS_WAIT_H */
