/*
 * Record layouts as callers see them: every size, offset and field width a
 * caller relies on, from C++ and from C (header_c.c), against the fixed
 * layout of the width built (pointer records take each width's own).
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <string>

#include "header_c.h"
#include "kivwinntlib.h"

namespace {

struct layout_case {
    const char *what;
    size_t expected;       /* size or offset */
    size_t expected_width; /* 0 for a size */
    size_t cpp;
    size_t cpp_width;
};

#define KIV_SIZE(type, bytes) {"sizeof " #type, bytes, 0, sizeof(type), 0},
#define KIV_FIELD(type, field, off, w) \
    {#type "." #field, off, w, offsetof(type, field), sizeof(((type *)nullptr)->field)},
const layout_case cases[] = {
#include "layout_list.h"
};
#undef KIV_SIZE
#undef KIV_FIELD

TEST(Layout, RecordsHaveTheCallerLayoutInCppAndC)
{
    std::map<std::string, const kiv_c_layout *> fromc;
    for (int i = 0; i < kiv_c_layout_count; i++)
        fromc[kiv_c_layouts[i].what] = &kiv_c_layouts[i];
    ASSERT_EQ(fromc.size(), std::size(cases));

    for (const auto &c : cases) {
        EXPECT_EQ(c.cpp, c.expected) << c.what << " in C++";
        EXPECT_EQ(c.cpp_width, c.expected_width) << c.what << " width in C++";
        auto it = fromc.find(c.what);
        ASSERT_NE(it, fromc.end()) << c.what << " missing on the C side";
        EXPECT_EQ(it->second->value, c.expected) << c.what << " in C";
        EXPECT_EQ(it->second->width, c.expected_width) << c.what << " width in C";
    }
}

TEST(Layout, HeaderCompilesAsC99)
{
    EXPECT_EQ(kiv_c99_sigset_words(), 4);
}

} // namespace
