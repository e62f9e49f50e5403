// skerry-translate against the interpreter: random blocks of integer, compare, logic, load/store,
// SPR-move and branch instructions, translated and built into a title library, leave the same
// processor state and memory as the interpreter running the same words.
#include "runtime/interpreter_fixture.h"

#include <dlfcn.h>
#include <sys/wait.h>

#include <random>

// Each block is 16 words, so block n starts at 0x80100000 + 64 * n, which is the address the test
// loop computes.
#define TRANSLATE_TEST_TEXT 0x80100000u
#define TRANSLATE_TEST_BLOCKS 300
#define TRANSLATE_TEST_BLOCK_WORDS 16
// The scratch compare covers 0x1010 bytes, 16 more than the displacement range, so a four-byte
// access at 0x2FFF still lands inside the compared area.
#define TRANSLATE_TEST_SCRATCH 0x2000u // loads and stores reach 0x2000-0x2FFF through r0 = 0
#define TRANSLATE_TEST_SCRATCH_BYTES 0x1010u
#define TRANSLATE_TEST_RETURN 0x80000100u

// Returns r3 to r12, the same ten registers translate_test_randomise fills, so r0 stays 0 as the
// base of the scratch loads and stores.
static uint32_t translate_test_register(std::mt19937 *random) { return 3 + (*random)() % 10; }

// One random instruction of the kinds the translator writes out itself or hands to the interpreter.
static uint32_t translate_test_word(std::mt19937 *random) {
    // PowerPC primary opcodes with a 16-bit immediate: mulli, subfic, addic, addic., addi, addis,
    // ori, oris, xori, xoris, andi. and andis.
    static const uint32_t d_forms[] = {7, 8, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29};
    static const uint32_t xo_forms[] = {266, 10, 138, 40, 8, 136, 104, 235, 75, 11, 491, 459, 202, 234};
    static const uint32_t x_forms[] = {28, 444, 316, 476, 124, 60, 412, 284, 24, 536, 792, 824, 26, 954, 922};
    static const uint32_t memory[] = {32, 34, 40, 42, 36, 38, 44};
    uint32_t d = translate_test_register(random), a = translate_test_register(random), b = translate_test_register(random);
    // pick chooses one of nine kinds: cases 0 to 7, with 8 falling to the crxor default; rc sets
    // the record bit so CR0 is also compared.
    uint32_t rc = (*random)() & 1, pick = (*random)() % 9;
    switch (pick) {
    case 0: return d_forms[(*random)() % 12] << 26 | d << 21 | a << 16 | ((*random)() & 0xFFFF);
    case 1: { // XO forms; neg, addze and addme take no rB, mulhw and mulhwu no OE
        uint32_t xo = xo_forms[(*random)() % 14];
        uint32_t rb = (xo == 104 || xo == 202 || xo == 234) ? 0 : b;
        // OE sits in bit 10; when set, the instruction also writes XER[OV] and XER[SO], which the
        // test compares.
        uint32_t oe = (xo == 75 || xo == 11) ? 0 : (*random)() & 1;
        return 31u << 26 | d << 21 | a << 16 | rb << 11 | oe << 10 | xo << 1 | rc;
    }
    case 2: { // X forms; cntlzw, extsb, extsh take no rB, srawi's is the shift
        uint32_t xo = x_forms[(*random)() % 15];
        uint32_t rb = (xo == 26 || xo == 954 || xo == 922) ? 0 : xo == 824 ? (*random)() % 32 : b;
        return 31u << 26 | d << 21 | a << 16 | rb << 11 | xo << 1 | rc;
    }
    case 3: { // rlwinm, rlwimi, rlwnm
        static const uint32_t rotates[] = {20, 21, 23};
        uint32_t primary = rotates[(*random)() % 3];
        // rlwnm (23) takes its shift from rB; the other two take a 5-bit immediate. MB goes in
        // bits 6-10 and ME in bits 1-5.
        uint32_t sh = primary == 23 ? b : (*random)() % 32;
        return primary << 26 | d << 21 | a << 16 | sh << 11 | ((*random)() % 32) << 6 | ((*random)() % 32) << 1 | rc;
    }
    case 4: // cmpi, cmpli
        // The condition field lands in bits 23-25 and the L bit stays 0; opcode 10 is cmpli and 11
        // is cmpi.
        return (10 + (*random)() % 2) << 26 | ((*random)() % 8) << 23 | a << 16 | ((*random)() & 0xFFFF);
    case 5: // cmp, cmpl
        // Extended opcode 32 is cmpl and 0 is cmp.
        return 31u << 26 | ((*random)() % 8) << 23 | a << 16 | b << 11 | ((*random)() % 2 ? 32u : 0u) << 1;
    case 6: // D-form loads and stores through r0 into the scratch area
        return memory[(*random)() % 7] << 26 | d << 21 | (TRANSLATE_TEST_SCRATCH + (*random)() % 0x1000);
    case 7: { // mflr, mfctr, mtctr
        static const uint32_t moves[] = {0x7C0802A6u, 0x7C0902A6u, 0x7C0903A6u};
        return moves[(*random)() % 3] | d << 21;
    }
    // The crbD, crbA and crbB fields are each any of the 32 condition bits.
    default: return 0x4C000182u | ((*random)() % 32) << 21 | ((*random)() % 32) << 16 | ((*random)() % 32) << 11; // crxor
    }
}

// A forward branch over the next word: bc with a random condition (bdnz and bdz included), or b.
static uint32_t translate_test_branch(std::mt19937 *random) {
    // 16 and 18 decrement CTR and branch on its value (bdnz, bdz), 20 always branches, 4 and 12
    // test a CR bit. 0, 2 and 8 combine a decrement with a CR test. The displacement of 8 skips
    // exactly one word.
    static const uint32_t bos[] = {4, 12, 16, 18, 20, 0, 8, 2};
    if ((*random)() % 4 == 0)
        return 0x48000008u;
    return 16u << 26 | bos[(*random)() % 8] << 21 | ((*random)() % 32) << 16 | 8u;
}

static std::vector<uint32_t> translate_test_text(std::mt19937 *random) {
    std::vector<uint32_t> words;
    for (int block = 0; block < TRANSLATE_TEST_BLOCKS; block++) {
        for (int i = 0; i < TRANSLATE_TEST_BLOCK_WORDS - 1; i++) {
            // A branch at word 13 lands on the blr at word 15; one at word 14 would land in the
            // next block.
            bool branch = i < TRANSLATE_TEST_BLOCK_WORDS - 2 && (*random)() % 6 == 0; // never past the blr
            words.push_back(branch ? translate_test_branch(random) : translate_test_word(random));
        }
        words.push_back(0x4E800020u); // blr
    }
    return words;
}

// A DOL with the words as its one text section, entry at the first.
static bool translate_test_write_dol(const std::string &path, const std::vector<uint32_t> &words) {
    // The DOL header takes 0x100 bytes: 0x00 is text section 0's file offset, 0x48 its load
    // address, 0x90 its size and 0xE0 the entry point.
    std::vector<uint8_t> dol(0x100 + 4 * words.size());
    auto put = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; i++)
            dol[at + (size_t)i] = (uint8_t)(value >> (24 - 8 * i));
    };
    put(0x00, 0x100);
    put(0x48, TRANSLATE_TEST_TEXT);
    put(0x90, 4 * (uint32_t)words.size());
    put(0xE0, TRANSLATE_TEST_TEXT);
    for (size_t i = 0; i < words.size(); i++)
        put(0x100 + 4 * i, words[i]);
    FILE *file = fopen(path.c_str(), "wb");
    bool ok = file && fwrite(dol.data(), 1, dol.size(), file) == dol.size();
    return file && fclose(file) == 0 && ok;
}

static bool translate_test_build(const std::string &dol, const std::string &library) {
    // Paths are not quoted, which holds because mkdtemp's pattern has no spaces. Only the
    // translator's exit status decides success.
    std::string command = std::string(SKERRY_TRANSLATE) + " --dol " + dol + " --out " + library + " > /dev/null";
    return system(command.c_str()) == 0;
}

// One snapshot of everything a block can change: the whole processor state and the scratch area.
struct translate_test_state {
    processor_state registers;
    uint8_t scratch[TRANSLATE_TEST_SCRATCH_BYTES];
};

static void translate_test_randomise(std::mt19937 *random) {
    processor_state *state = cpu();
    for (int r = 3; r <= 12; r++)
        state->gpr[r] = (*random)() % 4 ? (uint32_t)(*random)() : (*random)() % 3 - 1u;
    for (int f = 0; f < 8; f++)
        state->cr[f] = (uint8_t)((*random)() % 16);
    // CTR of 0, 1 or 2 makes bdnz and bdz go both ways after their decrement, e.g. 1 becomes 0.
    state->ctr = (*random)() % 3;
    state->xer_ca = (*random)() & 1;
    state->xer_so = (*random)() & 1;
    state->xer_ov = 0;
    state->gpr[0] = 0;
    // The closing blr returns here; mflr also reads this value.
    state->lr = TRANSLATE_TEST_RETURN;
    state->budget = 1 << 30;
}

static void translate_test_take(translate_test_state *into) {
    into->registers = *cpu();
    memcpy(into->scratch, guest_host(TRANSLATE_TEST_SCRATCH), TRANSLATE_TEST_SCRATCH_BYTES);
}

static void translate_test_put(const translate_test_state &from) {
    *cpu() = from.registers;
    memcpy(guest_host(TRANSLATE_TEST_SCRATCH), from.scratch, TRANSLATE_TEST_SCRATCH_BYTES);
}

class TranslateBlocks : public InterpreterFixture {};

TEST_F(TranslateBlocks, RandomBlocksLeaveTheStateTheInterpreterLeaves) {
    // A fixed seed makes the same blocks and starting states on every run.
    std::mt19937 random(0x7A25u);
    std::vector<uint32_t> words = translate_test_text(&random);
    char folder[] = "/tmp/skerry-translate-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    std::string dol = std::string(folder) + "/main.dol", library = std::string(folder) + "/title.so";
    ASSERT_TRUE(translate_test_write_dol(dol, words));
    ASSERT_TRUE(translate_test_build(dol, library));
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(handle) << dlerror();
    const title_record *record = (const title_record *)dlsym(handle, "skerry_title");
    ASSERT_TRUE(record);
    interpreter_fixture_place(TRANSLATE_TEST_TEXT, words);
    // Only 0x2000-0x2FFF is randomised; the last 16 compared bytes keep whatever the fixture left,
    // identical for both runs.
    for (uint32_t i = 0; i < 0x1000; i += 4)
        guest_write32(TRANSLATE_TEST_SCRATCH + i, (uint32_t)random());
    for (int block = 0; block < TRANSLATE_TEST_BLOCKS; block++) {
        uint32_t address = TRANSLATE_TEST_TEXT + 4 * TRANSLATE_TEST_BLOCK_WORDS * (uint32_t)block;
        // Looks the native function up by the guest address of its block; a missing one means the
        // translator skipped that block.
        native_function function = title_find(record->functions, record->function_count, address);
        ASSERT_TRUE(function) << std::hex << "block at " << address << " wasn't translated";
        translate_test_randomise(&random);
        translate_test_state before, interpreted, translated;
        // Both runs must start from the same state: the interpreter's stores change scratch, so
        // translate_test_put restores registers and memory before the native call.
        translate_test_take(&before);
        interpret(address);
        translate_test_take(&interpreted);
        translate_test_put(before);
        function();
        translate_test_take(&translated);
        SCOPED_TRACE(::testing::Message() << std::hex << "block at " << address);
        // Only these registers are compared; fields such as budget are left out.
        EXPECT_EQ(memcmp(translated.registers.gpr, interpreted.registers.gpr, sizeof translated.registers.gpr), 0);
        EXPECT_EQ(memcmp(translated.registers.cr, interpreted.registers.cr, 8), 0);
        EXPECT_EQ(translated.registers.ctr, interpreted.registers.ctr);
        EXPECT_EQ(translated.registers.lr, interpreted.registers.lr);
        EXPECT_EQ(translated.registers.xer_ca, interpreted.registers.xer_ca);
        EXPECT_EQ(translated.registers.xer_so, interpreted.registers.xer_so);
        EXPECT_EQ(translated.registers.xer_ov, interpreted.registers.xer_ov);
        EXPECT_EQ(memcmp(translated.scratch, interpreted.scratch, TRANSLATE_TEST_SCRATCH_BYTES), 0);
        // Stops at the first failing block so one translator fault doesn't repeat across the
        // remaining blocks.
        if (HasFailure())
            break;
    }
    dlclose(handle);
    std::string clean = std::string("rm -rf ") + folder;
    EXPECT_EQ(system(clean.c_str()), 0);
}
