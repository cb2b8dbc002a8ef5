/*
 * Library frame: the process block, attach and detach, the in-flight count.
 * Object names, the security block and object stamps are base/objnames.h.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include "base/account.h"
#include "base/consts.h"
#include "base/objnames.h"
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
    KIV_PB_LEFT = 0x2000,     /* the exit watcher made its last use of this block */
    KIV_PB_EXITING = 0x4000,  /* detach at the process's end (kiv_frame_libexit) */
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
    uint32_t sysv;             /* the header's KIV_SYSV_* as read at attach: fixed until detach */
    uint32_t semopm;           /* the header's semopm as read at attach */
    kiv_base_ids ids;          /* full mode: the uid and gid the owner and mode checks use, set at attach */
    uint32_t idword;           /* the ids presented through the test seam (account.h); 0 = the token's */
};

extern kiv_procblk *kiv_frame_proc;

/* Whether this process attached to a server in full System V mode. The
 * mode is read once at attach, so every call of one attachment behaves the
 * same way, whatever another server says later. */
inline bool kiv_frame_full(void) { return kiv_frame_proc && kiv_frame_proc->sysv == KIV_SYSV_FULL; }

/* Full mode: the uid and gid of this process as its checks see them (the
 * token's, or those presented through the test seam); read at attach, so
 * the checks make no Win32 call. Only while attached in full mode. */
inline const kiv_base_ids &kiv_frame_ids(void) { return kiv_frame_proc->ids; }
/* This process's uid and gid, attached or not: those of kiv_frame_ids when
 * attached in full mode, else the token's (read now); false when the token
 * cannot be read. */
bool kiv_frame_myids(kiv_base_ids *ids);

/* In-flight count around shared-table changes (caller holds the table's mutex). */
int kiv_emu_libcallenter(void);
void kiv_emu_libcallleave(void);
/* Caller holds a table mutex and libcallenter refused: unlock it, then call this. */
[[noreturn]] void kiv_frame_libpark(void);
/* Detach at the process's end (the entry point's detach with a non-null
 * reserved pointer): every step another process can see, as
 * kiv_emu_libterm takes them; the handles and views the system is about to
 * close are left to it, and the library's threads, which the system has
 * already ended, are not waited for. */
void kiv_frame_libexit(void);
/* Set by the library's entry point while it attaches or detaches: the
 * loader lock is held then, so a thread the library made cannot start
 * until it returns. Never set in the server and the tools. */
extern bool kiv_frame_inloader;

/* Whether process pid runs: one that exists but may not be opened counts as
 * running (it is not ours to judge), one that cannot be found as ended. */
bool kiv_frame_procrunning(uint32_t pid);
