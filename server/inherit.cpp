/*
 * What a started program takes from the client that asked for it: its
 * current folder, its standard input, output and error, its console and
 * its inheritable handles, as a UNIX child has them after fork and exec.
 *
 * What clients see: a program started through execl or execle runs in the
 * folder the caller was in at the call, writes where the caller's standard
 * output goes, reads the caller's standard input, and holds the caller's
 * inheritable handles. The request carries none of this: the server takes
 * it from the requesting process itself.
 *
 * How it works: the server opens the client with the rights to read its
 * memory, duplicate its handles and be named as a parent. The folder and the
 * three standard handle values are read from the client's process
 * parameters (its PEB), which is where the system keeps what
 * GetCurrentDirectory and GetStdHandle return. Each standard handle is
 * duplicated inside the client as an inheritable copy (a standard handle
 * need not be inheritable itself), and the program is started with the
 * client named as its parent (PROC_THREAD_ATTRIBUTE_PARENT_PROCESS) and
 * handle inheritance on: Windows then takes the inherited handles, and the
 * console, from the client instead of from the server, and interprets the
 * standard handle values in the client's handle table. The copies are
 * closed in the client once the start is over. The server and its clients
 * have the same width (both 32-bit or both 64-bit), so the client's
 * parameters have the server's own layout.
 *
 * Locking: none. Only the receiving thread starts programs, one at a time,
 * so no other start sees the copies while they exist in the client.
 */
#include "server.h"

#include <winternl.h>

#include <cstring>

#include "base/syscall.h"

namespace {

/* The head of the system's RTL_USER_PROCESS_PARAMETERS, up to the current
 * folder: a mirror of the layout Windows gives a process of this width. */
struct kiv_srv_procparams {
    ULONG maximum_length, length, flags, debug_flags;
    HANDLE console;
    ULONG console_flags;
    HANDLE std_in, std_out, std_err;
    UNICODE_STRING cwd;
    HANDLE cwd_handle;
};

typedef NTSTATUS(NTAPI *kiv_srv_ntqip)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

/* The client's process parameters into *pp and its folder into *cwd (ANSI,
 * without the trailing backslash that Windows keeps); false when they
 * cannot be read. */
bool kiv_srv_readparams(HANDLE client, kiv_srv_procparams *pp, std::string *cwd)
{
    static kiv_srv_ntqip query = reinterpret_cast<kiv_srv_ntqip>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION pbi = {};
    ULONG got = 0;
    if (!query || query(client, ProcessBasicInformation, &pbi, sizeof pbi, &got) != 0 || !pbi.PebBaseAddress)
        return false;
    PEB peb;
    SIZE_T n = 0;
    if (!kiv_sys.ReadProcessMemory(client, pbi.PebBaseAddress, &peb, sizeof peb, &n) || n != sizeof peb ||
        !peb.ProcessParameters)
        return false;
    if (!kiv_sys.ReadProcessMemory(client, peb.ProcessParameters, pp, sizeof *pp, &n) || n != sizeof *pp)
        return false;
    USHORT bytes = pp->cwd.Length;
    if (bytes == 0 || bytes % 2 != 0 || bytes > 2 * 32767 || !pp->cwd.Buffer)
        return false;
    std::wstring w(bytes / 2, L'\0');
    if (!kiv_sys.ReadProcessMemory(client, pp->cwd.Buffer, &w[0], bytes, &n) || n != bytes)
        return false;
    /* "C:\dir\" as Windows keeps it; a drive's root keeps its backslash. */
    if (w.size() > 3 && w.back() == L'\\')
        w.pop_back();
    int len = WideCharToMultiByte(CP_ACP, 0, w.c_str(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    if (len <= 0)
        return false;
    cwd->assign((size_t)len, '\0');
    WideCharToMultiByte(CP_ACP, 0, w.c_str(), (int)w.size(), &(*cwd)[0], len, nullptr, nullptr);
    return true;
}

/* An inheritable copy, inside the client, of one of its standard handles;
 * null and invalid values stay as they are (the child gets none). */
HANDLE kiv_srv_stdcopy(HANDLE client, HANDLE h, bool *made)
{
    *made = false;
    if (!h || h == INVALID_HANDLE_VALUE)
        return h;
    HANDLE copy = nullptr;
    if (!kiv_sys.DuplicateHandle(client, h, client, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    *made = true;
    return copy;
}

} // namespace

uint32_t kiv_srv_inheritfrom(uint32_t pid, kiv_srv_inherit *in)
{
    DWORD e = 0;
    SIZE_T size = 0;
    kiv_srv_procparams pp = {};

    in->client = kiv_sys.OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE |
                                         PROCESS_CREATE_PROCESS,
                                     FALSE, pid);
    if (!in->client) {
        e = GetLastError();
        kiv_srv_log("program start for process %u refused: it cannot be opened as a parent, error %lu", pid, e);
        goto fail;
    }
    if (!kiv_srv_readparams(in->client, &pp, &in->cwd)) {
        e = GetLastError();
        kiv_srv_log("program start for process %u refused: its folder and standard handles cannot be read, error %lu",
                    pid, e);
        goto fail;
    }
    {
        HANDLE std3[3] = {pp.std_in, pp.std_out, pp.std_err};
        for (int i = 0; i < 3; i++) {
            in->std[i] = kiv_srv_stdcopy(in->client, std3[i], &in->made[i]);
            if (!in->std[i] && std3[i]) {
                e = GetLastError();
                kiv_srv_log("program start for process %u refused: its standard handle %d cannot be passed on, "
                            "error %lu",
                            pid, i, e);
                goto fail;
            }
        }
    }
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    in->attrbuf.assign(size, 0);
    in->si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(in->attrbuf.data());
    if (!InitializeProcThreadAttributeList(in->si.lpAttributeList, 1, 0, &size)) {
        e = GetLastError();
        in->si.lpAttributeList = nullptr;
        kiv_srv_log("program start for process %u refused: no attribute list, error %lu", pid, e);
        goto fail;
    }
    in->listmade = true;
    if (!UpdateProcThreadAttribute(in->si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &in->client,
                                   sizeof in->client, nullptr, nullptr)) {
        e = GetLastError();
        kiv_srv_log("program start for process %u refused: it cannot be named as the parent, error %lu", pid, e);
        goto fail;
    }
    in->si.StartupInfo.cb = sizeof in->si;
    in->si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    in->si.StartupInfo.hStdInput = in->std[0];
    in->si.StartupInfo.hStdOutput = in->std[1];
    in->si.StartupInfo.hStdError = in->std[2];
    return 0;

fail:
    kiv_srv_inheritdone(in);
    return KIV_EACCES;
}

void kiv_srv_inheritdone(kiv_srv_inherit *in)
{
    if (in->listmade)
        DeleteProcThreadAttributeList(in->si.lpAttributeList);
    in->listmade = false;
    in->si.lpAttributeList = nullptr;
    for (int i = 2; i >= 0; i--) {
        if (in->made[i])
            kiv_sys.DuplicateHandle(in->client, in->std[i], nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
        in->made[i] = false;
        in->std[i] = nullptr;
    }
    if (in->client)
        kiv_sys.CloseHandle(in->client);
    in->client = nullptr;
}
