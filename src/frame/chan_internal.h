/*
 * The request channels inside: what the rendezvous (channel.cpp), the
 * waiter entries and wake events (waiter.cpp) and the server's side
 * (chanserver.cpp) share.
 *
 * Locking: everything that takes a kiv_ins_chan and changes a list expects
 * the caller to hold the record's mutex and the in-flight count.
 */
#pragma once
#include <windows.h>
#include <cstdint>

#include "frame/channel.h"
#include "frame/list.h"
#include "base/shared.h"

/* Location numbers of the channels' reports. */
enum {
    KIV_LOC_SENDOUT = 253,    /* own send entry not found after the wake */
    KIV_LOC_RECVOUT = 421,    /* own receive entry not found after the wake */
    KIV_LOC_TOOLONG = 240,    /* message longer than the channel's buffer */
    KIV_LOC_NOBODY = 300,     /* the receiver vanished between pairing and delivery */
    KIV_LOC_REFUSED = 430,    /* message longer than the receiving buffer */
    KIV_LOC_EVENT = 680,      /* wake event not created */
    KIV_LOC_WAIT = 713,       /* the wait failed */
    KIV_LOC_LAYOUT = 90,      /* a channel record does not fit the global area */
    KIV_LOC_UNSEALED = 760,   /* a reply the server did not seal for this request, dropped */
    KIV_LOC_TAKEN = 770,      /* a request another process took off the channel, sent again */
    KIV_LOC_NOSLOT = 780,     /* every proof slot taken: the request is not sent */
    KIV_LOC_ANSWERBUF = 790,  /* no room for the answer beside the request */
};

/* One channel as this process reaches it. */
struct kiv_ins_chan {
    kiv_chan *rec;
    uint8_t *ents;
    uint8_t *buf;
    uint32_t count;   /* usable entries 1..count */
    uint32_t bufsize;
};

/* The count word of a waiter-entry array. */
inline uint32_t kiv_ins_arraycount(const uint8_t *entries) { return kiv_counted_count(entries); }
/* The process id the entries of this process carry. */
uint32_t kiv_ins_pid(void);
/* One of this process's two channels. */
kiv_ins_chan kiv_ins_select(kiv_chanblk *cb, int selector);
/* The channel a record belongs to, with this process's copies of its sizes
 * when it is one of ours, else the record's own words. */
kiv_ins_chan kiv_ins_view(kiv_chan *record, uint8_t *entries);

/* The channel's waiter entries as a list array: the channels pass no
 * fault points (the queue repair reads only the queues' lists). */
inline kiv_frame_array kiv_ins_arr(const kiv_ins_chan &c)
{
    return {c.ents, (uint32_t)sizeof(kiv_waiter), c.count, false};
}

inline kiv_waiter *kiv_ins_ent(const kiv_ins_chan &c, uint32_t i)
{
    return kiv_waiter_at(c.ents, c.count, i);
}

/* ---- lists (caller holds the record's mutex) ----------------------------- */

inline kiv_frame_list kiv_ins_list(const kiv_ins_chan &c, uint32_t *first, uint32_t *last)
{
    return {kiv_ins_arr(c), first, last};
}
inline kiv_frame_list kiv_ins_free(const kiv_ins_chan &c)
{
    return kiv_ins_list(c, &c.rec->free_first, &c.rec->free_last);
}

inline void kiv_ins_append(const kiv_ins_chan &c, uint32_t *first, uint32_t *last, uint32_t i)
{
    kiv_frame_listappend(kiv_ins_list(c, first, last), i);
}

/* Takes the first entry of a list for which match(entry) holds off the list;
 * its index, or 0 when there is none. */
template <class F>
uint32_t kiv_ins_unlink(const kiv_ins_chan &c, uint32_t *first, uint32_t *last, F match)
{
    return kiv_frame_listtake(kiv_ins_list(c, first, last), [&](uint32_t i) { return match(kiv_ins_ent(c, i)); });
}

/* Calls fn(entry) along a list until it returns true; that entry, or null. */
template <class F>
kiv_waiter *kiv_ins_find(const kiv_ins_chan &c, uint32_t first, F fn)
{
    uint32_t i = kiv_frame_listwalk(kiv_ins_arr(c), first, [&](uint32_t k) { return fn(kiv_ins_ent(c, k)); });
    return kiv_ins_ent(c, i);
}

/* The most entries of one side (receivers or senders) that one process may
 * list: half of the side's msgwait, as the array the process found at
 * attach gives it (2 * msgwait entries), at least 1. */
inline uint32_t kiv_ins_share(const kiv_ins_chan &c) { return c.count / 4 ? c.count / 4 : 1; }

/* A woken entry that is not cancelled owns the busy channel. */
inline bool kiv_ins_owner(const kiv_waiter *e)
{
    return (e->flags & (KIV_WT_WOKEN | KIV_WT_CANCELLED)) == KIV_WT_WOKEN;
}

/* The busy channel's exchange is over without a delivery: drop whatever
 * the buffer holds and let the next couple pair. */
void kiv_ins_release(const kiv_ins_chan &c);
/* An entry that came off its list goes to the free list, and the waiting
 * count it was part of drops. Returns whether it owned the busy channel. */
bool kiv_ins_retire(const kiv_ins_chan &c, uint32_t i, bool receiver);

/* Mends what a process ended in the middle of a list change, or another
 * process wrote over, left in the channel's lists, so that every entry is
 * on exactly one (chanserver.cpp). The entries given back to the free list. */
int kiv_ins_repair(const kiv_ins_chan &c);

/* The in-flight count around a shared change; a process that is being
 * ended parks the thread once the table is unlocked. */
void kiv_ins_enter(const kiv_ins_chan &c);

/* Outcomes of a wait, besides 0 woken, 1 interrupted and -1 failed. */
enum { KIV_RAW_SRVGONE = 2, KIV_RAW_TIMEOUT = 3 };

/* Waits for the wake event, the interrupt event and the end of the server's
 * process, at most ms milliseconds; closes nothing. 0 woken, 1 interrupted,
 * KIV_RAW_SRVGONE the server has ended (reported: nobody is left to
 * answer), KIV_RAW_TIMEOUT none of them within ms, -1 failed (reported). A
 * wake that came before the server ended still counts. */
int kiv_ins_waitraw(HANDLE ev, DWORD ms);
