/*
 * kiv/sys/shm.h: System V shared memory.
 *
 * Differences a port meets:
 *   - shmat takes no flags: every attachment is read/write, and a non-null
 *     shmaddr is used as given, unaligned. SHM_RDONLY and SHM_RND are not
 *     defined. It returns (void *)-1 on failure, as on UNIX.
 *   - struct shmid_ds is the library's record: shm_segsz, shm_lpid,
 *     shm_cpid, shm_nattch, shm_atime (64-bit) and the library's shm_key;
 *     no shm_perm. IPC_SET is refused with EINVAL.
 *   - A segment larger than an int can count is refused with EINVAL.
 *   - Without the emulation server every call fails with EINVAL.
 */
#ifndef KIV_POSIX_SYS_SHM_H
#define KIV_POSIX_SYS_SHM_H

#include "ipc.h"

#include <limits.h>
#include <stddef.h>

#define shmid_ds kiv_shmid_ds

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
    return kiv_posix_result(kiv_emu_shmctl(&e, shmid, cmd, buf), &e);
}

KIV_POSIX_INLINE void *shmat(int shmid, const void *shmaddr, int shmflg)
{
    int e = 0;
    void *p = kiv_emu_shmat(&e, shmid, shmaddr, shmflg);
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
