/*
 * The server's log: one line per event, "YYYY-MM-DD HH:MM:SS text", local
 * time, on stdout or, for a service, on its log file (kiv_srv_logto). Lines from the threads never mix: each is formatted whole and
 * written under one lock, then flushed, so a log redirected to a file is
 * complete up to the last event.
 */
#include "server.h"

#include <cstdarg>

bool kiv_srv_verbose;
FILE *kiv_srv_logto;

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
    FILE *out = kiv_srv_logto ? kiv_srv_logto : stdout;
    std::fputs(line, out);
    std::fputc('\n', out);
    std::fflush(out);
    LeaveCriticalSection(cs);
}
