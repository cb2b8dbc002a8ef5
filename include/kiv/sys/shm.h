/*
 * kiv/sys/shm.h: System V shared memory.
 *
 * Differences a port meets:
 *   - shmat: with the server's default mode every attachment is
 *     read/write (SHM_RDONLY is defined and accepted, but does not make it
 *     read-only); with "sysv = full" SHM_RDONLY maps a read-only view and
 *     shm_dtime and shm_ctime are kept. A non-null shmaddr is
 *     used as given, unaligned, unless SHM_RND asks for it to be rounded
 *     down to SHMLBA (64 KiB, the alignment Windows gives views). It
 *     returns (void *)-1 on failure, as on UNIX.
 *   - struct shmid_ds is the library's record: shm_segsz, shm_lpid,
 *     shm_cpid, shm_nattch, shm_atime (time_t) and the library's shm_key;
 *     in the default mode shm_perm, shm_dtime and shm_ctime read as zero
 *     and IPC_SET is refused with EINVAL; full mode keeps them and offers
 *     IPC_SET (uid, gid and mode of shm_perm; shm_ctime), and shmat asks
 *     for read permission, and write unless SHM_RDONLY (sys/ipc.h).
 *   - A segment larger than an int can count is refused with EINVAL.
 *   - Without the emulation server every call fails with EINVAL.
 */
#ifndef KIV_POSIX_SYS_SHM_H
#define KIV_POSIX_SYS_SHM_H

#include "ipc.h"

/* time_t for the records' times: after ipc.h, so that either <time.h> does. */
#include <time.h>

#include <limits.h>
#include <stddef.h>

#define SHM_RDONLY KIV_SHM_RDONLY
#define SHM_RND KIV_SHM_RND
#define SHMLBA KIV_SHMLBA

#pragma pack(push, 4)
struct kiv_posix_shmid_ds {
    struct ipc_perm shm_perm;
    key_t shm_key; /* the library's: the key given to shmget */
    int32_t shm_segsz;
    uint8_t kiv_reserved1[8];
    int32_t shm_lpid; /* a process id: 32 bits, where the runtime's pid_t is 64 (64-bit MinGW) */
    int32_t shm_cpid;
    int32_t shm_nattch;
    uint8_t kiv_reserved2[4];
    KIV_POSIX_TIME(shm_atime);
    KIV_POSIX_TIME(shm_dtime);
    KIV_POSIX_TIME(shm_ctime);
};
#pragma pack(pop)
KIV_STATIC_ASSERT(sizeof(struct kiv_posix_shmid_ds) == sizeof(kiv_shmid_ds), "shmid_ds size")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_shmid_ds, shm_segsz) == offsetof(kiv_shmid_ds, shm_segsz), "shm_segsz")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_shmid_ds, shm_lpid) == offsetof(kiv_shmid_ds, shm_lpid), "shm_lpid")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_shmid_ds, shm_nattch) == offsetof(kiv_shmid_ds, shm_nattch), "shm_nattch")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_shmid_ds, shm_atime) == offsetof(kiv_shmid_ds, shm_atime), "shm_atime")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_shmid_ds, shm_ctime) == offsetof(kiv_shmid_ds, shm_ctime), "shm_ctime")

#define shmid_ds kiv_posix_shmid_ds
/* IPC_INFO fills a struct shminfo, SHM_INFO a struct shm_info (full mode),
 * passed as buf with a cast, as on UNIX. */
#define SHM_INFO KIV_SHM_INFO
#define shminfo kiv_shminfo
#define shm_info kiv_shm_info

#ifdef __cplusplus
extern "C" {
#endif

KIV_POSIX_INLINE int shmget(key_t key, size_t size, int shmflg)
{
    int e = 0;
    if (size > (size_t)INT_MAX) {
        kiv_posix_seterrno(KIV_EINVAL);
        return -1;
    }
    return kiv_posix_result(kiv_emu_shmget(&e, key, (int)size, shmflg), &e);
}

KIV_POSIX_INLINE int shmctl(int shmid, int cmd, struct shmid_ds *buf)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_shmctl(&e, shmid, cmd, (kiv_shmid_ds *)(void *)buf), &e);
}

KIV_POSIX_INLINE void *shmat(int shmid, const void *shmaddr, int shmflg)
{
    int e = 0;
    void *p;
    if (shmaddr && (shmflg & SHM_RND))
        shmaddr = (const void *)((uintptr_t)shmaddr & ~(uintptr_t)(SHMLBA - 1));
    p = kiv_emu_shmat(&e, shmid, shmaddr, shmflg & ~SHM_RND);
    if (p == KIV_SHM_FAILED && e != 0)
        kiv_posix_seterrno(e);
    return p;
}

KIV_POSIX_INLINE int shmdt(const void *shmaddr)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_shmdt(&e, shmaddr), &e);
}

#ifdef __cplusplus
}
#endif

#endif /* KIV_POSIX_SYS_SHM_H */
