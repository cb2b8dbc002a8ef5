/*
 * Signal delivery: the signal block and its semaphores, kiv_emu_kill,
 * kiv_emu_sigsend and kiv_emu_sigaction.
 *
 * What callers see: any process may post one of the seven signals to an
 * attached process by its Windows process id, itself included; the post
 * returns at once and the target runs its handler at its next delivery point
 * (kiv_emu_sig_wait), on whichever of its threads gets there first with the
 * signal unblocked. Signal 0 asks the emulation server whether the process
 * exists; SIGKILL, which is no signal of the table, asks the server to end
 * the process (a registered client, or a child the caller started). A target that has no library attached gives errno 3. Handlers stay
 * until replaced. A handler of 0 runs nothing: the signal is consumed and
 * only interrupts the call it arrived in. A handler of 1 ignores the signal:
 * the wait discards it and the call goes on waiting. kiv_emu_sigaction with
 * a null act changes nothing and only reports the current action.
 *
 * How it works: at attach each process creates one named semaphore per
 * table row, "Global\KIV_<name>_<pid in 8 hex digits>", count 0, with the
 * security block's attributes. A post opens the target's semaphore (with
 * only the rights a post needs), releases it by one and closes it; the count
 * is the number of deliveries still pending. A count already at its maximum
 * loses the post without an error. The semaphore, and with it what is
 * pending, goes away when the target detaches or ends. Beside the
 * semaphores each process keeps a pending word (shared.h) that a post
 * raises before it releases the semaphore, so that a delivery point with
 * nothing pending needs no wait at all.
 *
 * Locking: none. The kernel semaphore serialises the count; the records'
 * handler and flags are written by kiv_emu_sigaction without a lock, and
 * set-up and teardown run inside attach and detach.
 */
#include <cstdint>

#include "diag/diag.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "signal/internal.h"
#include "signal/signal.h"

kiv_sigblk *kiv_signal_blk;

static uint32_t kiv_sig_ownpid(void)
{
    if (kiv_frame_proc && kiv_frame_proc->pid)
        return kiv_frame_proc->pid;
    return kiv_base_sec ? kiv_base_sec->pid : GetCurrentProcessId();
}

int kiv_emu_sigtblinit(kiv_garea_hdr *area, FILETIME *stamp)
{
    if (kiv_signal_blk)
        return -1;
    uint32_t pid = kiv_sig_ownpid();
    kiv_sigblk *sb =
        static_cast<kiv_sigblk *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(kiv_sigblk)));
    if (!sb) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)pid, "HeapAlloc", (int)e, 92);
        return -1;
    }
    sb->area = area;
    sb->stamp = stamp;
    sb->pid = pid;
    sb->setup_tid = GetCurrentThreadId();
    kiv_signal_blk = sb;

    /* The pending word before the semaphores: a sender that finds a
     * semaphore finds the word too. */
    {
        char name[KIV_SIG_NAMEMAX];
        kiv_sig_pendname(pid, name);
        SetLastError(0);
        sb->pend_map = kiv_sys.CreateFileMappingA(INVALID_HANDLE_VALUE, kiv_base_secattrs(KIV_SEC_OWN),
                                                  PAGE_READWRITE, 0, sizeof(kiv_sigpend), name);
        /* A word some other process made under our name (for a process id
         * it guessed we would get) would let it post to us at will. */
        kiv_base_objtaken(&sb->pend_map, GetLastError(), name, KIV_KIND_MAPPING, kiv_base_secdesc(KIV_SEC_OWN));
        if (!sb->pend_map)
            return -1;
        sb->pend_flags |= KIV_SP_MAP;
        sb->pend = static_cast<kiv_sigpend *>(
            kiv_sys.MapViewOfFile(sb->pend_map, KIV_OPEN_MAPPING, 0, 0, sizeof(kiv_sigpend)));
        if (!sb->pend)
            return -1;
        sb->pend_flags |= KIV_SP_VIEW;
    }

    /* A semaphore that exists already (some process still holds a handle to
     * the name) is opened instead, its count kept, and its count goes onto
     * the pending word (taken and given back: nothing of ours delivers
     * yet), so that the first delivery point takes it. A failure leaves the
     * rows made so far open for kiv_emu_sigtblterm. */
    for (int i = 0; i < KIV_SIG_COUNT; i++) {
        kiv_sigrec *r = &sb->rec[i];
        char name[KIV_SIG_NAMEMAX];
        r->signo = kiv_signal_table[i].signo;
        for (int k = 0; k < 4; k++)
            r->bits[k] = kiv_signal_table[i].bits[k];
        r->creator_tid = GetCurrentThreadId();
        kiv_sig_semname(i, pid, name);
        SetLastError(0);
        r->sem = kiv_sys.CreateSemaphoreA(kiv_base_secattrs(KIV_SEC_OWN), 0, KIV_SIG_SEMMAX, name);
        DWORD made = GetLastError();
        kiv_base_objtaken(&r->sem, made, name, KIV_KIND_SEMAPHORE, kiv_base_secdesc(KIV_SEC_OWN));
        if (!r->sem)
            return -1;
        r->flags = r->flags | KIV_SR_OPEN;
        if (made == ERROR_ALREADY_EXISTS) {
            LONG kept = 0;
            while (kept < KIV_SIG_SEMMAX && kiv_sys.WaitForSingleObject(r->sem, 0) == WAIT_OBJECT_0)
                kept++;
            if (kept > 0) {
                InterlockedExchangeAdd(reinterpret_cast<volatile LONG *>(&sb->pend->posts), kept);
                kiv_sys.ReleaseSemaphore(r->sem, kept, nullptr);
            }
        }
    }
    return 0;
}

void kiv_emu_sigtblterm(void)
{
    kiv_sigblk *sb = kiv_signal_blk;
    if (!sb)
        return;
    kiv_sig_timerstop(sb);
    for (int i = KIV_SIG_COUNT - 1; i >= 0; i--) {
        kiv_sigrec *r = &sb->rec[i];
        if (r->flags & KIV_SR_OPEN)
            kiv_sys.CloseHandle(r->sem);
        r->flags = r->flags & ~KIV_SR_OPEN;
    }
    /* After the semaphores, the reverse of set-up. */
    if (sb->pend_flags & KIV_SP_VIEW)
        kiv_sys.UnmapViewOfFile(sb->pend);
    sb->pend = nullptr;
    if (sb->pend_flags & KIV_SP_MAP)
        kiv_sys.CloseHandle(sb->pend_map);
    sb->pend_map = nullptr;
    sb->pend_flags &= ~(KIV_SP_VIEW | KIV_SP_MAP);
    kiv_signal_blk = nullptr;
    kiv_sys.HeapFree(GetProcessHeap(), 0, sb);
}

extern "C" int kiv_emu_kill(int *err, int pid, int signo)
{
    kiv_emu_trace("kill        request  err-adr:%p pid:%05d sig-no:%02d\n", (void *)err, pid, signo);
    if (kiv_emu_libsvrcheck() != 0) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        kiv_sig_seterr(err, KIV_EINVAL);
        kiv_emu_trace("kill        reply    rc:%02d errno:%02d details:%05d\n", -1, KIV_EINVAL, 202);
        return -1;
    }
    int rc = kiv_emu_sigsend(err, KIV_P_PID, pid, signo);
    kiv_emu_trace("kill        reply    rc:%02d errno:%02d details:%05d\n", rc, err ? *err : 0, 207);
    return rc;
}

/* A process request about process id: signal 0 (KIV_PROC_PROBE) asks the
 * server whether it names a live client, SIGKILL (KIV_PROC_KILL) has the
 * server end it. 0, or -1 with *e and *details set. A channel wait that was
 * interrupted counts as a failure of that step: nothing was asked, or no
 * answer came. */
static int kiv_sig_procreq(uint32_t subcode, int id, int *e, int *details)
{
    kiv_sigblk *sb = kiv_signal_blk;
    kiv_garea_hdr *area = sb ? sb->area : nullptr;
    kiv_req_process req = {};
    req.code = KIV_REQ_PROCESS;
    req.subcode = subcode;
    req.pid = (uint32_t)id;

    *e = KIV_EINVAL;
    switch (area ? kiv_frame_ask(area->srv_pid, area->srv_tid, &req, sizeof req, sizeof req,
                                 offsetof(kiv_req_process, status))
                 : KIV_ASK_UNSENT) {
    case KIV_ASK_DONE:
        return 0;
    case KIV_ASK_UNSENT:
    case KIV_ASK_BUSY:
        *details = 266;
        return -1;
    case KIV_ASK_NOREPLY:
        *details = 272;
        return -1;
    case KIV_ASK_BADCODE:
        *details = 278;
        return -1;
    default:
        *e = (int)req.err;
        *details = 283;
        return -1;
    }
}

/* The pending word goes up first, then the semaphore; a count already at
 * its maximum loses the post (the sender is not told) and takes the word
 * back down. A process whose word cannot be had has no signal block. */
int kiv_sig_post(uint32_t pid, int signo)
{
    char name[KIV_SIG_NAMEMAX];
    kiv_sigblk *sb = kiv_signal_blk;
    HANDLE map = nullptr, h = nullptr;
    kiv_sigpend *p = nullptr;
    int rc = KIV_ESRCH;
    int row = kiv_sig_row(signo);
    if (row < 0)
        return KIV_EINVAL;
    if (sb && sb->pend && pid == sb->pid) {
        p = sb->pend; /* our own word: no mapping to open */
    } else {
        kiv_sig_pendname(pid, name);
        map = kiv_sys.OpenFileMappingA(KIV_OPEN_MAPPING, FALSE, name);
        if (!map) {
            /* The word and the semaphores allow only the target's account,
             * the server's and the administrators: as on UNIX. */
            if (GetLastError() == ERROR_ACCESS_DENIED)
                rc = KIV_EPERM;
            goto done;
        }
        p = static_cast<kiv_sigpend *>(kiv_sys.MapViewOfFile(map, KIV_OPEN_MAPPING, 0, 0, sizeof(kiv_sigpend)));
        if (!p)
            goto done;
    }
    kiv_sig_semname(row, pid, name);
    h = kiv_sys.OpenSemaphoreA(KIV_OPEN_SEMAPHORE, FALSE, name);
    if (!h) {
        if (GetLastError() == ERROR_ACCESS_DENIED)
            rc = KIV_EPERM;
        goto done;
    }
    InterlockedIncrement(reinterpret_cast<volatile LONG *>(&p->posts));
    if (!kiv_sys.ReleaseSemaphore(h, 1, nullptr))
        kiv_sig_pendtake(p);
    kiv_sys.CloseHandle(h);
    rc = 0;
done:
    if (map) {
        if (p)
            kiv_sys.UnmapViewOfFile(p);
        kiv_sys.CloseHandle(map);
    }
    return rc;
}

extern "C" int kiv_emu_sigsend(int *err, int idtype, int id, int signo)
{
    int e, details;

    kiv_emu_trace("sigsend     request  err-adr:%p id-type:%02d id:%05d sig-no:%02d\n", (void *)err, idtype, id,
                  signo);
    if (kiv_emu_libsvrcheck() != 0) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        e = KIV_EINVAL;
        details = 244;
        goto fail;
    }
    if (idtype != KIV_P_PID) {
        e = KIV_EINVAL;
        details = 250;
        goto fail;
    }
    if (signo == 0 || signo == KIV_SIGKILL) {
        if (kiv_sig_procreq(signo == 0 ? KIV_PROC_PROBE : KIV_PROC_KILL, id, &e, &details) != 0)
            goto fail;
        kiv_emu_trace("sigsend     reply    rc:%02d errno:%02d details:%05d\n", 0, err ? *err : 0, 286);
        return 0;
    }
    e = kiv_sig_post((uint32_t)id, signo);
    if (e != 0) {
        details = e == KIV_EINVAL ? 298 : e == KIV_EPERM ? 303 : 307;
        goto fail;
    }
    kiv_emu_trace("sigsend     reply    rc:%02d errno:%02d details:%05d\n", 0, err ? *err : 0, 313);
    return 0;

fail:
    kiv_sig_seterr(err, e);
    kiv_emu_trace("sigsend     reply    rc:%02d errno:%02d details:%05d\n", -1, e, details);
    return -1;
}

/* act may be null: the call is then a query that changes nothing. The
 * trailing "adr:" of the long reply repeats the oact address, as the
 * request line's last item does. */
extern "C" int kiv_emu_sigaction(int *err, int signo, const kiv_sigaction_t *act, kiv_sigaction_t *oact)
{
    kiv_sigaction_t a = {};
    kiv_sigblk *sb = kiv_signal_blk;
    kiv_sigrec *r;
    int e, details, row;

    if (act)
        a = *act;
    kiv_emu_trace("sigaction   request  err-adr:%p sig-no:%02d act-adr:%p flag:%08x call:%08x "
                  "mask:%08x%08x%08x%08x adr:%08x\n",
                  (void *)err, signo, (const void *)act, a.sa_flags, (unsigned)(uintptr_t)a.sa_handler,
                  a.sa_mask.words[0], a.sa_mask.words[1], a.sa_mask.words[2], a.sa_mask.words[3],
                  (unsigned)(uintptr_t)oact);

    /* A process attached to a server has its signal block from attach on;
     * one without the block has no signals to act on. */
    if (kiv_emu_libsvrcheck() != 0 || !sb) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        e = KIV_EINVAL;
        details = 344;
        goto fail;
    }
    if (signo == 0) {
        e = KIV_EINVAL;
        details = 352;
        goto fail;
    }
    row = kiv_sig_row(signo);
    if (row < 0) {
        e = KIV_EINVAL;
        details = 364;
        goto fail;
    }
    r = &sb->rec[row];

    if (oact) {
        oact->sa_handler = r->handler;
        oact->sa_flags = r->action_flags;
    }
    if (act) {
        r->action_flags = a.sa_flags;
        if (a.sa_handler == KIV_SIGH_IGNORE)
            InterlockedOr(reinterpret_cast<volatile LONG *>(&r->flags), (LONG)KIV_SR_IGNORED);
        else
            InterlockedAnd(reinterpret_cast<volatile LONG *>(&r->flags), ~(LONG)KIV_SR_IGNORED);
        r->handler = a.sa_handler;
    }

    if (oact)
        kiv_emu_trace("sigaction   reply    rc:%02d errno:%02d oact-adr:%p flag:%08x call:%p "
                      "mask:%08x%08x%08x%08x adr:%p\n",
                      0, 0, (void *)oact, oact->sa_flags, (void *)oact->sa_handler, oact->sa_mask.words[0],
                      oact->sa_mask.words[1], oact->sa_mask.words[2], oact->sa_mask.words[3], (void *)oact);
    else
        kiv_emu_trace("sigaction   reply    rc:%02d errno:%02d details:%05d\n", 0, 0, 376);
    return 0;

fail:
    kiv_sig_seterr(err, e);
    kiv_emu_trace("sigaction   reply    rc:%02d errno:%02d details:%05d\n", -1, e, details);
    return -1;
}
