/*
 * Key-to-identifier table shared by the message queues, the semaphore sets
 * and the shared-memory segments: look a key up (making an entry when the
 * flags ask for one) and free an entry by identifier. The caller holds the
 * mutex of the sub-table that contains the key table around each call.
 */
#pragma once
#include <cstdint>
#include "frame/shared.h"

/* Results of kiv_emu_keyget. */
enum : int {
    KIV_KEY_MADE = 1,     /* a new entry was made */
    KIV_KEY_FOUND = 0,    /* an entry with the key exists */
    KIV_KEY_ABSENT = -1,  /* no entry has the key and the flags do not ask for one */
    KIV_KEY_EXISTS = -2,  /* the key exists and the flags hold IPC_CREAT and IPC_EXCL */
    KIV_KEY_FULL = -3,    /* a new entry was asked for and every entry is in use */
    KIV_KEY_NOTABLE = -4, /* null table */
};

/* Identifiers run from 1 to this, then start again at 1. */
constexpr uint32_t KIV_KEY_IDMAX = 0x7ffffffe;

/* Entry i of the table, or null when i is not below its count. */
kiv_keyent *kiv_emu_keyent(kiv_keytbl *table, uint32_t i);
/* Looks key up; *id gets the identifier for results 0 and 1, else 0. */
int kiv_emu_keyget(kiv_keytbl *table, int key, int flags, int *id);
/* 0 when an entry in use with that identifier was freed, -1 when there is
 * none or the table is null. */
int kiv_emu_keyfree(kiv_keytbl *table, int id);
