/*
 * kivemuctl: copies of the shared tables, each taken under the table's own
 * lock, and the handling of interruptions while a lock is held.
 *
 * What callers see: each kiv_ctl_snap* returns a copy that nobody changes
 * any more, with ok/why saying what could not be reached. A table whose
 * lock stays taken for longer than kiv_ctl_lockwait_ms is reported as busy
 * instead of waited for.
 *
 * How it works: the channel records, the client table and the ftok table lie
 * in the global area; a family's key table lies in its table head, and each
 * object it names is opened by its name, mapped, locked, copied, unlocked,
 * unmapped and closed again, the same way the library's own calls reach it.
 * Every offset read from shared memory is checked against the view before it
 * is followed, so a damaged table yields a report rather than a fault.
 *
 * Locking: the lock order of the library: a family's table lock, then the
 * object's lock. Locks are taken with kiv_emu_mutex_trylock in a bounded
 * poll and given back with kiv_emu_mtxunlock; a record in a mapping that is
 * unmapped afterwards also has its mutex-table entry dropped, so that many
 * objects do not fill the table.
 */
#include "kivemuctl.h"

#include <cstdio>
#include <cstring>

#include "frame/channel.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "lock/lock.h"
#include "sem/sem.h"

namespace kivctl {

DWORD kiv_ctl_lockwait_ms = 10000;

/* ---- interruption -------------------------------------------------------- */

namespace {

volatile LONG kiv_ctl_holding;     /* nesting of held sections */
volatile LONG kiv_ctl_interrupted; /* a control event came */

BOOL WINAPI kiv_ctl_onctrl(DWORD)
{
    /* A second event while the first still waits for a section to end
     * ends the tool at once: a library call may wait for ever. */
    if (InterlockedExchange(&kiv_ctl_interrupted, 1) != 0)
        return FALSE;
    return InterlockedCompareExchange(&kiv_ctl_holding, 0, 0) > 0 ? TRUE : FALSE;
}

} // namespace

void kiv_ctl_ctrlinit(void) { SetConsoleCtrlHandler(kiv_ctl_onctrl, TRUE); }

void kiv_ctl_holdenter(void) { InterlockedIncrement(&kiv_ctl_holding); }

void kiv_ctl_holdleave(void)
{
    if (InterlockedDecrement(&kiv_ctl_holding) == 0 && kiv_ctl_interrupted) {
        std::fflush(stdout);
        std::fprintf(stderr, "kivemuctl: interrupted\n");
        ExitProcess(KIV_CTL_INTERRUPTED);
    }
}

kiv_ctl_lock::kiv_ctl_lock(kiv_mutex_t *record, kiv_hlock *hrecord, bool forget)
    : record_(record), hrecord_(hrecord), forget_(forget)
{
    /* The section opens before the first try, so that an interruption
     * can never come between taking the lock and marking it held. */
    kiv_ctl_holdenter();
    DWORD start = GetTickCount();
    for (;;) {
        int rc = record ? kiv_emu_mutex_trylock(record) : 0;
        if (hrecord) {
            int got = kiv_lock_mtxtryab(hrecord, nullptr);
            rc = got == 0 ? 0 : got == 1 ? KIV_EBUSY : KIV_EINVAL;
        }
        if (rc == 0) {
            held_ = true;
            return;
        }
        if (rc != KIV_EBUSY) {
            why_ = "cannot be taken";
            break;
        }
        if (kiv_ctl_interrupted) {
            why_ = "was not taken: interrupted";
            break;
        }
        if (GetTickCount() - start >= kiv_ctl_lockwait_ms) {
            why_ = kiv_ctl_fmt("is busy: it stayed taken for %lu ms", kiv_ctl_lockwait_ms);
            break;
        }
        Sleep(5);
    }
    kiv_ctl_holdleave();
}

void kiv_ctl_lock::release()
{
    if (!held_)
        return;
    held_ = false;
    if (hrecord_)
        kiv_emu_mtxunlock(hrecord_);
    else
        kiv_emu_mtxunlock(record_);
    if (forget_ && record_) {
        int slot;
        if (kiv_emu_mtxopen(record_, &slot) == 0) {
            kiv_emu_mtxrelease(slot);
            kiv_emu_mtxclose(slot);
        }
    }
    kiv_ctl_holdleave();
}

kiv_ctl_lock::~kiv_ctl_lock() { release(); }

/* ---- the area ------------------------------------------------------------ */

static uint64_t kiv_ctl_viewsize(const void *base)
{
    MEMORY_BASIC_INFORMATION mbi;
    if (!base || kiv_sys.VirtualQuery(base, &mbi, sizeof mbi) == 0)
        return 0;
    return mbi.RegionSize - (static_cast<const uint8_t *>(base) - static_cast<const uint8_t *>(mbi.BaseAddress));
}

/* a as the view at base shows the area. */
static bool kiv_ctl_areaat(kiv_ctl_area *a, kiv_garea_hdr *base)
{
    a->hdr = base;
    a->base = reinterpret_cast<uint8_t *>(base);
    a->limit = kiv_ctl_viewsize(a->base);
    /* The header's own size word, when the server gives one, is the bound:
     * the view's last page may reach past the area. */
    if (a->hdr->area_size && a->hdr->area_size < a->limit)
        a->limit = a->hdr->area_size;
    return a->limit >= sizeof(kiv_garea_hdr);
}

bool kiv_ctl_areaget(kiv_ctl_area *a)
{
    kiv_procblk *pb = kiv_frame_proc;
    if (!pb || !(pb->flags & KIV_PB_VIEW) || !pb->area)
        return false;
    return kiv_ctl_areaat(a, pb->area);
}

bool kiv_ctl_areaopen(kiv_ctl_area *a)
{
    if (kiv_ctl_areaget(a))
        return true;
    /* Kept for the tool's life: the tool runs one command. */
    static kiv_garea_hdr *view = nullptr;
    if (!view) {
        char name[KIV_OBJNAME_MAX];
        kiv_emu_objname(KIV_OBJ_AREA, 0, 0, 0, 0, 0, name);
        HANDLE m = kiv_sys.OpenFileMappingA(FILE_MAP_READ, FALSE, name);
        if (!m)
            return false;
        view = static_cast<kiv_garea_hdr *>(kiv_sys.MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
        kiv_sys.CloseHandle(m);
        if (!view)
            return false;
    }
    a->unattached = true;
    return kiv_ctl_areaat(a, view);
}

kiv_ctl_limits kiv_ctl_limitsof(const kiv_ctl_area &a)
{
    kiv_ctl_limits l;
    const kiv_garea_hdr *h = a.hdr;
    l.t = h->msgtql;
    l.w = h->msgemuwt;
    l.e = h->msg_extents;
    l.s = h->msg_segments;
    l.z = h->msg_segsize;
    l.msgmax = h->msgmax;
    if (kiv_ctl_inside(a, h->off_sem, sizeof(kiv_semtbl))) {
        auto *t = reinterpret_cast<const kiv_semtbl *>(a.base + h->off_sem);
        l.semmni = t->semmni;
        l.semmsl = t->semmsl;
        l.semvmx = t->semvmx;
    }
    if (kiv_ctl_inside(a, h->off_shm, sizeof(kiv_shmtbl)))
        l.shmseg = reinterpret_cast<const kiv_shmtbl *>(a.base + h->off_shm)->shmseg;
    return l;
}

/* ---- channels, clients, ftok --------------------------------------------- */

kiv_ctl_chansnap kiv_ctl_snapchan(const kiv_ctl_area &a, const char *name, uint32_t off)
{
    kiv_ctl_chansnap c;
    c.name = name;
    c.off = off;
    if (off == 0 || !kiv_ctl_inside(a, off, sizeof(kiv_chan))) {
        c.why = kiv_ctl_fmt("the header places the record at offset %u, outside the area of %llu bytes", off,
                            (unsigned long long)a.limit);
        return c;
    }
    kiv_chan *rec = reinterpret_cast<kiv_chan *>(a.base + off);
    kiv_ctl_lock lock(&rec->lock);
    if (!lock.held()) {
        c.why = kiv_ctl_fmt("the record's lock %s", lock.why());
        return c;
    }
    c.rec = *rec;
    uint64_t ents = (uint64_t)off + c.rec.ent_off;
    if (!kiv_ctl_inside(a, ents, KIV_COUNT_WORD)) {
        c.why = kiv_ctl_fmt("its entry array (offset %u in the record) lies outside the area", c.rec.ent_off);
        return c;
    }
    c.count = kiv_counted_count(a.base + ents);
    if (!kiv_ctl_inside(a, ents, kiv_waiters_size(c.count))) {
        c.why = kiv_ctl_fmt("its entry array of %u entries reaches past the area", c.count);
        return c;
    }
    c.ent.resize((size_t)c.count + 1);
    std::memcpy(c.ent.data(), kiv_counted_slot<kiv_waiter>(a.base + ents, c.count, 0), sizeof(kiv_waiter) * c.ent.size());
    c.ok = true;
    return c;
}

/* Copies a table of the area that begins with its lock: its head, then the
 * `count(head)` entries after it. False with *why when it cannot be reached. */
template <class Head, class Ent, class Count>
static bool kiv_ctl_copytable(const kiv_ctl_area &a, uint32_t off, Count count, Head *head, std::vector<Ent> *ent,
                              std::string *why)
{
    if (off == 0 || !kiv_ctl_inside(a, off, sizeof(Head))) {
        *why = kiv_ctl_fmt("the header places it at offset %u, outside the area", off);
        return false;
    }
    Head *t = reinterpret_cast<Head *>(a.base + off);
    auto copy = [&](Head *h, std::vector<Ent> *e) {
        *h = *t;
        int64_t n = count(*h);
        if (n < 0 || !kiv_ctl_inside(a, (uint64_t)off + sizeof(Head), (uint64_t)n * sizeof(Ent))) {
            *why = kiv_ctl_fmt("its count of %lld entries does not fit the area", (long long)n);
            return false;
        }
        e->resize((size_t)n);
        std::memcpy(e->data(), t + 1, sizeof(Ent) * e->size());
        return true;
    };
    if (a.unattached) {
        /* Without the lock: two copies alike are taken as one that no
         * writer was in the middle of. */
        for (int tries = 0; tries < 5; tries++) {
            Head again;
            std::vector<Ent> more;
            if (!copy(head, ent) || !copy(&again, &more))
                return false;
            if (std::memcmp(head, &again, sizeof again) == 0 && more.size() == ent->size() &&
                std::memcmp(more.data(), ent->data(), sizeof(Ent) * ent->size()) == 0)
                return true;
            Sleep(10);
        }
        *why = "it kept changing while it was read without its lock";
        return false;
    }
    kiv_ctl_lock lock(reinterpret_cast<kiv_mutex_t *>(t));
    if (!lock.held()) {
        *why = kiv_ctl_fmt("its lock %s", lock.why());
        return false;
    }
    return copy(head, ent);
}

/* A published table at header word `off`: 0 when the server publishes none. */
template <class Head, class Ent>
static kiv_ctl_pubsnap<Ent> kiv_ctl_snappub(const kiv_ctl_area &a, uint32_t off, const char *none)
{
    kiv_ctl_pubsnap<Ent> c;
    if (off == 0) {
        c.why = none;
        return c;
    }
    c.published = true;
    Head head = {};
    c.ok = kiv_ctl_copytable(a, off, [](const Head &h) { return (int64_t)h.capacity; }, &head, &c.ent, &c.why);
    c.capacity = head.capacity;
    c.used = head.used;
    return c;
}

kiv_ctl_clientsnap kiv_ctl_snapclients(const kiv_ctl_area &a)
{
    return kiv_ctl_snappub<kiv_clienttbl, kiv_clientent>(a, a.hdr->off_clients, "this server publishes no client table");
}

kiv_ctl_childsnap kiv_ctl_snapchildren(const kiv_ctl_area &a)
{
    return kiv_ctl_snappub<kiv_childtbl, kiv_childent>(a, a.hdr->off_children,
                                                       "this server publishes no children table");
}

std::string kiv_ctl_childimage(const kiv_childent &e) { return std::string(e.image, strnlen(e.image, sizeof e.image)); }

kiv_ctl_ftoksnap kiv_ctl_snapftok(const kiv_ctl_area &a)
{
    kiv_ctl_ftoksnap f;
    kiv_ftoktbl head = {};
    f.ok = kiv_ctl_copytable(a, a.hdr->off_ftok, [](const kiv_ftoktbl &h) { return (int64_t)h.entries; }, &head,
                             &f.ent, &f.why);
    f.entries = head.entries;
    f.probed = a.hdr->sysv == KIV_SYSV_FULL;
    return f;
}

/* ---- objects of the three families --------------------------------------- */

namespace {

/* One named mapping opened and mapped for a moment. */
class kiv_ctl_view {
public:
    ~kiv_ctl_view() { close(); }
    bool open(uint16_t type, uint16_t subtype, int id)
    {
        char name[KIV_OBJNAME_MAX];
        kiv_emu_objname(type, subtype, (uint32_t)id, 0, 0, 0, name);
        map_ = kiv_sys.OpenFileMappingA(KIV_OPEN_MAPPING, FALSE, name);
        if (!map_)
            return false;
        base = static_cast<uint8_t *>(kiv_sys.MapViewOfFile(map_, KIV_OPEN_MAPPING, 0, 0, 0));
        mapped = true;
        size = kiv_ctl_viewsize(base);
        return true;
    }
    void close()
    {
        if (base)
            kiv_sys.UnmapViewOfFile(base);
        if (map_)
            kiv_sys.CloseHandle(map_);
        base = nullptr;
        map_ = nullptr;
    }
    uint8_t *base = nullptr;
    uint64_t size = 0;
    bool mapped = false; /* the mapping exists (base may still be null) */

private:
    HANDLE map_ = nullptr;
};

/* How one family reaches its objects. */
struct kiv_ctl_family {
    const char *name;
    uint16_t type;
    bool data;                                    /* a data mapping beside the header */
    uint64_t (*copylen)(const kiv_ctl_limits &l, const uint8_t *hdr, uint64_t mapped);
    kiv_mutex_t *(*lockof)(uint8_t *hdr);         /* the object's lock record, or null: */
    kiv_hlock *(*hlockof)(uint8_t *hdr);          /* its header lock */
};

uint64_t kiv_ctl_queuelen(const kiv_ctl_limits &l, const uint8_t *, uint64_t)
{
    return kiv_msgq_size(l.t, l.w, l.e);
}
uint64_t kiv_ctl_setlen(const kiv_ctl_limits &, const uint8_t *hdr, uint64_t mapped)
{
    if (mapped < sizeof(kiv_semset))
        return sizeof(kiv_semset);
    return kiv_semset_size(reinterpret_cast<const kiv_semset *>(hdr)->ds.sem_nsems);
}
uint64_t kiv_ctl_seglen(const kiv_ctl_limits &, const uint8_t *, uint64_t) { return sizeof(kiv_shmhdr); }
kiv_mutex_t *kiv_ctl_seglock(uint8_t *hdr) { return &reinterpret_cast<kiv_shmhdr *>(hdr)->lock; }
kiv_hlock *kiv_ctl_queuelock(uint8_t *hdr) { return &reinterpret_cast<kiv_msgq *>(hdr)->lock; }
kiv_hlock *kiv_ctl_setlock(uint8_t *hdr) { return &reinterpret_cast<kiv_semset *>(hdr)->lock; }

const kiv_ctl_family kiv_ctl_queues = {"message queues", KIV_OBJ_MSG, true, kiv_ctl_queuelen, nullptr,
                                       kiv_ctl_queuelock};
const kiv_ctl_family kiv_ctl_sets = {"semaphore sets", KIV_OBJ_SEM, false, kiv_ctl_setlen, nullptr, kiv_ctl_setlock};
const kiv_ctl_family kiv_ctl_segments = {"shared-memory segments", KIV_OBJ_SHM, true, kiv_ctl_seglen,
                                         kiv_ctl_seglock, nullptr};

/* Opens, locks and copies one object. */
void kiv_ctl_snapobj(const kiv_ctl_family &fam, const kiv_ctl_limits &l, kiv_ctl_objsnap *o)
{
    kiv_ctl_view v;
    if (!v.open(fam.type, KIV_SUB_HEADER, o->id)) {
        o->why = kiv_ctl_fmt("its header mapping cannot be opened (error %lu)", GetLastError());
        return;
    }
    o->found = true;
    o->mapped = v.size;
    if (!v.base || v.size < sizeof(kiv_mutex_t) + 4) {
        o->why = "its header mapping cannot be mapped";
        return;
    }
    {
        kiv_ctl_lock lock(fam.lockof ? fam.lockof(v.base) : nullptr, fam.hlockof ? fam.hlockof(v.base) : nullptr,
                          true);
        if (!lock.held()) {
            o->why = kiv_ctl_fmt("its lock %s", lock.why());
            return;
        }
        uint64_t want = fam.copylen(l, v.base, v.size);
        uint64_t n = want < v.size ? want : v.size;
        o->hdr.assign(v.base, v.base + n);
        o->copied = true;
        if (fam.type == KIV_OBJ_SEM && n >= sizeof(kiv_semset)) {
            uint32_t nsems = reinterpret_cast<const kiv_semset *>(v.base)->ds.sem_nsems;
            /* A damaged count must not make the read open thousands of names. */
            if (l.semmsl && nsems > l.semmsl)
                nsems = l.semmsl;
            for (uint32_t i = 0; i < nsems; i++)
                o->counts.push_back(kiv_sem_count(o->id, i));
        }
    }
    v.close();
    if (fam.data) {
        kiv_ctl_view d;
        o->data_found = d.open(fam.type, KIV_SUB_DATA, o->id);
        o->data_mapped = d.size;
    }
}

/* The identifiers looked for without a key-table entry: the most recent
 * ones, where a leak of the last operations would be. */
constexpr uint32_t kiv_ctl_orphanwindow = 256;

kiv_ctl_familysnap kiv_ctl_snapfamily(const kiv_ctl_family &fam, const kiv_ctl_area &a, uint32_t off,
                                      uint32_t head, kiv_ctl_depth depth)
{
    kiv_ctl_familysnap f;
    f.name = fam.name;
    kiv_ctl_limits l = kiv_ctl_limitsof(a);
    if (off == 0 || !kiv_ctl_inside(a, off, head)) {
        f.why = kiv_ctl_fmt("the header places the table at offset %u, outside the area", off);
        return f;
    }
    kiv_mutex_t *tlock = reinterpret_cast<kiv_mutex_t *>(a.base + off);
    kiv_keytbl *keys = reinterpret_cast<kiv_keytbl *>(a.base + off + head - sizeof(kiv_keytbl));
    kiv_ctl_lock lock(tlock);
    if (!lock.held()) {
        f.why = kiv_ctl_fmt("the table's lock %s", lock.why());
        return f;
    }
    f.keys.head = *keys;
    if (!kiv_ctl_inside(a, (uint64_t)off + head, (uint64_t)f.keys.head.count * sizeof(kiv_keyent))) {
        f.keys.why = kiv_ctl_fmt("its %u entries reach past the area", f.keys.head.count);
        f.why = "the key table " + f.keys.why;
        return f;
    }
    f.keys.ent.resize(f.keys.head.count);
    if (!f.keys.ent.empty())
        std::memcpy(f.keys.ent.data(), kiv_keyent_at(keys, f.keys.head.count, 0), sizeof(kiv_keyent) * f.keys.ent.size());
    f.keys.ok = true;
    f.ok = true;
    if (depth == KIV_CTL_KEYS)
        return f;
    for (const kiv_keyent &k : f.keys.ent) {
        if (!(k.flags & KIV_KEYENT_INUSE))
            continue;
        kiv_ctl_objsnap o;
        o.id = (int)k.id;
        o.key = k.key;
        kiv_ctl_snapobj(fam, l, &o);
        f.obj.push_back(std::move(o));
    }
    if (depth == KIV_CTL_ORPHANS) {
        uint32_t last = f.keys.head.last_id;
        for (uint32_t n = 0; n < kiv_ctl_orphanwindow && last - n >= 1 && last - n <= 0x7ffffffe; n++) {
            int id = (int)(last - n);
            bool keyed = false;
            for (const kiv_keyent &k : f.keys.ent)
                keyed |= (k.flags & KIV_KEYENT_INUSE) && (int)k.id == id;
            if (keyed)
                continue;
            kiv_ctl_objsnap o;
            o.id = id;
            o.keyed = false;
            kiv_ctl_snapobj(fam, l, &o);
            if (o.found)
                f.obj.push_back(std::move(o));
        }
    }
    return f;
}

} // namespace

kiv_ctl_familysnap kiv_ctl_snapqueues(const kiv_ctl_area &a, kiv_ctl_depth depth)
{
    return kiv_ctl_snapfamily(kiv_ctl_queues, a, a.hdr->off_msg, sizeof(kiv_msgtbl), depth);
}

kiv_ctl_familysnap kiv_ctl_snapsets(const kiv_ctl_area &a, kiv_ctl_depth depth)
{
    return kiv_ctl_snapfamily(kiv_ctl_sets, a, a.hdr->off_sem, sizeof(kiv_semtbl), depth);
}

kiv_ctl_familysnap kiv_ctl_snapsegments(const kiv_ctl_area &a, kiv_ctl_depth depth)
{
    return kiv_ctl_snapfamily(kiv_ctl_segments, a, a.hdr->off_shm, sizeof(kiv_shmtbl), depth);
}

const kiv_msgq *kiv_ctl_queue(const kiv_ctl_objsnap &o)
{
    return o.copied && o.hdr.size() >= sizeof(kiv_msgq) ? reinterpret_cast<const kiv_msgq *>(o.hdr.data())
                                                         : nullptr;
}

const kiv_ipc_perm *kiv_ctl_perm(const kiv_ctl_objsnap &o)
{
    return o.copied && o.hdr.size() >= sizeof(kiv_objpermhead)
               ? &reinterpret_cast<const kiv_objpermhead *>(o.hdr.data())->perm
               : nullptr;
}

const kiv_semset *kiv_ctl_set(const kiv_ctl_objsnap &o)
{
    return o.copied && o.hdr.size() >= sizeof(kiv_semset) ? reinterpret_cast<const kiv_semset *>(o.hdr.data())
                                                           : nullptr;
}

const kiv_semrec *kiv_ctl_member(const kiv_ctl_objsnap &o, uint32_t i)
{
    const kiv_semset *s = kiv_ctl_set(o);
    if (!s)
        return nullptr;
    /* Only the members that the copy holds whole. */
    uint64_t held = (o.hdr.size() - sizeof(kiv_semset)) / sizeof(kiv_semrec);
    return kiv_semrec_at(s, held < UINT32_MAX ? (uint32_t)held : UINT32_MAX, i);
}

const kiv_shmhdr *kiv_ctl_segment(const kiv_ctl_objsnap &o)
{
    return o.copied && o.hdr.size() >= sizeof(kiv_shmhdr) ? reinterpret_cast<const kiv_shmhdr *>(o.hdr.data())
                                                           : nullptr;
}

} // namespace kivctl
