/*
 * Object names, the security block and object stamps (base/objnames.cpp):
 * what every process that shares kernel objects needs to find them, to make
 * them with the one access list, and to stamp the records it lays out.
 */
#pragma once
#include <windows.h>
#include <cstdint>

/* Security block: one per process, the attributes every named object gets. */
struct kiv_secblk {
    uint32_t pid;
    SECURITY_ATTRIBUTES *attrs;
    alignas(8) SECURITY_ATTRIBUTES sa;
    alignas(8) SECURITY_DESCRIPTOR sd;
    alignas(8) unsigned char acl[256]; /* the explicit access list the descriptor points to */
};

extern kiv_secblk *kiv_base_sec;

int kiv_emu_objname(unsigned type, unsigned subtype, uint32_t n1, uint32_t n2, uint32_t n3, uint32_t n4,
                    char *buffer);
int kiv_emu_secinit(void);
void kiv_emu_secterm(void);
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
    KIV_OPEN_MUTEX = MUTEX_MODIFY_STATE | SYNCHRONIZE,
    KIV_OPEN_SEMAPHORE = SEMAPHORE_MODIFY_STATE | SYNCHRONIZE,
};
