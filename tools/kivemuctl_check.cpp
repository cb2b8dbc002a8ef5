/*
 * kivemuctl check: what must hold in the shared structures, tested on the
 * copies that kivemuctl_snap.cpp took under each table's lock.
 *
 * What callers see: every broken rule is one line in the report, naming the
 * object, the list or the entry, and both what was found and what was
 * expected. Notes name states the design allows that still deserve a look
 * (an object whose removal failed half way, say). Nothing here touches
 * shared memory: the checks read copies only, so a check may take as long
 * as it likes.
 *
 * What holds under a table's lock, since every change happens inside it:
 * each index-linked list stays within its array, ends at its tail word, does
 * not loop and shares no entry with another list; together the lists hold
 * every entry of their array; every count equals what it counts; and the
 * accounting of a queue (messages, bytes, segments, reservations, claims),
 * of a set (values against the Windows semaphores) and of the key tables
 * (one live object per entry in use) adds up.
 *
 * The rules of the lists, queues, key tables, sets, segments and ftok paths
 * are the library's own (base/check.h), which the library also runs on a
 * structure whose lock it found abandoned; this file adds what only a view
 * from outside can tell (objects against their key entries, data mappings,
 * the channels' exchange state) and turns the findings into report lines.
 */
#include "kivemuctl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include <winternl.h>
#include <aclapi.h>

#include "base/security.h"
#include "frame/channel.h"
#include "base/check.h"
#include "frame/keytable.h"
#include "msg/msg.h"
#include "sem/sem.h"
#include "shm/shm.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "key/key.h"

namespace kivctl {

static std::string kiv_ctl_vfmt(const char *format, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, format, ap);
    return buf;
}

void kiv_ctl_report::error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    errors.push_back(kiv_ctl_vfmt(format, ap));
    va_end(ap);
}

void kiv_ctl_report::note(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    notes.push_back(kiv_ctl_vfmt(format, ap));
    va_end(ap);
}

bool kiv_ctl_alive(uint32_t pid) { return kiv_frame_procrunning(pid); }

namespace {

/* "entries 3, 4, 9 and 2 more" */
std::string kiv_ctl_indexes(const std::vector<uint32_t> &v)
{
    char buf[160];
    kiv_base_chkindexes(v.data(), (uint32_t)v.size(), buf, sizeof buf);
    return buf;
}

/* The library's rules report into the report's errors. */
void kiv_ctl_sink(void *ctx, const char *text) { static_cast<kiv_ctl_report *>(ctx)->errors.push_back(text); }
kiv_chk kiv_ctl_chk(kiv_ctl_report *r) { return {kiv_ctl_sink, r, 0}; }

/* One index-linked list, walked by the library's rule (base/check.h);
 * kiv_ctl_walk returns its entries in list order. */
using kiv_ctl_list = kiv_chklist;

/* Names the list an owner tag stands for. */
using kiv_ctl_names = std::function<std::string(uint32_t)>;

struct kiv_ctl_walkfns {
    const std::function<uint32_t(uint32_t)> *next;
    const kiv_ctl_names *names;
};
uint32_t kiv_ctl_walknext(const void *ctx, uint32_t i) { return (*static_cast<const kiv_ctl_walkfns *>(ctx)->next)(i); }
void kiv_ctl_walkname(const void *ctx, uint32_t tag, char *buf, uint32_t size)
{
    std::snprintf(buf, size, "%s", (*static_cast<const kiv_ctl_walkfns *>(ctx)->names)(tag).c_str());
}

std::vector<uint32_t> kiv_ctl_walk(const std::string &obj, const kiv_ctl_list &l, uint32_t count,
                                   const std::function<uint32_t(uint32_t)> &next, std::vector<uint32_t> &owner,
                                   const kiv_ctl_names &names, kiv_ctl_report *r)
{
    std::vector<uint32_t> order((size_t)count + 1);
    kiv_ctl_walkfns fns = {&next, &names};
    kiv_chk c = kiv_ctl_chk(r);
    uint32_t n = kiv_base_chkwalk(&c, obj.c_str(), l,
                                 {count, kiv_ctl_walknext, &fns, kiv_ctl_walkname}, owner.data(), order.data());
    order.resize(n);
    return order;
}

/* The entries no list took. */
void kiv_ctl_unowned(const std::string &obj, const char *one, const char *many, const std::vector<uint32_t> &owner,
                     uint32_t count, kiv_ctl_report *r)
{
    kiv_chk c = kiv_ctl_chk(r);
    kiv_base_chkunowned(&c, obj.c_str(), one, many, owner.data(), count);
}

} // namespace

/* ---- channels ------------------------------------------------------------ */

void kiv_ctl_checkchan(const kiv_ctl_chansnap &c, kiv_ctl_report *r)
{
    if (!c.ok) {
        r->error("%s: %s", c.name, c.why.c_str());
        return;
    }
    const kiv_chan &k = c.rec;
    std::string obj = c.name;
    if (k.msgwait == 0)
        r->error("%s: its \"msgwait\" limit is 0", c.name);
    if (c.count < 2ull * k.msgwait)
        r->error("%s: %u waiter entries for \"msgwait\" %u: twice as many are needed, or the free list can run dry",
                 c.name, c.count, k.msgwait);
    if (k.buf_size < KIV_CHAN_MINBUF)
        r->error("%s: its buffer of %u bytes is shorter than the longest request (%u bytes)", c.name, k.buf_size,
                 KIV_CHAN_MINBUF);

    static const char *const names[] = {"", "the receive list", "the send list", "the free list"};
    std::vector<uint32_t> owner((size_t)c.count + 1, 0);
    auto lname = [](uint32_t t) { return std::string(names[t]); };
    auto next = [&](uint32_t i) { return c.ent[i].next; };
    std::vector<uint32_t> recv = kiv_ctl_walk(obj, {names[1], k.recv_first, true, k.recv_last, 1}, c.count, next,
                                              owner, lname, r);
    std::vector<uint32_t> send = kiv_ctl_walk(obj, {names[2], k.send_first, true, k.send_last, 2}, c.count, next,
                                              owner, lname, r);
    std::vector<uint32_t> freel = kiv_ctl_walk(obj, {names[3], k.free_first, true, k.free_last, 3}, c.count, next,
                                               owner, lname, r);
    kiv_ctl_unowned(obj, "waiter entry", "waiter entries", owner, c.count, r);

    if (k.nrecv != recv.size())
        r->error("%s: counts %u waiting receivers, but the receive list holds %u", c.name, k.nrecv,
                 (unsigned)recv.size());
    if (k.nsend != send.size())
        r->error("%s: counts %u waiting senders, but the send list holds %u", c.name, k.nsend, (unsigned)send.size());
    if (k.nrecv > k.msgwait)
        r->error("%s: %u waiting receivers, more than its \"msgwait\" limit of %u", c.name, k.nrecv, k.msgwait);
    if (k.nsend > k.msgwait)
        r->error("%s: %u waiting senders, more than its \"msgwait\" limit of %u", c.name, k.nsend, k.msgwait);

    std::vector<uint32_t> owners;
    bool sender_owns = false;
    for (int side = 0; side < 2; side++) {
        uint32_t want = side == 0 ? KIV_WT_RECEIVER : KIV_WT_SENDER;
        for (uint32_t i : side == 0 ? recv : send) {
            const kiv_waiter &e = c.ent[i];
            if (e.kind != want)
                r->error("%s: entry %u on %s has kind %u, expected %u (%s)", c.name, i, names[1 + side], e.kind,
                         want, side == 0 ? "a receiver" : "a sender");
            if (e.pid == 0 || e.pid != e.pid2 || e.tid != e.tid2)
                r->error("%s: entry %u on %s names process %u thread %u, and again process %u thread %u", c.name,
                         i, names[1 + side], e.pid, e.tid, e.pid2, e.tid2);
            if (side == 0 && e.tag != kiv_emu_instag(e.pid, e.tid))
                r->error("%s: receiver entry %u of process %u thread %u waits under tag %08x, not its own %08x",
                         c.name, i, e.pid, e.tid, e.tag, kiv_emu_instag(e.pid, e.tid));
            if ((e.flags & (KIV_WT_WOKEN | KIV_WT_CANCELLED)) == KIV_WT_WOKEN) {
                owners.push_back(i);
                sender_owns |= side == 1;
            }
        }
    }
    for (uint32_t i : freel)
        if (c.ent[i].flags & KIV_WT_WOKEN)
            r->error("%s: free entry %u is marked woken (flags %#x)", c.name, i, c.ent[i].flags);

    bool busy = (k.state & KIV_CHAN_BUSY) != 0;
    if (busy && owners.empty())
        r->error("%s: busy, but no woken entry is left to finish the exchange", c.name);
    if (owners.size() > 1)
        r->error("%s: entries %s are all woken for the one exchange the channel carries at a time", c.name,
                 kiv_ctl_indexes(owners).c_str());
    if (!busy && !owners.empty())
        r->error("%s: idle, but entry %u is woken as if an exchange ran", c.name, owners[0]);
    if (!busy && k.msg_length != 0)
        r->error("%s: idle, but its buffer holds a message of %u bytes", c.name, k.msg_length);
    if (busy && k.msg_length > k.buf_size)
        r->error("%s: holds a message of %u bytes in a buffer of %u", c.name, k.msg_length, k.buf_size);
    if (busy && sender_owns && owners.size() == 1 && k.msg_length != 0)
        r->error("%s: a message of %u bytes is in the buffer before the woken sender wrote one", c.name,
                 k.msg_length);
}

/* ---- clients ------------------------------------------------------------- */

/* What both published tables must hold: the table could be read, no
 * process in two entries, the count of used entries right. */
template <class Ent>
static bool kiv_ctl_checkpub(const kiv_ctl_pubsnap<Ent> &c, const char *table, const char *what, kiv_ctl_report *r)
{
    if (!c.published) {
        r->note("%s: %s", table, c.why.c_str());
        return false;
    }
    if (!c.ok) {
        r->error("%s: %s", table, c.why.c_str());
        return false;
    }
    std::map<uint32_t, uint32_t> seen;
    uint32_t used = 0;
    for (uint32_t i = 0; i < c.ent.size(); i++) {
        if (!c.ent[i].pid)
            continue;
        used++;
        auto it = seen.find(c.ent[i].pid);
        if (it != seen.end())
            r->error("%s: process %u is in entries %u and %u", table, c.ent[i].pid, it->second, i);
        else
            seen[c.ent[i].pid] = i;
    }
    if (used != c.used)
        r->error("%s: counts %u %s, but %u entries hold one", table, c.used, what, used);
    return true;
}

void kiv_ctl_checkclients(const kiv_ctl_clientsnap &c, kiv_ctl_report *r)
{
    kiv_ctl_checkpub(c, "client table", "clients", r);
}

void kiv_ctl_checkchildren(const kiv_ctl_childsnap &c, kiv_ctl_report *r)
{
    if (!kiv_ctl_checkpub(c, "children table", "children", r))
        return;
    /* The server writes used entries first and every name with its NUL. */
    bool free = false;
    for (uint32_t i = 0; i < c.ent.size(); i++) {
        const kiv_childent &e = c.ent[i];
        if (!e.pid) {
            free = true;
            continue;
        }
        if (free)
            r->error("children table: process %u is in entry %u, after a free entry", e.pid, i);
        if (!memchr(e.image, 0, sizeof e.image))
            r->error("children table: the program name of process %u has no end", e.pid);
    }
}

/* ---- key tables ---------------------------------------------------------- */

/* Header flags of the three families share their values. */
static_assert((uint32_t)KIV_MSGQ_REMOVED == (uint32_t)KIV_SEMSET_REMOVED &&
              (uint32_t)KIV_SEMSET_REMOVED == (uint32_t)KIV_SHMSEG_REMOVED);
static_assert((uint32_t)KIV_MSGQ_READY == (uint32_t)KIV_SEMSET_READY &&
              (uint32_t)KIV_SEMSET_READY == (uint32_t)KIV_SHMSEG_READY);

static const char *kiv_ctl_single(const kiv_ctl_familysnap &f)
{
    if (!std::strcmp(f.name, "message queues"))
        return "queue";
    if (!std::strcmp(f.name, "semaphore sets"))
        return "set";
    return "segment";
}

/* The flags word of a copied object, where kiv_objhead keeps it in all three. */
static bool kiv_ctl_flagsof(const kiv_ctl_objsnap &o, uint32_t *flags)
{
    if (!o.copied || o.hdr.size() < sizeof(kiv_objhead))
        return false;
    std::memcpy(flags, o.hdr.data() + offsetof(kiv_objhead, flags), sizeof *flags);
    return true;
}

void kiv_ctl_checkkeys(const kiv_ctl_familysnap &f, kiv_ctl_report *r)
{
    const char *one = kiv_ctl_single(f);
    if (!f.ok) {
        r->error("%s: %s", f.name, f.why.c_str());
        return;
    }
    const kiv_keytbl &h = f.keys.head;
    kiv_chk c = kiv_ctl_chk(r);
    kiv_frame_keycheck(f.name, h, f.keys.ent.data(), (uint32_t)f.keys.ent.size(), &c);

    for (const kiv_ctl_objsnap &o : f.obj) {
        uint32_t flags = 0;
        bool have = kiv_ctl_flagsof(o, &flags);
        if (!o.keyed) {
            if (!have)
                r->error("%s %d exists without a key-table entry and %s", one, o.id, o.why.c_str());
            else if (flags & KIV_MSGQ_REMOVED)
                r->note("%s %d was removed and is still held open by some process", one, o.id);
            else if (!(flags & KIV_MSGQ_READY))
                r->note("%s %d never became ready (its creation failed) and is still held open by some process",
                        one, o.id);
            else
                r->error("%s %d exists and is ready, but no key-table entry names it", one, o.id);
            continue;
        }
        if (!o.found) {
            r->error("%s %d: the key table names it (key 0x%08x), but it does not exist: %s", one, o.id, o.key,
                     o.why.c_str());
            continue;
        }
        if (!have) {
            r->error("%s %d: %s", one, o.id, o.why.c_str());
            continue;
        }
        if (flags & KIV_MSGQ_REMOVED)
            r->note("%s %d was removed, but its key 0x%08x still names it: its removal failed half way and it "
                    "refuses every operation",
                    one, o.id, o.key);
        else if (!(flags & KIV_MSGQ_READY))
            r->error("%s %d: never became ready, but the key table names it (key 0x%08x)", one, o.id, o.key);
        uint32_t objkey = 0;
        bool haskey = false;
        if (const kiv_semset *s = kiv_ctl_set(o); s && f.name == std::string("semaphore sets")) {
            objkey = (uint32_t)s->ds.sem_key;
            haskey = true;
        } else if (const kiv_shmhdr *g = kiv_ctl_segment(o); g && f.name == std::string("shared-memory segments")) {
            objkey = (uint32_t)g->ds.shm_key;
            haskey = true;
        }
        if (haskey && objkey != o.key)
            r->error("%s %d: created for key 0x%08x, but the key table gives it key 0x%08x", one, o.id, objkey,
                     o.key);
    }
}

/* ---- message queues ------------------------------------------------------ */

void kiv_ctl_checkqueue(const kiv_ctl_limits &l, const kiv_ctl_objsnap &o, kiv_ctl_report *r)
{
    const kiv_msgq *q = kiv_ctl_queue(o);
    if (!q)
        return; /* reported with the key table */
    kiv_chk c = kiv_ctl_chk(r);
    if (!kiv_msg_check(o.id, o.hdr.data(), o.hdr.size(), o.mapped, {l.t, l.w, l.e, l.s, l.z}, kiv_ctl_alive, &c))
        return;
    bool removed = (q->flags & KIV_MSGQ_REMOVED) != 0;
    if (o.data_found && o.data_mapped < (uint64_t)l.s * l.z)
        r->error("queue %d: its data area holds %llu bytes, its %u segments need %llu", o.id,
                 (unsigned long long)o.data_mapped, l.s, (unsigned long long)l.s * l.z);
    if (!o.data_found && !removed)
        r->error("queue %d: its data area does not exist", o.id);
}

/* ---- semaphore sets ------------------------------------------------------ */

void kiv_ctl_checkset(const kiv_ctl_limits &l, const kiv_ctl_objsnap &o, kiv_ctl_report *r)
{
    const kiv_semset *s = kiv_ctl_set(o);
    if (!s)
        return;
    kiv_chk c = kiv_ctl_chk(r);
    kiv_sem_setcheck(o.id, o.hdr.data(), o.hdr.size(), o.mapped, l.semmsl, l.semvmx, o.counts.data(),
                     (uint32_t)o.counts.size(), &c);
}

/* ---- shared-memory segments ---------------------------------------------- */

void kiv_ctl_checksegment(const kiv_ctl_objsnap &o, kiv_ctl_report *r)
{
    const kiv_shmhdr *h = kiv_ctl_segment(o);
    if (!h)
        return;
    bool removed = (h->flags & KIV_SHMSEG_REMOVED) != 0;
    kiv_chk c = kiv_ctl_chk(r);
    kiv_shm_segcheck(o.id, *h, &c);
    if (!o.data_found) {
        if (!removed)
            r->error("segment %d: its data mapping does not exist", o.id);
    } else if (h->ds.shm_segsz > 0 && o.data_mapped < (uint64_t)h->ds.shm_segsz) {
        r->error("segment %d: its data mapping holds %llu bytes, its size is %d", o.id,
                 (unsigned long long)o.data_mapped, h->ds.shm_segsz);
    }
}

/* ---- ftok paths ---------------------------------------------------------- */

void kiv_ctl_checkftok(const kiv_ctl_ftoksnap &f, kiv_ctl_report *r)
{
    if (!f.ok) {
        r->error("ftok table: %s", f.why.c_str());
        return;
    }
    kiv_chk c = kiv_ctl_chk(r);
    kiv_key_ftokcheck(f.ent.data(), (uint32_t)f.ent.size(), f.probed, &c);
}

/* ---- names ----------------------------------------------------------------
 * Objects under the library's names that the library did not make: found in
 * the object directory the Global\ names live in (\BaseNamedObjects), each
 * judged by its type against the one its name stands for, and by its access
 * list against the shapes of the library's lists. Reported as notes: a name
 * taken first is no damage to the shared structures, but a maker of that
 * name will refuse it. */

namespace {

struct kiv_ctl_dirent {
    UNICODE_STRING name;
    UNICODE_STRING type;
};
using kiv_ctl_opendir_fn = LONG(NTAPI *)(HANDLE *, ACCESS_MASK, OBJECT_ATTRIBUTES *);
using kiv_ctl_querydir_fn = LONG(NTAPI *)(HANDLE, PVOID, ULONG, BOOLEAN, BOOLEAN, PULONG, PULONG);

/* The kernel type a library name stands for; null for a name the library
 * does not give. */
const char *kiv_ctl_nametype(const std::string &n)
{
    static const char prefix[] = "KIV-EMU_";
    unsigned type = 0, sub = 0;
    if (n.compare(0, sizeof prefix - 1, prefix) == 0) {
        if (std::sscanf(n.c_str() + sizeof prefix - 1, "%x-%x-", &type, &sub) != 2)
            return nullptr;
        switch (type << 8 | sub) {
        case KIV_OBJ_AREA << 8:
        case KIV_OBJ_SHM << 8 | KIV_SUB_HEADER:
        case KIV_OBJ_SHM << 8 | KIV_SUB_DATA:
        case KIV_OBJ_SEM << 8 | KIV_SUB_HEADER:
        case KIV_OBJ_MSG << 8 | KIV_SUB_HEADER:
        case KIV_OBJ_MSG << 8 | KIV_SUB_DATA:
            return "Section";
        case KIV_OBJ_SEM << 8 | KIV_SUB_MEMBER:
        case KIV_OBJ_CHILDEXIT << 8 | KIV_SUB_MEMBER:
            return "Semaphore";
        case KIV_OBJ_MUTEX << 8 | KIV_SUB_MUTEX:
            return "Mutant";
        case KIV_OBJ_WAKE << 8 | KIV_SUB_EVENT:
        case KIV_OBJ_PROCEXIT << 8 | KIV_SUB_EVENT:
        case KIV_OBJ_HLOCK << 8 | KIV_SUB_EVENT:
            return "Event";
        default:
            return nullptr;
        }
    }
    if (n.compare(0, 12, "KIV_SIGPEND_") == 0)
        return "Section";
    if (n.compare(0, 7, "KIV_SIG") == 0)
        return "Semaphore";
    return nullptr;
}

HANDLE kiv_ctl_openrc(const std::string &type, const std::string &name)
{
    if (type == "Event")
        return OpenEventA(READ_CONTROL, FALSE, name.c_str());
    if (type == "Semaphore")
        return OpenSemaphoreA(READ_CONTROL, FALSE, name.c_str());
    if (type == "Mutant")
        return OpenMutexA(READ_CONTROL, FALSE, name.c_str());
    return OpenFileMappingA(READ_CONTROL, FALSE, name.c_str());
}

std::string kiv_ctl_narrow(const UNICODE_STRING &u)
{
    std::string s;
    for (USHORT i = 0; i < u.Length / 2; i++)
        s += u.Buffer[i] < 0x80 ? (char)u.Buffer[i] : '?';
    return s;
}

} // namespace

void kiv_ctl_checknames(kiv_ctl_report *r)
{
    HMODULE nt = GetModuleHandleA("ntdll.dll");
    auto opendir = reinterpret_cast<kiv_ctl_opendir_fn>(
        reinterpret_cast<void *>(nt ? GetProcAddress(nt, "NtOpenDirectoryObject") : nullptr));
    auto querydir = reinterpret_cast<kiv_ctl_querydir_fn>(
        reinterpret_cast<void *>(nt ? GetProcAddress(nt, "NtQueryDirectoryObject") : nullptr));
    if (!opendir || !querydir) {
        r->note("names: the object directory cannot be read here");
        return;
    }
    wchar_t path[] = L"\\BaseNamedObjects";
    UNICODE_STRING us = {(USHORT)(sizeof path - sizeof(wchar_t)), (USHORT)sizeof path, path};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, 0, nullptr, nullptr);
    HANDLE dir = nullptr;
    if (opendir(&dir, 0x1 /* DIRECTORY_QUERY */, &oa) != 0) {
        r->note("names: the object directory cannot be opened");
        return;
    }
    alignas(8) static unsigned char buf[8192];
    ULONG ctx = 0, len = 0;
    for (bool first = true; querydir(dir, buf, sizeof buf, TRUE, first, &ctx, &len) == 0; first = false) {
        const auto *e = reinterpret_cast<const kiv_ctl_dirent *>(buf);
        std::string name = kiv_ctl_narrow(e->name), type = kiv_ctl_narrow(e->type);
        if (name.compare(0, 4, "KIV-") != 0 && name.compare(0, 4, "KIV_") != 0)
            continue;
        const char *want = kiv_ctl_nametype(name);
        std::string full = "Global\\" + name;
        if (!want) {
            r->note("name %s: of type %s, under the library's prefix with a code the library never gives",
                    full.c_str(), type.c_str());
            continue;
        }
        if (type != want) {
            r->note("name %s: of type %s, not the library's %s: the library did not make it", full.c_str(),
                    type.c_str(), want);
            continue;
        }
        HANDLE h = kiv_ctl_openrc(type, full);
        if (!h) {
            DWORD err = GetLastError();
            if (err == ERROR_ACCESS_DENIED)
                r->note("name %s: of type %s, refuses to show its access list, which every object of the "
                        "library shows: the library did not make it",
                        full.c_str(), type.c_str());
            continue; /* gone meanwhile */
        }
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) ==
                ERROR_SUCCESS &&
            !kiv_base_seclistours(dacl)) {
            char what[400];
            kiv_base_sectaken(full.c_str(), KIV_KIND_EVENT, h, ERROR_ALREADY_EXISTS, what, sizeof what);
            r->note("name %s: of type %s, %s: the library did not make it", full.c_str(), type.c_str(), what);
        }
        if (sd)
            LocalFree(sd);
        CloseHandle(h);
    }
    CloseHandle(dir);
}

} // namespace kivctl
