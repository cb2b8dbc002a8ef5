/*
 * kivdemo: a sample program that loads the library and prints what it sees.
 */
#include <cstdio>
#include "kivwinntlib.h"

int main()
{
    std::printf("kivwinntlib demo\n");
    std::printf("  server attached : %s\n", kiv_emu_libsvrcheck() == 0 ? "yes" : "no (running without a server)");
    char buf[256];
    if (kiv_emu_sysinfo(1, buf, sizeof buf) == 0)
        std::printf("  system          : %s", buf);
    if (kiv_emu_sysinfo(4, buf, sizeof buf) == 0)
        std::printf(" %s", buf);
    if (kiv_emu_sysinfo(6, buf, sizeof buf) == 0)
        std::printf(", %s", buf);
    std::printf("\n");
    if (kiv_emu_sysinfo(2, buf, sizeof buf) == 0)
        std::printf("  computer name   : %s\n", buf);
    kiv_timeval tv;
    kiv_emu_gettimeofday(&tv);
    kiv_time_t t = tv.tv_sec;
    char text[32];
    kiv_emu_ctime_r(&t, text);
    std::printf("  local time      : %s", text);
    return 0;
}
