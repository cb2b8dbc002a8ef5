/*
 * The public header compiled as strict C11 (its _Static_assert layout checks
 * are live here). The tables below let the C++ side compare C's view of the
 * header with its own and with the loaded DLL.
 */
#include "kivwinntlib.h"
#include "header_c.h"

#define KIV_FIELD_WIDTH(type, field) sizeof(((type *)0)->field)

#define KIV_SIZE(type, bytes) {"sizeof " #type, sizeof(type), 0},
#define KIV_FIELD(type, field, off, w) {#type "." #field, offsetof(type, field), KIV_FIELD_WIDTH(type, field)},
const struct kiv_c_layout kiv_c_layouts[] = {
#include "layout_list.h"
};
#undef KIV_SIZE
#undef KIV_FIELD
const int kiv_c_layout_count = (int)(sizeof kiv_c_layouts / sizeof kiv_c_layouts[0]);

int kiv_c_exports(struct kiv_c_export *out, int max)
{
    /* The address of a dllimport function is not a constant expression in
     * C, so the table is built at run time. */
#define KIV_EXPORT(name) {#name, (kiv_c_fn)name},
    const struct kiv_c_export all[] = {
#include "export_list.h"
    };
#undef KIV_EXPORT
    int n = (int)(sizeof all / sizeof all[0]);
    int i;

    for (i = 0; i < n && i < max; i++)
        out[i] = all[i];
    return n;
}
