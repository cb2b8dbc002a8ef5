/*
 * The marks of the counting pass and the counts it produced (bench.h).
 *
 * A mark is an OpenEventA of a name that never exists, "Local\kivbench-mark
 * TEXT": one open_event request in Wine's server trace, with the text in it,
 * in the order of every other request. count.py reads the marks; the
 * process's own request for the mark is not counted.
 */
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "bench.h"

namespace kivbench {

bool counting()
{
    static int on = -1;
    if (on < 0) {
        char v[8];
        on = GetEnvironmentVariableA("KIVBENCH_COUNT", v, sizeof v) > 0;
    }
    return on != 0;
}

static void mark(const std::string &text)
{
    if (!counting())
        return;
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, ("Local\\kivbench-mark " + text).c_str());
    if (h)
        CloseHandle(h);
}

void mark_process(const std::string &role) { mark("process " + role); }
void mark_case(const std::string &name) { mark("case " + name); }
void mark_begin() { mark("begin"); }
void mark_end(long ops) { mark("end " + std::to_string(ops)); }

std::string beside_exe(const std::string &file)
{
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string s(self, n);
    return s.substr(0, s.find_last_of("\\/") + 1) + file;
}

/* case name -> per op, detail; from lines "name\tper op\tdetail". */
static std::map<std::string, std::pair<std::string, std::string>> g_counts;

void load_counts()
{
    FILE *f = std::fopen(beside_exe("kivbench-counts.txt").c_str(), "r");
    if (!f)
        return;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
            l.pop_back();
        size_t a = l.find('\t'), b = a == std::string::npos ? a : l.find('\t', a + 1);
        if (b == std::string::npos)
            continue;
        g_counts[l.substr(0, a)] = {l.substr(a + 1, b - a - 1), l.substr(b + 1)};
    }
    std::fclose(f);
}

std::string counted_per_op(const std::string &c)
{
    auto i = g_counts.find(c);
    return i == g_counts.end() ? std::string() : i->second.first;
}

std::string counted_detail(const std::string &c)
{
    auto i = g_counts.find(c);
    return i == g_counts.end() ? std::string() : i->second.second;
}

} // namespace kivbench
