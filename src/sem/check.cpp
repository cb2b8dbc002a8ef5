/*
 * The rules of a semaphore set (base/check.h), for the library after an
 * abandoned set lock and for kivemuctl check alike.
 *
 * What callers see: each broken rule as one line naming the set and the
 * semaphore: the member count within "semmsl", the storage large enough,
 * values within "semvmx", and each value agreeing with its Windows count.
 *
 * Locking: none; the caller holds the set's lock or reads a copy.
 */
#include "sem/sem.h"

#include <cstring>

void kiv_sem_setcheck(int id, const uint8_t *set, uint64_t size, uint64_t mapped, uint32_t semmsl, uint32_t semvmx,
                      const int64_t *counts, uint32_t ncounts, kiv_chk *c)
{
    if (size < sizeof(kiv_semset))
        return;
    const kiv_semset *s = reinterpret_cast<const kiv_semset *>(set);
    uint32_t n = s->ds.sem_nsems;
    if (n == 0 || (semmsl && n > semmsl)) {
        kiv_base_chkfault(c, "set %d: %u semaphores, outside 1 .. %u (\"semmsl\")", id, n, semmsl);
        return;
    }
    if (mapped < kiv_semset_size(n) || size < kiv_semset_size(n)) {
        kiv_base_chkfault(c, "set %d: its storage holds %llu bytes, %u semaphores need %u", id,
                         (unsigned long long)mapped, n, kiv_semset_size(n));
        return;
    }
    bool removed = (s->flags & KIV_SEMSET_REMOVED) != 0;
    for (uint32_t i = 0; i < n; i++) {
        kiv_semrec m;
        std::memcpy(&m, kiv_semrec_at(s, n, i), sizeof m);
        if (semvmx && m.semval > semvmx)
            kiv_base_chkfault(c, "set %d: semaphore %u holds %u, more than \"semvmx\" %u", id, i, m.semval, semvmx);
        if (m.semzcnt != 0 && !(s->flags & KIV_SEMSET_FULL))
            kiv_base_chkfault(c, "set %d: semaphore %u counts %u threads waiting for zero, which is not offered", id, i,
                             m.semzcnt);
        if (removed || i >= ncounts)
            continue;
        int64_t k = counts[i];
        if (k == -2)
            kiv_base_chkfault(c, "set %d: the Windows semaphore of semaphore %u does not exist", id, i);
        else if (k >= 0 && k > m.semval)
            kiv_base_chkfault(c, "set %d: semaphore %u holds %u, but its Windows semaphore counts %lld", id, i, m.semval,
                             (long long)k);
        else if (k >= 0 && m.semval - k > m.semncnt)
            kiv_base_chkfault(c,
                             "set %d: semaphore %u holds %u, but its Windows semaphore counts %lld and only %u waiters "
                             "may have taken a count",
                             id, i, m.semval, (long long)k, m.semncnt);
    }
}
