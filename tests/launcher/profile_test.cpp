// The execution profile: counts kept across runs, other builds, entries that match nothing and
// saves that fail.
#include "launcher/launcher.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

// The functions never run. Counting is done through the counter arrays, so a no-op is enough.
static void profile_test_native(void) {}

// A title with three counted functions and two modules, one of them counted.
struct profile_test_title {
    title_function functions[3] = {{0x80001000, 0, profile_test_native},
                                   {0x80002000, 0, profile_test_native},
                                   {0x90003000, 0, profile_test_native}};
    // counters[i] counts functions[i]: counters[0] = 5 is written as "80001000 5".
    uint64_t counters[3] = {};
    // module_counters[1] belongs to offset 0x40, which is written as "kitmod+40".
    module_function counted_functions[2] = {{0x10, 0, profile_test_native}, {0x40, 0, profile_test_native}};
    uint64_t module_counters[2] = {};
    // plainmod has no counter array, so profile entries for it match nothing.
    module_function plain_functions[1] = {{0x20, 0, profile_test_native}};
    module_record counted = {};
    module_record plain = {};
    const module_record *modules[2] = {&counted, &plain};
    title_record record = {};

    profile_test_title() {
        counted.name = "kitmod";
        counted.functions = counted_functions;
        counted.function_count = 2;
        counted.counters = module_counters;
        plain.name = "plainmod";
        plain.functions = plain_functions;
        plain.function_count = 1;
        record.stamp = TITLE_STAMP;
        // The hash is written as "# program 0123456789abcdef", and a file whose hash differs is
        // treated as another program's.
        record.program_hash = 0x0123456789ABCDEFull;
        // The title's two halves, in lower-case hex, name the profile's folder
        // "00010000-50524f46".
        record.title_high = 0x00010000;
        record.title_low = 0x50524F46;
        record.functions = functions;
        record.function_count = 3;
        record.modules = modules;
        record.module_count = 2;
        record.counters = counters;
    }
};

class Profile : public ::testing::Test {
protected:
    profile_test_title game;
    std::string root, path;

    void SetUp() override {
        root = test_temp_folder();
        path = root + "/00010000-50524f46/profile.txt";
        // The profile is kept at root/<high>-<low>/profile.txt, with root taken from
        // SKERRY_TITLE_DATA.
        setenv("SKERRY_TITLE_DATA", root.c_str(), 1);
        title_use(&game.record);
        test_failing_at = TEST_FAIL_NONE;
    }
    void TearDown() override {
        profile_shutdown();
        host_file_use(nullptr);
        title_use(nullptr);
        unsetenv("SKERRY_TITLE_DATA");
    }
    // One run of the game: start, count calls, save, end.
    void Run(uint64_t first, uint64_t third, uint64_t module_second) {
        // The counters are set after profile_start, which replaces whatever is in them, yet the
        // saved file holds the sum across runs. So earlier counts are added separately from the
        // live counters. Zeroing the counters afterwards makes the next run start from nothing,
        // like a new process.
        profile_start();
        game.counters[0] = first;
        game.counters[2] = third;
        game.module_counters[1] = module_second;
        profile_save();
        profile_shutdown();
        memset(game.counters, 0, sizeof game.counters);
        memset(game.module_counters, 0, sizeof game.module_counters);
    }
};

TEST_F(Profile, CountsAddUpAcrossRuns) {
    Run(5, 0, 2);
    // Functions with a zero count are not written. Plain addresses come before module entries.
    EXPECT_EQ(test_read_file(path), "# program 0123456789abcdef\n80001000 5\nkitmod+40 2\n");
    Run(1, 7, 0);
    // 80001000 goes from 5 to 6, and 90003000 appears with 7. kitmod+40 keeps its 2 even though it
    // was zero this run.
    EXPECT_EQ(test_read_file(path), "# program 0123456789abcdef\n80001000 6\n90003000 7\nkitmod+40 2\n");
    EXPECT_FALSE(test_file_exists(path + ".partial"));
}

TEST_F(Profile, AProfileOfAnotherBuildStartsAgain) {
    Run(1, 0, 0);
    // The file is overwritten with another program's hash. Its 99 is dropped, so only this run's 3
    // is saved.
    test_write_file(path, "# program 1111111111111111\n80001000 99\n");
    testing::internal::CaptureStderr();
    Run(3, 0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "profile: " + path + " is for another program, so it starts again\n");
    EXPECT_EQ(test_read_file(path), "# program 0123456789abcdef\n80001000 3\n");
}

TEST_F(Profile, EntriesThatMatchNothingAreCountedAndDropped) {
    Run(1, 0, 0);
    test_write_file(path, "# program 0123456789abcdef\n"
                          "80001000 10\n"
                          "80001004 1\n"      // no function there
                          "kitmod+40 4\n"
                          "kitmod+44 1\n"     // not in the module's table
                          "plainmod+20 1\n"   // a module without counters
                          "othermod+10 1\n"   // no such module
                          "80002000 many\n"   // not a count
                          "\n"
                          "   \r\n");
    testing::internal::CaptureStderr();
    Run(0, 0, 1);
    // Five entries match nothing: 80001004, kitmod+44, plainmod+20, othermod+10 and the count
    // "many". Blank and whitespace-only lines are not counted. kitmod+40 becomes 4 + 1 = 5.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "profile: 5 functions in " + path + " aren't in this build\n");
    EXPECT_EQ(test_read_file(path), "# program 0123456789abcdef\n80001000 10\nkitmod+40 5\n");
}

TEST_F(Profile, ReadingParsesOnlyWhatMatchesTheTitle) {
    static const struct {
        const char *name;
        const char *text;
        profile_read_outcome outcome;
        uint64_t first, module_second;
        uint32_t unmatched;
    } cases[] = {
        {"empty", "", PROFILE_READ_OTHER_PROGRAM, 0, 0, 0},
        {"no identity", "80001000 1\n", PROFILE_READ_OTHER_PROGRAM, 0, 0, 0},
        {"another identity", "# program 0123456789abcdee\n80001000 1\n", PROFILE_READ_OTHER_PROGRAM, 0, 0, 0},
        {"identity without leading zero", "# program 123456789abcdef\n80001000 1\n", PROFILE_READ_DONE, 1, 0, 0},
        {"identity with CR", "# program 0123456789ABCDEF\r\n80001000 1\r\n", PROFILE_READ_DONE, 1, 0, 0},
        {"identity alone", "# program 0123456789abcdef", PROFILE_READ_DONE, 0, 0, 0},
        {"tabs and spaces", "# program 0123456789abcdef\n\t80001000 \t 2 trailing\n  kitmod+0040 3", PROFILE_READ_DONE, 2, 3, 0},
        {"huge counts saturate", "# program 0123456789abcdef\n80001000 18446744073709551615\n80001000 5\n",
         PROFILE_READ_DONE, UINT64_MAX, 0, 0},
        {"count too big", "# program 0123456789abcdef\n80001000 18446744073709551616\n", PROFILE_READ_DONE, 0, 0, 1},
        {"address too long", "# program 0123456789abcdef\n080001000 1\n", PROFILE_READ_DONE, 0, 0, 1},
        {"plus without offset", "# program 0123456789abcdef\nkitmod+ 1\n+ 1\n", PROFILE_READ_DONE, 0, 0, 2},
        {"name of 256 characters", "# program 0123456789abcdef\n"
                                   "0000000000000000000000000000000000000000000000000000000000000000"
                                   "0000000000000000000000000000000000000000000000000000000000000000"
                                   "0000000000000000000000000000000000000000000000000000000000000000"
                                   "0000000000000000000000000000000000000000000000000000080001000 1\n",
         PROFILE_READ_DONE, 0, 0, 1},
    };
    // The cases show how reading works. The hash is compared as a number, so a missing leading
    // zero or upper case still matches. Counts saturate at UINT64_MAX. A count above it, an
    // address of nine digits, a "+" with no offset or a 256-character name is counted as
    // unmatched.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t functions[3] = {}, module_counts[2] = {};
        // Each module has its own count array; nullptr stands for plainmod, which has no counters.
        uint64_t *in_module[2] = {module_counts, nullptr};
        profile_counts counts = {functions, in_module};
        // Starting at 99 shows that a DONE read writes the unmatched count, which is checked only
        // for that outcome.
        uint32_t unmatched = 99;
        EXPECT_EQ(profile_read(c.text, strlen(c.text), &game.record, &counts, &unmatched), c.outcome);
        EXPECT_EQ(functions[0], c.first);
        EXPECT_EQ(module_counts[1], c.module_second);
        if (c.outcome == PROFILE_READ_DONE) {
            EXPECT_EQ(unmatched, c.unmatched);
        }
    }
}

TEST_F(Profile, AFailedSaveKeepsTheOldProfile) {
    Run(4, 0, 0);
    static const struct {
        const char *name;
        test_failing_step step;
        const char *said;
    } cases[] = {
        {"open", TEST_FAIL_OPEN, "profile: can't write %s.partial: Permission denied\n"},
        {"write", TEST_FAIL_WRITE, "profile: can't save %s: No space left on device\n"},
        {"close", TEST_FAIL_CLOSE, "profile: can't save %s: No space left on device\n"},
        {"rename", TEST_FAIL_RENAME, "profile: can't save %s: Permission denied\n"},
    };
    // The failing file functions stay in place for every case, and TearDown puts the real ones
    // back.
    host_file_use(&test_failing_files);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_failing_at = c.step;
        testing::internal::CaptureStderr();
        Run(1, 1, 1);
        // The buffer leaves room for a long path inside the message.
        char said[4096 + 128];
        snprintf(said, sizeof said, c.said, path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
        // Whichever step fails, the file keeps the 4 from the first run.
        EXPECT_EQ(test_read_file(path), "# program 0123456789abcdef\n80001000 4\n");
    }
}

TEST_F(Profile, ATitleWithoutCountersHasNoProfile) {
    // A title without counters must produce no profile file.
    game.record.counters = nullptr;
    Run(1, 1, 1);
    EXPECT_FALSE(test_file_exists(path));
}
