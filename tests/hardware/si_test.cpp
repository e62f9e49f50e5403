// The serial interface with a fake player 1: transfer answers per command, polling and the read
// status, the interrupt line, stick bytes, the buttons' mapping, the analog modes' trigger and
// C-stick packing, the copy command with rumble and mode, and a Wii's ports answering nothing.
#include "hardware/hardware.h"

#include "runtime/runtime.h"
#include "support/gamecube_hardware.h"

#include <gtest/gtest.h>

#include <math.h>

// Register addresses: channel 0's output word and its two input words, then the poll,
// communication and status registers and the transfer buffer.
#define SI_TEST_OUT0 0xCC006400u
#define SI_TEST_IN_HIGH0 0xCC006404u
#define SI_TEST_IN_LOW0 0xCC006408u
#define SI_TEST_POLL 0xCC006430u
#define SI_TEST_COMMUNICATION 0xCC006434u
#define SI_TEST_STATUS 0xCC006438u
#define SI_TEST_BUFFER 0xCC006480u

// The fake player 1. Its snapshot hands out si_test_pad, and set_rumble records its argument, so
// -1 means rumble was never set.
static si_pad si_test_pad;
static int si_test_rumble = -1;
static void si_test_snapshot(si_pad *out) { *out = si_test_pad; }
static void si_test_set_rumble(bool on) { si_test_rumble = on; }
static const si_input si_test_input = {.snapshot = si_test_snapshot, .set_rumble = si_test_set_rumble};

// True while the serial line shows in the cause register, read at time 0.
static bool si_test_line(void) { return (pi_cause_read(0) & (1u << HW_IRQ_SERIAL)) != 0; }

class Si : public GameCubeHardware {
  protected:
    void SetUp() override {
        GameCubeHardware::SetUp();
        si_test_pad = {};
        si_test_rumble = -1;
        // Installs the fake pad after the base fixture has started the hardware.
        si_use_input(&si_test_input);
    }
    void TearDown() override {
        si_use_input(nullptr);
        GameCubeHardware::TearDown();
    }
    // A transfer on a channel with `command` in the buffer; the first `count` buffer bytes after it.
    static std::vector<uint8_t> transfer(int channel, uint8_t command, uint32_t count) {
        hw_write(SI_TEST_BUFFER, (uint32_t)command << 24, 4);
        // Sets bit 0 with the channel shifted left by one. Bit 31 is written as 1 so a pending
        // TCINT is cleared before this transfer.
        hw_write(SI_TEST_COMMUNICATION, 0x80000000u | (uint32_t)channel << 1 | 1, 4); // TCINT cleared first
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < count; i++)
            bytes.push_back((uint8_t)hw_read(SI_TEST_BUFFER + i, 1));
        return bytes;
    }
};

TEST_F(Si, TransfersAnswerPerCommandAndRaiseTcint) {
    si_test_pad = {.buttons = 0x800, .lx = 1, .ly = -1, .rx = 0, .ry = 0}; // A, main stick right and down
    static const struct {
        const char *name;
        uint8_t command;
        // In the read answer the stick bytes follow two button bytes. lx 1 gives 0xFF and ly -1
        // gives 0x01, matching si_stick_byte's table below.
        std::vector<uint8_t> answer;
    } cases[] = {
        {"identify", 0x00, {0x09, 0x00, 0x00}},
        {"reset", 0xFF, {0x09, 0x00, 0x00}},
        {"read", 0x40, {0x01, 0x80, 0xFF, 0x01, 0x80, 0x80, 0x00, 0x00}},
        {"origin", 0x41, {0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00}},
        {"calibrate", 0x42, {0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(transfer(0, c.command, (uint32_t)c.answer.size()), c.answer);
        // Bit 31 is TCINT and 0x20000000 the error. Masking both means a set error fails the
        // check.
        EXPECT_EQ(hw_read(SI_TEST_COMMUNICATION, 4) & 0xA0000000u, 0x80000000u) << "TCINT, no error";
    }
    EXPECT_FALSE(si_test_line()) << "TCINT without its mask";
    // Setting the mask bit 0x40000000 lets the TCINT that is still pending raise the line.
    hw_write(SI_TEST_COMMUNICATION, 0x40000000, 4);
    EXPECT_TRUE(si_test_line());
    // Writing 1 to bit 31 clears TCINT, and the line falls with it.
    hw_write(SI_TEST_COMMUNICATION, 0x80000000, 4);
    EXPECT_FALSE(si_test_line());
    EXPECT_EQ(hw_read(SI_TEST_COMMUNICATION, 4) & 0x80000000u, 0u);

    // Another device's command, and the other ports: no response.
    transfer(0, 0x54, 0);
    // The unknown command is counted once under that name, keyed by the command byte.
    EXPECT_EQ(gap_debug_count("hw.gc_controller_wheel_keyboard_dance_mat", 0x54), 1u);
    // Bit 0x08000000 is channel 0's no-response bit.
    EXPECT_EQ(hw_read(SI_TEST_STATUS, 4) & 0x08000000u, 0x08000000u);
    EXPECT_EQ(hw_read(SI_TEST_COMMUNICATION, 4) & 0xA0000000u, 0xA0000000u) << "TCINT and the error";
    hw_write(SI_TEST_STATUS, 0x0F0F0F0F, 4);
    EXPECT_EQ(hw_read(SI_TEST_STATUS, 4), 0u) << "writing error bits as 1 clears them";
    // Channel 2 has nothing attached. Its no-response bit is 0x0800, eight bits per channel below
    // channel 0's.
    EXPECT_EQ(transfer(2, 0x00, 1), std::vector<uint8_t>{0x00}) << "the command stays: nothing answered";
    EXPECT_EQ(hw_read(SI_TEST_STATUS, 4), 0x00000800u);
}

TEST_F(Si, PollingSetsReadStatusAndReadingTheInputClearsIt) {
    hw_write(SI_TEST_COMMUNICATION, 0x08000000, 4); // the RDSTINT mask
    si_poll();
    // 0x20000000 is the read status. 0x00080808 is the no-response bits of channels 1 to 3,
    // following the eight-bit spacing seen above.
    EXPECT_EQ(hw_read(SI_TEST_STATUS, 4), 0x20080808u);
    EXPECT_EQ(hw_read(SI_TEST_COMMUNICATION, 4) & 0x10000000u, 0x10000000u);
    EXPECT_TRUE(si_test_line());
    EXPECT_EQ(hw_read(0xCC006410, 4) & 0xC0000000u, 0xC0000000u) << "port 2: nothing connected";
    // Reading channel 0's high input word is what clears the read status, as the next three checks
    // show.
    EXPECT_EQ(hw_read(SI_TEST_IN_HIGH0, 4), 0x00808080u) << "nothing held, sticks centred";
    EXPECT_EQ(hw_read(SI_TEST_STATUS, 4), 0x00080808u);
    EXPECT_EQ(hw_read(SI_TEST_COMMUNICATION, 4) & 0x10000000u, 0u);
    EXPECT_FALSE(si_test_line());
}

TEST_F(Si, SticksButtonsAndTheAnalogModes) {
    static const struct {
        float x;
        uint8_t byte;
    } sticks[] = {{-1, 1}, {0, 128}, {1, 255}, {0.5f, 192}, {-0.5f, 64}, {2, 255}, {-2, 0}, {NAN, 128}};
    for (const auto &s : sticks)
        EXPECT_EQ(si_stick_byte(s.x), s.byte) << s.x;

    // "r" is Z; "zr" is R with its trigger full; "l" and "zl" are both L.
    static const struct {
        uint32_t held;
        uint16_t buttons;
        // The low input word expected in mode 3. Its last two bytes carry the triggers, L as
        // 0xFF00 and R as 0x00FF.
        uint32_t low_mode3;
    } buttons[] = {
        {0x20000, 0x0090, 0x80800000}, {0x80000, 0x00A0, 0x808000FF}, {0x10000, 0x00C0, 0x8080FF00},
        {0x40000, 0x00C0, 0x8080FF00}, {0x1F, 0x108F, 0x80800000},    {0xF00, 0x0F80, 0x80800000},
    };
    for (const auto &b : buttons) {
        si_test_pad = {.buttons = b.held};
        uint32_t high, low;
        // Builds the two input words from the current snapshot in channel 0's present mode, which
        // this table expects to be 3.
        controller_answer(&high, &low);
        // Only the top 16 bits of the high word, the button bits, are compared.
        EXPECT_EQ(high >> 16, b.buttons) << std::hex << b.held;
        EXPECT_EQ(low, b.low_mode3) << std::hex << b.held;
    }

    // C stick at (1, -1) = (0xFF, 0x01), L and R held (0xFF each), in every mode.
    si_test_pad = {.buttons = 0x90000, .rx = 1, .ry = -1};
    static const struct {
        uint32_t mode, low;
    } modes[] = {{0, 0xFF01FF00}, {1, 0xF0FFFF00}, {2, 0xF0FF0000}, {3, 0xFF01FFFF}, {4, 0xFF010000}, {7, 0xFF01FF00}};
    for (const auto &m : modes) {
        // 0x40 in the second byte of channel 0's output word, with the mode in bits 8 and up.
        hw_write(SI_TEST_OUT0, 0x00400000 | m.mode << 8, 4);
        hw_write(SI_TEST_STATUS, 0x80000000, 4); // copy: the mode, polling being off
        uint32_t high, low;
        controller_answer(&high, &low);
        EXPECT_EQ(low, m.low) << "mode " << m.mode;
    }
}

TEST_F(Si, TheCopyCommandSetsRumbleAndTheModeOnlyWhilePollingIsOff) {
    hw_write(SI_TEST_OUT0, 0x00400001, 4); // mode 0, rumble on
    hw_write(SI_TEST_STATUS, 0x80000000, 4);
    EXPECT_EQ(si_test_rumble, 1);
    si_test_pad = {.rx = 1};
    uint32_t high, low;
    controller_answer(&high, &low);
    // In mode 0 the low word's top byte is the C stick's x, so rx 1 gives 0xFF.
    EXPECT_EQ(low >> 24, 0xFFu);
    EXPECT_EQ(low & 0xFF, 0u) << "mode 0 has no R byte";

    hw_write(SI_TEST_POLL, 0x80, 4); // channel 0 polling: the mode stays
    hw_write(SI_TEST_OUT0, 0x00400300, 4);
    hw_write(SI_TEST_STATUS, 0x80000000, 4);
    // Rumble still follows the copy: bit 0 is 0 in 0x00400300. The mode 3 in bits 8 and up is
    // ignored.
    EXPECT_EQ(si_test_rumble, 0);
    controller_answer(&high, &low);
    EXPECT_EQ(low & 0xFFFF, 0u) << "still mode 0";
    EXPECT_EQ(hw_read(SI_TEST_STATUS, 4) & 0x80000000u, 0u) << "the copy bit is not kept";

    hw_write(SI_TEST_POLL, 0, 4);
    // With polling off again, the same mode 3 write takes effect, this time with rumble on.
    hw_write(SI_TEST_OUT0, 0x00400301, 4);
    hw_write(SI_TEST_STATUS, 0x80000000, 4);
    EXPECT_EQ(si_test_rumble, 1);
    si_test_pad = {.buttons = 0x80000};
    controller_answer(&high, &low);
    EXPECT_EQ(low & 0xFF, 0xFFu) << "mode 3: the R byte";

    // The byte where 0x40 stood is 0x13 here, so the whole word is counted once under the same
    // name.
    hw_write(SI_TEST_OUT0, 0x00130000, 4);
    hw_write(SI_TEST_STATUS, 0x80000000, 4);
    EXPECT_EQ(gap_debug_count("hw.gc_controller_wheel_keyboard_dance_mat", 0x00130000), 1u);
}

TEST_F(Si, AWiisPortsAnswerNothing) {
    // Restarts the hardware as a Wii: EXI is shut down, gamecube_mode cleared, and the fake pad
    // installed again after the restart.
    exi_shutdown();
    gamecube_mode = 0;
    hardware_start();
    si_use_input(&si_test_input);
    si_poll();
    EXPECT_EQ(hw_read(SI_TEST_STATUS, 4), 0u) << "no polling on a Wii";
    // The command byte comes back unchanged, because no device answered.
    EXPECT_EQ(transfer(0, 0x00, 1), std::vector<uint8_t>{0x00});
    EXPECT_EQ(hw_read(SI_TEST_STATUS, 4), 0x08000000u) << "no response on port 1";
    EXPECT_EQ(hw_read(SI_TEST_COMMUNICATION, 4) & 0xA0000000u, 0xA0000000u);
}
