/* A program of a user's own, built against the installed package. */
#include <stdio.h>
#include <kivwinntlib.h>

int main(void)
{
    kiv_time_t t = 8 * 86400;
    kiv_tm tm;
    kiv_emu_localtime_r(&t, &tm);
    printf("consumer: svrcheck %d, %d Jan %d\n", kiv_emu_libsvrcheck(), tm.tm_mday, tm.tm_year + 1900);
    return 0;
}
