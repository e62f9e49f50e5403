// The recipe store: "shaders.bin" of this title loaded (complete records, each once), a partial
// last record or another title's file rewritten, new programs appended once, and the switch off.
#include "gx/gx.h"

#include "gx/gx_test.h"
#include "runtime/runtime.h"
#include "support/test_folder.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Each test gets a fresh folder named by SKERRY_TITLE_DATA and a title with a fixed high and low
// ID, so the recipe store works on the file that path() names. TearDown undoes SetUp in reverse:
// the recipe store shuts down while the title and folder still exist, and the folder is removed
// before the shader, transform and TEV modules stop.
class GxRecipes : public GxTest {
protected:
    std::string folder;
    title_record record = {};
    // The title in use before SetUp replaced it; TearDown puts it back.
    const title_record *saved_title = nullptr;
    void SetUp() override {
        GxTest::SetUp();
        gx_tev_init();
        gx_transform_init();
        gx_shader_init();
        folder = test_make_folder();
        setenv("SKERRY_TITLE_DATA", folder.c_str(), 1);
        // A value left set elsewhere would turn the store off, and only the last test wants that.
        unsetenv("SKERRY_NO_SHADER_CACHE");
        saved_title = title;
        record.title_high = 0x00010000;
        record.title_low = 0x534B5231;
        title_use(&record);
    }
    void TearDown() override {
        gx_recipes_shutdown();
        title_use(saved_title);
        unsetenv("SKERRY_TITLE_DATA");
        test_remove_folder(folder);
        gx_shader_shutdown();
        gx_transform_shutdown();
        gx_tev_shutdown();
        GxTest::TearDown();
    }
    std::string path() const { return folder + "/00010000-534b5231/shaders.bin"; }
    // A test can pass another `low` to build a header belonging to a different title. The tests
    // treat the header as 32 bytes: 31 bytes is one short of a header.
    std::string header(uint32_t low = 0x534B5231) const {
        uint8_t bytes[GX_RECIPES_HEADER_BYTES];
        gx_recipes_header(bytes, 0x00010000, low);
        return std::string((const char *)bytes, sizeof bytes);
    }
    // A program of the registers as they stand, and its recipe with `state`.
    std::string recipe_of(uint32_t *program, uint8_t state_byte) {
        gx_program_key key = {};
        gx_pixel_values values;
        gx_tev_read(&key.tev, &values);
        gx_transform_read(&key.tev, &key.transform);
        *program = program_for(&key);
        // Any bytes not listed stay zero. Index 12 takes `state_byte`, so two calls with different
        // bytes give two recipes of the same program.
        uint8_t state[GX_RENDER_STATE_BYTES] = {1, 0, 0, 4, 5, 6, 7, 1, 3, 1, 1, 0, state_byte};
        uint8_t recipe[GX_RECIPE_BYTES];
        EXPECT_TRUE(gx_shader_recipe(*program, state, recipe));
        return std::string((const char *)recipe, GX_RECIPE_BYTES);
    }
};

} // namespace

// The file holds a, b, a second a and the first 100 bytes of b. Only a and b are added: the repeat
// is skipped and the cut tail clears `whole`. The same bytes under another title ID do not match
// and add nothing, and the count stays at 2.
TEST_F(GxRecipes, LoadingKeepsCompleteRecordsOfThisTitleOnce) {
    uint32_t program;
    std::string a = recipe_of(&program, 0), b = recipe_of(&program, 1);
    std::string file = header() + a + b + a + b.substr(0, 100);
    gx_recipes_scan scan = gx_recipes_load((const uint8_t *)file.data(), file.size(), 0x00010000, 0x534B5231);
    EXPECT_TRUE(scan.matches);
    EXPECT_FALSE(scan.whole);
    EXPECT_EQ(scan.added, 2u);
    EXPECT_EQ(gx_recipes_count(), 2u);
    scan = gx_recipes_load((const uint8_t *)file.data(), file.size(), 0x00010000, 0x534B5232);
    EXPECT_FALSE(scan.matches);
    EXPECT_EQ(scan.added, 0u);
    std::string short_file = header().substr(0, 31);
    EXPECT_FALSE(gx_recipes_load((const uint8_t *)short_file.data(), short_file.size(), 0x00010000, 0x534B5231).matches);
}

// The file ends in 300 bytes of a second record, so starting the store cuts it back to header plus
// a. Noting a's own state adds nothing. The state with byte 12 set to 2 is appended once, even
// though it is noted twice: 32 + 2 records.
TEST_F(GxRecipes, APartialLastRecordIsCutAndNewProgramsAppendOnce) {
    uint32_t program;
    std::string a = recipe_of(&program, 0);
    test_make_folders(folder + "/00010000-534b5231");
    ASSERT_TRUE(test_write(path(), header() + a + a.substr(0, 300)));
    testing::internal::CaptureStderr();
    gx_recipes_start();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("ends in a partial recipe"), std::string::npos) << said;
    EXPECT_NE(said.find("shader recipes: 1 ready in"), std::string::npos) << said;
    EXPECT_EQ(test_read(path()), header() + a);
    uint8_t state[GX_RENDER_STATE_BYTES] = {1, 0, 0, 4, 5, 6, 7, 1, 3, 1, 1, 0, 0};
    gx_recipe_note(program, state); // already kept
    state[12] = 2;
    gx_recipe_note(program, state);
    gx_recipe_note(program, state);
    std::string grown = test_read(path());
    ASSERT_EQ(grown.size(), 32u + 2 * GX_RECIPE_BYTES);
    EXPECT_EQ(grown.substr(32 + GX_RECIPE_BYTES + GX_RECIPE_STATE_OFFSET, GX_RENDER_STATE_BYTES),
              std::string((const char *)state, GX_RENDER_STATE_BYTES));
}

// A header of another title is rewritten to this title's bare header with nothing loaded. With
// SKERRY_NO_SHADER_CACHE set, even to "0", nothing is loaded and a note leaves the file as it was.
TEST_F(GxRecipes, AnotherTitlesFileIsReplacedAndTheSwitchTurnsItAllOff) {
    uint32_t program;
    std::string a = recipe_of(&program, 0);
    test_make_folders(folder + "/00010000-534b5231");
    ASSERT_TRUE(test_write(path(), header(0x12345678) + a));
    gx_recipes_start();
    EXPECT_EQ(test_read(path()), header());
    EXPECT_EQ(gx_recipes_count(), 0u);
    gx_recipes_shutdown();
    setenv("SKERRY_NO_SHADER_CACHE", "0", 1);
    ASSERT_TRUE(test_write(path(), header() + a));
    gx_recipes_start();
    EXPECT_EQ(gx_recipes_count(), 0u);
    uint8_t state[GX_RENDER_STATE_BYTES] = {1};
    gx_recipe_note(program, state);
    EXPECT_EQ(test_read(path()), header() + a);
    unsetenv("SKERRY_NO_SHADER_CACHE");
}

// With no back end, gx_shader_use records the program with an all-zero state. The second use of
// the same program adds no record.
TEST_F(GxRecipes, WithoutPipelinesTheProgramsInUseAreNotedWithAZeroState) {
    const gx_backend_table *saved = gx_backend;
    gx_backend = nullptr;
    gx_recipes_start();
    gx_program_key key = {};
    gx_pixel_values values;
    gx_tev_read(&key.tev, &values);
    gx_transform_read(&key.tev, &key.transform);
    gx_shader_use(&key.tev, &key.transform);
    gx_shader_use(&key.tev, &key.transform);
    gx_backend = saved;
    std::string file = test_read(path());
    ASSERT_EQ(file.size(), 32u + GX_RECIPE_BYTES);
    EXPECT_EQ(file.substr(32 + GX_RECIPE_STATE_OFFSET), std::string(GX_RENDER_STATE_BYTES, '\0'));
}

// A back end whose compiler refuses every fragment text of a batch, as a stored recipe that no
// longer compiles would be.
static uint32_t gx_recipes_test_stages;
// Kind 1 is the fragment text, which gets 0 (refused). Every other kind gets a fresh nonzero
// handle.
static uint32_t gx_recipes_test_compile(int kind, const char *) { return kind == 1 ? 0 : ++gx_recipes_test_stages; }
// The batch step does nothing, so only the compile results decide which recipes survive.
static void gx_recipes_test_batch(uint32_t, const int *, const char *const *) {}

TEST_F(GxRecipes, RecipesWhoseShadersNoLongerCompileAreDroppedFromTheFile) {
    uint32_t program;
    std::string a = recipe_of(&program, 0);
    // The shader module starts afresh once recipe_of has built its program, before the stored
    // recipe is read back.
    gx_shader_shutdown();
    gx_shader_init();
    test_make_folders(folder + "/00010000-534b5231");
    ASSERT_TRUE(test_write(path(), header() + a));
    gx_backend_table refusing = {};
    refusing.vk_stage_compile = gx_recipes_test_compile;
    refusing.vk_stages_prepare = gx_recipes_test_batch;
    const gx_backend_table *saved = gx_backend;
    // The refusing back end is in place only while the store starts; the real one returns before
    // the checks.
    gx_backend = &refusing;
    testing::internal::CaptureStderr();
    gx_recipes_start();
    std::string said = testing::internal::GetCapturedStderr();
    gx_backend = saved;
    EXPECT_NE(said.find("1 no longer make shaders, so they are dropped"), std::string::npos) << said;
    EXPECT_EQ(gx_recipes_count(), 0u);
    EXPECT_EQ(test_read(path()), header());
}
