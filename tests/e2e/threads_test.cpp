// A tiny OS of the game's kind: three threads preempted by the decrementer and yielding by
// themselves, checksums kept in their registers, setjmp/longjmp within and across threads.
#include "e2e/e2e.h"

#include <gtest/gtest.h>

TEST(Threads, HundredThousandSwitchesKeepEveryThreadsRegisters) {
    e2e_result run = e2e_run_guest("threads");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("threads: 100000 switches ("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("the program returned"), std::string::npos) << run.output;
}
