/*
 * Security calls in Win32 shape over ntdll (base/native.cpp).
 *
 * What callers see: each kiv_nt_ function takes the arguments and gives the
 * results of the Win32 function of the same name (a failure returns that
 * function's failure value and sets GetLastError), so the call table can
 * hold them in those functions' places. Every descriptor, list and SID they
 * build is byte for byte what the Win32 functions build: those are thin
 * layers over the same ntdll calls.
 *
 * Why: ntdll is in every process already, while ADVAPI32 (with the DLLs it
 * pulls in) costs every process that loads the library dozens of requests
 * at start; attach needs only these calls, so the library imports nothing
 * from ADVAPI32 and loads it on the first call that truly needs it (the
 * registry, the event log, the service manager, account names).
 *
 * Locking: none; nothing here keeps state.
 */
#pragma once
#include <windows.h>
#include <aclapi.h>
#include <ntsecapi.h>

BOOL WINAPI kiv_nt_InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR sd, DWORD revision);
BOOL WINAPI kiv_nt_SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL present, PACL acl, BOOL defaulted);
BOOL WINAPI kiv_nt_SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID owner, BOOL defaulted);
BOOL WINAPI kiv_nt_InitializeAcl(PACL acl, DWORD size, DWORD revision);
BOOL WINAPI kiv_nt_AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL WINAPI kiv_nt_AddAccessDeniedAce(PACL acl, DWORD revision, DWORD mask, PSID sid);
BOOL WINAPI kiv_nt_GetAce(PACL acl, DWORD index, LPVOID *ace);
BOOL WINAPI kiv_nt_AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY auth, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                                            DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID *sid);
PVOID WINAPI kiv_nt_FreeSid(PSID sid);
BOOL WINAPI kiv_nt_CopySid(DWORD size, PSID to, PSID from);
BOOL WINAPI kiv_nt_EqualSid(PSID a, PSID b);
BOOL WINAPI kiv_nt_IsValidSid(PSID sid);
PDWORD WINAPI kiv_nt_GetSidSubAuthority(PSID sid, DWORD n);
PUCHAR WINAPI kiv_nt_GetSidSubAuthorityCount(PSID sid);
BOOL WINAPI kiv_nt_OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
BOOL WINAPI kiv_nt_GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS what, LPVOID buf, DWORD size,
                                       PDWORD need);
/* Objects reached by a handle (SE_KERNEL_OBJECT, SE_FILE_OBJECT); any other
 * type, or a null sd, is ERROR_INVALID_PARAMETER. The block *sd, which the
 * other results point into, is freed with LocalFree. */
DWORD WINAPI kiv_nt_GetSecurityInfo(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID *owner,
                                    PSID *group, PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *sd);
/* The list of an object reached by a handle (SE_KERNEL_OBJECT,
 * SE_FILE_OBJECT): only DACL_SECURITY_INFORMATION, with owner, group and
 * sacl null; anything else is ERROR_INVALID_PARAMETER. */
DWORD WINAPI kiv_nt_SetSecurityInfo(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group,
                                    PACL dacl, PACL sacl);
/* The system's random source (RtlGenRandom): the processor's random
 * numbers where it has them (RDRAND, which no DLL stands between), else
 * ADVAPI32's, which is loaded then. */
BOOLEAN WINAPI kiv_nt_SystemFunction036(PVOID buf, ULONG n);
