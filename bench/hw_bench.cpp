// A 4-byte store to the graphics write pipe through hw_write, the path of every GX command word.
// Baseline: a 4-byte big-endian store to guest RAM, what a store costs when it needs no bus.
#include "baseline.h"

#include "hardware/hardware.h"
#include "runtime/runtime.h"

static uint32_t hw_bench_value;

static void hw_bench_pipe_store(void) { hw_write(0xCC008000u, ++hw_bench_value, 4); }

static void hw_bench_ram_store(void) {
    guest_write32(0x80100000u, ++hw_bench_value);
    benchmark::ClobberMemory();
}

static void BM_WritePipeStore(benchmark::State &state) {
    guest_memory_init();
    hardware_start();
    hw_write(0xCC008000u, 0, 4); // the first write is reported once; not part of the measure
    bench_against(state, hw_bench_pipe_store, hw_bench_ram_store);
    hw_shutdown();
}
BENCHMARK(BM_WritePipeStore);
