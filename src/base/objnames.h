/*
 * Object names, the security block and object stamps (base/objnames.cpp):
 * what every process that shares kernel objects needs to find them, to make
 * them with the one access list, and to stamp the records it lays out.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include "base/security.h"

/* Security block: one per process, the attributes its named objects get.
 * The block itself is the descriptor of the objects every account shares
 * (queues, sets, segments, locks, the area); the others are for the objects
 * that belong to one process (see objnames.cpp). */
struct kiv_secblk : kiv_secdesc {
    uint32_t pid;
    SECURITY_ATTRIBUTES *attrs; /* &sa: the shared objects' */
    kiv_sid self;               /* the process's account */
    kiv_sid server;             /* the server's account once attach has read it; invalid before */
    kiv_secdesc own;            /* exit event, signal semaphores and word, child-exit semaphore */
    kiv_secdesc wake;           /* wake events */
    kiv_secdesc srvevent;       /* the server's event (the server's process only) */
};

/* Which attributes a kind of object is made with. */
enum kiv_seckind : int {
    KIV_SEC_SHARED,  /* every account may use it */
    KIV_SEC_OWN,     /* only its process's account, the server's, SYSTEM and Administrators */
    KIV_SEC_WAKE,    /* as OWN, and every account may set it */
    KIV_SEC_SRVEVENT /* the server's account, SYSTEM and Administrators; every account may wait */
};

extern kiv_secblk *kiv_base_sec;

int kiv_emu_objname(unsigned type, unsigned subtype, uint32_t n1, uint32_t n2, uint32_t n3, uint32_t n4,
                    char *buffer);
int kiv_emu_secinit(void);
void kiv_emu_secterm(void);
/* The attributes for a kind of object; null before secinit (the maker's
 * defaults then apply). */
SECURITY_ATTRIBUTES *kiv_base_secattrs(int kind);
/* The descriptor behind them; null before secinit. */
const kiv_secdesc *kiv_base_secdesc(int kind);
/* Adds the server's account to the lists of the process's own objects
 * (made after this call): the server ends, signals and wakes it. 0 or -1
 * (reported). */
int kiv_emu_secserver(const kiv_sid *server);
int kiv_emu_objstamp(uint32_t *record);
int kiv_emu_fill(void *address, int byte, uint32_t length);

/* The counter object stamps draw their low byte from. */
volatile LONG *kiv_base_stampcounter(void);

/* Access rights a client asks for when it opens a shared object made by
 * another process. The objects' access list grants these to every account;
 * asking for *_ALL_ACCESS would include the rights to change the list itself,
 * which the list withholds. */
enum : DWORD {
    KIV_OPEN_MAPPING = FILE_MAP_READ | FILE_MAP_WRITE,
    KIV_OPEN_EVENT = EVENT_MODIFY_STATE | SYNCHRONIZE,
    KIV_OPEN_WAKE = EVENT_MODIFY_STATE,             /* another thread's wake event: set it, nothing else */
    KIV_OPEN_SRVEVENT = SYNCHRONIZE | READ_CONTROL, /* the server's event, by a client: wait, read its owner */
    KIV_OPEN_MUTEX = MUTEX_MODIFY_STATE | SYNCHRONIZE,
    KIV_OPEN_SEMAPHORE = SEMAPHORE_MODIFY_STATE | SYNCHRONIZE,
};
