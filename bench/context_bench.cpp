// A guest context switch round trip: save one context, resume another on its own host stack, and
// back. Baseline: the same round trip with swapcontext, the C library's general mechanism.
#include "baseline.h"

#include "runtime/runtime.h"

#include <ucontext.h>

#define CONTEXT_BENCH_MAIN 0x80100000u
#define CONTEXT_BENCH_OTHER 0x80101000u
#define CONTEXT_BENCH_THREAD 0x80010000u
#define CONTEXT_BENCH_SITE 0x80009000u

// What the OS's switch does in translated code: save this context, load the next one.
static __attribute__((noinline)) void context_bench_switch(uint32_t save, uint32_t load) {
    processor_state *state = cpu();
    state->lr = CONTEXT_BENCH_SITE;
    state->gpr[3] = save;
    save_context();
    if (state->gpr[3] == 0) {
        state->gpr[3] = load;
        load_context();
    }
}

static void context_bench_thread(void) {
    for (;;)
        context_bench_switch(CONTEXT_BENCH_OTHER, CONTEXT_BENCH_MAIN);
}

static void context_bench_round_trip(void) { context_bench_switch(CONTEXT_BENCH_MAIN, CONTEXT_BENCH_OTHER); }

static ucontext_t context_bench_main_uc, context_bench_other_uc;
static char context_bench_other_stack[1 << 16];

static void context_bench_other_loop(void) {
    for (;;)
        swapcontext(&context_bench_other_uc, &context_bench_main_uc);
}

static void context_bench_swapcontext_round_trip(void) { swapcontext(&context_bench_main_uc, &context_bench_other_uc); }

static void BM_ContextSwitchRoundTrip(benchmark::State &state) {
    guest_memory_init();
    dispatch_reset();
    context_init();
    dispatch_register(CONTEXT_BENCH_THREAD, context_bench_thread);
    guest_write32(CONTEXT_BENCH_OTHER + 0x198, CONTEXT_BENCH_THREAD);
    guest_write32(CONTEXT_BENCH_OTHER + 0x004, 0x80500000u);
    cpu()->gpr[1] = 0x80400000u;
    getcontext(&context_bench_other_uc);
    context_bench_other_uc.uc_stack = {context_bench_other_stack, 0, sizeof context_bench_other_stack};
    context_bench_other_uc.uc_link = nullptr;
    makecontext(&context_bench_other_uc, context_bench_other_loop, 0);
    bench_against(state, context_bench_round_trip, context_bench_swapcontext_round_trip);
    context_shutdown();
    dispatch_reset();
}
BENCHMARK(BM_ContextSwitchRoundTrip);
