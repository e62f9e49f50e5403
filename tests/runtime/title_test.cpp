// Title library helpers: the program hash and the function-table search.
#include "runtime/runtime.h"

#include <gtest/gtest.h>

static void title_test_a(void) {}
static void title_test_b(void) {}

TEST(Title, CheckIsFnv1a64) {
    EXPECT_EQ(title_check(nullptr, 0), 0xCBF29CE484222325ull);
    EXPECT_EQ(title_check((const uint8_t *)"a", 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(title_check((const uint8_t *)"foobar", 6), 0x85944171F73967E8ull);
}

TEST(Title, FindSearchesExactAddressesUnsigned) {
    static const title_function table[] = {
        {0x00003400, 0, title_test_a}, {0x80003400, 0, title_test_b}, {0x90000000, 0, title_test_a},
        {0xFFFFFFFC, 0, title_test_b},
    };
    EXPECT_EQ(title_find(table, 4, 0x00003400), title_test_a);
    EXPECT_EQ(title_find(table, 4, 0x80003400), title_test_b);
    EXPECT_EQ(title_find(table, 4, 0xFFFFFFFC), title_test_b);
    EXPECT_EQ(title_find(table, 4, 0x80003404), nullptr);
    EXPECT_EQ(title_find(table, 0, 0x00003400), nullptr);
    EXPECT_EQ(title_find(nullptr, 0, 0x00003400), nullptr);
}
