/*
 * Faults: clients killed at random moments leave nothing lost, doubled,
 * corrupted or stuck.
 *
 * The driver (this test) starts a real emulation server, makes two message
 * queues, a one-semaphore set guarding a counter in a shared-memory segment,
 * and starts worker processes (workers.cpp): senders and receivers on each
 * queue with random sizes and types, incrementers of the guarded counter,
 * and a signaller that sends SIGUSR1 to random workers. Then, again and
 * again, it kills a random worker with TerminateProcess at a random moment,
 * starts a replacement, and checks:
 *   - every other worker makes progress again (each wait bounded);
 *   - kivemuctl check finds every structure consistent once the server has
 *     reaped the killed process;
 *   - the semaphore still has its one unit, or the killed worker provably
 *     took it along (the driver then gives it back with SETVAL and counts
 *     it), and the counter equals the increments marked done.
 * With the server in full System V mode (KIV_SYSV=full, the suite's
 * faults_full) every incrementer takes its unit with SEM_UNDO and the
 * driver gives nothing back itself: the server's undo of the killed
 * process must return a held unit, exactly once. Only a take killed between
 * the Windows wait and its undo record (phase "taking"), or a release
 * killed between its undo record and the Windows release ("releasing"), may
 * leave the unit unrecorded; the driver gives that one back once the server
 * has dropped the process, and counts it apart.
 * At the end the workers stop, the queues are drained, and every message
 * marked sent must have been received exactly once with an intact checksum.
 * A message whose sender was killed between its two marks may arrive once
 * or not at all. A receiver killed after msgrcv returned names the message
 * in its hands; one killed inside msgrcv may have taken one message of its
 * queue along, which is all the loss such a kill allows. Both are counted
 * apart from real losses.
 *
 * With KIV_PEER naming this program as built for the other width, every
 * other worker runs from it, so that workers of both widths share the
 * queues, the set and the segment, and are killed, under one server.
 *
 * KIV_FAULTS_SEED replays a run's choices (victims, delays, sizes, types;
 * the seed is printed first), not its exact interleaving; KIV_FAULTS_KILLS
 * sets the number of kills (50 by default, e.g. 500 for a long run).
 */
#include <windows.h>
#include <tlhelp32.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "ledger.h"
#include "probe.h"
#include "server_fixture.h"

namespace {

using namespace faults;

constexpr int kQueues = 2;
constexpr int kSendersPerQueue = 2;
constexpr int kReceiversPerQueue = 2;
constexpr int kIncrementers = 3;
constexpr int kSignallers = 1;
constexpr int kWorkers = kQueues * (kSendersPerQueue + kReceiversPerQueue) + kIncrementers + kSignallers;
constexpr DWORD kProgressBound = 30000; /* for every worker to move on after a kill */
constexpr DWORD kReapBound = 20000;     /* for the server to clear a killed process's leftovers */
constexpr DWORD kQuietBound = 5000;     /* for the incrementers to leave semop when paused */
constexpr DWORD kEndBound = 60000;      /* for a worker to end when told */
constexpr DWORD kUndoBound = 3000;      /* full mode: for a set busy at the server's undo pass, once it dropped the process */
constexpr uint32_t kSpareSlots = 256;   /* replacements of senders that used up their numbers */

/* The threads of a process, suspended for as long as this lives, so that
 * what the process last wrote is what it will have written when killed. */
class frozen {
public:
    explicit frozen(DWORD pid)
    {
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snap == INVALID_HANDLE_VALUE)
            return;
        THREADENTRY32 te = {};
        te.dwSize = sizeof te;
        for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
            if (te.th32OwnerProcessID != pid)
                continue;
            HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, te.th32ThreadID);
            if (!t)
                continue;
            if (SuspendThread(t) == (DWORD)-1) {
                CloseHandle(t);
                continue;
            }
            /* Returns once the thread has really stopped. */
            CONTEXT ctx = {};
            ctx.ContextFlags = CONTEXT_CONTROL;
            GetThreadContext(t, &ctx);
            threads_.push_back(t);
        }
        CloseHandle(snap);
    }
    ~frozen()
    {
        for (HANDLE t : threads_) {
            ResumeThread(t);
            CloseHandle(t);
        }
    }
    bool any() const { return !threads_.empty(); }

private:
    std::vector<HANDLE> threads_;
};

uint32_t env_number(const char *name, uint32_t fallback)
{
    char buf[32];
    DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
    if (n == 0 || n >= sizeof buf)
        return fallback;
    return (uint32_t)std::strtoul(buf, nullptr, 0);
}

const char *role_name(LONG r)
{
    switch (r) {
    case R_SENDER: return "sender";
    case R_RECEIVER: return "receiver";
    case R_INCREMENTER: return "incrementer";
    case R_SIGNALLER: return "signaller";
    default: return "none";
    }
}

/* What the end-of-run accounting found. */
struct tally {
    uint64_t checked = 0, lost = 0, in_hands = 0, held_lost = 0, duplicates = 0, strays = 0, dropped_in_flight = 0;
};

class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        seed = env_number("KIV_FAULTS_SEED", GetTickCount() ^ (GetCurrentProcessId() << 16));
        kills = env_number("KIV_FAULTS_KILLS", 50);
        if (const char *p = std::getenv("KIV_PEER"))
            peer = p;
        std::printf("faults: seed %u, %u kills (replay with KIV_FAULTS_SEED=%u)\n", seed, kills, seed);
        std::fflush(stdout);
        rng.seed(seed);
        /* Small queues, so that senders wait for room and receivers for
         * messages; waiter entries for every worker plus killed ones not yet
         * reaped. */
        ASSERT_TRUE(srv.start({"--set", "msgssz=16", "--set", "msgseg=64", "--set", "msgmax=256", "--set",
                               "msgtql=12", "--set", "msgemuwt=48", "--set", "msgemuext=96"}))
            << "the server did not start:\n"
            << srv.log();
        ASSERT_EQ(kiv_emu_libinit(), 0);
        attached = true;
        full = kiv_frame_full();
        std::printf("faults: server in %s mode\n", full ? "full System V" : "the default");
        int err = 0;
        for (int i = 0; i < kQueues; i++) {
            queue[i] = kiv_emu_msgget(&err, KIV_IPC_PRIVATE, KIV_IPC_CREAT);
            ASSERT_GT(queue[i], 0) << "msgget err " << err;
        }
        set = kiv_emu_semget(&err, KIV_IPC_PRIVATE, 1, KIV_IPC_CREAT);
        ASSERT_GT(set, 0) << "semget err " << err;
        ASSERT_EQ(kiv_emu_semctl(&err, set, 0, KIV_SETVAL, 1), 0) << "err " << err;
        segment = kiv_emu_shmget(&err, KIV_IPC_PRIVATE, 4096, KIV_IPC_CREAT);
        ASSERT_GT(segment, 0) << "shmget err " << err;
        void *at = kiv_emu_shmat(&err, segment, nullptr, 0);
        ASSERT_NE(at, KIV_SHM_FAILED) << "err " << err;
        counter = static_cast<volatile LONG *>(at);
        *counter = 0;
        book_name = "kivfaults-ledger-" + std::to_string(GetCurrentProcessId());
        capacity = kWorkers + kills + kSpareSlots;
        ASSERT_TRUE(book.create(book_name, capacity)) << "ledger err " << GetLastError();
        procs.resize(capacity);
    }
    void TearDown() override
    {
        /* Whatever still runs after a failure ends here, before the server. */
        for (kivtest::child &c : procs)
            c.kill();
        if (counter) {
            int err = 0;
            kiv_emu_shmdt(&err, (const void *)counter);
        }
        if (attached)
            kiv_emu_libterm();
    }

    slot *at(uint32_t i) { return book.at(i); }
    bool running(uint32_t i) { return procs[i].started() && WaitForSingleObject(procs[i].process(), 0) == WAIT_TIMEOUT; }

    /* Starts a worker of the role in the next slot; false when none is left. */
    bool start_worker(LONG role, int q)
    {
        if (next_slot >= capacity)
            return false;
        uint32_t i = next_slot++;
        slot *s = at(i);
        s->role = role;
        s->queue = q;
        std::vector<std::string> args = {book_name, std::to_string(i), std::to_string(seed)};
        const char *name = "fault_signaller";
        if (role == R_SENDER || role == R_RECEIVER) {
            name = role == R_SENDER ? "fault_sender" : "fault_receiver";
            args.push_back(std::to_string(queue[q]));
        } else if (role == R_INCREMENTER) {
            name = "fault_incrementer";
            args.push_back(std::to_string(set));
            args.push_back(std::to_string(segment));
        }
        procs[i] = !peer.empty() && i % 2 ? kivtest::start_child_of(peer, name, args) : kivtest::start_child(name, args);
        s->pid = (LONG)procs[i].pid();
        return procs[i].started();
    }

    std::string describe(uint32_t i)
    {
        slot *s = at(i);
        std::ostringstream o;
        o << "slot " << i << " (" << role_name(s->role) << ", " << s->bits << "-bit process " << s->pid << ", phase "
          << s->phase
          << ", receiving " << s->receiving << ", progress " << s->progress << ", first error "
          << call_name(s->err_call) << " rc " << s->err_rc << " errno " << s->err_errno << ")";
        return o.str();
    }

    /* A worker that ended by itself: a sender out of numbers is replaced,
     * anything else is a failure. */
    void reap_ended()
    {
        for (uint32_t i = 0; i < next_slot; i++) {
            if (!procs[i].started() || running(i))
                continue;
            slot *s = at(i);
            kivtest::child_result r = procs[i].wait(1000);
            if (r.exit_code == 0 && s->exhausted) {
                start_worker(s->role, s->queue);
                continue;
            }
            ADD_FAILURE() << "worker " << describe(i) << " ended by itself with exit code " << r.exit_code
                          << ":\n"
                          << r.output;
        }
    }

    /* Every worker that ran before the kill moves on within the bound. */
    bool everyone_moves(uint32_t kill_no)
    {
        std::vector<LONG> before(next_slot);
        std::vector<bool> watched(next_slot);
        for (uint32_t i = 0; i < next_slot; i++) {
            before[i] = at(i)->progress;
            watched[i] = running(i) && at(i)->alive && !at(i)->exhausted;
        }
        const uint32_t n = (uint32_t)before.size();
        for (DWORD t = 0;; t += 20) {
            /* Senders that used up their numbers end meanwhile; without
             * replacements the receivers would starve. */
            reap_ended();
            std::vector<uint32_t> stuck;
            for (uint32_t i = 0; i < n; i++)
                if (watched[i] && running(i) && at(i)->progress == before[i] && !at(i)->exhausted)
                    stuck.push_back(i);
            if (stuck.empty())
                return true;
            if (t >= kProgressBound) {
                std::string what;
                for (uint32_t i : stuck)
                    what += "\n  " + describe(i);
                ADD_FAILURE() << "after kill " << kill_no << " these workers made no progress within "
                              << kProgressBound << " ms:" << what << "\nsemaphore: value " << semval()
                              << ", Windows count " << unit_count() << "\n"
                              << scene();
                return false;
            }
            Sleep(20);
        }
    }

    /* kivemuctl run to its end: exit code, and its output in *out. */
    DWORD ctl(const std::vector<std::string> &args, std::string *out)
    {
        kivtest::program p;
        if (!p.start(kivtest::self_dir() + "kivemuctl.exe", args)) {
            *out = "cannot start kivemuctl";
            return 0xffffffff;
        }
        DWORD code = 0xffffffff;
        if (!p.wait(60000, &code)) {
            *out = "kivemuctl did not end within 60 s and was killed";
            return 0xffffffff;
        }
        *out = p.output();
        return code;
    }

    /* What a failure report shows besides its own words. */
    std::string scene()
    {
        std::string ipcs, check;
        ctl({"ipcs", "-a"}, &ipcs);
        ctl({"check"}, &check);
        std::string kills_done;
        for (const std::string &k : kill_log)
            kills_done += "  " + k + "\n";
        std::string queues;
        for (int q = 0; q < kQueues; q++) {
            queue_view v = look(queue[q]);
            queues += "queue " + std::to_string(queue[q]) + ": receivers " + pids(v.receivers) + "; claims " +
                      pids(v.claims) + "\n";
        }
        return "kills so far:\n" + kills_done + queues + "kivemuctl ipcs -a:\n" + ipcs + "kivemuctl check:\n" +
               check + "server log:\n" + srv.log();
    }

    /* kivemuctl check, repeated (bounded) while the server may still be
     * reaping what a killed process left. */
    bool consistent(uint32_t kill_no)
    {
        std::string out;
        for (DWORD t = 0;; t += 250) {
            DWORD code = ctl({"check"}, &out);
            checks++;
            if (code == 0 && out.find("check: consistent") != std::string::npos)
                return true;
            if (t >= kReapBound)
                break;
            recheck++;
            Sleep(250);
        }
        ADD_FAILURE() << "after kill " << kill_no << " kivemuctl check stayed inconsistent for " << kReapBound
                      << " ms:\n"
                      << out << "\n"
                      << scene();
        return false;
    }

    int semval()
    {
        int err = 0;
        return kiv_emu_semctl(&err, set, 0, KIV_GETVAL);
    }
    int ncnt()
    {
        int err = 0;
        return kiv_emu_semctl(&err, set, 0, KIV_GETNCNT);
    }
    long long unit_count() { return windows_count(kivtest::objname(2, 2, (uint32_t)set, 0, 0, 0)); }

    LONG done_total()
    {
        LONG d = 0;
        for (uint32_t i = 0; i < next_slot; i++)
            d += at(i)->done;
        return d;
    }

    /* After an incrementer was killed: keep the others out of semop, then
     * decide whether the killed one took the unit along; give it back if so.
     * With every incrementer outside the guarded section the counter must
     * equal the increments marked done, plus the one a killed holder may
     * have written without marking. */
    bool recover_unit(uint32_t dead, LONG dead_phase, uint32_t kill_no)
    {
        InterlockedExchange(&book.hdr()->pause_inc, 1);
        bool idle = false, inside = false;
        for (DWORD t = 0; t < kQuietBound && !idle; t += 5) {
            idle = true;
            inside = false;
            for (uint32_t i = 0; i < next_slot; i++) {
                if (i == dead || at(i)->role != R_INCREMENTER || !running(i))
                    continue;
                LONG p = at(i)->phase;
                idle = idle && p == P_IDLE;
                inside = inside || p >= P_HOLDING;
            }
            if (!idle)
                Sleep(5);
        }
        bool ok = true;
        if (inside) {
            ADD_FAILURE() << "after kill " << kill_no << " an incrementer stayed inside the guarded section for "
                          << kQuietBound << " ms";
            ok = false;
        }
        /* The dead holder's mark goes before its unit comes back: a waiter
         * that gets the unit at once must not find the mark and count an
         * overlap that never was. */
        InterlockedCompareExchange(&book.hdr()->holder, 0, (LONG)dead + 1);
        /* Those still in phase 1 wait in semop: no unit is free for them. */
        long long c = unit_count();
        int v = semval();
        bool must_hold = dead_phase == P_HOLDING || dead_phase == P_MARKED;
        bool may_hold = must_hold || dead_phase == P_TAKING || dead_phase == P_RELEASING;
        if (full) {
            bool back = undone_by_server(dead, dead_phase, must_hold, kill_no);
            return counter_matches(dead_phase, must_hold, kill_no, inside) && back && ok;
        }
        if (c < 0 || c > 1 || (c == 1 && must_hold) || (c == 0 && !may_hold)) {
            ADD_FAILURE() << "after kill " << kill_no << " of an incrementer in phase " << dead_phase
                          << " the semaphore's Windows count is " << c << " (value " << v << ", waiters "
                          << ncnt() << "), " << (idle ? "all others idle" : "others waiting in semop");
            ok = false;
        }
        if (c == 0 && may_hold) {
            /* The unit left with the killed process (as holder, or inside
             * semop between the kernel wait and the value's update); the
             * value may still count it. SETVAL moves the Windows count by
             * the difference, so one above the value gives back one unit. */
            int err = 0;
            EXPECT_EQ(kiv_emu_semctl(&err, set, 0, KIV_SETVAL, v + 1), 0)
                << "SETVAL err " << err << " after kill " << kill_no << " of an incrementer in phase "
                << dead_phase << "; value " << v << ", waiters " << ncnt();
            if (must_hold || dead_phase == P_RELEASING)
                units_holder++;
            else
                units_semop++;
            if (v != 0)
                stale_values++;
            /* With incrementers waiting in semop, one of them takes it at once. */
            if (idle) {
                EXPECT_EQ(unit_count(), 1) << "SETVAL " << v + 1 << " did not give the unit back";
            }
        }
        ok = counter_matches(dead_phase, must_hold, kill_no, inside) && ok;
        return ok;
    }

    /* With every incrementer outside the guarded section the counter must
     * equal the increments marked done, plus the one a killed holder may
     * have written without marking. Ends the pause. */
    bool counter_matches(LONG dead_phase, bool must_hold, uint32_t kill_no, bool inside)
    {
        bool ok = true;
        if (!inside) {
            LONG diff = *counter - done_total() - extra_increments;
            if (diff == 1 && must_hold)
                extra_increments++;
            else if (diff != 0) {
                ADD_FAILURE() << "after kill " << kill_no << " of an incrementer in phase " << dead_phase
                              << " the counter is " << *counter << ", the increments marked done "
                              << done_total() << " plus " << extra_increments << " written by killed holders";
                ok = false;
            }
        }
        InterlockedExchange(&book.hdr()->pause_inc, 0);
        return ok;
    }

    /* Whether every live incrementer but dead is out of semop. */
    bool others_idle(uint32_t dead)
    {
        for (uint32_t i = 0; i < next_slot; i++)
            if (i != dead && at(i)->role == R_INCREMENTER && running(i) && at(i)->phase != P_IDLE)
                return false;
        return true;
    }

    /* Full mode, incrementers paused: the one unit is back (every other
     * incrementer idle and the Windows count 1) once the server has applied
     * the killed process's undo, never two. A unit the killed take had
     * from the Windows wait without its undo record yet, or a killed
     * release had recorded but not yet given, is given back here
     * with SETVAL, only after the server dropped the process (and a pass
     * more for a set that was busy), so that it cannot be given twice. */
    bool undone_by_server(uint32_t dead, LONG dead_phase, bool must_hold, uint32_t kill_no)
    {
        const std::string ended = "client " + std::to_string(at(dead)->pid) + " ended";
        DWORD dropped_at = 0;
        bool dropped = false;
        for (DWORD t = 0; t < kReapBound; t += 10) {
            long long c = unit_count();
            if (c > 1 || c < 0) {
                ADD_FAILURE() << "after kill " << kill_no << " of an incrementer in phase " << dead_phase
                              << " the semaphore's Windows count is " << c << " (value " << semval()
                              << "): a unit was given back twice\n"
                              << scene();
                return false;
            }
            if (c == 1 && others_idle(dead)) {
                if (must_hold)
                    units_undone++;
                return true;
            }
            if (!dropped && srv.log().find(ended) != std::string::npos) {
                dropped = true;
                dropped_at = t;
            }
            if (dropped && t - dropped_at >= kUndoBound && c == 0 && others_idle(dead))
                break;
            Sleep(10);
        }
        int v = semval();
        if ((dead_phase != P_TAKING && dead_phase != P_RELEASING) || !dropped) {
            ADD_FAILURE() << "after kill " << kill_no << " of an incrementer in phase " << dead_phase
                          << (must_hold ? " (holding)" : "") << " the unit did not come back within " << kReapBound
                          << " ms: Windows count " << unit_count() << ", value " << v << ", waiters " << ncnt()
                          << (dropped ? "" : "; the server never dropped the process") << "\n"
                          << scene();
            return false;
        }
        int err = 0;
        EXPECT_EQ(kiv_emu_semctl(&err, set, 0, KIV_SETVAL, v + 1), 0)
            << "SETVAL err " << err << " after kill " << kill_no << "; value " << v;
        units_semop++;
        if (v != 0)
            stale_values++;
        EXPECT_EQ(unit_count(), 1) << "SETVAL " << v + 1 << " did not give the unit back";
        return true;
    }

    /* Non-blocking receives until the queue is empty; receipts as a
     * receiver marks them. */
    void drain(int q)
    {
        std::vector<uint8_t> buf(4 + kHeadLen + kMaxPayload + 4);
        for (;;) {
            int err = 0;
            int rc = kiv_emu_msgrcv(&err, queue[q], buf.data(), (int)buf.size() - 4, 0, KIV_IPC_NOWAIT);
            if (rc < 0) {
                EXPECT_EQ(err, KIV_ENOMSG) << "draining queue " << queue[q] << ": rc " << rc;
                return;
            }
            int32_t mtype;
            std::memcpy(&mtype, buf.data(), 4);
            text_info t = read_text(buf.data() + 4, rc, mtype);
            drained++;
            if (t.stop)
                stray_stops++;
            else if (!t.intact)
                InterlockedIncrement(&book.hdr()->checksum_errors);
            else if (t.slot >= capacity || t.seq == 0 || t.seq >= kSeqMax || *book.mark(t.slot, t.seq) == S_NONE)
                InterlockedIncrement(&book.hdr()->stray_receipts);
            else
                InterlockedIncrement(book.count(t.slot, t.seq));
        }
    }

    /* Sends a receiver's order to end, waiting (bounded) for room. */
    bool send_stop(int q)
    {
        uint8_t b[4 + kStopLen] = {1, 0, 0, 0, 'S', 'T', 'O', 'P'};
        for (DWORD t = 0; t < kEndBound; t += 5) {
            int err = 0;
            if (kiv_emu_msgsnd(&err, queue[q], b, (int)kStopLen, KIV_IPC_NOWAIT) == 0)
                return true;
            if (err != KIV_EAGAIN && err != KIV_EINTR) {
                ADD_FAILURE() << "stop order to queue " << queue[q] << ": errno " << err;
                return false;
            }
            Sleep(5);
        }
        ADD_FAILURE() << "no room for a stop order on queue " << queue[q] << " within " << kEndBound << " ms";
        return false;
    }

    /* Ends one worker that was told to stop; false (and reported) when it
     * hangs or fails. */
    void end_worker(uint32_t i)
    {
        if (!procs[i].started())
            return;
        if (WaitForSingleObject(procs[i].process(), kEndBound) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "worker " << describe(i) << " did not end within " << kEndBound
                          << " ms when told; as it hangs:\n"
                          << scene();
        }
        kivtest::child_result r = procs[i].wait(1000);
        EXPECT_FALSE(r.timed_out) << "worker " << describe(i) << " did not end when told";
        EXPECT_EQ(r.exit_code, 0u) << "worker " << describe(i) << ":\n" << r.output;
    }

    tally account()
    {
        tally t;
        std::vector<uint64_t> missing(kQueues);
        for (uint32_t s = 0; s < next_slot; s++) {
            if (at(s)->role != R_SENDER)
                continue;
            for (uint32_t seq = 1; seq < kSeqMax; seq++) {
                uint8_t m = *book.mark(s, seq);
                LONG c = *book.count(s, seq);
                if (c > 1)
                    t.duplicates += (uint64_t)(c - 1);
                if (m == S_SENT) {
                    t.checked++;
                    if (c == 0 && held_by_killed.count(held_mark(s, seq)))
                        t.held_lost++;
                    else if (c == 0)
                        missing[at(s)->queue]++;
                } else if (m == S_SENDING) {
                    if (c >= 1)
                        t.checked++;
                    else
                        t.dropped_in_flight++;
                } else if (c > 0) {
                    t.strays += (uint64_t)c;
                }
            }
        }
        for (int q = 0; q < kQueues; q++) {
            uint64_t allowed = std::min<uint64_t>(missing[q], killed_inside_msgrcv[q]);
            t.in_hands += allowed;
            t.lost += missing[q] - allowed;
        }
        return t;
    }

    kivtest::server srv;
    ledger book;
    std::string book_name;
    std::vector<kivtest::child> procs;
    std::mt19937 rng;
    uint32_t seed = 0, kills = 0, capacity = 0, next_slot = 0;
    bool attached = false;
    bool full = false; /* the server runs in full System V mode */
    int queue[kQueues] = {}, set = 0, segment = 0;
    volatile LONG *counter = nullptr;
    /* figures */
    uint32_t survived = 0, checks = 0, recheck = 0, units_holder = 0, units_semop = 0, stale_values = 0;
    uint32_t units_undone = 0; /* full mode: units of holders killed in the section, back by the server's undo */
    uint32_t killed_role[5] = {};
    uint32_t killed_bits[2] = {}; /* [0] 32-bit, [1] 64-bit workers */
    std::string peer;             /* the other width's build of this program, or empty */
    std::vector<std::string> kill_log;
    /* messages a receiver was killed holding, by held_mark(); receivers
     * killed inside msgrcv, each of which may have taken one unknown message
     * of its queue along */
    std::set<LONG> held_by_killed;
    uint64_t killed_inside_msgrcv[kQueues] = {};
    LONG extra_increments = 0;
    uint64_t drained = 0, stray_stops = 0;
};

/* The selection the workers rely on, in one process: a receive for one
 * type, or for types up to a bound, takes the first such message in queue
 * order and leaves the others in their order. */
TEST_F(Faults, AReceiveTakesOnlyTheTypesItAsksFor)
{
    const int32_t sent[] = {3, 1, 4, 2, 4, 1};
    for (size_t i = 0; i < sizeof sent / sizeof sent[0]; i++) {
        uint8_t b[4 + 1] = {};
        std::memcpy(b, &sent[i], 4);
        b[4] = (uint8_t)('a' + i);
        int err = 0;
        ASSERT_EQ(kiv_emu_msgsnd(&err, queue[0], b, 1, KIV_IPC_NOWAIT), 0) << "message " << i << " err " << err;
    }
    struct step {
        int msgtyp;
        int32_t type;
        char text;
    } steps[] = {{2, 2, 'd'}, {4, 4, 'c'}, {-2, 1, 'b'}, {-3, 3, 'a'}, {0, 4, 'e'}, {-4, 1, 'f'}};
    for (const step &st : steps) {
        uint8_t b[4 + 8] = {};
        int err = 0;
        int rc = kiv_emu_msgrcv(&err, queue[0], b, 8, st.msgtyp, KIV_IPC_NOWAIT);
        int32_t type;
        std::memcpy(&type, b, 4);
        EXPECT_EQ(rc, 1) << "msgtyp " << st.msgtyp << " err " << err;
        EXPECT_EQ(type, st.type) << "msgtyp " << st.msgtyp;
        EXPECT_EQ((char)b[4], st.text) << "msgtyp " << st.msgtyp;
    }
    int err = 0;
    uint8_t b[4 + 8];
    EXPECT_EQ(kiv_emu_msgrcv(&err, queue[0], b, 8, 0, KIV_IPC_NOWAIT), -1);
    EXPECT_EQ(err, KIV_ENOMSG);
}

TEST_F(Faults, KilledClientsLoseNothingAndStopNobody)
{
    for (int q = 0; q < kQueues; q++) {
        for (int k = 0; k < kSendersPerQueue; k++)
            ASSERT_TRUE(start_worker(R_SENDER, q));
        for (int k = 0; k < kReceiversPerQueue; k++)
            ASSERT_TRUE(start_worker(R_RECEIVER, q));
    }
    for (int k = 0; k < kIncrementers; k++)
        ASSERT_TRUE(start_worker(R_INCREMENTER, 0));
    for (int k = 0; k < kSignallers; k++)
        ASSERT_TRUE(start_worker(R_SIGNALLER, 0));
    ASSERT_TRUE(everyone_moves(0)) << "the workload never got going";

    for (uint32_t k = 1; k <= kills; k++) {
        reap_ended();
        if (::testing::Test::HasFailure())
            break;
        Sleep(rng() % 250);
        std::vector<uint32_t> live;
        for (uint32_t i = 0; i < next_slot; i++)
            if (running(i))
                live.push_back(i);
        ASSERT_FALSE(live.empty());
        uint32_t v = live[rng() % live.size()];
        slot *s = at(v);
        {
            frozen f((DWORD)procs[v].pid());
            procs[v].kill();
        }
        /* Read after the end: nothing changes these any more. */
        InterlockedExchange(&s->killed, 1);
        InterlockedExchange(&s->alive, 0);
        LONG role = s->role, ph = s->phase;
        killed_role[role]++;
        killed_bits[s->bits == 64]++;
        if (role == R_RECEIVER && s->receiving) {
            if (s->held)
                held_by_killed.insert(s->held);
            else
                killed_inside_msgrcv[s->queue]++;
        }
        kill_log.push_back("kill " + std::to_string(k) + ": " + describe(v) +
                           (role == R_INCREMENTER ? "; unit count " + std::to_string(unit_count()) + ", value " +
                                                        std::to_string(semval())
                                                  : std::string()));
        bool ok = true;
        if (role == R_INCREMENTER)
            ok = recover_unit(v, ph, k);
        ok = ok && start_worker(role, s->queue);
        ok = ok && everyone_moves(k);
        ok = ok && consistent(k);
        if (!ok)
            break;
        survived++;
    }

    /* The end: producers first, then each receiver's order to end, then
     * whatever is left in the queues. */
    InterlockedExchange(&book.hdr()->stop, 1);
    InterlockedExchange(&book.hdr()->pause_inc, 0);
    for (uint32_t i = 0; i < next_slot; i++)
        if (running(i) && at(i)->role != R_RECEIVER)
            end_worker(i);
    /* One order per receiver running now, counted before the first is sent:
     * any receiver of a queue may take any of its orders and end, so a
     * receiver looked at only after an earlier order went to it would be
     * found ended, its queue would get one order fewer than it had
     * receivers, and the last of them would wait for ever. */
    std::vector<int> stop_queues;
    for (uint32_t i = 0; i < next_slot; i++)
        if (running(i) && at(i)->role == R_RECEIVER)
            stop_queues.push_back(at(i)->queue);
    for (int q : stop_queues)
        send_stop(q);
    for (uint32_t i = 0; i < next_slot; i++)
        if (at(i)->role == R_RECEIVER)
            end_worker(i);
    for (int q = 0; q < kQueues; q++)
        drain(q);
    consistent(kills + 1);

    tally t = account();
    header *h = book.hdr();
    LONG done = done_total();
    uint64_t aimed = 0, handled = 0;
    for (uint32_t i = 0; i < next_slot; i++) {
        aimed += (uint64_t)at(i)->sig_aimed;
        handled += (uint64_t)at(i)->sig_handled;
    }
    /* Summed over all workers: a process id taken over by a replacement
     * would make one slot's figures meaningless, never the sum. */
    EXPECT_LE(handled, aimed) << "more signal handlers ran than signals were sent";
    EXPECT_EQ(survived, kills);
    EXPECT_EQ(t.lost, 0u) << "messages marked sent that nobody received";
    EXPECT_EQ(t.duplicates, 0u);
    EXPECT_EQ(t.strays, 0u) << "receipts of messages never sent";
    EXPECT_EQ(h->stray_receipts, 0);
    EXPECT_EQ(h->checksum_errors, 0);
    if (h->selection_errors) {
        /* Whether the receiver took over the process id of a killed one,
         * whose claims it could then be handed. */
        std::string same;
        uint32_t sel = (uint32_t)h->sel_slot - 1;
        for (uint32_t i = 0; i < next_slot && sel < next_slot; i++)
            if (i != sel && at(i)->pid == at(sel)->pid)
                same += "\n  earlier with the same process id: " + describe(i) + (at(i)->killed ? ", killed" : "");
        ADD_FAILURE() << h->selection_errors << " messages of a type the receive did not ask for; the first: msgtyp "
                      << h->sel_msgtyp << " took type " << h->sel_mtype << " in " << describe(sel)
                      << ", after a receive with msgtyp " << h->sel_prev_msgtyp << " errno " << h->sel_prev_errno
                      << same;
    }
    EXPECT_EQ(h->overlaps, 0) << "two incrementers inside the section the semaphore guards";
    EXPECT_EQ(*counter, done + extra_increments)
        << "the counter against the increments marked done (plus those of killed holders)";
    EXPECT_EQ(stray_stops, 0u) << "stop orders no receiver took";
    EXPECT_GT(t.checked, 0u);
    EXPECT_GT(done, 0);
    if (aimed >= 20) {
        EXPECT_GT(handled, 0u) << aimed << " signals sent, none handled";
    }

    std::printf("faults: killed %u senders, %u receivers (%llu while receiving), %u incrementers, %u signallers\n",
                killed_role[R_SENDER], killed_role[R_RECEIVER],
                (unsigned long long)(held_by_killed.size() + killed_inside_msgrcv[0] + killed_inside_msgrcv[1]),
                killed_role[R_INCREMENTER], killed_role[R_SIGNALLER]);
    if (!peer.empty()) {
        uint32_t ran[2] = {};
        for (uint32_t i = 0; i < next_slot; i++)
            if (at(i)->bits == 32 || at(i)->bits == 64)
                ran[at(i)->bits == 64]++;
        EXPECT_GT(ran[0], 0u) << "no 32-bit worker ran";
        EXPECT_GT(ran[1], 0u) << "no 64-bit worker ran";
        std::printf("faults: workers 32-bit %u, 64-bit %u; killed 32-bit %u, 64-bit %u\n", ran[0], ran[1],
                    killed_bits[0], killed_bits[1]);
    }
    std::printf("faults: semaphore units given back after a kill: %u from holders, %u from inside semop "
                "(%u with a stale value); %u of killed holders by the server's undo\n",
                units_holder, units_semop, stale_values, units_undone);
    std::printf("faults: counter %ld = %ld increments marked done + %ld by killed holders\n", (long)*counter,
                (long)done, (long)extra_increments);
    std::printf("faults: signals %llu sent, %llu handled; kivemuctl check run %u times (%u while reaping)\n",
                (unsigned long long)aimed, (unsigned long long)handled, checks, recheck);
    std::printf("faults: messages drained at the end %llu; in flight of killed senders never sent %llu; "
                "taken along by killed receivers %llu named in their hands, %llu from inside msgrcv\n",
                (unsigned long long)drained, (unsigned long long)t.dropped_in_flight,
                (unsigned long long)t.held_lost, (unsigned long long)t.in_hands);
    std::printf("faults: seed %u\n", seed);
    std::printf("faults: kills survived %u of %u\n", survived, kills);
    std::printf("faults: messages checked %llu\n", (unsigned long long)t.checked);
    std::printf("faults: messages lost %llu\n", (unsigned long long)t.lost);
    std::printf("faults: duplicates %llu\n", (unsigned long long)t.duplicates);
    std::printf("faults: checksum errors %ld\n", (long)h->checksum_errors);
    std::fflush(stdout);
}

} // namespace
