/*
 * Owner and mode of queues, sets and segments, for this process's own
 * checks (ipc.h). Full mode only: the callers test the mode first.
 *
 * The ids come from the process block (set at attach), so no check makes a
 * Win32 call. Locking: the caller holds the object's lock, or the table
 * mutex for a get.
 */
#include "ipc/ipc.h"
#include "frame/frame.h"
#include "kivwinntlib.h"

void kiv_ipc_permnew(kiv_ipc_perm *p, int key, int flag)
{
    const kiv_base_ids &ids = kiv_frame_ids();
    p->uid = p->cuid = ids.uid;
    p->gid = p->cgid = ids.gid;
    p->mode = (uint32_t)flag & KIV_IPC_MODEBITS;
    p->key = key;
}

int kiv_ipc_access(const kiv_ipc_perm *p, uint32_t want)
{
    return kiv_ipc_allows(*p, kiv_frame_ids(), want) ? 0 : KIV_EACCES;
}

int kiv_ipc_owner(const kiv_ipc_perm *p) { return kiv_ipc_owns(*p, kiv_frame_ids()) ? 0 : KIV_EPERM; }

void kiv_ipc_permset(kiv_ipc_perm *p, const kiv_ipc_perm *from)
{
    p->uid = from->uid;
    p->gid = from->gid;
    p->mode = from->mode & KIV_IPC_MODEBITS;
}
