// The device table and request tracing.
#include "ios/ios.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include <string>

// Each test gets fresh guest memory, gap table and IOS state. ios_init reads SKERRY_IOS_TRACE and
// SKERRY_IOS_STRICT, so a test that sets either one calls ios_init again afterwards to pick up the
// new value.
class Ios : public testing::Test {
  protected:
    void SetUp() override {
        guest_memory_init();
        gap_init();
        unsetenv("SKERRY_IOS_TRACE");
        unsetenv("SKERRY_IOS_STRICT");
        ios_init();
    }
    void TearDown() override {
        // Clearing the variables again keeps a test that set them from passing them on to the next
        // test; the shutdowns run in the reverse of SetUp's order.
        unsetenv("SKERRY_IOS_TRACE");
        unsetenv("SKERRY_IOS_STRICT");
        ios_shutdown();
        gap_shutdown();
        guest_memory_shutdown();
    }
    // A request record at `at` with the command and its arguments.
    static uint32_t request(uint32_t at, uint32_t command, std::initializer_list<uint32_t> args) {
        // Zeroing the whole record first makes every argument that is not listed read as 0, which
        // is why the command-9 case with no arguments traces "? 0".
        memset(guest_host(at), 0, IOS_REQUEST_BYTES);
        guest_write32(at, command);
        uint32_t n = 0;
        for (uint32_t arg : args)
            guest_write32(at + IOS_REQUEST_ARG(n++), arg);
        return at;
    }
    // Returns exactly what one ios_trace call wrote to stderr, or the empty string when it printed
    // nothing.
    static std::string traced(const char *name, uint32_t command, uint32_t at, int32_t result) {
        testing::internal::CaptureStderr();
        ios_trace(name, command, at, result);
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(Ios, FindDeviceMatchesExactPathsAndTheSdPrefix) {
    // A path must match a table name exactly, except that anything starting with "/dev/sdio/"
    // (even the prefix alone) is device 16; "/dev/sdio" without the slash, "/dev/fs/", a shortened
    // USB path, a missing leading slash and "" all give -1.
    static const struct {
        const char *path;
        int index;
    } cases[] = {
        {"/dev/es", 0},
        {"/dev/fs", 1},
        {"/dev/stm/eventhook", 4},
        {"/dev/usb/oh1/57e/305", 5},
        {"/dev/usb/oh1", 6},
        {"/dev/net/ip/top", 14},
        {"/dev/sdio/", 16},
        {"/dev/sdio/slot0", 16},
        {"/dev/wl0", 19},
        {"/dev/sdio", -1},
        {"/dev/fs/", -1},
        {"/dev/usb/oh1/57e", -1},
        {"dev/fs", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ios_find_device(c.path), c.index);
    }
    // Every name in the table finds its own index, so no name is shadowed by an equal name earlier
    // in the table.
    for (int i = 0; i < IOS_DEVICE_COUNT; i++)
        EXPECT_EQ(ios_find_device(ios_device_name(i)), i);
    // An index one past the table gives "?" rather than reading beyond it.
    EXPECT_STREQ(ios_device_name(IOS_DEVICE_COUNT), "?");
    EXPECT_EQ(ios_device_request(-1, IOS_IOCTL, 0x80010000), IOS_ERROR_NOT_FOUND);
}

// For ioctlv the first argument prints in hex, then argument 1 as the in count and argument 2 as
// the out count, so 0x1C, 1, 2 gives "1c: unhandled, 1 in, 2 out". For ioctl, argument 2 is bytes
// in and argument 4 is bytes out. The seek case, whose first argument is 5, still shows 0. Held
// and plain results follow the colon, and command 9 is named "?".
TEST_F(Ios, LinesForEachKindOfAnswer) {
    uint32_t at = 0x80010000;
    static const struct {
        const char *name;
        uint32_t command;
        std::initializer_list<uint32_t> args;
        int32_t result;
        const char *line;
    } cases[] = {
        {"/dev/es", IOS_IOCTLV, {0x1C, 1, 2, 0}, IOS_ANSWER_NOT_MODELLED, "ios /dev/es ioctlv 1c: unhandled, 1 in, 2 out\n"},
        {"/dev/di", IOS_IOCTL, {0x12, 0, 32, 0, 64}, IOS_ANSWER_NOT_MODELLED, "ios /dev/di ioctl 12: unhandled, 32 bytes in, 64 out\n"},
        {"/dev/wl0", IOS_SEEK, {5, 0}, IOS_ANSWER_NOT_MODELLED, "ios /dev/wl0 seek 0: unhandled\n"},
        {"/dev/usb/oh1", IOS_IOCTLV, {0x10, 1, 1, 0}, IOS_ANSWER_HELD, "ios /dev/usb/oh1 ioctlv 10: held\n"},
        {"/dev/fs", IOS_IOCTL, {2, 0, 0, 0, 28}, 0, "ios /dev/fs ioctl 2: 0\n"},
        {"/title/x", IOS_READ, {0, 64}, -101, "ios /title/x read 0: -101\n"},
        {"/dev/x", 9, {}, -4, "ios /dev/x ? 0: -4\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(traced(c.name, c.command, request(at, c.command, c.args), c.result), c.line);
    }
}

// A kind is device, command and first argument; the result is not part of it, so -106 for the
// already printed fs ioctl 5 prints nothing. The three kinds printed (fs 5, fs 6, es 6) are the
// three remembered.
TEST_F(Ios, EachKindIsPrintedOnceUnlessTracingAll) {
    uint32_t at = request(0x80010000, IOS_IOCTL, {5});
    EXPECT_EQ(traced("/dev/fs", IOS_IOCTL, at, 0), "ios /dev/fs ioctl 5: 0\n");
    EXPECT_EQ(traced("/dev/fs", IOS_IOCTL, at, -106), ""); // the same kind, another result
    guest_write32(at + IOS_REQUEST_ARG(0), 6);
    EXPECT_EQ(traced("/dev/fs", IOS_IOCTL, at, 0), "ios /dev/fs ioctl 6: 0\n");
    EXPECT_EQ(traced("/dev/es", IOS_IOCTL, at, 0), "ios /dev/es ioctl 6: 0\n");
    EXPECT_EQ(ios_debug_remembered_count(), 3u);

    // With "all" and a fresh ios_init, the same kind prints on every call and the count drops to
    // 0, so ios_init also empties the table.
    setenv("SKERRY_IOS_TRACE", "all", 1);
    ios_init();
    EXPECT_EQ(traced("/dev/es", IOS_IOCTL, at, 0), "ios /dev/es ioctl 6: 0\n");
    EXPECT_EQ(traced("/dev/es", IOS_IOCTL, at, 0), "ios /dev/es ioctl 6: 0\n");
    EXPECT_EQ(ios_debug_remembered_count(), 0u);
}

// 1024 distinct ioctl numbers, each traced twice, print 1024 lines and fill the table. 5000
// (0x1388 in the line) then finds no room and prints on both calls, while 7, stored before the
// table filled, stays quiet.
TEST_F(Ios, RemembersUpToItsCapacityThenPrintsNewKindsEveryTime) {
    uint32_t at = request(0x80010000, IOS_IOCTL, {0});
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 1024; i++) {
        guest_write32(at + IOS_REQUEST_ARG(0), i);
        ios_trace("/dev/es", IOS_IOCTL, at, 0);
        ios_trace("/dev/es", IOS_IOCTL, at, 0);
    }
    std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1024);
    EXPECT_EQ(ios_debug_remembered_count(), 1024u);
    guest_write32(at + IOS_REQUEST_ARG(0), 5000);
    EXPECT_EQ(traced("/dev/es", IOS_IOCTL, at, 0), "ios /dev/es ioctl 1388: 0\n");
    EXPECT_EQ(traced("/dev/es", IOS_IOCTL, at, 0), "ios /dev/es ioctl 1388: 0\n");
    guest_write32(at + IOS_REQUEST_ARG(0), 7);
    EXPECT_EQ(traced("/dev/es", IOS_IOCTL, at, 0), ""); // remembered kinds stay quiet
}

// Only /dev/fs gets a path after the ioctl number. ioctl 9's path starts 6 bytes into the 76-byte
// block, while ioctl 7's buffer starts at the path. The escape byte becomes '?', and a 4-byte
// buffer cuts the path to "/tmp".
TEST_F(Ios, TracingAllShowsThePathOfFileSystemRequests) {
    setenv("SKERRY_IOS_TRACE", "all", 1);
    ios_init();
    uint32_t block = 0x80020000, vectors = 0x80021000, name = 0x80022000;
    memset(guest_host(block), 0, 76);
    memcpy(guest_host(block + 6), "/tmp/new\x1b[2J", 13); // a control byte is shown as '?'
    memcpy(guest_host(name), "/shared2", 9);
    // ioctlv 4 takes its path from the first vector (address, then length). A table at 0x81800000,
    // outside RAM, yields an empty path.
    guest_write32(vectors, name), guest_write32(vectors + 4, 64);
    static const struct {
        uint32_t command;
        std::initializer_list<uint32_t> args;
        const char *line;
    } cases[] = {
        {IOS_IOCTL, {9, block, 76, 0, 0}, "ios /dev/fs ioctl 9 /tmp/new?[2J: 0\n"}, // past the owner and group
        {IOS_IOCTL, {7, block + 6, 64, 0, 0}, "ios /dev/fs ioctl 7 /tmp/new?[2J: 0\n"},
        {IOS_IOCTL, {7, block + 6, 4, 0, 0}, "ios /dev/fs ioctl 7 /tmp: 0\n"},        // cut at the buffer's end
        {IOS_IOCTL, {3, 0x817FFFF0, 0x40, 0, 0}, "ios /dev/fs ioctl 3 xxxxxxxxxx: 0\n"}, // cut where RAM ends
        {IOS_IOCTLV, {4, 1, 1, vectors}, "ios /dev/fs ioctlv 4 /shared2: 0\n"},
        {IOS_IOCTLV, {4, 1, 1, 0x81800000}, "ios /dev/fs ioctlv 4 : 0\n"},
    };
    // These sixteen bytes end exactly at 0x81800000; the expected line for ioctl 3 shows 10 of
    // them, stopping where RAM ends.
    memset(guest_host(0x817FFFF0), 'x', 16);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(traced("/dev/fs", c.command, request(0x80010000, c.command, c.args), 0), c.line);
    }
    // The same ioctl 9 record sent to /dev/es gets no path, so decoding depends on the device as
    // well as the ioctl number.
    EXPECT_EQ(traced("/dev/es", IOS_IOCTL, request(0x80010000, IOS_IOCTL, {9, block, 76, 0, 0}), 0), "ios /dev/es ioctl 9: 0\n");
}

// Each not-modelled request files one gap note keyed by device and ioctl, with code ioctl |
// command << 16; any unlisted file path shares "unlisted.ios.file". Calling gap_init for each case
// makes the count of 1 and the single key belong to that case alone.
TEST_F(Ios, NotModelledRequestsLeaveAGapNoteNamingThem) {
    uint32_t at = 0x80010000;
    static const struct {
        const char *name;
        uint32_t command, ioctl;
        const char *key;
    } cases[] = {
        {"/dev/fs", IOS_IOCTL, 10, "ios.setfileverctrl"},
        {"/dev/fs", IOS_IOCTL, 13, "ios.shutdown"},
        {"/dev/es", IOS_IOCTLV, 8, "ios.launch_return_to_menu_start_title"},
        {"/dev/es", IOS_IOCTLV, 45, "ios.encrypt_decrypt"},
        {"/dev/di", IOS_IOCTL, 0x94, "ios.openpartition_with_tmd_0x93_0x94"},
        {"/dev/di", IOS_IOCTL, 208, "ios.getlength_seek_readdvd"},
        {"/dev/di", IOS_IOCTL, 0x70, "ios.dev_di"},
        {"/dev/net/kd/time", IOS_IOCTL, 23, "ios.dev_net_kd_request_dev_net_kd_time"},
        {"/dev/net/wd/command", IOS_IOCTLV, 4, "ios.dev_net_wd_command"},
        {"/dev/usb/oh1/57e/305", IOS_READ, 0, "ios.dev_usb_oh1_57e_305"},
        {"/title/00010000/data/x", IOS_SEEK, 0, "unlisted.ios.file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        gap_init();
        testing::internal::CaptureStderr();
        ios_trace(c.name, c.command, request(at, c.command, {c.ioctl}), IOS_ANSWER_NOT_MODELLED);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(gap_debug_count(c.key, c.ioctl | c.command << 16), 1u);
        EXPECT_EQ(gap_debug_used(), 1u);
    }
    gap_init();
    ios_trace("/dev/es", IOS_IOCTLV, request(at, IOS_IOCTLV, {8}), 0); // answered: no gap
    EXPECT_EQ(gap_debug_used(), 0u);
}

// A record at 0x81800000, past RAM, traces 0 for its ioctl and both counts.
TEST_F(Ios, TracingARecordOutsideRamReadsNothingFromIt) {
    EXPECT_EQ(traced("/dev/es", IOS_IOCTLV, 0x81800000, IOS_ANSWER_NOT_MODELLED), "ios /dev/es ioctlv 0: unhandled, 0 in, 0 out\n");
}

// EXPECT_EXIT runs the call in a child process, which must print the trace line, then the stop
// line, and exit with STOP_IOS.
TEST_F(Ios, StrictModeStopsOnTheFirstUnhandledRequest) {
    uint32_t at = request(0x80010000, IOS_IOCTLV, {0x1C, 1, 2, 0});
    ios_trace("/dev/es", IOS_IOCTL, at, 0); // answered requests never stop
    setenv("SKERRY_IOS_STRICT", "1", 1);
    ios_init();
    EXPECT_EXIT(ios_trace("/dev/es", IOS_IOCTLV, at, IOS_ANSWER_NOT_MODELLED), testing::ExitedWithCode(STOP_IOS),
                "ios /dev/es ioctlv 1c: unhandled, 1 in, 2 out\nstop: IOS can't answer /dev/es ioctlv 1c yet\n");
}
