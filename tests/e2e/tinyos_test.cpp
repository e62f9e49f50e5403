// The tiny OS in guest code: its scheduler, handlers and threads run in the interpreter; context
// save and load, setjmp and longjmp are native stubs calling the runtime's services.
#include "e2e/e2e.h"

#include <gtest/gtest.h>

TEST(Tinyos, HundredThousandSwitchesOfInterpretedThreads) {
    e2e_result run = e2e_run_guest("tinyos", {"SKERRY_DISCOVERED=/dev/null"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("tinyos: switches 000186a0\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("the program returned"), std::string::npos) << run.output;
}
