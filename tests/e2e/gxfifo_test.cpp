// The graphics FIFO as a game drives it: a kit program sets up the FIFO, writes commands through
// the write pipe, takes the token and draw-done interrupts and reads the registers back.
#include "e2e/e2e.h"

#include <gtest/gtest.h>

TEST(GxFifo, TokenAndDrawDoneInterruptsReachTheGame) {
    // Commands parsed on their own thread (the default), then on the game's thread.
    for (bool on_game_thread : {false, true}) {
        SCOPED_TRACE(on_game_thread ? "inline" : "threaded");
        std::vector<std::string> env;
        if (on_game_thread)
            env.push_back("SKERRY_GX_INLINE=1");
        e2e_result run = e2e_run_guest("gxfifo", env);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_NE(run.output.find("gxfifo: token interrupt, then draw done; token 00004321"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("gxfifo: bytes sent through the write pipe 00000060"), std::string::npos) << run.output;
    }
}
