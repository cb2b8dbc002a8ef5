/*
 * The ftok path table in a fake server's area, laid out with the same call
 * the emulation server uses, for tests that link the static archive. The
 * table is read back at the fixed offsets (24-byte head, 260-byte entries:
 * value word, then the 256-byte path), not through the library's structs.
 */
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "fakeserver.h"
#include "key/key.h"

namespace kivtest {

/* Lays out a table of `entries` entries at `offset` of the area and records
 * the offset in the header word 0x2d0. */
inline bool lay_out_ftok(fake_server &srv, uint32_t offset, uint32_t entries)
{
    if (kiv_key_ftoklayout(srv.base() + offset, entries) != 0)
        return false;
    srv.hdr()->off_ftok = offset;
    return true;
}

/* One entry of the table at `offset`, read in place. */
struct ftok_slot {
    uint32_t value;
    std::string path;
};
inline ftok_slot ftok_entry(fake_server &srv, uint32_t offset, uint32_t i)
{
    const auto *t = reinterpret_cast<const kiv_ftoktbl *>(srv.base() + offset);
    const kiv_ftokent *e = kiv_ftokent_at(t, i + 1, i);
    ftok_slot s;
    s.value = e->value;
    s.path.assign(e->path, strnlen(e->path, sizeof e->path));
    return s;
}

} // namespace kivtest
