// The diagnostics poll when there is nothing to do, which runs at the start of every interrupt
// poll. Baseline: one call through a function pointer that does nothing.
#include "launcher/launcher.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

static void debug_bench_nothing(void) { benchmark::ClobberMemory(); }
static void (*volatile debug_bench_call)(void) = debug_bench_nothing;

static void BM_DebugBaselineCall(benchmark::State &state) {
    for (auto _ : state)
        debug_bench_call();
}
BENCHMARK(BM_DebugBaselineCall);

static void BM_DebugPollIdle(benchmark::State &state) {
    unsetenv("SKERRY_GAPS");
    unsetenv("SKERRY_ACTIVITY");
    gap_init();
    debug_init();
    gap_note("hw.known", 1); // the table has something, already looked at
    debug_poll(0);
    for (auto _ : state)
        debug_poll(0);
    debug_shutdown();
    gap_shutdown();
}
BENCHMARK(BM_DebugPollIdle);
