// The disc interface: every drive command and error code on a packed GameCube disc in the real
// drive, the status and cover registers with the disc line, reads that would leave MEM1, the empty
// drive, and a Wii, where none of these registers is claimed.
#include "hardware/hardware.h"

#include "runtime/runtime.h"
#include "support/disc_builder.h"
#include "support/gamecube_hardware.h"

#include <gtest/gtest.h>

// The disc registers are consecutive words from 0xCC006000, ending with the configuration word at
// 0x24.
#define DVDI_TEST_STATUS 0xCC006000u
#define DVDI_TEST_COVER 0xCC006004u
#define DVDI_TEST_COMMAND0 0xCC006008u
#define DVDI_TEST_COMMAND1 0xCC00600Cu
#define DVDI_TEST_COMMAND2 0xCC006010u
#define DVDI_TEST_DMA_ADDRESS 0xCC006014u
#define DVDI_TEST_DMA_LENGTH 0xCC006018u
#define DVDI_TEST_CONTROL 0xCC00601Cu
#define DVDI_TEST_IMMEDIATE 0xCC006020u
#define DVDI_TEST_CONFIGURATION 0xCC006024u
// This is the disc offset where the test data begins. Read commands name it in words, as
// DVDI_TEST_DATA_AT / 4 = 0x2000.
#define DVDI_TEST_DATA_AT 0x8000u

static bool dvdi_test_line(void) { return (pi_cause_read(0) & (1u << HW_IRQ_DISC)) != 0; }

class Dvdi : public ::testing::Test {
  protected:
    // disc holds the unpacked image, byte for byte, so DMA results can be compared against it.
    std::string root, disc;

    void SetUp() override {
        root = test_gamecube_open();
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        testing::internal::GetCapturedStderr();
        test_gamecube_close(root);
    }

    // A GameCube disc: the header (byte 8 allows audio streaming) and 64 KiB of data at 0x8000.
    void insert(bool streaming) {
        std::string header = test_disc_header(true, 0x4000, 0x6000, 12);
        header[8] = streaming ? 1 : 0;
        std::string data(0x10000, '\0');
        for (size_t i = 0; i < data.size(); i++)
            data[i] = (char)(i * 7 + (i >> 8));
        // Zeros pad the header out so the data starts exactly at DVDI_TEST_DATA_AT.
        disc = header + std::string(DVDI_TEST_DATA_AT - header.size(), '\0') + data;
        // The whole image is packed as a single drive piece at offset 0.
        ASSERT_TRUE(test_write(root + "/game.skd", test_pack({{DRIVE_ENTRY_PIECE, 0, disc, ""}})));
        ASSERT_EQ(drive_insert((root + "/game.skd").c_str()), 1);
    }

    // Starts a command; the error it left (through a request-error command when asked).
    static void command(uint32_t c0, uint32_t c1 = 0, uint32_t c2 = 0) {
        hw_write(DVDI_TEST_COMMAND0, c0, 4);
        hw_write(DVDI_TEST_COMMAND1, c1, 4);
        hw_write(DVDI_TEST_COMMAND2, c2, 4);
        // Writing 1 to the control register starts the command. Every test reads its results right
        // after this write returns.
        hw_write(DVDI_TEST_CONTROL, 1, 4);
    }
    static uint32_t request_error(void) {
        command(0xE0000000);
        // Command 0xE0000000 puts its answer in the immediate register.
        return hw_read(DVDI_TEST_IMMEDIATE, 4);
    }
    static void dma(uint32_t address, uint32_t length) {
        hw_write(DVDI_TEST_DMA_ADDRESS, address, 4);
        hw_write(DVDI_TEST_DMA_LENGTH, length, 4);
    }
};

TEST_F(Dvdi, ReadsTheDiscIdAndDataAndRaisesTheLineOnlyWhenMasked) {
    insert(false);
    hardware_start();
    EXPECT_EQ(hw_read(DVDI_TEST_COVER, 4), 0u) << "a disc is in";
    EXPECT_EQ(hw_read(DVDI_TEST_CONFIGURATION, 4), 1u);

    memset(guest_host(0x80000000), 0xEE, 0x40);
    dma(0x80000000, 0x20);
    // This is a disc ID read: 32 bytes from the start of the disc, limited here by the DMA length
    // 0x20.
    command(0xA8000040);
    EXPECT_EQ(memcmp(guest_host(0x80000000), disc.data(), 32), 0);
    EXPECT_EQ(guest_read8(0x80000020), 0xEE) << "nothing past the disc ID";
    // The address register keeps only its low bits and advances by the length (0 + 0x20). The
    // length counts down to 0.
    EXPECT_EQ(hw_read(DVDI_TEST_DMA_ADDRESS, 4), 0x20u);
    EXPECT_EQ(hw_read(DVDI_TEST_DMA_LENGTH, 4), 0u);
    EXPECT_EQ(hw_read(DVDI_TEST_CONTROL, 4), 0u) << "the start bit is cleared";
    // 0x10 is the transfer-complete bit, and 0x08 is its mask.
    EXPECT_EQ(hw_read(DVDI_TEST_STATUS, 4), 0x10u);
    EXPECT_FALSE(dvdi_test_line()) << "transfer complete without its mask";
    hw_write(DVDI_TEST_STATUS, 0x08, 4);
    EXPECT_TRUE(dvdi_test_line());
    // 0x18 writes 1 to the complete bit, which clears it, and rewrites the mask, which keeps it
    // set.
    hw_write(DVDI_TEST_STATUS, 0x18, 4);
    EXPECT_FALSE(dvdi_test_line());
    EXPECT_EQ(hw_read(DVDI_TEST_STATUS, 4), 0x08u) << "the interrupt clears, the mask stays";

    // 64 KiB from 0x8000 (the offset is given in words), cut to the DMA length when shorter.
    dma(0x80100000, 0x10000);
    command(0xA8000000, DVDI_TEST_DATA_AT / 4, 0x10000);
    EXPECT_EQ(memcmp(guest_host(0x80100000), disc.data() + DVDI_TEST_DATA_AT, 0x10000), 0);
    EXPECT_TRUE(dvdi_test_line());
    // The address advances by the whole transfer: 0x100000 + 0x10000 = 0x110000.
    EXPECT_EQ(hw_read(DVDI_TEST_DMA_ADDRESS, 4), 0x00110000u);
    hw_write(DVDI_TEST_STATUS, 0x18, 4);
    memset(guest_host(0x80200000), 0, 0x100);
    // The command asks for 0x100 bytes, but the DMA length 0x40 caps the copy, so the byte at 0x40
    // stays 0.
    dma(0x80200000, 0x40);
    command(0xA8000000, DVDI_TEST_DATA_AT / 4, 0x100);
    EXPECT_EQ(memcmp(guest_host(0x80200000), disc.data() + DVDI_TEST_DATA_AT, 0x40), 0);
    EXPECT_EQ(guest_read8(0x80200040), 0);
    // In the big-endian status word, the byte at +3 is the low byte: the mask 0x08 plus the new
    // completion 0x10.
    EXPECT_EQ(hw_read(DVDI_TEST_STATUS + 3, 1), 0x18u) << "a byte read of the status word";
}

TEST_F(Dvdi, ReadsOutsideMem1FailAndRequestErrorAnswersOnce) {
    insert(false);
    hardware_start();
    // The device-error status is 0x04, and an interrupt is raised only while this mask is set.
    hw_write(DVDI_TEST_STATUS, 0x02, 4); // the device-error mask
    static const struct {
        const char *name;
        uint32_t command, address, length;
    } cases[] = {
        {"a read ending past MEM1", 0xA8000000, 0x817FFFE0, 0x40},
        {"a read past MEM1", 0xA8000000, 0x81800000, 0x20},
        {"an inquiry past MEM1", 0x12000000, 0x81FFFFE0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each refused command is logged as a gap keyed by the masked DMA address, for example
        // 0x817FFFE0 & 0x03FFFFE0 = 0x017FFFE0.
        uint32_t before = gap_debug_count("hw.di_command", c.address & 0x03FFFFE0);
        dma(c.address, c.length);
        command(c.command, 0, 0x40);
        EXPECT_EQ(hw_read(DVDI_TEST_STATUS, 4) & 0x04, 0x04u);
        EXPECT_TRUE(dvdi_test_line());
        EXPECT_EQ(hw_read(DVDI_TEST_DMA_ADDRESS, 4), c.address & 0x03FFFFE0) << "the DMA registers stay";
        EXPECT_EQ(gap_debug_count("hw.di_command", c.address & 0x03FFFFE0), before + 1);
        EXPECT_EQ(request_error(), DVDI_ERROR_BAD_READ);
        EXPECT_EQ(request_error(), 0u) << "the error is answered once";
        // 0x56 clears the three interrupt bits 0x04, 0x10 and 0x40 and leaves only the
        // device-error mask 0x02 set.
        hw_write(DVDI_TEST_STATUS, 0x56, 4);
        EXPECT_FALSE(dvdi_test_line());
    }
}

TEST_F(Dvdi, EveryCommandAnswersWithItsErrorCode) {
    static const struct {
        const char *name;
        bool disc, streaming;
        uint32_t c0, c1, c2;
        uint32_t error;   // what request error answers afterwards
        uint32_t status;  // the interrupt bit it set
    } cases[] = {
        {"read of 0 bytes", true, false, 0xA8000000, 0, 0, 0, 0x10},
        {"read with an unknown subcommand", true, false, 0xA8000001, 0, 0x20, DVDI_ERROR_UNSUPPORTED, 0x04},
        {"seek", true, false, 0xAB000000, 0x100, 0, 0, 0x10},
        {"stop motor", true, false, 0xE3000000, 0, 0, 0, 0x10},
        {"audio stream, not allowed", true, false, 0xE1000000, 0, 0, DVDI_ERROR_NO_STREAMING, 0x04},
        {"audio status, not allowed", true, false, 0xE2000000, 0, 0, DVDI_ERROR_NO_STREAMING, 0x04},
        {"audio stream, allowed", true, true, 0xE1010000, 0, 0, 0, 0x10},
        {"audio stream, bad subcommand", true, true, 0xE1020000, 0, 0, DVDI_ERROR_BAD_STREAM, 0x04},
        {"audio status, allowed", true, true, 0xE2000000, 0, 0, 0, 0x10},
        {"audio buffer configuration", true, false, 0xE4010000, 0, 0, 0, 0x10},
        {"an unknown command", true, false, 0x55000000, 0, 0, DVDI_ERROR_UNSUPPORTED, 0x04},
        {"inquiry, no disc", false, false, 0x12000000, 0, 0, 0, 0x10},
        {"read, no disc", false, false, 0xA8000040, 0, 0, DVDI_ERROR_NO_DISC, 0x04},
        {"seek, no disc", false, false, 0xAB000000, 0, 0, DVDI_ERROR_NO_DISC, 0x04},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from an empty drive and restarts the hardware, so nothing carries over
        // between cases.
        drive_eject();
        if (c.disc)
            insert(c.streaming);
        hardware_start();
        EXPECT_EQ(hw_read(DVDI_TEST_COVER, 4), c.disc ? 0u : 1u);
        dma(0x80001000, 0x20);
        command(c.c0, c.c1, c.c2);
        EXPECT_EQ(hw_read(DVDI_TEST_STATUS, 4), c.status);
        // dvdi_debug_error shows the pending error without answering it, so request_error still
        // returns the same code.
        EXPECT_EQ(dvdi_debug_error(), c.error);
        // 0x54 clears all three interrupt bits and sets no mask.
        hw_write(DVDI_TEST_STATUS, 0x54, 4);
        EXPECT_EQ(request_error(), c.error);
    }
}

TEST_F(Dvdi, InquiryAnswersTheDriveAndAudioBufferSetsStreaming) {
    hardware_start(); // no disc
    dma(0x80003004, 0x20);
    command(0x12000000);
    EXPECT_EQ(guest_read32(0x80003000), 2u) << "the address is rounded down to 32 bytes by the register";
    EXPECT_EQ(guest_read32(0x80003004), 0x20060526u);
    EXPECT_EQ(guest_read32(0x80003008), 0x41000000u);

    // insert(false) clears header byte 8, so streaming is refused until an audio buffer
    // configuration command turns it on.
    insert(false);
    hardware_start();
    command(0xE1000000);
    EXPECT_EQ(request_error(), DVDI_ERROR_NO_STREAMING);
    // 0xE4010000 turns streaming on, and 0xE4000000 below turns it off again.
    command(0xE4010000);
    command(0xE1000000, 0x100, 0x200); // a stream start: answered, not played
    EXPECT_EQ(request_error(), 0u);
    // The stream start is logged as a gap under its first argument, 0x100.
    EXPECT_EQ(gap_debug_count("hw.disc_audio_streaming", 0x100), 1u);
    command(0xE4000000);
    command(0xE2000000);
    EXPECT_EQ(request_error(), DVDI_ERROR_NO_STREAMING);
}

TEST_F(Dvdi, CoverAndStatusWritesKeepWhatTheyMust) {
    hardware_start(); // no disc: the cover is open
    // Of all these bits only bit 1 (the mask) is stored. Bit 0 stays set from the open cover, so
    // the register reads 1 | 2 = 3.
    hw_write(DVDI_TEST_COVER, 0xFFFFFFFE, 4);
    EXPECT_EQ(hw_read(DVDI_TEST_COVER, 4), 3u) << "the mask is taken, the open bit kept";
    hw_write(DVDI_TEST_STATUS, 0x2B, 4);
    EXPECT_EQ(hw_read(DVDI_TEST_STATUS, 4), 0x2Au) << "the break bit is not stored";
    // The break bit (0x01) is logged as a gap under the whole written value.
    EXPECT_EQ(gap_debug_count("hw.di_command", 0x2B), 1u);
    hw_write(DVDI_TEST_DMA_ADDRESS, 0xFFFFFFFF, 4);
    hw_write(DVDI_TEST_DMA_LENGTH, 0xFFFFFFFF, 4);
    // The address keeps only its bits within 0x03FFFFE0, and the length is cut down to a multiple
    // of 32 bytes.
    EXPECT_EQ(hw_read(DVDI_TEST_DMA_ADDRESS, 4), 0x03FFFFE0u);
    EXPECT_EQ(hw_read(DVDI_TEST_DMA_LENGTH, 4), 0xFFFFFFE0u);
}

TEST_F(Dvdi, AWiiClaimsNoneOfTheRegisters) {
    insert(false);
    // gamecube_mode is cleared before hardware_start, so the hardware starts as a Wii.
    gamecube_mode = 0;
    hardware_start();
    uint32_t value = 0;
    // A false return means the disc unit does not claim the address.
    EXPECT_FALSE(dvdi_read(DVDI_TEST_STATUS, 4, &value));
    EXPECT_FALSE(dvdi_write(DVDI_TEST_CONTROL, 1, 4));
    dma(0x80000000, 0x20);
    hw_write(DVDI_TEST_COMMAND0, 0xA8000040, 4);
    memset(guest_host(0x80000000), 0xEE, 0x20);
    // With the registers unclaimed, the start write is just stored, so no read runs and the 0xEE
    // bytes stay.
    hw_write(DVDI_TEST_CONTROL, 1, 4);
    EXPECT_EQ(hw_read(DVDI_TEST_CONTROL, 4), 1u) << "plain memory: nothing ran";
    EXPECT_EQ(guest_read8(0x80000000), 0xEE);
    // The configuration word reads 0 here instead of the 1 seen on a GameCube.
    EXPECT_EQ(hw_read(DVDI_TEST_CONFIGURATION, 4), 0u);
    EXPECT_EQ(gap_debug_count("hw.registers_0xcd006000", DVDI_TEST_CONTROL), 2u) << "its first write and first read";
}
