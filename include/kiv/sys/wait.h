/*
 * kiv/sys/wait.h: wait and waitpid for children started through the
 * emulation server (execl, execle in kiv/unistd.h).
 *
 * Differences a port meets:
 *   - The status word is the emulation server's, stored as it comes; the
 *     W* status macros (WIFEXITED, WEXITSTATUS ...) have no library meaning
 *     and are not defined.
 *   - waitpid never blocks: pid must be -1 (any child) and options must hold
 *     WNOHANG (optionally with WNOWAIT); anything else fails with EINVAL.
 *   - wait blocks until a child has ended; signals do not interrupt it.
 *   - stat_loc may be null in both, as on UNIX.
 *   - Without the emulation server both fail with EINVAL.
 */
#ifndef KIV_POSIX_SYS_WAIT_H
#define KIV_POSIX_SYS_WAIT_H

#include "../kiv_posix.h"

#define WNOHANG KIV_WNOHANG
#define WNOWAIT KIV_WNOWAIT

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
