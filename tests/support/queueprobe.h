/*
 * A queue as its header mapping shows it, read at the header's own offsets
 * (tests that link the static archive): who waits on it, in list order, for
 * whom its messages are claimed, and its reservations.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include <vector>

#include "fakeserver.h" /* kivtest::objname */
#include "base/shared.h"

namespace kivtest {

struct queue_lists {
    bool ok = false;
    std::vector<uint32_t> receivers, senders; /* process ids, in list order */
    std::vector<uint32_t> claims;             /* claiming process id of each message, 0 = unclaimed */
    uint32_t msg_resv = 0, seg_resv = 0;
};

inline queue_lists read_queue_lists(int id)
{
    queue_lists s;
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, kivtest::objname(3, 0, (uint32_t)id, 0, 0, 0).c_str());
    if (!m)
        return s;
    const uint8_t *b = static_cast<const uint8_t *>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    if (b) {
        const kiv_msgq *q = reinterpret_cast<const kiv_msgq *>(b);
        uint32_t w = kiv_counted_count(b + q->wait_off), t = kiv_counted_count(b + q->msg_off);
        auto waiters = [&](uint32_t first, std::vector<uint32_t> *out) {
            const kiv_waiter *e;
            for (uint32_t i = first, n = 0; n <= w && (e = kiv_msgwt_at(q, w, i)) != nullptr; n++) {
                out->push_back(e->pid);
                i = e->next;
            }
        };
        waiters(q->recv_first, &s.receivers);
        waiters(q->send_first, &s.senders);
        const kiv_msgent *e;
        for (uint32_t i = q->msg_first, n = 0; n <= t && (e = kiv_msgent_at(q, t, i)) != nullptr; n++) {
            s.claims.push_back(e->claim_pid);
            i = e->next;
        }
        s.msg_resv = q->msg_resv;
        s.seg_resv = q->seg_resv;
        s.ok = true;
        UnmapViewOfFile(b);
    }
    CloseHandle(m);
    return s;
}

} // namespace kivtest
