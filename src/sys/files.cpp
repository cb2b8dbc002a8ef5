/*
 * Files: a minimal read-only layer over Windows file handles.
 *
 * Callers see a stream from kiv_emu_fopen that is the Windows file handle
 * itself; kiv_emu_fgets reads it a byte at a time with carriage returns
 * dropped, so text files with either line end read alike; kiv_emu_access
 * answers from the path's attributes and executable type; kiv_emu_mmap
 * "maps" by reading the range into a zero-filled private copy on the process
 * heap, which kiv_emu_munmap gives back. The copy never writes through to the
 * file and never sees later changes of it.
 *
 * No call here needs the server or writes trace lines; only access and mmap
 * report an errno (and accept a null errno pointer). Null arguments, paths
 * longer than MAX_PATH and mmap's failure value get each call's failure
 * result, never a fault. There is no shared state and no lock: a stream is the
 * caller's, as a FILE would be.
 */
#include "sys/sys.h"
#include "base/syscall.h"
#include "base/consts.h"
#include "kivwinntlib.h"

#include <cstring>

/* Location number of mmap's heap allocation in message 9910. */
static const int kiv_loc_mmap_alloc = 983;
/* The longest copy mmap makes. */
static const size_t kiv_mmap_maxlen = 0x7fffffff;

/* Read-only: every other mode is refused before the file is touched. */
extern "C" void *kiv_emu_fopen(const char *path, const char *mode)
{
    /* No ANSI path is longer than MAX_PATH; the bounded look also keeps an
     * unterminated text from being read to its end by the open. */
    if (!path || !mode || strcmp(mode, "r") != 0 || strnlen(path, MAX_PATH + 1) > MAX_PATH)
        return nullptr;
    HANDLE h = kiv_sys.CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return nullptr;
    return h;
}

extern "C" int kiv_emu_fclose(void *stream)
{
    /* No stream was ever null (fopen's failure value): nothing to close. */
    if (!stream)
        return -1;
    kiv_sys.CloseHandle(stream);
    return 0;
}

/* Reads at most n - 1 bytes; a carriage return is dropped but counts toward
 * them. n below 1 leaves no room even for the terminator: null, and buf is
 * not touched. */
extern "C" char *kiv_emu_fgets(char *buf, int n, void *stream)
{
    if (n < 1 || !buf)
        return nullptr;

    int stored = 0;
    for (int nread = 0; nread < n - 1; nread++) {
        char c;
        DWORD got = 0;
        if (!kiv_sys.ReadFile(stream, &c, 1, &got, nullptr))
            return nullptr;
        if (got == 0) {
            if (nread == 0)
                return nullptr;
            break;
        }
        if (c == '\r')
            continue;
        buf[stored++] = c;
        if (c == '\n')
            break;
    }
    buf[stored] = '\0';
    return buf;
}

/* Write asks for a file without the read-only attribute, execute for a
 * 32-bit Windows program; read and existence need nothing beyond readable
 * attributes, so a folder passes everything but execute. */
/* Whether this Windows runs 64-bit programs: always for a 64-bit process,
 * for a 32-bit one when it runs under WOW64. */
static bool kiv_files_runs64(void)
{
#if defined(_WIN64)
    return true;
#else
    BOOL wow = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow) && wow;
#endif
}

extern "C" int kiv_emu_access(int *err, const char *path, int mode)
{
    /* Without an errno word the result alone reports. */
    int own;
    if (!err)
        err = &own;
    if (!path || strnlen(path, MAX_PATH + 1) > MAX_PATH) {
        *err = KIV_ENOENT;
        return -1;
    }
    DWORD attrs = kiv_sys.GetFileAttributesA(path);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        *err = e == ERROR_FILE_NOT_FOUND ? KIV_ENOENT : e == ERROR_PATH_NOT_FOUND ? KIV_ENOTDIR : KIV_EACCES;
        return -1;
    }
    if ((mode & KIV_W_OK) && (attrs & FILE_ATTRIBUTE_READONLY)) {
        *err = KIV_EACCES;
        return -1;
    }
    if (mode & KIV_X_OK) {
        DWORD type;
        if (!kiv_sys.GetBinaryTypeA(path, &type) ||
            !(type == SCS_32BIT_BINARY || (type == SCS_64BIT_BINARY && kiv_files_runs64()))) {
            *err = KIV_EACCES;
            return -1;
        }
    }
    return 0;
}

/* addr, prot and flags mean nothing to a private copy. On success the file
 * pointer of fd is left after the bytes read. */
extern "C" void *kiv_emu_mmap(int *err, void *addr, size_t len, int prot, int flags, void *fd, long off)
{
    int own;
    if (!err)
        err = &own;
    /* One read fills the copy, and a 32-bit process cannot hold 2 GB: a
     * longer copy is refused in both widths alike. */
    if (len > kiv_mmap_maxlen) {
        *err = KIV_ENOMEM;
        return KIV_MAP_FAILED;
    }
    void *copy = kiv_sys.HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, len);
    if (!copy) {
        DWORD e = GetLastError();
        kiv_emu_erroutput(KIV_MSG_WIN32, (int)GetCurrentProcessId(), "HeapAlloc", (int)e, kiv_loc_mmap_alloc);
        *err = KIV_ENOMEM;
        return KIV_MAP_FAILED;
    }

    DWORD got;
    if (kiv_sys.SetFilePointer(fd, off, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
        goto fail_badf;
    /* A short read leaves the rest of the copy zero, as a mapping past the
     * end of a file reads. */
    if (!kiv_sys.ReadFile(fd, copy, (DWORD)len, &got, nullptr))
        goto fail_badf;
    return copy;

fail_badf:
    kiv_sys.HeapFree(GetProcessHeap(), 0, copy);
    *err = KIV_EBADF;
    return KIV_MAP_FAILED;
}

extern "C" int kiv_emu_munmap(void *addr)
{
    /* mmap's failure value is no copy: handing it to the heap would corrupt
     * the heap or fault. */
    if (addr == KIV_MAP_FAILED)
        return -1;
    kiv_sys.HeapFree(GetProcessHeap(), 0, addr);
    return 0;
}
