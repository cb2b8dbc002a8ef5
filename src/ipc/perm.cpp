/*
 * Owner and mode of queues, sets and segments, for this process's own
 * checks (ipc.h). Full mode only: the callers test the mode first.
 *
 * The ids come from the process block (set at attach), so no check makes a
 * Win32 call. Locking: the caller holds the object's lock, or the table
 * mutex for a get.
 */
#include "ipc/ipc.h"
#include "base/consts.h"
#include "base/native.h"
#include "base/objnames.h"
#include "base/syscall.h"
#include "frame/frame.h"
#include "kivwinntlib.h"

#include <initializer_list>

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

/* ---- access lists of the kernel objects (full mode) ------------------------ */

/* Locations of the reports below. */
enum { KIV_LOC_SECGROUP = 71, KIV_LOC_SECBUILD = 73, KIV_LOC_SECPUT = 77 };

/* What read and write permission mean on the head or the body of an object
 * of type. A queue's readers write its header and data (links, counts), a
 * set's readers its storage and they wait on its members; only a segment's
 * data can be mapped for reading alone. */
static kiv_secmodemap kiv_ipc_secmap(uint16_t type, bool body)
{
    const DWORD rw = FILE_MAP_READ | FILE_MAP_WRITE;
    const DWORD sem = SEMAPHORE_MODIFY_STATE | SYNCHRONIZE | 0x0001 /* query state */;
    if (body && type == KIV_OBJ_SEM)
        return {sem, sem};
    if (body && type == KIV_OBJ_SHM)
        return {FILE_MAP_READ, FILE_MAP_WRITE};
    return {rw, rw};
}

/* The account the list names for uid or gid id: none for 0 (SYSTEM and
 * Administrators have all), known when id is its relative id, else the
 * account with that relative id in this process's domain. */
static const kiv_sid *kiv_ipc_sidof(int32_t id, const kiv_sid *known, kiv_sid *out)
{
    if (id == 0)
        return nullptr;
    if (kiv_base_sidridof(known) == (uint32_t)id)
        return known;
    return kiv_base_sidrid(&kiv_base_sec->self, (uint32_t)id, out) ? out : nullptr;
}

/* The lists for record p; creator null: at creation (this process's account
 * and primary group). 0 or -1 (reported). */
static int kiv_ipc_secbuild(uint16_t type, const kiv_ipc_perm *p, const kiv_sid *creator, kiv_ipc_seclists *out)
{
    kiv_sid grp, o, g;
    const char *failed = "GetTokenInformation";
    if (kiv_base_sidgroup(nullptr, &grp, &failed) != 0) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_base_sec->pid, failed, (int)e, KIV_LOC_SECGROUP);
        return -1;
    }
    const kiv_sid *self = &kiv_base_sec->self;
    const bool making = !creator;
    const kiv_sid *owner = making ? self : kiv_ipc_sidof(p->uid, self, &o);
    const kiv_sid *group = making ? &grp : kiv_ipc_sidof(p->gid, &grp, &g);
    const kiv_sid *srv = kiv_base_sidvalid(&kiv_base_sec->server) ? &kiv_base_sec->server : nullptr;
    if (making)
        creator = self;
    uint32_t mode = p->mode & KIV_IPC_MODEBITS;
    int r = 0;
    for (kiv_secdesc *d : {&out->head, &out->body}) {
        if (r == 0)
            r = kiv_base_secmode(d, owner, creator, group, srv, mode, kiv_ipc_secmap(type, d == &out->body),
                                 &failed, WRITE_DAC);
        /* The objects' owner is the creator's account itself (not the
         * token's default owner, which may be a group): IPC_SET finds the
         * creator there. */
        if (r == 0 && making) {
            d->owner = *self;
            if (!kiv_nt_SetSecurityDescriptorOwner(&d->sd, d->owner.b, FALSE)) {
                failed = "SetSecurityDescriptorOwner";
                r = -1;
            }
        }
    }
    if (r != 0) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_base_sec->pid, failed, (int)e, KIV_LOC_SECBUILD);
        return -1;
    }
    return 0;
}

int kiv_ipc_secnew(uint16_t type, int flag, kiv_ipc_seclists *out)
{
    kiv_ipc_perm p = {};
    p.mode = (uint32_t)flag & KIV_IPC_MODEBITS;
    return kiv_ipc_secbuild(type, &p, nullptr, out);
}

/* Kernel object k of object id (0 the head; then the body: the data
 * mapping, or member k - 1), opened with the rights to rewrite its list;
 * null when it cannot be (GetLastError set). */
static HANDLE kiv_ipc_secopen(uint16_t type, int id, uint32_t k)
{
    char name[KIV_OBJNAME_MAX];
    const DWORD rights = READ_CONTROL | WRITE_DAC;
    if (k == 0 || type != KIV_OBJ_SEM) {
        kiv_emu_objname(type, k == 0 ? KIV_SUB_HEADER : KIV_SUB_DATA, (uint32_t)id, 0, 0, 0, name);
        return kiv_sys.OpenFileMappingA(rights, FALSE, name);
    }
    kiv_emu_objname(type, KIV_SUB_MEMBER, (uint32_t)id, k - 1, 0, 0, name);
    return kiv_sys.OpenSemaphoreA(rights, FALSE, name);
}

/* Writes list head on kernel object 0 and list body on objects 1..n-1: the
 * first that refuses it, or n when every one took it. *e: its error. */
static uint32_t kiv_ipc_secputall(uint16_t type, int id, uint32_t n, const ACL *head, const ACL *body, DWORD *e)
{
    for (uint32_t k = 0; k < n; k++) {
        HANDLE h = kiv_ipc_secopen(type, id, k);
        int r = h ? kiv_base_seclistput(h, k == 0 ? head : body) : -1;
        *e = r ? GetLastError() : 0;
        if (h)
            kiv_sys.CloseHandle(h);
        if (r)
            return k;
    }
    return n;
}

int kiv_ipc_secset(uint16_t type, int id, uint32_t nsems, const kiv_ipc_perm *was, const kiv_ipc_perm *to)
{
    if (was->uid == to->uid && was->gid == to->gid &&
        (was->mode & KIV_IPC_MODEBITS) == (to->mode & KIV_IPC_MODEBITS))
        return 0;
    const uint32_t n = 1 + (type == KIV_OBJ_SEM ? nsems : 1);
    PSECURITY_DESCRIPTOR saved[2] = {nullptr, nullptr};
    PACL old[2] = {nullptr, nullptr};
    kiv_sid creator;
    kiv_ipc_seclists *l = nullptr;
    const char *call = "GetSecurityInfo";
    DWORD e = 0;
    int rc = KIV_EPERM;
    uint32_t done;
    /* The creator is the account Windows recorded as the head's owner. The
     * lists as they are (every body object has the same) are kept to be
     * put back when one object refuses the new one. */
    for (uint32_t k = 0; k < 2; k++) {
        HANDLE h = kiv_ipc_secopen(type, id, k);
        PSID owner = nullptr;
        DWORD r = h ? kiv_sys.GetSecurityInfo(h, SE_KERNEL_OBJECT,
                                              DACL_SECURITY_INFORMATION | (k ? 0 : OWNER_SECURITY_INFORMATION),
                                              k ? nullptr : &owner, nullptr, &old[k], nullptr, &saved[k])
                    : GetLastError();
        if (h)
            kiv_sys.CloseHandle(h);
        if (r != ERROR_SUCCESS) {
            e = r;
            goto out;
        }
        if (k == 0 && !(owner && kiv_nt_IsValidSid(owner) && kiv_nt_CopySid(sizeof creator.b, creator.b, owner))) {
            e = ERROR_INVALID_SID;
            goto out;
        }
    }
    l = static_cast<kiv_ipc_seclists *>(kiv_sys.HeapAlloc(GetProcessHeap(), 0, sizeof *l));
    if (!l) {
        e = GetLastError();
        call = "HeapAlloc";
        goto out;
    }
    if (kiv_ipc_secbuild(type, to, &creator, l) != 0)
        goto out; /* reported */
    call = "SetSecurityInfo";
    done = kiv_ipc_secputall(type, id, n, reinterpret_cast<const ACL *>(l->head.acl),
                             reinterpret_cast<const ACL *>(l->body.acl), &e);
    if (done == n) {
        rc = 0;
    } else {
        DWORD ignored;
        kiv_ipc_secputall(type, id, done, old[0], old[1], &ignored);
    }
out:
    /* A refusal is the system's answer for an account IPC_SET does not
     * admit; anything else is reported. */
    if (rc && e && e != ERROR_ACCESS_DENIED)
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_base_sec->pid, call, (int)e, KIV_LOC_SECPUT);
    if (l)
        HeapFree(GetProcessHeap(), 0, l);
    for (PSECURITY_DESCRIPTOR sd : saved)
        if (sd)
            LocalFree(sd);
    return rc;
}
