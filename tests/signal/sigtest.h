/*
 * Shared pieces of the signal tests.
 *
 * The test program itself is a client: before the first case it starts the
 * emulation server, with a trace path in a fresh folder, and attaches; child roles attach to the same server. Cases in the test process
 * get a clean signal state from the fixture (no handlers, nothing pending,
 * an empty mask on the calling thread); cases whose signals must cross
 * processes, or that must begin in a fresh process, run in child roles.
 */
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "diag/diag.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "ipcfixture.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "signal/internal.h"
#include "signal/signal.h"

namespace sigtest {

/* Child roles report a failed check through their exit code and output. */
#define CHILD_CHECK_EQ KIV_FIX_CHECK_EQ_ERR

/* Where the trace files of this test program's processes go. */
const std::string &trace_dir();
/* The trace text of a process (the prefix cut off every line). */
std::vector<std::string> trace_lines(DWORD pid);
/* This process's lines written after mark (a count from trace_count()). */
size_t trace_count();
std::vector<std::string> trace_since(size_t mark);
/* The lines of since that start with prefix, in order. */
using ipcfix::lines_starting;

/* The signal table as callers know it: name, number, bit of word 0, in
 * delivery order. */
struct row {
    const char *name;
    int signo;
    int bit;
};
extern const row rows[7];
/* The word-0 bit of a signal number; 0 for a number not in the table. */
uint32_t bit_of(int signo);

/* What handlers record: the signal and the thread of each call, in order. */
struct hit {
    int signo;
    DWORD tid;
};
void __cdecl record(int signo);
void __cdecl record_b(int signo); /* a second handler, recorded the same way */
std::vector<hit> hits();
std::vector<int> hit_signals();
void clear_hits();

/* Installs handler for signo (act only; no oact). 0 on success. */
int handle(int signo, kiv_sighandler_t handler);
/* The set of the given signals. */
kiv_sigset_t set_of(std::initializer_list<int> signos);
kiv_sigset_t all_seven();
/* Waits up to ms for a delivery on this thread with mask (null: the
 * thread's own set): 1 when signals were taken, 0 at the deadline, -1. */
int deliver_within(DWORD ms, const kiv_sigset_t *mask = nullptr);
/* Takes every pending signal without running anything. */
void drain();

/* Resets every handler to none and drains; the calling thread's mask
 * becomes empty. */
void clean_state();

/* Runs call(&err) with the attach check off and checks the refusal every
 * operation gives then: -1, errno 22, message 9903 once, and just its
 * request line and the error reply of name with details. */
::testing::AssertionResult refused_detached(const char *name, int details, const std::function<int(int *)> &call);

using ipcfix::detached_scope;

/* The fixture of the cases that run in the test process. */
class sig : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

/* The message reports of one number with their arguments (after the two
 * leading strings). */
inline std::vector<std::vector<std::string>> reported(kivtest::report_capture &cap, unsigned msgno)
{
    return ipcfix::report_args(cap, msgno);
}

/* Names of the parent's coordination events; children open them. */
std::string event_name(DWORD parent, const char *what);
/* Auto-reset events "ready" (child to parent) and "go" (parent to child). */
struct sync_pair {
    sync_pair(DWORD parent, bool create);
    ~sync_pair();
    sync_pair(const sync_pair &) = delete;
    sync_pair &operator=(const sync_pair &) = delete;
    bool ok() const { return ready && go; }
    HANDLE ready = nullptr, go = nullptr;
};

/* Runs a child role and expects exit code 0 (its output shown otherwise). */
void expect_child_ok(const std::string &role, const std::vector<std::string> &args, DWORD ms = 30000);
/* Starts role with this process's id as its argument into c and waits,
 * bounded, until it has set sp.ready. */
::testing::AssertionResult start_ready(const std::string &role, sync_pair &sp, kivtest::child &c);

using ipcfix::parent_pid;
using ipcfix::str;
/* The name of a process's semaphore for a signal name. */
std::string semname(const char *signame, DWORD pid);
/* Whether a semaphore of that name exists. */
bool sem_exists(const std::string &name);

} // namespace sigtest
