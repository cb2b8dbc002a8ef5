/*
 * The Win32 calls that have an exit of their own somewhere in the library.
 * Every such call goes through kiv_sys (syscall.h) so that a test can make it
 * fail, or watch what the library hands it, without luck; the benchmark counts
 * object calls through the same table. Add a line here, never call the real
 * function directly at a site whose failure is handled.
 */
/* mappings */
KIV_SYSCALL(CreateFileMappingA)
KIV_SYSCALL(OpenFileMappingA)
KIV_SYSCALL(MapViewOfFile)
KIV_SYSCALL(UnmapViewOfFile)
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
/* heap */
KIV_SYSCALL(HeapAlloc)
KIV_SYSCALL(HeapFree)
/* security and time */
KIV_SYSCALL(InitializeSecurityDescriptor)
KIV_SYSCALL(SetSecurityDescriptorDacl)
KIV_SYSCALL(InitializeAcl)
KIV_SYSCALL(AddAccessAllowedAce)
KIV_SYSCALL(AllocateAndInitializeSid)
KIV_SYSCALL(SystemTimeToFileTime)
KIV_SYSCALL(GetLocalTime)
KIV_SYSCALL(GetTimeZoneInformation)
KIV_SYSCALL(WideCharToMultiByte)
/* registry, event log, message library */
KIV_SYSCALL(RegOpenKeyExA)
KIV_SYSCALL(RegQueryValueExA)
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
/* Windows Sockets */
KIV_SYSCALL(WSAStartup)
KIV_SYSCALL(WSACleanup)
KIV_SYSCALL(gethostbyname)
KIV_SYSCALL(getservbyname)
