/*
 * The real emulation server as a child of a test: starts kivemusrv.exe (it
 * lies beside the test program) with given arguments and its output in a
 * file, waits (bounded) until the server's event exists, and stops it with
 * "kivemusrv --stop", killing it when it does not end in time. Also runs
 * kivemusrv to completion for the commands that do not start a server.
 *
 * The server's event is found the way a client finds it: through the
 * global area's header, read at its fixed offsets.
 */
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakeserver.h"
#include "kivtest.h"

namespace kivtest {

/* What the global area's header says about the server that made it. */
struct server_identity {
    uint32_t pid = 0, tid = 0, stamp_lo = 0, stamp_hi = 0;
};

/* Reads the identity words of the area's header; false when there is no
 * area. */
inline bool read_identity(server_identity *id)
{
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, objname(0, 0, 0, 0, 0, 0).c_str());
    if (!m)
        return false;
    const uint8_t *b = static_cast<const uint8_t *>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0x28));
    if (b) {
        auto w = [&](uint32_t off) { return *reinterpret_cast<const uint32_t *>(b + off); };
        id->pid = w(0x18);
        id->tid = w(0x1c);
        id->stamp_lo = w(0x20);
        id->stamp_hi = w(0x24);
        UnmapViewOfFile(b);
    }
    CloseHandle(m);
    return b != nullptr;
}

/* Whether the global area exists (some process holds it). */
inline bool area_exists()
{
    HANDLE m = OpenFileMappingA(FILE_MAP_READ, FALSE, objname(0, 0, 0, 0, 0, 0).c_str());
    if (m)
        CloseHandle(m);
    return m != nullptr;
}

/* Whether the event of the server that the area names exists. */
inline bool server_event_exists()
{
    server_identity id;
    if (!read_identity(&id))
        return false;
    HANDLE e = OpenEventA(SYNCHRONIZE, FALSE, objname(7, 4, id.pid, id.stamp_hi, id.stamp_lo, 0).c_str());
    if (e)
        CloseHandle(e);
    return e != nullptr;
}

inline std::string server_exe() { return self_dir() + "kivemusrv.exe"; }

/* A started program with its output in a file of its own. */
class program {
public:
    program() = default;
    program(const program &) = delete;
    program &operator=(const program &) = delete;
    ~program()
    {
        kill();
        if (!out_path_.empty())
            DeleteFileA(out_path_.c_str());
    }

    /* token: a primary token to run it with (null: this process's). False,
     * with GetLastError the failed call's, when it cannot be started. */
    bool start(const std::string &exe, const std::vector<std::string> &args, HANDLE token = nullptr)
    {
        static LONG seq;
        char base[MAX_PATH];
        GetTempPathA(sizeof base, base);
        out_path_ = std::string(base) + "kivsrv-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(InterlockedIncrement(&seq)) + ".out";
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        HANDLE out = CreateFileA(out_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (out == INVALID_HANDLE_VALUE)
            return false;
        std::string cmd = "\"" + exe + "\"";
        for (const std::string &a : args)
            cmd += " \"" + a + "\"";
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = out;
        si.hStdError = out;
        PROCESS_INFORMATION pi = {};
        std::vector<char> line(cmd.begin(), cmd.end());
        line.push_back(0);
        BOOL ok = kivtest::start_process(token, line.data(), 0, &si, &pi);
        DWORD e = GetLastError();
        CloseHandle(out);
        if (!ok) {
            SetLastError(e); /* the caller reports it */
            return false;
        }
        CloseHandle(pi.hThread);
        proc_ = pi.hProcess;
        pid_ = pi.dwProcessId;
        return true;
    }
    /* Waits for the end; false (and the program killed) on time-out. */
    bool wait(DWORD timeout_ms, DWORD *code)
    {
        if (!proc_)
            return false;
        bool ended = WaitForSingleObject(proc_, timeout_ms) == WAIT_OBJECT_0;
        if (!ended)
            kill();
        else {
            GetExitCodeProcess(proc_, code);
            CloseHandle(proc_);
            proc_ = nullptr;
        }
        return ended;
    }
    bool running() const { return proc_ && WaitForSingleObject(proc_, 0) == WAIT_TIMEOUT; }
    void kill()
    {
        if (!proc_)
            return;
        TerminateProcess(proc_, 0xdead);
        WaitForSingleObject(proc_, 10000);
        CloseHandle(proc_);
        proc_ = nullptr;
    }
    DWORD pid() const { return pid_; }
    HANDLE process() const { return proc_; }
    std::string output() const { return read_file(out_path_); }

private:
    HANDLE proc_ = nullptr;
    DWORD pid_ = 0;
    std::string out_path_;
};

/* kivemusrv run to its end: exit code and output (stdout and stderr). */
inline child_result run_server_command(const std::vector<std::string> &args, DWORD timeout_ms = 30000,
                                       HANDLE token = nullptr)
{
    child_result r;
    program p;
    r.started = p.start(server_exe(), args, token);
    if (!r.started) {
        ADD_FAILURE() << "cannot start " << server_exe() << " err " << GetLastError();
        return r;
    }
    r.timed_out = !p.wait(timeout_ms, &r.exit_code);
    r.output = p.output();
    if (r.timed_out)
        ADD_FAILURE() << "kivemusrv did not end within " << timeout_ms << " ms and was killed:\n" << r.output;
    return r;
}

class server {
public:
    server() = default;
    server(const server &) = delete;
    server &operator=(const server &) = delete;
    ~server()
    {
        if (p_.running())
            stop();
    }

    /* Starts the server and waits until its event exists. False when it
     * ended first or did not get there in time (it is killed then). */
    bool start(const std::vector<std::string> &given = {}, DWORD timeout_ms = 20000)
    {
        /* KIV_SYSV=full runs a test program's servers in full System V mode
         * (the suite's *_full entries); the program's own settings come
         * after it and win. */
        std::vector<std::string> args;
        if (const char *mode = std::getenv("KIV_SYSV"))
            args = {"--set", std::string("sysv=") + mode};
        args.insert(args.end(), given.begin(), given.end());
        if (!p_.start(server_exe(), args))
            return false;
        for (DWORD t = 0; t < timeout_ms; t += 20) {
            server_identity id;
            /* The server writes its receiving thread's id before it makes its
             * event, but after the area exists: read the words again once the
             * event shows, or a read that raced the start keeps a zero id. */
            if (read_identity(&id) && id.pid == p_.pid() && server_event_exists() && read_identity(&id)) {
                id_ = id;
                return true;
            }
            if (!p_.running())
                return false;
            Sleep(20);
        }
        p_.kill();
        return false;
    }
    /* kivemusrv --stop, then the server's own end; a server that hangs is
     * killed and reported. Returns the server's exit code. */
    DWORD stop(DWORD timeout_ms = 30000)
    {
        DWORD code = 0xffffffff;
        if (!p_.process())
            return code;
        child_result r = run_server_command({"--stop"}, timeout_ms);
        EXPECT_EQ(r.exit_code, 0u) << "kivemusrv --stop:\n" << r.output;
        if (!p_.wait(timeout_ms, &code))
            ADD_FAILURE() << "the server did not end after --stop and was killed; its log:\n" << log();
        return code;
    }
    /* Waits for the server to end by itself (bounded). */
    bool wait(DWORD timeout_ms, DWORD *code) { return p_.wait(timeout_ms, code); }
    bool running() const { return p_.running(); }
    void kill() { p_.kill(); }
    std::string log() const { return p_.output(); }
    /* Waits until the log holds text (bounded). */
    bool log_has(const std::string &text, DWORD timeout_ms = 10000) const
    {
        for (DWORD t = 0;; t += 20) {
            if (log().find(text) != std::string::npos)
                return true;
            if (t >= timeout_ms)
                return false;
            Sleep(20);
        }
    }
    DWORD pid() const { return p_.pid(); }
    const server_identity &identity() const { return id_; }

private:
    program p_;
    server_identity id_;
};

/* kivemuctl (beside the test program) run to its end, bounded: exit code
 * and output. */
inline child_result run_ctl(const std::vector<std::string> &args, DWORD timeout_ms = 60000, HANDLE token = nullptr)
{
    child_result r;
    program p;
    r.started = p.start(self_dir() + "kivemuctl.exe", args, token);
    if (!r.started)
        return r;
    r.timed_out = !p.wait(timeout_ms, &r.exit_code);
    r.output = p.output();
    return r;
}

/* Runs "kivemuctl check" (beside the test program), bounded, and expects it
 * to find every structure consistent. With no_ended, also that it names no
 * ended process (nothing left behind by one that was killed). */
inline void expect_check_clean(const std::string &when = "", bool no_ended = false)
{
    program ctl;
    ASSERT_TRUE(ctl.start(self_dir() + "kivemuctl.exe", {"check"})) << "kivemuctl not started " << when;
    DWORD code = 0xffffffff;
    ASSERT_TRUE(ctl.wait(60000, &code)) << "kivemuctl check " << when << " did not end and was killed";
    std::string out = ctl.output();
    EXPECT_EQ(code, 0u) << "kivemuctl check " << when << ":\n" << out;
    EXPECT_NE(out.find("check: consistent"), std::string::npos) << when << ":\n" << out;
    if (no_ended) {
        EXPECT_EQ(out.find("ended process"), std::string::npos) << when << ":\n" << out;
    }
}

} // namespace kivtest

