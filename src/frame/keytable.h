/*
 * Key-to-identifier table shared by the message queues, the semaphore sets
 * and the shared-memory segments: look a key up (making an entry when the
 * flags ask for one) and free an entry by identifier. The caller holds the
 * mutex of the sub-table that contains the key table around each call.
 */
#pragma once
#include <cstdint>
#include "base/check.h"
#include "base/shared.h"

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
kiv_keyent *kiv_frame_keyent(kiv_keytbl *table, uint32_t i);
/* Looks key up; *id gets the identifier for results 0 and 1, else 0. */
int kiv_emu_keyget(kiv_keytbl *table, int key, int flags, int *id);
/* 0 when an entry in use with that identifier was freed, -1 when there is
 * none or the table is null. */
int kiv_emu_keyfree(kiv_keytbl *table, int id);

/* Locks a table's mutex for a call on its key table. When the previous
 * holder ended holding it, the key table is repaired first (see
 * kiv_frame_keyrepair) inside the in-flight count. objtype names the family's
 * objects (KIV_OBJ_MSG, KIV_OBJ_SEM, KIV_OBJ_SHM). 0 with the mutex held,
 * else without: KIV_LOCK_TIMEDOUT when its holder kept it past the bound
 * (the caller fails with EAGAIN), 1 when trying and another holds it, -1
 * for any other failure. trying: takes it only when it is free. */
int kiv_frame_keylock(kiv_mutex_t *lock, kiv_keytbl *table, uint16_t objtype, bool trying = false);
/* Makes the key table whole after its holder ended: a free entry loses the
 * key and identifier it still carries, an entry in use whose object does not
 * exist is freed, and one whose object never became ready is freed and the
 * object marked removed, so that nobody waits for it to become ready.
 * Returns the entries changed. The caller holds the table's mutex and the
 * in-flight count. */
uint32_t kiv_frame_keyrepair(kiv_keytbl *table, uint16_t objtype);

/* The key table's rules (frame/keycheck.cpp): a key table's entries on
 * their own (family: "message queues", ...). */
void kiv_frame_keycheck(const char *family, const kiv_keytbl &head, const kiv_keyent *ent, uint32_t n, kiv_chk *c);
