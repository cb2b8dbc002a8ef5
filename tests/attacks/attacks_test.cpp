/*
 * Attacks on the server through the global area, which every client may
 * write: each case is what a hostile or broken neighbour with an ordinary
 * account can do with the shared layouts alone, run against the real
 * server. Each checks the three things that matter: the server keeps
 * serving (a new client's calls work and --stop completes within its
 * bound), an unrelated client keeps working, and the attacked words are
 * repaired.
 *
 * The test program is the attacker (it writes the area through a view of
 * its own, attached to no library); the clients are child roles.
 */
#include <windows.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "fakeserver.h"
#include "frame/frame.h"
#include "frame/chan_internal.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "lock/lock.h"
#include "server_fixture.h"
#include "srvtest.h"

namespace {

constexpr DWORD kBound = 30000;

/* A client's ordinary calls on a queue and a set of its own; exit 0 when
 * every one worked. */
KIV_CHILD(client)
{
    if (kiv_emu_libinit() != 0 || kiv_emu_libsvrcheck() != 0) {
        std::printf("attach failed\n");
        return 2;
    }
    int err = 0, bad = 0;
    int q = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    uint8_t msg[4 + 16] = {3, 0, 0, 0, 'o', 'k'};
    if (q <= 0 || kiv_emu_msgsnd(&err, q, msg, 2, 0) != 0 || kiv_emu_msgrcv(&err, q, msg, 16, 0, 0) != 2)
        std::printf("queue %d: err %d\n", q, err), bad++;
    int s = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT);
    kiv_sembuf up = {0, 1, 0}, down = {0, -1, 0};
    if (s <= 0 || kiv_emu_semop(&err, s, &up, 1) != 0 || kiv_emu_semop(&err, s, &down, 1) != 0)
        std::printf("set %d: err %d\n", s, err), bad++;
    if (q > 0 && kiv_emu_msgctl(&err, q, KIV_IPC_RMID, nullptr) != 0)
        bad++;
    if (s > 0 && kiv_emu_semctl(&err, s, 0, KIV_IPC_RMID) != 0)
        bad++;
    kiv_emu_libterm();
    std::printf("CLIENT %d failures\n", bad);
    return bad ? 1 : 0;
}

/* A client that waits to be killed: its end makes the server's
 * housekeeping walk every queue and channel. */
KIV_CHILD(idle)
{
    if (kiv_emu_libinit() != 0)
        return 2;
    Sleep(120000);
    return 0;
}

/* A client that takes one lock and holds it: argv[0] names the lock (one
 * of the library's own: "request", "msgtable", "shmtable", "clients"; or
 * "queue", the header lock of a queue it makes), argv[1] an event it sets
 * once it holds the lock, argv[2] how many ms it holds it. Taken through
 * the exported mutex call on the record, or the header lock's take on the
 * queue's mapped header, as any process that maps them can. */
KIV_CHILD(holder)
{
    if (argc < 3 || kiv_emu_libinit() != 0)
        return 2;
    const std::string which = argv[0];
    kiv_garea_hdr *h = kiv_frame_proc->area;
    uint8_t *base = reinterpret_cast<uint8_t *>(h);
    kiv_mutex_t *lock = nullptr;
    kiv_hlock *hl = nullptr;
    if (which == "request")
        lock = reinterpret_cast<kiv_mutex_t *>(base + h->off_request);
    else if (which == "msgtable")
        lock = reinterpret_cast<kiv_mutex_t *>(base + h->off_msg);
    else if (which == "shmtable")
        lock = reinterpret_cast<kiv_mutex_t *>(base + h->off_shm);
    else if (which == "clients")
        lock = reinterpret_cast<kiv_mutex_t *>(base + h->off_clients);
    else if (which == "queue") {
        int err = 0;
        int q = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
        HANDLE m = q > 0 ? OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kivtest::objname(3, 0, (uint32_t)q, 0, 0, 0).c_str())
                         : nullptr;
        void *v = m ? MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
        hl = v ? &static_cast<kiv_msgq *>(v)->lock : nullptr;
    }
    if (hl ? kiv_lock_htake(hl, nullptr, true) != 0 : !lock || kiv_emu_mutex_lock(lock) != 0) {
        std::printf("the %s lock was not taken\n", which.c_str());
        return 3;
    }
    HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[1]);
    if (ev)
        SetEvent(ev);
    Sleep((DWORD)std::atoi(argv[2]));
    if (hl)
        kiv_lock_hrelease(hl);
    else
        kiv_emu_mutex_unlock(lock);
    return 0;
}

/* A client whose msgget reports its errno: exit 0 with a queue, 11 for
 * EAGAIN, 1 otherwise. */
KIV_CHILD(getq)
{
    if (kiv_emu_libinit() != 0) {
        std::printf("attach failed\n");
        return 2;
    }
    int err = 0;
    int q = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    std::printf("msgget %d errno %d\n", q, err);
    if (q > 0)
        kiv_emu_msgctl(&err, q, KIV_IPC_RMID, nullptr);
    kiv_emu_libterm();
    return q > 0 ? 0 : err == KIV_EAGAIN ? 11 : 1;
}

/* A client whose shmctl IPC_STAT of segment argv[0] reports its errno as
 * its exit code (0 when it succeeded). */
KIV_CHILD(shmstat)
{
    if (argc < 1 || kiv_emu_libinit() != 0)
        return 2;
    int err = 0;
    kiv_shmid_ds ds;
    int rc = kiv_emu_shmctl(&err, std::atoi(argv[0]), KIV_IPC_STAT, &ds);
    std::printf("shmctl %d errno %d\n", rc, err);
    kiv_emu_libterm();
    return rc == 0 ? 0 : (DWORD)err;
}

/* A full-mode client that makes a set of one member, takes it with
 * SEM_UNDO (so that its end leaves the server an undo entry to apply), then
 * rewrites the set's member count to argv[1] and sets event argv[0]. Waits
 * to be killed. */
KIV_CHILD(undoer)
{
    if (argc < 2 || kiv_emu_libinit() != 0)
        return 2;
    int err = 0;
    int id = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT | 0600);
    kiv_sembuf up = {0, 1, KIV_SEM_UNDO};
    if (id <= 0 || kiv_emu_semop(&err, id, &up, 1) != 0) {
        std::printf("semget/semop failed: errno %d\n", err);
        return 3;
    }
    HANDLE m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE,
                                kivtest::objname(KIV_OBJ_SEM, KIV_SUB_HEADER, (uint32_t)id, 0, 0, 0).c_str());
    auto *set = m ? static_cast<kiv_semset *>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    if (!set)
        return 4;
    set->ds.sem_nsems = (uint16_t)std::atoi(argv[1]);
    HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[0]);
    if (ev)
        SetEvent(ev);
    Sleep(120000);
    return 0;
}

/* A default-mode client that makes a set of 250 members, marks it as made
 * in full mode (which would place waiter and undo tables past its storage),
 * and then uses it with SEM_UNDO: 0 when the semop and the removal work. */
KIV_CHILD(flagged)
{
    if (kiv_emu_libinit() != 0)
        return 2;
    int err = 0;
    int id = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 250, KIV_IPC_CREAT | 0600);
    HANDLE m = id > 0 ? OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE,
                                         kivtest::objname(KIV_OBJ_SEM, KIV_SUB_HEADER, (uint32_t)id, 0, 0, 0).c_str())
                      : nullptr;
    auto *set = m ? static_cast<kiv_semset *>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    if (!set) {
        std::printf("semget %d errno %d\n", id, err);
        return 3;
    }
    set->flags |= KIV_SEMSET_FULL;
    kiv_sembuf up = {249, 1, KIV_SEM_UNDO};
    int rc = kiv_emu_semop(&err, id, &up, 1);
    std::printf("semop %d errno %d\n", rc, err);
    rc |= kiv_emu_semctl(&err, id, 0, KIV_IPC_RMID);
    kiv_emu_libterm();
    return rc == 0 ? 0 : 1;
}

/* A client that lists as many receivers on the request channel as it can
 * and keeps trying: 64 threads, each listing itself again at once whenever
 * its receive fails, so that any room the server's receiving thread leaves
 * while it serves is taken. Runs until killed. */
DWORD WINAPI flood_thread(LPVOID)
{
    uint8_t buf[64];
    for (;;) {
        kiv_emu_insrecv(KIV_CHAN_REQUEST, sizeof buf, buf, nullptr, nullptr, nullptr);
        Sleep(5);
    }
}

KIV_CHILD(flood)
{
    if (kiv_emu_libinit() != 0)
        return 2;
    for (int i = 0; i < 64; i++)
        CloseHandle(CreateThread(nullptr, 0, flood_thread, nullptr, 0, nullptr));
    Sleep(INFINITE);
    return 0;
}

/* Makes two queues that outlive it, each holding the 4-byte message
 * "keep": prints "QUEUES a b". */
KIV_CHILD(mkq)
{
    if (kiv_emu_libinit() != 0)
        return 2;
    int err = 0, ids[2];
    for (int &q : ids) {
        uint8_t msg[4 + 4] = {1, 0, 0, 0, 'k', 'e', 'e', 'p'};
        q = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
        if (q <= 0 || kiv_emu_msgsnd(&err, q, msg, 4, 0) != 0)
            return 1;
    }
    std::printf("QUEUES %d %d\n", ids[0], ids[1]);
    kiv_emu_libterm();
    return 0;
}

/* The victim of the channel attacks ("asker"): writes its process and thread
 * ids to the file argv[1], waits (bounded) for the event argv[0], asks for its
 * parent and prints what it got. */
KIV_CHILD(asker)
{
    if (argc < 2 || kiv_emu_libinit() != 0 || kiv_emu_libsvrcheck() != 0) {
        std::printf("attach failed\n");
        return 2;
    }
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, argv[0]);
    FILE *f = std::fopen(argv[1], "w");
    if (!go || !f)
        return 3;
    std::fprintf(f, "%lu %lu\n", GetCurrentProcessId(), GetCurrentThreadId());
    std::fclose(f);
    if (WaitForSingleObject(go, 30000) != WAIT_OBJECT_0)
        return 4;
    int err = 0;
    int ppid = kiv_emu_getppid(&err);
    std::printf("PPID %d err %d\n", ppid, err);
    std::fflush(stdout);
    kiv_emu_libterm();
    return 0;
}

/* msgrcv without waiting on queue argv[0]: exit 0 with "keep", 36 for
 * EIDRM, 22 for EINVAL, 35 for ENOMSG, 1 otherwise. */
KIV_CHILD(rcvq)
{
    if (argc < 1 || kiv_emu_libinit() != 0)
        return 2;
    int err = 0;
    uint8_t buf[4 + 16] = {};
    int n = kiv_emu_msgrcv(&err, std::atoi(argv[0]), buf, 16, 0, KIV_IPC_NOWAIT);
    std::printf("msgrcv %d errno %d\n", n, err);
    kiv_emu_libterm();
    if (n == 4 && std::memcmp(buf + 4, "keep", 4) == 0)
        return 0;
    return n < 0 && (err == KIV_EIDRM || err == KIV_EINVAL || err == KIV_ENOMSG) ? err : 1;
}

/* A read/write view of queue id's header. */
struct queue_view {
    explicit queue_view(int id)
    {
        m = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, kivtest::objname(3, 0, (uint32_t)id, 0, 0, 0).c_str());
        if (m)
            q = static_cast<kiv_msgq *>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    }
    ~queue_view()
    {
        if (q)
            UnmapViewOfFile(q);
        if (m)
            CloseHandle(m);
    }
    uint32_t &word(uint32_t off) { return *reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(q) + off); }
    HANDLE m = nullptr;
    kiv_msgq *q = nullptr;
};

/* Starts a holder of lock `which` and waits until it holds it. */
kivtest::child hold(const std::string &which, DWORD ms, const kivtest::server &srv)
{
    std::string name = "Local\\kivtest-holding-" + std::to_string(GetCurrentProcessId()) + "-" + which;
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    kivtest::child c = kivtest::start_child("holder", {which, name, std::to_string(ms)});
    HANDLE h[2] = {ev, c.process()};
    DWORD w = c.started() ? WaitForMultipleObjects(2, h, FALSE, kBound) : WAIT_FAILED;
    CloseHandle(ev);
    EXPECT_EQ(w, WAIT_OBJECT_0) << "the holder of the " << which << " lock did not get it:\n"
                                << (w == WAIT_OBJECT_0 + 1 ? c.wait(1000).output : std::string()) << srv.log();
    return c;
}

/* Sends a reply to the parent query that no server wrote (parent 4242) to
 * thread argv[1] of process argv[0] on the reply channel, as any client can;
 * prints the send's result once the victim has taken it. */
KIV_CHILD(forger)
{
    if (argc < 2 || kiv_emu_libinit() != 0)
        return 2;
    uint32_t pid = (uint32_t)std::strtoul(argv[0], nullptr, 10), tid = (uint32_t)std::strtoul(argv[1], nullptr, 10);
    kiv_req_parent forged = {};
    forged.code = KIV_REQ_PARENT + 1;
    forged.pid = pid;
    forged.ppid = 4242;
    int rc = kiv_emu_inssend(KIV_CHAN_REPLY, pid, tid, sizeof forged, &forged);
    std::printf("FORGED %d\n", rc);
    std::fflush(stdout);
    kiv_emu_libterm();
    return 0;
}

/* Lists itself on the request channel under the server's tag, ahead of the
 * server's own receiving entry, so that the next request paired is handed
 * to it; takes that request off the channel (the server never sees it) and
 * prints its code and sender. */
KIV_CHILD(thief)
{
    if (kiv_emu_libinit() != 0 || !kiv_emu_chan)
        return 2;
    kiv_ins_chan c = kiv_ins_select(kiv_emu_chan, KIV_CHAN_REQUEST);
    const kiv_garea_hdr *h = kiv_emu_chan->area;
    if (kiv_emu_mtxlock(&c.rec->lock) != 0)
        return 3;
    uint32_t i = kiv_frame_listpop(kiv_ins_free(c));
    kiv_waiter *e = kiv_ins_ent(c, i);
    if (!e || kiv_emu_inswaitprep(e, KIV_WT_RECEIVER, kiv_emu_instag(h->srv_pid, h->srv_tid), c.bufsize) != 0) {
        kiv_emu_mtxunlock(&c.rec->lock);
        return 4;
    }
    e->next = c.rec->recv_first;
    c.rec->recv_first = i;
    if (!c.rec->recv_last)
        c.rec->recv_last = i;
    c.rec->nrecv++;
    kiv_emu_mtxunlock(&c.rec->lock);
    DWORD w = WaitForSingleObject((HANDLE)(uintptr_t)e->event, 30000);
    if (kiv_emu_mtxlock(&c.rec->lock) != 0)
        return 5;
    bool woken = (e->flags & KIV_WT_WOKEN) != 0;
    uint32_t code = woken && c.rec->msg_length >= 4 ? *reinterpret_cast<uint32_t *>(c.buf) : 0;
    uint32_t from = c.rec->msg_pid;
    uint32_t own = kiv_ins_unlink(c, &c.rec->recv_first, &c.rec->recv_last, [&](kiv_waiter *x) { return x == e; });
    if (own && kiv_ins_retire(c, own, true))
        kiv_ins_release(c);
    kiv_emu_mtxunlock(&c.rec->lock);
    std::printf("TOOK %u from %u (wait %lu)\n", code, from, w);
    std::fflush(stdout);
    kiv_emu_libterm();
    return woken ? 0 : 1;
}

/* Prints the variable KIVMARK of its environment and ends. */
KIV_CHILD(printmark)
{
    const char *m = std::getenv("KIVMARK");
    std::printf("MARK %s\n", m ? m : "(none)");
    std::fflush(stdout);
    return 0;
}

/* Starts printmark five times with execle, the environment holding only
 * KIVMARK=argv[0], and waits for each; prints each start's result. */
KIV_CHILD(envstarter)
{
    if (argc < 1 || kiv_emu_libinit() != 0 || kiv_emu_libsvrcheck() != 0)
        return 2;
    const std::string var = std::string("KIVMARK=") + argv[0], self = kivtest::self_path();
    const char *envp[] = {var.c_str(), nullptr};
    int bad = 0;
    for (int round = 0; round < 5; round++) {
        int err = 0, stat = -1;
        int pid = kiv_emu_execle(&err, self.c_str(), "kivt", "--child", "printmark", (char *)nullptr, envp);
        int got = pid > 0 ? kiv_emu_waitpid(&err, pid, &stat, 0) : -1;
        std::printf("START %d wait %d status %d err %d\n", pid, got, stat, err);
        std::fflush(stdout);
        bad += pid <= 0 || got != pid;
    }
    kiv_emu_libterm();
    return bad ? 1 : 0;
}

/* Scans the whole global area for a text, again and again on a thread of
 * its own until `done` is set. */
struct area_scan {
    explicit area_scan(const std::string &t) : text(t) {}
    void once()
    {
        srvtest::area_view a;
        if (!a.ok())
            return;
        const uint8_t *begin = a.base, *end = begin + a.w(offsetof(kiv_garea_hdr, area_size));
        const auto *t = reinterpret_cast<const uint8_t *>(text.data());
        if (std::search(begin, end, t, t + text.size()) != end)
            InterlockedExchange(&found, 1);
        InterlockedIncrement(&scans);
    }
    static DWORD WINAPI run(LPVOID p)
    {
        auto *s = static_cast<area_scan *>(p);
        while (!s->done)
            s->once();
        return 0;
    }
    std::string text;
    volatile LONG done = 0, found = 0, scans = 0;
};

/* A victim started and waiting for its go event, its ids read from the
 * file it writes (bounded). */
struct waiting_victim {
    bool start()
    {
        const std::string name = "Local\\kiv-attack-go-" + srvtest::me();
        go = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
        const std::string ids = kivtest::temp_dir("asker") + "\\ids.txt";
        if (!go || !(proc = kivtest::start_child("asker", {name, ids})).started())
            return false;
        for (int t = 0; t < 300; t++, Sleep(100))
            if (std::sscanf(kivtest::read_file(ids).c_str(), "%lu %lu", &pid, &tid) == 2)
                return true;
        return false;
    }
    ~waiting_victim()
    {
        if (go)
            CloseHandle(go);
    }
    HANDLE go = nullptr;
    kivtest::child proc;
    unsigned long pid = 0, tid = 0;
};

/* Runs the ordinary client once and expects it to work. */
void expect_client_works(const kivtest::server &srv, const std::string &when)
{
    kivtest::child_result r = kivtest::run_child("client", {}, kBound);
    EXPECT_FALSE(r.timed_out) << when << ": the client hung (the server no longer serves):\n"
                              << r.output << "\nserver log:\n" << srv.log();
    EXPECT_EQ(r.exit_code, 0u) << when << ":\n" << r.output << "\nserver log:\n" << srv.log();
}

/* Starts an idle client and kills it once the server knows it: its pid,
 * or 0 when it did not register. */
DWORD kill_a_client(const kivtest::server &srv)
{
    kivtest::child c = kivtest::start_child("idle");
    EXPECT_TRUE(c.started());
    bool known = srv.log_has("client " + std::to_string(c.pid()) + " registered", kBound);
    EXPECT_TRUE(known) << srv.log();
    c.kill();
    return known ? c.pid() : 0;
}

/* The request channel's receive list pointed at its free list: the reap
 * that retires entries onto the free list would feed them back to itself
 * for ever. The server mends the lists first, bounds every walk by the
 * entry count, and keeps serving. */
TEST(Attack, ReceiveListPointedAtTheFreeList)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    expect_client_works(srv, "before the attack");
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        uint32_t req = a.w(srvtest::HDR_REQUEST);
        a.w(req + srvtest::CH_RECV) = a.w(req + srvtest::CH_FREE);
        a.w(req + srvtest::CH_RECV + 4) = a.w(req + srvtest::CH_FREE + 4);
    }
    Sleep(1000); /* several housekeeping passes */
    expect_client_works(srv, "after the attack");
    kill_a_client(srv);
    expect_client_works(srv, "after a client's end was reaped");
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        uint32_t req = a.w(srvtest::HDR_REQUEST);
        uint32_t count = a.w(req + a.w(req + srvtest::CH_ENTOFF));
        EXPECT_EQ(srvtest::free_entries(a, req) + a.w(req + srvtest::CH_NRECV) + a.w(req + srvtest::CH_NSEND), count)
            << "every waiter entry is on exactly one list again";
    }
    DWORD t0 = GetTickCount();
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
    EXPECT_LT(GetTickCount() - t0, kBound) << "--stop took its whole bound";
}

/* Words that describe the layout, rewritten: the header's msgtql and
 * period, the request channel's buffer size and msgwait, the set table's
 * semmsl and the queue table's key count. The server puts every one back
 * at its next housekeeping pass, before the pass reads them, and logs each
 * by name; new clients attach and work, the housekeeping that a killed
 * client sets off walks the queues unharmed. */
TEST(Attack, LayoutWordsRewrittenAreRestoredAndNamed)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    const struct {
        const char *name;
        uint32_t value;
    } words[] = {
        {"header msgtql", 0xffffffffu},       {"header period", 0},
        {"request channel buf_size", 1},       {"request channel msgwait", 0},
        {"set table semmsl", 0},                {"queue table key count", 0x7fffffffu},
    };
    std::vector<uint32_t> offs, before;
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        uint32_t req = a.w(srvtest::HDR_REQUEST), sem = a.w(0x2c0), msg = a.w(0x2c4);
        offs = {0x180, 0x1a4, req + srvtest::CH_BUFSIZE, req + srvtest::CH_MSGWAIT, sem + 0x24, msg + 48 + 4};
        for (size_t i = 0; i < offs.size(); i++) {
            before.push_back(a.w(offs[i]));
            a.w(offs[i]) = words[i].value;
        }
    }
    for (const auto &w : words)
        EXPECT_TRUE(srv.log_has(std::string("layout word ") + w.name + " ", kBound))
            << w.name << " was not restored:\n" << srv.log();
    kill_a_client(srv);
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        for (size_t i = 0; i < offs.size(); i++)
            EXPECT_EQ(a.w(offs[i]), before[i]) << words[i].name;
    }
    expect_client_works(srv, "after the attack");
    EXPECT_TRUE(srv.running()) << "the server died:\n" << srv.log();
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* The request channel lock's stamp rewritten again and again, with a client
 * call after each write: every locker, the server too, then names another
 * mutex, and each name takes a slot of the lockers' mutex tables. The
 * server puts the stamp back at each pass and lets go of the slots of the
 * names written in between, so that it goes on serving. */
TEST(Attack, ChannelLockStampRewrittenAgainAndAgain)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    uint32_t stamp_off = 0, stamp = 0;
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        stamp_off = a.w(srvtest::HDR_REQUEST) + 8;
        stamp = a.w(stamp_off);
    }
    for (uint32_t round = 1; round <= 30; round++) {
        {
            srvtest::area_view a;
            ASSERT_TRUE(a.ok());
            a.w(stamp_off) = stamp ^ (0x9e3779b9u * round);
        }
        /* May fail or be cut short: the stamp is the attacker's meanwhile. */
        kivtest::program p;
        DWORD code = 0;
        if (p.start(kivtest::self_path(), {"--child", "client"}))
            p.wait(5000, &code);
    }
    EXPECT_TRUE(srv.log_has("layout word request channel lock stamp_low ", kBound)) << srv.log();
    Sleep(500); /* the last write is put back */
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a.w(stamp_off), stamp);
    }
    expect_client_works(srv, "after 30 stamps");
    expect_client_works(srv, "once more");
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* The request channel's record as the attacker's view holds it, with its
 * mutex taken by name as any process can, so that the server's own list
 * changes and the attacker's do not overlap (what is shown is the state a
 * lost race leaves, not the race). */
struct held_channel {
    explicit held_channel(srvtest::area_view &a)
        : hdr(reinterpret_cast<kiv_garea_hdr *>(a.base)), rec(reinterpret_cast<kiv_chan *>(a.base + hdr->off_request))
    {
        const kiv_mutex_t &l = rec->lock;
        mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE,
                           kivtest::objname(4, 3, l.creator_pid, l.creator_tid, l.stamp_low, l.stamp_high).c_str());
        held = mutex && WaitForSingleObject(mutex, kBound) == WAIT_OBJECT_0;
        ents = reinterpret_cast<uint8_t *>(rec) + rec->ent_off;
    }
    ~held_channel()
    {
        if (held)
            ReleaseMutex(mutex);
        if (mutex)
            CloseHandle(mutex);
    }
    kiv_waiter *ent(uint32_t i) { return kiv_waiter_at(ents, kiv_counted_count(ents), i); }
    /* The server's receiving entry on the receive list, and the entry
     * before it (0 at the head); 0 when it is not listed. */
    uint32_t server_entry(uint32_t *prev)
    {
        *prev = 0;
        uint32_t n = 0;
        for (uint32_t i = rec->recv_first; ent(i) && n++ < kiv_counted_count(ents); i = ent(i)->next) {
            if (ent(i)->pid == hdr->srv_pid && ent(i)->tid == hdr->srv_tid && !(ent(i)->flags & KIV_WT_WOKEN))
                return i;
            *prev = i;
        }
        return 0;
    }
    kiv_garea_hdr *hdr;
    kiv_chan *rec;
    uint8_t *ents = nullptr;
    HANDLE mutex = nullptr;
    bool held = false;
};

/* A channel lock's stamp rewritten, again and again, to name a mutex the
 * attacker made and holds for good. A client that reads the rewritten
 * stamp waits for that mutex no longer than the bound of the library's own
 * locks (its call fails with EAGAIN) instead of for ever; the server names
 * the channel's lock from its own copy and never waits on the attacker's
 * mutex, also when it answers on the reply channel: once the rewriting
 * stops, a new client is served while the attacker still holds it. */
TEST(Attack, ChannelLockNamedAfterAHeldMutexStallsNeitherClientsNorTheServer)
{
    for (const char *which : {"request", "reply"}) {
        SCOPED_TRACE(which);
        kivtest::server srv;
        ASSERT_TRUE(srv.start({"--set", "lockwait=2"})) << srv.log();
        uint32_t off = 0;
        kiv_mutex_t bad = {};
        {
            srvtest::area_view a;
            ASSERT_TRUE(a.ok());
            off = a.w(std::string(which) == "request" ? srvtest::HDR_REQUEST : srvtest::HDR_REPLY);
            bad = *reinterpret_cast<kiv_mutex_t *>(a.base + off);
        }
        bad.stamp_low ^= 0x5a5a5a5au;
        HANDLE held = CreateMutexA(nullptr, TRUE, kivtest::objname(4, 3, bad.creator_pid, bad.creator_tid,
                                                                    bad.stamp_low, bad.stamp_high)
                                                      .c_str());
        ASSERT_TRUE(held != nullptr);
        volatile bool rewriting = true;
        std::thread writer([&] {
            srvtest::area_view a;
            while (rewriting && a.ok()) {
                reinterpret_cast<volatile uint32_t *>(a.base + off)[2] = bad.stamp_low;
                Sleep(1);
            }
        });
        kivtest::child_result r = kivtest::run_child("client", {}, kBound);
        rewriting = false;
        writer.join();
        EXPECT_FALSE(r.timed_out) << "a client hung on the mutex the rewritten stamp names:\n"
                                  << r.output << "\nserver log:\n" << srv.log();
        EXPECT_NE(r.exit_code, 0u) << r.output;
        EXPECT_NE(r.output.find("channel lock has been held for more than 2 seconds"), std::string::npos)
            << r.output;
        EXPECT_TRUE(srv.log_has("layout word " + std::string(which) + " channel lock stamp_low ", kBound))
            << srv.log();
        Sleep(500); /* the last write is put back */
        expect_client_works(srv, "with the attacker's mutex still held");
        DWORD t0 = GetTickCount();
        EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
        EXPECT_LT(GetTickCount() - t0, kBound) << "--stop took its whole bound";
        CloseHandle(held);
    }
}

/* The server's receiving entry lost, as two processes that lock the
 * request channel under two names (one read a rewritten stamp) leave it
 * when both pop it off the free list: its words rewritten with another
 * live process's ids, or the entry moved onto the free list, ids intact.
 * Nobody will set the server's wake event again. The receiving thread
 * looks after its own entry without the channel's lock, sees it lost and
 * lists itself anew: the server goes on serving. */
TEST(Attack, ServersReceivingEntryTakenOverIsListedAnew)
{
    const char *const takeovers[] = {"ids rewritten", "moved to the free list"};
    for (const char *how : takeovers) {
        SCOPED_TRACE(how);
        kivtest::server srv;
        ASSERT_TRUE(srv.start()) << srv.log();
        expect_client_works(srv, "before the attack");
        bool done = false;
        for (DWORD t0 = GetTickCount(); !done && GetTickCount() - t0 < kBound; Sleep(20)) {
            srvtest::area_view a;
            ASSERT_TRUE(a.ok());
            held_channel h(a);
            ASSERT_TRUE(h.held) << "the request channel's mutex";
            uint32_t prev, i = h.server_entry(&prev);
            if (!i)
                continue; /* still answering the last request */
            kiv_waiter *e = h.ent(i);
            if (how == takeovers[0]) {
                e->pid = e->pid2 = GetCurrentProcessId();
                e->tid = e->tid2 = GetCurrentThreadId();
            } else {
                if (prev)
                    h.ent(prev)->next = e->next;
                else
                    h.rec->recv_first = e->next;
                if (h.rec->recv_last == i)
                    h.rec->recv_last = prev;
                h.rec->nrecv--;
                e->next = 0;
                if (kiv_waiter *tail = h.ent(h.rec->free_last))
                    tail->next = i;
                else
                    h.rec->free_first = i;
                h.rec->free_last = i;
            }
            done = true;
        }
        ASSERT_TRUE(done) << "the server's receiving entry was never seen listed:\n" << srv.log();
        /* Meanwhile a request may pair with the lost entry and fail: the
         * server looks after its entry five times a second. */
        Sleep(1500);
        expect_client_works(srv, "after the server's entry was taken over");
        expect_client_works(srv, "once more");
        DWORD t0 = GetTickCount();
        EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
        EXPECT_LT(GetTickCount() - t0, kBound) << "--stop took its whole bound";
    }
}

/* ---- another account ----------------------------------------------------
 * Wine runs every process as one user, so two accounts are shown thus: the
 * victim presents accounts of its own to the library (its token's user and
 * the server event's owner read as two made-up SIDs, through the call
 * table), so its lists name those; the outsider runs with
 * kivtest::outsider_token, whose Administrators group serves for denying
 * only. Wine checks the outsider's token against the victim's lists when
 * it opens a named object, as Windows does: it gets what they grant every
 * account and nothing more, as another ordinary account would. */

/* S-1-5-21-0-0-0-rid */
void made_up_sid(unsigned char *b, DWORD rid)
{
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    InitializeSid(b, &nt, 5);
    *GetSidSubAuthority(b, 0) = 21;
    for (int i = 1; i < 4; i++)
        *GetSidSubAuthority(b, i) = 0;
    *GetSidSubAuthority(b, 4) = rid;
}

BOOL WINAPI victim_token_user(HANDLE t, TOKEN_INFORMATION_CLASS c, LPVOID buf, DWORD n, PDWORD need)
{
    if (c != TokenUser)
        return GetTokenInformation(t, c, buf, n, need);
    *need = sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE;
    if (!buf || n < *need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto *u = static_cast<TOKEN_USER *>(buf);
    u->User.Sid = u + 1;
    u->User.Attributes = 0;
    made_up_sid(static_cast<unsigned char *>(u->User.Sid), 1001);
    return TRUE;
}

DWORD WINAPI victim_server_owner(HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID *owner, PSID *, PACL *, PACL *,
                                 PSECURITY_DESCRIPTOR *sd)
{
    auto *b = static_cast<unsigned char *>(LocalAlloc(LPTR, SECURITY_MAX_SID_SIZE));
    made_up_sid(b, 1002);
    *owner = b;
    *sd = b;
    return ERROR_SUCCESS;
}

constexpr int kVictimKey = 0x5eed0ac1;

int g_victim_signals;
void __cdecl victim_handler(int) { g_victim_signals++; }

/* Takes two messages from its queue (the first sent by the outsider, the
 * second by the test once the outsider is done) and reports the signals
 * that reached it meanwhile. */
KIV_CHILD(victim)
{
    kiv_sys.GetTokenInformation = victim_token_user;
    kiv_sys.GetSecurityInfo = victim_server_owner;
    if (kiv_emu_libinit() != 0 || kiv_emu_libsvrcheck() != 0) {
        std::printf("attach failed\n");
        return 2;
    }
    int err = 0;
    kiv_sigaction_t sa = {};
    sa.sa_handler = victim_handler;
    sa.sa_flags = KIV_SA_RESTART;
    int q = kiv_emu_msgget(&err, kVictimKey, KIV_IPC_CREAT | 0600);
    if (q <= 0 || kiv_emu_sigaction(&err, KIV_SIGUSR1, &sa, nullptr) != 0) {
        std::printf("set-up failed: err %d\n", err);
        return 3;
    }
    std::printf("READY\n");
    for (int i = 0; i < 2; i++) {
        uint8_t m[4 + 32] = {};
        int n = kiv_emu_msgrcv(&err, q, m, 31, 0, 0);
        std::printf("GOT %s (rc %d err %d)\n", n > 0 ? reinterpret_cast<char *>(m + 4) : "-", n, err);
        if (n <= 0)
            return 4;
    }
    std::printf("SIGNALS %d\n", g_victim_signals);
    kiv_emu_msgctl(&err, q, KIV_IPC_RMID, nullptr);
    kiv_emu_libterm();
    return 0;
}

/* argv: the victim's pid, its exit event's name, the server's event's name.
 * Tries what another account would: end the victim, signal it; then does
 * what every account may: watch the server's event, send on the victim's
 * queue (waking its receiver). Prints one line per try. */
KIV_CHILD(outsider)
{
    if (argc < 3)
        return 2;
    int victim = std::atoi(argv[0]);
    auto try_set = [](const char *what, const char *name) {
        HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
        DWORD e = GetLastError();
        if (!ev) {
            std::printf("%s: %s\n", what, e == ERROR_ACCESS_DENIED ? "denied" : "not found");
            return;
        }
        SetEvent(ev);
        CloseHandle(ev);
        std::printf("%s: SET\n", what);
    };
    try_set("exit event", argv[1]);
    HANDLE w = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
    std::printf("server event wait: %s\n", w ? "opened" : "refused");
    if (w)
        CloseHandle(w);
    if (kiv_emu_libinit() != 0 || kiv_emu_libsvrcheck() != 0) {
        std::printf("attach failed\n");
        return 3;
    }
    int err = 0;
    int rc = kiv_emu_kill(&err, victim, KIV_SIGUSR1);
    std::printf("kill: rc %d errno %d\n", rc, rc ? err : 0);
    int q = kiv_emu_msgget(&err, kVictimKey, 0);
    uint8_t m[4 + 8] = {1, 0, 0, 0, 'o', 'u', 't'};
    rc = q > 0 ? kiv_emu_msgsnd(&err, q, m, 4, 0) : -1;
    std::printf("send: rc %d errno %d\n", rc, rc ? err : 0);
    kiv_emu_libterm();
    return 0;
}

/* The client table publishes every client's exit event name, and the
 * server's event name lies in the area's header: once any account could
 * set either, ending any client or stopping the server. Now only the
 * client's account (or the server's), SYSTEM and Administrators may set a
 * client's exit event or post its signals, and only the server's account,
 * SYSTEM and Administrators the server's event; every account still waits
 * on the server's event and wakes a queue's receiver. kivemuctl end run by
 * the outsider says why it may not. The server's event cannot be shown
 * refusing here (the outsider is the server's account: one user), so its
 * list is read back entry by entry. */
TEST(Attack, AnotherAccountCannotEndSignalOrStop)
{
    HANDLE token = kivtest::outsider_token();
    ASSERT_NE(token, nullptr) << "CreateRestrictedToken failed, error " << GetLastError();
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    kivtest::child victim = kivtest::start_child("victim");
    ASSERT_TRUE(victim.started());
    ASSERT_TRUE(srv.log_has("client " + std::to_string(victim.pid()) + " registered", kBound)) << srv.log();
    std::string exit_name, server_name;
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        uint32_t tbl = a.w(0x178), cap = a.w(tbl + 20);
        for (uint32_t i = 0; i < cap && exit_name.empty(); i++) {
            uint32_t e = tbl + 28 + 20 * i;
            if (a.w(e) == victim.pid())
                exit_name = kivtest::objname(7, 4, victim.pid(), a.w(e + 8), a.w(e + 4), 0);
        }
        server_name = kivtest::objname(7, 4, a.w(0x18), a.w(0x24), a.w(0x20), 0);
    }
    ASSERT_FALSE(exit_name.empty()) << "the victim is not in the client table";
    Sleep(300); /* the victim reaches its wait */

    kivtest::child o =
        kivtest::start_child_as(token, "outsider", {std::to_string(victim.pid()), exit_name, server_name});
    ASSERT_TRUE(o.started()) << "CreateProcessAsUser failed, error " << GetLastError();
    kivtest::child_result r = o.wait(kBound);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("exit event: denied"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("server event wait: opened"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("kill: rc -1 errno 1\n"), std::string::npos) << "EPERM, as on UNIX:\n" << r.output;
    EXPECT_NE(r.output.find("send: rc 0 errno 0"), std::string::npos) << r.output;
    EXPECT_TRUE(srv.running()) << "the outsider stopped the server:\n" << srv.log();
    expect_client_works(srv, "after the outsider's tries");

    kivtest::child_result end = kivtest::run_ctl({"end", std::to_string(victim.pid())}, kBound, token);
    EXPECT_NE(end.exit_code, 0u) << end.output;
    EXPECT_NE(end.output.find("not permitted to end process " + std::to_string(victim.pid())), std::string::npos)
        << end.output;
    EXPECT_TRUE(srv.running()) << srv.log();
    {
        HANDLE ev = OpenEventA(READ_CONTROL, FALSE, server_name.c_str());
        ASSERT_NE(ev, nullptr) << GetLastError();
        PSID owner = nullptr;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_EQ(GetSecurityInfo(ev, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                  nullptr, &dacl, nullptr, &sd),
                  (DWORD)ERROR_SUCCESS);
        CloseHandle(ev);
        EXPECT_EQ(kivtest::sid_text(owner), kivtest::sid_text(kivtest::token_user().data()))
            << "the owner names the server's account";
        EXPECT_EQ(kivtest::acl_text(dacl), kivtest::sid_text(kivtest::token_user().data()) +
                                               " 0x13ffff; S-1-5-18 0x13ffff; S-1-5-32-544 0x13ffff; S-1-5-11 0x120000")
            << "the server's account, SYSTEM and Administrators may set it; everyone else only wait on it";
        LocalFree(sd);
    }

    kivtest::child_result sent = kivtest::run_child("send_to_victim", {}, kBound);
    EXPECT_EQ(sent.exit_code, 0u) << sent.output;
    kivtest::child_result vr = victim.wait(kBound);
    EXPECT_EQ(vr.exit_code, 0u) << vr.output;
    EXPECT_NE(vr.output.find("GOT out"), std::string::npos) << "the outsider's message woke the receiver:\n"
                                                            << vr.output;
    EXPECT_NE(vr.output.find("SIGNALS 0"), std::string::npos) << "the outsider's signal arrived:\n" << vr.output;
    expect_client_works(srv, "at the end");
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
    CloseHandle(token);
}

/* The second message for the victim, from this account. */
KIV_CHILD(send_to_victim)
{
    if (kiv_emu_libinit() != 0 || kiv_emu_libsvrcheck() != 0)
        return 2;
    int err = 0;
    int q = kiv_emu_msgget(&err, kVictimKey, 0);
    uint8_t m[4 + 8] = {1, 0, 0, 0, 'm', 'e'};
    int rc = q > 0 ? kiv_emu_msgsnd(&err, q, m, 3, 0) : -1;
    kiv_emu_libterm();
    std::printf("send: rc %d err %d\n", rc, err);
    return rc == 0 ? 0 : 1;
}

/* ---- names taken before their maker -------------------------------------
 * Every name the library makes an object under is known in advance: the
 * global area's, and each process's signal objects and wake events by its
 * process and thread ids. A name some process took first once gave a
 * server that never started ("another server is starting", for ever), a
 * load failure or a client that used the squatter's object. */

/* The area's name held by an object of another type, then by a mapping no
 * server made (no header, this process named as its server): the server
 * refuses within its bound and names the object and what holds it; once
 * the name is free it starts and serves. */
TEST(Attack, AreaNameTakenBeforeTheServerIsNamedInItsRefusal)
{
    const std::string area = kivtest::objname(0, 0, 0, 0, 0, 0);
    {
        HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, area.c_str());
        ASSERT_NE(ev, nullptr) << GetLastError();
        kivtest::child_result r = kivtest::run_server_command({}, kBound);
        EXPECT_EQ(r.exit_code, 1u) << r.output;
        EXPECT_NE(r.output.find("the global area's name " + area + " is taken by an object of another type"),
                  std::string::npos)
            << r.output;
        CloseHandle(ev);
    }
    {
        HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, area.c_str());
        ASSERT_NE(m, nullptr) << GetLastError();
        auto *w = static_cast<uint32_t *>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_NE(w, nullptr);
        w[0x18 / 4] = GetCurrentProcessId();
        DWORD t0 = GetTickCount();
        kivtest::child_result r = kivtest::run_server_command({}, kBound);
        EXPECT_EQ(r.exit_code, 1u) << r.output;
        EXPECT_NE(r.output.find("or the global area's name " + area +
                                " is held by a mapping that no emulation server made (owner "),
                  std::string::npos)
            << r.output;
        EXPECT_LT(GetTickCount() - t0, kBound);
        UnmapViewOfFile(w);
        CloseHandle(m);
    }
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    expect_client_works(srv, "once the name is free");
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* A client that finds the area's name held by an object of another type
 * loads without a server, as when none runs, and says what holds the name. */
KIV_CHILD(attach_to_taken_area)
{
    kivtest::report_capture cap;
    const std::string area = kivtest::objname(0, 0, 0, 0, 0, 0);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, area.c_str());
    if (!ev)
        return 2;
    int rc = kiv_emu_libinit();
    bool server = kiv_emu_libsvrcheck() == 0;
    kiv_emu_libterm();
    CloseHandle(ev);
    std::printf("libinit %d server %d\n", rc, server ? 1 : 0);
    for (auto &x : cap.of(9920))
        std::printf("9920 %s | %s\n", x.strings.size() > 3 ? x.strings[3].c_str() : "?",
                    x.strings.size() > 4 ? x.strings[4].c_str() : "?");
    return 0;
}

TEST(Attack, AClientThatFindsTheAreaNameTakenSaysSo)
{
    kivtest::child_result r = kivtest::run_child("attach_to_taken_area", {}, kBound);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("libinit 0 server 0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("9920 " + kivtest::objname(0, 0, 0, 0, 0, 0) + " | an object of another type"),
              std::string::npos)
        << r.output;
}

/* A client with a queue, a set and a segment of its own, and the sleep
 * event of its queue's header lock, made by a second thread that waited
 * while the first held it: the library's objects for check to pass over.
 * argv[0]: an event it sets once they all exist. */
KIV_CHILD(objholder)
{
    if (argc < 1 || kiv_emu_libinit() != 0 || kiv_emu_libsvrcheck() != 0)
        return 2;
    int err = 0;
    int q = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
    if (q <= 0 || kiv_emu_semget(&err, KIV_IPC_PRIVATE, 2, KIV_IPC_CREAT) <= 0 ||
        kiv_emu_shmget(&err, KIV_IPC_PRIVATE, 4096, KIV_IPC_CREAT) <= 0)
        return 3;
    queue_view qv(q);
    if (!qv.q || kiv_lock_htake(&qv.q->lock, nullptr, true) != 0)
        return 4;
    std::thread waiter([&] {
        if (kiv_lock_htake(&qv.q->lock, nullptr, true) == 0)
            kiv_lock_hrelease(&qv.q->lock);
    });
    const std::string sleep_name = kivtest::objname(KIV_OBJ_HLOCK, KIV_SUB_EVENT, kiv_hlock_ident(KIV_OBJ_MSG, (uint32_t)q), 0, 0, 0);
    HANDLE slept = nullptr;
    for (int i = 0; i < 200 && !slept; i++) {
        slept = OpenEventA(SYNCHRONIZE, FALSE, sleep_name.c_str());
        if (!slept)
            Sleep(50);
    }
    kiv_lock_hrelease(&qv.q->lock);
    waiter.join();
    if (!slept) {
        std::printf("no sleep event %s\n", sleep_name.c_str());
        return 5;
    }
    HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[0]);
    if (ev)
        SetEvent(ev);
    Sleep(60000);
    return 0;
}

/* kivemuctl check lists the objects under the library's names that the
 * library did not make - by type (an event under a queue header's name),
 * by access list (a semaphore under a signal semaphore's name, for a
 * process id that has none yet), by a code the library never gives - and
 * none of a live client's objects; they are notes, so the structures still
 * check consistent. */
TEST(Attack, CheckListsObjectsUnderTheLibraryNamesThatItDidNotMake)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    const std::string made = "Local\\kivtest-objects-" + std::to_string(GetCurrentProcessId());
    HANDLE made_ev = CreateEventA(nullptr, TRUE, FALSE, made.c_str());
    kivtest::child h = kivtest::start_child("objholder", {made});
    ASSERT_TRUE(h.started());
    HANDLE hw[2] = {made_ev, h.process()};
    ASSERT_EQ(WaitForMultipleObjects(2, hw, FALSE, kBound), (DWORD)WAIT_OBJECT_0)
        << "its objects were not made:\n" << h.wait(1000).output;
    CloseHandle(made_ev);
    const std::string ev_name = kivtest::objname(3, 0, 0x77, 0, 0, 0), sem_name = "Global\\KIV_SIGUSR1_7ffffff0",
                      odd_name = kivtest::objname(9, 9, 1, 0, 0, 0);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, ev_name.c_str());
    HANDLE sem = CreateSemaphoreA(nullptr, 0, 1, sem_name.c_str());
    HANDLE odd = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, odd_name.c_str());
    ASSERT_TRUE(ev && sem && odd) << GetLastError();
    kivtest::child_result r = kivtest::run_ctl({"check"}, kBound);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("check: consistent"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("note: name " + ev_name + ": of type Event, not the library's Section: the library did not make it"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("note: name " + sem_name +
                            ": of type Semaphore, an object with an access list the library does not give (owner "),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("note: name " + odd_name + ": of type Section, under the library's prefix with a code the library never gives"),
              std::string::npos)
        << r.output;
    size_t notes = 0;
    for (size_t at = 0; (at = r.output.find("note: name ", at)) != std::string::npos; at++)
        notes++;
    EXPECT_EQ(notes, 3u) << "the library's own objects are not listed:\n" << r.output;
    CloseHandle(ev);
    CloseHandle(sem);
    CloseHandle(odd);
    h.kill();
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* A reply to the victim's parent query sent by another client before the
 * server's: the victim drops it (its seal does not fit the request, since
 * only the server could read the victim's key) and takes the server's. */
TEST(Attack, ForgedReplyIsDroppedAndTheRealOneTaken)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    waiting_victim victim;
    ASSERT_TRUE(victim.start()) << victim.proc.wait(1000).output << srv.log();
    const unsigned long vpid = victim.pid, vtid = victim.tid;
    kivtest::child forger = kivtest::start_child("forger", {std::to_string(vpid), std::to_string(vtid)});
    ASSERT_TRUE(forger.started());
    /* The forged reply waits on the reply channel before the victim asks. */
    ASSERT_TRUE(srvtest::wait_word(srvtest::HDR_REPLY, srvtest::CH_NSEND, 1)) << srv.log();
    SetEvent(victim.go);
    kivtest::child_result v = victim.proc.wait(kBound), f = forger.wait(kBound);
    EXPECT_FALSE(f.timed_out) << "the forged reply was never taken:\n" << f.output;
    EXPECT_NE(f.output.find("FORGED 0"), std::string::npos) << "the attack did not reach the victim:\n" << f.output;
    ASSERT_FALSE(v.timed_out) << v.output << "\nserver log:\n" << srv.log();
    EXPECT_NE(v.output.find("PPID " + srvtest::me() + " err"), std::string::npos)
        << "the victim did not get its real parent (" << srvtest::me() << "):\n" << v.output;
    EXPECT_EQ(v.output.find("PPID 4242"), std::string::npos) << "the forged reply was believed:\n" << v.output;
    expect_client_works(srv, "after the forged reply");
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* A client listed under the server's tag ahead of the server takes the
 * victim's request off the channel. The victim sees the server waiting for
 * requests again without an answer, sends the request again, and gets the
 * server's answer instead of waiting for ever. */
TEST(Attack, RequestTakenOffTheChannelIsSentAgain)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    waiting_victim victim;
    ASSERT_TRUE(victim.start()) << victim.proc.wait(1000).output << srv.log();
    const unsigned long vpid = victim.pid;
    kivtest::child thief = kivtest::start_child("thief");
    ASSERT_TRUE(thief.started());
    /* The server's receiving entry and the thief's. */
    ASSERT_TRUE(srvtest::wait_word(srvtest::HDR_REQUEST, srvtest::CH_NRECV, 2)) << srv.log();
    SetEvent(victim.go);
    kivtest::child_result t = thief.wait(kBound), v = victim.proc.wait(kBound);
    EXPECT_NE(t.output.find("TOOK " + std::to_string(KIV_REQ_PARENT) + " from " + std::to_string(vpid)),
              std::string::npos)
        << "the thief did not take the victim's request:\n" << t.output;
    ASSERT_FALSE(v.timed_out) << "the victim waited for ever for the answer to a stolen request:\n"
                              << v.output << "\nserver log:\n" << srv.log();
    EXPECT_NE(v.output.find("PPID " + srvtest::me() + " err"), std::string::npos) << v.output;
    expect_client_works(srv, "after the theft");
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* A program start's environment (and command line and path) never lies in
 * memory every client can read: the attacker scans the whole global area
 * for a marker the environment carries, over and over while five execle
 * calls run and once after; the programs still get the marker. */
TEST(Attack, ExecEnvironmentNeverInTheSharedArea)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    const std::string mark = "kiv-secret-" + srvtest::me() + "-" + std::to_string(GetTickCount());
    area_scan sc(mark);
    HANDLE scanner = CreateThread(nullptr, 0, area_scan::run, &sc, 0, nullptr);
    ASSERT_NE(scanner, nullptr);
    kivtest::child_result r = kivtest::run_child("envstarter", {mark}, 120000);
    InterlockedExchange(&sc.done, 1);
    WaitForSingleObject(scanner, 30000);
    CloseHandle(scanner);
    sc.once();
    EXPECT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output << "\nserver log:\n" << srv.log();
    size_t got = 0;
    for (size_t at = r.output.find("MARK " + mark); at != std::string::npos; at = r.output.find("MARK " + mark, at + 1))
        got++;
    EXPECT_EQ(got, 5u) << "the started programs did not get their environment:\n" << r.output;
    EXPECT_GT(sc.scans, 1) << "the area was not scanned while the starts ran";
    EXPECT_EQ(sc.found, 0) << "the environment lay in the shared area, readable by every client";
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* A client that holds a queue's mutex: the server's reap, which used to
 * wait for it while it held the queue table's, tries it and comes back
 * later, so a killed client is still dropped, and other clients' msgget
 * (which takes the queue table's mutex) works meanwhile. */
TEST(Attack, AQueueMutexHeldStallsNeitherTheReapNorOtherClients)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    kivtest::child h = hold("queue", 60000, srv);
    DWORD idle = kill_a_client(srv);
    ASSERT_NE(idle, 0u);
    EXPECT_TRUE(srv.log_has("client " + std::to_string(idle) + " ended", kBound))
        << "the killed client was not reaped while a queue's mutex was held:\n" << srv.log();
    EXPECT_TRUE(srv.log_has("message-queue mutexes are held by other processes", kBound)) << srv.log();
    expect_client_works(srv, "while a queue's mutex is held");
    h.kill();
    expect_client_works(srv, "after the holder ended");
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* A client that holds the published client table's mutex: the server
 * writes the table only when the mutex is free, so registrations (and
 * with them every new client) go on, and the table catches up once the
 * holder lets go. */
TEST(Attack, TheClientTableMutexHeldLocksNoNewClientOut)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    kivtest::child h = hold("clients", 60000, srv);
    expect_client_works(srv, "while the client table's mutex is held");
    kivtest::child idle = kivtest::start_child("idle");
    ASSERT_TRUE(srv.log_has("client " + std::to_string(idle.pid()) + " registered", kBound)) << srv.log();
    h.kill();
    /* The copy catches up at a housekeeping pass: kivemuctl reads it. */
    bool listed = false;
    for (int i = 0; i < 50 && !listed; i++) {
        kivtest::child_result r = kivtest::run_ctl({"status"}, kBound);
        listed = r.output.find(std::to_string(idle.pid())) != std::string::npos;
        if (!listed)
            Sleep(200);
    }
    EXPECT_TRUE(listed) << "the published client table never listed the client registered meanwhile";
    idle.kill();
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* One of the library's own locks held for good: with lockwait = 2 the
 * other clients' calls fail with EAGAIN after 2 s, naming the holder, the
 * server logs the holder's pid, "kivemuctl end" ends it, and then every
 * call works again. The request channel held stalls no one for longer
 * than the bound either (a new client's attach gives up), "kivemuctl end"
 * ends its holder too, and --stop completes at once although a holder
 * still holds it. */
TEST(Attack, OwnLocksHeldForGoodGiveEagainNamingTheHolder)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start({"--set", "lockwait=2"})) << srv.log();
    {
        kivtest::child h = hold("msgtable", 120000, srv);
        kivtest::child_result r = kivtest::run_child("getq", {}, kBound);
        EXPECT_FALSE(r.timed_out) << r.output;
        EXPECT_EQ(r.exit_code, 11u) << "msgget with the queue table held for good:\n" << r.output;
        const std::string pid = std::to_string(h.pid());
        EXPECT_NE(r.output.find("queue table lock has been held for more than 2 seconds by process " + pid),
                  std::string::npos)
            << r.output;
        EXPECT_TRUE(srv.log_has("waiting for the queue table lock, which process " + pid + " holds", kBound))
            << srv.log();
        kivtest::child_result e = kivtest::run_ctl({"end", pid}, kBound);
        EXPECT_EQ(e.exit_code, 0u) << e.output;
        kivtest::child_result after = kivtest::run_child("getq", {}, kBound);
        EXPECT_EQ(after.exit_code, 0u) << "msgget once the holder was ended:\n" << after.output;
    }
    {
        kivtest::child h = hold("request", 120000, srv);
        kivtest::child_result r = kivtest::run_child("getq", {}, kBound);
        EXPECT_FALSE(r.timed_out) << "a new client hung on the held request channel:\n" << r.output;
        EXPECT_NE(r.exit_code, 0u) << r.output;
        EXPECT_NE(r.output.find("request channel lock has been held for more than 2 seconds by process " +
                                std::to_string(h.pid())),
                  std::string::npos)
            << r.output;
        /* kivemuctl cannot attach either, but ending a process needs no
         * answer of the server: it ends the holder all the same. */
        kivtest::child_result e = kivtest::run_ctl({"end", std::to_string(h.pid())}, kBound);
        EXPECT_EQ(e.exit_code, 0u) << "kivemuctl end of the request channel's holder:\n" << e.output;
        EXPECT_FALSE(h.wait(kBound).timed_out) << "the holder was not ended";
        expect_client_works(srv, "once the request channel's holder was ended");
        kivtest::child again = hold("request", 120000, srv);
        DWORD t0 = GetTickCount();
        EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
        EXPECT_LT(GetTickCount() - t0, 15000u) << "--stop waited for the holder";
        again.kill();
    }
}

/* shmctl with the segment table held past the bound fails as msgctl and
 * semctl do, with EAGAIN (the call may succeed later), not EINVAL (which
 * would say the id is bad). */
TEST(Attack, ShmctlWithTheTableHeldPastTheBoundGivesEagain)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start({"--set", "lockwait=2"})) << srv.log();
    kivtest::child h = hold("shmtable", 120000, srv);
    kivtest::child_result r = kivtest::run_child("shmstat", {"1"}, kBound);
    EXPECT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, (DWORD)KIV_EAGAIN) << r.output;
    h.kill();
    EXPECT_EQ(kivtest::run_child("shmstat", {"1"}, kBound).exit_code, (DWORD)KIV_EINVAL)
        << "no segment 1 once the table is free";
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* A set's member count rewritten so that the undo table it places lies
 * past the set's storage (one member made; 250 claimed, which semmsl allows),
 * then its undo owner killed: the server's undo reap for the ended client
 * must not follow the count (it read past the view and died), and keeps
 * serving. */
TEST(Attack, SetMemberCountRewrittenPastItsStorageIsNotFollowed)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start({"--set", "sysv=full", "--set", "semmsl=250"})) << srv.log();
    std::string name = "Local\\kivtest-undoer-" + std::to_string(GetCurrentProcessId());
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    kivtest::child u = kivtest::start_child("undoer", {name, "250"});
    HANDLE h[2] = {ev, u.process()};
    DWORD w = WaitForMultipleObjects(2, h, FALSE, kBound);
    CloseHandle(ev);
    ASSERT_EQ(w, WAIT_OBJECT_0) << (w == WAIT_OBJECT_0 + 1 ? u.wait(1000).output : std::string());
    const std::string pid = std::to_string(u.pid());
    u.kill();
    EXPECT_TRUE(srv.log_has("client " + pid + " ended", kBound)) << srv.log();
    EXPECT_TRUE(srv.log_has("reaches past its storage", kBound)) << srv.log();
    expect_client_works(srv, "after the undo reap met the rewritten set");
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* The set's flag word rewritten to say "made in full mode" in a server of
 * the default mode: the library reaches the full mode's tables only for
 * sets it made or checked as such, so the semop works and nothing reads
 * past the set's storage (it did, and the process died). */
TEST(Attack, SetFlagsRewrittenToFullAreNotFollowed)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start({"--set", "semmsl=250"})) << srv.log();
    kivtest::child_result r = kivtest::run_child("flagged", {}, kBound);
    EXPECT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    expect_client_works(srv, "after the set's flags were rewritten");
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* A client that lists receivers on the request channel with every thread
 * it has: one process holds at most half of a side's entries, so the
 * server's receiving thread always finds room and goes on serving, and the
 * flood's own extra waits fail with 9912. */
TEST(Attack, ReceiversListedByTheHundredLeaveTheServerRoom)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    kivtest::child f = kivtest::start_child("flood");
    ASSERT_TRUE(f.started());
    uint32_t most = 0;
    for (DWORD t = 0; t < 15000 && most < 32; t += 50) {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        most = std::max(most, a.w(a.w(srvtest::HDR_REQUEST) + srvtest::CH_NRECV));
        Sleep(50);
    }
    EXPECT_GE(most, 32u) << "the flood did not list its share";
    expect_client_works(srv, "while the flood lists receivers");
    expect_client_works(srv, "again");
    {
        srvtest::area_view a;
        ASSERT_TRUE(a.ok());
        EXPECT_LE(a.w(a.w(srvtest::HDR_REQUEST) + srvtest::CH_NRECV), 33u)
            << "one process listed more than half of the receivers' room (msgwait 64)";
    }
    f.kill();
    expect_client_works(srv, "after the flood was killed");
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

/* A queue's own layout words rewritten (its waiter array moved, its
 * message array's count raised) and another queue's message list pointed
 * past its array, then a client killed so that the server's housekeeping
 * walks every queue: the server keeps serving; the first queue's words are
 * put back from the settings (its message is still there for msgrcv); the
 * second's link is never followed past its array, and msgrcv on it fails
 * cleanly. */
TEST(Attack, QueueHeaderWordsRewrittenAreRepairedNotFollowed)
{
    kivtest::server srv;
    ASSERT_TRUE(srv.start()) << srv.log();
    kivtest::child_result made = kivtest::run_child("mkq", {}, kBound);
    ASSERT_EQ(made.exit_code, 0u) << made.output;
    int a = 0, b = 0;
    ASSERT_EQ(std::sscanf(made.output.c_str() + made.output.find("QUEUES"), "QUEUES %d %d", &a, &b), 2) << made.output;
    uint32_t wait_off = 0, msg_count = 0;
    {
        queue_view qa(a), qb(b);
        ASSERT_TRUE(qa.q && qb.q);
        wait_off = qa.q->wait_off;
        msg_count = qa.word(qa.q->msg_off);
        qa.word(qa.q->msg_off) = 0x7fffffff;
        qa.q->wait_off = 0x7ffffff0;
        qb.q->msg_first = 0xfffff;
        qb.q->msg_last = 0xfffff;
    }
    kill_a_client(srv);
    expect_client_works(srv, "after the housekeeping met the queues");
    EXPECT_TRUE(srv.running()) << "the server died:\n" << srv.log();
    kivtest::child_result ra = kivtest::run_child("rcvq", {std::to_string(a)}, kBound);
    EXPECT_EQ(ra.exit_code, 0u) << "the queue with rewritten layout words lost its message:\n" << ra.output;
    {
        queue_view qa(a);
        ASSERT_TRUE(qa.q);
        EXPECT_EQ(qa.q->wait_off, wait_off);
        EXPECT_EQ(qa.word(qa.q->msg_off), msg_count);
    }
    kivtest::child_result rb = kivtest::run_child("rcvq", {std::to_string(b)}, kBound);
    EXPECT_FALSE(rb.timed_out) << rb.output;
    EXPECT_TRUE(rb.exit_code == KIV_EIDRM || rb.exit_code == KIV_EINVAL || rb.exit_code == KIV_ENOMSG) << rb.output;
    expect_client_works(srv, "at the end");
    EXPECT_EQ(srv.stop(kBound), 0u) << srv.log();
}

} // namespace
