/*
 * Helpers of the kivemuctl tests: the tool run as a child program with a
 * bound, board events that children set when they are ready, and the
 * registry values that install and uninstall change, kept and put back.
 */
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kivtest.h"
#include "server_fixture.h"

namespace ctltest {

inline std::string me() { return std::to_string(GetCurrentProcessId()); }

inline std::string ctl_exe() { return kivtest::self_dir() + "kivemuctl.exe"; }

/* kivemuctl run to its end: exit code and output (stdout and stderr). A run
 * that outlives the bound is killed and reported. */
inline kivtest::child_result ctl(const std::vector<std::string> &args, DWORD timeout_ms = 60000)
{
    kivtest::child_result r;
    kivtest::program p;
    r.started = p.start(ctl_exe(), args);
    if (!r.started) {
        ADD_FAILURE() << "cannot start " << ctl_exe() << " err " << GetLastError();
        return r;
    }
    r.timed_out = !p.wait(timeout_ms, &r.exit_code);
    /* The console's line ends, as a person sees them, become "\n". */
    for (char ch : p.output())
        if (ch != '\r')
            r.output += ch;
    if (r.timed_out)
        ADD_FAILURE() << "kivemuctl did not end within " << timeout_ms << " ms and was killed:\n" << r.output;
    return r;
}

inline bool has(const kivtest::child_result &r, const std::string &text)
{
    return r.output.find(text) != std::string::npos;
}

/* For assertion messages. */
inline std::string shown(const kivtest::child_result &r)
{
    return "exit code " + std::to_string(r.exit_code) + ", output:\n" + r.output;
}

/* An event a child of this test sets when it is ready. */
inline HANDLE board(const std::string &parent, const std::string &what)
{
    return CreateEventA(nullptr, TRUE, FALSE, ("Local\\kivctltest-" + parent + "-" + what).c_str());
}

/* Waits (bounded) until the server's log holds text. */
inline bool logged(const kivtest::server &srv, const std::string &text) { return srv.log_has(text, 15000); }

/* A string value under HKLM; empty when absent. */
inline std::string regstr(const char *key, const char *value, DWORD *type = nullptr)
{
    char buf[1024] = "";
    DWORD size = sizeof buf - 1, t = 0;
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return "";
    LONG e = RegQueryValueExA(k, value, nullptr, &t, reinterpret_cast<BYTE *>(buf), &size);
    RegCloseKey(k);
    if (type)
        *type = t;
    return e == ERROR_SUCCESS ? std::string(buf) : std::string();
}

inline bool regdword(const char *key, const char *value, DWORD *out)
{
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    DWORD size = sizeof *out, t = 0;
    LONG e = RegQueryValueExA(k, value, nullptr, &t, reinterpret_cast<BYTE *>(out), &size);
    RegCloseKey(k);
    return e == ERROR_SUCCESS && t == REG_DWORD;
}

inline bool regkey(const char *key)
{
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

constexpr const char *kKivKey = "SOFTWARE\\ZOLVANE\\Tervalith";
constexpr const char *kSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Q7ZRkiv";

/* Keeps the installation's registry values of the test's prefix and puts
 * them back, so that the other tests of the program still find the build's
 * message library. */
class registry_guard {
public:
    registry_guard() : kivpath_(regstr(kKivKey, "KivPath")), source_(regkey(kSourceKey)) {}
    ~registry_guard()
    {
        HKEY k;
        if (!kivpath_.empty() &&
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKivKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) ==
                ERROR_SUCCESS) {
            RegSetValueExA(k, "KivPath", 0, REG_SZ, reinterpret_cast<const BYTE *>(kivpath_.c_str()),
                           (DWORD)kivpath_.size() + 1);
            RegCloseKey(k);
        }
        if (!source_)
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, kSourceKey);
    }
    const std::string &kivpath() const { return kivpath_; }

private:
    std::string kivpath_;
    bool source_;
};

} // namespace ctltest
