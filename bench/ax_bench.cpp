// The AX mixer: µs per 3 ms Wii frame for 16, 64 and 96 voices in three kinds, run through
// ax_voice_run_list over a chain of group F voice blocks in guest memory:
//   0  PCM16, no resampling (the cheapest voice)
//   1  ADPCM with the polyphase resampler at a ratio of 1.1
//   2  ADPCM, polyphase, the biquad and the Wii Remote path
// Counters: us_per_frame; core_percent, the share of one core that mixing takes in real time
// (goal: 64 ADPCM polyphase voices under 3 %); per_baseline, against a plain loop that adds the
// same number of samples into a bus with a volume (mixing cannot be cheaper than that).
#include "baseline.h"

#include "audio/audio.h"
#include "hardware/hardware.h"
#include "runtime/runtime.h"

#include <string.h>

#define AX_BENCH_BLOCKS 0x80100000u
#define AX_BENCH_BLOCK_STRIDE 0x140u
#define AX_BENCH_SAMPLES 0x80200000u // physical 0x200000
#define AX_BENCH_SAMPLE_BYTES 0x4000u
#define AX_BENCH_FRAME_US 3000.0

static uint32_t ax_bench_voices;
static int32_t ax_bench_bus[AX_FRAME_WII];
static int16_t ax_bench_source[AX_FRAME_WII];

static void ax_bench_set32(uint16_t *w, uint32_t offset, uint32_t value) {
    w[offset / 2] = (uint16_t)(value >> 16);
    w[offset / 2 + 1] = (uint16_t)value;
}

// A chain of `count` voices of the kind, mixed into main L and R and aux A.
static void ax_bench_chain(uint32_t count, int kind) {
    bool adpcm = kind > 0;
    uint32_t physical = AX_BENCH_SAMPLES & 0x1FFFFFFFu;
    uint32_t start = adpcm ? physical * 2 + 2 : physical / 2, end = adpcm ? (physical + AX_BENCH_SAMPLE_BYTES) * 2 - 1
                                                                          : (physical + AX_BENCH_SAMPLE_BYTES) / 2 - 1;
    for (uint32_t v = 0; v < count; v++) {
        uint16_t w[AX_VOICE_WORDS] = {};
        ax_bench_set32(w, 0, v + 1 < count ? AX_BENCH_BLOCKS + (v + 1) * AX_BENCH_BLOCK_STRIDE : 0);
        w[8 / 2] = adpcm ? 0 : 2;
        w[14 / 2] = 0x3; // main L and R
        w[12 / 2] = 0x1; // bit 16: aux A L
        w[16 / 2] = 1;
        w[20 / 2] = w[24 / 2] = w[28 / 2] = 0x2000;
        w[116 / 2] = 0x7000;
        w[120 / 2] = 1;
        w[122 / 2] = adpcm ? 0 : 0x0A;
        ax_bench_set32(w, 124, start);
        ax_bench_set32(w, 128, end);
        ax_bench_set32(w, 132, start + v * 7);
        w[136 / 2] = 0x0800;
        w[168 / 2] = 0x0800;
        ax_bench_set32(w, 176, 0x11999);
        if (kind == 2) {
            w[204 / 2] = 1;
            w[214 / 2] = 0x3000;
            w[216 / 2] = 0x0800;
            w[224 / 2] = 1;
            w[226 / 2] = 0x0001;
            w[228 / 2] = 0x4000;
        }
        if (!ax_voice_copy_out(AX_GROUP_F, AX_BENCH_BLOCKS + v * AX_BENCH_BLOCK_STRIDE, w))
            return;
    }
}

static void ax_bench_frame(void) {
    ax_mixer *mixer = ax_debug_mixer();
    mixer->voices_run = 0;
    ax_voice_run_list(mixer, AX_BENCH_BLOCKS);
}

static void ax_bench_plain_mix(void) {
    for (uint32_t v = 0; v < ax_bench_voices; v++) {
        for (uint32_t i = 0; i < AX_FRAME_WII; i++)
            ax_bench_bus[i] += ax_bench_source[i] * (int32_t)(0x2000 + v) >> 15;
    }
    benchmark::DoNotOptimize(ax_bench_bus);
}

static void BM_AxFrame(benchmark::State &state) {
    guest_memory_init();
    time_init();
    hardware_start();
    dsp_start();
    ax_program.start(0x4CC52064u); // group F
    for (uint32_t i = 0; i < AX_BENCH_SAMPLE_BYTES; i++)
        guest_write8(AX_BENCH_SAMPLES + i, (uint8_t)((i % 8 == 0) ? 0x24 : i * 37));
    ax_bench_voices = (uint32_t)state.range(0);
    ax_bench_chain(ax_bench_voices, (int)state.range(1));
    bench_against(state, ax_bench_frame, ax_bench_plain_mix);
    double us = state.counters["ns_per_call"] / 1000.0;
    state.counters["us_per_frame"] = us;
    state.counters["core_percent"] = 100.0 * us / AX_BENCH_FRAME_US;
    dsp_shutdown();
    hw_shutdown();
    time_shutdown();
}
BENCHMARK(BM_AxFrame)->ArgsProduct({{16, 64, 96}, {0, 1, 2}});
