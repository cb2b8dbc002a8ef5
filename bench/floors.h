/*
 * The floors every operation is measured against, in plain Win32:
 *   A: two processes ping-pong over two named auto-reset events;
 *   B: as A, and each hop also locks and unlocks a named mutex and copies 64
 *      bytes through a named mapping — the least any design that keeps its
 *      queues in named shared memory under a named mutex can cost.
 */
#pragma once
#include <windows.h>
#include <string>

namespace kivbench {

/* Objects of one ping-pong pair, named by a tag unique to the run. */
struct floor_objects {
    HANDLE ping = nullptr, pong = nullptr, mutex = nullptr, map = nullptr;
    unsigned char *view = nullptr;
    bool open(const std::string &tag, bool create);
    void close();
};

/* One side of the ping-pong; the initiator measures. Returns seconds per
 * round trip, or a negative value on failure. */
double floor_initiator(floor_objects &o, bool with_mutex_copy, int rounds);
int floor_responder(floor_objects &o, bool with_mutex_copy, int rounds);

} // namespace kivbench
