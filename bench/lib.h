/*
 * The shipped library as the bench's processes use it: kivwinntlib.dll,
 * loaded with LoadLibrary once the emulation server runs (the DLL attaches
 * in its entry point, and a process that loaded it before the server
 * started would stay unattached), its calls reached through GetProcAddress.
 * kivbench links kivcore only for the names and layouts it reads from the
 * global area; every operation it measures runs in the DLL.
 */
#pragma once
#include <windows.h>

#include "kivwinntlib.h"

namespace kivbench {

struct kivlib {
    HMODULE dll = nullptr;
#define KIVBENCH_FN(name) decltype(&::kiv_emu_##name) name = nullptr;
#include "lib_list.h"
#undef KIVBENCH_FN
};

extern kivlib lib;

/* Loads the DLL (it attaches as it loads) and checks that it reached a
 * running server; false, with the DLL unloaded again, when not. */
bool lib_load();
/* Unloads the DLL (it detaches as it unloads). */
void lib_unload();

} // namespace kivbench
