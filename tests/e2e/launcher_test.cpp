// The launcher window through the real executable and the real packer, driven with xdotool: it
// opens without a game, saves its settings, installs a GameCube disc image with skerry-pack, and
// starts the game with Play. Leaves a screenshot of the installed game in the build folder
// (launcher-installed.png) for a person to look at.
#include "e2e/e2e.h"
#include "support/test_folder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

// Layout positions of the controls (the window opens at 960 × 760, so nothing is shifted).
#define LAUNCHER_E2E_SETTINGS_TAB 92, 308
#define LAUNCHER_E2E_LIBRARY_TAB 92, 256
#define LAUNCHER_E2E_SAVE_SETTINGS 825, 627
#define LAUNCHER_E2E_IMAGE_PATH 470, 391
#define LAUNCHER_E2E_ADD_GAME 285, 432
#define LAUNCHER_E2E_PLAY 841, 296
// The question asked when the window closes during a build: a 440 × 110 box in the middle.
#define LAUNCHER_E2E_CLOSE_YES 420, 402
#define LAUNCHER_E2E_CLOSE_NO 540, 402

static bool launcher_e2e_copy_program(const std::string &from, const std::string &to) {
    return test_write(to, test_read(from)) && chmod(to.c_str(), 0755) == 0;
}

static void launcher_e2e_sleep_ms(int ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

static void launcher_e2e_click(e2e_process *process, unsigned long window, int x, int y) {
    std::string id = std::to_string(window);
    e2e_x_tool(process, "xdotool mousemove --window " + id + " " + std::to_string(x) + " " + std::to_string(y) +
                            " sleep 0.1 mousedown 1 sleep 0.1 mouseup 1 sleep 0.2");
}

static bool launcher_e2e_wait_for_file(const std::string &path, const std::string &text, int seconds) {
    for (int waited = 0; waited < seconds * 10; waited++) {
        if (test_read(path).find(text) != std::string::npos)
            return true;
        launcher_e2e_sleep_ms(100);
    }
    return false;
}

// Processor time the process has used, in clock ticks.
static long launcher_e2e_cpu_ticks(pid_t pid) {
    std::string stat = test_read("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return -1;
    long user = 0, system = 0;
    sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &user, &system);
    return user + system;
}

static void launcher_e2e_save_screenshot(e2e_process *process, unsigned long window, const std::string &path) {
    e2e_image image;
    ASSERT_TRUE(e2e_screenshot(process, window, &image));
    std::vector<uint8_t> rgb;
    for (uint32_t pixel : image.pixels)
        rgb.insert(rgb.end(), {(uint8_t)(pixel >> 16), (uint8_t)(pixel >> 8), (uint8_t)pixel});
    EXPECT_TRUE(stbi_write_png(path.c_str(), image.width, image.height, 3, rgb.data(), image.width * 3));
    // The window is drawn in the launcher's colours: its background at the bottom right corner.
    EXPECT_EQ(image.at(image.width - 5, image.height - 5), 0x15151Cu);
}

// Starts the launcher from a fresh application folder holding a copy of the executable (and,
// unless the test puts its own there, the packer); the window it opened.
static unsigned long launcher_e2e_open(const std::string &app, e2e_process *process) {
    e2e_run_options options;
    options.program = app + "/skerry";
    options.env = {"HOME=" + app, "SKERRY_SAVES=" + app + "/saves"};
    if (!launcher_e2e_copy_program(SKERRY_EXE, app + "/skerry") ||
        (!test_exists(app + "/skerry-pack") && !launcher_e2e_copy_program(SKERRY_PACK, app + "/skerry-pack")) ||
        !e2e_start(options, process))
        return 0;
    unsigned long window = e2e_find_window(process, 20);
    return window && e2e_wait_for_output(process, "launcher: No game yet", 10) ? window : 0;
}

static void launcher_e2e_add_game(e2e_process *process, unsigned long window, const std::string &image) {
    launcher_e2e_click(process, window, LAUNCHER_E2E_IMAGE_PATH);
    e2e_x_tool(process, "xdotool type --delay 5 '" + image + "'");
    launcher_e2e_click(process, window, LAUNCHER_E2E_ADD_GAME);
}

TEST(Launcher, SavesSettingsInstallsADiscImageAndPlaysIt) {
    std::string app = e2e_temp_folder();
    std::string image = app + "/Sample Disc.iso";
    ASSERT_TRUE(test_write(image, test_read(e2e_guest_folder("disc_gc") + "/disc.iso")));
    e2e_process process;
    unsigned long window = launcher_e2e_open(app, &process);
    ASSERT_NE(window, 0u) << process.output;

    // Idle: nothing to draw, so the launcher sleeps in its event wait (under 1 % of a processor).
    launcher_e2e_sleep_ms(1000);
    long before = launcher_e2e_cpu_ticks(process.pid);
    launcher_e2e_sleep_ms(4000);
    long idle_ticks = launcher_e2e_cpu_ticks(process.pid) - before;
    EXPECT_LT(idle_ticks * 100, 4 * sysconf(_SC_CLK_TCK)) << idle_ticks << " ticks in 4 seconds";

    launcher_e2e_click(&process, window, LAUNCHER_E2E_SETTINGS_TAB);
    launcher_e2e_click(&process, window, LAUNCHER_E2E_SAVE_SETTINGS);
    ASSERT_TRUE(e2e_wait_for_output(&process, "launcher: Saved.\n", 10)) << process.output;
    EXPECT_EQ(test_read(app + "/launcher-settings.ini"), test_read(SKERRY_TESTS_DIR "/launcher/launcher-settings.golden.ini"));

    launcher_e2e_click(&process, window, LAUNCHER_E2E_LIBRARY_TAB);
    launcher_e2e_add_game(&process, window, image);
    ASSERT_TRUE(e2e_wait_for_output(&process, "launcher: Done. Press Play.\n", 60)) << process.output;
    EXPECT_TRUE(test_exists(app + "/games/Sample Disc.skd"));
    EXPECT_FALSE(test_exists(app + "/games/Sample Disc.skd.part"));
    EXPECT_NE(test_read(app + "/logs/launcher.log").find("== Done: "), std::string::npos)
        << test_read(app + "/logs/launcher.log");
    launcher_e2e_sleep_ms(500);
    launcher_e2e_save_screenshot(&process, window, SKERRY_BUILD_DIR "/launcher-installed.png");

    launcher_e2e_click(&process, window, LAUNCHER_E2E_PLAY);
    ASSERT_TRUE(e2e_wait_for_output(&process, " runs as process ", 10)) << process.output;
    size_t at = process.output.find(" runs as process ");
    pid_t game = (pid_t)atoi(process.output.c_str() + at + strlen(" runs as process "));
    ASSERT_GT(game, 0);
    bool running = launcher_e2e_wait_for_file(app + "/logs/last-run.log", "running from 80004000", 30);
    kill(game, SIGKILL);
    EXPECT_TRUE(running) << test_read(app + "/logs/last-run.log");
    EXPECT_NE(test_read(app + "/logs/last-run.log").find("drive: " + app + "/games/Sample Disc.skd"), std::string::npos);
    e2e_result result = e2e_wait(&process);
    EXPECT_EQ(result.exit_code, 0) << result.output;
}

// Gives a launcher a packer that starts a child of its own and never finishes, and starts a build
// with it; the packer's child, or 0.
static pid_t launcher_e2e_start_endless_build(const std::string &app, e2e_process *process, unsigned long *window) {
    if (!test_write(app + "/skerry-pack", "#!/bin/sh\nsleep 300 &\necho $! > \"$HOME/packer-child\"\n"
                                          "echo '== Pretending to pack'\necho '[1/4] one'\nwait\n") ||
        chmod((app + "/skerry-pack").c_str(), 0755) != 0 || !test_write(app + "/game.iso", "not really a disc"))
        return 0;
    *window = launcher_e2e_open(app, process);
    if (!*window)
        return 0;
    launcher_e2e_add_game(process, *window, app + "/game.iso");
    if (!e2e_wait_for_output(process, "launcher: Pretending to pack\n", 10))
        return 0;
    return (pid_t)atoi(test_read(app + "/packer-child").c_str());
}

static bool launcher_e2e_is_gone(pid_t pid) {
    std::string state = test_read("/proc/" + std::to_string(pid) + "/stat");
    return state == "<missing>" || state.find(") Z ") != std::string::npos;
}

// A launcher whose build never finishes (launcher_e2e_start_endless_build).
class LauncherEndlessBuild : public ::testing::Test {
  protected:
    std::string app = e2e_temp_folder();
    e2e_process process;
    unsigned long window = 0;
    pid_t child = 0;
    void SetUp() override {
        child = launcher_e2e_start_endless_build(app, &process, &window);
        ASSERT_GT(child, 0) << process.output;
    }
};

// Closing the window during a build asks first: "No" keeps the launcher and the build, "Yes" ends
// the build's whole process group with the launcher.
TEST_F(LauncherEndlessBuild, ClosingAsksAndThenEndsTheBuildsProcessGroup) {
    e2e_close_window(&process, window);
    launcher_e2e_sleep_ms(500);
    launcher_e2e_click(&process, window, LAUNCHER_E2E_CLOSE_NO);
    launcher_e2e_sleep_ms(500);
    EXPECT_EQ(kill(process.pid, 0), 0) << "the launcher closed after No";
    EXPECT_EQ(kill(child, 0), 0) << "the build ended after No";

    e2e_close_window(&process, window);
    launcher_e2e_sleep_ms(500);
    launcher_e2e_click(&process, window, LAUNCHER_E2E_CLOSE_YES);
    e2e_result result = e2e_wait(&process);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(launcher_e2e_is_gone(child));
    EXPECT_FALSE(test_exists(app + "/games/game.skd"));
}

// SIGTERM (or a terminal's Ctrl+C) during a build ends the build's process group too.
TEST_F(LauncherEndlessBuild, AStopSignalEndsTheBuildsProcessGroup) {
    e2e_signal(&process, SIGTERM);
    e2e_result result = e2e_wait(&process);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(launcher_e2e_is_gone(child));
}

// Started without arguments beside an installed game: with automatic start on, the game starts at
// once; with it off, the launcher opens instead.
TEST(Launcher, AutomaticStartPlaysTheInstalledGameOnlyWhenAsked) {
    for (bool auto_play : {true, false}) {
        SCOPED_TRACE(auto_play ? "automatic start" : "no automatic start");
        std::string app = e2e_temp_folder();
        test_make_folders(app + "/games");
        e2e_run_options pack;
        pack.program = SKERRY_PACK;
        pack.no_display = true;
        pack.args = {e2e_guest_folder("disc_gc") + "/disc.iso", app + "/games/Auto.skd"};
        ASSERT_EQ(e2e_run(pack).exit_code, 0);
        ASSERT_TRUE(test_write(app + "/launcher-settings.ini", std::string("auto_play = ") + (auto_play ? "yes" : "no") + "\n"));
        ASSERT_TRUE(launcher_e2e_copy_program(SKERRY_EXE, app + "/skerry"));
        e2e_run_options options;
        options.program = app + "/skerry";
        e2e_process process;
        ASSERT_TRUE(e2e_start(options, &process));
        if (auto_play) {
            EXPECT_TRUE(e2e_wait_for_output(&process, "running from 80004000", 30)) << process.output;
        } else {
            unsigned long window = e2e_find_window(&process, 20);
            ASSERT_NE(window, 0u) << process.output;
            EXPECT_EQ(e2e_window_name(&process, window), "Morrow 0.3.2");
            EXPECT_EQ(process.output.find("drive: "), std::string::npos) << process.output;
        }
        e2e_signal(&process, SIGKILL);
        e2e_wait(&process);
    }
}

// --settings opens the launcher on its Settings tab; without a display it can't open at all.
TEST(Launcher, SettingsSwitchShowsTheSettingsTabAndNoDisplayIsAnError) {
    std::string app = e2e_temp_folder();
    ASSERT_TRUE(launcher_e2e_copy_program(SKERRY_EXE, app + "/skerry"));
    e2e_run_options options;
    options.program = app + "/skerry";
    options.args = {"--settings"};
    e2e_process process;
    ASSERT_TRUE(e2e_start(options, &process));
    unsigned long window = e2e_find_window(&process, 20);
    ASSERT_NE(window, 0u) << process.output;
    launcher_e2e_sleep_ms(500);
    e2e_image image;
    ASSERT_TRUE(e2e_screenshot(&process, window, &image));
    EXPECT_EQ(image.at(150, 256), 0x24212Au); // Library: a plain tab button
    EXPECT_EQ(image.at(150, 308), 0x3A301Eu); // Settings: the current tab
    e2e_signal(&process, SIGTERM);
    e2e_wait(&process);

    options.no_display = true;
    e2e_result headless = e2e_run(options);
    EXPECT_EQ(headless.exit_code, 1);
    EXPECT_NE(headless.output.find("launcher: there is no display to open the launcher on\n"), std::string::npos)
        << headless.output;
}
