// The disc's file table: paths and offsets of a nested table, and tables the walk refuses.
#include "support/disc_builder.h"

#include <gtest/gtest.h>

// Appends each file as "path@hexoffset+length;" to the string behind `context`; returning true
// lets the walk go on.
static bool fst_test_collect(const fst_file *file, void *context) {
    char line[1200];
    snprintf(line, sizeof line, "%s@%llx+%u;", file->path, (unsigned long long)file->offset, file->length);
    *(std::string *)context += line;
    return true;
}

// Gives the collected files, or "refused: " followed by the reason the walk wrote into `why`.
static std::string fst_test_walk(const std::string &table, bool wii) {
    std::string seen;
    char why[160] = {};
    if (!fst_walk((const uint8_t *)table.data(), table.size(), wii, fst_test_collect, &seen, why, sizeof why))
        return std::string("refused: ") + why;
    return seen;
}

TEST(Fst, NestedFoldersGiveFullPathsAndWiiOffsetsAreShifted) {
    // A folder entry's third field is the index just past its last child; its second field is its
    // parent's index.
    std::string table = test_fst({
        {true, "a", 0, 5},             // 1: a/ holds 2..4
        {true, "b", 1, 4},             // 2: a/b/ holds 3
        {false, "deep.bin", 0x100, 3}, // 3
        {false, "mid.bin", 0x200, 4},  // 4: back in a/
        {false, "top.bin", 0x300, 5},  // 5: back in the root
    });
    // Wii offsets are shifted left by 2, so 0x100 reads as 0x400; the non-Wii walk keeps them
    // unshifted.
    EXPECT_EQ(fst_test_walk(table, true), "a/b/deep.bin@400+3;a/mid.bin@800+4;top.bin@c00+5;");
    EXPECT_EQ(fst_test_walk(table, false), "a/b/deep.bin@100+3;a/mid.bin@200+4;top.bin@300+5;");
}

TEST(Fst, MalformedTablesAreRefused) {
    std::vector<test_fst_entry> nested;
    for (uint32_t i = 0; i < 70; i++)
        nested.push_back({true, "d", 0, 71});
    std::string count_zero = test_fst({});
    // Byte 8 holds the root's entry count.
    test_put_be32(&count_zero, 8, 0);
    std::string count_huge = test_fst({{false, "a", 0, 1}});
    // 0x10000000 entries of 12 bytes each can't fit in this table.
    test_put_be32(&count_huge, 8, 0x10000000);
    struct {
        const char *name;
        std::string table;
        const char *reason;
    } cases[] = {
        {"shorter than an entry", std::string(11, '\0'), "shorter than one entry"},
        {"no entries", count_zero, "entry count"},
        {"more entries than bytes", count_huge, "entry count"},
        {"an empty name", test_fst({{false, "", 0, 1}}), "a name is missing"},
        {"a dot", test_fst({{true, ".", 0, 2}}), "a name is missing"},
        {"a name without its NUL", test_fst({{false, "a", 0, 1}}).substr(0, 25), "a name is missing"},
        {"a folder ending before itself", test_fst({{true, "a", 0, 1}}), "ends outside its parent"},
        {"a folder ending past its parent", test_fst({{true, "a", 0, 3}, {true, "b", 0, 4}, {false, "c", 0, 1}}),
         "ends outside its parent"},
        {"folders nested too deep", test_fst(nested), "too deep"},
        {"a path too long", test_fst({{true, std::string(600, 'x'), 0, 3}, {false, std::string(600, 'y'), 0, 1}}), "too long"},
    };
    // Every case is walked as a Wii table and must be refused with the expected reason. The NUL
    // case cuts the table after two 12-byte entries and one name byte. The too-long case joins two
    // 600-byte names into a single path.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string said = fst_test_walk(c.table, true);
        EXPECT_NE(said.find(c.reason), std::string::npos) << said;
    }
}
