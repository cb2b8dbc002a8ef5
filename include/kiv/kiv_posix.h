/*
 * kiv/kiv_posix.h: what the POSIX compatibility headers under kiv/ share.
 *
 * The headers under kiv/ let a program written against the UNIX names build
 * against kivwinntlib unchanged: <sys/msg.h>, <sys/sem.h>, <sys/shm.h>,
 * <sys/ipc.h>, <sys/wait.h>, <sys/mman.h>, <sys/systeminfo.h>, <pwd.h>,
 * <grp.h>, <netdb.h>, and additions to the runtime's <signal.h>, <time.h>,
 * <unistd.h> and <sys/time.h>. Every call is a static inline function that
 * forwards to its kiv_emu_ export; nothing here needs a library of its own.
 *
 * Two ways to include them, and they may be mixed:
 *   - put DIR/include/kiv on the include path before the system directories
 *     (-I DIR/include/kiv): <sys/msg.h>, <signal.h>, <unistd.h> ... then find
 *     these files. Where the Windows C runtime has a header of the same name
 *     (signal.h, time.h, unistd.h, sys/time.h) the file here includes the
 *     runtime's own first (#include_next) and adds to it, so the runtime's
 *     names stay available;
 *   - or keep DIR/include on the path and write <kiv/sys/msg.h>,
 *     <kiv/signal.h> and so on.
 * They need GCC or Clang with the MinGW-w64 runtime (#include_next), C99 or
 * later, or C++11 or later.
 *
 * errno. The library reports System V Release 4 errno numbers (KIV_E*) in
 * an out-parameter. The forwarding functions pass a local int and, when the
 * call fails and the library stored a value, copy it into the caller's
 * errno translated to the runtime's number for the same name
 * (kiv_posix_errno below). Eighteen of the twenty values are the same
 * number in both; the two that differ are
 *       ENOMSG   library 35   runtime 122
 *       EIDRM    library 36   runtime 111 (36 is the runtime's EDEADLK)
 * So `if (errno == EIDRM)` works with the runtime's <errno.h>, strerror and
 * perror name the right error, and the E* names keep their one definition
 * in the runtime (no header here redefines them). A call that succeeds
 * leaves errno alone.
 *
 * Names the runtime (or winsock) already declares are redirected by
 * macros, always after the runtime's header has been included, so that
 * its declarations are never renamed: gettimeofday, tzset, localtime_r,
 * ctime_r, access, gethostbyname and getservbyname name kiv_posix_
 * functions defined here; execl and execle are macros that call the
 * exports; sigset_t names kiv_sigset_t. #undef one to reach the runtime's
 * again. Records whose UNIX name is a struct tag (struct sigaction,
 * struct passwd, struct group, struct msqid_ds, struct semid_ds, struct
 * sembuf, struct shmid_ds, struct itimerval) are macros for the kiv_ tag,
 * so an identifier of that name elsewhere in the program (a variable
 * called group, say) is renamed with it; that is harmless inside C, but
 * shows in C++ linkage names. Names the runtime does not have (msgget,
 * kill, wait, getpwnam ...) are plain functions.
 *
 * Each header's opening note lists the clashes with the runtime that it
 * settles and how: signal numbers, SIG_BLOCK and sigset_t in signal.h;
 * X_OK and execl in unistd.h; time_t and the local clock in time.h;
 * struct timeval in sys/time.h; winsock's records in netdb.h. pid_t is the
 * runtime's (int); key_t, uid_t, gid_t and id_t are int and come from
 * here.
 *
 * Constants are the KIV_ ones under their UNIX names. A UNIX name that has
 * no KIV_ value (PROT_READ, MAP_SHARED, SIGUSR2, ITIMER_VIRTUAL ...) is left
 * undefined on purpose, so that a program that relies on it stops at
 * compile time instead of passing a number the library does not know.
 *
 * The stat records (struct msqid_ds, semid_ds, shmid_ds) are the library's
 * under the UNIX member names, byte for byte (checked at compile time);
 * their time members read as the runtime's time_t.
 */
#ifndef KIV_POSIX_H
#define KIV_POSIX_H

#if !defined(__GNUC__)
#error "the kiv/ POSIX headers need GCC or Clang with the MinGW-w64 runtime"
#endif

/* Relative, so that either include style finds the public header. */
#include "../kivwinntlib.h"

#define KIV_POSIX_INLINE static inline

/* Storage of the calls that hand out a record of their own (getpwnam,
 * gethostbyname ...): one per thread, as the reentrant UNIX
 * implementations do, and one per translation unit. */
#if defined(__cplusplus)
#define KIV_POSIX_TLS thread_local
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KIV_POSIX_TLS _Thread_local
#else
#define KIV_POSIX_TLS __thread
#endif

#include <errno.h>
#include <string.h>
#include <sys/types.h>

/* pid_t is the runtime's (int, as the library's process ids), which it
 * leaves out under NO_OLDNAMES. */
#if defined(NO_OLDNAMES) && !defined(pid_t) && !defined(KIV_POSIX_PID_T)
#define KIV_POSIX_PID_T
typedef _pid_t pid_t;
#endif

/* Types that UNIX headers give and the Windows runtime does not. A program
 * (or its config.h) that defines one as a macro keeps its own. */
#if !defined(key_t) && !defined(KIV_POSIX_KEY_T)
#define KIV_POSIX_KEY_T
typedef int key_t;
#endif
#if !defined(uid_t) && !defined(KIV_POSIX_UID_T)
#define KIV_POSIX_UID_T
typedef int uid_t;
#endif
#if !defined(gid_t) && !defined(KIV_POSIX_GID_T)
#define KIV_POSIX_GID_T
typedef int gid_t;
#endif
#if !defined(id_t) && !defined(KIV_POSIX_ID_T)
#define KIV_POSIX_ID_T
typedef int id_t;
#endif

/* A time member of a stat record: the library's 64-bit count, readable as
 * the runtime's time_t (32 or 64 bits) under the UNIX name, so that
 * ctime(&ds.msg_ctime) works. A 32-bit time_t reads the count's low half,
 * which is the count itself up to 2038. */
#define KIV_POSIX_TIME(name)                                                                              \
    __extension__ union {                                                                                 \
        int64_t kiv_##name##64;                                                                           \
        time_t name;                                                                                      \
    }

/* The longest user, group or host name the name-service calls take: the
 * library writes their records into storage of the caller's whose size it
 * is not told, so the storage here is sized for this. */
#define KIV_POSIX_NAMEMAX 255

#ifdef __cplusplus
extern "C" {
#endif

/* The runtime's errno number for one of the library's. A value outside
 * the library's list passes unchanged: System V and the runtime agree on
 * 1 to 34, which is where the emulation server's own answers lie. */
KIV_POSIX_INLINE int kiv_posix_errno(int kiv_err)
{
    switch (kiv_err) {
    case KIV_EPERM:
        return EPERM;
    case KIV_ENOENT:
        return ENOENT;
    case KIV_ESRCH:
        return ESRCH;
    case KIV_EINTR:
        return EINTR;
    case KIV_E2BIG:
        return E2BIG;
    case KIV_EBADF:
        return EBADF;
    case KIV_EAGAIN:
        return EAGAIN;
    case KIV_ENOMEM:
        return ENOMEM;
    case KIV_EACCES:
        return EACCES;
    case KIV_EFAULT:
        return EFAULT;
    case KIV_EBUSY:
        return EBUSY;
    case KIV_EEXIST:
        return EEXIST;
    case KIV_ENOTDIR:
        return ENOTDIR;
    case KIV_EINVAL:
        return EINVAL;
    case KIV_EMFILE:
        return EMFILE;
    case KIV_EFBIG:
        return EFBIG;
    case KIV_ENOSPC:
        return ENOSPC;
    case KIV_ERANGE:
        return ERANGE;
    case KIV_ENOMSG:
        return ENOMSG;
    case KIV_EIDRM:
        return EIDRM;
    default:
        return kiv_err;
    }
}

/* Whether v lies in [lo, hi]: a function, so that a type whose whole range
 * fits (a 32-bit time_t or off_t) is not warned about as always true. */
KIV_POSIX_INLINE int kiv_posix_fits(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

/* Sets errno from a library errno value. */
KIV_POSIX_INLINE void kiv_posix_seterrno(int kiv_err) { errno = kiv_posix_errno(kiv_err); }

/* The common tail of a forwarding call: a negative result with a stored
 * errno value sets errno. A failure that stored nothing (ftok's key -1,
 * which is also a valid key) leaves errno as it was. It takes the address
 * of the call's errno slot, so that kiv_posix_result(call(&e, ...), &e)
 * reads the slot after the call, whatever order the arguments are
 * evaluated in. */
KIV_POSIX_INLINE int kiv_posix_result(int rc, const int *kiv_err)
{
    if (rc < 0 && *kiv_err != 0)
        kiv_posix_seterrno(*kiv_err);
    return rc;
}

/* The errno slot of a call that must stay a macro (execl and execle, whose
 * variable arguments cannot be passed on by a function): reset gives the
 * slot zeroed; kiv_posix_slotresult reads it after the call. */
KIV_POSIX_INLINE int *kiv_posix_errslot(int reset)
{
    static KIV_POSIX_TLS int slot;
    if (reset)
        slot = 0;
    return &slot;
}

KIV_POSIX_INLINE int kiv_posix_slotresult(int rc) { return kiv_posix_result(rc, kiv_posix_errslot(0)); }

/* Whether a name may go to a name-service call: null gives EINVAL, one
 * longer than KIV_POSIX_NAMEMAX ERANGE (the storage here would not hold
 * the record). */
KIV_POSIX_INLINE int kiv_posix_nameok(const char *name)
{
    if (!name) {
        kiv_posix_seterrno(KIV_EINVAL);
        return 0;
    }
    if (strlen(name) > KIV_POSIX_NAMEMAX) {
        kiv_posix_seterrno(KIV_ERANGE);
        return 0;
    }
    return 1;
}

#ifdef __cplusplus
}
#endif

#endif /* KIV_POSIX_H */
