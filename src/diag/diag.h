/*
 * Diagnostics: numbered messages to the event log and the console, and the
 * per-process call trace. The exported message calls are declared in
 * kivwinntlib.h; these are the set-up and teardown that attach and detach run,
 * and the trace writer every traced operation calls.
 */
#pragma once

/* Message output set-up: registry, event source, message library.
 * 0 = done, -1 = failed (what was made stays until kiv_emu_errterm). */
int kiv_emu_errinit(void);
/* Releases what kiv_emu_errinit made; safe to call at any time. */
void kiv_emu_errterm(void);

/* Opens the trace file "path.pid" when path is set and shorter than 256
 * characters; no trace otherwise. Run once, by the attach sequence. */
void kiv_emu_traceopen(const char *path);
/* Writes "Process End", closes the file and frees the trace record. */
void kiv_emu_traceclose(void);
/* One trace line: the prefix, then the caller's text (which ends with "\n").
 * Any thread, any time; writes nothing while no trace file is open. */
void kiv_emu_trace(const char *format, ...) __attribute__((format(gnu_printf, 1, 2)));
