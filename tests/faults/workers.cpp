/*
 * The fault driver's workers: child roles of the test program, each one a
 * client of the driver's server that works until told to stop or killed.
 *
 * Every worker marks in the ledger (ledger.h) what it is about to do before
 * the library call and what it did after it, so that the driver can tell,
 * for a worker killed at any moment, which one message or semaphore unit it
 * may have taken with it. A worker that meets a call result it does not
 * expect writes it to its slot and ends with exit code 3; the driver
 * reports it.
 *
 * argv: ledger name, slot, seed, then per role: the queue id (sender,
 * receiver), the set id and the segment id (incrementer).
 */
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "frame/frame.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "ledger.h"

namespace {

using namespace faults;

slot *g_self;

void __cdecl on_usr1(int) { InterlockedIncrement(&g_self->sig_handled); }

/* A worker's ledger, slot and generator, attached to the server. */
struct worker {
    ledger book;
    slot *self = nullptr;
    header *hdr = nullptr;
    std::mt19937 rng;
    uint32_t index = 0;

    /* 0 when ready, else the exit code to end with. */
    int start(int argc, char **argv, int min_args)
    {
        if (argc < min_args)
            return 2;
        if (!book.open(argv[0]))
            return 2;
        index = (uint32_t)std::strtoul(argv[1], nullptr, 10);
        if (index >= book.slots())
            return 2;
        self = book.at(index);
        hdr = book.hdr();
        rng.seed((uint32_t)std::strtoul(argv[2], nullptr, 10) * 2654435761u + index);
        self->pid = (LONG)GetCurrentProcessId();
        self->bits = (LONG)(8 * sizeof(void *));
        if (kiv_emu_libinit() != 0 || kiv_emu_libsvrcheck() != 0)
            return fail(C_LIBINIT, -1, 0);
        g_self = self;
        kiv_sigaction_t act = {};
        act.sa_handler = on_usr1;
        int err = 0;
        int rc = kiv_emu_sigaction(&err, KIV_SIGUSR1, &act, nullptr);
        if (rc != 0)
            return fail(C_SIGACTION, rc, err);
        InterlockedExchange(&self->alive, 1);
        return 0;
    }
    /* Records the first unexpected result; the exit code to end with. */
    int fail(LONG call, int rc, int err)
    {
        if (self && InterlockedCompareExchange(&self->err_call, call, 0) == 0) {
            self->err_rc = rc;
            self->err_errno = err;
        }
        std::printf("worker %u: %s returned %d errno %d\n", index, call_name(call), rc, err);
        return 3;
    }
    int end()
    {
        InterlockedExchange(&self->alive, 0);
        kiv_emu_libterm();
        return 0;
    }
    bool stopping() const { return hdr->stop != 0; }
    uint32_t below(uint32_t n) { return (uint32_t)(rng() % n); }
};

} // namespace

KIV_CHILD(fault_sender)
{
    worker w;
    if (int rc = w.start(argc, argv, 4))
        return rc;
    int q = std::atoi(argv[3]);
    std::vector<uint8_t> buf(4 + kHeadLen + kMaxPayload + 4);
    for (uint32_t seq = 1; !w.stopping(); seq++) {
        if (seq >= kSeqMax) {
            InterlockedExchange(&w.self->exhausted, 1);
            break;
        }
        int32_t type = 1 + (int32_t)w.below(kTypes);
        uint32_t n = w.below(kMaxPayload + 1);
        uint8_t *text = buf.data() + 4;
        std::memcpy(buf.data(), &type, 4);
        put32(text, w.index);
        put32(text + 4, seq);
        put32(text + 8, (uint32_t)type);
        put32(text + 12, n);
        for (uint32_t i = 0; i < n; i++)
            text[kHeadLen + i] = (uint8_t)w.rng();
        put32(text + kHeadLen + n, checksum(text, kHeadLen + n));
        int len = (int)(kHeadLen + n + 4);
        int flag = w.below(4) == 0 ? KIV_IPC_NOWAIT : 0;
        *w.book.mark(w.index, seq) = S_SENDING;
        for (;;) {
            int err = 0;
            int rc = kiv_emu_msgsnd(&err, q, buf.data(), len, flag);
            if (rc == 0)
                break;
            if (err == KIV_EINTR)
                continue;
            if (err == KIV_EAGAIN && flag) {
                Sleep(1);
                continue;
            }
            return w.fail(C_MSGSND, rc, err);
        }
        *w.book.mark(w.index, seq) = S_SENT;
        InterlockedIncrement(&w.self->progress);
        if (w.below(4) == 0)
            Sleep(1);
    }
    return w.end();
}

KIV_CHILD(fault_receiver)
{
    worker w;
    if (int rc = w.start(argc, argv, 4))
        return rc;
    int q = std::atoi(argv[3]);
    std::vector<uint8_t> buf(4 + kHeadLen + kMaxPayload + 4);
    const int size = (int)(buf.size() - 4);
    int prev_msgtyp = 0, prev_errno = 0;
    for (;;) {
        /* Half the receives block for any message; the others look, without
         * waiting, for one type or a range of types. */
        int msgtyp = 0, flag = 0;
        switch (w.below(8)) {
        case 0: case 1: case 2: break;
        case 3: msgtyp = -(int)kTypes; break;
        case 4: msgtyp = -(1 + (int)w.below(kTypes)); flag = KIV_IPC_NOWAIT; break;
        default: msgtyp = 1 + (int)w.below(kTypes); flag = KIV_IPC_NOWAIT; break;
        }
        InterlockedExchange(&w.self->receiving, 1);
        int err = 0;
        int rc = kiv_emu_msgrcv(&err, q, buf.data(), size, msgtyp, flag);
        int asked = msgtyp, got_errno = rc < 0 ? err : 0;
        if (rc < 0) {
            prev_msgtyp = asked;
            prev_errno = got_errno;
            InterlockedExchange(&w.self->receiving, 0);
            if (err == KIV_EINTR)
                continue;
            if (err == KIV_ENOMSG && flag) {
                Sleep(1);
                continue;
            }
            return w.fail(C_MSGRCV, rc, err);
        }
        /* Which message this is, from its head, before anything else: a
         * kill from here on leaves the driver knowing it. */
        if (rc >= (int)kHeadLen && get32(buf.data() + 4) < w.book.slots() && get32(buf.data() + 8) < kSeqMax)
            InterlockedExchange(&w.self->held, held_mark(get32(buf.data() + 4), get32(buf.data() + 8)));
        int32_t mtype;
        std::memcpy(&mtype, buf.data(), 4);
        text_info t = read_text(buf.data() + 4, rc, mtype);
        if (t.stop) {
            InterlockedExchange(&w.self->receiving, 0);
            break;
        }
        if (!t.intact) {
            InterlockedIncrement(&w.hdr->checksum_errors);
        } else {
            bool chosen = msgtyp == 0 || (msgtyp > 0 ? mtype == msgtyp : mtype >= 1 && mtype <= -msgtyp);
            if (!chosen && InterlockedIncrement(&w.hdr->selection_errors) == 1) {
                w.hdr->sel_msgtyp = msgtyp;
                w.hdr->sel_mtype = mtype;
                w.hdr->sel_prev_msgtyp = prev_msgtyp;
                w.hdr->sel_prev_errno = prev_errno;
                w.hdr->sel_slot = (LONG)w.index + 1;
            }
            if (t.slot >= w.book.slots() || t.seq == 0 || t.seq >= kSeqMax || *w.book.mark(t.slot, t.seq) == S_NONE)
                InterlockedIncrement(&w.hdr->stray_receipts);
            else
                InterlockedIncrement(w.book.count(t.slot, t.seq));
        }
        prev_msgtyp = asked;
        prev_errno = got_errno;
        InterlockedExchange(&w.self->held, 0);
        InterlockedExchange(&w.self->receiving, 0);
        InterlockedIncrement(&w.self->progress);
    }
    return w.end();
}

/* Whether the holder mark prev (slot + 1) names a process that has ended:
 * a holder killed inside the section leaves its mark, and a server that
 * gives its unit back itself (full mode's undo) may do so before the
 * driver clears it. The driver keeps the handles of the processes it
 * killed, so the id is not yet another process's. */
bool holder_ended(worker &w, LONG prev)
{
    if (prev < 1 || (uint32_t)prev > w.book.slots())
        return false;
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)w.book.at((uint32_t)prev - 1)->pid);
    if (!h)
        return false;
    bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

KIV_CHILD(fault_incrementer)
{
    worker w;
    if (int rc = w.start(argc, argv, 5))
        return rc;
    int set = std::atoi(argv[3]);
    int err = 0;
    void *at = kiv_emu_shmat(&err, std::atoi(argv[4]), nullptr, 0);
    if (at == KIV_SHM_FAILED || !at)
        return w.fail(C_SHMAT, -1, err);
    volatile LONG *counter = static_cast<volatile LONG *>(at);
    /* Half of them with SEM_UNDO; all of them when the server gives a
     * killed process's adjustments back (full mode). */
    const bool half = w.below(2) != 0;
    const int16_t undo = half || kiv_frame_full() ? KIV_SEM_UNDO : 0;
    w.self->undo = undo != 0;
    const LONG me = (LONG)w.index + 1;
    while (!w.stopping()) {
        /* The phase is published before the pause is read (both interlocked):
         * a driver that has set the pause and then sees this worker idle
         * knows it stays out of semop. */
        InterlockedExchange(&w.self->phase, P_TAKING);
        if (w.hdr->pause_inc) {
            InterlockedExchange(&w.self->phase, P_IDLE);
            Sleep(1);
            continue;
        }
        kiv_sembuf take = {0, -1, (int16_t)(undo | (w.below(3) == 0 ? KIV_IPC_NOWAIT : 0))};
        err = 0;
        int rc = kiv_emu_semop(&err, set, &take, 1);
        if (rc != 0) {
            InterlockedExchange(&w.self->phase, P_IDLE);
            if (err == KIV_EINTR)
                continue;
            if (err == KIV_EAGAIN && (take.sem_flg & KIV_IPC_NOWAIT)) {
                Sleep(1);
                continue;
            }
            return w.fail(C_SEMOP_TAKE, rc, err);
        }
        InterlockedExchange(&w.self->phase, P_HOLDING);
        LONG prev = InterlockedCompareExchange(&w.hdr->holder, me, 0);
        if (prev != 0 && !(holder_ended(w, prev) && InterlockedCompareExchange(&w.hdr->holder, me, prev) == prev))
            InterlockedIncrement(&w.hdr->overlaps);
        LONG v = *counter;
        if (w.below(8) == 0)
            Sleep(0); /* widen the window in which another holder would show */
        *counter = v + 1;
        InterlockedExchange(&w.self->phase, P_MARKED);
        InterlockedIncrement(&w.self->done);
        InterlockedCompareExchange(&w.hdr->holder, 0, me);
        InterlockedExchange(&w.self->phase, P_RELEASING);
        kiv_sembuf give = {0, 1, undo};
        for (;;) {
            err = 0;
            rc = kiv_emu_semop(&err, set, &give, 1);
            if (rc == 0)
                break;
            /* A signal pending on entry refuses the call before it changes
             * anything: the unit is still ours to give. */
            if (err != KIV_EINTR)
                return w.fail(C_SEMOP_GIVE, rc, err);
        }
        InterlockedExchange(&w.self->phase, P_IDLE);
        InterlockedIncrement(&w.self->progress);
    }
    kiv_emu_shmdt(&err, at);
    return w.end();
}

KIV_CHILD(fault_signaller)
{
    worker w;
    if (int rc = w.start(argc, argv, 3))
        return rc;
    while (!w.stopping()) {
        uint32_t n = w.book.slots(), from = w.below(n);
        slot *target = nullptr;
        for (uint32_t k = 0; k < n && !target; k++) {
            slot *s = w.book.at((from + k) % n);
            if (s != w.self && s->alive && !s->killed && s->pid)
                target = s;
        }
        if (target) {
            InterlockedIncrement(&target->sig_aimed);
            int err = 0;
            int rc = kiv_emu_kill(&err, target->pid, KIV_SIGUSR1);
            /* The target may have ended or been killed since it was chosen. */
            if (rc != 0 && err != KIV_ESRCH && err != KIV_EINTR)
                return w.fail(C_KILL, rc, err);
            InterlockedIncrement(&w.self->progress);
        }
        Sleep(1 + w.below(10));
    }
    return w.end();
}
