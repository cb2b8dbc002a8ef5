/*
 * Runs a test program in either of its two parts and gives parents the means to start and bound
 * child processes. Registrars fill a map of roles before main(), which runs the named role for
 * "--child" and GoogleTest otherwise. The start functions for children lead to start_child_in(),
 * which sends the child's stdout and stderr to a temporary file through an inherited handle. The
 * child object owns the process, that handle and the file; wait() reaps the process and reads the
 * file, and the destructor cleans up what is left. Other helpers print access lists and build a
 * token with fewer rights.
 */
#include "kivtest.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <cstring>
#include <map>
#include <sddl.h>

namespace kivtest {

static std::map<std::string, child_fn> &children()
{
    // A local static is built on first use. Registrars run during static initialisation, in no set
    // order between source files, so a map at namespace scope might not exist yet when they need
    // it.
    static std::map<std::string, child_fn> m;
    return m;
}

child_registrar::child_registrar(const char *name, child_fn fn) { children()[name] = fn; }

std::string self_path()
{
    char buf[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    return std::string(buf, n);
}

std::string self_dir()
{
    std::string p = self_path();
    // Keeps the trailing backslash: "C:\t\prog.exe" gives "C:\t\". With no separator, npos + 1
    // wraps to 0 and the result is empty.
    return p.substr(0, p.find_last_of("\\/") + 1);
}

std::string temp_dir(const std::string &tag)
{
    // The process id keeps programs running at the same time apart, and the interlocked counter
    // keeps calls within one process apart, even from several threads.
    static LONG seq;
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    std::string dir = std::string(base) + "kivt-" + tag + "-" + std::to_string(GetCurrentProcessId()) +
                      "-" + std::to_string(InterlockedIncrement(&seq));
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir;
}

std::string read_file(const std::string &path)
{
    std::string s;
    // Binary mode keeps CR LF pairs as they are, so callers can compare the bytes a child wrote.
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

static std::string quote(const std::string &a)
{
    // An empty argument must still be quoted, or it would vanish from the command line and shift
    // the ones after it. An argument such as say "hi" becomes "say \"hi\"".
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos)
        return a;
    std::string q = "\"";
    for (char c : a) {
        if (c == '"')
            q += '\\';
        q += c;
    }
    return q + "\"";
}

// The members' default initialisers have already made this object empty, so the swap leaves the
// source empty too.
child::child(child &&o) noexcept { *this = std::move(o); }

child &child::operator=(child &&o) noexcept
{
    // Swapping hands this object's former process and file to the source, whose destructor then
    // kills and deletes them; nothing is released here.
    std::swap(proc_, o.proc_);
    std::swap(pid_, o.pid_);
    std::swap(out_path_, o.out_path_);
    std::swap(out_, o.out_);
    return *this;
}

child::~child()
{
    // The order matters: the output file was opened without delete sharing, so it cannot be
    // deleted while the child or this object still has it open.
    if (proc_)
        kill();
    if (out_)
        CloseHandle(out_);
    if (!out_path_.empty())
        DeleteFileA(out_path_.c_str());
}

void child::kill()
{
    if (!proc_)
        return;
    TerminateProcess(proc_, 0xdead);
    // TerminateProcess only starts the termination, so the wait lets the process go away before
    // its handle is closed. The wait is bounded so that a stuck process cannot hang the test.
    WaitForSingleObject(proc_, 10000);
    CloseHandle(proc_);
    proc_ = nullptr;
}

child_result child::wait(DWORD timeout_ms)
{
    child_result r;
    // Without a process, because the start failed or wait() or kill() already reaped it, the
    // result keeps started false and the output empty.
    if (!proc_)
        return r;
    r.started = true;
    if (WaitForSingleObject(proc_, timeout_ms) != WAIT_OBJECT_0) {
        r.timed_out = true;
        TerminateProcess(proc_, 0xdead);
        WaitForSingleObject(proc_, 10000);
    }
    // Must come before the handle is closed. A child killed here on time-out normally reports
    // 0xdead.
    GetExitCodeProcess(proc_, &r.exit_code);
    CloseHandle(proc_);
    proc_ = nullptr;
    if (out_) {
        CloseHandle(out_);
        out_ = nullptr;
    }
    r.output = read_file(out_path_);
    // ADD_FAILURE is not fatal, so the caller still gets the result, with the output written up to
    // the kill.
    if (r.timed_out)
        ADD_FAILURE() << "child did not finish within " << timeout_ms << " ms and was killed; output:\n"
                      << r.output;
    return r;
}

child start_child(const std::string &name, const std::vector<std::string> &args, DWORD creation_flags)
{
    return start_child_of(self_path(), name, args, creation_flags);
}

child start_child_of(const std::string &program, const std::string &name, const std::vector<std::string> &args,
                     DWORD creation_flags)
{
    return start_child_in(nullptr, program, name, args, creation_flags);
}

std::string sid_text(const void *sid)
{
    char *t = nullptr;
    if (!sid || !ConvertSidToStringSidA(const_cast<void *>(sid), &t))
        return "(no SID)";
    std::string s = t;
    // ConvertSidToStringSidA allocates the text with LocalAlloc, so it is copied and then released
    // with LocalFree.
    LocalFree(t);
    return s;
}

std::string acl_text(const ACL *acl)
{
    // A null list and an empty one are kept apart because they mean opposites as a DACL: null
    // grants everyone access, empty grants none. The empty list gives an empty string.
    if (!acl)
        return "(null list)";
    std::string s;
    for (DWORD i = 0; i < acl->AceCount; i++) {
        ACCESS_ALLOWED_ACE *ace = nullptr;
        if (!GetAce(const_cast<ACL *>(acl), i, reinterpret_cast<void **>(&ace)))
            return s + "(bad entry)";
        char mask[16];
        std::snprintf(mask, sizeof mask, "0x%lx", (unsigned long)ace->Mask);
        if (i)
            s += "; ";
        // A deny entry has the same layout as an allow entry, so its mask and SID can be read
        // through the same struct; the type prefix tells them apart.
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            s += "type " + std::to_string(ace->Header.AceType) + " ";
        s += sid_text(&ace->SidStart) + " " + mask;
    }
    return s;
}

std::vector<unsigned char> token_user()
{
    HANDLE t = nullptr;
    std::vector<unsigned char> sid;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &t))
        return sid;
    alignas(8) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD n = 0;
    if (GetTokenInformation(t, TokenUser, buf, sizeof buf, &n)) {
        PSID s = reinterpret_cast<TOKEN_USER *>(buf)->User.Sid;
        // User.Sid points into the local buffer, so the bytes are copied out before it goes out of
        // scope.
        sid.assign(static_cast<unsigned char *>(s), static_cast<unsigned char *>(s) + GetLengthSid(s));
    }
    CloseHandle(t);
    return sid;
}

child start_child_as(HANDLE token, const std::string &name, const std::vector<std::string> &args)
{
    return start_child_in(token, self_path(), name, args, 0);
}

HANDLE outsider_token(bool group_too)
{
    HANDLE self = nullptr, restricted = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &self))
        return nullptr;
    alignas(8) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(8) unsigned char group[sizeof(TOKEN_PRIMARY_GROUP) + SECURITY_MAX_SID_SIZE];
    unsigned char admins[SECURITY_MAX_SID_SIZE];
    DWORD n = sizeof user, an = sizeof admins, gn = sizeof group;
    if (GetTokenInformation(self, TokenUser, user, sizeof user, &n) &&
        CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &an) &&
        (!group_too || GetTokenInformation(self, TokenPrimaryGroup, group, sizeof group, &gn))) {
        // These SIDs point into the buffers above, which must outlive the CreateRestrictedToken
        // call. The third slot is filled and counted only with group_too.
        SID_AND_ATTRIBUTES deny[3] = {{reinterpret_cast<TOKEN_USER *>(user)->User.Sid, 0}, {admins, 0}, {}};
        if (group_too)
            deny[2].Sid = reinterpret_cast<TOKEN_PRIMARY_GROUP *>(group)->PrimaryGroup;
        if (!CreateRestrictedToken(self, 0, group_too ? 3 : 2, deny, 0, nullptr, 0, nullptr, &restricted))
            restricted = nullptr;
    }
    // CloseHandle may change the last error, which callers read when the result is null, so it is
    // saved and put back.
    DWORD e = GetLastError();
    CloseHandle(self);
    SetLastError(e);
    return restricted;
}

BOOL start_process(HANDLE token, char *line, DWORD creation_flags, STARTUPINFOA *si, PROCESS_INFORMATION *pi)
{
    BOOL ok = FALSE;
    DWORD e = 0;
    for (int n = 0; n < 5; n++) {
        // The pauses before the second to fifth tries are 100, 200, 400 and 800 ms, so a start
        // that keeps failing gives up after about 1.5 seconds of sleeping.
        if (n > 0)
            Sleep(50u << n);
        ok = token ? CreateProcessAsUserA(token, nullptr, line, nullptr, nullptr, TRUE, creation_flags, nullptr,
                                          nullptr, si, pi)
                   : CreateProcessA(nullptr, line, nullptr, nullptr, TRUE, creation_flags, nullptr, nullptr, si, pi);
        // Read at once, before the message below can overwrite it. An error other than
        // ERROR_INTERNAL_ERROR ends the loop, so real failures are reported without delay.
        e = GetLastError();
        if (ok || e != ERROR_INTERNAL_ERROR)
            break;
        std::fprintf(stderr, "harness: CreateProcess failed with error %lu (Wine, under load): starting again\n", e);
    }
    SetLastError(e);
    return ok;
}

child start_child_in(HANDLE token, const std::string &program, const std::string &name,
                     const std::vector<std::string> &args, DWORD creation_flags)
{
    static LONG seq;
    child c;
    char base[MAX_PATH];
    GetTempPathA(sizeof base, base);
    c.out_path_ = std::string(base) + "kivchild-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(InterlockedIncrement(&seq)) + ".out";
    // TRUE makes the handle inheritable; without it the child could not use it as its output.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    c.out_ = CreateFileA(c.out_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (c.out_ == INVALID_HANDLE_VALUE) {
        // CreateFileA reports failure as INVALID_HANDLE_VALUE while the class uses null for no
        // handle, so it is changed before the destructor can try to close it.
        c.out_ = nullptr;
        ADD_FAILURE() << "cannot create child output file " << c.out_path_ << " err " << GetLastError();
        return c;
    }
    std::string cmd = quote(program) + " --child " + quote(name);
    for (auto &a : args)
        cmd += " " + quote(a);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // Both streams share one handle and so one file position: their writes follow each other
    // instead of overwriting.
    si.hStdOutput = c.out_;
    si.hStdError = c.out_;
    PROCESS_INFORMATION pi = {};
    // CreateProcess takes a writable command line, so the text is copied into a buffer and
    // terminated by hand.
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back(0);
    if (!start_process(token, line.data(), creation_flags, &si, &pi)) {
        ADD_FAILURE() << "CreateProcess failed for child " << name << " err " << GetLastError();
        return c;
    }
    // The thread handle is not needed. The process handle now belongs to c, which closes it in
    // wait() or kill().
    CloseHandle(pi.hThread);
    c.proc_ = pi.hProcess;
    c.pid_ = pi.dwProcessId;
    return c;
}

child_result run_child(const std::string &name, const std::vector<std::string> &args, DWORD timeout_ms)
{
    child c = start_child(name, args);
    // The output is already copied into the result when c goes out of scope and deletes its file.
    return c.wait(timeout_ms);
}

} // namespace kivtest

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
        auto &m = kivtest::children();
        auto it = m.find(argv[2]);
        if (it == m.end()) {
            std::fprintf(stderr, "unknown child role %s\n", argv[2]);
            return 97;
        }
        /* Binary streams: parents compare output byte for byte. */
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
        // Unbuffered output reaches the file at once, so what a role printed survives if it
        // crashes or is killed on time-out.
        setvbuf(stdout, nullptr, _IONBF, 0);
        // The role sees only its own arguments: "prog --child NAME a b" has argc 5, so the role
        // gets 2 and its argv[0] is "a".
        int rc = it->second(argc - 3, argv + 3);
        std::fflush(stdout);
        std::fflush(stderr);
        return rc;
    }
    // Takes GoogleTest's own flags out of argv, and must run before RUN_ALL_TESTS.
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
