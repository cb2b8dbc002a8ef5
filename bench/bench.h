/* The benchmark registry: cases measured by the parent, roles run in children. */
#pragma once
#include <windows.h>
#include <functional>
#include <string>

namespace kivbench {

struct bench_case {
    std::string name;
    std::string unit;
    int floor; /* a floor_kind for a single floor, -1 for the other rows */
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
/* Waits up to 60 s for the child (ended by force after), closes its handle;
 * true when it exited with 0. *exit_code, when given, gets its exit code. */
bool finish_child(HANDLE p, DWORD *exit_code = nullptr);
std::string unique_tag();

/* ---- counting ---------------------------------------------------------------
 * Requests are counted from Wine's own server trace (WINEDEBUG=+server), in a
 * pass of their own (bench/run.sh; the trace slows every request, so that
 * pass is never timed): the trace holds every request of every thread of
 * every process — the library's helper threads, the emulation server's share
 * — which no counter inside one process can see. The processes mark the
 * trace with opens of events that do not exist ("kivbench-mark ..."), which
 * bench/count.py finds: which process is which, which case runs, and the
 * window of each case's ops. Outside counting mode a mark costs nothing. */
bool counting();
/* The process's role ("main", "server 123", a child role's name). */
void mark_process(const std::string &role);
/* The case about to run; its windows are counted for it. */
void mark_case(const std::string &name);
/* The counted part of the case: every request between these two, of every
 * process, divided by ops. */
void mark_begin();
void mark_end(long ops);

/* The request counts of the counting pass, read from the file count.py
 * wrote beside this program: per op, and the requests that made them. Empty
 * when the case was not counted. */
void load_counts();
std::string counted_per_op(const std::string &case_name);
std::string counted_detail(const std::string &case_name);

/* A remark printed at the end of the case's row (what is counted, ratios);
 * the last one set in the run is printed. */
void set_note(const std::string &note);
const std::string &note();

/* The emulation server for the library's cases: started once before the
 * cases with args added to its command line (" --set msgmni=128"), stopped
 * at the end (bounded). start is false when no server could be had; the
 * library's cases then fail. The measuring process loads the library once
 * the server runs. */
bool server_start(const std::string &args);
void server_stop();

/* Pinned mode: this process and the children it starts on one CPU (they
 * pin themselves at start from the environment, as well as inheriting the
 * mask); unpinned: every CPU. */
void set_pinned(bool on);
void pin_from_environment();

/* Memory figures printed after the table; settings says what the server
 * was started with. */
void print_memory(const std::string &settings);

/* The file beside this program: "kivbench-counts.txt" and the like. */
std::string beside_exe(const std::string &file);

} // namespace kivbench
