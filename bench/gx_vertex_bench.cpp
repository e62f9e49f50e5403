// Vertices per second for common vertex formats, through the planned decoder and the general one,
// against copying the same number of host vertices (the cost of a kept display-list draw). Each
// decode reports `of_copy`: its vertices per second divided by the copy's, both in thread CPU time
// and measured in this process.
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <random>
#include <vector>

#define GX_VERTEX_BENCH_ARRAYS 0x80100000u

struct gx_vertex_bench_setup {
    const char *name;
    uint32_t descriptor_low;   // CP 0x50
    uint32_t descriptor_high;  // CP 0x60
    uint32_t attributes_a;     // CP 0x70
};

// Types: 1 direct, 2 8-bit index, 3 16-bit index. Table A: position bits 0-8, normal 9-12,
// colour 0 13-16, texture 0 21-29, bit 30 fractions on.
static const gx_vertex_bench_setup gx_vertex_bench_setups[] = {
    // Position float x, y, z; colour RGBA8; texture 0 float s, t; all direct.
    {"float position, RGBA8 colour, float coordinate", 1u << 9 | 1u << 13, 1, 1 | 4u << 1 | 1u << 13 | 5u << 14 | 1u << 21 | 4u << 22},
    // Position S16 with 8 fraction bits; S8 normal; RGB565 colour; U16 coordinate with 10 fraction bits.
    {"S16 position, S8 normal, RGB565 colour, U16 coordinate", 1u << 9 | 1u << 11 | 1u << 13, 1,
     1 | 3u << 1 | 8u << 4 | 1u << 10 | 0u << 14 | 1u << 21 | 2u << 22 | 10u << 25 | 1u << 30},
    // The first format through arrays: 16-bit position index, 8-bit colour index, 16-bit coordinate index.
    {"indexed float position, RGBA8 colour, float coordinate", 3u << 9 | 2u << 13, 3,
     1 | 4u << 1 | 1u << 13 | 5u << 14 | 1u << 21 | 4u << 22},
};

struct gx_vertex_bench_state {
    uint32_t cp[256];
    uint32_t bp[256];
    uint32_t cp_written;
    std::vector<uint8_t> packed;
    std::vector<gx_host_vertex> out;
};

static gx_vertex_bench_state gx_vertex_bench;

// Sets up format 0 and `count` packed vertices of random data (indices within 256 elements).
static void gx_vertex_bench_prepare(const gx_vertex_bench_setup *setup, uint32_t count) {
    static bool memory_ready = false;
    if (!memory_ready) {
        guest_memory_init();
        memory_ready = true;
    }
    gx_vertex_bench_state *s = &gx_vertex_bench;
    memset(s->cp, 0, sizeof s->cp);
    s->cp[0x50] = setup->descriptor_low;
    s->cp[0x60] = setup->descriptor_high;
    s->cp[0x70] = setup->attributes_a;
    for (uint32_t a = 0; a < GX_VERTEX_ARRAYS; a++) {
        s->cp[0xA0 + a] = GX_VERTEX_BENCH_ARRAYS + a * 0x4000;
        s->cp[0xB0 + a] = 12;
    }
    s->cp_written++;
    gx_vertex_init();
    gx_register_source source = {.cp = s->cp, .bp = s->bp, .cp_written = &s->cp_written, .called_list = nullptr};
    gx_vertex_attach(&source);
    std::mt19937 rng(5);
    for (uint32_t i = 0; i < 12 * 0x4000; i += 4)
        guest_write32(GX_VERTEX_BENCH_ARRAYS + i, 0x3F000000u | (rng() & 0x7FFFFF));
    s->packed.resize(gx_vertices_size(0, count));
    for (uint8_t &b : s->packed)
        b = (uint8_t)(rng() & 0x3F); // small indices; float bytes that are ordinary numbers
    s->out.resize(count);
}

static double gx_vertex_bench_cpu_seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// Host vertices copied per second, `count` at a time.
static double gx_vertex_bench_copy_rate(uint32_t count) {
    std::vector<gx_host_vertex> kept(count), out(count);
    double start = gx_vertex_bench_cpu_seconds(), seconds = 0;
    uint64_t copied = 0;
    while (seconds < 0.1) {
        for (int i = 0; i < 64; i++, copied += count) {
            memcpy(out.data(), kept.data(), count * sizeof(gx_host_vertex));
            benchmark::ClobberMemory();
        }
        seconds = gx_vertex_bench_cpu_seconds() - start;
    }
    return (double)copied / seconds;
}

// Runs `decode` over the prepared draw and reports vertices per second and the ratio to copying.
static void gx_vertex_bench_measure(benchmark::State &state, uint32_t count, bool planned) {
    double copy_rate = gx_vertex_bench_copy_rate(count);
    double start = gx_vertex_bench_cpu_seconds();
    for (auto _ : state) {
        const uint8_t *packed = gx_vertex_bench.packed.data();
        gx_host_vertex *out = gx_vertex_bench.out.data();
        benchmark::DoNotOptimize(planned ? gx_read_vertices(packed, 0, count, out)
                                         : gx_vertex_read_general(packed, 0, count, out, nullptr));
        benchmark::ClobberMemory();
    }
    double seconds = gx_vertex_bench_cpu_seconds() - start;
    double vertices = (double)state.iterations() * count;
    state.SetItemsProcessed((int64_t)vertices);
    state.counters["of_copy"] = vertices / seconds / copy_rate;
}

static void BM_VertexCopyKept(benchmark::State &state) {
    uint32_t count = (uint32_t)state.range(0);
    std::vector<gx_host_vertex> kept(count), out(count);
    for (auto _ : state) {
        memcpy(out.data(), kept.data(), count * sizeof(gx_host_vertex));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * count);
}
BENCHMARK(BM_VertexCopyKept)->Arg(1024);

static void BM_VertexPlanned(benchmark::State &state) {
    const gx_vertex_bench_setup *setup = &gx_vertex_bench_setups[state.range(0)];
    uint32_t count = (uint32_t)state.range(1);
    gx_vertex_bench_prepare(setup, count);
    gx_vertex_bench_measure(state, count, true);
    state.SetLabel(setup->name);
    gx_vertex_shutdown();
}
BENCHMARK(BM_VertexPlanned)->ArgNames({"format", "count"})->ArgsProduct({{0, 1, 2}, {32, 1024}});

static void BM_VertexGeneral(benchmark::State &state) {
    const gx_vertex_bench_setup *setup = &gx_vertex_bench_setups[state.range(0)];
    uint32_t count = (uint32_t)state.range(1);
    gx_vertex_bench_prepare(setup, count);
    gx_vertex_bench_measure(state, count, false);
    state.SetLabel(setup->name);
    gx_vertex_shutdown();
}
BENCHMARK(BM_VertexGeneral)->ArgNames({"format", "count"})->ArgsProduct({{0, 1, 2}, {1024}});
