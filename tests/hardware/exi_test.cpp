// The external interface's channels: register masks, the insertion and transfer-complete bits and
// the line, immediate transfers to devices that aren't there, a DMA through the clock chip byte by
// byte, and a Wii, where none of the registers is claimed.
#include "hardware/hardware.h"

#include "runtime/runtime.h"
#include "support/gamecube_hardware.h"

#include <gtest/gtest.h>

#define EXI_TEST_CHANNEL(c) (0xCC006800u + 20u * (c))

static bool exi_test_line(void) { return (pi_cause_read(0) & (1u << HW_IRQ_EXTERNAL)) != 0; }

class Exi : public GameCubeHardware {};

TEST_F(Exi, StatusBitsMasksAndTheLine) {
    EXPECT_EQ(hw_read(EXI_TEST_CHANNEL(0), 4), 0x1800u) << "insertion, and the card is present";
    EXPECT_EQ(hw_read(EXI_TEST_CHANNEL(1), 4), 0x0800u);
    EXPECT_EQ(hw_read(EXI_TEST_CHANNEL(2), 4), 0u);
    EXPECT_FALSE(exi_test_line());
    hw_write(EXI_TEST_CHANNEL(1), 0x400, 4); // the insertion mask
    EXPECT_TRUE(exi_test_line());
    hw_write(EXI_TEST_CHANNEL(1), 0xC00, 4); // writing the bit as 1 clears it
    EXPECT_FALSE(exi_test_line());
    EXPECT_EQ(hw_read(EXI_TEST_CHANNEL(1), 4), 0x400u);

    hw_write(EXI_TEST_CHANNEL(2) + 4, 0xFFFFFFFF, 4);
    hw_write(EXI_TEST_CHANNEL(2) + 8, 0xFFFFFFFF, 4);
    EXPECT_EQ(hw_read(EXI_TEST_CHANNEL(2) + 4, 4), 0x1FFFFFE0u);
    EXPECT_EQ(hw_read(EXI_TEST_CHANNEL(2) + 8, 4), 0x03FFFFE0u);

    // An immediate read on channel 2 (nothing there): zeros, transfer complete, the line when masked.
    hw_write(EXI_TEST_CHANNEL(2) + 16, 0xFFFFFFFF, 4);
    hw_write(EXI_TEST_CHANNEL(2), 0x4, 4);
    hw_write(EXI_TEST_CHANNEL(2) + 12, 0x31, 4);
    EXPECT_EQ(hw_read(EXI_TEST_CHANNEL(2) + 16, 4), 0u);
    EXPECT_EQ(hw_read(EXI_TEST_CHANNEL(2) + 12, 4), 0x30u) << "the start bit is cleared";
    EXPECT_EQ(hw_read(EXI_TEST_CHANNEL(2), 4), 0xCu);
    EXPECT_TRUE(exi_test_line());
    hw_write(EXI_TEST_CHANNEL(2), 0x8, 4);
    EXPECT_FALSE(exi_test_line());
}

TEST_F(Exi, ADmaFromTheClockChipMovesItsBytesIntoMemory) {
    // The chip register via immediate writes, then read back by a 32-byte DMA.
    hw_write(EXI_TEST_CHANNEL(0), EXI_SELECT_DEVICE1, 4);
    hw_write(EXI_TEST_CHANNEL(0) + 16, 0xA1000800, 4);
    hw_write(EXI_TEST_CHANNEL(0) + 12, 0x35, 4);
    hw_write(EXI_TEST_CHANNEL(0) + 16, 0x89ABCDEF, 4);
    hw_write(EXI_TEST_CHANNEL(0) + 12, 0x35, 4);
    hw_write(EXI_TEST_CHANNEL(0), 0, 4);
    hw_write(EXI_TEST_CHANNEL(0), EXI_SELECT_DEVICE1, 4);
    hw_write(EXI_TEST_CHANNEL(0) + 16, 0x21000800, 4);
    hw_write(EXI_TEST_CHANNEL(0) + 12, 0x35, 4);
    hw_write(EXI_TEST_CHANNEL(0) + 4, 0x80004000, 4);
    hw_write(EXI_TEST_CHANNEL(0) + 8, 0x20, 4);
    hw_write(EXI_TEST_CHANNEL(0) + 12, 0x03, 4); // DMA read
    hw_write(EXI_TEST_CHANNEL(0), 0, 4);
    for (uint32_t i = 0; i < 0x20; i += 4)
        EXPECT_EQ(guest_read32(0x80004000 + i), 0x89ABCDEFu) << i;
}

TEST_F(Exi, AWiiClaimsNoneOfTheRegisters) {
    exi_shutdown();
    remove((root + "/card.raw").c_str());
    gamecube_mode = 0;
    hardware_start();
    EXPECT_EQ(hw_read(EXI_TEST_CHANNEL(0), 4), 0u) << "no device present, no insertion";
    hw_write(EXI_TEST_CHANNEL(0), EXI_SELECT_DEVICE0, 4);
    hw_write(EXI_TEST_CHANNEL(0) + 16, 0x00000000, 4);
    hw_write(EXI_TEST_CHANNEL(0) + 12, 0x09, 4);
    EXPECT_EQ(hw_read(EXI_TEST_CHANNEL(0) + 12, 4), 0x09u) << "plain memory: no transfer ran";
    EXPECT_FALSE(test_exists(root + "/card.raw")) << "no card is made on a Wii";
}
