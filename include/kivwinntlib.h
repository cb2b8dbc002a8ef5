/*
 * kivwinntlib.h: System V IPC, signals, processes, locks and a few POSIX
 * services for 32- and 64-bit Windows programs.
 *
 * Usable from C (C99 or later; C11 also checks the record layouts) and C++.
 * Every function is cdecl. Link the import library kivwinntlib.lib; define
 * KIV_STATIC when linking the library's objects directly.
 *
 * Porting notes:
 * - Most POSIX calls take an errno pointer first (int *err) instead of
 *   setting errno. On failure they store a KIV_E* value there and return -1;
 *   on success *err is left as it was (semget clears it to 0).
 * - errno values, IPC flags and commands follow System V Release 4
 *   numbering, which differs from the Windows C runtime: use the KIV_*
 *   names below, not the runtime's.
 * - Times are signed 32-bit seconds (kiv_time_t) even where the compiler's
 *   time_t is 64-bit.
 * - Records are prefixed kiv_ so that they never clash with the C runtime's
 *   or winsock's. Records without pointers have one layout for both widths;
 *   records with pointers take each width's natural layout. Both are
 *   checked below.
 * - No null pointer makes a call fault: a null errno pointer is accepted
 *   (nothing is stored), a null record or buffer gives the failure result
 *   named at each call. docs/hostile-input.md lists, export by export, what
 *   each kind of bad argument is answered with.
 */
#ifndef KIVWINNTLIB_H
#define KIVWINNTLIB_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#if defined(KIV_BUILDING_LIBRARY) || defined(KIV_STATIC)
#define KIV_API
#else
#define KIV_API __declspec(dllimport)
#endif

/* Lets GCC warn when the null pointer that ends execl's arguments is missing. */
#if defined(__GNUC__)
#define KIV_SENTINEL(n) __attribute__((sentinel(n)))
#else
#define KIV_SENTINEL(n)
#endif

#if defined(__cplusplus)
#define KIV_STATIC_ASSERT(cond, what) static_assert(cond, what);
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KIV_STATIC_ASSERT(cond, what) _Static_assert(cond, what);
#else
#define KIV_STATIC_ASSERT(cond, what)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- errno values (System V Release 4 numbering) ------------------------ */

#define KIV_EPERM    1  /* not permitted: the target belongs to another account (kill; in full mode IPC_SET
                            and IPC_RMID by neither the owner, the creator nor uid 0) */
#define KIV_ENOENT   2  /* no such key, file or path */
#define KIV_ESRCH    3  /* target process not attached to the library */
#define KIV_EINTR    4  /* a signal handler ran during the call */
#define KIV_E2BIG    7  /* message longer than the receive buffer (msgrcv returns -2) */
#define KIV_ENOEXEC  8  /* execl, execle: the file is no program Windows can start */
#define KIV_EBADF    9  /* bad file handle (mmap) */
#define KIV_ECHILD  10  /* wait, waitpid: the caller has no child to wait for */
#define KIV_EAGAIN  11  /* would block and IPC_NOWAIT was given */
#define KIV_ENOMEM  12  /* out of memory */
#define KIV_EACCES  13  /* access refused */
#define KIV_EFAULT  14  /* null record or buffer */
#define KIV_EBUSY   16  /* trylock found the lock taken */
#define KIV_EEXIST  17  /* key exists and IPC_CREAT | IPC_EXCL was given */
#define KIV_ENOTDIR 20  /* a directory of the path does not exist */
#define KIV_EINVAL  22  /* invalid argument, or no emulation server */
#define KIV_EMFILE  24  /* too many segments attached in this process */
#define KIV_EFBIG   27  /* semop: a sem_num outside the set (full mode) */
#define KIV_ENOSPC  28  /* identifier table full */
#define KIV_ERANGE  34  /* semaphore value would exceed its maximum */
#define KIV_ENOMSG  35  /* no matching message and IPC_NOWAIT was given */
#define KIV_EIDRM   36  /* the queue or set was removed while waiting */

/* ---- IPC keys, flags and commands ---------------------------------------- */

#define KIV_IPC_PRIVATE 0       /* key that always makes a new object */
#define KIV_IPC_CREAT   0x200
#define KIV_IPC_EXCL    0x400
#define KIV_IPC_NOWAIT  0x800
#define KIV_IPC_ALLOC   0x8000  /* with IPC_EXCL: create when the key is absent */
#define KIV_IPC_RMID    10
#define KIV_IPC_SET     11      /* full mode: owner, group, mode (and msg_qbytes); else refused */
#define KIV_IPC_STAT    12

#define KIV_MSG_NOERROR 0x1000  /* msgrcv: cut a message that is too long */
#define KIV_SEM_UNDO    0x1000  /* semop: undo the operation when the process detaches */

/* semctl commands. GETALL, GETZCNT and SETALL are refused with EINVAL. */
#define KIV_GETNCNT 3
#define KIV_GETPID  4
#define KIV_GETVAL  5
#define KIV_GETALL  6
#define KIV_GETZCNT 7
#define KIV_SETVAL  8
#define KIV_SETALL  9

/* The limits and usage commands (full mode; EINVAL in the default mode):
 * msgctl, semctl and shmctl with IPC_INFO fill a kiv_msginfo, kiv_seminfo
 * or kiv_shminfo with the server's limits; MSG_INFO and SEM_INFO fill the
 * same record with the usage in three of its members, SHM_INFO a
 * kiv_shm_info. The id (and semnum) is not read. They return the highest
 * slot in use of the family's table, 0 when none is. SEM_INFO and SHM_INFO
 * have the values UNIX systems give them; IPC_INFO (3) and MSG_INFO (12)
 * would be GETNCNT and IPC_STAT here, and take the next free values. */
#define KIV_IPC_INFO 13
#define KIV_MSG_INFO 15
#define KIV_SEM_INFO 19
#define KIV_SHM_INFO 14

/* shmat's failure value. shmat takes no flags: every attachment is
 * read/write and shmaddr is used unaligned. */
#define KIV_SHM_FAILED ((void *)-1)
/* shmat flags under their System V values, for ports (kiv/sys/shm.h):
 * SHM_RDONLY makes the attachment read-only in full mode only (the
 * server's "sysv" setting), and is accepted and ignored in the default mode;
 * SHM_RND is applied by kiv/sys/shm.h's shmat, which rounds shmaddr down
 * to KIV_SHMLBA, the alignment a view's address needs on Windows (the
 * allocation granularity). */
#define KIV_SHM_RDONLY 0x1000
#define KIV_SHM_RND    0x2000
#define KIV_SHMLBA     0x10000
/* The page size of every Windows this library runs on (x86 and x64). */
#define KIV_PAGESIZE   4096

/* ---- signals ------------------------------------------------------------- */

/* The seven signals the library carries; any other number gives EINVAL.
 * Signals are taken only inside library calls (msgsnd, msgrcv, semop,
 * sigprocmask, sigsuspend), on the thread that makes the call. There are
 * no default actions: a signal without a handler only interrupts the call. */
#define KIV_SIGHUP   1
#define KIV_SIGINT   2
#define KIV_SIGALRM 14
#define KIV_SIGTERM 15
#define KIV_SIGUSR1 16
#define KIV_SIGCHLD 18
#define KIV_SIGTSTP 24

/* Not carried as a signal: kill(pid, KIV_SIGKILL) asks the emulation server
 * to end the registered client pid (or a child the server started for the
 * caller), and its parent's wait reports it as ended by this signal. It
 * cannot be caught, blocked or sent with sigsend. */
#define KIV_SIGKILL  9

/* sigprocmask "how" */
#define KIV_SIG_BLOCK   1
#define KIV_SIG_UNBLOCK 2
#define KIV_SIG_SETMASK 3

/* sigsend id type: the id is a process id (the only type accepted). */
#define KIV_P_PID 1

/* setitimer "which": the one real-time timer, which posts SIGALRM. */
#define KIV_ITIMER_REAL 1

/* waitpid options: 0 waits for the child to end, KIV_WNOHANG does not;
 * KIV_WNOWAIT may be added to either to leave the child to be collected. */
#define KIV_WNOHANG 64
#define KIV_WNOWAIT 128

/* The status word of wait and waitpid, laid out as on UNIX: a child that
 * exited has its exit code's low byte in bits 8 to 15, one ended by a
 * signal (SIGKILL) the signal's number in bits 0 to 6. */
#define KIV_WIFEXITED(s)   (((s) & 0x7f) == 0)
#define KIV_WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define KIV_WIFSIGNALED(s) (((s) & 0x7f) != 0 && ((s) & 0x7f) != 0x7f)
#define KIV_WTERMSIG(s)    ((s) & 0x7f)

/* ---- system information, files ------------------------------------------- */

/* sysinfo commands answered; any other command returns -1. */
#define KIV_SI_SYSNAME      1  /* "Windows NT" */
#define KIV_SI_HOSTNAME     2  /* the computer name */
#define KIV_SI_VERSION      4  /* "major.minor" */
#define KIV_SI_ARCHITECTURE 6  /* the processor, e.g. "INTEL PENTIUM" */
/* The library's own requests: the caller's account as the numbers that owner
 * and mode checks use (the README's account mapping), in decimal. */
#define KIV_SI_UID          0x4b01
#define KIV_SI_GID          0x4b02

/* access modes. Note the execute test is 8 (a Windows program this system
 * runs: 32-bit, or 64-bit on 64-bit Windows), not the usual 1; read is not
 * examined. */
#define KIV_F_OK 0
#define KIV_W_OK 2
#define KIV_R_OK 4
#define KIV_X_OK 8

/* mmap's failure value. */
#define KIV_MAP_FAILED ((void *)-1)

/* ---- records exchanged with callers -------------------------------------- */

/* The records without pointers have one layout for 32- and 64-bit programs,
 * with 4-byte packing (semid_ds has a 64-bit field at offset 36), so a
 * kiv_mutex_t in a shared segment serves both kinds of process. */
#pragma pack(push, 4)

typedef int32_t kiv_time_t; /* seconds since 1970-01-01 */

/* Process-shared mutex; a reader/writer lock is the same record (a read
 * lock excludes other readers too). It may lie in shared memory. Zero it or
 * call kiv_emu_mutex_init before use; do not change it while in use. */
typedef struct kiv_mutex {
    uint32_t creator_pid; /* with the next three: names the Windows mutex */
    uint32_t creator_tid;
    uint32_t stamp_low;
    uint32_t stamp_high;
    int32_t owner_slot;   /* holder's cache slot, meaningful in its process only */
} kiv_mutex_t;
typedef kiv_mutex_t kiv_rwlock_t;

/* The owner and mode of an IPC object, at the start of each stat record.
 * Kept when the server runs with "sysv = full" (uid and gid as the README's
 * account mapping gives them); with the default mode every member
 * reads as zero. IPC_SET takes uid, gid and mode from it. */
typedef struct kiv_ipc_perm {
    int32_t uid;          /* owner */
    int32_t gid;
    int32_t cuid;         /* creator */
    int32_t cgid;
    uint32_t mode;        /* permission bits: the low 9 (rwx for owner, group, other) */
    int32_t key;          /* the key given to the get call (0 for IPC_PRIVATE) */
} kiv_ipc_perm;

/* msgctl IPC_STAT. Fields not listed read as zero: msg_perm, msg_lspid,
 * msg_lrpid, msg_stime and msg_rtime are named but not maintained yet. */
typedef struct kiv_msqid_ds {
    kiv_ipc_perm msg_perm;
    uint8_t msg_reserved0[12];
    uint32_t msg_cbytes;  /* bytes of text on the queue */
    uint32_t msg_qnum;    /* messages on the queue */
    uint32_t msg_qbytes;  /* maximum bytes (enforced in full mode only) */
    int32_t msg_lspid;    /* last sender */
    int32_t msg_lrpid;    /* last receiver */
    int64_t msg_stime;    /* last send, seconds since 1970 UTC */
    int64_t msg_rtime;    /* last receive */
    int64_t msg_ctime;    /* creation, seconds since 1970 UTC */
} kiv_msqid_ds;

/* semctl IPC_STAT. Fields not listed read as zero. */
typedef struct kiv_semid_ds {
    kiv_ipc_perm sem_perm; /* full mode; reads as zero in the default mode */
    int32_t sem_key;      /* key given to semget */
    uint8_t sem_reserved1[4];
    uint16_t sem_nsems;
    uint8_t sem_reserved2[2];
    int64_t sem_otime;    /* last successful semop, 0 until then */
    int64_t sem_ctime;    /* creation */
} kiv_semid_ds;

/* One semop operation. In the default mode semop takes exactly one (nsops 1),
 * sem_op -1 or > 0; in full mode up to the server's semopm of any kind. */
typedef struct kiv_sembuf {
    int16_t sem_num;
    int16_t sem_op;
    int16_t sem_flg;      /* KIV_IPC_NOWAIT, KIV_SEM_UNDO */
} kiv_sembuf;

/* shmctl IPC_STAT. Fields not listed read as zero. */
typedef struct kiv_shmid_ds {
    kiv_ipc_perm shm_perm; /* full mode; reads as zero in the default mode */
    int32_t shm_key;      /* key given to shmget */
    int32_t shm_segsz;    /* size asked for */
    uint8_t shm_reserved1[8];
    int32_t shm_lpid;     /* last process to attach or detach */
    int32_t shm_cpid;     /* creator */
    int32_t shm_nattch;   /* attachments in all processes */
    uint8_t shm_reserved2[4];
    int64_t shm_atime;    /* last attach, 0 until then */
    int64_t shm_dtime;    /* named, not maintained: reads as zero */
    int64_t shm_ctime;    /* named, not maintained: reads as zero */
} kiv_shmid_ds;

/* msgctl IPC_INFO: the limits. MSG_INFO: the same, but msgpool counts
 * the queues in use, msgmap the messages on them and msgtql their bytes. */
typedef struct kiv_msginfo {
    int32_t msgpool;      /* KB of all queues' storage (MSG_INFO: queues in use) */
    int32_t msgmap;       /* segments of all queues (MSG_INFO: messages) */
    int32_t msgmax;       /* largest message text */
    int32_t msgmnb;       /* initial byte limit of a queue */
    int32_t msgmni;       /* queues */
    int32_t msgssz;       /* segment size */
    int32_t msgtql;       /* message headers of all queues (MSG_INFO: bytes of text) */
    uint16_t msgseg;      /* segments per queue, at most 65535 */
    uint8_t msg_reserved[2];
} kiv_msginfo;

/* semctl IPC_INFO: the limits. SEM_INFO: the same, but semusz counts the
 * sets in use and semaem their semaphores. */
typedef struct kiv_seminfo {
    int32_t semmap;       /* semaphores of all sets */
    int32_t semmni;       /* sets */
    int32_t semmns;       /* semaphores of all sets */
    int32_t semmnu;       /* processes with undo entries, over all sets */
    int32_t semmsl;       /* semaphores per set */
    int32_t semopm;       /* operations in one semop */
    int32_t semume;       /* undo entries of one process in one set: one per semaphore */
    int32_t semusz;       /* bytes of one process's undo entry (SEM_INFO: sets in use) */
    int32_t semvmx;       /* largest value */
    int32_t semaem;       /* largest undo adjustment (SEM_INFO: semaphores in use) */
} kiv_seminfo;

/* shmctl IPC_INFO: the limits. */
typedef struct kiv_shminfo {
    uint64_t shmmax;      /* largest segment, bytes */
    uint64_t shmmin;      /* smallest segment */
    uint64_t shmmni;      /* segments */
    uint64_t shmseg;      /* segments one process may attach at once */
    uint64_t shmall;      /* pages of all segments */
} kiv_shminfo;

/* shmctl SHM_INFO: the usage. Windows keeps a segment's pages in the
 * paging file, not swapped by segment: shm_swp and the swap counts are 0. */
typedef struct kiv_shm_info {
    int32_t used_ids;     /* segments in use */
    uint8_t shm_reserved[4];
    uint64_t shm_tot;     /* pages of all segments */
    uint64_t shm_rss;     /* pages of all segments held in memory: all of them */
    uint64_t shm_swp;
    uint64_t swap_attempts;
    uint64_t swap_successes;
} kiv_shm_info;

/* Signal set: 128 bits; the seven signals live in words[0]. */
typedef struct kiv_sigset {
    uint32_t words[4];
} kiv_sigset_t;

typedef void(__cdecl *kiv_sighandler_t)(int signo);
/* Handler values: default consumes the signal (it only interrupts the call),
 * ignore marks the signal ignored. */
#define KIV_SIG_DFL ((kiv_sighandler_t)0)
#define KIV_SIG_IGN ((kiv_sighandler_t)1)

typedef struct kiv_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
} kiv_timeval;

typedef struct kiv_itimerval {
    struct kiv_timeval it_interval; /* period after the first expiry */
    struct kiv_timeval it_value;    /* time to the first expiry */
} kiv_itimerval;

typedef struct kiv_tm {
    int32_t tm_sec;
    int32_t tm_min;
    int32_t tm_hour;
    int32_t tm_mday;   /* 1 to 31 */
    int32_t tm_mon;    /* 0 to 11 */
    int32_t tm_year;   /* years since 1900 */
    int32_t tm_wday;   /* 0 = Sunday */
    int32_t tm_yday;   /* 0 to 365 */
    int32_t tm_isdst;
} kiv_tm;

#pragma pack(pop)

/* ---- records with pointers: the natural layout of each width --------------- */

/* The records below hold addresses, so they take each width's own layout
 * (4-byte pointers and packing in a 32-bit program, 8-byte pointers aligned
 * to 8 in a 64-bit one); they live in one process's memory, never in a
 * shared segment. The sizes and offsets of both widths are checked below. */

/* sa_flags: KIV_SA_RESTART restarts the library call a handler interrupted
 * (msgsnd, msgrcv, semop go on waiting instead of failing with EINTR;
 * sigsuspend still returns). Other bits are stored and returned only. */
#define KIV_SA_RESTART 0x4

/* Note the order: flags first. Only flags and handler are kept; the mask
 * is not applied while a handler runs. */
typedef struct kiv_sigaction {
    uint32_t sa_flags;            /* KIV_SA_RESTART; other bits stored and returned, no effect */
    kiv_sighandler_t sa_handler;  /* null: none */
    kiv_sigset_t sa_mask;
} kiv_sigaction_t;

/* The name-service records are written at the start of the caller's buffer,
 * their strings and lists after them; the buffer size is not passed. */

/* gethostbyname: room for the record (16 bytes, 32 in a 64-bit program) +
 * name + 2 pointers + alias + 2 pointers + 4 bytes, strings rounded up to 4
 * (to 8 in a 64-bit program). Only the first alias and the first address are kept. */
typedef struct kiv_hostent {
    char *h_name;
    char **h_aliases;
    int16_t h_addrtype;   /* 2, IPv4 */
    int16_t h_length;     /* 4 */
    char **h_addr_list;
} kiv_hostent;

/* getservbyname: the strings stay in winsock's per-thread storage, valid
 * until the thread's next lookup. */
typedef struct kiv_servent {
    char *s_name;
    char **s_aliases;
    uint16_t s_port;      /* host byte order */
    uint16_t s_reserved;
    char *s_proto;
} kiv_servent;

/* getpwnam: every user exists with uid 1 and gid 1; room for the record
 * (36 bytes, 64 in a 64-bit program) + 4 + name. */
typedef struct kiv_passwd {
    char *pw_name;
    char *pw_passwd;
    int32_t pw_uid;
    int32_t pw_gid;
    char *pw_age;
    char *pw_comment;
    char *pw_gecos;
    char *pw_dir;
    char *pw_shell;
} kiv_passwd;

/* getgrnam / getgrgid: every group exists with gid 1 and no members;
 * getgrgid names it "KIVG". Room for the record (16 bytes, 32 in a 64-bit
 * program) + 4 + name. */
typedef struct kiv_group {
    char *gr_name;
    char *gr_passwd;
    int32_t gr_gid;
    char **gr_mem;
} kiv_group;


KIV_STATIC_ASSERT(sizeof(void *) == 4 || sizeof(void *) == 8, "kivwinntlib.h describes the 32- and 64-bit libraries")
KIV_STATIC_ASSERT(sizeof(kiv_time_t) == 4 && (kiv_time_t)-1 < 0, "kiv_time_t is signed 32-bit")
KIV_STATIC_ASSERT(sizeof(kiv_mutex_t) == 20, "kiv_mutex_t size")
KIV_STATIC_ASSERT(offsetof(kiv_mutex_t, stamp_low) == 8, "kiv_mutex_t.stamp_low")
KIV_STATIC_ASSERT(offsetof(kiv_mutex_t, owner_slot) == 16, "kiv_mutex_t.owner_slot")
KIV_STATIC_ASSERT(sizeof(kiv_ipc_perm) == 24, "kiv_ipc_perm size")
KIV_STATIC_ASSERT(offsetof(kiv_ipc_perm, mode) == 16, "kiv_ipc_perm.mode")
KIV_STATIC_ASSERT(offsetof(kiv_ipc_perm, key) == 20, "kiv_ipc_perm.key")
KIV_STATIC_ASSERT(sizeof(kiv_msqid_ds) == 80, "kiv_msqid_ds size")
KIV_STATIC_ASSERT(offsetof(kiv_msqid_ds, msg_reserved0) == 24, "kiv_msqid_ds.msg_reserved0")
KIV_STATIC_ASSERT(offsetof(kiv_msqid_ds, msg_lspid) == 48, "kiv_msqid_ds.msg_lspid")
KIV_STATIC_ASSERT(offsetof(kiv_msqid_ds, msg_lrpid) == 52, "kiv_msqid_ds.msg_lrpid")
KIV_STATIC_ASSERT(offsetof(kiv_msqid_ds, msg_stime) == 56, "kiv_msqid_ds.msg_stime")
KIV_STATIC_ASSERT(offsetof(kiv_msqid_ds, msg_rtime) == 64, "kiv_msqid_ds.msg_rtime")
KIV_STATIC_ASSERT(offsetof(kiv_msqid_ds, msg_cbytes) == 36, "kiv_msqid_ds.msg_cbytes")
KIV_STATIC_ASSERT(offsetof(kiv_msqid_ds, msg_qnum) == 40, "kiv_msqid_ds.msg_qnum")
KIV_STATIC_ASSERT(offsetof(kiv_msqid_ds, msg_qbytes) == 44, "kiv_msqid_ds.msg_qbytes")
KIV_STATIC_ASSERT(offsetof(kiv_msqid_ds, msg_ctime) == 72, "kiv_msqid_ds.msg_ctime")
KIV_STATIC_ASSERT(sizeof(kiv_semid_ds) == 52, "kiv_semid_ds size")
KIV_STATIC_ASSERT(offsetof(kiv_semid_ds, sem_key) == 24, "kiv_semid_ds.sem_key")
KIV_STATIC_ASSERT(offsetof(kiv_semid_ds, sem_nsems) == 32, "kiv_semid_ds.sem_nsems")
KIV_STATIC_ASSERT(offsetof(kiv_semid_ds, sem_otime) == 36, "kiv_semid_ds.sem_otime")
KIV_STATIC_ASSERT(offsetof(kiv_semid_ds, sem_ctime) == 44, "kiv_semid_ds.sem_ctime")
KIV_STATIC_ASSERT(sizeof(kiv_sembuf) == 6, "kiv_sembuf size")
KIV_STATIC_ASSERT(offsetof(kiv_sembuf, sem_flg) == 4, "kiv_sembuf.sem_flg")
KIV_STATIC_ASSERT(sizeof(kiv_shmid_ds) == 80, "kiv_shmid_ds size")
KIV_STATIC_ASSERT(offsetof(kiv_shmid_ds, shm_key) == 24, "kiv_shmid_ds.shm_key")
KIV_STATIC_ASSERT(offsetof(kiv_shmid_ds, shm_segsz) == 28, "kiv_shmid_ds.shm_segsz")
KIV_STATIC_ASSERT(offsetof(kiv_shmid_ds, shm_lpid) == 40, "kiv_shmid_ds.shm_lpid")
KIV_STATIC_ASSERT(offsetof(kiv_shmid_ds, shm_cpid) == 44, "kiv_shmid_ds.shm_cpid")
KIV_STATIC_ASSERT(offsetof(kiv_shmid_ds, shm_nattch) == 48, "kiv_shmid_ds.shm_nattch")
KIV_STATIC_ASSERT(offsetof(kiv_shmid_ds, shm_atime) == 56, "kiv_shmid_ds.shm_atime")
KIV_STATIC_ASSERT(offsetof(kiv_shmid_ds, shm_dtime) == 64, "kiv_shmid_ds.shm_dtime")
KIV_STATIC_ASSERT(offsetof(kiv_shmid_ds, shm_ctime) == 72, "kiv_shmid_ds.shm_ctime")
KIV_STATIC_ASSERT(sizeof(kiv_msginfo) == 32, "kiv_msginfo size")
KIV_STATIC_ASSERT(offsetof(kiv_msginfo, msgtql) == 24, "kiv_msginfo.msgtql")
KIV_STATIC_ASSERT(offsetof(kiv_msginfo, msgseg) == 28, "kiv_msginfo.msgseg")
KIV_STATIC_ASSERT(sizeof(kiv_seminfo) == 40, "kiv_seminfo size")
KIV_STATIC_ASSERT(offsetof(kiv_seminfo, semaem) == 36, "kiv_seminfo.semaem")
KIV_STATIC_ASSERT(sizeof(kiv_shminfo) == 40, "kiv_shminfo size")
KIV_STATIC_ASSERT(offsetof(kiv_shminfo, shmall) == 32, "kiv_shminfo.shmall")
KIV_STATIC_ASSERT(sizeof(kiv_shm_info) == 48, "kiv_shm_info size")
KIV_STATIC_ASSERT(offsetof(kiv_shm_info, shm_tot) == 8, "kiv_shm_info.shm_tot")
KIV_STATIC_ASSERT(offsetof(kiv_shm_info, swap_successes) == 40, "kiv_shm_info.swap_successes")
KIV_STATIC_ASSERT(sizeof(kiv_sigset_t) == 16, "kiv_sigset_t size")
KIV_STATIC_ASSERT(sizeof(kiv_timeval) == 8, "kiv_timeval size")
KIV_STATIC_ASSERT(sizeof(kiv_itimerval) == 16, "kiv_itimerval size")
KIV_STATIC_ASSERT(offsetof(kiv_itimerval, it_value) == 8, "kiv_itimerval.it_value")
KIV_STATIC_ASSERT(sizeof(kiv_tm) == 36, "kiv_tm size")
KIV_STATIC_ASSERT(offsetof(kiv_tm, tm_isdst) == 32, "kiv_tm.tm_isdst")

#if defined(_WIN64)
KIV_STATIC_ASSERT(sizeof(kiv_sigaction_t) == 32, "kiv_sigaction size")
KIV_STATIC_ASSERT(offsetof(kiv_sigaction_t, sa_handler) == 8, "kiv_sigaction.sa_handler")
KIV_STATIC_ASSERT(offsetof(kiv_sigaction_t, sa_mask) == 16, "kiv_sigaction.sa_mask")
KIV_STATIC_ASSERT(sizeof(kiv_hostent) == 32, "kiv_hostent size")
KIV_STATIC_ASSERT(offsetof(kiv_hostent, h_addrtype) == 16, "kiv_hostent.h_addrtype")
KIV_STATIC_ASSERT(offsetof(kiv_hostent, h_length) == 18, "kiv_hostent.h_length")
KIV_STATIC_ASSERT(offsetof(kiv_hostent, h_addr_list) == 24, "kiv_hostent.h_addr_list")
KIV_STATIC_ASSERT(sizeof(kiv_servent) == 32, "kiv_servent size")
KIV_STATIC_ASSERT(offsetof(kiv_servent, s_port) == 16, "kiv_servent.s_port")
KIV_STATIC_ASSERT(offsetof(kiv_servent, s_proto) == 24, "kiv_servent.s_proto")
KIV_STATIC_ASSERT(sizeof(kiv_passwd) == 64, "kiv_passwd size")
KIV_STATIC_ASSERT(offsetof(kiv_passwd, pw_uid) == 16, "kiv_passwd.pw_uid")
KIV_STATIC_ASSERT(offsetof(kiv_passwd, pw_shell) == 56, "kiv_passwd.pw_shell")
KIV_STATIC_ASSERT(sizeof(kiv_group) == 32, "kiv_group size")
KIV_STATIC_ASSERT(offsetof(kiv_group, gr_gid) == 16, "kiv_group.gr_gid")
KIV_STATIC_ASSERT(offsetof(kiv_group, gr_mem) == 24, "kiv_group.gr_mem")
#else
KIV_STATIC_ASSERT(sizeof(kiv_sigaction_t) == 24, "kiv_sigaction size")
KIV_STATIC_ASSERT(offsetof(kiv_sigaction_t, sa_handler) == 4, "kiv_sigaction.sa_handler")
KIV_STATIC_ASSERT(offsetof(kiv_sigaction_t, sa_mask) == 8, "kiv_sigaction.sa_mask")
KIV_STATIC_ASSERT(sizeof(kiv_hostent) == 16, "kiv_hostent size")
KIV_STATIC_ASSERT(offsetof(kiv_hostent, h_addrtype) == 8, "kiv_hostent.h_addrtype")
KIV_STATIC_ASSERT(offsetof(kiv_hostent, h_length) == 10, "kiv_hostent.h_length")
KIV_STATIC_ASSERT(offsetof(kiv_hostent, h_addr_list) == 12, "kiv_hostent.h_addr_list")
KIV_STATIC_ASSERT(sizeof(kiv_servent) == 16, "kiv_servent size")
KIV_STATIC_ASSERT(offsetof(kiv_servent, s_port) == 8, "kiv_servent.s_port")
KIV_STATIC_ASSERT(offsetof(kiv_servent, s_proto) == 12, "kiv_servent.s_proto")
KIV_STATIC_ASSERT(sizeof(kiv_passwd) == 36, "kiv_passwd size")
KIV_STATIC_ASSERT(offsetof(kiv_passwd, pw_uid) == 8, "kiv_passwd.pw_uid")
KIV_STATIC_ASSERT(offsetof(kiv_passwd, pw_shell) == 32, "kiv_passwd.pw_shell")
KIV_STATIC_ASSERT(sizeof(kiv_group) == 16, "kiv_group size")
KIV_STATIC_ASSERT(offsetof(kiv_group, gr_gid) == 8, "kiv_group.gr_gid")
KIV_STATIC_ASSERT(offsetof(kiv_group, gr_mem) == 12, "kiv_group.gr_mem")
#endif

/* ---- library lifecycle ---------------------------------------------------- */

/* The library attaches itself when loaded; these are for special hosts. */
KIV_API int __cdecl kiv_emu_libinit(void);       /* 0, or -1 (also 0 without a server) */
KIV_API void __cdecl kiv_emu_libterm(void);
KIV_API int __cdecl kiv_emu_libsvrcheck(void);   /* 0 when attached to a running server */
KIV_API void __cdecl kiv_emu_libsvrset(int on);
KIV_API void __cdecl kiv_emu_libthrwait(void);   /* until the exit watcher has started */
KIV_API void __cdecl kiv_emu_calthrwait(void);   /* until the periodic thread has started */

/* ---- diagnostics: numbered messages to the event log / console ------------ */

/* The variable arguments must match the message's insertion format. type 0
 * takes the severity from the message, mode 0 its output mode. All return
 * 0; callers may ignore the result. */
KIV_API int __cdecl kiv_emu_erroutput(int msgno, ...);
KIV_API int __cdecl kiv_emu_errdump(int msgno, const void *data, int datasize, ...);
KIV_API int __cdecl kiv_emu_errvalput(int msgno, const void *data, int datasize, int type,
                                      int mode, va_list args);
/* As errvalput, self-contained; text (1024 bytes) receives the message text. */
KIV_API int __cdecl kiv_emu_errvalput_ex(char *text, int msgno, const void *data, int datasize,
                                         int type, int mode, va_list args);
KIV_API int __cdecl kiv_emu_msgmodeset(int mode); /* 0 = each message's own mode */

/* ---- locks: return 0 or an errno value (KIV_EFAULT, KIV_EBUSY, KIV_EINVAL) - */

/* attr and reserved are ignored; pass null. Locks nest per thread. */
KIV_API int __cdecl kiv_emu_mutex_init(kiv_mutex_t *mp, const void *attr, void *reserved);
KIV_API int __cdecl kiv_emu_mutex_destroy(kiv_mutex_t *mp);
KIV_API int __cdecl kiv_emu_mutex_lock(kiv_mutex_t *mp);
KIV_API int __cdecl kiv_emu_mutex_trylock(kiv_mutex_t *mp);
KIV_API int __cdecl kiv_emu_mutex_unlock(kiv_mutex_t *mp);
KIV_API int __cdecl kiv_emu_rwlock_init(kiv_rwlock_t *rwlp, const void *attr, void *reserved);
KIV_API int __cdecl kiv_emu_rwlock_destroy(kiv_rwlock_t *rwlp);
KIV_API int __cdecl kiv_emu_rw_rdlock(kiv_rwlock_t *rwlp);
KIV_API int __cdecl kiv_emu_rw_wrlock(kiv_rwlock_t *rwlp);
KIV_API int __cdecl kiv_emu_rw_tryrdlock(kiv_rwlock_t *rwlp);
KIV_API int __cdecl kiv_emu_rw_trywrlock(kiv_rwlock_t *rwlp);
KIV_API int __cdecl kiv_emu_rw_unlock(kiv_rwlock_t *rwlp);

/* ---- message queues -------------------------------------------------------- */

KIV_API int __cdecl kiv_emu_msgget(int *err, int key, int flag);
/* cmd KIV_IPC_STAT (buf: kiv_msqid_ds) or KIV_IPC_RMID; in full mode also
 * KIV_IPC_INFO and KIV_MSG_INFO (buf: kiv_msginfo). */
KIV_API int __cdecl kiv_emu_msgctl(int *err, int id, int cmd, void *buf);
/* buf: a 32-bit message type, then size bytes of text. */
KIV_API int __cdecl kiv_emu_msgsnd(int *err, int id, const void *buf, int size, int flag);
/* Returns the text length, -1, or -2 with KIV_E2BIG when the text is longer
 * than size and KIV_MSG_NOERROR was not given. */
KIV_API int __cdecl kiv_emu_msgrcv(int *err, int id, void *buf, int size, int msgtyp, int flag);

/* ---- semaphores ------------------------------------------------------------ */

KIV_API int __cdecl kiv_emu_semget(int *err, int key, int nsems, int semflg);
/* Fourth argument: int for KIV_SETVAL, an address for KIV_IPC_STAT,
 * KIV_IPC_SET, KIV_GETALL, KIV_SETALL, KIV_IPC_INFO and KIV_SEM_INFO. */
KIV_API int __cdecl kiv_emu_semctl(int *err, int semid, int semnum, int cmd, ...);
/* nsops must be 1. With KIV_SEM_UNDO the operation is recorded in this
 * process's undo adjustment for the semaphore, which is applied when the
 * process detaches. A process killed without detaching never applies it:
 * the value stays as the process left it (a count it took stays taken), and
 * kivemuctl ipcs marks the process that last changed the value as ended. */
KIV_API int __cdecl kiv_emu_semop(int *err, int semid, kiv_sembuf *sops, int nsops);

/* ---- shared memory --------------------------------------------------------- */

KIV_API int __cdecl kiv_emu_shmget(int *err, int key, int size, int shmflg);
KIV_API int __cdecl kiv_emu_shmctl(int *err, int shmid, int cmd, kiv_shmid_ds *buf);
/* Returns the address, or KIV_SHM_FAILED. */
KIV_API void *__cdecl kiv_emu_shmat(int *err, int shmid, const void *shmaddr, int shmflg);
KIV_API int __cdecl kiv_emu_shmdt(int *err, const void *shmaddr);

/* ---- signals --------------------------------------------------------------- */

KIV_API int __cdecl kiv_emu_sigaddset(int *err, kiv_sigset_t *set, int signo);
KIV_API int __cdecl kiv_emu_sigdelset(int *err, kiv_sigset_t *set, int signo);
KIV_API int __cdecl kiv_emu_sigemptyset(int *err, kiv_sigset_t *set);
KIV_API int __cdecl kiv_emu_sigfillset(int *err, kiv_sigset_t *set);
/* The blocked set is per thread; pending signals are per process. */
KIV_API int __cdecl kiv_emu_sigprocmask(int *err, int how, const kiv_sigset_t *set,
                                        kiv_sigset_t *oset);
/* Always returns -1 (KIV_EINTR) after the wait. */
KIV_API int __cdecl kiv_emu_sigsuspend(int *err, const kiv_sigset_t *mask);
/* Signal 0 probes whether the process exists. */
KIV_API int __cdecl kiv_emu_kill(int *err, int pid, int signo);
KIV_API int __cdecl kiv_emu_sigsend(int *err, int idtype, int id, int signo);
KIV_API int __cdecl kiv_emu_sigaction(int *err, int signo, const kiv_sigaction_t *act,
                                      kiv_sigaction_t *oact);
KIV_API int __cdecl kiv_emu_setitimer(int *err, int which, const kiv_itimerval *value,
                                      kiv_itimerval *ovalue);

/* ---- processes (the emulation server starts and tracks children) ---------- */

KIV_API int __cdecl kiv_emu_wait(int *err, int *stat);
/* pid -1 (any child) or a child's process id; options 0 (wait for it to
 * end) or KIV_WNOHANG (0 while it runs), either optionally | KIV_WNOWAIT.
 * Signals neither interrupt a wait nor are delivered during it. */
KIV_API int __cdecl kiv_emu_waitpid(int *err, int pid, int *stat, int options);
/* The caller goes on running; the result is the server's. execl's
 * arguments end with a null pointer; execle's environment array follows it.
 * A null path gives KIV_EFAULT, one of MAX_PATH (260) characters or more
 * KIV_ENOENT (no program has it), one of 2048 or more KIV_EINVAL. */
KIV_API int __cdecl kiv_emu_execl(int *err, const char *path, ...) KIV_SENTINEL(0);
/* When the first argument after path is the text KIV_EXEC_ARGV, the next
 * one is a null-terminated argument vector (const char *const *) standing
 * for the list, followed by the closing null pointer (and for execle the
 * environment vector): how execv, execvp and posix_spawn reach the exports. */
#define KIV_EXEC_ARGV "\x01kiv-argv"
KIV_API int __cdecl kiv_emu_execle(int *err, const char *path, ...) KIV_SENTINEL(1);
KIV_API int __cdecl kiv_emu_getppid(int *err);
/* 0, or -1 send failed, -2 no reply, -3 wrong reply, -4 refused. */
KIV_API int __cdecl kiv_emu_sigprocstop(int value);

/* ---- keys ------------------------------------------------------------------ */

/* The key comes from the upper-cased path text (the file must exist), with
 * id's low byte on top. Returns the key or -1. */
KIV_API int __cdecl kiv_emu_ftok(int *err, const char *path, int id);
/* Returns 0 and sets *err to 0, or to KIV_ENOENT when the path was not
 * registered; -1 on failure. */
KIV_API int __cdecl kiv_emu_ftokdelete(int *err, const char *path);

/* ---- time ------------------------------------------------------------------ */

KIV_API void __cdecl kiv_emu_tzset(void);
/* buf: at least 26 bytes. ctime_r and localtime_r return null for a null
 * clock or buffer. */
KIV_API char *__cdecl kiv_emu_ctime_r(const kiv_time_t *clock, char *buf);
/* No zone offset is applied: pass a gettimeofday value to get local time. */
KIV_API kiv_tm *__cdecl kiv_emu_localtime_r(const kiv_time_t *clock, kiv_tm *result);
/* Local wall-clock time, seconds since 1970-01-01 00:00 local. Returns 0,
 * or -1 for a null record. */
KIV_API int __cdecl kiv_emu_gettimeofday(kiv_timeval *tp);

/* ---- system information ---------------------------------------------------- */

/* command KIV_SI_*; count is the size of buf. Returns 0 or -1 (not a length);
 * -1 also for a null buf. */
KIV_API int __cdecl kiv_emu_sysinfo(int command, char *buf, long count);

/* ---- name services --------------------------------------------------------- */

/* Return buf as the record, or null when not found; null also for a null
 * name or buf, and gethostbyname for a name longer than 255 characters. */
KIV_API kiv_hostent *__cdecl kiv_emu_gethostbyname(const char *name, char *buf);
KIV_API kiv_servent *__cdecl kiv_emu_getservbyname(const char *name, const char *proto, char *buf);
KIV_API kiv_passwd *__cdecl kiv_emu_getpwnam(const char *name, char *buf);
KIV_API kiv_group *__cdecl kiv_emu_getgrnam(const char *name, char *buf);
KIV_API kiv_group *__cdecl kiv_emu_getgrgid(int gid, char *buf);

/* ---- files (read-only; a stream is the Windows file handle) --------------- */

/* mode "r" only; null for a null path or mode or a path longer than MAX_PATH (260). */
KIV_API void *__cdecl kiv_emu_fopen(const char *path, const char *mode);
KIV_API int __cdecl kiv_emu_fclose(void *stream);                         /* 0; -1 for null */
KIV_API char *__cdecl kiv_emu_fgets(char *buf, int n, void *stream);     /* drops CRs */
/* A null path or one longer than MAX_PATH (260): -1 with KIV_ENOENT. */
KIV_API int __cdecl kiv_emu_access(int *err, const char *path, int mode);
/* A private heap copy of len bytes at off of fd (a kiv_emu_fopen stream);
 * addr, prot and flags are ignored; len above 0x7fffffff gives KIV_ENOMEM
 * in both widths. Returns KIV_MAP_FAILED on failure. */
KIV_API void *__cdecl kiv_emu_mmap(int *err, void *addr, size_t len, int prot, int flags,
                                   void *fd, long off);
KIV_API int __cdecl kiv_emu_munmap(void *addr); /* 0; -1 for KIV_MAP_FAILED */

#ifdef __cplusplus
}
#endif

#endif /* KIVWINNTLIB_H */
