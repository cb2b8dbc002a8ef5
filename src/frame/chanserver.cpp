/*
 * The channels on the server's side: their layout in the global area, the
 * reaping of what ended processes left in them, and the cancelling of
 * waits.
 *
 * What callers see: kiv_frame_chanlayout lays a channel out at start;
 * kiv_frame_chanreap mends lists a process ended in the middle of changing
 * (or another process wrote over) and then takes the entries of ended
 * processes off, never more than the array holds; kiv_frame_chanlisted and
 * kiv_frame_chancancel let the server find a waiting receiver and end a wait.
 *
 * How it works: every change runs under the record's mutex and inside the
 * in-flight count, through the same list operations as the rendezvous; a
 * busy channel whose exchange died is freed, so that the other processes go
 * on.
 *
 * Locking: each call takes the record's mutex (kiv_ins_hold) for its whole
 * length; the reap only when it is free, the others with the bounded wait
 * of the library's own locks.
 */
#include "frame/chan_internal.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "frame/list.h"
#include "base/syscall.h"
#include "lock/lock.h"
#include "kivwinntlib.h"

/*
 * Mends what a process ended in the middle of a list change (its mutex then
 * comes to the next holder abandoned) can leave: an entry on no list, a
 * tail word that is not the list's tail, a count that is not the list's
 * length. Under the mutex every entry is on exactly one list. An entry
 * found on none that still names its waiter (pid and tid written twice, a
 * channel kind) goes back to its waiting list, where the reap judges its
 * process as any other's: another process that pointed one list into
 * another must not make the server's own receiving entry, or a client's,
 * vanish. Any other entry found on none belongs to nobody and goes back to
 * the free list. The waiting lists are walked first, so that a live waiter
 * is never given away when lists were damaged otherwise. Returns the
 * entries given back to the free list: one put back on its waiting list is
 * counted by the reap that then takes it off, if its process has ended, so
 * that an entry is counted once.
 */
int kiv_ins_repair(const kiv_ins_chan &c)
{
    uint8_t *seen = static_cast<uint8_t *>(kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, c.count + 1));
    if (!seen)
        return 0;
    struct {
        uint32_t *first, *last, *n;
    } const lists[3] = {
        {&c.rec->recv_first, &c.rec->recv_last, &c.rec->nrecv},
        {&c.rec->send_first, &c.rec->send_last, &c.rec->nsend},
        {&c.rec->free_first, &c.rec->free_last, nullptr},
    };
    for (const auto &l : lists) {
        uint32_t prev = 0, len = 0;
        for (uint32_t i = *l.first; i != 0;) {
            kiv_waiter *e = kiv_ins_ent(c, i);
            if (!e || seen[i]) { /* leads outside the array or back into a list: cut it here */
                kiv_waiter *p = kiv_ins_ent(c, prev);
                if (p)
                    p->next = 0;
                else
                    *l.first = 0;
                break;
            }
            seen[i] = 1;
            len++;
            prev = i;
            i = e->next;
        }
        *l.last = prev;
        if (l.n)
            *l.n = len;
    }
    int given = 0;
    for (uint32_t i = 1; i <= c.count; i++) {
        if (seen[i])
            continue;
        kiv_waiter *e = kiv_ins_ent(c, i);
        bool named = e->pid != 0 && e->pid == e->pid2 && e->tid == e->tid2;
        if (named && (e->kind == KIV_WT_RECEIVER || e->kind == KIV_WT_SENDER)) {
            bool receiver = e->kind == KIV_WT_RECEIVER;
            kiv_ins_append(c, receiver ? &c.rec->recv_first : &c.rec->send_first,
                           receiver ? &c.rec->recv_last : &c.rec->send_last, i);
            (*(receiver ? &c.rec->nrecv : &c.rec->nsend))++;
            continue;
        }
        given++;
        e->flags = 0;
        e->pid = 0;
        e->tid = 0;
        kiv_ins_append(c, &c.rec->free_first, &c.rec->free_last, i);
    }
    kiv_sys.HeapFree(GetProcessHeap(), 0, seen);
    return given;
}

/* The server's own changes of a channel: the record locked and the change
 * inside the in-flight count. False when there is no channel block or the
 * record cannot be locked; trying takes it only when it is free. */
static bool kiv_ins_hold(int selector, kiv_ins_chan *c, bool trying = false)
{
    kiv_chanblk *cb = kiv_emu_chan;
    if (!cb)
        return false;
    *c = kiv_ins_select(cb, selector);
    if ((trying ? kiv_lock_mtxtryab(&c->rec->lock, nullptr) : kiv_emu_mtxlock(&c->rec->lock)) != 0)
        return false;
    kiv_ins_enter(*c);
    return true;
}

int kiv_frame_chanreap(int selector, int (*alive)(uint32_t pid, void *ctx), void *ctx)
{
    kiv_ins_chan c;
    /* The housekeeping comes back on its next pass rather than wait for a
     * holder that may never let go. */
    if (!kiv_ins_hold(selector, &c, true))
        return -1;
    /* Mended first: a list that another process pointed into another (the
     * receive list at the free list) would otherwise feed every entry the
     * reap retires back to the reap. Every entry is then on one list, and
     * no list can give more entries than the array holds. */
    int reaped = kiv_ins_repair(c);
    bool freed = false;
    for (int side = 0; side < 2; side++) {
        bool receiver = side == 0;
        uint32_t *first = receiver ? &c.rec->recv_first : &c.rec->send_first;
        uint32_t *last = receiver ? &c.rec->recv_last : &c.rec->send_last;
        for (uint32_t n = 0; n < c.count; n++) {
            uint32_t i = kiv_ins_unlink(c, first, last, [&](kiv_waiter *e) { return !alive(e->pid, ctx); });
            if (!i)
                break;
            reaped++;
            freed |= kiv_ins_retire(c, i, receiver);
        }
    }
    /* A busy channel with no woken entry left has nobody to finish it. */
    if (!freed && (c.rec->state & KIV_CHAN_BUSY)) {
        auto owns = [](kiv_waiter *e) { return kiv_ins_owner(e); };
        freed = !kiv_ins_find(c, c.rec->recv_first, owns) && !kiv_ins_find(c, c.rec->send_first, owns);
    }
    if (freed)
        kiv_ins_release(c);
    else if (reaped && !(c.rec->state & KIV_CHAN_BUSY))
        kiv_emu_insmatch(c.rec, c.ents);
    kiv_emu_libcallleave();
    kiv_emu_mtxunlock(&c.rec->lock);
    return reaped;
}

int kiv_frame_chanlisted(int selector, uint32_t tag)
{
    kiv_ins_chan c;
    if (!kiv_ins_hold(selector, &c))
        return -1;
    bool listed = kiv_ins_find(c, c.rec->recv_first, [&](kiv_waiter *e) { return e->tag == tag; }) != nullptr;
    kiv_emu_libcallleave();
    kiv_emu_mtxunlock(&c.rec->lock);
    return listed ? 1 : 0;
}

int kiv_frame_chancancel(int selector, uint32_t pid, uint32_t tid, uint32_t tag)
{
    kiv_ins_chan c;
    if (!kiv_ins_hold(selector, &c))
        return -1;
    auto mine = [&](kiv_waiter *e) {
        return !(e->flags & KIV_WT_WOKEN) && (pid == 0 || (e->pid == pid && e->tid == tid)) && e->tag == tag;
    };
    kiv_waiter *e = kiv_ins_find(c, c.rec->send_first, mine);
    if (!e)
        e = kiv_ins_find(c, c.rec->recv_first, mine);
    if (e) {
        e->flags |= KIV_WT_WOKEN | KIV_WT_CANCELLED;
        kiv_emu_inspost(e);
    }
    kiv_emu_libcallleave();
    kiv_emu_mtxunlock(&c.rec->lock);
    return e ? 0 : 1;
}

/* ---- layout -------------------------------------------------------------- */

static uint32_t kiv_ins_align8(uint32_t n) { return (n + 7u) & ~7u; }

uint32_t kiv_frame_chanbytes(uint32_t msgwait, uint32_t bufsize)
{
    return kiv_ins_align8(sizeof(kiv_chan) + kiv_waiters_size(2 * msgwait)) + kiv_ins_align8(bufsize);
}

int kiv_frame_chanlayout(kiv_chan *record, uint32_t msgwait, uint32_t bufsize)
{
    kiv_emu_fill(record, 0, sizeof(kiv_chan));
    if (kiv_emu_mtxinit(&record->lock) != 0)
        return -1;
    uint32_t count = 2 * msgwait;
    record->msgwait = msgwait;
    record->buf_size = bufsize;
    record->ent_off = sizeof(kiv_chan);
    record->buf_off = kiv_ins_align8(sizeof(kiv_chan) + kiv_waiters_size(count));
    uint8_t *entries = reinterpret_cast<uint8_t *>(record) + record->ent_off;
    kiv_counted_setcount(entries, count);
    kiv_ins_chan c = {record, entries, reinterpret_cast<uint8_t *>(record) + record->buf_off, count, bufsize};
    for (uint32_t i = 1; i <= count; i++) {
        kiv_emu_fill(kiv_ins_ent(c, i), 0, sizeof(kiv_waiter));
        kiv_ins_append(c, &record->free_first, &record->free_last, i);
    }
    return 0;
}

