/*
 * shmat and shmdt: mapping segments into the process and out again.
 *
 * What callers see: kiv_emu_shmat(err, shmid, shmaddr, shmflg) maps the
 * whole segment read/write, where the system chooses when shmaddr is null,
 * else exactly at shmaddr (not aligned); in the default mode shmflg is not looked
 * at. In full mode SHM_RDONLY maps the segment read-only (a write through
 * the view faults), SHM_RND rounds shmaddr down to SHMLBA, and shmdt keeps
 * shm_dtime. Each
 * attach is its own attachment with its own address, counted in
 * shm_nattch, and kiv_emu_shmdt(err, shmaddr) undoes exactly the one that
 * returned shmaddr. A removed segment takes no new attach but stays mapped
 * wherever it is attached, until shmdt or library end, which unmaps
 * whatever is left. Neither call touches *err on success.
 *
 * How it works: the attach table holds, per attachment, the view and the
 * data mapping's handle; the header is opened and mapped for the moment of
 * each call only. shm_nattch and shm_lpid change under the segment lock.
 *
 * Locking: the attach-table lock (a critical section) serialises attach,
 * detach and library end within the process and is taken before the
 * segment lock; the segment-table lock is not taken here. shmat opens and
 * maps the header before taking either. Shared updates run inside the
 * in-flight count. Library end takes the table off first and frees it only
 * when no call is inside (kiv_ipc_use).
 */
#include "diag/diag.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "lock/lock.h"
#include "ipc/ipc.h"
#include "shm/internal.h"
#include "shm/shm.h"
#include "kivwinntlib.h"

kiv_liverec kiv_shm_live;

int kiv_emu_shminit(kiv_garea_hdr *area, FILETIME *stamp)
{
    if (kiv_shm_attab())
        return -1;
    auto *table = reinterpret_cast<kiv_shmtbl *>(reinterpret_cast<uint8_t *>(area) + area->off_shm);
    uint32_t n = table->shmseg;
    size_t size = offsetof(kiv_shmattab, entry) + sizeof(kiv_shmattach) * (n ? n : 1);
    auto *a = static_cast<kiv_shmattab *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    if (!a) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)kiv_base_sec->pid, "HeapAlloc", (int)e, 82);
        return -1;
    }
    InitializeCriticalSection(&a->lock);
    a->flags |= KIV_SHT_LOCK;
    a->stamp = stamp;
    a->area = area;
    a->table = table;
    a->keys = &table->keys;
    a->count = n;
    kiv_ipc_publish(&kiv_shm_live, a);
    return 0;
}

/* Under the attach-table lock: unmaps an attachment and empties its entry. */
static void kiv_shm_drop(kiv_shmattach *at)
{
    kiv_sys.UnmapViewOfFile(at->view);
    kiv_sys.CloseHandle(at->data);
    at->flags = 0;
    at->id = 0;
    at->view = nullptr;
    at->data = nullptr;
}

extern "C" void *kiv_emu_shmat(int *err, int shmid, const void *shmaddr, int shmflg)
{
    int e = KIV_EINVAL, details;
    void *view = nullptr;
    kiv_shmview v = {nullptr, nullptr};
    kiv_shmattach *at = nullptr;
    HANDLE data;
    char name[KIV_OBJNAME_MAX];

    kiv_emu_trace("shmat       request  err-adr:%p id:%02d adr:%p flag:%08x\n", (void *)err, shmid, shmaddr, shmflg);
    kiv_shmattab *a = kiv_shm_use();
    if (kiv_emu_libsvrcheck() != 0 || !a) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        details = 593;
        goto done;
    }
    details = kiv_shm_openhdr(shmid, &v, 602, 611);
    if (details)
        goto unmap;
    EnterCriticalSection(&a->lock);
    if (kiv_shm_lock(v.hdr) != 0) {
        details = 623;
        goto leave;
    }
    if (v.hdr->flags & KIV_SHMSEG_REMOVED) {
        details = 633;
        goto unlock;
    }
    if (!(v.hdr->flags & KIV_SHMSEG_READY)) {
        details = 643;
        goto unlock;
    }
    /* Full mode: read permission, and write unless the view is read-only. */
    if (kiv_frame_full() &&
        kiv_ipc_access(&v.hdr->ds.shm_perm, (shmflg & KIV_SHM_RDONLY) ? KIV_IPC_WANTREAD
                                                                      : KIV_IPC_WANTREAD | KIV_IPC_WANTWRITE) != 0) {
        e = KIV_EACCES;
        details = 652;
        goto unlock;
    }
    for (uint32_t i = 0; i < a->count && !at; i++)
        if (!(a->entry[i].flags & KIV_SHA_INUSE))
            at = &a->entry[i];
    if (!at) {
        kiv_emu_erroutput(KIV_MSG_LIMIT, "shmseg");
        e = KIV_EMFILE;
        details = 662;
        goto unlock;
    }
    kiv_emu_objname(KIV_OBJ_SHM, KIV_SUB_DATA, (uint32_t)shmid, 0, 0, 0, name);
    /* A read-only view needs only the read right, which is all the access
     * list gives an account that the mode lets read alone. */
    data = kiv_sys.OpenFileMappingA(
        kiv_frame_full() && (shmflg & KIV_SHM_RDONLY) ? (DWORD)FILE_MAP_READ : (DWORD)KIV_OPEN_MAPPING, FALSE, name);
    if (!data) {
        details = 675;
        goto unlock;
    }
    /* Full mode: SHM_RDONLY maps a view that faults on a write, SHM_RND
     * rounds the address down to SHMLBA (an address a view can start at). */
    if (kiv_frame_full() && (shmflg & KIV_SHM_RND) && shmaddr)
        shmaddr = reinterpret_cast<const void *>((uintptr_t)shmaddr & ~(uintptr_t)(KIV_SHMLBA - 1));
    view = kiv_sys.MapViewOfFileEx(data, kiv_frame_full() && (shmflg & KIV_SHM_RDONLY) ? FILE_MAP_READ : FILE_MAP_WRITE,
                                   0, 0, 0, const_cast<void *>(shmaddr));
    if (!view) {
        kiv_sys.CloseHandle(data);
        details = 692;
        goto unlock;
    }
    at->flags = KIV_SHA_INUSE;
    at->id = shmid;
    at->view = view;
    at->data = data;
    kiv_ipc_enter(&v.hdr->lock, nullptr);
    v.hdr->ds.shm_lpid = (int32_t)kiv_base_sec->pid;
    v.hdr->ds.shm_nattch++;
    v.hdr->ds.shm_atime = kiv_ipc_now();
    kiv_emu_libcallleave();
    e = 0;
    details = 717;
unlock:
    kiv_shm_unlock(v.hdr);
leave:
    LeaveCriticalSection(&a->lock);
unmap:
    kiv_shm_closehdr(&v);
done:
    if (e) {
        if (err)
            *err = e;
        kiv_emu_trace("shmat       reply    rc:%02d errno:%02d details:%05d\n", -1, e, details);
        view = KIV_SHM_FAILED;
    } else {
        kiv_emu_trace("shmat       reply   adr:%p details:%05d\n", view, details);
    }
    kiv_shm_unuse();
    return view;
}

extern "C" int kiv_emu_shmdt(int *err, const void *shmaddr)
{
    int rc = -1, e = KIV_EINVAL, details;
    kiv_shmview v = {nullptr, nullptr};
    kiv_shmattach *at = nullptr;

    kiv_emu_trace("shmdt       request  err-adr:%p adr:%p\n", (void *)err, shmaddr);
    kiv_shmattab *a = kiv_shm_use();
    if (kiv_emu_libsvrcheck() != 0 || !a) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        details = 750;
        goto done;
    }
    EnterCriticalSection(&a->lock);
    for (uint32_t i = 0; i < a->count && !at; i++)
        if ((a->entry[i].flags & KIV_SHA_INUSE) && a->entry[i].view == shmaddr)
            at = &a->entry[i];
    if (!at) {
        details = 766;
        goto leave;
    }
    details = kiv_shm_openhdr(at->id, &v, 776, 784);
    if (details)
        goto unmap;
    if (kiv_shm_lock(v.hdr) != 0) {
        details = 794;
        goto unmap;
    }
    kiv_shm_drop(at);
    kiv_ipc_enter(&v.hdr->lock, nullptr);
    v.hdr->ds.shm_lpid = (int32_t)kiv_base_sec->pid;
    v.hdr->ds.shm_nattch--;
    if (kiv_frame_full())
        v.hdr->ds.shm_dtime = kiv_ipc_now();
    kiv_emu_libcallleave();
    kiv_shm_unlock(v.hdr);
    e = 0;
    rc = 0;
    details = 815;
unmap:
    kiv_shm_closehdr(&v);
leave:
    LeaveCriticalSection(&a->lock);
done:
    if (e && err)
        *err = e;
    kiv_emu_trace("shmdt       reply    rc:%02d errno:%02d details:%05d\n", rc, e, details);
    kiv_shm_unuse();
    return rc;
}

void kiv_emu_shmterm(void)
{
    kiv_shmattab *a = static_cast<kiv_shmattab *>(kiv_ipc_unhook(&kiv_shm_live));
    if (!a)
        return;
    EnterCriticalSection(&a->lock);
    for (uint32_t i = 0; i < a->count; i++) {
        kiv_shmattach *at = &a->entry[i];
        if (!(at->flags & KIV_SHA_INUSE))
            continue;
        int id = at->id;
        kiv_shm_drop(at);
        kiv_shmview v = {nullptr, nullptr};
        if (kiv_shm_openhdr(id, &v, -1, -1) == 0 && !(v.hdr->flags & KIV_SHMSEG_REMOVED) &&
            kiv_shm_lock(v.hdr) == 0) {
            /* A process that is being ended begins no shared update. */
            if (kiv_emu_libcallenter() == 0) {
                v.hdr->ds.shm_nattch--;
                kiv_emu_libcallleave();
            }
            kiv_shm_unlock(v.hdr);
        }
        kiv_shm_closehdr(&v);
    }
    LeaveCriticalSection(&a->lock);
    if (kiv_ipc_busy(&kiv_shm_live))
        return; /* a call still runs on it: left allocated */
    if (a->flags & KIV_SHT_LOCK)
        DeleteCriticalSection(&a->lock);
    a->flags &= ~KIV_SHT_LOCK;
    kiv_sys.HeapFree(GetProcessHeap(), 0, a);
}
