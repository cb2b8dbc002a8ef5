/*
 * The global area: its plan from the settings, the check that no other
 * server's area is there, its creation and layout, and its removal.
 *
 * The area is a paging-file mapping under the 0/0 name, created with the
 * library's security attributes. Order of parts after the header, each on a
 * 64-byte boundary: request channel, reply channel, message-queue table,
 * semaphore table, shared-memory table, ftok table, the published client
 * table (clients.cpp keeps it). Nothing here is seen by
 * a client before the server's event exists, which the caller creates last.
 */
#include "server.h"

#include <algorithm>
#include <cstring>

#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "key/key.h"
#include "lock/lock.h"

kiv_server kiv_srv;

namespace {

/* No layout of this size is needed by any setting in range; the bound keeps
 * one mistyped value from asking the paging file for gigabytes. */
constexpr uint64_t kiv_srv_areamax = 256u << 20;

constexpr uint32_t kiv_srv_layoutversion = 1;

uint64_t align64(uint64_t n) { return (n + 63) & ~(uint64_t)63; }

/* Location numbers of the server's own reports. */
enum { KIV_SRV_LOC_MAPPING = 61, KIV_SRV_LOC_VIEW = 67 };

std::string areaname()
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_AREA, 0, 0, 0, 0, 0, name);
    return name;
}

std::string win32(const char *call, DWORD e) { return std::string(call) + " failed, error " + std::to_string(e); }

} // namespace

int kiv_srv_plan(const kiv_srv_settings *s, kiv_srv_layout *l, std::string *why)
{
    /* The largest message a client sends: the program-start request, or a
     * register request for a full semaphore set (the semaphore cache's
     * buffer, which also holds the reply). */
    uint64_t sembuf = kiv_setreq_bufsize(s->semmsl);
    uint32_t chanbuf = (uint32_t)std::max<uint64_t>(KIV_CHAN_MINBUF, (sembuf + 7) & ~7ull);
    uint64_t off = align64(sizeof(kiv_garea_hdr));
    uint64_t chan = align64(kiv_frame_chanbytes(s->msgwait, chanbuf));
    l->chanbuf = chanbuf;
    l->request = (uint32_t)off;
    off += chan;
    l->reply = (uint32_t)off;
    off += chan;
    l->msg = (uint32_t)off;
    off += align64(sizeof(kiv_msgtbl) - sizeof(kiv_keytbl) + kiv_keytbl_size(s->msgmni));
    l->sem = (uint32_t)off;
    off += align64(sizeof(kiv_semtbl) - sizeof(kiv_keytbl) + kiv_keytbl_size(s->semmni));
    l->shm = (uint32_t)off;
    off += align64(sizeof(kiv_shmtbl) - sizeof(kiv_keytbl) + kiv_keytbl_size(s->shmmni));
    l->ftok = (uint32_t)off;
    off += align64(kiv_ftoktbl_size(s->ftokmax));
    l->clients = (uint32_t)off;
    off += align64(kiv_clienttbl_size(s->clients));
    l->children = (uint32_t)off;
    off += align64(kiv_childtbl_size(s->clients));
    if (off > kiv_srv_areamax) {
        *why = "settings \"msgwait\", \"semmsl\", \"msgmni\", \"semmni\", \"shmmni\", \"ftokmax\": the global area "
               "would take " +
               std::to_string(off) + " bytes, more than " + std::to_string(kiv_srv_areamax);
        return -1;
    }
    l->size = (uint32_t)off;
    return 0;
}

/* What the area's header names: its server's pid and whether that
 * server's event exists. False when the area cannot be read. */
static bool kiv_srv_areaserver(HANDLE h, uint32_t *pid, bool *event)
{
    const kiv_garea_hdr *hdr =
        static_cast<const kiv_garea_hdr *>(kiv_sys.MapViewOfFile(h, FILE_MAP_READ, 0, 0, sizeof(kiv_garea_hdr)));
    *pid = 0;
    *event = false;
    if (!hdr)
        return false;
    char name[KIV_OBJNAME_MAX];
    *pid = hdr->srv_pid;
    kiv_emu_objname(KIV_OBJ_PROCEXIT, KIV_SUB_EVENT, *pid, hdr->srv_stamp_hi, hdr->srv_stamp_lo, 0, name);
    kiv_sys.UnmapViewOfFile(hdr);
    HANDLE ev = kiv_sys.OpenEventA(SYNCHRONIZE, FALSE, name);
    if (ev)
        kiv_sys.CloseHandle(ev);
    *event = ev != nullptr;
    return true;
}

/* How long a server that made the area may take to make its event before
 * the name counts as held by something else. */
constexpr DWORD kiv_srv_startwait_ms = 2000;

int kiv_srv_areafree(std::string *why)
{
    const std::string aname = areaname();
    SetLastError(0);
    HANDLE h = kiv_sys.OpenFileMappingA(FILE_MAP_READ | READ_CONTROL, FALSE, aname.c_str());
    if (!h) {
        DWORD e = GetLastError();
        if (e != ERROR_INVALID_HANDLE && e != ERROR_ACCESS_DENIED)
            return 0;
        char what[400];
        kiv_base_sectaken(aname.c_str(), KIV_KIND_MAPPING, nullptr, e, what, sizeof what);
        *why = "the global area's name " + aname + " is taken by " + what +
               ", which no emulation server made; end the process that holds it";
        return -1;
    }
    uint32_t pid = 0;
    bool ev = false;
    kiv_srv_areaserver(h, &pid, &ev);
    /* A server that started at the same moment makes its event soon after
     * the area; a name held by anything else never gets one. */
    for (DWORD waited = 0; !ev && (pid == 0 || kiv_frame_procrunning(pid)) && waited < kiv_srv_startwait_ms;
         waited += 50) {
        Sleep(50);
        kiv_srv_areaserver(h, &pid, &ev);
    }
    char owner[300] = "not readable";
    kiv_sid o;
    if (kiv_base_secowner(h, &o) == 0)
        kiv_base_sidtext(&o, owner, sizeof owner);
    kiv_sys.CloseHandle(h);
    if (ev) {
        *why = "another emulation server runs (process " + std::to_string(pid) + ")";
    } else if (pid == 0 || kiv_frame_procrunning(pid)) {
        /* Either a server that started at the same moment and has not yet
         * made its event (or written its header), or a name held by a
         * process that is no server: only time tells them apart. */
        std::string who = pid ? " (process " + std::to_string(pid) + ")" : std::string();
        *why = "another emulation server is starting" + who + ", or the global area's name " + aname +
               " is held by a mapping that no emulation server made (owner " + owner + "): no server event " +
               "appeared within " + std::to_string(kiv_srv_startwait_ms / 1000) + " s";
    } else {
        *why = "the global area of an emulation server (process " + std::to_string(pid) +
               ") that has ended is still held by processes that used it";
    }
    return -1;
}

/* Lays out the three IPC table heads and the ftok table. */
static int kiv_srv_tables(const kiv_srv_settings *s, const kiv_srv_layout *l, std::string *why)
{
    uint8_t *base = reinterpret_cast<uint8_t *>(kiv_srv.area);
    auto *msg = reinterpret_cast<kiv_msgtbl *>(base + l->msg);
    auto *sem = reinterpret_cast<kiv_semtbl *>(base + l->sem);
    auto *shm = reinterpret_cast<kiv_shmtbl *>(base + l->shm);
    if (kiv_emu_mtxinit(&msg->lock) != 0 || kiv_emu_mtxinit(&sem->lock) != 0 || kiv_emu_mtxinit(&shm->lock) != 0) {
        *why = "the table locks cannot be made";
        return -1;
    }
    msg->keys.count = s->msgmni;
    sem->semmni = s->semmni;
    sem->semmsl = s->semmsl;
    sem->semvmx = s->semvmx;
    sem->keys.count = s->semmni;
    shm->shmseg = s->shmseg;
    shm->keys.count = s->shmmni;
    if (kiv_key_ftoklayout(base + l->ftok, s->ftokmax) != 0) {
        *why = "the ftok table cannot be laid out";
        return -1;
    }
    auto *cl = reinterpret_cast<kiv_clienttbl *>(base + l->clients);
    if (kiv_emu_mtxinit(&cl->lock) != 0) {
        *why = "the client table's lock cannot be made";
        return -1;
    }
    cl->capacity = s->clients;
    auto *ch = reinterpret_cast<kiv_childtbl *>(base + l->children);
    if (kiv_emu_mtxinit(&ch->lock) != 0) {
        *why = "the children table's lock cannot be made";
        return -1;
    }
    ch->capacity = s->clients;
    return 0;
}

int kiv_srv_areamake(const kiv_srv_settings *s, const kiv_srv_layout *l, std::string *why)
{
    SetLastError(0);
    kiv_srv.mapping = kiv_sys.CreateFileMappingA(INVALID_HANDLE_VALUE, kiv_base_sec->attrs, PAGE_READWRITE, 0,
                                                 l->size, areaname().c_str());
    DWORD e = GetLastError();
    if (!kiv_srv.mapping) {
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_srv.pid, "CreateFileMapping", (int)e, KIV_SRV_LOC_MAPPING);
        *why = win32("CreateFileMapping", e);
        return -1;
    }
    kiv_srv.flags |= KIV_SRV_MAPPING;
    if (e == ERROR_ALREADY_EXISTS) {
        *why = "another emulation server made its global area just now";
        return -1;
    }
    kiv_srv.area = static_cast<kiv_garea_hdr *>(kiv_sys.MapViewOfFile(kiv_srv.mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!kiv_srv.area) {
        e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_srv.pid, "MapViewOfFile", (int)e, KIV_SRV_LOC_VIEW);
        *why = win32("MapViewOfFile", e);
        return -1;
    }
    kiv_srv.flags |= KIV_SRV_VIEW;
    kiv_srv.area_size = l->size;

    kiv_garea_hdr *h = kiv_srv.area;
    std::memcpy(h->magic, "KIV-EMU-AREA", 12);
    h->area_size = l->size;
    h->layout_version = kiv_srv_layoutversion;
    h->srv_pid = kiv_srv.pid;
    h->srv_stamp_lo = kiv_srv.stamp.dwLowDateTime;
    h->srv_stamp_hi = kiv_srv.stamp.dwHighDateTime;
    h->sysv = s->sysv;
    h->semopm = s->semopm;
    h->idseam = s->idseam ? (uint32_t)KIV_IDSEAM_ON : 0u;
    h->lockwait = s->lockwait;
    h->msg_extents = s->msgemuext;
    h->msgmax = s->msgmax;
    h->msg_init_bytes = s->msgmnb;
    h->msg_segsize = s->msgssz;
    h->msgtql = s->msgtql;
    h->msg_segments = s->msgseg;
    h->msgemuwt = s->msgemuwt;
    h->period = s->period;
    h->mutexmax = s->mutexmax;
    std::memcpy(h->trace_path, s->trace, sizeof s->trace);
    uint8_t *base = reinterpret_cast<uint8_t *>(h);
    if (kiv_frame_chanlayout(reinterpret_cast<kiv_chan *>(base + l->request), s->msgwait, l->chanbuf) != 0 ||
        kiv_frame_chanlayout(reinterpret_cast<kiv_chan *>(base + l->reply), s->msgwait, l->chanbuf) != 0) {
        *why = "the channel locks cannot be made";
        return -1;
    }
    if (kiv_srv_tables(s, l, why) != 0)
        return -1;
    h->off_request = l->request;
    h->off_reply = l->reply;
    h->off_msg = l->msg;
    h->off_sem = l->sem;
    h->off_shm = l->shm;
    h->off_ftok = l->ftok;
    h->off_clients = l->clients;
    h->off_children = l->children;
    return 0;
}

void kiv_srv_areadrop(void)
{
    if (kiv_srv.flags & KIV_SRV_VIEW)
        kiv_sys.UnmapViewOfFile(kiv_srv.area);
    kiv_srv.area = nullptr;
    kiv_srv.flags &= ~KIV_SRV_VIEW;
    if (kiv_srv.flags & KIV_SRV_MAPPING)
        kiv_sys.CloseHandle(kiv_srv.mapping);
    kiv_srv.mapping = nullptr;
    kiv_srv.flags &= ~KIV_SRV_MAPPING;
}
