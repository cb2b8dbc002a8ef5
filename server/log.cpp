/*
 * The server's log: one line per event on stdout, "YYYY-MM-DD HH:MM:SS text",
 * local time. Lines from the threads never mix: each is formatted whole and
 * written under one lock, then flushed, so a log redirected to a file is
 * complete up to the last event.
 */
#include "server.h"

#include <cstdarg>

bool kiv_srv_verbose;

namespace {

CRITICAL_SECTION *kiv_srv_loglock()
{
    static struct lock {
        CRITICAL_SECTION cs;
        lock() { InitializeCriticalSection(&cs); }
    } l;
    return &l.cs;
}

} // namespace

void kiv_srv_log(const char *format, ...)
{
    SYSTEMTIME t;
    GetLocalTime(&t);
    char line[1024];
    int n = std::snprintf(line, sizeof line, "%04u-%02u-%02u %02u:%02u:%02u ", t.wYear, t.wMonth, t.wDay, t.wHour,
                          t.wMinute, t.wSecond);
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(line + n, sizeof line - n, format, ap);
    va_end(ap);
    CRITICAL_SECTION *cs = kiv_srv_loglock();
    EnterCriticalSection(cs);
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    LeaveCriticalSection(cs);
}
