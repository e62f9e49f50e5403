// The graphics command stream: bytes per second of a realistic stream stored through hw_write into
// the write pipe, as the game's stores arrive (parsed on the game's thread, or handed to the
// commands thread and parsed there), and through the parser alone; and the round trip of handing
// work to the commands thread.
//
// Each figure is also given as a ratio against a baseline measured in the same run: the stream
// rates against copying the same bytes with memcpy (the least any path must do), the hand-over
// against running the same work at once under the graphics lock.
#include "baseline.h"
#include "gx/gx_stream.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

namespace {

const uint32_t bench_fifo = 0x80400000u;
const uint32_t bench_list = 0x80300000u;
const uint32_t bench_arrays = 0x80310000u;

double bench_seconds(void) { return (double)bench_now_ns() / 1e9; }

void bench_start(bool threaded) {
    static bool memory = false;
    if (!memory) {
        guest_memory_init();
        memory = true;
    }
    hw_init();
    pi_init();
    gx_pipe_start();
    if (threaded)
        unsetenv("SKERRY_GX_INLINE");
    else
        setenv("SKERRY_GX_INLINE", "1", 1);
    gx_vertex_init();
    gx_vertex_list_init();
    gx_texture_init();
    gx_parse_init();
    gx_pipe_init();
    gx_commands_init();
    gx_pace_init();
    gx_stages_init();
    setenv("SKERRY_FRAMES_UNHELD", "1", 1);
}

void bench_stop(void) {
    gx_commands_shutdown();
    gx_pipe_shutdown();
    unsetenv("SKERRY_GX_INLINE");
    unsetenv("SKERRY_FRAMES_UNHELD");
}

// Eight frames of the realistic stream, with its display list and arrays in guest memory.
gx_stream bench_scene(void) {
    gx_stream list = gx_stream_list();
    gx_stream_put(bench_list, &list);
    gx_stream_put_arrays(bench_arrays);
    gx_stream s;
    for (uint32_t frame = 0; frame < 8; frame++)
        gx_stream_scene(&s, frame, bench_list, (uint32_t)list.bytes.size(), bench_arrays);
    return s;
}

// Bytes per second of memcpy over a buffer of `bytes`, measured once per size.
double bench_memcpy_rate(size_t bytes) {
    std::vector<uint8_t> from(bytes, 0x61), to(bytes);
    double began = bench_seconds(), copied = 0;
    while (bench_seconds() - began < 0.05) {
        memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        copied += (double)bytes;
    }
    return copied / (bench_seconds() - began);
}

// Stores the stream through the register bus in 4-byte stores, as the game's command macros do.
void bench_store(const gx_stream *s) {
    const uint8_t *bytes = s->bytes.data();
    for (size_t i = 0; i + 4 <= s->bytes.size(); i += 4)
        hw_write(GX_PIPE_FIRST, read_be32(bytes + i), 4);
}

void bench_report_rate(benchmark::State &state, size_t bytes, double elapsed) {
    double rate = (double)state.iterations() * (double)bytes / elapsed;
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
    state.counters["vs_memcpy"] = rate / bench_memcpy_rate(bytes);
}

void BM_GxHwWriteInline(benchmark::State &state) {
    bench_start(false);
    gx_stream s = bench_scene();
    gx_stream_set_fifo(bench_fifo, 0x40000, 0);
    double began = bench_seconds();
    for (auto _ : state)
        bench_store(&s);
    bench_report_rate(state, s.bytes.size(), bench_seconds() - began);
    bench_stop();
}
BENCHMARK(BM_GxHwWriteInline)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The game's side and the commands thread together: every iteration ends when all is parsed.
void BM_GxHwWriteThreaded(benchmark::State &state) {
    bench_start(true);
    gx_stream s = bench_scene();
    gx_stream_set_fifo(bench_fifo, 0x40000, 0);
    double began = bench_seconds();
    for (auto _ : state) {
        bench_store(&s);
        gx_run_on_graphics([](void *) {}, nullptr);
    }
    bench_report_rate(state, s.bytes.size(), bench_seconds() - began);
    bench_stop();
}
BENCHMARK(BM_GxHwWriteThreaded)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GxParse(benchmark::State &state) {
    bench_start(false);
    gx_stream s = bench_scene();
    if (gx_parse(s.bytes.data(), (uint32_t)s.bytes.size()) != s.bytes.size()) {
        state.SkipWithError("the stream did not parse whole");
        return;
    }
    double began = bench_seconds();
    for (auto _ : state)
        benchmark::DoNotOptimize(gx_parse(s.bytes.data(), (uint32_t)s.bytes.size()));
    bench_report_rate(state, s.bytes.size(), bench_seconds() - began);
    bench_stop();
}
BENCHMARK(BM_GxParse)->Unit(benchmark::kMicrosecond)->UseRealTime();

void bench_nothing(void *argument) { benchmark::DoNotOptimize(argument); }

void bench_hand_over(void) { gx_run_on_graphics(bench_nothing, nullptr); }

// The same work run at once under the graphics lock, as it runs when commands are parsed inline.
void bench_run_here(void) {
    gx_commands_lock();
    bench_nothing(nullptr);
    gx_commands_unlock();
}

void BM_GxHandOverRoundTrip(benchmark::State &state) {
    bench_start(true);
    if (!gx_commands_start()) {
        state.SkipWithError("no commands thread");
        return;
    }
    bench_against(state, bench_hand_over, bench_run_here);
    bench_stop();
}
BENCHMARK(BM_GxHandOverRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
