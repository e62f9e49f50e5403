// The boot ROM and clock chip through the external interface: the clock counting guest seconds and
// taking a written value, the SRAM's checksums, the chip register, ROM reads and the flash ID.
#include "hardware/hardware.h"

#include "runtime/runtime.h"
#include "support/gamecube_hardware.h"

#include <gtest/gtest.h>

#define EXI_CLOCK_TEST_STATUS 0xCC006800u
#define EXI_CLOCK_TEST_CONTROL 0xCC00680Cu
#define EXI_CLOCK_TEST_DATA 0xCC006810u
#define EXI_CLOCK_TEST_SECOND_NS 1000000000ull

static uint64_t exi_clock_test_now_ns;
static uint64_t exi_clock_test_now(void) { return exi_clock_test_now_ns; }
static void exi_clock_test_sleep_until(uint64_t deadline) { exi_clock_test_now_ns = deadline; }
static const time_host_clock EXI_CLOCK_TEST_CLOCK = {.now_ns = exi_clock_test_now,
                                                     .sleep_until_ns = exi_clock_test_sleep_until};

class ExiClock : public ::testing::Test {
  protected:
    std::string root;
    void SetUp() override {
        root = test_gamecube_open();
        exi_clock_test_now_ns = 1000 * EXI_CLOCK_TEST_SECOND_NS;
        time_use_clock(&EXI_CLOCK_TEST_CLOCK);
        testing::internal::CaptureStderr();
        hardware_start();
    }
    void TearDown() override {
        testing::internal::GetCapturedStderr();
        test_gamecube_close(root);
    }
    // Selects the chip, sends the command word, moves `bytes` (read, or write of `data`), deselects.
    static uint32_t chip(uint32_t command, uint32_t bytes, uint32_t data = 0) {
        hw_write(EXI_CLOCK_TEST_STATUS, EXI_SELECT_DEVICE1, 4);
        hw_write(EXI_CLOCK_TEST_DATA, command, 4);
        hw_write(EXI_CLOCK_TEST_CONTROL, 0x35, 4); // immediate, write, 4 bytes
        uint32_t got = 0;
        if (bytes) {
            bool write = (command & 0x80000000u) != 0;
            hw_write(EXI_CLOCK_TEST_DATA, data, 4);
            hw_write(EXI_CLOCK_TEST_CONTROL, (bytes - 1) << 4 | (write ? 4u : 0u) | 1, 4);
            got = hw_read(EXI_CLOCK_TEST_DATA, 4);
        }
        hw_write(EXI_CLOCK_TEST_STATUS, 0, 4);
        return got;
    }
    static void pass_seconds(uint64_t seconds) { exi_clock_test_now_ns += seconds * EXI_CLOCK_TEST_SECOND_NS; }
};

TEST_F(ExiClock, TheClockCountsSecondsAndCountsOnFromAWrittenValue) {
    uint32_t first = chip(0x20000000, 4);
    pass_seconds(1);
    EXPECT_EQ(chip(0x20000000, 4), first + 1);
    chip(0xA0000000, 4, 0x12345678);
    pass_seconds(5);
    EXPECT_EQ(chip(0x20000000, 4), 0x12345678u + 5);
}

TEST_F(ExiClock, SramChecksumsFollowTheSettingsWritten) {
    EXPECT_EQ(exi_clock_sram()[0x13], 0x2C);
    EXPECT_EQ(exi_clock_sram()[0x3B], 0xFF);
    chip(0xA0000100 + (0x0C << 6), 4, 0x01020304); // SRAM 0x0C-0x0F
    chip(0xA0000100 + (0x10 << 6), 4, 0xF0F1F2F3); // SRAM 0x10-0x13
    uint32_t sum = (0x0102 + 0x0304 + 0xF0F1 + 0xF2F3) & 0xFFFF;
    uint32_t checksums = chip(0x20000100, 4); // a read of SRAM 0x00-0x03, after a fresh command word
    EXPECT_EQ(checksums >> 16, sum);
    EXPECT_EQ(checksums & 0xFFFF, (0u - sum - 4) & 0xFFFF);
    EXPECT_EQ(chip(0x20000100 + (0x0C << 6), 4), 0x01020304u) << "the settings read back";
    EXPECT_EQ(chip(0x20000100 + (0x40 << 6), 4) >> 24, chip(0x20000000, 4) >> 24) << "index 68 wraps to the clock";
}

TEST_F(ExiClock, TheChipRegisterAndTheRomAnswer) {
    chip(0xA1000800, 4, 0xCAFEF00D);
    EXPECT_EQ(chip(0x21000800, 4), 0xCAFEF00Du);
    EXPECT_EQ(chip(0x1000u << 6, 4), 0u) << "the ROM's code is not here";
    EXPECT_EQ(gap_debug_count("hw.ipl_rom_code", 0x1000), 1u);
    EXPECT_EQ(chip(0x1FCF00u << 6, 4), 0u) << "the Western font's place, with no font built in";
    EXPECT_EQ(gap_debug_count("hw.ipl_rom_code", 0x1FCF00), 0u);
}

TEST_F(ExiClock, TheFlashIdComesFromTheCardsFormatBytes) {
    // The expected bytes come from the formula run in Python over the same card bytes:
    //   x = int.from_bytes(img[14:20], 'big'); for i in range(12):
    //     x = ((x*1103515245 + 12345) & M) >> 16; out.append((img[i] - (x & 0xFF)) & 0xFF)
    //     x = (((x*1103515245 + 12345) & M) >> 16) & 0x7FFF      (M = 2**64 - 1)
    static const uint8_t expected[12] = {0x39, 0x78, 0xB4, 0xF6, 0x23, 0x81, 0xAC, 0xFC, 0x18, 0x3F, 0x61, 0xA9};
    std::string image(0x80000, '\xFF');
    for (int i = 0; i < 20; i++)
        image[(size_t)i] = (char)(i * 17 + 3);
    ASSERT_TRUE(test_write(root + "/card.raw", image));
    hardware_start();
    EXPECT_EQ(memcmp(exi_clock_sram() + 0x14, expected, 12), 0);
    EXPECT_EQ(exi_clock_sram()[0x3A], 0xF7);
}
