/*
 * kiv/signal.h: the runtime's <signal.h> plus the library's emulated
 * signals: sigset_t and its operations, sigaction, signal, sigprocmask,
 * sigsuspend, kill and sigsend.
 *
 * The library's signals are not the runtime's. The runtime's signal() and
 * raise() stay as they are and act on the C runtime's own signals (SIGINT
 * from Ctrl+C, SIGSEGV, SIGFPE, SIGABRT ...); the calls declared here act
 * only on the library's seven: SIGHUP 1, SIGINT 2, SIGALRM 14, SIGTERM 15,
 * SIGUSR1 16, SIGCHLD 18, SIGTSTP 24. Any other number is refused with
 * EINVAL. How the names are settled:
 *   - SIGINT and SIGTERM are the runtime's names; their numbers equal the
 *     library's (checked below, so a runtime that differs stops the build).
 *     They are two signals all the same: sigaction(SIGINT) does not see
 *     Ctrl+C, which goes to the runtime's signal() handler; the library's
 *     SIGINT comes only from kill and sigsend.
 *   - SIGHUP (with _POSIX) and SIGALRM (with _POSIX and __USE_MINGW_ALARM)
 *     are the runtime's too, with the same numbers; without those macros
 *     they come from here, as SIGUSR1, SIGCHLD and SIGTSTP always do.
 *   - SIGKILL (9, the runtime's number too) is no signal the library
 *     carries: kill(pid, SIGKILL) has the emulation server end the process
 *     (a registered client, or a child the caller started), and the
 *     parent's wait reports it as ended by SIGKILL. sigaction and signal
 *     refuse it, as UNIX does.
 *   - SIGUSR2, SIGSTOP, SIGPIPE ... are not defined. The runtime's _POSIX
 *     extras (SIGQUIT, SIGPIPE ...) stay, but the library refuses them.
 *   - signal(): for the library's seven signals it installs the handler as
 *     sigaction does, with SA_RESTART (as BSD and glibc's signal() do), and
 *     returns the previous handler or SIG_ERR with errno; for SIGINT and
 *     SIGTERM it also installs it with the runtime's signal(), so that
 *     Ctrl+C and raise() reach it too. Any other number (SIGSEGV, SIGFPE,
 *     SIGABRT ...) goes to the runtime's signal() alone.
 *   - SIG_BLOCK, SIG_UNBLOCK, SIG_SETMASK: winpthreads' <pthread.h> defines
 *     them as 0, 1, 2 when they are still free; the library's are 1, 2, 3.
 *     This header replaces any earlier definition with the library's, and
 *     a later <pthread.h> keeps them (its pthread_sigmask does nothing).
 *   - sigset_t: the runtime's <sys/types.h> declares sigset_t as an
 *     unsigned long under _POSIX. After this header sigset_t names the
 *     library's 128-bit kiv_sigset_t (a macro, so that the two never meet as
 *     typedefs); the runtime's declaration, if any, comes first.
 *   - SIG_DFL and SIG_IGN are the runtime's; they are the library's two
 *     handler values as well (0 and 1) and mean to it what they say: no
 *     handler (there are no default actions: the signal only interrupts
 *     the call it arrives in), and ignore (the signal is dropped).
 * Signals are delivered only inside library calls (msgsnd, msgrcv, semop,
 * sigprocmask, sigsuspend), synchronously on the calling thread. kill's pid
 * is the Windows process id, which the runtime's getpid() returns. There
 * are no process groups: pid must name one process. struct sigaction has
 * sa_handler, sa_flags and sa_mask (no sa_sigaction). Of sa_flags only
 * SA_RESTART acts: a msgsnd, msgrcv or semop that a handler installed with
 * it interrupted goes on waiting instead of failing with EINTR (sigsuspend
 * and pause still return); other bits are kept and returned. sa_mask is
 * not applied while a handler runs, and sigaction's oact returns an empty
 * mask. SIGCHLD without a handler is discarded, as its default action on
 * UNIX is: it interrupts no call. Without the emulation server every call
 * fails with EINVAL.
 */
#if defined(KIV_POSIX_SIGNAL_NEXT)
/* Reached again further along the include path (both include/ and
 * include/kiv are on it): pass on to the runtime's header. */
#include_next <signal.h>
#else
#ifndef KIV_POSIX_SIGNAL_H
#define KIV_POSIX_SIGNAL_H

#define KIV_POSIX_SIGNAL_NEXT
#include_next <signal.h>
#undef KIV_POSIX_SIGNAL_NEXT

#include "kiv_posix.h"

#include <string.h>
#include <sys/types.h>

#ifndef SIGHUP
#define SIGHUP KIV_SIGHUP
#endif
#ifndef SIGINT
#define SIGINT KIV_SIGINT
#endif
#ifndef SIGALRM
#define SIGALRM KIV_SIGALRM
#endif
#ifndef SIGTERM
#define SIGTERM KIV_SIGTERM
#endif
#ifndef SIGUSR1
#define SIGUSR1 KIV_SIGUSR1
#endif
#ifndef SIGCHLD
#define SIGCHLD KIV_SIGCHLD
#endif
#ifndef SIGTSTP
#define SIGTSTP KIV_SIGTSTP
#endif
#ifndef SIGKILL
#define SIGKILL KIV_SIGKILL
#endif
#if SIGHUP != KIV_SIGHUP || SIGINT != KIV_SIGINT || SIGALRM != KIV_SIGALRM || SIGTERM != KIV_SIGTERM ||       \
    SIGUSR1 != KIV_SIGUSR1 || SIGCHLD != KIV_SIGCHLD || SIGTSTP != KIV_SIGTSTP || SIGKILL != KIV_SIGKILL
#error "a signal number defined before kiv/signal.h differs from kivwinntlib's"
#endif

#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#define SIG_BLOCK KIV_SIG_BLOCK
#define SIG_UNBLOCK KIV_SIG_UNBLOCK
#define SIG_SETMASK KIV_SIG_SETMASK

#define P_PID KIV_P_PID

#define SA_RESTART KIV_SA_RESTART

#undef sigset_t
#define sigset_t kiv_sigset_t
/* struct sigaction and the function: see kiv_sigaction below. */
#define sigaction kiv_sigaction

typedef int idtype_t;

#ifdef __cplusplus
extern "C" {
#endif

KIV_POSIX_INLINE int sigemptyset(sigset_t *set)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_sigemptyset(&e, set), &e);
}

KIV_POSIX_INLINE int sigfillset(sigset_t *set)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_sigfillset(&e, set), &e);
}

KIV_POSIX_INLINE int sigaddset(sigset_t *set, int signo)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_sigaddset(&e, set, signo), &e);
}

KIV_POSIX_INLINE int sigdelset(sigset_t *set, int signo)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_sigdelset(&e, set, signo), &e);
}

/* The library has no membership test: the signal's bits are found with
 * the library's own set operations, so they are never spelled out here.
 * Returns 1, 0, or -1 with errno (EINVAL for an unknown signal, EFAULT for
 * a null set). */
KIV_POSIX_INLINE int sigismember(const sigset_t *set, int signo)
{
    int e = 0;
    int i;
    kiv_sigset_t one;

    if (kiv_emu_sigemptyset(&e, &one) != 0 || kiv_emu_sigaddset(&e, &one, signo) != 0)
        return kiv_posix_result(-1, &e);
    if (!set) {
        kiv_posix_seterrno(KIV_EFAULT);
        return -1;
    }
    for (i = 0; i < 4; i++)
        if (set->words[i] & one.words[i])
            return 1;
    return 0;
}

KIV_POSIX_INLINE int sigprocmask(int how, const sigset_t *set, sigset_t *oset)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_sigprocmask(&e, how, set, oset), &e);
}

/* Always -1: EINTR after a signal was taken (or at once when mask blocks
 * every signal), EINVAL without the server. */
KIV_POSIX_INLINE int sigsuspend(const sigset_t *mask)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_sigsuspend(&e, mask), &e);
}

/* UNIX code writes struct sigaction and calls sigaction(); both names are
 * the macro above, so the record is struct kiv_sigaction and the function
 * is this one (C keeps tags and functions apart, and C++ lets a function
 * share a class's name, as UNIX headers rely on). The library leaves oact's
 * mask as the caller had it; the caller here gets an empty one, which is
 * the truth: no mask is kept. */
KIV_POSIX_INLINE int kiv_sigaction(int signo, const kiv_sigaction_t *act, kiv_sigaction_t *oact)
{
    int e = 0;
    int rc;
    kiv_sigaction_t old;

    memset(&old, 0, sizeof old);
    rc = kiv_emu_sigaction(&e, signo, act, oact ? &old : NULL);
    if (rc == 0 && oact)
        *oact = old;
    return kiv_posix_result(rc, &e);
}

/* The library's handler values and the runtime's are the same (0 and 1),
 * and both are cdecl functions of an int. */
typedef void(__cdecl *kiv_posix_sighandler)(int);

KIV_POSIX_INLINE kiv_posix_sighandler kiv_posix_signal(int signo, kiv_posix_sighandler handler)
{
    int e = 0;
    kiv_sigset_t probe;
    kiv_sigaction_t act, old;

    /* The library's seven are the numbers its own sets take. */
    if (kiv_emu_sigemptyset(&e, &probe) != 0 || kiv_emu_sigaddset(&e, &probe, signo) != 0)
        return signal(signo, handler);
    memset(&act, 0, sizeof act);
    memset(&old, 0, sizeof old);
    act.sa_handler = (kiv_sighandler_t)handler;
    act.sa_flags = KIV_SA_RESTART;
    if (kiv_emu_sigaction(&e, signo, &act, &old) != 0) {
        kiv_posix_seterrno(e);
        return SIG_ERR;
    }
    if (signo == SIGINT || signo == SIGTERM)
        signal(signo, handler);
    return (kiv_posix_sighandler)old.sa_handler;
}

/* sig 0 asks the emulation server whether pid exists; SIGKILL has it end
 * the process. ESRCH: no process with the library attached (nor a child of
 * the caller's, for SIGKILL) has that id. */
KIV_POSIX_INLINE int kill(pid_t pid, int sig)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_kill(&e, (int)pid, sig), &e);
}

/* idtype must be P_PID. */
KIV_POSIX_INLINE int sigsend(idtype_t idtype, id_t id, int sig)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_sigsend(&e, idtype, id, sig), &e);
}

#ifdef __cplusplus
}
#endif

#undef signal
#define signal kiv_posix_signal

#endif /* KIV_POSIX_SIGNAL_H */
#endif /* KIV_POSIX_SIGNAL_NEXT */
