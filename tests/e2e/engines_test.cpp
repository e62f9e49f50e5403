// The cipher, hash and state-transition devices through the real executable, and the first-boot
// system files it makes: the engines program checks the standard vectors and the event hook from
// guest code, reads the region settings start-up left in low memory, turns the console off with its
// saves written, and waits for the window's power button.
#include "e2e/e2e.h"
#include "support/test_folder.h"

#include <gtest/gtest.h>
#include <signal.h>

#define ENGINES_DATA "/title/00010000/534b4545/data"

static size_t engines_count(const std::string &text, const std::string &what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        count++;
    return count;
}

TEST(Engines, VectorsAndTheResetButtonFromGuestCode) {
    e2e_result run = e2e_run_guest("engines");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("engines: 37 checks answered as the console does"), std::string::npos) << run.output;
}

TEST(Engines, PowerOffFromTheGuestKeepsItsSaves) {
    std::string saves = e2e_temp_folder() + "/saves";
    e2e_result run = e2e_run_guest("engines", {"ENGINES_CASE=power-off", "SKERRY_SAVES=" + saves});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output.find("still on"), std::string::npos) << run.output;
    EXPECT_EQ(test_read(saves + ENGINES_DATA "/engines.sav"), "saved before the power went");
    EXPECT_EQ(test_read(saves + ENGINES_DATA "/open.sav"), "left open when the power went");
}

TEST(Engines, TheWindowsPowerButtonReachesTheGame) {
    std::string saves = e2e_temp_folder() + "/saves";
    e2e_process process;
    ASSERT_TRUE(e2e_start(e2e_guest_options("engines", {"ENGINES_CASE=power-button", "SKERRY_SAVES=" + saves}), &process));
    ASSERT_TRUE(e2e_wait_for_output(&process, "engines: waiting for the power button", 30)) << e2e_wait(&process).output;
    e2e_signal(&process, SIGTERM);
    e2e_result run = e2e_wait(&process);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("console: the power button is pressed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("engines: the power button was pressed, turning off"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("didn't turn off"), std::string::npos) << run.output;
    EXPECT_EQ(test_read(saves + ENGINES_DATA "/engines.sav"), "saved before the power went");
}

// A console that was never set up gets its first-boot files once, and the region settings of the
// disc (game code SKEE: an American disc) that the program's start-up reads.
TEST(Engines, FirstBootMakesTheSystemFilesOnce) {
    std::string saves = e2e_temp_folder() + "/saves";
    e2e_result first = e2e_run_guest("engines", {"ENGINES_CASE=power-off", "SKERRY_SAVES=" + saves});
    ASSERT_EQ(first.exit_code, 0) << first.output;
    EXPECT_EQ(engines_count(first.output, ", as the Wii Menu does when a Wii first starts\n"), 11u) << first.output;
    EXPECT_NE(first.output.find("storage: setting.txt made for a USA console\n"), std::string::npos) << first.output;
    EXPECT_EQ(test_read(saves + "/shared2/sys/SYSCONF").size(), 16384u);
    EXPECT_EQ(test_read(saves + "/title/00000001/00000002/data/setting.txt").size(), 256u);

    e2e_result second = e2e_run_guest("engines", {"ENGINES_CASE=power-off", "SKERRY_SAVES=" + saves});
    ASSERT_EQ(second.exit_code, 0) << second.output;
    EXPECT_EQ(second.output.find("storage: made a new"), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("setting.txt made"), std::string::npos) << second.output;
}
