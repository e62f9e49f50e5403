// The MotionPlus: its register block, activation with the switching delays, the handshake's
// progress, and its gyro and pass-through frames.
#include "input/input.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#define MP_TEST_20MS 1215000ull
#define MP_TEST_HALF_SECOND 30375000ull

class MotionPlus : public ::testing::Test {
  protected:
    void SetUp() override {
        attachment_init();
        motionplus_init();
        motionplus_plug(0, true);
    }
    void TearDown() override {
        motionplus_shutdown();
        attachment_shutdown();
    }
    std::vector<uint8_t> read(bool at_a6, uint8_t offset, uint32_t count, uint64_t now, motionplus_answer expected) {
        std::vector<uint8_t> out(count, 0xEE);
        EXPECT_EQ(motionplus_read(0, at_a6, offset, out.data(), count, now), expected);
        return out;
    }
    motionplus_answer write(bool at_a6, uint8_t offset, uint8_t value, uint64_t now) {
        return motionplus_write(0, at_a6, offset, &value, 1, now);
    }
};

TEST_F(MotionPlus, RegisterBlockWithItsCrc) {
    EXPECT_EQ(read(true, 0xFA, 6, 0, MOTIONPLUS_DONE), (std::vector<uint8_t>{0x00, 0x00, 0xA6, 0x20, 0x00, 0x05}));
    std::vector<uint8_t> first = read(true, 0x20, 16, 0, MOTIONPLUS_DONE);
    std::vector<uint8_t> second = read(true, 0x30, 16, 0, MOTIONPLUS_DONE);
    std::vector<uint8_t> both(first.begin(), first.begin() + 14);
    both.insert(both.end(), second.begin(), second.begin() + 14);
    uint32_t crc = (uint32_t)crc32(0, both.data(), (uInt)both.size());
    EXPECT_EQ((uint32_t)(first[14] << 24 | first[15] << 16 | second[14] << 8 | second[15]), crc);
    // Inactive, its 0xA4 belongs to the attachment.
    read(false, 0xFA, 6, 0, MOTIONPLUS_NOT_MINE);
}

TEST_F(MotionPlus, ActivationAndHandshake) {
    EXPECT_EQ(write(true, 0xFE, 0x04, 1000), MOTIONPLUS_DONE);
    uint64_t ready = 1000 + MP_TEST_20MS;
    motionplus_update(0, false, ready - 1);
    read(false, 0xFA, 6, ready - 1, MOTIONPLUS_ERROR); // still switching
    EXPECT_FALSE(motionplus_seen(0, true, ready - 1));
    motionplus_update(0, false, ready);
    EXPECT_EQ(read(false, 0xFA, 6, ready, MOTIONPLUS_DONE), (std::vector<uint8_t>{0x00, 0x00, 0xA4, 0x20, 0x04, 0x05}));
    EXPECT_TRUE(motionplus_active(0));
    EXPECT_TRUE(motionplus_seen(0, false, ready));
    EXPECT_EQ(read(false, 0xF7, 1, ready, MOTIONPLUS_DONE)[0], 0x02);
    motionplus_update(0, false, ready + MP_TEST_HALF_SECOND);
    EXPECT_EQ(read(false, 0xF7, 1, ready, MOTIONPLUS_DONE)[0], 0x0E);
    uint64_t asked = ready + MP_TEST_HALF_SECOND + 10;
    EXPECT_EQ(write(false, 0xF1, 0x01, asked), MOTIONPLUS_DONE);
    EXPECT_EQ(read(false, 0xF7, 1, asked, MOTIONPLUS_DONE)[0], 0x14);
    motionplus_update(0, false, asked + MP_TEST_HALF_SECOND - 1);
    EXPECT_EQ(read(false, 0xF7, 1, asked, MOTIONPLUS_DONE)[0], 0x14);
    motionplus_update(0, false, asked + MP_TEST_HALF_SECOND);
    EXPECT_EQ(read(false, 0xF7, 1, asked, MOTIONPLUS_DONE)[0], 0x1A);
    // A write to 0xF0 maps it back to 0xA6 and reaches the attachment as well.
    EXPECT_EQ(write(false, 0xF0, 0x55, asked + MP_TEST_HALF_SECOND), MOTIONPLUS_NOT_MINE);
    EXPECT_FALSE(motionplus_active(0));
}

TEST_F(MotionPlus, GyroAndPassThroughFrames) {
    attachment_plug(0, INPUT_ATTACHMENT_NUNCHUK);
    write(true, 0xFE, 0x05, 0);
    motionplus_update(0, true, MP_TEST_20MS);
    motionplus_update(0, true, MP_TEST_20MS + 1); // the attachment behind it is taken in
    input_snapshot_record snapshot = {};
    snapshot.nunchuk_accel[2] = 1.0f;
    snapshot.buttons = INPUT_BUTTON_C;
    uint8_t nunchuk[6];
    attachment_plain_bytes(0, &snapshot, nunchuk);
    uint8_t out[16];
    motionplus_fill(0, &snapshot, nunchuk, out, sizeof out);
    // At rest: 8192 counts on every axis, all slow; the extension bit set.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x83, 0x83, 0x82}));
    motionplus_fill(0, &snapshot, nunchuk, out, sizeof out); // the pass-through frame follows
    EXPECT_EQ(out[5] & 3, 0);
    EXPECT_EQ(out[4] & 1, 1);
    EXPECT_EQ(out[5] & 0x08, 0); // C held (active low) -> bit 3 clear
    motionplus_fill(0, &snapshot, nunchuk, out, sizeof out);
    EXPECT_EQ(out[5] & 2, 2); // and gyro again
    // Huge rates clamp instead of wrapping.
    snapshot.gyro[0] = 1e30f;
    snapshot.gyro[2] = -1e30f;
    motionplus_fill(0, &snapshot, nullptr, out, sizeof out);
    EXPECT_EQ(out[2], 0xFF);
    EXPECT_EQ(out[5] >> 2, 0x3F);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[3] >> 2, 0x00);
}
