/*
 * The library's entry point. It runs under the loader lock: a thread created
 * here starts only after it returns, so nothing here waits for the library's
 * own threads.
 */
#include <windows.h>
#include "kivwinntlib.h"
#include "frame/frame.h"
#include "frame/threads.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH: {
        kiv_frame_inloader = true;
        bool ok = kiv_emu_libinit() == 0;
        if (!ok)
            kiv_emu_libterm();
        kiv_frame_inloader = false;
        return ok ? TRUE : FALSE;
    }
    case DLL_PROCESS_DETACH:
        /* Reserved is null for FreeLibrary, which must close everything;
         * otherwise the process is ending. */
        kiv_frame_inloader = true;
        if (reserved)
            kiv_frame_libexit();
        else
            kiv_emu_libterm();
        kiv_frame_inloader = false;
        return TRUE;
    case DLL_THREAD_ATTACH:
        return kiv_emu_thrattach() == 0;
    case DLL_THREAD_DETACH:
        kiv_emu_thrdetach();
        return TRUE;
    default:
        return FALSE;
    }
}
