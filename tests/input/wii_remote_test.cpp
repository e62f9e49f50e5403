// The simulated remote: output reports and their acknowledgements, status and data reports from
// the input model, reads and writes of memory and registers, plug changes and the board.
#include "input/input.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string.h>

#include <vector>

typedef std::vector<uint8_t> remote_bytes;

// Every report the simulated remote sends, in order; take() hands them over and empties the list.
static std::vector<remote_bytes> remote_test_sent;

// Registered in SetUp; the slot is ignored, so reports from every slot land in one list.
static void remote_test_sink(int slot, const uint8_t *report, uint32_t length) {
    (void)slot;
    remote_test_sent.emplace_back(report, report + length);
}

class WiiRemote : public ::testing::Test {
  protected:
    // The sink is installed after the inits and the list cleared, so each test starts with nothing
    // recorded.
    void SetUp() override {
        input_init();
        wii_remote_init();
        attachment_init();
        wii_remote_simulated_sink(remote_test_sink);
        remote_test_sent.clear();
    }
    void TearDown() override {
        attachment_shutdown();
        wii_remote_shutdown();
        input_shutdown();
    }
    // The swap returns everything sent so far and leaves an empty list for the next step.
    std::vector<remote_bytes> take() {
        std::vector<remote_bytes> out;
        out.swap(remote_test_sent);
        return out;
    }
    void output(const remote_bytes &report, int slot = 0) {
        wii_remote_simulated_output(slot, report.data(), (uint32_t)report.size());
    }
    // Connecting sends a status report (see StatusReportOnConnection); this helper throws it away.
    void connect(int slot = 0) {
        wii_remote_simulated_connected(slot);
        take();
    }
    // One 0x17 read; the data bytes of every answer chunk, and the answers.
    std::vector<remote_bytes> read(uint16_t space, uint16_t offset, uint16_t size, int slot = 0) {
        // Report 0x17 carries the address space, offset and size as big-endian 16-bit fields.
        output({0x17, (uint8_t)(space >> 8), (uint8_t)space, (uint8_t)(offset >> 8), (uint8_t)offset,
                (uint8_t)(size >> 8), (uint8_t)size}, slot);
        return take();
    }
    void write(uint16_t space, uint8_t offset, const remote_bytes &data, int slot = 0) {
        // Report 0x16 carries the space, a zero byte, a one-byte offset, the length, then the
        // data, padded to 22 bytes: the id, five header bytes and sixteen data bytes.
        remote_bytes report = {0x16, (uint8_t)(space >> 8), (uint8_t)space, 0, offset, (uint8_t)data.size()};
        report.insert(report.end(), data.begin(), data.end());
        report.resize(22, 0);
        output(report, slot);
        // Discards the write's acknowledgement.
        take();
    }
};

TEST_F(WiiRemote, StatusReportOnConnection) {
    input_attach(0, INPUT_ATTACHMENT_NONE);
    input_battery(0, 0.05f);
    input_hold(0, INPUT_BUTTON_A | INPUT_BUTTON_LEFT, true);
    wii_remote_simulated_connected(0);
    EXPECT_EQ(take(), (std::vector<remote_bytes>{{0x20, 0x01, 0x08, 0x01, 0, 0, 10}}));
    output({0x11, 0x90});
    output({0x13, 0x04});
    output({0x15, 0x00});
    // 0x15 asks for a status report, which comes last; 0x11 0x90 sets the LEDs, and the 0x90 shows
    // up as 0x09 in the input model below.
    EXPECT_EQ(take().back(), (remote_bytes{0x20, 0x01, 0x08, 0x99, 0, 0, 10}));
    // The input model gets the LEDs in its own bits 0-3.
    EXPECT_EQ(input_outputs(0) >> 32, 0x09u);
}

TEST_F(WiiRemote, AcknowledgementsAndRumble) {
    connect();
    static const struct {
        remote_bytes report;
        // How many acknowledgements the report should draw; each one is a 0x22 report naming the
        // output report's id with error 0.
        size_t answers;
    } cases[] = {
        {{0x10, 0x01}, 0}, {{0x10, 0x03}, 1}, {{0x13, 0x06}, 1}, {{0x14, 0x02}, 1}, {{0x19, 0x00}, 0},
        {{0x12, 0x00, 0x31}, 1}, {{0x18, 0x00}, 0}, {{0x40}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report[0]);
        output(c.report);
        std::vector<remote_bytes> sent = take();
        ASSERT_EQ(sent.size(), c.answers);
        if (c.answers) {
            EXPECT_EQ(sent[0], (remote_bytes{0x22, 0, 0, c.report[0], 0}));
        }
    }
    // The low bit of an output report reaches the input model's bit 0 as rumble.
    output({0x10, 0x01});
    EXPECT_EQ(input_outputs(0) & 1, 1u);
}

TEST_F(WiiRemote, DataReportsAtTheirRate) {
    input_attach(0, INPUT_ATTACHMENT_NONE);
    connect();
    output({0x12, 0x00, 0x30});
    take();
    wii_remote_simulated_update(0, 1000);
    // Only the report from the update at 1000 is sent: at 2000 it isn't due, and at the next tick
    // nothing changed, so mode 0x30 stays quiet.
    wii_remote_simulated_update(0, 2000);                          // too soon
    wii_remote_simulated_update(0, 1000 + WII_REMOTE_REPORT_TICKS); // due, but nothing changed
    EXPECT_EQ(take(), (std::vector<remote_bytes>{{0x30, 0, 0}}));
    input_hold(0, INPUT_BUTTON_HOME, true);
    wii_remote_simulated_update(0, 1000 + 2 * WII_REMOTE_REPORT_TICKS);
    EXPECT_EQ(take(), (std::vector<remote_bytes>{{0x30, 0, 0x80}}));
    // With the accelerometer, every 10 ms.
    output({0x12, 0x00, 0x31});
    take();
    for (uint64_t i = 3; i < 6; i++)
        wii_remote_simulated_update(0, 1000 + i * WII_REMOTE_REPORT_TICKS);
    std::vector<remote_bytes> sent = take();
    // One report per due tick, although nothing changed, once the accelerometer is in the mode.
    ASSERT_EQ(sent.size(), 3u);
    // Accelerometer (0, 0, 1) g: x = y = 512, z = 616.
    EXPECT_EQ(sent[0], (remote_bytes{0x31, 0x00, 0x80, 0x80, 0x80, 0x9A}));
}

TEST_F(WiiRemote, AccelerometerPackingClampsFirst) {
    input_attach(0, INPUT_ATTACHMENT_NONE);
    connect();
    output({0x12, 0x00, 0x31});
    take();
    static const struct {
        float v[3];
        remote_bytes expected;
    } cases[] = {
        {{0.0f, 0.0f, 1.0f}, {0x31, 0x00, 0x00, 0x80, 0x80, 0x9A}},
        {{1e30f, -1e30f, 0.5f}, {0x31, 0x60, 0x00, 0xFF, 0x00, 0x8D}},
        {{0.01f, 0.02f, 0.03f}, {0x31, 0x20, 0x60, 0x80, 0x80, 0x80}},
    };
    // Each case is one report period later than the last, so each update sends exactly one report.
    uint64_t now = 0;
    for (const auto &c : cases) {
        input_accel(0, c.v);
        now += WII_REMOTE_REPORT_TICKS;
        wii_remote_simulated_update(0, now);
        std::vector<remote_bytes> sent = take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.expected);
    }
}

TEST_F(WiiRemote, ReadsFromMemoryAndRegisters) {
    input_attach(0, INPUT_ATTACHMENT_NUNCHUK);
    connect();
    // 32 bytes arrive as two 16-byte answers; the fourth byte holds the length less one in its
    // high nibble and the error in its low one, so 0xF0 here, 0x50 for six bytes, 0xF7 for error
    // 7.
    std::vector<remote_bytes> sent = read(0x0000, 0x0016, 32);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (remote_bytes{0x21, 0, 0, 0xF0, 0x00, 0x16, 0x80, 0x80, 0x80, 0x00, 0x9A, 0x9A, 0x9A, 0x00,
                                     0x40, 0xE3, 0x80, 0x80, 0x80, 0x00, 0x9A, 0x9A}));
    // The second chunk's offset is 0x16 + 16 = 0x26.
    EXPECT_EQ(sent[1][5], 0x26);
    sent = read(0x04A4, 0x00FA, 6);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][3], 0x50);
    // Data starts at byte 6, after the id, two button bytes, the size/error byte and the two
    // offset bytes.
    EXPECT_EQ(remote_bytes(sent[0].begin() + 6, sent[0].begin() + 12), (remote_bytes{0x00, 0x00, 0xA4, 0x20, 0x00, 0x00}));
    sent = read(0x04A6, 0x0000, 16); // no MotionPlus: error 7
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][3], 0xF7);
    // An error ends the series.
    EXPECT_EQ(read(0x04C0, 0, 64).size(), 1u);
    // Camera registers hold what was written; past 0xFF they read 0.
    write(0x04B0, 0x30, {0x08});
    sent = read(0x04B0, 0x0030, 1);
    EXPECT_EQ(sent[0][6], 0x08);
    EXPECT_EQ(read(0x04B0, 0x0100, 1)[0][6], 0x00);
}

TEST_F(WiiRemote, WritesAcknowledgedWithTheirError) {
    input_attach(0, INPUT_ATTACHMENT_NONE);
    connect();
    static const struct {
        uint16_t space;
        uint8_t error;
    } cases[] = {{0x04A4, 7}, {0x04A6, 7}, {0x04B0, 0}, {0x0000, 0}, {0x04C0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.space);
        output({0x16, (uint8_t)(c.space >> 8), (uint8_t)c.space, 0, 0, 1, 0x55});
        std::vector<remote_bytes> sent = take();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], (remote_bytes{0x22, 0, 0, 0x16, c.error}));
    }
    // A write that claims 16 bytes but carries one stores only that one.
    output({0x16, 0x04, 0xB0, 0x00, 0x40, 16, 0x77});
    ASSERT_EQ(take().size(), 1u) << "the write's acknowledgement";
    std::vector<remote_bytes> got = read(0x04B0, 0x0040, 2);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_GE(got[0].size(), 8u);
    EXPECT_EQ(got[0][6], 0x77);
    EXPECT_EQ(got[0][7], 0x00);
}

TEST_F(WiiRemote, PlugChangeClearsTheModeAndSendsStatus) {
    input_attach(0, INPUT_ATTACHMENT_NONE);
    connect();
    output({0x12, 0x00, 0x30});
    take();
    input_attach(0, INPUT_ATTACHMENT_NUNCHUK);
    wii_remote_simulated_update(0, 1);
    // The plug change sends a status report unasked at the next update.
    EXPECT_EQ(take(), (std::vector<remote_bytes>{{0x20, 0, 0, 0x02, 0, 0, 200}}));
    // Mode 0x30 was cleared by the plug change, so a due tick sends nothing.
    wii_remote_simulated_update(0, 2 * WII_REMOTE_REPORT_TICKS); // no mode now
    EXPECT_TRUE(take().empty());
}

TEST_F(WiiRemote, NunchukAndClassicBytes) {
    static const struct {
        const char *name;
        int attachment;
        uint32_t buttons;
        remote_bytes expected; // report 0x32's extension bytes
    } cases[] = {
        {"nunchuk at rest", INPUT_ATTACHMENT_NUNCHUK, 0, {0x80, 0x80, 0x80, 0x80, 0xB3, 0x03, 0xFF, 0xFF}},
        {"nunchuk c and z", INPUT_ATTACHMENT_NUNCHUK, INPUT_BUTTON_C | INPUT_BUTTON_Z,
         {0x80, 0x80, 0x80, 0x80, 0xB3, 0x00, 0xFF, 0xFF}},
        {"classic centred", INPUT_ATTACHMENT_CLASSIC, 0, {0xA0, 0x20, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"classic l a up", INPUT_ATTACHMENT_CLASSIC, INPUT_BUTTON_L | INPUT_BUTTON_A | INPUT_BUTTON_UP,
         {0xA0, 0x20, 0x70, 0xE0, 0xDF, 0xEE, 0xFF, 0xFF}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Remote and input model are reset for every case, and the sink installed again as SetUp
        // does, so earlier cases leave no state behind.
        wii_remote_init();
        wii_remote_simulated_sink(remote_test_sink);
        input_init();
        input_attach(0, c.attachment);
        input_hold(0, c.buttons, true);
        connect();
        output({0x12, 0x04, 0x32});
        take();
        wii_remote_simulated_update(0, WII_REMOTE_REPORT_TICKS);
        std::vector<remote_bytes> sent = take();
        ASSERT_EQ(sent.size(), 1u);
        // From byte 3 on, past the id and the two button bytes.
        EXPECT_EQ(remote_bytes(sent[0].begin() + 3, sent[0].end()), c.expected);
    }
}

TEST_F(WiiRemote, BoardReportsWeightsAndRegisters) {
    // The board is given 60 kg, which is spread as 15 kg on each of the four sensors.
    input_board(1, 60.0f, 0.0f, 0.0f);
    connect(BLUETOOTH_BOARD_SLOT);
    output({0x12, 0x00, 0x32}, BLUETOOTH_BOARD_SLOT);
    take();
    wii_remote_simulated_update(BLUETOOTH_BOARD_SLOT, WII_REMOTE_REPORT_TICKS);
    std::vector<remote_bytes> sent = take();
    ASSERT_EQ(sent.size(), 1u);
    // 15 kg on each sensor: 2000 + 1500 = 3500 (0x0DAC).
    EXPECT_EQ(sent[0], (remote_bytes{0x32, 0, 0, 0x0D, 0xAC, 0x0D, 0xAC, 0x0D, 0xAC, 0x0D, 0xAC}));
    sent = read(0x04A4, 0x00FA, 6, BLUETOOTH_BOARD_SLOT);
    // The board answers the identification read at 0x04A4 with its own bytes, no extension being
    // needed.
    EXPECT_EQ(remote_bytes(sent[0].begin() + 6, sent[0].begin() + 12), (remote_bytes{0x00, 0x00, 0xA4, 0x20, 0x04, 0x02}));
    sent = read(0x04A4, 0x0020, 2, BLUETOOTH_BOARD_SLOT);
    EXPECT_EQ(remote_bytes(sent[0].begin() + 6, sent[0].begin() + 8), (remote_bytes{0x01, 0x69}));
    // The calibration's CRC-32 covers 0x24-0x3B, then 0x20, 0x21, 0x60 and 0x61.
    sent = read(0x04A4, 0x0020, 0x20, BLUETOOTH_BOARD_SLOT);
    std::vector<uint8_t> block(sent[0].begin() + 6, sent[0].end());
    block.insert(block.end(), sent[1].begin() + 6, sent[1].end());
    std::vector<uint8_t> covered(block.begin() + 4, block.begin() + 0x1C);
    // Register values 0x20 and 0x21 read just above, and 0x60 and 0x61 as read back below.
    covered.insert(covered.end(), {0x01, 0x69, 0x19, 0x01});
    uint32_t crc = (uint32_t)crc32(0, covered.data(), (uInt)covered.size());
    EXPECT_EQ((uint32_t)(block[0x1C] << 24 | block[0x1D] << 16 | block[0x1E] << 8 | block[0x1F]), crc);
    // Read-only registers keep their value.
    write(0x04A4, 0x60, {0xAA, 0xBB, 0xCC}, BLUETOOTH_BOARD_SLOT);
    sent = read(0x04A4, 0x0060, 3, BLUETOOTH_BOARD_SLOT);
    // 0x60 and 0x61 keep 0x19 0x01; only 0x62 takes the written 0xCC.
    EXPECT_EQ(remote_bytes(sent[0].begin() + 6, sent[0].begin() + 9), (remote_bytes{0x19, 0x01, 0xCC}));
}
