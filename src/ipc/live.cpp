/*
 * The in-flight bracket, the live records, the object requests of queues
 * and segments and the clock of the IPC families (ipc.h).
 *
 * How it works: the bracket defers to library end's in-flight count; a live
 * record is one pointer and one count, both changed by interlocked calls
 * only, so that a call and the teardown never miss each other.
 *
 * Locking: none here; kiv_ipc_enter releases the mutexes its caller names
 * only on its way to parking.
 */
#include <ctime>

#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "ipc/ipc.h"
#include "lock/lock.h"

/* Either kind of inner lock: a table's mutex or a header lock. */
template <class L>
static void kiv_ipc_enterwith(L *inner, kiv_mutex_t *outer)
{
    if (kiv_emu_libcallenter() == 0)
        return;
    if (inner)
        kiv_emu_mtxunlock(inner);
    if (outer)
        kiv_emu_mtxunlock(outer);
    kiv_frame_libpark();
}

void kiv_ipc_enter(kiv_mutex_t *inner, kiv_mutex_t *outer) { kiv_ipc_enterwith(inner, outer); }
void kiv_ipc_enter(kiv_hlock *inner, kiv_mutex_t *outer) { kiv_ipc_enterwith(inner, outer); }

void *kiv_ipc_use(kiv_liverec *l)
{
    /* Both interlocked: either the teardown sees this call counted, or this
     * call sees the record already gone. */
    InterlockedIncrement(&l->calls);
    return InterlockedCompareExchangePointer(&l->rec, nullptr, nullptr);
}

void kiv_ipc_unuse(kiv_liverec *l) { InterlockedDecrement(&l->calls); }

void kiv_ipc_publish(kiv_liverec *l, void *rec) { InterlockedExchangePointer(&l->rec, rec); }

void *kiv_ipc_unhook(kiv_liverec *l) { return InterlockedExchangePointer(&l->rec, nullptr); }

bool kiv_ipc_busy(kiv_liverec *l) { return InterlockedCompareExchange(&l->calls, 0, 0) != 0; }

int kiv_ipc_askpair(const kiv_garea_hdr *area, uint32_t code, uint16_t type, int id)
{
    kiv_req_objpair r = {};
    r.head.code = code;
    r.head.count = 2;
    for (uint16_t k = 0; k < 2; k++) {
        r.obj[k].type = type;
        r.obj[k].subtype = k == 0 ? KIV_SUB_HEADER : KIV_SUB_DATA;
        r.obj[k].n[0] = (uint32_t)id;
    }
    return kiv_frame_ask(area->srv_pid, area->srv_tid, &r, sizeof r, sizeof r, offsetof(kiv_req_objects, status));
}

int64_t kiv_ipc_now(void) { return (int64_t)std::time(nullptr); }
