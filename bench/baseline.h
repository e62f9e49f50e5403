// Shared by the benchmarks: figures are reported as ratios against a baseline run in the same
// process, so they compare across machines.
#pragma once

#include <benchmark/benchmark.h>

#include <stdint.h>
#include <time.h>

inline uint64_t bench_now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

// Runs the benchmark's loop around `subject`, then `baseline` as many times, and reports the
// subject's time per call and its ratio to the baseline's ("per_baseline").
inline void bench_against(benchmark::State &state, void (*subject)(void), void (*baseline)(void)) {
    uint64_t began = bench_now_ns();
    for (auto _ : state)
        subject();
    uint64_t subject_ns = bench_now_ns() - began;
    began = bench_now_ns(); // after the timed loop: the library no longer counts
    for (int64_t i = 0; i < state.iterations(); i++)
        baseline();
    uint64_t baseline_ns = bench_now_ns() - began;
    state.counters["ns_per_call"] = (double)subject_ns / (double)state.iterations();
    state.counters["per_baseline"] = baseline_ns ? (double)subject_ns / (double)baseline_ns : 0;
}
