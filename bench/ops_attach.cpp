/*
 * Attaching a process to the library: kiv_emu_libinit + kiv_emu_libterm in
 * a loop inside a child (timed there), and a whole process that attaches
 * and detaches, from its start to its end. Both take far longer than an
 * IPC call, so they run a tenth and a fiftieth of the rounds. Also the
 * memory figures: the global area's size as the running server made it,
 * and a fresh client's private bytes before and after it attached.
 */
#include <windows.h>
#include <psapi.h>

#include <cstdio>

#include "frame/frame.h"
#include "frame/shared.h"
#include "kivwinntlib.h"
#include "ops.h"

namespace kivbench {

static int share(int rounds, int part, int least) { return rounds / part > least ? rounds / part : least; }

/* Word 0: object calls, word 1: microseconds of the whole loop. */
static int attach_loop_child(const std::string &tag, int loops)
{
    child_words words;
    if (!words.open(tag))
        return 3;
    reset_call_count();
    int rc = 0;
    stopwatch w;
    w.start();
    for (int i = 0; i < loops && rc == 0; i++) {
        if (!child_attach())
            rc = 4;
        else
            child_detach();
    }
    words.w[1] = LONG(w.seconds() * 1e6);
    words.w[0] = call_count();
    return rc;
}

static double attach_loop(int rounds)
{
    int loops = share(rounds, 10, 5);
    child_run child;
    if (!child.start("attachloop", unique_tag(), loops) || !child.finish() || child.words.w[0] < 0)
        return -1;
    set_calls_per_op(double(child.words.w[0]) / loops);
    set_note("timed and counted in the child; " + std::to_string(loops) + " loops");
    return child.words.w[1] * 1e-6 / loops;
}

/* Word 0: object calls of one attach and detach. */
static int attach_once_child(const std::string &tag, int)
{
    child_words words;
    if (!words.open(tag))
        return 3;
    reset_call_count();
    if (!child_attach())
        return 4;
    child_detach();
    words.w[0] = call_count();
    return 0;
}

static double process_life(int rounds)
{
    int n = share(rounds, 50, 3);
    double s = 0;
    long calls = 0;
    for (int i = 0; i < n; i++) {
        child_run child;
        stopwatch w;
        w.start();
        if (!child.start("attachonce", unique_tag(), 1) || !child.finish() || child.words.w[0] < 0)
            return -1;
        s += w.seconds();
        calls += child.words.w[0];
    }
    set_calls_per_op(double(calls) / n);
    set_note("CreateProcess to exit; calls: the child's library; " + std::to_string(n) + " processes");
    return s / n;
}

static registrar attach_loop_role(child_role{"attachloop", attach_loop_child});
static registrar attach_once_role(child_role{"attachonce", attach_once_child});
static registrar attach_loop_case(bench_case{"libinit+libterm in a loop (child)", "attach+detach", 0, attach_loop});
static registrar process_case(bench_case{"process start to end, attached", "process", 0, process_life});

/* ---- memory ---------------------------------------------------------------- */

/* PrivateUsage; Wine leaves it 0, and then PagefileUsage, its committed
 * private bytes, stands in (the figure printed says which). */
static long private_kb(bool *pagefile)
{
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    pmc.cb = sizeof pmc;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&pmc), sizeof pmc))
        return -1;
    *pagefile = pmc.PrivateUsage == 0;
    return long((*pagefile ? pmc.PagefileUsage : pmc.PrivateUsage) / 1024);
}

/* Word 1: private KB before attaching, word 2: after, word 3: 1 when
 * they are PagefileUsage. */
static int memory_child(const std::string &tag, int)
{
    child_words words;
    if (!words.open(tag))
        return 3;
    bool pagefile = false;
    words.w[1] = private_kb(&pagefile);
    if (!child_attach())
        return 4;
    words.w[2] = private_kb(&pagefile);
    words.w[3] = pagefile;
    child_detach();
    words.w[0] = 0;
    return 0;
}

static registrar memory_role(child_role{"memory", memory_child});

/* The area's own record of the bytes it maps. */
static long area_bytes()
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_AREA, 0, 0, 0, 0, 0, name);
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (!m)
        return -1;
    auto *h = static_cast<const kiv_garea_hdr *>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, sizeof(kiv_garea_hdr)));
    long n = h ? long(h->area_size) : -1;
    if (h)
        UnmapViewOfFile(h);
    CloseHandle(m);
    return n;
}

void print_memory(const std::string &settings)
{
    std::printf("\nmemory\n");
    long a = area_bytes();
    if (a >= 0)
        std::printf("  global area, %s: %ld bytes (%.1f KB)\n", settings.c_str(), a, a / 1024.0);
    else
        std::printf("  global area: not readable\n");
    child_run child;
    if (child.start("memory", unique_tag(), 1) && child.finish() && child.words.w[0] == 0)
        std::printf("  client private bytes (%s): %ld KB before attach, %ld KB after (+%ld KB)\n",
                    child.words.w[3] ? "PrivateUsage reads 0 here; PagefileUsage" : "PrivateUsage",
                    long(child.words.w[1]), long(child.words.w[2]), long(child.words.w[2] - child.words.w[1]));
    else
        std::printf("  client private bytes: FAILED\n");
}

} // namespace kivbench
