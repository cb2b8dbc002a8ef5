/*
 * Signals, process-local: the signal table, the signal block with its seven
 * records, and the helpers the signal files share. Nothing here lies in
 * shared memory; other processes reach this process's signals only through
 * the named semaphores.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include "base/shared.h"
#include "kivwinntlib.h"

enum {
    KIV_SIG_COUNT = 7,              /* rows of the signal table */
    KIV_SIG_SEMMAX = 268435455,     /* most deliveries one semaphore holds pending */
    KIV_SIG_NAMEMAX = 64,           /* "Global\KIV_" + name + "_" + 8 digits fits easily */
};

/* The values callers pass as a handler for "default" and "ignore". Neither
 * is a function: 0 is no handler (the signal is consumed and only interrupts
 * the call), 1 marks the record ignored (the wait discards the signal). */
#define KIV_SIGH_DEFAULT KIV_SIG_DFL
#define KIV_SIGH_IGNORE KIV_SIG_IGN

/* One row of the signal table. The row order is the order of the wait list
 * and so the order in which pending signals are delivered. */
struct kiv_sigrow {
    const char *name; /* part of the semaphore names */
    int32_t signo;
    uint32_t bits[4]; /* the signal as a full set: one bit of word 0 */
};

extern const kiv_sigrow kiv_signal_table[KIV_SIG_COUNT];

/* The row of a signal number, or -1 when the table has none (also for 0). */
int kiv_sig_row(int signo);

/* Builds "Global\KIV_<name>_<pid in 8 hex digits>" into buffer. */
void kiv_sig_semname(int row, uint32_t pid, char *buffer);

/* Signal block flag bits, all the timer's. */
enum : uint32_t {
    KIV_SB_TIMER_RUN = 0x1,   /* timer thread running */
    KIV_SB_TIMER_STOP = 0x2,  /* timer thread asked to stop */
    KIV_SB_TIMER_FAIL = 0x4,  /* timer thread ended after a failed wait */
    KIV_SB_TIMER_EVENT = 0x8, /* timer event created */
};
/* Signal record flag bits. */
enum : uint32_t {
    KIV_SR_OPEN = 0x1,    /* semaphore open */
    KIV_SR_IGNORED = 0x2, /* the wait discards the signal */
};

struct kiv_sigrec {
    volatile uint32_t flags;
    uint32_t creator_tid;                /* thread that made the semaphore (recorded only) */
    int32_t signo;                       /* copied from the table */
    kiv_sighandler_t volatile handler;   /* 0 = none; written by kiv_emu_sigaction */
    volatile uint32_t action_flags;      /* KIV_SA_RESTART counts; the rest is stored and returned */
    HANDLE sem;                          /* this process's semaphore for the signal */
    uint32_t bits[4];                    /* copied from the table */
};

struct kiv_sigblk {
    volatile uint32_t flags;   /* KIV_SB_* */
    const FILETIME *stamp;     /* start stamp in the process block */
    kiv_garea_hdr *area;       /* global area: the server's tag for the probe */
    uint32_t pid;              /* names this process's semaphores; the timer's target */
    uint32_t setup_tid;        /* thread that made the block (recorded only) */
    HANDLE timer_thread;
    uint32_t timer_tid;
    HANDLE timer_event;        /* unnamed, auto-reset: wakes the timer thread */
    volatile int32_t timer[4]; /* interval s, interval us, value s, value us */
    uint32_t empty[4];         /* stays zero: what a masked signal is compared with */
    uint32_t pend_flags;       /* KIV_SP_*: the pending word's set-up */
    HANDLE pend_map;           /* the pending word's mapping */
    kiv_sigpend *pend;         /* the pending word (shared.h), mapped */
    kiv_sigrec rec[KIV_SIG_COUNT];
};

/* From attach to detach; null before, after, and without a server. */
extern kiv_sigblk *kiv_signal_blk;

/* Detach: stops the timer thread (bounded) and releases its thread handle
 * and event, clearing their bits. */
void kiv_sig_timerstop(kiv_sigblk *sb);

/* The calling thread's blocked-signal set, its thread block made on first
 * use; null when no block can be had. */
uint32_t *kiv_sig_thrmask(void);

/* Bits of kiv_sigblk.pend_flags. */
enum : uint32_t {
    KIV_SP_MAP = 0x1,  /* pending-word mapping created */
    KIV_SP_VIEW = 0x2, /* pending-word view mapped */
};

/* The name of a process's pending-word mapping (shared.h). */
void kiv_sig_pendname(uint32_t pid, char *buffer);
/* One count taken off a process's semaphores: the pending word goes down
 * by one, never below 0. */
void kiv_sig_pendtake(kiv_sigpend *p);

/* The four words a request line prints for a set pointer: the set's words,
 * or zeros for a null pointer so that tracing never faults. */
struct kiv_sigwords {
    uint32_t w[4];
};
kiv_sigwords kiv_sig_words(const kiv_sigset_t *set);

/* Stores an errno for the caller; a null errno pointer is skipped. */
static inline void kiv_sig_seterr(int *err, int e)
{
    if (err)
        *err = e;
}
