/* Placeholder until thread blocks land; removed when the real calls arrive. */
#include "frame/threads.h"

int kiv_emu_thrattach(void) { return 0; }
void kiv_emu_thrdetach(void) {}
