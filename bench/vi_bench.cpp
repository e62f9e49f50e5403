// The video interface's share of an idle interrupt poll.
//
// An idle game polls far more often than the beam begins half-lines, so most updates find nothing
// new. Both loops advance a fake clock by the same few ticks a poll; the baseline does only the
// arithmetic every update needs (how many half-lines have begun), the other the whole vi_update with
// its field starts and display interrupts as they come.
#include "hardware/hardware.h"

#include <benchmark/benchmark.h>

#define VI_BENCH_START 1000000000ull
#define VI_BENCH_STEP 347u // ticks between polls: about six polls a half-line

static void BM_ViHalfLineArithmetic(benchmark::State &state) {
    double half_line = 1012500.0 / 525;
    uint64_t now = VI_BENCH_START, done = 0;
    for (auto _ : state) {
        now += VI_BENCH_STEP;
        benchmark::DoNotOptimize(now);
        uint64_t begun = (uint64_t)((double)(now - VI_BENCH_START) / half_line) + 1;
        if (begun > done)
            done = begun;
        benchmark::DoNotOptimize(done);
    }
}
BENCHMARK(BM_ViHalfLineArithmetic);

static void BM_ViUpdateIdlePoll(benchmark::State &state) {
    vi_init();
    hw_poke(0xCC002030, 0x10010001, 4); // display interrupts 0 and 1, as a game programs them
    hw_poke(0xCC002034, 0x11070001, 4);
    uint64_t now = VI_BENCH_START;
    for (auto _ : state) {
        now += VI_BENCH_STEP;
        benchmark::DoNotOptimize(now);
        vi_update(now);
    }
    hw_poke(0xCC002030, 0, 4);
    hw_poke(0xCC002034, 0, 4);
    vi_shutdown();
}
BENCHMARK(BM_ViUpdateIdlePoll);
