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
    KIV_MSG_TIMEZONE  = 9251, /* GetTimeZoneInformation failed */
};
