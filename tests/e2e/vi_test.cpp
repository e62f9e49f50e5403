// The video program through the real executable: retraces a second of guest time for NTSC and
// PAL timing, the beam moving, and guest time running faster with SKERRY_SPEED.
#include "e2e/e2e.h"

#include <gtest/gtest.h>

#include <stdlib.h>

// The number the program printed after `label` (in hex), or -1.
static long vi_printed(const e2e_result &run, const std::string &label) {
    size_t at = run.output.find(label);
    return at == std::string::npos ? -1 : strtol(run.output.c_str() + at + label.size(), nullptr, 16);
}

TEST(Video, RetracesASecondOfGuestTimeForNtscAndPal) {
    static const struct {
        const char *name;
        std::vector<std::string> env;
        long retraces;
        const char *timing;
    } cases[] = {
        {"NTSC", {"VI_MODE=ntsc"}, 60, "vi: 525 and 525 half-lines a field, 429 samples each, 60.000 fields a second\n"},
        {"PAL", {"VI_MODE=pal"}, 50, "vi: 625 and 625 half-lines a field, 432 samples each, 50.000 fields a second\n"},
        {"NTSC at four times the speed", {"VI_MODE=ntsc", "SKERRY_SPEED=4"}, 60,
         "vi: 525 and 525 half-lines a field, 429 samples each, 60.000 fields a second\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        e2e_result run = e2e_run_guest("vi", c.env);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_NE(run.output.find(c.timing), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("vi: the beam moves\n"), std::string::npos) << run.output;
        long counted = vi_printed(run, "vi: retraces in a second of guest time: ");
        EXPECT_GE(counted, c.retraces - 1) << run.output;
        EXPECT_LE(counted, c.retraces + 1) << run.output;
    }
}

TEST(Video, SpeedSettingScalesGuestTimeAgainstTheHost) {
    e2e_result run = e2e_run_guest("vi", {"VI_MODE=pal", "SKERRY_SPEED=4"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("vi: guest time ran 4.0 times as fast as the host's\n"), std::string::npos) << run.output;
}
