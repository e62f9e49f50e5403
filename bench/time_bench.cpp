// The interrupt poll with nothing due: it runs every few microseconds of guest work. Baseline: one
// read of the host's monotonic clock, which every poll needs.
#include "baseline.h"

#include "hardware/hardware.h"
#include "runtime/runtime.h"

static void time_bench_poll(void) { poll_interrupts(); }

static void time_bench_clock(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    benchmark::DoNotOptimize(now);
}

static void BM_PollWithNothingDue(benchmark::State &state) {
    guest_memory_init();
    time_init();
    time_start();
    hardware_start();
    cpu()->msr = MSR_EE;
    hw_poke(HW_MASK_ADDR, 0xFFFFFFFF, 4);
    bench_against(state, time_bench_poll, time_bench_clock);
    hw_shutdown();
    time_shutdown();
}
BENCHMARK(BM_PollWithNothingDue);
