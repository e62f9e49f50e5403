// The IR camera: where the bar's dots land and how the camera packs them.
#include "input/input.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

// Each case puts the pointer at x, y with a roll in radians and says which two dots the camera
// should report; a pair of 1023, 1023 is a dot off the picture, as the edge and far-below cases
// show.
TEST(Camera, DotsForPointerAndRoll) {
    static const struct {
        const char *name;
        float x, y, roll;
        bool above;
        int32_t dots[2][2];
    } cases[] = {
        {"centre, bar below", 0, 0, 0, false, {{447, 252}, {577, 252}}},
        {"centre, bar above", 0, 0, 0, true, {{447, 516}, {577, 516}}},
        {"left edge loses a dot", 2.0f, 0, 0, false, {{1023, 1023}, {77, 252}}},
        {"far below: none", 0, -2.0f, 0, false, {{1023, 1023}, {1023, 1023}}},
        {"half turn", 0, 0, (float)M_PI, false, {{577, 516}, {447, 516}}},
        {"huge values", 1e30f, -1e30f, 0.5f, false, {{1023, 1023}, {1023, 1023}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Where the bar sits is shared state, so each case sets it, and the test puts it back
        // below at the end.
        camera_set_bar_above(c.above);
        int32_t dots[4][2];
        camera_dots(c.x, c.y, c.roll, dots);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(dots[i][0], c.dots[i][0]);
            EXPECT_EQ(dots[i][1], c.dots[i][1]);
        }
        // Only two dots are ever expected, so the third slot's x must read 1023 in every case.
        EXPECT_EQ(dots[2][0], 1023);
    }
    camera_set_bar_above(false);
}

TEST(Camera, PackingByMode) {
    uint8_t registers[256] = {};
    std::vector<uint8_t> out(12);
    // With every register zero, the whole buffer comes back as 0xFF.
    camera_fill(registers, 0, 0, 0, out.data(), 12);
    EXPECT_EQ(out, std::vector<uint8_t>(12, 0xFF)); // camera off
    registers[0x30] = 0x08;
    registers[0x33] = 3;
    camera_fill(registers, 0, 0, 0, out.data(), 12);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xBF, 0xFC, 0x13, 0x41, 0xFC, 0x23, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    registers[0x33] = 1;
    out.assign(10, 0);
    camera_fill(registers, 0, 0, 0, out.data(), 10);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xBF, 0xFC, 0x12, 0x41, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // A mode value of 5 packs nothing, the same as the all-zero registers.
    registers[0x33] = 5;
    camera_fill(registers, 0, 0, 0, out.data(), 10);
    EXPECT_EQ(out, std::vector<uint8_t>(10, 0xFF));
}
