/*
 * kivbench: measures the floors and the library's operations in one run and
 * prints medians over repeated runs with their ratios to the floors.
 *
 *   kivbench [--rounds N] [--repeats R] [--only NAME] [--skip NAME] [--server ARGS]
 *
 * --server adds ARGS to the command line of the emulation server kivbench
 * starts (a server that already runs is used as it is); the 16 concurrent
 * pairs need 32 queues, every queue the default "msgmni" allows, so
 * bench/run.sh raises it. --only and --skip select the rows other than the
 * two single floors, which every ratio needs.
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
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

bool finish_child(HANDLE p)
{
    DWORD code = 99;
    if (WaitForSingleObject(p, 60000) != WAIT_OBJECT_0)
        TerminateProcess(p, 98);
    GetExitCodeProcess(p, &code);
    CloseHandle(p);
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

/* ---- the floors ---------------------------------------------------------- */

static double run_floor(bool with_mutex_copy, int rounds)
{
    std::string tag = unique_tag();
    floor_objects o;
    if (!o.open(tag, true))
        return -1;
    HANDLE c = start_self(with_mutex_copy ? "floorB" : "floorA", tag, rounds);
    double s = c ? floor_initiator(o, with_mutex_copy, rounds) : -1;
    if (c && !finish_child(c))
        s = -1;
    o.close();
    return s;
}

static int floor_child(bool with_mutex_copy, const std::string &tag, int rounds)
{
    floor_objects o;
    if (!o.open(tag, false))
        return 3;
    int rc = floor_responder(o, with_mutex_copy, rounds);
    o.close();
    return rc;
}

static registrar floor_a(bench_case{"floor A: event ping-pong", "round trip", 'A',
                                    [](int rounds) { return run_floor(false, rounds); }});
static registrar floor_b(bench_case{"floor B: + named mutex + 64-byte copy", "round trip", 'B',
                                    [](int rounds) { return run_floor(true, rounds); }});
static registrar floor_a_child(child_role{"floorA", [](const std::string &t, int r) { return floor_child(false, t, r); }});
static registrar floor_b_child(child_role{"floorB", [](const std::string &t, int r) { return floor_child(true, t, r); }});

/* ---- the floors with several pairs at once -------------------------------- */

std::string concurrent_name(const std::string &family, int n)
{
    return family + (n == 1 ? ", 1 pair (threaded)" : ", " + std::to_string(n) + " concurrent pairs");
}

/* "P processors; all pairs R round trips/s" for n pairs at s seconds per
 * round trip of each: the start of a concurrency row's note. */
static std::string concurrency_note(int n, double s)
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return std::to_string(si.dwNumberOfProcessors) + " processors; all pairs " + std::to_string(long(n / s)) +
           " round trips/s";
}

/* A pair's loop may stall for 10 s per round before it fails; a thread that
 * has not ended by then is given up on, and its objects are left open. */
static const DWORD floor_thread_limit_ms = 120000;

struct floor_pair {
    floor_objects o;
    HANDLE child = nullptr, go = nullptr;
    bool mutex_copy = false;
    int rounds = 0;
    double s = -1;
};

static DWORD WINAPI floor_pair_thread(void *v)
{
    auto *p = static_cast<floor_pair *>(v);
    if (WaitForSingleObject(p->go, floor_thread_limit_ms) == WAIT_OBJECT_0)
        p->s = floor_initiator(p->o, p->mutex_copy, p->rounds);
    return 0;
}

/* n floor pairs at once, each a thread here and a child process, as the
 * library's concurrent pairs run; seconds per round trip of one pair. */
static double run_floor_pairs(bool with_mutex_copy, int n, int rounds)
{
    std::vector<floor_pair> pairs(n);
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool ok = go != nullptr;
    for (int i = 0; i < n && ok; i++) {
        floor_pair &p = pairs[i];
        std::string tag = unique_tag();
        p.go = go;
        p.mutex_copy = with_mutex_copy;
        p.rounds = rounds;
        ok = p.o.open(tag, true) && (p.child = start_self(with_mutex_copy ? "floorB" : "floorA", tag, rounds));
    }
    std::vector<HANDLE> ts;
    for (int i = 0; i < n && ok; i++) {
        HANDLE t = CreateThread(nullptr, 0, floor_pair_thread, &pairs[i], 0, nullptr);
        ok = t != nullptr;
        if (t)
            ts.push_back(t);
    }
    stopwatch w;
    w.start();
    if (go)
        SetEvent(go); /* also lets the threads of a failed start end at once */
    bool ended = true;
    for (HANDLE t : ts) {
        ended = WaitForSingleObject(t, floor_thread_limit_ms) == WAIT_OBJECT_0 && ended;
        CloseHandle(t);
    }
    double s = w.seconds();
    for (floor_pair &p : pairs) {
        ok = ok && p.s > 0;
        if (p.child && !finish_child(p.child))
            ok = false;
        if (ended)
            p.o.close();
    }
    if (go && ended)
        CloseHandle(go);
    set_calls_per_op(-1); /* plain Win32: nothing of ours to count */
    if (!ok || !ended)
        return -1;
    return s / rounds;
}

static const char floor_a_family[] = "floor A", floor_b_family[] = "floor B";

static const bool floor_pairs_registered = [] {
    for (bool mutex_copy : {false, true})
        for (int n : {1, 4, 16}) {
            const char *f = mutex_copy ? floor_b_family : floor_a_family;
            registrar r(bench_case{concurrent_name(f, n), "round trip", 0,
                                   [mutex_copy, n](int rounds) { return run_floor_pairs(mutex_copy, n, rounds); },
                                   f, n});
        }
    return true;
}();

/* The concurrency series side by side: per round trip of each pair and all
 * pairs' round trips per second at each number of pairs, the last against
 * the first, and each of our series against each floor's. */
struct series {
    std::string family;
    std::vector<std::pair<int, double>> points; /* pairs, seconds per round trip */
    double at(int n) const
    {
        for (auto &p : points)
            if (p.first == n)
                return p.second;
        return -1;
    }
};

static void print_concurrency(const std::vector<series> &all)
{
    std::vector<int> ns;
    for (auto &f : all)
        for (auto &p : f.points)
            if (std::find(ns.begin(), ns.end(), p.first) == ns.end())
                ns.push_back(p.first);
    if (ns.empty())
        return;
    std::sort(ns.begin(), ns.end());
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    std::printf("\nconcurrency (%lu processors): us per round trip of each pair, all pairs' round trips/s\n",
                si.dwNumberOfProcessors);
    std::printf("%-28s", "series");
    for (int n : ns)
        std::printf(" %10d %-8s", n, n == 1 ? "pair" : "pairs");
    std::printf(" %10s\n", (std::to_string(ns.back()) + " vs " + std::to_string(ns.front())).c_str());
    for (auto &f : all) {
        std::printf("%-28s", f.family.c_str());
        for (int n : ns) {
            double s = f.at(n);
            if (s > 0)
                std::printf(" %10.1f %6ld/s", s * 1e6, long(n / s));
            else
                std::printf(" %10s %8s", "-", "");
        }
        double a = f.at(ns.front()), b = f.at(ns.back());
        if (a > 0 && b > 0)
            std::printf(" %9.2fx\n", b / a);
        else
            std::printf(" %10s\n", "-");
    }
    for (auto &ours : all) {
        if (ours.family == floor_a_family || ours.family == floor_b_family)
            continue;
        for (auto &fl : all) {
            if (fl.family != floor_a_family && fl.family != floor_b_family)
                continue;
            std::printf("%-28s", (ours.family + " / " + fl.family).c_str());
            for (int n : ns) {
                double o = ours.at(n), f = fl.at(n);
                if (o > 0 && f > 0)
                    std::printf(" %9.2fx %8s", o / f, "");
                else
                    std::printf(" %10s %8s", "-", "");
            }
            std::printf("\n");
        }
    }
}

} // namespace kivbench

using namespace kivbench;

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

int main(int argc, char **argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) {
        for (auto &r : roles())
            if (r.name == argv[2])
                return r.run(argv[3], std::atoi(argv[4]));
        return 97;
    }
    int rounds = 2000, repeats = 5;
    std::string only, skip, server_args;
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
    }
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    std::printf("kivbench: %d rounds x %d repeats, %lu processors, medians\n\n", rounds, repeats,
                si.dwNumberOfProcessors);
    /* The library's cases need the server; the floors run without it. */
    bool have_server = server_start(server_args);
    if (!have_server)
        std::printf("kivbench: no emulation server could be started; the library's cases fail\n\n");
    std::printf("%-48s %12s %9s %9s %10s  %s\n", "case", "us per op", "x floor A", "x floor B", "calls/op", "note");
    double fa = -1, fb = -1;
    int failures = 0;
    std::vector<series> all_series;
    /* The floors first: every later row's ratios need them. The other
     * cases register from files of their own in no fixed order. */
    auto rest = std::stable_partition(cases().begin(), cases().end(), [](const bench_case &c) { return c.floor != 0; });
    /* Then the floors' concurrency rows, so that the series table starts
     * with the floors. */
    std::stable_partition(rest, cases().end(), [](const bench_case &c) {
        return c.family == floor_a_family || c.family == floor_b_family;
    });
    for (auto &c : cases()) {
        if (!only.empty() && c.floor == 0 && c.name.find(only) == std::string::npos)
            continue;
        if (!skip.empty() && c.floor == 0 && c.name.find(skip) != std::string::npos)
            continue;
        std::vector<double> t;
        double calls = -1;
        g_note.clear();
        for (int i = 0; i < repeats; i++) {
            reset_call_count();
            double s = c.run(rounds);
            if (s < 0) {
                t.clear();
                break;
            }
            /* The floors call Win32 directly: only our cases are counted. */
            calls = c.floor ? -1 : call_count_per_op(rounds);
            t.push_back(s);
        }
        double m = median(t);
        if (m < 0) {
            std::printf("%-48s %12s  %s\n", c.name.c_str(), "FAILED", g_note.c_str());
            std::fflush(stdout);
            failures++;
            continue;
        }
        if (c.pairs > 0) {
            /* From the median, as the series table below. */
            g_note = concurrency_note(c.pairs, m) + (g_note.empty() ? "" : "; " + g_note);
            auto f = std::find_if(all_series.begin(), all_series.end(),
                                  [&](const series &x) { return x.family == c.family; });
            if (f == all_series.end())
                f = all_series.insert(all_series.end(), series{c.family, {}});
            f->points.push_back({c.pairs, m});
        }
        if (c.floor == 'A')
            fa = m;
        if (c.floor == 'B')
            fb = m;
        char ca[16] = "-", cb[16] = "-", cc[16] = "-";
        if (fa > 0)
            std::snprintf(ca, sizeof ca, "%.2f", m / fa);
        if (fb > 0)
            std::snprintf(cb, sizeof cb, "%.2f", m / fb);
        if (calls >= 0)
            std::snprintf(cc, sizeof cc, "%.1f", calls);
        std::printf("%-48s %12.2f %9s %9s %10s  %s\n", c.name.c_str(), m * 1e6, ca, cb, cc, g_note.c_str());
        std::fflush(stdout);
    }
    print_concurrency(all_series);
    if (have_server)
        print_memory(server_args.empty() ? "default settings" : "server settings " + server_args);
    server_stop();
    std::printf("\n%d failed\n", failures);
    return failures ? 1 : 0;
}
