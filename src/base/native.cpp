/*
 * Security calls in Win32 shape over ntdll (native.h).
 *
 * How it works: each function calls the ntdll routine the Win32 function is
 * a layer over and turns a failing NTSTATUS into that function's failure
 * value and last error. The ntdll routines MinGW's headers do not declare
 * are declared here, and only here.
 *
 * Locking: none.
 */
#include "base/native.h"

#include <winternl.h>
#include <cpuid.h>
#include <immintrin.h>
#include <cstring>

extern "C" {
// On x64 the linker matches these by name alone, so a wrong parameter type here would go unnoticed
// until the call misbehaves. Flags are BOOLEAN, one byte wide, where the Win32 shapes below take a
// four-byte BOOL.
NTSYSAPI NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR, ULONG);
NTSYSAPI NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR, BOOLEAN, PACL, BOOLEAN);
NTSYSAPI NTSTATUS NTAPI RtlSetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR, PSID, BOOLEAN);
NTSYSAPI NTSTATUS NTAPI RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR, PSID *, PBOOLEAN);
NTSYSAPI NTSTATUS NTAPI RtlGetGroupSecurityDescriptor(PSECURITY_DESCRIPTOR, PSID *, PBOOLEAN);
NTSYSAPI NTSTATUS NTAPI RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR, PBOOLEAN, PACL *, PBOOLEAN);
NTSYSAPI NTSTATUS NTAPI RtlGetSaclSecurityDescriptor(PSECURITY_DESCRIPTOR, PBOOLEAN, PACL *, PBOOLEAN);
NTSYSAPI NTSTATUS NTAPI RtlCreateAcl(PACL, ULONG, ULONG);
NTSYSAPI NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL, ULONG, ACCESS_MASK, PSID);
NTSYSAPI NTSTATUS NTAPI RtlAddAccessDeniedAce(PACL, ULONG, ACCESS_MASK, PSID);
NTSYSAPI NTSTATUS NTAPI RtlGetAce(PACL, ULONG, PVOID *);
NTSYSAPI NTSTATUS NTAPI RtlAllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY, UCHAR, ULONG, ULONG, ULONG, ULONG,
                                                    ULONG, ULONG, ULONG, ULONG, PSID *);
NTSYSAPI PVOID NTAPI RtlFreeSid(PSID);
NTSYSAPI NTSTATUS NTAPI RtlCopySid(ULONG, PSID, PSID);
NTSYSAPI BOOLEAN NTAPI RtlEqualSid(PSID, PSID);
NTSYSAPI BOOLEAN NTAPI RtlValidSid(PSID);
NTSYSAPI PULONG NTAPI RtlSubAuthoritySid(PSID, ULONG);
NTSYSAPI PUCHAR NTAPI RtlSubAuthorityCountSid(PSID);
NTSYSAPI NTSTATUS NTAPI NtOpenProcessToken(HANDLE, ACCESS_MASK, PHANDLE);
NTSYSAPI NTSTATUS NTAPI NtQueryInformationToken(HANDLE, TOKEN_INFORMATION_CLASS, PVOID, ULONG, PULONG);
NTSYSAPI NTSTATUS NTAPI NtQuerySecurityObject(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, ULONG, PULONG);
NTSYSAPI NTSTATUS NTAPI NtSetSecurityObject(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
}

#ifndef STATUS_BUFFER_TOO_SMALL
// kiv_nt_GetSecurityInfo tells a buffer that is too short from a real failure by this value.
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#endif

/* TRUE for a success, else FALSE with the status's Win32 error set. */
static BOOL kiv_nt_ok(NTSTATUS s)
{
    // NT_SUCCESS holds for every status that is not negative, so informational codes pass as well.
    // The last error is left as it was on success, so callers must look at it only after FALSE.
    if (NT_SUCCESS(s))
        return TRUE;
    SetLastError(RtlNtStatusToDosError(s));
    return FALSE;
}

// Leaves an empty absolute descriptor, with no owner, group or lists; the setters below need this
// call first.
BOOL WINAPI kiv_nt_InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision)
{
    return kiv_nt_ok(RtlCreateSecurityDescriptor(sd, revision));
}

// The descriptor keeps the pointer acl and not a copy, so the list must stay in place as long as
// the descriptor is used.
BOOL WINAPI kiv_nt_SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL acl, BOOL defaulted)
{
    // Comparing with FALSE narrows the flag correctly: a BOOL of 0x100 is true, but cut to one
    // byte it would become 0.
    return kiv_nt_ok(RtlSetDaclSecurityDescriptor(sd, present != FALSE, acl, defaulted != FALSE));
}

// As with the list, only the pointer is stored, so the owner SID must outlive the descriptor's
// use.
BOOL WINAPI kiv_nt_SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted)
{
    return kiv_nt_ok(RtlSetOwnerSecurityDescriptor(sd, owner, defaulted != FALSE));
}

// The size covers the header and all the entries to come; adding an entry that does not fit fails
// later.
BOOL WINAPI kiv_nt_InitializeAcl(PACL acl, DWORD size, DWORD revision)
{
    return kiv_nt_ok(RtlCreateAcl(acl, size, revision));
}

// The entry goes to the end of the list with a copy of the SID in it, so the order of the calls is
// the order in which an access check reads the entries.
BOOL WINAPI kiv_nt_AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid)
{
    return kiv_nt_ok(RtlAddAccessAllowedAce(acl, revision, mask, sid));
}

BOOL WINAPI kiv_nt_AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid)
{
    return kiv_nt_ok(RtlAddAccessDeniedAce(acl, revision, mask, sid));
}

// The result points into acl itself and is good only while that list exists unchanged.
BOOL WINAPI kiv_nt_GetAce(PACL acl, DWORD index, LPVOID *ace)
{
    return kiv_nt_ok(RtlGetAce(acl, index, ace));
}

// Only the first count of s0 to s7 go into the SID. The caller owns the result and gives it back
// with kiv_nt_FreeSid.
BOOL WINAPI kiv_nt_AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY auth, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                                            DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID *sid)
{
    return kiv_nt_ok(RtlAllocateAndInitializeSid(auth, count, s0, s1, s2, s3, s4, s5, s6, s7, sid));
}

PVOID WINAPI kiv_nt_FreeSid(PSID sid)
{
    return RtlFreeSid(sid);
}

// The size is the room at to; a longer source SID makes the call fail instead of being cut.
BOOL WINAPI kiv_nt_CopySid(DWORD size, PSID to, PSID from)
{
    return kiv_nt_ok(RtlCopySid(size, to, from));
}

// FALSE is an answer here, not a failure: no status is turned into a last error.
BOOL WINAPI kiv_nt_EqualSid(PSID a, PSID b)
{
    return RtlEqualSid(a, b) ? TRUE : FALSE;
}

BOOL WINAPI kiv_nt_IsValidSid(PSID sid)
{
    return RtlValidSid(sid) ? TRUE : FALSE;
}

// The pointer leads into the SID, so writing through it changes the SID, which kiv_base_sidrid
// relies on. The index n must be below the count that kiv_nt_GetSidSubAuthorityCount gives.
PDWORD WINAPI kiv_nt_GetSidSubAuthority(PSID sid, DWORD n)
{
    return reinterpret_cast<PDWORD>(RtlSubAuthoritySid(sid, n));
}

PUCHAR WINAPI kiv_nt_GetSidSubAuthorityCount(PSID sid)
{
    return RtlSubAuthorityCountSid(sid);
}

BOOL WINAPI kiv_nt_OpenProcessToken(HANDLE process, DWORD access, PHANDLE token)
{
    return kiv_nt_ok(NtOpenProcessToken(process, access, token));
}

BOOL WINAPI kiv_nt_GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what, LPVOID buf, DWORD size,
                                       PDWORD need)
{
    // A local length lets callers pass a null need.
    ULONG n = 0;
    NTSTATUS s = NtQueryInformationToken(token, what, buf, size, &n);
    // Handed over before the status is judged, because a caller whose buffer was too short needs
    // the length just then.
    if (need)
        *need = n;
    return kiv_nt_ok(s);
}

DWORD WINAPI kiv_nt_SetSecurityInfo(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group,
                                    PACL dacl, PACL sacl)
{
    // Errors are returned, not put in the last error; kiv_base_seclistput passes them on to
    // SetLastError itself.
    if ((type != SE_KERNEL_OBJECT && type != SE_FILE_OBJECT) || what != DACL_SECURITY_INFORMATION || owner || group ||
        sacl)
        return ERROR_INVALID_PARAMETER;
    SECURITY_DESCRIPTOR sd;
    NTSTATUS s = RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    // The list is marked present even when dacl is null, and a present null list grants every
    // account everything. Pass null only when that is meant.
    if (NT_SUCCESS(s))
        s = RtlSetDaclSecurityDescriptor(&sd, TRUE, dacl, FALSE);
    if (NT_SUCCESS(s))
        s = NtSetSecurityObject(h, what, &sd);
    return NT_SUCCESS(s) ? ERROR_SUCCESS : RtlNtStatusToDosError(s);
}

DWORD WINAPI kiv_nt_GetSecurityInfo(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID *owner,
                                    PSID *group, PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *sd)
{
    if ((type != SE_KERNEL_OBJECT && type != SE_FILE_OBJECT) || !sd)
        return ERROR_INVALID_PARAMETER;
    ULONG need = 0;
    // A query without a buffer is expected to fail as too small and leave the length in need.
    // Should it succeed with a length of 0, the loop below starts from the size of a bare
    // descriptor header.
    NTSTATUS s = NtQuerySecurityObject(h, what, nullptr, 0, &need);
    if (s != STATUS_BUFFER_TOO_SMALL && !NT_SUCCESS(s))
        return RtlNtStatusToDosError(s);
    /* The descriptor may grow between the two queries (another process
     * rewriting it): ask again with the size the last query gave. */
    PSECURITY_DESCRIPTOR got = nullptr;
    // Four rounds at most, so an object whose descriptor keeps changing cannot hold the caller
    // here. Freeing got at the top drops the block of the round before; in the first round it is
    // null, which LocalFree accepts.
    for (int tries = 0; tries < 4; tries++) {
        LocalFree(got);
        got = LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, need ? need : sizeof(SECURITY_DESCRIPTOR_RELATIVE));
        if (!got)
            return ERROR_NOT_ENOUGH_MEMORY;
        // Taken before the query because the query overwrites need; size must describe the block
        // just allocated, not the next one.
        ULONG size = need ? need : sizeof(SECURITY_DESCRIPTOR_RELATIVE);
        s = NtQuerySecurityObject(h, what, got, size, &need);
        if (s != STATUS_BUFFER_TOO_SMALL)
            break;
    }
    // Also reached when the fourth round was still too small, so the block is released on that
    // path too.
    if (!NT_SUCCESS(s)) {
        LocalFree(got);
        return RtlNtStatusToDosError(s);
    }
    // No result has been written up to here, so after a failure the caller's variables hold
    // whatever they held before.
    BOOLEAN present = FALSE, defaulted = FALSE;
    if (owner) {
        *owner = nullptr;
        if (what & OWNER_SECURITY_INFORMATION)
            RtlGetOwnerSecurityDescriptor(got, owner, &defaulted);
    }
    if (group) {
        *group = nullptr;
        if (what & GROUP_SECURITY_INFORMATION)
            RtlGetGroupSecurityDescriptor(got, group, &defaulted);
    }
    if (dacl) {
        *dacl = nullptr;
        if (what & DACL_SECURITY_INFORMATION)
            RtlGetDaclSecurityDescriptor(got, &present, dacl, &defaulted);
        // An object without a list and one with a present null list both give a null *dacl;
        // callers cannot tell them apart by this result.
        if (!present)
            *dacl = nullptr;
    }
    if (sacl) {
        *sacl = nullptr;
        // The flag may still hold the answer about the DACL, which must not count for the SACL.
        present = FALSE;
        if (what & SACL_SECURITY_INFORMATION)
            RtlGetSaclSecurityDescriptor(got, &present, sacl, &defaulted);
        if (!present)
            *sacl = nullptr;
    }
    *sd = got;
    return ERROR_SUCCESS;
}

/* Whether the processor offers RDRAND (CPUID leaf 1, ECX bit 30). */
static bool kiv_nt_hasrdrand(void)
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    // __get_cpuid gives 0 when the processor lacks the leaf, and c is then not looked at.
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_RDRND);
}

/* n bytes of the processor's random numbers; false when it has none or
 * they look broken (a processor known to return all ones after a resume,
 * or the same word again and again). Each word is tried ten times, as the
 * processor may run dry for a moment under load. */
__attribute__((target("rdrnd"))) static bool kiv_nt_rdrand(unsigned char *buf, ULONG n)
{
    // Must come first: on a processor without it, the instruction below raises an illegal
    // instruction exception.
    if (!kiv_nt_hasrdrand())
        return false;
    unsigned last = 0, same = 0, words = 0;
    for (ULONG at = 0; at < n; at += 4) {
        unsigned w = 0;
        int tries = 0;
        while (!_rdrand32_step(&w))
            if (++tries == 10)
                return false;
        // A sound processor gives this word once in about four billion draws; that costs no more
        // than a turn to the other source.
        if (w == 0xffffffffu)
            return false;
        // Counts the words equal to the one before. The first word has none before it, so words++
        // yields 0 there and the comparison is skipped.
        same += words++ && w == last;
        last = w;
        // The last word is cut to the bytes left: for n = 10 the copies are 4, 4 and 2 bytes.
        std::memcpy(buf + at, &w, n - at < 4 ? n - at : 4);
    }
    // Fails when every word equals the first: 7, 7, 7 gives words = 3 and same = 2, and 2 < 2 is
    // false, while 7, 7, 9 gives same = 1 and passes. A single word has nothing to be compared
    // with, and n = 0 succeeds without writing.
    return words < 2 || same < words - 1;
}

// A failed first attempt may have filled part of buf; the second source is asked for all n bytes
// again. On FALSE the contents of buf must not be used.
BOOLEAN WINAPI kiv_nt_SystemFunction036(PVOID buf, ULONG n)
{
    if (kiv_nt_rdrand(static_cast<unsigned char *>(buf), n))
        return TRUE;
    using gen_fn = BOOLEAN(WINAPI *)(PVOID, ULONG);
    HMODULE m = LoadLibraryA("advapi32.dll");
    // A DLL that does not load and an export that is not found both end in FALSE.
    gen_fn gen = m ? reinterpret_cast<gen_fn>(reinterpret_cast<void *>(GetProcAddress(m, "SystemFunction036"))) : nullptr;
    return gen ? gen(buf, n) : FALSE;
}
