/*
 * kivbench: measures the floors and the library's operations in one run and
 * prints medians over repeated runs with their ratios to the floors.
 *
 *   kivbench [--rounds N] [--repeats R] [--only NAME] [--skip NAME]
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
    std::string only, skip;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--repeats"))
            repeats = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--only"))
            only = argv[i + 1];
        else if (!std::strcmp(argv[i], "--skip"))
            skip = argv[i + 1];
    }
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    std::printf("kivbench: %d rounds x %d repeats, %lu processors, medians\n\n", rounds, repeats,
                si.dwNumberOfProcessors);
    /* The library's cases need the server; the floors run without it. */
    bool have_server = server_start();
    if (!have_server)
        std::printf("kivbench: no emulation server could be started; the library's cases fail\n\n");
    std::printf("%-48s %12s %9s %9s %10s  %s\n", "case", "us per op", "x floor A", "x floor B", "calls/op", "note");
    double fa = -1, fb = -1;
    int failures = 0;
    /* The floors first: every later row's ratios need them. The other
     * cases register from files of their own in no fixed order. */
    std::stable_partition(cases().begin(), cases().end(), [](const bench_case &c) { return c.floor != 0; });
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
    if (have_server)
        print_memory();
    server_stop();
    std::printf("\n%d failed\n", failures);
    return failures ? 1 : 0;
}
