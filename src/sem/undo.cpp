/*
 * SEM_UNDO in full mode: adjustments kept where the server can reach them.
 *
 * What callers see: a process that ends without detaching (killed,
 * crashed) has its SEM_UNDO adjustments applied all the same, by the
 * server's next housekeeping pass after it noticed the end, as UNIX applies
 * them at exit: once, and not at all to a set removed meanwhile. A process
 * that detaches applies them itself, as in the default mode.
 *
 * How it works: a full-mode set carries an undo table (shared.h) of a
 * fixed number of entries. A process claims a free entry with an
 * interlocked compare of its pid word on its first SEM_UNDO operation on
 * the set and remembers the entry in its cache; every adjustment is an
 * interlocked add to its word of the member. Library end and the server's
 * pass each take a word with an interlocked exchange to 0 under the set
 * lock, apply it, and free the entry last. A process whose table is full
 * keeps its adjustments in its cache entry, where only its own detach
 * applies them.
 *
 * Locking: claims and adds need no lock; applying runs under the set lock
 * inside the in-flight count. The server's pass never waits for a lock (a
 * client may hold the table lock or a set lock while it waits for the
 * server): it reads the key table without its lock and tries each set
 * lock, passing over a busy set until its next pass.
 */
#include <cstring>

#include "base/consts.h"
#include "base/objnames.h"
#include "base/syscall.h"
#include "frame/frame.h"
#include "frame/keytable.h"
#include "lock/lock.h"
#include "sem/internal.h"
#include "sem/sem.h"

volatile LONG *kiv_sem_undoword(kiv_semcent *e, int num)
{
    auto *local = reinterpret_cast<volatile LONG *>(&e->member[num].undo);
    if (!e->view || !(e->flags & KIV_SCE_FULL))
        return local;
    kiv_semundohdr *h = kiv_semundohdr_of(e->view, e->nsems);
    LONG slot = InterlockedCompareExchange(&e->undo_slot, 0, 0);
    if (slot == 0) {
        LONG pid = (LONG)kiv_base_sec->pid;
        for (uint32_t i = 0; i < KIV_SEMSET_UNDOERS && slot == 0; i++) {
            kiv_semundo *u = kiv_semundo_at(h, e->nsems, i);
            auto *w = reinterpret_cast<volatile LONG *>(&u->pid);
            LONG was = InterlockedCompareExchange(w, pid, 0);
            if (was == 0 || was == pid)
                slot = (LONG)i + 1;
        }
        if (slot == 0)
            return local; /* the table is full */
        /* Two threads of this process may claim at once: the first one
         * recorded wins, and the other frees its own claim. */
        LONG first = InterlockedCompareExchange(&e->undo_slot, slot, 0);
        if (first != 0 && first != slot) {
            InterlockedExchange(reinterpret_cast<volatile LONG *>(&kiv_semundo_at(h, e->nsems, (uint32_t)slot - 1)->pid), 0);
            slot = first;
        }
    }
    return reinterpret_cast<volatile LONG *>(&kiv_semundo_at(h, e->nsems, (uint32_t)slot - 1)->adj[num]);
}

void kiv_sem_applyundo(kiv_semcent *e, int i, volatile LONG *word, uint32_t semvmx)
{
    kiv_semrec *r = kiv_sem_record(e, i);
    if (!r || InterlockedCompareExchange(word, 0, 0) == 0)
        return;
    int delta = (int)InterlockedExchange(word, 0);
    int room = (int)semvmx - (int)r->semval;
    if (delta > 0 && delta > room)
        delta = room > 0 ? room : 0;
    kiv_sem_move(e->member[i].handle, &r->semval, delta);
    kiv_sem_wake(e, kiv_sem_bit((uint32_t)i));
}

/* Applies entry u of the set and frees it. Under the set lock and the
 * in-flight count. */
static void kiv_sem_undoentry(kiv_semcent *e, kiv_semundo *u, uint32_t semvmx)
{
    for (uint32_t i = 0; i < e->nsems; i++)
        kiv_sem_applyundo(e, (int)i, reinterpret_cast<volatile LONG *>(&u->adj[i]), semvmx);
    InterlockedExchange(reinterpret_cast<volatile LONG *>(&u->pid), 0);
}

void kiv_sem_undoshared(kiv_semcache *c, kiv_semcent *e)
{
    LONG slot = InterlockedExchange(&e->undo_slot, 0);
    if (slot == 0 || !(e->flags & KIV_SCE_FULL))
        return;
    kiv_semundo *u = kiv_semundo_at(kiv_semundohdr_of(e->view, e->nsems), e->nsems, (uint32_t)slot - 1);
    if (u && u->pid == kiv_base_sec->pid)
        kiv_sem_undoentry(e, u, c->semvmx);
}

/* Location of the undo reap's report of a set it leaves alone. */
enum { KIV_LOC_UNDOLAYOUT = 78 };

/* The server's look at one set: opens its storage and members by name,
 * applies the entries of ended processes. The entries applied. */
static int kiv_sem_undoone(int id, kiv_semcache *limits, int (*alive)(uint32_t, void *), void *ctx, int *busy)
{
    uint32_t semmsl = limits->semmsl, semvmx = limits->semvmx;
    char name[KIV_OBJNAME_MAX];
    int applied = 0;
    kiv_emu_objname(KIV_OBJ_SEM, KIV_SUB_HEADER, (uint32_t)id, 0, 0, 0, name);
    HANDLE map = kiv_sys.OpenFileMappingA(KIV_OPEN_MAPPING, FALSE, name);
    if (!map)
        return 0;
    auto *view = static_cast<kiv_semset *>(kiv_sys.MapViewOfFile(map, KIV_OPEN_MAPPING, 0, 0, 0));
    uint32_t n = view ? view->ds.sem_nsems : 0;
    size_t size = offsetof(kiv_semcent, member) + sizeof(kiv_semmember) * (n ? n : 1);
    kiv_semcent *e = nullptr;
    kiv_semundohdr *h;
    bool dead = false;
    int locked;
    if (!view || n == 0 || n > semmsl ||
        (view->flags & (KIV_SEMSET_FULL | KIV_SEMSET_READY | KIV_SEMSET_REMOVED)) != (KIV_SEMSET_FULL | KIV_SEMSET_READY))
        goto unmap;
    /* The member count is the set's own word, anyone's to rewrite: the
     * tables it places must lie inside the storage as it was made. */
    if (!kiv_base_viewholds(view, kiv_semset_fullsize(n))) {
        kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)GetCurrentProcessId(), (int)GetCurrentThreadId(), "kiv_sem_undoone",
                          KIV_LOC_UNDOLAYOUT, id, "the set's member count reaches past its storage");
        goto unmap;
    }
    h = kiv_semundohdr_of(view, n);
    for (uint32_t k = 0; k < KIV_SEMSET_UNDOERS; k++) {
        uint32_t pid = kiv_semundo_at(h, n, k)->pid;
        dead = dead || (pid != 0 && !alive(pid, ctx));
    }
    if (!dead)
        goto unmap;
    e = static_cast<kiv_semcent *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    if (!e)
        goto unmap;
    e->id = id;
    e->view = view;
    e->nsems = e->nslots = n;
    for (uint32_t i = 0; i < n; i++) {
        kiv_emu_objname(KIV_OBJ_SEM, KIV_SUB_MEMBER, (uint32_t)id, i, 0, 0, name);
        e->member[i].handle = kiv_sys.OpenSemaphoreA(KIV_OPEN_SEMAPHORE, FALSE, name);
        if (!e->member[i].handle)
            goto close;
        e->member[i].flags |= KIV_SCM_HANDLE;
    }
    /* Never waits: a client may hold the lock while it waits for the
     * server, whose housekeeping this is. Passed over, tried next pass. An
     * abandoned lock is checked (and the set removed when broken) as every
     * client's lock does. */
    locked = kiv_sem_lockset(limits, e, true);
    if (locked == 1)
        (*busy)++;
    if (locked != 0)
        goto close;
    if (!(view->flags & KIV_SEMSET_REMOVED) && kiv_emu_libcallenter() == 0) {
        for (uint32_t k = 0; k < KIV_SEMSET_UNDOERS; k++) {
            kiv_semundo *u = kiv_semundo_at(h, n, k);
            if (u->pid != 0 && !alive(u->pid, ctx)) {
                kiv_sem_undoentry(e, u, semvmx);
                applied++;
            }
        }
        kiv_emu_libcallleave();
    }
    kiv_emu_mtxunlock(&view->lock);
close:
    for (uint32_t i = 0; i < n; i++)
        if (e->member[i].flags & KIV_SCM_HANDLE)
            kiv_sys.CloseHandle(e->member[i].handle);
    kiv_sys.HeapFree(GetProcessHeap(), 0, e);
unmap:
    if (view)
        kiv_sys.UnmapViewOfFile(view);
    kiv_sys.CloseHandle(map);
    return applied;
}

int kiv_sem_undoreap(kiv_garea_hdr *area, const kiv_sem_ownlayout &own, int (*alive)(uint32_t pid, void *ctx),
                     void *ctx, int *busy)
{
    *busy = 0;
    if (!area || !own.off_sem || !alive)
        return -1;
    auto *t = reinterpret_cast<kiv_semtbl *>(reinterpret_cast<uint8_t *>(area) + own.off_sem);
    /* The limits the set-lock check needs, as a cache would carry them. */
    kiv_semcache limits = {};
    limits.semmsl = own.semmsl;
    limits.semvmx = own.semvmx;
    /* The key table is read without its mutex, which a client holds across
     * its exchange with the server: each entry is read whole, and a set
     * made or removed meanwhile is not ready, or is removed, by the time
     * its lock is taken. */
    uint32_t count = own.semmni;
    int applied = 0;
    for (uint32_t k = 0; k < count; k++) {
        const kiv_keyent *ent = kiv_keyent_at(&t->keys, count, k);
        uint32_t id = *reinterpret_cast<const volatile uint32_t *>(&ent->id);
        if (!(ent->flags & KIV_KEYENT_INUSE) || id == 0)
            continue;
        applied += kiv_sem_undoone((int)id, &limits, alive, ctx, busy);
        /* The server sweeps no mutex table: the entry this set's lock took
         * goes now that the storage is unmapped. */
        kiv_emu_mtxsweep();
    }
    return applied;
}
