/*
 * Object names, the security block, object stamps.
 *
 * Every kernel object that processes share is found by a name built from a
 * type, a subtype and four numbers, in the Global\ namespace so that the
 * processes of every user on the machine see the same objects.
 *
 * The security block holds the attributes every named object is created
 * with. Its access list grants Authenticated Users, SYSTEM and Administrators
 * every right the library needs on an object (including delete, read-control
 * and synchronize) but not WRITE_DAC or WRITE_OWNER: any process may open,
 * wait on, signal and map our objects, but none may take them away from the
 * others by rewriting their access list or owner. A null access list would
 * grant exactly that. Openers therefore ask for the rights they use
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

/* Rights granted on our objects: everything an object type defines plus
 * delete, read-control and synchronize; never WRITE_DAC or WRITE_OWNER. */
static const DWORD kiv_object_rights = DELETE | READ_CONTROL | SYNCHRONIZE | SPECIFIC_RIGHTS_ALL;

static int kiv_sec_build_acl(kiv_secblk *b, const char **failed)
{
    static SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    struct {
        BYTE count;
        DWORD sub0, sub1;
    } const who[3] = {
        {1, SECURITY_AUTHENTICATED_USER_RID, 0},
        {1, SECURITY_LOCAL_SYSTEM_RID, 0},
        {2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS},
    };
    ACL *acl = reinterpret_cast<ACL *>(b->acl);
    if (!kiv_sys.InitializeAcl(acl, sizeof b->acl, ACL_REVISION)) {
        *failed = "InitializeAcl";
        return -1;
    }
    for (const auto &w : who) {
        PSID sid = nullptr;
        if (!kiv_sys.AllocateAndInitializeSid(&nt, w.count, w.sub0, w.sub1, 0, 0, 0, 0, 0, 0, &sid)) {
            *failed = "AllocateAndInitializeSid";
            return -1;
        }
        BOOL ok = kiv_sys.AddAccessAllowedAce(acl, ACL_REVISION, kiv_object_rights, sid);
        DWORD e = GetLastError();
        FreeSid(sid);
        if (!ok) {
            SetLastError(e);
            *failed = "AddAccessAllowedAce";
            return -1;
        }
    }
    return 0;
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
    b->attrs = &b->sa;
    b->sa.nLength = sizeof(SECURITY_ATTRIBUTES);
    b->sa.lpSecurityDescriptor = &b->sd;
    b->sa.bInheritHandle = FALSE;
    if (!kiv_sys.InitializeSecurityDescriptor(&b->sd, SECURITY_DESCRIPTOR_REVISION)) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)b->pid, "InitializeSecurityDescriptor", (int)e, 103);
        HeapFree(GetProcessHeap(), 0, b);
        return -1;
    }
    const char *failed = "SetSecurityDescriptorDacl";
    if (kiv_sec_build_acl(b, &failed) != 0 ||
        !kiv_sys.SetSecurityDescriptorDacl(&b->sd, TRUE, reinterpret_cast<ACL *>(b->acl), FALSE)) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)b->pid, failed, (int)e, 111);
        HeapFree(GetProcessHeap(), 0, b);
        return -1;
    }
    kiv_base_sec = b;
    return 0;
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
