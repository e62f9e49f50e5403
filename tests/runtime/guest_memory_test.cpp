// Guest memory: mirrors, address classes and stray accesses.
#include "runtime/runtime.h"

#include <gtest/gtest.h>

// Every test starts from freshly set-up guest memory and releases it afterwards.
class GuestMemory : public testing::Test {
  protected:
    void SetUp() override { guest_memory_init(); }
    void TearDown() override { guest_memory_shutdown(); }
};

// Trace: 0x81234567, 0xC1234567 and 0x01234567 all land on mem1 offset 0x1234567. 0x90000100 and
// 0xD0000100 both land on mem2 offset 0x100.
TEST_F(GuestMemory, EveryMirrorIsTheSameByte) {
    guest_write8(0x81234567, 0x5A);
    EXPECT_EQ(guest_read8(0xC1234567), 0x5A);
    EXPECT_EQ(guest_read8(0x01234567), 0x5A);
    guest_write32(0x90000100, 0x01020304);
    EXPECT_EQ(guest_read32(0xD0000100), 0x01020304u);
    EXPECT_EQ(mem2[0x100], 1); // big-endian in memory
    EXPECT_EQ(mem1 + 0x1234567, guest_host(0x81234567));
}

// A range counts as RAM only if the whole range fits inside one region. Example: 0x817FFFFE plus 4
// ends at 0x81800002, past the end of MEM1. The length is 64-bit, so 4 GiB cannot wrap around, and
// an empty range is judged by its start address.
TEST_F(GuestMemory, RangeClasses) {
    static const struct {
        const char *name;
        uint32_t address;
        uint64_t length;
        bool ram;
    } cases[] = {
        {"MEM1 start", 0x80000000, 4, true},
        {"MEM1 last word", 0x817FFFFC, 4, true},
        {"MEM1 end crossed", 0x817FFFFE, 4, false},
        {"past MEM1", 0x81800000, 1, false},
        {"MEM2 physical", 0x13FFFFF0, 0x10, true},
        {"MEM2 end crossed", 0x93FFFFF0, 0x11, false},
        {"locked cache", 0xE0003FF0, 0x10, true},
        {"locked cache end crossed", 0xE0003FF0, 0x20, false},
        {"hardware", 0xCC008000, 4, false},
        {"huge length", 0x80000000, 0x100000000ull, false},
        {"empty at RAM", 0x80000000, 0, true},
        {"empty elsewhere", 0xCC000000, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guest_range_is_ram(c.address, c.length), c.ram);
    }
    EXPECT_TRUE(guest_is_hardware(0xCC008000));
    EXPECT_TRUE(guest_is_hardware(0xCD006C00));
    EXPECT_FALSE(guest_is_hardware(0x80008000));
}

// Addresses outside the mapped regions are only reserved, and each page is committed the first
// time it is touched. Trace: 0x30000000 and 0x30000004 share one page, 0x3FFFFFFF adds a second,
// and 70 pages from 0x02000000 bring the total to 72.
TEST_F(GuestMemory, StrayAccessesCommitPagesInsteadOfCrashing) {
    uint32_t before = guest_memory_opened_count();
    EXPECT_EQ(guest_read32(0x30000000), 0u); // reserved only: committed on first touch
    guest_write32(0x30000004, 7);
    EXPECT_EQ(guest_read32(0x30000004), 7u);
    EXPECT_EQ(guest_memory_opened_count(), before + 1); // one page, once
    guest_write8(0x3FFFFFFF, 1); // the last byte of the 30-bit range
    EXPECT_EQ(guest_memory_opened_count(), before + 2);
    for (uint32_t page = 0; page < 70; page++)
        guest_write8(0x02000000 + page * 0x1000, 1);
    EXPECT_EQ(guest_memory_opened_count(), before + 72); // counted beyond the 64 recorded
    // guest_memory_report must cope with more opened pages than it keeps records for.
    guest_memory_report();
}
