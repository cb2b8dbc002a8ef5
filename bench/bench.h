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
    /* A row of a concurrency series: the series' name and its pairs at once
     * (each a thread of the measuring process and a peer process); its op is
     * a round trip of one pair. Empty and 0 for the other rows. */
    std::string family = {};
    int pairs = 0;
};

/* The row name of a series at n pairs: "F, 1 pair (threaded)" or
 * "F, n concurrent pairs". */
std::string concurrent_name(const std::string &family, int n);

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
/* A case that counts its own calls (only its timed loop, or both processes
 * of a pair) gives its figure here; it replaces the default for this run. */
void set_calls_per_op(double calls);

/* A remark printed at the end of the case's row (what is counted, ratios);
 * the last one set in the run is printed. */
void set_note(const std::string &note);
const std::string &note();

/* The emulation server for the library's cases: started once before the
 * cases with args added to its command line (" --set msgmni=128"), stopped
 * at the end (bounded). start is false when no server could be had; the
 * library's cases then fail. */
bool server_start(const std::string &args);
void server_stop();

/* Memory figures printed after the table; settings says what the server
 * was started with. */
void print_memory(const std::string &settings);

} // namespace kivbench
