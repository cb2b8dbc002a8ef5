/*
 * The receiving thread and the one choke point every request goes through.
 *
 * What clients see: every request sent to the server's tag is answered
 * exactly once, on the reply channel to the requester's tag, in a message
 * as long as the request (so it fits the buffer the request came from): the
 * request code plus one first and the status word where the request's layout
 * keeps it. Unknown requests and requests too short for their layout get a
 * refusal: code plus one, status 20 at byte 4, at least 8 bytes long
 * (kiv_reply_refusal). One handler table names, for every code and every
 * subcode of 80, the shortest request, where its status and errno words lie
 * and who answers: requests 40, 50, 60, 70, 80/40 and 80/50 (child processes)
 * children.cpp, 80/10 and 80/30 clients.cpp, 10 and 20 objects.cpp; an
 * unknown subcode of 80 is refused here with EINVAL.
 * Only a registration may come from a process that is not a client; every
 * other request must come from a registered client, proved to have sent it
 * (kiv_srv_verify), before anything acts on it; else it is refused with
 * EINVAL (status only for 10 and 20, which have no errno word), and the
 * refusal is logged. Every reply to a request whose proof could be read is
 * sealed for its requester (base/seal.h, the channel record's seal words):
 * the requester believes no other.
 *
 * How it works: the thread receives into a buffer as large as the channel's,
 * so no request can be longer than it; kiv_srv_dispatch reads only the bytes
 * that arrived and answers in place. The stop event ends its channel waits.
 * While it hands a reply over it publishes the requester and since when,
 * so that the reply watchdog here (kiv_srv_replywatch, which the
 * housekeeping runs) can give the reply up when that process has ended or
 * nobody takes it (a request sent under ids that no waiting thread has
 * would otherwise hold the receiving thread for good).
 */
#include "server.h"

#include "frame/channel.h"
#include "base/consts.h"
#include "base/seal.h"
#include "base/syscall.h"
#include "kivwinntlib.h"

namespace {

HANDLE kiv_srv_rthread;
DWORD kiv_srv_rtid;
HANDLE kiv_srv_rstop;
uint32_t kiv_srv_rbufsize;
uint32_t *kiv_srv_rbuf;
volatile LONG kiv_srv_rpid, kiv_srv_rtid_reply, kiv_srv_rsince, kiv_srv_rbusy, kiv_srv_rproven;

/* How long a reply may wait for its requester to list itself before it is
 * given up: a real requester lists itself at once after its send, so this
 * only bounds a request sent under ids no waiting thread has. A request
 * that was not shown to come from its ids (refused for that, or malformed)
 * gets the short bound: whoever forged it and listens has its answer
 * within milliseconds, and nobody else is owed one. */
constexpr DWORD kiv_srv_replygrace_ms = 10000;
constexpr DWORD kiv_srv_replygrace_unproven_ms = 1000;

/* A request's word at byte `off` (a status or errno word of its layout). */
uint32_t &kiv_srv_word(uint8_t *buf, uint32_t off) { return *reinterpret_cast<uint32_t *>(buf + off); }

/* The handlers: each acts on a request that is long enough for its layout
 * and proven (or a registration), and fills the reply in place. */
void kiv_srv_hobjects(uint8_t *buf, uint32_t length, uint32_t pid, uint32_t, kiv_srv_proof *)
{
    auto *req = reinterpret_cast<kiv_req_objects *>(buf);
    kiv_srv_objects(req, length, pid, &req->status);
}
void kiv_srv_hparent(uint8_t *buf, uint32_t, uint32_t pid, uint32_t, kiv_srv_proof *)
{
    kiv_srv_parent(reinterpret_cast<kiv_req_parent *>(buf), pid);
}
void kiv_srv_hexec(uint8_t *buf, uint32_t, uint32_t pid, uint32_t, kiv_srv_proof *) { kiv_srv_exec(reinterpret_cast<kiv_req_exec *>(buf), pid); }
void kiv_srv_hchildstat(uint8_t *buf, uint32_t, uint32_t pid, uint32_t, kiv_srv_proof *)
{
    kiv_srv_childstat(reinterpret_cast<kiv_req_childstat *>(buf), pid);
}
void kiv_srv_hwaitreg(uint8_t *buf, uint32_t, uint32_t pid, uint32_t, kiv_srv_proof *)
{
    kiv_srv_waitreg(reinterpret_cast<kiv_req_waitreg *>(buf), pid);
}
void kiv_srv_hregister(uint8_t *buf, uint32_t length, uint32_t pid, uint32_t tid, kiv_srv_proof *proof)
{
    kiv_srv_register(reinterpret_cast<kiv_req_process *>(buf), length, pid, tid, proof);
}
void kiv_srv_hprobe(uint8_t *buf, uint32_t, uint32_t, uint32_t, kiv_srv_proof *) { kiv_srv_probe(reinterpret_cast<kiv_req_process *>(buf)); }
void kiv_srv_hstop(uint8_t *buf, uint32_t, uint32_t pid, uint32_t, kiv_srv_proof *) { kiv_srv_stop(reinterpret_cast<kiv_req_process *>(buf), pid); }
void kiv_srv_hprocother(uint8_t *buf, uint32_t, uint32_t pid, uint32_t, kiv_srv_proof *)
{
    auto *req = reinterpret_cast<kiv_req_process *>(buf);
    kiv_srv_log("process request from process %u refused: unknown subcode %u", pid, req->subcode);
    req->status = KIV_STATUS_REFUSED;
    req->err = KIV_EINVAL;
}

/* One row per request kind, in the manner of a handler table: the code
 * (and the subcode, for the process request), the shortest request acted
 * on, where the reply keeps its status and errno words (requests 10 and 20
 * have no errno word), whether the request may come from a process that is
 * not a client yet (the registration, which proves itself), and who answers. */
constexpr uint32_t KIV_SRV_ANYSUB = UINT32_MAX; /* every subcode without a row of its own */
constexpr uint32_t KIV_SRV_NOERR = 0;           /* the reply has no errno word */
struct kiv_srv_handler {
    uint32_t code, sub;
    uint32_t min;
    uint32_t status, err;
    bool registration;
    void (*handle)(uint8_t *buf, uint32_t length, uint32_t pid, uint32_t tid, kiv_srv_proof *proof);
};
#define KIV_SRV_ROW(code, sub, type, err, reg, fn)                                                                    \
    {code, sub, sizeof(type), offsetof(type, status), err, reg, fn}
const kiv_srv_handler kiv_srv_handlers[] = {
    KIV_SRV_ROW(KIV_REQ_REGISTER, KIV_SRV_ANYSUB, kiv_req_objects, KIV_SRV_NOERR, false, kiv_srv_hobjects),
    KIV_SRV_ROW(KIV_REQ_RELEASE, KIV_SRV_ANYSUB, kiv_req_objects, KIV_SRV_NOERR, false, kiv_srv_hobjects),
    KIV_SRV_ROW(KIV_REQ_PARENT, KIV_SRV_ANYSUB, kiv_req_parent, offsetof(kiv_req_parent, err), false, kiv_srv_hparent),
    KIV_SRV_ROW(KIV_REQ_EXEC, KIV_SRV_ANYSUB, kiv_req_exec, offsetof(kiv_req_exec, err), false, kiv_srv_hexec),
    KIV_SRV_ROW(KIV_REQ_CHILDSTAT, KIV_SRV_ANYSUB, kiv_req_childstat, offsetof(kiv_req_childstat, err), false,
                kiv_srv_hchildstat),
    KIV_SRV_ROW(KIV_REQ_WAITREG, KIV_SRV_ANYSUB, kiv_req_waitreg, offsetof(kiv_req_waitreg, err), false,
                kiv_srv_hwaitreg),
    KIV_SRV_ROW(KIV_REQ_PROCESS, KIV_PROC_REGISTER, kiv_req_process, offsetof(kiv_req_process, err), true,
                kiv_srv_hregister),
    KIV_SRV_ROW(KIV_REQ_PROCESS, KIV_PROC_PROBE, kiv_req_process, offsetof(kiv_req_process, err), false,
                kiv_srv_hprobe),
    KIV_SRV_ROW(KIV_REQ_PROCESS, KIV_PROC_STOP, kiv_req_process, offsetof(kiv_req_process, err), false,
                kiv_srv_hstop),
    KIV_SRV_ROW(KIV_REQ_PROCESS, KIV_PROC_KILL, kiv_req_process, offsetof(kiv_req_process, err), false,
                kiv_srv_hstop),
    KIV_SRV_ROW(KIV_REQ_PROCESS, KIV_SRV_ANYSUB, kiv_req_process, offsetof(kiv_req_process, err), false,
                kiv_srv_hprocother),
};
#undef KIV_SRV_ROW

/* The row of (code, sub): its own, else its code's row for every subcode. */
const kiv_srv_handler *kiv_srv_handlerof(uint32_t code, uint32_t sub)
{
    const kiv_srv_handler *any = nullptr;
    for (const kiv_srv_handler &h : kiv_srv_handlers) {
        if (h.code != code)
            continue;
        if (h.sub == sub)
            return &h;
        if (h.sub == KIV_SRV_ANYSUB)
            any = &h;
    }
    return any;
}

/* Whether the receiving thread is handing a reply over; then to whom and
 * the tick count when it began. */
bool kiv_srv_inflight(uint32_t *pid, uint32_t *tid, DWORD *since, bool *proven)
{
    if (!kiv_srv_rbusy)
        return false;
    *proven = kiv_srv_rproven != 0;
    *pid = (uint32_t)kiv_srv_rpid;
    *tid = (uint32_t)kiv_srv_rtid_reply;
    *since = (DWORD)kiv_srv_rsince;
    return true;
}

DWORD WINAPI kiv_srv_receive(LPVOID)
{
    for (;;) {
        uint32_t pid = 0, tid = 0, len = 0;
        int rc = kiv_emu_insrecv(KIV_CHAN_REQUEST, kiv_srv_rbufsize, kiv_srv_rbuf, &pid, &tid, &len);
        if (kiv_sys.WaitForSingleObject(kiv_srv_rstop, 0) == WAIT_OBJECT_0)
            break;
        if (rc != 0) {
            /* Reported by the channel; do not spin on a channel that fails. */
            kiv_srv_log("receiving a request failed");
            Sleep(100);
            continue;
        }
        kiv_srv_proof proof = {};
        uint32_t rlen =
            kiv_srv_dispatch(reinterpret_cast<uint8_t *>(kiv_srv_rbuf), len, kiv_srv_rbufsize, pid, tid, &proof);
        /* Sealed for the thread that asked, whenever its key was read: a
         * refusal too, which the requester then believes. */
        kiv_chanseal seal = {};
        if (proof.sealable)
            seal = {proof.seq, kiv_seal_code(proof.key, tid, proof.seq, kiv_srv_rbuf, rlen)};
        InterlockedExchange(&kiv_srv_rtid_reply, (LONG)tid);
        InterlockedExchange(&kiv_srv_rproven, proof.proven ? 1 : 0);
        InterlockedExchange(&kiv_srv_rsince, (LONG)GetTickCount());
        InterlockedExchange(&kiv_srv_rpid, (LONG)pid);
        InterlockedExchange(&kiv_srv_rbusy, 1);
        rc = kiv_frame_answer(pid, tid, rlen, kiv_srv_rbuf, proof.sealable ? &seal : nullptr);
        InterlockedExchange(&kiv_srv_rbusy, 0);
        InterlockedExchange(&kiv_srv_rpid, 0);
        if (rc == 1)
            break;
        if (rc != 0)
            kiv_srv_log("the reply to process %u thread %u was not delivered", pid, tid);
    }
    return 0;
}

} // namespace

uint32_t kiv_srv_dispatch(uint8_t *buf, uint32_t length, uint32_t bufsize, uint32_t pid, uint32_t tid,
                          kiv_srv_proof *proof)
{
    kiv_srv_proof own = {};
    if (!proof)
        proof = &own;
    *proof = {};
    auto *head = reinterpret_cast<kiv_reply_refusal *>(buf);
    uint32_t code = length >= sizeof head->code ? head->code : 0;
    uint32_t sub = code == KIV_REQ_PROCESS && length >= offsetof(kiv_req_process, subcode) + sizeof(uint32_t)
                       ? reinterpret_cast<kiv_req_process *>(buf)->subcode
                       : 0;
    if (kiv_srv_verbose)
        kiv_srv_log("request %u/%u from process %u thread %u, %u bytes", code, sub, pid, tid, length);
    const kiv_srv_handler *h = kiv_srv_handlerof(code, sub);
    uint32_t rlen = length, status;
    const char *why = nullptr;
    bool registration = h && h->registration, checked = false;
    if (h && length >= h->min && !registration) {
        why = kiv_srv_verify(pid, tid, buf, length, proof);
        checked = !why;
    }
    if (why) {
        kiv_srv_word(buf, h->status) = status = KIV_STATUS_REFUSED;
        if (h->err != KIV_SRV_NOERR)
            kiv_srv_word(buf, h->err) = KIV_EINVAL;
        kiv_srv_log("request %u/%u from process %u thread %u refused: %s", code, sub, pid, tid, why);
    } else if (!h || length < h->min) {
        /* Unknown, or too short for its layout: the one refusal whose
         * layout every request shares. */
        if (rlen < sizeof(kiv_reply_refusal)) {
            for (uint32_t i = rlen; i < sizeof(kiv_reply_refusal) && i < bufsize; i++)
                buf[i] = 0;
            rlen = sizeof(kiv_reply_refusal);
        }
        head->status = status = KIV_STATUS_REFUSED;
        kiv_srv_log("request %u from process %u refused: %s (%u bytes)", code, pid,
                    h ? "too short for its layout" : "unknown request", length);
    } else {
        h->handle(buf, length, pid, tid, proof);
        status = kiv_srv_word(buf, h->status);
    }
    head->code = code + 1;
    proof->proven = checked || (registration && status == 0);
    if (kiv_srv_verbose)
        kiv_srv_log("reply %u status %u to process %u thread %u, %u bytes", code + 1, status, pid, tid, rlen);
    return rlen;
}

void kiv_srv_replywatch(void)
{
    uint32_t pid, tid;
    DWORD since;
    bool proven;
    if (!kiv_srv_inflight(&pid, &tid, &since, &proven))
        return;
    /* A reply nobody takes holds the receiving thread: give it up when its
     * requester has ended, or when no thread has listed itself for it long
     * after any real requester would have (the ids of a request are only
     * what its sender wrote). */
    uint32_t tag = kiv_emu_instag(pid, tid);
    DWORD waited = GetTickCount() - since;
    if (!kiv_srv_alive(pid)) {
        if (kiv_frame_chancancel(KIV_CHAN_REPLY, kiv_srv.pid, kiv_srv_recvtid(), tag) == 0)
            kiv_srv_log("gave up the reply to process %u, which has ended", pid);
    } else if (waited >= (proven ? kiv_srv_replygrace_ms : kiv_srv_replygrace_unproven_ms) &&
               kiv_frame_chanlisted(KIV_CHAN_REPLY, tag) == 0 &&
               kiv_frame_chancancel(KIV_CHAN_REPLY, kiv_srv.pid, kiv_srv_recvtid(), tag) == 0) {
        kiv_srv_log("gave up the reply to process %u thread %u: nobody took it for %lu ms", pid, tid, waited);
    }
}

int kiv_srv_recvstart(uint32_t bufsize, HANDLE stop)
{
    kiv_srv_rstop = stop;
    kiv_srv_rbufsize = bufsize;
    kiv_srv_rbuf = static_cast<uint32_t *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bufsize));
    if (!kiv_srv_rbuf) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)kiv_srv.pid, "HeapAlloc", (int)e, 101);
        return -1;
    }
    kiv_srv_rthread = kiv_sys.CreateThread(nullptr, 0, kiv_srv_receive, nullptr, 0, &kiv_srv_rtid);
    if (!kiv_srv_rthread) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)kiv_srv.pid, "CreateThread", (int)e, 107);
        return -1;
    }
    return 0;
}

void kiv_srv_recvstop(void)
{
    if (kiv_srv_rthread) {
        /* Its waits end on the stop event; only a channel mutex held for
         * ever by a client could keep it. */
        if (kiv_sys.WaitForSingleObject(kiv_srv_rthread, 5000) != WAIT_OBJECT_0) {
            kiv_srv_log("the receiving thread did not end within 5 s; ending it");
            kiv_sys.TerminateThread(kiv_srv_rthread, 1);
        }
        kiv_sys.CloseHandle(kiv_srv_rthread);
        kiv_srv_rthread = nullptr;
    }
    if (kiv_srv_rbuf)
        kiv_sys.HeapFree(GetProcessHeap(), 0, kiv_srv_rbuf);
    kiv_srv_rbuf = nullptr;
}

DWORD kiv_srv_recvtid(void) { return kiv_srv_rtid; }
