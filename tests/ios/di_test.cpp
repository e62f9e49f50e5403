// /dev/di: answers without a disc, buffer checks and the queries, with request records in guest memory.
#include "ios/ios.h"

#include "console/console.h"
#include "support/title_builders.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#define DI_TEST_REQUEST 0x80010000u
#define DI_TEST_INPUT 0x80010100u
#define DI_TEST_TABLE 0x80010200u
#define DI_TEST_OUTPUT 0x80020000u

class Di : public testing::Test {
  protected:
    void SetUp() override {
        guest_memory_init();
        gap_init();
        di_init();
        titles_init();
        drive_eject();
    }
    void TearDown() override {
        di_shutdown();
        titles_shutdown();
        gap_shutdown();
        guest_memory_shutdown();
    }

    // An ioctl with input words 1-3 and an output (address as the game writes it) of `length` bytes
    // filled with 0xEE when it is in RAM.
    int32_t ioctl(uint32_t number, std::vector<uint32_t> words, uint32_t output = DI_TEST_OUTPUT, uint32_t length = 0x20,
                  uint32_t input = DI_TEST_INPUT) {
        guest_write32(DI_TEST_REQUEST + 12, number);
        guest_write32(DI_TEST_REQUEST + 16, input);
        guest_write32(DI_TEST_REQUEST + 20, 0x20);
        guest_write32(DI_TEST_REQUEST + 24, output);
        guest_write32(DI_TEST_REQUEST + 28, length);
        guest_write32(DI_TEST_INPUT, number << 24);
        for (size_t i = 0; i < words.size(); i++)
            guest_write32(DI_TEST_INPUT + 4 * (uint32_t)(i + 1), words[i]);
        if (guest_range_is_ram(output | 0x80000000u, length) && (output & 0x7FFFFFFF))
            memset(guest_host(output), 0xEE, length);
        return di_request(6, DI_TEST_REQUEST);
    }

    // Open partition with the given output vectors {address, length}.
    int32_t open_partition(std::vector<std::pair<uint32_t, uint32_t>> outputs) {
        guest_write32(DI_TEST_REQUEST + 12, 0x8B);
        guest_write32(DI_TEST_REQUEST + 16, 1);
        guest_write32(DI_TEST_REQUEST + 20, (uint32_t)outputs.size());
        guest_write32(DI_TEST_REQUEST + 24, DI_TEST_TABLE & 0x3FFFFFFF);
        guest_write32(DI_TEST_TABLE, DI_TEST_INPUT & 0x3FFFFFFF);
        guest_write32(DI_TEST_TABLE + 4, 0x20);
        for (size_t i = 0; i < outputs.size(); i++) {
            guest_write32(DI_TEST_TABLE + 8 + 8 * (uint32_t)i, outputs[i].first);
            guest_write32(DI_TEST_TABLE + 12 + 8 * (uint32_t)i, outputs[i].second);
        }
        return di_request(7, DI_TEST_REQUEST);
    }

    uint32_t out(uint32_t at = 0) { return guest_read32(DI_TEST_OUTPUT + at); }
};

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
        EXPECT_EQ(ioctl(c.ioctl, {0x20, 0x10, 1}), c.answer);
        EXPECT_EQ(out(), c.word);
    }
    EXPECT_EQ(open_partition({{DI_TEST_OUTPUT & 0x3FFFFFFF, 0x400}}), DI_ERROR);
    EXPECT_EQ(di_request(3, DI_TEST_REQUEST), IOS_ANSWER_NOT_MODELLED);
    guest_write32(DI_TEST_REQUEST + 12, 0x8A);
    EXPECT_EQ(di_request(7, DI_TEST_REQUEST), IOS_ANSWER_NOT_MODELLED); // only open partition is an ioctlv
}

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
        EXPECT_EQ(ioctl(c.ioctl, {}, c.output, c.length), c.answer);
    }
}

TEST_F(Di, QueriesFillTheirOutputs) {
    ASSERT_EQ(ioctl(0xDA, {}, DI_TEST_OUTPUT, 0x48), DI_OK);
    test_bytes expected(64, 0);
    expected[51] = 1;
    EXPECT_EQ(test_bytes(guest_host(DI_TEST_OUTPUT), guest_host(DI_TEST_OUTPUT) + 64), expected);
    EXPECT_EQ(out(64), 0xEEEEEEEEu);

    ASSERT_EQ(ioctl(0x12, {}, DI_TEST_OUTPUT, 0x24), DI_OK);
    EXPECT_EQ(test_bytes(guest_host(DI_TEST_OUTPUT), guest_host(DI_TEST_OUTPUT) + 0x24), test_bytes(0x24, 0));
}

TEST_F(Di, AudioStreamingIsAGap) {
    EXPECT_EQ(ioctl(0xE1, {0, 0, 0}), DI_OK);
    EXPECT_EQ(gap_debug_count("hw.disc_audio_streaming", 0), 0u);
    EXPECT_EQ(ioctl(0xE1, {0, 0x100, 0x7000}), DI_OK);
    EXPECT_EQ(gap_debug_count("hw.disc_audio_streaming", 0x7000), 1u);
    EXPECT_EQ(ioctl(0xE1, {0, 0, 0}, DI_TEST_OUTPUT, 0x20, 0), DI_OK); // no input: nothing asked
    EXPECT_EQ(ioctl(0xE1, {}, DI_TEST_OUTPUT, 0x20, 0x017FFFFC), DI_ERROR); // words past MEM1
}
