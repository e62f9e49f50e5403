// Frames per second of an empty present loop in a real window (a private Xvfb, lavapipe here): each
// frame acquires a window image, clears it, submits and presents. The counter "x_offscreen_frame" is
// the time of one presented frame over the time of one frame that is only submitted (no window),
// measured in the same run; "fps" is the presented frames per second.
#include "support/xvfb.h"
#include "vulkan/vulkan.h"
#include "window/window.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

static double vk_swapchain_bench_seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// Seconds per frame that is only submitted and begun again, on the window's device.
static double vk_swapchain_bench_offscreen_frame(int rounds) {
    double started = vk_swapchain_bench_seconds();
    for (int i = 0; i < rounds; i++) {
        vk_frame *frame = vk.current_frame;
        vk_frame_submit(frame, VK_NULL_HANDLE, VK_NULL_HANDLE);
        vk_frame_begin(vk_frame_after(frame));
    }
    return (vk_swapchain_bench_seconds() - started) / rounds;
}

static void BM_PresentLoop(benchmark::State &state) {
    xvfb_server server = {};
    if (!xvfb_start(&server, "1920x1080x24")) {
        state.SkipWithError("Xvfb is needed (package xvfb)");
        return;
    }
    char display[32];
    xvfb_display_variable(&server, display, sizeof display);
    putenv(strdup(display));
    unsetenv("SKERRY_VULKAN_VALIDATION");
    setenv("SKERRY_PRESENT", "immediate", 1); // the loop's own rate, not the display's refresh
    window_create();
    gx_vulkan_start_device();
    double offscreen = vk_swapchain_bench_offscreen_frame(100);
    uint64_t frames = 0, shown = 0;
    double started = vk_swapchain_bench_seconds();
    for (auto _ : state) {
        shown += vk_swapchain_present_frame(nullptr, nullptr);
        frames++;
    }
    double seconds = vk_swapchain_bench_seconds() - started;
    state.counters["fps"] = (double)shown / seconds;
    state.counters["x_offscreen_frame"] = seconds / (double)(frames ? frames : 1) / offscreen;
    state.counters["shown_share"] = (double)shown / (double)(frames ? frames : 1);
    vk_shutdown();
    window_shutdown();
    xvfb_stop(&server);
    unsetenv("SKERRY_PRESENT");
}
BENCHMARK(BM_PresentLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
