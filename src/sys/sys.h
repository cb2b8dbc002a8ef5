/*
 * System services: time, system information, files.
 *
 * The exported calls are declared in kivwinntlib.h. What is here are the
 * pieces of the time-zone set-up that kiv_emu_tzset strings together, kept
 * apart so that each can be driven on its own: the runtime library's zone
 * state as one record, the TZ parse and the Windows-settings conversion.
 */
#pragma once
#include <windows.h>

/* The runtime library's time-zone state, copied out or to be copied in. */
struct kiv_tzstate {
    long timezone;     /* seconds west of UTC */
    int daylight;      /* non-zero: the zone has a daylight period */
    long dstbias;      /* seconds added to the offset during daylight time */
    char stdname[64];  /* NUL-terminated, as the runtime's 64-byte buffers */
    char dstname[64];
};

/* Copy the runtime's state into *st, or make *st the runtime's state. Both
 * first let the runtime run its own one-time zone set-up, which would
 * otherwise overwrite the state at its first local-time conversion. */
void kiv_emu_tzget(kiv_tzstate *st);
void kiv_emu_tzput(const kiv_tzstate *st);
/* Applies a non-empty TZ text to *st; the daylight bias stays as it was. */
void kiv_emu_tzparse(const char *tz, kiv_tzstate *st);
/* Applies Windows time-zone information to *st. */
void kiv_emu_tzwin(const TIME_ZONE_INFORMATION *tzi, kiv_tzstate *st);
