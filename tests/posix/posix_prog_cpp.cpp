/*
 * The UNIX-style test program again, compiled as C++20. The C++ runtime's
 * own headers come on both sides of it: winpthreads' <pthread.h> (which
 * claims SIG_BLOCK and its neighbours when they are free) and <mutex>
 * before, more of the standard library after the standard names have been
 * redirected.
 */
#include <pthread.h>
#include <mutex>

#include "posix_prog.c"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <string>
#include <thread>

static_assert(SIG_BLOCK == KIV_SIG_BLOCK && SIG_UNBLOCK == KIV_SIG_UNBLOCK && SIG_SETMASK == KIV_SIG_SETMASK,
              "the library's sigprocmask numbers win over winpthreads'");
