// Audio: the device thread's pull, the guest thread's block update (with the WAV recording off and
// on) and the sample accelerator's ADPCM decoding.
//
// - Pull: ns per frame for audio_pull of 512-frame device buffers from a ring kept near its
//   target; the baseline is copying the same frames (a pull cannot be cheaper than that).
// - Block update: ns per block and blocks per second for audio_update streaming a DMA buffer from
//   guest memory, one block time per call; the ring is drained outside the timed part. The
//   baseline is reading and byte-swapping the block's 32 bytes.
// - ADPCM: ns per sample through dsp_accelerator_read_sample over guest memory (the goal is under
//   5 ns); the baseline is a plain loop decoding the same nibbles with one coefficient pair.
#include "baseline.h"

#include "audio/audio.h"
#include "hardware/hardware.h"
#include "runtime/runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#define AUDIO_BENCH_BUFFER 0x80100000u
#define AUDIO_BENCH_BUFFER_BLOCKS 64u
#define AUDIO_BENCH_TICKS_PER_BLOCK 15188u
#define AUDIO_BENCH_PULL_FRAMES 512u
#define AUDIO_BENCH_ADPCM_BYTES 0x00200000u
#define AUDIO_BENCH_ADPCM_FRAMES 4096u

static uint64_t audio_bench_now;

static void audio_bench_start(const char *wav) {
    guest_memory_init();
    time_init();
    hardware_start();
    setenv("SKERRY_MUTE", "1", 1);
    if (wav)
        setenv("SKERRY_AUDIO_WAV", wav, 1);
    audio_start();
    unsetenv("SKERRY_AUDIO_WAV");
    for (uint32_t i = 0; i < AUDIO_BENCH_BUFFER_BLOCKS * 16; i++)
        guest_write16(AUDIO_BENCH_BUFFER + 2 * i, (uint16_t)(i * 97));
    hw_write(AUDIO_DMA_START_HIGH_ADDR, AUDIO_BENCH_BUFFER >> 16, 2);
    hw_write(AUDIO_DMA_START_LOW_ADDR, AUDIO_BENCH_BUFFER & 0xFFFF, 2);
    hw_write(AUDIO_DMA_CONTROL_ADDR, 0x8000 | AUDIO_BENCH_BUFFER_BLOCKS, 2); // no mask: never stalls
    audio_bench_now = 1000000;
    audio_update(audio_bench_now);
}

static void audio_bench_stop(void) {
    audio_shutdown();
    unsetenv("SKERRY_MUTE");
    hw_shutdown();
    time_shutdown();
}

static void audio_bench_blocks(uint32_t blocks) {
    audio_bench_now += (uint64_t)blocks * AUDIO_BENCH_TICKS_PER_BLOCK;
    audio_update(audio_bench_now);
}

static void BM_AudioPull(benchmark::State &state) {
    audio_bench_start(nullptr);
    static int16_t out[2 * AUDIO_BENCH_PULL_FRAMES], copy[2 * AUDIO_BENCH_PULL_FRAMES];
    audio_bench_blocks(audio_debug_target() / 8);
    uint64_t pull_ns = 0, copy_ns = 0;
    for (auto _ : state) {
        audio_bench_blocks(AUDIO_BENCH_PULL_FRAMES / 8);
        uint64_t began = bench_now_ns();
        audio_pull(out, AUDIO_BENCH_PULL_FRAMES);
        pull_ns += bench_now_ns() - began;
        benchmark::DoNotOptimize(out);
        began = bench_now_ns();
        memcpy(copy, out, sizeof copy);
        benchmark::ClobberMemory();
        copy_ns += bench_now_ns() - began;
    }
    double frames = (double)state.iterations() * AUDIO_BENCH_PULL_FRAMES;
    state.counters["ns_per_frame"] = (double)pull_ns / frames;
    state.counters["per_baseline"] = copy_ns ? (double)pull_ns / (double)copy_ns : 0;
    audio_bench_stop();
}
BENCHMARK(BM_AudioPull);

static void audio_bench_swap_block(void) {
    static uint16_t block[16];
    const uint8_t *from = guest_host(AUDIO_BENCH_BUFFER);
    for (int i = 0; i < 16; i++)
        block[i] = read_be16(from + 2 * i);
    benchmark::DoNotOptimize(block);
}

// state.range(0): 1 with the WAV recording on.
static void BM_AudioBlockUpdate(benchmark::State &state) {
    std::string wav = "/tmp/skerry-audio-bench.wav";
    audio_bench_start(state.range(0) ? wav.c_str() : nullptr);
    int16_t out[2 * AUDIO_BENCH_PULL_FRAMES];
    uint64_t update_ns = 0;
    uint32_t blocks = 0;
    for (auto _ : state) {
        uint64_t began = bench_now_ns();
        audio_bench_blocks(1);
        update_ns += bench_now_ns() - began;
        if (++blocks % (AUDIO_BENCH_PULL_FRAMES / 8) == 0)
            audio_pull(out, AUDIO_BENCH_PULL_FRAMES);
    }
    uint64_t began = bench_now_ns();
    for (int64_t i = 0; i < state.iterations(); i++)
        audio_bench_swap_block();
    uint64_t swap_ns = bench_now_ns() - began;
    state.counters["ns_per_block"] = (double)update_ns / (double)state.iterations();
    state.counters["blocks_per_second"] = update_ns ? 1e9 * (double)state.iterations() / (double)update_ns : 0;
    state.counters["per_baseline"] = swap_ns ? (double)update_ns / (double)swap_ns : 0;
    audio_bench_stop();
    remove(wav.c_str());
}
BENCHMARK(BM_AudioBlockUpdate)->Arg(0)->Arg(1);

static const int16_t AUDIO_BENCH_COEFFICIENTS[16] = {0, 0, 2048, 0, 4096, -2048, 3600, -1600, 1024, 0, 3000, -1000, 1800, -200, 3900, -1900};

static dsp_accelerator audio_bench_acc;
static int32_t audio_bench_yn1, audio_bench_yn2;
static uint32_t audio_bench_nibble;

static void audio_bench_accelerated_sample(void) {
    benchmark::DoNotOptimize(dsp_accelerator_read_sample(&audio_bench_acc, AUDIO_BENCH_COEFFICIENTS));
}

// The same decoding without the walk: every nibble (headers included) with the third pair.
static void audio_bench_plain_sample(void) {
    uint32_t at = audio_bench_nibble++ % (AUDIO_BENCH_ADPCM_FRAMES * 16);
    uint8_t byte = guest_read8(AUDIO_BENCH_ADPCM_BYTES + at / 2);
    int32_t nibble = (int32_t)((at & 1 ? byte & 15u : byte >> 4) ^ 8u) - 8;
    int32_t yn = (nibble << 2) + ((4096 * audio_bench_yn1 - 2048 * audio_bench_yn2 + 1024) >> 11);
    yn = yn > 32767 ? 32767 : yn < -32768 ? -32768 : yn;
    audio_bench_yn2 = audio_bench_yn1;
    audio_bench_yn1 = yn;
    benchmark::DoNotOptimize(yn);
}

static void audio_bench_loop(dsp_accelerator *acc) { acc->ended = 0; }

static void BM_AudioAcceleratorAdpcm(benchmark::State &state) {
    guest_memory_init();
    dsp_accelerator_init();
    for (uint32_t i = 0; i < AUDIO_BENCH_ADPCM_FRAMES * 8; i++)
        guest_write8(AUDIO_BENCH_ADPCM_BYTES + i, (uint8_t)(i % 8 == 0 ? 0x22 : i * 37));
    audio_bench_acc = {};
    audio_bench_acc.read_byte = dsp_accelerator_wii_read;
    audio_bench_acc.write_byte = dsp_accelerator_wii_write;
    audio_bench_acc.sample_end = audio_bench_loop;
    audio_bench_acc.start_address = AUDIO_BENCH_ADPCM_BYTES * 2 + 2;
    audio_bench_acc.current_address = audio_bench_acc.start_address;
    audio_bench_acc.end_address = AUDIO_BENCH_ADPCM_BYTES * 2 + AUDIO_BENCH_ADPCM_FRAMES * 16 - 1;
    audio_bench_acc.pred_scale = 0x22;
    bench_against(state, audio_bench_accelerated_sample, audio_bench_plain_sample);
    dsp_accelerator_shutdown();
}
BENCHMARK(BM_AudioAcceleratorAdpcm);
