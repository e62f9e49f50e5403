// The video interface's share of an idle interrupt poll.
//
// An idle game polls far more often than the beam begins half-lines, so most updates find nothing
// new. The subject is vi_update on a fake clock advanced by the few ticks between two polls, with
// two display interrupts programmed as a game does; field starts and interrupts come as they fall.
// The baseline is a whole interrupt poll with nothing due (which itself updates the video on the
// host's clock), so "per_baseline" is the video's share of an idle poll.
#include "baseline.h"

#include "hardware/hardware.h"
#include "runtime/runtime.h"

#define VI_BENCH_START 1000000000ull
#define VI_BENCH_STEP 347u // ticks between polls: about six polls a half-line

static uint64_t vi_bench_now;

static void vi_bench_update(void) {
    vi_bench_now += VI_BENCH_STEP;
    vi_update(vi_bench_now);
}

static void vi_bench_poll(void) { poll_interrupts(); }

static void BM_ViUpdateInIdlePoll(benchmark::State &state) {
    guest_memory_init();
    time_init();
    time_start();
    hardware_start();
    cpu()->msr = MSR_EE;
    hw_poke(HW_MASK_ADDR, 0xFFFFFFFF, 4);
    hw_poke(0xCC002030, 0x10010001, 4); // display interrupts at lines 1 and 263
    hw_poke(0xCC002034, 0x11070001, 4);
    vi_bench_now = VI_BENCH_START;
    vi_init();
    bench_against(state, vi_bench_update, vi_bench_poll);
    vi_shutdown();
    hw_shutdown();
    time_shutdown();
}
BENCHMARK(BM_ViUpdateInIdlePoll);
