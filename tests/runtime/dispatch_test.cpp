// Dispatch: code slots, the table search, physical twins, and relocatable modules.
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

static int dispatch_test_calls[4];
static void dispatch_test_f0(void) { dispatch_test_calls[0]++; }
static void dispatch_test_f1(void) { dispatch_test_calls[1]++; }
static void dispatch_test_f2(void) { dispatch_test_calls[2]++; }
static void dispatch_test_f3(void) { dispatch_test_calls[3]++; }

static const title_function dispatch_test_table[] = {
    {0x80003400, 0, dispatch_test_f0},
    {0x80100000, 0, dispatch_test_f1},
    {0x90000040, 0, dispatch_test_f2},
};

// A module: 0x40 bytes of text behind a header at H (text at H + 0x100, section table at H + 0x40).
#define DISPATCH_TEST_TEXT_BYTES 0x40u
static const module_function dispatch_test_module_functions[] = {{0x10, 0, dispatch_test_f3}};
static const uint32_t dispatch_test_linked_words[] = {0x00, 0x20}; // the call and one data word
static uint32_t dispatch_test_module_text, dispatch_test_module_sections[2], dispatch_test_link_results[3];
static const module_link dispatch_test_links[] = {
    {MODULE_LINK_IMPORT_CALL, 0x00, 0, 0, (int32_t)0x80003400},  // bl to the main program
    {MODULE_LINK_HIGH_LOW, 0x04, 0x08, 0x10, 0},         // lis/addi pair
    {MODULE_LINK_KNOWN_BRANCH, 0x0C, 0, 0, 0},           // filled in by the test
};
static module_record dispatch_test_module = {
    .name = "dispatch_module", .text_offset = 0x100, .text_bytes = DISPATCH_TEST_TEXT_BYTES, .section_count = 2,
    .text_index = 1, .section_count_at = 12, .section_table_at = 16, .section_table_built = 0x40, .module_id = 9,
    .functions = dispatch_test_module_functions, .function_count = 1, .entries = nullptr, .entry_count = 0,
    .linked_words = dispatch_test_linked_words, .linked_word_count = 2, .text_hash = 0, .links = nullptr,
    .link_count = 0, .text_address = &dispatch_test_module_text, .section_addresses = dispatch_test_module_sections,
    .link_results = dispatch_test_link_results, .counters = nullptr,
};
static const module_record *const dispatch_test_modules[] = {&dispatch_test_module};

static const title_record dispatch_test_title = {
    .stamp = TITLE_STAMP, .program_hash = 0, .title_high = 1, .title_low = 2, .ios_number = 58, .balance_board = 0,
    .uses_bluetooth = 0, .fifo_exact = 0, .scale_numerator = 0, .scale_denominator = 0,
    .functions = dispatch_test_table, .function_count = 3, .modules = dispatch_test_modules, .module_count = 1,
    .apploader_address = 0, .apploader_bytes = 0, .unused = 0, .apploader_hash = 0, .apploader_functions = nullptr,
    .apploader_function_count = 0, .counters = nullptr,
};

// The module's text as translated: a branch-and-link to the main program, a lis/addi pair, a branch
// to itself, then filler words; linking changes the call and the word at 0x20.
static void dispatch_test_write_text(uint32_t text) {
    uint32_t call = 0x48000001u | ((0x80003400u - text) & 0x03FFFFFCu);
    guest_write32(text + 0x00, call);
    guest_write32(text + 0x04, 0x3C608012); // lis r3, 0x8012
    guest_write32(text + 0x08, 0x38638010); // addi r3, r3, -0x7FF0
    guest_write32(text + 0x0C, 0x48000000); // b . (a branch to itself)
    for (uint32_t at = 0x10; at < DISPATCH_TEST_TEXT_BYTES; at += 4)
        guest_write32(text + at, 0x60000000 + at); // filler
}

static uint32_t dispatch_test_place(uint32_t header) {
    uint32_t text = header + 0x100, table = header + 0x40;
    memset(guest_host(header), 0, 0x100);
    guest_write32(header, 9);
    guest_write32(header + 12, 2);
    guest_write32(header + 16, table);
    guest_write32(table + 8, text | 1);
    guest_write32(table + 12, DISPATCH_TEST_TEXT_BYTES);
    dispatch_test_write_text(text);
    return text;
}

static uint64_t dispatch_test_hash(uint32_t text) {
    // Hashed without the words linking changes.
    const uint8_t *bytes = guest_host(text);
    std::vector<uint8_t> kept(bytes + 0x04, bytes + 0x20);
    kept.insert(kept.end(), bytes + 0x24, bytes + DISPATCH_TEST_TEXT_BYTES);
    return title_check(kept.data(), kept.size());
}

class Dispatch : public testing::Test {
  protected:
    void SetUp() override {
        unsetenv("SKERRY_NO_MODULES");
        guest_memory_init();
        title_use(&dispatch_test_title);
        dispatch_reset();
        fill_code_slots();
        memset(dispatch_test_calls, 0, sizeof dispatch_test_calls);
        dispatch_test_module.text_hash = dispatch_test_hash(dispatch_test_place(0x80600000));
        dispatch_test_module.links = nullptr;
        dispatch_test_module.link_count = 0;
        memset(guest_host(0x80600000), 0, 0x200);
    }
    void TearDown() override {
        dispatch_reset();
        title_use(nullptr);
        guest_memory_shutdown();
    }
    // Runs the rest of the test with another function table and no modules.
    void use_functions(const title_function *functions, int32_t count) {
        other = dispatch_test_title;
        other.functions = functions;
        other.function_count = count;
        other.module_count = 0;
        title_use(&other);
        dispatch_reset();
        fill_code_slots();
    }
    title_record other = {};
};

TEST_F(Dispatch, SlotsTableAndPhysicalTwins) {
    EXPECT_NE(code_slots[dispatch_slot_index(0x80003400)], nullptr);
    EXPECT_EQ(code_slots[dispatch_slot_index(0x90000040) % DISPATCH_SLOTS], nullptr); // MEM2 has no slot
    dispatch(0x80003400);
    dispatch(0x00003400); // physical MEM1: the cached twin's slot
    dispatch(0x80100000);
    dispatch(0x90000040); // MEM2: the table search
    dispatch(0x10000040); // physical MEM2: the cached twin in the table
    EXPECT_EQ(dispatch_test_calls[0], 2);
    EXPECT_EQ(dispatch_test_calls[1], 1);
    EXPECT_EQ(dispatch_test_calls[2], 2);
    EXPECT_EQ(translated_at(0x90000040), dispatch_test_f2);
    EXPECT_EQ(translated_at(0xC0003400), nullptr); // uncached: no slot, no entry
    EXPECT_EQ(dispatch_logged_count(), 0u);
}

TEST_F(Dispatch, LowVectorsAreNotPhysicalTwins) {
    static const title_function vectors[] = {{0x80000100, 0, dispatch_test_f0}};
    use_functions(vectors, 1);
    dispatch(0x80000100);
    EXPECT_EQ(dispatch_test_calls[0], 1);
    // 0x100 is below 0x3100: it is not looked up as 0x80000100, so it would be interpreted.
    EXPECT_EXIT(dispatch(0x00000100), testing::ExitedWithCode(STOP_NO_CODE), "interpreting 00000100");
}

TEST_F(Dispatch, EmptyFunctionTableIsLegal) {
    use_functions(nullptr, 0);
    EXPECT_EQ(translated_at(0x80003400), nullptr);
    setenv("SKERRY_NATIVE_ONLY", "1", 1);
    EXPECT_EXIT(dispatch(0x80003400), testing::ExitedWithCode(STOP_NO_CODE),
                "stop: no native code at 80003400 \\(return address [0-9a-f]{8}\\), and the interpreter is off");
    unsetenv("SKERRY_NATIVE_ONLY");
}

TEST_F(Dispatch, ModuleBindsChecksLinksAndIsLetGoWhenUnlinked) {
    uint32_t text = dispatch_test_place(0x80600000);
    guest_write32(text + 0x20, 0x12345678); // a word linking changes: still the translated module
    dispatch_test_module.links = dispatch_test_links;
    dispatch_test_module.link_count = 2;
    dispatch(text + 0x10);
    EXPECT_EQ(dispatch_test_calls[3], 1);
    EXPECT_EQ(dispatch_test_module_text, text);
    EXPECT_EQ(dispatch_test_module_sections[1], text);
    EXPECT_EQ(dispatch_test_link_results[0], 0x80003400u);
    EXPECT_EQ(dispatch_test_link_results[1], 0x80118010u - 0x10u); // (0x8012 << 16) - 0x7FF0 - addend
    EXPECT_EQ(modules_still_bound(0), 1);
    dispatch(text + 0x10); // through the slot now
    EXPECT_EQ(dispatch_test_calls[3], 2);

    guest_write32(0x80600000, 0); // the game unlinks the module
    EXPECT_EQ(modules_still_bound(0), 0);
    EXPECT_EQ(code_slots[dispatch_slot_index(text + 0x10)], nullptr);
    uint32_t moved = dispatch_test_place(0x80700000);
    dispatch(moved + 0x10);
    EXPECT_EQ(dispatch_test_calls[3], 3);
    EXPECT_EQ(dispatch_test_module_text, moved);
}

TEST_F(Dispatch, ModuleMismatchesStop) {
    uint32_t text = dispatch_test_place(0x80600000);
    guest_write32(text + 0x30, 0); // a word linking does not change
    EXPECT_EXIT(dispatch(text + 0x10), testing::ExitedWithCode(STOP_NO_CODE),
                "stop: module dispatch_module is linked at 80600000, but its code isn't what was translated");

    dispatch_test_place(0x80600000);
    module_link wrong_branch[] = {{MODULE_LINK_KNOWN_BRANCH, 0x0C, 0, 0, (int32_t)0x80001000}};
    dispatch_test_module.links = wrong_branch;
    dispatch_test_module.link_count = 1;
    EXPECT_EXIT(dispatch(text + 0x10), testing::ExitedWithCode(STOP_NO_CODE),
                "stop: module dispatch_module branches to 8060010c at c, where it was translated to call 80001000");
}

TEST_F(Dispatch, NoModulesSettingSendsModuleCodeElsewhere) {
    uint32_t text = dispatch_test_place(0x80600000);
    setenv("SKERRY_NO_MODULES", "all", 1);
    EXPECT_EQ(modules_bind(text + 0x10), 0);
    setenv("SKERRY_NO_MODULES", "other,dispatch_module", 1);
    modules_reset();
    EXPECT_EQ(modules_bind(text + 0x10), 0);
    setenv("SKERRY_NO_MODULES", "other", 1);
    modules_reset();
    EXPECT_EQ(modules_bind(text + 0x10), 1);
    unsetenv("SKERRY_NO_MODULES");
}

TEST_F(Dispatch, RegisteringOutsideMainMemoryStops) {
    EXPECT_EXIT(dispatch_register(0x90000000, dispatch_test_f0), testing::ExitedWithCode(STOP_NO_CODE),
                "stop: a module's code at 90000000 is outside main memory, which isn't supported yet");
}
