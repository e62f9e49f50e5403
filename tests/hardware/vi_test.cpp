// Video interface timing: rates from the registers, fields, display interrupts, the beam and the
// next due event, driven by a fake clock.
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <math.h>

#define VI_TEST_START 1000000000ull // any tick far from 0: a real clock never reads 0
#define VI_TEST_SECOND 60750000ull

// Register values a game writes for the common modes.
struct vi_test_mode {
    const char *name;
    uint16_t vertical;  // EQU | ACV << 4
    uint32_t odd_field; // PRB | PSB << 16
    uint32_t even_field;
    uint32_t horizontal; // HLW in bits 0-8
    uint16_t clock;      // 1: 27 MHz
    uint16_t config;     // 1 enable, 4 progressive, 0x100 PAL
};

static const vi_test_mode vi_test_unprogrammed = {"unprogrammed", 0, 0, 0, 0, 0, 0};
static const vi_test_mode vi_test_ntsc = {"NTSC", 6 | 240 << 4, 24 | 3 << 16, 25 | 2 << 16, 429, 0, 0x0001};
static const vi_test_mode vi_test_pal = {"PAL", 5 | 287 << 4, 35 | 1 << 16, 36 | 0 << 16, 432, 0, 0x0101};
static const vi_test_mode vi_test_480p = {"480p", 12 | 480 << 4, 44 | 10 << 16, 44 | 10 << 16, 429, 1, 0x0005};
static const vi_test_mode vi_test_pal_fast = {"PAL at 27 MHz", 5 | 287 << 4, 35 | 1 << 16, 36 | 0 << 16, 432, 1, 0x0101};

class Vi : public testing::Test {
  protected:
    void SetUp() override {
        hw_init();
        pi_init();
        hw_poke(HW_MASK_ADDR, 1u << HW_IRQ_VIDEO, 4);
        vi_init();
    }
    void TearDown() override {
        vi_shutdown();
        pi_shutdown();
        hw_shutdown();
    }
    static void program(const vi_test_mode &mode) {
        hw_poke(0xCC002000, mode.vertical, 2);
        hw_poke(0xCC002002, mode.config, 2);
        hw_poke(0xCC002004, mode.horizontal, 4);
        hw_poke(0xCC00200C, mode.odd_field, 4);
        hw_poke(0xCC002010, mode.even_field, 4);
        hw_poke(0xCC00206C, mode.clock, 2);
        vi_timing_changed();
    }
    static void set_display_interrupt(int k, uint32_t line, uint32_t sample) {
        hw_poke(0xCC002030 + 4u * (uint32_t)k, 0x10000000u | line << 16 | sample, 4);
    }
    // True when display interrupt k fired since the last look; clears its status as a game does.
    static bool took(int k) {
        uint32_t address = 0xCC002030 + 4u * (uint32_t)k;
        uint32_t value = hw_peek(address, 4);
        hw_poke(address, value & 0x7FFFFFFFu, 4);
        return value & 0x80000000u;
    }
    // Updates every `step` ticks over [from, to); counts the firings of display interrupts 0 and 1.
    static int count_retraces(uint64_t from, uint64_t to, uint64_t step) {
        int fired = 0;
        for (uint64_t now = from; now < to; now += step) {
            vi_update(now);
            fired += took(0) + took(1);
        }
        return fired;
    }
    static double half_line_ticks(void) { return 60750000.0 / (vi_field_rate() * 525); } // NTSC-sized fields
};

TEST_F(Vi, RatesFramesAndFormatsFromTheRegisters) {
    static const struct {
        const vi_test_mode *mode;
        double rate;
        uint32_t frame; // half-lines
        bool pal, progressive;
        const char *line;
    } cases[] = {
        // 525 half-lines of 429 samples at 13.5 MHz would be 59.94 fields a second: made exactly 60.
        {&vi_test_unprogrammed, 60.0, 1050, false, false, "vi: 525 and 525 half-lines a field, 429 samples each, 60.000 fields a second\n"},
        {&vi_test_ntsc, 60.0, 1050, false, false, "vi: 525 and 525 half-lines a field, 429 samples each, 60.000 fields a second\n"},
        {&vi_test_pal, 50.0, 1250, true, false, "vi: 625 and 625 half-lines a field, 432 samples each, 50.000 fields a second\n"},
        {&vi_test_480p, 60.0, 2100, false, true, "vi: 1050 and 1050 half-lines a field, 429 samples each, 60.000 fields a second, progressive\n"},
        {&vi_test_pal_fast, 100.0, 1250, true, false, "vi: 625 and 625 half-lines a field, 432 samples each, 100.000 fields a second\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode->name);
        vi_init();
        program(*c.mode);
        testing::internal::CaptureStderr();
        EXPECT_DOUBLE_EQ(vi_field_rate(), c.rate);
        EXPECT_DOUBLE_EQ(vi_field_rate(), c.rate); // worked out and printed once
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(vi_is_pal() != 0, c.pal);
        EXPECT_EQ(vi_is_progressive() != 0, c.progressive);
        // The beam reads line F/2 in the last half-line of a frame and line 1 again after it.
        double frame_ticks = VI_TEST_SECOND / c.rate * 2; // both fields are the same length here
        double half_line = frame_ticks / c.frame;
        uint32_t vertical = 0, horizontal = 0;
        vi_update(VI_TEST_START);
        vi_beam_at(VI_TEST_START + (uint64_t)(frame_ticks - half_line / 2), &vertical, &horizontal);
        EXPECT_EQ(vertical, c.frame / 2);
        vi_beam_at(VI_TEST_START + (uint64_t)(frame_ticks + 2), &vertical, &horizontal);
        EXPECT_EQ(vertical, 1u);
    }
}

TEST_F(Vi, FieldsAndRetracesASecondForNtscAndPal) {
    static const struct {
        const vi_test_mode *mode;
        uint32_t second_line; // the display interrupt of the second field
        int per_second;
    } cases[] = {{&vi_test_ntsc, 263, 60}, {&vi_test_pal, 313, 50}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode->name);
        vi_init();
        program(*c.mode);
        set_display_interrupt(0, 1, 1);
        set_display_interrupt(1, c.second_line, 1);
        // Updates at an uneven step, as interrupt polls come.
        EXPECT_EQ(count_retraces(VI_TEST_START, VI_TEST_START + VI_TEST_SECOND, 977), c.per_second);
        EXPECT_EQ(vi_debug_fields(), (uint64_t)c.per_second);
        // An hour later, after the numbers were kept small thousands of times, still exact.
        uint64_t later = VI_TEST_START + 3600 * VI_TEST_SECOND;
        count_retraces(VI_TEST_START + VI_TEST_SECOND, later, 100003);
        EXPECT_EQ(count_retraces(later, later + VI_TEST_SECOND, 977), c.per_second);
        EXPECT_TRUE(irq_pending());
    }
}

TEST_F(Vi, DisplayInterruptAtLineOneFiresAtEachFrameStart) {
    set_display_interrupt(0, 1, 1);
    vi_update(VI_TEST_START); // the first update begins frame 0
    EXPECT_TRUE(took(0));
    EXPECT_TRUE(irq_pending());
    double frame_ticks = VI_TEST_SECOND / 30.0;
    vi_update(VI_TEST_START + (uint64_t)(frame_ticks - 10));
    EXPECT_FALSE(took(0));
    vi_update(VI_TEST_START + (uint64_t)(frame_ticks + 1));
    EXPECT_TRUE(took(0));
    uint32_t vertical, horizontal;
    vi_beam_at(VI_TEST_START + (uint64_t)(frame_ticks + 1), &vertical, &horizontal);
    EXPECT_EQ(vertical, 1u);
    EXPECT_EQ(horizontal, 1u);
}

TEST_F(Vi, StallRaisesEachInterruptOnceNotOncePerMissedFrame) {
    program(vi_test_ntsc);
    set_display_interrupt(0, 1, 1);
    set_display_interrupt(1, 263, 1);
    vi_update(VI_TEST_START);
    took(0), took(1);
    uint64_t fields = vi_debug_fields();
    vi_update(VI_TEST_START + 10 * VI_TEST_SECOND + 12345);
    EXPECT_TRUE(took(0));
    EXPECT_TRUE(took(1));
    EXPECT_EQ(vi_debug_fields(), fields + 1);
    vi_update(VI_TEST_START + 10 * VI_TEST_SECOND + 12346);
    EXPECT_FALSE(took(0));
    EXPECT_FALSE(took(1));
}

TEST_F(Vi, BeamPositionWithinLines) {
    program(vi_test_ntsc);
    vi_update(VI_TEST_START);
    double l = half_line_ticks();
    static const struct {
        double half_lines;
        uint32_t vertical, horizontal;
    } cases[] = {
        {0.0, 1, 1},
        {0.5, 1, 215},    // the middle of the first half-line: 429 / 2 samples in
        {1.5, 1, 644},    // the second half of line 1 counts on from 429
        {2.01, 2, 5},
        {524.5, 263, 215},
        {1049.5, 525, 644},
        {1050.0, 1, 1},   // wraps at the frame
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.half_lines);
        uint32_t vertical, horizontal, read;
        vi_beam_at(VI_TEST_START + (uint64_t)ceil(c.half_lines * l), &vertical, &horizontal);
        EXPECT_EQ(vertical, c.vertical);
        EXPECT_EQ(horizontal, c.horizontal);
        ASSERT_TRUE(vi_read_at(0xCC00202C, VI_TEST_START + (uint64_t)ceil(c.half_lines * l), &read));
        EXPECT_EQ(read, c.vertical);
    }
    uint32_t read;
    EXPECT_FALSE(vi_read_at(0xCC002030, VI_TEST_START, &read));
}

TEST_F(Vi, NextDueIsTheNextFieldOrEnabledInterrupt) {
    program(vi_test_ntsc);
    EXPECT_EQ(vi_next_due(VI_TEST_START), VI_TEST_START); // counting hasn't started
    vi_update(VI_TEST_START);
    double l = half_line_ticks();
    uint64_t odd_field_end = VI_TEST_START + (uint64_t)(525 * l) + 1;
    EXPECT_EQ(vi_next_due(VI_TEST_START), odd_field_end);
    static const struct {
        uint32_t line, sample;
        uint32_t half_line; // where it fires; 0: beyond the frame, never
    } cases[] = {
        {100, 1, 198},
        {100, 430, 199}, // past the half-line's samples: its second half
        {1, 430, 1},
        {600, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line * 1000 + c.sample);
        vi_init();
        set_display_interrupt(2, c.line, c.sample);
        vi_update(VI_TEST_START);
        uint64_t due = vi_next_due(VI_TEST_START);
        EXPECT_EQ(due, c.half_line ? VI_TEST_START + (uint64_t)(c.half_line * l) + 1 : odd_field_end);
        // Sleeping until the due tick and updating then fires it; a little earlier does not.
        vi_update(due - 2);
        EXPECT_FALSE(took(2));
        vi_update(due);
        EXPECT_EQ(took(2), c.half_line != 0);
    }
}

TEST_F(Vi, ShowingAFramebufferNothingDrewIntoIsReportedAfter120Fields) {
    gap_init();
    program(vi_test_ntsc);
    hw_poke(0xCC00201C, 0x10000000u | (0x00F00000u >> 5), 4); // the top field shows 0x00F00000
    double field_ticks = VI_TEST_SECOND / 60.0;
    for (int field = 0; field < 119; field++)
        vi_update(VI_TEST_START + (uint64_t)(field * field_ticks) + 1);
    EXPECT_EQ(gap_debug_count("hw.framebuffer_addresses_0x1c_0x2a", 0x00F00000), 0u);
    vi_update(VI_TEST_START + (uint64_t)(119 * field_ticks) + 1);
    EXPECT_EQ(gap_debug_count("hw.framebuffer_addresses_0x1c_0x2a", 0x00F00000), 1u);
    for (int field = 120; field < 400; field++) // reported once, not every field after
        vi_update(VI_TEST_START + (uint64_t)(field * field_ticks) + 1);
    EXPECT_EQ(gap_debug_count("hw.framebuffer_addresses_0x1c_0x2a", 0x00F00000), 1u);
    hw_poke(0xCC002002, 0, 2); // video off: nothing to check
    gap_init();
    for (int field = 400; field < 700; field++)
        vi_update(VI_TEST_START + (uint64_t)(field * field_ticks) + 1);
    EXPECT_EQ(gap_debug_used(), 0u);
    gap_shutdown();
}
