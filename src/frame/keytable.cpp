/*
 * Key-to-identifier table.
 *
 * What callers see: kiv_emu_keyget maps an IPC key to the identifier of the
 * object that carries it, making a new entry when the flags ask for one (key
 * 0, IPC_PRIVATE, always makes one); kiv_emu_keyfree gives an identifier's
 * entry back. The get and ctl calls of the three IPC families turn the
 * results into errno values.
 *
 * How it works: a fixed array of {flags, key, id} entries after a two-word
 * head {last id, count}, all in shared memory. Lookups scan the whole array;
 * a new identifier is the last one plus 1, wrapping from 0x7ffffffe to 1 and
 * skipping values that an entry in use still carries, so no two entries in
 * use ever share one, and 0 and 0x7fffffff are never issued.
 *
 * A holder of the table's mutex that ended half way through leaves at most
 * one entry half made or half freed, or an entry whose object it had not
 * finished making: kiv_frame_keylock finds the mutex abandoned and repairs
 * the table before the call goes on.
 *
 * Locking: the caller holds the mutex of the sub-table that contains the
 * key table (kiv_frame_keylock takes it).
 */
#include "frame/keytable.h"

#include "diag/diag.h"
#include "base/consts.h"
#include "base/faultpoints.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "kivwinntlib.h"
#include "lock/lock.h"

kiv_keyent *kiv_frame_keyent(kiv_keytbl *table, uint32_t i)
{
    return table ? kiv_keyent_at(table, table->count, i) : nullptr;
}

static bool kiv_key_inuse(const kiv_keyent *e) { return (e->flags & KIV_KEYENT_INUSE) != 0; }

/* Whether an entry in use carries id. */
static bool kiv_key_idtaken(kiv_keytbl *table, uint32_t id)
{
    for (uint32_t i = 0; i < table->count; i++) {
        kiv_keyent *e = kiv_frame_keyent(table, i);
        if (kiv_key_inuse(e) && e->id == id)
            return true;
    }
    return false;
}

/* The next identifier after the last one issued. Only reached while an
 * entry is free, so fewer than 0x7ffffffe identifiers are taken and the loop
 * ends. A last identifier outside 1..0x7ffffffe (a damaged table) starts the
 * count again at 1 rather than issue 0, 0x7fffffff or a negative one. */
static uint32_t kiv_key_draw(kiv_keytbl *table)
{
    uint32_t id = table->last_id;
    do {
        id = (id >= KIV_KEY_IDMAX) ? 1 : id + 1;
    } while (kiv_key_idtaken(table, id));
    table->last_id = id;
    return id;
}

/* A key that is not found gets an entry with IPC_CREAT, or with IPC_EXCL
 * and IPC_ALLOC together. */
static bool kiv_key_wants_new(int flags)
{
    if (flags & KIV_IPC_CREAT)
        return true;
    return (flags & (KIV_IPC_EXCL | KIV_IPC_ALLOC)) == (KIV_IPC_EXCL | KIV_IPC_ALLOC);
}

int kiv_emu_keyget(kiv_keytbl *table, int key, int flags, int *id)
{
    *id = 0;
    if (!table)
        return KIV_KEY_NOTABLE;

    kiv_keyent *free_entry = nullptr;
    for (uint32_t i = 0; i < table->count; i++) {
        kiv_keyent *e = kiv_frame_keyent(table, i);
        if (!kiv_key_inuse(e)) {
            if (!free_entry)
                free_entry = e;
            continue;
        }
        if (key != KIV_IPC_PRIVATE && e->key == (uint32_t)key) {
            if ((flags & (KIV_IPC_CREAT | KIV_IPC_EXCL)) == (KIV_IPC_CREAT | KIV_IPC_EXCL))
                return KIV_KEY_EXISTS;
            *id = (int)e->id;
            return KIV_KEY_FOUND;
        }
    }

    if (key != KIV_IPC_PRIVATE && !kiv_key_wants_new(flags))
        return KIV_KEY_ABSENT;
    if (!free_entry)
        return KIV_KEY_FULL;

    uint32_t nid = kiv_key_draw(table);
    free_entry->key = (uint32_t)key;
    free_entry->id = nid;
    kiv_base_fault(KIV_FP_KEY_HALFMADE);
    free_entry->flags |= KIV_KEYENT_INUSE;
    *id = (int)nid;
    return KIV_KEY_MADE;
}

int kiv_emu_keyfree(kiv_keytbl *table, int id)
{
    if (!table)
        return -1;
    for (uint32_t i = 0; i < table->count; i++) {
        kiv_keyent *e = kiv_frame_keyent(table, i);
        if (kiv_key_inuse(e) && e->id == (uint32_t)id) {
            e->flags &= ~KIV_KEYENT_INUSE;
            kiv_base_fault(KIV_FP_KEY_HALFFREED);
            e->key = 0;
            e->id = 0;
            return 0;
        }
    }
    return -1;
}

/* Location of the repair's report. */
enum { KIV_LOC_KEYREPAIR = 140 };

/* What an entry's object looks like: absent, not ready, or usable (ready,
 * or removed half way, which its own calls refuse). A not-ready one is
 * marked removed here. Every header of the three families begins with the
 * same kiv_objhead. */
enum { KIV_KOBJ_ABSENT, KIV_KOBJ_UNREADY, KIV_KOBJ_USABLE };
static int kiv_key_objstate(uint16_t objtype, uint32_t id)
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(objtype, KIV_SUB_HEADER, id, 0, 0, 0, name);
    HANDLE h = kiv_sys.OpenFileMappingA(KIV_OPEN_MAPPING, FALSE, name);
    if (!h)
        return KIV_KOBJ_ABSENT;
    int r = KIV_KOBJ_ABSENT;
    auto *head = static_cast<kiv_objhead *>(kiv_sys.MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, sizeof(kiv_objhead)));
    if (head) {
        r = head->flags & (KIV_OBJHEAD_READY | KIV_OBJHEAD_REMOVED) ? KIV_KOBJ_USABLE : KIV_KOBJ_UNREADY;
        if (r == KIV_KOBJ_UNREADY)
            head->flags |= KIV_OBJHEAD_REMOVED;
        kiv_sys.UnmapViewOfFile(head);
    }
    kiv_sys.CloseHandle(h);
    return r;
}

uint32_t kiv_frame_keyrepair(kiv_keytbl *table, uint16_t objtype)
{
    uint32_t changed = 0;
    for (uint32_t i = 0; table && i < table->count; i++) {
        kiv_keyent *e = kiv_frame_keyent(table, i);
        bool inuse = kiv_key_inuse(e);
        if (inuse && e->id != 0 && e->id <= KIV_KEY_IDMAX && kiv_key_objstate(objtype, e->id) == KIV_KOBJ_USABLE) {
            if (e->flags != KIV_KEYENT_INUSE) {
                e->flags = KIV_KEYENT_INUSE;
                changed++;
            }
            continue;
        }
        if (!inuse && e->flags == 0 && e->key == 0 && e->id == 0)
            continue;
        kiv_emu_fill(e, 0, sizeof *e);
        changed++;
    }
    return changed;
}

int kiv_frame_keylock(kiv_mutex_t *lock, kiv_keytbl *table, uint16_t objtype, bool trying)
{
    int abandoned = 0;
    int got = trying ? kiv_lock_mtxtryab(lock, &abandoned) : kiv_lock_mtxlockab(lock, &abandoned);
    if (got != 0)
        return got;
    if (!abandoned)
        return 0;
    if (kiv_emu_libcallenter() != 0) {
        kiv_emu_mtxunlock(lock);
        kiv_frame_libpark();
    }
    uint32_t changed = kiv_frame_keyrepair(table, objtype);
    kiv_emu_libcallleave();
    if (changed)
        kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)GetCurrentProcessId(), (int)GetCurrentThreadId(), "kiv_emu_keyrepair",
                          KIV_LOC_KEYREPAIR, (int)changed, "key table repaired after an abandoned mutex");
    return 0;
}
