// The loading screen: its progress estimate and its picture.
#include "window/window.h"

#include <gtest/gtest.h>

class Loading : public ::testing::Test {
protected:
    void SetUp() override { loading_init(); }
    void TearDown() override { loading_shutdown(); }
};

// A percent below the estimated stage is shown as given, and 96 past it is shown as given too.
// From 40 the shown value grows with the stage's seconds against the last start's length, and it
// stops at 95. Halfway gives 67, which matches 40 plus half of the 55 points up to 95, truncated.
// A last start of 0 or under a second is taken as 40 seconds, so 20 seconds is again halfway.
TEST(LoadingEstimate, EstimatesProgressFromTheLastStart) {
    static const struct {
        const char *name;
        int percent;
        double stage_seconds, last_boot_seconds;
        int expected;
    } cases[] = {
        {"before the estimated stage", 20, 100, 10, 20},
        {"at its start", 40, 0, 10, 40},
        {"halfway through the last start", 40, 5, 10, 67},
        {"past the last start's length", 40, 30, 10, 95},
        {"unknown last start: 40 seconds", 40, 20, 0, 67},
        {"a last start under a second counts as unknown", 40, 20, 0.5, 67},
        {"past the estimated stage", 96, 5, 10, 96},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(loading_percent_shown(c.percent, c.stage_seconds, c.last_boot_seconds), c.expected);
    }
}

TEST_F(Loading, PaintsBackgroundBarAndText) {
    ASSERT_TRUE(loading_open_fonts()) << "the DejaVu fonts are needed (fonts-dejavu-core)";
    canvas target = {};
    ASSERT_TRUE(canvas_resize(&target, 1280, 720));
    loading_paint(&target, "Starting the game", 50);
    auto at = [&](int x, int y) { return target.pixels[y * target.width + x]; };
    // The background colour is checked at a corner.
    EXPECT_EQ(at(5, 5), 0x15151Cu);
    // The bar: 768 wide from x 256, its top at line 432, 12 lines thick; filled to half.
    EXPECT_EQ(at(260, 437), 0xE8B53Au);
    // The bar runs from x 256 to 1024 and is filled to x 640, so x 1018 is in the unfilled track
    // colour.
    EXPECT_EQ(at(1018, 437), 0x302C38u);
    EXPECT_EQ(at(640, 431), 0x15151Cu);
    EXPECT_EQ(at(640, 444), 0x15151Cu);
    int title_pixels = 0, text_pixels = 0;
    for (int y = 216; y < 360; y++)
        for (int x = 0; x < 1280; x++)
            title_pixels += at(x, y) == 0xE8B53Au;
    for (int y = 456; y < 516; y++)
        for (int x = 0; x < 1280; x++)
            text_pixels += at(x, y) == 0xF0ECE2u;
    EXPECT_GT(title_pixels, 1000) << "MORROW in the accent colour";
    EXPECT_GT(text_pixels, 100) << "the loading text";
    canvas_free(&target);
}
