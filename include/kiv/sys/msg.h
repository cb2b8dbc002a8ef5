/*
 * kiv/sys/msg.h: System V message queues.
 *
 * The message buffer is the UNIX one: a long message type (32 bits here),
 * then the text; msgsz counts the text only. Differences a port meets:
 *   - msgrcv reports a message longer than msgsz (without MSG_NOERROR) as
 *     -1 with errno E2BIG, as UNIX does; the library itself returns -2 for
 *     it, which this header folds into -1. The message stays on the queue.
 *   - struct msqid_ds is the library's record: msg_qnum, msg_qbytes,
 *     msg_cbytes and msg_ctime are kept; msg_perm, msg_lspid, msg_lrpid,
 *     msg_stime and msg_rtime are there and read as zero in the default
 *     mode, which refuses IPC_SET with EINVAL. The times are time_t. Full
 *     mode keeps them all, checks msg_perm (sys/ipc.h) and offers IPC_SET:
 *     uid, gid and mode of msg_perm, and msg_qbytes (above the server's
 *     "msgmnb" only for uid 0, else EPERM); msg_ctime records it.
 *   - A queue that is removed while a process waits on it makes the wait
 *     fail with EINVAL, not EIDRM, with the server's default mode.
 *     With "sysv = full" it fails with EIDRM, msgsnd refuses a type below
 *     1 with EINVAL, and msg_lspid, msg_lrpid, msg_stime and msg_rtime are
 *     kept.
 *   - msg_qbytes is reported, not enforced, in the default mode; full mode
 *     enforces it (a send that would pass it waits, or fails with EAGAIN
 *     under IPC_NOWAIT). The longest text is the server's "msgmax" setting.
 *   - Without the emulation server every call fails with EINVAL.
 */
#ifndef KIV_POSIX_SYS_MSG_H
#define KIV_POSIX_SYS_MSG_H

#include "ipc.h"

/* time_t for the records' times: after ipc.h, so that either <time.h> does. */
#include <time.h>

#include <limits.h>
#include <stddef.h>
#include <sys/types.h>

#define MSG_NOERROR KIV_MSG_NOERROR

typedef uint32_t msgqnum_t;
typedef uint32_t msglen_t;

#pragma pack(push, 4)
struct kiv_posix_msqid_ds {
    struct ipc_perm msg_perm;
    uint8_t kiv_reserved0[12];
    msglen_t msg_cbytes;
    msgqnum_t msg_qnum;
    msglen_t msg_qbytes;
    int32_t msg_lspid; /* a process id: 32 bits, where the runtime's pid_t is 64 (64-bit MinGW) */
    int32_t msg_lrpid;
    KIV_POSIX_TIME(msg_stime);
    KIV_POSIX_TIME(msg_rtime);
    KIV_POSIX_TIME(msg_ctime);
};
#pragma pack(pop)
KIV_STATIC_ASSERT(sizeof(struct kiv_posix_msqid_ds) == sizeof(kiv_msqid_ds), "msqid_ds size")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_msqid_ds, msg_cbytes) == offsetof(kiv_msqid_ds, msg_cbytes), "msg_cbytes")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_msqid_ds, msg_qbytes) == offsetof(kiv_msqid_ds, msg_qbytes), "msg_qbytes")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_msqid_ds, msg_lrpid) == offsetof(kiv_msqid_ds, msg_lrpid), "msg_lrpid")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_msqid_ds, msg_stime) == offsetof(kiv_msqid_ds, msg_stime), "msg_stime")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_msqid_ds, msg_rtime) == offsetof(kiv_msqid_ds, msg_rtime), "msg_rtime")
KIV_STATIC_ASSERT(offsetof(struct kiv_posix_msqid_ds, msg_ctime) == offsetof(kiv_msqid_ds, msg_ctime), "msg_ctime")

#define msqid_ds kiv_posix_msqid_ds
/* IPC_INFO and MSG_INFO (full mode) fill a struct msginfo passed as buf. */
#define MSG_INFO KIV_MSG_INFO
#define msginfo kiv_msginfo

#ifdef __cplusplus
extern "C" {
#endif

KIV_POSIX_INLINE int msgget(key_t key, int msgflg)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_msgget(&e, key, msgflg), &e);
}

KIV_POSIX_INLINE int msgctl(int msqid, int cmd, struct msqid_ds *buf)
{
    int e = 0;
    return kiv_posix_result(kiv_emu_msgctl(&e, msqid, cmd, buf), &e);
}

/* A text longer than the library's int can count is longer than any queue
 * takes: EINVAL, as for a text over "msgmax". */
KIV_POSIX_INLINE int msgsnd(int msqid, const void *msgp, size_t msgsz, int msgflg)
{
    int e = 0;
    if (msgsz > (size_t)INT_MAX) {
        kiv_posix_seterrno(KIV_EINVAL);
        return -1;
    }
    return kiv_posix_result(kiv_emu_msgsnd(&e, msqid, msgp, (int)msgsz, msgflg), &e);
}

/* A buffer larger than an int can count takes any message: pass INT_MAX. */
KIV_POSIX_INLINE ssize_t msgrcv(int msqid, void *msgp, size_t msgsz, long msgtyp, int msgflg)
{
    int e = 0;
    int n = kiv_emu_msgrcv(&e, msqid, msgp, msgsz > (size_t)INT_MAX ? INT_MAX : (int)msgsz, (int)msgtyp,
                           msgflg);
    return n < 0 ? (ssize_t)kiv_posix_result(-1, &e) : (ssize_t)n;
}

#ifdef __cplusplus
}
#endif

#endif /* KIV_POSIX_SYS_MSG_H */
