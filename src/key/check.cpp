/*
 * The rules of the ftok path table (base/check.h), for the library after an
 * abandoned table mutex and for kivemuctl check alike.
 *
 * What callers see: each broken rule as one line naming the entry: every
 * path terminated, upper-cased and carrying the value it derives (or, in a
 * full-mode table, one a probe may have given it); no path or value twice.
 *
 * Locking: none; the caller holds the table's mutex or reads a copy.
 */
#include "key/key.h"

#include <cstring>

/* Whether entry e holds a path that the checks below can compare. */
static bool kiv_chk_ftokpath(const kiv_ftokent &e)
{
    size_t len = strnlen(e.path, sizeof e.path);
    return len != 0 && len != sizeof e.path && e.value != 0;
}

void kiv_key_ftokcheck(const kiv_ftokent *ent, uint32_t n, bool probed, kiv_chk *c)
{
    for (uint32_t i = 0; i < n; i++) {
        const kiv_ftokent &e = ent[i];
        size_t len = strnlen(e.path, sizeof e.path);
        if (len == sizeof e.path) {
            kiv_base_chkfault(c, "ftok table: entry %u: its path has no terminator within %u bytes", i,
                             (unsigned)sizeof e.path);
            continue;
        }
        if ((e.value == 0) != (len == 0)) {
            if (len)
                kiv_base_chkfault(c, "ftok table: entry %u: value 0x%06x with path \"%s\"", i, e.value, e.path);
            else
                kiv_base_chkfault(c, "ftok table: entry %u: value 0x%06x with no path", i, e.value);
            continue;
        }
        if (len == 0)
            continue;
        char upper[sizeof e.path];
        std::memcpy(upper, e.path, len + 1);
        kiv_key_upper(upper, sizeof upper);
        if (std::strcmp(upper, e.path) != 0)
            kiv_base_chkfault(c, "ftok table: entry %u: path \"%s\" is not upper-cased", i, e.path);
        uint32_t v = kiv_key_ftokvalue(e.path);
        if (probed) {
            if (e.value > KIV_FTOK_VALUEMAX)
                kiv_base_chkfault(c, "ftok table: entry %u: path \"%s\" carries value 0x%06x, above 0x%06x", i,
                                 e.path, e.value, KIV_FTOK_VALUEMAX);
        } else if (v != e.value)
            kiv_base_chkfault(c, "ftok table: entry %u: path \"%s\" carries value 0x%06x, but derives 0x%06x", i, e.path,
                             e.value, v);
        bool path_seen = false, value_seen = false;
        for (uint32_t j = 0; j < i && !(path_seen && value_seen); j++) {
            if (!kiv_chk_ftokpath(ent[j]))
                continue;
            if (!path_seen && std::strcmp(ent[j].path, e.path) == 0) {
                kiv_base_chkfault(c, "ftok table: entries %u and %u both hold path \"%s\"", j, i, e.path);
                path_seen = true;
            }
            if (!value_seen && ent[j].value == e.value) {
                kiv_base_chkfault(c, "ftok table: entries %u and %u both hold value 0x%06x", j, i, e.value);
                value_seen = true;
            }
        }
    }
}
