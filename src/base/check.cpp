/*
 * The shared rules (check.h): the list walk every index-linked structure
 * uses, and the rules of the key tables, semaphore sets, segments and ftok
 * paths. The queue's own rules are in msg/check.cpp.
 *
 * What callers see: each broken rule is one line naming the object, the
 * list or the entry, with what was found and what was expected.
 *
 * Locking: none; the caller holds the structure's lock or reads a copy.
 */
#include "base/check.h"

#include <windows.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "key/key.h"

void kiv_emu_chkfault(kiv_chk *c, const char *format, ...)
{
    c->faults++;
    if (!c->line)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    c->line(c->ctx, buf);
}

void kiv_emu_chkindexes(const uint32_t *v, uint32_t n, char *buf, uint32_t size)
{
    uint32_t shown = n < 8 ? n : 8, used = 0;
    buf[0] = 0;
    for (uint32_t i = 0; i < shown && used < size; i++)
        used += (uint32_t)std::snprintf(buf + used, size - used, "%s%u", i ? ", " : "", v[i]);
    if (n > shown && used < size)
        std::snprintf(buf + used, size - used, " and %u more", n - shown);
}

uint32_t kiv_emu_chkwalk(kiv_chk *c, const char *obj, const kiv_chklist &l, const kiv_chkarray &a, uint32_t *owner,
                         uint32_t *order)
{
    uint32_t n = 0, prev = 0;
    char other[128];
    for (uint32_t i = l.first; i != 0; i = a.next(a.ctx, i)) {
        if (i > a.count) {
            if (prev)
                kiv_emu_chkfault(c, "%s: %s: entry %u links to entry %u, beyond the %u entries", obj, l.what, prev, i,
                                 a.count);
            else
                kiv_emu_chkfault(c, "%s: %s starts at entry %u, beyond the %u entries", obj, l.what, i, a.count);
            return n;
        }
        if (owner[i] == l.me) {
            kiv_emu_chkfault(c, "%s: %s loops: entry %u links back to entry %u", obj, l.what, prev, i);
            return n;
        }
        if (owner[i] != 0) {
            a.name(a.ctx, owner[i], other, sizeof other);
            kiv_emu_chkfault(c, "%s: %s reaches entry %u, which is on %s too", obj, l.what, i, other);
            return n;
        }
        owner[i] = l.me;
        if (order)
            order[n] = i;
        n++;
        prev = i;
    }
    if (l.has_tail && l.tail != prev) {
        if (prev == 0)
            kiv_emu_chkfault(c, "%s: %s is empty, but its tail word is %u", obj, l.what, l.tail);
        else
            kiv_emu_chkfault(c, "%s: %s ends at entry %u, but its tail word is %u", obj, l.what, prev, l.tail);
    }
    return n;
}

void kiv_emu_chkunowned(kiv_chk *c, const char *obj, const char *one, const char *many, const uint32_t *owner,
                        uint32_t count)
{
    uint32_t lost[9], n = 0, first = 0;
    for (uint32_t i = 1; i <= count; i++) {
        if (owner[i])
            continue;
        if (n == 0)
            first = i;
        if (n < 9)
            lost[n] = i;
        n++;
    }
    if (n == 1) {
        kiv_emu_chkfault(c, "%s: %s %u is on no list", obj, one, first);
    } else if (n > 1) {
        char buf[160];
        kiv_emu_chkindexes(lost, n, buf, sizeof buf);
        kiv_emu_chkfault(c, "%s: %s %s are on no list", obj, many, buf);
    }
}

/* ---- key tables ------------------------------------------------------------ */

void kiv_emu_keycheck(const char *family, const kiv_keytbl &head, const kiv_keyent *ent, uint32_t n, kiv_chk *c)
{
    if (head.last_id > 0x7ffffffe)
        kiv_emu_chkfault(c, "%s: key table: its last identifier %u is outside 1 .. 2147483646", family, head.last_id);
    for (uint32_t i = 0; i < n; i++) {
        const kiv_keyent &e = ent[i];
        if (e.flags & ~(uint32_t)KIV_KEYENT_INUSE)
            kiv_emu_chkfault(c, "%s: key table: entry %u has unknown flags %#x", family, i, e.flags);
        if (!(e.flags & KIV_KEYENT_INUSE)) {
            if (e.key || e.id)
                kiv_emu_chkfault(c, "%s: key table: free entry %u still carries key 0x%08x and identifier %u", family,
                                 i, e.key, e.id);
            continue;
        }
        if (e.id == 0 || e.id > 0x7ffffffe)
            kiv_emu_chkfault(c, "%s: key table: entry %u carries identifier %u, outside 1 .. 2147483646", family, i,
                             e.id);
        /* The first earlier entry in use with the same identifier or key:
         * a quadratic scan, as both callers run it rarely. */
        bool id_seen = false, key_seen = false;
        for (uint32_t j = 0; j < i && !(id_seen && key_seen); j++) {
            const kiv_keyent &o = ent[j];
            if (!(o.flags & KIV_KEYENT_INUSE))
                continue;
            if (!id_seen && o.id == e.id) {
                kiv_emu_chkfault(c, "%s: key table: entries %u and %u both carry identifier %u", family, j, i, e.id);
                id_seen = true;
            }
            if (!key_seen && e.key && o.key == e.key) {
                kiv_emu_chkfault(c, "%s: key table: entries %u and %u both carry key 0x%08x", family, j, i, e.key);
                key_seen = true;
            }
        }
    }
}

/* ---- semaphore sets and segments ------------------------------------------- */

void kiv_emu_setcheck(int id, const uint8_t *set, uint64_t size, uint64_t mapped, uint32_t semmsl, uint32_t semvmx,
                      const int64_t *counts, uint32_t ncounts, kiv_chk *c)
{
    if (size < sizeof(kiv_semset))
        return;
    const kiv_semset *s = reinterpret_cast<const kiv_semset *>(set);
    uint32_t n = s->ds.sem_nsems;
    if (n == 0 || (semmsl && n > semmsl)) {
        kiv_emu_chkfault(c, "set %d: %u semaphores, outside 1 .. %u (\"semmsl\")", id, n, semmsl);
        return;
    }
    if (mapped < kiv_semset_size(n) || size < kiv_semset_size(n)) {
        kiv_emu_chkfault(c, "set %d: its storage holds %llu bytes, %u semaphores need %u", id,
                         (unsigned long long)mapped, n, kiv_semset_size(n));
        return;
    }
    bool removed = (s->flags & KIV_SEMSET_REMOVED) != 0;
    for (uint32_t i = 0; i < n; i++) {
        kiv_semrec m;
        std::memcpy(&m, kiv_semrec_at(s, n, i), sizeof m);
        if (semvmx && m.semval > semvmx)
            kiv_emu_chkfault(c, "set %d: semaphore %u holds %u, more than \"semvmx\" %u", id, i, m.semval, semvmx);
        if (m.semzcnt != 0)
            kiv_emu_chkfault(c, "set %d: semaphore %u counts %u threads waiting for zero, which is not offered", id, i,
                             m.semzcnt);
        if (removed || i >= ncounts)
            continue;
        int64_t k = counts[i];
        if (k == -2)
            kiv_emu_chkfault(c, "set %d: the Windows semaphore of semaphore %u does not exist", id, i);
        else if (k >= 0 && k > m.semval)
            kiv_emu_chkfault(c, "set %d: semaphore %u holds %u, but its Windows semaphore counts %lld", id, i, m.semval,
                             (long long)k);
        else if (k >= 0 && m.semval - k > m.semncnt)
            kiv_emu_chkfault(c,
                             "set %d: semaphore %u holds %u, but its Windows semaphore counts %lld and only %u waiters "
                             "may have taken a count",
                             id, i, m.semval, (long long)k, m.semncnt);
    }
}

void kiv_emu_segcheck(int id, const kiv_shmhdr &h, kiv_chk *c)
{
    if (h.ds.shm_segsz <= 0)
        kiv_emu_chkfault(c, "segment %d: its size is %d bytes", id, h.ds.shm_segsz);
    if (h.ds.shm_nattch < 0)
        kiv_emu_chkfault(c, "segment %d: counts %d attachments", id, h.ds.shm_nattch);
}

/* ---- ftok paths -------------------------------------------------------------- */

/* Whether entry e holds a path that the checks below can compare. */
static bool kiv_chk_ftokpath(const kiv_ftokent &e)
{
    size_t len = strnlen(e.path, sizeof e.path);
    return len != 0 && len != sizeof e.path && e.value != 0;
}

void kiv_emu_ftokcheck(const kiv_ftokent *ent, uint32_t n, kiv_chk *c)
{
    for (uint32_t i = 0; i < n; i++) {
        const kiv_ftokent &e = ent[i];
        size_t len = strnlen(e.path, sizeof e.path);
        if (len == sizeof e.path) {
            kiv_emu_chkfault(c, "ftok table: entry %u: its path has no terminator within %u bytes", i,
                             (unsigned)sizeof e.path);
            continue;
        }
        if ((e.value == 0) != (len == 0)) {
            if (len)
                kiv_emu_chkfault(c, "ftok table: entry %u: value 0x%06x with path \"%s\"", i, e.value, e.path);
            else
                kiv_emu_chkfault(c, "ftok table: entry %u: value 0x%06x with no path", i, e.value);
            continue;
        }
        if (len == 0)
            continue;
        char upper[sizeof e.path];
        std::memcpy(upper, e.path, len + 1);
        kiv_key_upper(upper, sizeof upper);
        if (std::strcmp(upper, e.path) != 0)
            kiv_emu_chkfault(c, "ftok table: entry %u: path \"%s\" is not upper-cased", i, e.path);
        uint32_t v = kiv_emu_ftokvalue(e.path);
        if (v != e.value)
            kiv_emu_chkfault(c, "ftok table: entry %u: path \"%s\" carries value 0x%06x, but derives 0x%06x", i, e.path,
                             e.value, v);
        bool path_seen = false, value_seen = false;
        for (uint32_t j = 0; j < i && !(path_seen && value_seen); j++) {
            if (!kiv_chk_ftokpath(ent[j]))
                continue;
            if (!path_seen && std::strcmp(ent[j].path, e.path) == 0) {
                kiv_emu_chkfault(c, "ftok table: entries %u and %u both hold path \"%s\"", j, i, e.path);
                path_seen = true;
            }
            if (!value_seen && ent[j].value == e.value) {
                kiv_emu_chkfault(c, "ftok table: entries %u and %u both hold value 0x%06x", j, i, e.value);
                value_seen = true;
            }
        }
    }
}
