/*
 * Internal codes, each defined once: message numbers, request codes and
 * reply statuses spoken on the channel. The errno values and IPC flags that
 * callers see live in include/kivwinntlib.h and are taken from there.
 */
#pragma once
#include "kivwinntlib.h"

/* Numbered messages the library reports (catalogue in src/diag/catalogue.txt). */
enum {
    KIV_MSG_NOSERVER  = 9903, /* not attached to a running emulation server */
    KIV_MSG_WIN32     = 9910, /* a Win32 call failed: pid, call, error, location */
    KIV_MSG_LIMIT     = 9912, /* a configured limit was reached: its name */
    KIV_MSG_INTERNAL  = 9913, /* internal inconsistency */
    KIV_MSG_FALLBACK  = 9915, /* id of the message layer's own fallback record */
    KIV_MSG_HEAP      = 9916, /* HeapAlloc failed: pid, "HeapAlloc", error, location */
    KIV_MSG_LOCKWAIT  = 9917, /* a wait for one of the library's own locks ran out: pid, lock, seconds, holder */
    KIV_MSG_TAKEN     = 9920, /* a name the library makes an object under is taken: pid, name, what holds it */
    KIV_MSG_TIMEZONE  = 9251, /* GetTimeZoneInformation failed */
};

/* Values of the "sysv" setting, as the global area's header carries them.
 * spec (0, what a header of zeros says): the behaviour the README lists
 * with its differences from UNIX. full: owner and mode, multi-operation
 * semop, GETALL/SETALL/GETZCNT, EIDRM for queues, and the rest of the
 * System V surface. A client reads it once at attach. */
enum : uint32_t {
    KIV_SYSV_SPEC = 0,
    KIV_SYSV_FULL = 1,
};
/* How long a waker takes another process for running after a check found
 * it so (msg/cache.cpp): within it, a wake-up goes to that process's
 * threads without a further check. */
constexpr uint32_t KIV_MSG_LIVECHECK_MS = 10;
/* Default of the "semopm" setting: operations in one full-mode semop. */
constexpr uint32_t KIV_SEMOPM_DEFAULT = 32;

/* How many identifiers one msgget, semget or shmget skips, when objects of
 * the identifier's names exist already (held by a client of an earlier
 * server), before it gives up. */
constexpr int KIV_ID_SKIPMAX = 16;

/* The stack each of the library's own threads (the exit watcher, the
 * periodic thread, the interval timer's thread) reserves. None of them
 * recurses or keeps large buffers: their deepest path reports a message
 * (formatting, the event log, the trace), a few pages; the rest of the
 * reservation is margin. Reserved, not committed (STACK_SIZE_PARAM_IS_A_
 * RESERVATION): the process's default stack would commit megabytes in every
 * client under Wine, which commits a thread's stack whole. */
constexpr uint32_t KIV_THREAD_STACK = 256 * 1024;

/* Channel selectors: which of the two channels an operation uses. */
enum {
    KIV_CHAN_REQUEST = 1, /* client threads to the server's receiving thread */
    KIV_CHAN_REPLY = 2,   /* the server's answers back to the requesting thread */
};

/* Kinds of a waiter entry on a channel (the queues use their own). */
enum : uint32_t {
    KIV_WT_SENDER = 10,
    KIV_WT_RECEIVER = 20,
};

/* Request codes; the reply to request c carries c + 1. */
enum : uint32_t {
    KIV_REQ_REGISTER = 10,  /* keep the kernel objects of a new queue, set or segment */
    KIV_REQ_RELEASE = 20,   /* let go of them */
    KIV_REQ_PARENT = 40,    /* the parent process id */
    KIV_REQ_EXEC = 50,      /* start a program */
    KIV_REQ_CHILDSTAT = 60, /* report an ended child, without blocking */
    KIV_REQ_WAITREG = 70,   /* release the child-exit semaphore when a child ends */
    KIV_REQ_PROCESS = 80,   /* process request, subcode below */
};
enum : uint32_t {
    KIV_PROC_REGISTER = 10, /* register the calling process */
    KIV_PROC_PROBE = 30,    /* does this process id name an attached process */
    KIV_PROC_STOP = 40,     /* kiv_emu_sigprocstop */
    KIV_PROC_KILL = 50,     /* kill(pid, SIGKILL): end pid, reported to its parent as signalled */
};
/* The status word of a reply that refuses. */
enum : uint32_t { KIV_STATUS_REFUSED = 20 };

/* Where an installation is found: the registry value naming the installation
 * directory, the event source, and the message library below that directory.
 * The message layer reads them; kivemuctl install writes them. */
#define KIV_REG_KEY "SOFTWARE\\ZOLVANE\\Tervalith"
#define KIV_REG_KEY_PARENT "SOFTWARE\\ZOLVANE"
#define KIV_REG_VALUE "KivPath"
#define KIV_EVENT_SOURCE "Q7ZRkiv"
#define KIV_EVENT_SOURCE_KEY "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" KIV_EVENT_SOURCE
#define KIV_MSGLIB_PATH "bin\\kivwinntmsg.dll"
