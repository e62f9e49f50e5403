// Gap reports: the table, the gaps file, strict mode and concurrent recording.
#include "runtime/runtime.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

// Each test gets a fresh temporary folder with SKERRY_GAPS pointing at gaps.txt inside it and
// strict mode off. It also starts with an empty table from gap_init and clears the failing-file
// hooks, so nothing fails until a test names a step.
class Gap : public ::testing::Test {
protected:
    std::string folder, path;

    void SetUp() override {
        folder = test_temp_folder();
        path = folder + "/gaps.txt";
        // The variables are set before gap_init. The test without a path unsets SKERRY_GAPS and
        // calls gap_init again to make the change count.
        setenv("SKERRY_GAPS", path.c_str(), 1);
        unsetenv("SKERRY_GAPS_STRICT");
        gap_init();
        // With the link register at zero, every gap recorded without a test setting lr shows
        // first_lr as 0x00000000 in the expected lines.
        cpu()->lr = 0;
        test_failing_at = TEST_FAIL_NONE;
        test_failing_opens = 0;
    }

    // Puts back the default file operations that several tests swap for the failing ones, and
    // clears both variables so they don't carry into other suites.
    void TearDown() override {
        host_file_use(nullptr);
        gap_shutdown();
        unsetenv("SKERRY_GAPS");
        unsetenv("SKERRY_GAPS_STRICT");
    }
};

// Trace: detail 1 is hit with lr 0x80001234, detail 2 with lr 0x80005678, then detail 1 again with
// lr 0x80005678. Detail 1 ends with count 2 but keeps its first lr, 0x80001234. The file holds the
// header plus two rows, so it has three newlines.
TEST_F(Gap, KeyAndDetailTogetherNameAGapAndTheFirstLinkRegisterStays) {
    cpu()->lr = 0x80001234;
    gap_hit("hw.control", 1);
    cpu()->lr = 0x80005678;
    gap_hit("hw.control", 2);
    gap_hit("hw.control", 1);
    gap_flush();
    std::string text = test_read_file(path);
    // rfind at position 0 returning 0 means the text starts with the header line.
    EXPECT_EQ(text.rfind("# id detail count first_lr\n", 0), 0u) << text;
    EXPECT_NE(text.find("hw.control 0x1 2 0x80001234\n"), std::string::npos) << text;
    EXPECT_NE(text.find("hw.control 0x2 1 0x80005678\n"), std::string::npos) << text;
    EXPECT_EQ(test_count(text, "\n"), 3) << text;
    EXPECT_FALSE(test_file_exists(path + ".new"));
}

// gap_hit reports a given key and detail on stderr only the first time, with the detail in
// lower-case hex. gap_note counts without printing anything.
TEST_F(Gap, HitPrintsOnceAndNoteNever) {
    testing::internal::CaptureStderr();
    gap_hit("ios.es_unknown", 0x2A);
    gap_hit("ios.es_unknown", 0x2A);
    gap_note("audio.ax_quiet", 3);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "gap: ios.es_unknown 0x2a\n");
    EXPECT_EQ(gap_debug_count("audio.ax_quiet", 3), 1u);
}

// With no path nothing is written, but the table still records the gap and gap_describe lists it
// as key, detail, count after x, and first lr.
TEST_F(Gap, WithoutAPathTheTableStillFillsAndIsListed) {
    unsetenv("SKERRY_GAPS");
    gap_init();
    gap_hit("hw.si_poll", 7);
    gap_flush();
    EXPECT_FALSE(test_file_exists(path));
    FILE *listing = tmpfile();
    gap_describe(listing);
    rewind(listing);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, listing), nullptr);
    EXPECT_STREQ(line, "gap hw.si_poll 0x7 x1 first from 00000000\n");
    fclose(listing);
}

// An empty table writes nothing, so a file from an earlier run survives untouched, and
// gap_describe prints the single line "(none)".
TEST_F(Gap, EmptyTableListsNoneAndLeavesAnOldFileAlone) {
    test_write_file(path, "from the run before\n");
    gap_flush();
    EXPECT_EQ(test_read_file(path), "from the run before\n");
    FILE *listing = tmpfile();
    gap_describe(listing);
    rewind(listing);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, listing), nullptr);
    EXPECT_STREQ(line, "(none)\n");
    fclose(listing);
}

// test_failing_opens counts opens through the hooked file operations, so it counts write attempts.
// A second flush with nothing new opens nothing.
TEST_F(Gap, FlushWritesNewGapsAndCountsAndNothingElse) {
    host_file_use(&test_failing_files);
    gap_hit("gx.unknown_command", 0x61);
    gap_flush();
    gap_flush();
    EXPECT_EQ(test_failing_opens, 1);
    gap_hit("gx.unknown_command", 0x61); // a higher count is a change too
    gap_flush();
    EXPECT_EQ(test_failing_opens, 2);
    EXPECT_NE(test_read_file(path).find("gx.unknown_command 0x61 2 "), std::string::npos);
}

// Fake clock in whole seconds; the steps below move it forward.
static int64_t gap_test_second = 1000;
static int64_t gap_test_clock(void) { return gap_test_second; }

// The debug poll flushes thousands of times a second: new gaps go out at once, counts every 10 s.
TEST_F(Gap, ThePollsFlushWritesCountsOnlyEveryTenSeconds) {
    // The hooks are in place only to count opens; test_failing_at is still TEST_FAIL_NONE, so
    // every write succeeds.
    host_file_use(&test_failing_files);
    gap_debug_use_clock(gap_test_clock);
    gap_test_second = 1000;
    gap_hit("hw.vi_unknown", 4);
    // The first hit of a new kind is written at once, at second 1000.
    gap_flush_when_due();
    EXPECT_EQ(test_failing_opens, 1);
    static const struct {
        const char *name;
        int64_t advance;
        int opens_after;
    } steps[] = {
        {"a count, at once", 0, 1},
        {"a count, 9 s later", 9, 1},
        {"a count, 10 s after the write", 1, 2},
        {"a count, just after", 0, 2},
    };
    // Trace: repeat hits at 1000 and 1009 are held back. At 1010, ten seconds after the last
    // write, they go out (opens 2). Another hit at 1010 waits again.
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        gap_test_second += step.advance;
        gap_hit("hw.vi_unknown", 4);
        gap_flush_when_due();
        EXPECT_EQ(test_failing_opens, step.opens_after);
    }
    gap_hit("hw.vi_other", 5); // a new kind: at once
    gap_flush_when_due();
    EXPECT_EQ(test_failing_opens, 3);
    // The write caused by the new kind also carried the pending count, so nothing is left and no
    // file is opened.
    gap_flush(); // the end of a run writes what's left
    EXPECT_EQ(test_failing_opens, 3);
    gap_hit("hw.vi_unknown", 4);
    gap_flush();
    EXPECT_EQ(test_failing_opens, 4);
    // Six hits in all: one before the loop, four in it and one after.
    EXPECT_NE(test_read_file(path).find("hw.vi_unknown 0x4 6 "), std::string::npos);
}

// The table holds 1536 kinds. Later new kinds are dropped after a single warning, while kinds
// already held keep counting.
TEST_F(Gap, AFullTableWarnsOnceDropsNewGapsAndMarksTheFile) {
    testing::internal::CaptureStderr();
    char key[32];
    // Fills the table with exactly 1536 distinct key and detail pairs.
    for (int i = 0; i < 1536; i++) {
        snprintf(key, sizeof key, "hw.register_%d", i);
        gap_note(key, (uint32_t)i);
    }
    gap_note("hw.one_too_many", 0);
    gap_note("hw.two_too_many", 0);
    // register_5 with detail 5 was noted once in the loop, so this makes its count 2.
    gap_note("hw.register_5", 5); // known gaps keep counting
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test_count(said, "gap: too many kinds to keep, so later ones aren't listed\n"), 1) << said;
    EXPECT_EQ(gap_debug_used(), 1536u);
    EXPECT_EQ(gap_debug_count("hw.register_5", 5), 2u);
    EXPECT_EQ(gap_debug_count("hw.one_too_many", 0), 0u);
    gap_flush();
    std::string text = test_read_file(path);
    // Two kinds were dropped, yet the closing limit row shows count 1. The line total is the
    // header, 1536 rows and this row.
    const std::string last = "limit.gap_table 0x0 1 0x00000000\n";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    EXPECT_EQ(test_count(text, "\n"), 1 + 1536 + 1);
}

// A write that fails part-way must not replace the old file; the gaps are written next time.
TEST_F(Gap, AFailedWriteKeepsTheOldFileAndIsTriedAgain) {
    static const struct {
        const char *name;
        test_failing_step step;
    } cases[] = {
        {"open", TEST_FAIL_OPEN},
        {"write", TEST_FAIL_WRITE},
        {"close", TEST_FAIL_CLOSE},
        {"rename", TEST_FAIL_RENAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from an empty table, so the gap is new and due to be written.
        gap_init();
        test_write_file(path, "old gaps\n");
        host_file_use(&test_failing_files);
        test_failing_at = c.step;
        testing::internal::CaptureStderr();
        gap_hit("hw.dvd_unknown", 0xE0);
        gap_flush();
        // Two flushes while the step still fails must give only one complaint on stderr.
        gap_flush();
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(test_count(said, "gaps: can't write " + path), 1) << said;
        EXPECT_EQ(test_read_file(path), "old gaps\n");
        EXPECT_FALSE(test_file_exists(path + ".new"));
        test_failing_at = TEST_FAIL_NONE;
        // With the failure cleared, this flush writes the gap, so a failed write left it pending
        // instead of dropping it.
        gap_flush();
        EXPECT_NE(test_read_file(path).find("hw.dvd_unknown 0xe0 1 0x00000000\n"), std::string::npos);
    }
}

struct gap_test_worker {
    int index;
    int hits;
};

// Each thread notes the shared key and its own key, with the detail cycling 0 to 3. It flushes
// every 1000 iterations so file writes run alongside counting on other threads.
static void *gap_test_hit_many(void *argument) {
    const gap_test_worker *worker = (const gap_test_worker *)argument;
    char own[32];
    snprintf(own, sizeof own, "ctl.worker_%d", worker->index);
    for (int i = 0; i < worker->hits; i++) {
        gap_note("ctl.shared", 1);
        gap_note(own, (uint32_t)(i & 3));
        if (i % 1000 == 0)
            gap_flush();
    }
    return nullptr;
}

// Trace: 6 threads times 20000 hits gives 120000 on ctl.shared. Each worker's four details get
// 20000 / 4 = 5000 each. The kinds used are 1 + 6 * 4 = 25.
TEST_F(Gap, ThreadsOnSharedAndOwnKeysCountExactly) {
    const int threads = 6, hits = 20000;
    std::vector<pthread_t> ids(threads);
    std::vector<gap_test_worker> workers(threads);
    for (int t = 0; t < threads; t++) {
        workers[(size_t)t] = {t, hits};
        // The workers vector is sized before any thread starts, so the element addresses handed to
        // pthread_create stay valid.
        ASSERT_EQ(pthread_create(&ids[(size_t)t], nullptr, gap_test_hit_many, &workers[(size_t)t]), 0);
    }
    for (pthread_t id : ids)
        pthread_join(id, nullptr);
    EXPECT_EQ(gap_debug_count("ctl.shared", 1), (uint64_t)threads * hits);
    char own[32];
    for (int t = 0; t < threads; t++) {
        snprintf(own, sizeof own, "ctl.worker_%d", t);
        for (uint32_t detail = 0; detail < 4; detail++)
            EXPECT_EQ(gap_debug_count(own, detail), (uint64_t)hits / 4) << own << " " << detail;
    }
    EXPECT_EQ(gap_debug_used(), 1u + threads * 4u);
    gap_flush();
    EXPECT_NE(test_read_file(path).find("ctl.shared 0x1 120000 "), std::string::npos);
}

// The death test runs in a child process. The first strict gap must write the file and exit with
// STOP_STRICT_GAP, so the following gap_hit never runs, and the anchored pattern allows no other
// stderr output.
TEST_F(Gap, StrictModeWritesTheFileThenStopsWithTwelve) {
    setenv("SKERRY_GAPS_STRICT", "1", 1);
    gap_init();
    EXPECT_EXIT(
        {
            gap_note("ios.strict_case", 9);
            gap_hit("hw.never_reached", 1);
        },
        testing::ExitedWithCode(STOP_STRICT_GAP),
        "^stop: ios.strict_case isn't done yet \\(see docs/hardware_inventory.md\\)\n$");
    // The child wrote the file before exiting, so the parent can read it from disk.
    EXPECT_NE(test_read_file(path).find("ios.strict_case 0x9 1 0x00000000\n"), std::string::npos);
}
