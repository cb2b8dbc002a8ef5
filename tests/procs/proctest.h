/*
 * Shared pieces of the child-process tests.
 *
 * The test program is a client of a real emulation server that it starts
 * before the first case (with a trace path in a fresh folder). Scenarios in
 * which a process waits for its own children run in child roles, each its
 * own client with its own children, under the bound of run_child: wait()
 * itself has no time limit, and a role keeps the test process's own child
 * list out of every other case. Programs the server starts are this test
 * program again, in the roles below; each of those ends by itself within a
 * bound.
 */
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdio>
#include <string>
#include <vector>

#include "ipcfixture.h"
#include "kivtest.h"
#include "kivwinntlib.h"

namespace proctest {

/* Child roles report a failed check through their exit code and output. */
#define PCHECK_EQ KIV_FIX_CHECK_EQ_ERR

/* The wait status the server reports for a child that exited with code. */
constexpr int exited(int code) { return (code & 0xff) << 8; }

/* execl of this program in a role: argv[0] "kivt", then "--child", role
 * and up to three arguments (null ones are left out). */
int exec_role(int *err, const char *role, const char *a1 = nullptr, const char *a2 = nullptr,
              const char *a3 = nullptr);

/* Polls waitpid(-1, WNOHANG | extra) until it reports a child (bounded):
 * its result, with *stat and *err as it left them; 0 when none ended in
 * time. */
int collect(int *err, int *stat, DWORD ms = 20000, int extra = 0);

/* In a role: checks that waitpid and wait both find no child (ECHILD, and
 * *stat set to 0). 0, or 1 with the difference printed. */
int expect_no_children(void);

/* Waits (bounded) until the process with this id has ended; true when it
 * has (or cannot be opened any more). */
bool ended_within(DWORD pid, DWORD ms);

/* A fresh file name in this program's scratch folder, and its text once it
 * has been written and closed (bounded wait; empty when it never came). */
std::string scratch(const std::string &tag);
std::string text_within(const std::string &path, DWORD ms = 20000);
/* Writes text to path; false on failure. */
bool put_text(const std::string &path, const std::string &text);

/* Lines of this process's trace (the prefix cut off) and a mark to read
 * only what follows. */
std::vector<std::string> trace_lines(DWORD pid);
size_t trace_count();
std::vector<std::string> trace_since(size_t mark);

using ipcfix::detached_scope;

/* Runs a role and expects exit code 0 (its output shown otherwise). */
void expect_role_ok(const std::string &role, const std::vector<std::string> &args = {}, DWORD ms = 60000);

using ipcfix::str;

} // namespace proctest
