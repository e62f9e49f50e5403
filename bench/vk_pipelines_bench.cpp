// The shader cache's hot and cold paths on the real device (lavapipe here): finding a pipeline when
// the draw repeats the last program and state, and when it alternates (a table lookup); hashing
// stage text into its key, per KiB; and starting with stored stages and pipelines, cold (compiling
// and building everything) against warm (loading them from the cache folder). Hot paths are
// reported against copying a 32-byte pipeline key; start-up as milliseconds per stage and pipeline
// with the warm run's compile and build counts (the goal: zero).
#include "vulkan/vulkan.h"

#include "baseline.h"
#include "vulkan/render_pass_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// Shared by every benchmark here: the linked program, two render states that the table lookup
// alternates between, the flip that picks one, the two keys the copy baseline moves between, and
// the text that gets hashed.
struct vk_pipelines_bench_state {
    uint32_t program;
    uint8_t states[2][VK_RENDER_STATE_BYTES];
    uint32_t flip;
    uint8_t key_from[VK_PIPELINE_KEY_BYTES], key_to[VK_PIPELINE_KEY_BYTES];
    std::string text;
};

// The two render states differ in several bytes, so each gets its own pipeline; program stays 0
// until vk_pipelines_bench_find links one.
static vk_pipelines_bench_state vk_pipelines_bench = {
    0, {{0, 0, 0, 1, 0, 1, 0, 1, 3, 1, 1, 1, 0}, {1, 0, 0, 6, 7, 1, 0, 1, 3, 0, 1, 0, 2}}, 0, {}, {}, {}};

static const gx_vertex_attribute vk_pipelines_bench_attributes[2] = {{0, 3, 0, 0}, {1, 4, 1, 12}};

// Variants differ only in their constant (variant 0 gives "1.0 / 4096.0", variant 5 gives "6.0 /
// 4096.0"), so each text is a separate stage with its own key.
static std::string vk_pipelines_bench_fragment(uint32_t variant) {
    return "layout(location = 0) in vec4 shade;\nlayout(location = 0) out vec4 result;\n"
           "void main() { result = shade * " +
           std::to_string(variant + 1) + ".0 / 4096.0; }\n";
}

static const char vk_pipelines_bench_vertex[] =
    "layout(location = 0) in vec3 position;\nlayout(location = 1) in uvec4 color;\n"
    "layout(location = 0) out vec4 shade;\n"
    "void main() { gl_Position = vec4(position, 1.0); shade = vec4(color) / 255.0; }\n";

// A null folder opens no cache directory; the start-up runs pass a temporary folder so the warm
// run can load what the cold run stored.
static void vk_pipelines_bench_device(const char *folder) {
    unsetenv("SKERRY_VULKAN_VALIDATION");
    vk_init();
    vk_create_instance_and_surface(nullptr);
    vk_create_device();
    vk_pipelines_make_layouts();
    vk.render_pass = test_render_pass(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    vk_cache_open(folder);
    vk_pipelines_start(vk_pipelines_bench_attributes, 2);
}

// The render pass comes from the test fixture and not from vk's own setup, so it is destroyed here
// while the device still exists, ahead of vk_shutdown.
static void vk_pipelines_bench_end(void) {
    vkDestroyRenderPass(vk.device, vk.render_pass, nullptr);
    vk.render_pass = VK_NULL_HANDLE;
    vk_shutdown();
}

static void vk_pipelines_bench_copy_key(void) {
    memcpy(vk_pipelines_bench.key_to, vk_pipelines_bench.key_from, VK_PIPELINE_KEY_BYTES);
    benchmark::DoNotOptimize(vk_pipelines_bench.key_to);
}

// Every call passes the same program and state, so each lookup repeats the previous one.
static void vk_pipelines_bench_same(void) {
    benchmark::DoNotOptimize(vk_pipeline_find(vk_pipelines_bench.program, vk_pipelines_bench.states[0]));
}

// Flipping before each lookup alternates states 1, 0, 1, …, so no lookup matches the one before
// it.
static void vk_pipelines_bench_alternating(void) {
    vk_pipelines_bench.flip ^= 1;
    benchmark::DoNotOptimize(vk_pipeline_find(vk_pipelines_bench.program, vk_pipelines_bench.states[vk_pipelines_bench.flip]));
}

static void vk_pipelines_bench_find(benchmark::State &state, void (*subject)(void)) {
    vk_pipelines_bench_device(nullptr);
    // Kind 0 compiles a vertex stage and kind 1 a fragment stage, the same split the start-up run
    // uses.
    uint32_t vertex = vk_stage_compile(0, vk_pipelines_bench_vertex);
    vk_pipelines_bench.program =
        vk_shader_link(vertex, vk_stage_compile(1, vk_pipelines_bench_fragment(0).c_str()));
    // Two flips (0 to 1, then back to 0) build both states' pipelines before timing starts and
    // leave flip at 0.
    vk_pipelines_bench_alternating();
    vk_pipelines_bench_alternating();
    bench_against(state, subject, vk_pipelines_bench_copy_key);
    vk_pipelines_bench_end();
}

static void BM_PipelineFindSameAsLast(benchmark::State &state) { vk_pipelines_bench_find(state, vk_pipelines_bench_same); }
BENCHMARK(BM_PipelineFindSameAsLast);

static void BM_PipelineFindInTable(benchmark::State &state) {
    vk_pipelines_bench_find(state, vk_pipelines_bench_alternating);
}
BENCHMARK(BM_PipelineFindInTable);

static void vk_pipelines_bench_hash_kib(void) {
    const std::string &text = vk_pipelines_bench.text;
    benchmark::DoNotOptimize(vk_stages_key(text.data(), text.size(), 1));
}

// Only hashing is timed here, so no device is created.
static void BM_StageKeyPerKiB(benchmark::State &state) {
    vk_pipelines_bench.text.assign(1024, 'x');
    bench_against(state, vk_pipelines_bench_hash_kib, vk_pipelines_bench_copy_key);
}
BENCHMARK(BM_StageKeyPerKiB);

// One run's start and scene: `count` fragment variants with one vertex stage, batch compiled, and
// a pipeline each, batch built. Milliseconds for the whole.
static double vk_pipelines_bench_start_run(const char *folder, uint32_t count, uint32_t *compiled, uint32_t *built) {
    // Timing starts before the device is made, so each run's milliseconds include device creation
    // as well as stage and pipeline work.
    uint64_t began = bench_now_ns();
    vk_pipelines_bench_device(folder);
    // Slot 0 holds the vertex stage (kind 0); the other count slots are fragment variants, which
    // is why kinds start out filled with 1.
    std::vector<std::string> texts(count + 1);
    std::vector<const char *> pointers(count + 1);
    std::vector<int> kinds(count + 1, 1);
    texts[0] = vk_pipelines_bench_vertex;
    kinds[0] = 0;
    for (uint32_t i = 0; i < count; i++)
        texts[i + 1] = vk_pipelines_bench_fragment(i);
    // Pointers are taken only after every text is assigned, so none of them points into a string
    // that is later reassigned.
    for (uint32_t i = 0; i <= count; i++)
        pointers[i] = texts[i].c_str();
    // The whole batch is prepared before the single compiles below ask for each stage.
    vk_stages_prepare(count + 1, kinds.data(), pointers.data());
    uint32_t vertex = vk_stage_compile(0, pointers[0]);
    std::vector<uint32_t> programs(count);
    std::vector<uint8_t> states((size_t)count * VK_RENDER_STATE_BYTES);
    // Every pipeline uses state 0, so pipelines differ only in their program.
    for (uint32_t i = 0; i < count; i++) {
        programs[i] = vk_shader_link(vertex, vk_stage_compile(1, pointers[i + 1]));
        memcpy(&states[(size_t)i * VK_RENDER_STATE_BYTES], vk_pipelines_bench.states[0], VK_RENDER_STATE_BYTES);
    }
    vk_pipelines_prepare(count, programs.data(), states.data());
    *compiled = vk_stages_compiled();
    *built = vk_pipelines_new();
    // The time is read before teardown, so shutdown is not counted.
    double ms = (double)(bench_now_ns() - began) / 1e6;
    vk_pipelines_bench_end();
    return ms;
}

static void BM_StartColdAgainstWarm(benchmark::State &state) {
    uint32_t count = (uint32_t)state.range(0);
    double cold = 0, warm = 0;
    uint32_t compiled = 0, built = 0;
    for (auto _ : state) {
        char pattern[] = "/tmp/skerry-bench-cache-XXXXXX";
        const char *folder = mkdtemp(pattern);
        // Cold and warm share one fresh folder: the warm run finds what the cold run stored, and
        // because it runs second, its compile and build counts are the ones reported.
        cold += vk_pipelines_bench_start_run(folder, count, &compiled, &built);
        warm += vk_pipelines_bench_start_run(folder, count, &compiled, &built);
        std::string remove = std::string("rm -rf ") + folder;
        if (system(remove.c_str()) != 0)
            state.SkipWithError("can't remove the cache folder");
    }
    double runs = (double)state.iterations();
    // Items are count fragment stages, one vertex stage and count pipelines, 2·count+1 in all;
    // with count 100 that is 201.
    state.counters["cold_ms_per_item"] = cold / runs / (2.0 * count + 1);
    state.counters["warm_ms_per_item"] = warm / runs / (2.0 * count + 1);
    // A zero cold total gives 0 instead of a division by zero.
    state.counters["warm_per_cold"] = cold ? warm / cold : 0;
    state.counters["warm_compiled"] = compiled;
    state.counters["warm_built"] = built;
}
// Each size runs once, since a single iteration already contains both a cold and a warm start.
BENCHMARK(BM_StartColdAgainstWarm)->Arg(100)->Arg(500)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
