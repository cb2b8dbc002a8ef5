/*
 * Object names, the security block, object stamps.
 *
 * Every kernel object that processes share is found by a name built from a
 * type, a subtype and four numbers, in the Global\ namespace so that the
 * processes of every user on the machine see the same objects.
 *
 * The security block holds the attributes named objects are created with.
 * The shared objects' list grants Authenticated Users, SYSTEM and
 * Administrators every right the library needs on an object (including
 * delete, read-control and synchronize) but not WRITE_DAC or WRITE_OWNER:
 * any process may open, wait on, signal and map them, but none may take them
 * away from the others by rewriting their access list or owner. A null
 * access list would grant exactly that. A process's own objects (its exit
 * event, signal semaphores, wake events) and the server's event get
 * narrower lists (kiv_sec_buildall). Openers ask for the rights they use
 * (KIV_OPEN_*), never for *_ALL_ACCESS.
 *
 * The security block is written once at attach and only read afterwards.
 */
#include "base/objnames.h"
#include "base/consts.h"
#include "base/shared.h"
#include "base/syscall.h"
#include "kivwinntlib.h"

#include <cstdio>

kiv_secblk *kiv_base_sec;

/* Stamps made while no channel block exists (a process without a server)
 * count here; the channel block's counter takes over once it exists. */
static volatile LONG kiv_stamp_local;
volatile LONG *(*kiv_base_stampcounter_hook)(void);

volatile LONG *kiv_base_stampcounter(void)
{
    if (kiv_base_stampcounter_hook) {
        volatile LONG *c = kiv_base_stampcounter_hook();
        if (c)
            return c;
    }
    return &kiv_stamp_local;
}

int kiv_emu_objname(unsigned type, unsigned subtype, uint32_t n1, uint32_t n2, uint32_t n3, uint32_t n4,
                    char *buffer)
{
    return std::sprintf(buffer, "%s%02x-%02x-%08x-%08x-%08x-%08x", KIV_OBJNAME_PREFIX, type & 0xffffu,
                        subtype & 0xffffu, (unsigned)n1, (unsigned)n2, (unsigned)n3, (unsigned)n4);
}

int kiv_emu_fill(void *address, int byte, uint32_t length)
{
    unsigned char *p = static_cast<unsigned char *>(address);
    for (uint32_t i = 0; i < length; i++)
        p[i] = (unsigned char)byte;
    return 0;
}

/* The lists. Every list allows the process's own account, SYSTEM and
 * Administrators all the rights (KIV_SEC_ALLRIGHTS) and, on a process's own
 * objects, the server's account too: it ends, signals and wakes its
 * clients. What the others may do differs by kind:
 * - shared: all the rights too (Authenticated Users);
 * - own: read the list and owner only, so that no other account can end
 *   the process, signal it or fill its signal word (UNIX: only the same
 *   account or an administrator signals a process);
 * - wake: also set the event, which every process that may use a queue or
 *   a channel must do to wake a waiter there; a set that no partner's
 *   shared-memory mark backs is slept through, so the right gives nothing
 *   that writing the shared records would not;
 * - the server's event: wait on it (clients watch it), never set it. */
static int kiv_sec_buildall(kiv_secblk *b, bool shared_too, const char **failed)
{
    kiv_sid au, sys, adm;
    if (kiv_base_sidwell(KIV_SID_AUTHUSERS, &au, failed) != 0 || kiv_base_sidwell(KIV_SID_SYSTEM, &sys, failed) != 0 ||
        kiv_base_sidwell(KIV_SID_ADMINS, &adm, failed) != 0)
        return KIV_SECBUILD_LIST;
    const kiv_sid *srv = kiv_base_sidvalid(&b->server) ? &b->server : nullptr;
    const DWORD all = KIV_SEC_ALLRIGHTS;
    const kiv_secent shared[] = {{&au, all}, {&sys, all}, {&adm, all}};
    const kiv_secent own[] = {{&b->self, all}, {srv, all}, {&sys, all}, {&adm, all}, {&au, READ_CONTROL}};
    const kiv_secent wake[] = {{&b->self, all}, {srv, all}, {&sys, all}, {&adm, all},
                               {&au, EVENT_MODIFY_STATE | READ_CONTROL}};
    const kiv_secent srvev[] = {{&b->self, all}, {&sys, all}, {&adm, all}, {&au, SYNCHRONIZE | READ_CONTROL}};
    int r = shared_too ? kiv_base_secbuild(b, nullptr, shared, 3, failed) : 0;
    if (r == 0)
        r = kiv_base_secbuild(&b->own, nullptr, own, 5, failed);
    if (r == 0)
        r = kiv_base_secbuild(&b->wake, nullptr, wake, 5, failed);
    /* The server's account is read back from this event's owner. */
    if (r == 0 && shared_too)
        r = kiv_base_secbuild(&b->srvevent, &b->self, srvev, 4, failed);
    return r;
}

int kiv_emu_secinit(void)
{
    if (kiv_base_sec)
        return 0;
    kiv_secblk *b = static_cast<kiv_secblk *>(
        kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(kiv_secblk)));
    if (!b) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_HEAP, (int)GetCurrentProcessId(), "HeapAlloc", (int)e, 78);
        return -1;
    }
    b->pid = GetCurrentProcessId();
    const char *failed = "OpenProcessToken";
    if (kiv_base_sidtoken(nullptr, &b->self, &failed) != 0) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)b->pid, failed, (int)e, 119);
        HeapFree(GetProcessHeap(), 0, b);
        return -1;
    }
    int r = kiv_sec_buildall(b, true, &failed);
    if (r != 0) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)b->pid, failed, (int)e, r == KIV_SECBUILD_DESCRIPTOR ? 103 : 111);
        HeapFree(GetProcessHeap(), 0, b);
        return -1;
    }
    b->attrs = &b->sa;
    kiv_base_sec = b;
    return 0;
}

int kiv_emu_secserver(const kiv_sid *server)
{
    kiv_secblk *b = kiv_base_sec;
    if (!b || !kiv_base_sidvalid(server))
        return 0;
    /* Only the lists of objects not made yet: the shared one is in use. */
    b->server = *server;
    const char *failed = "SetSecurityDescriptorDacl";
    int r = kiv_sec_buildall(b, false, &failed);
    if (r != 0) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)b->pid, failed, (int)e, r == KIV_SECBUILD_DESCRIPTOR ? 103 : 111);
        return -1;
    }
    return 0;
}

const kiv_secdesc *kiv_base_secdesc(int kind)
{
    kiv_secblk *b = kiv_base_sec;
    if (!b)
        return nullptr;
    switch (kind) {
    case KIV_SEC_OWN:
        return &b->own;
    case KIV_SEC_WAKE:
        return &b->wake;
    case KIV_SEC_SRVEVENT:
        return &b->srvevent;
    default:
        return b;
    }
}

SECURITY_ATTRIBUTES *kiv_base_secattrs(int kind)
{
    const kiv_secdesc *d = kiv_base_secdesc(kind);
    return d ? const_cast<SECURITY_ATTRIBUTES *>(&d->sa) : nullptr;
}

void kiv_emu_secterm(void)
{
    if (!kiv_base_sec)
        return;
    HeapFree(GetProcessHeap(), 0, kiv_base_sec);
    kiv_base_sec = nullptr;
}

int kiv_emu_objstamp(uint32_t *record)
{
    LONG n = InterlockedIncrement(kiv_base_stampcounter());
    uint32_t pid = kiv_base_sec ? kiv_base_sec->pid : GetCurrentProcessId();
    SYSTEMTIME st;
    FILETIME ft;
    kiv_sys.GetLocalTime(&st);
    if (!kiv_sys.SystemTimeToFileTime(&st, &ft)) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)pid, "SystemTimeToFileTime", (int)e, 963);
        return -1;
    }
    record[0] = pid;
    record[1] = GetCurrentThreadId();
    record[2] = (ft.dwLowDateTime & ~0xffu) | ((uint32_t)n & 0xffu);
    record[3] = ft.dwHighDateTime;
    record[4] = 0xffffffffu;
    return 0;
}
