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
 * kiv_emu_sem_lockset takes a set lock. A holder that ended with the lock
 * held may have left the set half changed: the set's rules (frame/check.h)
 * decide, and a set that breaks one is marked removed rather than used.
 *
 * Locking: none here; the callers hold their table lock across the
 * exchange, so that no other call of any process sees the objects half
 * registered or half released.
 */
#include <ctime>

#include "diag/diag.h"
#include "frame/channel.h"
#include "frame/check.h"
#include "frame/consts.h"
#include "frame/frame.h"
#include "frame/syscall.h"
#include "lock/lock.h"
#include "sem/internal.h"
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

/* Location of the set repair's report. */
enum { KIV_LOC_SETREMOVED = 77 };

/* The query right (SEMAPHORE_QUERY_STATE, which the headers leave out) is
 * among the rights the objects grant to every account. */
constexpr DWORD KIV_SEM_QUERY = 0x0001;
typedef LONG(WINAPI *kiv_sem_ntquery)(HANDLE, int, void *, ULONG, ULONG *);
struct kiv_sem_basicinfo {
    LONG current, maximum;
};

int64_t kiv_emu_sem_count(int id, uint32_t member)
{
    static kiv_sem_ntquery query =
        reinterpret_cast<kiv_sem_ntquery>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySemaphore"));
    if (!query)
        return -1;
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_SEM, KIV_SUB_MEMBER, (uint32_t)id, member, 0, 0, name);
    HANDLE h = kiv_sys.OpenSemaphoreA(KIV_SEM_QUERY | SYNCHRONIZE, FALSE, name);
    if (!h)
        return -2;
    kiv_sem_basicinfo info = {};
    LONG st = query(h, 0 /* SemaphoreBasicInformation */, &info, sizeof info, nullptr);
    kiv_sys.CloseHandle(h);
    return st == 0 ? info.current : -1;
}

void kiv_emu_sem_wakeall(kiv_semcache *c, kiv_semcent *ent)
{
    ent->view->flags |= KIV_SEMSET_REMOVED;
    for (uint32_t i = 0; i < ent->nsems; i++) {
        kiv_semrec *r = kiv_sem_record(ent, (int)i);
        if (r)
            kiv_emu_sem_adjust(ent->member[i].handle, (int)c->semvmx - (int)r->semval);
    }
}

/* Members whose Windows counts the repair reads: the rest are checked on
 * their own words (a set's members are few in practice). */
constexpr uint32_t KIV_SEM_COUNTED = 64;

int kiv_emu_sem_lockset(kiv_semcache *c, kiv_semcent *ent)
{
    int abandoned = 0;
    if (kiv_emu_mtxlockab(&ent->view->lock, &abandoned) != 0)
        return -1;
    if (!abandoned || (ent->view->flags & KIV_SEMSET_REMOVED))
        return 0;
    /* The values against the Windows counts, as far as they can be read:
     * a member whose count is unknown is checked on its own words only. */
    int64_t counts[KIV_SEM_COUNTED];
    uint32_t n = ent->nsems < KIV_SEM_COUNTED ? ent->nsems : KIV_SEM_COUNTED;
    for (uint32_t i = 0; i < n; i++)
        counts[i] = kiv_emu_sem_count(ent->id, i);
    kiv_chk chk = {nullptr, nullptr, 0};
    uint32_t size = kiv_semset_size(ent->nsems);
    kiv_emu_setcheck(ent->id, reinterpret_cast<const uint8_t *>(ent->view), size, size, c->semmsl, c->semvmx, counts,
                     n, &chk);
    if (chk.faults == 0 && ent->view->ds.sem_nsems == ent->nsems)
        return 0;
    kiv_emu_sem_enter(&ent->view->lock, nullptr);
    kiv_emu_sem_wakeall(c, ent);
    kiv_emu_libcallleave();
    kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)GetCurrentProcessId(), (int)GetCurrentThreadId(), "kiv_emu_sem_lockset",
                      KIV_LOC_SETREMOVED, ent->id, "set removed after an abandoned lock");
    return 0;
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
