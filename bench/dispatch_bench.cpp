// The cost of dispatching through a code slot, against a plain indirect call in the same run.
//
// Both loops call the same native function through a pointer the compiler can't see through; the
// dispatch loop adds the slot index, the table load and the module-tag compare.
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>

static uint32_t dispatch_bench_count;
static void dispatch_bench_target(void) { dispatch_bench_count++; }

static const title_function dispatch_bench_table[] = {{0x80003400, 0, dispatch_bench_target}};
static const title_record dispatch_bench_title = {
    .stamp = TITLE_STAMP, .program_hash = 0, .title_high = 0, .title_low = 0, .ios_number = 0, .balance_board = 0,
    .uses_bluetooth = 0, .fifo_exact = 0, .scale_numerator = 0, .scale_denominator = 0,
    .functions = dispatch_bench_table, .function_count = 1, .modules = nullptr, .module_count = 0,
    .apploader_address = 0, .apploader_bytes = 0, .unused = 0, .apploader_hash = 0, .apploader_functions = nullptr,
    .apploader_function_count = 0, .counters = nullptr,
};

static void BM_IndirectCall(benchmark::State &state) {
    native_function function = dispatch_bench_target;
    for (auto _ : state) {
        benchmark::DoNotOptimize(function);
        function();
    }
}
BENCHMARK(BM_IndirectCall);

static void BM_DispatchSlot(benchmark::State &state) {
    title_use(&dispatch_bench_title);
    dispatch_reset();
    fill_code_slots();
    uint32_t address = 0x80003400;
    for (auto _ : state) {
        benchmark::DoNotOptimize(address);
        dispatch(address);
    }
    dispatch_reset();
    title_use(nullptr);
}
BENCHMARK(BM_DispatchSlot);

static void BM_DispatchTableSearch(benchmark::State &state) {
    title_use(&dispatch_bench_title);
    dispatch_reset();
    uint32_t address = 0x80003400; // no slots filled: found by the function-table search
    for (auto _ : state) {
        benchmark::DoNotOptimize(address);
        dispatch(address);
    }
    title_use(nullptr);
}
BENCHMARK(BM_DispatchTableSearch);
