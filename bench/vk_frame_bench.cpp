// The cost of a frame's bookkeeping on the card (lavapipe here): beginning a frame slot (waiting for
// its fence, emptying rings and pools, resetting and beginning its commands) and submitting it. The
// baseline, measured in the same run, is the least a frame can cost in Vulkan: one submission of an
// empty command buffer and a wait for its fence. The counter "x_bare_submit" is the ratio.
#include "vulkan/vulkan.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

static double vk_frame_bench_seconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void vk_frame_bench_start(void) {
    unsetenv("SKERRY_VULKAN_VALIDATION");
    vk_init();
    vk_create_instance_and_surface(nullptr);
    vk_create_device();
    vk_pipelines_make_layouts();
    vk_create_frames();
    vk_frame_begin(&vk.frames[0]);
}

// Seconds per bare submission and fence wait of an already recorded, empty command buffer.
static double vk_frame_bench_bare_submit(int rounds) {
    VkCommandPool pool;
    VkCommandPoolCreateInfo pool_info = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0, vk.queue_family};
    vk_check(vkCreateCommandPool(vk.device, &pool_info, nullptr, &pool), "creating a command pool");
    VkCommandBufferAllocateInfo allocate = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool,
                                            VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    VkCommandBuffer commands;
    vk_check(vkAllocateCommandBuffers(vk.device, &allocate, &commands), "creating command buffers");
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr, 0, nullptr};
    vkBeginCommandBuffer(commands, &begin);
    vkEndCommandBuffer(commands);
    VkFence fence;
    VkFenceCreateInfo fence_info = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    vk_check(vkCreateFence(vk.device, &fence_info, nullptr, &fence), "creating a fence");
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    double started = vk_frame_bench_seconds();
    for (int i = 0; i < rounds; i++) {
        vkQueueSubmit(vk.queue, 1, &submit, fence);
        vkWaitForFences(vk.device, 1, &fence, VK_TRUE, UINT64_MAX);
        vkResetFences(vk.device, 1, &fence);
    }
    double seconds = (vk_frame_bench_seconds() - started) / rounds;
    vkDestroyFence(vk.device, fence, nullptr);
    vkDestroyCommandPool(vk.device, pool, nullptr);
    return seconds;
}

static void BM_FrameBeginAndSubmit(benchmark::State &state) {
    vk_frame_bench_start();
    double bare = vk_frame_bench_bare_submit(300);
    uint64_t frames = 0;
    double started = vk_frame_bench_seconds();
    for (auto _ : state) {
        vk_frame *frame = vk.current_frame;
        vk_frame_submit(frame, VK_NULL_HANDLE, VK_NULL_HANDLE);
        vk_frame_begin(vk_frame_after(frame));
        frames++;
    }
    double per_frame = (vk_frame_bench_seconds() - started) / (double)(frames ? frames : 1);
    state.counters["x_bare_submit"] = per_frame / bare;
    state.SetItemsProcessed((int64_t)frames);
    vk_shutdown();
}
BENCHMARK(BM_FrameBeginAndSubmit)->Unit(benchmark::kMicrosecond)->UseRealTime();
