/*
 * Periodic call thread: one library thread per process that calls a few
 * registered housekeeping functions (the mutex-table sweep, the semaphore
 * cache sweep) once per period taken from the global-area header.
 *
 * "cal" in the names here stands for "call": the periodic call table
 * (kiv_caltbl, kiv_frame_cal) and its calls (kiv_emu_calinit, caladd, ...).
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include "base/shared.h"

/* A registered function: no arguments, its result is ignored. */
using kiv_calfn = int (*)(void);

enum : uint32_t {
    KIV_CAL_SLOTS = 3,
    /* How long teardown waits for the thread to let go of the table. */
    KIV_CAL_STOPWAIT_MS = 5000,
};

/* Call table flag bits. */
enum : uint32_t {
    KIV_CT_THREAD = 0x01,   /* thread created */
    KIV_CT_STOPEVT = 0x02,  /* stop event created */
    KIV_CT_STARTEVT = 0x04, /* started event created */
    KIV_CT_LOCK = 0x08,     /* lock initialised */
    KIV_CT_NOSTART = 0x10,  /* teardown has begun: a thread not made yet is never made */
};

/* Where the thread is, as kiv_caltbl::run records it. */
enum : LONG {
    KIV_CAL_NEW = 0,       /* not yet in its procedure */
    KIV_CAL_RUNNING = 1,
    KIV_CAL_DONE = 2,      /* left its loop: it touches the table no more */
    KIV_CAL_CANCELLED = 3, /* teardown stopped it before it began; it returns at once */
    KIV_CAL_ABANDONED = 4, /* teardown gave up waiting for a pass; the thread frees the table */
};

struct kiv_caltbl {
    uint32_t flags;
    CRITICAL_SECTION lock;     /* guards slots and registered; held across a whole pass */
    HANDLE thread;
    HANDLE stop_event;         /* manual reset; set to stop the thread */
    HANDLE started_event;      /* manual reset; set by the thread when it starts */
    uint32_t period;           /* milliseconds between passes */
    uint32_t capacity;         /* KIV_CAL_SLOTS */
    uint32_t registered;       /* non-empty slots */
    kiv_calfn slots[KIV_CAL_SLOTS];
    volatile LONG run;         /* KIV_CAL_*, changed with interlocked calls */
    volatile LONG stopping;    /* set by teardown before it sets the stop event */
    volatile LONG in_pass;     /* the thread holds the lock for a pass */
};

extern kiv_caltbl *kiv_frame_cal;

/* The table, its events and the thread at once. 0 or -1. */
int kiv_emu_calinit(kiv_garea_hdr *area, FILETIME *stamp);
/* Attach step: the table and its events; the thread comes with the first
 * kiv_emu_calstart (a call that keeps something for the sweeps). 0 or -1. */
int kiv_emu_calprep(kiv_garea_hdr *area, FILETIME *stamp);
/* Makes the thread of a table made by kiv_emu_calprep, once; nothing when
 * it exists, teardown has begun or there is no table. A failure is
 * reported, and the next call tries again. */
void kiv_emu_calstart(void);
/* Detach step: stops the thread (waiting for a running pass) and frees the table. */
void kiv_emu_calterm(void);
/* 0 when fn got a slot; -1 when all slots are taken, fn is null or there is
 * no table. Waits for a running pass. */
int kiv_emu_caladd(kiv_calfn fn);
/* Empties the first slot holding fn; 0 (also when fn was not registered),
 * -1 when there is no table. Waits for a running pass, so fn is not running
 * when this returns (unless fn itself calls it). */
int kiv_emu_caldel(kiv_calfn fn);
