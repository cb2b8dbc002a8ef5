/*
 * kiv/setjmp.h: the runtime's <setjmp.h> plus sigsetjmp and siglongjmp
 * over the library's signal masks.
 *
 * sigsetjmp(env, savemask) is setjmp that, with savemask non-zero, also
 * keeps the calling thread's blocked-signal set; siglongjmp(env, val) puts
 * that set back, then longjmps. Signals run their handlers only inside
 * library calls: a handler that leaves with siglongjmp abandons the call it
 * ran in. That is safe from a handler run inside sigsuspend, pause or
 * sigprocmask, which hold nothing; one run inside msgsnd, msgrcv or semop
 * leaves that call's wait behind, so leave those handlers by returning.
 * sigjmp_buf is an array of one record, as on UNIX, so it is passed as
 * the record's address.
 */
#if defined(KIV_POSIX_SETJMP_NEXT)
/* Reached again further along the include path: pass on to the runtime's. */
#include_next <setjmp.h>
#else
#ifndef KIV_POSIX_SETJMP_H
#define KIV_POSIX_SETJMP_H

#define KIV_POSIX_SETJMP_NEXT
#include_next <setjmp.h>
#undef KIV_POSIX_SETJMP_NEXT

#include "kiv_posix.h"

struct kiv_posix_sigjmp {
    jmp_buf kiv_buf;
    int kiv_saved;         /* the mask below is to be put back */
    kiv_sigset_t kiv_mask;
};
typedef struct kiv_posix_sigjmp sigjmp_buf[1];

#ifdef __cplusplus
extern "C" {
#endif

/* The first half of sigsetjmp; a mask that cannot be read is not put back. */
KIV_POSIX_INLINE void kiv_posix_sigsave(struct kiv_posix_sigjmp *env, int savemask)
{
    int e = 0;
    env->kiv_saved = savemask && kiv_emu_sigprocmask(&e, KIV_SIG_BLOCK, NULL, &env->kiv_mask) == 0;
}

__attribute__((noreturn)) KIV_POSIX_INLINE void siglongjmp(struct kiv_posix_sigjmp *env, int val)
{
    int e = 0;
    if (env->kiv_saved)
        kiv_emu_sigprocmask(&e, KIV_SIG_SETMASK, &env->kiv_mask, NULL);
    longjmp(env->kiv_buf, val);
}

#ifdef __cplusplus
}
#endif

/* A macro: setjmp must be called in the frame that longjmp returns to. */
#define sigsetjmp(env, savemask) (kiv_posix_sigsave((env), (savemask)), setjmp((env)->kiv_buf))

#endif /* KIV_POSIX_SETJMP_H */
#endif /* KIV_POSIX_SETJMP_NEXT */
