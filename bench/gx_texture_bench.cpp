// Texture decoding throughput per texel format against memcpy of the same output bytes, and the
// cost of the change check that hashes every byte against a 4096-sample hash, in the same run.
//
// Each decode benchmark reports `of_memcpy`: its output bytes per second divided by memcpy's on
// the same number of bytes, both in thread CPU time, memcpy's measured once per size in this process.
// BM_TextureDecode runs the decoder set this processor uses (named in the label), and
// BM_TextureDecodeSse2 the SSE2 set every x86-64 processor runs, so the two compare in one run.
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <random>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

struct gx_texture_bench_buffers {
    std::vector<uint8_t> source;
    std::vector<uint8_t> texels;
    std::vector<uint32_t> palette;
};

static gx_texture_bench_buffers *gx_texture_bench_make(uint32_t side) {
    static gx_texture_bench_buffers buffers;
    size_t texels = (size_t)side * side;
    if (buffers.texels.size() != texels * 4) {
        std::mt19937 rng(7);
        buffers.source.resize(texels * 4);
        for (uint8_t &b : buffers.source)
            b = (uint8_t)rng();
        buffers.texels.assign(texels * 4, 0);
        buffers.palette.resize(16384);
        for (uint32_t &p : buffers.palette)
            p = rng();
    }
    return &buffers;
}

static double gx_texture_bench_cpu_seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// memcpy's bytes per second on `bytes`, timed here in thread CPU time (as the benchmarks' rates
// are), so each ratio has its baseline from this run even on a busy machine. memcpy's speed on
// buffers that fit in the caches depends on where the two lie relative to each other (by up to
// half between runs, as the allocator happens to place them), so the baseline is the fastest of a
// few placements: stable between runs, and never kinder to the decoders than memcpy can be.
static double gx_texture_bench_memcpy_rate(size_t bytes) {
    static size_t measured_bytes = 0;
    static double rate = 0;
    if (measured_bytes == bytes)
        return rate;
    static const size_t offsets[] = {0, 64, 1024, 2048, 3072};
    std::vector<uint8_t> memory(2 * bytes + 3 * 4096, 1);
    uint8_t *from = (uint8_t *)(((uintptr_t)memory.data() + 4095) & ~(uintptr_t)4095);
    rate = 0;
    for (size_t offset : offsets) {
        uint8_t *to = from + ((bytes + 4095) & ~(size_t)4095) + offset;
        double start = gx_texture_bench_cpu_seconds(), seconds = 0;
        uint64_t copies = 0;
        while (seconds < 0.1) {
            for (int i = 0; i < 16; i++, copies++) {
                memcpy(to, from, bytes);
                benchmark::ClobberMemory();
            }
            seconds = gx_texture_bench_cpu_seconds() - start;
        }
        rate = std::max(rate, (double)copies * (double)bytes / seconds);
    }
    measured_bytes = bytes;
    return rate;
}

static void BM_TextureMemcpy(benchmark::State &state) {
    uint32_t side = (uint32_t)state.range(0);
    gx_texture_bench_buffers *b = gx_texture_bench_make(side);
    for (auto _ : state) {
        memcpy(b->texels.data(), b->source.data(), b->texels.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)b->texels.size());
}
BENCHMARK(BM_TextureMemcpy)->Arg(256)->Arg(1024);

// Decodes one side x side level of texel format range(0) with `set`.
static void gx_texture_bench_decode(benchmark::State &state, const gx_texel_decoders *set) {
    uint32_t format = (uint32_t)state.range(0), side = (uint32_t)state.range(1);
    gx_texture_bench_buffers *b = gx_texture_bench_make(side);
    gx_texel_decoder decode = set->decode[format];
    double memcpy_rate = gx_texture_bench_memcpy_rate(b->texels.size());
    double start = gx_texture_bench_cpu_seconds();
    for (auto _ : state) {
        decode(b->source.data(), side, side, b->palette.data(), b->texels.data());
        benchmark::ClobberMemory();
    }
    double seconds = gx_texture_bench_cpu_seconds() - start;
    double bytes = (double)state.iterations() * (double)b->texels.size();
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["of_memcpy"] = bytes / seconds / memcpy_rate;
    state.SetLabel(set->name);
}

#define GX_TEXTURE_BENCH_FORMATS                                                                                     \
    ArgNames({"format", "side"})                                                                                     \
        ->ArgsProduct({{GX_TF_I4, GX_TF_I8, GX_TF_IA4, GX_TF_IA8, GX_TF_RGB565, GX_TF_RGB5A3, GX_TF_RGBA8, GX_TF_C4,   \
                        GX_TF_C8, GX_TF_C14X2, GX_TF_CMPR},                                                          \
                       {256, 1024}})

// The decoders this processor uses ...
static void BM_TextureDecode(benchmark::State &state) { gx_texture_bench_decode(state, gx_texture_decoders()); }
BENCHMARK(BM_TextureDecode)->GX_TEXTURE_BENCH_FORMATS;

// ... and the SSE2 ones every x86-64 processor runs.
static void BM_TextureDecodeSse2(benchmark::State &state) { gx_texture_bench_decode(state, &gx_texture_sse2_decoders); }
BENCHMARK(BM_TextureDecodeSse2)->GX_TEXTURE_BENCH_FORMATS;

// RGB5A3 textures of real games are mostly made of wholly opaque or wholly translucent tiles, which
// convert one way only; the random texels above mix both kinds in every tile. Kind 1 opaque, 2
// translucent, decoded by the set this processor uses.
static void BM_TextureDecodeRgb5a3Kind(benchmark::State &state) {
    uint32_t kind = (uint32_t)state.range(0), side = (uint32_t)state.range(1);
    gx_texture_bench_buffers *b = gx_texture_bench_make(side);
    std::vector<uint8_t> source(b->source.begin(), b->source.begin() + (ptrdiff_t)side * side * 2);
    for (size_t i = 0; i < source.size(); i += 2)
        source[i] = kind == 1 ? (uint8_t)(source[i] | 0x80) : (uint8_t)(source[i] & 0x7F);
    gx_texel_decoder decode = gx_texture_decoders()->decode[GX_TF_RGB5A3];
    double memcpy_rate = gx_texture_bench_memcpy_rate(b->texels.size());
    double start = gx_texture_bench_cpu_seconds();
    for (auto _ : state) {
        decode(source.data(), side, side, b->palette.data(), b->texels.data());
        benchmark::ClobberMemory();
    }
    double seconds = gx_texture_bench_cpu_seconds() - start;
    double bytes = (double)state.iterations() * (double)b->texels.size();
    state.SetBytesProcessed((int64_t)bytes);
    state.counters["of_memcpy"] = bytes / seconds / memcpy_rate;
}
BENCHMARK(BM_TextureDecodeRgb5a3Kind)->ArgNames({"kind", "side"})->ArgsProduct({{1, 2}, {256, 1024}});

// The change check over a side x side RGBA8 texture: every byte (what decoding uses) ...
static void BM_TextureHashEveryByte(benchmark::State &state) {
    uint32_t side = (uint32_t)state.range(0);
    gx_texture_bench_buffers *b = gx_texture_bench_make(side);
    for (auto _ : state)
        benchmark::DoNotOptimize(XXH3_64bits(b->source.data(), b->source.size()));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)b->source.size());
}
BENCHMARK(BM_TextureHashEveryByte)->Arg(64)->Arg(256)->Arg(1024);

// ... against at most 4096 sampled bytes, which misses a texture rewritten in part.
static void BM_TextureHashSampled(benchmark::State &state) {
    uint32_t side = (uint32_t)state.range(0);
    gx_texture_bench_buffers *b = gx_texture_bench_make(side);
    size_t size = b->source.size(), step = size / 4096 + 1;
    for (auto _ : state) {
        uint64_t h = 0x14650FB0739D0383ull;
        for (size_t k = 0; k < size; k += step)
            h = (h ^ b->source[k]) * 0x100000001B3ull;
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}
BENCHMARK(BM_TextureHashSampled)->Arg(64)->Arg(256)->Arg(1024);
