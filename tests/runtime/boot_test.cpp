// The game's program and the low-memory globals.
#include "runtime/runtime.h"

#include "hardware/hardware.h"
#include "ios/ios.h"
#include "support/test_folder.h"

#include <gtest/gtest.h>

#include <vector>

// A DOL with one text section at `address` holding `bytes` bytes, entry at its start.
static std::vector<uint8_t> boot_test_dol(uint32_t address, uint32_t bytes) {
    // Header fields as this helper writes them: section 0's file offset at 0x00, its load address
    // at 0x48, its size at 0x90, and the entry at 0xE0. The section bytes follow the 0x100-byte
    // header, numbered from 1 so that they differ from zero fill.
    std::vector<uint8_t> dol(0x100 + bytes, 0);
    write_be32(&dol[0x00], 0x100);
    write_be32(&dol[0x48], address);
    write_be32(&dol[0x90], bytes);
    write_be32(&dol[0xE0], address);
    for (uint32_t i = 0; i < bytes; i++)
        dol[0x100 + i] = (uint8_t)(i + 1);
    return dol;
}

// Offsets sit at 0x00 + 4*i and sizes at 0x90 + 4*i. Section 0 ends at 0x120 and section 9 at
// 0x4010, the largest. Section 3 has size 0 and is ignored. An empty header still yields 0x100,
// the header itself.
TEST(Boot, ProgramBytesIsTheLargestSectionEnd) {
    std::vector<uint8_t> header(0x100, 0);
    EXPECT_EQ(program_bytes(header.data()), 0x100u); // nothing in it at all
    write_be32(&header[0x00], 0x100), write_be32(&header[0x90], 0x20);
    write_be32(&header[0x04 * 9], 0x4000), write_be32(&header[0x90 + 4 * 9], 0x10);
    write_be32(&header[0x04 * 3], 0x9000); // an offset whose size is 0 does not count
    EXPECT_EQ(program_bytes(header.data()), 0x4010u);
    // 0xFFFFFFF0 + 0x20 = 0x100000010, a sum that only fits in a 64-bit result.
    write_be32(&header[0x04 * 17], 0xFFFFFFF0), write_be32(&header[0x90 + 4 * 17], 0x20);
    EXPECT_EQ(program_bytes(header.data()), 0x100000010ull); // 64-bit: never wraps
}

TEST(Boot, UnsoundProgramsAreRefused) {
    struct {
        const char *name;
        std::vector<uint8_t> dol;
        const char *why;
    } cases[] = {
        {"sound", boot_test_dol(0x80004000, 0x40), nullptr},
        {"shorter than its header", std::vector<uint8_t>(0x80, 0), "cut short"},
        {"cut short", boot_test_dol(0x80004000, 0x40), "cut short"},
        {"section outside RAM", boot_test_dol(0xCC000000, 0x40), "section 0"},
        {"section past MEM1", boot_test_dol(0x817FFFF0, 0x40), "section 0"},
        {"BSS outside RAM", boot_test_dol(0x80004000, 0x40), "BSS"},
    };
    // Dropping the last byte leaves the section one byte past the end of the data.
    cases[2].dol.resize(cases[2].dol.size() - 1);
    // The BSS address is at 0xD8 and its size at 0xDC. 0x817FF000 + 0x2000 = 0x81801000, which
    // runs past the end of MEM1.
    write_be32(&cases[5].dol[0xD8], 0x817FF000);
    write_be32(&cases[5].dol[0xDC], 0x2000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The reason is checked as a substring, so only its key words are fixed.
        char why[128] = "";
        bool sound = boot_program_is_sound(c.dol.data(), c.dol.size(), why, sizeof why);
        EXPECT_EQ(sound, c.why == nullptr);
        if (c.why) {
            EXPECT_NE(strstr(why, c.why), nullptr) << why;
        }
    }
}

class BootMemory : public testing::Test {
  protected:
    void SetUp() override {
        guest_memory_init();
        hardware_start();
    }
    // Clearing the title and the GameCube flag keeps one test's boot setup out of the next.
    void TearDown() override {
        title_use(nullptr);
        gamecube_mode = 0;
        guest_memory_shutdown();
    }
    title_record record = {};
    boot_record disc = {};
    // An odd length of 0x31 shows the placement being rounded down to 32 bytes.
    std::vector<uint8_t> file_table = std::vector<uint8_t>(0x31, 0xEE);

    // The fourth byte of the game code is replaced by the region letter, so "SKTX" becomes "SKTE",
    // "SKTP" and so on.
    void boot_wii(uint32_t ios, char region) {
        record.stamp = TITLE_STAMP;
        record.ios_number = ios;
        title_use(&record);
        memcpy(disc.header, "SKTX", 4);
        disc.header[3] = (uint8_t)region;
        disc.file_table = file_table.data();
        disc.file_table_length = file_table.size();
        gamecube_mode = 0;
        set_up_low_memory(&disc);
    }
};

// IOS 22 ends the arena at 0x93400000, 28 at 0x93800000, and 23 and 36 at 0x93600000. 0x3130 holds
// the end minus 0x20000 and 0x3140 holds the IOS number shifted up 16 bits (22 gives 0x00160000).
// 0x3148 and 0x314C are written only for 28 and 36; for 28, 0x314C is 0x93820000.
TEST_F(BootMemory, ArenaEndFollowsTheIosNumber) {
    static const struct {
        uint32_t ios, arena_end;
        bool late_words;
    } cases[] = {{22, 0x93400000, false}, {28, 0x93800000, true}, {36, 0x93600000, true}, {23, 0x93600000, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ios);
        // Clearing between cases means a zero at 0x3148 proves it was not written, rather than
        // being left from the last case.
        memset(guest_host(0x80003000), 0, 0x200);
        boot_wii(c.ios, 'E');
        EXPECT_EQ(guest_read32(0x80003120), c.arena_end);
        EXPECT_EQ(guest_read32(0x80003130), c.arena_end - 0x20000);
        EXPECT_EQ(guest_read32(0x80003140), c.ios << 16);
        EXPECT_EQ(guest_read32(0x80003148), c.late_words ? c.arena_end : 0u);
        EXPECT_EQ(guest_read32(0x8000314C), c.late_words ? (c.arena_end | 0x20000) : 0u);
    }
}

TEST_F(BootMemory, FileTableSitsBelowTheTopOfMem1) {
    boot_wii(58, 'E');
    // (0x817FEC60 - 0x31) = 0x817FEC2F, and rounding down to 32 bytes gives 0x817FEC20. The
    // pointer is stored at 0x38 and the length at 0x3C.
    uint32_t placed = (0x817FEC60u - 0x31u) & ~31u;
    EXPECT_EQ(guest_read32(0x80000038), placed);
    EXPECT_EQ(guest_read32(0x8000003C), 0x31u);
    EXPECT_EQ(guest_read8(placed + 0x30), 0xEE);
    EXPECT_EQ(guest_read32(0x80003180), 0x534B5445u); // the game code as stored: "SKTE"
}

// Only 'P' and 'D' set the PAL word at 0xCC to 1. The other letters, and a zero byte, leave it at
// 0.
TEST_F(BootMemory, RegionLetterChoosesTheVideoStandard) {
    static const struct {
        char region;
        uint32_t pal;
    } cases[] = {{'E', 0}, {'J', 0}, {'K', 0}, {'W', 0}, {0, 0}, {'P', 1}, {'D', 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.region);
        boot_wii(58, c.region);
        EXPECT_EQ(guest_read32(0x800000CC), c.pal);
    }
    EXPECT_EQ(hw_peek(0xCC002030, 4), 0x110701AEu); // PAL timing went to the video registers
}

// The console's settings win over the disc's letter, and their scrambled block lands at 0x80003800.
TEST_F(BootMemory, ConsoleSettingsGoToLowMemoryAndChooseTheVideo) {
    std::string folder = test_make_folder();
    setenv("SKERRY_SAVES", (folder + "/saves").c_str(), 1);
    files_init();
    files_start(nullptr);
    testing::internal::CaptureStderr();
    // The console settings are made for an American console; the message this prints is not
    // checked.
    console_settings_make('E');
    (void)testing::internal::GetCapturedStderr();
    uint8_t raw[CONSOLE_SETTINGS_BYTES];
    ASSERT_TRUE(console_settings_raw(raw));
    // The area is zeroed first, so a match with the raw block proves the boot wrote it.
    memset(guest_host(0x80003800), 0, CONSOLE_SETTINGS_BYTES);
    boot_wii(58, 'P');
    EXPECT_EQ(memcmp(guest_host(0x80003800), raw, sizeof raw), 0);
    EXPECT_EQ(guest_read32(0x800000CC), 0u); // an American console shows NTSC whatever the disc says
    files_shutdown();
    unsetenv("SKERRY_SAVES");
    test_remove_folder(folder);
}
