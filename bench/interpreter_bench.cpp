// The interpreter's speed: guest instructions per second on integer, floating-point, paired-single
// and call-heavy kernels, and how many times slower than the same C compiled natively, both
// measured in the same run. The same kernels translated by skerry-translate (guest/bench's
// title-translated.so) are timed in the same run too: `translated_times_native` and
// `interpreted_times_translated`.
//
// The guest kernels come from the guest/bench program's ELF, loaded straight into guest memory and
// called through `interpret`. A title record with a large function table (none of it the kernels'
// code) stands in for a game's, so every call inside looks for native code as it would for code
// with no native translation, and every lookup that searched the table would show. Each kernel's guest instruction count is taken
// once with the title's work counting on (the budget drops by one per instruction), less a run
// with it off (the budget's entry and backward-jump charges).
#include "runtime/runtime.h"

#include "bench.h"
#include "kit_elf.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <time.h>

#include <map>
#include <string>

#define INTERPRETER_BENCH_ELF SKERRY_BUILD_DIR "/guest/bench/bench.elf"
#define INTERPRETER_BENCH_TRANSLATED SKERRY_BUILD_DIR "/guest/bench/title-translated.so"
#define INTERPRETER_BENCH_STACK 0x816FFF00u
#define INTERPRETER_BENCH_RETURN 0x80000100u
#define INTERPRETER_BENCH_PAIRS 512
#define INTERPRETER_BENCH_BUDGET 0x70000000
#define INTERPRETER_BENCH_FUNCTIONS 100000
#define INTERPRETER_BENCH_FUNCTIONS_AT 0x92000000u // clear of the kernels in MEM1 and at 0x90100000

struct interpreter_bench_state {
    bool tried, loaded;
    title_record title;
    title_function functions[INTERPRETER_BENCH_FUNCTIONS];
    std::map<std::string, uint32_t> symbols;
    const title_record *translated; // the kernels' translation, or null when it isn't built
    float pairs_a[INTERPRETER_BENCH_PAIRS], pairs_b[INTERPRETER_BENCH_PAIRS];
};

static interpreter_bench_state interpreter_bench;

// Never called: the stand-in title's functions lie where the kernels never go.
static void interpreter_bench_absent(void) { abort(); }

static void interpreter_bench_fill_title(void) {
    for (uint32_t i = 0; i < INTERPRETER_BENCH_FUNCTIONS; i++)
        interpreter_bench.functions[i] = {INTERPRETER_BENCH_FUNCTIONS_AT + 64 * i, 0, interpreter_bench_absent};
    interpreter_bench.title.functions = interpreter_bench.functions;
    interpreter_bench.title.function_count = INTERPRETER_BENCH_FUNCTIONS;
    title_use(&interpreter_bench.title);
}

static void interpreter_bench_fill_pairs(void) {
    for (int i = 0; i < INTERPRETER_BENCH_PAIRS; i++) {
        interpreter_bench.pairs_a[i] = (float)(i % 17) * 0.25f;
        interpreter_bench.pairs_b[i] = 1.0f / (float)(i % 5 + 1);
        uint32_t a, b;
        memcpy(&a, &interpreter_bench.pairs_a[i], 4);
        memcpy(&b, &interpreter_bench.pairs_b[i], 4);
        guest_write32(interpreter_bench.symbols["bench_pairs_a"] + 4 * (uint32_t)i, a);
        guest_write32(interpreter_bench.symbols["bench_pairs_b"] + 4 * (uint32_t)i, b);
    }
}

// Loads the guest kernels once; false (with a message) when the ELF is missing.
static bool interpreter_bench_load(void) {
    if (interpreter_bench.tried)
        return interpreter_bench.loaded;
    interpreter_bench.tried = true;
    kit_elf elf;
    std::string error;
    if (!kit_elf_read(INTERPRETER_BENCH_ELF, &elf, &error)) {
        fprintf(stderr, "bench: %s\n", error.c_str());
        return false;
    }
    setenv("SKERRY_DISCOVERED", "/dev/null", 1);
    guest_memory_init();
    dispatch_reset();
    interpreter_bench_fill_title();
    interpreter_init();
    for (const kit_elf_segment &segment : elf.segments) {
        memset(guest_host(segment.address), 0, segment.memory_bytes);
        memcpy(guest_host(segment.address), segment.bytes.data(), segment.file_bytes);
    }
    for (const kit_elf_symbol &symbol : elf.symbols)
        interpreter_bench.symbols[symbol.name] = symbol.address;
    interpreter_bench_fill_pairs();
    void *library = dlopen(INTERPRETER_BENCH_TRANSLATED, RTLD_NOW | RTLD_LOCAL);
    if (library)
        interpreter_bench.translated = (const title_record *)dlsym(library, "skerry_title");
    else
        fprintf(stderr, "bench: no translated kernels: %s\n", dlerror());
    interpreter_bench.loaded = true;
    return true;
}

static void interpreter_bench_enter(uint32_t argument) {
    processor_state *state = cpu();
    state->gpr[1] = INTERPRETER_BENCH_STACK;
    state->gpr[3] = argument;
    state->lr = INTERPRETER_BENCH_RETURN;
    state->spr[SPR_GQR0] = 0;
    state->budget = INTERPRETER_BENCH_BUDGET;
}

static uint32_t interpreter_bench_call(uint32_t address, uint32_t argument) {
    interpreter_bench_enter(argument);
    interpret(address);
    return cpu()->gpr[3];
}

static uint32_t interpreter_bench_call_translated(native_function function, uint32_t argument) {
    interpreter_bench_enter(argument);
    function();
    return cpu()->gpr[3];
}

// The guest instructions one call executes (see the design comment).
static uint64_t interpreter_bench_count(uint32_t address, uint32_t argument) {
    title_counts_work = 1;
    interpreter_bench_call(address, argument);
    int64_t with_counting = INTERPRETER_BENCH_BUDGET - cpu()->budget;
    title_counts_work = 0;
    interpreter_bench_call(address, argument);
    int64_t charges_only = INTERPRETER_BENCH_BUDGET - cpu()->budget;
    return (uint64_t)(with_counting - charges_only);
}

// The thread's processor time in nanoseconds: the machine is shared, so wall time would count
// other programs' turns.
static double interpreter_bench_cpu_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec * 1e9 + (double)now.tv_nsec;
}

// Nanoseconds per native call, timed over at least 50 ms.
static double interpreter_bench_native_ns(uint32_t (*native)(uint32_t), uint32_t argument) {
    double start = interpreter_bench_cpu_ns(), elapsed = 0;
    uint64_t calls = 0;
    do {
        benchmark::DoNotOptimize(native(argument));
        calls++;
        elapsed = interpreter_bench_cpu_ns() - start;
    } while (elapsed < 50e6);
    return elapsed / (double)calls;
}

// The translated kernel's time against the native and interpreted ones, when it was translated.
static void interpreter_bench_translated(benchmark::State &state, uint32_t address, uint32_t argument, uint32_t expected,
                                         double native_ns, double interpreted_ns) {
    const title_record *record = interpreter_bench.translated;
    native_function function = record ? title_find(record->functions, record->function_count, address) : nullptr;
    if (!function)
        return;
    if (interpreter_bench_call_translated(function, argument) != expected) {
        state.SkipWithError("the translated kernel's result differs from the native one");
        return;
    }
    double start = interpreter_bench_cpu_ns(), elapsed = 0;
    uint64_t calls = 0;
    do {
        benchmark::DoNotOptimize(interpreter_bench_call_translated(function, argument));
        calls++;
        elapsed = interpreter_bench_cpu_ns() - start;
    } while (elapsed < 50e6);
    double translated_ns = elapsed / (double)calls;
    state.counters["translated_times_native"] = translated_ns / native_ns;
    state.counters["interpreted_times_translated"] = interpreted_ns / translated_ns;
}

static void interpreter_bench_kernel(benchmark::State &state, const char *symbol, uint32_t argument,
                                     uint32_t (*native)(uint32_t)) {
    if (!interpreter_bench_load()) {
        state.SkipWithError("the guest kernels are not built");
        return;
    }
    uint32_t address = interpreter_bench.symbols[symbol];
    uint64_t instructions = interpreter_bench_count(address, argument);
    double native_ns = interpreter_bench_native_ns(native, argument);
    if (interpreter_bench_call(address, argument) != native(argument))
        state.SkipWithError("the interpreted kernel's result differs from the native one");
    double start = interpreter_bench_cpu_ns();
    for (auto _ : state)
        benchmark::DoNotOptimize(interpreter_bench_call(address, argument));
    double interpreted_ns = (interpreter_bench_cpu_ns() - start) / (double)state.iterations();
    state.SetItemsProcessed((int64_t)(instructions * state.iterations()));
    state.counters["guest_mips"] = (double)instructions / interpreted_ns * 1e3;
    state.counters["times_native"] = interpreted_ns / native_ns;
    interpreter_bench_translated(state, address, argument, native(argument), native_ns, interpreted_ns);
}

// The host counterpart of paired.S: the same dot product on float pairs, fused like ps_madd.
__attribute__((target("fma"))) static uint32_t interpreter_bench_paired_native(uint32_t rounds) {
    float sum0 = 0, sum1 = 0;
    for (uint32_t round = 0; round < rounds; round++) {
        sum0 = sum1 = 0;
        const float *a = interpreter_bench.pairs_a, *b = interpreter_bench.pairs_b;
        for (int i = 0; i < INTERPRETER_BENCH_PAIRS; i += 2) {
            sum0 = __builtin_fmaf(a[i], b[i], sum0);
            sum1 = __builtin_fmaf(a[i + 1], b[i + 1], sum1);
        }
    }
    float sum = sum0 + sum1; // ps_sum0 adds slot 1 to slot 0
    uint32_t bits;
    memcpy(&bits, &sum, 4);
    return bits;
}

BENCHMARK_CAPTURE(interpreter_bench_kernel, integer, "bench_integer", 4, bench_integer)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(interpreter_bench_kernel, integer_mem2, "bench_integer_mem2", 4, bench_integer)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(interpreter_bench_kernel, float, "bench_float", 1, bench_float)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(interpreter_bench_kernel, paired, "bench_paired", 4, interpreter_bench_paired_native)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(interpreter_bench_kernel, calls, "bench_calls", 16, bench_calls)->Unit(benchmark::kMicrosecond);
