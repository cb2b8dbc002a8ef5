/*
 * Message queues: the process-local context, and how one call reaches a
 * queue.
 *
 * What callers see: nothing directly. The context is made at attach and
 * freed at detach; every msgctl, msgsnd and msgrcv reaches the queue's
 * mappings through the process's queue cache (cache.cpp), or opens and maps
 * them for the length of the call when there is none or it cannot keep
 * them, and locks the queue's mutex for as long as it works on the queue.
 * A call that finds its kept queue removed lets it go and opens the
 * identifier by name once more, so it sees what a call without the cache
 * would see: a queue made anew under the identifier, a removed queue that
 * another process still holds, or none.
 *
 * How it works: a queue's header carries the offsets and counts of its
 * arrays. They were written by the msgget that made the queue, from the same
 * settings of the global area that every process reads, so a header whose
 * layout words disagree with the settings is not used at all; from then on
 * only the settings' counts bound an index.
 *
 * Locking: the context is written only at attach and detach. The opening
 * takes the queue's mutex (kiv_lock_mtxlockab) and kiv_msg_close gives it
 * back before the header view, which holds the mutex record, goes away; the
 * cache lock is never held while the opening waits for the mutex.
 */
#include "msg/internal.h"
#include "msg/msg.h"

#include "diag/diag.h"
#include "base/consts.h"
#include "base/faultpoints.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "lock/lock.h"

kiv_msgctx *kiv_msg_context;

/* Location of this file's report. */
enum { KIV_LOC_CTXALLOC = 83 };

uint32_t kiv_msg_pid(void) { return kiv_base_sec ? kiv_base_sec->pid : GetCurrentProcessId(); }

int kiv_emu_msginit(kiv_garea_hdr *area, FILETIME *)
{
    if (kiv_msg_context)
        return 0;
    kiv_msgctx *c =
        static_cast<kiv_msgctx *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(kiv_msgctx)));
    if (!c) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)kiv_msg_pid(), "HeapAlloc", (int)e, KIV_LOC_CTXALLOC);
        return -1;
    }
    c->area = area;
    /* This process's own copy: a header word rewritten later cannot make a
     * queue's arrays reach past its mapping here. */
    c->t = area->msgtql;
    c->w = area->msgemuwt;
    c->e = area->msg_extents;
    c->s = area->msg_segments;
    c->z = area->msg_segsize;
    /* A queue table that the header places outside the area is not used:
     * msgget and msgctl then fail at their table lock. */
    uint64_t limit = area->area_size ? area->area_size : UINT64_MAX;
    uint64_t off = area->off_msg;
    if (off != 0 && off + sizeof(kiv_msgtbl) <= limit) {
        kiv_msgtbl *t = reinterpret_cast<kiv_msgtbl *>(reinterpret_cast<uint8_t *>(area) + off);
        if (off + sizeof(kiv_msgtbl) + 12ull * t->keys.count <= limit) {
            c->table = t;
            c->keys = &t->keys;
        }
    }
    kiv_msg_context = c;
    kiv_frame_threxitset(KIV_THREXIT_QUEUE, kiv_emu_msgthrexit);
    c->flags |= KIV_MC_CLEANUP;
    kiv_msg_cacheinit(c->keys ? c->keys->count : 0);
    return 0;
}

void kiv_emu_msgterm(void)
{
    kiv_msgctx *c = kiv_msg_context;
    if (!c)
        return;
    if (c->flags & KIV_MC_CLEANUP) {
        kiv_frame_threxitset(KIV_THREXIT_QUEUE, nullptr);
        c->flags &= ~KIV_MC_CLEANUP;
    }
    kiv_msg_cacheterm();
    kiv_msg_context = nullptr;
    kiv_sys.HeapFree(GetProcessHeap(), 0, c);
}

bool kiv_msg_viewof(kiv_msgq *q, uint8_t *data, kiv_msgview *v)
{
    kiv_msgctx *c = kiv_msg_context;
    if (!c || !q)
        return false;
    v->q = q;
    v->data = data;
    v->t = c->t;
    v->w = c->w;
    v->e = c->e;
    v->s = c->s;
    v->z = c->z;
    if (v->z == 0 || q->msg_off != KIV_MSGQ_MSGOFF || q->wait_off != kiv_msgq_waitoff(v->t) ||
        q->ext_off != kiv_msgq_extoff(v->t, v->w))
        return false;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(q);
    auto count = [&](uint32_t off) { return kiv_counted_count(b + off); };
    return count(q->msg_off) == v->t && count(q->wait_off) == v->w && count(q->ext_off) == v->e;
}

bool kiv_msg_relayout(kiv_msgq *q, kiv_msgview *v)
{
    kiv_msgctx *c = kiv_msg_context;
    if (!c || !q || c->z == 0)
        return false;
    /* Only within a mapping as large as these settings make a queue's. */
    if (!kiv_base_viewholds(q, kiv_msgq_size(c->t, c->w, c->e)))
        return false;
    q->msg_off = KIV_MSGQ_MSGOFF;
    q->wait_off = kiv_msgq_waitoff(c->t);
    q->ext_off = kiv_msgq_extoff(c->t, c->w);
    uint8_t *b = reinterpret_cast<uint8_t *>(q);
    kiv_counted_setcount(b + q->msg_off, c->t);
    kiv_counted_setcount(b + q->wait_off, c->w);
    kiv_counted_setcount(b + q->ext_off, c->e);
    return kiv_msg_viewof(q, v->data, v);
}

static void kiv_msg_name(uint16_t subtype, int id, char *name)
{
    kiv_emu_objname(KIV_OBJ_MSG, subtype, (uint32_t)id, 0, 0, 0, name);
}

/* Opens one of the queue's mappings and maps it whole, setting the call's
 * flag bit after each step: 0, 1 when it cannot be opened, 2 when it cannot
 * be mapped. */
static int kiv_msg_mapone(kiv_msgcall *c, uint16_t subtype, int id, HANDLE *h, void **view, uint32_t mapbit,
                          uint32_t viewbit)
{
    char name[KIV_OBJNAME_MAX];
    kiv_msg_name(subtype, id, name);
    *h = kiv_sys.OpenFileMappingA(KIV_OPEN_MAPPING, FALSE, name);
    if (!*h)
        return 1;
    c->flags |= mapbit;
    *view = kiv_sys.MapViewOfFile(*h, FILE_MAP_WRITE, 0, 0, 0);
    if (!*view)
        return 2;
    c->flags |= viewbit;
    return 0;
}

/* One opening; *stale is set when the queue came from the cache and turned
 * out removed or unusable, so that the caller may look the name up anew. */
static int kiv_msg_open1(int id, bool with_data, const kiv_msgopen_codes &codes, kiv_msgcall *c, bool cached,
                         bool *stale, bool trying)
{
    void *view = nullptr;
    int details = 0, r, abandoned = 0;
    bool kept, damaged = false;
    *c = {};
    *stale = false;

    if (cached) {
        c->cache = kiv_msg_cacheuse();
        c->flags |= KIV_MCALL_USE;
        c->ent = c->cache ? kiv_msg_cachefind(c->cache, id) : nullptr;
    }
    kept = c->ent != nullptr;
    if (kept) {
        c->flags |= KIV_MCALL_ENT;
        c->q = c->ent->q;
    } else {
        r = kiv_msg_mapone(c, KIV_SUB_HEADER, id, &c->hmap, &view, KIV_MCALL_HMAP, KIV_MCALL_HVIEW);
        c->q = static_cast<kiv_msgq *>(view);
        if (r) {
            details = r == 1 ? codes.nomap : codes.noview;
            goto fail;
        }
        /* Kept for the next calls; the checks below still apply to this one. */
        if (c->cache && (c->ent = kiv_msg_cacheadopt(c->cache, id, c->hmap, c->q)) != nullptr) {
            c->flags = (c->flags & ~(KIV_MCALL_HMAP | KIV_MCALL_HVIEW)) | KIV_MCALL_ENT;
            c->hmap = nullptr;
        }
    }
    r = trying ? kiv_lock_mtxtryab(&c->q->lock, &abandoned) : kiv_lock_mtxlockab(&c->q->lock, &abandoned);
    if (r != 0) {
        c->lockbusy = r == KIV_LOCK_HTIMEDOUT;
        details = codes.nolock;
        goto fail;
    }
    c->flags |= KIV_MCALL_LOCKED;
    if (c->ent)
        c->ent->flags |= KIV_MCE_MTXENT;
    else
        c->flags |= KIV_MCALL_MTXENT;
    if (c->q->flags & KIV_MSGQ_REMOVED) {
        details = codes.removed;
        goto dead;
    }
    if (!(c->q->flags & KIV_MSGQ_READY)) {
        details = codes.notready;
        goto dead;
    }
    /* A ready queue was laid out by this server's settings, so layout words
     * that differ were rewritten by another process: put back from this
     * process's own copy, and the lists checked before anything follows
     * them. A mapping too small for those settings is given up. */
    if (!kiv_msg_viewof(c->q, nullptr, &c->v)) {
        if (!kiv_msg_relayout(c->q, &c->v)) {
            details = codes.notready;
            goto dead;
        }
        damaged = true;
        kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)kiv_msg_pid(), (int)GetCurrentThreadId(), "kiv_msg_open", id,
                          (int)c->v.t, "queue layout words rewritten by another process: put back");
    }
    /* The previous holder ended inside the mutex: the lists may be half
     * changed, and are made whole (or the queue given up) before use. */
    if ((abandoned || damaged) && !kiv_msg_repair(c->v, abandoned != 0)) {
        details = codes.removed;
        goto dead;
    }
    if (!with_data)
        return 0;
    view = nullptr;
    if (c->ent) {
        r = kiv_msg_cachedata(c->ent, id);
        view = c->ent->data;
    } else {
        r = kiv_msg_mapone(c, KIV_SUB_DATA, id, &c->dmap, &view, KIV_MCALL_DMAP, KIV_MCALL_DVIEW);
    }
    c->data = static_cast<uint8_t *>(view);
    if (r) {
        details = r == 1 ? codes.nodata : codes.nodataview;
        goto fail;
    }
    c->v.data = c->data;
    return 0;

dead:
    c->flags |= KIV_MCALL_DEAD;
    *stale = kept;
fail:
    kiv_msg_close(c);
    return details;
}

int kiv_msg_open(int id, bool with_data, const kiv_msgopen_codes &codes, kiv_msgcall *c, bool cached, bool trying)
{
    bool stale;
    int details = kiv_msg_open1(id, with_data, codes, c, cached, &stale, trying);
    /* The kept queue is let go by now (unless other calls here still use
     * it): the name tells what the identifier means today. */
    if (stale)
        details = kiv_msg_open1(id, with_data, codes, c, cached, &stale, trying);
    return details;
}

void kiv_msg_close(kiv_msgcall *c)
{
    if (c->flags & KIV_MCALL_WAKE) {
        kiv_msg_wakeput(c->cache, c->wake);
        c->wake = nullptr;
        c->flags &= ~KIV_MCALL_WAKE;
    }
    /* Removed by this call or while it waited: the kept mappings go with
     * the last call that uses them. */
    if ((c->flags & KIV_MCALL_ENT) && (c->q->flags & KIV_MSGQ_REMOVED))
        c->flags |= KIV_MCALL_DEAD;
    if (c->flags & KIV_MCALL_LOCKED) {
        kiv_emu_mtxunlock(&c->q->lock);
        c->flags &= ~KIV_MCALL_LOCKED;
    }
    if (c->flags & KIV_MCALL_DVIEW) {
        kiv_sys.UnmapViewOfFile(c->data);
        c->data = nullptr;
        c->flags &= ~KIV_MCALL_DVIEW;
    }
    if (c->flags & KIV_MCALL_DMAP) {
        kiv_sys.CloseHandle(c->dmap);
        c->dmap = nullptr;
        c->flags &= ~KIV_MCALL_DMAP;
    }
    if (c->flags & KIV_MCALL_MTXENT) {
        /* The mutex table knows a record by its address, and the next call
         * maps this header somewhere else, above all while other threads of
         * the process have it mapped too: without letting go of the entry
         * here, every call would leave one behind until the table is full. */
        kiv_lock_mtxforget(&c->q->lock);
        c->flags &= ~KIV_MCALL_MTXENT;
    }
    if (c->flags & KIV_MCALL_HVIEW) {
        kiv_sys.UnmapViewOfFile(c->q);
        c->q = nullptr;
        c->flags &= ~KIV_MCALL_HVIEW;
    }
    if (c->flags & KIV_MCALL_HMAP) {
        kiv_sys.CloseHandle(c->hmap);
        c->hmap = nullptr;
        c->flags &= ~KIV_MCALL_HMAP;
    }
    if (c->flags & KIV_MCALL_ENT) {
        kiv_msg_cachedone(c->cache, c->ent, (c->flags & KIV_MCALL_DEAD) != 0);
        c->ent = nullptr;
        c->q = nullptr;
        c->data = nullptr;
        c->flags &= ~(KIV_MCALL_ENT | KIV_MCALL_DEAD);
    }
    if (c->flags & KIV_MCALL_USE) {
        kiv_msg_cacheunuse();
        c->cache = nullptr;
        c->flags &= ~KIV_MCALL_USE;
    }
}
