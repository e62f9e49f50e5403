// The build runner with stand-in tools (the shell): the log, the messages, a missing program and
// ending a build's whole process group.
#include "launcher/launcher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>

// Each callback writes into this sink while the test body reads it, and the stop test reads it
// while output is still arriving. So the text sits behind a mutex and the two counters are
// atomics.
struct launcher_build_test_sink {
    std::mutex lock;
    std::string text;
    std::atomic<int> ends{0};
    std::atomic<bool> succeeded{false};
};

// The byte count is passed to append because the tool's output may hold NUL bytes, as the first
// test's stderr does. Reading the bytes as a C string would cut the text at the first NUL.
static void launcher_build_test_text(void *context, const char *bytes, size_t count) {
    launcher_build_test_sink *sink = (launcher_build_test_sink *)context;
    std::lock_guard<std::mutex> hold(sink->lock);
    sink->text.append(bytes, count);
}

// Keeps the last outcome and counts the calls; every test expects exactly one end per build.
static void launcher_build_test_ended(void *context, bool succeeded) {
    launcher_build_test_sink *sink = (launcher_build_test_sink *)context;
    sink->succeeded = succeeded;
    sink->ends++;
}

class LauncherBuild : public ::testing::Test {
  protected:
    std::string folder;
    launcher_build_test_sink received;
    void SetUp() override {
        launcher_build_init();
        folder = test_make_folder();
    }
    void TearDown() override {
        launcher_build_shutdown();
        test_remove_folder(folder);
    }
    bool start(const char *script) {
        const char *argv[] = {"/bin/sh", "-c", script, nullptr};
        return start_argv(argv);
    }
    // The step always has the heading "Packing the game", runs in the temp folder and logs to
    // launcher.log there. argv must end with nullptr. The result is launcher_build_start's own
    // answer, which is false while another build is running.
    bool start_argv(const char *const *argv) {
        std::string log = folder + "/launcher.log";
        launcher_build_step step = {"Packing the game", argv, folder.c_str(), log.c_str()};
        launcher_build_sink sink = {launcher_build_test_text, launcher_build_test_ended, &received};
        return launcher_build_start(&step, &sink);
    }
    // Copies the text under the lock, so a read never overlaps an append from the runner.
    std::string text() {
        std::lock_guard<std::mutex> hold(received.lock);
        return received.text;
    }
};

// Whether the process is gone (or only a zombie waiting for its reaper).
static bool launcher_build_test_gone(int pid) {
    // In /proc/<pid>/stat the state letter comes two characters after the ')' that closes the
    // command name. For "123 (sleep) Z ..." that letter is Z. rfind is used because the name
    // itself may contain ')'. Any result equal to test_read's "<missing>" counts as gone.
    std::string state = test_read("/proc/" + std::to_string(pid) + "/stat");
    size_t close = state.rfind(')');
    return state == "<missing>" || (close != std::string::npos && state.substr(close + 2, 1) == "Z");
}

static void launcher_build_test_sleep_ms(int ms) {
    // Splits milliseconds into seconds and nanoseconds: 1500 gives {1, 500000000}.
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

TEST_F(LauncherBuild, LogHoldsTheToolsBytesAndTheWindowGetsThemWithTheHeading) {
    // The script writes CR LF on stdout and a NUL on stderr. Its pwd line shows that the tool ran
    // in the temp folder.
    ASSERT_TRUE(start("printf '== Reading\\n[1/2] a\\r\\n'; printf 'err\\000bytes' >&2; pwd"));
    EXPECT_FALSE(start("true")); // one build at a time
    launcher_build_wait();
    EXPECT_EQ(received.ends, 1);
    EXPECT_TRUE(received.succeeded);
    // The explicit length 29 keeps the NUL: 11 bytes of heading, 9 of the CR LF line, then 3 + 1 +
    // 5 for "err", NUL and "bytes".
    std::string tool = std::string("== Reading\n[1/2] a\r\nerr\0bytes", 29) + folder + "\n";
    EXPECT_EQ(test_read(folder + "/launcher.log"), tool);
    // The log gets only the tool's bytes. The window text gets a blank line and the step's "== "
    // heading in front of them.
    EXPECT_EQ(text(), "\n== Packing the game\n" + tool);
    EXPECT_FALSE(launcher_build_is_running());
}

TEST_F(LauncherBuild, FailuresSayWhichStepFailedAndHow) {
    static const struct {
        const char *name, *program, *script, *message;
    } cases[] = {
        {"exit code", "/bin/sh", "echo 'pack: no disc'; exit 3", "pack: no disc\n\nPacking the game failed (exit code 3).\n"},
        {"killed by a signal", "/bin/sh", "kill -9 $$", "\nPacking the game failed (exit code 137).\n"},
        {"missing program", "/nonexistent/skerry-pack", nullptr,
         "That command could not be started.\n\nPacking the game failed (exit code -1).\n"},
        {"missing from the search path", "skerry-pack-that-isnt-there", nullptr,
         "That command could not be started.\n\nPacking the game failed (exit code -1).\n"},
    };
    // Signal 9 comes out as exit code 137, which is 128 plus the signal number. A program that
    // can't be started, whether by absolute path or through the search path, gives -1 and its own
    // explanatory line.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The sink is shared by every case, so the text and the end count are cleared before each
        // one.
        received.text.clear();
        received.ends = 0;
        // With no script, argv becomes {program, nullptr, ...}, so the program gets no arguments.
        const char *argv[] = {c.program, c.script ? "-c" : nullptr, c.script, nullptr};
        ASSERT_TRUE(start_argv(argv));
        launcher_build_wait();
        EXPECT_EQ(received.ends, 1);
        EXPECT_FALSE(received.succeeded);
        EXPECT_EQ(text(), std::string("\n== Packing the game\n") + c.message);
    }
}

TEST_F(LauncherBuild, StoppingEndsTheWholeProcessGroup) {
    // The tool starts a child of its own and waits for it; its output pipe stays open in both.
    ASSERT_TRUE(start("sleep 100 & echo $! > child; echo started; wait"));
    // Polls for up to 5 seconds in 10 ms steps until "started" shows up. By then the shell has
    // written the child's pid to the file.
    for (int waited = 0; waited < 5000 && text().find("started") == std::string::npos; waited += 10)
        launcher_build_test_sleep_ms(10);
    ASSERT_NE(text().find("started"), std::string::npos);
    int group = launcher_build_debug_group();
    int child = atoi(test_read(folder + "/child").c_str());
    ASSERT_GT(group, 0);
    ASSERT_GT(child, 0);
    // Once stop returns, the build must already be over and its end reported. The expected 143 is
    // 128 plus 15, the number of SIGTERM.
    launcher_build_stop();
    EXPECT_FALSE(launcher_build_is_running());
    EXPECT_EQ(received.ends, 1);
    EXPECT_FALSE(received.succeeded);
    EXPECT_NE(text().find("Packing the game failed (exit code 143)"), std::string::npos) << text();
    // The background sleep is only a member of the group, not the build's own process, so the test
    // gives it up to 2 seconds to go.
    for (int waited = 0; waited < 2000 && !launcher_build_test_gone(child); waited += 10)
        launcher_build_test_sleep_ms(10);
    EXPECT_TRUE(launcher_build_test_gone(child));
    // A process group's id is also its leader's pid, so the leader is checked the same way as the
    // child.
    EXPECT_TRUE(launcher_build_test_gone(group));
    // The debug hook reports 0 once no build is running.
    EXPECT_EQ(launcher_build_debug_group(), 0);
}
