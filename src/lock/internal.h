/*
 * The per-process mutex table. Process-local: it lives on this process's
 * heap and holds addresses and handles that mean nothing elsewhere.
 */
#pragma once
#include <windows.h>
#include <cstdint>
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
};

struct kiv_mtxtbl {
    uint32_t flags;
    CRITICAL_SECTION lock; /* guards everything below and every entry */
    uint32_t capacity;     /* slots: the header's "mutexmax" */
    uint32_t inuse;        /* non-empty slots */
    kiv_mtxentry **slots;  /* capacity entries, in the same heap block after the table */
};

extern kiv_mtxtbl *kiv_lock_mtxtbl;

/* The handle of a slot whose entry the caller holds a use of (so that no
 * one can free it meanwhile); read without the table's lock. */
HANDLE kiv_mtx_handle(int slot);
