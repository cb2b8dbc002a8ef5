/*
 * Layouts shared between the library and the emulation server.
 *
 * Every record here lives in memory that several processes map at different
 * addresses: fixed-width integers only, links as offsets from the area's base
 * or entry indexes, every offset pinned. The server writes the header before
 * it creates its event; a client reads it only after it found that event.
 *
 * Names, for the whole tree (this is its ground floor):
 * - kiv_emu_ names the exports and the entry points by which one subsystem
 *   calls another's set-up, teardown and documented services (the attach
 *   and detach steps, kiv_emu_keyget, kiv_emu_inssend, kiv_emu_mtxlock...).
 * - Everything else that is seen outside its file takes its folder's
 *   prefix, kiv_<folder>_: kiv_base_chkwalk, kiv_frame_proc, kiv_diag_msgfind,
 *   kiv_lock_mtxtbl, kiv_msg_sweep, kiv_sem_lockset, kiv_sys_tzget.
 *   kiv_ipc_ is src/ipc's.
 * - A file's own static helpers and records may take a shorter stem of
 *   their concern (kiv_thr_, kiv_cal_, kiv_mtx_), never kiv_emu_ nor
 *   another folder's prefix. Constants are KIV_ and, where two sets of codes
 *   could meet, their family's name (KIV_MSGCTL_ beside kivemuctl's KIV_CTL_).
 * - One name keeps its old form: kiv_sys, the Win32 call table below
 *   (syscall.h), with kiv_sys_table and kiv_sys_reset; it is base's, not
 *   src/sys's.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include "kivwinntlib.h" /* kiv_mutex_t: the lock record at the head of each table */

/* ---- Arrays ----------------------------------------------------------------
 * Every array in shared memory is reached through the accessors here and
 * beside each record, never through a literal stride: entry i lies
 * sizeof(T) * i bytes past the first, and the caller passes the count it
 * trusts (its own copy of the settings where it has one, not a word the
 * array's writer could change). An index out of range gives null, so a
 * caller that checks what another process wrote gets "out of range" back
 * instead of an address outside the array. */
template <class T>
inline T *kiv_array_at(void *first, uint32_t count, uint32_t i)
{
    return i < count ? reinterpret_cast<T *>(static_cast<uint8_t *>(first) + sizeof(T) * (size_t)i) : nullptr;
}
template <class T>
inline const T *kiv_array_at(const void *first, uint32_t count, uint32_t i)
{
    return kiv_array_at<T>(const_cast<void *>(first), count, i);
}

/* Counted arrays (waiter entries, and the three arrays of a queue): a count
 * word, then entries 0 to count, of which entry 0 is never used, so that
 * index 0 can mean none. */
constexpr uint32_t KIV_COUNT_WORD = sizeof(uint32_t);
template <class T>
constexpr uint64_t kiv_counted_size(uint32_t count)
{
    return KIV_COUNT_WORD + sizeof(T) * ((uint64_t)count + 1);
}
/* The count word as the array holds it (read once: another process may
 * write it). */
inline uint32_t kiv_counted_count(const void *array) { return *static_cast<const volatile uint32_t *>(array); }
inline void kiv_counted_setcount(void *array, uint32_t count) { *static_cast<uint32_t *>(array) = count; }
/* Entry i, 0 to count (entry 0 too, which a check reads to see it unused). */
template <class T>
inline T *kiv_counted_slot(void *array, uint32_t count, uint32_t i)
{
    return count == UINT32_MAX ? nullptr
                               : kiv_array_at<T>(static_cast<uint8_t *>(array) + KIV_COUNT_WORD, count + 1, i);
}
template <class T>
inline const T *kiv_counted_slot(const void *array, uint32_t count, uint32_t i)
{
    return kiv_counted_slot<T>(const_cast<void *>(array), count, i);
}
/* Entry i, 1 to count: null for 0 (none) and past the count. */
template <class T>
inline T *kiv_counted_at(void *array, uint32_t count, uint32_t i)
{
    return i == 0 ? nullptr : kiv_counted_slot<T>(array, count, i);
}
template <class T>
inline const T *kiv_counted_at(const void *array, uint32_t count, uint32_t i)
{
    return kiv_counted_at<T>(const_cast<void *>(array), count, i);
}

/* Tables whose entries (0 .. count - 1) follow their head H at once. */
template <class T, class H>
inline T *kiv_after_at(H *head, uint32_t count, uint32_t i) { return kiv_array_at<T>(head + 1, count, i); }
template <class T, class H>
inline const T *kiv_after_at(const H *head, uint32_t count, uint32_t i) { return kiv_array_at<T>(head + 1, count, i); }
template <class H, class T>
constexpr uint64_t kiv_after_size(uint32_t count) { return sizeof(H) + sizeof(T) * (uint64_t)count; }

/* Global-area header. Words the library does not read are the server's own.
 * sysv, semopm and the lock words lie in words that earlier servers left
 * zero, which reads as the default mode and the default lock bound: the
 * header keeps its size and every offset; so does idseam, which a shipped
 * server leaves zero. */
struct kiv_garea_hdr {
    char     magic[16];           /* server's own: "KIV-EMU-AREA" */
    uint32_t area_size;           /* server's own: bytes mapped */
    uint32_t layout_version;      /* server's own */
    uint32_t srv_pid;             /* high half of the server's tag; first number of its event name */
    uint32_t srv_tid;             /* receiving thread: low half of the server's tag */
    uint32_t srv_stamp_lo;        /* server start stamp (FILETIME) */
    uint32_t srv_stamp_hi;
    uint32_t sysv;                /* KIV_SYSV_*: which System V behaviour every client of this server gives */
    uint32_t semopm;              /* most operations one semop takes (full mode; the default mode takes 1) */
    uint32_t lockwait;            /* seconds a call waits for one of the library's own locks; 0 = 10 */
    uint32_t lock_stalled;        /* bit n: a wait for lock n (KIV_LOCKID_*) ran out; the server clears it */
    uint32_t lock_holder[8];      /* [n - 1]: the process that last took lock n */
    uint32_t settings[(0x168 - 0x58) / 4]; /* the server's own words up to 0x168 */
    uint32_t idseam;              /* KIV_IDSEAM_ON when the server was started with the test seam (account.h) */
    uint32_t msg_extents;         /* extent entries per queue (E) */
    uint32_t msgmax;              /* largest message text */
    uint32_t msg_init_bytes;      /* initial byte limit of a new queue */
    uint32_t off_clients;         /* server's own: offset of its published client table, 0 = none */
    uint32_t msg_segsize;         /* segment size (Z) */
    uint32_t msgtql;              /* message headers per queue (T) */
    uint32_t msg_segments;        /* segments per queue (S) */
    uint32_t msgemuwt;            /* waiter entries per queue (W) */
    uint32_t off_children;        /* server's own: offset of its published children table, 0 = none */
    uint32_t srv_190[(0x1a4 - 0x190) / 4]; /* server's own */
    uint32_t period;              /* periodic call thread, seconds */
    uint32_t mutexmax;            /* slots of each process's mutex table */
    char     trace_path[272];     /* trace base name, NUL-terminated, < 256 chars; empty = no trace */
    uint32_t off_shm;             /* offsets from the area's base */
    uint32_t off_sem;
    uint32_t off_msg;
    uint32_t off_reply;
    uint32_t off_request;
    uint32_t off_ftok;
};

static_assert(offsetof(kiv_garea_hdr, srv_pid) == 0x18);
static_assert(offsetof(kiv_garea_hdr, srv_tid) == 0x1c);
static_assert(offsetof(kiv_garea_hdr, srv_stamp_lo) == 0x20);
static_assert(offsetof(kiv_garea_hdr, srv_stamp_hi) == 0x24);
static_assert(offsetof(kiv_garea_hdr, sysv) == 0x28);
static_assert(offsetof(kiv_garea_hdr, semopm) == 0x2c);
static_assert(offsetof(kiv_garea_hdr, lockwait) == 0x30);
static_assert(offsetof(kiv_garea_hdr, lock_stalled) == 0x34);
static_assert(offsetof(kiv_garea_hdr, lock_holder) == 0x38);
static_assert(offsetof(kiv_garea_hdr, settings) == 0x58);
static_assert(offsetof(kiv_garea_hdr, idseam) == 0x168);
static_assert(offsetof(kiv_garea_hdr, msg_extents) == 0x16c);
static_assert(offsetof(kiv_garea_hdr, msgmax) == 0x170);
static_assert(offsetof(kiv_garea_hdr, msg_init_bytes) == 0x174);
static_assert(offsetof(kiv_garea_hdr, off_clients) == 0x178);
static_assert(offsetof(kiv_garea_hdr, msg_segsize) == 0x17c);
static_assert(offsetof(kiv_garea_hdr, msgtql) == 0x180);
static_assert(offsetof(kiv_garea_hdr, msg_segments) == 0x184);
static_assert(offsetof(kiv_garea_hdr, msgemuwt) == 0x188);
static_assert(offsetof(kiv_garea_hdr, off_children) == 0x18c);
static_assert(offsetof(kiv_garea_hdr, period) == 0x1a4);
static_assert(offsetof(kiv_garea_hdr, mutexmax) == 0x1a8);
static_assert(offsetof(kiv_garea_hdr, trace_path) == 0x1ac);
static_assert(offsetof(kiv_garea_hdr, off_shm) == 0x2bc);
static_assert(offsetof(kiv_garea_hdr, off_sem) == 0x2c0);
static_assert(offsetof(kiv_garea_hdr, off_msg) == 0x2c4);
static_assert(offsetof(kiv_garea_hdr, off_reply) == 0x2c8);
static_assert(offsetof(kiv_garea_hdr, off_request) == 0x2cc);
static_assert(offsetof(kiv_garea_hdr, off_ftok) == 0x2d0);
static_assert(sizeof(kiv_garea_hdr) == 0x2d4);

/* The library's own shared locks, as lock_holder and lock_stalled number
 * them: the lock at the head of each channel record and table the server
 * lays out. A process that takes one writes its pid into the lock's holder
 * word (the last taker is the holder while the lock is held); a wait for
 * one gives up after `lockwait` seconds. The callers' own kiv_mutex_t
 * records and the objects' locks are none of these. */
enum : uint32_t {
    KIV_LOCKID_REQUEST = 1,  /* the request channel */
    KIV_LOCKID_REPLY = 2,    /* the reply channel */
    KIV_LOCKID_MSG = 3,      /* the queue table */
    KIV_LOCKID_SEM = 4,      /* the set table */
    KIV_LOCKID_SHM = 5,      /* the segment table */
    KIV_LOCKID_FTOK = 6,     /* the ftok path table */
    KIV_LOCKID_CLIENTS = 7,  /* the published client table */
    KIV_LOCKID_CHILDREN = 8, /* the published children table */
    KIV_LOCKIDS = 8,
};
constexpr uint32_t KIV_LOCKWAIT_DEFAULT = 10; /* seconds, when the header's lockwait is 0 */

/* Kernel-object codes (type, subtype) of the naming scheme. */
enum : uint16_t {
    KIV_OBJ_AREA = 0,     /* 0/0 the global area */
    KIV_OBJ_SHM = 1,      /* 1/0 segment header, 1/1 segment data */
    KIV_OBJ_SEM = 2,      /* 2/0 set record, 2/2 member semaphore */
    KIV_OBJ_MSG = 3,      /* 3/0 queue header, 3/1 queue data */
    KIV_OBJ_MUTEX = 4,    /* 4/3 process-shared mutex */
    KIV_OBJ_WAKE = 5,     /* 5/4 waiter wake event */
    KIV_OBJ_CHILDEXIT = 6,/* 6/2 child-exit semaphore */
    KIV_OBJ_PROCEXIT = 7, /* 7/4 process exit event */
    KIV_OBJ_HLOCK = 8,    /* 8/4 sleep event of a header lock (kiv_hlock) */
};
enum : uint16_t {
    KIV_SUB_HEADER = 0,
    KIV_SUB_DATA = 1,
    KIV_SUB_MEMBER = 2,
    KIV_SUB_MUTEX = 3,
    KIV_SUB_EVENT = 4,
};

#define KIV_OBJNAME_PREFIX "Global\\KIV-EMU_"
#define KIV_OBJNAME_MAX 256 /* callers' buffers; a name with codes below 0x100 is 56 characters */

/* ---- Header lock --------------------------------------------------------------
 * The lock at the head of a queue header and of a set record: 20 bytes, in
 * the place a kiv_mutex_t held before, taken and given back with interlocked
 * operations alone while nobody else wants it (lock/hlock.cpp).
 *
 * holder and holder_stamp change together (one 8-byte compare-exchange;
 * the record lies at offset 0 of a mapping, so it is 8-aligned): holder 0
 * is free, else the holding thread's id, and the stamp its process's start
 * time folded to one word, so that a thread id or pid used again by a later
 * thread or process is never taken for the holder. The holder then writes
 * holder_pid, for messages and tools. A thread
 * that finds the lock taken counts itself in `sleepers` while it sleeps on
 * the event named by `ident` (8/4 ident); a release that finds `sleepers`
 * above 0 sets the event. A holder that ended (its thread or process gone, or
 * the pid now a later process) leaves the lock abandoned: the next taker
 * gets it with the abandoned mark, as a Windows mutex's WAIT_ABANDONED. The
 * words are left as they are at release: the last holder stays named. */
struct kiv_hlock {
    uint32_t holder;       /* thread id of the holder; 0 free */
    uint32_t holder_stamp; /* its process's start time, folded (kiv_lock_hstamp) */
    uint32_t holder_pid;   /* its process, written once the pair is set */
    uint32_t sleepers;     /* threads that may be sleeping on the event */
    uint32_t ident;        /* names the sleep event: the object's family and id */
};
static_assert(offsetof(kiv_hlock, holder) == 0);
static_assert(offsetof(kiv_hlock, holder_stamp) == 4);
static_assert(offsetof(kiv_hlock, holder_pid) == 8);
static_assert(offsetof(kiv_hlock, sleepers) == 12);
static_assert(offsetof(kiv_hlock, ident) == 16);
static_assert(sizeof(kiv_hlock) == sizeof(kiv_mutex_t));
/* The ident of object id of family type (KIV_OBJ_MSG, KIV_OBJ_SEM). Two
 * objects that share one only wake each other's sleepers in vain. */
constexpr uint32_t kiv_hlock_ident(uint32_t type, uint32_t id) { return (type << 28) ^ id; }

/* Key-to-identifier table: the head of one inside each of the three IPC
 * sub-tables; `count` entries of kiv_keyent follow it at once. Guarded by
 * the mutex of the sub-table that holds it. */
struct kiv_keytbl {
    uint32_t last_id;   /* last identifier issued; 0 before the first */
    uint32_t count;     /* entries that follow */
};
struct kiv_keyent {
    uint32_t flags;     /* KIV_KEYENT_INUSE */
    uint32_t key;       /* 0 for a private entry */
    uint32_t id;        /* 1 .. 0x7ffffffe */
};
enum : uint32_t {
    KIV_KEYENT_INUSE = 0x1,
};

static_assert(offsetof(kiv_keytbl, last_id) == 0);
static_assert(offsetof(kiv_keytbl, count) == 4);
static_assert(sizeof(kiv_keytbl) == 8);
static_assert(offsetof(kiv_keyent, flags) == 0);
static_assert(offsetof(kiv_keyent, key) == 4);
static_assert(offsetof(kiv_keyent, id) == 8);
static_assert(sizeof(kiv_keyent) == 12);

/* Entry i (0 .. count - 1) of the key table t; null past count. */
inline kiv_keyent *kiv_keyent_at(kiv_keytbl *t, uint32_t n, uint32_t i) { return kiv_after_at<kiv_keyent>(t, n, i); }
inline const kiv_keyent *kiv_keyent_at(const kiv_keytbl *t, uint32_t n, uint32_t i) { return kiv_after_at<kiv_keyent>(t, n, i); }
/* Bytes of a key table of `count` entries, its head included. */
constexpr uint64_t kiv_keytbl_size(uint32_t count) { return kiv_after_size<kiv_keytbl, kiv_keyent>(count); }

/* Path table of the ftok keys. The server lays it out (kiv_key_ftoklayout,
 * src/key/key.h) at the offset the header holds in off_ftok; the library
 * reads and writes entries under `lock`. `entries` records of kiv_ftokent
 * follow the head at once. */
struct kiv_ftokent {
    uint32_t value;     /* derived 24-bit value of the path; 0 when free */
    char     path[256]; /* upper-cased, NUL-terminated; first byte 0 when free */
};
struct kiv_ftoktbl {
    kiv_mutex_t lock;   /* the table lock */
    int32_t  entries;   /* number of entries that follow: the "ftokmax" limit */
};

static_assert(offsetof(kiv_ftokent, value) == 0);
static_assert(offsetof(kiv_ftokent, path) == 4);
static_assert(sizeof(kiv_ftokent) == 260);
static_assert(offsetof(kiv_ftoktbl, lock) == 0);
static_assert(offsetof(kiv_ftoktbl, entries) == 0x14);
static_assert(sizeof(kiv_ftoktbl) == 24);

/* Entry i (0 .. entries - 1) of the path table t; null past entries. */
inline kiv_ftokent *kiv_ftokent_at(kiv_ftoktbl *t, uint32_t n, uint32_t i) { return kiv_after_at<kiv_ftokent>(t, n, i); }
inline const kiv_ftokent *kiv_ftokent_at(const kiv_ftoktbl *t, uint32_t n, uint32_t i) { return kiv_after_at<kiv_ftokent>(t, n, i); }
constexpr uint64_t kiv_ftoktbl_size(uint32_t entries) { return kiv_after_size<kiv_ftoktbl, kiv_ftokent>(entries); }

/* ---- Request and reply channels ------------------------------------------
 * Two rendezvous channels in the global area, laid out by the server
 * (kiv_frame_chanlayout). A channel record is followed, at its own offsets, by
 * its waiter-entry array (a count word, then entries 0..count of which 0 is
 * never used) and its message buffer. Everything in a record, its entries
 * and its buffer is guarded by the record's mutex. */
struct kiv_waiter {
    uint32_t next;      /* next entry of the same list, 0 at the end */
    uint32_t flags;     /* KIV_WT_* */
    uint32_t pid;       /* waiting process */
    uint32_t tid;       /* waiting thread */
    uint32_t event;     /* handle of the wake event, valid in the waiting process only */
    uint32_t kind;      /* channel: KIV_WT_SENDER or KIV_WT_RECEIVER; queues use their own */
    uint32_t tag;       /* receiver: its own tag; sender: the destination tag */
    uint32_t length;    /* sender: message length; receiver: buffer size */
    uint32_t pid2;      /* the process id again */
    uint32_t tid2;      /* the thread id again */
};
enum : uint32_t {
    KIV_WT_WOKEN = 0x1,     /* the waker has set the entry's event */
    KIV_WT_CANCELLED = 0x2, /* woken to give up: the exchange it waited for cannot happen */
};

struct kiv_chan {
    kiv_mutex_t lock;    /* guards the record, its entries and its buffer */
    uint32_t state;      /* KIV_CHAN_BUSY */
    uint32_t msg_tag;    /* destination tag of the message in the buffer */
    uint32_t msg_pid;    /* its sender's process id */
    uint32_t msg_tid;    /* its sender's thread id */
    uint32_t buf_size;   /* bytes the buffer holds: no longer message is accepted */
    uint32_t msg_length; /* length of the message in the buffer, 0 when empty */
    uint32_t msgwait;    /* limit on waiting receivers, and separately on waiting senders */
    uint32_t nrecv;      /* waiting receivers */
    uint32_t nsend;      /* waiting senders */
    uint32_t recv_first, recv_last; /* receive list */
    uint32_t send_first, send_last; /* send list */
    uint32_t free_first, free_last; /* free entries */
    uint32_t buf_off;    /* offset of the message buffer from the record */
    uint32_t ent_off;    /* offset of the waiter-entry array from the record */
    /* What the sender vouches for the message in the buffer with (0 when it
     * vouches for nothing): the server's replies carry the number of the
     * request they answer and a code only that request's sender can check
     * (kiv_seal_code, base/seal.h). */
    uint32_t msg_seq;
    uint32_t msg_seal_lo, msg_seal_hi;
    uint32_t msg_spare;
};
enum : uint32_t {
    KIV_CHAN_BUSY = 0x1, /* a sender has been woken to fill the buffer; cleared by its receiver */
};

static_assert(offsetof(kiv_waiter, next) == 0);
static_assert(offsetof(kiv_waiter, flags) == 4);
static_assert(offsetof(kiv_waiter, pid) == 8);
static_assert(offsetof(kiv_waiter, tid) == 12);
static_assert(offsetof(kiv_waiter, event) == 16);
static_assert(offsetof(kiv_waiter, kind) == 20);
static_assert(offsetof(kiv_waiter, tag) == 24);
static_assert(offsetof(kiv_waiter, length) == 28);
static_assert(offsetof(kiv_waiter, pid2) == 32);
static_assert(offsetof(kiv_waiter, tid2) == 36);
static_assert(sizeof(kiv_waiter) == 40);
static_assert(offsetof(kiv_chan, lock) == 0);
static_assert(offsetof(kiv_chan, state) == 20);
static_assert(offsetof(kiv_chan, msg_tag) == 24);
static_assert(offsetof(kiv_chan, msg_pid) == 28);
static_assert(offsetof(kiv_chan, msg_tid) == 32);
static_assert(offsetof(kiv_chan, buf_size) == 36);
static_assert(offsetof(kiv_chan, msg_length) == 40);
static_assert(offsetof(kiv_chan, msgwait) == 44);
static_assert(offsetof(kiv_chan, nrecv) == 48);
static_assert(offsetof(kiv_chan, nsend) == 52);
static_assert(offsetof(kiv_chan, recv_first) == 56);
static_assert(offsetof(kiv_chan, recv_last) == 60);
static_assert(offsetof(kiv_chan, send_first) == 64);
static_assert(offsetof(kiv_chan, send_last) == 68);
static_assert(offsetof(kiv_chan, free_first) == 72);
static_assert(offsetof(kiv_chan, free_last) == 76);
static_assert(offsetof(kiv_chan, buf_off) == 80);
static_assert(offsetof(kiv_chan, ent_off) == 84);
static_assert(offsetof(kiv_chan, msg_seq) == 88);
static_assert(offsetof(kiv_chan, msg_seal_lo) == 92);
static_assert(offsetof(kiv_chan, msg_seal_hi) == 96);
static_assert(offsetof(kiv_chan, msg_spare) == 100);
static_assert(sizeof(kiv_chan) == 104);

/* Waiter-entry arrays (channels and queues) are counted arrays. */
constexpr uint32_t kiv_waiters_size(uint32_t count) { return (uint32_t)kiv_counted_size<kiv_waiter>(count); }
/* Entry i (1 .. count) of the waiter array at `array`; null for 0 and past count. */
inline kiv_waiter *kiv_waiter_at(void *array, uint32_t count, uint32_t i)
{
    return kiv_counted_at<kiv_waiter>(array, count, i);
}
inline const kiv_waiter *kiv_waiter_at(const void *array, uint32_t count, uint32_t i)
{
    return kiv_counted_at<kiv_waiter>(array, count, i);
}

/* The smallest channel buffer the server lays out (larger ones only for
 * the requests of larger sets). */
constexpr uint32_t KIV_CHAN_MINBUF = 23072;

/* ---- Table heads of the IPC families --------------------------------------
 * Laid out by the server; each ends in the head of its key table, whose
 * `count` entries follow at once. Words marked srv are the server's own. */
struct kiv_msgtbl {
    kiv_mutex_t lock;    /* serialises msgget, msgctl and the key table */
    uint32_t srv[7];
    kiv_keytbl keys;     /* count = "msgmni" */
};
struct kiv_semtbl {
    kiv_mutex_t lock;    /* the semaphore-table lock */
    uint32_t srv_14;
    uint32_t semmni;     /* set slots; sizes each process's cache */
    uint32_t srv_1c[2];
    uint32_t semmsl;     /* most semaphores in one set */
    uint32_t srv_28[2];
    uint32_t semvmx;     /* largest semaphore value */
    uint32_t srv_34;
    kiv_keytbl keys;     /* count = "semmni" */
};
struct kiv_shmtbl {
    kiv_mutex_t lock;    /* the segment-table lock */
    uint32_t srv_14[3];
    uint32_t shmseg;     /* most segments one process may have attached at once */
    kiv_keytbl keys;     /* count = "shmmni" */
};

static_assert(offsetof(kiv_msgtbl, lock) == 0);
static_assert(offsetof(kiv_msgtbl, keys) == 48);
static_assert(sizeof(kiv_msgtbl) == 56);
static_assert(offsetof(kiv_semtbl, lock) == 0);
static_assert(offsetof(kiv_semtbl, semmni) == 0x18);
static_assert(offsetof(kiv_semtbl, semmsl) == 0x24);
static_assert(offsetof(kiv_semtbl, semvmx) == 0x30);
static_assert(offsetof(kiv_semtbl, keys) == 0x38);
static_assert(sizeof(kiv_semtbl) == 64);
static_assert(offsetof(kiv_shmtbl, lock) == 0);
static_assert(offsetof(kiv_shmtbl, shmseg) == 0x20);
static_assert(offsetof(kiv_shmtbl, keys) == 0x24);
static_assert(sizeof(kiv_shmtbl) == 44);

/* ---- Request bodies --------------------------------------------------------
 * Every request is sent on the request channel to the server's tag and
 * answered once, in a message of the same length, on the reply channel to
 * the requester's tag. A reply carries the request code plus one in its first
 * word and a status word (KIV_STATUS_REFUSED = refused) at the place its
 * layout gives; codes are in base/consts.h. */

/* The refusal of a request the server does not know or that is too short
 * for its layout: whatever the request, the code plus one and status 20 at
 * byte 4, in a reply of at least this many bytes. */
struct kiv_reply_refusal {
    uint32_t code;
    uint32_t status;
};

/* Names one kernel object by the arguments of kiv_emu_objname. */
struct kiv_objdesc {
    uint16_t subtype;
    uint16_t type;
    uint32_t n[4];
};
/* 10 register / 20 release the objects of a queue, set or segment:
 * `count` descriptors follow the head at once. */
struct kiv_req_objects {
    uint32_t code;
    uint32_t status;
    uint32_t count;
};
/* Zero bytes a set's request carries after its descriptors. */
constexpr uint32_t KIV_OBJREQ_TAIL = 24;
/* Length of a request naming `count` objects as a set's request is sent:
 * the head, the descriptors, the zero tail. A set of nsems members names
 * nsems + 1 objects (its members, then its storage). */
constexpr uint64_t kiv_objreq_size(uint32_t count)
{
    return sizeof(kiv_req_objects) + sizeof(kiv_objdesc) * (uint64_t)count + KIV_OBJREQ_TAIL;
}
/* Descriptor i of a request whose descriptors may fill `length` bytes
 * (the bytes that arrived, or the buffer the request is built in): null
 * when i is at or past the request's own count or the descriptor would end
 * past `length`. */
inline kiv_objdesc *kiv_objreq_desc(kiv_req_objects *req, uint32_t length, uint32_t i)
{
    uint64_t end = sizeof(kiv_req_objects) + sizeof(kiv_objdesc) * ((uint64_t)i + 1);
    if (i >= req->count || end > length)
        return nullptr;
    return reinterpret_cast<kiv_objdesc *>(reinterpret_cast<uint8_t *>(req) + sizeof(kiv_req_objects)) + i;
}
inline const kiv_objdesc *kiv_objreq_desc(const kiv_req_objects *req, uint32_t length, uint32_t i)
{
    return kiv_objreq_desc(const_cast<kiv_req_objects *>(req), length, i);
}
/* The buffer a process builds its set requests in: one descriptor to spare
 * beyond the largest set ("semmsl" members and the storage). */
constexpr uint64_t kiv_setreq_bufsize(uint32_t semmsl) { return kiv_objreq_size(semmsl + 2); }
/* The request of a queue or a segment: its two mappings (header 0, data 1),
 * in a zero-filled 64-byte buffer sent whole. */
struct kiv_req_objpair {
    kiv_req_objects head; /* count = 2 */
    kiv_objdesc obj[2];
    uint8_t spare[12];
};
/* 80, the process request: subcode 10 register (pid, stamp), 30 existence
 * probe (pid = the id asked about), 40 stop (pid = the caller's value), 50
 * SIGKILL (pid = the process to end). In a
 * registration `spare` holds the address, in the registering process, of its
 * proof table (kiv_prooftbl below), and `spare_hi`, which shares its word
 * with the reply's errno, the address's high half: 0 from a 32-bit process,
 * so its request is what it always was. Other subcodes leave both 0. */
struct kiv_req_process {
    uint32_t code;
    uint32_t subcode;
    uint32_t pid;
    uint32_t stamp_lo;
    uint32_t stamp_hi;
    uint32_t status;
    union {
        uint32_t err;        /* errno when refused (the reply) */
        uint32_t spare_hi;   /* high half of the proof table's address (a registration) */
    };
    uint32_t spare;
};
/* 40, the parent query. */
struct kiv_req_parent {
    uint32_t code;
    uint32_t pid;
    uint32_t status;
    uint32_t err;
    uint32_t ppid;
    uint32_t spare;
};
/* 70 wait registration and 60 child status query. */
struct kiv_req_waitreg {
    uint32_t code;
    uint32_t pid;
    uint32_t stamp_lo;
    uint32_t stamp_hi;
    uint32_t status;
    uint32_t err;
    uint32_t spare[5];
};
struct kiv_req_childstat {
    uint32_t code;
    uint32_t pid;
    uint32_t stamp_lo;
    uint32_t stamp_hi;
    int32_t  target;     /* pid argument: -1 any child, else the child's process id */
    uint32_t options;    /* 128 or 0 */
    uint32_t status;
    uint32_t err;
    uint32_t child_status;
    uint32_t result;     /* the child's process id */
    uint32_t spare;
};
/* 50, the program start. Its path, command line and environment may carry
 * secrets (a password in an argument or a variable), and everything in the
 * channel is readable by every client: so they never go through it. They
 * stay in the requester's own memory, in a kiv_execdata, and the request
 * says where (an address of the requester's width, as the proof does); the
 * server reads them from there, through the handle with which it reads the
 * proof, once the request is proved. */
struct kiv_execdata {
    char     path[2048];
    char     cmdline[4608];
    char     env[16388];
};
struct kiv_req_exec {
    uint32_t code;
    uint32_t pid;
    uint32_t stamp_lo;
    uint32_t stamp_hi;
    uint32_t status;
    uint32_t err;
    uint32_t result;
    uint32_t data;       /* address of the kiv_execdata in the requester: low half */
    uint32_t data_hi;    /* its high half; 0 in a 32-bit requester */
    uint32_t length;     /* sizeof(kiv_execdata) */
};

/* ---- Sender proof ----------------------------------------------------------
 * The channel names a request's sender only by the ids that the sending
 * library writes, and any process that maps the area can write other ids. So
 * each client keeps, in its own private memory (never in shared memory), one
 * slot per thread with a request to the server outstanding: where that
 * request lies in the client and how long it is. The registration hands the
 * table's address to the server; before the server acts on a request it
 * reads the slot of the claimed thread out of the claimed process
 * (ReadProcessMemory through the handle it keeps of the registered client)
 * and compares the bytes found there with the request it received. Only the
 * client itself, or a process that may already write the client's memory,
 * can make the two agree. `seq` tells the requests of one process apart, so
 * that a copy of a request read off the shared buffer and sent again is
 * refused. The same read gives the server the table's key, with which it
 * seals its reply (base/seal.h): the requester believes a reply only when
 * the seal fits the request's number and the reply's bytes, which nobody
 * who cannot read the requester's memory can make. The addresses are the
 * client's own, 32- or 64-bit: a 64-bit
 * server reads both kinds of client; a 32-bit server cannot read a 64-bit
 * client's memory and refuses an address with a high half. */
struct kiv_proofslot {
    uint32_t tid;        /* the thread that holds the slot; 0 when free */
    uint32_t seq;        /* its request's number, from the table's counter */
    uint32_t data;       /* address of the request being sent, in the client: low half */
    uint32_t length;     /* its length in bytes */
    uint32_t data_hi;    /* the address's high half; 0 in a 32-bit client */
    uint32_t presented;  /* the ids the client presents through the test seam (base/account.h); 0 = none */
};
enum : uint32_t {
    KIV_PROOF_MAGIC = 0x4b505246, /* "FRPK" */
    KIV_PROOF_SLOTS = 64,         /* threads of one process with a request out at once */
};
struct kiv_prooftbl {
    uint32_t magic;      /* KIV_PROOF_MAGIC once the table is usable */
    uint32_t seq;        /* raised atomically for every request */
    kiv_proofslot slot[KIV_PROOF_SLOTS];
    uint32_t key[4];     /* random, drawn at attach: the key of the replies' seals */
};

static_assert(offsetof(kiv_proofslot, tid) == 0);
static_assert(offsetof(kiv_proofslot, seq) == 4);
static_assert(offsetof(kiv_proofslot, data) == 8);
static_assert(offsetof(kiv_proofslot, length) == 12);
static_assert(offsetof(kiv_proofslot, data_hi) == 16);
static_assert(offsetof(kiv_proofslot, presented) == 20);
static_assert(sizeof(kiv_proofslot) == 24);
static_assert(offsetof(kiv_prooftbl, seq) == 4);
static_assert(offsetof(kiv_prooftbl, slot) == 8);
static_assert(offsetof(kiv_prooftbl, key) == 8 + 24 * KIV_PROOF_SLOTS);
static_assert(sizeof(kiv_prooftbl) == 8 + 24 * KIV_PROOF_SLOTS + 16);

static_assert(offsetof(kiv_reply_refusal, status) == 4);
static_assert(sizeof(kiv_reply_refusal) == 8);
static_assert(sizeof(kiv_objdesc) == 20);
static_assert(offsetof(kiv_objdesc, type) == 2);
static_assert(offsetof(kiv_objdesc, n) == 4);
static_assert(sizeof(kiv_req_objects) == 12);
static_assert(offsetof(kiv_req_objects, status) == 4);
static_assert(offsetof(kiv_req_objects, count) == 8);
static_assert(kiv_objreq_size(3 + 1) == 20 * 3 + 56); /* a set of 3 members */
static_assert(offsetof(kiv_req_objpair, obj) == 12);
static_assert(offsetof(kiv_req_objpair, spare) == 52);
static_assert(sizeof(kiv_req_objpair) == 64);
static_assert(offsetof(kiv_req_process, subcode) == 4);
static_assert(offsetof(kiv_req_process, pid) == 8);
static_assert(offsetof(kiv_req_process, stamp_lo) == 12);
static_assert(offsetof(kiv_req_process, stamp_hi) == 16);
static_assert(offsetof(kiv_req_process, status) == 20);
static_assert(offsetof(kiv_req_process, err) == 24);
static_assert(offsetof(kiv_req_process, spare_hi) == 24);
static_assert(offsetof(kiv_req_process, spare) == 28);
static_assert(sizeof(kiv_req_process) == 32);
static_assert(offsetof(kiv_execdata, path) == 0);
static_assert(offsetof(kiv_execdata, cmdline) == 2048);
static_assert(offsetof(kiv_execdata, env) == 6656);
static_assert(sizeof(kiv_execdata) == 23044);
static_assert(offsetof(kiv_req_exec, status) == 16);
static_assert(offsetof(kiv_req_exec, err) == 20);
static_assert(offsetof(kiv_req_exec, result) == 24);
static_assert(offsetof(kiv_req_exec, data) == 28);
static_assert(offsetof(kiv_req_exec, data_hi) == 32);
static_assert(offsetof(kiv_req_exec, length) == 36);
static_assert(sizeof(kiv_req_exec) == 40);
static_assert(offsetof(kiv_req_parent, status) == 8);
static_assert(offsetof(kiv_req_parent, err) == 12);
static_assert(offsetof(kiv_req_parent, ppid) == 16);
static_assert(sizeof(kiv_req_parent) == 24);
static_assert(offsetof(kiv_req_waitreg, stamp_lo) == 8);
static_assert(offsetof(kiv_req_waitreg, status) == 16);
static_assert(offsetof(kiv_req_waitreg, err) == 20);
static_assert(sizeof(kiv_req_waitreg) == 44);
static_assert(offsetof(kiv_req_childstat, target) == 16);
static_assert(offsetof(kiv_req_childstat, options) == 20);
static_assert(offsetof(kiv_req_childstat, status) == 24);
static_assert(offsetof(kiv_req_childstat, err) == 28);
static_assert(offsetof(kiv_req_childstat, child_status) == 32);
static_assert(offsetof(kiv_req_childstat, result) == 36);
static_assert(sizeof(kiv_req_childstat) == 44);

/* ---- Object headers --------------------------------------------------------
 * The header of every queue, set and segment begins alike: its lock, then
 * its flags word, whose removed (0x1) and ready (0x2) bits mean the same in
 * the three families, so that the key table's repair and the tools can read
 * the state of an object of any family. */
struct kiv_objhead {
    kiv_mutex_t lock;
    uint32_t flags;
};
enum : uint32_t {
    KIV_OBJHEAD_REMOVED = 0x1,
    KIV_OBJHEAD_READY = 0x2,
};
static_assert(offsetof(kiv_objhead, flags) == 20);
static_assert(sizeof(kiv_objhead) == 24);

/* The owner and mode of an object: the stat record of each family begins
 * with its kiv_ipc_perm, right after the flags word, so the three headers
 * carry it at the same offset (the server's checks and the tools read it
 * there, whatever the family). Full mode fills it at creation (uid = cuid,
 * gid = cgid of the creator, mode = the low 9 bits of the get call's flag,
 * key) and IPC_SET changes uid, gid and mode; the default mode leaves it
 * zero, as the record always was. The words lay in the stat records
 * already: no header changes size or offsets. Guarded by the object's lock
 * (a queue's or a segment's) or, for a set, by the set lock; IPC_SET also
 * holds the family's table mutex, so a reader under either sees the four
 * words of one IPC_SET. */
struct kiv_objpermhead {
    kiv_objhead head;
    kiv_ipc_perm perm;
};
static_assert(offsetof(kiv_objpermhead, perm) == 24);
static_assert(offsetof(kiv_objpermhead, perm.uid) == 24);
static_assert(offsetof(kiv_objpermhead, perm.gid) == 28);
static_assert(offsetof(kiv_objpermhead, perm.cuid) == 32);
static_assert(offsetof(kiv_objpermhead, perm.cgid) == 36);
static_assert(offsetof(kiv_objpermhead, perm.mode) == 40);
static_assert(offsetof(kiv_objpermhead, perm.key) == 44);
static_assert(sizeof(kiv_objpermhead) == 48);

/* ---- Semaphore sets -------------------------------------------------------
 * A set's storage is a paging-file mapping of kiv_semset_size(nsems) bytes
 * under the 2/0 name of the set id, made and zero-filled by the semget that
 * creates the set: the head below, then one kiv_semrec per member. Member
 * i's value is also the count of the Windows semaphore 2/2 (set id, i).
 * Both change with interlocked operations and semval is never below the
 * count: a rise goes to semval first, a take lowers semval only after it has
 * taken its count (without `lock`), so for a moment semval may exceed the
 * count by the takes under way. */
struct kiv_semrec {
    uint16_t semval;     /* the value */
    uint16_t zero;
    int32_t  sempid;     /* the creator, then the last process whose semop on it succeeded */
    uint16_t semncnt;    /* threads waiting in semop for the value to rise */
    uint16_t semzcnt;    /* threads waiting for zero: always 0 in a set without KIV_SEMSET_FULL */
};
struct kiv_semset {
    kiv_hlock lock;      /* the set lock */
    uint32_t flags;      /* KIV_SEMSET_* */
    kiv_semid_ds ds;     /* what IPC_STAT copies: key, nsems, sem_otime, sem_ctime */
    /* kiv_semrec of member 0 follows */
};
enum : uint32_t {
    KIV_SEMSET_REMOVED = 0x1, /* IPC_RMID marked it; waiters wake into EIDRM */
    KIV_SEMSET_READY = 0x2,   /* the server accepted the register request */
    KIV_SEMSET_FULL = 0x4,    /* made in full mode: the waiter table below follows the members */
};
/* The storage keeps one zero record past the last member. */
constexpr uint32_t kiv_semset_size(uint32_t nsems)
{
    return (uint32_t)kiv_after_size<kiv_semset, kiv_semrec>(nsems + 1);
}
/* Member i (0 .. nsems - 1) of the set s; null past nsems. */
inline kiv_semrec *kiv_semrec_at(kiv_semset *s, uint32_t n, uint32_t i) { return kiv_after_at<kiv_semrec>(s, n, i); }
inline const kiv_semrec *kiv_semrec_at(const kiv_semset *s, uint32_t n, uint32_t i) { return kiv_after_at<kiv_semrec>(s, n, i); }

/* Full mode only: the waiter table of a set, at kiv_semset_waitoff(nsems)
 * in its storage, which a full-mode semget makes kiv_semset_fullsize(nsems)
 * bytes long and marks KIV_SEMSET_FULL; a spec-mode set has none, so its
 * storage keeps its size. A semop that must wait with more than a single
 * take or post (several operations, or a wait for zero) takes an entry
 * (kiv_waiter: pid, tid, its wake event, `tag` = bit (n mod 32) for every
 * member n its operations name, `kind` = KIV_SEMW_* the count it raised on
 * member `length`) and sleeps on its thread's wake event; whoever changes a
 * named member under the set lock sets KIV_WT_WOKEN and the event, and the
 * woken thread tries its whole array again. An entry whose event can no
 * longer be set (its thread is gone) is freed by the waker, which lowers the
 * count the entry raised. Guarded by the set lock; `pid` 0 = free. */
struct kiv_semwaittbl {
    uint32_t count;      /* entries that follow: KIV_SEMSET_WAITERS */
    uint32_t used;       /* entries with a pid */
    uint32_t spare[2];
};
enum : uint32_t {
    KIV_SEMSET_WAITERS = 32, /* sleepers per set; more poll the set instead */
    KIV_SEMW_NCNT = 1,       /* the entry raised semncnt of member `length` */
    KIV_SEMW_ZCNT = 2,       /* the entry raised semzcnt */
};
constexpr uint32_t kiv_semset_waitoff(uint32_t nsems) { return (kiv_semset_size(nsems) + 7) & ~7u; }

/* Full mode only: the undo table, after the waiter table. Each process that
 * uses SEM_UNDO on the set takes one entry (its pid claimed with an
 * interlocked compare from 0) and keeps its adjustment of every member
 * there, changed only with interlocked adds, so that the server can apply
 * what a process that ended without detaching left (kiv_sem_undoreap) and
 * the process's own detach what it leaves normally; either takes each
 * word with an interlocked exchange to 0 under the set lock and frees the
 * entry last, so no adjustment is applied twice. A process that finds the
 * table full keeps its adjustments in its own memory, as the default mode does. */
struct kiv_semundohdr {
    uint32_t count;      /* entries that follow: KIV_SEMSET_UNDOERS */
    uint32_t spare;
};
struct kiv_semundo {
    uint32_t pid;        /* the process whose adjustments these are; 0 = free */
    uint32_t spare;
    int32_t  adj[1];     /* one per member: what its detach adds to the value */
};
enum : uint32_t { KIV_SEMSET_UNDOERS = 16 };
constexpr uint32_t kiv_semset_undooff(uint32_t nsems)
{
    return (uint32_t)(kiv_semset_waitoff(nsems) + kiv_after_size<kiv_semwaittbl, kiv_waiter>(KIV_SEMSET_WAITERS));
}
constexpr uint32_t kiv_semundo_size(uint32_t nsems) { return 8 + 4 * nsems; }
constexpr uint32_t kiv_semset_fullsize(uint32_t nsems)
{
    return kiv_semset_undooff(nsems) + (uint32_t)sizeof(kiv_semundohdr) + KIV_SEMSET_UNDOERS * kiv_semundo_size(nsems);
}
/* The waiter table of a full-mode set of nsems members, and its entry i
 * (0 .. KIV_SEMSET_WAITERS - 1; null past it). */
inline kiv_semwaittbl *kiv_semwaittbl_of(kiv_semset *s, uint32_t nsems)
{
    return reinterpret_cast<kiv_semwaittbl *>(reinterpret_cast<uint8_t *>(s) + kiv_semset_waitoff(nsems));
}
inline kiv_waiter *kiv_semwait_at(kiv_semwaittbl *t, uint32_t i) { return kiv_after_at<kiv_waiter>(t, KIV_SEMSET_WAITERS, i); }
/* The undo table of a full-mode set, and its entry i (0 ..
 * KIV_SEMSET_UNDOERS - 1; null past it). */
inline kiv_semundohdr *kiv_semundohdr_of(kiv_semset *s, uint32_t nsems)
{
    return reinterpret_cast<kiv_semundohdr *>(reinterpret_cast<uint8_t *>(s) + kiv_semset_undooff(nsems));
}
inline kiv_semundo *kiv_semundo_at(kiv_semundohdr *h, uint32_t nsems, uint32_t i)
{
    return i < KIV_SEMSET_UNDOERS
               ? reinterpret_cast<kiv_semundo *>(reinterpret_cast<uint8_t *>(h + 1) + kiv_semundo_size(nsems) * i)
               : nullptr;
}

static_assert(offsetof(kiv_semrec, semval) == 0);
static_assert(offsetof(kiv_semrec, sempid) == 4);
static_assert(offsetof(kiv_semrec, semncnt) == 8);
static_assert(offsetof(kiv_semrec, semzcnt) == 10);
static_assert(sizeof(kiv_semrec) == 12);
static_assert(offsetof(kiv_semset, lock) == 0);
static_assert(offsetof(kiv_semset, flags) == 0x14);
static_assert(offsetof(kiv_semset, ds) == 0x18);
static_assert(offsetof(kiv_semset, ds.sem_key) == 48);
static_assert(offsetof(kiv_semset, ds.sem_nsems) == 56);
static_assert(offsetof(kiv_semset, ds.sem_otime) == 60);
static_assert(offsetof(kiv_semset, ds.sem_ctime) == 68);
static_assert(sizeof(kiv_semset) == 0x4c);
static_assert(kiv_semset_size(2) == 88 + 12 * 2);
static_assert(offsetof(kiv_semwaittbl, count) == 0);
static_assert(offsetof(kiv_semwaittbl, used) == 4);
static_assert(sizeof(kiv_semwaittbl) == 16); /* entry i at waitoff + 16 + 40 * i */
static_assert(kiv_semset_waitoff(1) == 104 && kiv_semset_waitoff(2) == 112);
static_assert(kiv_semset_undooff(1) == 104 + 16 + 40 * 32);
static_assert(sizeof(kiv_semundohdr) == 8);
static_assert(offsetof(kiv_semundo, pid) == 0);
static_assert(offsetof(kiv_semundo, adj) == 8);
static_assert(kiv_semset_fullsize(2) == 112 + 16 + 40 * 32 + 8 + 16 * (8 + 4 * 2));

/* ---- Shared-memory segments -----------------------------------------------
 * A segment is two paging-file mappings made by the shmget that creates it:
 * this 104-byte header under the 1/0 name of the segment id and the data,
 * exactly as large as asked for, under the 1/1 name. No process keeps the
 * header mapped between calls. shm_nattch and shm_lpid change under `lock`. */
struct kiv_shmhdr {
    kiv_mutex_t lock;    /* the segment lock */
    uint32_t flags;      /* KIV_SHMSEG_* */
    kiv_shmid_ds ds;     /* what IPC_STAT copies */
};
enum : uint32_t {
    KIV_SHMSEG_REMOVED = 0x1, /* IPC_RMID marked it; no new attach */
    KIV_SHMSEG_READY = 0x2,   /* the server accepted the register request */
};

static_assert(offsetof(kiv_shmhdr, lock) == 0);
static_assert(offsetof(kiv_shmhdr, flags) == 0x14);
static_assert(offsetof(kiv_shmhdr, ds) == 0x18);
static_assert(offsetof(kiv_shmhdr, ds.shm_key) == 48);
static_assert(offsetof(kiv_shmhdr, ds.shm_segsz) == 52);
static_assert(offsetof(kiv_shmhdr, ds.shm_lpid) == 64);
static_assert(offsetof(kiv_shmhdr, ds.shm_cpid) == 68);
static_assert(offsetof(kiv_shmhdr, ds.shm_nattch) == 72);
static_assert(offsetof(kiv_shmhdr, ds.shm_atime) == 80);
static_assert(sizeof(kiv_shmhdr) == 104);

/* ---- Message queues --------------------------------------------------------
 * A queue with identifier id is two paging-file mappings made by the msgget
 * that creates it: the header below under the 3/0 name of the id, and the
 * data area of S segments of Z bytes each under the 3/1 name. The header is
 * followed by its three arrays, each a count word and then entries 0 to
 * count (entry 0 is never used, so index 0 means none): T message headers,
 * W waiter entries (kiv_waiter; in a queue `tag` holds the message type
 * asked for or offered, `length` the buffer or text size), E extents.
 * Everything in the header, its arrays and the data area is guarded by
 * `lock`. */
struct kiv_msgent {
    uint32_t next;       /* next header of the message list or the free list */
    uint32_t claim_pid;  /* receiver the message is claimed for; 0 = unclaimed */
    uint32_t claim_tid;
    int32_t  type;       /* the message type */
    uint32_t length;     /* text bytes */
    uint32_t segs;       /* segments the text occupies */
    uint32_t ext_first;  /* first extent of the text, in the reverse order they were taken */
};
struct kiv_msgext {
    uint32_t next;       /* next extent of the same list */
    uint32_t first;      /* first segment */
    uint32_t count;      /* segments */
};
struct kiv_msgq {
    kiv_hlock lock;      /* the queue lock: guards everything of the queue */
    uint32_t flags;      /* KIV_MSGQ_* */
    kiv_msqid_ds ds;     /* what IPC_STAT copies */
    uint32_t msg_off;    /* offset of the message-header array: always 184 */
    uint32_t wait_off;   /* offset of the waiter array */
    uint32_t ext_off;    /* offset of the extent array */
    uint32_t msg_first, msg_last;       /* messages in arrival order */
    uint32_t mfree_first, mfree_last;   /* free message headers */
    uint32_t recv_first, recv_last;     /* waiting receivers */
    uint32_t send_first, send_last;     /* waiting senders */
    uint32_t wfree_first, wfree_last;   /* free waiter entries */
    uint32_t xfree_first, xfree_last;   /* free extents, sorted by first segment, none adjacent */
    uint32_t xspare_first, xspare_last; /* spare extent entries */
    uint32_t seg_used;   /* segments held by messages on the queue */
    uint32_t seg_resv;   /* segments reserved for woken senders that have not stored yet */
    uint32_t msg_resv;   /* message headers reserved likewise */
};
enum : uint32_t {
    KIV_MSGQ_REMOVED = 0x1, /* IPC_RMID has begun: every operation refuses */
    KIV_MSGQ_READY = 0x2,   /* the server took the queue over */
};
/* Kinds of a waiter entry in a queue. */
enum : uint32_t {
    KIV_MQW_RECEIVER = 10,
    KIV_MQW_SENDER = 20,
};
/* The three counted arrays follow the header in this order: T message
 * headers at msg_off (always sizeof(kiv_msgq)), W waiters at wait_off, E
 * extents at ext_off. */
constexpr uint32_t KIV_MSGQ_MSGOFF = 184;
constexpr uint32_t kiv_msgq_waitoff(uint32_t t)
{
    return (uint32_t)(KIV_MSGQ_MSGOFF + kiv_counted_size<kiv_msgent>(t));
}
constexpr uint32_t kiv_msgq_extoff(uint32_t t, uint32_t w)
{
    return (uint32_t)(kiv_msgq_waitoff(t) + kiv_counted_size<kiv_waiter>(w));
}
constexpr uint64_t kiv_msgq_size(uint32_t t, uint32_t w, uint32_t e)
{
    return KIV_MSGQ_MSGOFF + kiv_counted_size<kiv_msgent>(t) + kiv_counted_size<kiv_waiter>(w) +
           kiv_counted_size<kiv_msgext>(e);
}
/* Entries 1 .. count of the queue's arrays, found at the offsets the header
 * holds; null for 0 and past count. The caller passes the count of the
 * settings and has checked the header's offsets against them. */
template <class T, class Q>
inline auto kiv_msgq_at(Q *q, uint32_t off, uint32_t count, uint32_t i)
{
    return kiv_counted_at<T>(reinterpret_cast<std::conditional_t<std::is_const<Q>::value, const uint8_t, uint8_t> *>(q) +
                                 off,
                             count, i);
}
inline kiv_msgent *kiv_msgent_at(kiv_msgq *q, uint32_t t, uint32_t i) { return kiv_msgq_at<kiv_msgent>(q, q->msg_off, t, i); }
inline kiv_waiter *kiv_msgwt_at(kiv_msgq *q, uint32_t w, uint32_t i) { return kiv_msgq_at<kiv_waiter>(q, q->wait_off, w, i); }
inline kiv_msgext *kiv_msgext_at(kiv_msgq *q, uint32_t e, uint32_t i) { return kiv_msgq_at<kiv_msgext>(q, q->ext_off, e, i); }
inline const kiv_msgent *kiv_msgent_at(const kiv_msgq *q, uint32_t t, uint32_t i)
{
    return kiv_msgq_at<kiv_msgent>(q, q->msg_off, t, i);
}
inline const kiv_waiter *kiv_msgwt_at(const kiv_msgq *q, uint32_t w, uint32_t i)
{
    return kiv_msgq_at<kiv_waiter>(q, q->wait_off, w, i);
}
inline const kiv_msgext *kiv_msgext_at(const kiv_msgq *q, uint32_t e, uint32_t i)
{
    return kiv_msgq_at<kiv_msgext>(q, q->ext_off, e, i);
}

static_assert(offsetof(kiv_msgent, next) == 0);
static_assert(offsetof(kiv_msgent, claim_pid) == 4);
static_assert(offsetof(kiv_msgent, claim_tid) == 8);
static_assert(offsetof(kiv_msgent, type) == 12);
static_assert(offsetof(kiv_msgent, length) == 16);
static_assert(offsetof(kiv_msgent, segs) == 20);
static_assert(offsetof(kiv_msgent, ext_first) == 24);
static_assert(sizeof(kiv_msgent) == 28);
static_assert(offsetof(kiv_msgext, next) == 0);
static_assert(offsetof(kiv_msgext, first) == 4);
static_assert(offsetof(kiv_msgext, count) == 8);
static_assert(sizeof(kiv_msgext) == 12);
static_assert(offsetof(kiv_msgq, lock) == 0);
static_assert(offsetof(kiv_msgq, flags) == 20);
static_assert(offsetof(kiv_msgq, ds) == 24);
static_assert(offsetof(kiv_msgq, ds.msg_cbytes) == 60);
static_assert(offsetof(kiv_msgq, ds.msg_qnum) == 64);
static_assert(offsetof(kiv_msgq, ds.msg_qbytes) == 68);
static_assert(offsetof(kiv_msgq, ds.msg_ctime) == 96);
static_assert(offsetof(kiv_msgq, msg_off) == 104);
static_assert(offsetof(kiv_msgq, wait_off) == 108);
static_assert(offsetof(kiv_msgq, ext_off) == 112);
static_assert(offsetof(kiv_msgq, msg_first) == 116);
static_assert(offsetof(kiv_msgq, mfree_first) == 124);
static_assert(offsetof(kiv_msgq, recv_first) == 132);
static_assert(offsetof(kiv_msgq, send_first) == 140);
static_assert(offsetof(kiv_msgq, wfree_first) == 148);
static_assert(offsetof(kiv_msgq, xfree_first) == 156);
static_assert(offsetof(kiv_msgq, xspare_first) == 164);
static_assert(offsetof(kiv_msgq, xspare_last) == 168);
static_assert(offsetof(kiv_msgq, seg_used) == 172);
static_assert(offsetof(kiv_msgq, seg_resv) == 176);
static_assert(offsetof(kiv_msgq, msg_resv) == 180);
static_assert(sizeof(kiv_msgq) == 184);
static_assert(offsetof(kiv_msgq, flags) == offsetof(kiv_objhead, flags));
static_assert(offsetof(kiv_semset, flags) == offsetof(kiv_objhead, flags));
static_assert(offsetof(kiv_shmhdr, flags) == offsetof(kiv_objhead, flags));
static_assert(offsetof(kiv_msgq, ds.msg_perm) == offsetof(kiv_objpermhead, perm));
static_assert(offsetof(kiv_semset, ds.sem_perm) == offsetof(kiv_objpermhead, perm));
static_assert(offsetof(kiv_shmhdr, ds.shm_perm) == offsetof(kiv_objpermhead, perm));
static_assert(+KIV_MSGQ_REMOVED == +KIV_OBJHEAD_REMOVED && +KIV_SEMSET_REMOVED == +KIV_OBJHEAD_REMOVED &&
              +KIV_SHMSEG_REMOVED == +KIV_OBJHEAD_REMOVED);
static_assert(+KIV_MSGQ_READY == +KIV_OBJHEAD_READY && +KIV_SEMSET_READY == +KIV_OBJHEAD_READY &&
              +KIV_SHMSEG_READY == +KIV_OBJHEAD_READY);
static_assert(KIV_MSGQ_MSGOFF == sizeof(kiv_msgq));
static_assert(kiv_msgq_waitoff(3) == 184 + 28 * 3 + 32);
static_assert(kiv_msgq_extoff(3, 5) == 184 + 28 * 3 + 32 + 40 * 5 + 44);
static_assert(kiv_msgq_size(3, 5, 7) == 184 + 28 * 3 + 32 + 40 * 5 + 44 + 12 * 7 + 16);

/* ---- Signal pending word ------------------------------------------------------
 * One per attached process, in a page-sized named mapping of its own
 * ("Global\KIV_SIGPEND_<pid in 8 hex digits>", made at attach): the posts to
 * the process's signal semaphores that no delivery has taken yet. A sender
 * adds one before it releases a semaphore (and takes it back when the
 * release fails); a delivery takes one off for every count it takes, never
 * below 0. While it is 0 nothing can be pending, so a call's entry does not
 * wait on the semaphores at all; a post whose release has not happened yet
 * keeps it above 0, so the next entry looks again. The word is changed only
 * with interlocked operations. */
struct kiv_sigpend {
    volatile int32_t posts; /* counted posts not yet taken */
    uint32_t reserved[3];
};
static_assert(offsetof(kiv_sigpend, posts) == 0);
static_assert(sizeof(kiv_sigpend) == 16);

/* ---- Client table -----------------------------------------------------------
 * The server's published copy of the clients it registered, for tools such
 * as kivemuctl: at the offset the header holds in off_clients (0 when the
 * server publishes none), the head and then `capacity` entries. Only the
 * server writes it, under `lock`, each time a client registers (again) or
 * is dropped; readers copy it under the lock. Entry i stays with the same
 * client while it is registered. */
struct kiv_clientent {
    uint32_t pid;        /* 0 when the entry is free */
    uint32_t stamp_lo;   /* the client's start stamp: with pid it names its exit event */
    uint32_t stamp_hi;
    uint32_t since_lo;   /* when the server registered it (local FILETIME) */
    uint32_t since_hi;
};
struct kiv_clienttbl {
    kiv_mutex_t lock;    /* guards everything of the table */
    uint32_t capacity;   /* entries that follow: the "clients" setting */
    uint32_t used;       /* entries with a pid */
};

static_assert(offsetof(kiv_clientent, pid) == 0);
static_assert(offsetof(kiv_clientent, stamp_lo) == 4);
static_assert(offsetof(kiv_clientent, stamp_hi) == 8);
static_assert(offsetof(kiv_clientent, since_lo) == 12);
static_assert(offsetof(kiv_clientent, since_hi) == 16);
static_assert(sizeof(kiv_clientent) == 20);
static_assert(offsetof(kiv_clienttbl, lock) == 0);
static_assert(offsetof(kiv_clienttbl, capacity) == 20);
static_assert(offsetof(kiv_clienttbl, used) == 24);
static_assert(sizeof(kiv_clienttbl) == 28);

/* Entry i (0 .. capacity - 1) of the client table t; null past capacity. */
inline kiv_clientent *kiv_clientent_at(kiv_clienttbl *t, uint32_t n, uint32_t i) { return kiv_after_at<kiv_clientent>(t, n, i); }
inline const kiv_clientent *kiv_clientent_at(const kiv_clienttbl *t, uint32_t n, uint32_t i)
{
    return kiv_after_at<kiv_clientent>(t, n, i);
}
constexpr uint64_t kiv_clienttbl_size(uint32_t capacity) { return kiv_after_size<kiv_clienttbl, kiv_clientent>(capacity); }

/* ---- Children table ---------------------------------------------------------
 * The server's published copy of the programs it started for its clients and
 * has not yet reported collected, for tools such as kivemuctl: at the offset
 * the header holds in off_children (0 when the server publishes none; a
 * word earlier servers left zero), the head and then `capacity` entries.
 * Only the server writes it, under `lock`, whole, after every change of its
 * own children table; readers copy it under the lock. Used entries come
 * first, in the order the children were started. */
constexpr uint32_t KIV_CHILDENT_IMAGE = 52; /* bytes of an entry's program name, NUL included */
struct kiv_childent {
    uint32_t pid;        /* 0 when the entry is free */
    uint32_t ppid;       /* the client that started it; 0 once that client has ended */
    uint32_t flags;      /* KIV_CHILDENT_* */
    char     image[KIV_CHILDENT_IMAGE]; /* the program's file name without its folder, NUL-terminated */
};
enum : uint32_t {
    KIV_CHILDENT_ENDED = 0x1, /* it has ended and its parent has not collected it yet */
};
/* Its head is the client table's: the lock, the capacity, the used count. */
using kiv_childtbl = kiv_clienttbl;

static_assert(offsetof(kiv_childent, pid) == 0);
static_assert(offsetof(kiv_childent, ppid) == 4);
static_assert(offsetof(kiv_childent, flags) == 8);
static_assert(offsetof(kiv_childent, image) == 12);
static_assert(sizeof(kiv_childent) == 64);

/* Entry i (0 .. capacity - 1) of the children table t; null past capacity. */
inline kiv_childent *kiv_childent_at(kiv_childtbl *t, uint32_t n, uint32_t i) { return kiv_after_at<kiv_childent>(t, n, i); }
inline const kiv_childent *kiv_childent_at(const kiv_childtbl *t, uint32_t n, uint32_t i)
{
    return kiv_after_at<kiv_childent>(t, n, i);
}
constexpr uint64_t kiv_childtbl_size(uint32_t capacity) { return kiv_after_size<kiv_childtbl, kiv_childent>(capacity); }
