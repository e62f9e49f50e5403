// Shader programs: random register states make text that compiles and validates, the two stages
// agree on their interface, and the program tables find, link and give back what they made.
#include "gx/gx_shader_support.h"
#include "gx/gx_test.h"

#include <vector>

// A back end whose shader slots record their calls; stage ids count up from 100.
struct GxShaderBackendLog {
    std::vector<int> compiled_kinds;
    std::vector<std::pair<uint32_t, uint32_t>> links;
    std::vector<uint32_t> used;
    uint32_t prepared_stages = 0;
    std::vector<uint32_t> prepared_programs;
};
static GxShaderBackendLog gx_shader_test_log;

static uint32_t GxShaderTestCompile(int kind, const char *) {
    gx_shader_test_log.compiled_kinds.push_back(kind);
    return 100 + (uint32_t)gx_shader_test_log.compiled_kinds.size();
}
static uint32_t GxShaderTestLink(uint32_t vertex, uint32_t fragment) {
    gx_shader_test_log.links.push_back({vertex, fragment});
    return (uint32_t)gx_shader_test_log.links.size();
}
static void GxShaderTestStages(uint32_t count, const int *, const char *const *) { gx_shader_test_log.prepared_stages += count; }
static void GxShaderTestPipelines(uint32_t count, const uint32_t *programs, const uint8_t *) {
    gx_shader_test_log.prepared_programs.assign(programs, programs + count);
}
static void GxShaderTestUse(uint32_t program) { gx_shader_test_log.used.push_back(program); }

static const gx_backend_table gx_shader_test_backend = {
    .name = "shader test",
    .vk_stage_compile = GxShaderTestCompile,
    .vk_shader_link = GxShaderTestLink,
    .vk_stages_prepare = GxShaderTestStages,
    .vk_pipelines_prepare = GxShaderTestPipelines,
    .shader_use = GxShaderTestUse,
};

class GxShader : public GxBackendTest {
protected:
    GxShader() : GxBackendTest(&gx_shader_test_backend) {}
    void SetUp() override {
        GxBackendTest::SetUp();
        gx_shader_test_log = {};
    }
};

// Reads both recipes from the registers as a draw does.
static void GxShaderRead(gx_tev_recipe *tev, gx_transform_recipe *transform) {
    gx_pixel_values values;
    gx_tev_read(tev, &values);
    gx_transform_read(tev, transform);
}

// Writes, compiles and validates both stages of a register state and checks that every input the
// fragment stage reads is written by the vertex stage at the same location and size, and every
// input of the vertex stage is an attribute of the host vertex.
static void GxShaderCheckState(uint64_t seed, bool bounding_box, bool dual_source) {
    gx_tev_recipe tev;
    gx_transform_recipe transform;
    GxShaderRead(&tev, &transform);
    gx_text vertex = {}, fragment = {};
    gx_transform_write_shader(&transform, &vertex);
    gx_tev_write_shader(&tev, bounding_box, &fragment);
    std::vector<uint32_t> vertex_words, fragment_words;
    std::string error;
    ASSERT_TRUE(gx_shader_compile(0, vertex.bytes, dual_source, &vertex_words, &error))
        << "seed " << seed << ": " << error << "\n" << vertex.bytes;
    ASSERT_TRUE(gx_shader_compile(1, fragment.bytes, dual_source, &fragment_words, &error))
        << "seed " << seed << ": " << error << "\n" << fragment.bytes;
    EXPECT_EQ(gx_shader_unfed_input(vertex_words), -1) << "seed " << seed;
    std::map<uint32_t, uint32_t> outputs = gx_shader_interface(vertex_words, 3), inputs = gx_shader_interface(fragment_words, 1);
    for (const auto &[location, components] : inputs) {
        ASSERT_TRUE(outputs.count(location)) << "seed " << seed << ": location " << location << " not written";
        EXPECT_EQ(outputs[location], components) << "seed " << seed << ": location " << location;
    }
    gx_text_free(&vertex);
    gx_text_free(&fragment);
}

// The short pass of the compile fuzz (the fuzz target runs the long one).
TEST_F(GxShader, RandomRegisterStatesCompileAndAgree) {
    for (uint64_t seed = 1; seed <= 120; seed++) {
        gx_shader_random random = {nullptr, 0, 0, seed * 0x9E3779B97F4A7C15ull};
        bool bounding_box = gx_shader_random_state(&random);
        GxShaderCheckState(seed, bounding_box, seed & 1);
        if (HasFatalFailure())
            return;
    }
}

static void GxShaderSetSimpleDraw(void) {
    gx.bp[0x00] = 1 | 1u << 10;  // one coordinate, two stages
    gx.bp[0x28] = 0x40 | 0x40 << 12;
    gx.bp[0xC0] = 0x8F | 0xA << 4 | 1u << 19;
    gx.bp[0xC2] = 0x0F8 | 1u << 19;
    gx.xf[0x1009] = 1;
    gx.xf[0x103F] = 1;
    gx.bp[0xF3] = 7u << 16 | 7u << 19;
}

TEST_F(GxShader, SameKeyGivesSameProgramWithoutASecondUse) {
    GxShaderSetSimpleDraw();
    gx_tev_recipe tev;
    gx_transform_recipe transform;
    GxShaderRead(&tev, &transform);
    gx_shader_use(&tev, &transform);
    gx_shader_use(&tev, &transform);
    ASSERT_EQ(gx_shader_test_log.used.size(), 1u);
    EXPECT_EQ(gx_shader_test_log.compiled_kinds, (std::vector<int>{0, 1}));

    // Another program in between, then the first again: found, not made.
    gx_tev_recipe other = tev;
    other.stage[0].color_scale = 1;
    gx_shader_use(&other, &transform);
    gx_shader_use(&tev, &transform);
    ASSERT_EQ(gx_shader_test_log.used.size(), 3u);
    EXPECT_EQ(gx_shader_test_log.used[0], gx_shader_test_log.used[2]);
    EXPECT_NE(gx_shader_test_log.used[0], gx_shader_test_log.used[1]);
    // The second program only needed a new fragment shader: its vertex shader was linked again.
    EXPECT_EQ(gx_shader_test_log.compiled_kinds, (std::vector<int>{0, 1, 1}));
    ASSERT_EQ(gx_shader_test_log.links.size(), 2u);
    EXPECT_EQ(gx_shader_test_log.links[0].first, gx_shader_test_log.links[1].first);
}

TEST_F(GxShader, NewCombinationLinksExistingStages) {
    GxShaderSetSimpleDraw();
    gx_program_key a = {}, b = {}, mixed = {};
    GxShaderRead(&a.tev, &a.transform);
    b = a;
    b.tev.stage[1].alpha_scale = 2;
    b.transform.expanding = 1;
    program_for(&a);
    program_for(&b);
    mixed = a;
    mixed.transform = b.transform;
    uint32_t compiled = gx_shader_debug_compiles();
    uint32_t program = program_for(&mixed);
    EXPECT_EQ(gx_shader_debug_compiles(), compiled);
    EXPECT_EQ(gx_shader_debug_links(), 3u);
    EXPECT_EQ(program_for(&mixed), program);
    EXPECT_EQ(gx_shader_debug_links(), 3u);
}

TEST_F(GxShader, RecipesRoundTripAndPrepareMakesTheSamePrograms) {
    GxShaderSetSimpleDraw();
    gx_program_key key = {};
    GxShaderRead(&key.tev, &key.transform);
    uint32_t program = program_for(&key);
    key.bounding_box = 1;
    uint32_t boxed = program_for(&key);
    EXPECT_NE(boxed, program);  // the bounding box makes its own fragment shader and program
    uint8_t state[GX_RENDER_STATE_BYTES] = {1, 0, 0, 4, 5, 6, 7, 1, 3, 1, 1, 0, 2};
    uint8_t recipe[GX_RECIPE_BYTES];
    ASSERT_TRUE(gx_shader_recipe(program, state, recipe));
    EXPECT_FALSE(gx_shader_recipe(boxed, state, recipe + 0));
    ASSERT_TRUE(gx_shader_recipe(program, state, recipe));
    EXPECT_EQ(memcmp(recipe, &key.tev, GX_TEV_RECIPE_BYTES), 0);
    EXPECT_EQ(memcmp(recipe + GX_TEV_RECIPE_BYTES, &key.transform, GX_TRANSFORM_RECIPE_BYTES), 0);
    EXPECT_EQ(memcmp(recipe + GX_RECIPE_STATE_OFFSET, state, GX_RENDER_STATE_BYTES), 0);

    // A fresh run prepares the recipe (twice, as a file may hold it) in one batch.
    gx_shader_init();
    gx_shader_test_log = {};
    uint8_t two[2 * GX_RECIPE_BYTES];
    memcpy(two, recipe, GX_RECIPE_BYTES);
    memcpy(two + GX_RECIPE_BYTES, recipe, GX_RECIPE_BYTES);
    gx_shader_prepare(two, 2);
    EXPECT_EQ(gx_shader_test_log.prepared_stages, 2u);
    ASSERT_EQ(gx_shader_test_log.prepared_programs.size(), 2u);
    EXPECT_EQ(gx_shader_test_log.prepared_programs[0], gx_shader_test_log.prepared_programs[1]);
    key.bounding_box = 0;
    EXPECT_EQ(program_for(&key), gx_shader_test_log.prepared_programs[0]);
}

TEST_F(GxShader, TablesKeepEveryProgramAcrossGrowth) {
    gx_program_key key = {};
    key.tev.stages = 1;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 600; i++) {
        key.tev.stage[0].konst_color = (uint8_t)(i & 31);
        key.tev.stage[0].konst_alpha = (uint8_t)(i >> 5);
        ids.push_back(program_for(&key));
    }
    for (uint32_t i = 0; i < 600; i++) {
        key.tev.stage[0].konst_color = (uint8_t)(i & 31);
        key.tev.stage[0].konst_alpha = (uint8_t)(i >> 5);
        EXPECT_EQ(program_for(&key), ids[i]);
    }
    EXPECT_EQ(gx_shader_debug_links(), 600u);
}

// Recipes read back from disk may hold anything: their text is still written without a fault.
TEST_F(GxShader, ArbitraryRecipeBytesNeverFaultTheWriters) {
    gx_shader_random random = {nullptr, 0, 0, 77};
    for (int round = 0; round < 200; round++) {
        uint8_t recipe[GX_RECIPE_BYTES];
        for (uint8_t &byte : recipe)
            byte = (uint8_t)gx_shader_random_word(&random);
        gx_program_key key = {};
        memcpy(&key.tev, recipe, GX_TEV_RECIPE_BYTES);
        memcpy(&key.transform, recipe + GX_TEV_RECIPE_BYTES, GX_TRANSFORM_RECIPE_BYTES);
        gx_text vertex = {}, fragment = {};
        gx_transform_write_shader(&key.transform, &vertex);
        gx_tev_write_shader(&key.tev, round & 1, &fragment);
        EXPECT_GT(vertex.length, 0u);
        EXPECT_GT(fragment.length, 0u);
        gx_text_free(&vertex);
        gx_text_free(&fragment);
    }
}
