/*
 * A stand-in for the server side, for tests that must see a process connect
 * before (or without) the real server: it lays out the global-area header at
 * the fixed offsets and creates the server's event last, as the server does.
 * It writes the offsets itself rather than through the library's structs, so
 * a layout slip in the library shows up against it.
 */
#pragma once
#include <windows.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace kivtest {

inline std::string objname(unsigned type, unsigned sub, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "Global\\KIV-EMU_%02x-%02x-%08x-%08x-%08x-%08x", type, sub, a, b, c, d);
    return buf;
}

class fake_server {
public:
    fake_server() = default;
    fake_server(const fake_server &) = delete;
    fake_server &operator=(const fake_server &) = delete;
    ~fake_server() { stop(); }

    /* Creates the area; with_event false leaves out the server's event (a
     * server that has ended). Returns false with the Win32 error printed. */
    bool start(bool with_event = true, uint32_t size = 1u << 20)
    {
        map_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size,
                                  objname(0, 0, 0, 0, 0, 0).c_str());
        if (!map_) {
            std::fprintf(stderr, "fake_server: CreateFileMapping err %lu\n", GetLastError());
            return false;
        }
        base_ = static_cast<uint8_t *>(MapViewOfFile(map_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        if (!base_)
            return false;
        SYSTEMTIME st;
        GetLocalTime(&st);
        SystemTimeToFileTime(&st, &stamp_);
        word(0x18) = GetCurrentProcessId();
        word(0x1c) = GetCurrentThreadId();
        word(0x20) = stamp_.dwLowDateTime;
        word(0x24) = stamp_.dwHighDateTime;
        word(0x1a4) = 1;  /* period, seconds */
        word(0x1a8) = 64; /* mutexmax */
        if (with_event) {
            event_ = CreateEventA(nullptr, TRUE, FALSE, event_name().c_str());
            if (!event_)
                return false;
        }
        return true;
    }

    void stop()
    {
        if (event_)
            CloseHandle(event_);
        if (base_)
            UnmapViewOfFile(base_);
        if (map_)
            CloseHandle(map_);
        event_ = map_ = nullptr;
        base_ = nullptr;
    }

    uint32_t &word(uint32_t off) { return *reinterpret_cast<uint32_t *>(base_ + off); }
    void set_trace_path(const char *p) { std::strncpy(reinterpret_cast<char *>(base_ + 0x1ac), p, 271); }
    uint8_t *base() { return base_; }
    std::string event_name() const
    {
        return objname(7, 4, GetCurrentProcessId(), stamp_.dwHighDateTime, stamp_.dwLowDateTime, 0);
    }

private:
    HANDLE map_ = nullptr;
    HANDLE event_ = nullptr;
    uint8_t *base_ = nullptr;
    FILETIME stamp_ = {};
};

} // namespace kivtest
