/*
 * Attaching a process to the library: kiv_emu_libterm + kiv_emu_libinit in
 * a loop inside a child that loaded the DLL (timed there), and whole
 * processes from CreateProcess to their end: a plain one and one that loads
 * the library (kivstart.exe, which imports nothing but KERNEL32, so that
 * the plain process is plain). Both take far longer than an IPC call, so
 * they run a tenth and a fiftieth of the rounds. Also the memory figures:
 * the global area's size as the running server made it, and a fresh
 * client's committed private bytes before and after it attached.
 */
#include <windows.h>

#include <cstdio>

#include "frame/frame.h"
#include "base/shared.h"
#include "kivwinntlib.h"
#include "ops.h"

namespace kivbench {

static int share(int rounds, int part, int least) { return rounds / part > least ? rounds / part : least; }

/* Word 0: 0 when every loop attached, word 1: microseconds of the whole loop. */
static int attach_loop_child(const std::string &tag, int loops)
{
    child_words words;
    if (!words.open(tag))
        return 3;
    if (!child_attach())
        return 4;
    int rc = 0;
    stopwatch w;
    mark_begin();
    w.start();
    for (int i = 0; i < loops && rc == 0; i++) {
        lib.libterm();
        if (lib.libinit() != 0 || lib.libsvrcheck() != 0)
            rc = 5;
    }
    words.w[1] = LONG(w.seconds() * 1e6);
    mark_end(loops);
    words.w[0] = rc;
    child_detach();
    return rc;
}

static double attach_loop(int rounds)
{
    int loops = share(rounds, 10, 5);
    child_run child;
    if (!child.start("attachloop", unique_tag(), loops) || !child.finish() || child.words.w[0] != 0)
        return -1;
    set_note("libterm+libinit+libsvrcheck, timed in the child; " + std::to_string(loops) + " loops");
    return child.words.w[1] * 1e-6 / loops;
}

/* kivstart.exe beside this program in a mode ("plain", "library"). */
static bool run_start(const char *mode)
{
    std::string cmd = "\"" + beside_exe("kivstart.exe") + "\" " + mode;
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    return finish_child(pi.hProcess);
}

static double process_life(const char *mode, int rounds)
{
    int n = share(rounds, 50, 3);
    stopwatch w;
    mark_begin();
    w.start();
    for (int i = 0; i < n; i++)
        if (!run_start(mode))
            return -1;
    double s = w.seconds();
    mark_end(n);
    set_note("CreateProcess to exit; " + std::to_string(n) + " processes");
    return s / n;
}

static registrar attach_loop_role(child_role{"attachloop", attach_loop_child});
static registrar attach_loop_case(bench_case{"libterm+libinit in a loop (child)", "detach+attach", -1, attach_loop});
static registrar plain_case(bench_case{"process start to end, plain", "process", -1,
                                       [](int rounds) { return process_life("plain", rounds); }});
static registrar process_case(bench_case{"process start to end, library loaded", "process", -1,
                                         [](int rounds) { return process_life("library", rounds); }});

/* ---- memory ---------------------------------------------------------------- */

/* Committed private bytes of this process, from a walk of its address
 * space: what the process holds of the system's commit, with neither
 * images nor mappings (PagefileUsage under Wine also counts other things,
 * and PrivateUsage reads 0). */
static long committed_private_kb()
{
    unsigned long long sum = 0;
    MEMORY_BASIC_INFORMATION mbi;
    for (const char *p = nullptr; VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi;) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE)
            sum += mbi.RegionSize;
        const char *next = static_cast<const char *>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= p)
            break;
        p = next;
    }
    return long(sum / 1024);
}

/* Word 1: committed private KB before attaching, word 2: after. */
static int memory_child(const std::string &tag, int)
{
    child_words words;
    if (!words.open(tag))
        return 3;
    words.w[1] = committed_private_kb();
    if (!child_attach())
        return 4;
    /* Both of the library's threads run by now: their stacks count. */
    Sleep(200);
    words.w[2] = committed_private_kb();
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
        std::printf("  client committed private bytes (VirtualQuery walk): %ld KB before attach, %ld KB after "
                    "(+%ld KB)\n",
                    long(child.words.w[1]), long(child.words.w[2]), long(child.words.w[2] - child.words.w[1]));
    else
        std::printf("  client committed private bytes: FAILED\n");
}

} // namespace kivbench
