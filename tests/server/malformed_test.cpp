/*
 * The emulation server against requests it must not act on: malformed ones
 * (wrong lengths, counts past the bytes that came, descriptors naming
 * nothing, unknown codes and subcodes, fields without their end) and ones
 * sent under ids that are not the sender's own (another client's, a process
 * that never registered, one that has ended). Each is refused with status
 * 20, and its errno where the layout has one, the server logs why, goes on
 * serving and stays up; the real client's own requests still work.
 *
 * An impostor here is a client of its own that writes another process's id
 * into what the library puts on the channel (the security block's process
 * id, which the channel code writes as the sender and uses for its tags):
 * exactly what any process that maps the area can do.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "frame/channel.h"
#include "base/consts.h"
#include "frame/frame.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "server_fixture.h"
#include "srvtest.h"

namespace {

using srvtest::me;

constexpr uint32_t kNone = 0xffffffff; /* no errno word to check */
constexpr uint32_t kBufWords = KIV_CHAN_MINBUF / 4;

HANDLE board(const std::string &parent, const std::string &what)
{
    return CreateEventA(nullptr, TRUE, FALSE, ("Local\\kivbadtest-" + parent + "-" + what).c_str());
}

/* Who a request names in its body. */
struct who {
    uint32_t pid, stamp_lo, stamp_hi;
};

/* One malformed request: how it is built, where its reply keeps the status
 * and the errno, and what the server's log says about it. */
struct badcase {
    const char *name;
    std::function<uint32_t(uint32_t *w, const who &self, uint32_t other)> build; /* fills, returns the length */
    uint32_t status_at, err;
    const char *logged;
};

void exec_head(uint32_t *w, const who &id)
{
    w[0] = KIV_REQ_EXEC;
    w[1] = id.pid;
    w[2] = id.stamp_lo;
    w[3] = id.stamp_hi;
}

kiv_req_exec *as_exec(uint32_t *w) { return reinterpret_cast<kiv_req_exec *>(w); }

/* The data of the program starts built here: in this process, where the
 * server reads them from, zeroed by exec_data. */
kiv_execdata *exec_data(uint32_t *w)
{
    static kiv_execdata d;
    std::memset(&d, 0, sizeof d);
    const uint64_t at = (uint64_t)(uintptr_t)&d;
    as_exec(w)->data = (uint32_t)at;
    as_exec(w)->data_hi = (uint32_t)(at >> 32);
    as_exec(w)->length = sizeof d;
    return &d;
}

/* A program start of this client in which one field (0 the path, 1 the
 * command line, 2 the environment) runs to its end: no NUL closes the path
 * or the command line, no empty string closes the environment. */
uint32_t exec_unended(uint32_t *w, const who &s, int field)
{
    exec_head(w, s);
    kiv_execdata *r = exec_data(w);
    std::strcpy(r->path, "C:\\windows\\system32\\cmd.exe");
    if (field == 0)
        std::memset(r->path, 'a', sizeof r->path);
    else if (field == 1)
        std::memset(r->cmdline, 'b', sizeof r->cmdline);
    else
        std::memset(r->env, 'c', sizeof r->env - 1); /* one string up to the field's last byte */
    return sizeof(kiv_req_exec);
}

/* A queue descriptor in the words from w[3] on. */
void queue_desc(uint32_t *w, uint16_t type, uint16_t sub, uint32_t id)
{
    kiv_objdesc d = {};
    d.type = type;
    d.subtype = sub;
    d.n[0] = id;
    std::memcpy(w + 3, &d, sizeof d);
}

/* Every kind of malformed request, for every code the server serves. The
 * buffer is zeroed before each build. */
std::vector<badcase> badcases()
{
    const uint32_t ex = sizeof(kiv_req_exec);
    return {
        /* 10 and 20: the object requests */
        {"register shorter than its head", [](uint32_t *w, const who &, uint32_t) { w[0] = 10; return 8u; }, 4,
         kNone, "too short for its layout"},
        {"register of no descriptors", [](uint32_t *w, const who &, uint32_t) { w[0] = 10; return 12u; }, 4, kNone,
         "0 descriptors do not fit"},
        {"register counting past its bytes",
         [](uint32_t *w, const who &, uint32_t) { w[0] = 10, w[2] = 3; return 32u; }, 4, kNone,
         "3 descriptors do not fit its 32 bytes"},
        {"register counting past the buffer",
         [](uint32_t *w, const who &, uint32_t) { w[0] = 10, w[2] = 0xffffffff; return 64u; }, 4, kNone,
         "4294967295 descriptors do not fit"},
        {"register of an object that does not exist",
         [](uint32_t *w, const who &, uint32_t) { w[0] = 10, w[2] = 1, queue_desc(w, 3, 0, 0x7e0001); return 32u; },
         4, kNone, "cannot be opened"},
        {"register of a kind of object nobody holds",
         [](uint32_t *w, const who &, uint32_t) { w[0] = 10, w[2] = 1, queue_desc(w, 9, 9, 0x7e0002); return 32u; },
         4, kNone, "is not one to hold"},
        {"release shorter than its head", [](uint32_t *w, const who &, uint32_t) { w[0] = 20; return 11u; }, 4,
         kNone, "request 20 from process"},
        {"release counting past the buffer",
         [](uint32_t *w, const who &, uint32_t) { w[0] = 20, w[2] = 0x0cccccce; return 52u; }, 4, kNone,
         "214748366 descriptors do not fit"},
        {"release of an object nobody holds",
         [](uint32_t *w, const who &, uint32_t) { w[0] = 20, w[2] = 1, queue_desc(w, 3, 1, 0x7e0003); return 32u; },
         4, kNone, "is not held or named twice"},
        /* 40: the parent query */
        {"parent query too short", [](uint32_t *w, const who &s, uint32_t) { w[0] = 40, w[1] = s.pid; return 12u; },
         4, kNone, "request 40 from process"},
        {"parent query naming another process",
         [](uint32_t *w, const who &, uint32_t other) { w[0] = 40, w[1] = other; return 24u; }, 8, KIV_EINVAL,
         "parent query refused: it names process"},
        /* 50: the program start */
        {"program start too short",
         [](uint32_t *w, const who &s, uint32_t) { exec_head(w, s); return 36u; }, 4, kNone,
         "request 50 from process"},
        {"program start with a path without its end",
         [](uint32_t *w, const who &s, uint32_t) { return exec_unended(w, s, 0); }, 16, KIV_EINVAL,
         "a field is not terminated"},
        {"program start with a command line without its end",
         [](uint32_t *w, const who &s, uint32_t) { return exec_unended(w, s, 1); }, 16, KIV_EINVAL,
         "a field is not terminated"},
        {"program start with an environment without its closing string",
         [](uint32_t *w, const who &s, uint32_t) { return exec_unended(w, s, 2); }, 16, KIV_EINVAL,
         "a field is not terminated"},
        {"program start with a path longer than the system takes",
         [](uint32_t *w, const who &s, uint32_t) {
             uint32_t n = exec_unended(w, s, 0);
             reinterpret_cast<kiv_execdata *>((uintptr_t)((uint64_t)as_exec(w)->data_hi << 32 | as_exec(w)->data))
                 ->path[1500] = '\0';
             return n;
         },
         16, KIV_ENOENT, "the path is 1500 characters long"},
        {"program start whose data lie where it holds no memory",
         [](uint32_t *w, const who &s, uint32_t) {
             exec_head(w, s);
             as_exec(w)->data = 0x10;
             as_exec(w)->length = sizeof(kiv_execdata);
             return (uint32_t)sizeof(kiv_req_exec);
         },
         16, KIV_EFAULT, "its data cannot be read from it"},
        /* A well-formed start whose address has a high half, as a 64-bit
         * client sends it: the 32-bit server cannot read there and must not
         * read the address cut to 32 bits (this very start, which would
         * run); the 64-bit server finds no memory there. */
        {"program start whose data lie above 4 GB",
         [](uint32_t *w, const who &s, uint32_t) {
             exec_head(w, s);
             kiv_execdata *d = exec_data(w);
             std::strcpy(d->path, "C:\\windows\\system32\\cmd.exe");
             std::strcpy(d->cmdline, "cmd.exe /c exit 0");
             as_exec(w)->data_hi += 1;
             return (uint32_t)sizeof(kiv_req_exec);
         },
         16, KIV_EFAULT, "its data cannot be read from it"},
        {"program start whose data are of another length",
         [](uint32_t *w, const who &s, uint32_t) {
             exec_head(w, s);
             exec_data(w);
             as_exec(w)->length = 100;
             return (uint32_t)sizeof(kiv_req_exec);
         },
         16, KIV_EINVAL, "its data are 100 bytes"},
        {"program start naming another process",
         [ex](uint32_t *w, const who &s, uint32_t other) {
             exec_head(w, {other, s.stamp_lo, s.stamp_hi});
             return ex;
         },
         16, KIV_EINVAL, "program start refused: it names process"},
        {"program start with another start stamp",
         [ex](uint32_t *w, const who &s, uint32_t) {
             exec_head(w, {s.pid, s.stamp_lo ^ 1, s.stamp_hi});
             return ex;
         },
         16, KIV_EINVAL, "program start refused: it names process"},
        /* 60 and 70: child status and wait registration */
        {"child status query too short",
         [](uint32_t *w, const who &s, uint32_t) { w[0] = 60, w[1] = s.pid; return 40u; }, 4, kNone,
         "request 60 from process"},
        {"child status query for a process group",
         [](uint32_t *w, const who &s, uint32_t) {
             w[0] = 60, w[1] = s.pid, w[2] = s.stamp_lo, w[3] = s.stamp_hi, w[4] = (uint32_t)-1234;
             return 44u;
         },
         24, KIV_EINVAL, "it asks for process -1234"},
        {"child status query for a process that is no child of the sender",
         [](uint32_t *w, const who &s, uint32_t) {
             w[0] = 60, w[1] = s.pid, w[2] = s.stamp_lo, w[3] = s.stamp_hi, w[4] = 1234;
             return 44u;
         },
         24, KIV_ECHILD, "request 60"},
        {"child status query with another start stamp",
         [](uint32_t *w, const who &s, uint32_t) {
             w[0] = 60, w[1] = s.pid, w[2] = s.stamp_lo, w[3] = s.stamp_hi + 1, w[4] = 0xffffffff;
             return 44u;
         },
         24, KIV_EINVAL, "child status query refused: it names process"},
        {"wait registration too short", [](uint32_t *w, const who &s, uint32_t) { w[0] = 70, w[1] = s.pid; return 20u; },
         4, kNone, "request 70 from process"},
        {"wait registration naming another process",
         [](uint32_t *w, const who &s, uint32_t other) {
             w[0] = 70, w[1] = other, w[2] = s.stamp_lo, w[3] = s.stamp_hi;
             return 44u;
         },
         16, KIV_EINVAL, "wait registration refused: it names process"},
        /* 80: the process request */
        {"process request of one word", [](uint32_t *w, const who &, uint32_t) { w[0] = 80; return 4u; }, 4, kNone,
         "request 80 from process"},
        {"process request with an unknown subcode",
         [](uint32_t *w, const who &, uint32_t) { w[0] = 80, w[1] = 55; return 32u; }, 20, KIV_EINVAL,
         "unknown subcode 55"},
        {"stop request naming process 0", [](uint32_t *w, const who &, uint32_t) { w[0] = 80, w[1] = 40; return 32u; },
         20, KIV_EINVAL, "0 names no process"},
        {"stop request naming a process that is no client",
         [](uint32_t *w, const who &, uint32_t other) { w[0] = 80, w[1] = 40, w[2] = other; return 32u; }, 20,
         KIV_ESRCH, "is no running client"},
        {"registration without its proof",
         [](uint32_t *w, const who &s, uint32_t) {
             w[0] = 80, w[1] = 10, w[2] = s.pid, w[3] = s.stamp_lo, w[4] = s.stamp_hi;
             return 32u;
         },
         20, KIV_EINVAL, "refused: it carries no proof"},
        {"registration naming a proof table the process does not have",
         [](uint32_t *w, const who &s, uint32_t) {
             w[0] = 80, w[1] = 10, w[2] = s.pid, w[3] = s.stamp_lo, w[4] = s.stamp_hi, w[7] = 0x10;
             return 32u;
         },
         20, KIV_EINVAL, "refused: the process holds no proof table there"},
        /* Addresses with a high half, as a 64-bit client sends them: a
         * 32-bit server cannot read there and refuses before it reads (cut
         * to 32 bits, the first would name this client's real table, the
         * second its real request); the 64-bit server reads there and finds
         * no table, or not the request. */
        {"registration naming a proof table above 4 GB",
         [](uint32_t *w, const who &s, uint32_t) {
             const uint64_t real = (uint64_t)(uintptr_t)&kiv_emu_chan->proof;
             w[0] = 80, w[1] = 10, w[2] = s.pid, w[3] = s.stamp_lo, w[4] = s.stamp_hi;
             w[6] = (uint32_t)(real >> 32) + 1, w[7] = (uint32_t)real;
             return 32u;
         },
         20, KIV_EINVAL,
         sizeof(void *) == 4 ? "refused: its proof table lies above 4 GB" : "refused: the process holds no proof table there"},
        {"registration whose request lies above 4 GB",
         [](uint32_t *w, const who &s, uint32_t) {
             static kiv_prooftbl t;
             const uint64_t req = (uint64_t)(uintptr_t)w, at = (uint64_t)(uintptr_t)&t;
             t = {};
             t.magic = KIV_PROOF_MAGIC;
             t.slot[0] = {(uint32_t)GetCurrentThreadId(), 1, (uint32_t)req, 32, (uint32_t)(req >> 32) + 1, 0};
             w[0] = 80, w[1] = 10, w[2] = s.pid, w[3] = s.stamp_lo, w[4] = s.stamp_hi;
             w[6] = (uint32_t)(at >> 32), w[7] = (uint32_t)at;
             return 32u;
         },
         20, KIV_EINVAL, sizeof(void *) == 4 ? "refused: the thread's request lies above 4 GB" : "refused: the thread"},
        /* codes the server does not serve */
        {"request code 0", [](uint32_t *w, const who &, uint32_t) { w[1] = 7; return 16u; }, 4, kNone,
         "request 0 from process"},
        {"a reply code as a request", [](uint32_t *w, const who &, uint32_t) { w[0] = 81; return 32u; }, 4, kNone,
         "request 81 from process"},
        {"request code 0xffffffff", [](uint32_t *w, const who &, uint32_t) { w[0] = 0xffffffff; return 8u; }, 4,
         kNone, "unknown request"},
    };
}

who self_id()
{
    kiv_procblk *pb = kiv_frame_proc;
    return {pb->pid, pb->start_stamp.dwLowDateTime, pb->start_stamp.dwHighDateTime};
}

/* The reply to a request of len bytes refused as the case says; false with
 * what was wrong printed. */
bool refused_as(const char *name, int rc, uint32_t got, uint32_t len, const uint32_t *w, uint32_t code,
                uint32_t status_at, uint32_t err)
{
    uint32_t want_len = len < 8 ? 8 : len;
    bool ok = rc == 0 && got == want_len && w[0] == code + 1 && w[status_at / 4] == KIV_STATUS_REFUSED;
    if (ok && err != kNone && w[status_at / 4 + 1] != err)
        ok = false;
    if (!ok)
        std::printf("%s: rc %d, reply of %u bytes (want %u), code %u (want %u), status %u, errno %u (want %s)\n",
                    name, rc, got, want_len, w[0], code + 1, w[status_at / 4], w[status_at / 4 + 1],
                    err == kNone ? "none" : std::to_string(err).c_str());
    return ok;
}

/* A well-formed request of this client: a probe of itself answers 0. */
bool still_served()
{
    uint32_t status = 99, err = 99;
    if (!srvtest::probe(GetCurrentProcessId(), &status, &err) || status != 0) {
        std::printf("the probe of itself: status %u errno %u\n", status, err);
        return false;
    }
    return true;
}

/* argv: parent. Each malformed request is refused, and a well-formed one
 * is answered after it. */
KIV_CHILD(malformed)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    const uint32_t parent = strtoul(argv[0], nullptr, 10);
    static uint32_t w[kBufWords];
    int failures = 0;
    for (const badcase &c : badcases()) {
        std::memset(w, 0, sizeof w);
        uint32_t len = c.build(w, self_id(), parent), got = 0, code = w[0];
        int rc = srvtest::ask(w, len, sizeof w, &got);
        if (!refused_as(c.name, rc, got, len, w, len >= 4 ? code : 0, c.status_at, c.err))
            failures++;
        if (!still_served()) {
            std::printf("after %s the server no longer answers\n", c.name);
            return 100 + failures;
        }
    }
    return failures;
}

/* ---- impostors ----------------------------------------------------------- */

/* The start stamp the server published for a client; false when the table
 * does not list it. */
bool published_stamp(uint32_t pid, who *id)
{
    kiv_garea_hdr *h = kiv_frame_proc->area;
    if (!h->off_clients)
        return false;
    auto *t = reinterpret_cast<kiv_clienttbl *>(reinterpret_cast<uint8_t *>(h) + h->off_clients);
    auto *e = reinterpret_cast<kiv_clientent *>(t + 1);
    for (uint32_t i = 0; i < t->capacity; i++)
        if (e[i].pid == pid) {
            *id = {pid, e[i].stamp_lo, e[i].stamp_hi};
            return true;
        }
    return false;
}

/* A request sent under another process's id: the library's channel code
 * writes the security block's id as the sender and listens for the answer
 * under it. */
int ask_as(uint32_t claimed, uint32_t *w, uint32_t len, uint32_t *got)
{
    uint32_t own = kiv_base_sec->pid;
    kiv_base_sec->pid = claimed;
    int rc = srvtest::ask(w, len, kBufWords * 4, got);
    kiv_base_sec->pid = own;
    return rc;
}

/* The objects of a queue this process makes, to hand over. */
struct queue_maps {
    HANDLE h[2] = {};
    explicit queue_maps(uint32_t id)
    {
        for (uint32_t sub = 0; sub < 2; sub++)
            h[sub] = CreateFileMappingA(INVALID_HANDLE_VALUE, kiv_base_sec->attrs, PAGE_READWRITE, 0, 4096,
                                        kivtest::objname(3, sub, id, 0, 0, 0).c_str());
    }
    ~queue_maps()
    {
        for (HANDLE x : h)
            if (x)
                CloseHandle(x);
    }
};

bool mapping_exists(uint32_t id)
{
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, kivtest::objname(3, 0, id, 0, 0, 0).c_str());
    if (m)
        CloseHandle(m);
    return m != nullptr;
}

/* What an impostor asks in the name of the victim: every request that acts
 * for its sender. Each would succeed for the victim itself (or fail with
 * another errno than the refusal's EINVAL). */
struct impcase {
    const char *name;
    std::function<uint32_t(uint32_t *w, const who &victim)> build;
    uint32_t status_at, err;
};

std::vector<impcase> impcases()
{
    return {
        {"program start for the victim",
         [](uint32_t *w, const who &v) {
             exec_head(w, v);
             kiv_execdata *d = exec_data(w);
             std::snprintf(d->path, sizeof d->path, "%s", kivtest::self_path().c_str());
             std::snprintf(d->cmdline, sizeof d->cmdline, "\"x\" \"--child\" \"noop\" ");
             return (uint32_t)sizeof(kiv_req_exec);
         },
         16, KIV_EINVAL},
        {"child status query of the victim",
         [](uint32_t *w, const who &v) {
             w[0] = 60, w[1] = v.pid, w[2] = v.stamp_lo, w[3] = v.stamp_hi, w[4] = 0xffffffff;
             return 44u;
         },
         24, KIV_EINVAL},
        {"wait registration of the victim",
         [](uint32_t *w, const who &v) { w[0] = 70, w[1] = v.pid, w[2] = v.stamp_lo, w[3] = v.stamp_hi; return 44u; },
         16, KIV_EINVAL},
        {"parent query of the victim", [](uint32_t *w, const who &v) { w[0] = 40, w[1] = v.pid; return 24u; }, 8,
         KIV_EINVAL},
        {"probe in the victim's name", [](uint32_t *w, const who &v) { w[0] = 80, w[1] = 30, w[2] = v.pid; return 32u; },
         20, KIV_EINVAL},
        {"registration as the victim",
         [](uint32_t *w, const who &v) {
             w[0] = 80, w[1] = 10, w[2] = v.pid, w[3] = v.stamp_lo, w[4] = v.stamp_hi;
             w[7] = (uint32_t)(uintptr_t)&kiv_emu_chan->proof; /* the impostor's own table */
             return 32u;
         },
         20, KIV_EINVAL},
        /* last: when it got through, the victim is gone for the cases after it */
        {"stop of the victim", [](uint32_t *w, const who &v) { w[0] = 80, w[1] = 40, w[2] = v.pid; return 32u; }, 20,
         KIV_EINVAL},
    };
}

/* Runs the cases under the claimed id; the number that were not refused. */
int refused_under(uint32_t claimed, const who &named)
{
    static uint32_t w[kBufWords];
    int failures = 0;
    for (const impcase &c : impcases()) {
        std::memset(w, 0, sizeof w);
        uint32_t len = c.build(w, named), got = 0, code = w[0];
        int rc = ask_as(claimed, w, len, &got);
        if (!refused_as(c.name, rc, got, len, w, code, c.status_at, c.err))
            failures++;
    }
    /* Handing over objects in the victim's name holds nothing. */
    const uint32_t q = 0x7e0101;
    {
        queue_maps maps(q);
        std::memset(w, 0, sizeof w);
        w[0] = 10, w[2] = 1;
        queue_desc(w, 3, 0, q);
        uint32_t got = 0;
        int rc = ask_as(claimed, w, 32, &got);
        if (!refused_as("register in the victim's name", rc, got, 32, w, 10, 4, kNone))
            failures++;
    }
    if (mapping_exists(q)) {
        std::printf("the server holds the objects an impostor handed over\n");
        failures++;
    }
    return failures;
}

/* The request of a claimed id whose answer may never come (the server gives
 * up replies to ended processes): sent on a thread of its own, waited for
 * with a bound. */
struct lonely_ask {
    uint32_t claimed;
    uint32_t w[64];
    uint32_t got;
    int rc;
};

DWORD WINAPI lonely_thread(LPVOID p)
{
    auto *a = static_cast<lonely_ask *>(p);
    a->rc = srvtest::ask(a->w, 32, sizeof a->w, &a->got);
    return 0;
}

/* argv: parent, victim pid, pid of a client that has ended. */
KIV_CHILD(impostor)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    const uint32_t parent = strtoul(argv[0], nullptr, 10), victim = strtoul(argv[1], nullptr, 10),
                   dead = strtoul(argv[2], nullptr, 10);
    who v;
    CHILD_CHECK(published_stamp(victim, &v));
    int failures = refused_under(victim, v);
    /* A process that never registered (the test program) and claims itself. */
    failures += refused_under(parent, {parent, 1, 2});
    CHILD_CHECK(still_served());

    /* A process that has ended: never acted for. Its answer may be given up
     * instead of refused, as its entry is taken off the reply channel. */
    lonely_ask a = {};
    a.w[0] = 80, a.w[1] = 40, a.w[2] = victim;
    a.rc = -9;
    kiv_base_sec->pid = dead;
    HANDLE t = CreateThread(nullptr, 0, lonely_thread, &a, 0, nullptr);
    CHILD_CHECK(t != nullptr);
    DWORD r = WaitForSingleObject(t, 20000);
    kiv_base_sec->pid = GetCurrentProcessId();
    if (r == WAIT_OBJECT_0 && !refused_as("stop in the name of an ended process", a.rc, a.got, 32, a.w, 80, 20,
                                          KIV_EINVAL))
        failures++;
    CloseHandle(t);
    CHILD_CHECK(still_served());
    if (r != WAIT_OBJECT_0) /* its thread sleeps on; the process leaves without detaching */
        ExitProcess(failures);
    return failures;
}

/* A copy of a request this client already had answered, sent again under
 * the same request number, is refused; the next real one is answered. */
KIV_CHILD(replay)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    CHILD_CHECK(still_served());
    kiv_prooftbl *t = &kiv_emu_chan->proof;
    uint32_t last = t->seq;
    kiv_req_process r = {};
    r.code = KIV_REQ_PROCESS;
    r.subcode = KIV_PROC_PROBE;
    r.pid = GetCurrentProcessId();
    /* The counter set back: the library numbers the next request as the last one. */
    t->seq = last - 1;
    uint32_t got = 0;
    int rc = srvtest::ask(&r, sizeof r, sizeof r, &got);
    CHILD_CHECK(refused_as("the same request again", rc, got, sizeof r, reinterpret_cast<uint32_t *>(&r), 80, 20,
                           KIV_EINVAL));
    CHILD_CHECK_EQ(t->seq, last);
    CHILD_CHECK(still_served());
    return 0;
}

/* argv: parent, tag. Attaches, says so, waits to be ended. It outlives
 * the bounds of everything its test runs before it ends it (impostor,
 * starter and stopper: 210 s in all), so that a slow machine does not see
 * it end by itself; the parent kills it when the stop never comes. */
KIV_CHILD(bad_hold)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    SetEvent(board(argv[0], argv[1]));
    Sleep(300000);
    return 5; /* should have been ended through the exit event, code 0 */
}

KIV_CHILD(bad_leave)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    kiv_emu_libterm();
    return 0;
}

KIV_CHILD(noop) { return 0; }

/* argv: victim pid. A real client ends the victim. */
KIV_CHILD(stopper)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    CHILD_CHECK_EQ(kiv_emu_sigprocstop((int)strtoul(argv[0], nullptr, 10)), 0);
    return 0;
}

/* A real client starts a program; it runs and ends. */
KIV_CHILD(starter)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    int err = 0;
    std::string self = kivtest::self_path();
    int pid = kiv_emu_execl(&err, self.c_str(), "noop-prog", "--child", "noop", (char *)nullptr);
    CHILD_CHECK(pid > 0);
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid);
    if (p) {
        CHILD_CHECK_EQ(WaitForSingleObject(p, 20000), WAIT_OBJECT_0);
        CloseHandle(p);
    }
    return 0;
}

/* A request whose reply nobody takes: a thread sends it and ends. Under
 * the id it is given when that is not 0 (no thread of that process waits
 * for the answer either). */
DWORD WINAPI send_and_vanish(LPVOID claimed)
{
    kiv_garea_hdr *h = kiv_frame_proc->area;
    static kiv_req_process r; /* outlives the thread: the server can still read it */
    r = {};
    r.code = KIV_REQ_PROCESS;
    r.subcode = KIV_PROC_PROBE;
    r.pid = GetCurrentProcessId();
    if (claimed)
        kiv_base_sec->pid = (uint32_t)(uintptr_t)claimed;
    int rc = kiv_emu_inssend(KIV_CHAN_REQUEST, h->srv_pid, h->srv_tid, sizeof r, &r);
    kiv_base_sec->pid = GetCurrentProcessId();
    return (DWORD)rc;
}

/* argv: parent. First under its own id, then under the parent's (a process
 * that is no client): each time the server answers the next request. */
KIV_CHILD(vanisher)
{
    CHILD_CHECK_EQ(kiv_emu_libinit(), 0);
    for (uint32_t claimed : {0ul, strtoul(argv[0], nullptr, 10)}) {
        DWORD tid = 0;
        HANDLE t = CreateThread(nullptr, 0, send_and_vanish, (LPVOID)(uintptr_t)claimed, 0, &tid);
        CHILD_CHECK(t != nullptr);
        CHILD_CHECK_EQ(WaitForSingleObject(t, 20000), WAIT_OBJECT_0);
        DWORD sent = 1;
        GetExitCodeThread(t, &sent);
        CloseHandle(t);
        CHILD_CHECK_EQ(sent, 0);
        /* Answered once the server has given that reply up. */
        CHILD_CHECK(still_served());
    }
    return 0;
}

/* ---- tests -------------------------------------------------------------- */

/* Every one of the texts is in the server's log. */
void expect_logged(const std::string &log, const std::vector<std::string> &texts)
{
    for (const std::string &t : texts)
        EXPECT_NE(log.find(t), std::string::npos) << "the log does not say \"" << t << "\":\n" << log;
}

TEST(Malformed, EveryKindIsRefusedLoggedAndTheServerGoesOn)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    auto r = kivtest::run_child("malformed", {me()}, 120000);
    EXPECT_EQ(r.exit_code, 0u) << r.output << srv.log();
    std::vector<std::string> said;
    for (const badcase &c : badcases())
        said.push_back(c.logged);
    expect_logged(srv.log(), said);
    EXPECT_TRUE(srv.running());
    auto c = kivtest::run_child("bad_leave", {me()});
    EXPECT_EQ(c.exit_code, 0u) << c.output;
    EXPECT_EQ(srv.stop(), 0u) << srv.log();
}

TEST(Malformed, ImpostorsAreRefusedAndTheRealClientsAreServed)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    /* A client that has come and gone: its id names an ended process. */
    auto gone = kivtest::start_child("bad_leave", {me()});
    std::string dead = std::to_string(gone.pid());
    auto rg = gone.wait(20000);
    ASSERT_EQ(rg.exit_code, 0u) << rg.output;

    HANDLE ready = board(me(), "victim");
    auto victim = kivtest::start_child("bad_hold", {me(), "victim"});
    ASSERT_EQ(WaitForSingleObject(ready, 20000), (DWORD)WAIT_OBJECT_0);
    std::string vpid = std::to_string(victim.pid());

    auto imp = kivtest::run_child("impostor", {me(), vpid, dead}, 120000);
    EXPECT_EQ(imp.exit_code, 0u) << imp.output << srv.log();
    EXPECT_EQ(WaitForSingleObject(victim.process(), 0), (DWORD)WAIT_TIMEOUT) << "the victim was ended";
    std::string log = srv.log();
    expect_logged(log, {"request 80/40 from process " + vpid + " thread", "refused: the thread has no request out",
                        "registration of process " + vpid + " thread", "from process " + me() + " thread",
                        "refused: it comes from no registered process",
                        "request 80/40 from process " + dead + " thread"});
    EXPECT_EQ(log.find("ended client " + vpid), std::string::npos) << log;
    EXPECT_EQ(log.find(" started \""), std::string::npos) << "nothing was started for the impostor:\n" << log;

    /* The real clients: one starts a program, one ends the victim. */
    auto st = kivtest::run_child("starter", {}, 60000);
    EXPECT_EQ(st.exit_code, 0u) << st.output << srv.log();
    auto sp = kivtest::run_child("stopper", {vpid});
    EXPECT_EQ(sp.exit_code, 0u) << sp.output << srv.log();
    auto rv = victim.wait(20000);
    EXPECT_EQ(rv.exit_code, 0u) << "ended through its exit event: " << rv.output;
    EXPECT_TRUE(srv.log_has("ended client " + vpid)) << srv.log();
    EXPECT_TRUE(srv.running());
    CloseHandle(ready);
    EXPECT_EQ(srv.stop(), 0u) << srv.log();
}

TEST(Malformed, TheSameRequestSentAgainIsRefused)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    auto r = kivtest::run_child("replay", {me()});
    EXPECT_EQ(r.exit_code, 0u) << r.output << srv.log();
    expect_logged(srv.log(), {"refused: it is a copy of a request the process sent before"});
    EXPECT_EQ(srv.stop(), 0u) << srv.log();
}

TEST(Malformed, AReplyNobodyTakesIsGivenUpAndTheServerGoesOn)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    auto c = kivtest::start_child("vanisher", {me()});
    std::string pid = std::to_string(c.pid());
    auto r = c.wait(90000);
    EXPECT_EQ(r.exit_code, 0u) << r.output << srv.log();
    expect_logged(srv.log(), {"gave up the reply to process " + pid + " thread",
                              "gave up the reply to process " + me() + " thread"});
    EXPECT_TRUE(srv.running());
    EXPECT_EQ(srv.stop(), 0u) << srv.log();
}

} // namespace
