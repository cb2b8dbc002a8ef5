/*
 * What the threads of this process wait for, read from the library's thread
 * table (tests that link the static archive).
 */
#pragma once
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/threads.h"

namespace kivtest {

/* Whether a thread of this process waits for a reply from the server. */
inline bool waits_for_reply()
{
    bool found = false;
    EnterCriticalSection(&kiv_frame_thr->lock);
    for (kiv_thrblk *b = kiv_frame_thr->head; b; b = b->next)
        if (b->wait_kind == KIV_WAIT_CHANRECV && b->selector == KIV_CHAN_REPLY)
            found = true;
    LeaveCriticalSection(&kiv_frame_thr->lock);
    return found;
}

} // namespace kivtest
