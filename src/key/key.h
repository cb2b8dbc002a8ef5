/*
 * Keys: the ftok path table. The exported kiv_emu_ftok and
 * kiv_emu_ftokdelete are declared in kivwinntlib.h; what is here is shared
 * with the emulation server, which lays the table out, and with the tests.
 */
#pragma once
#include <cstddef>
#include <cstdint>
#include "base/check.h"
#include "base/shared.h"

/* Lays out an empty path table of `entries` entries at head, which has room
 * for sizeof(kiv_ftoktbl) + entries * sizeof(kiv_ftokent) bytes, and stamps
 * its lock record. The Windows mutex behind the lock is made by the first
 * process that locks it, so the caller needs no mutex table. 0, or -1 when
 * the stamp cannot be made (reported) or the size does not fit in 32 bits. */
int kiv_key_ftoklayout(void *head, uint32_t entries);

/* Upper-cases the NUL-terminated text in buf (size bytes, at most
 * KIV_KEY_UPPER_MAX) in place exactly as CharUpperA does — through the ANSI
 * code page and the user's locale — with KERNEL32 alone, so that the
 * library need not load USER32. Text it cannot map is left as it is. */
enum : uint32_t { KIV_KEY_UPPER_MAX = 1024 };
void kiv_key_upper(char *buf, size_t size);

/* The 24-bit value derived from an upper-cased, NUL-terminated path of at
 * most 255 characters: never 0 for a non-empty path, and at most
 * KIV_FTOK_VALUEMAX. A full-mode probe stays within the same range. */
constexpr uint32_t KIV_FTOK_VALUEMAX = 0x7fffff;
uint32_t kiv_key_ftokvalue(const char *upper);

/* The table's rules (key/check.cpp): the n entries of the ftok table, each
 * path terminated, upper-cased and carrying the value it derives (with
 * probed set, as a full-mode table may: any value from 1 to
 * KIV_FTOK_VALUEMAX); no path or value twice. */
void kiv_key_ftokcheck(const kiv_ftokent *ent, uint32_t n, bool probed, kiv_chk *c);
