/*
 * The rules that hold in the shared structures whenever nobody holds their
 * lock: one implementation, used by the library after an abandoned lock (to
 * decide whether what the lock guards must be repaired) and by kivemuctl
 * check (to report on its snapshot copies). Here are the sink and the list
 * walk they share; each family declares its own rules in its header.
 *
 * Every check reads through plain pointers into the structure, live or a
 * copy, and reports each broken rule as one line through a kiv_chk; it never
 * writes. Walks are bounded by the array counts, so a damaged structure can
 * make a check report, never loop or read outside what it was given.
 */
#pragma once
#include <cstdint>
#include "base/shared.h"

/* Where a check's findings go. */
struct kiv_chk {
    void (*line)(void *ctx, const char *text); /* null: findings are only counted */
    void *ctx;
    uint32_t faults;                           /* broken rules found so far */
};

/* Counts one broken rule and, when there is a sink, formats it. */
void kiv_base_chkfault(kiv_chk *c, const char *format, ...) __attribute__((format(gnu_printf, 2, 3)));
/* "3, 4, 9 and 2 more": the first eight of n indexes (v holds at least
 * that many), then how many more there are. */
void kiv_base_chkindexes(const uint32_t *v, uint32_t n, char *buf, uint32_t size);

/* One index-linked list over an array of `count` entries (1 .. count).
 * owner[i] records which list took entry i (0: none yet); an entry already
 * owned ends the walk, as does an index beyond the array. With a tail word
 * (has_tail) the list must end there. */
struct kiv_chklist {
    const char *what;    /* "the free list" */
    uint32_t first;
    bool has_tail;
    uint32_t tail;
    uint32_t me;         /* owner tag of this list, not 0 */
};
struct kiv_chkarray {
    uint32_t count;                                  /* entries 1 .. count */
    uint32_t (*next)(const void *ctx, uint32_t i);   /* the next word of entry i */
    const void *ctx;
    void (*name)(const void *ctx, uint32_t tag, char *buf, uint32_t size); /* names an owner tag */
};
/* Walks the list; its entries in list order go to order (room for count),
 * and their number is returned. */
uint32_t kiv_base_chkwalk(kiv_chk *c, const char *obj, const kiv_chklist &l, const kiv_chkarray &a, uint32_t *owner,
                         uint32_t *order);
/* Reports the entries 1 .. count that no list took. */
void kiv_base_chkunowned(kiv_chk *c, const char *obj, const char *one, const char *many, const uint32_t *owner,
                        uint32_t count);

/* Whether the view mapped at `view` reaches at least need bytes. Any
 * process can rewrite the words that say how large a shared object is
 * laid out; a reader sizes its reach from them only after this. */
bool kiv_base_viewholds(const void *view, uint64_t need);
