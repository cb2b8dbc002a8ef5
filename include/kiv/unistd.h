/*
 * kiv/unistd.h: the runtime's <unistd.h> (with <io.h> and <process.h>)
 * plus access, the exec calls, getppid, getuid, geteuid, getgid, getegid,
 * pause, getpagesize and sysconf from the library.
 *
 * How the names are settled:
 *   - access: the runtime declares it (io.h); after this header access names
 *     kiv_posix_access, the library's test: F_OK the path exists, W_OK it
 *     is not read-only, X_OK it is a Windows program this system runs
 *     (32-bit, or 64-bit on 64-bit Windows); R_OK asks
 *     nothing more than F_OK. A folder passes all but X_OK. Errors: ENOENT,
 *     ENOTDIR (a folder of the path is missing), EACCES. It needs no
 *     server.
 *   - F_OK, W_OK, R_OK and X_OK are the library's. The runtime's io.h
 *     defines X_OK as 1, which the library does not test; the library's
 *     execute bit is 8. This header replaces the runtime's four with the
 *     library's (F_OK, W_OK, R_OK are the same numbers); keep to access()
 *     here with them, not the runtime's _access.
 *   - execl, execle, execlp, execv, execve and execvp: the runtime declares
 *     them (process.h, where they replace the process). Here they send the
 *     program to the emulation server, which starts it as the caller's
 *     child: the caller goes on running and gets the child's process id
 *     (not -1) when the start was accepted. Code that treats a return from
 *     an exec call as failure must test for -1 instead (and a fork() before
 *     it goes: see the README). The child starts in the caller's current
 *     folder with its standard input, output and error, its console and its
 *     inheritable handles; a relative path is taken from the caller's
 *     folder. execl, execle and execlp are macros (their argument list ends
 *     with a null pointer, which GCC checks; execle's environment array
 *     follows it); the others are functions. execlp and execvp search PATH
 *     as UNIX does when the name holds no slash, backslash or drive: each
 *     entry in turn (";" separates them, an empty one is the current
 *     folder), the name as given and then with ".exe" added, for a file
 *     that is a program; ENOENT when none is. execl and execv take the
 *     caller's environment, execle and execve the one given. (execl)(...)
 *     and the like still reach the runtime's.
 *   - pause: waits until a signal's handler has run (sigsuspend with the
 *     thread's own mask), then -1 with EINTR.
 *   - getpagesize and sysconf(_SC_PAGESIZE): 4096. sysconf answers nothing
 *     else: -1 with EINVAL.
 *   - getuid, geteuid, getgid and getegid: the caller's account as the
 *     numbers that owner and mode checks use (full mode): the last
 *     sub-authority (RID) of the user's SID and of its primary group's;
 *     SYSTEM and an enabled Administrators group give uid 0. The effective
 *     ids are the real ones (Windows has no set-uid programs). With a
 *     server that publishes the test seam ("idseam = 1"), KIV_TEST_UID and
 *     KIV_TEST_GID in the environment of a process that attached in full
 *     mode replace the token's numbers. -1 when the token cannot be read.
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
#include <stdlib.h>
#include <string.h>

#define _SC_PAGESIZE 11
#define _SC_PAGE_SIZE _SC_PAGESIZE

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

KIV_POSIX_INLINE int pause(void)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_sigsuspend(&e, NULL), &e);
}

KIV_POSIX_INLINE int getpagesize(void) { return KIV_PAGESIZE; }

/* One of the library's account numbers (KIV_SI_UID or KIV_SI_GID); -1
 * when the account cannot be read. */
KIV_POSIX_INLINE int kiv_posix_accountid(int which)
{
    char text[16];
    if (kiv_emu_sysinfo(which, text, (long)sizeof text) != 0)
        return -1;
    return atoi(text);
}

KIV_POSIX_INLINE uid_t getuid(void) { return (uid_t)kiv_posix_accountid(KIV_SI_UID); }
KIV_POSIX_INLINE uid_t geteuid(void) { return (uid_t)kiv_posix_accountid(KIV_SI_UID); }
KIV_POSIX_INLINE gid_t getgid(void) { return (gid_t)kiv_posix_accountid(KIV_SI_GID); }
KIV_POSIX_INLINE gid_t getegid(void) { return (gid_t)kiv_posix_accountid(KIV_SI_GID); }

KIV_POSIX_INLINE long sysconf(int name)
{
    if (name == _SC_PAGESIZE)
        return KIV_PAGESIZE;
    kiv_posix_seterrno(KIV_EINVAL);
    return -1;
}

/* The program the PATH-searching calls start: file itself when it names a
 * folder or drive; else the first PATH entry that holds file, or file with
 * ".exe" added, as a program. The storage is the thread's. "" when none
 * holds it, which the library answers with ENOENT; null for a null file
 * (EFAULT). */
KIV_POSIX_INLINE const char *kiv_posix_pathfind(const char *file)
{
    static KIV_POSIX_TLS char found[260];
    const char *path, *p;
    size_t flen;
    int e = 0;

    if (!file || !*file || strpbrk(file, "/\\:"))
        return file;
    path = getenv("PATH");
    flen = strlen(file);
    for (p = path ? path : ""; p; ) {
        const char *end = strchr(p, ';');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        int ext;
        for (ext = 0; ext < 2; ext++) {
            size_t at = 0;
            if (n + 1 + flen + 4 >= sizeof found)
                break;
            if (n > 0) {
                memcpy(found, p, n);
                at = n;
                if (found[at - 1] != '\\' && found[at - 1] != '/')
                    found[at++] = '\\';
            }
            memcpy(found + at, file, flen + 1);
            if (ext)
                memcpy(found + at + flen, ".exe", 5);
            if (kiv_emu_access(&e, found, KIV_X_OK) == 0)
                return found;
        }
        p = end ? end + 1 : NULL;
    }
    return "";
}

/* execv and its kin pass the vector through the library's KIV_EXEC_ARGV
 * form of execl and execle. */
KIV_POSIX_INLINE int kiv_posix_execv(const char *path, char *const argv[])
{
    int e = 0;
    return kiv_posix_result(kiv_emu_execl(&e, path, KIV_EXEC_ARGV, (const char *)(const void *)argv, (char *)NULL),
                            &e);
}

KIV_POSIX_INLINE int kiv_posix_execve(const char *path, char *const argv[], char *const envp[])
{
    int e = 0;
    return kiv_posix_result(
        kiv_emu_execle(&e, path, KIV_EXEC_ARGV, (const char *)(const void *)argv, (char *)NULL, envp), &e);
}

KIV_POSIX_INLINE int kiv_posix_execvp(const char *file, char *const argv[])
{
    return kiv_posix_execv(kiv_posix_pathfind(file), argv);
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
#undef execlp
#undef execv
#undef execve
#undef execvp
#define execl(...) kiv_posix_slotresult(kiv_emu_execl(kiv_posix_errslot(1), __VA_ARGS__))
#define execle(...) kiv_posix_slotresult(kiv_emu_execle(kiv_posix_errslot(1), __VA_ARGS__))
#define execlp(file, ...) kiv_posix_slotresult(kiv_emu_execl(kiv_posix_errslot(1), kiv_posix_pathfind(file), __VA_ARGS__))
#define execv kiv_posix_execv
#define execve kiv_posix_execve
#define execvp kiv_posix_execvp

#endif /* KIV_POSIX_UNISTD_H */
#endif /* KIV_POSIX_UNISTD_NEXT */
