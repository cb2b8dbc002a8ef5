/*
 * Index-linked lists (list.h): the changes, each with its fault point
 * between the entry's own link and the list's head or tail word.
 *
 * Locking: the caller holds the array's mutex and the in-flight count.
 */
#include "frame/list.h"

#include "base/faultpoints.h"
#include "frame/frame.h"

static void kiv_frame_listfault(const kiv_frame_list &l, int point)
{
    if (l.a.faults)
        kiv_base_fault(point);
}

uint32_t kiv_frame_listpop(const kiv_frame_list &l)
{
    uint32_t i = *l.first;
    uint32_t *next = kiv_frame_link(l.a, i);
    if (!next)
        return 0;
    *l.first = *next;
    *next = 0;
    kiv_frame_listfault(l, KIV_FP_LIST_POP);
    if (*l.first == 0)
        *l.last = 0;
    return i;
}

void kiv_frame_listpush(const kiv_frame_list &l, uint32_t i)
{
    uint32_t *next = kiv_frame_link(l.a, i);
    if (!next)
        return;
    *next = *l.first;
    kiv_frame_listfault(l, KIV_FP_LIST_PUSHFRONT);
    if (*l.first == 0)
        *l.last = i;
    *l.first = i;
}

void kiv_frame_listappend(const kiv_frame_list &l, uint32_t i)
{
    uint32_t *next = kiv_frame_link(l.a, i);
    if (!next)
        return;
    *next = 0;
    uint32_t *tail = kiv_frame_link(l.a, *l.last);
    if (*l.first == 0 || !tail)
        *l.first = i;
    else
        *tail = i;
    kiv_frame_listfault(l, KIV_FP_LIST_APPEND);
    *l.last = i;
}

void kiv_frame_listcut(const kiv_frame_list &l, uint32_t prev, uint32_t i)
{
    uint32_t *next = kiv_frame_link(l.a, i);
    uint32_t *pnext = kiv_frame_link(l.a, prev);
    if (pnext)
        *pnext = *next;
    else
        *l.first = *next;
    kiv_frame_listfault(l, KIV_FP_LIST_UNLINK);
    if (*l.last == i)
        *l.last = prev;
    *next = 0;
}
