// U8 archives: the walk over sound archives and its refusal of malformed ones.
#include "ios/ios.h"

#include "support/title_builders.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

struct u8_test_seen {
    std::vector<std::string> paths;
    std::vector<test_bytes> data;
};

// Each node is recorded as its path, with "dir " in front for a folder. Returning true lets the
// walk go on.
static bool u8_test_collect(const u8_node *node, void *context) {
    u8_test_seen *seen = (u8_test_seen *)context;
    seen->paths.push_back(std::string(node->is_folder ? "dir " : "") + node->path);
    return true;
}

// The paths imply three folders: meta, meta/sound and opera. With the root that makes 9 nodes,
// which the refusal test checks.
static const std::vector<std::pair<std::string, test_bytes>> u8_test_files = {
    {"banner.bin", {1, 2, 3}},
    {"meta/icon.bin", {4, 5}},
    {"meta/sound/a.brstm", {6}},
    {"opera/opcacrt6.dat", {7, 8, 9, 10}},
    {"z.txt", {}},
};

TEST(U8, WalkGivesEveryPathAndItsData) {
    test_bytes archive = test_u8(u8_test_files);
    u8_test_seen seen;
    ASSERT_EQ(u8_walk(archive.data(), archive.size(), u8_test_collect, &seen), U8_WALK_DONE);
    // In this order each folder's files come before its subfolders, and each folder comes just
    // before its contents.
    std::vector<std::string> expected = {"banner.bin", "z.txt", "dir meta", "meta/icon.bin", "dir meta/sound",
                                         "meta/sound/a.brstm", "dir opera", "opera/opcacrt6.dat"};
    EXPECT_EQ(seen.paths, expected);

    // The finder returns false at the wanted file, which ends the walk with U8_WALK_STOPPED after
    // the node is copied. Its offset and size index the archive bytes directly.
    struct finder {
        static bool visit(const u8_node *node, void *context) {
            if (strcmp(node->path, "opera/opcacrt6.dat") != 0)
                return true;
            *(u8_node *)context = *node;
            return false;
        }
    };
    u8_node found = {};
    ASSERT_EQ(u8_walk(archive.data(), archive.size(), finder::visit, &found), U8_WALK_STOPPED);
    EXPECT_EQ(test_bytes(archive.begin() + found.offset, archive.begin() + found.offset + found.size),
              (test_bytes{7, 8, 9, 10}));
}

TEST(U8, MalformedArchivesAreRefusedWithoutReadingOutside) {
    test_bytes good = test_u8(u8_test_files);
    // The node table sits at 0x20 with 12-byte nodes. So nodes_at + 8 is the root's third word,
    // the node count, and nodes_at + 12 * k is node k.
    uint32_t nodes_at = 0x20;
    uint32_t count = read_be32(&good[nodes_at + 8]);
    static const struct {
        const char *name;
        uint32_t at;
        uint32_t value;
        size_t cut; // the archive's length (0: whole)
    } cases[] = {
        {"wrong magic", 0, 0x55AA382C, 0},
        {"node table past the end", 4, 0xFFFFFFF0, 0},
        {"node count past the end", nodes_at + 8, 0x10000000, 0},
        {"node count zero", nodes_at + 8, 0, 0},
        {"file data past the end", nodes_at + 12 + 4, 0xFFFFFF00, 0},
        {"name outside", nodes_at + 12, 0x00FFFFFF, 0},
        {"unknown node type", nodes_at + 12, 0x02000000, 0},
        {"folder ending past its parent", nodes_at + 12 * 3 + 8, 0xFFFF, 0},
        {"folder ending before itself", nodes_at + 12 * 3 + 8, 3, 0},
        {"cut inside the names", 0, 0x55AA382D, nodes_at + 12 * 9 + 3},
        {"header only", 0, 0x55AA382D, 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_bytes archive = good;
        // Each case changes one 32-bit word and, when cut is nonzero, shortens the archive. Every
        // result must be U8_WALK_MALFORMED.
        test_put32(&archive, c.at, c.value);
        if (c.cut)
            archive.resize(c.cut);
        u8_test_seen seen;
        // An exact-size copy, so a read past the end is caught by the sanitizers.
        std::vector<uint8_t> exact(archive.begin(), archive.end());
        EXPECT_EQ(u8_walk(exact.data(), exact.size(), u8_test_collect, &seen), U8_WALK_MALFORMED);
    }
    EXPECT_EQ(count, 9u);
}

TEST(U8, FoldersDeeperThanThirtyTwoAreMalformed) {
    // 33 "d/" parts make a path 33 folders deep. Dropping the first leaves 32, which the walk
    // accepts, while 33 is refused.
    std::string deep;
    for (int i = 0; i < 33; i++)
        deep += "d/";
    test_bytes at_limit = test_u8({{deep.substr(2) + "f", {1}}});
    test_bytes past_limit = test_u8({{deep + "f", {1}}});
    u8_test_seen seen;
    EXPECT_EQ(u8_walk(at_limit.data(), at_limit.size(), u8_test_collect, &seen), U8_WALK_DONE);
    EXPECT_EQ(u8_walk(past_limit.data(), past_limit.size(), u8_test_collect, &seen), U8_WALK_MALFORMED);
}
