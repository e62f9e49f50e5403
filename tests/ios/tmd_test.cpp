// TMDs: the shape check, the fields and the view.
#include "ios/ios.h"

#include "support/title_builders.h"

#include <gtest/gtest.h>

// Each entry is {id, index, type, size, hash seed}. The second content's size of 0x100000000 needs
// more than 32 bits in the record.
static const std::vector<test_content> tmd_test_contents = {
    {0x10, 0, 1, 0x1234, 1}, {0x11, 1, 0x8001, 0x100000000ull, 2}, {0x20, 7, 1, 8, 3}};

// tmd_check gives the content count only when the length covers the 484-byte header and every
// record. Trailing bytes are allowed, but a header whose count says three, or anything shorter,
// gives -1.
TEST(Tmd, CheckAcceptsOnlyWholeTmds) {
    test_bytes three = test_tmd(0x00010001534B5245ull, 0x000000010000003Aull, 5, tmd_test_contents);
    test_bytes padded = three;
    padded.resize(three.size() + 10);
    // 512 contents make 18916 bytes, which is (18916 - 484) / 512 = 36 bytes per record. A 513th
    // record is refused however long the input.
    test_bytes largest = test_tmd(1, 2, 3, std::vector<test_content>(512, test_content{1, 0, 1, 4, 1}));
    test_bytes too_many = test_tmd(1, 2, 3, std::vector<test_content>(513, test_content{1, 0, 1, 4, 1}));
    static const struct {
        const char *name;
        const test_bytes *tmd;
        uint64_t length;
        int32_t count;
    } cases[] = {
        {"three contents", &three, three.size(), 3},
        {"longer than its records", &padded, padded.size(), 3},
        {"one byte short of its records", &three, three.size() - 1, -1},
        {"header only, count says three", &three, 484, -1},
        {"shorter than the header", &three, 483, -1},
        {"empty", &three, 0, -1},
        {"512 contents, 18916 bytes", &largest, largest.size(), 512},
        {"513 contents", &too_many, too_many.size(), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tmd_check(c.tmd->data(), c.length), c.count);
    }
    EXPECT_EQ(largest.size(), TMD_LARGEST_BYTES);
}

TEST(Tmd, FieldsAndRecords) {
    test_bytes tmd = test_tmd(0x00010001534B5245ull, 0x000000010000003Aull, 0x1234, tmd_test_contents);
    ASSERT_EQ(tmd_check(tmd.data(), tmd.size()), 3);
    EXPECT_EQ(tmd_title(tmd.data()), 0x00010001534B5245ull);
    EXPECT_EQ(tmd_ios(tmd.data()), 0x000000010000003Aull);
    EXPECT_EQ(tmd_title_version(tmd.data()), 0x1234);
    tmd_content_record second = tmd_content(tmd.data(), 1);
    EXPECT_EQ(second.id, 0x11u);
    EXPECT_EQ(second.index, 1);
    EXPECT_EQ(second.type, 0x8001);
    EXPECT_EQ(second.size, 0x100000000ull);
    // The hash is compared as 20 bytes against the builder's hash for seed 2.
    EXPECT_EQ(test_bytes(second.hash, second.hash + 20), test_hash(2));
}

TEST(Tmd, ViewMatchesTheConsolesLayoutAndIsWrittenOnlyWhole) {
    test_bytes tmd = test_tmd(0x00010001534B5245ull, 0x000000010000003Aull, 9, tmd_test_contents);
    test_bytes expected = test_tmd_view(tmd);
    // The view is 92 bytes plus 16 per content, which is 140 for these three.
    ASSERT_EQ(expected.size(), 92u + 16 * 3);
    EXPECT_EQ(tmd_view_bytes(tmd.data(), tmd.size()), expected.size());

    test_bytes view(expected.size(), 0xEE);
    EXPECT_EQ(tmd_view(tmd.data(), tmd.size(), view.data(), view.size()), expected.size());
    EXPECT_EQ(view, expected);

    // One byte too little room gives 0 and leaves every byte 0xEE, so no partial view is written.
    // A TMD shorter than its header or its records is refused the same way.
    test_bytes small(expected.size() - 1, 0xEE);
    EXPECT_EQ(tmd_view(tmd.data(), tmd.size(), small.data(), small.size()), 0u);
    EXPECT_EQ(small, test_bytes(expected.size() - 1, 0xEE));
    EXPECT_EQ(tmd_view_bytes(tmd.data(), 483), 0u);
    EXPECT_EQ(tmd_view(tmd.data(), tmd.size() - 1, view.data(), view.size()), 0u);
}
