/*
 * kiv/spawn.h: posix_spawn and posix_spawnp, with the file actions and
 * attributes that map onto a child the emulation server starts.
 *
 * posix_spawn is the usual way to port a fork() followed by an exec call:
 * the child starts as execve would start it (kiv/unistd.h): in the caller's
 * folder, with its standard input, output and error, its console and its
 * inheritable handles, argv as its command line and envp as its
 * environment (null: the caller's). posix_spawnp searches PATH as execvp
 * does. Both return 0 with *pid set (pid may be null), or an errno value
 * (errno itself is left alone, as POSIX asks).
 *
 * File actions act on what the child takes from the caller, so they are
 * carried out in the caller around the start and undone after it, in
 * order: addopen, adddup2 and addclose on descriptors 0, 1 and 2 (the
 * runtime gives those to the process's standard handles), and addchdir
 * (also under its _np name) on the current folder. addclose of a
 * descriptor above 2 does nothing: the child takes no runtime descriptor
 * but the three. addopen or adddup2 onto a descriptor above 2 is refused
 * with EINVAL, as is an action that fails when it is carried out (the
 * child is then not started). The caller's descriptors 0 to 2 and its
 * folder change for the moment of the start: another thread of the caller
 * that uses them meanwhile sees the child's.
 *
 * Attributes: a child starts with every handler at its default and an
 * empty signal mask, which is what POSIX_SPAWN_SETSIGDEF asks and what
 * POSIX_SPAWN_SETSIGMASK with an empty mask asks; a non-empty mask fails
 * with EINVAL at the start. POSIX_SPAWN_RESETIDS changes nothing (there
 * are no set-user-id programs). Other flags (process groups, scheduling)
 * are refused by posix_spawnattr_setflags with EINVAL.
 */
#ifndef KIV_POSIX_SPAWN_H
#define KIV_POSIX_SPAWN_H

#include "kiv_posix.h"
#include "signal.h"
#include "unistd.h"

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <string.h>

#define POSIX_SPAWN_RESETIDS 0x01
#define POSIX_SPAWN_SETSIGDEF 0x04
#define POSIX_SPAWN_SETSIGMASK 0x08

/* Most file actions one start takes. */
#define KIV_POSIX_SPAWN_ACTIONS 16

enum { KIV_POSIX_SA_OPEN = 1, KIV_POSIX_SA_DUP2, KIV_POSIX_SA_CLOSE, KIV_POSIX_SA_CHDIR };

struct kiv_posix_spawn_action {
    int kind;
    int fd;      /* the descriptor acted on (dup2: the target) */
    int from;    /* dup2: the source descriptor */
    int oflag;
    int mode;
    char *path;  /* open, chdir: a copy, freed by destroy */
};

typedef struct {
    int count;
    struct kiv_posix_spawn_action act[KIV_POSIX_SPAWN_ACTIONS];
} posix_spawn_file_actions_t;

typedef struct {
    short flags;
    sigset_t mask;
    sigset_t sigdefault;
} posix_spawnattr_t;

#ifdef __cplusplus
extern "C" {
#endif

KIV_POSIX_INLINE int posix_spawn_file_actions_init(posix_spawn_file_actions_t *fa)
{
    memset(fa, 0, sizeof *fa);
    return 0;
}

KIV_POSIX_INLINE int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t *fa)
{
    int i;
    for (i = 0; i < fa->count; i++)
        free(fa->act[i].path);
    fa->count = 0;
    return 0;
}

/* The next free action, or null when there is no room (ENOMEM). */
KIV_POSIX_INLINE struct kiv_posix_spawn_action *kiv_posix_spawn_next(posix_spawn_file_actions_t *fa, int kind, int fd)
{
    struct kiv_posix_spawn_action *a;
    if (fa->count >= KIV_POSIX_SPAWN_ACTIONS)
        return NULL;
    a = &fa->act[fa->count];
    memset(a, 0, sizeof *a);
    a->kind = kind;
    a->fd = fd;
    return a;
}

KIV_POSIX_INLINE int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t *fa, int fd, const char *path,
                                                      int oflag, int mode)
{
    struct kiv_posix_spawn_action *a;
    if (fd < 0 || fd > 2 || !path)
        return fd < 0 ? EBADF : EINVAL;
    if (!(a = kiv_posix_spawn_next(fa, KIV_POSIX_SA_OPEN, fd)) || !(a->path = strdup(path)))
        return ENOMEM;
    a->oflag = oflag;
    a->mode = mode;
    fa->count++;
    return 0;
}

KIV_POSIX_INLINE int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *fa, int fd, int newfd)
{
    struct kiv_posix_spawn_action *a;
    if (fd < 0 || newfd < 0)
        return EBADF;
    if (newfd > 2)
        return EINVAL;
    if (!(a = kiv_posix_spawn_next(fa, KIV_POSIX_SA_DUP2, newfd)))
        return ENOMEM;
    a->from = fd;
    fa->count++;
    return 0;
}

KIV_POSIX_INLINE int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t *fa, int fd)
{
    if (fd < 0)
        return EBADF;
    if (fd > 2)
        return 0;
    if (!kiv_posix_spawn_next(fa, KIV_POSIX_SA_CLOSE, fd))
        return ENOMEM;
    fa->count++;
    return 0;
}

KIV_POSIX_INLINE int posix_spawn_file_actions_addchdir(posix_spawn_file_actions_t *fa, const char *path)
{
    struct kiv_posix_spawn_action *a;
    if (!path)
        return EINVAL;
    if (!(a = kiv_posix_spawn_next(fa, KIV_POSIX_SA_CHDIR, -1)) || !(a->path = strdup(path)))
        return ENOMEM;
    fa->count++;
    return 0;
}

KIV_POSIX_INLINE int posix_spawn_file_actions_addchdir_np(posix_spawn_file_actions_t *fa, const char *path)
{
    return posix_spawn_file_actions_addchdir(fa, path);
}

KIV_POSIX_INLINE int posix_spawnattr_init(posix_spawnattr_t *attr)
{
    memset(attr, 0, sizeof *attr);
    return 0;
}

KIV_POSIX_INLINE int posix_spawnattr_destroy(posix_spawnattr_t *attr)
{
    (void)attr;
    return 0;
}

KIV_POSIX_INLINE int posix_spawnattr_setflags(posix_spawnattr_t *attr, short flags)
{
    if (flags & ~(POSIX_SPAWN_RESETIDS | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK))
        return EINVAL;
    attr->flags = flags;
    return 0;
}

KIV_POSIX_INLINE int posix_spawnattr_getflags(const posix_spawnattr_t *attr, short *flags)
{
    *flags = attr->flags;
    return 0;
}

KIV_POSIX_INLINE int posix_spawnattr_setsigmask(posix_spawnattr_t *attr, const sigset_t *mask)
{
    attr->mask = *mask;
    return 0;
}

KIV_POSIX_INLINE int posix_spawnattr_getsigmask(const posix_spawnattr_t *attr, sigset_t *mask)
{
    *mask = attr->mask;
    return 0;
}

KIV_POSIX_INLINE int posix_spawnattr_setsigdefault(posix_spawnattr_t *attr, const sigset_t *set)
{
    attr->sigdefault = *set;
    return 0;
}

KIV_POSIX_INLINE int posix_spawnattr_getsigdefault(const posix_spawnattr_t *attr, sigset_t *set)
{
    *set = attr->sigdefault;
    return 0;
}

/* What the file actions changed in the caller, to be put back. */
struct kiv_posix_spawn_undo {
    int saved[3];       /* a copy of descriptor 0, 1, 2 as it was; -1 none; -2 it was closed */
    char *cwd;          /* the folder before the first addchdir */
};

KIV_POSIX_INLINE void kiv_posix_spawn_restore(struct kiv_posix_spawn_undo *u)
{
    int fd;
    for (fd = 2; fd >= 0; fd--) {
        if (u->saved[fd] >= 0) {
            _dup2(u->saved[fd], fd);
            _close(u->saved[fd]);
        } else if (u->saved[fd] == -2) {
            _close(fd);
        }
        u->saved[fd] = -1;
    }
    if (u->cwd) {
        if (_chdir(u->cwd) != 0) {
            /* The folder the caller was in has gone; nothing to go back to. */
        }
        free(u->cwd);
        u->cwd = NULL;
    }
}

/* Keeps descriptor fd as it is before its first change. */
KIV_POSIX_INLINE void kiv_posix_spawn_keep(struct kiv_posix_spawn_undo *u, int fd)
{
    if (u->saved[fd] != -1)
        return;
    u->saved[fd] = _dup(fd);
    if (u->saved[fd] < 0)
        u->saved[fd] = -2;
}

/* Carries the actions out; 0, or the errno of the one that failed. */
KIV_POSIX_INLINE int kiv_posix_spawn_apply(const posix_spawn_file_actions_t *fa, struct kiv_posix_spawn_undo *u)
{
    int i;
    for (i = 0; fa && i < fa->count; i++) {
        const struct kiv_posix_spawn_action *a = &fa->act[i];
        int fd;
        switch (a->kind) {
        case KIV_POSIX_SA_OPEN:
            kiv_posix_spawn_keep(u, a->fd);
            fd = _open(a->path, a->oflag, a->mode);
            if (fd < 0)
                return errno;
            if (fd != a->fd) {
                int rc = _dup2(fd, a->fd);
                _close(fd);
                if (rc != 0)
                    return errno;
            }
            break;
        case KIV_POSIX_SA_DUP2:
            kiv_posix_spawn_keep(u, a->fd);
            if (a->from != a->fd && _dup2(a->from, a->fd) != 0)
                return errno;
            break;
        case KIV_POSIX_SA_CLOSE:
            kiv_posix_spawn_keep(u, a->fd);
            _close(a->fd);
            break;
        case KIV_POSIX_SA_CHDIR:
            if (!u->cwd && !(u->cwd = _getcwd(NULL, 0)))
                return ENOMEM;
            if (_chdir(a->path) != 0)
                return errno;
            break;
        default:
            return EINVAL;
        }
    }
    return 0;
}

KIV_POSIX_INLINE int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
                                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    struct kiv_posix_spawn_undo u = {{-1, -1, -1}, NULL};
    int saved_errno = errno, rc, e = 0, k;

    if (attr && (attr->flags & POSIX_SPAWN_SETSIGMASK))
        for (k = 0; k < 4; k++)
            if (attr->mask.words[k])
                return EINVAL;
    rc = kiv_posix_spawn_apply(fa, &u);
    if (rc == 0) {
        if (envp)
            rc = kiv_emu_execle(&e, path, KIV_EXEC_ARGV, (const char *)(const void *)argv, (char *)NULL, envp);
        else
            rc = kiv_emu_execl(&e, path, KIV_EXEC_ARGV, (const char *)(const void *)argv, (char *)NULL);
        if (rc > 0 && pid)
            *pid = (pid_t)rc;
        rc = rc > 0 ? 0 : kiv_posix_errno(e ? e : KIV_EINVAL);
    }
    kiv_posix_spawn_restore(&u);
    errno = saved_errno;
    return rc;
}

KIV_POSIX_INLINE int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *fa,
                                  const posix_spawnattr_t *attr, char *const argv[], char *const envp[])
{
    return posix_spawn(pid, kiv_posix_pathfind(file), fa, attr, argv, envp);
}

#ifdef __cplusplus
}
#endif

#endif /* KIV_POSIX_SPAWN_H */
