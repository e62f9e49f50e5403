// The bundled demo boots, runs its C in the interpreter, prints through native code, runs a frame loop
// on the retrace interrupt and returns.
#include "e2e/e2e.h"

#include <gtest/gtest.h>

TEST(Demo, BootsPrintsAndReturns) {
    e2e_result run = e2e_run_guest("demo");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("Morrow demo: hello from the guest program"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("fibonacci(24): 0000b520"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("primes below 10000: 000004cd"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("frames shown: 000000b4\n"), std::string::npos) << run.output; // 3 s of retraces
    EXPECT_NE(run.output.find("Morrow demo: three seconds of frames on the retrace interrupt, done"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("the program returned"), std::string::npos) << run.output;
}
