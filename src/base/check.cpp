/*
 * The shared rules (check.h): the fault sink and the list walk every
 * index-linked structure uses. Each family keeps its own rules beside its
 * code: frame/keycheck.cpp, msg/check.cpp, sem/check.cpp, shm/check.cpp,
 * key/check.cpp.
 *
 * What callers see: each broken rule is one line naming the object, the
 * list or the entry, with what was found and what was expected.
 *
 * Locking: none; the caller holds the structure's lock or reads a copy.
 */
#include "base/check.h"

#include <cstdarg>
#include <cstdio>

#include "base/syscall.h"

void kiv_base_chkfault(kiv_chk *c, const char *format, ...)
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

void kiv_base_chkindexes(const uint32_t *v, uint32_t n, char *buf, uint32_t size)
{
    uint32_t shown = n < 8 ? n : 8, used = 0;
    buf[0] = 0;
    for (uint32_t i = 0; i < shown && used < size; i++)
        used += (uint32_t)std::snprintf(buf + used, size - used, "%s%u", i ? ", " : "", v[i]);
    if (n > shown && used < size)
        std::snprintf(buf + used, size - used, " and %u more", n - shown);
}

uint32_t kiv_base_chkwalk(kiv_chk *c, const char *obj, const kiv_chklist &l, const kiv_chkarray &a, uint32_t *owner,
                         uint32_t *order)
{
    uint32_t n = 0, prev = 0;
    char other[128];
    for (uint32_t i = l.first; i != 0; i = a.next(a.ctx, i)) {
        if (i > a.count) {
            if (prev)
                kiv_base_chkfault(c, "%s: %s: entry %u links to entry %u, beyond the %u entries", obj, l.what, prev, i,
                                 a.count);
            else
                kiv_base_chkfault(c, "%s: %s starts at entry %u, beyond the %u entries", obj, l.what, i, a.count);
            return n;
        }
        if (owner[i] == l.me) {
            kiv_base_chkfault(c, "%s: %s loops: entry %u links back to entry %u", obj, l.what, prev, i);
            return n;
        }
        if (owner[i] != 0) {
            a.name(a.ctx, owner[i], other, sizeof other);
            kiv_base_chkfault(c, "%s: %s reaches entry %u, which is on %s too", obj, l.what, i, other);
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
            kiv_base_chkfault(c, "%s: %s is empty, but its tail word is %u", obj, l.what, l.tail);
        else
            kiv_base_chkfault(c, "%s: %s ends at entry %u, but its tail word is %u", obj, l.what, prev, l.tail);
    }
    return n;
}

void kiv_base_chkunowned(kiv_chk *c, const char *obj, const char *one, const char *many, const uint32_t *owner,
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
        kiv_base_chkfault(c, "%s: %s %u is on no list", obj, one, first);
    } else if (n > 1) {
        char buf[160];
        kiv_base_chkindexes(lost, n, buf, sizeof buf);
        kiv_base_chkfault(c, "%s: %s %s are on no list", obj, many, buf);
    }
}

bool kiv_base_viewholds(const void *view, uint64_t need)
{
    MEMORY_BASIC_INFORMATION mbi;
    return view && kiv_sys.VirtualQuery(view, &mbi, sizeof mbi) == sizeof mbi && mbi.RegionSize >= need;
}
