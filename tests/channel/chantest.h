/*
 * Channel tests: what the parent and its children share. Children attach to
 * the real server; one of them may play a receiver of its own (the "echo"
 * role) so that pairing, ordering and refusals can be watched exactly.
 */
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdint>
#include <string>

#include "srvtest.h"

namespace chantest {

/* Shared by a parent and its children through a named mapping. */
struct board {
    volatile LONG echo_pid, echo_tid; /* the echo role's receiving thread */
    volatile LONG received;           /* messages the echo role took */
    volatile LONG order[16];          /* the sender process of each of them */
    volatile LONG refused;            /* receives the echo role saw refused */
};

class shared_board {
public:
    shared_board(const std::string &parent, bool create)
    {
        std::string n = "Local\\kivchantest-" + parent;
        map_ = create ? CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, n.c_str())
                      : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, n.c_str());
        b = map_ ? static_cast<board *>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
        /* Auto-reset: each set lets the echo role take one message. */
        go = CreateEventA(nullptr, FALSE, FALSE, (n + "-go").c_str());
        ready = CreateEventA(nullptr, TRUE, FALSE, (n + "-ready").c_str());
    }
    ~shared_board()
    {
        if (b)
            UnmapViewOfFile(b);
        for (HANDLE h : {map_, go, ready})
            if (h)
                CloseHandle(h);
    }
    bool ok() const { return b && go && ready; }
    board *b = nullptr;
    HANDLE go = nullptr, ready = nullptr;

private:
    HANDLE map_ = nullptr;
};

/* The channel words of the area at the moment: request or reply. */
struct chan_state {
    uint32_t state, nrecv, nsend, free, count;
};
inline chan_state read_chan(uint32_t hdr_off)
{
    srvtest::area_view a;
    chan_state s = {};
    if (!a.ok())
        return s;
    uint32_t c = a.w(hdr_off);
    s.state = a.w(c + srvtest::CH_STATE);
    s.nrecv = a.w(c + srvtest::CH_NRECV);
    s.nsend = a.w(c + srvtest::CH_NSEND);
    s.free = srvtest::free_entries(a, c);
    s.count = a.w(c + a.w(c + srvtest::CH_ENTOFF));
    return s;
}

/* A channel at rest: not busy, only the server's own receiver listed on the
 * request channel, every other entry free. */
inline ::testing::AssertionResult at_rest(uint32_t hdr_off)
{
    uint32_t want_recv = hdr_off == srvtest::HDR_REQUEST ? 1 : 0;
    chan_state s = {};
    for (int i = 0; i < 750; i++) {
        s = read_chan(hdr_off);
        if (!(s.state & 1) && s.nrecv == want_recv && s.nsend == 0 && s.free + want_recv == s.count)
            return ::testing::AssertionSuccess();
        Sleep(20);
    }
    return ::testing::AssertionFailure() << (hdr_off == srvtest::HDR_REQUEST ? "request" : "reply")
                                         << " channel not at rest: state " << s.state << " receivers " << s.nrecv
                                         << " senders " << s.nsend << " free " << s.free << " of " << s.count;
}

/* Waits until a channel's waiting senders (or receivers) reach n. */
inline bool wait_waiting(uint32_t hdr_off, bool senders, uint32_t n, DWORD ms = 15000)
{
    for (DWORD t = 0; t < ms; t += 20) {
        chan_state s = read_chan(hdr_off);
        if ((senders ? s.nsend : s.nrecv) == n)
            return true;
        Sleep(20);
    }
    return false;
}

} // namespace chantest
