/*
 * The per-process mutex table.
 *
 * What callers see: kiv_emu_mtxopen gives the slot of the table entry that
 * holds this process's handle of a record's Windows mutex, making the entry
 * on the record's first use here and keeping it for the next, so that a lock
 * costs one scan of the slots and one wait. kiv_emu_mtxcreate does the same
 * for initialisation, without taking a use. An entry lives until nobody in
 * the process uses it and its record was destroyed, re-initialised or
 * unmapped (the periodic sweep), or until detach.
 *
 * How it works: an entry matches a record when it was made for the same
 * address and the record still carries the stamp it had then (words 2 and
 * 3). Its use count counts the threads that hold the lock, are about to
 * wait for it or are releasing it; an entry with uses is never freed, so
 * those threads read its handle without the table's lock. A mutex is opened first under the name
 * with the two stamp words swapped and, when none has that name, created or
 * opened under the record's own name. Either way the handle carries only the
 * rights the lock uses: the objects' access list withholds the rights to
 * rewrite it, so asking for all access would be refused for other accounts.
 *
 * The library's own locks (kiv_lock_ownset) are known by their place in the
 * attached area, so that their waits stay bounded whatever another process
 * writes over their name words (a rewritten stamp may name a mutex that
 * process holds for good), and elsewhere by those words: a process that
 * maps the area a second time, or locks one through the exported calls,
 * still counts as their holder. Every process, the server too, names a
 * lock from its record, which the server puts back when it was rewritten:
 * naming it from a copy would split the copy's holders from every process
 * that read the rewritten words, and they would no longer exclude each
 * other.
 *
 * Locking: the table's lock (a critical section, re-entered by
 * kiv_emu_mtxopen's call of kiv_emu_mtxcreate) guards the slots, the in-use
 * count and every entry. It is held only briefly and never across a wait on
 * a Windows mutex; the sweep takes it inside the periodic call table's lock
 * (the attach step registers the sweep there, dll/hooks.cpp).
 */
#include <cstring>

#include "base/consts.h"
#include "base/objnames.h"
#include "base/syscall.h"
#include "lock/internal.h"
#include "lock/lock.h"

kiv_mtxtbl *kiv_lock_mtxtbl;
kiv_lockown kiv_lock_own;

/* The KIV_LOCKID_* of the lock whose record lies at this place of the
 * attached area, or 0. */
static uint32_t kiv_mtx_ownat(const kiv_mutex_t *record)
{
    if (!kiv_lock_own.area)
        return 0;
    for (uint32_t n = 0; n < KIV_LOCKIDS; n++)
        if (kiv_lock_own.recs[n] == record)
            return n + 1;
    return 0;
}

/* The lock id of a record with these name words: by its place first. */
static uint32_t kiv_mtx_lockid(const kiv_mutex_t *record, const uint32_t words[4])
{
    uint32_t at = kiv_mtx_ownat(record);
    return at ? at : kiv_lock_ownid(words);
}

/* The words that name the record's mutex, read once: another process may
 * rewrite them meanwhile, and the entry must carry the name it opened. */
static void kiv_mtx_words(const kiv_mutex_t *record, uint32_t w[4])
{
    const volatile kiv_mutex_t *r = record;
    w[0] = r->creator_pid;
    w[1] = r->creator_tid;
    w[2] = r->stamp_low;
    w[3] = r->stamp_high;
}

uint32_t kiv_lock_ownid(const uint32_t words[4])
{
    if (!kiv_lock_own.area)
        return 0;
    for (uint32_t n = 0; n < KIV_LOCKIDS; n++)
        if (std::memcmp(kiv_lock_own.words[n], words, sizeof kiv_lock_own.words[n]) == 0 &&
            (words[0] | words[1] | words[2] | words[3]) != 0)
            return n + 1;
    return 0;
}

void kiv_lock_ownset(kiv_garea_hdr *area, HANDLE interrupt)
{
    kiv_mtxtbl *t = kiv_lock_mtxtbl;
    if (t)
        EnterCriticalSection(&t->lock);
    kiv_lock_own = {};
    const uint32_t offs[KIV_LOCKIDS] = {area->off_request, area->off_reply, area->off_msg,     area->off_sem,
                                        area->off_shm,     area->off_ftok,  area->off_clients, area->off_children};
    for (uint32_t n = 0; n < KIV_LOCKIDS; n++)
        if (offs[n] && (uint64_t)offs[n] + sizeof(kiv_mutex_t) <= area->area_size) {
            kiv_lock_own.recs[n] = reinterpret_cast<const kiv_mutex_t *>(reinterpret_cast<uint8_t *>(area) + offs[n]);
            std::memcpy(kiv_lock_own.words[n], kiv_lock_own.recs[n], sizeof kiv_lock_own.words[n]);
        }
    uint32_t s = area->lockwait ? area->lockwait : KIV_LOCKWAIT_DEFAULT;
    kiv_lock_own.bound_ms = s >= 0x7fffffffu / 1000 ? 0x7fffffffu : s * 1000;
    kiv_lock_own.interrupt = interrupt;
    kiv_lock_own.area = area;
    /* Entries made before, the server's own among them. */
    for (uint32_t i = 0; t && i < t->capacity; i++)
        if (kiv_mtxentry *e = t->slots[i])
            e->lockid = kiv_mtx_lockid(e->record, e->copy);
    if (t)
        LeaveCriticalSection(&t->lock);
}

void kiv_lock_ownclear(void)
{
    kiv_mtxtbl *t = kiv_lock_mtxtbl;
    if (t)
        EnterCriticalSection(&t->lock);
    kiv_lock_own = {};
    for (uint32_t i = 0; t && i < t->capacity; i++)
        if (kiv_mtxentry *e = t->slots[i])
            e->lockid = 0;
    if (t)
        LeaveCriticalSection(&t->lock);
}

static uint32_t kiv_mtx_pid(void) { return kiv_base_sec ? kiv_base_sec->pid : GetCurrentProcessId(); }

/* Whether the entry was made for this record named by words w. */
static bool kiv_mtx_matches(const kiv_mtxentry *e, const kiv_mutex_t *record, const uint32_t w[4])
{
    return e && e->record == record && e->copy[2] == w[2] && e->copy[3] == w[3];
}

/* Under the lock. The slot of the entry that matches the record as words w
 * name it, or -1; *empty gets the first empty slot, or -1 when every slot
 * is taken, which is reported when no entry matched. */
static int kiv_mtx_find(kiv_mtxtbl *t, const kiv_mutex_t *record, const uint32_t w[4], int *empty)
{
    *empty = -1;
    for (uint32_t i = 0; i < t->capacity; i++) {
        const kiv_mtxentry *e = t->slots[i];
        if (!e) {
            if (*empty < 0)
                *empty = (int)i;
            continue;
        }
        if (kiv_mtx_matches(e, record, w))
            return (int)i;
    }
    if (*empty < 0)
        kiv_emu_erroutput(KIV_MSG_LIMIT, "mutexmax");
    return -1;
}

/* A zero-filled entry, or null with the failure reported at location. */
static kiv_mtxentry *kiv_mtx_newentry(int location)
{
    auto *e = static_cast<kiv_mtxentry *>(
        kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(kiv_mtxentry)));
    if (!e) {
        DWORD err = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)kiv_mtx_pid(), "HeapAlloc", (int)err, location);
    }
    return e;
}

/* Under the lock: fills a new entry for the record named by words w and
 * puts it into the empty slot. */
static void kiv_mtx_place(kiv_mtxtbl *t, int slot, kiv_mtxentry *e, kiv_mutex_t *record, const uint32_t w[4],
                          HANDLE h)
{
    e->record = record;
    std::memcpy(e->copy, w, 4 * sizeof(uint32_t));
    e->copy[4] = (uint32_t)record->owner_slot;
    e->handle = h;
    e->lockid = kiv_mtx_lockid(record, e->copy);
    e->flags |= KIV_MTXE_HANDLE;
    t->slots[slot] = e;
    t->inuse++;
}

/* The name of the mutex words w name; swapped puts the stamp's high word first. */
static void kiv_mtx_name(const uint32_t w[4], bool swapped, char *name)
{
    uint32_t first = swapped ? w[3] : w[2];
    uint32_t second = swapped ? w[2] : w[3];
    kiv_emu_objname(KIV_OBJ_MUTEX, KIV_SUB_MUTEX, w[0], w[1], first, second, name);
}

HANDLE kiv_mtx_handle(int slot) { return kiv_lock_mtxtbl->slots[slot]->handle; }

int kiv_emu_mtxtblinit(kiv_garea_hdr *area, FILETIME *stamp)
{
    uint32_t capacity = area->mutexmax;
    /* The slots follow the table in one block; a limit too large for the
     * address space is refused like any allocation that fails. */
    uint64_t size = sizeof(kiv_mtxtbl) + (uint64_t)capacity * sizeof(kiv_mtxentry *);
    kiv_mtxtbl *t = nullptr;
    if (size <= 0x7fffffffu)
        t = static_cast<kiv_mtxtbl *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (SIZE_T)size));
    else
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    if (!t) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)kiv_mtx_pid(), "HeapAlloc", (int)e, 455);
        return -1;
    }
    t->capacity = capacity;
    t->slots = reinterpret_cast<kiv_mtxentry **>(t + 1);
    InitializeCriticalSection(&t->lock);
    t->flags |= KIV_MTXT_LOCK;
    kiv_lock_mtxtbl = t;
    return 0;
}

void kiv_emu_mtxtblterm(void)
{
    kiv_mtxtbl *t = kiv_lock_mtxtbl;
    if (!t)
        return;
    EnterCriticalSection(&t->lock);
    for (uint32_t i = 0; i < t->capacity; i++)
        kiv_emu_mtxclose((int)i);
    LeaveCriticalSection(&t->lock);
    /* Entries still in use stay allocated with their handles open: their
     * threads may still wait on them. */
    kiv_lock_mtxtbl = nullptr;
    kiv_lock_own = {};
    if (t->flags & KIV_MTXT_LOCK)
        DeleteCriticalSection(&t->lock);
    t->flags &= ~KIV_MTXT_LOCK;
    HeapFree(GetProcessHeap(), 0, t);
    kiv_lock_hterm(); /* the header locks' sleep events, which no thread here waits on now */
}

int kiv_emu_mtxcreate(kiv_mutex_t *record, int *slot)
{
    kiv_mtxtbl *t = kiv_lock_mtxtbl;
    if (!t)
        return -1;
    int rc = -1, empty;
    kiv_mtxentry *e = nullptr;
    char name[KIV_OBJNAME_MAX];
    uint32_t w[4];
    HANDLE h;

    EnterCriticalSection(&t->lock);
    kiv_mtx_words(record, w);
    int found = kiv_mtx_find(t, record, w, &empty);
    if (found >= 0) {
        *slot = found;
        rc = 0;
        goto out;
    }
    if (empty < 0)
        goto out;
    e = kiv_mtx_newentry(562);
    if (!e)
        goto out;
    /* Opens the mutex when it exists already, with the same rights. */
    kiv_mtx_name(w, false, name);
    h = kiv_sys.CreateMutexExA(kiv_base_sec ? kiv_base_sec->attrs : nullptr, name, 0, KIV_OPEN_MUTEX);
    if (!h) {
        DWORD err = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_mtx_pid(), "CreateMutex", (int)err, 573);
        goto out_entry;
    }
    kiv_mtx_place(t, empty, e, record, w, h);
    *slot = empty;
    rc = 0;
    goto out;

out_entry:
    HeapFree(GetProcessHeap(), 0, e);
out:
    LeaveCriticalSection(&t->lock);
    return rc;
}

int kiv_emu_mtxopen(kiv_mutex_t *record, int *slot)
{
    kiv_mtxtbl *t = kiv_lock_mtxtbl;
    if (!t)
        return -1;
    int rc = -1, empty;
    kiv_mtxentry *e;
    char name[KIV_OBJNAME_MAX];
    uint32_t w[4];
    HANDLE h;

    EnterCriticalSection(&t->lock);
    kiv_mtx_words(record, w);
    int found = kiv_mtx_find(t, record, w, &empty);
    if (found >= 0) {
        t->slots[found]->uses++;
        *slot = found;
        rc = 0;
        goto out;
    }
    if (empty < 0)
        goto out;
    kiv_mtx_name(w, true, name);
    h = kiv_sys.OpenMutexA(KIV_OPEN_MUTEX, FALSE, name);
    if (!h) {
        DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND) {
            kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_mtx_pid(), "CreateMutex", (int)err, 659);
            goto out;
        }
        if (kiv_emu_mtxcreate(record, &found) != 0)
            goto out;
        t->slots[found]->uses++;
        *slot = found;
        rc = 0;
        goto out;
    }
    e = kiv_mtx_newentry(682);
    if (!e)
        goto out_handle;
    kiv_mtx_place(t, empty, e, record, w, h);
    e->uses = 1;
    *slot = empty;
    rc = 0;
    goto out;

out_handle:
    kiv_sys.CloseHandle(h);
out:
    LeaveCriticalSection(&t->lock);
    return rc;
}

void kiv_emu_mtxclose(int slot)
{
    kiv_mtxtbl *t = kiv_lock_mtxtbl;
    if (!t || slot < 0 || (uint32_t)slot >= t->capacity)
        return;
    EnterCriticalSection(&t->lock);
    kiv_mtxentry *e = t->slots[slot];
    if (e && e->uses == 0) {
        if (e->flags & KIV_MTXE_HANDLE)
            kiv_sys.CloseHandle(e->handle);
        e->flags &= ~KIV_MTXE_HANDLE;
        HeapFree(GetProcessHeap(), 0, e);
        t->slots[slot] = nullptr;
        t->inuse--;
    }
    LeaveCriticalSection(&t->lock);
}

void kiv_lock_mtxforget(const kiv_mutex_t *record)
{
    kiv_mtxtbl *t = kiv_lock_mtxtbl;
    if (!t)
        return;
    EnterCriticalSection(&t->lock);
    /* Looked up by address and stamp alone: a record that has no entry here
     * gets none (a lookup that opened or created its mutex would make the
     * very entry it means to free). A miss is no limit reached. */
    uint32_t w[4];
    kiv_mtx_words(record, w);
    for (uint32_t i = 0; i < t->capacity; i++) {
        if (kiv_mtx_matches(t->slots[i], record, w)) {
            kiv_emu_mtxclose((int)i);
            break;
        }
    }
    LeaveCriticalSection(&t->lock);
}

void kiv_emu_mtxrelease(int slot)
{
    kiv_mtxtbl *t = kiv_lock_mtxtbl;
    if (!t || slot < 0 || (uint32_t)slot >= t->capacity)
        return;
    EnterCriticalSection(&t->lock);
    kiv_mtxentry *e = t->slots[slot];
    /* A count at 0 stays there: wrapped round, it would keep the entry for
     * ever. */
    if (e && e->uses > 0)
        e->uses--;
    LeaveCriticalSection(&t->lock);
}

int kiv_emu_mtxsweep(void)
{
    kiv_mtxtbl *t = kiv_lock_mtxtbl;
    if (!t)
        return 0;
    EnterCriticalSection(&t->lock);
    for (uint32_t i = 0; i < t->capacity; i++) {
        const kiv_mtxentry *e = t->slots[i];
        if (!e || e->uses > 0)
            continue; /* in use: kept whatever the record says */
        /* The record may have been unmapped since: read it through the
         * kernel, which reports a missing page as a failure instead of
         * faulting, and count a failed read as a changed record. */
        uint32_t now[4];
        SIZE_T got = 0;
        if (!kiv_sys.ReadProcessMemory(GetCurrentProcess(), e->record, now, sizeof now, &got) ||
            got != sizeof now || std::memcmp(now, e->copy, sizeof now) != 0)
            kiv_emu_mtxclose((int)i);
    }
    LeaveCriticalSection(&t->lock);
    return 0;
}
