/*
 * What the C side of the exports test (header_c.c, compiled as C11) hands
 * to the C++ side: the header as C sees it.
 */
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*kiv_c_fn)(void);

struct kiv_c_export {
    const char *name;
    kiv_c_fn fn; /* the address a C caller reaches through the header */
};

struct kiv_c_layout {
    const char *what; /* "sizeof type" or "type.field" */
    size_t value;     /* size, or offset */
    size_t width;     /* field width; 0 for a size */
};

/* Fills at most max entries; returns how many the C side knows. */
int kiv_c_exports(struct kiv_c_export *out, int max);
extern const struct kiv_c_layout kiv_c_layouts[];
extern const int kiv_c_layout_count;

/* From header_c99.c: the header also compiles as C99. */
int kiv_c99_sigset_words(void);

#ifdef __cplusplus
}
#endif
