// /dev/di: answers with and without a disc in the real drive (packed game files made here), buffer
// checks, the region adjustments and the queries, with request records in guest memory.
#include "ios/ios.h"

#include "console/console.h"
#include "runtime/runtime.h"
#include "support/disc_builder.h"
#include "support/title_builders.h"

#include <gtest/gtest.h>

// Guest addresses in MEM1 for the request record, its 0x20-byte input block, the ioctlv vector
// table and the output buffer; the output sits 64 KiB above the record.
#define DI_TEST_REQUEST 0x80010000u
#define DI_TEST_INPUT 0x80010100u
#define DI_TEST_TABLE 0x80010200u
#define DI_TEST_OUTPUT 0x80020000u

// Each test starts with no disc and an empty folder. TearDown ejects the disc and unhooks any
// settings callback a test installed before the folder and titles go away.
class Di : public testing::Test {
  protected:
    std::string folder;

    // Puts a packed game file of these entries in the drive.
    void insert(const std::vector<test_disc_entry> &entries) {
        // Every insert reuses the same file name, so inserting again replaces the packed game;
        // drive_insert answers 1 when the disc is in.
        std::string path = folder + "/game.skd";
        ASSERT_TRUE(test_write(path, test_pack(entries)));
        ASSERT_EQ(drive_insert(path.c_str()), 1);
        ASSERT_TRUE(drive_has_disc());
    }

    void SetUp() override {
        guest_memory_init();
        gap_init();
        titles_init();
        // Ejects in case a disc from an earlier test is still in the drive.
        drive_eject();
        folder = test_make_folder();
    }
    void TearDown() override {
        drive_eject();
        titles_use_settings(nullptr);
        test_remove_folder(folder);
        titles_shutdown();
        gap_shutdown();
        guest_memory_shutdown();
    }

    // An ioctl with input words 1-3 and an output (address as the game writes it) of `length` bytes
    // filled with 0xEE when it is in RAM.
    int32_t ioctl(uint32_t number, std::vector<uint32_t> words, uint32_t output = DI_TEST_OUTPUT, uint32_t length = 0x20,
                  uint32_t input = DI_TEST_INPUT) {
        // The record holds the ioctl number at +12, the input address and length at +16 and +20,
        // and the output address and length at +24 and +28.
        guest_write32(DI_TEST_REQUEST + 12, number);
        guest_write32(DI_TEST_REQUEST + 16, input);
        guest_write32(DI_TEST_REQUEST + 20, 0x20);
        guest_write32(DI_TEST_REQUEST + 24, output);
        guest_write32(DI_TEST_REQUEST + 28, length);
        // Input word 0 carries the command in its top byte, so 0x71 becomes 0x71000000; the given
        // words follow as words 1 to 3.
        guest_write32(DI_TEST_INPUT, number << 24);
        for (size_t i = 0; i < words.size(); i++)
            guest_write32(DI_TEST_INPUT + 4 * (uint32_t)(i + 1), words[i]);
        // Only an output wholly in RAM with a nonzero physical address is filled, so a first word
        // of 0xEEEEEEEE afterwards means the device left the output alone. The address is given
        // physical and made virtual by setting bit 31.
        if (guest_range_is_ram(output | 0x80000000u, length) && (output & 0x7FFFFFFF))
            memset(guest_host(output), 0xEE, length);
        // Command 6 is an ioctl; open_partition uses 7 for the ioctlv.
        return di_request(6, DI_TEST_REQUEST);
    }

    // Open partition with the given output vectors {address, length}.
    int32_t open_partition(std::vector<std::pair<uint32_t, uint32_t>> outputs) {
        // Ioctlv 0x8B with one input, the 0x20-byte block at DI_TEST_INPUT, and the given outputs;
        // every address in the record and the table is physical.
        guest_write32(DI_TEST_REQUEST + 12, 0x8B);
        guest_write32(DI_TEST_REQUEST + 16, 1);
        guest_write32(DI_TEST_REQUEST + 20, (uint32_t)outputs.size());
        guest_write32(DI_TEST_REQUEST + 24, DI_TEST_TABLE & 0x3FFFFFFF);
        guest_write32(DI_TEST_TABLE, DI_TEST_INPUT & 0x3FFFFFFF);
        guest_write32(DI_TEST_TABLE + 4, 0x20);
        for (size_t i = 0; i < outputs.size(); i++) {
            // Output vectors follow the input's entry in the table, 8 bytes each, as address then
            // length.
            guest_write32(DI_TEST_TABLE + 8 + 8 * (uint32_t)i, outputs[i].first);
            guest_write32(DI_TEST_TABLE + 12 + 8 * (uint32_t)i, outputs[i].second);
        }
        return di_request(7, DI_TEST_REQUEST);
    }

    // A word of the output buffer at a byte offset, read through its virtual address.
    uint32_t out(uint32_t at = 0) { return guest_read32(DI_TEST_OUTPUT + at); }
};

// Without a disc, status queries still answer and fill their output, and cover status gives 1 for
// empty. Commands that need the medium fail and leave the output untouched, and unknown numbers
// are not modelled.
TEST_F(Di, WithoutADisc) {
    static const struct {
        const char *name;
        uint32_t ioctl;
        int32_t answer;
        uint32_t word; // the output's first word afterwards
    } cases[] = {
        {"cover status: empty", 0x88, DI_OK, 1},
        {"cover register: empty", 0x7A, DI_OK, 1},
        {"request error: no medium", 0xE0, DI_OK, 0x01023A00},
        {"status register", 0x95, DI_OK, 0},
        {"audio buffer configuration", 0xE4, DI_OK, 0},
        {"read", 0x71, DI_ERROR, 0xEEEEEEEE},
        {"read the disc ID", 0x70, DI_ERROR, 0xEEEEEEEE},
        {"unencrypted read", 0x8D, DI_ERROR, 0xEEEEEEEE},
        {"seek", 0xAB, DI_ERROR, 0xEEEEEEEE},
        {"another drive command", 0x75, DI_ERROR, 0xEEEEEEEE},
        {"clear the cover interrupt", 0x86, DI_OK, 0xEEEEEEEE},
        {"reset", 0x8A, DI_OK, 0xEEEEEEEE},
        {"close the partition", 0x8C, DI_OK, 0xEEEEEEEE},
        {"audio status", 0xE2, DI_OK, 0xEEEEEEEE},
        {"stop the motor and eject", 0xE3, DI_OK, 0xEEEEEEEE},
        {"not a drive command", 0x99, IOS_ANSWER_NOT_MODELLED, 0xEEEEEEEE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The same three input words go to every command; only the commands that read them use
        // them.
        EXPECT_EQ(ioctl(c.ioctl, {0x20, 0x10, 1}), c.answer);
        EXPECT_EQ(out(), c.word);
    }
    EXPECT_EQ(open_partition({{DI_TEST_OUTPUT & 0x3FFFFFFF, 0x400}}), DI_ERROR);
    // Command 3 is neither an ioctl nor an ioctlv and is not modelled.
    EXPECT_EQ(di_request(3, DI_TEST_REQUEST), IOS_ANSWER_NOT_MODELLED);
    guest_write32(DI_TEST_REQUEST + 12, 0x8A);
    EXPECT_EQ(di_request(7, DI_TEST_REQUEST), IOS_ANSWER_NOT_MODELLED); // only open partition is an ioctlv
}

// Output checks differ by command. Cover status needs 4 bytes at a RAM address; cover register,
// request error and inquiry accept no output at all; and 0xDA needs 64 bytes.
TEST_F(Di, MissingShortAndBadOutputs) {
    static const struct {
        const char *name;
        uint32_t ioctl;
        uint32_t output, length;
        int32_t answer;
    } cases[] = {
        {"cover status, no output", 0x88, 0, 4, DI_NO_BUFFER},
        {"cover status, bit 31 only", 0x88, 0x80000000, 4, DI_NO_BUFFER},
        {"cover status, 3 bytes", 0x88, DI_TEST_OUTPUT, 3, DI_NO_BUFFER},
        {"cover status, hardware address", 0x88, 0x0D006000, 4, DI_ERROR},
        {"cover register, no output", 0x7A, 0, 4, DI_OK},
        {"cover register, across the end of MEM1", 0x7A, 0x017FFFFE, 4, DI_ERROR},
        {"request error, no output", 0xE0, 0, 0, DI_OK},
        {"0xDA, 63 bytes", 0xDA, DI_TEST_OUTPUT, 63, DI_NO_BUFFER},
        {"0xDA, outside RAM", 0xDA, 0x01800000, 64, DI_NO_BUFFER},
        {"0xDA, no output", 0xDA, 0, 64, DI_NO_BUFFER},
        {"inquiry, no output", 0x12, 0, 0x20, DI_OK},
        {"inquiry, outside RAM", 0x12, 0x0C000000, 0x20, DI_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // No input words are written after word 0, so the output alone decides the answer.
        EXPECT_EQ(ioctl(c.ioctl, {}, c.output, c.length), c.answer);
    }
}

TEST_F(Di, QueriesFillTheirOutputs) {
    // 0xDA writes 64 zero bytes with byte 51 set to 1, even when given 0x48 bytes, so the word at
    // offset 64 keeps its 0xEE.
    ASSERT_EQ(ioctl(0xDA, {}, DI_TEST_OUTPUT, 0x48), DI_OK);
    test_bytes expected(64, 0);
    expected[51] = 1;
    EXPECT_EQ(test_bytes(guest_host(DI_TEST_OUTPUT), guest_host(DI_TEST_OUTPUT) + 64), expected);
    EXPECT_EQ(out(64), 0xEEEEEEEEu);

    // The inquiry zeroes all 0x24 bytes it is given.
    ASSERT_EQ(ioctl(0x12, {}, DI_TEST_OUTPUT, 0x24), DI_OK);
    EXPECT_EQ(test_bytes(guest_host(DI_TEST_OUTPUT), guest_host(DI_TEST_OUTPUT) + 0x24), test_bytes(0x24, 0));
}

TEST_F(Di, AudioStreamingIsAGap) {
    // 0xE1 with a length word of 0 records nothing; with 0x7000 the gap is counted once under that
    // length.
    EXPECT_EQ(ioctl(0xE1, {0, 0, 0}), DI_OK);
    EXPECT_EQ(gap_debug_count("hw.disc_audio_streaming", 0), 0u);
    EXPECT_EQ(ioctl(0xE1, {0, 0x100, 0x7000}), DI_OK);
    EXPECT_EQ(gap_debug_count("hw.disc_audio_streaming", 0x7000), 1u);
    // With an input address of 0, the command succeeds without reading any words.
    EXPECT_EQ(ioctl(0xE1, {0, 0, 0}, DI_TEST_OUTPUT, 0x20, 0), DI_OK); // no input: nothing asked
    // An input at 0x017FFFFC has its 0x20 bytes cross the end of MEM1, so the command fails.
    EXPECT_EQ(ioctl(0xE1, {}, DI_TEST_OUTPUT, 0x20, 0x017FFFFC), DI_ERROR); // words past MEM1
}

// ---- with a disc ----

static std::string di_test_partition(size_t bytes) {
    // A Wii header followed by bytes from i*7+3, with bytes 0x40-0x5F overwritten by 0xA0+i so
    // that reads of that range have known contents.
    std::string data = test_disc_header(false, 0x10000, 0x20000, 12);
    data.resize(bytes);
    for (size_t i = DISC_HEADER_BYTES; i < bytes; i++)
        data[i] = (char)(i * 7 + 3);
    for (size_t i = 0x40; i < 0x60; i++)
        data[i] = (char)(0xA0 + i);
    return data;
}

// Turns test bytes into the string form that packed entries take.
static std::string di_test_text(const test_bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// A settings callback that knows only GAME and answers "EU"; any other name fails as a missing
// setting would.
static bool di_test_region(const char *name, char *out, size_t capacity) {
    if (strcmp(name, "GAME") != 0)
        return false;
    snprintf(out, capacity, "EU");
    return true;
}

TEST_F(Di, ReadsThePartition) {
    std::string partition = di_test_partition(0x1000);
    std::string far = "past four GiB";
    // The second entry sits past 4 GiB, to check that 64-bit disc offsets reach it.
    insert({{1, 0, partition, ""}, {1, 0x100000040ull, far, ""}});
    EXPECT_EQ(ioctl(0x88, {}), DI_OK);
    // With a disc in, cover status is 2, the cover register 0 and the request error 0. Seeking
    // succeeds, while 0x75 is not modelled instead of failing as it did without a disc.
    EXPECT_EQ(out(), 2u);
    EXPECT_EQ(ioctl(0x7A, {}), DI_OK);
    EXPECT_EQ(out(), 0u);
    EXPECT_EQ(ioctl(0xE0, {}), DI_OK);
    EXPECT_EQ(out(), 0u);
    EXPECT_EQ(ioctl(0xAB, {}), DI_OK);
    EXPECT_EQ(ioctl(0x75, {}), IOS_ANSWER_NOT_MODELLED);

    // The disc ID read gives the partition's first 32 bytes.
    ASSERT_EQ(ioctl(0x70, {}), DI_OK);
    EXPECT_EQ(std::string((const char *)guest_host(DI_TEST_OUTPUT), 32), partition.substr(0, 32));

    // 0x20 bytes at word offset 0x10 are partition bytes 0x40-0x5F.
    ASSERT_EQ(ioctl(0x71, {0x20, 0x10}), DI_OK);
    EXPECT_EQ(std::string((const char *)guest_host(DI_TEST_OUTPUT), 0x20), partition.substr(0x40, 0x20));
    // Word offsets reach past 4 GiB.
    ASSERT_EQ(ioctl(0x71, {(uint32_t)far.size(), 0x40000010}), DI_OK);
    EXPECT_EQ(std::string((const char *)guest_host(DI_TEST_OUTPUT), far.size()), far);

    // Each of these is refused and DI_TEST_OUTPUT's first word stays 0xEE. For outputs outside
    // RAM, that buffer still holds the fill from an earlier case.
    static const struct {
        const char *name;
        uint32_t ioctl, length, output_length;
        uint32_t output;
    } refused[] = {
        {"a read longer than its buffer", 0x71, 0x21, 0x20, DI_TEST_OUTPUT},
        {"the disc ID into 31 bytes", 0x70, 0, 0x1F, DI_TEST_OUTPUT},
        {"a read across the end of MEM1", 0x71, 0x20, 0x20, 0x017FFFF0},
        {"a read into hardware", 0x71, 0x20, 0x20, 0x0C000000},
        {"an unencrypted read longer than its buffer", 0x8D, 0x21, 0x20, DI_TEST_OUTPUT},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ioctl(c.ioctl, {c.length, 0x10}, c.output, c.output_length), DI_ERROR);
        EXPECT_EQ(out(), 0xEEEEEEEEu);
    }
    // A zero-length read into a zero-length buffer succeeds.
    EXPECT_EQ(ioctl(0x71, {0, 0x10}, DI_TEST_OUTPUT, 0), DI_OK); // nothing asked
}

TEST_F(Di, OpenPartitionHandsBackTheDiscsTmd) {
    // The packed TMD is an entry of kind 4 next to the partition, and OpenPartition copies it to
    // the first output.
    test_bytes tmd = test_tmd(0x00010000534B5445ull, 0x000000010000003Aull, 1, {{1, 0, 1, 4, 1}});
    insert({{1, 0, di_test_partition(0x100), ""}, {4, 0, di_test_text(tmd), ""}});
    ASSERT_EQ(open_partition({{DI_TEST_OUTPUT & 0x3FFFFFFF, 1000}, {0x00030000, 4}}), DI_OK);
    // The copy differs from the packed TMD only at byte 403, and the rest of the 1000-byte output
    // is zeroed; the second, 4-byte output gets a word of 0.
    test_bytes expected = tmd;
    expected[403] = 0x41;
    expected.resize(1000, 0);
    EXPECT_EQ(test_bytes(guest_host(DI_TEST_OUTPUT), guest_host(DI_TEST_OUTPUT) + 1000), expected);
    EXPECT_EQ(guest_read32(0x80030000), 0u);

    memset(guest_host(DI_TEST_OUTPUT), 0xEE, 1000);
    // A 300-byte output gets the first 300 packed bytes unchanged, since byte 403 lies outside it,
    // and nothing is written past its end.
    ASSERT_EQ(open_partition({{DI_TEST_OUTPUT & 0x3FFFFFFF, 300}}), DI_OK);
    EXPECT_EQ(test_bytes(guest_host(DI_TEST_OUTPUT), guest_host(DI_TEST_OUTPUT) + 300), test_bytes(tmd.begin(), tmd.begin() + 300));
    EXPECT_EQ(guest_read8(DI_TEST_OUTPUT + 300), 0xEE);

    EXPECT_EQ(open_partition({}), DI_OK);
    EXPECT_EQ(open_partition({{0x01800000, 1000}}), DI_ERROR);         // outside RAM
    EXPECT_EQ(open_partition({{DI_TEST_OUTPUT & 0x3FFFFFFF, 0}}), DI_OK); // nothing asked
}

TEST_F(Di, OpenPartitionWithoutATmdFails) {
    insert({{1, 0, di_test_partition(0x100), ""}});
    // Without a kind-4 entry there is no TMD to hand back, so opening fails.
    EXPECT_EQ(open_partition({{DI_TEST_OUTPUT & 0x3FFFFFFF, 1000}}), DI_ERROR);
}

// Region data is 32 bytes: the region word at 0 and one rating byte per slot at 16-31. Ratings
// with bit 0x80 are replaced whether or not settings exist, while the region word takes the
// console's 2 only when settings give GAME.
TEST_F(Di, RegionDataSuitsTheConsole) {
    std::string region(32, '\0');
    test_put_be32(&region, 0, 1); // an American disc
    static const struct {
        const char *name;
        std::vector<uint8_t> ratings;
        std::vector<uint8_t> expected;
        bool console_region;
        uint32_t region_word;
    } cases[] = {
        {"unknown ratings become the strictest known",
         {0x0C, 0x80, 0x10, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D},
         {0x0C, 0x0C, 0x10, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C, 0x0C}, true, 2},
        {"no known rating", std::vector<uint8_t>(16, 0x80), std::vector<uint8_t>(16, 0), true, 2},
        {"a known rating of 0", {0, 0x90, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, {0, 0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, true, 2},
        {"no console region", {7, 0x80, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Ratings go into bytes 16-31, and each case's disc is then packed and inserted afresh.
        memcpy(&region[16], c.ratings.data(), 16);
        insert({{1, 0, di_test_partition(0x100), ""}, {2, 0x4E000, region, ""}});
        titles_use_settings(c.console_region ? di_test_region : nullptr);
        // Offset 0x4E000 >> 2 = 0x13800 words, the start of the region data.
        ASSERT_EQ(ioctl(0x8D, {0x20, 0x4E000 >> 2}), DI_OK);
        EXPECT_EQ(out(), c.region_word);
        EXPECT_EQ(test_bytes(guest_host(DI_TEST_OUTPUT) + 16, guest_host(DI_TEST_OUTPUT) + 32), c.expected);
    }
    // A read that ends inside the region data gets the adjusted part it covers.
    ASSERT_EQ(ioctl(0x8D, {0x8, (0x4E000 - 4) >> 2}), DI_OK);
    // The last case left no settings, so the word is the disc's own 1, found at output offset 4.
    EXPECT_EQ(out(4), 1u);
    testing::internal::CaptureStderr();
    // 0x50000 lies inside no entry; the log gives the length in decimal and the offset in hex.
    EXPECT_EQ(ioctl(0x8D, {0x20, 0x50000 >> 2}), DI_ERROR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "drive: unencrypted read of 32 bytes at 50000 is outside the disc's start\n");
}

TEST_F(Di, GameCubeRegionWordOnlyWhenReadWhole) {
    // A GameCube header whose region word at 0x458 is 1.
    std::string partition = test_disc_header(true, 0x10000, 0x20000, 12);
    partition.resize(0x1000, 0);
    test_put_be32(&partition, 0x458, 1);
    insert({{1, 0, partition, ""}});
    ASSERT_TRUE(drive_is_gamecube());
    titles_use_settings(di_test_region);
    // Reading 0x20 bytes from 0x440 covers 0x440-0x45F, so the word at 0x458 lies wholly inside.
    // It lands at output offset 0x18 and is set to the console's 2.
    ASSERT_EQ(ioctl(0x8D, {0x20, 0x440 >> 2}), DI_OK);
    EXPECT_EQ(out(0x18), 2u);
    // Starting at 0x459 the word isn't wholly inside the read: its bytes are left as they are.
    guest_write32(DI_TEST_INPUT + 4, 0x10);
    guest_write32(DI_TEST_INPUT + 8, 0x459 >> 2);
    // A read from 0x459 covers only three bytes of the word at 0x458-0x45B, so they come straight
    // from the disc; output byte 2 is byte 0x45B, the low byte of 1.
    ASSERT_EQ(di_read_unencrypted(0x459, 0x10, DI_TEST_OUTPUT), DI_OK);
    EXPECT_EQ(guest_read8(DI_TEST_OUTPUT + 2), 1); // byte 0x45B of the header
}

TEST_F(Di, StopMotorEjectsOnlyWithTheBit) {
    insert({{1, 0, di_test_partition(0x100), ""}});
    testing::internal::CaptureStderr();
    // A word 1 of 0 leaves the disc in. Only with bit 0 set is the disc ejected, and the message
    // is printed once.
    EXPECT_EQ(ioctl(0xE3, {0}), DI_OK);
    EXPECT_TRUE(drive_has_disc());
    EXPECT_EQ(ioctl(0xE3, {1}), DI_OK);
    EXPECT_FALSE(drive_has_disc());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "console: the disc is out\n");
    EXPECT_EQ(ioctl(0x88, {}), DI_OK);
    // After the eject, cover status reads 1, empty.
    EXPECT_EQ(out(), 1u);
}
