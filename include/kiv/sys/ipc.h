/*
 * kiv/sys/ipc.h: the System V IPC key and flag names, and ftok.
 *
 * key_t is int, the library's key type. IPC_ALLOC (with IPC_EXCL: create
 * only when the key is absent) is the library's own flag.
 *
 * Owner and mode: with the server's "sysv = full" each queue, set and
 * segment keeps struct ipc_perm (uid, gid, cuid, cgid, mode, and the key as
 * __key) and the calls check it as UNIX does: read and write by the owner's,
 * the group's or the others' bits (the owner's for the owner and the
 * creator, the group's for the object's gid or cgid), EACCES when refused;
 * IPC_SET and IPC_RMID only for the owner, the creator or uid 0, EPERM
 * otherwise. getuid() and getgid() (<unistd.h>) give the caller's numbers.
 * A process has one group, its primary one. With the default mode
 * the mode bits of a get call's flag are accepted and ignored and the
 * record reads as zero.
 *
 * ftok does not read the file's identity on disk: the library registers the
 * path, upper-cased, in a table shared by all processes and hands out the
 * same key to every later caller of the same path text (the file must exist
 * when it is first called). Only the low 8 bits of id count. Two paths can
 * derive the same value: with the server's default mode the second
 * of them is refused with EINVAL; with "sysv = full" it gets the next value
 * no registered path holds, the same in every process, and the first keeps
 * its own. It needs the emulation server; without one it fails with EINVAL.
 */
#ifndef KIV_POSIX_SYS_IPC_H
#define KIV_POSIX_SYS_IPC_H

#include "../kiv_posix.h"

#define IPC_PRIVATE KIV_IPC_PRIVATE
#define IPC_CREAT KIV_IPC_CREAT
#define IPC_EXCL KIV_IPC_EXCL
#define IPC_NOWAIT KIV_IPC_NOWAIT
#define IPC_ALLOC KIV_IPC_ALLOC
#define IPC_RMID KIV_IPC_RMID
#define IPC_SET KIV_IPC_SET /* full mode; refused with EINVAL in the default mode */
#define IPC_STAT KIV_IPC_STAT
#define IPC_INFO KIV_IPC_INFO /* full mode: the limits (struct msginfo, seminfo, shminfo) */

#pragma pack(push, 4)
struct kiv_posix_ipc_perm {
    uid_t uid;         /* owner */
    gid_t gid;
    uid_t cuid;        /* creator */
    gid_t cgid;
    unsigned int mode; /* the low 9 bits: rwx for owner, group, others */
    key_t __key;       /* the key given to the get call */
};
#pragma pack(pop)
KIV_STATIC_ASSERT(sizeof(struct kiv_posix_ipc_perm) == sizeof(kiv_ipc_perm), "ipc_perm size")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_ipc_perm, cgid) == offsetof(kiv_ipc_perm, cgid), "ipc_perm cgid")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_ipc_perm, mode) == offsetof(kiv_ipc_perm, mode), "ipc_perm mode")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_ipc_perm, __key) == offsetof(kiv_ipc_perm, key), "ipc_perm key")

#define ipc_perm kiv_posix_ipc_perm

#ifdef __cplusplus
extern "C" {
#endif

/* -1 is also the key of id 0xff on a path whose value is 0xffffff: only
 * errno tells the two apart, so set it to 0 first when that matters. */
KIV_POSIX_INLINE key_t ftok(const char *path, int id)
{
    int e = 0;
    return (key_t)kiv_posix_result(kiv_emu_ftok(&e, path, id), &e);
}

#ifdef __cplusplus
}
#endif

#endif /* KIV_POSIX_SYS_IPC_H */
