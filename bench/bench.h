/* The benchmark registry: cases measured by the parent, roles run in children. */
#pragma once
#include <windows.h>
#include <functional>
#include <string>

namespace kivbench {

struct bench_case {
    std::string name;
    std::string unit;
    char floor; /* 'A' or 'B' for a floor, 0 for one of ours */
    std::function<double(int rounds)> run; /* seconds per op, < 0 on failure */
};

struct child_role {
    std::string name;
    std::function<int(const std::string &tag, int rounds)> run; /* exit code */
};

struct registrar {
    explicit registrar(bench_case c);
    explicit registrar(child_role r);
};

HANDLE start_self(const std::string &role, const std::string &tag, int rounds);
bool finish_child(HANDLE p);
std::string unique_tag();

/* Win32 object calls made by this process's library code since the last
 * reset, per op; < 0 when not counted. */
void reset_call_count();
double call_count_per_op(int rounds);

} // namespace kivbench
