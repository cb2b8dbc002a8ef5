/*
 * Shared pieces of the system-services tests: the library's message output
 * set up once per test program (so that reports reach ReportEventA with
 * their insertion strings), and a fixture that puts the Win32 call table
 * back after every case.
 */
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "capture.h"
#include "base/syscall.h"
#include "ipcfixture.h"

namespace systest {

/* Every case may replace call-table entries; none leaks into the next. */
class calls : public ::testing::Test {
protected:
    void TearDown() override { kiv_sys_reset(); }
};

/* The insertion strings of the one report of msgno (strings 3 onwards), or
 * a failure naming what was reported instead. */
inline ::testing::AssertionResult reported(kivtest::report_capture &cap, unsigned msgno,
                                           const std::vector<std::string> &args)
{
    return ipcfix::reported_once(cap, msgno, args);
}

} // namespace systest
