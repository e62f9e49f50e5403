// Taking a snapshot of a player: a simulated remote does it for every input report, under the
// model's lock that the window and the gamepad poll also take. Measured uncontended, and with one
// writer thread changing the player a thousand times a second (a gamepad poll), where the figure
// that matters is the tail: p50 and p99 of single calls. Baseline: an uncontended mutex lock and
// unlock around reading the monotonic clock and copying the 84-byte record, the floor of any
// snapshot that is kept under a lock and knows the time (brief presses and shakes lapse by it).
#include "baseline.h"

#include "input/input.h"
#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

static std::mutex input_bench_lock;
static input_snapshot_record input_bench_source, input_bench_copy;

static void input_bench_baseline(void) {
    std::lock_guard<std::mutex> hold(input_bench_lock);
    input_bench_source.buttons = (uint32_t)bench_now_ns();
    input_bench_copy = input_bench_source;
    benchmark::DoNotOptimize(input_bench_copy);
}

static void input_bench_snapshot(void) {
    input_snapshot_record state;
    input_snapshot(0, &state);
    benchmark::DoNotOptimize(state);
}

static void input_bench_start(void) {
    guest_memory_init();
    time_init();
    time_start();
    input_init();
}

static void BM_InputSnapshotUncontended(benchmark::State &state) {
    input_bench_start();
    bench_against(state, input_bench_snapshot, input_bench_baseline);
    time_shutdown();
}
BENCHMARK(BM_InputSnapshotUncontended);

// A gamepad poll at 1 kHz: new buttons, sticks and a sample time every millisecond.
static void input_bench_writer(std::atomic<bool> *stop) {
    const float still[3] = {0, 0, 1};
    for (uint32_t i = 0; !stop->load(std::memory_order_relaxed); i++) {
        input_pad_buttons(0, i & 0xFFF);
        input_classic_sticks(0, still, still);
        input_gyro(0, still);
        input_pad_sampled(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Each call timed alone (two clock reads around it, in the subject and the baseline alike); sorted.
static void input_bench_time_calls(void (*call)(void), int64_t count, std::vector<uint32_t> *took_ns) {
    took_ns->clear();
    for (int64_t i = 0; i < count; i++) {
        uint64_t before = bench_now_ns();
        call();
        took_ns->push_back((uint32_t)(bench_now_ns() - before));
    }
    std::sort(took_ns->begin(), took_ns->end());
}

static double input_bench_at(const std::vector<uint32_t> &sorted, int percent) {
    return sorted.empty() ? 0 : sorted[sorted.size() * (size_t)percent / 100];
}

static void BM_InputSnapshotWithWriter(benchmark::State &state) {
    input_bench_start();
    std::atomic<bool> stop{false};
    std::thread writer(input_bench_writer, &stop);
    const int64_t calls = 200000;
    std::vector<uint32_t> subject, baseline;
    subject.reserve(calls);
    baseline.reserve(calls);
    for (auto _ : state) {
        input_bench_time_calls(input_bench_snapshot, calls, &subject);
        input_bench_time_calls(input_bench_baseline, calls, &baseline);
    }
    stop = true;
    writer.join();
    state.counters["p50_ns"] = input_bench_at(subject, 50);
    state.counters["p99_ns"] = input_bench_at(subject, 99);
    state.counters["max_ns"] = subject.empty() ? 0 : subject.back();
    double baseline_p99 = input_bench_at(baseline, 99);
    state.counters["p99_per_baseline"] = baseline_p99 > 0 ? input_bench_at(subject, 99) / baseline_p99 : 0;
    time_shutdown();
}
BENCHMARK(BM_InputSnapshotWithWriter)->Iterations(5);
