/*
 * Thread blocks: made at thread attach (or on first use), freed at thread
 * detach.
 */
#pragma once

int kiv_emu_thrattach(void);
void kiv_emu_thrdetach(void);
