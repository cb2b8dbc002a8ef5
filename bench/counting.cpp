/*
 * Counts the Win32 object calls this process's library code makes, through
 * the same call table the fault-injection tests use: every entry that is a
 * round trip to the kernel's object manager (wineserver under Wine) is
 * wrapped by a counting shim. Heap, time and string calls are not counted.
 */
#include <windows.h>

#include <cstring>
#include <vector>

#include "bench.h"
#include "frame/syscall.h"

namespace kivbench {

static volatile LONG g_calls;
static double g_override = -1;
static bool g_has_override;

/* Each counted entry's own count, in the order of the call list: the same
 * in every process of this program, so a child can hand its counts back by
 * index. */
struct named_count {
    const char *name;
    volatile LONG *count;
};
static std::vector<named_count> &by_name()
{
    static std::vector<named_count> v;
    return v;
}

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
    static inline volatile LONG mine;
    static R WINAPI counted(A... a)
    {
        InterlockedIncrement(&g_calls);
        InterlockedIncrement(&mine);
        return real(a...);
    }
    static void install(R(WINAPI *&entry)(A...), const char *name)
    {
        if (!is_object_call(name))
            return;
        real = entry;
        entry = counted;
        by_name().push_back({name, &mine});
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
    for (named_count &n : by_name())
        InterlockedExchange(n.count, 0);
    g_has_override = false;
}

double call_count_per_op(int rounds)
{
    if (g_has_override)
        return g_override;
    return rounds > 0 ? double(g_calls) / rounds : -1;
}

void set_calls_per_op(double calls)
{
    g_override = calls;
    g_has_override = true;
}

long call_count()
{
    if (!installed)
        install_all();
    return g_calls;
}

std::vector<long> call_counts()
{
    if (!installed)
        install_all();
    std::vector<long> v;
    for (named_count &n : by_name())
        v.push_back(long(*n.count));
    return v;
}

const char *call_name(size_t i) { return i < by_name().size() ? by_name()[i].name : "?"; }

} // namespace kivbench
