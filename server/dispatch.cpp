/*
 * The receiving thread and the one choke point every request goes through.
 *
 * What clients see: every request sent to the server's tag is answered
 * exactly once, on the reply channel to the requester's tag, in a message
 * as long as the request (so it fits the buffer the request came from): the
 * request code plus one first and the status word where the request's layout
 * keeps it. Unknown requests and requests too short for their layout get a
 * refusal: code plus one, status 20 at byte 4, at least 8 bytes long.
 * Requests 40, 50, 60, 70 and 80/40 (child processes) are answered by
 * children.cpp, the rest of 80 by clients.cpp, 10 and 20 by objects.cpp.
 * Only a registration may come from a process that is not a client; every
 * other request must come from a registered client, proved to have sent it
 * (kiv_srv_verify), before anything acts on it; else it is refused with
 * EINVAL (status only for 10 and 20, which have no errno word), and the
 * refusal is logged.
 *
 * How it works: the thread receives into a buffer as large as the channel's,
 * so no request can be longer than it; kiv_srv_dispatch reads only the bytes
 * that arrived and answers in place. The stop event ends its channel waits.
 * While it hands a reply over it publishes the requester and since when,
 * so that the housekeeping can give the reply up when that process has
 * ended or nobody takes it (a request sent under ids that no waiting thread
 * has would otherwise hold the receiving thread for good).
 */
#include "server.h"

#include "frame/channel.h"
#include "base/consts.h"
#include "base/syscall.h"
#include "kivwinntlib.h"

namespace {

HANDLE kiv_srv_rthread;
DWORD kiv_srv_rtid;
HANDLE kiv_srv_rstop;
uint32_t kiv_srv_rbufsize;
uint32_t *kiv_srv_rbuf;
volatile LONG kiv_srv_rpid, kiv_srv_rtid_reply, kiv_srv_rsince, kiv_srv_rbusy, kiv_srv_rproven;

/* Where a request's reply keeps its status and errno words, and how long
 * the request is at least. Requests 10 and 20 have no errno word. */
struct reqlayout {
    uint32_t code, min, status, err;
};
constexpr uint32_t kNoErr = 0;
const reqlayout kiv_srv_layouts[] = {
    {KIV_REQ_REGISTER, sizeof(kiv_req_objects), 4, kNoErr},
    {KIV_REQ_RELEASE, sizeof(kiv_req_objects), 4, kNoErr},
    {KIV_REQ_PARENT, sizeof(kiv_req_parent), 8, 12},
    {KIV_REQ_EXEC, sizeof(kiv_req_exec), 16, 20},
    {KIV_REQ_CHILDSTAT, sizeof(kiv_req_childstat), 24, 28},
    {KIV_REQ_WAITREG, sizeof(kiv_req_waitreg), 16, 20},
    {KIV_REQ_PROCESS, sizeof(kiv_req_process), 20, 24},
};

const reqlayout *layoutof(uint32_t code)
{
    for (const reqlayout &l : kiv_srv_layouts)
        if (l.code == code)
            return &l;
    return nullptr;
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
        bool proven = false;
        uint32_t rlen =
            kiv_srv_dispatch(reinterpret_cast<uint8_t *>(kiv_srv_rbuf), len, kiv_srv_rbufsize, pid, tid, &proven);
        InterlockedExchange(&kiv_srv_rtid_reply, (LONG)tid);
        InterlockedExchange(&kiv_srv_rproven, proven ? 1 : 0);
        InterlockedExchange(&kiv_srv_rsince, (LONG)GetTickCount());
        InterlockedExchange(&kiv_srv_rpid, (LONG)pid);
        InterlockedExchange(&kiv_srv_rbusy, 1);
        rc = kiv_emu_inssend(KIV_CHAN_REPLY, pid, tid, rlen, kiv_srv_rbuf);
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
                          bool *proven)
{
    uint32_t *w = reinterpret_cast<uint32_t *>(buf);
    uint32_t code = length >= 4 ? w[0] : 0;
    uint32_t sub = code == KIV_REQ_PROCESS && length >= 8 ? w[1] : 0;
    if (kiv_srv_verbose)
        kiv_srv_log("request %u/%u from process %u thread %u, %u bytes", code, sub, pid, tid, length);
    const reqlayout *l = layoutof(code);
    uint32_t rlen = length, status;
    const char *why = nullptr;
    bool registration = code == KIV_REQ_PROCESS && sub == KIV_PROC_REGISTER, checked = false;
    if (l && length >= l->min && !registration) {
        why = kiv_srv_verify(pid, tid, buf, length);
        checked = !why;
    }
    if (why) {
        w[l->status / 4] = status = KIV_STATUS_REFUSED;
        if (l->err != kNoErr)
            w[l->err / 4] = KIV_EINVAL;
        kiv_srv_log("request %u/%u from process %u thread %u refused: %s", code, sub, pid, tid, why);
    } else if (!l || length < l->min) {
        if (rlen < 8) {
            for (uint32_t i = rlen; i < 8 && i < bufsize; i++)
                buf[i] = 0;
            rlen = 8;
        }
        w[1] = status = KIV_STATUS_REFUSED;
        kiv_srv_log("request %u from process %u refused: %s (%u bytes)", code, pid,
                    l ? "too short for its layout" : "unknown request", length);
    } else if (code == KIV_REQ_REGISTER || code == KIV_REQ_RELEASE) {
        kiv_srv_objects(reinterpret_cast<kiv_req_objects *>(buf), length, &w[1]);
        status = w[1];
    } else if (code == KIV_REQ_PROCESS) {
        kiv_req_process *req = reinterpret_cast<kiv_req_process *>(buf);
        kiv_srv_process(req, length, pid, tid);
        status = req->status;
    } else {
        switch (code) {
        case KIV_REQ_PARENT:
            kiv_srv_parent(reinterpret_cast<kiv_req_parent *>(buf), pid);
            break;
        case KIV_REQ_EXEC:
            kiv_srv_exec(reinterpret_cast<kiv_req_exec *>(buf), pid);
            break;
        case KIV_REQ_CHILDSTAT:
            kiv_srv_childstat(reinterpret_cast<kiv_req_childstat *>(buf), pid);
            break;
        default: /* KIV_REQ_WAITREG, the one code left */
            kiv_srv_waitreg(reinterpret_cast<kiv_req_waitreg *>(buf), pid);
            break;
        }
        status = w[l->status / 4];
    }
    w[0] = code + 1;
    if (proven)
        *proven = checked || (registration && status == 0);
    if (kiv_srv_verbose)
        kiv_srv_log("reply %u status %u to process %u thread %u, %u bytes", code + 1, status, pid, tid, rlen);
    return rlen;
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
