// The game window of the real build/skerry under a private Xvfb: the loading screen, pictures
// presented through Vulkan, keys reaching the window, and closing it.
#include "e2e/e2e.h"

#include <glob.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

// The number of seconds `e2e_find_window` waits for the window to appear.
#define E2E_WINDOW_SECONDS 30

// The loading screen's colours.
#define E2E_BACKGROUND 0x15151Cu
// `E2E_ACCENT` is the filled part of the bar and `E2E_TRACK` is the unfilled part.
#define E2E_ACCENT 0xE8B53Au
#define E2E_TRACK 0x302C38u

// Counts the pixels that exactly match `rgb` in rows `top` up to, but not including, `bottom`,
// across the whole width. Blended edge pixels don't match, so they are not counted.
static int e2e_count_colour(const e2e_image &image, int top, int bottom, uint32_t rgb) {
    int found = 0;
    for (int y = top; y < bottom; y++)
        for (int x = 0; x < image.width; x++)
            found += image.at(x, y) == rgb;
    return found;
}

TEST(Window, ShowsTheLoadingScreenUntilClosed) {
    e2e_process process;
    ASSERT_TRUE(e2e_start(e2e_guest_options("wait"), &process));
    unsigned long window = e2e_find_window(&process, E2E_WINDOW_SECONDS);
    ASSERT_NE(window, 0u) << e2e_wait(&process).output;
    EXPECT_EQ(e2e_wait_for_title(&process, window, "FPS", 10), "Morrow 0.3.2 - 0 FPS");
    e2e_image shot;
    ASSERT_TRUE(e2e_screenshot(&process, window, &shot));
    ASSERT_EQ(shot.width, 1280);
    ASSERT_EQ(shot.height, 720);
    EXPECT_EQ(shot.at(5, 5), E2E_BACKGROUND);
    // The bar: 768 pixels wide from x 256, 12 lines from line 432; the game is at 40 % or a little more.
    EXPECT_EQ(shot.at(260, 437), E2E_ACCENT);
    // The bar runs from x 256 to 1024. At 40 % the fill ends near x 563 (256 + 307), so x 260 lies
    // in the fill and x 1018 lies in the track.
    EXPECT_EQ(shot.at(1018, 437), E2E_TRACK);
    EXPECT_GT(e2e_count_colour(shot, 216, 360, E2E_ACCENT), 1000) << "MORROW above the bar";
    EXPECT_GT(e2e_count_colour(shot, 456, 516, 0xF0ECE2u), 100) << "the loading text below it";
    // The window is closed through the window system, and the run must then end with exit code 0
    // and report the request to close.
    e2e_close_window(&process, window);
    e2e_result run = e2e_wait(&process);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("console: the window was asked to close"), std::string::npos) << run.output;
}

// The number in a title "Morrow 0.3.2 - N FPS"; -1 without one.
static double e2e_title_rate(const std::string &title) {
    // Reads the number after " - ". "Morrow 0.3.2 - 12 FPS" gives 12, and "Morrow 0.3.2" gives -1.
    size_t dash = title.find(" - ");
    return dash == std::string::npos ? -1 : atof(title.c_str() + dash + 3);
}

TEST(Window, PresentsPicturesThroughVulkan) {
    e2e_process process;
    ASSERT_TRUE(e2e_start(e2e_guest_options("present", {"SKERRY_FPS=1", "SKERRY_VULKAN_VALIDATION=1"}), &process));
    unsigned long window = e2e_find_window(&process, E2E_WINDOW_SECONDS);
    ASSERT_NE(window, 0u) << e2e_wait(&process).output;
    std::string title;
    // `title` starts empty, so its rate is -1 and the loop runs at least once. It polls up to 100
    // times, one second each, until the title shows a positive rate.
    for (int i = 0; i < 100 && e2e_title_rate(title) <= 0; i++)
        title = e2e_wait_for_title(&process, window, "FPS", 1);
    EXPECT_GT(e2e_title_rate(title), 0) << title;
    e2e_image shot;
    ASSERT_TRUE(e2e_screenshot(&process, window, &shot));
    // Black at both the centre and the corner shows the loading screen has been replaced by the
    // presented picture.
    EXPECT_EQ(shot.at(640, 360), 0u) << "the presented picture (black until passes are drawn)";
    EXPECT_EQ(shot.at(5, 5), 0u) << "no loading screen left";
    e2e_signal(&process, SIGINT);
    e2e_result run = e2e_wait(&process);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("console: asked to stop (signal 2)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("vulkan: pictures shown with"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("vulkan: validation"), std::string::npos) << run.output;
    glob_t found = {};
    std::string pattern = process.folder + "/title-data/*/boot-seconds.txt";
    // `glob` returns 0 only when at least one file matches. `globfree` runs either way, so the
    // result is freed even when nothing matched.
    EXPECT_EQ(glob(pattern.c_str(), 0, nullptr, &found), 0) << "the first picture records how long the start took";
    globfree(&found);
}

TEST(Window, KeysReachTheWindow) {
    e2e_process process;
    ASSERT_TRUE(e2e_start(e2e_guest_options("wait"), &process));
    unsigned long window = e2e_find_window(&process, E2E_WINDOW_SECONDS);
    ASSERT_NE(window, 0u) << e2e_wait(&process).output;
    // xdotool takes the window ID as a decimal string.
    std::string id = std::to_string(window);
    ASSERT_EQ(e2e_wait_for_title(&process, window, "FPS", 10), "Morrow 0.3.2 - 0 FPS");
    // F9 held flips the frame rate out of the title once, however many repeats the X server sends
    // while it is held (they start after 0.66 seconds, 25 a second).
    e2e_x_tool(&process, "xdotool keydown --window " + id + " F9 sleep 1");
    // Four readings 0.13 seconds apart must all show the title without the rate. Key repeats from
    // the held key must not flip it back.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(e2e_x_tool(&process, "sleep 0.13; xdotool getwindowname " + id), "Morrow 0.3.2\n") << i;
    e2e_x_tool(&process, "xdotool keyup --window " + id + " F9");
    EXPECT_EQ(e2e_wait_for_title(&process, window, "~", 1), "Morrow 0.3.2");
    // A single press and release flips the rate back into the title.
    e2e_x_tool(&process, "xdotool key --window " + id + " F9");
    EXPECT_EQ(e2e_wait_for_title(&process, window, "FPS", 5), "Morrow 0.3.2 - 0 FPS");
    // F11 switches full screen on the X server's one 1920 × 1080 screen, and back.
    e2e_x_tool(&process, "xdotool key --window " + id + " F11");
    std::string geometry;
    // Polls up to 50 times, 0.1 seconds apart, until the window's geometry reports the full screen
    // size.
    for (int i = 0; i < 50 && geometry.find("1920x1080") == std::string::npos; i++)
        geometry = e2e_x_tool(&process, "sleep 0.1; xdotool getwindowgeometry " + id);
    EXPECT_NE(geometry.find("1920x1080"), std::string::npos) << geometry;
    e2e_x_tool(&process, "xdotool key --window " + id + " F11");
    for (int i = 0; i < 50 && geometry.find("1280x720") == std::string::npos; i++)
        geometry = e2e_x_tool(&process, "sleep 0.1; xdotool getwindowgeometry " + id);
    EXPECT_NE(geometry.find("1280x720"), std::string::npos) << geometry;
    // SIGTERM is signal 15, which is the number the run reports in its output.
    e2e_signal(&process, SIGTERM);
    e2e_result run = e2e_wait(&process);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("console: asked to stop (signal 15)"), std::string::npos) << run.output;
}

TEST(Window, StopsWithoutAWindowSystem) {
    e2e_run_options options = e2e_guest_options("wait");
    // With no display, the run must end with exit code 10 and a stop line.
    options.no_display = true;
    e2e_result run = e2e_run(options);
    EXPECT_EQ(run.exit_code, 10) << run.output;
    EXPECT_NE(run.output.find("stop: no window system"), std::string::npos) << run.output;
}
