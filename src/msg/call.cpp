/*
 * Message queues: the process-local context, and how one call reaches a
 * queue.
 *
 * What callers see: nothing directly. The context is made at attach and
 * freed at detach; every msgctl, msgsnd and msgrcv opens the queue's
 * mappings by name, maps them for the length of the call, and locks the
 * queue's mutex for as long as it works on the queue.
 *
 * How it works: a queue's header carries the offsets and counts of its
 * arrays. They were written by the msgget that made the queue, from the same
 * settings of the global area that every process reads, so a header whose
 * layout words disagree with the settings is not used at all; from then on
 * only the settings' counts bound an index.
 *
 * Locking: the context is written only at attach and detach. The opening
 * takes the queue's mutex (kiv_emu_mtxlock) and kiv_msg_close gives it back
 * before the header view, which holds the mutex record, goes away.
 */
#include "msg/internal.h"
#include "msg/msg.h"

#include "diag/diag.h"
#include "frame/consts.h"
#include "frame/frame.h"
#include "frame/syscall.h"
#include "lock/lock.h"

kiv_msgctx *kiv_emu_msg;

/* Location of this file's report. */
enum { KIV_LOC_CTXALLOC = 83 };

uint32_t kiv_msg_pid(void) { return kiv_emu_sec ? kiv_emu_sec->pid : GetCurrentProcessId(); }

int kiv_emu_msginit(kiv_garea_hdr *area, FILETIME *)
{
    if (kiv_emu_msg)
        return 0;
    kiv_msgctx *c =
        static_cast<kiv_msgctx *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(kiv_msgctx)));
    if (!c) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)kiv_msg_pid(), "HeapAlloc", (int)e, KIV_LOC_CTXALLOC);
        return -1;
    }
    c->area = area;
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
    kiv_emu_msg = c;
    kiv_emu_threxitset(KIV_THREXIT_QUEUE, kiv_emu_msgthrexit);
    c->flags |= KIV_MC_CLEANUP;
    return 0;
}

void kiv_emu_msgterm(void)
{
    kiv_msgctx *c = kiv_emu_msg;
    if (!c)
        return;
    if (c->flags & KIV_MC_CLEANUP) {
        kiv_emu_threxitset(KIV_THREXIT_QUEUE, nullptr);
        c->flags &= ~KIV_MC_CLEANUP;
    }
    kiv_emu_msg = nullptr;
    kiv_sys.HeapFree(GetProcessHeap(), 0, c);
}

bool kiv_msg_viewof(kiv_msgq *q, uint8_t *data, kiv_msgview *v)
{
    kiv_msgctx *c = kiv_emu_msg;
    if (!c || !q)
        return false;
    const kiv_garea_hdr *a = c->area;
    v->q = q;
    v->data = data;
    v->t = a->msgtql;
    v->w = a->msgemuwt;
    v->e = a->msg_extents;
    v->s = a->msg_segments;
    v->z = a->msg_segsize;
    if (v->z == 0 || q->msg_off != 184 || q->wait_off != kiv_msgq_waitoff(v->t) ||
        q->ext_off != kiv_msgq_extoff(v->t, v->w))
        return false;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(q);
    auto count = [&](uint32_t off) { return *reinterpret_cast<const uint32_t *>(b + off); };
    return count(q->msg_off) == v->t && count(q->wait_off) == v->w && count(q->ext_off) == v->e;
}

uint32_t *kiv_msg_link(const kiv_msgview &v, kiv_msgarr arr, uint32_t i)
{
    switch (arr) {
    case KIV_MA_MSG:
        return reinterpret_cast<uint32_t *>(kiv_msg_ent(v, i));
    case KIV_MA_WAIT:
        return reinterpret_cast<uint32_t *>(kiv_msg_wt(v, i));
    default:
        return reinterpret_cast<uint32_t *>(kiv_msg_ext(v, i));
    }
}

uint32_t kiv_msg_bound(const kiv_msgview &v, kiv_msgarr arr)
{
    return arr == KIV_MA_MSG ? v.t : arr == KIV_MA_WAIT ? v.w : v.e;
}

uint32_t kiv_msg_pop(const kiv_msglist &l)
{
    uint32_t i = *l.first;
    uint32_t *next = kiv_msg_link(l.v, l.arr, i);
    if (!next)
        return 0;
    *l.first = *next;
    *next = 0;
    if (*l.first == 0)
        *l.last = 0;
    return i;
}

void kiv_msg_pushfront(const kiv_msglist &l, uint32_t i)
{
    uint32_t *next = kiv_msg_link(l.v, l.arr, i);
    if (!next)
        return;
    *next = *l.first;
    if (*l.first == 0)
        *l.last = i;
    *l.first = i;
}

void kiv_msg_append(const kiv_msglist &l, uint32_t i)
{
    uint32_t *next = kiv_msg_link(l.v, l.arr, i);
    if (!next)
        return;
    *next = 0;
    uint32_t *tail = kiv_msg_link(l.v, l.arr, *l.last);
    if (*l.first == 0 || !tail)
        *l.first = i;
    else
        *tail = i;
    *l.last = i;
}

bool kiv_msg_unlink(const kiv_msglist &l, uint32_t i)
{
    uint32_t prev = 0;
    uint32_t found = kiv_msg_walk(l.v, l.arr, *l.first, [&](uint32_t k) {
        if (k == i)
            return true;
        prev = k;
        return false;
    });
    if (!found)
        return false;
    uint32_t *next = kiv_msg_link(l.v, l.arr, i);
    uint32_t *pnext = kiv_msg_link(l.v, l.arr, prev);
    if (pnext)
        *pnext = *next;
    else
        *l.first = *next;
    if (*l.last == i)
        *l.last = prev;
    *next = 0;
    return true;
}

void kiv_msg_enter(kiv_mutex_t *queue, kiv_mutex_t *table)
{
    if (kiv_emu_libcallenter() == 0)
        return;
    kiv_emu_mtxunlock(queue);
    if (table)
        kiv_emu_mtxunlock(table);
    kiv_emu_libpark();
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

int kiv_msg_open(int id, bool with_data, const kiv_msgopen_codes &codes, kiv_msgcall *c)
{
    void *view = nullptr;
    int details = 0, r;
    *c = {};

    r = kiv_msg_mapone(c, KIV_SUB_HEADER, id, &c->hmap, &view, KIV_MCALL_HMAP, KIV_MCALL_HVIEW);
    c->q = static_cast<kiv_msgq *>(view);
    if (r) {
        details = r == 1 ? codes.nomap : codes.noview;
        goto fail;
    }
    if (kiv_emu_mtxlock(&c->q->lock) != 0) {
        details = codes.nolock;
        goto fail;
    }
    c->flags |= KIV_MCALL_LOCKED | KIV_MCALL_MTXENT;
    if (c->q->flags & KIV_MSGQ_REMOVED) {
        details = codes.removed;
        goto fail;
    }
    /* A header laid out for other settings is as good as one not ready. */
    if (!(c->q->flags & KIV_MSGQ_READY) || !kiv_msg_viewof(c->q, nullptr, &c->v)) {
        details = codes.notready;
        goto fail;
    }
    if (!with_data)
        return 0;
    view = nullptr;
    r = kiv_msg_mapone(c, KIV_SUB_DATA, id, &c->dmap, &view, KIV_MCALL_DMAP, KIV_MCALL_DVIEW);
    c->data = static_cast<uint8_t *>(view);
    if (r) {
        details = r == 1 ? codes.nodata : codes.nodataview;
        goto fail;
    }
    c->v.data = c->data;
    return 0;

fail:
    kiv_msg_close(c);
    return details;
}

void kiv_msg_close(kiv_msgcall *c)
{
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
        int slot;
        if (kiv_emu_mtxopen(&c->q->lock, &slot) == 0) {
            kiv_emu_mtxrelease(slot);
            kiv_emu_mtxclose(slot);
        }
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
}
