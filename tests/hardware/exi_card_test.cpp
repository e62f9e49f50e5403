// The memory card in slot A, through the external interface's registers: loading and making the
// card file (and the files it must never touch), the card's commands, page wrap, erase and program
// by immediate and DMA transfers, and saves that fail and are tried again.
#include "hardware/hardware.h"

#include "runtime/runtime.h"
#include "support/gamecube_hardware.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#define EXI_TEST_STATUS 0xCC006800u
#define EXI_TEST_DMA_ADDRESS 0xCC006804u
#define EXI_TEST_DMA_LENGTH 0xCC006808u
#define EXI_TEST_CONTROL 0xCC00680Cu
#define EXI_TEST_DATA 0xCC006810u

// A store whose writes fail while `exi_card_test_failing` is set, and counts the writes it takes.
static bool exi_card_test_failing;
static int exi_card_test_writes;
static bool exi_card_test_write_at(int fd, const uint8_t *data, size_t bytes, uint64_t offset) {
    if (exi_card_test_failing) {
        errno = ENOSPC;
        return false;
    }
    exi_card_test_writes++;
    return pwrite(fd, data, bytes, (off_t)offset) == (ssize_t)bytes;
}
// Opens fail with "permission denied" for writing while `exi_card_test_read_only` is set, as for a
// file or folder this user may not write (root may write anything, so the test can't rely on modes).
static bool exi_card_test_read_only;
static int exi_card_test_open(const char *path, int flags, int mode) {
    if (exi_card_test_read_only && (flags & (O_RDWR | O_WRONLY | O_CREAT))) {
        errno = EACCES;
        return -1;
    }
    return open(path, flags, mode);
}
static const exi_card_store exi_card_test_store = {.open_file = exi_card_test_open, .write_at = exi_card_test_write_at};

class ExiCard : public ::testing::Test {
  protected:
    std::string root, path;

    void SetUp() override {
        root = test_gamecube_open();
        path = root + "/card.raw";
        exi_card_test_failing = false;
        exi_card_test_writes = 0;
        exi_card_test_read_only = false;
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        testing::internal::GetCapturedStderr();
        test_gamecube_close(root);
    }
    // Starts the hardware; what it said on the way.
    std::string start(void) {
        std::string before = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        hardware_start();
        std::string said = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return said;
    }

    static void select(bool on) { hw_write(EXI_TEST_STATUS, on ? EXI_SELECT_DEVICE0 : 0, 4); }
    // One byte each way through an immediate read-and-write transfer.
    static uint8_t byte(uint8_t out) {
        hw_write(EXI_TEST_DATA, (uint32_t)out << 24, 4);
        hw_write(EXI_TEST_CONTROL, 0x09, 4);
        return (uint8_t)(hw_read(EXI_TEST_DATA, 4) >> 24);
    }
    // A whole command between select and deselect; the answers.
    static std::vector<uint8_t> command(const std::vector<uint8_t> &bytes) {
        std::vector<uint8_t> answers;
        select(true);
        for (uint8_t b : bytes)
            answers.push_back(byte(b));
        select(false);
        return answers;
    }
    // The address bytes of read and page program for a card address.
    static std::vector<uint8_t> addressed(uint8_t command_byte, uint32_t address) {
        return {command_byte, (uint8_t)(address >> 17), (uint8_t)(address >> 9), (uint8_t)((address >> 7) & 3),
                (uint8_t)(address & 0x7F)};
    }
    static void dma(uint32_t address, uint32_t length, uint32_t direction) {
        hw_write(EXI_TEST_DMA_ADDRESS, address, 4);
        hw_write(EXI_TEST_DMA_LENGTH, length, 4);
        hw_write(EXI_TEST_CONTROL, direction << 2 | 3, 4);
    }
    std::string on_disk(uint32_t at, uint32_t length) { return test_read(path).substr(at, length); }
    static std::string in_memory(uint32_t at, uint32_t length) {
        uint32_t size = 0;
        const uint8_t *image = exi_card_image(&size);
        return image ? std::string((const char *)image + at, length) : "<no card>";
    }
};

TEST_F(ExiCard, CardFilesAreLoadedMadeOrRefusedButNeverReplaced) {
    static const struct {
        const char *name;
        int64_t bytes;          // -1: no file
        uint32_t size;          // of the card in the slot; 0: empty
        const char *said;
    } cases[] = {
        {"no file: a blank 2 MiB card", -1, 0x200000, "memory card: a blank one in "},
        {"a 0-byte leftover is a missing card", 0, 0x200000, "memory card: a blank one in "},
        {"512 KiB", 0x80000, 0x80000, ""},
        {"16 MiB", 0x1000000, 0x1000000, ""},
        {"3,000,000 bytes", 3000000, 0, "isn't a card image (3000000 bytes), so slot A is empty\n"},
        {"1.5 MiB, a multiple of 512 KiB but no card size", 0x180000, 0, "isn't a card image (1572864 bytes)"},
        {"32 MiB", 0x2000000, 0, "isn't a card image (33554432 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        remove(path.c_str());
        std::string bytes = c.bytes < 0 ? "" : std::string((size_t)c.bytes, '\x5A');
        if (c.bytes >= 0) {
            ASSERT_TRUE(test_write(path, bytes));
        }
        std::string said = start();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        uint32_t size = 0;
        const uint8_t *image = exi_card_image(&size);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(hw_read(EXI_TEST_STATUS, 4) & 0x1000, c.size ? 0x1000u : 0u) << "device present";
        if (c.size && c.bytes > 0) {
            EXPECT_EQ(std::string((const char *)image, size), bytes);
        }
        exi_shutdown();
        std::string after = test_read(path);
        std::string expected = c.size && c.bytes <= 0 ? std::string(c.size, '\xFF') : bytes;
        EXPECT_EQ(after, expected) << "a blank card is on disk; an existing file is left as it was";
    }
}

TEST_F(ExiCard, AFileThatCantBeWrittenIsUsedInMemoryAndLeftAlone) {
    std::string bytes(0x80000, '\x33');
    ASSERT_TRUE(test_write(path, bytes));
    exi_card_use_store(&exi_card_test_store);
    exi_card_test_read_only = true;
    std::string said = start();
    EXPECT_NE(said.find("memory card: can't write " + path + ": Permission denied; the game's saves stay in memory only\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(in_memory(0, 16), bytes.substr(0, 16));
    command({0xF1, 0, 0}); // erase sector 0: in memory only
    EXPECT_EQ(in_memory(0, 4), std::string(4, '\xFF'));
    exi_shutdown();
    EXPECT_EQ(test_read(path), bytes);

    // Where no card can be made the card lives in memory and no file appears.
    std::string missing = root + "/not-made.raw";
    setenv("SKERRY_MEMORY_CARD_A", missing.c_str(), 1);
    said = start();
    EXPECT_NE(said.find("memory card: can't make " + missing + ": Permission denied; saves stay in memory only\n"),
              std::string::npos)
        << said;
    EXPECT_TRUE(exi_card_present());
    EXPECT_FALSE(test_exists(missing));
}

TEST_F(ExiCard, IdentifyStatusFlashIdAndClearStatusAnswer) {
    start();
    EXPECT_EQ(command({0x00, 0, 0, 0, 0, 0}), (std::vector<uint8_t>{0xFF, 0x80, 0, 0, 0, 0x10})) << "2 MiB: size code 16";
    EXPECT_EQ(command({0x83, 0, 0}), (std::vector<uint8_t>{0xC1, 0xC1, 0xC1}));
    EXPECT_EQ(command({0x85, 0, 0, 0, 0, 0}), (std::vector<uint8_t>{0xFF, 0xC2, 0xC2, 0x21, 0xC2, 0x21}));
    command({0x81, 0x01}); // interrupt enable
    command({0xF1, 0, 0}); // erase sector: finished, the card wants its interrupt
    EXPECT_EQ(exi_card_debug_status(), 0x41u);
    hw_write(EXI_TEST_STATUS, 0x01, 4); // the EXI interrupt mask
    EXPECT_TRUE(pi_cause_read(0) & (1u << HW_IRQ_EXTERNAL));
    command({0x89});
    hw_write(EXI_TEST_STATUS, 0x0B, 4); // clear the interrupt bits, keep the mask
    EXPECT_FALSE(pi_cause_read(0) & (1u << HW_IRQ_EXTERNAL));
    EXPECT_EQ(exi_card_debug_status(), 0x41u);
    command({0x77});
    EXPECT_EQ(gap_debug_count("hw.gc_memory_card", 0x77), 1u);
}

TEST_F(ExiCard, ReadsWrapInTheirPageAndProgramWritesOnDeselectByImmediateAndAtOnceByDma) {
    std::string bytes(0x80000, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (char)(i ^ (i >> 9));
    ASSERT_TRUE(test_write(path, bytes));
    start();
    exi_card_use_store(&exi_card_test_store);

    // A read of 0x2000: bytes 5-8 are latency, data from byte 9; at 0x21FE the page wraps.
    std::vector<uint8_t> read = addressed(0x52, 0x2000);
    read.resize(9 + 4);
    std::vector<uint8_t> got = command(read);
    EXPECT_EQ(std::string(got.begin() + 9, got.end()), bytes.substr(0x2000, 4));
    read = addressed(0x52, 0x21FE);
    read.resize(9 + 4);
    got = command(read);
    EXPECT_EQ(std::string(got.begin() + 9, got.end()), bytes.substr(0x21FE, 2) + bytes.substr(0x2000, 2));

    // Erase a sector, then program 128 bytes of it by immediate bytes: nothing lands before deselect.
    command({0xF1, 0x00, 0x08}); // the 8 KiB sector holding 0x1000
    EXPECT_EQ(on_disk(0, 0x2000), std::string(0x2000, '\xFF')) << "sector 0, saved with its command";
    std::string page(128, '\0');
    for (size_t i = 0; i < page.size(); i++)
        page[i] = (char)(0xA0 + i);
    select(true);
    for (uint8_t b : addressed(0xF2, 0x1000))
        byte(b);
    for (char c : page)
        byte((uint8_t)c);
    EXPECT_EQ(in_memory(0x1000, 128), std::string(128, '\xFF')) << "not before the deselect";
    int writes_before = exi_card_test_writes;
    select(false);
    EXPECT_EQ(in_memory(0x1000, 128), page);
    EXPECT_EQ(on_disk(0x1000, 128), page);
    EXPECT_EQ(exi_card_test_writes, writes_before + 1) << "one save per command";

    // The same by DMA (after the address bytes): in the image at once, on disk with the command.
    memcpy(guest_host(0x80010000), page.data(), 128);
    select(true);
    for (uint8_t b : addressed(0xF2, 0x1080))
        byte(b);
    dma(0x80010000, 128, 1);
    EXPECT_EQ(in_memory(0x1080, 128), page);
    select(false);
    EXPECT_EQ(on_disk(0x1080, 128), page);
    // And back by a DMA read.
    select(true);
    for (uint8_t b : addressed(0x52, 0x1000))
        byte(b);
    dma(0x80020000, 256, 0);
    select(false);
    EXPECT_EQ(std::string((const char *)guest_host(0x80020000), 256), page + page);
    // A DMA from outside guest RAM moves nothing.
    select(true);
    for (uint8_t b : addressed(0xF2, 0x3000))
        byte(b);
    dma(0x81800000, 128, 1);
    select(false);
    EXPECT_EQ(gap_debug_count("hw.gc_memory_card", 0x81800000), 1u);
    EXPECT_EQ(in_memory(0x3000, 128), bytes.substr(0x3000, 128));
}

TEST_F(ExiCard, ProgramWrapsWithinItsPageAndEraseCardBlanksEverything) {
    start();
    select(true);
    for (uint8_t b : addressed(0xF2, 0x11F0))
        byte(b);
    for (int i = 0; i < 32; i++)
        byte((uint8_t)i);
    select(false);
    EXPECT_EQ(in_memory(0x11F0, 16), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F", 16));
    EXPECT_EQ((uint8_t)in_memory(0x1000, 1)[0], 16) << "the 17th byte wrapped to the page's start";
    EXPECT_EQ((uint8_t)in_memory(0x1200, 1)[0], 0xFF) << "the next page is untouched";
    command({0xF4, 0, 0});
    EXPECT_EQ(on_disk(0, 0x200000), std::string(0x200000, '\xFF'));
}

TEST_F(ExiCard, AFailedSaveIsKeptAndWrittenWithTheNextCommand) {
    start();
    exi_card_use_store(&exi_card_test_store);
    exi_card_test_failing = true;
    select(true);
    for (uint8_t b : addressed(0xF2, 0x4000))
        byte(b);
    byte(0x11), byte(0x22);
    select(false);
    std::string said = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_NE(said.find("memory card: can't write " + path + ": No space left on device"), std::string::npos) << said;
    EXPECT_EQ(in_memory(0x4000, 2), "\x11\x22");
    EXPECT_EQ(on_disk(0x4000, 2), "\xFF\xFF");

    exi_card_test_failing = false;
    select(true);
    for (uint8_t b : addressed(0xF2, 0x8000))
        byte(b);
    byte(0x33);
    select(false);
    EXPECT_EQ(on_disk(0x4000, 2), "\x11\x22") << "the failed range went with the next save";
    EXPECT_EQ(on_disk(0x8000, 1), "\x33");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("takes the game's saves again"), std::string::npos);
    testing::internal::CaptureStderr();
}
