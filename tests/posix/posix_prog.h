/*
 * The parts of the UNIX-style test program (posix_prog.c), built twice: as
 * C (prog_c_ names, C linkage) and as C++ (prog_cpp_ names). Each part
 * returns 0 unless it says otherwise; a failing step prints what failed,
 * with its result and errno, to stderr and makes the part return -1 (errno
 * kept). The test program reaches both builds through one table.
 */
#ifndef POSIX_PROG_H
#define POSIX_PROG_H

#include <stddef.h>
#include <time.h>

/* One call made without the emulation server: its result and errno. */
struct prog_call {
    const char *name;
    int rc;
    int err;
};

/* X(result, name, parameters) for every part. */
#define PROG_PARTS(X)                                                                                       \
    /* Sends count messages of type 1, then one of type 2, on the queue of path's key. */                   \
    X(int, producer, (const char *path, int count))                                                         \
    /* Receives them; checks ENOMSG, E2BIG, IPC_STAT, EFAULT; removes the queue. Returns the count. */      \
    X(int, consumer, (const char *path, int count))                                                         \
    /* Adds 1 to the shared counter of path's key rounds times, each under the semaphore. */                \
    X(int, counter, (const char *path, int rounds))                                                         \
    /* The counter's value; with remove the set and the segment are removed after. */                       \
    X(long, counter_total, (const char *path, int remove))                                                  \
    /* A SIGUSR1 handler, kill and sigsend to the own process. Returns the handler's runs. */                \
    X(int, signal_self, (void))                                                                             \
    /* gettimeofday, then localtime_r and ctime_r of its seconds. */                                        \
    X(int, now, (long *secs, long *usecs, struct tm *tm, char *text))                                       \
    /* localtime_r and ctime_r of t (a long long so that values past 32 bits reach the calls). */           \
    X(int, breakdown, (long long t, struct tm *tm, char *text))                                             \
    /* The passwd line "name:passwd:uid:gid:gecos:dir:shell" of name. */                                    \
    X(int, pwline, (const char *name, char *out, size_t n))                                                 \
    /* The group line "name:passwd:gid:members" of name, or of gid when name is null. */                    \
    X(int, grline, (const char *name, int gid, char *out, size_t n))                                        \
    /* access(path, mode) with mode spelt from the letters f, r, w, x. */                                   \
    X(int, check_access, (const char *path, const char *modes))                                             \
    /* len bytes of path from off, through open and mmap. */                                                \
    X(int, mapfile, (const char *path, long off, size_t len, unsigned char *out))                           \
    /* mmap of a descriptor as it is given. */                                                              \
    X(int, mapfd, (int fd))                                                                                 \
    /* "name addrtype length a.b.c.d" of a host. */                                                         \
    X(int, hostline, (const char *name, char *out, size_t n))                                               \
    /* The IPC, signal and process calls with a server in mind; returns how many it made. */               \
    X(int, without_server, (const char *path, struct prog_call *calls, int max))                            \
    /* Starts count children of self (role posix_exit 7) in a row, reaping them only in a SIGCHLD        \
     * handler; returns how many were reaped with exit status 7. */                                        \
    X(int, reaper, (const char *self, int count))                                                           \
    /* waitpid(pid, 0) for one child while another runs; kill(SIGKILL) and its status. */                  \
    X(int, waitone, (const char *self))                                                                     \
    /* execvp and execlp of name found on PATH; a name on no PATH entry. */                                \
    X(int, pathsearch, (const char *name))                                                                  \
    /* posix_spawn with its standard output sent to out, its attributes and refusals. */                   \
    X(int, spawn_out, (const char *self, const char *out))                                                  \
    /* msgrcv interrupted by SIGALRM: EINTR, or with SA_RESTART the message self's sender brings. */       \
    X(int, restart, (const char *self, const char *path, int with_restart))                                 \
    /* signal(), pause, sigsetjmp and siglongjmp, getpagesize and sysconf. */                               \
    X(int, sigmisc, (void))                                                                                 \
    /* The stat records' UNIX members: times as time_t, the rest zero; SHM_RND. */                          \
    X(int, statnames, (void))                                                                               \
    /* A table per family of the System V calls whose results the server's mode decides (key files in   \
     * dir), checked against the mode given. */                                                           \
    X(int, sysvrows, (const char *dir, int full))

#define PROG_C(name) prog_c_##name
#define PROG_CPP(name) prog_cpp_##name
#define PROG_DECLARE_C(ret, name, params) ret PROG_C(name) params;
#define PROG_DECLARE_CPP(ret, name, params) ret PROG_CPP(name) params;

#ifdef __cplusplus
extern "C" {
#endif
PROG_PARTS(PROG_DECLARE_C)
/* breakdown, built with a 64-bit time_t (posix_time64.c). */
int prog_t64_breakdown(long long t, struct tm *tm, char *text);
#ifdef __cplusplus
}
PROG_PARTS(PROG_DECLARE_CPP)
#endif

#endif /* POSIX_PROG_H */
