/*
 * kiv/unistd.h: the runtime's <unistd.h> (with <io.h> and <process.h>)
 * plus access, execl, execle and getppid from the library.
 *
 * How the names are settled:
 *   - access: the runtime declares it (io.h); after this header access names
 *     kiv_posix_access, the library's test: F_OK the path exists, W_OK it
 *     is not read-only, X_OK it is a 32-bit Windows program; R_OK asks
 *     nothing more than F_OK. A folder passes all but X_OK. Errors: ENOENT,
 *     ENOTDIR (a folder of the path is missing), EACCES. It needs no
 *     server.
 *   - F_OK, W_OK, R_OK and X_OK are the library's. The runtime's io.h
 *     defines X_OK as 1, which the library does not test; the library's
 *     execute bit is 8. This header replaces the runtime's four with the
 *     library's (F_OK, W_OK, R_OK are the same numbers); keep to access()
 *     here with them, not the runtime's _access.
 *   - execl and execle: the runtime declares both (process.h, where they
 *     replace the process). Here they are macros that send the program to
 *     the emulation server, which starts it: the caller goes on running and
 *     gets the server's result (not -1) when the start was accepted. Code
 *     that treats a return from execl as failure must test for -1 instead.
 *     The argument list ends with a null pointer (GCC warns when it is
 *     missing); execle's environment array follows it. (execl)(...) still
 *     reaches the runtime's.
 *   - getppid: the parent's Windows process id as the emulation server
 *     knows it; -1 with errno when it cannot be asked (EINVAL without the
 *     server). getpid() is the runtime's, the Windows process id, which is
 *     the id kill() and the library use.
 */
#if defined(KIV_POSIX_UNISTD_NEXT)
/* Reached again further along the include path: pass on to the runtime's. */
#include_next <unistd.h>
#else
#ifndef KIV_POSIX_UNISTD_H
#define KIV_POSIX_UNISTD_H

#define KIV_POSIX_UNISTD_NEXT
#include_next <unistd.h>
#undef KIV_POSIX_UNISTD_NEXT

#include "kiv_posix.h"

#include <io.h>
#include <process.h>

#undef F_OK
#undef W_OK
#undef R_OK
#undef X_OK
#define F_OK KIV_F_OK
#define W_OK KIV_W_OK
#define R_OK KIV_R_OK
#define X_OK KIV_X_OK

#ifdef __cplusplus
extern "C" {
#endif

KIV_POSIX_INLINE int kiv_posix_access(const char *path, int amode)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_access(&e, path, amode), &e);
}

KIV_POSIX_INLINE pid_t getppid(void)
{
    int e = 0;
    return (pid_t)kiv_posix_result(kiv_emu_getppid(&e), &e);
}

#ifdef __cplusplus
}
#endif

#undef access
#define access kiv_posix_access

/* Macros rather than functions: a function could not pass its variable
 * arguments on to the library's. */
#undef execl
#undef execle
#define execl(...) kiv_posix_slotresult(kiv_emu_execl(kiv_posix_errslot(1), __VA_ARGS__))
#define execle(...) kiv_posix_slotresult(kiv_emu_execle(kiv_posix_errslot(1), __VA_ARGS__))

#endif /* KIV_POSIX_UNISTD_H */
#endif /* KIV_POSIX_UNISTD_NEXT */
