// Stages, programs, vertex layouts and pipelines on the real device (lavapipe, validation on), and
// the stage and pipeline caches across two runs in one process.
#include "vulkan/vulkan.h"

#include "vulkan/offscreen.h"
#include "vulkan/render_pass_fixture.h"
#include "vulkan/shader_fixtures.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The host vertex of these tests: position (3 floats), colour (4 bytes), coordinate (2 floats).
const gx_vertex_attribute test_attributes[3] = {{0, 3, 0, 0}, {1, 4, 1, 12}, {2, 2, 0, 16}};
// The two render states these tests draw with; they differ, so each program gets two pipelines.
const uint8_t opaque[VK_RENDER_STATE_BYTES] = {0, 0, 0, 1, 0, 1, 0, 1, 3, 1, 1, 1, 0};
const uint8_t blended[VK_RENDER_STATE_BYTES] = {1, 0, 0, 6, 7, 1, 0, 1, 3, 0, 1, 0, 2};

// The device, the descriptor layouts, a render pass like the embedded framebuffer's, and a cache folder.
class ShaderCache : public OffscreenFrames {
protected:
    std::string folder;
    // The render pass is created on the device the base SetUp brings up and is kept in the shared
    // vk state.
    void SetUp() override {
        OffscreenFrames::SetUp();
        char pattern[] = "/tmp/skerry-shader-cache-XXXXXX";
        folder = mkdtemp(pattern);
        vk.render_pass = test_render_pass(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    }
    // Pipelines are stopped first and the render pass destroyed next, both before the base
    // TearDown releases the device, since Vulkan objects must go before their device. The folder
    // is removed last.
    void TearDown() override {
        vk_pipelines_stop();
        vkDestroyRenderPass(vk.device, vk.render_pass, nullptr);
        vk.render_pass = VK_NULL_HANDLE;
        OffscreenFrames::TearDown();
        EXPECT_EQ(system(("rm -rf " + folder).c_str()), 0);
    }
    // One run's start: the driver cache and the record files from the folder.
    void start_run(bool with_folder = true) {
        // Shutting the driver cache down and initialising it again makes each start behave like a
        // fresh run within one process.
        vk_cache_shutdown();
        vk_cache_init();
        // A null folder opens no record files, so runs started with false leave nothing behind.
        vk_cache_open(with_folder ? folder.c_str() : nullptr);
        vk_pipelines_start(test_attributes, 3);
    }
    void end_run() { vk_pipelines_stop(); }
    // The scene: two programs drawn with two states each.
    void draw_scene() {
        // Three stages give two programs that share the fragment stage, and with two states each
        // that makes four pipelines. That matches the 3 and 4 that the second-run test checks.
        uint32_t vertex = vk_stage_compile(0, SHADER_FIXTURE_VERTEX);
        uint32_t coordinate = vk_stage_compile(0, SHADER_FIXTURE_VERTEX_COORDINATE);
        uint32_t fragment = vk_stage_compile(1, SHADER_FIXTURE_FRAGMENT);
        uint32_t first = vk_shader_link(vertex, fragment), second = vk_shader_link(coordinate, fragment);
        for (uint32_t program : {first, second})
            for (const uint8_t *state : {opaque, blended})
                EXPECT_NE(vk_pipeline_find(program, state), VK_NULL_HANDLE);
    }
    std::string path(const char *name) const { return folder + "/" + name; }
};

} // namespace

TEST(VkStages, KeysTellKindsAndTextsApartAndTheTextCarriesThePreamble) {
    // The buffer holds a 0x10000-byte body plus 64 bytes.
    char full[0x10000 + 64];
    size_t length = vk_stages_full_text("void main() {}\n", full, sizeof full);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(strncmp(full, "#version 450\n#define GX_VARYING(n) layout(location = n)\n", 56), 0);
    EXPECT_NE(strstr(full, "#define GX_EARLY_TESTS\n"), nullptr);
    // The key changes with the kind and with the length, so a text differing only by its last
    // character gets a new key.
    EXPECT_NE(vk_stages_key(full, length, 0), vk_stages_key(full, length, 1));
    EXPECT_NE(vk_stages_key(full, length, 0), vk_stages_key(full, length - 1, 0));
    // Even an empty text has a non-zero key.
    EXPECT_NE(vk_stages_key(full, 0, 0), 0u);
    // 0xFFFF spaces plus the preamble do not fit the buffer, and the expected result then is 0
    // rather than a truncated text.
    std::string huge(0xFFFF, ' ');
    EXPECT_EQ(vk_stages_full_text(huge.c_str(), full, sizeof full), 0u);
}

// The result has one bit per location of a located input variable. The masks expect locations 0
// and 1 (0x3) for the vertex stage, location 2 (0x4) for the coordinate stage, and location 0 for
// the fragment stage.
TEST(VkStages, SpirvInputsAreTheLocatedInputVariables) {
    std::vector<uint8_t> vertex = shader_fixture_spirv(0, SHADER_FIXTURE_VERTEX);
    struct Case {
        const char *body;
        int kind;
        uint32_t mask;
    } cases[] = {
        {SHADER_FIXTURE_VERTEX, 0, 0x3},
        {SHADER_FIXTURE_VERTEX_COORDINATE, 0, 0x4},
        {SHADER_FIXTURE_VERTEX_NO_INPUTS, 0, 0}, // gl_VertexIndex is built in: no location
        {SHADER_FIXTURE_FRAGMENT, 1, 0x1},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> spirv = shader_fixture_spirv(c.kind, c.body);
        EXPECT_EQ(vk_stages_spirv_inputs(spirv.data(), (uint32_t)spirv.size()), c.mask) << c.body;
    }
    // An id bound above the limit, the same one the records check refuses, gives an empty mask.
    std::vector<uint8_t> over = vertex;
    vk_records_put(&over[12], 0x10001, 4);
    EXPECT_EQ(vk_stages_spirv_inputs(over.data(), (uint32_t)over.size()), 0u);
    // A module cut to 16 bytes, shorter than the header, also gives 0.
    EXPECT_EQ(vk_stages_spirv_inputs(vertex.data(), 16), 0u);
}

// Codes 0-9 map to the VkBlendFactor of the same number whether or not dual source is on.
TEST(VkPipelines, BlendFactorsWithAndWithoutDualSource) {
    for (uint8_t code = 0; code < 10; code++) {
        EXPECT_EQ(vk_pipelines_blend_factor(code, true), (VkBlendFactor)code);
        EXPECT_EQ(vk_pipelines_blend_factor(code, false), (VkBlendFactor)code);
    }
    // Codes 10 and 11 take the second-source alpha factors only with dual source, and otherwise
    // fall back to the ordinary source alpha factors.
    EXPECT_EQ(vk_pipelines_blend_factor(10, true), VK_BLEND_FACTOR_SRC1_ALPHA);
    EXPECT_EQ(vk_pipelines_blend_factor(11, true), VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA);
    EXPECT_EQ(vk_pipelines_blend_factor(10, false), VK_BLEND_FACTOR_SRC_ALPHA);
    EXPECT_EQ(vk_pipelines_blend_factor(11, false), VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA);
}

TEST(VkPipelines, RenderStateBecomesTheFixedFunctionState) {
    const uint8_t state[VK_RENDER_STATE_BYTES] = {1, 1, 0, 10, 3, 6, 9, 1, 4, 0, 0, 1, 3};
    vk_pipeline_states out;
    vk_pipelines_states(state, false, &out);
    EXPECT_TRUE(out.blend.blendEnable);
    EXPECT_EQ(out.blend.colorBlendOp, VK_BLEND_OP_REVERSE_SUBTRACT);
    EXPECT_EQ(out.blend.alphaBlendOp, VK_BLEND_OP_ADD);
    EXPECT_EQ(out.blend.srcColorBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);
    EXPECT_EQ(out.blend.dstColorBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR);
    EXPECT_EQ(out.blend.srcAlphaBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);
    EXPECT_EQ(out.blend.dstAlphaBlendFactor, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA);
    EXPECT_EQ(out.blend.colorWriteMask, VK_COLOR_COMPONENT_A_BIT);
    EXPECT_TRUE(out.depth.depthTestEnable);
    EXPECT_FALSE(out.depth.depthWriteEnable);
    EXPECT_EQ(out.depth.depthCompareOp, VK_COMPARE_OP_GREATER);
    EXPECT_EQ(out.raster.cullMode, VK_CULL_MODE_FRONT_AND_BACK);
    EXPECT_EQ(out.raster.frontFace, VK_FRONT_FACE_COUNTER_CLOCKWISE);
    const uint8_t plain[VK_RENDER_STATE_BYTES] = {0, 0, 1, 0, 1, 0, 1, 0, 7, 1, 1, 0, 0};
    // out is reused with a different second argument, so these checks also show that the call
    // overwrites the fields the first call set rather than leaving them.
    vk_pipelines_states(plain, true, &out);
    EXPECT_FALSE(out.blend.blendEnable);
    EXPECT_EQ(out.blend.alphaBlendOp, VK_BLEND_OP_REVERSE_SUBTRACT);
    EXPECT_EQ(out.blend.colorWriteMask, (VkColorComponentFlags)7);
    EXPECT_EQ(out.depth.depthCompareOp, VK_COMPARE_OP_ALWAYS);
    EXPECT_EQ(out.raster.cullMode, (VkCullModeFlags)VK_CULL_MODE_NONE);
}

// Runs without a folder, so nothing is read from or written to disk.
TEST_F(ShaderCache, LayoutsPackTheReadAttributesInLocationOrder) {
    start_run(false);
    uint32_t fragment = vk_stage_compile(1, SHADER_FIXTURE_FRAGMENT);
    struct Case {
        const char *body;
        uint32_t attributes;
        VkFormat formats[2];
        uint32_t offsets[2];
        uint32_t stride, runs;
        uint8_t run[2][2];
    } cases[] = {
        // Position words 0-2 and the colour word 3 are adjacent: one run of four words.
        {SHADER_FIXTURE_VERTEX, 2, {VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R8G8B8A8_UINT}, {0, 12}, 16, 1, {{0, 4}}},
        {SHADER_FIXTURE_VERTEX_COORDINATE, 1, {VK_FORMAT_R32G32_SFLOAT}, {0}, 8, 1, {{4, 2}}},
        {SHADER_FIXTURE_VERTEX_NO_INPUTS, 0, {}, {}, 0, 0, {}},
    };
    for (const Case &c : cases) {
        uint32_t program = vk_shader_link(vk_stage_compile(0, c.body), fragment);
        const vk_packing *packing = vk_shader_packing(program);
        ASSERT_NE(packing, nullptr);
        EXPECT_EQ(packing->stride, c.stride) << c.body;
        ASSERT_EQ(packing->run_count, c.runs) << c.body;
        for (uint32_t r = 0; r < c.runs; r++)
            EXPECT_EQ(memcmp(packing->runs[r], c.run[r], 2), 0) << c.body;
        // Recovers the enclosing vk_layout from the packing pointer with offsetof. This relies on
        // vk_shader_packing pointing at the packing member inside a vk_layout.
        const vk_layout *layout = (const vk_layout *)((const uint8_t *)packing - offsetof(vk_layout, packing));
        ASSERT_EQ(layout->attribute_count, c.attributes);
        for (uint32_t a = 0; a < c.attributes; a++) {
            EXPECT_EQ(layout->attributes[a].format, c.formats[a]);
            EXPECT_EQ(layout->attributes[a].offset, c.offsets[a]);
            EXPECT_EQ(layout->attributes[a].binding, 0u);
        }
        EXPECT_NE(vk_pipeline_find(program, opaque), VK_NULL_HANDLE); // no inputs: no vertex binding
    }
    // Two vertex stages with the same mask share a layout.
    uint32_t again = vk_shader_link(vk_stage_compile(0, SHADER_FIXTURE_VERTEX "\n"), fragment);
    // The trailing newline makes a new text and so a new stage, yet its mask matches program 1's
    // and the packing pointer is the same. The 1 assumes the first program linked in this test got
    // id 1.
    EXPECT_EQ(vk_shader_packing(again), vk_shader_packing(1));
}

// Runs without a folder, so every compile and build happens in this run.
TEST_F(ShaderCache, FindRemembersTheLastLookupAndKnownTextsAreNotCompiledAgain) {
    start_run(false);
    uint32_t vertex = vk_stage_compile(0, SHADER_FIXTURE_VERTEX);
    EXPECT_EQ(vk_stage_compile(0, SHADER_FIXTURE_VERTEX), vertex);
    EXPECT_EQ(vk_stages_compiled(), 1u);
    uint32_t program = vk_shader_link(vertex, vk_stage_compile(1, SHADER_FIXTURE_FRAGMENT));
    VkPipeline first = vk_pipeline_find(program, opaque);
    EXPECT_EQ(vk_pipeline_find(program, opaque), first);
    VkPipeline second = vk_pipeline_find(program, blended);
    EXPECT_NE(second, first);
    // Going back to the first state returns the first pipeline, so remembering the last lookup
    // never loses earlier pipelines.
    EXPECT_EQ(vk_pipeline_find(program, opaque), first);
    EXPECT_EQ(vk_pipelines_count(), 2u);
    // An unknown program id gives no pipeline rather than a build.
    EXPECT_EQ(vk_pipeline_find(99, opaque), VK_NULL_HANDLE);
}

// The batch holds four texts with one repeat, so three stages are compiled. They get ids 1, 2 and
// 3 in order of first appearance, and later single compiles of those texts return those ids
// without compiling again.
TEST_F(ShaderCache, BatchesCompileAndBuildOnceInOrder) {
    start_run();
    const char *texts[4] = {SHADER_FIXTURE_VERTEX, SHADER_FIXTURE_FRAGMENT, SHADER_FIXTURE_VERTEX,
                            SHADER_FIXTURE_VERTEX_COORDINATE};
    const int kinds[4] = {0, 1, 0, 0};
    vk_stages_prepare(4, kinds, texts);
    EXPECT_EQ(vk_stages_compiled(), 3u);
    EXPECT_EQ(vk_stage_compile(0, SHADER_FIXTURE_VERTEX), 1u);
    EXPECT_EQ(vk_stage_compile(1, SHADER_FIXTURE_FRAGMENT), 2u);
    EXPECT_EQ(vk_stage_compile(0, SHADER_FIXTURE_VERTEX_COORDINATE), 3u);
    EXPECT_EQ(vk_stages_compiled(), 3u);
    // The last two entries reuse the ids 1 and 2 that the two links are expected to return. The
    // third entry repeats the first one's program and state, and the fourth keeps the zeroed
    // state.
    uint32_t programs[4] = {vk_shader_link(1, 2), vk_shader_link(3, 2), 1, 2};
    uint8_t states[4 * VK_RENDER_STATE_BYTES] = {};
    memcpy(states, opaque, VK_RENDER_STATE_BYTES);
    memcpy(states + VK_RENDER_STATE_BYTES, blended, VK_RENDER_STATE_BYTES);
    memcpy(states + 2 * VK_RENDER_STATE_BYTES, opaque, VK_RENDER_STATE_BYTES); // a repeat
    vk_pipelines_prepare(4, programs, states); // the fourth has an all-zero state: not built
    EXPECT_EQ(vk_pipelines_count(), 2u);
    // Only the two distinct pipelines are built, and each key is appended to the file once after
    // the 16-byte header.
    EXPECT_EQ(shader_fixture_read(path("pipelines.bin")).size(), 16u + 2 * VK_PIPELINE_KEY_BYTES);
}

// The first run compiles 3 stages and builds 4 pipelines with the folder open. The second run
// reads them back from the record files, reports them, and compiles and builds nothing.
TEST_F(ShaderCache, ASecondRunBuildsNothingNew) {
    start_run();
    draw_scene();
    EXPECT_EQ(vk_stages_compiled(), 3u);
    EXPECT_EQ(vk_pipelines_new(), 4u);
    end_run();
    testing::internal::CaptureStderr();
    start_run();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("shader cache: 3 stages and 4 pipelines ready in"), std::string::npos) << said;
    draw_scene();
    EXPECT_EQ(vk_stages_compiled(), 0u);
    EXPECT_EQ(vk_pipelines_new(), 0u);
    EXPECT_EQ(vk_pipelines_count(), 4u);
}

// Three unusable keys are appended after four good ones, each built from the first key (bytes
// 16-47).
TEST_F(ShaderCache, UnusableCachedKeysAreDroppedAndTheFileHealed) {
    start_run();
    draw_scene();
    end_run();
    std::vector<uint8_t> pipelines = shader_fixture_read(path("pipelines.bin"));
    ASSERT_EQ(pipelines.size(), 16u + 4 * VK_PIPELINE_KEY_BYTES);
    // The copy's two stage keys are swapped (bytes 0-7 with bytes 8-15).
    std::vector<uint8_t> swapped(pipelines.begin() + 16, pipelines.begin() + 48);
    std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
    // Flipping one bit in the vertex key makes it a stage key no loaded stage has.
    std::vector<uint8_t> unknown(pipelines.begin() + 16, pipelines.begin() + 48);
    unknown[3] ^= 0x40;
    std::vector<uint8_t> damaged = pipelines;
    damaged.insert(damaged.end(), swapped.begin(), swapped.end());
    damaged.insert(damaged.end(), unknown.begin(), unknown.end());
    std::vector<uint8_t> out_of_range(pipelines.begin() + 16, pipelines.begin() + 48);
    out_of_range[16 + 8] = 8; // depth function 8
    damaged.insert(damaged.end(), out_of_range.begin(), out_of_range.end());
    shader_fixture_write(path("pipelines.bin"), damaged);
    testing::internal::CaptureStderr();
    start_run();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("written again without them"), std::string::npos) << said;
    EXPECT_EQ(vk_pipelines_count(), 4u);
    // All three are dropped on open and the file is rewritten to exactly the good four, while all
    // four pipelines still load.
    EXPECT_EQ(shader_fixture_read(path("pipelines.bin")), pipelines);
}

TEST(VkSamplers, KeysCarryDescriptionDepthAndAnisotropy) {
    const uint8_t description[8] = {1, 2, 1, 1, 2, 3, 160, 4};
    // The expected keys read the first seven description bytes in little-endian order in the low
    // 56 bits (0xA0 is 160). The two differ only by 0x40 in the top byte, when the depth flag is
    // set.
    EXPECT_EQ(vk_samplers_key(description, false), 0x84A0030201010201ull);
    EXPECT_EQ(vk_samplers_key(description, true), 0xC4A0030201010201ull);
    uint8_t other[8];
    memcpy(other, description, 8);
    other[7] = 0;
    EXPECT_NE(vk_samplers_key(other, false), vk_samplers_key(description, false));
}

TEST(VkSamplers, LodAndAnisotropyRules) {
    // The global vk is changed below, so it is copied here and restored at the end.
    vk_state saved = vk;
    vk.max_anisotropy = 8.0f;
    // The third argument is the SKERRY_ANISO value. The first two cases differ only in the last
    // description byte, and their expectations show a maximum of 4 and then the device limit of 8.
    struct Case {
        uint8_t description[8];
        bool depth_unfiltered;
        int aniso;
        VkFilter mag, min;
        float min_lod, max_lod;
        bool anisotropy;
        float max_anisotropy;
    } cases[] = {
        {{1, 2, 1, 1, 2, 8, 160, 2}, false, 0, VK_FILTER_LINEAR, VK_FILTER_LINEAR, 0.5f, 10.0f, true, 4.0f},
        {{1, 2, 1, 1, 2, 8, 160, 5}, false, 0, VK_FILTER_LINEAR, VK_FILTER_LINEAR, 0.5f, 10.0f, true, 8.0f},
        // A depth texture the card can't filter: nearest, no anisotropy.
        {{0, 0, 1, 1, 2, 0, 160, 3}, true, 16, VK_FILTER_NEAREST, VK_FILTER_NEAREST, 0.0f, 10.0f, false, 0.0f},
        // No mip levels: only level 0, and SKERRY_ANISO has no effect.
        {{0, 0, 1, 1, 0, 0, 160, 0}, false, 16, VK_FILTER_LINEAR, VK_FILTER_LINEAR, 0.0f, 0.25f, false, 0.0f},
        {{0, 0, 0, 1, 1, 0, 160, 0}, false, 4, VK_FILTER_NEAREST, VK_FILTER_LINEAR, 0.0f, 10.0f, true, 4.0f},
        // A backwards LOD range keeps its lowest level.
        {{0, 0, 0, 0, 1, 32, 16, 0}, false, 0, VK_FILTER_NEAREST, VK_FILTER_NEAREST, 2.0f, 2.0f, false, 0.0f},
    };
    for (const Case &c : cases) {
        VkSamplerCreateInfo info;
        vk_samplers_info(c.description, c.depth_unfiltered, c.aniso, &info);
        EXPECT_EQ(info.magFilter, c.mag);
        EXPECT_EQ(info.minFilter, c.min);
        EXPECT_FLOAT_EQ(info.minLod, c.min_lod);
        EXPECT_FLOAT_EQ(info.maxLod, c.max_lod);
        EXPECT_EQ((bool)info.anisotropyEnable, c.anisotropy);
        if (c.anisotropy) {
            EXPECT_FLOAT_EQ(info.maxAnisotropy, c.max_anisotropy);
        }
        // The W address mode is REPEAT whatever the description.
        EXPECT_EQ(info.addressModeW, VK_SAMPLER_ADDRESS_MODE_REPEAT);
    }
    vk = saved;
}

// A repeat of a description returns the same sampler.
TEST_F(OffscreenDevice, SamplersAreSharedByKeyAndTheLimitReusesTheFirst) {
    uint8_t description[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    VkSampler first = vk_sampler_find(description, false);
    EXPECT_EQ(vk_sampler_find(description, false), first);
    // With the allocation limit set to 3, two more distinct descriptions still get new samplers.
    vk.limits.maxSamplerAllocationCount = 3;
    description[0] = 0;
    EXPECT_NE(vk_sampler_find(description, false), first);
    description[0] = 2;
    EXPECT_NE(vk_sampler_find(description, false), first);
    EXPECT_EQ(vk_samplers_count(), 3u);
    testing::internal::CaptureStderr();
    description[1] = 0;
    // A fourth distinct description, over the limit, gets the first sampler back. The warning is
    // captured and discarded, and the count stays 3.
    EXPECT_EQ(vk_sampler_find(description, false), first);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(vk_samplers_count(), 3u);
}

// One text in the batch fails to compile. It is reported and dropped, and the other two still
// become stages.
TEST_F(ShaderCache, ABatchTextThatNoLongerCompilesIsRefusedWithoutAStop) {
    start_run();
    const char *texts[3] = {SHADER_FIXTURE_VERTEX, "void main() { this is not GLSL }\n", SHADER_FIXTURE_FRAGMENT};
    const int kinds[3] = {0, 1, 1};
    testing::internal::CaptureStderr();
    vk_stages_prepare(3, kinds, texts);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("no longer compiles, so it is dropped"), std::string::npos) << said;
    EXPECT_EQ(vk_stages_count(), 2u);
    EXPECT_EQ(vk_stage_compile(1, texts[1]), 0u); // refused: no second try, no stop
    // A program linked with stage 0 yields neither a pipeline nor a packing.
    uint32_t broken = vk_shader_link(vk_stage_compile(0, texts[0]), 0);
    EXPECT_EQ(vk_pipeline_find(broken, opaque), VK_NULL_HANDLE);
    EXPECT_EQ(vk_shader_packing(broken), nullptr);
    // Linking two good stages from the same batch still draws.
    uint32_t whole = vk_shader_link(vk_stage_compile(0, texts[0]), vk_stage_compile(1, texts[2]));
    EXPECT_NE(vk_pipeline_find(whole, opaque), VK_NULL_HANDLE);
}
