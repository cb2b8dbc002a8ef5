/*
 * Expands one call list twice, so the table's initial and restored entries name the same
 * functions.
 */
#include "frame/syscall.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Entries initialise by position, so list order matters here.
kiv_sys_table kiv_sys = {
#define KIV_SYSCALL(name) &::name,
#include "frame/syscall_list.h"
#undef KIV_SYSCALL
};

void kiv_sys_reset(void)
{
#define KIV_SYSCALL(name) kiv_sys.name = &::name;
#include "frame/syscall_list.h"
#undef KIV_SYSCALL
}
