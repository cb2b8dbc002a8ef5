/*
 * A program as small as a user's: it loads the library at start and itself
 * imports only KERNEL32 and the C runtime, so every other DLL it finds
 * loaded once attach has run was loaded for the library. Prints whether
 * attach connected and which of the DLLs that only some calls need are in
 * the process.
 */
#include <windows.h>
#include <stdio.h>

#include "kivwinntlib.h"

int main(void)
{
    printf("attached %d advapi32 %d ws2_32 %d user32 %d\n", kiv_emu_libsvrcheck() == 0,
           GetModuleHandleA("advapi32.dll") != NULL, GetModuleHandleA("ws2_32.dll") != NULL,
           GetModuleHandleA("user32.dll") != NULL);
    fflush(stdout);
    return 0;
}
