/*
 * The emulation server's idle cost: no traffic for a while, first with no
 * objects, then with 128 message queues, 128 semaphore sets and 128
 * shared-memory segments existing (made by this process, which then only
 * sleeps). The op is a second: the row's time is the second itself, and its
 * requests per op (from the counting pass) are the requests per second of
 * every process — the server's housekeeping and this process's own
 * periodic thread — with nothing asked of them.
 */
#include <windows.h>

#include <vector>

#include "kivwinntlib.h"
#include "ops.h"

namespace kivbench {

static const int idle_objects = 128;
static const DWORD idle_ms = 2000;

static double idle(bool with_objects)
{
    std::vector<int> q, s, m;
    bool ok = true;
    int err = 0;
    for (int i = 0; with_objects && ok && i < idle_objects; i++) {
        q.push_back(lib.msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT));
        s.push_back(lib.semget(&err, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT));
        m.push_back(lib.shmget(&err, KIV_IPC_PRIVATE, 4096, KIV_IPC_CREAT));
        ok = q.back() >= 0 && s.back() >= 0 && m.back() >= 0;
    }
    if (!ok)
        set_note("could not make the objects, errno " + std::to_string(err));
    stopwatch w;
    if (ok) {
        mark_begin();
        w.start();
        Sleep(idle_ms);
        mark_end(long(idle_ms / 1000));
    }
    double sec = ok ? w.seconds() / (idle_ms / 1000) : -1;
    for (int id : q)
        if (id >= 0)
            lib.msgctl(&err, id, KIV_IPC_RMID, nullptr);
    for (int id : s)
        if (id >= 0)
            lib.semctl(&err, id, 0, KIV_IPC_RMID);
    for (int id : m)
        if (id >= 0)
            lib.shmctl(&err, id, KIV_IPC_RMID, nullptr);
    if (ok)
        set_note("req/op: requests per second, all processes");
    return sec;
}

static registrar idle_none(bench_case{"server idle, no objects", "second", -1, [](int) { return idle(false); }});
static registrar idle_many(bench_case{"server idle, 128 queues + 128 sets + 128 segments", "second", -1,
                                      [](int) { return idle(true); }});

} // namespace kivbench
