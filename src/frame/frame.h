/*
 * Library frame: the process block, attach and detach, object names, the
 * security block and object stamps.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include "base/shared.h"

/* Process block flag bits. */
enum : uint32_t {
    KIV_PB_EXITEVT = 0x001,   /* exit event created */
    KIV_PB_MAPPING = 0x002,   /* global-area mapping opened */
    KIV_PB_VIEW = 0x004,      /* global-area view mapped */
    KIV_PB_WATCHER = 0x008,   /* exit watcher thread created */
    KIV_PB_DETACH = 0x020,    /* kiv_emu_libterm began */
    KIV_PB_FIRED = 0x040,     /* the exit event fired */
    KIV_PB_SERVER = 0x080,    /* the server's event was found */
    KIV_PB_LOCK = 0x100,      /* lock initialised */
    KIV_PB_CLOSING = 0x200,   /* the watcher is ending the process */
    KIV_PB_DRAINEVT = 0x400,  /* drain event created */
    KIV_PB_STARTEVT = 0x800,  /* watcher-started event created */
    KIV_PB_SRVGONE = 0x1000,  /* the server's process has ended (seen by the exit watcher) */
};

struct kiv_procblk {
    volatile uint32_t flags;
    CRITICAL_SECTION lock;     /* guards KIV_PB_CLOSING and inflight */
    int32_t inflight;          /* calls now inside a shared-table update; under lock */
    HANDLE drain_event;        /* set when inflight reaches 0 while closing */
    uint32_t pid;
    FILETIME start_stamp;      /* local time at attach, low word first */
    HANDLE exit_event;
    HANDLE area_mapping;
    HANDLE watcher;
    HANDLE watcher_started;
    kiv_garea_hdr *area;       /* base of the mapped global area */
};

/* Security block: one per process, the attributes every named object gets. */
struct kiv_secblk {
    uint32_t pid;
    SECURITY_ATTRIBUTES *attrs;
    alignas(8) SECURITY_ATTRIBUTES sa;
    alignas(8) SECURITY_DESCRIPTOR sd;
    alignas(8) unsigned char acl[256]; /* the explicit access list the descriptor points to */
};

extern kiv_procblk *kiv_emu_proc;
extern kiv_secblk *kiv_emu_sec;

/* In-flight count around shared-table changes (caller holds the table's mutex). */
int kiv_emu_libcallenter(void);
void kiv_emu_libcallleave(void);
/* Caller holds a table mutex and libcallenter refused: unlock it, then call this. */
[[noreturn]] void kiv_emu_libpark(void);

/* Names and stamps. */
int kiv_emu_objname(unsigned type, unsigned subtype, uint32_t n1, uint32_t n2, uint32_t n3, uint32_t n4,
                    char *buffer);
int kiv_emu_secinit(void);
void kiv_emu_secterm(void);
int kiv_emu_objstamp(uint32_t *record);
int kiv_emu_fill(void *address, int byte, uint32_t length);

/* Test hook at the numbered points of shared updates (base/faultpoints.h);
 * null outside the tests, so a point costs one load and a branch. */
extern void (*kiv_emu_faultpoint)(int point);
inline void kiv_emu_fault(int point)
{
    if (kiv_emu_faultpoint)
        kiv_emu_faultpoint(point);
}

/* Whether process pid runs: one that exists but may not be opened counts as
 * running (it is not ours to judge), one that cannot be found as ended. */
bool kiv_emu_procrunning(uint32_t pid);

/* The counter object stamps draw their low byte from. */
volatile LONG *kiv_emu_stampcounter(void);

/* Access rights a client asks for when it opens a shared object made by
 * another process. The objects' access list grants these to every account;
 * asking for *_ALL_ACCESS would include the rights to change the list itself,
 * which the list withholds. */
enum : DWORD {
    KIV_OPEN_MAPPING = FILE_MAP_READ | FILE_MAP_WRITE,
    KIV_OPEN_EVENT = EVENT_MODIFY_STATE | SYNCHRONIZE,
    KIV_OPEN_MUTEX = MUTEX_MODIFY_STATE | SYNCHRONIZE,
    KIV_OPEN_SEMAPHORE = SEMAPHORE_MODIFY_STATE | SYNCHRONIZE,
};
