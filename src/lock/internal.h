/*
 * The per-process mutex table. Process-local: it lives on this process's
 * heap and holds addresses and handles that mean nothing elsewhere.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include "base/shared.h"
#include "kivwinntlib.h"

/* Table flag bits. */
enum : uint32_t {
    KIV_MTXT_LOCK = 0x1, /* lock initialised */
};
/* Entry flag bits. */
enum : uint32_t {
    KIV_MTXE_HANDLE = 0x1, /* handle open */
};

/* One record this process uses. */
struct kiv_mtxentry {
    uint32_t flags;
    uint32_t uses;       /* threads now holding, taking or releasing the lock through this entry */
    kiv_mutex_t *record; /* the record, at its address in this process */
    uint32_t copy[5];    /* the record's words when the entry was made */
    HANDLE handle;       /* the Windows mutex the stamp names */
    uint32_t lockid;     /* KIV_LOCKID_* when the record is one of the library's own locks, else 0 */
};

struct kiv_mtxtbl {
    uint32_t flags;
    CRITICAL_SECTION lock; /* guards everything below and every entry */
    uint32_t capacity;     /* slots: the header's "mutexmax" */
    uint32_t inuse;        /* non-empty slots */
    kiv_mtxentry **slots;  /* capacity entries, in the same heap block after the table */
};

extern kiv_mtxtbl *kiv_lock_mtxtbl;

/* The library's own locks of the attached area (kiv_lock_ownset): the
 * name words of each, its holder word and the wait bound. */
struct kiv_lockown {
    kiv_garea_hdr *area;        /* null before kiv_lock_ownset */
    uint32_t words[KIV_LOCKIDS][4]; /* creator_pid, creator_tid, stamp_low, stamp_high */
    const kiv_mutex_t *recs[KIV_LOCKIDS]; /* each lock's record in this process's view; null: outside it */
    DWORD bound_ms;
    HANDLE interrupt;           /* ends a bounded wait early; may be null */
};
extern kiv_lockown kiv_lock_own;
/* The KIV_LOCKID_* whose name words these are, or 0. */
uint32_t kiv_lock_ownid(const uint32_t words[4]);
/* A bounded wait for the library's own lock named what ran out after
 * kiv_lock_own.bound_ms, while process holder held it: message 9917. */
void kiv_lock_stallreport(const char *what, uint32_t holder);
/* The bound of those waits, in ms: the area's until kiv_lock_ownset has
 * read one, the default. */
DWORD kiv_lock_ownbound(void);

/* The handle of a slot whose entry the caller holds a use of (so that no
 * one can free it meanwhile); read without the table's lock. */
HANDLE kiv_mtx_handle(int slot);
