/*
 * The request and reply channels: how a thread hands a message to a thread
 * of another process through the global area, and the waiter entries and
 * wake events that the message queues use as well.
 *
 * Every request follows one pattern: kiv_emu_inssend on the request channel
 * (selector KIV_CHAN_REQUEST) to the server's tag, then kiv_emu_insrecv on the
 * reply channel (KIV_CHAN_REPLY) under the thread's own tag. The same code
 * runs in the library and in the server; the server also lays the channels
 * out and reaps what vanished processes left in them.
 *
 * "ins" in the names here stands for "inter-process send": the channel's
 * calls (kiv_emu_inssend, kiv_emu_insrecv, kiv_emu_inswait, ...) and its
 * file-local helpers (kiv_ins_).
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include "base/shared.h"
#include "frame/threads.h"

/* Channel block flag bits. */
enum : uint32_t {
    KIV_CB_INTERRUPTED = 0x1, /* a channel wait was ended by the interrupt event */
    KIV_CB_SERVER = 0x2,      /* `server` holds a handle of the server's process */
    KIV_CB_LOOKS = 0x4,       /* the waits look after their own entries (kiv_frame_chanlooks) */
};

/* Channel block: one per process, on the process heap, made at attach when
 * the server was found. The pointers are into this process's view of the
 * global area; the sizes are copies taken at attach, so that nothing another
 * process writes into the shared words later can make this one reach past an
 * array or a buffer. */
struct kiv_chanblk {
    volatile uint32_t flags;  /* KIV_CB_* */
    HANDLE interrupt;         /* ends every channel wait of the process when set; may be null */
    HANDLE server;            /* SYNCHRONIZE on the server's process: its end fails every channel wait */
    volatile LONG stamps;     /* the object-stamp counter */
    FILETIME *start_stamp;    /* in the process block */
    kiv_garea_hdr *area;
    kiv_chan *reply;
    uint8_t *reply_entries;
    uint8_t *reply_buf;
    kiv_chan *request;
    uint8_t *request_entries;
    uint8_t *request_buf;
    uint32_t reply_count, reply_bufsize;     /* entries 1..count; buffer bytes */
    uint32_t request_count, request_bufsize;
    /* What proves this process's requests to the server: read by the server
     * out of this process's memory, written only by the thread of a slot. */
    kiv_prooftbl proof;
};

extern kiv_chanblk *kiv_emu_chan;

/* Tag of a thread on a channel: the low 16 bits of each id. */
inline uint32_t kiv_emu_instag(uint32_t pid, uint32_t tid) { return (pid << 16) | (tid & 0xffffu); }

/* Attach step: the channel block. -1 when it exists already, cannot be made
 * or the area's channel records do not fit the area. */
int kiv_emu_insinit(kiv_garea_hdr *area, FILETIME *stamp, HANDLE interrupt);
/* From here on every unwatched channel wait of this process looks, five
 * times a second, at whether its entry still names it and is still listed,
 * and lists itself again when another process took it, without ever
 * waiting for the record's lock: what the server's receiving thread and
 * its answers need to go on serving whatever clients write over the
 * channels. 0, or -1 without a channel block. */
int kiv_frame_chanlooks(void);
/* Detach step: frees the channel block. */
void kiv_emu_insterm(void);

/* Hands `length` bytes to the thread (pid, tid) receiving on the channel.
 * 0 handed over, 1 interrupted (nothing sent), -1 failure (reported),
 * KIV_INS_BUSY when the channel's lock was held past the bound (reported,
 * nothing sent; the receive gives the same). */
constexpr int KIV_INS_BUSY = -2;
int kiv_emu_inssend(int selector, uint32_t pid, uint32_t tid, uint32_t length, const void *data);
/* Receives one message addressed to the calling thread into buffer (size
 * bytes). 0 received, 1 interrupted (nothing received), -1 failure. A message
 * longer than the buffer is refused: -1, reported, and the message is
 * dropped so that the channel goes on. Out-pointers may be null.
 *
 * A send on the request channel also records the message in the calling
 * thread's proof slot (kiv_prooftbl), where the server checks it; the slot
 * is given up when that send fails or when the thread's next receive on the
 * reply channel (the answer) returns. */
int kiv_emu_insrecv(int selector, uint32_t size, void *buffer, uint32_t *pid, uint32_t *tid, uint32_t *length);

/* What a sender vouches for its message with: the number of the request it
 * answers and the code of base/seal.h (the channel record's msg_seq and
 * msg_seal words). */
struct kiv_chanseal {
    uint32_t seq;
    uint64_t code;
};
/* The server's answer: kiv_emu_inssend on the reply channel, with the
 * message vouched for by `seal`. Same results. */
int kiv_frame_answer(uint32_t pid, uint32_t tid, uint32_t length, const void *data, const kiv_chanseal *seal);

/* Fills a waiter entry for the calling thread and creates its wake event.
 * 0 or -1 (reported). */
int kiv_emu_inswaitprep(kiv_waiter *entry, uint32_t kind, uint32_t tag, uint32_t length);
/* Waits for the entry's wake event (or the interrupt event). 0 woken (event
 * closed), 1 interrupted (event left open), -1 failure (event closed). */
int kiv_emu_inswait(kiv_waiter *entry);
/* Opens the entry's wake event by name, sets it, closes it. 0 or -1. */
int kiv_emu_inspost(kiv_waiter *entry);
/* The server's process (SYNCHRONIZE), for waits of this process that must
 * also end when the server does; null when it is not watched (no channel
 * block, an in-process server, or one that could not be opened). Valid
 * until detach. */
HANDLE kiv_frame_chanserver(void);

/* Entry `index` of a waiter-entry array, or null when the index is 0 or
 * beyond the array's count word. */
kiv_waiter *kiv_frame_chanentry(uint8_t *entries, uint32_t index);

/* List operations on a channel record and its entries; the caller holds the
 * record's mutex (and the in-flight count). */
/* Wakes the first sender whose destination is a waiting receiver. 0. */
int kiv_emu_insmatch(kiv_chan *record, uint8_t *entries);
/* Wakes the first waiting receiver with the tag: 0, or -1 when none could be
 * woken (the message then has nobody to take it). */
int kiv_emu_insdeliver(kiv_chan *record, uint8_t *entries, uint32_t tag);
/* Take the caller's own entry `index` (which must carry `tag` and the
 * caller's ids) off the send or receive list and put it on the free list.
 * 0, or -1 when the list does not hold it. */
int kiv_emu_inssendout(kiv_chan *record, uint8_t *entries, uint32_t tag, uint32_t index);
int kiv_emu_insrecvout(kiv_chan *record, uint8_t *entries, uint32_t tag, uint32_t index);

/* Wait clean-up of a vanishing thread (registered with the thread table). */
void kiv_emu_insthrexit(kiv_thrblk *block);

/* Outcomes of one request to the server (kiv_frame_ask). */
enum : int {
    KIV_ASK_DONE = 0,    /* answered with code + 1, and not refused where the status is checked */
    KIV_ASK_UNSENT = 1,  /* the request could not be sent */
    KIV_ASK_NOREPLY = 2, /* no reply was received */
    KIV_ASK_BADCODE = 3, /* the reply is not code + 1 */
    KIV_ASK_REFUSED = 4, /* its status word is KIV_STATUS_REFUSED */
    KIV_ASK_BUSY = 5,    /* not sent: the request channel's lock was held past the bound (EAGAIN) */
};
/* The status offset of a request whose caller reads the status itself. */
constexpr uint32_t KIV_ASK_NOSTATUS = 0xffffffffu;

/* One round trip with the server: the request in buf (code in its first
 * word, written by the caller) goes out on the request channel to the
 * server's tag (srv_pid, srv_tid), `length` bytes; the reply comes back into
 * buf, which holds `cap` bytes, and must carry code + 1 and, unless
 * status_off is KIV_ASK_NOSTATUS, a status word at that offset other than
 * refused. A channel wait that was interrupted counts as a failure of its
 * step: nothing was asked, or no answer came, and waiting for an answer to a
 * request that never left would wait for ever.
 *
 * Only a reply sealed by the server for this very request counts (base/
 * seal.h): any other is dropped, reported (9913), and the wait goes on. A
 * request that another process took off the channel (the server is seen
 * waiting for requests again, and nothing answered this one) is sent again,
 * under a new number, up to three sends in all; each taking is reported.
 * buf keeps the request until the accepted reply is copied in. */
int kiv_frame_ask(uint32_t srv_pid, uint32_t srv_tid, void *buf, uint32_t length, uint32_t cap,
                  uint32_t status_off);

/* Attach step 24: registers the process with the server (request 80/10).
 * 0, or -1 when the server is gone or refuses. */
int kiv_emu_libregister(kiv_garea_hdr *area, FILETIME *stamp);

/* ---- The server's side --------------------------------------------------- */

/* Bytes a channel takes in the global area: record, entries, buffer. */
uint32_t kiv_frame_chanbytes(uint32_t msgwait, uint32_t bufsize);
/* Lays a channel out at `record` (kiv_frame_chanbytes(msgwait, bufsize) bytes of
 * zeroed memory): initialised mutex record, twice msgwait entries all on the
 * free list, a buffer of bufsize bytes. 0, or -1 when the mutex record cannot
 * be initialised. */
int kiv_frame_chanlayout(kiv_chan *record, uint32_t msgwait, uint32_t bufsize);
/* Takes every listed entry of a process that `alive` says has ended off the
 * channel, gives back entries that a process ended in the middle of a list
 * change left on no list, and frees a busy channel whose exchange died, so
 * that the other processes go on. Returns the number of entries taken off
 * or given back, or -1 when the record's mutex is held by another (it is
 * not waited for) or cannot be locked. */
int kiv_frame_chanreap(int selector, int (*alive)(uint32_t pid, void *ctx), void *ctx);
/* Whether a receiver with `tag` is listed on the channel: 1 yes, 0 no, -1
 * when the record cannot be locked. */
int kiv_frame_chanlisted(int selector, uint32_t tag);
/* Wakes the first listed, not yet woken entry of thread (pid, tid) with
 * `tag` (of any thread when pid is 0) so that it gives up: its send or
 * receive returns -1. 0 when one was found, 1 when none, -1 when the record
 * cannot be locked. */
int kiv_frame_chancancel(int selector, uint32_t pid, uint32_t tid, uint32_t tag);
