/* A user's program built in MSVC mode against the installed package. It
 * runs without a C runtime, so it reports by its exit code: 42 when the
 * library answered as it does without a server, else the step that failed. */
#include <kivwinntlib.h>

#ifdef __cplusplus
extern "C"
#endif
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static unsigned int run(void)
{
    kiv_time_t t = 8 * 86400;
    kiv_tm tm;
    if (kiv_emu_localtime_r(&t, &tm) == 0)
        return 1;
    if (tm.tm_mday != 9 || tm.tm_year != 70)
        return 2;
    if (kiv_emu_libsvrcheck() != -1)
        return 3;
    return 42;
}

void __cdecl kiv_msvcprog_entry(void)
{
    ExitProcess(run());
}
