// The SHA-1 engine, /dev/sha: init, update and final over a context the game keeps.
//
// The context lives in guest memory, 28 bytes, big-endian: the five chaining words, then the
// message length so far in bits. Every request is an ioctlv with the data as its one input and the
// context and the digest as its two outputs:
//   0 init:   the standard initial chaining words and a zero length;
//   1 update: whole 64-byte blocks only (else -4), added to the chain and the length;
//   2 final:  the whole blocks, then the rest padded (0x80, zeros, the 64-bit length in bits; two
//             blocks when more than 55 bytes remain); the digest is the chaining words, and the
//             context keeps them and the length counting the final bytes.
// The compression is nettle's.
//
// Invariants:
//   1. A refused request (counts, a short context or digest, a missing data buffer with a non-zero
//      length, a buffer outside guest RAM, an update that isn't whole blocks) answers -4 and writes
//      nothing.
//
// Threads: the guest thread only.
#include "ios/ios.h"

#include "runtime/runtime.h"

#include <nettle/sha1.h>
#include <string.h>

#define SHA_INIT 0u
#define SHA_UPDATE 1u
#define SHA_FINAL 2u
#define SHA_BLOCK_BYTES 64u
#define SHA_CONTEXT_BYTES 28u
#define SHA_DIGEST_BYTES 20u
#define SHA_LENGTH_AT 20u

static const uint32_t sha_initial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
static const uint8_t sha_nothing[1] = {0}; // the data of a request without a data buffer

static void sha_load(const uint8_t *context, uint32_t state[5], uint64_t *bits) {
    for (int i = 0; i < 5; i++)
        state[i] = read_be32(context + 4 * i);
    *bits = (uint64_t)read_be32(context + SHA_LENGTH_AT) << 32 | read_be32(context + SHA_LENGTH_AT + 4);
}

static void sha_store(uint8_t *context, const uint32_t state[5], uint64_t bits) {
    for (int i = 0; i < 5; i++)
        write_be32(context + 4 * i, state[i]);
    write_be32(context + SHA_LENGTH_AT, (uint32_t)(bits >> 32));
    write_be32(context + SHA_LENGTH_AT + 4, (uint32_t)bits);
}

static void sha_blocks(uint32_t state[5], const uint8_t *data, size_t length) {
    for (size_t at = 0; at + SHA_BLOCK_BYTES <= length; at += SHA_BLOCK_BYTES)
        nettle_sha1_compress(state, data + at);
}

// Pads the last `length` (< 64) bytes of a message of `bits` bits and compresses them.
static void sha_finish(uint32_t state[5], const uint8_t *rest, size_t length, uint64_t bits) {
    uint8_t tail[2 * SHA_BLOCK_BYTES] = {};
    memcpy(tail, rest, length);
    tail[length] = 0x80;
    size_t total = length + 9 <= SHA_BLOCK_BYTES ? SHA_BLOCK_BYTES : 2 * SHA_BLOCK_BYTES;
    write_be32(tail + total - 8, (uint32_t)(bits >> 32));
    write_be32(tail + total - 4, (uint32_t)bits);
    sha_blocks(state, tail, total);
}

// The host bytes of a buffer of at least `least` bytes, null when absent or outside guest RAM.
static uint8_t *sha_buffer(const ios_vector *vector, uint32_t least) {
    if (vector->address == 0 || vector->length < least || !guest_range_is_ram(vector->address, vector->length))
        return nullptr;
    return (uint8_t *)guest_host(vector->address);
}

static int32_t sha_run(uint32_t number, const ios_vector *data_vector, uint8_t *context, uint8_t *digest) {
    const uint8_t *data = data_vector->length ? sha_buffer(data_vector, data_vector->length) : sha_nothing;
    if (!data)
        return IOS_ERROR_ARGUMENT;
    uint32_t length = data_vector->length;
    uint32_t state[5];
    uint64_t bits = 0;
    if (number == SHA_INIT) {
        sha_store(context, sha_initial, 0);
        return IOS_OK;
    }
    if (number == SHA_UPDATE && length % SHA_BLOCK_BYTES != 0)
        return IOS_ERROR_ARGUMENT;
    sha_load(context, state, &bits);
    uint32_t whole = length - length % SHA_BLOCK_BYTES;
    sha_blocks(state, data, whole);
    bits += (uint64_t)length * 8;
    if (number == SHA_FINAL) {
        sha_finish(state, data + whole, length - whole, bits);
        for (int i = 0; i < 5; i++)
            write_be32(digest + 4 * i, state[i]);
    }
    sha_store(context, state, bits);
    return IOS_OK;
}

int32_t sha_request(uint32_t command, uint32_t request) {
    if (command != IOS_IOCTLV)
        return IOS_ANSWER_NOT_MODELLED;
    ios_vectors vectors;
    if (!ios_read_vectors(request, &vectors))
        return IOS_ERROR_ARGUMENT;
    if (vectors.number > SHA_FINAL)
        return IOS_ANSWER_NOT_MODELLED;
    if (vectors.inputs != 1 || vectors.outputs != 2)
        return IOS_ERROR_ARGUMENT;
    uint8_t *context = sha_buffer(&vectors.items[1], SHA_CONTEXT_BYTES);
    uint8_t *digest = vectors.number == SHA_FINAL ? sha_buffer(&vectors.items[2], SHA_DIGEST_BYTES) : nullptr;
    if (!context || (vectors.number == SHA_FINAL && !digest))
        return IOS_ERROR_ARGUMENT;
    return sha_run(vectors.number, &vectors.items[0], context, digest);
}
