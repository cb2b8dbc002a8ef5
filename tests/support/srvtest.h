/*
 * Helpers of the channel and server tests (they link the static archive):
 * child checks, a client's request round trip, and a view of the global
 * area that the test lets go of again (a view kept open would keep the area
 * alive after the server stopped). Channel words are read at their raw
 * offsets.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakeserver.h"
#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "ipcfixture.h"
#include "server_fixture.h"

namespace srvtest {

/* Child roles report a failed check through their exit code and output. */
#define CHILD_CHECK KIV_FIX_CHECK
#define CHILD_CHECK_EQ KIV_FIX_CHECK_EQ

inline std::string me() { return std::to_string(GetCurrentProcessId()); }

/* A read/write view of the whole global area. */
class area_view {
public:
    area_view()
    {
        map_ = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kivtest::objname(0, 0, 0, 0, 0, 0).c_str());
        if (map_)
            base = static_cast<uint8_t *>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    }
    ~area_view()
    {
        if (base)
            UnmapViewOfFile(base);
        if (map_)
            CloseHandle(map_);
    }
    area_view(const area_view &) = delete;
    area_view &operator=(const area_view &) = delete;
    bool ok() const { return base != nullptr; }
    uint32_t &w(uint32_t off) { return *reinterpret_cast<uint32_t *>(base + off); }
    uint8_t *base = nullptr;

private:
    HANDLE map_ = nullptr;
};

/* Raw offsets of a channel record's words. */
enum : uint32_t {
    CH_STATE = 20, CH_BUFSIZE = 36, CH_LENGTH = 40, CH_MSGWAIT = 44, CH_NRECV = 48, CH_NSEND = 52,
    CH_RECV = 56, CH_SEND = 64, CH_FREE = 72, CH_BUFOFF = 80, CH_ENTOFF = 84,
};
enum : uint32_t { HDR_REPLY = 0x2c8, HDR_REQUEST = 0x2cc };

/* Number of entries on a channel's free list (walk bounded by the count). */
inline uint32_t free_entries(area_view &a, uint32_t chan)
{
    uint32_t ents = chan + a.w(chan + CH_ENTOFF), count = a.w(ents), n = 0;
    const uint8_t *arr = a.base + ents;
    const kiv_waiter *e;
    for (uint32_t i = a.w(chan + CH_FREE); n <= count && (e = kiv_waiter_at(arr, count, i)) != nullptr; i = e->next)
        n++;
    return n;
}

/* Waits until a channel word has a value (bounded). */
inline bool wait_word(uint32_t hdr_off, uint32_t word, uint32_t want, DWORD ms = 15000)
{
    for (DWORD t = 0;; t += 20) {
        {
            area_view a;
            if (a.ok() && a.w(a.w(hdr_off) + word) == want)
                return true;
        }
        if (t >= ms)
            return false;
        Sleep(20);
    }
}

/* One request of an attached client: sends len bytes of buf to the
 * server and receives the reply into buf (cap bytes). -1 when the send
 * failed, else the receive's result; *got is the reply's length. */
inline int ask(void *buf, uint32_t len, uint32_t cap, uint32_t *got)
{
    kiv_garea_hdr *h = kiv_frame_proc->area;
    if (kiv_emu_inssend(KIV_CHAN_REQUEST, h->srv_pid, h->srv_tid, len, buf) != 0)
        return -1;
    uint32_t pid = 0, tid = 0;
    *got = 0;
    int rc = kiv_emu_insrecv(KIV_CHAN_REPLY, cap, buf, &pid, &tid, got);
    if (rc == 0 && (pid != h->srv_pid || tid != h->srv_tid))
        return -2; /* answered by someone else */
    return rc;
}

/* A probe (80/30) for pid: false when the exchange failed, else the reply's
 * status and errno. */
inline bool probe(uint32_t pid, uint32_t *status, uint32_t *err, uint32_t tag = 0)
{
    kiv_req_process r = {};
    r.code = KIV_REQ_PROCESS;
    r.subcode = KIV_PROC_PROBE;
    r.pid = pid;
    r.spare = tag;
    uint32_t got;
    if (ask(&r, sizeof r, sizeof r, &got) != 0 || got != sizeof r || r.code != KIV_REQ_PROCESS + 1 ||
        r.spare != tag)
        return false;
    *status = r.status;
    *err = r.err;
    return true;
}

} // namespace srvtest
