/*
 * The Win32 calls that have an exit of their own somewhere in the library.
 * Every such call goes through kiv_sys (syscall.h) so that a test can make it
 * fail, or watch what the library hands it, without luck; the benchmark counts
 * object calls through the same table. Add a line here, never call the real
 * function directly at a site whose failure is handled.
 *
 * KIV_SYSCALL_LATE marks the calls of a DLL that only some calls of the
 * library need: the table starts with a stand-in that loads the DLL on the
 * first call (syscall.cpp), so that attaching never loads it.
 * KIV_SYSCALL_ADVAPI does the same for ADVAPI32, with the value the call
 * returns when the DLL cannot be had (its last error ERROR_MOD_NOT_FOUND).
 * KIV_SYSCALL_NATIVE marks the security calls attach makes: the table
 * holds their ntdll forms (native.h), so that attaching loads no DLL.
 */
#ifndef KIV_SYSCALL_LATE
#define KIV_SYSCALL_LATE(name) KIV_SYSCALL(name)
#define KIV_SYSCALL_LATE_DEFAULTED
#endif
#ifndef KIV_SYSCALL_ADVAPI
#define KIV_SYSCALL_ADVAPI(name, fail) KIV_SYSCALL(name)
#define KIV_SYSCALL_ADVAPI_DEFAULTED
#endif
#ifndef KIV_SYSCALL_NATIVE
#define KIV_SYSCALL_NATIVE(name) KIV_SYSCALL(name)
#define KIV_SYSCALL_NATIVE_DEFAULTED
#endif
/* mappings */
KIV_SYSCALL(CreateFileMappingA)
KIV_SYSCALL(OpenFileMappingA)
KIV_SYSCALL(MapViewOfFile)
KIV_SYSCALL(MapViewOfFileEx)
KIV_SYSCALL(UnmapViewOfFile)
KIV_SYSCALL(VirtualQuery)
/* events, mutexes, semaphores, waits */
KIV_SYSCALL(CreateEventA)
KIV_SYSCALL(OpenEventA)
KIV_SYSCALL(SetEvent)
KIV_SYSCALL(ResetEvent)
KIV_SYSCALL(CreateMutexA)
KIV_SYSCALL(CreateMutexExA)
KIV_SYSCALL(OpenMutexA)
KIV_SYSCALL(ReleaseMutex)
KIV_SYSCALL(CreateSemaphoreA)
KIV_SYSCALL(OpenSemaphoreA)
KIV_SYSCALL(ReleaseSemaphore)
KIV_SYSCALL(WaitForSingleObject)
KIV_SYSCALL(WaitForMultipleObjects)
KIV_SYSCALL(CloseHandle)
KIV_SYSCALL(DuplicateHandle)
/* threads and processes */
KIV_SYSCALL(CreateThread)
KIV_SYSCALL(TerminateThread)
KIV_SYSCALL(TlsAlloc)
KIV_SYSCALL(TlsSetValue)
KIV_SYSCALL(OpenProcess)
KIV_SYSCALL(CreateProcessA)
KIV_SYSCALL(TerminateProcess)
KIV_SYSCALL(GetExitCodeProcess)
KIV_SYSCALL(ReadProcessMemory)
KIV_SYSCALL(TlsFree)
KIV_SYSCALL_ADVAPI(CreateProcessAsUserA, FALSE)
KIV_SYSCALL(GetProcessTimes)
KIV_SYSCALL(GetEnvironmentStringsA)
KIV_SYSCALL(FreeEnvironmentStringsA)
/* heap */
KIV_SYSCALL(HeapAlloc)
KIV_SYSCALL(HeapFree)
/* security and time */
KIV_SYSCALL_NATIVE(InitializeSecurityDescriptor)
KIV_SYSCALL_NATIVE(SetSecurityDescriptorDacl)
KIV_SYSCALL_NATIVE(InitializeAcl)
KIV_SYSCALL_NATIVE(AddAccessAllowedAce)
KIV_SYSCALL_NATIVE(AllocateAndInitializeSid)
KIV_SYSCALL_NATIVE(OpenProcessToken)
KIV_SYSCALL_NATIVE(GetTokenInformation)
KIV_SYSCALL_NATIVE(GetSecurityInfo)
KIV_SYSCALL_ADVAPI(LookupAccountSidA, FALSE)
KIV_SYSCALL_ADVAPI(ConvertSidToStringSidA, FALSE)
KIV_SYSCALL_ADVAPI(DuplicateTokenEx, FALSE)
KIV_SYSCALL_NATIVE(SystemFunction036)
KIV_SYSCALL(SystemTimeToFileTime)
KIV_SYSCALL(GetLocalTime)
KIV_SYSCALL(GetTimeZoneInformation)
KIV_SYSCALL(WideCharToMultiByte)
/* registry, event log, message library */
KIV_SYSCALL_ADVAPI(RegOpenKeyExA, ERROR_MOD_NOT_FOUND)
KIV_SYSCALL_ADVAPI(RegQueryValueExA, ERROR_MOD_NOT_FOUND)
KIV_SYSCALL_ADVAPI(RegCreateKeyExA, ERROR_MOD_NOT_FOUND)
KIV_SYSCALL_ADVAPI(RegSetValueExA, ERROR_MOD_NOT_FOUND)
KIV_SYSCALL_ADVAPI(RegDeleteValueA, ERROR_MOD_NOT_FOUND)
KIV_SYSCALL_ADVAPI(RegDeleteKeyA, ERROR_MOD_NOT_FOUND)
KIV_SYSCALL_ADVAPI(RegDeleteKeyExA, ERROR_MOD_NOT_FOUND)
KIV_SYSCALL_ADVAPI(RegQueryInfoKeyA, ERROR_MOD_NOT_FOUND)
KIV_SYSCALL_ADVAPI(RegCloseKey, ERROR_MOD_NOT_FOUND)
KIV_SYSCALL_ADVAPI(RegisterEventSourceA, nullptr)
KIV_SYSCALL_ADVAPI(DeregisterEventSource, FALSE)
KIV_SYSCALL_ADVAPI(ReportEventA, FALSE)
KIV_SYSCALL(LoadLibraryExA)
KIV_SYSCALL(FreeLibrary)
KIV_SYSCALL(FormatMessageA)
/* files and console */
KIV_SYSCALL(CreateFileA)
KIV_SYSCALL(WriteFile)
KIV_SYSCALL(ReadFile)
KIV_SYSCALL(SetFilePointer)
KIV_SYSCALL(GetFileAttributesA)
KIV_SYSCALL(GetBinaryTypeA)
KIV_SYSCALL(GetStdHandle)
KIV_SYSCALL(FlushFileBuffers)
/* system information */
KIV_SYSCALL(GetVersionExA)
KIV_SYSCALL(GetSystemInfo)
KIV_SYSCALL(GetComputerNameA)
/* Windows Sockets (WS2_32, loaded on first use) */
KIV_SYSCALL_LATE(WSAStartup)
KIV_SYSCALL_LATE(WSACleanup)
KIV_SYSCALL_LATE(gethostbyname)
KIV_SYSCALL_LATE(getservbyname)
/* service manager */
KIV_SYSCALL_ADVAPI(OpenSCManagerA, nullptr)
KIV_SYSCALL_ADVAPI(CreateServiceA, nullptr)
KIV_SYSCALL_ADVAPI(OpenServiceA, nullptr)
KIV_SYSCALL_ADVAPI(DeleteService, FALSE)
KIV_SYSCALL_ADVAPI(ControlService, FALSE)
KIV_SYSCALL_ADVAPI(QueryServiceStatus, FALSE)
KIV_SYSCALL_ADVAPI(CloseServiceHandle, FALSE)
KIV_SYSCALL_ADVAPI(StartServiceCtrlDispatcherA, FALSE)
KIV_SYSCALL_ADVAPI(RegisterServiceCtrlHandlerExA, nullptr)
KIV_SYSCALL_ADVAPI(SetServiceStatus, FALSE)
KIV_SYSCALL(GetModuleFileNameA)
KIV_SYSCALL(GetFullPathNameA)
#ifdef KIV_SYSCALL_LATE_DEFAULTED
#undef KIV_SYSCALL_LATE
#undef KIV_SYSCALL_LATE_DEFAULTED
#endif
#ifdef KIV_SYSCALL_ADVAPI_DEFAULTED
#undef KIV_SYSCALL_ADVAPI
#undef KIV_SYSCALL_ADVAPI_DEFAULTED
#endif
#ifdef KIV_SYSCALL_NATIVE_DEFAULTED
#undef KIV_SYSCALL_NATIVE
#undef KIV_SYSCALL_NATIVE_DEFAULTED
#endif
