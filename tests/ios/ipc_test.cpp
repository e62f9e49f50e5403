// IPC: the register handshake, descriptors, opens by path, replies and bad request records.
//
// The tests play the game's side of IPC: build request records in guest memory, write the message
// and control registers, acknowledge, take replies as the interrupt handler of the game's library
// does, and watch the IPC line through the interrupt mask.
#include "ios/ios.h"

#include "console/console.h"
#include "hardware/hardware.h"
#include "runtime/runtime.h"
#include "support/disc_builder.h"
#include "support/ios_request.h"

#include <gtest/gtest.h>

#include <string>

// Writing 0x10 alone turns reply interrupts on, so 0x10 is the reply enable and 0x20 is the ack
// enable. Every control write carries them, because the write also sets the enables.
#define IPC_TEST_ENABLES 0x30u // reply and ack interrupts on

// Fresh guest memory and NAND (from NandFixture), IPC, the device table and the gap table.
class Ipc : public NandFixture {
  protected:
    // Records and strings are never reused within a test, so a held request and its path stay
    // intact until the reply. Records step by IOS_REQUEST_BYTES from 0x80010000; strings pack end
    // to end from 0x80020000.
    uint32_t next_record = 0x80010000;
    uint32_t next_text = 0x80020000;

    void SetUp() override {
        NandFixture::SetUp();
        gap_init();
        ipc_init();
        ios_init();
        hw_init();
        pi_init();
        // Only the IPC bit is unmasked, so irq_pending shows the IPC line alone.
        hw_poke(HW_MASK_ADDR, 1u << HW_IRQ_IPC, 4);
        // 0x06 clears any stale ack and reply flags, the same bits finish writes one at a time.
        write(0xCD000004, IPC_TEST_ENABLES | 0x06);
    }
    void TearDown() override {
        ipc_shutdown();
        ios_shutdown();
        pi_shutdown();
        hw_shutdown();
        // One test inserts a disc, so the disc is ejected before the gap table and NAND go.
        drive_eject();
        gap_shutdown();
        NandFixture::TearDown();
    }

    // Both helpers fail the test when the address is not an IPC register; read then returns
    // 0xDEADBEEF so the miss stands out.
    static void write(uint32_t address, uint32_t value) { EXPECT_TRUE(ipc_write(address, value)) << std::hex << address; }
    static uint32_t read(uint32_t address) {
        uint32_t value = 0xDEADBEEF;
        EXPECT_TRUE(ipc_read(address, &value)) << std::hex << address;
        return value;
    }
    static bool line(void) { return irq_pending(); }

    uint32_t text(const char *s) {
        uint32_t at = next_text;
        // Copies the terminator as well and moves past it, so the next string starts right after.
        memcpy(guest_host(at), s, strlen(s) + 1);
        next_text += (uint32_t)strlen(s) + 1;
        return at;
    }
    // A fresh request record: command, descriptor and up to five arguments.
    uint32_t record(uint32_t command, uint32_t descriptor, std::initializer_list<uint32_t> args = {}) {
        uint32_t at = next_record;
        next_record += IOS_REQUEST_BYTES;
        memset(guest_host(at), 0, IOS_REQUEST_BYTES);
        guest_write32(at, command);
        // The descriptor sits at offset 8, the word a reply overwrites with the command it
        // answers.
        guest_write32(at + 8, descriptor);
        uint32_t n = 0;
        for (uint32_t arg : args)
            guest_write32(at + IOS_REQUEST_ARG(n++), arg);
        return at;
    }
    static void send(uint32_t request, uint32_t enables = IPC_TEST_ENABLES) {
        // The message register takes the address with the top bit cleared (0x80010000 is written
        // as 0x00010000), and the reply register gives it back the same way. Bit 0x01 in the
        // control write starts the request.
        write(0xCD000000, request & 0x7FFFFFFF);
        write(0xCD000004, enables | 0x01);
    }
    // The game's handshake after a send: acknowledge, let a poll deliver, take the reply.
    static int32_t finish(uint32_t request) {
        // Writing 0x02 clears the ack so ipc_update can deliver; while the ack is set, nothing
        // comes out. Bit 0x04 then reads as "reply waiting" with the address in 0xCD000008, and
        // writing 0x04 takes the reply so the next one can follow. The record's first word becomes
        // IOS_REPLY, and the result is at offset 4.
        write(0xCD000004, IPC_TEST_ENABLES | 0x02);
        ipc_update();
        EXPECT_EQ(read(0xCD000004) & 0x04, 0x04u) << "no reply delivered";
        EXPECT_EQ(read(0xCD000008), request & 0x7FFFFFFF);
        write(0xCD000004, IPC_TEST_ENABLES | 0x04);
        EXPECT_EQ(guest_read32(request), (uint32_t)IOS_REPLY);
        return (int32_t)guest_read32(request + 4);
    }
    int32_t call(uint32_t command, uint32_t descriptor, std::initializer_list<uint32_t> args = {}) {
        uint32_t request = record(command, descriptor, args);
        send(request);
        return finish(request);
    }
    int32_t open(const char *path, uint32_t mode = 1) { return call(IOS_OPEN, 0, {text(path), mode}); }
    // Sends a request and answers whether a reply came at once (false: held or never run).
    bool answered_at_once(uint32_t request, int32_t *result) {
        send(request);
        write(0xCD000004, IPC_TEST_ENABLES | 0x02);
        // No queued reply right after the send means the request was held or never run; `result`
        // is left as the caller set it.
        if (!ipc_debug_queued())
            return false;
        *result = finish(request);
        return true;
    }
};

// Descriptors start at 3 and each open takes the lowest free one, so closing 3 makes 3 the next
// answer while 4 stays taken.
TEST_F(Ipc, OpensTakeTheLowestFreeDescriptor) {
    uint32_t request = record(IOS_OPEN, 0, {text("/dev/fs"), 1});
    send(request);
    EXPECT_EQ(finish(request), 3);
    EXPECT_EQ(guest_read32(request + 8), (uint32_t)IOS_OPEN); // the reply names the command it answers
    EXPECT_EQ(open("/dev/fs"), 4);
    EXPECT_EQ(call(IOS_CLOSE, 3), 0);
    EXPECT_EQ(open("/dev/fs"), 3);
}

TEST_F(Ipc, PathsOpenDevicesFilesOrNothing) {
    static const struct {
        const char *path;
        int32_t answer; // a descriptor, or the error
    } cases[] = {
        {"/dev/sdio/slot0", 3},              // any path under /dev/sdio/ is the SD device
        {"/dev/sdio", IOS_ERROR_NO_DEVICE},  // but not the folder itself
        {"/dev/fs/", IOS_ERROR_NO_DEVICE},
        {"/dev/nothing", IOS_ERROR_NO_DEVICE},
        {"/dev/usb/ven", IOS_ERROR_NO_DEVICE}, // and a gap
        {"/shared2/sys/SYSCONF", IOS_ERROR_NOT_FOUND}, // not in either layer
        {"/shared2/here.bin", 3},
        {"/shared2", IOS_ERROR_INVALID},                // a folder
        {"", IOS_ERROR_INVALID},
    };
    // Only this file is placed in the saves layer, so SYSCONF is in neither layer and "/shared2"
    // exists only as a folder.
    in_saves("/shared2/here.bin", "here");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStderr();
        int32_t answer = open(c.path);
        std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, c.answer);
        std::string line = "ios open " + std::string(c.path) + " -> " + (answer >= 0 ? "ok" : std::to_string(answer)) + "\n";
        EXPECT_NE(output.find(line), std::string::npos) << output;
        if (answer >= 0) {
            EXPECT_EQ(call(IOS_CLOSE, (uint32_t)answer), 0);
        }
    }
    // The /dev/usb/ven open files its gap note under code 0.
    EXPECT_EQ(gap_debug_count("ios.dev_usb_ven", 0), 1u);
}

TEST_F(Ipc, ThirtiethOpenAnswersNotFoundAndGivesBackTheFileHandle) {
    in_saves("/title/00010000/data/save.bin", "saved");
    // Descriptors 3 to 31 are 29 opens, so the 30th finds none free.
    for (int32_t d = 3; d < 32; d++)
        ASSERT_EQ(open("/dev/es"), d);
    EXPECT_EQ(open("/dev/fs"), IOS_ERROR_NOT_FOUND);
    // The file opens, finds no descriptor and is closed again: more failed opens than NAND has
    // handles, and its handles are all still there for the next open.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(open("/title/00010000/data/save.bin"), IOS_ERROR_NOT_FOUND);
    // After forty failures the file is still closed; once 17 is closed, the same file gets that
    // descriptor and reads its 5 bytes.
    EXPECT_FALSE(files_is_open("/title/00010000/data/save.bin"));
    EXPECT_EQ(call(IOS_CLOSE, 17), 0);
    EXPECT_EQ(open("/title/00010000/data/save.bin"), 17);
    EXPECT_EQ(call(IOS_READ, 17, {0x80030000, 0x100}), 5);
    EXPECT_EQ(std::string((const char *)guest_host(0x80030000), 5), "saved");
}

// Traces for file descriptors name the path instead of a device and show 0 after the command. The
// write reaches the saves layer at the close while storage keeps the old bytes, and the closed
// descriptor then answers IOS_ERROR_NOT_FOUND.
TEST_F(Ipc, FileDescriptorsReachNandAndAreTracedByPath) {
    in_storage("/shared2/sys/SYSCONF", "SCv0");
    int32_t d = open("/shared2/sys/SYSCONF", 3);
    ASSERT_EQ(d, 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(IOS_READ, 3, {0x80030000, 0x100}), 4);
    EXPECT_EQ(call(IOS_SEEK, 3, {0, 0}), 0);
    memcpy(guest_host(0x80030000), "SCv1", 4);
    EXPECT_EQ(call(IOS_WRITE, 3, {0x80030000, 4}), 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ios /shared2/sys/SYSCONF read 0: 4\n"
                                                      "ios /shared2/sys/SYSCONF seek 0: 0\n"
                                                      "ios /shared2/sys/SYSCONF write 0: 4\n");
    EXPECT_EQ(call(IOS_CLOSE, 3), 0);
    EXPECT_EQ(test_read(saves + "/shared2/sys/SYSCONF"), "SCv1"); // written back at the close
    EXPECT_EQ(test_read(storage + "/shared2/sys/SYSCONF"), "SCv0");
    EXPECT_EQ(call(IOS_READ, 3, {0x80030000, 0x100}), IOS_ERROR_NOT_FOUND);
}

TEST_F(Ipc, BadDescriptorsAnswerWithoutReachingAHandler) {
    ASSERT_EQ(open("/dev/usb/oh1"), 3); // a handler that would hold the request
    // 0 and 2 are below the first descriptor, 4 and 31 are in range but unopened, and 32 and
    // 0xFFFFFFFF are past the range. All of them answer IOS_ERROR_NOT_FOUND and print nothing, so
    // no trace line is written.
    for (uint32_t d : {0u, 2u, 4u, 31u, 32u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(d);
        testing::internal::CaptureStderr();
        EXPECT_EQ(call(IOS_IOCTL, d, {1}), IOS_ERROR_NOT_FOUND);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST_F(Ipc, BadAddressesInRequestsAnswerErrors) {
    ASSERT_EQ(open("/dev/usb/oh1"), 3); // a valid request is held, so any answer at all is the check's
    uint32_t buffer = 0x80030000, table = 0x80031000;
    // The path is 71 bytes long, with no terminator in its first 64, so it answers
    // IOS_ERROR_INVALID rather than IOS_ERROR_ARGUMENT.
    uint32_t long_path = text("/0123456789012345678901234567890123456789012345678901234567890123456789");
    memset(guest_host(0x817FFFF8), 'a', 8); // a path that runs off the end of MEM1
    guest_write32(table, buffer), guest_write32(table + 4, 0x20);
    // The second vector, 0x20 bytes at 0x817FFFF0, runs 16 bytes past MEM1's end, so any ioctlv
    // that checks it fails.
    guest_write32(table + 8, 0x817FFFF0), guest_write32(table + 12, 0x20);
    // No check answers 1, and answered_at_once leaves `answer` untouched when no reply comes, so 1
    // marks a request that passed and was held by /dev/usb/oh1.
    static const int32_t held = 1;
    // Zero-length buffers are not checked, so address 0xFFFFFFFF with length 0 is held; a length
    // or in count of 0xFFFFFFFF must fail rather than wrap. Seek's arguments are not checked as
    // addresses.
    const struct {
        const char *name;
        uint32_t command, descriptor;
        std::initializer_list<uint32_t> args;
        int32_t answer; // `held`: passed the checks
    } cases[] = {
        {"path past MEM1", IOS_OPEN, 0, {0x81800000}, IOS_ERROR_ARGUMENT},
        {"path in hardware", IOS_OPEN, 0, {0xCC000000}, IOS_ERROR_ARGUMENT},
        {"path running out of MEM1", IOS_OPEN, 0, {0x817FFFF8}, IOS_ERROR_ARGUMENT},
        {"path with no end in 64 bytes", IOS_OPEN, 0, {long_path}, IOS_ERROR_INVALID},
        {"read into nowhere", IOS_READ, 3, {0x81800000, 4}, IOS_ERROR_ARGUMENT},
        {"read past MEM1", IOS_READ, 3, {0x817FFFF0, 0x20}, IOS_ERROR_ARGUMENT},
        {"read of a huge length", IOS_READ, 3, {buffer, 0xFFFFFFFF}, IOS_ERROR_ARGUMENT},
        {"write from hardware", IOS_WRITE, 3, {0xCC006000, 4}, IOS_ERROR_ARGUMENT},
        {"read that fits", IOS_READ, 3, {buffer, 0x20}, held},
        {"ioctl input outside", IOS_IOCTL, 3, {1, 0x70000000, 4, buffer, 4}, IOS_ERROR_ARGUMENT},
        {"ioctl output past MEM2", IOS_IOCTL, 3, {1, buffer, 4, 0x93FFFFF0, 0x20}, IOS_ERROR_ARGUMENT},
        {"ioctl with empty buffers anywhere", IOS_IOCTL, 3, {1, 0xFFFFFFFF, 0, 0, 0}, held},
        {"ioctlv table outside", IOS_IOCTLV, 3, {1, 1, 0, 0x81800000}, IOS_ERROR_ARGUMENT},
        {"ioctlv vector outside", IOS_IOCTLV, 3, {1, 1, 1, table}, IOS_ERROR_ARGUMENT},
        {"ioctlv count overflowing", IOS_IOCTLV, 3, {1, 0xFFFFFFFF, 1, table}, IOS_ERROR_ARGUMENT},
        {"ioctlv that fits", IOS_IOCTLV, 3, {1, 1, 0, table}, held},
        {"seek takes no address", IOS_SEEK, 3, {0xFFFFFFFF, 0}, held},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t answer = held;
        answered_at_once(record(c.command, c.descriptor, c.args), &answer);
        EXPECT_EQ(answer, c.answer);
    }
}

TEST_F(Ipc, RecordsOutsideGuestRamAreAcknowledgedButNotRun) {
    // Each message lies outside MEM1 and MEM2, or leaves too little of MEM1 for a record. It is
    // still acknowledged, so the game's handshake moves on, but only a warning results and no
    // reply is queued; clearing the ack readies the next case.
    for (uint32_t message : {0x0D000000u, 0x017FFFF0u, 0x01800000u, 0x14000000u}) {
        SCOPED_TRACE(message);
        testing::internal::CaptureStderr();
        write(0xCD000000, message);
        write(0xCD000004, IPC_TEST_ENABLES | 0x01);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("isn't in guest RAM"), std::string::npos);
        EXPECT_EQ(read(0xCD000004) & 0x02, 0x02u);
        EXPECT_EQ(ipc_debug_queued(), 0u);
        write(0xCD000004, IPC_TEST_ENABLES | 0x02);
    }
    ios_complete(0x81800000, 0); // a device can't reply outside RAM either
    EXPECT_EQ(ipc_debug_queued(), 0u);
}

// The send raises the ack and the line, and clearing the ack drops the line. With two replies
// queued, ipc_update delivers nothing while the second send's ack is set, then delivers the first
// once it is cleared. A further update does not replace an untaken reply. Taking it drops the
// line, and the second reply then carries 4, since the first open took 3.
TEST_F(Ipc, RepliesComeOneAtATimeAfterTheAckAndThePreviousReplyAreCleared) {
    uint32_t first = record(IOS_OPEN, 0, {text("/dev/fs"), 1});
    uint32_t second = record(IOS_OPEN, 0, {text("/dev/fs"), 1});
    send(first);
    EXPECT_EQ(read(0xCD000004), IPC_TEST_ENABLES | 0x02); // acknowledged
    EXPECT_TRUE(line());
    write(0xCD000004, IPC_TEST_ENABLES | 0x02);
    EXPECT_FALSE(line());
    send(second);
    EXPECT_EQ(ipc_debug_queued(), 2u);
    ipc_update(); // the ack is still set: nothing is delivered
    EXPECT_EQ(read(0xCD000004) & 0x04, 0u);
    write(0xCD000004, IPC_TEST_ENABLES | 0x02);
    ipc_update();
    EXPECT_EQ(read(0xCD000008), first & 0x7FFFFFFF);
    EXPECT_TRUE(line());
    ipc_update(); // the first reply isn't taken yet
    EXPECT_EQ(read(0xCD000008), first & 0x7FFFFFFF);
    write(0xCD000004, IPC_TEST_ENABLES | 0x04);
    EXPECT_FALSE(line());
    ipc_update();
    EXPECT_EQ(read(0xCD000008), second & 0x7FFFFFFF);
    EXPECT_EQ(guest_read32(second + 4), 4u);
    EXPECT_TRUE(line());
}

// With enables 0 the line stays low although the reply is delivered; control then reads exactly
// 0x04, meaning a reply waits, the ack is clear and nothing is enabled. Writing 0x10 without 0x04
// keeps the reply and raises the line.
TEST_F(Ipc, WithReplyInterruptsOffARepliesIsVisibleButTheLineStaysLow) {
    uint32_t request = record(IOS_OPEN, 0, {text("/dev/fs"), 1});
    send(request, 0);
    EXPECT_FALSE(line());
    write(0xCD000004, 0x02);
    ipc_update();
    EXPECT_EQ(read(0xCD000004), 0x04u);
    EXPECT_EQ(read(0xCD000008), request & 0x7FFFFFFF);
    EXPECT_FALSE(line());
    // Turning reply interrupts on raises the line for the reply that waits.
    write(0xCD000004, 0x10);
    EXPECT_TRUE(line());
}

// 0xCD000030 reads 0x40000000 while the ack is up. Writing that bit drops the line and the
// register reads 0. Once a reply is delivered, the same write raises the line again; after the
// reply is taken, the write leaves it low.
TEST_F(Ipc, InterruptFlagsWriteClearsTheLineAndRaisesItForAWaitingReply) {
    uint32_t request = record(IOS_OPEN, 0, {text("/dev/fs"), 1});
    send(request);
    EXPECT_EQ(read(0xCD000030), 0x40000000u);
    write(0xCD000030, 0x40000000); // only the ack is up: cleared
    EXPECT_FALSE(line());
    EXPECT_EQ(read(0xCD000030), 0u);
    write(0xCD000004, IPC_TEST_ENABLES | 0x02);
    ipc_update();
    write(0xCD000030, 0x40000000); // a reply waits: up again
    EXPECT_TRUE(line());
    write(0xCD000004, IPC_TEST_ENABLES | 0x04);
    write(0xCD000030, 0x40000000);
    EXPECT_FALSE(line());
}

TEST_F(Ipc, HeldRequestsAnswerWhenTheirDeviceCompletesThem) {
    for (const char *path : {"/dev/usb/oh1", "/dev/usb/oh1/57e/305"}) { // no title: no Bluetooth either
        SCOPED_TRACE(path);
        // Both USB devices hold the ioctl and trace "held". ios_complete later queues the reply
        // with result 5 and writes the command back at offset 8.
        int32_t d = open(path);
        ASSERT_GE(d, 3);
        uint32_t request = record(IOS_IOCTL, (uint32_t)d, {0});
        testing::internal::CaptureStderr();
        int32_t answer;
        EXPECT_FALSE(answered_at_once(request, &answer));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ios " + std::string(path) + " ioctl 0: held\n");
        ios_complete(request, 5);
        EXPECT_EQ(finish(request), 5);
        EXPECT_EQ(guest_read32(request + 8), (uint32_t)IOS_IOCTL);
    }
}

// Replies for 200 completions are delivered in the order completed; each is taken with 0x04 before
// the next update, since an untaken reply is never replaced. The reply register drops the top bit,
// so the bit is set again to read the record.
TEST_F(Ipc, ManyRepliesQueueInOrderPastTheFirstRoom) {
    for (uint32_t i = 0; i < 200; i++) {
        uint32_t request = record(IOS_IOCTL, 3, {i});
        ios_complete(request, (int32_t)i);
    }
    EXPECT_EQ(ipc_debug_queued(), 200u);
    for (uint32_t i = 0; i < 200; i++) {
        ipc_update();
        uint32_t reply = read(0xCD000008);
        EXPECT_EQ(reply, (0x80010000 + i * IOS_REQUEST_BYTES) & 0x7FFFFFFF);
        EXPECT_EQ(guest_read32(reply | 0x80000000u), (uint32_t)IOS_REPLY);
        EXPECT_EQ(guest_read32((reply | 0x80000000u) + 4), i);
        write(0xCD000004, IPC_TEST_ENABLES | 0x04);
    }
    EXPECT_EQ(ipc_debug_queued(), 0u);
}

// /dev/wl0 opens, but each command on it answers IOS_ERROR_ARGUMENT with an "unhandled" trace. Gap
// codes are command << 16 | ioctl, with 0 as the ioctl part for read. The ioctl line shows
// argument 2 (8) as bytes in and argument 4 (16) as bytes out.
TEST_F(Ipc, NotModelledDevicesAnswerMinusFourAndLeaveAGapNote) {
    int32_t d = open("/dev/wl0");
    ASSERT_EQ(d, 3);
    uint32_t table = 0x80031000;
    testing::internal::CaptureStderr();
    EXPECT_EQ(call(IOS_IOCTLV, 3, {0x1C, 1, 2, table}), IOS_ERROR_ARGUMENT);
    EXPECT_EQ(call(IOS_IOCTL, 3, {0x2, 0, 8, 0, 16}), IOS_ERROR_ARGUMENT);
    EXPECT_EQ(call(IOS_READ, 3, {0x80030000, 4}), IOS_ERROR_ARGUMENT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ios /dev/wl0 ioctlv 1c: unhandled, 1 in, 2 out\n"
              "ios /dev/wl0 ioctl 2: unhandled, 8 bytes in, 16 out\n"
              "ios /dev/wl0 read 0: unhandled\n");
    EXPECT_EQ(gap_debug_count("ios.dev_wl0", IOS_IOCTLV << 16 | 0x1C), 1u);
    EXPECT_EQ(gap_debug_count("ios.dev_wl0", IOS_READ << 16), 1u);
    EXPECT_EQ(call(IOS_CLOSE, 3), 0);
}

TEST_F(Ipc, HollywoodRegistersAndMirrors) {
    write(0xCD800000, 0x00123440); // the 0xCD800000 mirror is the same register
    EXPECT_EQ(read(0xCD000000), 0x00123440u);
    uint32_t value;
    // ipc_read answers false for addresses that are not IPC's, such as this one and 0xCD000010.
    EXPECT_FALSE(ipc_read(0xCC000000, &value)); // the command processor's page
    EXPECT_FALSE(ipc_read(0xCD000010, &value));
    testing::internal::CaptureStderr();
    // A write of just 0x40000000 to 0x34 files no gap note, while the write with other bits files
    // one with the value, as does the write to 0x24; both registers keep the value written.
    write(0xCD000034, 0x40000000);
    write(0xCD000034, 0x40000010);
    write(0xCD000024, 0x00FF8001);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gap: hw.other_hollywood_interrupts_timer_gpio 0x40000010\n"
                                                      "gap: hw.vi_solid_color_hollywood_0x24 0xff8001\n");
    EXPECT_EQ(read(0xCD000034), 0x40000010u);
    EXPECT_EQ(read(0xCD000024), 0x00FF8001u);
    write(0xCD0000C4, 0xFFFFFFFF);
    // All ones written to 0xC4 read back as 0xC3A0, not as the value written.
    EXPECT_EQ(read(0xCD0000C4), 0xC3A0u);
    // The disc slot: present, then ejected when the eject output goes from 0 to 1.
    ASSERT_TRUE(drive_insert(test_disc_folder(root, false).c_str()));
    EXPECT_EQ(read(0xCD0000C8), 0x80u);
    // 0xC8 reads 0x80 with a disc in. Writing 0x0020 to 0xC0 leaves the disc in; writing 0xFFFF
    // ejects it, after which 0xC8 reads 0 and 0xC0 reads 0xC3A0.
    write(0xCD0000C0, 0x0020);
    EXPECT_EQ(read(0xCD0000C8), 0x80u);
    testing::internal::CaptureStderr();
    write(0xCD0000C0, 0xFFFF);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "console: the disc is out\n");
    EXPECT_EQ(read(0xCD0000C0), 0xC3A0u);
    EXPECT_EQ(read(0xCD0000C8), 0u);
    write(0xCD000008, 0x1234); // read only
    // The reply register keeps no written value; it reads 0 because no reply has been delivered
    // yet.
    EXPECT_EQ(read(0xCD000008), 0u);
}

TEST_F(Ipc, DescribeLine) {
    // After one send the ack is up, no reply is delivered yet and one waits in the queue; the
    // enables come from 0x30, and the mask is the value written to 0x34.
    send(record(IOS_OPEN, 0, {text("/dev/fs"), 1}));
    write(0xCD000034, 0x40000000);
    testing::internal::CaptureStderr();
    ipc_describe();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "state: IPC reply 0 ack 1, 1 replies waiting, enabled reply 1 ack 1, Hollywood mask 40000000\n");
}
