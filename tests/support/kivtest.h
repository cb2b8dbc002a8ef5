/*
 * Test support: child roles and bounded child processes.
 *
 * A test program plays two parts. Run normally it is a GoogleTest program;
 * run as "prog --child NAME args..." it runs the child role NAME (defined with
 * KIV_CHILD) and exits with that role's result. Parents start children with
 * run_child/start_child, always with a time bound: a child that outlives it
 * is killed and the test sees timed_out.
 */
#pragma once
#include <windows.h>
#include <string>
#include <vector>

namespace kivtest {

using child_fn = int (*)(int argc, char **argv);

struct child_registrar {
    child_registrar(const char *name, child_fn fn);
};

#define KIV_CHILD(name)                                                         \
    static int kiv_child_##name(int argc, char **argv);                         \
    static ::kivtest::child_registrar kiv_child_reg_##name(#name, kiv_child_##name); \
    static int kiv_child_##name([[maybe_unused]] int argc, [[maybe_unused]] char **argv)

struct child_result {
    DWORD exit_code = 0;
    bool timed_out = false;
    bool started = false;
    std::string output; /* stdout and stderr together */
};

/* A running child. wait() bounds the wait and kills the child on time-out. */
class child {
public:
    child() = default;
    child(const child &) = delete;
    child &operator=(const child &) = delete;
    child(child &&o) noexcept;
    child &operator=(child &&o) noexcept;
    ~child();

    bool started() const { return proc_ != nullptr; }
    DWORD pid() const { return pid_; }
    HANDLE process() const { return proc_; }
    child_result wait(DWORD timeout_ms);
    void kill(); /* TerminateProcess, then reap */

private:
    friend child start_child_of(const std::string &, const std::string &, const std::vector<std::string> &,
                                DWORD);
    friend child start_child_in(HANDLE, const std::string &, const std::string &, const std::vector<std::string> &,
                                DWORD);
    HANDLE proc_ = nullptr;
    DWORD pid_ = 0;
    std::string out_path_;
    HANDLE out_ = nullptr;
};

/* Starts this program as "--child name args..." with its output captured. */
child start_child(const std::string &name, const std::vector<std::string> &args = {},
                  DWORD creation_flags = 0);

/* The same with another test program (one built for the other width) in the
 * child role. */
child start_child_of(const std::string &program, const std::string &name, const std::vector<std::string> &args = {},
                     DWORD creation_flags = 0);

/* start_child_of with a primary token to run it with (null: this
 * process's). */
child start_child_in(HANDLE token, const std::string &program, const std::string &name,
                     const std::vector<std::string> &args, DWORD creation_flags);

/* The same as another account would run it (token: a primary token such as
 * outsider_token's). */
child start_child_as(HANDLE token, const std::string &name, const std::vector<std::string> &args = {});

/* A primary token of this process's with its user and the Administrators
 * group kept for denying only: a process run with it gets nothing an access
 * list grants the administrators (nor, on Windows, this account) and keeps
 * what it grants every account (Authenticated Users). Wine honours the
 * group's deny-only mark, not the user's: there the process still counts as
 * this user. Null on failure (with GetLastError). The caller closes it. */
HANDLE outsider_token(bool group_too = false);
/* (group_too: the token's primary group kept for denying only as well, so
 * the process is no member of the group an access list names.) */

/* Access lists as text, for comparing entry by entry: a SID as
 * "S-1-5-..."; an access list as "SID 0xMASK; SID 0xMASK" in order (an entry
 * that is no allow entry shows its type: "type 1 SID 0xMASK"). */
std::string sid_text(const void *sid);
std::string acl_text(const ACL *acl);
/* This process's user SID (bytes). */
std::vector<unsigned char> token_user();

/* CreateProcessA (CreateProcessAsUserA with a token) of a command line,
 * no security attributes, handles inherited, no environment or folder of
 * its own. The harness's own start of a program: Wine's CreateProcess fails
 * now and then under heavy load with ERROR_INTERNAL_ERROR, the new process
 * gone before any of it ran, and that one failure is tried again (a few
 * times, briefly spaced). The library's and the server's starts have their
 * own such retry (base/start.h) and their own tests; this one keeps a
 * transient of Wine from failing a test of something else. */
BOOL start_process(HANDLE token, char *line, DWORD creation_flags, STARTUPINFOA *si, PROCESS_INFORMATION *pi);

/* start_child + wait. */
child_result run_child(const std::string &name, const std::vector<std::string> &args = {},
                       DWORD timeout_ms = 30000);

/* Path of the running program and of its folder (with a trailing backslash). */
std::string self_path();
std::string self_dir();

/* A fresh empty folder under the temp directory, removed by the caller if it cares. */
std::string temp_dir(const std::string &tag);

/* Reads a whole file; empty on failure. */
std::string read_file(const std::string &path);

} // namespace kivtest
