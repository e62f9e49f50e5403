// Host folders behind NAND paths: which paths are accepted, and that access never leaves a layer.
#include "support/ios_request.h"

#include <fcntl.h>

// Each case feeds `path` to nand_path_parse and expects `accepted`. Where `relative` is given, the
// parsed relative form must equal the path with its leading slash removed, so "/" yields "". The
// rejected cases are: an empty path, a missing leading slash, empty components, "." and "..",
// names beginning with a dot, a newline, and a path 64 characters long. The 63-character case is
// the longest that is accepted.
TEST(NandPath, AcceptsOnlyPlainAbsolutePaths) {
    struct {
        const char *name, *path;
        bool accepted;
        const char *relative;
    } cases[] = {
        {"root", "/", true, ""},
        {"nested", "/title/00010000/data", true, "title/00010000/data"},
        {"spaces and dots inside", "/a b/c.d.e", true, "a b/c.d.e"},
        {"empty", "", false, nullptr},
        {"relative", "title", false, nullptr},
        {"double slash", "/a//b", false, nullptr},
        {"trailing slash", "/a/", false, nullptr},
        {"dot", "/a/./b", false, nullptr},
        {"climb", "/..", false, nullptr},
        {"climb inside", "/a/../../x", false, nullptr},
        {"hidden name", "/.attributes", false, nullptr},
        {"hidden temporary", "/a/.save.bin.part", false, nullptr},
        {"newline", "/a\nb", false, nullptr},
        {"63 characters", "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true, nullptr},
        {"64 characters", "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nand_path parsed;
        ASSERT_EQ(nand_path_parse(c.path, &parsed), c.accepted);
        // A null `relative` means only acceptance is checked for that case, as with the two length
        // cases.
        if (c.accepted && c.relative) {
            EXPECT_STREQ(parsed.relative, c.relative);
        }
    }
    nand_path parsed;
    // nand_path_leaf gives the last component of a parsed path.
    ASSERT_TRUE(nand_path_parse("/title/x/data", &parsed));
    EXPECT_STREQ(nand_path_leaf(&parsed), "data");
}

// The host side of the guard: links planted inside a layer can't lead out of it, whether the
// kernel resolves beneath the folder (openat2) or the walk does it one name at a time.
class NandBeneath : public NandFixture, public ::testing::WithParamInterface<bool> {};

// The parameter forces the one-name-at-a-time walk when true and leaves kernel resolution when
// false. It is set before any file access, so every open in this test uses the chosen way. The
// test plants three links in storage: one with an absolute target outside, one relative link that
// climbs, and one pointing at the parent. Every path through them must fail to open and report
// NAND_NONE, while a plain file inside still opens.
TEST_P(NandBeneath, LinksNeverLeadOutOfTheLayer) {
    nand_debug_force_walk(GetParam());
    ASSERT_TRUE(test_write(root + "/canary", "canary"));
    ASSERT_EQ(symlink((root + "/canary").c_str(), (storage + "/absolute").c_str()), 0);
    ASSERT_EQ(symlink("../canary", (storage + "/climbing").c_str()), 0);
    ASSERT_EQ(symlink("..", (storage + "/up").c_str()), 0);
    in_storage("/inside.bin", "inside");
    const char *paths[] = {"/absolute", "/climbing", "/up/canary", "/up/saves"};
    for (const char *path : paths) {
        SCOPED_TRACE(path);
        EXPECT_LT(files_open(path, 3), 0);
        EXPECT_EQ(files_kind(path, nullptr), NAND_NONE);
    }
    // A real file beside the planted links still opens and reads, so the refusals come from the
    // links, not from the folder.
    int32_t handle = files_open("/inside.bin", 1);
    EXPECT_EQ(test_file_rest(handle), "inside");
    EXPECT_EQ(files_close(handle), 0);
    // The canary outside the layer must be unchanged after all the refused opens.
    EXPECT_EQ(test_read(root + "/canary"), "canary");
}

// The name generator turns the bool into a readable suffix, Walk or Openat2, for each
// instantiation.
INSTANTIATE_TEST_SUITE_P(Resolution, NandBeneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &walk) { return walk.param ? "Walk" : "Openat2"; });

class Nand : public NandFixture {};

// nand_remove_tree deletes files and folders but keeps names beginning with a dot. So /a/b goes,
// while /a and /a/keep stay to hold .attributes. /c holds nothing hidden and vanishes entirely.
TEST_F(Nand, RemovingAFolderLeavesNamesThatBeginWithADot) {
    in_saves("/a/b/file", "x");
    in_saves("/a/keep/.attributes", "mine");
    in_saves("/c/d/file", "y");
    nand_path a, c;
    ASSERT_TRUE(nand_path_parse("/a", &a));
    ASSERT_TRUE(nand_path_parse("/c", &c));
    EXPECT_TRUE(nand_remove_tree(&files_saves, &a));
    EXPECT_TRUE(nand_remove_tree(&files_saves, &c));
    EXPECT_FALSE(test_exists(saves + "/a/b"));
    EXPECT_EQ(test_read(saves + "/a/keep/.attributes"), "mine");
    EXPECT_FALSE(test_exists(saves + "/c"));
    // Removing a tree that no longer exists still returns true.
    EXPECT_TRUE(nand_remove_tree(&files_saves, &c)); // nothing there is fine
}

TEST_F(Nand, AbsentLayerRefusesEverything) {
    // Shutting down and initialising again without a start leaves the layers with no host folder,
    // which the three checks below rely on.
    files_shutdown();
    files_init();
    nand_path path;
    ASSERT_TRUE(nand_path_parse("/a", &path));
    EXPECT_EQ(nand_kind_of(&files_storage, &path, nullptr), NAND_NONE);
    EXPECT_FALSE(nand_write_whole(&files_saves, &path, "x", 1));
    // Even the empty relative path is refused, so no call reaches a host folder.
    EXPECT_LT(nand_open(&files_saves, "", O_RDONLY), 0);
}
