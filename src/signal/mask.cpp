/*
 * Per-thread masks: kiv_emu_sigprocmask and kiv_emu_sigsuspend.
 *
 * What callers see: each thread has its own blocked-signal set, empty when
 * the thread first uses the library (a new thread never inherits its
 * creator's). kiv_emu_sigprocmask changes the calling thread's set and then
 * delivers, before it returns, every pending signal that is no longer
 * blocked. kiv_emu_sigsuspend waits with another mask for this one wait
 * only and always fails with errno 4 once the wait has returned; with a
 * mask that blocks all seven signals there is nothing to wait for and it
 * returns at once.
 *
 * A thread that existed before the library was loaded has no thread block
 * until its first use; these calls make it then. When it cannot be made
 * (the heap is exhausted, reported by the thread blocks) kiv_emu_sigprocmask
 * fails with errno 12.
 *
 * A null set or mask is traced as four zero words.
 *
 * Locking: none; a thread's set is written only by that thread.
 */
#include "diag/diag.h"
#include "base/consts.h"
#include "frame/threads.h"
#include "signal/internal.h"
#include "signal/signal.h"

uint32_t *kiv_sig_thrmask(void)
{
    kiv_thrblk *b = kiv_frame_thrblock();
    return b ? b->sigblocked : nullptr;
}

/* The set is read once, before anything is written: a caller that gives the
 * same record as set and oset has the set it passed applied, not the old
 * set that was just copied over it. */
extern "C" int kiv_emu_sigprocmask(int *err, int how, const kiv_sigset_t *set, kiv_sigset_t *oset)
{
    kiv_sigwords w = kiv_sig_words(set);
    kiv_sigwords old;
    uint32_t *cur;
    int e, details, fired;

    kiv_emu_trace("sigprocmask request  err-adr:%p how:%02d mask-adr:%p mask:%08x%08x%08x%08x adr:%p\n",
                  (void *)err, how, (const void *)set, w.w[0], w.w[1], w.w[2], w.w[3], (void *)oset);

    if (kiv_emu_libsvrcheck() != 0) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        e = KIV_EINVAL;
        details = 635;
        goto fail;
    }
    cur = kiv_sig_thrmask();
    if (!cur) {
        e = KIV_ENOMEM;
        details = 650;
        goto fail;
    }

    for (int k = 0; k < 4; k++)
        old.w[k] = cur[k];
    if (oset)
        for (int k = 0; k < 4; k++)
            oset->words[k] = old.w[k];

    if (set) {
        if (how != KIV_SIG_BLOCK && how != KIV_SIG_UNBLOCK && how != KIV_SIG_SETMASK) {
            e = KIV_EINVAL;
            details = 671;
            goto fail;
        }
        for (int k = 0; k < 4; k++) {
            if (how == KIV_SIG_BLOCK)
                cur[k] |= w.w[k];
            else if (how == KIV_SIG_UNBLOCK)
                cur[k] &= ~w.w[k];
            else
                cur[k] = w.w[k];
        }
    }

    /* What the change unblocked is delivered now, on this thread. */
    kiv_emu_sig_wait(1, nullptr, &fired, 0, nullptr);

    if (oset)
        kiv_emu_trace("sigprocmask reply    rc:%02d errno:%02d mask-adr:%p mask:%08x%08x%08x%08x\n", 0, 0,
                      (void *)oset, old.w[0], old.w[1], old.w[2], old.w[3]);
    else
        kiv_emu_trace("sigprocmask reply    rc:%02d errno:%02d details:%05d\n", 0, 0, 678);
    return 0;

fail:
    kiv_sig_seterr(err, e);
    kiv_emu_trace("sigprocmask reply    rc:%02d errno:%02d details:%05d\n", -1, e, details);
    return -1;
}

/* A null mask waits with the calling thread's own set. The mask is copied
 * first, so a handler that rewrites the caller's record during the wait
 * changes nothing here. */
extern "C" int kiv_emu_sigsuspend(int *err, const kiv_sigset_t *mask)
{
    kiv_sigwords w = kiv_sig_words(mask);
    kiv_sigset_t copy;
    int fired;

    kiv_emu_trace("sigsuspend  request  err-adr:%p mask-adr:%p mask:%08x%08x%08x%08x\n", (void *)err,
                  (const void *)mask, w.w[0], w.w[1], w.w[2], w.w[3]);

    if (kiv_emu_libsvrcheck() != 0) {
        kiv_emu_erroutput(KIV_MSG_NOSERVER);
        kiv_sig_seterr(err, KIV_EINVAL);
        kiv_emu_trace("sigsuspend  reply    rc:%02d errno:%02d details:%05d\n", -1, KIV_EINVAL, 407);
        return -1;
    }
    for (int k = 0; k < 4; k++)
        copy.words[k] = w.w[k];
    kiv_emu_sig_wait(0, mask ? &copy : nullptr, &fired, 0, nullptr);

    kiv_sig_seterr(err, KIV_EINTR);
    kiv_emu_trace("sigsuspend  reply    rc:%02d errno:%02d details:%05d\n", -1, KIV_EINTR, 414);
    return -1;
}
