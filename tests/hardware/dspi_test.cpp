// The DSP interface: the control register's status and mask bits, the DSP line and the ARAM DMA.
#include "hardware/hardware.h"

#include "runtime/runtime.h"
#include "support/gamecube_hardware.h"

#include <gtest/gtest.h>

// The DSP line is the DSP bit of the cause register.
static bool dspi_test_line(void) { return (pi_cause_read(0) & (1u << HW_IRQ_DSP)) != 0; }

class Dspi : public ::testing::Test {
  protected:
    void SetUp() override {
        // The root folder returned here is handed back to test_gamecube_close in TearDown.
        root = test_gamecube_open(); // a GameCube, with its memory card in a folder of its own
        hardware_start();
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // Stderr is kept in said for the tests that look at it.
        said = testing::internal::GetCapturedStderr();
        test_gamecube_close(root);
    }
    std::string said, root;
};

TEST_F(Dspi, TheDspLineFollowsEachStatusAndItsMask) {
    static const struct {
        const char *name;
        void (*raise)(void);
        // Each status bit sits one place below its mask (mask >> 1): statuses 0x08, 0x20 and 0x80
        // for masks 0x10, 0x40 and 0x100.
        uint32_t mask;
    } cases[] = {{"audio DMA", audio_dma_interrupt, 0x10}, {"ARAM DMA", accelerator_dma, 0x40}, {"DSP", dsp_interrupt, 0x100}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 0xA8 is 0x08 | 0x20 | 0x80, so this one write clears all three statuses and leaves no
        // mask set.
        hw_write(HW_DSP_CONTROL_ADDR, 0x00A8, 2); // clear every status, no masks
        c.raise();
        EXPECT_FALSE(dspi_test_line()) << "status without its mask";
        hw_write(HW_DSP_CONTROL_ADDR, c.mask, 2);
        EXPECT_TRUE(dspi_test_line());
        hw_write(HW_DSP_CONTROL_ADDR, c.mask | (c.mask >> 1), 2); // writing the status as 1 clears it
        EXPECT_FALSE(dspi_test_line());
        // After the clear, only the mask reads back.
        EXPECT_EQ(hw_read(HW_DSP_CONTROL_ADDR, 2), c.mask);
    }
    EXPECT_FALSE(audio_dma_interrupt_unanswered());
    // With the audio DMA mask set and its status never cleared, the interrupt counts as
    // unanswered.
    hw_write(HW_DSP_CONTROL_ADDR, 0x10, 2);
    audio_dma_interrupt();
    EXPECT_TRUE(audio_dma_interrupt_unanswered());
}

TEST_F(Dspi, AnAramDmaCopiesToMem2AndAdvancesItsRegisters) {
    for (uint32_t i = 0; i < 0x20; i++)
        guest_write8(0x80001000 + i, (uint8_t)(0xA0 + i));
    hw_write(HW_ARAM_DMA_MAIN_ADDR, 0x80001000, 4);
    hw_write(HW_ARAM_DMA_ARAM_ADDR, 0x100, 4);
    hw_write(HW_ARAM_DMA_COUNT_ADDR, 0x20, 4);
    // ARAM address 0x100 is backed by guest memory at 0x10000100, so the copy is checked there
    // directly.
    EXPECT_EQ(memcmp(guest_host(0x10000100), guest_host(0x80001000), 0x20), 0);
    // The main-memory register drops the 0x80000000 part and moves by the length: 0x1000 + 0x20 =
    // 0x1020.
    EXPECT_EQ(hw_read(HW_ARAM_DMA_MAIN_ADDR, 4), 0x00001020u);
    EXPECT_EQ(hw_read(HW_ARAM_DMA_ARAM_ADDR, 4), 0x00000120u);
    EXPECT_EQ(hw_read(HW_ARAM_DMA_COUNT_ADDR, 4), 0u);
    // 0x20 is the ARAM DMA status, which is set even though its mask 0x40 is not.
    EXPECT_EQ(hw_read(HW_DSP_CONTROL_ADDR, 2) & 0x20, 0x20);
    EXPECT_FALSE(dspi_test_line()) << "no ARAM-DMA mask";

    // Back to main memory, started by the low half of the count.
    memset(guest_host(0x80002000), 0, 0x20);
    hw_write(HW_ARAM_DMA_MAIN_ADDR, 0x80002000, 4);
    hw_write(HW_ARAM_DMA_ARAM_ADDR, 0x100, 4);
    // The high half 0x8000 is the direction bit (0x80000000 in the word), and it alone does not
    // start a transfer.
    hw_write(HW_ARAM_DMA_COUNT_ADDR, 0x8000, 2);
    // Writing the low half with length 0x20 starts the copy from ARAM back to main memory.
    hw_write(HW_ARAM_DMA_COUNT_ADDR + 2, 0x0020, 2);
    EXPECT_EQ(memcmp(guest_host(0x80002000), guest_host(0x80001000), 0x20), 0);
    EXPECT_EQ(hw_read(HW_ARAM_DMA_COUNT_ADDR, 4), 0x80000000u) << "only the direction is left";
}

TEST_F(Dspi, AnAramDmaOutsideMainMemoryOrAramMovesNothing) {
    static const struct {
        const char *name;
        uint32_t main, aram, count;
        const char *gap;
    } cases[] = {
        {"main memory past MEM1", 0x817FFFE0, 0x0, 0x40, "gap: hw.ar_dma_registers 0x17fffe0"},
        {"past the GameCube's 16 MiB", 0x80001000, 0xFFFFE0, 0x40, "gap: hw.aram 0xffffe0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // MEM2 is filled with 0x5A, so any stray copy into it would show at 0x90000000.
        memset(guest_host(GUEST_MEM2_OFFSET), 0x5A, 0x40);
        hw_write(HW_ARAM_DMA_MAIN_ADDR, c.main, 4);
        hw_write(HW_ARAM_DMA_ARAM_ADDR, c.aram, 4);
        // Both cases run past their end: 0x817FFFE0 + 0x40 crosses the end of MEM1, and 0xFFFFE0 +
        // 0x40 crosses 16 MiB of ARAM. Either way the count is still cleared.
        hw_write(HW_ARAM_DMA_COUNT_ADDR, c.count, 4);
        EXPECT_EQ(guest_read32(0x90000000), 0x5A5A5A5Au);
        EXPECT_EQ(hw_read(HW_ARAM_DMA_COUNT_ADDR, 4), 0u);
    }
    // The output is read in the middle of the test to find each gap message.
    said = testing::internal::GetCapturedStderr();
    for (const auto &c : cases)
        EXPECT_NE(said.find(c.gap), std::string::npos) << said;
    // Capture is restarted because TearDown calls GetCapturedStderr again, and gtest needs a
    // capture in progress for that.
    testing::internal::CaptureStderr();
}
