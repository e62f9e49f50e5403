// The AES and SHA-1 engines through their request handlers (records, vectors and buffers in guest
// memory) against nettle called directly on host buffers of the same sizes: 64 bytes, 4 KiB and
// 1 MiB. The reported time and bytes_per_second are the handlers'; per_baseline is handler time /
// nettle time.
#include "ios/ios.h"
#include "runtime/runtime.h"

#include "baseline.h"

#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/sha1.h>
#include <stdlib.h>
#include <string.h>

// Fixed guest addresses for the request, its vectors and buffers; the input area at 0x80100000
// holds up to 1 MiB, ending at 0x80200000, so it never reaches the output area at 0x80300000.
#define ENGINES_BENCH_REQUEST 0x80001000u
#define ENGINES_BENCH_VECTORS 0x80001100u
#define ENGINES_BENCH_KEY 0x80001200u
#define ENGINES_BENCH_IV 0x80001300u
#define ENGINES_BENCH_CONTEXT 0x80001400u
#define ENGINES_BENCH_DIGEST 0x80001500u
#define ENGINES_BENCH_IN 0x80100000u
#define ENGINES_BENCH_OUT 0x80300000u
#define ENGINES_BENCH_LARGEST (1u << 20)

// Set by each benchmark before bench_against and read by all four runners as the payload length.
static uint32_t engines_bench_bytes;
static uint8_t *engines_bench_host_in;
static uint8_t *engines_bench_host_out;

static void engines_bench_start(void) {
    // A non-null input buffer marks setup as done, so later benchmarks keep the filled guest input
    // and key.
    if (engines_bench_host_in)
        return;
    guest_memory_init();
    engines_bench_host_in = (uint8_t *)malloc(ENGINES_BENCH_LARGEST);
    engines_bench_host_out = (uint8_t *)malloc(ENGINES_BENCH_LARGEST);
    // The same pattern is copied into guest memory below, so handler and nettle work on identical
    // bytes.
    for (uint32_t i = 0; i < ENGINES_BENCH_LARGEST; i++)
        engines_bench_host_in[i] = (uint8_t)(i * 13 + 7);
    memcpy(guest_host(ENGINES_BENCH_IN), engines_bench_host_in, ENGINES_BENCH_LARGEST);
    // The guest key matches the all-0x2B key the nettle runner uses.
    memset(guest_host(ENGINES_BENCH_KEY), 0x2B, 16);
}

// An ioctlv record with its vector table, the way a game's IOS library sends it.
static void engines_bench_ioctlv(uint32_t number, uint32_t inputs, uint32_t outputs, const uint32_t *vectors) {
    // Record layout used here: command at +0, ioctl number at +12, input and output counts at +16
    // and +20, vector table address at +24.
    guest_write32(ENGINES_BENCH_REQUEST, IOS_IOCTLV);
    guest_write32(ENGINES_BENCH_REQUEST + 12, number);
    guest_write32(ENGINES_BENCH_REQUEST + 16, inputs);
    guest_write32(ENGINES_BENCH_REQUEST + 20, outputs);
    guest_write32(ENGINES_BENCH_REQUEST + 24, ENGINES_BENCH_VECTORS);
    // Each vector is an address and a length, so two words per vector; AES with 2 inputs and 2
    // outputs writes 8 words.
    for (uint32_t i = 0; i < 2 * (inputs + outputs); i++)
        guest_write32(ENGINES_BENCH_VECTORS + 4 * i, vectors[i]);
}

static void engines_bench_aes_handler(void) {
    // Inputs are the data and the 16-byte key; outputs are the result buffer and a 16-byte IV.
    const uint32_t vectors[8] = {ENGINES_BENCH_IN, engines_bench_bytes, ENGINES_BENCH_KEY, 16,
                                 ENGINES_BENCH_OUT, engines_bench_bytes, ENGINES_BENCH_IV, 16};
    engines_bench_ioctlv(2, 2, 2, vectors);
    // Aborting on any nonzero result keeps a failing request from being timed as a fast one.
    if (aes_request(IOS_IOCTLV, ENGINES_BENCH_REQUEST) != 0)
        abort();
}

static void engines_bench_aes_nettle(void) {
    static uint8_t key[16] = {0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B, 0x2B};
    // cbc_aes128_encrypt leaves the last ciphertext block in iv, and iv is static, so each call
    // chains from the previous one; the work per call is the same.
    static uint8_t iv[16];
    struct aes128_ctx context;
    aes128_set_encrypt_key(&context, key);
    cbc_aes128_encrypt(&context, iv, engines_bench_bytes, engines_bench_host_out, engines_bench_host_in);
    benchmark::DoNotOptimize(engines_bench_host_out[0]);
}

static void engines_bench_sha_handler(void) {
    // One input (the data) and two outputs: a 28-byte context and a 20-byte digest.
    const uint32_t vectors[6] = {ENGINES_BENCH_IN, engines_bench_bytes, ENGINES_BENCH_CONTEXT, 28, ENGINES_BENCH_DIGEST, 20};
    engines_bench_ioctlv(0, 1, 2, vectors);
    if (sha_request(IOS_IOCTLV, ENGINES_BENCH_REQUEST) != 0)
        abort();
    // The second request reuses the vector table from the first, changing only the number word at
    // +12, so each iteration times both requests.
    guest_write32(ENGINES_BENCH_REQUEST + 12, 2);
    if (sha_request(IOS_IOCTLV, ENGINES_BENCH_REQUEST) != 0)
        abort();
}

static void engines_bench_sha_nettle(void) {
    struct sha1_ctx context;
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_init(&context);
    sha1_update(&context, engines_bench_bytes, engines_bench_host_in);
    sha1_digest(&context, sizeof digest, digest);
    benchmark::DoNotOptimize(digest[0]);
}

static void engines_bench_aes_cbc(benchmark::State &state) {
    engines_bench_start();
    // The sizes registered below are 64, 4096 and 1 << 20, none above the 1 MiB buffers.
    engines_bench_bytes = (uint32_t)state.range(0);
    bench_against(state, engines_bench_aes_handler, engines_bench_aes_nettle);
    // Counts the payload once per iteration, so 4096-byte runs report 4096 bytes each time.
    state.SetBytesProcessed((int64_t)state.iterations() * engines_bench_bytes);
}
BENCHMARK(engines_bench_aes_cbc)->Arg(64)->Arg(4096)->Arg(1 << 20);

static void engines_bench_sha1(benchmark::State &state) {
    engines_bench_start();
    engines_bench_bytes = (uint32_t)state.range(0);
    bench_against(state, engines_bench_sha_handler, engines_bench_sha_nettle);
    state.SetBytesProcessed((int64_t)state.iterations() * engines_bench_bytes);
}
BENCHMARK(engines_bench_sha1)->Arg(64)->Arg(4096)->Arg(1 << 20);
