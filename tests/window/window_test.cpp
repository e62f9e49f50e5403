// The game window: its title, the pointer over the picture, its size from the aspect setting, and
// the record of how long a start took.
#include "input/input.h"
#include "runtime/runtime.h"
#include "support/windowed.h"
#include "test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <GLFW/glfw3.h>

// The rate is rounded, 59.6 to 60, and the flag decides whether it is shown at all.
TEST(Window, FormatsTheTitle) {
    char text[64];
    window_format_title(text, sizeof text, true, 59.6);
    EXPECT_STREQ(text, "Morrow 0.3.2 - 60 FPS");
    window_format_title(text, sizeof text, false, 59.6);
    EXPECT_STREQ(text, "Morrow 0.3.2");
}

// The pointer maps to -1..1 across the picture and is clamped outside it. For 4:3 in 1280x720 the
// picture is 960 wide from x 160, so x 100 and x 160 both give -1, and y 0 gives -1. When filling,
// the whole window is the picture: 100/640 - 1 = -0.84375. In the tall case, 800*9/16 = 450 lines
// start at y 175, giving -1. A zero-size window gives 0. The outputs start at 9 so the checks
// prove they are written.
TEST(Window, PointsOverThePictureArea) {
    static const struct {
        const char *name;
        int width, height;
        bool fills;
        uint32_t aspect_width, aspect_height;
        double x, y;
        float expected_x, expected_y;
    } cases[] = {
        {"centre of a 16:9 window", 1280, 720, false, 16, 9, 640, 360, 0, 0},
        {"left of a letterboxed picture", 1280, 720, false, 4, 3, 100, 360, -1, 0},
        {"left edge of the letterboxed picture", 1280, 720, false, 4, 3, 160, 0, -1, -1},
        {"right of the picture, clamped", 1280, 720, false, 4, 3, 1200, 720, 1, 1},
        {"filling: the whole window", 1280, 720, true, 4, 3, 100, 360, -0.84375f, 0},
        {"tall window: bars top and bottom", 800, 800, false, 16, 9, 400, 175, 0, -1},
        {"zero-size window", 0, 0, false, 16, 9, 10, 10, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        double area[4];
        window_picture_area(c.width, c.height, c.fills, c.aspect_width, c.aspect_height, area);
        float x = 9, y = 9;
        window_pointer_from(c.x, c.y, area, &x, &y);
        EXPECT_NEAR(x, c.expected_x, 1e-4);
        EXPECT_NEAR(y, c.expected_y, 1e-4);
    }
}

class WindowOnScreen : public Windowed {
protected:
    // Only the display is started here, and each test opens its own window.
    void SetUp() override { start_display(); }
    void open(const char *aspect) {
        // With no aspect given, SKERRY_ASPECT keeps whatever value the environment already has.
        if (aspect)
            setenv("SKERRY_ASPECT", aspect, 1);
        window_create();
    }
};

TEST_F(WindowOnScreen, SizeFollowsTheAspectSetting) {
    open("4:3");
    uint32_t width = 0, height = 0, aspect_width = 0, aspect_height = 0;
    window_size(&width, &height);
    window_aspect(&aspect_width, &aspect_height);
    // The window keeps a height of 720 and takes its width from the aspect: 720*4/3 = 960.
    EXPECT_EQ(width, 960u);
    EXPECT_EQ(height, 720u);
    EXPECT_EQ(aspect_width, 4u);
    EXPECT_EQ(aspect_height, 3u);
    EXPECT_FALSE(window_fills_picture());
    EXPECT_NE(vk.surface, VK_NULL_HANDLE);
}

TEST_F(WindowOnScreen, RecordsHowLongTheStartTook) {
    // The start's length is stored under the title's two IDs written in hex, as the path below
    // spells out.
    static const title_record record = {TITLE_STAMP, 0, 0x00010000, 0x57494e44};
    title_use(&record);
    std::string folder = test_temp_folder();
    setenv("SKERRY_TITLE_DATA", folder.c_str(), 1);
    char path[256];
    snprintf(path, sizeof path, "%s/00010000-57494e44/boot-seconds.txt", folder.c_str());
    open(nullptr);
    EXPECT_EQ(window_debug_last_boot_seconds(), 0.0) << "no file yet";
    // The test expects the record file to exist after these two shown frames.
    window_frame_shown();
    window_frame_shown();
    EXPECT_EQ(window_frames_shown(), 2u);
    FILE *file = fopen(path, "rb");
    ASSERT_NE(file, nullptr);
    double seconds = -1;
    EXPECT_EQ(fscanf(file, "%lf", &seconds), 1);
    fclose(file);
    EXPECT_GE(seconds, 0.0);
    // The next start reads it; a damaged file only loses the estimate.
    vk_shutdown();
    window_shutdown();
    file = fopen(path, "wb");
    fputs("12.5\n", file);
    fclose(file);
    window_create();
    EXPECT_EQ(window_debug_last_boot_seconds(), 12.5);
    vk_shutdown();
    window_shutdown();
    file = fopen(path, "wb");
    fputs("nan\n", file);
    fclose(file);
    window_create();
    // An unparsable value reads as 0.0, the same as no file.
    EXPECT_EQ(window_debug_last_boot_seconds(), 0.0);
    unsetenv("SKERRY_TITLE_DATA");
    title_use(nullptr);
}

// Keys drive the controls controllers.ini binds to them: buttons, the stick and the board's lean
// while held, shake, attachment, MotionPlus and the board on a press; the board works without a
// keyboard player.
TEST(Window, KeysDriveTheControlsBoundToThem) {
    // W and D together, with W released, leave a full right stick with no up value.
    time_init();
    input_init();
    controllers_init();
    input_snapshot_record state;
    window_debug_key(GLFW_KEY_W, GLFW_PRESS, 0);
    window_debug_key(GLFW_KEY_D, GLFW_PRESS, 0);
    window_debug_key(GLFW_KEY_W, GLFW_RELEASE, 0);
    input_snapshot(0, &state);
    EXPECT_EQ(state.stick_lx, 1.0f);
    EXPECT_EQ(state.stick_ly, 0.0f);
    EXPECT_EQ(state.nunchuk_x, 1.0f);
    window_debug_key(GLFW_KEY_SPACE, GLFW_PRESS, 0);
    double loads[4];
    input_board_now(loads);
    // The second Space press still reaches the board after the bindings change, and it reports a
    // total of 0.
    EXPECT_NEAR(loads[0], 60 * 0.8 * 0.5, 1e-4) << "on the board, leaning right";
    // A repeat event changes nothing, and the release clears A.
    window_debug_key(GLFW_KEY_ENTER, GLFW_PRESS, 0);
    window_debug_key(GLFW_KEY_ENTER, GLFW_REPEAT, 0);
    EXPECT_EQ(input_buttons(0), INPUT_BUTTON_A);
    window_debug_key(GLFW_KEY_ENTER, GLFW_RELEASE, 0);
    EXPECT_EQ(input_buttons(0), 0u);
    window_debug_key(GLFW_KEY_F2, GLFW_PRESS, 0);
    EXPECT_EQ(input_attachment(0), INPUT_ATTACHMENT_NONE) << "the next of three after the Classic Controller";
    window_debug_key(GLFW_KEY_F3, GLFW_PRESS, 0);
    EXPECT_EQ(input_motionplus(0), 1);
    window_debug_key(GLFW_KEY_Q, GLFW_PRESS, 0);
    input_snapshot(0, &state);
    EXPECT_NE(state.accel[0], 0.0f) << "shaking";
    char error[256];
    ASSERT_EQ(controllers_load_text("[player1]\nsource = pad\n", error, sizeof error), 0) << error;
    window_debug_key(GLFW_KEY_C, GLFW_PRESS, 0);
    EXPECT_EQ(input_buttons(0), 0u) << "no keyboard player";
    window_debug_key(GLFW_KEY_SPACE, GLFW_PRESS, 0);
    EXPECT_EQ(input_board_total(), 0.0) << "the board still answers";
    window_debug_key(GLFW_KEY_D, GLFW_RELEASE, 0);
    // Re-initialising replaces the pad-only bindings loaded above before input shuts down.
    controllers_init();
    input_shutdown();
    time_shutdown();
}
