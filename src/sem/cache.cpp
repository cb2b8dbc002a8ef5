/*
 * The semaphore cache: the kernel objects of the sets this process uses.
 *
 * What callers see: a set is opened once per process and stays open between
 * calls, until it is found removed (by kiv_emu_semctl or the periodic sweep)
 * or the library detaches. At detach every undo adjustment that semop
 * recorded with SEM_UNDO is applied to a set that still exists, to its
 * Windows semaphore and to semval alike, so the two stay equal.
 *
 * How it works: a fixed array of slots, as many as the table has set slots,
 * each null or a heap entry with the set storage's mapping and view and one
 * Windows semaphore handle per member. A reference count keeps an entry open
 * while a call uses it (a semop may wait on its handle for a long time);
 * close leaves referenced entries alone and the next sweep or detach tries
 * again.
 *
 * Locking: the cache lock (a critical section) guards the slots, the count
 * in use and the entries' reference counts; it is held only inside the
 * functions here, which never wait for the server or for a set lock, with
 * one exception: kiv_emu_semterm takes set locks while holding it. That is
 * safe because no call takes the cache lock while it holds a set lock:
 * calls give their reference back only after releasing the set lock (which
 * they must anyway, since the lock lies in the entry's view). The table lock
 * comes first, before either.
 *
 * Teardown and running calls: kiv_emu_semterm unhooks the cache from the
 * global record first and frees it only when no exported call is inside
 * (kiv_sem_use) and no entry is referenced; otherwise the cache is left
 * allocated, as the mutex table leaves entries that are still in use, so a
 * call that is still waiting never touches freed memory.
 */
#include "frame/caltable.h"
#include "base/consts.h"
#include "base/faultpoints.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "lock/lock.h"
#include "sem/internal.h"
#include "sem/sem.h"

kiv_liverec kiv_sem_live;

kiv_semcent *kiv_sem_entry(kiv_semcache *c, int slot)
{
    if (!c || slot < 0 || (uint32_t)slot >= c->nslots)
        return nullptr;
    return c->slots[slot];
}

kiv_semrec *kiv_sem_record(kiv_semcent *e, int i)
{
    if (!e || !e->view || i < 0 || (uint32_t)i >= e->nsems || !(e->member[i].flags & KIV_SCM_HANDLE))
        return nullptr;
    return kiv_semrec_at(e->view, e->nsems, (uint32_t)i);
}

static kiv_semcent *kiv_sem_newentry(uint32_t nslots, int location)
{
    size_t size = offsetof(kiv_semcent, member) + sizeof(kiv_semmember) * (nslots ? nslots : 1);
    auto *e = static_cast<kiv_semcent *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    if (!e) {
        DWORD err = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)kiv_base_sec->pid, "HeapAlloc", (int)err, location);
        return nullptr;
    }
    e->nslots = nslots;
    return e;
}

/* Under the cache lock: releases what the entry's flags say was made and
 * empties its slot, whatever its reference count. */
static void kiv_sem_dropentry(kiv_semcache *c, int slot)
{
    kiv_semcent *e = c->slots[slot];
    for (uint32_t i = 0; i < e->nslots; i++) {
        kiv_semmember *m = &e->member[i];
        if (m->flags & KIV_SCM_HANDLE)
            kiv_sys.CloseHandle(m->handle);
        m->flags &= ~KIV_SCM_HANDLE;
    }
    /* The set lock's mutex-table entry knows the lock by this view's
     * address: left to the sweep, a program that makes and removes sets in
     * a loop fills the table first. */
    if (e->flags & KIV_SCE_VIEW)
        kiv_lock_mtxforget(&e->view->lock);
    if (e->flags & KIV_SCE_VIEW)
        kiv_sys.UnmapViewOfFile(e->view);
    e->flags &= ~KIV_SCE_VIEW;
    if (e->flags & KIV_SCE_MAPPING)
        kiv_sys.CloseHandle(e->mapping);
    e->flags &= ~KIV_SCE_MAPPING;
    kiv_sys.HeapFree(GetProcessHeap(), 0, e);
    c->slots[slot] = nullptr;
    c->used--;
}

/* Under the cache lock: the slot of set id, or -1; *empty gets the first
 * empty slot, or -1. */
static int kiv_sem_find(kiv_semcache *c, int id, int *empty)
{
    *empty = -1;
    for (uint32_t i = 0; i < c->nslots; i++) {
        if (c->slots[i] && c->slots[i]->id == id)
            return (int)i;
        if (!c->slots[i] && *empty < 0)
            *empty = (int)i;
    }
    return -1;
}

/* Under the cache lock: puts e into the first empty slot. */
static int kiv_sem_occupy(kiv_semcache *c, int empty, kiv_semcent *e)
{
    c->slots[empty] = e;
    c->used++;
    return empty;
}

int kiv_emu_sem_semaphore_create(int key, int id, int nsems, int *slot, int flag)
{
    /* What the cache keeps is the periodic sweep's to let go of. */
    kiv_emu_calstart();
    kiv_semcache *c = kiv_sem_cache();
    if (!c || nsems <= 0)
        return -1;
    char name[KIV_OBJNAME_MAX];
    int rc = -1, empty = -1, s = -1;
    kiv_semcent *e;
    /* Full mode lays out the waiter table after the members, and gives
     * the kernel objects the lists of the owner and mode. */
    bool full = kiv_frame_full();
    uint32_t size = full ? kiv_semset_fullsize((uint32_t)nsems) : kiv_semset_size((uint32_t)nsems);
    DWORD err;
    kiv_ipc_seclists l;
    if (full && kiv_ipc_secnew(KIV_OBJ_SEM, flag, &l) != 0)
        return -1;

    EnterCriticalSection(&c->lock);
    if (c->used >= c->nslots) {
        kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)kiv_base_sec->pid, (int)GetCurrentThreadId(),
                          "kiv_emu_sem_semaphore_create", 843, (int)c->used, "");
        goto out;
    }
    if (kiv_sem_find(c, id, &empty) >= 0)
        goto out;
    if (empty < 0) {
        kiv_emu_erroutput(KIV_MSG_LIMIT, "semmni");
        goto out;
    }
    e = kiv_sem_newentry((uint32_t)nsems, 874);
    if (!e)
        goto out;
    e->id = id;
    s = kiv_sem_occupy(c, empty, e);

    /* An object of the set's name that exists already belongs to a set
     * that some process still holds: taking it over would hand this set
     * another set's storage and counts. */
    kiv_emu_objname(KIV_OBJ_SEM, KIV_SUB_HEADER, (uint32_t)id, 0, 0, 0, name);
    SetLastError(0);
    e->mapping = kiv_sys.CreateFileMappingA(INVALID_HANDLE_VALUE, full ? &l.head.sa : kiv_base_sec->attrs,
                                            PAGE_READWRITE, 0, size, name);
    err = GetLastError();
    if (!e->mapping)
        goto fail;
    e->flags |= KIV_SCE_MAPPING;
    if (err == ERROR_ALREADY_EXISTS) {
        rc = 1;
        goto fail;
    }
    e->view = static_cast<kiv_semset *>(kiv_sys.MapViewOfFile(e->mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!e->view)
        goto fail;
    e->flags |= KIV_SCE_VIEW;
    kiv_emu_fill(e->view, 0, size);
    if (kiv_lock_hinit(&e->view->lock, kiv_hlock_ident(KIV_OBJ_SEM, (uint32_t)id)) != 0)
        goto fail;
    e->view->ds.sem_key = key;
    e->view->ds.sem_nsems = (uint16_t)nsems;
    e->view->ds.sem_otime = 0;
    e->view->ds.sem_ctime = kiv_ipc_now();
    if (full) {
        kiv_ipc_permnew(&e->view->ds.sem_perm, key, flag);
        kiv_semwaittbl_of(e->view, (uint32_t)nsems)->count = KIV_SEMSET_WAITERS;
        e->view->flags |= KIV_SEMSET_FULL;
        e->flags |= KIV_SCE_FULL;
    }
    for (int i = 0; i < nsems; i++) {
        kiv_semrec *r = kiv_semrec_at(e->view, (uint32_t)nsems, (uint32_t)i);
        r->semval = 0;
        r->sempid = (int32_t)kiv_base_sec->pid;
        r->semncnt = 0;
        r->semzcnt = 0;
    }
    e->nsems = (uint32_t)nsems;

    for (int i = 0; i < nsems; i++) {
        kiv_semmember *m = &e->member[i];
        kiv_emu_objname(KIV_OBJ_SEM, KIV_SUB_MEMBER, (uint32_t)id, (uint32_t)i, 0, 0, name);
        SetLastError(0);
        m->handle = kiv_sys.CreateSemaphoreA(full ? &l.body.sa : kiv_base_sec->attrs, 0, (LONG)c->semvmx, name);
        err = GetLastError();
        if (!m->handle)
            goto fail;
        m->flags |= KIV_SCM_HANDLE;
        if (err == ERROR_ALREADY_EXISTS) {
            rc = 1;
            goto fail;
        }
    }
    e->refs = 1;
    *slot = s;
    rc = 0;
    goto out;
fail:
    kiv_sem_dropentry(c, s);
out:
    LeaveCriticalSection(&c->lock);
    return rc;
}

int kiv_emu_sem_semaphore_open(int id, int *slot)
{
    /* What the cache keeps is the periodic sweep's to let go of. */
    kiv_emu_calstart();
    kiv_semcache *c = kiv_sem_cache();
    if (!c)
        return -1;
    char name[KIV_OBJNAME_MAX];
    int rc = -1, empty = -1, s;
    kiv_semcent *e;
    uint32_t nsems;

    EnterCriticalSection(&c->lock);
    s = kiv_sem_find(c, id, &empty);
    if (s >= 0) {
        c->slots[s]->refs++;
        *slot = s;
        rc = 0;
        goto out;
    }
    if (empty < 0) {
        kiv_emu_erroutput(KIV_MSG_LIMIT, "semmni");
        goto out;
    }
    e = kiv_sem_newentry(c->semmsl, 1003);
    if (!e)
        goto out;
    e->id = id;
    s = kiv_sem_occupy(c, empty, e);

    kiv_emu_objname(KIV_OBJ_SEM, KIV_SUB_HEADER, (uint32_t)id, 0, 0, 0, name);
    e->mapping = kiv_sys.OpenFileMappingA(KIV_OPEN_MAPPING, FALSE, name);
    if (!e->mapping)
        goto fail;
    e->flags |= KIV_SCE_MAPPING;
    e->view = static_cast<kiv_semset *>(kiv_sys.MapViewOfFile(e->mapping, KIV_OPEN_MAPPING, 0, 0, 0));
    if (!e->view)
        goto fail;
    e->flags |= KIV_SCE_VIEW;
    /* A set whose creator has not written its size yet, or a size the
     * entry cannot hold, is not opened: the entry would reach past its
     * member slots. */
    nsems = e->view->ds.sem_nsems;
    if (nsems == 0 || nsems > e->nslots || !kiv_base_viewholds(e->view, kiv_semset_size(nsems)))
        goto fail;
    /* The full mode's tables are reached only where the view was checked
     * to hold them: the flag word is anyone's to rewrite. */
    if (kiv_frame_full() && (e->view->flags & KIV_SEMSET_FULL) &&
        kiv_base_viewholds(e->view, kiv_semset_fullsize(nsems)))
        e->flags |= KIV_SCE_FULL;
    for (uint32_t i = 0; i < nsems; i++) {
        kiv_semmember *m = &e->member[i];
        kiv_emu_objname(KIV_OBJ_SEM, KIV_SUB_MEMBER, (uint32_t)id, i, 0, 0, name);
        m->handle = kiv_sys.OpenSemaphoreA(KIV_OPEN_SEMAPHORE, FALSE, name);
        if (!m->handle)
            goto fail;
        m->flags |= KIV_SCM_HANDLE;
    }
    e->nsems = nsems;
    e->refs = 1;
    *slot = s;
    rc = 0;
    goto out;
fail:
    kiv_sem_dropentry(c, s);
out:
    LeaveCriticalSection(&c->lock);
    return rc;
}

int kiv_sem_lookup(int id, int *slot)
{
    kiv_semcache *c = kiv_sem_cache();
    if (!c)
        return -1;
    int empty, s;
    EnterCriticalSection(&c->lock);
    s = kiv_sem_find(c, id, &empty);
    if (s >= 0) {
        c->slots[s]->refs++;
        *slot = s;
    }
    LeaveCriticalSection(&c->lock);
    return s >= 0 ? 0 : -1;
}

void kiv_emu_sem_semaphore_release(int slot, bool keep)
{
    kiv_semcache *c = kiv_sem_cache();
    if (!c)
        return;
    EnterCriticalSection(&c->lock);
    kiv_semcent *e = kiv_sem_entry(c, slot);
    if (e && e->refs > 0)
        e->refs--;
    /* The last call here on a set removed by anyone lets go of it at once,
     * with its mutex-table entry, rather than at the next sweep. */
    if (!keep && e && e->refs <= 0 && e->view && (e->view->flags & KIV_SEMSET_REMOVED))
        kiv_sem_dropentry(c, slot);
    LeaveCriticalSection(&c->lock);
}

int kiv_emu_sem_semaphore_close(int slot)
{
    kiv_semcache *c = kiv_sem_cache();
    if (!c)
        return 0;
    EnterCriticalSection(&c->lock);
    kiv_semcent *e = kiv_sem_entry(c, slot);
    if (e && e->refs <= 0)
        kiv_sem_dropentry(c, slot);
    LeaveCriticalSection(&c->lock);
    return 0;
}

int kiv_emu_sem_semaphore_sweep(void)
{
    kiv_semcache *c = kiv_sem_cache();
    if (!c)
        return 0;
    EnterCriticalSection(&c->lock);
    for (uint32_t i = 0; i < c->nslots; i++) {
        kiv_semcent *e = c->slots[i];
        if (e && e->refs <= 0 && e->view && (e->view->flags & KIV_SEMSET_REMOVED))
            kiv_sem_dropentry(c, (int)i);
    }
    LeaveCriticalSection(&c->lock);
    return 0;
}

int kiv_sem_adjust(HANDLE h, int delta, int *applied)
{
    *applied = 0;
    if (delta == 0)
        return -1;
    if (delta > 0) {
        if (kiv_sys.ReleaseSemaphore(h, delta, nullptr))
            *applied = delta;
        return 0;
    }
    /* Without waiting: a count that is not there is not taken. */
    int taken = 0;
    while (taken < -delta && kiv_sys.WaitForSingleObject(h, 0) == WAIT_OBJECT_0)
        taken++;
    *applied = -taken;
    return 0;
}

int kiv_sem_move(HANDLE h, uint16_t *semval, int delta, int fault)
{
    int applied = 0;
    if (delta == 0)
        return 0;
    if (delta > 0)
        kiv_sem_add16(semval, delta);
    else
        kiv_sem_adjust(h, delta, &applied);
    if (fault)
        kiv_base_fault(fault);
    if (delta > 0)
        kiv_sem_adjust(h, delta, &applied);
    int rest = delta > 0 ? applied - delta : applied;
    if (rest != 0)
        kiv_sem_add16(semval, rest);
    return applied;
}

int kiv_emu_sem_adjust(HANDLE h, int delta)
{
    int applied;
    return kiv_sem_adjust(h, delta, &applied);
}

int kiv_emu_seminit(kiv_garea_hdr *area, FILETIME *stamp)
{
    (void)stamp; /* kept by the signature of the attach steps, not used */
    if (kiv_sem_cache())
        return -1;
    auto *t = reinterpret_cast<kiv_semtbl *>(reinterpret_cast<uint8_t *>(area) + area->off_sem);
    uint32_t n = t->semmni;
    size_t size = offsetof(kiv_semcache, slots) + sizeof(kiv_semcent *) * (n ? n : 1);
    auto *c = static_cast<kiv_semcache *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    if (!c) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)kiv_base_sec->pid, "HeapAlloc", (int)e, 81);
        return -1;
    }
    c->semmsl = t->semmsl;
    c->semvmx = t->semvmx;
    c->reqsize = (uint32_t)kiv_setreq_bufsize(c->semmsl);
    c->reqbuf = static_cast<uint8_t *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, c->reqsize));
    if (!c->reqbuf) {
        DWORD e = GetLastError();
        kiv_sys.HeapFree(GetProcessHeap(), 0, c);
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)kiv_base_sec->pid, "HeapAlloc", (int)e, 91);
        return -1;
    }
    c->flags |= KIV_SC_BUFFER;
    c->table = t;
    c->nslots = n;
    c->srv_pid = area->srv_pid;
    c->srv_tid = area->srv_tid;
    InitializeCriticalSection(&c->lock);
    c->flags |= KIV_SC_LOCK;
    kiv_ipc_publish(&kiv_sem_live, c);
    if (kiv_emu_caladd(kiv_emu_sem_semaphore_sweep) == 0)
        c->flags |= KIV_SC_SWEEP;
    return 0;
}

/* Under the set lock: applies member i's undo adjustment kept in this
 * process's cache entry, and clears it. */
static void kiv_sem_undo(kiv_semcache *c, kiv_semcent *e, int i)
{
    kiv_sem_applyundo(e, i, reinterpret_cast<volatile LONG *>(&e->member[i].undo), c->semvmx);
}

void kiv_emu_semterm(void)
{
    kiv_semcache *c = kiv_sem_cache();
    if (!c)
        return;
    /* Waits for a sweep that is running; none starts after this. */
    if (c->flags & KIV_SC_SWEEP)
        kiv_emu_caldel(kiv_emu_sem_semaphore_sweep);
    c->flags &= ~KIV_SC_SWEEP;
    if (kiv_emu_mtxlock(&c->table->lock) != 0)
        return;
    kiv_ipc_unhook(&kiv_sem_live);

    EnterCriticalSection(&c->lock);
    for (uint32_t s = 0; s < c->nslots; s++) {
        kiv_semcent *e = c->slots[s];
        if (!e)
            continue;
        if (e->view && !(e->view->flags & KIV_SEMSET_REMOVED)) {
            if (kiv_emu_mtxlock(&e->view->lock) != 0) {
                kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)kiv_base_sec->pid, (int)GetCurrentThreadId(),
                                  "kiv_emu_semterm", 150, e->id, "");
                continue;
            }
            /* A process that is being ended begins no shared update: its
             * adjustments are dropped rather than parked half done. */
            if (kiv_emu_libcallenter() == 0) {
                for (uint32_t i = 0; i < e->nsems; i++)
                    kiv_sem_undo(c, e, (int)i);
                kiv_sem_undoshared(c, e);
                kiv_emu_libcallleave();
            }
            kiv_emu_mtxunlock(&e->view->lock);
        }
        if (e->refs <= 0)
            kiv_sem_dropentry(c, (int)s);
    }
    bool in_use = c->used != 0;
    LeaveCriticalSection(&c->lock);
    kiv_emu_mtxunlock(&c->table->lock);

    if (in_use || kiv_ipc_busy(&kiv_sem_live))
        return; /* a call still runs on it: left allocated */
    if (c->flags & KIV_SC_LOCK)
        DeleteCriticalSection(&c->lock);
    c->flags &= ~KIV_SC_LOCK;
    if (c->flags & KIV_SC_BUFFER)
        kiv_sys.HeapFree(GetProcessHeap(), 0, c->reqbuf);
    c->flags &= ~KIV_SC_BUFFER;
    kiv_sys.HeapFree(GetProcessHeap(), 0, c);
}
