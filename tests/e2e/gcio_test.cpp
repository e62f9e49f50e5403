// The GameCube I/O program packed by skerry-pack from its GameCube image and run by the real
// executable: the disc interface's reads, interrupts and errors, the memory card's erase, page
// programs and reads (and the card file holding the same bytes afterwards), the clock, and the
// head of the boot ROM's Western font, and controller port 1 polled each field.
#include "e2e/e2e.h"
#include "support/test_folder.h"

#include <gtest/gtest.h>

#include <stdlib.h>

static bool gcio_has(const e2e_result &run, const std::string &text) { return run.output.find(text) != std::string::npos; }

// The number (hex) printed after `label`, or -1.
static long gcio_printed(const e2e_result &run, const std::string &label) {
    size_t at = run.output.find(label + " ");
    return at == std::string::npos ? -1 : strtol(run.output.c_str() + at + label.size() + 1, nullptr, 16);
}

static uint32_t gcio_fnv32(const std::string &bytes) {
    uint32_t hash = 0x811C9DC5u;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 0x01000193u;
    return hash;
}

TEST(GameCubeIo, DiscCardClockRomFontAndPadThroughTheirRegisters) {
    std::string folder = e2e_temp_folder(), game = folder + "/game.skd", card = folder + "/card.raw";
    e2e_run_options pack;
    pack.program = SKERRY_PACK;
    pack.no_display = true;
    pack.args = {"--title-library", e2e_guest_library("gcio"), e2e_guest_folder("gcio") + "/disc.iso", game};
    e2e_result packed = e2e_run(pack);
    ASSERT_EQ(packed.exit_code, 0) << packed.output;

    e2e_run_options options;
    options.args = {game};
    options.env = {"SKERRY_CACHE=" + folder + "/cache", "SKERRY_MEMORY_CARD_A=" + card};
    e2e_result run = e2e_run(options);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(gcio_has(run, "memory card: a blank one in " + card + "\n")) << run.output;

    // Disc: the ID, 64 KiB of block.bin, two transfer-complete interrupts, then the error path.
    std::string block = test_read(e2e_guest_folder("gcio") + "/files/block.bin");
    ASSERT_GE(block.size(), 0x10000u);
    EXPECT_TRUE(gcio_has(run, "gcio: the disc ID matches low memory\n")) << run.output;
    EXPECT_EQ(gcio_printed(run, "gcio: block fnv"), (long)gcio_fnv32(block.substr(0, 0x10000))) << run.output;
    EXPECT_EQ(gcio_printed(run, "gcio: transfer-complete interrupts"), 2) << run.output;
    EXPECT_EQ(gcio_printed(run, "gcio: error after a read past MEM1"), 0x052100) << run.output;
    EXPECT_EQ(gcio_printed(run, "gcio: error asked again"), 0) << run.output;
    EXPECT_EQ(gcio_printed(run, "gcio: device-error interrupts"), 1) << run.output;

    // Card: the two pages read back, and the file holds them in an erased sector of a 2 MiB card.
    std::string pages(256, '\0');
    for (size_t i = 0; i < pages.size(); i++)
        pages[i] = (char)(i * 13 + 5);
    EXPECT_EQ(gcio_printed(run, "gcio: card pages read back, fnv"), (long)gcio_fnv32(pages)) << run.output;
    std::string image = test_read(card);
    ASSERT_EQ(image.size(), 0x200000u);
    EXPECT_EQ(image.substr(0x8000, 256), pages);
    EXPECT_EQ(image.substr(0x8100, 0x1F00), std::string(0x1F00, '\xFF'));

    // Clock: whole guest seconds across a 2-second sleep.
    long seconds = gcio_printed(run, "gcio: clock seconds across a 2 s sleep");
    EXPECT_GE(seconds, 2) << run.output;
    EXPECT_LE(seconds, 3) << run.output;

    // Boot ROM: the Western font built into the executable, Yay0-compressed.
    std::string font = test_read(SKERRY_BUILD_DIR "/src/font_western.bin");
    ASSERT_GE(font.size(), 8u);
    EXPECT_EQ(gcio_printed(run, "gcio: ROM font magic"), 0x59617930) << run.output;
    long size = (long)((uint8_t)font[4] << 24 | (uint8_t)font[5] << 16 | (uint8_t)font[6] << 8 | (uint8_t)font[7]);
    EXPECT_EQ(gcio_printed(run, "gcio: ROM font size"), size) << run.output;

    // Controller port 1: a report each field with nothing held (sticks centred, mode 3), and the
    // standard controller's identity.
    long reports = gcio_printed(run, "gcio: pad reports in half a second");
    EXPECT_GE(reports, 25) << run.output;
    EXPECT_LE(reports, 35) << run.output;
    EXPECT_EQ(gcio_printed(run, "gcio: pad report high"), 0x00808080) << run.output;
    EXPECT_EQ(gcio_printed(run, "gcio: pad report low"), 0x80800000) << run.output;
    EXPECT_EQ(gcio_printed(run, "gcio: pad identifies as"), 0x090000) << run.output;
}

TEST(GameCubeIo, AWiiGameHasNoCardAndNoGameCubeInterfaces) {
    e2e_result run = e2e_run_guest("disc");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_FALSE(gcio_has(run, "memory card:")) << run.output;
    EXPECT_FALSE(gcio_has(run, "a GameCube disc")) << run.output;
}

// Controller port 1 follows the keyboard as controllers.ini binds it by default: Enter holds A and
// W pushes the main stick up, held before the program looks at the port.
TEST(GameCubeIo, ThePolledPadCarriesTheKeysPlayerOneHolds) {
    e2e_process process;
    ASSERT_TRUE(e2e_start(e2e_guest_options("gcio", {"GCIO_PAD_WAIT=20"}), &process));
    unsigned long window = e2e_find_window(&process, 30);
    ASSERT_NE(window, 0u) << e2e_wait(&process).output;
    e2e_x_tool(&process, "xdotool keydown --window " + std::to_string(window) + " Return w");
    e2e_result run = e2e_wait(&process);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(gcio_printed(run, "gcio: pad held high"), 0x018080FF) << run.output;
    EXPECT_EQ(gcio_printed(run, "gcio: pad held low"), 0x80800000) << run.output;
}
