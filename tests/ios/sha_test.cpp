// /dev/sha: the FIPS 180 vectors through init, update and final on a guest context, the context a
// final leaves, and the requests it refuses.
#include "support/ios_request.h"

// These are fixed guest addresses for the 28-byte context, the 20-byte digest and the message
// buffer.
#define SHA_TEST_CONTEXT 0x80005000u
#define SHA_TEST_DIGEST 0x80005100u
#define SHA_TEST_DATA 0x80100000u

class Sha : public GuestFixture {
  protected:

    // The request sends one input vector (the data) and two outputs (the context and the digest).
    // The digest helper uses number 0 for init, 1 for update and 2 for final.
    int32_t run(uint32_t number, uint32_t data, uint32_t length, uint32_t context_length = 28, uint32_t digest_length = 20) {
        return test_ioctlv(sha_request, number, {{data, length}}, {{SHA_TEST_CONTEXT, context_length}, {SHA_TEST_DIGEST, digest_length}});
    }
    // init, updates of whole blocks of `update_blocks` each, then final over the rest.
    std::string digest(const std::string &message, size_t update_blocks) {
        test_put_bytes(SHA_TEST_DATA, message);
        EXPECT_EQ(run(0, 0, 0), 0);
        size_t at = 0;
        // With update_blocks zero the loop never runs, so final receives the whole message. For a
        // 67-byte message with 1 block, one 64-byte update leaves at=64 and final takes the last 3
        // bytes.
        while (update_blocks && message.size() - at >= 64 * update_blocks) {
            EXPECT_EQ(run(1, SHA_TEST_DATA + (uint32_t)at, (uint32_t)(64 * update_blocks)), 0);
            at += 64 * update_blocks;
        }
        // When updates consumed everything, final is given a null data address with length 0.
        EXPECT_EQ(run(2, message.size() == at ? 0 : SHA_TEST_DATA + (uint32_t)at, (uint32_t)(message.size() - at)), 0);
        return test_get_bytes(SHA_TEST_DIGEST, 20);
    }
};

TEST_F(Sha, Fips180Vectors) {
    static const struct {
        const char *name;
        std::string message;
        const char *digest;
    } cases[] = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"56 bytes: the padding takes a second block", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"a million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each vector runs three ways: final alone, one-block updates, and 16-block updates. The
        // 16-block size is larger than the short messages, so they still reach final whole.
        for (size_t blocks : {0, 1, 16}) {
            SCOPED_TRACE(blocks);
            EXPECT_EQ(digest(c.message, blocks), test_from_hex(c.digest));
        }
    }
}

// After final, the context holds the digest in bytes 0-19, a zero word at 20, and the whole
// message length in bits at 24. That length counts the bytes passed to final too: 67 bytes gives
// 536.
TEST_F(Sha, FinalLeavesTheChainAndTheWholeLengthInTheContext) {
    std::string block(64, 'x');
    std::string expected = digest(block + "abc", 1);
    const uint8_t *context = (const uint8_t *)guest_host(SHA_TEST_CONTEXT);
    EXPECT_EQ(std::string((const char *)context, 20), expected);
    EXPECT_EQ(read_be32(context + 20), 0u);
    EXPECT_EQ(read_be32(context + 24), 67u * 8);
    // Init then a final of the 64 bytes with nothing else is the digest of those bytes.
    EXPECT_EQ(digest(block, 0), digest(block, 1));
}

TEST_F(Sha, RefusedRequests) {
    // Fresh holds the context as init leaves it. Every refused request below must leave it
    // untouched.
    EXPECT_EQ(run(0, 0, 0), 0);
    std::string fresh = test_get_bytes(SHA_TEST_CONTEXT, 28);
    static const struct {
        const char *name;
        uint32_t number, data, length, context_length, digest_length;
    } cases[] = {
        {"an update that isn't whole blocks", 1, SHA_TEST_DATA, 63, 28, 20},
        {"a short context", 1, SHA_TEST_DATA, 64, 27, 20},
        {"a final with a short digest", 2, SHA_TEST_DATA, 3, 28, 19},
        {"data missing", 2, 0, 3, 28, 20},
        {"data outside guest RAM", 2, 0x81FFFFF0u, 64, 28, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The digest is prefilled with 0x5A so that any write by a refused request would show.
        memset(guest_host(SHA_TEST_DIGEST), 0x5A, 20);
        EXPECT_EQ(run(c.number, c.data, c.length, c.context_length, c.digest_length), -4);
        EXPECT_EQ(test_get_bytes(SHA_TEST_CONTEXT, 28), fresh);
        EXPECT_EQ(test_get_bytes(SHA_TEST_DIGEST, 20), std::string(20, 0x5A));
    }
    // An update missing the digest vector is refused even though its data and context are valid.
    EXPECT_EQ(test_ioctlv(sha_request, 1, {{SHA_TEST_DATA, 64}}, {{SHA_TEST_CONTEXT, 28}}), -4);
    // Number 3 is outside init, update and final and is reported as not modelled.
    EXPECT_EQ(run(3, SHA_TEST_DATA, 64), IOS_ANSWER_NOT_MODELLED);
}
