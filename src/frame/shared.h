/*
 * Layouts shared between the library and the emulation server.
 *
 * Every record here lives in memory that several processes map at different
 * addresses: fixed-width integers only, links as offsets from the area's base
 * or entry indexes, every offset pinned. The server writes the header before
 * it creates its event; a client reads it only after it found that event.
 */
#pragma once
#include <cstddef>
#include <cstdint>

/* Global-area header. Words the library does not read are the server's own. */
struct kiv_garea_hdr {
    char     magic[16];           /* server's own: "KIV-EMU-AREA" */
    uint32_t area_size;           /* server's own: bytes mapped */
    uint32_t layout_version;      /* server's own */
    uint32_t srv_pid;             /* high half of the server's tag; first number of its event name */
    uint32_t srv_tid;             /* receiving thread: low half of the server's tag */
    uint32_t srv_stamp_lo;        /* server start stamp (FILETIME) */
    uint32_t srv_stamp_hi;
    uint32_t settings[(0x16c - 0x28) / 4]; /* start of the tunables; the server's own words up to 0x16c */
    uint32_t msg_extents;         /* extent entries per queue (E) */
    uint32_t msgmax;              /* largest message text */
    uint32_t msg_init_bytes;      /* initial byte limit of a new queue */
    uint32_t srv_178;             /* server's own */
    uint32_t msg_segsize;         /* segment size (Z) */
    uint32_t msgtql;              /* message headers per queue (T) */
    uint32_t msg_segments;        /* segments per queue (S) */
    uint32_t msgemuwt;            /* waiter entries per queue (W) */
    uint32_t srv_18c[(0x1a4 - 0x18c) / 4]; /* server's own */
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
static_assert(offsetof(kiv_garea_hdr, settings) == 0x28);
static_assert(offsetof(kiv_garea_hdr, msg_extents) == 0x16c);
static_assert(offsetof(kiv_garea_hdr, msgmax) == 0x170);
static_assert(offsetof(kiv_garea_hdr, msg_init_bytes) == 0x174);
static_assert(offsetof(kiv_garea_hdr, msg_segsize) == 0x17c);
static_assert(offsetof(kiv_garea_hdr, msgtql) == 0x180);
static_assert(offsetof(kiv_garea_hdr, msg_segments) == 0x184);
static_assert(offsetof(kiv_garea_hdr, msgemuwt) == 0x188);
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
