/*
 * The key-table walk of the limits and usage commands (ipc.h): msgctl,
 * semctl and shmctl with IPC_INFO and the family's *_INFO, full mode only.
 *
 * Locking: none; see kiv_ipc_keyusage.
 */
#include "ipc/ipc.h"

uint32_t kiv_ipc_keyusage(const kiv_keytbl *keys, uint32_t *highest, void (*each)(int id, void *ctx), void *ctx)
{
    uint32_t count = keys->count, used = 0;
    *highest = 0;
    for (uint32_t k = 0; k < count; k++) {
        const kiv_keyent *e = kiv_keyent_at(keys, count, k);
        uint32_t flags = *reinterpret_cast<const volatile uint32_t *>(&e->flags);
        uint32_t id = *reinterpret_cast<const volatile uint32_t *>(&e->id);
        if (!(flags & KIV_KEYENT_INUSE) || id == 0)
            continue;
        used++;
        *highest = k;
        if (each)
            each((int)id, ctx);
    }
    return used;
}
