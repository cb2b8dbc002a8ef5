/*
 * Register and release requests of semaphore sets and shared-memory
 * segments, the in-flight bracket of their shared updates, the lifetime of
 * the process-local records that their calls share with library end, and
 * the clock of their time stamps.
 *
 * What callers see: one exchange with the server, answered as accepted or
 * by the step that failed, so that each caller can report its own exit.
 *
 * How it works: the request goes out on the request channel to the server's
 * tag and the reply comes back on the reply channel into the same buffer.
 * A channel wait that was interrupted counts as a failure too: nothing was
 * sent (or received), and waiting for an answer to a request that never
 * left would wait for ever.
 *
 * Locking: none here; the callers hold their table lock across the
 * exchange, so that no other call of any process sees the objects half
 * registered or half released.
 */
#include <ctime>

#include "frame/channel.h"
#include "frame/consts.h"
#include "frame/frame.h"
#include "lock/lock.h"
#include "sem/sem.h"

int kiv_emu_sem_objrequest(uint32_t srv_pid, uint32_t srv_tid, uint32_t code, void *buf, uint32_t length,
                           uint32_t cap)
{
    auto *req = static_cast<kiv_req_objects *>(buf);
    req->code = code;
    req->status = 0;
    if (kiv_emu_inssend(KIV_CHAN_REQUEST, srv_pid, srv_tid, length, buf) != 0)
        return KIV_OBJREQ_UNSENT;
    if (kiv_emu_insrecv(KIV_CHAN_REPLY, cap, buf, nullptr, nullptr, nullptr) != 0)
        return KIV_OBJREQ_NOREPLY;
    if (req->code != code + 1 || req->status == KIV_STATUS_REFUSED)
        return KIV_OBJREQ_REFUSED;
    return KIV_OBJREQ_ACCEPTED;
}

void kiv_emu_sem_enter(kiv_mutex_t *inner, kiv_mutex_t *outer)
{
    if (kiv_emu_libcallenter() == 0)
        return;
    if (inner)
        kiv_emu_mtxunlock(inner);
    if (outer)
        kiv_emu_mtxunlock(outer);
    kiv_emu_libpark();
}

void *kiv_emu_sem_use(kiv_liverec *l)
{
    /* Both interlocked: either the teardown sees this call counted, or this
     * call sees the record already gone. */
    InterlockedIncrement(&l->calls);
    return InterlockedCompareExchangePointer(&l->rec, nullptr, nullptr);
}

void kiv_emu_sem_unuse(kiv_liverec *l) { InterlockedDecrement(&l->calls); }

void kiv_emu_sem_publish(kiv_liverec *l, void *rec) { InterlockedExchangePointer(&l->rec, rec); }

void *kiv_emu_sem_unhook(kiv_liverec *l) { return InterlockedExchangePointer(&l->rec, nullptr); }

bool kiv_emu_sem_busy(kiv_liverec *l) { return InterlockedCompareExchange(&l->calls, 0, 0) != 0; }

int64_t kiv_emu_sem_now(void) { return (int64_t)std::time(nullptr); }
