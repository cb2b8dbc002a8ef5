/* The public header must also be usable from C99 (no _Static_assert there). */
#include "kivwinntlib.h"
#include "header_c.h"

int kiv_c99_sigset_words(void)
{
    kiv_sigset_t set;
    return (int)(sizeof set.words / sizeof set.words[0]);
}
