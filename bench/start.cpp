/*
 * kivstart: the process whose start and end the bench times. "plain" ends
 * at once; "library" loads kivwinntlib.dll (which attaches to the running
 * server as it loads) and ends with it loaded, as a program that uses the
 * library does: the library detaches at the process's exit. It imports nothing but KERNEL32
 * (and the C runtime), so that the plain process pays for nothing else.
 */
#include <windows.h>

#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    if (!std::strcmp(argv[1], "plain"))
        return 0;
    if (std::strcmp(argv[1], "library"))
        return 2;
    return LoadLibraryA("kivwinntlib.dll") ? 0 : 3;
}
