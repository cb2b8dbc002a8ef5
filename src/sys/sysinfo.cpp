/*
 * System information: four of the System V sysinfo requests, answered from
 * the Windows version record, the computer name and the hardware record,
 * and the library's two account requests (the uid and gid of the caller,
 * base/account.h; the ids of the test seam when the process attached to a
 * full-mode server that publishes it).
 *
 * Callers see 0 when the text was stored in their buffer and -1 when it was
 * not (unknown request, a failed Windows call, or a buffer too small); a
 * refused request leaves the buffer untouched. The result is not a length.
 * Nothing here needs the server, the trace or any lock: it works before
 * attach and from any thread.
 */
#include "sys/sys.h"
#include "frame/frame.h"
#include "base/syscall.h"
#include "kivwinntlib.h"

#include <cstdio>
#include <cstring>

static_assert(sizeof(OSVERSIONINFOA) == 148, "the ANSI version record");

static const struct {
    DWORD type;
    const char *text;
} kiv_processors[] = {
    {386, "INTEL 386"},       {486, "INTEL 486"},     {586, "INTEL PENTIUM"},
    {4000, "MIPS R4000"},     {21064, "ALPHA 21064"},
};

/* Stores text with its NUL when the caller's buffer holds it. */
static int kiv_sysinfo_store(const char *text, char *buf, long count)
{
    if (count < 0 || (unsigned long)count < strlen(text) + 1)
        return -1;
    strcpy(buf, text);
    return 0;
}

static int kiv_sysinfo_digits(DWORD v)
{
    int n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

extern "C" int kiv_emu_sysinfo(int command, char *buf, long count)
{
    OSVERSIONINFOA vi;
    char text[32];

    /* Nowhere to put the answer is answered like a buffer too small. */
    if (!buf)
        return -1;

    if (command == KIV_SI_SYSNAME || command == KIV_SI_VERSION) {
        memset(&vi, 0, sizeof vi);
        vi.dwOSVersionInfoSize = sizeof vi;
        if (!kiv_sys.GetVersionExA(&vi))
            return -1;
    }

    switch (command) {
    case KIV_SI_SYSNAME:
        if (vi.dwPlatformId == VER_PLATFORM_WIN32_NT)
            strcpy(text, "Windows NT");
        else
            snprintf(text, sizeof text, "%s %08lx", "UNKNOWN", (unsigned long)vi.dwPlatformId);
        return kiv_sysinfo_store(text, buf, count);

    case KIV_SI_HOSTNAME: {
        /* A negative size is no buffer size at all; handed on it would read
         * as a buffer of some four thousand million bytes. */
        if (count < 0)
            return -1;
        DWORD size = (DWORD)count;
        return kiv_sys.GetComputerNameA(buf, &size) ? 0 : -1;
    }

    case KIV_SI_VERSION: {
        /* Printed unsigned, as counted: the digit count is then exact for
         * every value the record can hold. */
        long need = kiv_sysinfo_digits(vi.dwMajorVersion) + kiv_sysinfo_digits(vi.dwMinorVersion) + 2;
        if (count < need)
            return -1;
        sprintf(buf, "%lu.%lu", (unsigned long)vi.dwMajorVersion, (unsigned long)vi.dwMinorVersion);
        return 0;
    }

    case KIV_SI_ARCHITECTURE: {
        SYSTEM_INFO si;
        memset(&si, 0, sizeof si);
        kiv_sys.GetSystemInfo(&si);
        const char *name = nullptr;
        for (const auto &p : kiv_processors)
            if (p.type == si.dwProcessorType)
                name = p.text;
        if (name)
            strcpy(text, name);
        else
            snprintf(text, sizeof text, "%s %08lx", "UNKNOWN", (unsigned long)si.dwProcessorType);
        return kiv_sysinfo_store(text, buf, count);
    }

    case KIV_SI_UID:
    case KIV_SI_GID: {
        kiv_base_ids ids;
        if (!kiv_frame_myids(&ids))
            return -1;
        snprintf(text, sizeof text, "%ld", (long)(command == KIV_SI_UID ? ids.uid : ids.gid));
        return kiv_sysinfo_store(text, buf, count);
    }

    default:
        return -1;
    }
}
