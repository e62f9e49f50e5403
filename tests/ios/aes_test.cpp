// /dev/aes: the standard vectors through the request handler, the chain carried across calls, in
// place and overlapping buffers, and the requests it refuses without writing anything.
#include "support/ios_request.h"

// Separate guest addresses for key, vector, input and output, so buffers overlap only where a test
// moves one onto another.
#define AES_TEST_KEY 0x80005000u
#define AES_TEST_IV 0x80005100u
#define AES_TEST_IN 0x80006000u
#define AES_TEST_OUT 0x80007000u

class Aes : public GuestFixture {
  protected:

    // Inputs are the data and the key, outputs the result and the vector, which is written back
    // with the chain's next value; request 2 encrypts and 3 decrypts.
    int32_t cipher(uint32_t number, uint32_t in, uint32_t in_length, uint32_t out, uint32_t out_length, uint32_t key = AES_TEST_KEY,
                   uint32_t key_length = 16, uint32_t iv = AES_TEST_IV, uint32_t iv_length = 16) {
        return test_ioctlv(aes_request, number, {{in, in_length}, {key, key_length}}, {{out, out_length}, {iv, iv_length}});
    }
    // Rewrites the vector as well, since every call replaces it with the chain's end.
    void prepare(const char *key, const char *iv, const std::string &data) {
        test_put_bytes(AES_TEST_KEY, test_from_hex(key));
        test_put_bytes(AES_TEST_IV, test_from_hex(iv));
        test_put_bytes(AES_TEST_IN, data);
    }
};

// The four-block CBC example for a 128-bit key.
#define AES_SP800_KEY "2b7e151628aed2a6abf7158809cf4f3c"
#define AES_SP800_IV "000102030405060708090a0b0c0d0e0f"
#define AES_SP800_PLAIN                                                                                                  \
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51 30c81c46a35ce411e5fbc1191a0a52ef "               \
    "f69f2445df4f9b17ad2b417be66c3710"
#define AES_SP800_CIPHER                                                                                                 \
    "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2 73bed6b8e3c1743b7116e69e22229516 "               \
    "3ff1caa1681fac09120eca307586e1a7"

TEST_F(Aes, StandardVectorsBothWays) {
    static const struct {
        const char *name, *key, *iv, *plain, *cipher;
    } cases[] = {
        {"FIPS-197 C.1 (one block, zero vector)", "000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000",
         "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"SP 800-38A F.2.1", AES_SP800_KEY, AES_SP800_IV, AES_SP800_PLAIN, AES_SP800_CIPHER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string plain = test_from_hex(c.plain), expected = test_from_hex(c.cipher);
        uint32_t length = (uint32_t)plain.size();
        prepare(c.key, c.iv, plain);
        ASSERT_EQ(cipher(2, AES_TEST_IN, length, AES_TEST_OUT, length), 0);
        EXPECT_EQ(test_get_bytes(AES_TEST_OUT, length), expected);
        // After encryption the vector holds the last ciphertext block, ready for a following call.
        EXPECT_EQ(test_get_bytes(AES_TEST_IV, 16), expected.substr(length - 16)); // the chain goes on from here
        prepare(c.key, c.iv, expected);
        ASSERT_EQ(cipher(3, AES_TEST_IN, length, AES_TEST_OUT, length), 0);
        EXPECT_EQ(test_get_bytes(AES_TEST_OUT, length), plain);
        // Decryption also leaves the last ciphertext block, here the input's final block.
        EXPECT_EQ(test_get_bytes(AES_TEST_IV, 16), expected.substr(length - 16));
    }
}

TEST_F(Aes, SplitCallsContinueTheChainAndInPlaceWorks) {
    std::string expected = test_from_hex(AES_SP800_CIPHER);
    prepare(AES_SP800_KEY, AES_SP800_IV, test_from_hex(AES_SP800_PLAIN));
    ASSERT_EQ(cipher(2, AES_TEST_IN, 16, AES_TEST_OUT, 16), 0);
    // The second call starts from the vector the first left, so 16 then 48 bytes give the same 64
    // bytes as one call.
    ASSERT_EQ(cipher(2, AES_TEST_IN + 16, 48, AES_TEST_OUT + 16, 48), 0);
    EXPECT_EQ(test_get_bytes(AES_TEST_OUT, 64), expected);

    prepare(AES_SP800_KEY, AES_SP800_IV, test_from_hex(AES_SP800_PLAIN));
    // Output written over the input must still give the standard ciphertext.
    ASSERT_EQ(cipher(2, AES_TEST_IN, 64, AES_TEST_IN, 64), 0);
    EXPECT_EQ(test_get_bytes(AES_TEST_IN, 64), expected);
    prepare(AES_SP800_KEY, AES_SP800_IV, expected);
    ASSERT_EQ(cipher(3, AES_TEST_IN, 64, AES_TEST_IN, 64), 0);
    EXPECT_EQ(test_get_bytes(AES_TEST_IN, 64), test_from_hex(AES_SP800_PLAIN));
}

TEST_F(Aes, PartlyOverlappingBuffersGiveTheRightAnswer) {
    std::string plain = test_from_hex(AES_SP800_PLAIN), expected = test_from_hex(AES_SP800_CIPHER);
    // Output moved a whole block or part of one, ahead of the input and behind it.
    for (int shift : {16, -16, 4, -20}) {
        SCOPED_TRACE(shift);
        prepare(AES_SP800_KEY, AES_SP800_IV, plain);
        ASSERT_EQ(cipher(2, AES_TEST_IN, 64, AES_TEST_IN + shift, 64), 0);
        EXPECT_EQ(test_get_bytes(AES_TEST_IN + shift, 64), expected);
        prepare(AES_SP800_KEY, AES_SP800_IV, expected);
        ASSERT_EQ(cipher(3, AES_TEST_IN, 64, AES_TEST_IN + shift, 64), 0);
        EXPECT_EQ(test_get_bytes(AES_TEST_IN + shift, 64), plain);
    }
}

TEST_F(Aes, RefusedFormsAnswerMinusFourAndWriteNothing) {
    static const struct {
        const char *name;
        uint32_t in_length, out_length, key, key_length, iv, iv_length;
    } cases[] = {
        {"a 24-byte key", 32, 32, AES_TEST_KEY, 24, AES_TEST_IV, 16},
        {"an 8-byte vector", 32, 32, AES_TEST_KEY, 16, AES_TEST_IV, 8},
        {"an unaligned key", 32, 32, AES_TEST_KEY + 2, 16, AES_TEST_IV, 16},
        {"an unaligned vector", 32, 32, AES_TEST_KEY, 16, AES_TEST_IV + 1, 16},
        {"a length that isn't whole blocks", 24, 24, AES_TEST_KEY, 16, AES_TEST_IV, 16},
        {"data outside guest RAM", 32, 32, AES_TEST_KEY, 16, AES_TEST_IV, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        prepare(AES_SP800_KEY, AES_SP800_IV, test_from_hex(AES_SP800_PLAIN));
        // Filled with 0x5A so any write to the output would show; the vector check below shows it
        // wasn't replaced either.
        memset(guest_host(AES_TEST_OUT), 0x5A, 64);
        // Only this case moves the input to 0x81FFFFF0, the address the case counts as outside
        // guest RAM.
        uint32_t in = strcmp(c.name, "data outside guest RAM") == 0 ? 0x81FFFFF0u : AES_TEST_IN;
        EXPECT_EQ(cipher(2, in, c.in_length, AES_TEST_OUT, c.out_length, c.key, c.key_length, c.iv, c.iv_length), -4);
        EXPECT_EQ(test_get_bytes(AES_TEST_OUT, 64), std::string(64, 0x5A));
        EXPECT_EQ(test_get_bytes(AES_TEST_IV, 16), test_from_hex(AES_SP800_IV));
    }
    // Wrong vector counts, and a copy that takes the shorter length.
    EXPECT_EQ(test_ioctlv(aes_request, 2, {{AES_TEST_IN, 16}}, {{AES_TEST_OUT, 16}}), -4);
    EXPECT_EQ(test_ioctlv(aes_request, 0, {{AES_TEST_IN, 16}, {AES_TEST_KEY, 16}}, {{AES_TEST_OUT, 16}}), -4);
    // Request 0 copies min(8, 64) = 8 bytes; the rest of the output keeps the 0x5A from the last
    // loop case.
    EXPECT_EQ(test_ioctlv(aes_request, 0, {{AES_TEST_IN, 8}}, {{AES_TEST_OUT, 64}}), 0);
    EXPECT_EQ(test_get_bytes(AES_TEST_OUT, 10), test_get_bytes(AES_TEST_IN, 8) + std::string(2, 0x5A));
    // An unknown request number and a plain ioctl are both answered as not modelled.
    EXPECT_EQ(test_ioctlv(aes_request, 5, {{AES_TEST_IN, 16}}, {{AES_TEST_OUT, 16}}), IOS_ANSWER_NOT_MODELLED);
    EXPECT_EQ(aes_request(IOS_IOCTL, TEST_REQUEST), IOS_ANSWER_NOT_MODELLED);
}
