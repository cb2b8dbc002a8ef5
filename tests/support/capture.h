/*
 * Captures what the library hands to ReportEventA (Wine keeps no event log),
 * for tests that link the static archive. install() replaces the table entry;
 * the destructor puts the real call back.
 */
#pragma once
#include <windows.h>
#include <mutex>
#include <string>
#include <vector>
#include "base/syscall.h"

namespace kivtest {

struct report {
    WORD type;
    DWORD id;
    std::vector<std::string> strings;
    std::string data;
    unsigned msgno() const { return id & 0xffff; }
};

class report_capture {
public:
    report_capture()
    {
        clear();
        install();
    }
    ~report_capture() { kiv_sys.ReportEventA = &::ReportEventA; }
    /* (Re)installs the fake, e.g. after kiv_sys_reset(); keeps what was captured. */
    void install() { kiv_sys.ReportEventA = &fake; }
    std::vector<report> reports()
    {
        std::lock_guard<std::mutex> g(mu());
        return all();
    }
    /* The reports of one message number. */
    std::vector<report> of(unsigned msgno)
    {
        std::vector<report> r;
        for (auto &x : reports())
            if (x.msgno() == msgno)
                r.push_back(x);
        return r;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu());
        all().clear();
    }

private:
    static std::mutex &mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<report> &all()
    {
        static std::vector<report> v;
        return v;
    }
    static BOOL WINAPI fake(HANDLE, WORD type, WORD, DWORD id, PSID, WORD n, DWORD size, LPCSTR *strs,
                           LPVOID data)
    {
        report r{type, id, {}, {}};
        for (WORD i = 0; i < n; i++)
            r.strings.push_back(strs && strs[i] ? strs[i] : "(null)");
        if (data && size)
            r.data.assign(static_cast<const char *>(data), size);
        std::lock_guard<std::mutex> g(mu());
        all().push_back(r);
        return TRUE;
    }
};

} // namespace kivtest
