/*
 * Diagnostics internals: the message catalogue record and the process-wide
 * message output state. Library code reports through kiv_emu_erroutput and
 * friends only; tests reach in here to build the destination situations.
 */
#pragma once
#include <windows.h>
#include <cstdint>

/* One catalogue record; the array ends with an all-zero record. */
struct kiv_msgrec {
    int32_t msgno;
    uint32_t eventid;   /* (severity << 30) | 0x20000000 | 0x00010000 | msgno */
    int32_t mode;       /* bit 0: console, bit 2: event log */
    int32_t argc;       /* insertion strings cut from the formatted arguments */
    const char *format; /* printf format, each insertion string ending in "!" */
};

/* Generated from catalogue.txt, ascending by number, terminator last. */
extern const kiv_msgrec kiv_diag_msgcat[];

/* The record of msgno, or the terminating record (event id 0). */
const kiv_msgrec *kiv_diag_msgfind(int msgno);

/* Message output state flag bits. */
enum : uint32_t {
    KIV_MS_LIBRARY = 0x1, /* message library loaded */
    KIV_MS_SOURCE = 0x2,  /* event source registered */
};

/* Written only by set-up, teardown and kiv_emu_msgmodeset; read without a lock. */
struct kiv_msgstate {
    uint32_t flags;
    HMODULE library;       /* valid while KIV_MS_LIBRARY */
    HANDLE source;         /* valid while KIV_MS_SOURCE */
    uint32_t language;     /* 0 until the first set-up, then 0x0800 for good */
    volatile int32_t mode; /* output-mode override, 0 = none */
    volatile LONG tried;   /* a set-up has finished since the last teardown (a report's own comes first) */
};

extern kiv_msgstate kiv_diag_msgstate;

/* Buffer sizes callers of the message layer rely on. */
enum {
    KIV_MSG_DIRMAX = 256,   /* installation directory, with its terminator */
    KIV_MSG_ARGMAX = 2048,  /* formatted insertion text */
    KIV_MSG_TEXTMAX = 1024, /* formatted message text */
    KIV_MSG_PIECEMAX = 15,  /* insertion strings cut from the arguments */
};
