/*
 * The rules of a key table (base/check.h), for kivemuctl check.
 *
 * What callers see: each broken rule as one line naming the family, the
 * entry and what it carries: identifiers within range, free entries blank,
 * no identifier or key twice.
 *
 * Locking: none; the caller holds the table's mutex or reads a copy.
 */
#include "frame/keytable.h"

void kiv_frame_keycheck(const char *family, const kiv_keytbl &head, const kiv_keyent *ent, uint32_t n, kiv_chk *c)
{
    if (head.last_id > 0x7ffffffe)
        kiv_base_chkfault(c, "%s: key table: its last identifier %u is outside 1 .. 2147483646", family, head.last_id);
    for (uint32_t i = 0; i < n; i++) {
        const kiv_keyent &e = ent[i];
        if (e.flags & ~(uint32_t)KIV_KEYENT_INUSE)
            kiv_base_chkfault(c, "%s: key table: entry %u has unknown flags %#x", family, i, e.flags);
        if (!(e.flags & KIV_KEYENT_INUSE)) {
            if (e.key || e.id)
                kiv_base_chkfault(c, "%s: key table: free entry %u still carries key 0x%08x and identifier %u", family,
                                 i, e.key, e.id);
            continue;
        }
        if (e.id == 0 || e.id > 0x7ffffffe)
            kiv_base_chkfault(c, "%s: key table: entry %u carries identifier %u, outside 1 .. 2147483646", family, i,
                             e.id);
        /* The first earlier entry in use with the same identifier or key:
         * a quadratic scan, as both callers run it rarely. */
        bool id_seen = false, key_seen = false;
        for (uint32_t j = 0; j < i && !(id_seen && key_seen); j++) {
            const kiv_keyent &o = ent[j];
            if (!(o.flags & KIV_KEYENT_INUSE))
                continue;
            if (!id_seen && o.id == e.id) {
                kiv_base_chkfault(c, "%s: key table: entries %u and %u both carry identifier %u", family, j, i, e.id);
                id_seen = true;
            }
            if (!key_seen && e.key && o.key == e.key) {
                kiv_base_chkfault(c, "%s: key table: entries %u and %u both carry key 0x%08x", family, j, i, e.key);
                key_seen = true;
            }
        }
    }
}
