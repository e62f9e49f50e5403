// The write watch: arming, counting, holding, the streak rule and turning it off.
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

class Watch : public testing::Test {
  protected:
    void SetUp() override {
        unsetenv("SKERRY_NO_WATCH");
        guest_memory_init();
    }
    void TearDown() override {
        watch_set_resolver(nullptr);
        guest_memory_shutdown();
    }
};

TEST_F(Watch, RangeSumChangesOnlyWhenThePagesAreWritten) {
    const uint32_t at = 0x80100000;
    // watch_range arms the range and returns a sum that goes up by one for each watched page
    // written. watch_count reads the sum without rearming, and gives -1 once a page is unwatched.
    int64_t before = watch_range(at, 0x2000);
    ASSERT_GE(before, 0);
    EXPECT_EQ(watch_count(at, 0x2000), before);
    // Reads leave a watched page alone; only writes page-fault.
    volatile uint32_t read = guest_read32(at + 0x1800); // reading a watched page costs nothing
    (void)read;
    EXPECT_EQ(watch_faults(), 0u);
    guest_write32(at + 0x10, 0x12345678);
    // The faulting write still lands: the page is unwatched and the store completes.
    EXPECT_EQ(guest_read32(at + 0x10), 0x12345678u); // the write landed after the fault
    EXPECT_EQ(watch_faults(), 1u);
    EXPECT_EQ(watch_count(at, 0x2000), -1); // the written page is no longer watched
    // Rearming counts the one written page, so the sum is before + 1.
    int64_t after = watch_range(at, 0x2000);
    EXPECT_EQ(after, before + 1);
    // Offset 0x1004 lies in the second 0x1000-byte page, so a second page write adds one more.
    guest_write32(at + 0x1004, 1); // the second page
    EXPECT_EQ(watch_range(at, 0x2000), before + 2);
}

TEST_F(Watch, RangesMustLieWhollyInMem1OrMem2) {
    static const struct {
        const char *name;
        uint32_t address, length;
        bool accepted;
    } cases[] = {
        {"inside MEM1", 0x80001000, 0x1000, true},
        {"physical MEM1 mirror", 0x00200000, 0x100, true},
        {"spans the end of MEM1", 0x817FF000, 0x2000, false},
        {"past MEM1", 0x81800000, 0x1000, false},
        {"inside MEM2", 0x90000000, 0x4000, true},
        {"last page of MEM2", 0x93FFF000, 0x1000, true},
        {"past MEM2", 0x93FFF000, 0x2000, false},
        {"locked cache", 0xE0000000, 0x100, false},
        {"empty", 0x80001000, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A range must be non-empty and end within MEM1 or MEM2. For example, 0x93FFF000 + 0x1000
        // ends exactly at the end of MEM2 and is accepted, but + 0x2000 is not.
        EXPECT_EQ(watch_range(c.address, c.length) >= 0, c.accepted);
        EXPECT_EQ(watch_hold(c.address, c.length), c.accepted ? 1 : 0);
        // Releases after each case so held pages do not carry into the next one.
        watch_release(c.address, c.length);
    }
}

struct watch_resolved {
    int calls;
    uint32_t offset, region;
};
static watch_resolved watch_test_resolved;

// Records every call, so tests can check the offset and region a held page is resolved with.
static void watch_test_resolver(uint32_t offset, uint32_t region, void *) {
    watch_test_resolved.calls++;
    watch_test_resolved.offset = offset;
    watch_test_resolved.region = region;
}

TEST_F(Watch, HeldPageIsResolvedOnFirstAccessThenReleased) {
    watch_test_resolved = {};
    watch_set_resolver(watch_test_resolver);
    const uint32_t at = 0x90020000;
    guest_write32(at + 0x40, 0xCAFEF00D);
    ASSERT_EQ(watch_hold(at, 0x1000), 1);
    EXPECT_EQ(watch_held(at, 0x1000), 1);
    // The read page-faults on the held page. The resolver runs once, the page is released, and the
    // read returns the stored value.
    EXPECT_EQ(guest_read32(at + 0x40), 0xCAFEF00Du); // faults, resolves, releases, reads
    EXPECT_EQ(watch_test_resolved.calls, 1);
    // 0x90020040 − 0x80000000 = 0x10020040, within the region starting at 0x10000000.
    EXPECT_EQ(watch_test_resolved.offset, 0x10020040u);
    EXPECT_EQ(watch_test_resolved.region, 0x10000000u);
    EXPECT_EQ(watch_held(at, 0x1000), 0);
    EXPECT_EQ(watch_releases(), 1u);

    ASSERT_EQ(watch_hold(0x80300000, 0x2000), 1);
    watch_release(0x80300000, 0x2000);
    EXPECT_EQ(watch_held(0x80300000, 0x2000), 0);
    // Releases count per page: one earlier plus the two pages here makes 3.
    EXPECT_EQ(watch_releases(), 3u);
    guest_write32(0x80300000, 5); // released pages are plain memory again
    EXPECT_EQ(watch_test_resolved.calls, 1);
}

TEST_F(Watch, RuntimeWritesAreCountedWithoutFaults) {
    const uint32_t at = 0x80200000;
    int64_t before = watch_range(at, 0x3000);
    // 0x800 to 0x17FF spans the first two pages. Announcing the write first counts both pages
    // without any page fault.
    watch_before_write(guest_host(at + 0x800), 0x1000); // touches pages 0 and 1
    memset(guest_host(at + 0x800), 0xAB, 0x1000);
    EXPECT_EQ(watch_faults(), 0u);
    EXPECT_EQ(watch_range(at, 0x3000), before + 2);
}

TEST_F(Watch, PageWrittenFourFramesRunningIsLeftAloneFor600Frames) {
    const uint32_t at = 0x80400000;
    // Writes the page in each of four frames running, with the range rearmed before each write.
    for (int frame = 0; frame < 4; frame++) {
        ASSERT_GE(watch_range(at, 0x1000), 0) << frame;
        guest_write32(at, (uint32_t)frame);
        watch_next_frame();
    }
    EXPECT_EQ(watch_range(at, 0x1000), -1);
    // The 598 frames plus the one at 467, together with the frame that ended the streak, make 600
    // frames before the page can be watched again.
    for (int frame = 0; frame < 598; frame++)
        watch_next_frame();
    EXPECT_EQ(watch_range(at, 0x1000), -1);
    watch_next_frame();
    EXPECT_GE(watch_range(at, 0x1000), 0);
    // A page written every other frame never starts a streak long enough.
    const uint32_t other = 0x80500000;
    // Writes happen only on even frames, so six writes never make four frames running.
    for (int frame = 0; frame < 12; frame++) {
        if (frame % 2 == 0) {
            ASSERT_GE(watch_range(other, 0x1000), 0) << frame;
            guest_write32(other, 1);
        }
        watch_next_frame();
    }
    EXPECT_GE(watch_range(other, 0x1000), 0);
}

TEST_F(Watch, NoWatchSettingTurnsEveryQueryDown) {
    setenv("SKERRY_NO_WATCH", "1", 1);
    // Watching is decided at guest_memory_init, so the setting can be unset right after without
    // turning watching back on.
    guest_memory_init();
    unsetenv("SKERRY_NO_WATCH");
    EXPECT_EQ(watch_enabled(), 0);
    EXPECT_EQ(watch_range(0x80001000, 0x1000), -1);
    EXPECT_EQ(watch_count(0x80001000, 0x1000), -1);
    EXPECT_EQ(watch_hold(0x80001000, 0x1000), 0);
    EXPECT_EQ(watch_held(0x80001000, 0x1000), 0);
    // With watching off, a write never page-faults.
    guest_write32(0x80001000, 1);
    EXPECT_EQ(watch_faults(), 0u);
}
