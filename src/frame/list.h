/*
 * Index-linked lists over an array of entries in shared memory: the
 * channels' waiter lists and the queues' message, waiter and extent lists.
 *
 * What callers see: an array is {base, stride, count}; entry i (1..count)
 * lies at base + 4 + stride * i, after the array's count word, and begins
 * with its next word (0 ends a list). A list is its array and the two words
 * that hold its first and last index. Every index is checked against the
 * count and every walk is bounded by it, so lists that another process
 * damaged make an operation fail but never loop or reach outside the array.
 *
 * How it works: each change writes the entry's own link first and the list's
 * head or tail word last; a process that ends in between leaves a list that
 * the queue repair can read back. The queues' arrays pass the numbered
 * fault points (base/faultpoints.h) between the two writes, so tests can
 * end a process exactly there.
 *
 * Locking: the caller holds the mutex that guards the array (a channel
 * record's, a queue's) and is inside the in-flight count for changes.
 */
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/shared.h" /* KIV_COUNT_WORD: the layout of counted arrays */

struct kiv_frame_array {
    uint8_t *base;   /* the array's count word */
    uint32_t stride; /* bytes of one entry */
    uint32_t count;  /* usable entries 1..count, as this process trusts it */
    bool faults;     /* changes pass the list fault points */
};

/* The next word of entry i: null when i is 0 or beyond the count. */
inline uint32_t *kiv_frame_link(const kiv_frame_array &a, uint32_t i)
{
    if (i == 0 || i > a.count)
        return nullptr;
    return reinterpret_cast<uint32_t *>(a.base + KIV_COUNT_WORD + (size_t)a.stride * i);
}

struct kiv_frame_list {
    kiv_frame_array a;
    uint32_t *first, *last;
};

/* Takes the head off; 0 when the list is empty or its head is out of range. */
uint32_t kiv_frame_listpop(const kiv_frame_list &l);
/* Puts entry i at the head. */
void kiv_frame_listpush(const kiv_frame_list &l, uint32_t i);
/* Puts entry i at the tail. */
void kiv_frame_listappend(const kiv_frame_list &l, uint32_t i);
/* Takes entry i, found after prev (0: i is the head), off the list. */
void kiv_frame_listcut(const kiv_frame_list &l, uint32_t prev, uint32_t i);

/* Calls fn(index) along a list until it returns true; that index, or 0.
 * fn may not change the list's links. */
template <class F>
uint32_t kiv_frame_listwalk(const kiv_frame_array &a, uint32_t first, F fn)
{
    uint32_t i = first;
    for (uint32_t steps = 0; i != 0 && steps < a.count; steps++) {
        uint32_t *next = kiv_frame_link(a, i);
        if (!next)
            return 0;
        if (fn(i))
            return i;
        i = *next;
    }
    return 0;
}

/* Takes the first entry for which match(index) holds off the list; its
 * index, or 0 when the list holds none. */
template <class F>
uint32_t kiv_frame_listtake(const kiv_frame_list &l, F match)
{
    uint32_t prev = 0;
    uint32_t found = kiv_frame_listwalk(l.a, *l.first, [&](uint32_t k) {
        if (match(k))
            return true;
        prev = k;
        return false;
    });
    if (found)
        kiv_frame_listcut(l, prev, found);
    return found;
}

/* Takes entry i off the list; false when the list does not hold it. */
inline bool kiv_frame_listunlink(const kiv_frame_list &l, uint32_t i)
{
    return kiv_frame_listtake(l, [i](uint32_t k) { return k == i; }) != 0;
}
