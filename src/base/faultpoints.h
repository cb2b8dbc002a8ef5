/*
 * The numbered points inside shared updates at which a test may end the
 * process (through kiv_base_faultpoint, below) to leave the update half
 * done under its mutex. Each point lies between two steps of one change;
 * the comment names the state a process ended there leaves behind.
 */
#pragma once

enum kiv_faultpoint : int {
    KIV_FP_NONE = 0,
    /* Index-linked lists of a queue (frame/list.cpp; the channels pass none). */
    KIV_FP_LIST_POP = 1,       /* head moved on, the tail word not yet cleared for an emptied list */
    KIV_FP_LIST_PUSHFRONT = 2, /* the entry links to the old head, the head word not yet moved */
    KIV_FP_LIST_APPEND = 3,    /* the old tail links to the entry, the tail word not yet moved */
    KIV_FP_LIST_UNLINK = 4,    /* the predecessor skips the entry, the tail word not yet moved */
    /* Queue storage (msg/storage.cpp). */
    KIV_FP_STORE_LINKED = 10,  /* the new header is on the message list, no segments cut yet */
    KIV_FP_STORE_CUT = 11,     /* the segments are cut, the text and its length not yet written */
    KIV_FP_TAKE_PARTLY = 12,   /* the first extent of a text given back, the rest still held */
    KIV_FP_TAKE_UNLINKED = 13, /* the header is off the message list, not yet on the free list */
    /* Queue calls and tables (msg/table.cpp). */
    KIV_FP_MSGCTL_LOCKED = 20, /* msgctl holds the queue and table mutexes, nothing changed */
    KIV_FP_MSGGET_KEYED = 21,  /* a key-table entry is made, the queue not yet laid out */
    KIV_FP_MSGGET_HANDED = 22, /* the server holds the new queue, it is not yet marked ready */
    /* Key tables (frame/keytable.cpp). */
    KIV_FP_KEY_HALFMADE = 30,  /* a free entry carries the new key and id, not yet marked in use */
    KIV_FP_KEY_HALFFREED = 31, /* an entry is no longer in use but still carries its key and id */
    /* Semaphore sets and segments (sem/set.cpp, shm/segment.cpp). */
    KIV_FP_SEMGET_KEYED = 40,  /* semget made the key-table entry, the set does not exist yet */
    KIV_FP_SEMCTL_LOCKED = 41, /* semctl holds the set lock, nothing changed */
    KIV_FP_SETVAL_HALF = 42,   /* SETVAL changed one of value and Windows count, not the other */
    KIV_FP_SHMGET_KEYED = 50,  /* shmget made the key-table entry, the segment does not exist yet */
    KIV_FP_SHMCTL_LOCKED = 51, /* shmctl holds the segment lock, nothing changed */
    /* Header locks of queues and sets (lock/hlock.cpp). */
    KIV_FP_HLOCK_TAKEN = 70,   /* the holder pair names the taker, its pid not yet written */
    KIV_FP_HLOCK_FREED = 71,   /* the holder word is cleared, the sleepers word not yet read */
    KIV_FP_HLOCK_UNWOKEN = 72, /* the sleepers count is read above 0, the event not yet set */
    /* ftok paths (key/ftok.cpp). */
    KIV_FP_FTOK_HALFMADE = 60, /* an entry carries the new path, its value not yet written */
    /* Channel waits (frame/channel.cpp). */
    KIV_FP_CHAN_NAMED = 80, /* an entry taken off the free list names its waiter, on no list yet */
    /* Attach (frame/lifecycle.cpp): not an update, a moment of a thread. */
    KIV_FP_WATCHER_STARTING = 90, /* the exit watcher runs its first line, its start not yet announced */
};

/* Test hook at the numbered points above; null outside the tests, so a
 * point costs one load and a branch. */
extern void (*kiv_base_faultpoint)(int point);
inline void kiv_base_fault(int point)
{
    if (kiv_base_faultpoint)
        kiv_base_faultpoint(point);
}
