/*
 * kiv/sys/sem.h: System V semaphore sets.
 *
 * Differences a port meets:
 *   - With the server's default mode, semop performs exactly one
 *     operation: nsops must be 1, and sem_op must be -1 or positive
 *     (waiting for zero and taking more than one unit are refused with
 *     EINVAL); semctl offers GETVAL, SETVAL, GETPID, GETNCNT, IPC_STAT and
 *     IPC_RMID, and refuses GETALL, SETALL and GETZCNT with EINVAL.
 *   - With "sysv = full", semop takes up to the server's semopm operations
 *     (E2BIG beyond), all applied at once or none, with waits for zero and
 *     takes of any size; EFBIG for a sem_num outside the set. GETALL,
 *     SETALL (an array of unsigned short) and GETZCNT are offered.
 *   - IPC_SET (uid, gid and mode of sem_perm; sem_ctime) and sem_perm
 *     with its checks are full mode's (sys/ipc.h); the default mode refuses
 *     IPC_SET with EINVAL.
 *   - union semun is not declared here: as on UNIX the program declares it.
 *     Its int or pointer member is read as semctl's fourth argument (the
 *     union and both members are 4 bytes on 32-bit Windows), only for
 *     SETVAL, IPC_STAT, IPC_SET, IPC_INFO, SEM_INFO, GETALL and SETALL.
 *   - struct semid_ds is the library's record: sem_nsems, sem_otime,
 *     sem_ctime (time_t) and the library's sem_key; sem_perm reads as zero
 *     in the default mode.
 *   - A set removed while a process waits in semop makes it fail with EIDRM.
 *   - Without the emulation server every call fails with EINVAL.
 */
#ifndef KIV_POSIX_SYS_SEM_H
#define KIV_POSIX_SYS_SEM_H

#include "ipc.h"

/* time_t for the records' times: after ipc.h, so that either <time.h> does. */
#include <time.h>

#include <limits.h>
#include <stdarg.h>
#include <stddef.h>

#define SEM_UNDO KIV_SEM_UNDO
#define GETNCNT KIV_GETNCNT
#define GETPID KIV_GETPID
#define GETVAL KIV_GETVAL
#define GETALL KIV_GETALL
#define GETZCNT KIV_GETZCNT
#define SETVAL KIV_SETVAL
#define SETALL KIV_SETALL

#pragma pack(push, 4)
struct kiv_posix_semid_ds {
    struct ipc_perm sem_perm;
    key_t sem_key; /* the library's: the key given to semget */
    uint8_t kiv_reserved1[4];
    unsigned short sem_nsems;
    uint8_t kiv_reserved2[2];
    KIV_POSIX_TIME(sem_otime);
    KIV_POSIX_TIME(sem_ctime);
};
#pragma pack(pop)
KIV_STATIC_ASSERT(sizeof(struct kiv_posix_semid_ds) == sizeof(kiv_semid_ds), "semid_ds size")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_semid_ds, sem_key) == offsetof(kiv_semid_ds, sem_key), "sem_key")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_semid_ds, sem_nsems) == offsetof(kiv_semid_ds, sem_nsems), "sem_nsems")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_semid_ds, sem_otime) == offsetof(kiv_semid_ds, sem_otime), "sem_otime")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_semid_ds, sem_ctime) == offsetof(kiv_semid_ds, sem_ctime), "sem_ctime")

#define sembuf kiv_sembuf
#define semid_ds kiv_posix_semid_ds
/* IPC_INFO and SEM_INFO (full mode) fill a struct seminfo passed as the
 * fourth argument. */
#define SEM_INFO KIV_SEM_INFO
#define seminfo kiv_seminfo

#ifdef __cplusplus
extern "C" {
#endif

KIV_POSIX_INLINE int semget(key_t key, int nsems, int semflg)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_semget(&e, key, nsems, semflg), &e);
}

/* Any nsops but 1 is refused by the library; a count beyond an int is
 * passed as INT_MAX so that it is refused too. */
KIV_POSIX_INLINE int semop(int semid, struct sembuf *sops, size_t nsops)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_semop(&e, semid, sops, nsops > (size_t)INT_MAX ? INT_MAX : (int)nsops), &e);
}

/* The fourth argument is taken only for the commands that have one, as the
 * library reads it: an int for SETVAL, an address for the others. */
KIV_POSIX_INLINE int semctl(int semid, int semnum, int cmd, ...)
{
    int e = 0;
    int rc;
    va_list ap;

    switch (cmd) {
    case SETVAL: {
        int val;
        va_start(ap, cmd);
        val = va_arg(ap, int);
        va_end(ap);
        rc = kiv_emu_semctl(&e, semid, semnum, cmd, val);
        break;
    }
    case IPC_STAT:
    case IPC_SET:
    case IPC_INFO:
    case SEM_INFO:
    case GETALL:
    case SETALL: {
        void *buf;
        va_start(ap, cmd);
        buf = va_arg(ap, void *);
        va_end(ap);
        rc = kiv_emu_semctl(&e, semid, semnum, cmd, buf);
        break;
    }
    default:
        rc = kiv_emu_semctl(&e, semid, semnum, cmd);
        break;
    }
    return kiv_posix_result(rc, &e);
}

#ifdef __cplusplus
}
#endif

#endif /* KIV_POSIX_SYS_SEM_H */
