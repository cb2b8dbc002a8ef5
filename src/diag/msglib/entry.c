/*
 * kivwinntmsg.dll holds only the message table; it is mapped as a data
 * source and its entry point normally never runs. The entry point exists so
 * that the file is a complete DLL for any other loader.
 */
#include <windows.h>

BOOL WINAPI kiv_msglib_entry(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    (void)module;
    (void)reason;
    (void)reserved;
    return TRUE;
}
