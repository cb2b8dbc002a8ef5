/*
 * The rules of a segment header (base/check.h), for the library after an
 * abandoned segment lock and for kivemuctl check alike.
 *
 * What callers see: each broken rule as one line naming the segment.
 *
 * Locking: none; the caller holds the segment's lock or reads a copy.
 */
#include "shm/shm.h"

void kiv_shm_segcheck(int id, const kiv_shmhdr &h, kiv_chk *c)
{
    if (h.ds.shm_segsz <= 0)
        kiv_base_chkfault(c, "segment %d: its size is %d bytes", id, h.ds.shm_segsz);
    if (h.ds.shm_nattch < 0)
        kiv_base_chkfault(c, "segment %d: counts %d attachments", id, h.ds.shm_nattch);
}
