/*
 * The emulation server for a benchmark run: kivemusrv.exe beside this
 * program, started with its default settings or the ones kivbench was given
 * (--server "--set msgmni=128 ...") and its output in a file of
 * its own, and stopped with "kivemusrv --stop" at the end. Every wait is
 * bounded; a server that does not end is killed. The measuring process
 * loads the library once the server's event exists and unloads it before
 * the stop. A server that already runs is used and left running.
 */
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "frame/frame.h"
#include "base/shared.h"
#include "kivwinntlib.h"
#include "lib.h"

namespace kivbench {

static HANDLE g_server;   /* the server we started, null when none */
static bool g_attached;   /* this process attached to the library */

static std::string exe_dir()
{
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string s(self, n);
    return s.substr(0, s.find_last_of("\\/") + 1);
}

static std::string server_log() { return exe_dir() + "kivbench-server.log"; }

/* Whether a server's event exists: the area names the server, the event
 * proves it still runs; its pid through pid when it does. */
static bool server_running(DWORD *pid = nullptr)
{
    char name[KIV_OBJNAME_MAX];
    kiv_emu_objname(KIV_OBJ_AREA, 0, 0, 0, 0, 0, name);
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (!m)
        return false;
    auto *h = static_cast<const kiv_garea_hdr *>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, sizeof(kiv_garea_hdr)));
    bool up = false;
    if (h) {
        kiv_emu_objname(KIV_OBJ_PROCEXIT, KIV_SUB_EVENT, h->srv_pid, h->srv_stamp_hi, h->srv_stamp_lo, 0, name);
        if (pid)
            *pid = h->srv_pid;
        UnmapViewOfFile(h);
        HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, name);
        if (e)
            CloseHandle(e);
        up = e != nullptr;
    }
    CloseHandle(m);
    return up;
}

/* Runs kivemusrv with one argument line, output to the log; the process
 * handle, or null. */
static HANDLE run_server(const std::string &args)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileA(server_log().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return nullptr;
    std::string cmd = "\"" + exe_dir() + "kivemusrv.exe\"" + args;
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
    PROCESS_INFORMATION pi = {};
    BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(out);
    if (!ok)
        return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

bool server_start(const std::string &args)
{
    if (!server_running()) {
        g_server = run_server(args.empty() ? "" : " " + args);
        for (int t = 0; g_server && t < 20000 && !server_running(); t += 20) {
            if (WaitForSingleObject(g_server, 20) == WAIT_OBJECT_0) {
                CloseHandle(g_server);
                g_server = nullptr;
            }
        }
        if (!server_running()) {
            std::printf("kivbench: the emulation server did not start (log: %s)\n", server_log().c_str());
            server_stop();
            return false;
        }
    }
    DWORD pid = 0;
    if (server_running(&pid))
        mark_process("server " + std::to_string(pid));
    g_attached = lib_load();
    return g_attached;
}

void server_stop()
{
    if (g_attached)
        lib_unload();
    g_attached = false;
    if (!g_server)
        return;
    HANDLE stop = run_server(" --stop");
    if (stop) {
        if (WaitForSingleObject(stop, 30000) != WAIT_OBJECT_0)
            TerminateProcess(stop, 1);
        CloseHandle(stop);
    }
    if (WaitForSingleObject(g_server, 30000) != WAIT_OBJECT_0) {
        std::printf("kivbench: the emulation server did not stop and was killed\n");
        TerminateProcess(g_server, 1);
        WaitForSingleObject(g_server, 10000);
    }
    CloseHandle(g_server);
    g_server = nullptr;
}

} // namespace kivbench
