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
 */
#ifndef KIV_SYSCALL_LATE
#define KIV_SYSCALL_LATE(name) KIV_SYSCALL(name)
#define KIV_SYSCALL_LATE_DEFAULTED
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
KIV_SYSCALL(CreateProcessAsUserA)
KIV_SYSCALL(GetProcessTimes)
KIV_SYSCALL(GetEnvironmentStringsA)
KIV_SYSCALL(FreeEnvironmentStringsA)
/* heap */
KIV_SYSCALL(HeapAlloc)
KIV_SYSCALL(HeapFree)
/* security and time */
KIV_SYSCALL(InitializeSecurityDescriptor)
KIV_SYSCALL(SetSecurityDescriptorDacl)
KIV_SYSCALL(InitializeAcl)
KIV_SYSCALL(AddAccessAllowedAce)
KIV_SYSCALL(AllocateAndInitializeSid)
KIV_SYSCALL(OpenProcessToken)
KIV_SYSCALL(GetTokenInformation)
KIV_SYSCALL(GetSecurityInfo)
KIV_SYSCALL(DuplicateTokenEx)
KIV_SYSCALL(SystemFunction036)
KIV_SYSCALL(SystemTimeToFileTime)
KIV_SYSCALL(GetLocalTime)
KIV_SYSCALL(GetTimeZoneInformation)
KIV_SYSCALL(WideCharToMultiByte)
/* registry, event log, message library */
KIV_SYSCALL(RegOpenKeyExA)
KIV_SYSCALL(RegQueryValueExA)
KIV_SYSCALL(RegCreateKeyExA)
KIV_SYSCALL(RegSetValueExA)
KIV_SYSCALL(RegDeleteValueA)
KIV_SYSCALL(RegDeleteKeyA)
KIV_SYSCALL(RegDeleteKeyExA)
KIV_SYSCALL(RegQueryInfoKeyA)
KIV_SYSCALL(RegisterEventSourceA)
KIV_SYSCALL(DeregisterEventSource)
KIV_SYSCALL(ReportEventA)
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
KIV_SYSCALL(OpenSCManagerA)
KIV_SYSCALL(CreateServiceA)
KIV_SYSCALL(OpenServiceA)
KIV_SYSCALL(DeleteService)
KIV_SYSCALL(ControlService)
KIV_SYSCALL(QueryServiceStatus)
KIV_SYSCALL(CloseServiceHandle)
KIV_SYSCALL(StartServiceCtrlDispatcherA)
KIV_SYSCALL(RegisterServiceCtrlHandlerExA)
KIV_SYSCALL(SetServiceStatus)
KIV_SYSCALL(GetModuleFileNameA)
KIV_SYSCALL(GetFullPathNameA)
#ifdef KIV_SYSCALL_LATE_DEFAULTED
#undef KIV_SYSCALL_LATE
#undef KIV_SYSCALL_LATE_DEFAULTED
#endif
