// Replacing a host file whole: the target changes only when every step succeeded.
#include "runtime/runtime.h"

#include "test_support.h"

#include <errno.h>
#include <gtest/gtest.h>

// File operations go through test_failing_files, which fail at whatever step test_failing_at
// names; tests leave it at TEST_FAIL_NONE for a normal run.
class HostFile : public ::testing::Test {
protected:
    std::string folder, path;

    void SetUp() override {
        folder = test_temp_folder();
        path = folder + "/table.txt";
        test_failing_at = TEST_FAIL_NONE;
        host_file_use(&test_failing_files);
    }
    void TearDown() override { host_file_use(nullptr); }
};

TEST_F(HostFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    test_write_file(path, "old");
    ASSERT_EQ(host_file_replace(path.c_str(), ".new", "new bytes", 9), HOST_FILE_SAVED);
    EXPECT_EQ(test_read_file(path), "new bytes");
    EXPECT_FALSE(test_file_exists(path + ".new"));
}

// A failed open reports HOST_FILE_CANT_OPEN, and any later failure reports HOST_FILE_CANT_SAVE. In
// every case errno holds the hook's error, the old contents stay, and no .new file is left behind.
TEST_F(HostFile, EachFailedStepKeepsTheOldFileAndSaysWhy) {
    static const struct {
        const char *name;
        test_failing_step step;
        host_file_outcome outcome;
        int error;
    } cases[] = {
        {"open", TEST_FAIL_OPEN, HOST_FILE_CANT_OPEN, EACCES},
        {"write", TEST_FAIL_WRITE, HOST_FILE_CANT_SAVE, ENOSPC},
        {"close", TEST_FAIL_CLOSE, HOST_FILE_CANT_SAVE, ENOSPC},
        {"rename", TEST_FAIL_RENAME, HOST_FILE_CANT_SAVE, EACCES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_write_file(path, "old");
        test_failing_at = c.step;
        // errno is cleared first, so a match proves the call itself set it.
        errno = 0;
        EXPECT_EQ(host_file_replace(path.c_str(), ".new", "new bytes", 9), c.outcome);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(test_read_file(path), "old");
        EXPECT_FALSE(test_file_exists(path + ".new"));
    }
}

// With the hooks removed, the real open fails on a missing folder and errno comes from the system
// as ENOENT.
TEST_F(HostFile, AMissingFolderCantBeOpened) {
    host_file_use(nullptr);
    std::string missing = folder + "/no/such/folder/table.txt";
    errno = 0;
    EXPECT_EQ(host_file_replace(missing.c_str(), ".new", "x", 1), HOST_FILE_CANT_OPEN);
    EXPECT_EQ(errno, ENOENT);
}
