/*
 * Helpers of the full System V mode tests: the server this program starts
 * in full mode, short forms of the calls, and child roles' plumbing.
 *
 * The test program is a client of a server started with "sysv=full"; child
 * roles attach to the same server. Cases that cross processes meet their
 * children through named events (boards).
 */
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ipcfixture.h"
#include "kivtest.h"
#include "kivwinntlib.h"
#include "server_fixture.h"

#define CHILD_CHECK KIV_FIX_CHECK
#define CHILD_CHECK_EQ KIV_FIX_CHECK_EQ_ERR

namespace sysvtest {

/* The limits the full-mode server runs with. */
constexpr int kSemmsl = 8, kSemvmx = 32767, kSemopm = 32;

/* The arguments that start this program's server. */
std::vector<std::string> server_args();

/* kivemuctl run to its end with args: exit code and output. */
kivtest::child_result ctl(const std::vector<std::string> &args);

/* ---- semaphore sets ------------------------------------------------------ */

/* A new private set of n members; -1 (and a test failure) when refused. */
int mkset(int n);
/* semctl with an int argument, or with an address for the commands that
 * take one; *errout gets the errno (0 when untouched). */
int ctl(int id, int num, int cmd, int arg = 0, int *errout = nullptr);
int ctlp(int id, int num, int cmd, void *arg, int *errout = nullptr);
/* A semop of the operations given; *errout gets the errno. */
int ops(int id, std::vector<kiv_sembuf> v, int *errout = nullptr);

/* ---- processes ----------------------------------------------------------- */

using ipcfix::board;
using kivtest::expect_check_clean;
using ipcfix::eventually;
using ipcfix::expect_ok;
using ipcfix::set_board;
using ipcfix::start;
using ipcfix::wait_board;

} // namespace sysvtest
