// Interrupt delivery through the real register bus and clock: order, timing and idle sleeping.
#include "e2e/e2e.h"

#include <gtest/gtest.h>

TEST(Interrupts, ExternalBeforeDecrementerOnTimeAndIdleLoopsSleep) {
    e2e_result run = e2e_run_guest("interrupts");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    for (const char *line : {"interrupts: order external 4 then decrementer 8\n", "interrupts: audio at sample ",
                             "interrupts: timer of 1 ms fired ", "interrupts: idle used "}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
    EXPECT_NE(run.output.find("the program returned"), std::string::npos) << run.output;
}

