/*
 * kiv/sys/mman.h: mmap and munmap as the library gives them: a private copy
 * of part of a file, read when mmap is called.
 *
 * Differences a port meets:
 *   - The "mapping" is a zero-filled heap block holding len bytes of the
 *     file from off; bytes past the end of the file read as zero. Changes
 *     to it never reach the file and later changes to the file never reach
 *     it, whatever flags say. addr, prot and flags are not looked at;
 *     PROT_* and MAP_* have no library values and are not defined, so pass
 *     0 (or define them in the port).
 *   - fd is a runtime file descriptor (open(), fileno()); its Windows handle
 *     is read. The read moves the descriptor's file position to after the
 *     bytes read.
 *   - Failure returns MAP_FAILED with errno EBADF (fd not open, or the read
 *     failed), ENOMEM, or EINVAL (an offset beyond what the library's long
 *     takes).
 *   - munmap frees the block; len is not looked at. Neither call needs the
 *     emulation server.
 */
#ifndef KIV_POSIX_SYS_MMAN_H
#define KIV_POSIX_SYS_MMAN_H

#include "../kiv_posix.h"

#include <io.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#define MAP_FAILED KIV_MAP_FAILED

#ifdef __cplusplus
extern "C" {
#endif

KIV_POSIX_INLINE void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    int e = 0;
    intptr_t h;
    void *p;

    if (!kiv_posix_fits((int64_t)off, LONG_MIN, LONG_MAX)) {
        kiv_posix_seterrno(KIV_EINVAL);
        return MAP_FAILED;
    }
    h = fd < 0 ? -1 : _get_osfhandle(fd);
    if (h == -1) {
        kiv_posix_seterrno(KIV_EBADF);
        return MAP_FAILED;
    }
    p = kiv_emu_mmap(&e, addr, len, prot, flags, (void *)h, (long)off);
    if (p == KIV_MAP_FAILED && e != 0)
        kiv_posix_seterrno(e);
    return p;
}

KIV_POSIX_INLINE int munmap(void *addr, size_t len)
{
    (void)len;
    return kiv_emu_munmap(addr);
}

#ifdef __cplusplus
}
#endif

#endif /* KIV_POSIX_SYS_MMAN_H */
