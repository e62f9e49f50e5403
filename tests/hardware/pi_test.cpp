// The processor interface: interrupt lines against the mask, the video line and the reset switch.
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

// A fake host clock. Time moves only when a test or a sleep sets it, so the reset switch's half
// second can be stepped exactly.
static uint64_t pi_test_now_ns;
static uint64_t pi_test_now(void) { return pi_test_now_ns; }
static void pi_test_sleep_until(uint64_t deadline) { pi_test_now_ns = deadline; }
static const time_host_clock PI_TEST_CLOCK = {.now_ns = pi_test_now, .sleep_until_ns = pi_test_sleep_until};

class Pi : public ::testing::Test {
  protected:
    void SetUp() override {
        guest_memory_init();
        time_init();
        // A start far from zero, set before the clock is installed so its first reading is already
        // this value.
        pi_test_now_ns = 1000000000000ull;
        time_use_clock(&PI_TEST_CLOCK);
        hardware_start();
    }
    void TearDown() override {
        hw_shutdown();
        time_shutdown();
    }
};

TEST_F(Pi, ALineIsPendingOnlyWhileItIsRaisedAndUnmasked) {
    static const struct {
        const char *name;
        uint32_t mask;
        int raised; // 0: none
        bool pending;
    } cases[] = {
        {"nothing raised", 0xFFFFFFFF, 0, false},
        {"raised and unmasked", 1u << HW_IRQ_SERIAL, HW_IRQ_SERIAL, true},
        {"raised but masked", 1u << HW_IRQ_VIDEO, HW_IRQ_SERIAL, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pi_init();
        // Writes the mask register directly. Only a raised line whose bit is set here may make
        // irq_pending() true.
        hw_poke(HW_MASK_ADDR, c.mask, 4);
        if (c.raised)
            raise_irq(c.raised);
        EXPECT_EQ(irq_pending(), c.pending);
        clear_irq(c.raised);
        EXPECT_FALSE(irq_pending()) << "cleared again";
    }
}

TEST_F(Pi, TheVideoLineFallsWhenNoDisplayInterruptIsLeft) {
    vi_display_interrupt(0);
    vi_display_interrupt(2);
    // Display interrupts 0 and 2 have both fired, so the video line is up and register 2 holds
    // only its status bit.
    EXPECT_EQ(pi_cause_read(0) & (1u << HW_IRQ_VIDEO), 1u << HW_IRQ_VIDEO);
    EXPECT_EQ(hw_peek(0xCC002038, 4), 0x80000000u);
    // Keeps whatever the register writes print to stderr out of the test output.
    testing::internal::CaptureStderr();
    // Writing 0 to register 0 drops its status. Register 2 still has its status, so the line stays
    // up.
    hw_write(0xCC002030, 0, 4);
    EXPECT_NE(pi_cause_read(0) & (1u << HW_IRQ_VIDEO), 0u) << "register 2 still has its status bit";
    // Writing register 2 with bit 31 clear drops the last status bit, and the line falls.
    hw_write(0xCC002038, 0x10000000, 4);
    EXPECT_EQ(pi_cause_read(0) & (1u << HW_IRQ_VIDEO), 0u);
    testing::internal::GetCapturedStderr();
}

TEST_F(Pi, TheResetSwitchReadsAsHeldForHalfASecondAfterAPress) {
    reset_button_press();
    // Bit 0x10000 set reads as not held. The press only clears it once hardware_update runs.
    EXPECT_EQ(pi_cause_read(time_base()), 0x10000u) << "a press takes effect at the next update";
    hardware_update(time_base());
    EXPECT_EQ(pi_cause_read(time_base()), 1u << HW_IRQ_RESET) << "held, with the reset line raised";
    // 499 ms after the press the switch is still held.
    pi_test_now_ns += 499000000;
    EXPECT_EQ(pi_cause_read(time_base()) & 0x10000u, 0u);
    // One more millisecond makes 500 ms, and bit 0x10000 reads set again: released.
    pi_test_now_ns += 1000000;
    EXPECT_EQ(pi_cause_read(time_base()) & 0x10000u, 0x10000u);
}
