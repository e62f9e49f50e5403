// Recording a gap that is already known: the cost a device pays for an unmodelled register it
// meets every frame. Baseline: one uncontended mutex lock and unlock, the floor of any record
// kept under a lock.
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>

static void BM_GapBaselineMutex(benchmark::State &state) {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state) {
        pthread_mutex_lock(&lock);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&lock);
    }
}
BENCHMARK(BM_GapBaselineMutex);

static void BM_GapHitKnownKey(benchmark::State &state) {
    unsetenv("SKERRY_GAPS_STRICT");
    gap_init();
    gap_note("hw.unmodelled_register", 0xCC003024);
    for (auto _ : state)
        gap_hit("hw.unmodelled_register", 0xCC003024);
    gap_shutdown();
}
BENCHMARK(BM_GapHitKnownKey);
