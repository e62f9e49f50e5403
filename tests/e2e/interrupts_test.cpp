// Interrupt delivery through the real register bus and clock: order, timing and idle sleeping.
#include "e2e/e2e.h"

#include <gtest/gtest.h>

#include <signal.h>

TEST(Interrupts, ExternalBeforeDecrementerOnTimeAndIdleLoopsSleep) {
    e2e_result run = e2e_run_guest("interrupts");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    for (const char *line : {"interrupts: order external 4 then decrementer 8\n", "interrupts: audio at sample ",
                             "interrupts: timer of 1 ms fired ", "interrupts: idle used "}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
    EXPECT_NE(run.output.find("the program returned"), std::string::npos) << run.output;
}

// The first SIGINT or SIGTERM presses the power button and gives the game 5 seconds to turn itself
// off; a second one ends it at once. Either way the process ends as a power-off does, with 0.
TEST(Interrupts, StopSignalsPressThePowerButtonAndEndTheGame) {
    static const struct {
        const char *name;
        std::vector<int> signals;
    } cases[] = {{"one SIGTERM, after the grace period", {SIGTERM}}, {"SIGINT, then SIGTERM at once", {SIGINT, SIGTERM}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        e2e_run_options options;
        options.args = {e2e_guest_boot("interrupts")};
        options.env = {"SKERRY_NATIVE=" + e2e_guest_library("interrupts"), "INTERRUPTS_FOREVER=1"};
        options.timeout_seconds = 20;
        for (int signal : c.signals)
            options.signals.push_back({"interrupts: idling until the power button\n", signal, 200});
        e2e_result run = e2e_run(options);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_NE(run.output.find("power: the game didn't turn itself off, so it is ended\n"), std::string::npos)
            << run.output;
    }
}
