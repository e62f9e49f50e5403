// The audio interface: the sample counter, the control register and the audio line.
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

// Each test moves the fake clock forward by whole multiples of this, so the counter moves by
// exactly that many samples: a counter written as 1000 plus 10 * 20839 ns reads 1010.
#define AI_TEST_SAMPLE_NS 20839u // a little over 1266 ticks

// Fake time for the runtime clock; it only changes when a test adds to it or the runtime sleeps.
static uint64_t ai_test_now_ns;
static uint64_t ai_test_now(void) { return ai_test_now_ns; }
// Sleeping jumps straight to the deadline, so no test ever waits in real time.
static void ai_test_sleep_until(uint64_t deadline) { ai_test_now_ns = deadline; }
static const time_host_clock AI_TEST_CLOCK = {.now_ns = ai_test_now, .sleep_until_ns = ai_test_sleep_until};

// The audio line is the audio bit of the cause register.
static bool ai_test_line(void) { return (pi_cause_read(0) & (1u << HW_IRQ_AUDIO)) != 0; }

class Ai : public ::testing::Test {
  protected:
    void SetUp() override {
        guest_memory_init();
        time_init();
        // The fake clock starts at a fixed nonzero point, and the tests only ever add to it.
        ai_test_now_ns = 1000000000000ull;
        time_use_clock(&AI_TEST_CLOCK);
        hardware_start();
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // Stderr captured in SetUp is collected here and thrown away.
        testing::internal::GetCapturedStderr();
        hw_shutdown();
        time_shutdown();
    }
};

TEST_F(Ai, TheCounterCountsFromTheValueWrittenAndRestartsOnReset) {
    hw_write(HW_SAMPLE_COUNTER_ADDR, 1000, 4);
    ai_test_now_ns += 10 * AI_TEST_SAMPLE_NS;
    EXPECT_EQ(hw_read(HW_SAMPLE_COUNTER_ADDR, 4), 1010u);
    EXPECT_EQ(hw_read(0xCD006C08, 4), 1010u) << "the 0xCD page reads the same counter";
    // Bit 0x20 of the control register resets the counter to 0.
    hw_write(HW_AUDIO_CONTROL_ADDR, 0x20, 4);
    EXPECT_EQ(hw_read(HW_SAMPLE_COUNTER_ADDR, 4), 0u);
}

TEST_F(Ai, PassingTheTimingValueWhilePlayingRaisesTheLineWhenEnabled) {
    hw_write(HW_SAMPLE_COUNTER_ADDR, 0, 4);
    hw_write(HW_AUDIO_TIMING_ADDR, 5, 4);
    hw_write(HW_AUDIO_CONTROL_ADDR, 0x05, 4); // play, interrupt enable
    // The counter goes from 0 to 4, still short of the timing value 5, so the line stays low.
    ai_test_now_ns += 4 * AI_TEST_SAMPLE_NS;
    hardware_update(time_base());
    EXPECT_FALSE(ai_test_line());
    // The fifth sample reaches 5: the line rises and status bit 0x08 is set.
    ai_test_now_ns += AI_TEST_SAMPLE_NS;
    hardware_update(time_base());
    EXPECT_TRUE(ai_test_line());
    EXPECT_EQ(hw_peek(HW_AUDIO_CONTROL_ADDR, 4) & 0x08, 0x08u);
    // 0x0D is 0x05 with the status bit 0x08 added.
    hw_write(HW_AUDIO_CONTROL_ADDR, 0x0D, 4); // writing the status bit as 1 clears it
    EXPECT_FALSE(ai_test_line());
    // Only the status clears; play and interrupt enable stay.
    EXPECT_EQ(hw_peek(HW_AUDIO_CONTROL_ADDR, 4), 0x05u);
    // The counter runs on to 15 and passes 5 only that once, so no second interrupt.
    ai_test_now_ns += 10 * AI_TEST_SAMPLE_NS;
    hardware_update(time_base());
    EXPECT_FALSE(ai_test_line()) << "the value is passed once";
}

TEST_F(Ai, TheControlKeepsItsStatusUntilClearedAndStartsWith0x40) {
    EXPECT_EQ(hw_peek(HW_AUDIO_CONTROL_ADDR, 4), 0x40u);
    hw_write(HW_SAMPLE_COUNTER_ADDR, 0, 4);
    hw_write(HW_AUDIO_TIMING_ADDR, 1, 4);
    hw_write(HW_AUDIO_CONTROL_ADDR, 0x01, 4); // playing, interrupt disabled
    // The counter passes 1 with the interrupt disabled, so the status is set but the line stays
    // low.
    ai_test_now_ns += 2 * AI_TEST_SAMPLE_NS;
    hardware_update(time_base());
    EXPECT_FALSE(ai_test_line());
    hw_write(HW_AUDIO_CONTROL_ADDR, 0x05, 4); // enabling it with the status already set raises it
    EXPECT_TRUE(ai_test_line());
}
