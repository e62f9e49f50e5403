// The extension port: register blocks with their check bytes, and the encryption the game's key
// turns on.
#include "input/input.h"

#include <gtest/gtest.h>

#include <vector>

class Attachment : public ::testing::Test {
  protected:
    void SetUp() override { attachment_init(); }
    void TearDown() override { attachment_shutdown(); }
    // Reads count bytes of the port 0 attachment's registers, starting at offset.
    std::vector<uint8_t> read(uint8_t offset, uint32_t count) {
        std::vector<uint8_t> out(count);
        attachment_read(0, offset, out.data(), count);
        return out;
    }
};

TEST_F(Attachment, RegisterBlocksWithCheckBytes) {
    static const struct {
        int type;
        // check is the pair of bytes at both 0x2E and 0x3E. identity is the six bytes at 0xFA.
        std::vector<uint8_t> check, identity;
    } cases[] = {
        {INPUT_ATTACHMENT_NUNCHUK, {0xEE, 0x43}, {0x00, 0x00, 0xA4, 0x20, 0x00, 0x00}},
        {INPUT_ATTACHMENT_CLASSIC, {0x51, 0xA6}, {0x00, 0x00, 0xA4, 0x20, 0x01, 0x01}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        attachment_plug(0, c.type);
        EXPECT_EQ(read(0x2E, 2), c.check);
        EXPECT_EQ(read(0x3E, 2), c.check);
        // The same type is plugged into port 0 in each round, replacing the previous one.
        EXPECT_EQ(read(0xFA, 6), c.identity);
        // Reads wrap around at 0xFF.
        EXPECT_EQ(read(0xFE, 4), (std::vector<uint8_t>{c.identity[4], c.identity[5], 0x00, 0x00}));
    }
}

TEST_F(Attachment, TheZeroKeyFollowsThePublicRule) {
    uint8_t key[16] = {}, a[8], b[8];
    // Derives two 8-byte tables from a 16-byte key and reports whether the key follows the public
    // rule.
    EXPECT_TRUE(attachment_tables(key, a, b));
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(a[i], 0x17);
        EXPECT_EQ(b[i], 0x17);
    }
    attachment_plug(0, INPUT_ATTACHMENT_NUNCHUK);
    uint8_t on = 0xAA;
    // Writing 0xAA to 0xF0 and then the 16 key bytes at 0x40 turns encryption on.
    attachment_write(0, 0xF0, &on, 1);
    attachment_write(0, 0x40, key, 16);
    std::vector<uint8_t> seen = read(0xFA, 6);
    const uint8_t plain[6] = {0x00, 0x00, 0xA4, 0x20, 0x00, 0x00};
    // A byte is undone as (seen ^ b[r]) + a[r], r being the register address mod 8. With both
    // tables equal, r does not matter here.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ((uint8_t)((seen[i] ^ 0x17) + 0x17), plain[i]);
    // The data report's bytes too, counted from 0.
    input_snapshot_record snapshot = {};
    snapshot.nunchuk_accel[2] = 1.0f;
    uint8_t bytes[8];
    attachment_fill(0, &snapshot, bytes, sizeof bytes);
    // Undoes byte 0 of the data report, which gives 0x80, and byte 7, which gives 0xFF once the
    // third accelerometer value is 1.0.
    EXPECT_EQ((uint8_t)((bytes[0] ^ 0x17) + 0x17), 0x80);
    EXPECT_EQ((uint8_t)((bytes[7] ^ 0x17) + 0x17), 0xFF);
    // 0x55 to 0xF0 turns it off again.
    uint8_t off = 0x55;
    attachment_write(0, 0xF0, &off, 1);
    // After 0x55 the identity reads back in plain.
    EXPECT_EQ(read(0xFA, 6), std::vector<uint8_t>(plain, plain + 6));
}

TEST_F(Attachment, AnUnknownKeyStillEncryptsWithTheFallback) {
    uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, a[8], b[8];
    // The key is not recognised, so the call returns false, but it still fills a and b, which the
    // loop below uses to undo the reads.
    EXPECT_FALSE(attachment_tables(key, a, b));
    attachment_plug(0, INPUT_ATTACHMENT_CLASSIC);
    uint8_t on = 0xAA;
    attachment_write(0, 0xF0, &on, 1);
    attachment_write(0, 0x40, key, 16);
    std::vector<uint8_t> seen = read(0xFA, 6);
    const uint8_t plain[6] = {0x00, 0x00, 0xA4, 0x20, 0x01, 0x01};
    for (int i = 0; i < 6; i++) {
        // The table index is the register address mod 8: 0xFA gives 2 and 0xFF gives 7.
        int r = (0xFA + i) & 7;
        EXPECT_EQ((uint8_t)((seen[i] ^ b[r]) + a[r]), plain[i]);
    }
}
