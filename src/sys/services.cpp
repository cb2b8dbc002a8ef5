/*
 * The services block: what this process keeps of the global area for the
 * process calls and the name services, and whether this library started
 * Windows Sockets.
 *
 * What callers see: nothing directly. Attach makes the block (step after
 * the channel) and detach frees it; the process calls read the server's
 * identity from it, the ftok calls the path table's address, and the two
 * network lookups start Windows Sockets through it on first use.
 *
 * How it works: one zero-filled block on the process heap, reached through
 * kiv_sys_svc. The sockets bit says that a WSAStartup of ours succeeded and
 * owes one WSACleanup at teardown; it is set only after a successful start,
 * so a failed start is tried again by the next lookup and teardown never
 * takes away a sockets reference that belongs to the application.
 *
 * Locking: none. The block is written at attach and detach, which run one at
 * a time per process; afterwards only the sockets bit changes, with an
 * atomic or, and two threads that start sockets at once keep exactly one
 * reference between them.
 */
#include "base/syscall.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "sys/sys.h"

kiv_svcblk *kiv_sys_svc;

static int kiv_svc_pid(void) { return (int)(kiv_base_sec ? kiv_base_sec->pid : GetCurrentProcessId()); }

int kiv_emu_svcinit(kiv_garea_hdr *area, FILETIME *stamp)
{
    kiv_svcblk *svc =
        static_cast<kiv_svcblk *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(kiv_svcblk)));
    if (!svc) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, kiv_svc_pid(), "HeapAlloc", (int)e, 81);
        return -1;
    }
    svc->stamp = stamp;
    svc->area = area;
    svc->srv_pid = area->srv_pid;
    svc->srv_tid = area->srv_tid;
    /* Offset 0 would put the table on top of the header: an area laid out
     * without a path table, which the ftok calls then refuse. */
    if (area->off_ftok)
        svc->ftok = reinterpret_cast<kiv_ftoktbl *>(reinterpret_cast<uint8_t *>(area) + area->off_ftok);
    kiv_sys_svc = svc;
    return 0;
}

void kiv_emu_svcterm(void)
{
    kiv_svcblk *svc = kiv_sys_svc;
    if (!svc)
        return;
    if (svc->flags & KIV_SVC_SOCKETS)
        kiv_sys.WSACleanup();
    InterlockedAnd(reinterpret_cast<volatile LONG *>(&svc->flags), ~(LONG)KIV_SVC_SOCKETS);
    kiv_sys_svc = nullptr;
    kiv_sys.HeapFree(GetProcessHeap(), 0, svc);
}

int kiv_sys_svcsockets(kiv_svcblk *svc)
{
    if (svc->flags & KIV_SVC_SOCKETS)
        return 0;
    WSADATA wd;
    if (kiv_sys.WSAStartup(MAKEWORD(1, 1), &wd) != 0)
        return -1;
    /* Winsock counts starts: a thread that lost the race to another first
     * lookup gives its own reference back, so teardown's one WSACleanup
     * balances what is kept. */
    LONG before = InterlockedOr(reinterpret_cast<volatile LONG *>(&svc->flags), (LONG)KIV_SVC_SOCKETS);
    if (before & KIV_SVC_SOCKETS)
        kiv_sys.WSACleanup();
    return 0;
}
