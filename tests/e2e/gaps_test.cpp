// Gap reports end to end: the gaps file after a run that returns, one that stops, and strict mode.
#include "e2e/e2e.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

// The return address the program says its unmodelled case is met from.
static std::string gaps_test_call_site(const std::string &output) {
    // Eight characters follow the head, one 32-bit address in hex. A missing head gives "?", so
    // the expectations built from it fail instead of matching.
    const std::string head = "gaps: the unmodelled case is met from ";
    size_t at = output.find(head);
    return at == std::string::npos ? "?" : output.substr(at + head.size(), 8);
}

struct gaps_test_run {
    e2e_result result;
    std::string gaps;
    std::string call_site;
};

// env is taken by value so SKERRY_GAPS can be appended without touching the caller's list, and
// each run writes to a gaps file in its own fresh folder.
static gaps_test_run gaps_test_run_program(std::vector<std::string> env) {
    std::string path = e2e_temp_folder() + "/gaps.txt";
    env.push_back("SKERRY_GAPS=" + path);
    gaps_test_run run;
    run.result = e2e_run_guest("gaps", env);
    // Read only after the process has ended, because the file is written as the run finishes.
    run.gaps = test_read_file(path);
    run.call_site = gaps_test_call_site(run.result.output);
    return run;
}

TEST(GapsFile, ARunLeavesEveryGapWithItsCountAndFirstReturnAddress) {
    gaps_test_run run = gaps_test_run_program({});
    ASSERT_EQ(run.result.exit_code, 0) << run.result.output;
    EXPECT_EQ(test_count(run.result.output, "gap: hw.kit_unmodelled 0x42\n"), 1) << run.result.output;
    EXPECT_EQ(test_count(run.result.output, "gap: cpu.dsi_isi 0x30000000\n"), 1) << run.result.output;
    // ios.kit_noted is never printed on the output, but it must still appear in the gaps file.
    EXPECT_EQ(test_count(run.result.output, "ios.kit_noted"), 0) << run.result.output;
    // rfind from position 0 succeeds only when the file starts with the header.
    EXPECT_EQ(run.gaps.rfind("# id detail count first_lr\n", 0), 0u) << run.gaps;
    EXPECT_EQ(test_count(run.gaps, "hw.kit_unmodelled 0x42 3 0x" + run.call_site + "\n"), 1) << run.gaps;
    EXPECT_EQ(test_count(run.gaps, "ios.kit_noted 0x7 1 0x" + run.call_site + "\n"), 1) << run.gaps;
    EXPECT_EQ(test_count(run.gaps, "cpu.dsi_isi 0x30000000 1 0x"), 1) << run.gaps;
    // Four newlines are the header plus three gap lines, so no other gap may be listed.
    EXPECT_EQ(test_count(run.gaps, "\n"), 4) << run.gaps;
}

// A stop ends the process without exit hooks; the gaps file is written all the same.
TEST(GapsFile, AFatalStopStillLeavesTheGaps) {
    gaps_test_run run = gaps_test_run_program({"KIT_GAPS_THEN=fatal"});
    // A fatal stop ends the run with exit code 8.
    ASSERT_EQ(run.result.exit_code, 8) << run.result.output;
    EXPECT_NE(run.result.output.find("game fatal error: the gaps program gives up"), std::string::npos);
    EXPECT_EQ(test_count(run.gaps, "hw.kit_unmodelled 0x42 3 0x" + run.call_site + "\n"), 1) << run.gaps;
    EXPECT_EQ(test_count(run.gaps, "ios.kit_noted 0x7 1 "), 1) << run.gaps;
}

TEST(GapsFile, StrictModeStopsAtTheFirstGapWithTheFileWritten) {
    gaps_test_run run = gaps_test_run_program({"SKERRY_GAPS_STRICT=1"});
    ASSERT_EQ(run.result.exit_code, 12) << run.result.output;
    EXPECT_NE(run.result.output.find("gap: hw.kit_unmodelled 0x42\n"
                                     "stop: hw.kit_unmodelled isn't done yet (see docs/hardware_inventory.md)\n"),
              std::string::npos)
        << run.result.output;
    // Strict mode stops on the first meeting, so the count is 1, not 3, and the file holds nothing
    // but the header and that one gap.
    EXPECT_EQ(run.gaps, "# id detail count first_lr\nhw.kit_unmodelled 0x42 1 0x" + run.call_site + "\n");
}
