/*
 * Held objects: the kernel objects of queues, semaphore sets and segments
 * that the server keeps open between their register (10) and release (20)
 * requests, so that they outlive the process that made them.
 *
 * What clients see: a register request is accepted when every descriptor
 * names a queue, set or segment object (types 1, 2, 3 with their subtypes)
 * that exists, that the server does not hold yet and that the request does
 * not name twice; then the server holds all of them. A release request is
 * accepted when the server holds every object it names; then it lets go of
 * all of them. Either request is all or nothing: a refused one changes
 * nothing.
 *
 * Owner and mode (full mode): a register writes the owner and creator of
 * the new object into its header's record as the server derives them from
 * the requester (kiv_srv_clientids), whatever the requester wrote there; a
 * release is refused unless the requester is the object's owner, its
 * creator or uid 0. The library checks the same before it asks; these
 * checks stop a client that skips its library's.
 *
 * The table belongs to the receiving thread (and to the stop sequence, once
 * that thread has ended); it needs no lock.
 */
#include "server.h"

#include <array>
#include <map>
#include <set>
#include <vector>

#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "ipc/ipc.h"

namespace {

using kiv_srv_objkey = std::array<uint32_t, 6>; /* type, subtype, n1..n4 */

std::map<kiv_srv_objkey, HANDLE> kiv_srv_held;
size_t kiv_srv_heldmax;

kiv_srv_objkey keyof(const kiv_objdesc &d) { return {d.type, d.subtype, d.n[0], d.n[1], d.n[2], d.n[3]}; }

/* The objects a client may hand over: mappings of segments, sets and
 * queues, and the members of a set. */
enum class kind { none, mapping, semaphore };
kind kindof(const kiv_objdesc &d)
{
    switch (d.type) {
    case KIV_OBJ_SHM:
    case KIV_OBJ_MSG:
        return d.subtype == KIV_SUB_HEADER || d.subtype == KIV_SUB_DATA ? kind::mapping : kind::none;
    case KIV_OBJ_SEM:
        if (d.subtype == KIV_SUB_HEADER)
            return kind::mapping;
        return d.subtype == KIV_SUB_MEMBER ? kind::semaphore : kind::none;
    default:
        return kind::none;
    }
}

/* The object as a user knows it: "queue 3", "semaphore set 1",
 * "segment 2" (the identifier msgget, semget or shmget gave); other kinds
 * by their name's numbers. */
std::string text(const kiv_objdesc &d)
{
    char buf[64];
    const char *family = d.type == KIV_OBJ_MSG ? "queue" : d.type == KIV_OBJ_SEM ? "semaphore set"
                                                 : d.type == KIV_OBJ_SHM ? "segment" : nullptr;
    if (family)
        std::snprintf(buf, sizeof buf, "%s %u", family, d.n[0]);
    else
        std::snprintf(buf, sizeof buf, "object %02x-%08x", d.type, d.n[0]);
    return buf;
}

HANDLE open(const kiv_objdesc &d, kind k, char *name)
{
    kiv_emu_objname(d.type, d.subtype, d.n[0], d.n[1], d.n[2], d.n[3], name);
    if (k == kind::mapping)
        return kiv_sys.OpenFileMappingA(KIV_OPEN_MAPPING, FALSE, name);
    return kiv_sys.OpenSemaphoreA(KIV_OPEN_SEMAPHORE, FALSE, name);
}

/* The descriptor of the mapping whose record holds the owner and mode: the
 * header of a queue or segment, the storage of a set; -1 when none. */
int permdesc(const kiv_objdesc *d, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        if (d[i].subtype == KIV_SUB_HEADER && kindof(d[i]) == kind::mapping)
            return (int)i;
    return -1;
}

/* The object's owner-and-mode record through its header mapping h, mapped
 * for the caller's use (unmap the head); null when it cannot be mapped. */
kiv_objpermhead *permview(HANDLE h)
{
    return static_cast<kiv_objpermhead *>(
        kiv_sys.MapViewOfFile(h, KIV_OPEN_MAPPING, 0, 0, sizeof(kiv_objpermhead)));
}

bool fullmode() { return kiv_srv.area && kiv_srv.area->sysv == KIV_SYSV_FULL; }

/* Full mode, register: the owner and creator of the new object are the
 * requester's. False (logged) when they cannot be written. */
bool permstamp(const kiv_objdesc *d, uint32_t count, const std::vector<HANDLE> &opened, uint32_t pid)
{
    int i = permdesc(d, count);
    kiv_base_ids ids;
    if (i < 0 || !kiv_srv_clientids(pid, &ids)) {
        kiv_srv_log("register refused: the owner of %s cannot be set", text(d[0]).c_str());
        return false;
    }
    kiv_objpermhead *v = permview(opened[(size_t)i]);
    if (!v) {
        DWORD e = GetLastError();
        kiv_srv_log("register refused: the header of %s cannot be mapped, error %lu", text(d[0]).c_str(), e);
        return false;
    }
    v->perm.uid = v->perm.cuid = ids.uid;
    v->perm.gid = v->perm.cgid = ids.gid;
    kiv_sys.UnmapViewOfFile(v);
    return true;
}

/* Full mode, release: whether the requester may remove the object (its
 * owner, its creator, uid 0). Logged when not. */
bool permremove(const kiv_objdesc *d, uint32_t count, uint32_t pid)
{
    int i = permdesc(d, count);
    kiv_base_ids ids;
    if (i < 0 || !kiv_srv_clientids(pid, &ids)) {
        kiv_srv_log("release refused: the requester of %s cannot be placed", text(d[0]).c_str());
        return false;
    }
    kiv_objpermhead *v = permview(kiv_srv_held[keyof(d[i])]);
    if (!v) {
        DWORD e = GetLastError();
        kiv_srv_log("release refused: the header of %s cannot be mapped, error %lu", text(d[0]).c_str(), e);
        return false;
    }
    kiv_ipc_perm p = v->perm;
    kiv_sys.UnmapViewOfFile(v);
    if (kiv_ipc_owns(p, ids))
        return true;
    kiv_srv_log("release refused: process %u (uid %d) is neither the owner (%d) nor the creator (%d) of %s", pid,
                ids.uid, p.uid, p.cuid, text(d[0]).c_str());
    return false;
}

void reg(const kiv_objdesc *d, uint32_t count, uint32_t pid, uint32_t *status)
{
    *status = KIV_STATUS_REFUSED;
    std::set<kiv_srv_objkey> seen;
    for (uint32_t i = 0; i < count; i++) {
        kiv_srv_objkey k = keyof(d[i]);
        if (kindof(d[i]) == kind::none || kiv_srv_held.count(k) || !seen.insert(k).second) {
            kiv_srv_log("register refused: a kernel object of %s (%u/%u) is not one to hold, held already or named "
                        "twice",
                        text(d[i]).c_str(), d[i].type, d[i].subtype);
            return;
        }
    }
    if (kiv_srv_held.size() + count > kiv_srv_heldmax) {
        kiv_srv_log("register refused: the tables name at most %u objects", (unsigned)kiv_srv_heldmax);
        return;
    }
    std::vector<HANDLE> opened;
    char name[KIV_OBJNAME_MAX];
    for (uint32_t i = 0; i < count; i++) {
        HANDLE h = open(d[i], kindof(d[i]), name);
        if (!h) {
            DWORD e = GetLastError();
            kiv_srv_log("register refused: %s cannot be opened, error %lu", name, e);
            for (HANDLE o : opened)
                kiv_sys.CloseHandle(o);
            return;
        }
        opened.push_back(h);
    }
    if (fullmode() && !permstamp(d, count, opened, pid)) {
        for (HANDLE o : opened)
            kiv_sys.CloseHandle(o);
        return;
    }
    for (uint32_t i = 0; i < count; i++)
        kiv_srv_held[keyof(d[i])] = opened[i];
    kiv_srv_log("holds the %u kernel objects of %s (%u in all)", count, text(d[0]).c_str(),
                (unsigned)kiv_srv_held.size());
    *status = 0;
}

void rel(const kiv_objdesc *d, uint32_t count, uint32_t pid, uint32_t *status)
{
    *status = KIV_STATUS_REFUSED;
    std::set<kiv_srv_objkey> seen;
    for (uint32_t i = 0; i < count; i++) {
        kiv_srv_objkey k = keyof(d[i]);
        if (!kiv_srv_held.count(k) || !seen.insert(k).second) {
            kiv_srv_log("release refused: a kernel object of %s (%u/%u) is not held or named twice",
                        text(d[i]).c_str(), d[i].type, d[i].subtype);
            return;
        }
    }
    if (fullmode() && !permremove(d, count, pid))
        return;
    for (uint32_t i = 0; i < count; i++) {
        auto it = kiv_srv_held.find(keyof(d[i]));
        if (!kiv_srv_segkeep(d[i], it->second))
            kiv_sys.CloseHandle(it->second);
        kiv_srv_held.erase(it);
    }
    kiv_srv_log("let go of the %u kernel objects of %s (%u held)", count, text(d[0]).c_str(),
                (unsigned)kiv_srv_held.size());
    *status = 0;
}

} // namespace

void kiv_srv_objectsinit(uint32_t capacity) { kiv_srv_heldmax = capacity; }

void kiv_srv_objects(const kiv_req_objects *req, uint32_t length, uint32_t pid, uint32_t *status)
{
    /* The caller made sure the head is there; the descriptors must be too. */
    if (req->count == 0 || !kiv_objreq_desc(req, length, req->count - 1)) {
        kiv_srv_log("request %u refused: %u descriptors do not fit its %u bytes", req->code, req->count, length);
        *status = KIV_STATUS_REFUSED;
        return;
    }
    const kiv_objdesc *d = kiv_objreq_desc(req, length, 0);
    if (req->code == KIV_REQ_REGISTER)
        reg(d, req->count, pid, status);
    else
        rel(d, req->count, pid, status);
}

void kiv_srv_objectsterm(void)
{
    if (!kiv_srv_held.empty())
        kiv_srv_log("lets go of %u objects", (unsigned)kiv_srv_held.size());
    for (auto &o : kiv_srv_held)
        kiv_sys.CloseHandle(o.second);
    kiv_srv_held.clear();
    kiv_srv_segkeepterm();
}
