/*
 * Clients: the processes that registered with the server (request 80/10).
 *
 * What clients see: registration is accepted while the table has room and
 * the request names the process that sends it; the existence probe (80/30)
 * answers 0 for a registered process that still runs, else refuses with
 * ESRCH. At stop the server sets each client's exit event, which ends it;
 * the stop request (80/40, children.cpp) ends one client the same way.
 *
 * How it works: each entry keeps a handle to the client's process, so the
 * server sees the process end (also when it was killed and never detached)
 * and its process id cannot be reused while the entry lives.
 *
 * Who sent a request: the channel carries only the ids the sender wrote, so
 * the server believes them only when the claimed process shows the request
 * in its own memory (the sender proof of base/shared.h). The registration
 * names the client's proof table and is itself checked through it (a handle
 * opened for the check); every later request is checked by kiv_srv_verify
 * through the handle the entry keeps, which may read the client's memory.
 * A check costs two ReadProcessMemory calls (the table, then the request's
 * bytes) and one comparison of the request's length; no kernel object is
 * opened per request. The last few request numbers each client proved are
 * remembered, so the same request read off the shared buffer and sent again
 * is refused. Every
 * housekeeping tick reaps both channels, and, when it finds clients that
 * ended, every message queue, of the waiter entries that ended processes
 * left behind, then drops those clients, so a busy channel whose exchange died is freed, a message claimed
 * for a dead receiver or space reserved for a dead sender is handed on, and
 * the other clients go on. A reply the
 * receiving thread is trying to hand to a requester that has ended is given
 * up the same way.
 *
 * Locking: the table's critical section guards every entry. It is taken
 * inside a channel's or a queue's mutex (the reaping asks which processes
 * still run),
 * never the other way round. The published copy's mutex is taken inside the
 * critical section, only to write one entry.
 *
 * Every change of an entry is written through to the published copy in
 * the global area (kiv_clienttbl), entry for entry, so that tools see the
 * clients (and can name their exit events) without asking the server.
 */
#include "server.h"

#include <cstring>
#include <vector>

#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "lock/lock.h"
#include "msg/msg.h"
#include "sem/sem.h"

namespace {

constexpr uint32_t kiv_srv_recentmax = 16; /* proved requests remembered per client */

struct kiv_srv_client {
    uint32_t pid;
    uint32_t stamp_lo, stamp_hi; /* the start stamp: with the pid it names the exit event */
    HANDLE process;              /* SYNCHRONIZE and PROCESS_VM_READ; null when the slot is free */
    FILETIME since;              /* when it registered */
    uint64_t proof;              /* address of its proof table, in its own memory */
    uint32_t recent[kiv_srv_recentmax][2]; /* (thread, request number) of the last proved requests */
    uint32_t next;               /* where the next proved request goes in recent */
    kiv_base_ids ids;            /* its account's uid and gid, read from its token when first needed */
    bool idsknown;               /* ids holds them */
    uint32_t presented;          /* the test seam's word of its last proved request (base/account.h) */
};

/* What the server needs to read of a client: wait for its end, read its
 * proof table, read its token (for the owner and mode checks). */
constexpr DWORD kiv_srv_caccess = SYNCHRONIZE | PROCESS_VM_READ | PROCESS_QUERY_LIMITED_INFORMATION;

CRITICAL_SECTION kiv_srv_clock;
bool kiv_srv_cready; /* the lock is initialised */
std::vector<kiv_srv_client> kiv_srv_ctab;
uint32_t kiv_srv_cused;
kiv_clienttbl *kiv_srv_cpub; /* the published copy; null when the area has none */
uint32_t kiv_srv_cqueues;    /* the queue table's entries, as the server laid it out */
kiv_sem_ownlayout kiv_srv_csets; /* the set table, as the server laid it out */
bool kiv_srv_cstale;         /* under the lock: a change was not written through (its mutex was held) */

/* Under the lock and the published copy's mutex: writes entry i. */
void kiv_srv_cwrite(kiv_clienttbl *t, size_t i)
{
    const kiv_srv_client &c = kiv_srv_ctab[i];
    kiv_clientent *e = kiv_clientent_at(t, (uint32_t)kiv_srv_ctab.size(), (uint32_t)i);
    if (!e)
        return;
    if (c.process)
        *e = {c.pid, c.stamp_lo, c.stamp_hi, c.since.dwLowDateTime, c.since.dwHighDateTime};
    else
        *e = {};
}

/* Under the lock: writes entry c (free when its process is null) and the
 * count through to the published copy. The copy's mutex is only tried: any
 * client may hold it, and a registration must not wait for that. A change
 * not written marks the copy stale, and the housekeeping writes it whole
 * once the mutex is free; the server's own table is what counts. */
void kiv_srv_cpublish(const kiv_srv_client &c)
{
    kiv_clienttbl *t = kiv_srv_cpub;
    size_t i = &c - kiv_srv_ctab.data();
    if (!t || i >= kiv_srv_ctab.size())
        return;
    if (kiv_lock_mtxtryab(&t->lock, nullptr) != 0) {
        kiv_srv_cstale = true;
        return;
    }
    kiv_srv_cwrite(t, i);
    t->used = kiv_srv_cused;
    kiv_emu_mtxunlock(&t->lock);
}

/* Under the lock: the whole copy, when a change was not written through. */
void kiv_srv_crepublish(void)
{
    kiv_clienttbl *t = kiv_srv_cpub;
    if (!t || !kiv_srv_cstale || kiv_lock_mtxtryab(&t->lock, nullptr) != 0)
        return;
    for (size_t i = 0; i < kiv_srv_ctab.size(); i++)
        kiv_srv_cwrite(t, i);
    t->used = kiv_srv_cused;
    kiv_srv_cstale = false;
    kiv_emu_mtxunlock(&t->lock);
}

void refuse(kiv_req_process *req, uint32_t err)
{
    req->status = KIV_STATUS_REFUSED;
    req->err = err;
}

/* Under the lock. */
kiv_srv_client *kiv_srv_cfind(uint32_t pid)
{
    for (kiv_srv_client &c : kiv_srv_ctab)
        if (c.process && c.pid == pid)
            return &c;
    return nullptr;
}

bool kiv_srv_cended(const kiv_srv_client &c) { return kiv_sys.WaitForSingleObject(c.process, 0) == WAIT_OBJECT_0; }

/* Whether this server can name address `at` of a client: always in the
 * 64-bit server, below 4 GB in the 32-bit one (a 64-bit client's DLL and
 * heap usually lie above). */
bool kiv_srv_reachable(uint64_t at) { return at <= (uint64_t)UINTPTR_MAX; }

/*
 * Whether thread tid of the process behind `process` sent the length bytes
 * at buf: its proof table at address `table` has a slot of tid that names a
 * request of that length, and the bytes there are these. Null when proved
 * (proof: the request's number and the key; *presented the slot's test-seam word), else
 * why not. Reads only what the table and the slot name, each read bounded
 * by the request's own length.
 */
const char *kiv_srv_proven(HANDLE process, uint64_t table, uint32_t tid, const uint8_t *buf, uint32_t length,
                           kiv_srv_proof *proof, uint32_t *presented = nullptr)
{
    static std::vector<uint8_t> theirs; /* the receiving thread's alone */
    kiv_prooftbl t;
    SIZE_T got = 0;
    if (!table || tid == 0)
        return "it carries no proof";
    if (!kiv_srv_reachable(table))
        return "its proof table lies above 4 GB, where only the 64-bit server can read";
    if (!kiv_sys.ReadProcessMemory(process, reinterpret_cast<LPCVOID>((uintptr_t)table), &t, sizeof t, &got) ||
        got != sizeof t || t.magic != KIV_PROOF_MAGIC)
        return "the process holds no proof table there";
    const kiv_proofslot *slot = nullptr;
    for (const kiv_proofslot &s : t.slot)
        if (s.tid == tid) {
            slot = &s;
            break;
        }
    const uint64_t data = slot ? (uint64_t)slot->data_hi << 32 | slot->data : 0;
    if (data == 0)
        return "the thread has no request out";
    if (slot->length != length)
        return "the thread sent a request of another length";
    if (!kiv_srv_reachable(data))
        return "the thread's request lies above 4 GB, where only the 64-bit server can read";
    theirs.resize(length);
    if (length && (!kiv_sys.ReadProcessMemory(process, reinterpret_cast<LPCVOID>((uintptr_t)data),
                                              theirs.data(), length, &got) ||
                   got != length))
        return "the thread's request cannot be read";
    if (length && std::memcmp(theirs.data(), buf, length) != 0)
        return "the thread sent another request";
    proof->seq = slot->seq;
    std::memcpy(proof->key, t.key, sizeof proof->key);
    proof->sealable = true;
    if (presented)
        *presented = slot->presented;
    return nullptr;
}

/* Under the lock: a request of c that was proved. False when the same
 * request was proved before (a copy sent again). */
bool kiv_srv_cfresh(kiv_srv_client &c, uint32_t tid, uint32_t seq)
{
    for (const auto &r : c.recent)
        if (r[0] == tid && r[1] == seq)
            return false;
    c.recent[c.next][0] = tid;
    c.recent[c.next][1] = seq;
    c.next = (c.next + 1) % kiv_srv_recentmax;
    return true;
}

/* The proof table's address that a registration names. */
uint64_t kiv_srv_prooftable(const kiv_req_process *req) { return (uint64_t)req->spare_hi << 32 | req->spare; }

} // namespace

void kiv_srv_register(kiv_req_process *req, uint32_t length, uint32_t sender, uint32_t tid, kiv_srv_proof *proof)
{
    if (req->pid != sender) {
        kiv_srv_log("registration refused: it names process %u but came from process %u", req->pid, sender);
        refuse(req, KIV_EINVAL);
        return;
    }
    /* The check reads the request as it came, before anything is written. */
    uint32_t presented = 0;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(req);
    EnterCriticalSection(&kiv_srv_clock);
    kiv_srv_client *c = kiv_srv_cfind(req->pid);
    if (c) {
        /* The same process attaching again (after a detach): a new stamp and
         * a new proof table, shown through the handle of the registered one. */
        const char *why = kiv_srv_cended(*c) ? "the client has ended"
                                             : kiv_srv_proven(c->process, kiv_srv_prooftable(req), tid, bytes, length, proof,
                                                                &presented);
        if (why) {
            LeaveCriticalSection(&kiv_srv_clock);
            kiv_srv_log("registration of process %u thread %u refused: %s", req->pid, tid, why);
            refuse(req, KIV_EINVAL);
            return;
        }
        c->stamp_lo = req->stamp_lo;
        c->stamp_hi = req->stamp_hi;
        c->proof = kiv_srv_prooftable(req);
        c->presented = presented;
        kiv_srv_cfresh(*c, tid, proof->seq);
        kiv_srv_cpublish(*c);
        LeaveCriticalSection(&kiv_srv_clock);
        kiv_srv_log("client %u registered again", req->pid);
        req->status = 0;
        return;
    }
    kiv_srv_client *slot = nullptr;
    for (kiv_srv_client &f : kiv_srv_ctab)
        if (!f.process) {
            slot = &f;
            break;
        }
    /* Proved before a full table refuses it, so that the refusal is sealed
     * and the client believes it. */
    HANDLE h = kiv_sys.OpenProcess(kiv_srv_caccess, FALSE, req->pid);
    if (!h) {
        DWORD e = GetLastError();
        LeaveCriticalSection(&kiv_srv_clock);
        kiv_srv_log("registration of process %u refused: OpenProcess failed, error %lu", req->pid, e);
        refuse(req, KIV_ESRCH);
        return;
    }
    const char *why = kiv_sys.WaitForSingleObject(h, 0) == WAIT_OBJECT_0
                          ? "the process has ended"
                          : kiv_srv_proven(h, kiv_srv_prooftable(req), tid, bytes, length, proof, &presented);
    if (why) {
        kiv_sys.CloseHandle(h);
        LeaveCriticalSection(&kiv_srv_clock);
        kiv_srv_log("registration of process %u thread %u refused: %s", req->pid, tid, why);
        refuse(req, KIV_EINVAL);
        return;
    }
    if (!slot) {
        kiv_sys.CloseHandle(h);
        LeaveCriticalSection(&kiv_srv_clock);
        kiv_srv_log("registration of process %u refused: the client table is full (\"clients\" = %u)", req->pid,
                    (unsigned)kiv_srv_ctab.size());
        refuse(req, KIV_ENOSPC);
        return;
    }
    SYSTEMTIME now;
    GetLocalTime(&now);
    /* The seam's ids from the start: a client that only registered can be
     * the target of another's kill. */
    *slot = {req->pid, req->stamp_lo, req->stamp_hi, h, {}, kiv_srv_prooftable(req), {}, 0, {}, false, presented};
    kiv_srv_cfresh(*slot, tid, proof->seq);
    SystemTimeToFileTime(&now, &slot->since);
    uint32_t n = ++kiv_srv_cused;
    kiv_srv_cpublish(*slot);
    LeaveCriticalSection(&kiv_srv_clock);
    kiv_srv_log("client %u registered (%u of %u)", req->pid, n, (unsigned)kiv_srv_ctab.size());
    req->status = 0;
}

void kiv_srv_probe(kiv_req_process *req)
{
    EnterCriticalSection(&kiv_srv_clock);
    kiv_srv_client *c = kiv_srv_cfind(req->pid);
    bool live = c && !kiv_srv_cended(*c);
    LeaveCriticalSection(&kiv_srv_clock);
    if (live)
        req->status = 0;
    else
        refuse(req, KIV_ESRCH);
}

namespace {

int kiv_srv_alivecb(uint32_t pid, void *) { return kiv_srv_alive(pid) ? 1 : 0; }

/* Under the lock: sets the client's exit event, which ends it. 1 set, 0 the
 * client has no event (it detached and runs on without the library), -1 the
 * event could not be set. */
int kiv_srv_cset(const kiv_srv_client &c)
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_PROCEXIT, KIV_SUB_EVENT, c.pid, c.stamp_hi, c.stamp_lo, 0, name);
    HANDLE ev = kiv_sys.OpenEventA(KIV_OPEN_EVENT, FALSE, name);
    if (!ev)
        return 0;
    int rc = kiv_sys.SetEvent(ev) ? 1 : -1;
    kiv_sys.CloseHandle(ev);
    return rc;
}

/* Under the lock: frees an entry whose process has ended. */
void kiv_srv_cdrop(kiv_srv_client *c)
{
    kiv_sys.CloseHandle(c->process);
    c->process = nullptr;
    kiv_srv_cused--;
    kiv_srv_cpublish(*c);
}

} // namespace

int kiv_srv_clientsinit(uint32_t capacity, kiv_clienttbl *pub, const kiv_srv_settings *s, const kiv_srv_layout *l)
{
    kiv_srv_cpub = pub && pub->capacity == capacity ? pub : nullptr;
    kiv_srv_cqueues = s->msgmni;
    kiv_srv_csets = {l->sem, s->semmni, s->semmsl, s->semvmx};
    kiv_srv_cstale = false;
    InitializeCriticalSection(&kiv_srv_clock);
    kiv_srv_cready = true;
    kiv_srv_ctab.assign(capacity, kiv_srv_client{});
    kiv_srv_cused = 0;
    /* The queue context, through which the housekeeping reaches the queues
     * that ended clients waited on. Without it the server runs on, and a
     * killed client's waits stay on its queues. */
    if (!kiv_srv.area || kiv_emu_msginit(kiv_srv.area, &kiv_srv.stamp) != 0)
        kiv_srv_log("the message-queue context cannot be made: queues are not reaped of ended clients");
    return 0;
}

void kiv_srv_clientsterm(void)
{
    if (!kiv_srv_cready)
        return;
    for (kiv_srv_client &c : kiv_srv_ctab)
        if (c.process)
            kiv_sys.CloseHandle(c.process);
    kiv_emu_msgterm();
    kiv_srv_ctab.clear();
    kiv_srv_cpub = nullptr;
    DeleteCriticalSection(&kiv_srv_clock);
    kiv_srv_cready = false;
}

const char *kiv_srv_verify(uint32_t pid, uint32_t tid, const uint8_t *buf, uint32_t length, kiv_srv_proof *proof)
{
    EnterCriticalSection(&kiv_srv_clock);
    kiv_srv_client *c = kiv_srv_cfind(pid);
    uint32_t presented = 0;
    const char *why = !c || kiv_srv_cended(*c) ? "it comes from no registered process"
                                               : kiv_srv_proven(c->process, c->proof, tid, buf, length, proof, &presented);
    /* A copy is refused unsealed: its seal would be the one the first
     * answer carried, and the requester does not wait for that again. */
    if (!why && !kiv_srv_cfresh(*c, tid, proof->seq)) {
        why = "it is a copy of a request the process sent before";
        proof->sealable = false;
    }
    if (!why)
        c->presented = presented;
    LeaveCriticalSection(&kiv_srv_clock);
    return why;
}

bool kiv_srv_clientids(uint32_t pid, kiv_base_ids *ids)
{
    EnterCriticalSection(&kiv_srv_clock);
    kiv_srv_client *c = kiv_srv_cfind(pid);
    bool ok = c != nullptr;
    if (ok && kiv_srv.area->idseam == KIV_IDSEAM_ON && (c->presented & KIV_IDSEAM_MARK)) {
        *ids = kiv_base_wordids(c->presented);
    } else if (ok) {
        if (!c->idsknown)
            c->idsknown = kiv_base_procids(c->process, &c->ids);
        ok = c->idsknown;
        *ids = c->ids;
    }
    LeaveCriticalSection(&kiv_srv_clock);
    return ok;
}

bool kiv_srv_readclient(uint32_t pid, uint64_t at, void *out, uint32_t length)
{
    EnterCriticalSection(&kiv_srv_clock);
    kiv_srv_client *c = kiv_srv_cfind(pid);
    SIZE_T got = 0;
    bool ok = c && at && kiv_srv_reachable(at) && at + length > at &&
              kiv_sys.ReadProcessMemory(c->process, reinterpret_cast<LPCVOID>((uintptr_t)at), out, length, &got) &&
              got == length;
    LeaveCriticalSection(&kiv_srv_clock);
    return ok;
}

bool kiv_srv_clientstamp(uint32_t pid, uint32_t *stamp_lo, uint32_t *stamp_hi)
{
    EnterCriticalSection(&kiv_srv_clock);
    kiv_srv_client *c = kiv_srv_cfind(pid);
    bool live = c && !kiv_srv_cended(*c);
    if (live) {
        *stamp_lo = c->stamp_lo;
        *stamp_hi = c->stamp_hi;
    }
    LeaveCriticalSection(&kiv_srv_clock);
    return live;
}

int kiv_srv_clientend(uint32_t pid)
{
    EnterCriticalSection(&kiv_srv_clock);
    kiv_srv_client *c = kiv_srv_cfind(pid);
    int rc = c && !kiv_srv_cended(*c) && kiv_srv_cset(*c) == 1 ? 0 : -1;
    LeaveCriticalSection(&kiv_srv_clock);
    return rc;
}

bool kiv_srv_alive(uint32_t pid)
{
    if (pid == kiv_srv.pid)
        return true;
    EnterCriticalSection(&kiv_srv_clock);
    kiv_srv_client *c = kiv_srv_cfind(pid);
    if (c) {
        bool live = !kiv_srv_cended(*c);
        LeaveCriticalSection(&kiv_srv_clock);
        return live;
    }
    LeaveCriticalSection(&kiv_srv_clock);
    /* Not registered (yet): ask the system. */
    return kiv_frame_procrunning(pid);
}

void kiv_srv_clientstick(void)
{
    /* The clients that have ended, seen once here: a client that ends
     * while this tick runs is dropped (and its leftovers reaped) only on
     * the next one. */
    std::vector<uint32_t> ended;
    EnterCriticalSection(&kiv_srv_clock);
    for (kiv_srv_client &c : kiv_srv_ctab)
        if (c.process && kiv_srv_cended(c))
            ended.push_back(c.pid);
    LeaveCriticalSection(&kiv_srv_clock);
    /* Reap first, while the ended clients' handles still keep their process
     * ids from being reused. The channels are two and fixed, and also hold
     * the waits of processes killed while they registered: every tick. Only
     * a registered client uses a queue, so the queues, whose number the
     * settings decide, are walked only when a client has ended: with no
     * ends the tick costs the same whatever objects exist. */
    for (int sel : {KIV_CHAN_REQUEST, KIV_CHAN_REPLY}) {
        int n = kiv_frame_chanreap(sel, kiv_srv_alivecb, nullptr);
        if (n > 0)
            kiv_srv_log("took %d waiter entries of ended processes off the %s channel", n,
                        sel == KIV_CHAN_REQUEST ? "request" : "reply");
    }
    /* A queue whose mutex a client held is walked again on a later pass,
     * with the table's: the server never waits for either. */
    static bool queues_pending;
    if (!ended.empty() || queues_pending) {
        int busy = 0;
        int q = kiv_msg_reap(kiv_srv_alivecb, nullptr, kiv_srv_cqueues, &busy);
        if (q > 0)
            kiv_srv_log("took %d waits and claims of ended processes off the message queues", q);
        if (busy && !queues_pending)
            kiv_srv_log("%d message-queue mutexes are held by other processes: their queues are reaped later",
                        busy);
        queues_pending = busy > 0;
        /* Not reaped (the queue table could not be locked): the ended
         * clients stay, and keep their ids, until a tick reaps them. A
         * queue passed over does not hold them back: its leftovers are
         * judged by the handles of the clients still registered, and an
         * ended one that was dropped is judged by the system. */
        if (q < 0)
            ended.clear();
    }
    /* Full-mode sets: what ended processes left in their undo tables, as
     * UNIX applies it at exit; a set whose lock was busy is tried again on
     * the next pass. */
    static bool undo_pending;
    if (!ended.empty() || undo_pending) {
        int busy = 0;
        int u = kiv_sem_undoreap(kiv_srv.area, kiv_srv_csets, kiv_srv_alivecb, nullptr, &busy);
        undo_pending = busy > 0;
        if (u > 0)
            kiv_srv_log("applied the semaphore undo adjustments of %d ended processes", u);
    }
    /* Before the ended clients are dropped: a requester that ended is still
     * known as ended then, whatever has become of its process id. */
    kiv_srv_replywatch();

    EnterCriticalSection(&kiv_srv_clock);
    for (uint32_t p : ended)
        if (kiv_srv_client *c = kiv_srv_cfind(p)) {
            kiv_srv_cdrop(c);
            kiv_srv_log("client %u ended", p);
        }
    kiv_srv_crepublish();
    LeaveCriticalSection(&kiv_srv_clock);
}

void kiv_srv_clientsend(DWORD timeout_ms)
{
    std::vector<kiv_srv_client> asked;
    EnterCriticalSection(&kiv_srv_clock);
    for (kiv_srv_client &c : kiv_srv_ctab) {
        if (c.process && !kiv_srv_cended(c) && kiv_srv_cset(c) == 1)
            asked.push_back(c);
    }
    LeaveCriticalSection(&kiv_srv_clock);
    if (!asked.empty())
        kiv_srv_log("ending %u clients", (unsigned)asked.size());
    DWORD start = GetTickCount();
    for (const kiv_srv_client &c : asked) {
        DWORD spent = GetTickCount() - start;
        DWORD left = spent < timeout_ms ? timeout_ms - spent : 0;
        if (kiv_sys.WaitForSingleObject(c.process, left) == WAIT_OBJECT_0)
            kiv_srv_log("client %u ended", c.pid);
        else
            kiv_srv_log("client %u did not end within %lu ms", c.pid, timeout_ms);
    }
}
