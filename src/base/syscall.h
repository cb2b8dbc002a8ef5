/*
 * Win32 call table.
 *
 * Library code calls the Win32 functions listed in syscall_list.h through
 * kiv_sys.Name(...) instead of Name(...). In the product the table holds the
 * real functions and is never written but by kiv_sys_atexit. Tests that link kivcore statically
 * replace single entries to inject a failure at one call site or to capture
 * what reaches ReportEventA; kiv_sys_reset() puts the real functions back.
 */
#pragma once
#include <winsock2.h> /* before windows.h: the table holds the socket calls too */
#include <windows.h>
#include <aclapi.h> /* GetSecurityInfo */
#include <ntsecapi.h> /* SystemFunction036, the system's random source */
#include <sddl.h>   /* ConvertSidToStringSidA */

struct kiv_sys_table {
#define KIV_SYSCALL(name) decltype(&::name) name;
#include "base/syscall_list.h"
#undef KIV_SYSCALL
};

extern kiv_sys_table kiv_sys;

/* Restores every entry to the real Win32 function. */
void kiv_sys_reset(void);
/* At the process's end, once nothing but the last detach runs: from here
 * on CloseHandle and UnmapViewOfFile do nothing and succeed, since the
 * system closes every handle and view a moment later, each a request
 * saved. The only write to the table outside tests. */
void kiv_sys_atexit(void);
