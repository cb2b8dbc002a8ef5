/*
 * kivbench: measures the floors and the library's operations in one run and
 * prints medians over repeated runs with their ratios to the floors.
 *
 *   kivbench [--rounds N] [--repeats R] [--only NAME] [--skip NAME] [--server ARGS]
 *            [--modes unpinned,pinned]
 *
 * The repeats of every row are interleaved: repeat 1 of every row in both
 * modes, then repeat 2, and so on, so that a change of the machine's load
 * during the run falls on every row alike. Unpinned, the processes run on
 * any CPU; pinned, the measuring process and the children it starts share
 * one CPU, where a round trip's time is the sum of its requests. A ratio
 * is the ratio of the medians of the row and of the floor in the same mode.
 *
 * With KIVBENCH_COUNT set in the environment (the counting pass of
 * bench/run.sh, under WINEDEBUG=+server) every row runs once, unpinned, and
 * the processes mark the server trace (bench.h); count.py turns the trace
 * into kivbench-counts.txt beside this program, which a later timed run
 * prints beside its times.
 *
 * --server adds ARGS to the command line of the emulation server kivbench
 * starts (a server that already runs is used as it is); the 16 concurrent
 * pairs need 32 queues, every queue the default "msgmni" allows, and the
 * idle row 128 each of queues, sets and segments, so bench/run.sh raises
 * the limits. --only and --skip select the rows other than the single
 * floors, which every ratio needs.
 *
 * Every two-process case starts this program again in a child role
 * ("kivbench --child ROLE TAG ROUNDS"); the parent side measures. Times are
 * only printed, never judged: the figures that travel from Wine to Windows
 * are the ratios to the floors measured in the same run.
 */
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench.h"
#include "floors.h"
#include "ops.h"

namespace kivbench {

std::vector<bench_case> &cases()
{
    static std::vector<bench_case> v;
    return v;
}

std::vector<child_role> &roles()
{
    static std::vector<child_role> v;
    return v;
}

registrar::registrar(bench_case c) { cases().push_back(std::move(c)); }
registrar::registrar(child_role r) { roles().push_back(std::move(r)); }

HANDLE start_self(const std::string &role, const std::string &tag, int rounds)
{
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string cmd = std::string("\"") + self + "\" --child " + role + " " + tag + " " + std::to_string(rounds);
    /* The child inherits KIVBENCH_PIN and KIVBENCH_COUNT. */
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    /* Wine's process creation fails now and then on a loaded machine
     * (ERROR_INTERNAL_ERROR and the like) and works when asked again: a
     * child the bench could not start says nothing about what it measures. */
    DWORD err = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            CloseHandle(pi.hThread);
            return pi.hProcess;
        }
        err = GetLastError();
        Sleep(200);
    }
    set_note("child " + role + " did not start (error " + std::to_string(err) + ")");
    return nullptr;
}

bool finish_child(HANDLE p, DWORD *exit_code)
{
    DWORD code = 99;
    if (WaitForSingleObject(p, 60000) != WAIT_OBJECT_0)
        TerminateProcess(p, 98);
    GetExitCodeProcess(p, &code);
    CloseHandle(p);
    if (exit_code)
        *exit_code = code;
    return code == 0;
}

static std::string g_note;
void set_note(const std::string &n) { g_note = n; }
const std::string &note() { return g_note; }

std::string unique_tag()
{
    static int n;
    return std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n);
}

/* ---- pinning ---------------------------------------------------------------- */

static DWORD_PTR system_mask()
{
    DWORD_PTR mine = 0, sys = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &mine, &sys);
    return sys ? sys : 1;
}

void set_pinned(bool on)
{
    DWORD_PTR sys = system_mask(), one = sys;
    /* The highest CPU: the least likely to carry the machine's other work. */
    while (one & (one - 1))
        one &= one - 1;
    SetProcessAffinityMask(GetCurrentProcess(), on ? one : sys);
    char v[32];
    std::snprintf(v, sizeof v, "%lx", (unsigned long)one);
    SetEnvironmentVariableA("KIVBENCH_PIN", on ? v : nullptr);
}

void pin_from_environment()
{
    char v[32];
    if (GetEnvironmentVariableA("KIVBENCH_PIN", v, sizeof v) > 0)
        SetProcessAffinityMask(GetCurrentProcess(), DWORD_PTR(std::strtoul(v, nullptr, 16)));
}

/* ---- the floors ---------------------------------------------------------- */

static double run_floor(floor_kind k, int rounds)
{
    std::string tag = unique_tag();
    floor_objects o;
    if (!o.open(tag, true))
        return -1;
    HANDLE c = start_self(floor_role(k), tag, rounds);
    double s = -1;
    if (c && floor_ready(o)) {
        mark_begin();
        s = floor_initiator(o, k, rounds);
        mark_end(rounds);
    }
    if (c && !finish_child(c))
        s = -1;
    o.close();
    return s;
}

static int floor_child(floor_kind k, const std::string &tag, int rounds)
{
    floor_objects o;
    if (!o.open(tag, false))
        return 3;
    int rc = floor_responder(o, k, rounds);
    o.close();
    return rc;
}

static const bool floors_registered = [] {
    for (int i = 0; i < floor_kinds; i++) {
        floor_kind k = floor_kind(i);
        registrar c(bench_case{floor_row(k), "round trip", i, [k](int rounds) { return run_floor(k, rounds); }});
        registrar r(child_role{floor_role(k), [k](const std::string &t, int n) { return floor_child(k, t, n); }});
    }
    return true;
}();

/* ---- the floors with several pairs at once -------------------------------- */

std::string concurrent_name(const std::string &family, int n)
{
    return family + (n == 1 ? ", 1 pair (threaded)" : ", " + std::to_string(n) + " concurrent pairs");
}

/* A pair's loop may stall for 10 s per round before it fails; a thread that
 * has not ended by then is given up on, and its objects are left open. */
static const DWORD floor_thread_limit_ms = 120000;

struct floor_pair {
    floor_objects o;
    HANDLE child = nullptr, go = nullptr;
    floor_kind kind = floor_a;
    int rounds = 0;
    double s = -1;
};

static DWORD WINAPI floor_pair_thread(void *v)
{
    auto *p = static_cast<floor_pair *>(v);
    if (WaitForSingleObject(p->go, floor_thread_limit_ms) == WAIT_OBJECT_0)
        p->s = floor_initiator(p->o, p->kind, p->rounds);
    return 0;
}

/* n floor pairs at once, each a thread here and a child process, as the
 * library's concurrent pairs run; seconds per round trip of one pair. */
static double run_floor_pairs(floor_kind k, int n, int rounds)
{
    std::vector<floor_pair> pairs(n);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool ok = go != nullptr;
    for (int i = 0; i < n && ok; i++) {
        floor_pair &p = pairs[i];
        std::string tag = unique_tag();
        p.go = go;
        p.kind = k;
        p.rounds = rounds;
        ok = p.o.open(tag, true) && (p.child = start_self(floor_role(k), tag, rounds));
    }
    /* Every responder has started before the clock does. */
    for (int i = 0; i < n && ok; i++)
        if (!(ok = floor_ready(pairs[i].o)))
            set_note("pair " + std::to_string(i) + ": its responder was not ready within 30 s");
    std::vector<HANDLE> ts;
    for (int i = 0; i < n && ok; i++) {
        HANDLE t = CreateThread(nullptr, 0, floor_pair_thread, &pairs[i], 0, nullptr);
        ok = t != nullptr;
        if (t)
            ts.push_back(t);
    }
    stopwatch w;
    mark_begin();
    w.start();
    if (go)
        SetEvent(go); /* also lets the threads of a failed start end at once */
    bool ended = true;
    for (HANDLE t : ts) {
        ended = WaitForSingleObject(t, floor_thread_limit_ms) == WAIT_OBJECT_0 && ended;
        CloseHandle(t);
    }
    double s = w.seconds();
    mark_end(long(n) * rounds);
    for (int i = 0; i < n; i++) {
        floor_pair &p = pairs[i];
        DWORD code = 0;
        if (ok && p.s <= 0)
            set_note("pair " + std::to_string(i) + ": a round trip stalled for 10 s");
        ok = ok && p.s > 0;
        if (p.child && !finish_child(p.child, &code) && ok) {
            set_note("pair " + std::to_string(i) + ": its responder ended with " + std::to_string(code));
            ok = false;
        }
        if (ended)
            p.o.close();
    }
    if (!ended)
        set_note("a pair's thread did not end within 120 s");
    if (go && ended)
        CloseHandle(go);
    if (!ok || !ended)
        return -1;
    set_note("requests per round trip of all pairs");
    return s / rounds;
}

static const char floor_a_family[] = "floor A", floor_q16_family[] = "floor Q16";

static bool is_floor_family(const std::string &f) { return f == floor_a_family || f == floor_q16_family; }

/* A single floor or a floor's concurrency row: no library, no server. */
static bool is_floor(const bench_case &c) { return c.floor >= 0 || is_floor_family(c.family); }

static const bool floor_pairs_registered = [] {
    for (floor_kind k : {floor_a, floor_q16})
        for (int n : {1, 4, 16}) {
            const char *f = k == floor_a ? floor_a_family : floor_q16_family;
            registrar r(bench_case{concurrent_name(f, n), "round trip", -1,
                                   [k, n](int rounds) { return run_floor_pairs(k, n, rounds); }, f, n});
        }
    return true;
}();

} // namespace kivbench

using namespace kivbench;

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

/* ---- the run ----------------------------------------------------------------- */

static const char *const mode_names[2] = {"unpinned", "pinned"};

/* A row's repeats per mode; empty after a failure. */
struct row {
    bench_case *c = nullptr;
    std::vector<double> t[2];
    bool failed = false;
    std::string note;
    std::string retried; /* how a floor's first try failed, when it did */
    double med(int mode) const { return failed ? -1 : median(t[mode]); }
};

static std::string ratio(double a, double b)
{
    char s[16] = "-";
    if (a > 0 && b > 0)
        std::snprintf(s, sizeof s, "%.2f", a / b);
    return s;
}

static const row *floor_row_of(const std::vector<row> &rows, int k)
{
    for (const row &r : rows)
        if (r.c->floor == k)
            return &r;
    return nullptr;
}

/* The concurrency series side by side in one mode: per round trip of each
 * pair and all pairs' round trips per second at each number of pairs, the
 * last against the first, and each of our series against each floor's. */
static void print_concurrency(const std::vector<row> &rows, int mode)
{
    std::vector<std::string> families;
    std::vector<int> ns;
    for (const row &r : rows)
        if (r.c->pairs > 0) {
            if (std::find(families.begin(), families.end(), r.c->family) == families.end())
                families.push_back(r.c->family);
            if (std::find(ns.begin(), ns.end(), r.c->pairs) == ns.end())
                ns.push_back(r.c->pairs);
        }
    if (ns.empty())
        return;
    std::sort(ns.begin(), ns.end());
    auto at = [&](const std::string &f, int n) {
        for (const row &r : rows)
            if (r.c->family == f && r.c->pairs == n)
                return r.med(mode);
        return -1.0;
    };
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    std::printf("\nconcurrency, %s (%lu processors): us per round trip of each pair, all pairs' round trips/s\n",
                mode_names[mode], si.dwNumberOfProcessors);
    std::printf("%-30s", "series");
    for (int n : ns)
        std::printf(" %10d %-8s", n, n == 1 ? "pair" : "pairs");
    std::printf(" %10s\n", (std::to_string(ns.back()) + " vs " + std::to_string(ns.front())).c_str());
    for (const std::string &f : families) {
        std::printf("%-30s", f.c_str());
        for (int n : ns) {
            double s = at(f, n);
            if (s > 0)
                std::printf(" %10.1f %6ld/s", s * 1e6, long(n / s));
            else
                std::printf(" %10s %8s", "-", "");
        }
        std::printf(" %9sx\n", ratio(at(f, ns.back()), at(f, ns.front())).c_str());
    }
    for (const std::string &ours : families) {
        if (is_floor_family(ours))
            continue;
        for (const std::string &fl : families) {
            if (!is_floor_family(fl))
                continue;
            std::printf("%-30s", (ours + " / " + fl).c_str());
            for (int n : ns)
                std::printf(" %9sx %8s", ratio(at(ours, n), at(fl, n)).c_str(), "");
            std::printf("\n");
        }
    }
}

int main(int argc, char **argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) {
        pin_from_environment();
        mark_process(argv[2]);
        for (auto &r : roles())
            if (r.name == argv[2])
                return r.run(argv[3], std::atoi(argv[4]));
        return 97;
    }
    int rounds = 2000, repeats = 5;
    std::string only, skip, server_args, modes = "unpinned,pinned";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--repeats"))
            repeats = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--only"))
            only = argv[i + 1];
        else if (!std::strcmp(argv[i], "--skip"))
            skip = argv[i + 1];
        else if (!std::strcmp(argv[i], "--server"))
            server_args = argv[i + 1];
        else if (!std::strcmp(argv[i], "--modes"))
            modes = argv[i + 1];
    }
    std::vector<int> run_modes;
    for (size_t p = 0; p <= modes.size();) {
        size_t e = modes.find(',', p);
        std::string one = modes.substr(p, e == std::string::npos ? std::string::npos : e - p);
        for (int m = 0; m < 2; m++)
            if (one == mode_names[m])
                run_modes.push_back(m);
        p = e == std::string::npos ? modes.size() + 1 : e + 1;
    }
    if (counting()) {
        repeats = 1;
        run_modes = {0};
    }
    if (run_modes.empty())
        run_modes = {0};
    mark_process("main");
    load_counts();
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    std::printf("kivbench: %d rounds x %d repeats, interleaved, %lu processors, medians%s\n\n", rounds, repeats,
                si.dwNumberOfProcessors, counting() ? "; counting pass (server trace)" : "");
    /* The library's cases need the server; the floors run without it. */
    bool have_server = server_start(server_args);
    if (!have_server)
        std::printf("kivbench: no emulation server could be started; the library's cases fail\n\n");
    /* The single floors first, then the floors' concurrency rows, so that
     * the tables start with the floors; the other cases register from files
     * of their own in no fixed order. */
    auto rest = std::stable_partition(cases().begin(), cases().end(), [](const bench_case &c) { return c.floor >= 0; });
    std::stable_partition(rest, cases().end(), [](const bench_case &c) { return is_floor_family(c.family); });
    std::vector<row> rows;
    for (auto &c : cases()) {
        if (!only.empty() && c.floor < 0 && c.name.find(only) == std::string::npos)
            continue;
        if (!skip.empty() && c.floor < 0 && c.name.find(skip) != std::string::npos)
            continue;
        row r;
        r.c = &c;
        rows.push_back(r);
    }
    for (int i = 0; i < repeats; i++)
        for (row &r : rows)
            for (int m : run_modes) {
                if (r.failed)
                    continue;
                set_pinned(m == 1);
                g_note.clear();
                if (!have_server && !is_floor(*r.c)) {
                    r.failed = true;
                    r.note = "not run: no emulation server";
                    continue;
                }
                mark_case(r.c->name);
                double s = r.c->run(rounds);
                /* A floor is plain Win32 in the bench's own processes: one
                 * that fails says something about the machine at that
                 * moment, not about the library, so it is run once more. */
                if (s < 0 && is_floor(*r.c)) {
                    r.retried = g_note.empty() ? "failed once" : "failed once (" + g_note + ")";
                    g_note.clear();
                    mark_case(r.c->name);
                    s = r.c->run(rounds);
                }
                if (s < 0) {
                    r.failed = true;
                    r.note = r.retried.empty() ? g_note : r.retried + ", and again: " + g_note;
                    continue;
                }
                if (!g_note.empty())
                    r.note = g_note;
                r.t[m].push_back(s);
            }
    set_pinned(false);
    int failures = 0;
    const row *fa = floor_row_of(rows, floor_a), *fq = floor_row_of(rows, floor_q16);
    std::printf("%-52s", "case");
    for (int m : run_modes)
        std::printf(" %11s %6s %6s", (std::string(mode_names[m]) + " us").c_str(), "x A", "x Q16");
    std::printf(" %8s  %s\n", "req/op", "note");
    for (const row &r : rows) {
        std::printf("%-52s", r.c->name.c_str());
        if (r.failed) {
            std::printf(" FAILED  %s\n", r.note.c_str());
            failures++;
            continue;
        }
        for (int m : run_modes) {
            double v = r.med(m);
            std::printf(" %11.2f %6s %6s", v * 1e6, fa ? ratio(v, fa->med(m)).c_str() : "-",
                        fq ? ratio(v, fq->med(m)).c_str() : "-");
        }
        std::string req = counted_per_op(r.c->name);
        std::string note = r.retried.empty() ? r.note : r.note + (r.note.empty() ? "" : "; ") + r.retried;
        std::printf(" %8s  %s\n", req.empty() ? "-" : req.c_str(), note.c_str());
    }
    std::fflush(stdout);
    bool any_detail = false;
    for (const row &r : rows) {
        std::string d = counted_detail(r.c->name);
        if (d.empty())
            continue;
        if (!any_detail)
            std::printf("\nrequests per op by Win32 call (server trace; all processes of the case)\n");
        any_detail = true;
        std::printf("  %s: %s\n", r.c->name.c_str(), d.c_str());
    }
    for (int m : run_modes)
        print_concurrency(rows, m);
    if (have_server)
        print_memory(server_args.empty() ? "default settings" : "server settings " + server_args);
    server_stop();
    std::printf("\n%d failed\n", failures);
    return failures ? 1 : 0;
}
