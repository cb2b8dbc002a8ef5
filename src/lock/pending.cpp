// Placeholder until locks land; removed when the real calls arrive.
#include "kivwinntlib.h"

/* The lock calls report failures as their result, not through an errno pointer. */
extern "C" {
int kiv_emu_mutex_init(kiv_mutex_t *, const void *, void *) { return KIV_EINVAL; }
int kiv_emu_mutex_destroy(kiv_mutex_t *) { return KIV_EINVAL; }
int kiv_emu_mutex_lock(kiv_mutex_t *) { return KIV_EINVAL; }
int kiv_emu_mutex_trylock(kiv_mutex_t *) { return KIV_EINVAL; }
int kiv_emu_mutex_unlock(kiv_mutex_t *) { return KIV_EINVAL; }
int kiv_emu_rwlock_init(kiv_rwlock_t *, const void *, void *) { return KIV_EINVAL; }
int kiv_emu_rwlock_destroy(kiv_rwlock_t *) { return KIV_EINVAL; }
int kiv_emu_rw_rdlock(kiv_rwlock_t *) { return KIV_EINVAL; }
int kiv_emu_rw_wrlock(kiv_rwlock_t *) { return KIV_EINVAL; }
int kiv_emu_rw_tryrdlock(kiv_rwlock_t *) { return KIV_EINVAL; }
int kiv_emu_rw_trywrlock(kiv_rwlock_t *) { return KIV_EINVAL; }
int kiv_emu_rw_unlock(kiv_rwlock_t *) { return KIV_EINVAL; }
}
