/*
 * Both include styles on one path in the order that makes a header find
 * itself again: include/ before include/kiv. <kiv/unistd.h> (found through
 * include/) passes #include_next <unistd.h> on to include/kiv/unistd.h,
 * which must hand it on to the runtime's; the runtime's names below prove
 * that it did.
 */
#include <kiv/signal.h>
#include <kiv/sys/time.h>
#include <kiv/time.h>
#include <kiv/unistd.h>

#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

_Static_assert(X_OK == KIV_X_OK && SIG_BLOCK == KIV_SIG_BLOCK, "the library's names");
_Static_assert(SIGINT == KIV_SIGINT && STDERR_FILENO == 2, "the runtime's names");

int kiv_order_check(void)
{
    struct timeval tv; /* the runtime's record */
    sig_atomic_t s = 0;
    gettimeofday(&tv, NULL);
    usleep(0);
    return (int)tv.tv_sec + (int)s + _getpid() + access(".", F_OK) + (int)clock();
}
