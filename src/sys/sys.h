/*
 * System services: time, system information, files, name services.
 *
 * The exported calls are declared in kivwinntlib.h. What is here are the
 * pieces of the time-zone set-up that kiv_emu_tzset strings together, kept
 * apart so that each can be driven on its own: the runtime library's zone
 * state as one record, the TZ parse and the Windows-settings conversion;
 * and the services block that the name services and the ftok keys read.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include "base/shared.h"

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
void kiv_sys_tzget(kiv_tzstate *st);
void kiv_sys_tzput(const kiv_tzstate *st);
/* Applies a non-empty TZ text to *st; the daylight bias stays as it was. */
void kiv_sys_tzparse(const char *tz, kiv_tzstate *st);
/* Applies Windows time-zone information to *st. */
void kiv_sys_tzwin(const TIME_ZONE_INFORMATION *tzi, kiv_tzstate *st);

/* ---- services block (services.cpp) ---------------------------------------
 * Made at attach, freed at detach: what the process calls and the name
 * services keep of the global area, and whether this library started
 * Windows Sockets. */
enum : uint32_t {
    KIV_SVC_SOCKETS = 0x1, /* WSAStartup succeeded for this block; WSACleanup at teardown */
};

struct kiv_svcblk {
    kiv_garea_hdr *area;        /* the mapped global area */
    volatile uint32_t flags;    /* KIV_SVC_* */
    kiv_ftoktbl *ftok;          /* the ftok path table; null when the area has none */
    const FILETIME *stamp;      /* the process block's start stamp */
    uint32_t srv_pid;           /* copies of the header's server identity: the */
    uint32_t srv_tid;           /* server's tag for the process requests */
};

extern kiv_svcblk *kiv_sys_svc;

/* Attach step: 0, or -1 (message 9916) which fails the attach. */
int kiv_emu_svcinit(kiv_garea_hdr *area, FILETIME *stamp);
/* Detach step: shuts sockets down when this block started them, frees the block. */
void kiv_emu_svcterm(void);
/* Starts Windows Sockets 1.1 once for the block: 0 when usable, -1 when
 * WSAStartup failed (the next lookup tries again). */
int kiv_sys_svcsockets(kiv_svcblk *svc);
