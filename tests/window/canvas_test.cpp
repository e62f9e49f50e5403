// The canvas: clipped rectangles and text.
#include "window/window.h"

#include <gtest/gtest.h>

// Each test gets a 40x30 canvas. Teardown frees it and also shuts down the canvas module.
class Canvas : public ::testing::Test {
protected:
    canvas target = {};
    void SetUp() override { ASSERT_TRUE(canvas_resize(&target, 40, 30)); }
    void TearDown() override {
        canvas_free(&target);
        canvas_shutdown();
    }
    // This counts pixels that equal the given colour exactly.
    int count(uint32_t rgb) const {
        int found = 0;
        for (int i = 0; i < target.width * target.height; i++)
            found += target.pixels[i] == rgb;
        return found;
    }
};

TEST_F(Canvas, FillsOnlyWhatLiesOnTheCanvas) {
    static const struct {
        const char *name;
        int x, y, width, height, expected;
    } cases[] = {
        {"inside", 2, 3, 4, 5, 20},
        {"over the top-left corner", -10, -10, 12, 11, 2},
        {"over the bottom-right corner", 38, 29, 100, 100, 2},
        {"wholly outside", 50, 0, 10, 10, 0},
        {"negative size", 5, 5, -3, 4, 0},
        {"sizes that would overflow", 1, 1, 0x7FFFFFFF, 0x7FFFFFFF, 39 * 29},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first keeps one case's pixels from counting in the next.
        canvas_fill(&target, 0, 0, target.width, target.height, 0);
        canvas_fill(&target, c.x, c.y, c.width, c.height, 0xABCDEF);
        EXPECT_EQ(count(0xABCDEF), c.expected);
    }
}

TEST_F(Canvas, WritesTextCentredAndClipped) {
    // Opening a font returns a handle of 0 or more, or -1 on failure. An unknown handle measures
    // any text as 0 wide.
    int font = canvas_open_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    ASSERT_GE(font, 0) << "the DejaVu fonts are needed (fonts-dejavu-core)";
    EXPECT_EQ(canvas_open_font("/nonexistent/font.ttf"), -1);
    EXPECT_EQ(canvas_text_width(font + 1, 20, "abc"), 0);
    EXPECT_GT(canvas_text_width(font, 20, "MMM"), canvas_text_width(font, 20, "iii"));
    canvas_fill(&target, 0, 0, target.width, target.height, 0);
    canvas_text_centred(&target, font, 24, 0, 0, target.width, target.height, 0xFFFFFF, "H");
    EXPECT_GT(count(0xFFFFFF), 10);
    // The glyph sits around the middle: the corners stay untouched.
    EXPECT_EQ(target.pixels[0], 0u);
    EXPECT_EQ(target.pixels[target.width * target.height - 1], 0u);
    // Text far larger than the canvas, and beyond it, is clipped, never written outside.
    canvas_text_centred(&target, font, 400, -500, -500, 500, 500, 0x00FF00, "Wide text \xC3\xA9");
    canvas_text_centred(&target, font, 12, 1000, 1000, 2000, 2000, 0x00FF00, "gone");
}
