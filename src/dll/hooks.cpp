/*
 * The attach and detach step tables (frame/hooks.h): the one place that
 * names every subsystem's set-up and teardown, in their fixed order.
 */
#include "frame/hooks.h"
#include "frame/caltable.h"
#include "frame/channel.h"
#include "frame/threads.h"
#include "lock/lock.h"
#include "msg/msg.h"
#include "sem/sem.h"
#include "shm/shm.h"
#include "signal/signal.h"
#include "sys/sys.h"

const kiv_attach_step kiv_attach_steps[] = {
    {"call table", kiv_emu_calprep},
    /* The mutex table cannot see the call table below it: its sweep is
     * registered here, and so is what starts the thread that runs it when
     * a caller's mutex is first taken. Without a call table there is no
     * sweep; locks still work. */
    {"mutex table",
     [](kiv_garea_hdr *a, FILETIME *s) {
         int rc = kiv_emu_mtxtblinit(a, s);
         if (rc == 0) {
             kiv_emu_caladd(kiv_emu_mtxsweep);
             kiv_lock_usehook = kiv_emu_calstart;
             kiv_lock_ownset(a, nullptr);
         }
         return rc;
     }},
    {"signal block", kiv_emu_sigtblinit},
    /* Attach gives the channel no interrupt event. */
    {"channel block", [](kiv_garea_hdr *a, FILETIME *s) { return kiv_emu_insinit(a, s, nullptr); }},
    {"services block", kiv_emu_svcinit},
    {"message-queue context", kiv_emu_msginit},
    {"semaphore cache", kiv_emu_seminit},
    {"attach table", kiv_emu_shminit},
    {"registration", kiv_emu_libregister},
    {nullptr, nullptr},
};

const kiv_detach_step kiv_detach_steps_early[] = {
    {"attach table", kiv_emu_shmterm},
    {"semaphore cache", kiv_emu_semterm},
    {"services block", kiv_emu_svcterm},
    {"signal block", kiv_emu_sigtblterm},
    {nullptr, nullptr},
};

const kiv_detach_step kiv_detach_steps_mid[] = {
    {"call table", kiv_emu_calterm},
    {nullptr, nullptr},
};

const kiv_detach_step kiv_detach_steps_late[] = {
    {"message-queue context", kiv_emu_msgterm},
    {"channel block", kiv_emu_insterm},
    {"mutex table",
     [] {
         kiv_emu_caldel(kiv_emu_mtxsweep);
         kiv_emu_mtxtblterm();
     }},
    {nullptr, nullptr},
};

int kiv_hook_thrinit(void) { return kiv_emu_thrinit(); }
void kiv_hook_thrterm(void) { kiv_emu_thrterm(); }
