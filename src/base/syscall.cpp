/*
 * The Win32 call table (syscall.h).
 *
 * Entries listed with KIV_SYSCALL_LATE start as stand-ins: the first call
 * loads WS2_32, looks the real function up and calls it; later calls find
 * the function kept. The table entry itself stays the stand-in, so that a
 * test's replacement and kiv_sys_reset behave as for any other entry. A
 * DLL that cannot be loaded makes the call fail as the function fails when
 * the network is not there (WSASYSNOTREADY, a null result).
 *
 * Entries listed with KIV_SYSCALL_ADVAPI work the same way over ADVAPI32,
 * each through a stand-in made from its type (kiv_advapi below); those
 * listed with KIV_SYSCALL_NATIVE start with their ntdll forms.
 *
 * Locking: none; two threads that race on a first call both look the
 * function up and store the same address.
 */
#include "base/syscall.h"
#include "base/native.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

/* The real function, looked up in WS2_32 on first use; null when the DLL
 * or the function is not there. The module stays loaded for the process's
 * life: a kept address must stay valid. */
template <typename F> static F kiv_ws2_fn(F &kept, const char *name)
{
    F f = reinterpret_cast<F>(InterlockedCompareExchangePointer(reinterpret_cast<void *volatile *>(&kept), nullptr,
                                                                nullptr));
    if (f)
        return f;
    HMODULE m = LoadLibraryA("ws2_32.dll");
    if (!m)
        return nullptr;
    f = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
    InterlockedExchangePointer(reinterpret_cast<void *volatile *>(&kept), reinterpret_cast<void *>(f));
    return f;
}

static decltype(&::WSAStartup) kiv_real_WSAStartup;
static decltype(&::WSACleanup) kiv_real_WSACleanup;
static decltype(&::gethostbyname) kiv_real_gethostbyname;
static decltype(&::getservbyname) kiv_real_getservbyname;

static int WSAAPI kiv_late_WSAStartup(WORD version, LPWSADATA data)
{
    auto f = kiv_ws2_fn(kiv_real_WSAStartup, "WSAStartup");
    return f ? f(version, data) : WSASYSNOTREADY;
}

static int WSAAPI kiv_late_WSACleanup(void)
{
    auto f = kiv_ws2_fn(kiv_real_WSACleanup, "WSACleanup");
    return f ? f() : SOCKET_ERROR;
}

static hostent *WSAAPI kiv_late_gethostbyname(const char *name)
{
    auto f = kiv_ws2_fn(kiv_real_gethostbyname, "gethostbyname");
    return f ? f(name) : nullptr;
}

static servent *WSAAPI kiv_late_getservbyname(const char *name, const char *proto)
{
    auto f = kiv_ws2_fn(kiv_real_getservbyname, "getservbyname");
    return f ? f(name, proto) : nullptr;
}

/* ADVAPI32's module, loaded on the first call that needs it and kept for
 * the process's life (kept addresses must stay valid); null when it cannot
 * be loaded. A first call made under the loader lock (a report during
 * attach) loads it there, as the message layer loads its library. */
static HMODULE kiv_advapi_module(void)
{
    static HMODULE kept;
    HMODULE m = static_cast<HMODULE>(
        InterlockedCompareExchangePointer(reinterpret_cast<void *volatile *>(&kept), nullptr, nullptr));
    if (m)
        return m;
    m = LoadLibraryA("advapi32.dll");
    if (m)
        InterlockedExchangePointer(reinterpret_cast<void *volatile *>(&kept), m);
    return m;
}

/* The stand-in of one ADVAPI32 call: Tag names the function and the value
 * it returns when ADVAPI32 or the function cannot be had. */
template <typename F, typename Tag> struct kiv_advapi;
template <typename R, typename... A, typename Tag> struct kiv_advapi<R(WINAPI *)(A...), Tag> {
    static R WINAPI call(A... a)
    {
        using fn = R(WINAPI *)(A...);
        static fn kept;
        fn f = reinterpret_cast<fn>(
            InterlockedCompareExchangePointer(reinterpret_cast<void *volatile *>(&kept), nullptr, nullptr));
        if (!f) {
            HMODULE m = kiv_advapi_module();
            f = m ? reinterpret_cast<fn>(reinterpret_cast<void *>(GetProcAddress(m, Tag::fn_name))) : nullptr;
            if (!f) {
                SetLastError(ERROR_MOD_NOT_FOUND);
                return Tag::fail();
            }
            InterlockedExchangePointer(reinterpret_cast<void *volatile *>(&kept), reinterpret_cast<void *>(f));
        }
        return f(a...);
    }
};

#define KIV_SYSCALL(name)
#define KIV_SYSCALL_ADVAPI(name, failure)                                                                              \
    struct kiv_advapi_##name {                                                                                         \
        static constexpr const char *fn_name = #name;                                                                    \
        static auto fail() { return failure; }                                                                         \
    };
#include "base/syscall_list.h"
#undef KIV_SYSCALL_ADVAPI
#undef KIV_SYSCALL
#define KIV_ADVAPI_STANDIN(name) &kiv_advapi<decltype(&::name), kiv_advapi_##name>::call

kiv_sys_table kiv_sys = {
#define KIV_SYSCALL(name) &::name,
#define KIV_SYSCALL_LATE(name) &kiv_late_##name,
#define KIV_SYSCALL_ADVAPI(name, fail) KIV_ADVAPI_STANDIN(name),
#define KIV_SYSCALL_NATIVE(name) &kiv_nt_##name,
#include "base/syscall_list.h"
#undef KIV_SYSCALL_NATIVE
#undef KIV_SYSCALL_ADVAPI
#undef KIV_SYSCALL_LATE
#undef KIV_SYSCALL
};

void kiv_sys_reset(void)
{
#define KIV_SYSCALL(name) kiv_sys.name = &::name;
#define KIV_SYSCALL_LATE(name) kiv_sys.name = &kiv_late_##name;
#define KIV_SYSCALL_ADVAPI(name, fail) kiv_sys.name = KIV_ADVAPI_STANDIN(name);
#define KIV_SYSCALL_NATIVE(name) kiv_sys.name = &kiv_nt_##name;
#include "base/syscall_list.h"
#undef KIV_SYSCALL_NATIVE
#undef KIV_SYSCALL_ADVAPI
#undef KIV_SYSCALL_LATE
#undef KIV_SYSCALL
}

static BOOL WINAPI kiv_exit_CloseHandle(HANDLE) { return TRUE; }
static BOOL WINAPI kiv_exit_UnmapViewOfFile(LPCVOID) { return TRUE; }

void kiv_sys_atexit(void)
{
    kiv_sys.CloseHandle = &kiv_exit_CloseHandle;
    kiv_sys.UnmapViewOfFile = &kiv_exit_UnmapViewOfFile;
}
