// Title library helpers: the program hash, the function-table search and the title's data folder.
#include "runtime/runtime.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

// Two empty functions whose distinct addresses let title_find's results be told apart.
static void title_test_a(void) {}
static void title_test_b(void) {}

TEST(Title, CheckIsFnv1a64) {
    // Empty input returns the 64-bit FNV offset basis unchanged.
    EXPECT_EQ(title_check(nullptr, 0), 0xCBF29CE484222325ull);
    EXPECT_EQ(title_check((const uint8_t *)"a", 1), 0xAF63DC4C8601EC8Cull);
    EXPECT_EQ(title_check((const uint8_t *)"foobar", 6), 0x85944171F73967E8ull);
}

TEST(Title, FindSearchesExactAddressesUnsigned) {
    // The table ascends only when compared unsigned. The entries at 0x80000000 and above would be
    // negative under a signed comparison.
    static const title_function table[] = {
        {0x00003400, 0, title_test_a}, {0x80003400, 0, title_test_b}, {0x90000000, 0, title_test_a},
        {0xFFFFFFFC, 0, title_test_b},
    };
    EXPECT_EQ(title_find(table, 4, 0x00003400), title_test_a);
    EXPECT_EQ(title_find(table, 4, 0x80003400), title_test_b);
    EXPECT_EQ(title_find(table, 4, 0xFFFFFFFC), title_test_b);
    // An address between entries finds nothing, so there is no nearest-match fallback.
    EXPECT_EQ(title_find(table, 4, 0x80003404), nullptr);
    // A zero count finds nothing even with a table, and a null table with count 0 is accepted.
    EXPECT_EQ(title_find(table, 0, 0x00003400), nullptr);
    EXPECT_EQ(title_find(nullptr, 0, 0x00003400), nullptr);
}

// ---- the title's data folder ----

static bool title_test_is_folder(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

class TitleData : public ::testing::Test {
protected:
    // A zero-initialised record. SetUp fills the stamp and both title halves and loads it with
    // title_use.
    title_record record = {};
    std::string folder;

    void SetUp() override {
        folder = test_temp_folder();
        record.stamp = TITLE_STAMP;
        record.title_high = 0x00010000;
        record.title_low = 0x534B5259;
        title_use(&record);
    }
    void TearDown() override {
        // Unloads the record so later tests see no title loaded.
        title_use(nullptr);
        unsetenv("SKERRY_TITLE_DATA");
    }
};

TEST_F(TitleData, DataPathMakesTheRootAndTheTitleFolder) {
    std::string root = folder + "/title-data";
    setenv("SKERRY_TITLE_DATA", root.c_str(), 1);
    char path[4096];
    ASSERT_EQ(title_data_path("profile.txt", path, sizeof path), 1);
    EXPECT_EQ(std::string(path), root + "/00010000-534b5259/profile.txt");
    EXPECT_TRUE(title_test_is_folder(root + "/00010000-534b5259"));
    // A second call must also succeed when both folders already exist.
    ASSERT_EQ(title_data_path("profile.txt", path, sizeof path), 1); // again, with both folders there
}

TEST_F(TitleData, DataPathFailsClearly) {
    test_write_file(folder + "/a-file", "not a folder");
    static const struct {
        const char *name;
        std::string root, file, said;
        size_t size;
    } cases[] = {
        {"root is a file", folder + "/a-file", "shaders.bin", "title data: can't make " + folder + "/a-file: Not a directory\n", 4096},
        {"root's parent missing", folder + "/none/title-data", "shaders.bin",
         "title data: can't make " + folder + "/none/title-data: No such file or directory\n", 4096},
        {"buffer too small", folder, "shaders.bin", "title data: the path of shaders.bin in " + folder + " is too long\n", 16},
        {"no root", "", "shaders.bin", "", 4096},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        setenv("SKERRY_TITLE_DATA", c.root.c_str(), 1);
        // The buffer is pre-filled to show what a failing call leaves behind.
        char path[4096] = "unchanged";
        testing::internal::CaptureStderr();
        // Each case must return 0 and print exactly the expected message. An empty root fails
        // without printing anything.
        EXPECT_EQ(title_data_path(c.file.c_str(), path, c.size), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.said);
    }
    // With no title loaded the call fails even under a usable root.
    title_use(nullptr);
    setenv("SKERRY_TITLE_DATA", folder.c_str(), 1);
    char path[4096];
    EXPECT_EQ(title_data_path("profile.txt", path, sizeof path), 0); // no title loaded
}
