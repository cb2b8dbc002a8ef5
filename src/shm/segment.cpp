/*
 * shmget and shmctl: shared-memory segments by key, their status and their
 * removal.
 *
 * What callers see: kiv_emu_shmget(err, key, size, shmflg) returns the id of
 * the segment that carries key, making a new one of size bytes when the
 * flags ask for one (key 0 always makes one); the size of an existing
 * segment is not compared. kiv_emu_shmctl(err, shmid, cmd, buf) copies the
 * 80-byte shmid_ds (IPC_STAT) or removes the segment (IPC_RMID) at once,
 * whatever shm_nattch says: attached processes keep their memory, new
 * attaches fail. In full mode IPC_INFO and SHM_INFO give the limits and
 * the usage. Every other command is refused with EINVAL. Neither call
 * touches *err on success.
 *
 * How it works: a segment is a 104-byte header mapping and a data mapping,
 * made by the creating shmget and registered with the server, which keeps
 * both until IPC_RMID's release request; the creator closes its own handles
 * right after. Every call opens and maps the header by name for its own
 * moment and closes it again.
 *
 * Locking: the table lock (shared mutex at the segment table's head)
 * serialises shmget and shmctl across all processes and is held across the
 * server's reply; the segment lock in the header comes after it. Shared
 * updates run inside the in-flight count.
 */
#include <cstring>

#include "diag/diag.h"
#include "frame/channel.h"
#include "base/check.h"
#include "base/consts.h"
#include "base/faultpoints.h"
#include "frame/frame.h"
#include "frame/keytable.h"
#include "base/syscall.h"
#include "lock/lock.h"
#include "ipc/ipc.h"
#include "shm/internal.h"
#include "shm/shm.h"
#include "kivwinntlib.h"

int kiv_shm_openhdr(int id, kiv_shmview *v, int not_opened, int not_mapped)
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_SHM, KIV_SUB_HEADER, (uint32_t)id, 0, 0, 0, name);
    v->hdr = nullptr;
    v->mapping = kiv_sys.OpenFileMappingA(KIV_OPEN_MAPPING, FALSE, name);
    if (!v->mapping)
        return not_opened;
    v->hdr = static_cast<kiv_shmhdr *>(kiv_sys.MapViewOfFile(v->mapping, KIV_OPEN_MAPPING, 0, 0, 0));
    return v->hdr ? 0 : not_mapped;
}

void kiv_shm_closehdr(kiv_shmview *v)
{
    if (v->hdr)
        kiv_sys.UnmapViewOfFile(v->hdr);
    if (v->mapping)
        kiv_sys.CloseHandle(v->mapping);
    v->hdr = nullptr;
    v->mapping = nullptr;
}

void kiv_shm_forget(kiv_mutex_t *record)
{
    int slot;
    if (kiv_emu_mtxopen(record, &slot) != 0)
        return;
    kiv_emu_mtxrelease(slot);
    kiv_emu_mtxclose(slot);
}

void kiv_shm_unlock(kiv_shmhdr *hdr)
{
    kiv_emu_mtxunlock(&hdr->lock);
    kiv_shm_forget(&hdr->lock);
}

/* Location of the segment repair's report. */
enum { KIV_LOC_SEGREMOVED = 81 };

/* A holder that ended between two words of the header leaves at most a
 * count one off; a header that breaks its rules is not trusted. */
int kiv_shm_lock(kiv_shmhdr *hdr)
{
    int abandoned = 0;
    if (kiv_lock_mtxlockab(&hdr->lock, &abandoned) != 0)
        return -1;
    if (!abandoned || (hdr->flags & KIV_SHMSEG_REMOVED))
        return 0;
    kiv_chk chk = {nullptr, nullptr, 0};
    kiv_shm_segcheck(0, *hdr, &chk);
    if (chk.faults == 0)
        return 0;
    kiv_ipc_enter(&hdr->lock, nullptr);
    hdr->flags |= KIV_SHMSEG_REMOVED;
    kiv_emu_libcallleave();
    kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)GetCurrentProcessId(), (int)GetCurrentThreadId(), "kiv_shm_lock",
                      KIV_LOC_SEGREMOVED, hdr->ds.shm_nattch, "segment removed after an abandoned lock");
    return 0;
}

/* Creates one of a new segment's mappings. An object of that name that
 * exists already belongs to a segment some process still holds: using it
 * would hand the new segment another one's memory, so it counts as a
 * failure, reported like the others. */
static HANDLE kiv_shm_create(unsigned sub, int id, uint32_t size, const kiv_secdesc *d, int location)
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_SHM, sub, (uint32_t)id, 0, 0, 0, name);
    SECURITY_ATTRIBUTES *sa = d ? const_cast<SECURITY_ATTRIBUTES *>(&d->sa) : kiv_base_sec->attrs;
    SetLastError(0);
    HANDLE h = kiv_sys.CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, size, name);
    DWORD e = GetLastError();
    if (h && e == ERROR_ALREADY_EXISTS) {
        kiv_sys.CloseHandle(h);
        h = nullptr;
    }
    if (!h)
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_base_sec->pid, "CreateFileMapping", (int)e, location);
    return h;
}

/* Whether an object of one of the segment names of id exists: a segment of
 * that id that a client of an earlier server still holds (its data mapping
 * stays while it is attached). Only the holder of the table mutex makes new
 * segments, so nothing appears between this look and the creation. */
static bool kiv_shm_held(int id)
{
    static const unsigned subs[] = {KIV_SUB_HEADER, KIV_SUB_DATA};
    for (unsigned sub : subs) {
        char name[KIV_OBJNAME_MAX];
        kiv_emu_objname(KIV_OBJ_SHM, sub, (uint32_t)id, 0, 0, 0, name);
        HANDLE h = kiv_sys.OpenFileMappingA(FILE_MAP_READ, FALSE, name);
        if (h) {
            kiv_sys.CloseHandle(h);
            return true;
        }
    }
    return false;
}

/* ---- shmget's steps (ipc.h: kiv_ipc_get) ---------------------------------- */

/* What one shmget makes; released by kiv_shmget_unmake. */
struct kiv_shmget {
    kiv_shmattab *a;
    int key, size, flag;
    kiv_shmview v; /* the new header, mapped */
    HANDLE data;   /* the data mapping */
};

static const kiv_ipc_getcodes kiv_shmget_codes = {
    225, /* notable */
    234, /* found */
    243, /* absent */
    249, /* exists */
    256, /* full */
    263, /* badtable */
    343, /* unsent */
    355, /* noreply */
    355, /* refused */
    370, /* made */
};

/* A negative size would reach the system as a length of some four thousand
 * million bytes (which it may grant) and leave a record with a negative
 * size; an existing key still answers whatever the size says. Zero goes on
 * to the system, which refuses it. */
static int kiv_shmget_check(void *ctx) { return static_cast<kiv_shmget *>(ctx)->size < 0 ? 268 : 0; }

/* After the last skip the creation fails and reports the name that
 * exists. */
static int kiv_shmget_make(void *ctx, int id, bool last)
{
    auto *g = static_cast<kiv_shmget *>(ctx);
    if (!last && kiv_shm_held(id))
        return KIV_IPC_HELD;
    kiv_ipc_seclists l;
    bool full = kiv_frame_full();
    if (full && kiv_ipc_secnew(KIV_OBJ_SHM, g->flag, &l) != 0)
        return 275;
    g->v.mapping = kiv_shm_create(KIV_SUB_HEADER, id, sizeof(kiv_shmhdr), full ? &l.head : nullptr, 271);
    if (!g->v.mapping)
        return 275;
    g->v.hdr = static_cast<kiv_shmhdr *>(kiv_sys.MapViewOfFile(g->v.mapping, FILE_MAP_WRITE, 0, 0, 0));
    if (!g->v.hdr) {
        DWORD le = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_base_sec->pid, "MapViewOfFile", (int)le, 282);
        return 287;
    }
    kiv_emu_fill(g->v.hdr, 0, sizeof(kiv_shmhdr));
    if (kiv_emu_mtxinit(&g->v.hdr->lock) != 0)
        return 299;
    /* Before the server's register, which checks it against the requester. */
    if (kiv_frame_full())
        kiv_ipc_permnew(&g->v.hdr->ds.shm_perm, g->key, g->flag);
    /* The size goes to the system as it is: what it refuses fails here. */
    g->data = kiv_shm_create(KIV_SUB_DATA, id, (uint32_t)g->size, full ? &l.body : nullptr, 307);
    if (!g->data)
        return 313;
    return 0;
}

static int kiv_shmget_reg(void *ctx, int id)
{
    return kiv_ipc_askpair(static_cast<kiv_shmget *>(ctx)->a->area, KIV_REQ_REGISTER, KIV_OBJ_SHM, id);
}

static void kiv_shmget_publish(void *ctx, int)
{
    auto *g = static_cast<kiv_shmget *>(ctx);
    kiv_ipc_enter(nullptr, &g->a->table->lock);
    g->v.hdr->ds.shm_key = g->key;
    g->v.hdr->ds.shm_segsz = g->size;
    g->v.hdr->ds.shm_cpid = (int32_t)kiv_base_sec->pid;
    if (kiv_frame_full())
        g->v.hdr->ds.shm_ctime = kiv_ipc_now();
    g->v.hdr->flags |= KIV_SHMSEG_READY;
    kiv_emu_libcallleave();
}

/* The server holds the objects of a published segment: this process's
 * handles go either way, and the mutex-table entry that the lock's
 * initialisation made goes with the view. */
static void kiv_shmget_unmake(void *ctx, bool)
{
    auto *g = static_cast<kiv_shmget *>(ctx);
    if (g->v.hdr && g->v.hdr->lock.creator_pid)
        kiv_shm_forget(&g->v.hdr->lock);
    kiv_shm_closehdr(&g->v);
    if (g->data)
        kiv_sys.CloseHandle(g->data);
    g->data = nullptr;
}

/* Full mode: an existing segment smaller than size does not fit (EINVAL),
 * nor one that refuses the access the flag's mode bits ask for (EACCES);
 * the default mode answers every existing segment. */
static int kiv_shmget_found(void *ctx, int id, int *e)
{
    auto *g = static_cast<kiv_shmget *>(ctx);
    kiv_shmview v = {nullptr, nullptr};
    int r = 0;
    if (!kiv_frame_full())
        return 0;
    if (kiv_shm_openhdr(id, &v, 1, 1) == 0) {
        if (g->size > v.hdr->ds.shm_segsz) {
            *e = KIV_EINVAL;
            r = 233;
        } else if ((*e = kiv_ipc_access(&v.hdr->ds.shm_perm, kiv_ipc_getwant(g->flag))) != 0) {
            r = 236;
        }
    }
    kiv_shm_closehdr(&v);
    return r;
}

static const kiv_ipc_family kiv_shmget_family = {
    .objtype = KIV_OBJ_SHM,
    .keyed = KIV_FP_SHMGET_KEYED,
    .limit = "shmmni",
    .codes = &kiv_shmget_codes,
    .found = kiv_shmget_found,
    .check = kiv_shmget_check,
    .make = kiv_shmget_make,
    .reg = kiv_shmget_reg,
    .publish = kiv_shmget_publish,
    .unmake = kiv_shmget_unmake,
};

extern "C" int kiv_emu_shmget(int *err, int key, int size, int shmflg)
{
    int rc = -1, e = KIV_EINVAL, details;

    kiv_emu_trace("shmget      request  err-adr:%p keyid:%02d size:%02d flag:%08x\n", (void *)err, key, size,
                  shmflg);
    kiv_shmattab *a = kiv_shm_use();
    if (kiv_emu_libsvrcheck() != 0 || !a) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        details = 218;
    } else {
        kiv_shmget g = {a, key, size, shmflg, {nullptr, nullptr}, nullptr};
        rc = kiv_ipc_get(kiv_shmget_family, &g, {&a->table->lock, a->keys}, key, shmflg, &e, &details);
    }
    if (e && err)
        *err = e;
    kiv_emu_trace("shmget      reply    rc:%02d errno:%02d details:%05d\n", rc, e, details);
    kiv_shm_unuse();
    return rc;
}

/* The figures of IPC_INFO (a kiv_shminfo at buf) and SHM_INFO (a
 * kiv_shm_info) (shm.h): the limits from the segment table, and with
 * SHM_INFO the segments in use, their pages and their bytes, each segment
 * read by IPC_STAT. The highest slot in use. The caller holds no lock and
 * has a from kiv_shm_use. */
struct kiv_shm_usage {
    uint64_t pages, bytes;
};
static void kiv_shm_infoadd(int id, void *ctx)
{
    kiv_shmid_ds ds;
    int e = 0;
    auto *u = static_cast<kiv_shm_usage *>(ctx);
    if (kiv_emu_shmctl(&e, id, KIV_IPC_STAT, &ds) == 0 && ds.shm_segsz > 0) {
        u->pages += ((uint64_t)ds.shm_segsz + KIV_PAGESIZE - 1) / KIV_PAGESIZE;
        u->bytes += (uint64_t)ds.shm_segsz;
    }
}
static int kiv_shm_infofill(kiv_shmattab *a, int cmd, void *buf, uint64_t *bytes)
{
    uint32_t highest = 0;
    if (cmd == KIV_SHM_INFO) {
        kiv_shm_info i = {};
        kiv_shm_usage u = {0, 0};
        i.used_ids = kiv_ipc_infoint(kiv_ipc_keyusage(a->keys, &highest, kiv_shm_infoadd, &u));
        i.shm_tot = i.shm_rss = u.pages;
        if (bytes)
            *bytes = u.bytes;
        std::memcpy(buf, &i, sizeof i);
    } else {
        /* A segment's size is an int. */
        const uint64_t max = 0x7fffffffu;
        kiv_shminfo m = {};
        m.shmmax = max;
        m.shmmin = 1;
        m.shmmni = a->keys->count;
        m.shmseg = a->table->shmseg;
        m.shmall = m.shmmni * ((max + KIV_PAGESIZE - 1) / KIV_PAGESIZE);
        kiv_ipc_keyusage(a->keys, &highest, nullptr, nullptr);
        std::memcpy(buf, &m, sizeof m);
    }
    return (int)highest;
}

int kiv_shm_infoget(int cmd, void *buf, uint64_t *bytes)
{
    kiv_shmattab *a = kiv_shm_use();
    int rc = a ? kiv_shm_infofill(a, cmd, buf, bytes) : -1;
    kiv_shm_unuse();
    return rc;
}

extern "C" int kiv_emu_shmctl(int *err, int shmid, int cmd, kiv_shmid_ds *buf)
{
    int rc = -1, e = KIV_EINVAL, details, req;
    kiv_shmview v = {nullptr, nullptr};
    kiv_shmtbl *table = nullptr;

    kiv_emu_trace("shmctl      request  err-adr:%p id:%02d cmd:%02d buf:%p\n", (void *)err, shmid, cmd, (void *)buf);
    kiv_shmattab *a = kiv_shm_use();
    if (kiv_emu_libsvrcheck() != 0 || !a) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        details = 407;
        goto done;
    }
    table = a->table;
    if ((cmd == KIV_IPC_INFO || cmd == KIV_SHM_INFO) && kiv_frame_full()) {
        details = 418;
        if (!buf) {
            e = KIV_EFAULT;
            goto done;
        }
        rc = kiv_shm_infofill(a, cmd, buf, nullptr);
        e = 0;
        goto done;
    }
    if (int locked = kiv_frame_keylock(&table->lock, a->keys, KIV_OBJ_SHM); locked != 0) {
        /* A table held past the bound is busy, not a bad id: as msgctl and semctl. */
        e = locked == KIV_LOCK_TIMEDOUT ? KIV_EAGAIN : KIV_EINVAL;
        details = 414;
        goto done;
    }
    details = kiv_shm_openhdr(shmid, &v, 424, 434);
    if (details)
        goto unmap;
    if (kiv_shm_lock(v.hdr) != 0) {
        details = 444;
        goto unmap;
    }
    kiv_base_fault(KIV_FP_SHMCTL_LOCKED);
    if (v.hdr->flags & KIV_SHMSEG_REMOVED) {
        details = 454;
        goto unlock;
    }
    if (!(v.hdr->flags & KIV_SHMSEG_READY)) {
        details = 464;
        goto unlock;
    }
    if (kiv_frame_full() && (cmd == KIV_IPC_STAT || cmd == KIV_IPC_SET || cmd == KIV_IPC_RMID)) {
        e = cmd == KIV_IPC_STAT ? kiv_ipc_access(&v.hdr->ds.shm_perm, KIV_IPC_WANTREAD)
                                : kiv_ipc_owner(&v.hdr->ds.shm_perm);
        if (e) {
            details = cmd == KIV_IPC_STAT ? 468 : 471;
            goto unlock;
        }
        e = KIV_EINVAL;
    }
    switch (cmd) {
    case KIV_IPC_STAT:
        if (!buf) {
            e = KIV_EFAULT;
            details = 476;
            goto unlock;
        }
        std::memcpy(buf, &v.hdr->ds, sizeof(kiv_shmid_ds));
        break;
    case KIV_IPC_RMID:
        kiv_ipc_enter(&v.hdr->lock, &table->lock);
        v.hdr->flags |= KIV_SHMSEG_REMOVED;
        kiv_emu_libcallleave();
        req = kiv_ipc_askpair(a->area, KIV_REQ_RELEASE, KIV_OBJ_SHM, shmid);
        if (req != KIV_ASK_DONE) {
            details = req == KIV_ASK_UNSENT || req == KIV_ASK_BUSY ? 511 : 522;
            goto unlock;
        }
        kiv_ipc_enter(&v.hdr->lock, &table->lock);
        req = kiv_emu_keyfree(a->keys, shmid);
        kiv_emu_libcallleave();
        if (req != 0) {
            details = 533;
            goto unlock;
        }
        break;
    case KIV_IPC_SET:
        if (!kiv_frame_full()) {
            details = 548;
            goto unlock;
        }
        if (!buf) {
            e = KIV_EFAULT;
            details = 476;
            goto unlock;
        }
        {
            /* The kernel objects' lists first: a refused rewrite changes
             * nothing. */
            kiv_ipc_perm to = v.hdr->ds.shm_perm;
            kiv_ipc_permset(&to, &buf->shm_perm);
            e = kiv_ipc_secset(KIV_OBJ_SHM, shmid, 0, &v.hdr->ds.shm_perm, &to);
            if (e) {
                details = 551;
                goto unlock;
            }
            e = KIV_EINVAL;
        }
        kiv_ipc_enter(&v.hdr->lock, &table->lock);
        kiv_ipc_permset(&v.hdr->ds.shm_perm, &buf->shm_perm);
        v.hdr->ds.shm_ctime = kiv_ipc_now();
        kiv_emu_libcallleave();
        break;
    default: /* IPC_SET among them in the default mode */
        details = 548;
        goto unlock;
    }
    e = 0;
    rc = 0;
    details = 556;
unlock:
    kiv_shm_unlock(v.hdr);
unmap:
    kiv_shm_closehdr(&v);
    kiv_emu_mtxunlock(&table->lock);
done:
    if (e && err)
        *err = e;
    kiv_emu_trace("shmctl      reply    rc:%02d errno:%02d details:%05d\n", rc, e, details);
    kiv_shm_unuse();
    return rc;
}
