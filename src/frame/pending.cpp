// Placeholder until the periodic call thread lands; removed when the real calls arrive.
#include "kivwinntlib.h"

extern "C" void kiv_emu_calthrwait(void) {}
