/*
 * Shared pieces of the semaphore and shared-memory tests (both programs
 * build this file).
 *
 * The test program itself is a client: before the first case it starts the
 * real emulation server with small limits, a one-second sweep period and a
 * trace path in a fresh folder, and attaches; child roles attach to the
 * same server. Cases that cross processes start children of this program
 * and meet them through named events.
 */
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "fakeserver.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "ipcfixture.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "srvtest.h"

namespace ipctest {

/* The limits the test server runs with. */
constexpr int kSemmni = 16, kSemmsl = 8, kSemvmx = 32767, kShmseg = 4, kShmmni = 16;

/* ---- trace ------------------------------------------------------------- */

/* The trace text of a process, the prefix cut off every line. */
std::vector<std::string> trace_lines(DWORD pid);
size_t trace_count();
/* This process's lines written after mark (a count from trace_count()). */
std::vector<std::string> trace_since(size_t mark);
/* Lines of since that start with prefix, in order. */
inline std::vector<std::string> starting(const std::vector<std::string> &since, const std::string &prefix)
{
    return ipcfix::lines_starting(since, prefix);
}
/* printf into a std::string. */
std::string fmt(const char *format, ...) __attribute__((format(gnu_printf, 1, 2)));
/* The reply line as every exit writes it. */
std::string reply(const char *name12, int rc, int err, int details);

/* ---- messages ---------------------------------------------------------- */

/* The arguments of every report of msgno, after the two leading strings. */
inline std::vector<std::vector<std::string>> reported(kivtest::report_capture &cap, unsigned msgno)
{
    return ipcfix::report_args(cap, msgno);
}

/* ---- failure injection --------------------------------------------------
 * fail_nth(call::X, n, error) makes the n-th call of X through the call
 * table from now on fail (counted from 1) with that last-error value;
 * reset() puts the entry back. One entry at a time. Calls of any thread
 * count (a case may aim at a thread of its own), but for the library's
 * call-table thread, whose periodic waits no case aims at. */
enum class call {
    CreateFileMappingA,
    OpenFileMappingA,
    MapViewOfFile,
    MapViewOfFileEx,
    CreateSemaphoreA,
    OpenSemaphoreA,
    WaitForSingleObject,
    WaitForMultipleObjects,
    CreateEventA,
    HeapAlloc,
};
void fail_nth(call which, int n, DWORD error = ERROR_NOT_ENOUGH_MEMORY);
/* Whether the injected failure has happened. */
bool failed();
/* Every entry back to the real call, but a report capture stays. */
void reset();

/* ---- objects ----------------------------------------------------------- */

std::string name(unsigned type, unsigned sub, uint32_t n1, uint32_t n2 = 0);
bool mapping_exists(unsigned type, unsigned sub, uint32_t id);
/* The count of member i's Windows semaphore, read by raising it by one and
 * taking that count back; -1 when it cannot be opened. */
long member_count(int semid, int i);

/* ---- processes ---------------------------------------------------------- */

/* Boards, child roles and bounded polls: the fixture's. */
using ipcfix::board;
using ipcfix::eventually;
using ipcfix::expect_child;
using ipcfix::expect_ok;
using ipcfix::set_board;
using ipcfix::start;
using ipcfix::wait_board;
/* A child role's argv[0] as the parent's pid. */
DWORD parent_of(char **argv);

/* The library's attach check is off for the scope's lifetime. */
using ipcfix::detached_scope;

} // namespace ipctest
