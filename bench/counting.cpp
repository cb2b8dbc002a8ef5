/*
 * Counts the Win32 object calls this process's library code makes, through
 * the same call table the fault-injection tests use: every entry that is a
 * round trip to the kernel's object manager (wineserver under Wine) is
 * wrapped by a counting shim. Heap, time and string calls are not counted.
 */
#include <windows.h>

#include <cstring>

#include "bench.h"
#include "frame/syscall.h"

namespace kivbench {

static volatile LONG g_calls;

/* Calls that cost a kernel object round trip. */
static const char *const object_calls[] = {
    "CreateFileMappingA", "OpenFileMappingA", "MapViewOfFile", "UnmapViewOfFile", "CreateEventA",
    "OpenEventA", "SetEvent", "ResetEvent", "CreateMutexA", "CreateMutexExA", "OpenMutexA", "ReleaseMutex",
    "CreateSemaphoreA", "OpenSemaphoreA", "ReleaseSemaphore", "WaitForSingleObject", "WaitForMultipleObjects",
    "CloseHandle", "DuplicateHandle", "CreateThread", "OpenProcess", "ReadProcessMemory",
};

static bool is_object_call(const char *name)
{
    for (const char *n : object_calls)
        if (!std::strcmp(n, name))
            return true;
    return false;
}

template <int I, typename F> struct shim;
template <int I, typename R, typename... A> struct shim<I, R(WINAPI *)(A...)> {
    static inline R(WINAPI *real)(A...);
    static R WINAPI counted(A... a)
    {
        InterlockedIncrement(&g_calls);
        return real(a...);
    }
    static void install(R(WINAPI *&entry)(A...), const char *name)
    {
        if (!is_object_call(name))
            return;
        real = entry;
        entry = counted;
    }
};

static bool installed;

static void install_all()
{
#define KIV_SYSCALL(name) shim<__LINE__, decltype(kiv_sys.name)>::install(kiv_sys.name, #name);
#include "frame/syscall_list.h"
#undef KIV_SYSCALL
    installed = true;
}

void reset_call_count()
{
    if (!installed)
        install_all();
    InterlockedExchange(&g_calls, 0);
}

double call_count_per_op(int rounds)
{
    return rounds > 0 ? double(g_calls) / rounds : -1;
}

} // namespace kivbench
