/*
 * Binds the emulation DLL's functions at run time into one shared table, which lib_load fills and
 * lib_unload clears.
 */
#include "lib.h"

namespace kivbench {

kivlib lib;

bool lib_load()
{
    if (lib.dll)
        return true;
    HMODULE m = LoadLibraryA("kivwinntlib.dll");
    if (!m)
        return false;
    // Filled aside and published only when each lookup and the server check succeed, so a failed
    // load leaves lib empty and can be tried again.
    kivlib l;
    l.dll = m;
    bool ok = true;
#define KIVBENCH_FN(name)                                                                                   \
    l.name = reinterpret_cast<decltype(l.name)>(reinterpret_cast<void *>(GetProcAddress(m, "kiv_emu_" #name))); \
    ok = ok && l.name;
#include "lib_list.h"
#undef KIVBENCH_FN
    if (!ok || l.libsvrcheck() != 0) {
        FreeLibrary(m);
        return false;
    }
    lib = l;
    return true;
}

void lib_unload()
{
    if (lib.dll)
        FreeLibrary(lib.dll);
    lib = kivlib();
}

} // namespace kivbench
