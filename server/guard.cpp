/*
 * The layout words: the words of the global area that describe its layout
 * (sizes, counts, offsets, limits, the server's identity), which the server
 * writes once at start and no client ever changes.
 *
 * What callers see: kiv_srv_guardinit takes the server's own copy of every
 * such word (the words that name the channels' and tables' lock mutexes
 * among them) once the area is laid out; kiv_srv_guardcheck, run before each
 * housekeeping pass (and so before the pass reads any of them), puts back
 * every word that differs from that copy and logs the word by name, so that
 * a process that rewrote one neither locks new clients out for good nor
 * leads the server's housekeeping astray.
 *
 * How it works: a fixed list of (offset, value, name) taken from the area
 * at start; a check compares and restores word by word. The copy lives on
 * the server's heap, where no client reaches it.
 *
 * Locking: none. The words have one writer, the server's main thread; a
 * client that races a restore only loses its own hostile write.
 */
#include "server.h"

#include <cstddef>

#include "base/consts.h"
#include "diag/diag.h"
#include "lock/lock.h"

namespace {

struct guarded {
    uint32_t off;     /* from the area's base */
    uint32_t value;   /* as the server laid it out */
    std::string name; /* for the log line */
};

std::vector<guarded> kiv_srv_guarded;

void add(uint32_t off, const std::string &name)
{
    if (off + 4 > kiv_srv.area_size)
        return;
    uint32_t v = *reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(kiv_srv.area) + off);
    kiv_srv_guarded.push_back({off, v, name});
}

} // namespace

void kiv_srv_guardinit(const kiv_srv_layout *l)
{
    kiv_srv_guarded.clear();
#define KIV_HDR(field) add(offsetof(kiv_garea_hdr, field), "header " #field)
    KIV_HDR(area_size);
    KIV_HDR(layout_version);
    KIV_HDR(srv_pid);
    KIV_HDR(srv_tid);
    KIV_HDR(srv_stamp_lo);
    KIV_HDR(srv_stamp_hi);
    KIV_HDR(lockwait);
    KIV_HDR(msg_extents);
    KIV_HDR(msgmax);
    KIV_HDR(msg_init_bytes);
    KIV_HDR(off_clients);
    KIV_HDR(msg_segsize);
    KIV_HDR(msgtql);
    KIV_HDR(msg_segments);
    KIV_HDR(msgemuwt);
    KIV_HDR(off_children);
    KIV_HDR(period);
    KIV_HDR(mutexmax);
    KIV_HDR(off_shm);
    KIV_HDR(off_sem);
    KIV_HDR(off_msg);
    KIV_HDR(off_reply);
    KIV_HDR(off_request);
    KIV_HDR(off_ftok);
#undef KIV_HDR
    /* The four words that name each lock's Windows mutex: rewritten, they
     * would send every later locker, the server too, to a mutex of another
     * name, and fill the lockers' mutex tables with one entry per name. */
    const struct {
        uint32_t off;
        const char *name;
    } locks[] = {
        {l->request, kiv_lock_ownname(KIV_LOCKID_REQUEST)}, {l->reply, kiv_lock_ownname(KIV_LOCKID_REPLY)},
        {l->msg, kiv_lock_ownname(KIV_LOCKID_MSG)},         {l->sem, kiv_lock_ownname(KIV_LOCKID_SEM)},
        {l->shm, kiv_lock_ownname(KIV_LOCKID_SHM)},         {l->ftok, kiv_lock_ownname(KIV_LOCKID_FTOK)},
        {l->clients, kiv_lock_ownname(KIV_LOCKID_CLIENTS)},
    };
    for (const auto &k : locks) {
        add(k.off + offsetof(kiv_mutex_t, creator_pid), std::string(k.name) + " creator_pid");
        add(k.off + offsetof(kiv_mutex_t, creator_tid), std::string(k.name) + " creator_tid");
        add(k.off + offsetof(kiv_mutex_t, stamp_low), std::string(k.name) + " stamp_low");
        add(k.off + offsetof(kiv_mutex_t, stamp_high), std::string(k.name) + " stamp_high");
    }
    for (int side = 0; side < 2; side++) {
        uint32_t rec = side == 0 ? l->request : l->reply;
        std::string chan = side == 0 ? "request channel " : "reply channel ";
        add(rec + offsetof(kiv_chan, buf_size), chan + "buf_size");
        add(rec + offsetof(kiv_chan, msgwait), chan + "msgwait");
        add(rec + offsetof(kiv_chan, buf_off), chan + "buf_off");
        add(rec + offsetof(kiv_chan, ent_off), chan + "ent_off");
        /* The waiter array's count word, where ent_off points. */
        const auto *c = reinterpret_cast<const kiv_chan *>(reinterpret_cast<const uint8_t *>(kiv_srv.area) + rec);
        add(rec + c->ent_off, chan + "waiter count");
    }
    add(l->msg + offsetof(kiv_msgtbl, keys) + offsetof(kiv_keytbl, count), "queue table key count");
    add(l->sem + offsetof(kiv_semtbl, semmni), "set table semmni");
    add(l->sem + offsetof(kiv_semtbl, semmsl), "set table semmsl");
    add(l->sem + offsetof(kiv_semtbl, semvmx), "set table semvmx");
    add(l->sem + offsetof(kiv_semtbl, keys) + offsetof(kiv_keytbl, count), "set table key count");
    add(l->shm + offsetof(kiv_shmtbl, shmseg), "segment table shmseg");
    add(l->shm + offsetof(kiv_shmtbl, keys) + offsetof(kiv_keytbl, count), "segment table key count");
    add(l->ftok + offsetof(kiv_ftoktbl, entries), "ftok table entries");
    add(l->clients + offsetof(kiv_clienttbl, capacity), "client table capacity");
}

int kiv_srv_guardcheck(void)
{
    if (!kiv_srv.area)
        return 0;
    uint8_t *base = reinterpret_cast<uint8_t *>(kiv_srv.area);
    int restored = 0;
    for (const guarded &g : kiv_srv_guarded) {
        auto *w = reinterpret_cast<volatile uint32_t *>(base + g.off);
        uint32_t now = *w;
        if (now == g.value)
            continue;
        *w = g.value;
        restored++;
        kiv_emu_erroutput(KIV_MSG_INTERNAL, (int)kiv_srv.pid, (int)GetCurrentThreadId(), "the global area's layout",
                          (int)g.off, (int)now, g.name.c_str());
        kiv_srv_log("layout word %s (offset 0x%x) was changed to %u by another process: restored to %u",
                    g.name.c_str(), g.off, now, g.value);
    }
    return restored;
}

void kiv_srv_lockstalls(void)
{
    if (!kiv_srv.area)
        return;
    auto *word = reinterpret_cast<volatile LONG *>(&kiv_srv.area->lock_stalled);
    if (*word == 0)
        return;
    uint32_t bits = (uint32_t)InterlockedExchange(word, 0);
    uint32_t bound = kiv_srv.area->lockwait ? kiv_srv.area->lockwait : KIV_LOCKWAIT_DEFAULT;
    for (uint32_t id = 1; id <= KIV_LOCKIDS; id++)
        if (bits & (1u << id)) {
            uint32_t holder = kiv_srv.area->lock_holder[id - 1];
            kiv_srv_log("a call gave up after %u seconds waiting for the %s, which process %u holds (\"kivemuctl "
                        "end %u\" ends it)",
                        bound, kiv_lock_ownname(id), holder, holder);
        }
}
