/*
 * Message queues: what the rest of the library calls. The exported
 * kiv_emu_msgget, kiv_emu_msgctl, kiv_emu_msgsnd and kiv_emu_msgrcv are
 * declared in kivwinntlib.h.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include "base/check.h"
#include "base/shared.h"
#include "frame/threads.h"

/* Attach: the message-queue context, and the queue clean-up registered
 * with the thread table. 0, or -1 (reported) when it cannot be made. */
int kiv_emu_msginit(kiv_garea_hdr *area, FILETIME *stamp);
/* Detach: takes the clean-up out, lets go of the queues, wake events and
 * handles this process kept, and frees the context. */
void kiv_emu_msgterm(void);
/* Periodic (registered at attach): lets go of the kept queues that are
 * removed or were not used since the previous pass, and of the kept wake
 * handles of other threads likewise or whose process has ended. 0. */
int kiv_msg_sweep(void);

/* Queue clean-up of a vanishing thread: takes the waiter entry its block
 * records off the queue's receiver or sender list and hands on whatever the
 * thread had been given (a claimed message, reserved space). Returns at once
 * for a block that records no queue wait. Takes the queue's mutex itself. */
void kiv_emu_msgthrexit(kiv_thrblk *block);

/* The server's side: takes the waiter entries of every process that
 * alive(pid, ctx) says has ended off every ready queue of the queue table,
 * handing on their claimed messages and reserved space, and releases the
 * claims held for ended processes that are no longer listed. Needs the
 * message-queue context; tries the table's mutex, then each queue's, and
 * waits for none: *busy counts the mutexes found held (the table's, or
 * queues passed over), for the caller to come back to. count is the key
 * table's entry count as the caller laid it out (never the word in shared
 * memory). Returns the entries taken off and claims released, or -1 when
 * there is no queue table or its mutex was not taken. */
int kiv_msg_reap(int (*alive)(uint32_t pid, void *ctx), void *ctx, uint32_t count, int *busy);

/* Takes the message claimed for the calling thread out of the queue into
 * buf (type word, then up to size text bytes). The caller holds the queue's
 * mutex and the in-flight count; data is the mapped data area. msgtyp is not
 * used. Returns the bytes copied; -1 when no message is claimed for the
 * thread (reported); -2 when the text is longer than size and flag lacks
 * KIV_MSG_NOERROR (the claim is released, the message stays and is offered
 * to the other waiting receivers). *segs gets the message's segment count
 * when segs is not null. */
int kiv_emu_msgrcv_get(kiv_msgq *q, uint8_t *data, void *buf, int size, int msgtyp, uint32_t *segs, int flag);

/* Settings a queue's layout follows. */
struct kiv_msglimits {
    uint32_t t, w, e, s, z; /* headers, waiters, extents, segments, segment size */
};
/* The queue's rules (msg/check.cpp): a queue's header and arrays (size
 * bytes readable from hdr; mapped is what its mapping holds, for the
 * report). alive, when not null, tells whether a listed waiter's process
 * still runs. False when the layout (or a lack of memory) stopped the check
 * before the lists. */
bool kiv_msg_check(int id, const uint8_t *hdr, uint64_t size, uint64_t mapped, const kiv_msglimits &l,
                      bool (*alive)(uint32_t pid), kiv_chk *c);

/* The figures of msgctl's IPC_INFO (the limits) and MSG_INFO (the same,
 * with the queues in use, their messages and their bytes of text in
 * msgpool, msgmap and msgtql), in either mode of the server: msgctl gives
 * them in full mode only, kivemuctl ipcs -l and -u in both. Only queues
 * this process may IPC_STAT are counted. The highest slot in use (0 when
 * none is), or -1 when this process reaches no queue table. The caller
 * holds no lock. */
int kiv_msg_infoget(int cmd, kiv_msginfo *out);
