/*
 * Gives attach and detach empty step tables, so the frame runs no subsystem steps.
 */
#include "frame/hooks.h"

// The null init ends the attach loop.
const kiv_attach_step kiv_attach_steps[] = {
    {nullptr, nullptr},
};

const kiv_detach_step kiv_detach_steps_early[] = {
    {nullptr, nullptr},
};

const kiv_detach_step kiv_detach_steps_mid[] = {
    {nullptr, nullptr},
};

const kiv_detach_step kiv_detach_steps_late[] = {
    {nullptr, nullptr},
};

// Nonzero would fail the attach.
int kiv_hook_thrinit(void) { return 0; }
void kiv_hook_thrterm(void) {}
