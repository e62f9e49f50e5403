// The boot ROM and clock chip through the external interface: the clock counting guest seconds and
// taking a written value, the SRAM's checksums, the chip register, ROM reads and the flash ID.
#include "hardware/hardware.h"

#include "runtime/runtime.h"
#include "support/gamecube_hardware.h"

#include <gtest/gtest.h>

#define EXI_CLOCK_TEST_STATUS 0xCC006800u
#define EXI_CLOCK_TEST_CONTROL 0xCC00680Cu
#define EXI_CLOCK_TEST_DATA 0xCC006810u
#define EXI_CLOCK_TEST_SECOND_NS 1000000000ull

// A host clock the tests drive by hand: now_ns returns the stored value and sleep_until_ns jumps
// straight to its deadline, so time passes only through pass_seconds or a sleep.
static uint64_t exi_clock_test_now_ns;
static uint64_t exi_clock_test_now(void) { return exi_clock_test_now_ns; }
static void exi_clock_test_sleep_until(uint64_t deadline) { exi_clock_test_now_ns = deadline; }
static const time_host_clock EXI_CLOCK_TEST_CLOCK = {.now_ns = exi_clock_test_now,
                                                     .sleep_until_ns = exi_clock_test_sleep_until};

class ExiClock : public ::testing::Test {
  protected:
    std::string root;
    void SetUp() override {
        root = test_gamecube_open();
        exi_clock_test_now_ns = 1000 * EXI_CLOCK_TEST_SECOND_NS;
        time_use_clock(&EXI_CLOCK_TEST_CLOCK);
        testing::internal::CaptureStderr();
        hardware_start();
    }
    void TearDown() override {
        testing::internal::GetCapturedStderr();
        test_gamecube_close(root);
    }
    // Selects the chip, sends the command word, moves `bytes` (read, or write of `data`), deselects.
    static uint32_t chip(uint32_t command, uint32_t bytes, uint32_t data = 0) {
        // Each call is one whole command: bit 31 of the command word marks a write, and the
        // deselect at the end means the next call starts again with a fresh command word.
        hw_write(EXI_CLOCK_TEST_STATUS, EXI_SELECT_DEVICE1, 4);
        hw_write(EXI_CLOCK_TEST_DATA, command, 4);
        hw_write(EXI_CLOCK_TEST_CONTROL, 0x35, 4); // immediate, write, 4 bytes
        uint32_t got = 0;
        if (bytes) {
            bool write = (command & 0x80000000u) != 0;
            hw_write(EXI_CLOCK_TEST_DATA, data, 4);
            // Control packs (length − 1) << 4, 4 for a write and 1 to start, so four bytes written
            // gives 0x35 and four read gives 0x31; for a write, got is just what the data register
            // holds afterwards.
            hw_write(EXI_CLOCK_TEST_CONTROL, (bytes - 1) << 4 | (write ? 4u : 0u) | 1, 4);
            got = hw_read(EXI_CLOCK_TEST_DATA, 4);
        }
        hw_write(EXI_CLOCK_TEST_STATUS, 0, 4);
        return got;
    }
    static void pass_seconds(uint64_t seconds) { exi_clock_test_now_ns += seconds * EXI_CLOCK_TEST_SECOND_NS; }
};

TEST_F(ExiClock, TheClockCountsSecondsAndCountsOnFromAWrittenValue) {
    uint32_t first = chip(0x20000000, 4);
    // The clock counts whole guest seconds, so one second of fake time adds exactly one, and a
    // written value (bit 31 set) becomes the new base that keeps counting.
    pass_seconds(1);
    EXPECT_EQ(chip(0x20000000, 4), first + 1);
    chip(0xA0000000, 4, 0x12345678);
    pass_seconds(5);
    EXPECT_EQ(chip(0x20000000, 4), 0x12345678u + 5);
}

TEST_F(ExiClock, SramChecksumsFollowTheSettingsWritten) {
    EXPECT_EQ(exi_clock_sram()[0x13], 0x2C);
    EXPECT_EQ(exi_clock_sram()[0x3B], 0xFF);
    // SRAM is addressed as 0x100 + index << 6 in the command word: index 0x0C gives 0xA0000400 for
    // a write, and the same with bit 31 clear reads.
    chip(0xA0000100 + (0x0C << 6), 4, 0x01020304); // SRAM 0x0C-0x0F
    chip(0xA0000100 + (0x10 << 6), 4, 0xF0F1F2F3); // SRAM 0x10-0x13
    // The big-endian halfwords written add to 0x0102 + 0x0304 + 0xF0F1 + 0xF2F3 = 0x1E7EA, kept to
    // 0xE7EA.
    uint32_t sum = (0x0102 + 0x0304 + 0xF0F1 + 0xF2F3) & 0xFFFF;
    uint32_t checksums = chip(0x20000100, 4); // a read of SRAM 0x00-0x03, after a fresh command word
    EXPECT_EQ(checksums >> 16, sum);
    // The second checksum is the sum of the four words' complements, 4 × 0xFFFF − sum, which is
    // −sum − 4 modulo 0x10000, here 0x1812; the −4 shows exactly four words are summed.
    EXPECT_EQ(checksums & 0xFFFF, (0u - sum - 4) & 0xFFFF);
    EXPECT_EQ(chip(0x20000100 + (0x0C << 6), 4), 0x01020304u) << "the settings read back";
    EXPECT_EQ(chip(0x20000100 + (0x40 << 6), 4) >> 24, chip(0x20000000, 4) >> 24) << "index 68 wraps to the clock";
}

TEST_F(ExiClock, TheChipRegisterAndTheRomAnswer) {
    chip(0xA1000800, 4, 0xCAFEF00D);
    EXPECT_EQ(chip(0x21000800, 4), 0xCAFEF00Du);
    // A ROM read's command word is the ROM offset shifted left by 6 with bit 31 clear; reads in
    // the code area return zero and are counted as a gap, while reads in either font area are not.
    EXPECT_EQ(chip(0x1000u << 6, 4), 0u) << "the ROM's code is not here";
    EXPECT_EQ(gap_debug_count("hw.ipl_rom_code", 0x1000), 1u);
    EXPECT_EQ(chip(0x1FCF00u << 6, 4), 0x59617930u) << "the Western font begins with Yay0";
    EXPECT_EQ(chip(0x1AFF00u << 6, 4), 0x59617930u) << "so does the Japanese font";
    // Reads three bytes past the Japanese font's packed end return zero rather than other data.
    EXPECT_EQ(chip((0x1AFF00u + data_font_japanese_bytes + 3) << 6, 4), 0u) << "past it, zeros";
    EXPECT_EQ(gap_debug_count("hw.ipl_rom_code", 0x1AFF00), 0u);
}

TEST_F(ExiClock, TheFlashIdComesFromTheCardsFormatBytes) {
    // The expected bytes come from the formula run in Python over the same card bytes:
    //   x = int.from_bytes(img[14:20], 'big'); for i in range(12):
    //     x = ((x*1103515245 + 12345) & M) >> 16; out.append((img[i] - (x & 0xFF)) & 0xFF)
    //     x = (((x*1103515245 + 12345) & M) >> 16) & 0x7FFF      (M = 2**64 - 1)
    static const uint8_t expected[12] = {0x39, 0x78, 0xB4, 0xF6, 0x23, 0x81, 0xAC, 0xFC, 0x18, 0x3F, 0x61, 0xA9};
    std::string image(0x80000, '\xFF');
    for (int i = 0; i < 20; i++)
        image[(size_t)i] = (char)(i * 17 + 3);
    // A 512 KiB card whose first 20 bytes are i × 17 + 3 and the rest 0xFF; bytes 14-19 seed the
    // formula and bytes 0-11 are what it subtracts from. The hardware is started again so this
    // card is loaded and the flash-ID bytes at SRAM 0x14 are derived from it.
    ASSERT_TRUE(test_write(root + "/card.raw", image));
    hardware_start();
    EXPECT_EQ(memcmp(exi_clock_sram() + 0x14, expected, 12), 0);
    EXPECT_EQ(exi_clock_sram()[0x3A], 0xF7);
}

// Yay0, decoded here independently of the tool that packs it; empty when the data is malformed.
static std::vector<uint8_t> exi_clock_test_yay0(const std::vector<uint8_t> &in) {
    if (in.size() < 16 || memcmp(in.data(), "Yay0", 4) != 0)
        return {};
    // The header gives the decoded size and the offsets of the link and chunk streams; mask words
    // start at 16 and are consumed 32 bits at a time, top bit first.
    uint32_t size = read_be32(&in[4]), links = read_be32(&in[8]), chunks = read_be32(&in[12]);
    std::vector<uint8_t> out;
    uint32_t mask = 0;
    int bits = 0;
    for (size_t masks = 16; out.size() < size;) {
        if (bits == 0) {
            if (masks + 4 > in.size())
                return {};
            mask = read_be32(&in[masks]), masks += 4, bits = 32;
        }
        bool literal = mask & 0x80000000u;
        mask <<= 1, bits--;
        if (literal) {
            if (chunks >= in.size())
                return {};
            out.push_back(in[chunks++]);
            continue;
        }
        if (links + 2 > in.size())
            return {};
        uint32_t link = (uint32_t)in[links] << 8 | in[links + 1];
        links += 2;
        uint32_t distance = (link & 0xFFF) + 1, n = link >> 12;
        // A link's low 12 bits are distance − 1 and its top 4 bits a count: 0x3005 copies 5 bytes
        // from 6 back; a count of 0 takes the next chunk byte plus 0x12, so 18 to 273 bytes.
        n = n ? n + 2 : (chunks < in.size() ? in[chunks++] + 0x12u : 0);
        if (n == 0 || distance > out.size())
            return {};
        // Copying byte by byte lets a link overlap what it is producing, repeating a short run
        // when distance is less than n.
        for (uint32_t i = 0; i < n; i++)
            out.push_back(out[out.size() - distance]);
    }
    return out;
}

TEST_F(ExiClock, TheRomHoldsBothFontsInTheConsolesFormat) {
    static const struct {
        const char *name;
        uint32_t rom_at;
        const uint8_t *data;
        uint32_t bytes, room, type, first, inked, blank; // glyphs: "A" / "あ" (row 4, cell 2) and a space
    } fonts[] = {
        {"Western", EXI_CLOCK_WESTERN_FONT_ROM_AT, data_font_western, data_font_western_bytes, 6478, 0, 0x20, 'A' - 0x20, 0},
        {"Japanese", EXI_CLOCK_JAPANESE_FONT_ROM_AT, data_font_japanese, data_font_japanese_bytes, 259626, 2, 0, 3 * 94 + 1, 0},
    };
    for (const auto &f : fonts) {
        SCOPED_TRACE(f.name);
        ASSERT_LE(f.bytes, f.room) << "the ROM's room for it";
        // The font by a DMA from the chip, as a game's OS reads it.
        hw_write(EXI_CLOCK_TEST_STATUS, EXI_SELECT_DEVICE1, 4);
        hw_write(EXI_CLOCK_TEST_DATA, f.rom_at << 6, 4);
        hw_write(EXI_CLOCK_TEST_CONTROL, 0x35, 4);
        // The DMA length is rounded up to a multiple of 32; 6478 bytes, for example, would move
        // 6496.
        uint32_t rounded = (f.bytes + 31) & ~31u;
        hw_write(0xCC006804, 0x80100000, 4);
        hw_write(0xCC006808, rounded, 4);
        hw_write(EXI_CLOCK_TEST_CONTROL, 0x03, 4);
        hw_write(EXI_CLOCK_TEST_STATUS, 0, 4);
        std::vector<uint8_t> packed(guest_host(0x80100000), guest_host(0x80100000) + f.bytes);
        ASSERT_EQ(memcmp(packed.data(), f.data, f.bytes), 0);
        // The last byte moved is the font's own last byte only when no rounding was needed.
        EXPECT_EQ(guest_read8(0x80100000 + rounded - 1), rounded == f.bytes ? packed.back() : 0)
            << "past the font the ROM reads zeros";

        std::vector<uint8_t> font = exi_clock_test_yay0(packed);
        ASSERT_GE(font.size(), 0x30u);
        EXPECT_EQ(read_be16(&font[0x00]), f.type);
        EXPECT_EQ(read_be16(&font[0x02]), f.first);
        EXPECT_EQ(read_be16(&font[0x18]), 0u) << "I4 sheets";
        uint32_t cell = read_be16(&font[0x10]), columns = read_be16(&font[0x1A]), width = read_be16(&font[0x1E]);
        uint32_t widths = read_be16(&font[0x22]), sheet = read_be32(&font[0x24]), sheet_bytes = read_be32(&font[0x28]);
        // The decoded font must end exactly where its glyph sheet ends.
        ASSERT_EQ(font.size(), (size_t)sheet + sheet_bytes);
        EXPECT_GT(font[widths + f.inked], 0) << "the inked glyph has a width";
        // Ink in one glyph's cell, none in the space's (2-bit pixels in 8x8 tiles, sheets stacked).
        auto ink = [&](uint32_t glyph) {
            // A glyph's cell starts at (glyph % columns × cell, glyph / columns × cell); each 8×8
            // tile is 16 bytes, two per row, four pixels per byte with the leftmost in the top
            // bits.
            uint32_t x0 = glyph % columns * cell, y0 = glyph / columns * cell, sum = 0;
            for (uint32_t y = y0; y < y0 + cell; y++)
                for (uint32_t x = x0; x < x0 + cell; x++) {
                    uint32_t tile = (y / 8) * (width / 8) + x / 8;
                    sum += font[sheet + tile * 16 + (y % 8) * 2 + (x % 8) / 4] >> (6 - 2 * (x % 4)) & 3;
                }
            return sum;
        };
        EXPECT_GT(ink(f.inked), 20u);
        EXPECT_EQ(ink(f.blank), 0u);
    }
}
