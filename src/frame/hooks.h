/*
 * Where the subsystems plug into attach and detach. The frame's attach and
 * detach run these tables; dll/hooks.cpp, above every subsystem, lists them
 * in their fixed order, so the frame needs no subsystem's header. A
 * subsystem that lands adds its set-up and teardown there and nowhere else.
 */
#pragma once
#include <windows.h>
#include "base/shared.h"

struct kiv_attach_step {
    const char *name;
    int (*init)(kiv_garea_hdr *area, FILETIME *stamp); /* 0 = go on */
};
struct kiv_detach_step {
    const char *name;
    void (*term)(void);
};

/* After the trace is open: call table, mutex table, signal block, channel,
 * services, queues, semaphores, shared memory, registration. */
extern const kiv_attach_step kiv_attach_steps[];
/* Before the trace closes: shared memory, semaphores, services, signals. */
extern const kiv_detach_step kiv_detach_steps_early[];
/* After the trace closed, before the watcher stops: the call table. */
extern const kiv_detach_step kiv_detach_steps_mid[];
/* After the drain event: queues, channel, mutex table. */
extern const kiv_detach_step kiv_detach_steps_late[];

/* Thread table: made before the global area is opened, freed after the
 * watcher stopped. */
int kiv_hook_thrinit(void);
void kiv_hook_thrterm(void);
