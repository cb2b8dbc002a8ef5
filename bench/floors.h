/*
 * The floors every operation is measured against, a family in plain Win32,
 * each two processes ping-ponging a 64-byte message; per round trip (both
 * processes) they make:
 *   A   (4 requests): two named auto-reset events, a set and a wait a hop —
 *       the least any cross-process wake can cost;
 *   B8  (8): as A, and the sender locks a named mutex and copies 64 bytes
 *       each way through a named mapping before it sets the event;
 *   B12 (12): as B8, and the woken receiver takes the message under the
 *       mutex;
 *   Q16 (16): what a queue must do: the sender puts the message under the
 *       mutex and sets the event only when the receiver is listed as
 *       waiting; the receiver checks the queue under the mutex, lists itself
 *       before it sleeps and takes the message under the mutex once woken.
 */
#pragma once
#include <windows.h>
#include <string>

namespace kivbench {

enum floor_kind { floor_a, floor_b8, floor_b12, floor_q16, floor_kinds };

/* "A", "B8", ...; the row name of the floor; the child role of its peer. */
const char *floor_short(floor_kind k);
std::string floor_row(floor_kind k);
std::string floor_role(floor_kind k);

/* Objects of one ping-pong pair, named by a tag unique to the run. */
struct floor_objects {
    HANDLE ping = nullptr, pong = nullptr, mutex = nullptr, map = nullptr;
    unsigned char *view = nullptr;
    bool open(const std::string &tag, bool create);
    void close();
};

/* Waits (bounded) until the responder has its objects open and waits for
 * the first ping, so that its start is no part of a round trip. */
bool floor_ready(floor_objects &o);

/* One side of the ping-pong; the initiator measures. Returns seconds per
 * round trip, or a negative value on failure. */
double floor_initiator(floor_objects &o, floor_kind k, int rounds);
int floor_responder(floor_objects &o, floor_kind k, int rounds);

} // namespace kivbench
