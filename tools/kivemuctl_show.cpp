/*
 * kivemuctl status, ipcs and check: what the snapshots say, as text for
 * people or as JSON for scripts.
 *
 * What callers see: "status" names the server (process, receiving thread,
 * start time), its effective settings under the names kivemusrv takes them
 * (so that the lines form a valid settings file), how full the tables are
 * and the registered clients. "ipcs" lists queues, sets, segments and ftok
 * paths; "ipcs -l" and "ipcs -u" show instead the limits of the queues,
 * sets and segments and what of them is in use, the figures the library's
 * limits and usage commands give (msg.h, sem.h, shm.h), in either mode of
 * the server. "check" prints one line per inconsistency and exits 1 when there
 * is any. Times of the server and of clients are local, to the
 * millisecond; creation and use times of objects are local, to the second.
 *
 * How it works: every command takes its snapshots first (each under its
 * table's lock, kivemuctl_snap.cpp) and prints afterwards, holding nothing.
 */
#include "kivemuctl.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "frame/channel.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "msg/msg.h"
#include "sem/sem.h"
#include "shm/shm.h"

namespace kivctl {

std::string kiv_ctl_fmt(const char *format, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

std::string kiv_ctl_image(uint32_t pid)
{
    HANDLE h = kiv_sys.OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h)
        return "?";
    char path[MAX_PATH];
    DWORD n = sizeof path;
    BOOL ok = QueryFullProcessImageNameA(h, 0, path, &n);
    kiv_sys.CloseHandle(h);
    if (!ok || n == 0)
        return "?";
    const char *base = std::strrchr(path, '\\');
    return base ? base + 1 : path;
}

std::string kiv_ctl_stamptext(uint32_t lo, uint32_t hi)
{
    FILETIME ft = {lo, hi};
    SYSTEMTIME st;
    if ((lo == 0 && hi == 0) || !FileTimeToSystemTime(&ft, &st))
        return "-";
    return kiv_ctl_fmt("%04u-%02u-%02u %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                       st.wSecond, st.wMilliseconds);
}

std::string kiv_ctl_timetext(int64_t t)
{
    if (t == 0)
        return "-";
    /* Seconds since 1970 to a FILETIME (100 ns since 1601), then local. */
    uint64_t v = (uint64_t)(t + 11644473600ll) * 10000000ull;
    FILETIME utc = {(DWORD)v, (DWORD)(v >> 32)}, local;
    SYSTEMTIME st;
    if (t < 0 || !FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st))
        return kiv_ctl_fmt("%lld", (long long)t);
    return kiv_ctl_fmt("%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                       st.wSecond);
}

std::string kiv_ctl_jstr(const std::string &s)
{
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            o += '\\', o += (char)c;
        else if (c < 0x20)
            o += kiv_ctl_fmt("\\u%04x", c);
        else
            o += (char)c;
    }
    return o + "\"";
}

namespace {

/* The area of the running server; reports and fails when there is none. */
bool kiv_ctl_server(kiv_ctl_area *a)
{
    if (kiv_emu_libsvrcheck() == 0 && kiv_ctl_areaget(a))
        return true;
    std::fprintf(stderr, "kivemuctl: no emulation server runs\n");
    return false;
}

/* A JSON object built field by field. */
class kiv_ctl_json {
public:
    kiv_ctl_json &num(const char *k, int64_t v) { return raw(k, std::to_string(v)); }
    kiv_ctl_json &str(const char *k, const std::string &v) { return raw(k, kiv_ctl_jstr(v)); }
    kiv_ctl_json &boolean(const char *k, bool v) { return raw(k, v ? "true" : "false"); }
    kiv_ctl_json &raw(const char *k, const std::string &v)
    {
        s_ += (s_.empty() ? "" : ",") + kiv_ctl_jstr(k) + ":" + v;
        return *this;
    }
    std::string text() const { return "{" + s_ + "}"; }

private:
    std::string s_;
};

std::string kiv_ctl_jarray(const std::vector<std::string> &items)
{
    std::string s = "[";
    for (size_t i = 0; i < items.size(); i++)
        s += (i ? "," : "") + items[i];
    return s + "]";
}

/* One named setting of the area, in kivemusrv's terms. */
struct kiv_ctl_setting {
    const char *name;
    int64_t value; /* -1: not known (its table cannot be reached) */
};

std::vector<kiv_ctl_setting> kiv_ctl_settings(const kiv_ctl_area &a, const kiv_ctl_chansnap &req,
                                              const kiv_ctl_clientsnap &cl)
{
    const kiv_garea_hdr *h = a.hdr;
    auto tbl = [&](uint32_t off, uint32_t len) -> const uint8_t * {
        return off && kiv_ctl_inside(a, off, len) ? a.base + off : nullptr;
    };
    auto *msg = reinterpret_cast<const kiv_msgtbl *>(tbl(h->off_msg, sizeof(kiv_msgtbl)));
    auto *sem = reinterpret_cast<const kiv_semtbl *>(tbl(h->off_sem, sizeof(kiv_semtbl)));
    auto *shm = reinterpret_cast<const kiv_shmtbl *>(tbl(h->off_shm, sizeof(kiv_shmtbl)));
    auto *ftok = reinterpret_cast<const kiv_ftoktbl *>(tbl(h->off_ftok, sizeof(kiv_ftoktbl)));
    /* The table heads' sizes are written once, before any client attached. */
    return {
        {"msgmax", h->msgmax},
        {"msgmnb", h->msg_init_bytes},
        {"msgmni", msg ? (int64_t)msg->keys.count : -1},
        {"msgssz", h->msg_segsize},
        {"msgseg", h->msg_segments},
        {"msgtql", h->msgtql},
        {"msgemuwt", h->msgemuwt},
        {"msgemuext", h->msg_extents},
        {"msgwait", req.ok ? (int64_t)req.rec.msgwait : -1},
        {"semmni", sem ? (int64_t)sem->semmni : -1},
        {"semmsl", sem ? (int64_t)sem->semmsl : -1},
        {"semvmx", sem ? (int64_t)sem->semvmx : -1},
        {"shmmni", shm ? (int64_t)shm->keys.count : -1},
        {"shmseg", shm ? (int64_t)shm->shmseg : -1},
        {"ftokmax", ftok ? (int64_t)ftok->entries : -1},
        {"mutexmax", h->mutexmax},
        {"period", h->period},
        {"clients", cl.ok ? (int64_t)cl.capacity : -1},
        {"semopm", h->semopm},
    };
}

/* The area's System V mode as kivemusrv's "sysv" setting names it; an
 * unknown word (a newer server's) is shown as its number. */
std::string kiv_ctl_sysv(const kiv_ctl_area &a)
{
    switch (a.hdr->sysv) {
    case KIV_SYSV_SPEC:
        return "spec";
    case KIV_SYSV_FULL:
        return "full";
    default:
        return std::to_string(a.hdr->sysv);
    }
}

/* The area's trace name, cut at its terminator within the field. */
std::string kiv_ctl_trace(const kiv_ctl_area &a)
{
    return std::string(a.hdr->trace_path, strnlen(a.hdr->trace_path, sizeof a.hdr->trace_path));
}

uint32_t kiv_ctl_inuse(const kiv_ctl_familysnap &f)
{
    uint32_t n = 0;
    for (const kiv_keyent &e : f.keys.ent)
        n += (e.flags & KIV_KEYENT_INUSE) != 0;
    return n;
}

uint32_t kiv_ctl_ftokused(const kiv_ctl_ftoksnap &f)
{
    uint32_t n = 0;
    for (const kiv_ftokent &e : f.ent)
        n += e.path[0] != 0;
    return n;
}

/* Length of an index-linked list of a queue's waiter array, bounded. */
uint32_t kiv_ctl_waiting(const kiv_ctl_objsnap &o, uint32_t first, uint32_t w)
{
    const kiv_msgq *q = kiv_ctl_queue(o);
    uint32_t n = 0;
    if (!q)
        return 0;
    /* Only the entries that the copy holds whole are read. */
    uint64_t room = o.hdr.size() > (uint64_t)q->wait_off + KIV_COUNT_WORD
                        ? (o.hdr.size() - q->wait_off - KIV_COUNT_WORD) / sizeof(kiv_waiter)
                        : 0;
    uint32_t held = room == 0 ? 0 : room - 1 < w ? (uint32_t)(room - 1) : w;
    for (uint32_t i = first; i != 0 && n <= w; n++) {
        const kiv_waiter *e = kiv_msgwt_at(q, held, i);
        if (!e)
            break;
        i = e->next;
    }
    return n;
}

const char *kiv_ctl_state(const kiv_ctl_objsnap &o)
{
    uint32_t flags = 0;
    if (!o.copied || o.hdr.size() < sizeof(kiv_objhead))
        return o.found ? "unreadable" : "missing";
    std::memcpy(&flags, o.hdr.data() + offsetof(kiv_objhead, flags), sizeof flags);
    if (flags & KIV_MSGQ_REMOVED)
        return "removed";
    return flags & KIV_MSGQ_READY ? "ready" : "not ready";
}

/* Everything the server's tables hold, each part copied under its lock. */
struct kiv_ctl_tables {
    kiv_ctl_chansnap req, rep;
    kiv_ctl_clientsnap cl;
    kiv_ctl_childsnap ch;
    kiv_ctl_familysnap q, s, m;
    kiv_ctl_ftoksnap f;
};

kiv_ctl_tables kiv_ctl_snapall(const kiv_ctl_area &a, kiv_ctl_depth depth)
{
    kiv_ctl_tables t;
    t.req = kiv_ctl_snapchan(a, "request channel", a.hdr->off_request);
    t.rep = kiv_ctl_snapchan(a, "reply channel", a.hdr->off_reply);
    t.cl = kiv_ctl_snapclients(a);
    t.ch = kiv_ctl_snapchildren(a);
    t.q = kiv_ctl_snapqueues(a, depth);
    t.s = kiv_ctl_snapsets(a, depth);
    t.m = kiv_ctl_snapsegments(a, depth);
    t.f = kiv_ctl_snapftok(a);
    return t;
}

void kiv_ctl_familywhy(const kiv_ctl_familysnap &f)
{
    if (!f.ok)
        std::fprintf(stderr, "kivemuctl: %s: %s\n", f.name, f.why.c_str());
}

/* Whether the process that last changed a semaphore (its creator until
 * then) has ended. Undo adjustments live in each process and are applied
 * only when it detaches, so after a process killed without detaching the
 * value stays as it left it; that process's end is all the shared records
 * can show. A process id that has been reused since reads as running. */
bool kiv_ctl_lastended(const kiv_semrec *r)
{
    return r->sempid > 0 && !kiv_ctl_alive((uint32_t)r->sempid);
}

/* The children rows of status --json and ipcs --json. */
std::string kiv_ctl_jchildren(const kiv_ctl_childsnap &ch)
{
    kiv_ctl_json j;
    j.boolean("published", ch.published).boolean("readable", ch.ok);
    if (!ch.ok)
        return j.str("why", ch.why).text();
    std::vector<std::string> list;
    for (const kiv_childent &e : ch.ent)
        if (e.pid)
            list.push_back(kiv_ctl_json()
                               .num("pid", e.pid)
                               .str("program", kiv_ctl_childimage(e))
                               .num("ppid", e.ppid)
                               .boolean("ended", e.flags & KIV_CHILDENT_ENDED)
                               .text());
    return j.num("capacity", ch.capacity).num("used", ch.used).raw("list", kiv_ctl_jarray(list)).text();
}

/* The children rows of status and ipcs: a parent of 0 has ended. */
void kiv_ctl_children(const kiv_ctl_childsnap &ch, const char *indent)
{
    std::printf("%s%-8s %-20s %-8s %s\n", indent, "pid", "program", "ppid", "state");
    for (const kiv_childent &e : ch.ent)
        if (e.pid)
            std::printf("%s%-8u %-20s %-8s %s\n", indent, e.pid, kiv_ctl_childimage(e).c_str(),
                        e.ppid ? std::to_string(e.ppid).c_str() : "-",
                        e.flags & KIV_CHILDENT_ENDED ? "ended, not collected" : "running");
}

} // namespace

/* ---- status -------------------------------------------------------------- */

int kiv_ctl_status(bool json)
{
    kiv_ctl_area a;
    if (!kiv_ctl_server(&a))
        return KIV_CTL_NOSERVER;
    const kiv_garea_hdr *h = a.hdr;
    kiv_ctl_tables t = kiv_ctl_snapall(a, KIV_CTL_KEYS);
    const kiv_ctl_chansnap &req = t.req, &rep = t.rep;
    const kiv_ctl_clientsnap &cl = t.cl;
    const kiv_ctl_childsnap &ch = t.ch;
    const kiv_ctl_familysnap &q = t.q, &s = t.s, &m = t.m;
    const kiv_ctl_ftoksnap &f = t.f;
    std::vector<kiv_ctl_setting> set = kiv_ctl_settings(a, req, cl);
    uint32_t self = GetCurrentProcessId();

    if (json) {
        kiv_ctl_json server, area, settings, usage, clients;
        server.num("pid", h->srv_pid).num("tid", h->srv_tid).str("started", kiv_ctl_stamptext(h->srv_stamp_lo, h->srv_stamp_hi));
        area.num("bytes", h->area_size).num("layout", h->layout_version);
        for (const kiv_ctl_setting &e : set)
            e.value < 0 ? settings.raw(e.name, "null") : settings.num(e.name, e.value);
        settings.str("sysv", kiv_ctl_sysv(a));
        settings.str("trace", kiv_ctl_trace(a));
        usage.num("queues", kiv_ctl_inuse(q)).num("sets", kiv_ctl_inuse(s)).num("segments", kiv_ctl_inuse(m));
        usage.num("ftok", kiv_ctl_ftokused(f));
        std::vector<std::string> chans;
        for (const kiv_ctl_chansnap *c : {&req, &rep}) {
            kiv_ctl_json j;
            j.str("name", c->name).boolean("readable", c->ok);
            if (c->ok)
                j.num("receivers", c->rec.nrecv).num("senders", c->rec.nsend).boolean("busy",
                                                                                  c->rec.state & KIV_CHAN_BUSY);
            chans.push_back(j.text());
        }
        clients.boolean("published", cl.published).boolean("readable", cl.ok);
        if (!cl.ok)
            clients.str("why", cl.why);
        std::vector<std::string> list;
        for (const kiv_clientent &e : cl.ent) {
            if (!e.pid)
                continue;
            kiv_ctl_json j;
            j.num("pid", e.pid).str("program", kiv_ctl_image(e.pid)).str("started", kiv_ctl_stamptext(e.stamp_lo, e.stamp_hi));
            j.str("registered", kiv_ctl_stamptext(e.since_lo, e.since_hi)).boolean("self", e.pid == self);
            list.push_back(j.text());
        }
        if (cl.ok)
            clients.num("capacity", cl.capacity).num("used", cl.used).raw("list", kiv_ctl_jarray(list));
        kiv_ctl_json all;
        all.raw("server", server.text()).raw("area", area.text()).raw("settings", settings.text());
        all.raw("usage", usage.text()).raw("channels", kiv_ctl_jarray(chans)).raw("clients", clients.text());
        all.raw("children", kiv_ctl_jchildren(ch));
        std::printf("%s\n", all.text().c_str());
        return KIV_CTL_OK;
    }

    std::printf("emulation server\n");
    std::printf("  process           %u\n", h->srv_pid);
    std::printf("  receiving thread  %u\n", h->srv_tid);
    std::printf("  started           %s\n", kiv_ctl_stamptext(h->srv_stamp_lo, h->srv_stamp_hi).c_str());
    std::printf("  global area       %u bytes, layout %u\n", h->area_size, h->layout_version);
    std::printf("settings\n");
    for (const kiv_ctl_setting &e : set)
        if (e.value < 0)
            std::printf("  # %s: its table cannot be reached\n", e.name);
        else
            std::printf("  %s = %lld\n", e.name, (long long)e.value);
    std::printf("  sysv = %s\n", kiv_ctl_sysv(a).c_str());
    std::printf("  trace = %s\n", kiv_ctl_trace(a).c_str());
    std::printf("in use\n");
    auto used = [](const char *what, const kiv_ctl_familysnap &fam) {
        if (fam.ok)
            std::printf("  %-17s %u of %u\n", what, kiv_ctl_inuse(fam), fam.keys.head.count);
        else
            std::printf("  %-17s unknown: %s\n", what, fam.why.c_str());
    };
    used("queues", q);
    used("semaphore sets", s);
    used("segments", m);
    if (f.ok)
        std::printf("  %-17s %u of %d\n", "ftok paths", kiv_ctl_ftokused(f), f.entries);
    else
        std::printf("  %-17s unknown: %s\n", "ftok paths", f.why.c_str());
    for (const kiv_ctl_chansnap *c : {&req, &rep}) {
        if (c->ok)
            std::printf("  %-17s %u receivers and %u senders waiting, %s\n", c->name, c->rec.nrecv, c->rec.nsend,
                        c->rec.state & KIV_CHAN_BUSY ? "busy" : "idle");
        else
            std::printf("  %-17s unknown: %s\n", c->name, c->why.c_str());
    }
    if (!cl.ok) {
        std::printf("clients\n  not known: %s\n", cl.why.c_str());
    } else {
        std::printf("clients (%u of %u)\n", cl.used, cl.capacity);
        std::printf("  %-8s %-20s %-23s  %s\n", "pid", "program", "started", "registered");
        for (const kiv_clientent &e : cl.ent)
            if (e.pid)
                std::printf("  %-8u %-20s %-23s  %-23s%s\n", e.pid, kiv_ctl_image(e.pid).c_str(),
                            kiv_ctl_stamptext(e.stamp_lo, e.stamp_hi).c_str(),
                            kiv_ctl_stamptext(e.since_lo, e.since_hi).c_str(), e.pid == self ? "  (this kivemuctl)" : "");
    }
    if (!ch.ok) {
        std::printf("children\n  not known: %s\n", ch.why.c_str());
        return KIV_CTL_OK;
    }
    std::printf("children (%u of %u)\n", ch.used, ch.capacity);
    kiv_ctl_children(ch, "  ");
    return KIV_CTL_OK;
}

/* ---- ipcs ---------------------------------------------------------------- */

namespace {

/* What one ipcs run shows: the families asked for and their snapshots. */
struct kiv_ctl_ipcsnap {
    bool wq = false, ws = false, wm = false, wf = false;
    bool full = false;    /* a full-mode server: every object has an owner and mode */
    kiv_ctl_limits l;
    kiv_ctl_familysnap q, s, m;
    kiv_ctl_ftoksnap f;
    kiv_ctl_childsnap ch; /* always: the children rows follow the families */
};

/* Takes the snapshots of the families in `what`; reports each one that
 * could not be taken. KIV_CTL_OK or KIV_CTL_FAILED. */
int kiv_ctl_ipcs_take(const kiv_ctl_area &a, const std::string &what, kiv_ctl_ipcsnap &p)
{
    p.l = kiv_ctl_limitsof(a);
    p.full = a.hdr->sysv == KIV_SYSV_FULL;
    p.wq = what.find('q') != std::string::npos, p.ws = what.find('s') != std::string::npos;
    p.wm = what.find('m') != std::string::npos, p.wf = what.find('f') != std::string::npos;
    if (p.wq)
        p.q = kiv_ctl_snapqueues(a, KIV_CTL_OBJECTS);
    if (p.ws)
        p.s = kiv_ctl_snapsets(a, KIV_CTL_OBJECTS);
    if (p.wm)
        p.m = kiv_ctl_snapsegments(a, KIV_CTL_OBJECTS);
    if (p.wf)
        p.f = kiv_ctl_snapftok(a);
    p.ch = kiv_ctl_snapchildren(a);
    int rc = KIV_CTL_OK;
    for (const kiv_ctl_familysnap *fam : {&p.q, &p.s, &p.m})
        if ((fam == &p.q ? p.wq : fam == &p.s ? p.ws : p.wm) && !fam->ok) {
            kiv_ctl_familywhy(*fam);
            rc = KIV_CTL_FAILED;
        }
    if (p.wf && !p.f.ok) {
        std::fprintf(stderr, "kivemuctl: ftok table: %s\n", p.f.why.c_str());
        rc = KIV_CTL_FAILED;
    }
    return rc;
}

/* --json: one object with an array per family asked for. */
void kiv_ctl_ipcs_json(const kiv_ctl_ipcsnap &p)
{
    bool wq = p.wq, ws = p.ws, wm = p.wm, wf = p.wf;
    const kiv_ctl_limits &l = p.l;
    const kiv_ctl_familysnap &q = p.q, &s = p.s, &m = p.m;
    const kiv_ctl_ftoksnap &f = p.f;
    kiv_ctl_json all;
    /* One object of a family: what every family has, then its own. */
    auto objects = [&p](const kiv_ctl_familysnap &fam, auto more) {
        std::vector<std::string> v;
        for (const kiv_ctl_objsnap &o : fam.obj) {
            kiv_ctl_json j;
            j.num("id", o.id).num("key", (int32_t)o.key).str("state", kiv_ctl_state(o));
            if (const kiv_ipc_perm *pm = p.full ? kiv_ctl_perm(o) : nullptr)
                j.num("uid", pm->uid).num("gid", pm->gid).num("cuid", pm->cuid).num("cgid", pm->cgid).num("mode",
                                                                                                     pm->mode);
            more(o, j);
            v.push_back(j.text());
        }
        return kiv_ctl_jarray(v);
    };
    if (wq)
        all.raw("queues", objects(q, [&](const kiv_ctl_objsnap &o, kiv_ctl_json &j) {
            if (const kiv_msgq *h = kiv_ctl_queue(o)) {
                j.num("messages", h->ds.msg_qnum).num("bytes", h->ds.msg_cbytes).num("max_bytes", h->ds.msg_qbytes);
                j.num("receivers", kiv_ctl_waiting(o, h->recv_first, l.w));
                j.num("senders", kiv_ctl_waiting(o, h->send_first, l.w)).num("ctime", h->ds.msg_ctime);
            }
        }));
    if (ws)
        all.raw("sets", objects(s, [&](const kiv_ctl_objsnap &o, kiv_ctl_json &j) {
            if (const kiv_semset *h = kiv_ctl_set(o)) {
                std::vector<std::string> vals, pids, ended;
                for (uint32_t i = 0; i < h->ds.sem_nsems && kiv_ctl_member(o, i); i++) {
                    const kiv_semrec *r = kiv_ctl_member(o, i);
                    vals.push_back(std::to_string(r->semval));
                    pids.push_back(std::to_string(r->sempid));
                    ended.push_back(kiv_ctl_lastended(r) ? "true" : "false");
                }
                j.num("nsems", h->ds.sem_nsems).raw("values", kiv_ctl_jarray(vals));
                j.raw("pids", kiv_ctl_jarray(pids)).raw("pid_ended", kiv_ctl_jarray(ended));
                j.num("otime", h->ds.sem_otime).num("ctime", h->ds.sem_ctime);
            }
        }));
    if (wm)
        all.raw("segments", objects(m, [&](const kiv_ctl_objsnap &o, kiv_ctl_json &j) {
            if (const kiv_shmhdr *h = kiv_ctl_segment(o)) {
                j.num("bytes", h->ds.shm_segsz).num("nattch", h->ds.shm_nattch).num("cpid", h->ds.shm_cpid);
                j.num("lpid", h->ds.shm_lpid).num("atime", h->ds.shm_atime);
            }
        }));
    if (wf) {
        std::vector<std::string> v;
        for (const kiv_ftokent &e : f.ent)
            if (e.path[0])
                v.push_back(kiv_ctl_json()
                                .num("value", e.value)
                                .str("path", std::string(e.path, strnlen(e.path, sizeof e.path)))
                                .text());
        all.raw("ftok", kiv_ctl_jarray(v));
    }
    all.raw("children", kiv_ctl_jchildren(p.ch));
    std::printf("%s\n", all.text().c_str());
}

/* Full mode's columns after the key, as ipcs shows them: owner, group and
 * the permission bits in octal; nothing in the default mode. */
const char *const kiv_ctl_permtitle = "owner  group  perms ";
std::string kiv_ctl_permcols(bool full, const kiv_ctl_objsnap &o)
{
    if (!full)
        return "";
    char buf[64];
    const kiv_ipc_perm *p = kiv_ctl_perm(o);
    if (p)
        std::snprintf(buf, sizeof buf, "%-6d %-6d %03o   ", p->uid, p->gid, p->mode & 0777u);
    else
        std::snprintf(buf, sizeof buf, "%-6s %-6s %-5s ", "?", "?", "?");
    return buf;
}

/* The text tables, one per family, each under its title; the sets and
 * segments add the processes they name to `named`. */
void kiv_ctl_ipcs_queues(const kiv_ctl_familysnap &q, const kiv_ctl_limits &l, bool full)
{
    std::printf("%-10s %-10s %s%-8s %-10s %-9s %-9s %-19s %s\n", "msqid", "key", full ? kiv_ctl_permtitle : "",
                "messages", "bytes", "receivers", "senders", "created", "state");
    for (const kiv_ctl_objsnap &o : q.obj) {
        const kiv_msgq *h = kiv_ctl_queue(o);
        if (!h) {
            std::printf("%-10d 0x%08x %s: %s\n", o.id, o.key, kiv_ctl_state(o), o.why.c_str());
            continue;
        }
        std::printf("%-10d 0x%08x %s%-8u %-10u %-9u %-9u %-19s %s\n", o.id, o.key, kiv_ctl_permcols(full, o).c_str(),
                    h->ds.msg_qnum,
                    h->ds.msg_cbytes, kiv_ctl_waiting(o, h->recv_first, l.w),
                    kiv_ctl_waiting(o, h->send_first, l.w), kiv_ctl_timetext(h->ds.msg_ctime).c_str(),
                    kiv_ctl_state(o));
    }
}

void kiv_ctl_ipcs_sets(const kiv_ctl_familysnap &s, std::set<uint32_t> &named, bool full)
{
    std::printf("%-10s %-10s %s%-5s %-19s %-19s %-11s %-9s %s\n", "semid", "key", full ? kiv_ctl_permtitle : "",
                "nsems", "created", "last semop", "last pids", "state", "values");
    bool ended = false;
    for (const kiv_ctl_objsnap &o : s.obj) {
        const kiv_semset *h = kiv_ctl_set(o);
        if (!h) {
            std::printf("%-10d 0x%08x %s: %s\n", o.id, o.key, kiv_ctl_state(o), o.why.c_str());
            continue;
        }
        std::string vals, pids;
        for (uint32_t i = 0; i < h->ds.sem_nsems; i++) {
            const kiv_semrec *r = kiv_ctl_member(o, i);
            if (!r)
                break;
            vals += (i ? "," : "") + std::to_string(r->semval);
            bool gone = kiv_ctl_lastended(r);
            ended |= gone;
            pids += (i ? "," : "") + std::to_string(r->sempid) + (gone ? "*" : "");
            if (r->sempid)
                named.insert(r->sempid);
        }
        std::printf("%-10d 0x%08x %s%-5u %-19s %-19s %-11s %-9s %s\n", o.id, o.key, kiv_ctl_permcols(full, o).c_str(),
                    h->ds.sem_nsems,
                    kiv_ctl_timetext(h->ds.sem_ctime).c_str(), kiv_ctl_timetext(h->ds.sem_otime).c_str(),
                    pids.c_str(), kiv_ctl_state(o), vals.c_str());
    }
    if (ended)
        std::printf("* the last process to change the value has ended. A process killed without detaching "
                    "never applied its SEM_UNDO adjustments: the value stays as it left it.\n");
}

void kiv_ctl_ipcs_segments(const kiv_ctl_familysnap &m, std::set<uint32_t> &named, bool full)
{
    std::printf("%-10s %-10s %s%-10s %-6s %-8s %-8s %-19s %s\n", "shmid", "key", full ? kiv_ctl_permtitle : "",
                "bytes", "nattch", "cpid", "lpid", "attached", "state");
    for (const kiv_ctl_objsnap &o : m.obj) {
        const kiv_shmhdr *h = kiv_ctl_segment(o);
        if (!h) {
            std::printf("%-10d 0x%08x %s: %s\n", o.id, o.key, kiv_ctl_state(o), o.why.c_str());
            continue;
        }
        std::printf("%-10d 0x%08x %s%-10d %-6d %-8d %-8d %-19s %s\n", o.id, o.key, kiv_ctl_permcols(full, o).c_str(),
                    h->ds.shm_segsz,
                    h->ds.shm_nattch, h->ds.shm_cpid, h->ds.shm_lpid, kiv_ctl_timetext(h->ds.shm_atime).c_str(),
                    kiv_ctl_state(o));
        for (int32_t p : {h->ds.shm_cpid, h->ds.shm_lpid})
            if (p > 0)
                named.insert((uint32_t)p);
    }
}

void kiv_ctl_ipcs_ftok(const kiv_ctl_ftoksnap &f)
{
    std::printf("%-8s %s\n", "value", "path");
    for (const kiv_ftokent &e : f.ent)
        if (e.path[0])
            std::printf("0x%06x %.*s\n", e.value, (int)strnlen(e.path, sizeof e.path), e.path);
}

/* The program of each process the tables name, or that it has ended. */
void kiv_ctl_ipcs_processes(const std::set<uint32_t> &named)
{
    std::printf("%-8s %s\n", "pid", "program");
    for (uint32_t p : named) {
        std::string image = kiv_ctl_image(p);
        bool runs = kiv_frame_procrunning(p);
        std::printf("%-8u %s%s\n", p, runs ? image.c_str() : image == "?" ? "" : image.c_str(),
                    runs ? "" : image == "?" ? "(ended)" : " (ended)");
    }
}

} // namespace

int kiv_ctl_ipcs(const std::string &what, bool json)
{
    kiv_ctl_area a;
    if (!kiv_ctl_server(&a))
        return KIV_CTL_NOSERVER;
    kiv_ctl_ipcsnap p;
    int rc = kiv_ctl_ipcs_take(a, what, p);
    if (json) {
        kiv_ctl_ipcs_json(p);
        return rc;
    }
    bool first = true;
    auto title = [&](const char *t) {
        std::printf("%s------ %s --------\n", first ? "" : "\n", t);
        first = false;
    };
    /* The processes the tables name, for their programs at the end. */
    std::set<uint32_t> named;
    if (p.wq) {
        title("Message Queues");
        kiv_ctl_ipcs_queues(p.q, p.l, p.full);
    }
    if (p.ws) {
        title("Semaphore Arrays");
        kiv_ctl_ipcs_sets(p.s, named, p.full);
    }
    if (p.wm) {
        title("Shared Memory Segments");
        kiv_ctl_ipcs_segments(p.m, named, p.full);
    }
    if (p.wf) {
        title("ftok Paths");
        kiv_ctl_ipcs_ftok(p.f);
    }
    if (p.ch.ok && p.ch.used > 0) {
        title("Children");
        kiv_ctl_children(p.ch, "");
        for (const kiv_childent &e : p.ch.ent)
            for (uint32_t pid : {e.pid, e.ppid})
                if (pid)
                    named.insert(pid);
    }
    if (!named.empty()) {
        title("Processes");
        kiv_ctl_ipcs_processes(named);
    }
    return rc;
}

/* ---- ipcs -l and -u -------------------------------------------------------- */

namespace {

/* One figure of -l or -u: its JSON name, its words for people, its unit. */
struct kiv_ctl_figure {
    const char *key;
    const char *words;
    int64_t value;
    std::string unit; /* after the value, "" for a count */
};

/* The unit of a figure in pages. */
std::string kiv_ctl_pages(void) { return kiv_ctl_fmt(" (%d bytes each)", KIV_PAGESIZE); }

/* One family's section: its names and its figures. */
struct kiv_ctl_section {
    const char *family; /* "queues", "sets", "segments": the JSON name */
    const char *title;  /* "Message Queue", ...: the text title's start */
    bool ok;            /* this process reaches the family's table */
    std::vector<kiv_ctl_figure> fig;
};

/* One of the library's limits or usage calls, which may take shared locks
 * (through IPC_STAT), inside the tool's hold marks: whether it gave the
 * figures (it gives none when this process reaches no table of them). */
template <class Call> bool kiv_ctl_infocall(Call call)
{
    kiv_ctl_holdenter();
    bool ok = call() >= 0;
    kiv_ctl_holdleave();
    return ok;
}

/* The queues' limits (msgctl IPC_INFO's figures) or usage (MSG_INFO's). */
kiv_ctl_section kiv_ctl_queuefigures(bool usage)
{
    kiv_msginfo m = {};
    bool ok = kiv_ctl_infocall([&] { return kiv_msg_infoget(usage ? KIV_MSG_INFO : KIV_IPC_INFO, &m); });
    if (usage)
        return {"queues", "Message Queue", ok,
                {{"queues", "queues in use", m.msgpool, ""},
                 {"messages", "messages queued", m.msgmap, ""},
                 {"bytes", "bytes of text queued", m.msgtql, " bytes"}}};
    return {"queues", "Message Queue", ok,
            {{"msgmni", "queues", m.msgmni, ""},
             {"msgmax", "largest message", m.msgmax, " bytes"},
             {"msgmnb", "bytes a new queue may hold", m.msgmnb, " bytes"},
             {"msgssz", "storage segment", m.msgssz, " bytes"},
             {"msgseg", "storage segments per queue", m.msgseg, m.msgseg == 0xffff ? " or more" : ""},
             {"msgtql", "message headers of all queues", m.msgtql, ""},
             {"msgmap", "storage segments of all queues", m.msgmap, ""},
             {"msgpool", "storage of all queues", m.msgpool, " KiB"}}};
}

/* The sets' limits (semctl IPC_INFO's figures) or usage (SEM_INFO's). */
kiv_ctl_section kiv_ctl_setfigures(bool usage)
{
    kiv_seminfo m = {};
    bool ok = kiv_ctl_infocall([&] { return kiv_sem_infoget(usage ? KIV_SEM_INFO : KIV_IPC_INFO, &m); });
    if (usage)
        return {"sets", "Semaphore Array", ok,
                {{"sets", "sets in use", m.semusz, ""}, {"semaphores", "semaphores of those sets", m.semaem, ""}}};
    return {"sets", "Semaphore Array", ok,
            {{"semmni", "semaphore sets", m.semmni, ""},
             {"semmsl", "semaphores per set", m.semmsl, ""},
             {"semmns", "semaphores of all sets", m.semmns, ""},
             {"semmap", "semaphore map entries", m.semmap, ""},
             {"semopm", "operations per semop call", m.semopm, ""},
             {"semvmx", "largest semaphore value", m.semvmx, ""},
             {"semmnu", "processes with undo entries, all sets", m.semmnu, ""},
             {"semume", "undo entries of a process in a set", m.semume, ""},
             {"semusz", "one process's undo record", m.semusz, " bytes"},
             {"semaem", "largest undo adjustment", m.semaem, ""}}};
}

/* The segments' limits (shmctl IPC_INFO's figures) or usage (SHM_INFO's,
 * and the segments' bytes). */
kiv_ctl_section kiv_ctl_segmentfigures(bool usage)
{
    if (usage) {
        kiv_shm_info m = {};
        uint64_t bytes = 0;
        bool ok = kiv_ctl_infocall([&] { return kiv_shm_infoget(KIV_SHM_INFO, &m, &bytes); });
        return {"segments", "Shared Memory", ok,
                {{"segments", "segments in use", m.used_ids, ""},
                 {"bytes", "bytes of those segments", (int64_t)bytes, " bytes"},
                 {"pages", "pages they take", (int64_t)m.shm_tot, kiv_ctl_pages()},
                 {"resident", "pages held in memory", (int64_t)m.shm_rss, ""},
                 {"swapped", "pages swapped out", (int64_t)m.shm_swp, ""}}};
    }
    kiv_shminfo m = {};
    bool ok = kiv_ctl_infocall([&] { return kiv_shm_infoget(KIV_IPC_INFO, &m, nullptr); });
    return {"segments", "Shared Memory", ok,
            {{"shmmni", "segments", (int64_t)m.shmmni, ""},
             {"shmseg", "segments one process may attach", (int64_t)m.shmseg, ""},
             {"shmmax", "largest segment", (int64_t)m.shmmax, " bytes"},
             {"shmmin", "smallest segment", (int64_t)m.shmmin, " bytes"},
             {"shmall", "pages of all segments", (int64_t)m.shmall, kiv_ctl_pages()}}};
}

/* The limits, or the usage over every process's objects, of each family
 * in what ('q', 's', 'm'), in either mode of the server. */
std::vector<kiv_ctl_section> kiv_ctl_sections(const std::string &what, bool usage)
{
    std::vector<kiv_ctl_section> v;
    if (what.find('q') != std::string::npos)
        v.push_back(kiv_ctl_queuefigures(usage));
    if (what.find('s') != std::string::npos)
        v.push_back(kiv_ctl_setfigures(usage));
    if (what.find('m') != std::string::npos)
        v.push_back(kiv_ctl_segmentfigures(usage));
    return v;
}

/* The sections as one JSON object by family; null for a family whose
 * table could not be reached. */
std::string kiv_ctl_jsections(const std::vector<kiv_ctl_section> &v)
{
    kiv_ctl_json all;
    for (const kiv_ctl_section &sec : v) {
        kiv_ctl_json j;
        if (sec.ok)
            for (const kiv_ctl_figure &f : sec.fig)
                j.num(f.key, f.value);
        all.raw(sec.family, sec.ok ? j.text() : "null");
    }
    return all.text();
}

/* Reports each family whose table could not be reached; whether none. */
bool kiv_ctl_sectionsok(const std::vector<kiv_ctl_section> &v)
{
    bool ok = true;
    for (const kiv_ctl_section &sec : v)
        if (!sec.ok) {
            std::fprintf(stderr, "kivemuctl: %s: this process reaches no table of them\n", sec.family);
            ok = false;
        }
    return ok;
}

} // namespace

int kiv_ctl_ipcsinfo(const std::string &what, bool limits, bool usage, bool json)
{
    kiv_ctl_area a;
    if (!kiv_ctl_server(&a))
        return KIV_CTL_NOSERVER;
    std::vector<kiv_ctl_section> l, u;
    if (limits)
        l = kiv_ctl_sections(what, false);
    if (usage)
        u = kiv_ctl_sections(what, true);
    bool lok = kiv_ctl_sectionsok(l), uok = kiv_ctl_sectionsok(u);
    int rc = lok && uok ? KIV_CTL_OK : KIV_CTL_FAILED;
    if (json) {
        kiv_ctl_json all;
        if (limits)
            all.raw("limits", kiv_ctl_jsections(l));
        if (usage)
            all.raw("usage", kiv_ctl_jsections(u));
        std::printf("%s\n", all.text().c_str());
        return rc;
    }
    bool first = true;
    for (const auto *part : {&l, &u})
        for (const kiv_ctl_section &sec : *part) {
            std::printf("%s------ %s %s --------\n", first ? "" : "\n", sec.title, part == &l ? "Limits" : "Usage");
            first = false;
            if (!sec.ok) {
                std::printf("not known: this process reaches no table of them\n");
                continue;
            }
            for (const kiv_ctl_figure &f : sec.fig)
                std::printf("%-38s %lld%s\n", f.words, (long long)f.value,
                            f.value == 1 && f.unit == " bytes" ? " byte" : f.unit.c_str());
        }
    return rc;
}

/* ---- check --------------------------------------------------------------- */

int kiv_ctl_check(bool json)
{
    kiv_ctl_area a;
    if (!kiv_ctl_server(&a))
        return KIV_CTL_NOSERVER;
    kiv_ctl_limits l = kiv_ctl_limitsof(a);
    kiv_ctl_tables t = kiv_ctl_snapall(a, KIV_CTL_ORPHANS);
    const kiv_ctl_familysnap &q = t.q, &s = t.s, &m = t.m;
    const kiv_ctl_ftoksnap &f = t.f;

    kiv_ctl_report r;
    kiv_ctl_checkchan(t.req, &r);
    kiv_ctl_checkchan(t.rep, &r);
    kiv_ctl_checkclients(t.cl, &r);
    kiv_ctl_checkchildren(t.ch, &r);
    kiv_ctl_checkkeys(q, &r);
    for (const kiv_ctl_objsnap &o : q.obj)
        kiv_ctl_checkqueue(l, o, &r);
    kiv_ctl_checkkeys(s, &r);
    for (const kiv_ctl_objsnap &o : s.obj)
        kiv_ctl_checkset(l, o, &r);
    kiv_ctl_checkkeys(m, &r);
    for (const kiv_ctl_objsnap &o : m.obj)
        kiv_ctl_checksegment(o, &r);
    kiv_ctl_checkftok(f, &r);
    kiv_ctl_checknames(&r);

    std::string counted = kiv_ctl_fmt("2 channels, %u queues, %u sets, %u segments, %u ftok paths",
                                      (unsigned)q.obj.size(), (unsigned)s.obj.size(), (unsigned)m.obj.size(),
                                      kiv_ctl_ftokused(f));
    if (json) {
        std::vector<std::string> e, n;
        for (const std::string &x : r.errors)
            e.push_back(kiv_ctl_jstr(x));
        for (const std::string &x : r.notes)
            n.push_back(kiv_ctl_jstr(x));
        std::printf("%s\n", kiv_ctl_json()
                                .boolean("consistent", r.errors.empty())
                                .str("checked", counted)
                                .raw("errors", kiv_ctl_jarray(e))
                                .raw("notes", kiv_ctl_jarray(n))
                                .text()
                                .c_str());
    } else {
        for (const std::string &x : r.errors)
            std::printf("error: %s\n", x.c_str());
        for (const std::string &x : r.notes)
            std::printf("note: %s\n", x.c_str());
        if (r.errors.empty())
            std::printf("check: consistent (%s)\n", counted.c_str());
        else
            std::printf("check: %u inconsistencies (%s)\n", (unsigned)r.errors.size(), counted.c_str());
    }
    return r.errors.empty() ? KIV_CTL_OK : KIV_CTL_FAILED;
}

} // namespace kivctl
