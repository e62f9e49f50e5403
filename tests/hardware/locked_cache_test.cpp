// The locked cache's DMA: line counts, directions and the trigger bit.
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

class LockedCache : public ::testing::Test {
  protected:
    void SetUp() override {
        guest_memory_init();
        hardware_start();
        // Zeroes the processor state up to the budget field, so every special register, the DMA
        // pair included, starts at 0 in each test.
        memset(cpu(), 0, offsetof(processor_state, budget));
    }
    void TearDown() override { hw_shutdown(); }
};

TEST_F(LockedCache, TransfersMoveWholeLinesInTheChosenDirection) {
    static const struct {
        const char *name;
        uint32_t upper, lower;
        // The number of bytes expected to move. 4096 / 128 and 160 / 5 both give 32 bytes a line.
        uint32_t bytes;
    } cases[] = {
        {"zero lines mean 128", 0x00100000, 0x00000012, 4096},
        {"five lines", 0x00100001, 0x00000016, 160},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A non-zero pattern, so any region that was copied stands out from the zeroed cache.
        for (uint32_t i = 0; i < 8192; i++)
            guest_write8(0x80100000 + i, (uint8_t)(i * 7));
        memset(guest_host(0xE0000000), 0, GUEST_LOCKED_CACHE_BYTES);
        cpu()->spr[SPR_DMA_U] = c.upper;
        cpu()->spr[SPR_DMA_L] = c.lower;
        locked_cache_transfer();
        EXPECT_EQ(memcmp(guest_host(0xE0000000), guest_host(0x80100000), c.bytes), 0);
        EXPECT_EQ(guest_read8(0xE0000000 + c.bytes), 0) << "nothing past the transfer";
        EXPECT_EQ(cpu()->spr[SPR_DMA_L] & 2, 0u) << "the trigger bit is cleared";

        memset(guest_host(0x80100000), 0, 8192);
        // Keeps the line count and the trigger bit 2 from c.lower but clears bit 0x10, so the same
        // lines go back the other way.
        cpu()->spr[SPR_DMA_L] = c.lower & ~0x10u; // cache to memory
        locked_cache_transfer();
        EXPECT_EQ(memcmp(guest_host(0x80100000), guest_host(0xE0000000), c.bytes), 0);
    }
}

TEST_F(LockedCache, WithoutTheTriggerBitNothingMoves) {
    guest_write8(0x80100000, 0x42);
    cpu()->spr[SPR_DMA_U] = 0x00100000;
    // Bit 0x10 is set but the trigger bit 2 is not, so the cache byte must stay as it was.
    cpu()->spr[SPR_DMA_L] = 0x10;
    locked_cache_transfer();
    EXPECT_EQ(guest_read8(0xE0000000), 0);
}
