// The AES engine, /dev/aes: a copy and AES-128 in CBC mode, both ways, over guest buffers.
//
// Every request is an ioctlv. A copy (0) has one input and one output; encryption (2) and
// decryption (3) have the data and the 16-byte key as inputs and the destination and the 16-byte
// initialisation vector as outputs. The vector buffer is left holding the last cipher block, so a
// game that encrypts a stream in several calls continues one chain. The cipher is nettle's.
//
// Invariants:
//   1. A refused request (wrong vector counts, a key or vector that isn't 16 bytes at a 4-byte
//      aligned address, a length that isn't whole blocks, a buffer outside guest RAM) answers -4
//      and writes nothing.
//   2. Source and destination may overlap in any way: when they overlap without being the same
//      bytes, the source is copied first, so every block is read before anything is written over it.
//
// Threads: the guest thread only.
#include "ios/ios.h"

#include "runtime/runtime.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <stdlib.h>
#include <string.h>

#define AES_COPY 0u
#define AES_ENCRYPT 2u
#define AES_DECRYPT 3u
#define AES_KEY_BYTES 16u

// The host bytes of a vector's buffer of `length` bytes; null when it isn't guest RAM.
static uint8_t *aes_bytes(uint32_t address, uint32_t length) {
    if (length == 0 || !guest_range_is_ram(address, length))
        return nullptr;
    return (uint8_t *)guest_host(address);
}

static int32_t aes_copy(const ios_vectors *vectors) {
    if (vectors->inputs != 1 || vectors->outputs != 1)
        return IOS_ERROR_ARGUMENT;
    uint32_t length = vectors->items[0].length < vectors->items[1].length ? vectors->items[0].length : vectors->items[1].length;
    if (length == 0)
        return IOS_OK;
    uint8_t *from = aes_bytes(vectors->items[0].address, length);
    uint8_t *to = aes_bytes(vectors->items[1].address, length);
    if (!from || !to)
        return IOS_ERROR_ARGUMENT;
    memmove(to, from, length);
    return IOS_OK;
}

// A 16-byte key or vector at a 4-byte aligned address (invariant 1).
static uint8_t *aes_block_buffer(const ios_vector *vector) {
    if (vector->length != AES_KEY_BYTES || (vector->address & 3) != 0)
        return nullptr;
    return aes_bytes(vector->address, AES_KEY_BYTES);
}

// AES-128-CBC over host buffers (`from` and `to` the same or apart); `iv` ends as the last cipher block.
static void aes_cbc(bool encrypt, const uint8_t key[16], uint8_t iv[16], const uint8_t *from, uint8_t *to, size_t length) {
    struct aes128_ctx context;
    if (encrypt) {
        aes128_set_encrypt_key(&context, key);
        cbc_aes128_encrypt(&context, iv, length, to, from);
    } else {
        aes128_set_decrypt_key(&context, key);
        cbc_decrypt(&context, (nettle_cipher_func *)aes128_decrypt, AES_BLOCK_SIZE, iv, length, to, from);
    }
}

static bool aes_overlap_partly(const uint8_t *a, const uint8_t *b, size_t length) {
    return a != b && a < b + length && b < a + length;
}

static int32_t aes_cipher(const ios_vectors *vectors, bool encrypt) {
    if (vectors->inputs != 2 || vectors->outputs != 2)
        return IOS_ERROR_ARGUMENT;
    const ios_vector *data = &vectors->items[0], *destination = &vectors->items[2];
    uint8_t *key = aes_block_buffer(&vectors->items[1]);
    uint8_t *iv = aes_block_buffer(&vectors->items[3]);
    uint32_t length = data->length < destination->length ? data->length : destination->length;
    if (!key || !iv || length % AES_BLOCK_SIZE != 0)
        return IOS_ERROR_ARGUMENT;
    if (length == 0)
        return IOS_OK;
    uint8_t *from = aes_bytes(data->address, length);
    uint8_t *to = aes_bytes(destination->address, length);
    if (!from || !to)
        return IOS_ERROR_ARGUMENT;
    uint8_t key_copy[AES_KEY_BYTES], chain[AES_BLOCK_SIZE];
    memcpy(key_copy, key, sizeof key_copy); // the destination may overlap the key or the vector
    memcpy(chain, iv, sizeof chain);
    uint8_t *copy = nullptr;
    if (aes_overlap_partly(from, to, length)) { // keeps invariant 2
        copy = (uint8_t *)malloc(length);
        if (!copy)
            return IOS_ERROR_ARGUMENT;
        memcpy(copy, from, length);
        from = copy;
    }
    aes_cbc(encrypt, key_copy, chain, from, to, length);
    free(copy);
    memcpy(iv, chain, sizeof chain);
    return IOS_OK;
}

int32_t aes_request(uint32_t command, uint32_t request) {
    if (command != IOS_IOCTLV)
        return IOS_ANSWER_NOT_MODELLED;
    ios_vectors vectors;
    if (!ios_read_vectors(request, &vectors))
        return IOS_ERROR_ARGUMENT;
    switch (vectors.number) {
    case AES_COPY: return aes_copy(&vectors);
    case AES_ENCRYPT: return aes_cipher(&vectors, true);
    case AES_DECRYPT: return aes_cipher(&vectors, false);
    default: return IOS_ANSWER_NOT_MODELLED;
    }
}
