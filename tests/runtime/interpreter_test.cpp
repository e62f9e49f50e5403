// The interpreter's loop and decoding: the return rules, calls into native code and back, the
// hand-over of jumps, the stops, and the decode census against the cross binutils' disassembler.
#include "runtime/interpreter_fixture.h"

#include <random>
#include <set>

// ---- the decode census ----

struct census_entry {
    uint32_t word;
    std::string theirs; // objdump's mnemonic, or "unknown" for a .long
};

// objdump's view of every word of a raw big-endian file or an object file.
static std::vector<census_entry> census_objdump(const std::string &arguments) {
    std::vector<census_entry> entries;
    std::string command = std::string(SKERRY_GUEST_OBJDUMP) + " -M750cl,raw " + arguments;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return entries;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        unsigned address, b0, b1, b2, b3;
        char mnemonic[64];
        if (sscanf(line, " %x: %x %x %x %x %63s", &address, &b0, &b1, &b2, &b3, mnemonic) != 6)
            continue;
        std::string name = strcmp(mnemonic, ".long") == 0 ? "unknown" : mnemonic;
        entries.push_back({b0 << 24 | b1 << 16 | b2 << 8 | b3, name});
    }
    pclose(pipe);
    return entries;
}

// A branch's BO field with a bit set that the architecture says must be zero (its "z" bits).
static bool census_bo_is_invalid(unsigned bo) {
    if ((bo & 0x14) == 0x04)
        return bo & 0x2;
    if ((bo & 0x14) == 0x10)
        return bo & 0x8;
    return (bo & 0x14) == 0x14 && bo != 0x14;
}

// lswi's registers, rD onwards with wrap-around, include rA.
static bool census_lswi_loads_ra(unsigned rd, unsigned ra, unsigned nb) {
    unsigned registers = ((nb ? nb : 32) + 3) / 4;
    return ((ra - rd) & 31) < registers;
}

// The invalid forms: encodings the architecture calls invalid (boundedly undefined) that the
// processor still executes; objdump refuses to name them, the interpreter runs them as the
// processor would. No compiler emits them.
static bool census_is_invalid_form(uint32_t word) {
    unsigned primary = word >> 26, rd = (word >> 21) & 31, ra = (word >> 16) & 31, rb = (word >> 11) & 31;
    unsigned extended = (word >> 1) & 0x3FF;
    static const std::set<unsigned> load_update = {33, 35, 41, 43}, store_update = {37, 39, 45, 49, 51, 53, 55};
    static const std::set<unsigned> load_update_x = {55, 119, 311, 375}, store_update_x = {183, 247, 439, 567, 631, 695, 759};
    if (primary == 16 || (primary == 19 && (extended == 16 || extended == 528)))
        return census_bo_is_invalid(rd);
    if (load_update.count(primary))
        return ra == 0 || ra == rd;
    if (store_update.count(primary))
        return ra == 0;
    if (primary == 46)
        return ra >= rd;
    if (primary != 31)
        return false;
    if (load_update_x.count(extended))
        return ra == 0 || ra == rd;
    if (store_update_x.count(extended))
        return ra == 0;
    if (extended == 597)
        return census_lswi_loads_ra(rd, ra, rb);
    if (extended == 533)
        return rd == ra || rd == rb;
    return false;
}

// Where the interpreter and this objdump are allowed to differ, and why.
static bool census_allowed(uint32_t word, const std::string &ours, const std::string &theirs) {
    // mftb: the 750 reads its time base with mftb, but objdump's 750CL table lacks the instruction.
    if (ours == "mftb" && theirs == "unknown")
        return true;
    // dcba: a cache hint the runtime runs as a no-op; objdump's 750CL table lacks it.
    if (ours == "dcba" && theirs == "unknown")
        return true;
    // Optional instructions the 750 does not have (they raise a program exception on the console):
    // square roots, and the TLB loads and invalidate-all of other processors.
    static const std::set<std::string> absent = {"fsqrt", "fsqrt.", "fsqrts", "fsqrts.", "tlbia", "tlbld", "tlbli"};
    if (ours == "unknown" && absent.count(theirs))
        return true;
    return theirs == "unknown" && census_is_invalid_form(word);
}

static std::vector<std::string> census_compare(const std::vector<census_entry> &entries) {
    std::vector<std::string> mismatches;
    char ours[64];
    for (const census_entry &entry : entries) {
        interpreter_name(entry.word, ours, sizeof ours);
        if (entry.theirs != ours && !census_allowed(entry.word, ours, entry.theirs)) {
            char text[160];
            snprintf(text, sizeof text, "%08x: interpreter %s, objdump %s", entry.word, ours, entry.theirs.c_str());
            mismatches.push_back(text);
        }
    }
    return mismatches;
}

static std::string census_first(const std::vector<std::string> &mismatches, size_t count) {
    std::string text;
    for (size_t i = 0; i < mismatches.size() && i < count; i++)
        text += mismatches[i] + "\n";
    return text;
}

using InterpreterCensus = InterpreterFixture;

TEST_F(InterpreterCensus, EveryMnemonicOfTheProcessorDecodesAsObjdumpSays) {
    char folder[] = "/tmp/skerry-census-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string object = std::string(folder) + "/census.o";
    std::string command =
        std::string(SKERRY_GUEST_AS) + " -m750cl -o " + object + " " + SKERRY_TESTS_DIR "/runtime/interpreter_census.s";
    ASSERT_EQ(system(command.c_str()), 0);
    std::vector<census_entry> entries = census_objdump("-d " + object);
    ASSERT_GT(entries.size(), 300u);
    std::set<std::string> named;
    char ours[64];
    for (const census_entry &entry : entries)
        named.insert(interpreter_name(entry.word, ours, sizeof ours));
    EXPECT_EQ(named.count("unknown"), 0u) << "every listed instruction is one the interpreter runs";
    std::vector<std::string> mismatches = census_compare(entries);
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " differ:\n" << census_first(mismatches, 40);
    std::string clean = "rm -rf " + std::string(folder);
    EXPECT_EQ(system(clean.c_str()), 0);
}

// Random words, and words with every extended opcode of every group under random operands, so
// reserved fields and unassigned opcodes are covered as well as the assigned ones.
static std::vector<uint32_t> census_words(void) {
    std::mt19937 random(0xC0DEu);
    std::vector<uint32_t> words;
    for (int i = 0; i < 100000; i++)
        words.push_back(random());
    for (uint32_t primary = 0; primary < 64; primary++) {
        for (int i = 0; i < 64; i++)
            words.push_back(primary << 26 | (random() & 0x03FFFFFF));
    }
    static const uint32_t groups[] = {4, 19, 31, 59, 63};
    for (uint32_t primary : groups) {
        for (uint32_t low = 0; low < 2048; low++) {
            words.push_back(primary << 26 | low);
            for (int i = 0; i < 3; i++)
                words.push_back(primary << 26 | (random() & 0x03FFF800) | low);
        }
    }
    return words;
}

TEST_F(InterpreterCensus, RandomWordsDecodeAsObjdumpSays) {
    char folder[] = "/tmp/skerry-census-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string binary = std::string(folder) + "/words.bin";
    std::vector<uint32_t> words = census_words();
    FILE *file = fopen(binary.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (uint32_t word : words) {
        uint8_t bytes[4];
        write_be32(bytes, word);
        fwrite(bytes, 1, 4, file);
    }
    fclose(file);
    std::vector<census_entry> entries = census_objdump("-D -b binary -m powerpc:common -EB " + binary);
    ASSERT_EQ(entries.size(), words.size());
    std::vector<std::string> mismatches = census_compare(entries);
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " differ:\n" << census_first(mismatches, 40);
    std::string clean = "rm -rf " + std::string(folder);
    EXPECT_EQ(system(clean.c_str()), 0);
}

// ---- the loop ----

#define LOOP_ENTRY_LR 0x80000100u
#define LOOP_NATIVE 0x80110000u
#define LOOP_CALLEE 0x80120000u
#define LOOP_MEM2_NATIVE 0x90200000u

using InterpreterLoop = InterpreterFixture;

// Places assembly at the code address and runs it as a function called from LOOP_ENTRY_LR.
static void loop_run(const std::vector<std::string> &lines, uint32_t at = INTERPRETER_FIXTURE_CODE) {
    std::vector<uint32_t> words = interpreter_fixture_assemble(lines);
    ASSERT_EQ(words.size(), lines.size());
    interpreter_fixture_place(at, words);
    cpu()->lr = LOOP_ENTRY_LR;
    interpret(at);
}

TEST_F(InterpreterLoop, ABlrToTheEntryLinkReturnsWithTheStackUnchanged) {
    loop_run({"li 3,5", "addi 3,3,2", "blr"});
    EXPECT_EQ(cpu()->gpr[3], 7u);
    EXPECT_EQ(cpu()->gpr[1], INTERPRETER_FIXTURE_STACK);
}

// With no frame further out to go back to, the code at the other address runs, as on the processor.
TEST_F(InterpreterLoop, ABlrThatPoppedTheFrameGoesWhereItPoints) {
    std::vector<uint32_t> elsewhere = interpreter_fixture_assemble({"li 6,99", "addi 1,1,-16", "mtlr 7", "blr"});
    interpreter_fixture_place(LOOP_CALLEE, elsewhere);
    cpu()->gpr[5] = LOOP_CALLEE;
    cpu()->gpr[7] = LOOP_ENTRY_LR;
    loop_run({"addi 1,1,16", "mtlr 5", "blr"});
    EXPECT_EQ(cpu()->gpr[6], 99u) << "the code at the other address ran";
    EXPECT_EQ(cpu()->gpr[1], INTERPRETER_FIXTURE_STACK);
}

TEST_F(InterpreterLoop, ABlrToAnotherAddressWithTheFrameInPlaceIsAJump) {
    std::vector<uint32_t> elsewhere = interpreter_fixture_assemble({"li 6,99", "mtlr 7", "blr"});
    interpreter_fixture_place(LOOP_CALLEE, elsewhere);
    cpu()->gpr[5] = LOOP_CALLEE;
    cpu()->gpr[7] = LOOP_ENTRY_LR;
    loop_run({"mtlr 5", "blr"});
    EXPECT_EQ(cpu()->gpr[6], 99u);
}

TEST_F(InterpreterLoop, BranchAndLinkToTheNextInstructionOnlySetsTheLink) {
    cpu()->gpr[4] = LOOP_ENTRY_LR;
    loop_run({"bl 1f", "1: mflr 3", "mtlr 4", "blr"});
    EXPECT_EQ(cpu()->gpr[3], INTERPRETER_FIXTURE_CODE + 4);
}

// bcl 20,31 to any target reads the PC as libgcc's trampolines do: LR is set and nothing is called,
// so the data word after it is never run and the final blr returns.
TEST_F(InterpreterLoop, BranchAlwaysAndLinkToCr31OnlySetsTheLinkWhateverTheTarget) {
    loop_run({"mflr 0", "bcl 20,31,1f", ".long 0x2c030000", "1: mflr 3", "mtlr 0", "blr"});
    EXPECT_EQ(cpu()->gpr[3], INTERPRETER_FIXTURE_CODE + 8);
    EXPECT_EQ(cpu()->lr, LOOP_ENTRY_LR);
}

// Interpreted calls stay in one host frame: a recursion 100,000 deep returns its sum.
TEST_F(InterpreterLoop, DeepInterpretedRecursionRuns) {
    cpu()->gpr[3] = 100000;
    loop_run({"cmpwi 3,0", "bne 1f", "blr", "1: mflr 0", "stw 0,4(1)", "stwu 1,-16(1)", "stw 3,8(1)", "addi 3,3,-1",
              "bl .-0x20", "lwz 4,8(1)", "add 3,3,4", "addi 1,1,16", "lwz 0,4(1)", "mtlr 0", "blr"});
    EXPECT_EQ(cpu()->gpr[3], 5000050000u & 0xFFFFFFFFu);
    EXPECT_EQ(cpu()->gpr[1], INTERPRETER_FIXTURE_STACK);
}

static void loop_native_doubles(void) { cpu()->gpr[4] = cpu()->gpr[3] * 2; }

TEST_F(InterpreterLoop, CallsNativeCodeAndGoesOnAfterItReturns) {
    dispatch_register(LOOP_NATIVE, loop_native_doubles);
    loop_run({"mflr 0", "stw 0,4(1)", "stwu 1,-16(1)", "li 3,21", "lis 12,0x8011", "mtctr 12", "bctrl", "addi 3,4,1",
              "addi 1,1,16", "lwz 0,4(1)", "mtlr 0", "blr"});
    EXPECT_EQ(cpu()->gpr[3], 43u);
    EXPECT_EQ(cpu()->lr, LOOP_ENTRY_LR);
}

// Native code that calls interpreted code at LOOP_CALLEE, as translated code would.
static void loop_native_calls_back(void) {
    uint32_t saved_lr = cpu()->lr;
    cpu()->lr = LOOP_NATIVE + 4;
    dispatch(LOOP_CALLEE);
    cpu()->gpr[3] += 1000;
    cpu()->lr = saved_lr;
}

TEST_F(InterpreterLoop, NativeCodeCallsInterpretedCodeAndBothReturn) {
    setenv("SKERRY_DISCOVERED", "/dev/null", 1);
    dispatch_register(LOOP_NATIVE, loop_native_calls_back);
    interpreter_fixture_place(LOOP_CALLEE, interpreter_fixture_assemble({"addi 3,3,5", "blr"}));
    loop_run({"mflr 0", "stw 0,4(1)", "stwu 1,-16(1)", "li 3,1", "lis 12,0x8011", "mtctr 12", "bctrl", "addi 3,3,10",
              "addi 1,1,16", "lwz 0,4(1)", "mtlr 0", "blr"});
    EXPECT_EQ(cpu()->gpr[3], 1016u);
}

// Native code that calls LOOP_CALLEE with a guest stack frame of its own, as translated code does.
static void loop_native_calls_back_with_a_frame(void) {
    processor_state *state = cpu();
    uint32_t saved_lr = state->lr, r1 = state->gpr[1];
    state->gpr[1] = r1 - 32;
    guest_write32(r1 - 32, r1);
    state->lr = LOOP_NATIVE + 4;
    dispatch(LOOP_CALLEE);
    state->gpr[3] += 1000;
    state->gpr[1] = r1;
    state->lr = saved_lr;
}

static std::vector<uintptr_t> loop_host_frames;

static void loop_native_notes_the_host_frame(void) { loop_host_frames.push_back((uintptr_t)__builtin_frame_address(0)); }

// The callee puts back the outer function's stack pointer (r20) and returns through LR into the
// middle of it (r21), as a longjmp does: the native code between is left at once, never returned
// through, so the outer function goes on from the host frame it called the native code from.
TEST_F(InterpreterLoop, AJumpBackIntoAnOuterFunctionLeavesTheNativeCodeBetween) {
    setenv("SKERRY_DISCOVERED", "/dev/null", 1);
    dispatch_register(LOOP_NATIVE, loop_native_calls_back_with_a_frame);
    dispatch_register(LOOP_NATIVE + 0x100, loop_native_notes_the_host_frame);
    interpreter_fixture_place(LOOP_CALLEE, interpreter_fixture_assemble({"stwu 1,-16(1)", "mr 1,20", "mtlr 21", "li 3,41", "blr"}));
    for (int turn = 0; turn < 3; turn++) {
        loop_host_frames.clear();
        loop_run({"mflr 0", "stw 0,4(1)", "stwu 1,-16(1)", "mr 20,1", "bl 1f", "1: mflr 21", "addi 21,21,40",
                  "lis 12,0x8011", "ori 12,12,0x100", "mtctr 12", "bctrl",       // note the host frame
                  "lis 12,0x8011", "mtctr 12", "bctrl", "li 3,111",              // call the native code between
                  "lis 12,0x8011", "ori 12,12,0x100", "mtctr 12", "bctrl",       // r21: note it again
                  "addi 3,3,1", "addi 1,1,16", "lwz 0,4(1)", "mtlr 0", "blr"});
        SCOPED_TRACE(turn);
        EXPECT_EQ(cpu()->gpr[3], 42u) << "went on at the jump's target, after the native call";
        EXPECT_EQ(cpu()->gpr[1], INTERPRETER_FIXTURE_STACK);
        ASSERT_EQ(loop_host_frames.size(), 2u);
        EXPECT_EQ(loop_host_frames[1], loop_host_frames[0]) << "the host frames of the native code were unwound";
        EXPECT_EQ(interpreter_frames_top(), nullptr) << "every frame was let go";
    }
}

static void loop_native_sets_77(void) { cpu()->gpr[3] = 77; }

// A jump to native code leaves the interpreter: the native code finishes the function.
TEST_F(InterpreterLoop, AJumpToNativeCodeHandsTheFunctionOver) {
    static const title_function functions[] = {{LOOP_MEM2_NATIVE, 0, loop_native_sets_77}};
    static title_record record = {};
    record.functions = functions;
    record.function_count = 1;
    title_use(&record);
    for (int turn = 0; turn < 2; turn++) {
        cpu()->gpr[3] = 0;
        loop_run({"lis 12,0x9020", "mtctr 12", "li 3,1", "bctr", "li 3,2", "blr"});
        EXPECT_EQ(cpu()->gpr[3], 77u) << "turn " << turn;
    }
}

// A block remembers that its fixed jump target had no native code, but still sees the target's
// code slot filled later (a module bound there, say). The target's block must not share the
// jumping block's cache entry, or the jumping block would simply be built again.
TEST_F(InterpreterLoop, AFixedJumpTargetGivenNativeCodeLaterIsHandedOver) {
    const uint32_t target = LOOP_NATIVE + 0x40;
    interpreter_fixture_place(target, interpreter_fixture_assemble({"li 3,5", "blr"}));
    for (int turn = 0; turn < 2; turn++) {
        loop_run({"li 3,1", "b .+0x1003c"}); // to target
        EXPECT_EQ(cpu()->gpr[3], 5u) << "interpreted at the target, turn " << turn;
    }
    dispatch_register(target, loop_native_sets_77);
    cpu()->lr = LOOP_ENTRY_LR;
    interpret(INTERPRETER_FIXTURE_CODE);
    EXPECT_EQ(cpu()->gpr[3], 77u) << "handed over to the native code now in the slot";
}

TEST_F(InterpreterLoop, BackwardJumpsChargeTheWorkBudget) {
    cpu()->budget = 1000;
    loop_run({"li 3,0", "li 4,10", "mtctr 4", "1: addi 3,3,1", "bdnz 1b", "blr"});
    EXPECT_EQ(cpu()->gpr[3], 10u);
    EXPECT_EQ(cpu()->budget, 1000 - 1 - 9) << "one unit on entry, one per backward jump taken";
}

TEST_F(InterpreterLoop, ConditionalBranchesFollowTheConditionRegisterAndCounter) {
    loop_run({"li 3,0", "cmpwi 4,0", "beq 1f", "li 3,1", "1: cmpwi 5,-3", "blt- 2f", "ori 3,3,2", "2: li 6,3", "mtctr 6",
              "bdz 3f", "ori 3,3,4", "3: blr"});
    EXPECT_EQ(cpu()->gpr[3], 6u) << "beq taken (r4 = 0), blt not taken (0 > -3), bdz not taken (ctr 3 -> 2)";
    EXPECT_EQ(cpu()->ctr, 2u);
}

TEST_F(InterpreterLoop, ReturnFromInterruptJumpsToSrr0WithSrr1AsTheMachineState) {
    interpreter_fixture_place(LOOP_CALLEE, interpreter_fixture_assemble({"li 6,42", "blr"}));
    cpu()->spr[SPR_SRR0] = LOOP_CALLEE | 3;
    cpu()->spr[SPR_SRR1] = 0x9032;
    loop_run({"rfi"});
    EXPECT_EQ(cpu()->gpr[6], 42u);
    EXPECT_EQ(cpu()->msr, 0x9032u);
}

using InterpreterLoopDeathTest = InterpreterFixture;

TEST_F(InterpreterLoopDeathTest, AnUnknownInstructionStopsWithExitThree) {
    EXPECT_EXIT(interpret_instruction(0x80001234, 0), ::testing::ExitedWithCode(STOP_UNIMPLEMENTED),
                "stop: unknown instruction 00000000 at 80001234, return address 00000000");
}

TEST_F(InterpreterLoopDeathTest, CodeOutsideTheCachedSegmentOrRamStopsWithTheNoCodeReport) {
    EXPECT_EXIT(interpret(0x70000000), ::testing::ExitedWithCode(STOP_NO_CODE), "stop: no code at 70000000");
    guest_write32(0x817FFFFC, 0x60000000); // nop, the last word of MEM1
    EXPECT_EXIT(interpret(0x817FFFFC), ::testing::ExitedWithCode(STOP_NO_CODE),
                "stop: no code at 81800000 \\(return address 00000000\\)\n  r0 ");
}

// Code rewritten between runs, and code that rewrites a later instruction of its own block, runs
// as it now stands: every step is checked against memory before it runs.
TEST_F(InterpreterLoop, RewrittenCodeRunsAsItNowStands) {
    loop_run({"li 3,1", "blr"});
    EXPECT_EQ(cpu()->gpr[3], 1u);
    std::vector<uint32_t> changed = interpreter_fixture_assemble({"li 3,2"});
    ASSERT_EQ(changed.size(), 1u);
    guest_write32(INTERPRETER_FIXTURE_CODE, changed[0]);
    cpu()->lr = LOOP_ENTRY_LR;
    interpret(INTERPRETER_FIXTURE_CODE);
    EXPECT_EQ(cpu()->gpr[3], 2u);
    std::vector<uint32_t> later = interpreter_fixture_assemble({"li 3,7"});
    ASSERT_EQ(later.size(), 1u);
    cpu()->gpr[5] = INTERPRETER_FIXTURE_CODE + 8;
    cpu()->gpr[6] = later[0];
    loop_run({"stw 6,0(5)", "nop", "li 3,1", "blr"});
    EXPECT_EQ(cpu()->gpr[3], 7u);
}

// ---- random straight-line blocks against qemu-ppc ----
//
// Random blocks of integer, double and single-precision instructions run on qemu-ppc (a general
// CPU emulator, as a 750) and in the interpreter from the same registers; GPRs, FPRs, CR and XER
// must agree. Left out: what the 750 leaves undefined or the runtime defines its own way (divide
// by zero and overflow, fctiw's high word, the fres/frsqrte estimates, single-precision operations
// on values that are not singles, FPSCR exception bits, which the interpreter does not update).

#define QEMU_GPRS 10 // r3-r12
#define QEMU_FPRS 8  // f1-f8
#define QEMU_STATE_WORDS (QEMU_GPRS + 2 * QEMU_FPRS + 2)

enum qemu_kind { QEMU_INTEGER, QEMU_DOUBLE, QEMU_SINGLE };

struct qemu_block {
    std::vector<std::string> lines;
    uint32_t state[QEMU_STATE_WORDS]; // r3-r12, f1-f8 (high word first), CR, XER
};

static const char *const qemu_integer_templates[] = {
    "add D,A,B", "add. D,A,B", "addo D,A,B", "addo. D,A,B", "addc D,A,B", "addco. D,A,B", "adde D,A,B", "addeo. D,A,B",
    "addme D,A", "addmeo. D,A", "addze D,A", "addzeo. D,A", "subf D,A,B", "subfo. D,A,B", "subfc D,A,B", "subfco. D,A,B",
    "subfe D,A,B", "subfeo. D,A,B", "subfme D,A", "subfmeo. D,A", "subfze D,A", "subfzeo. D,A", "neg D,A", "nego. D,A",
    "mullw D,A,B", "mullwo. D,A,B", "mulhw D,A,B", "mulhw. D,A,B", "mulhwu D,A,B", "mulhwu. D,A,B", "and. D,A,B",
    "andc D,A,B", "or D,A,B", "orc. D,A,B", "xor D,A,B", "nand. D,A,B", "nor D,A,B", "eqv. D,A,B", "slw D,A,B",
    "srw. D,A,B", "sraw D,A,B", "sraw. D,A,B", "srawi D,A,N", "srawi. D,A,N", "cntlzw D,A", "cntlzw. D,A", "extsb. D,A",
    "extsh D,A", "rlwinm D,A,N,N,N", "rlwinm. D,A,N,N,N", "rlwnm D,A,B,N,N", "rlwimi. D,A,N,N,N", "addi D,A,S",
    "addis D,A,S", "addic D,A,S", "addic. D,A,S", "subfic D,A,S", "mulli D,A,S", "ori D,A,U", "oris D,A,U", "xori D,A,U",
    "xoris D,A,U", "andi. D,A,U", "andis. D,A,U", "cmpw C,A,B", "cmplw C,A,B", "cmpwi C,A,S", "cmplwi C,A,U",
    "crand K,K,K", "crandc K,K,K", "creqv K,K,K", "crnand K,K,K", "crnor K,K,K", "cror K,K,K", "crorc K,K,K",
    "crxor K,K,K", "mcrf C,C", "mcrxr C", "mfcr D", "mtcrf M,A",
};
static const char *const qemu_double_templates[] = {
    "fadd F,G,H", "fsub F,G,H", "fmul F,G,H", "fdiv F,G,H", "fmadd F,G,H,H", "fmsub F,G,H,H", "fnmadd F,G,H,H",
    "fnmsub F,G,H,H", "fsel F,G,H,H", "fneg F,G", "fabs F,G", "fnabs F,G", "fmr F,G", "frsp F,G", "fcmpu C,G,H",
    "fcmpo C,G,H",
};
static const char *const qemu_single_templates[] = {
    "fadds F,G,H", "fsubs F,G,H", "fmuls F,G,H", "fdivs F,G,H", "fmadds F,G,H,H", "fmsubs F,G,H,H", "fnmadds F,G,H,H",
    "fnmsubs F,G,H,H", "fsel F,G,H,H", "fneg F,G", "fabs F,G", "fnabs F,G", "fmr F,G", "frsp F,G", "fcmpu C,G,H",
};

// A template with its placeholders filled: D, A, B registers r3-r12; F, G, H registers f1-f8;
// S signed and U unsigned 16-bit immediates; N 0-31; C a CR field; K a CR bit; M a field mask.
static std::string qemu_fill(const char *text, std::mt19937 *random) {
    std::string line;
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case 'D': case 'A': case 'B': line += std::to_string(3 + (*random)() % QEMU_GPRS); break;
        case 'F': case 'G': case 'H': line += std::to_string(1 + (*random)() % QEMU_FPRS); break;
        case 'S': line += std::to_string((int)((*random)() % 65536) - 32768); break;
        case 'U': line += std::to_string((*random)() % 65536); break;
        case 'N': line += std::to_string((*random)() % 32); break;
        case 'C': line += std::to_string((*random)() % 8); break;
        case 'K': line += std::to_string((*random)() % 32); break;
        case 'M': line += std::to_string((*random)() % 256); break;
        default: line += *p; break;
        }
    }
    return line;
}

static uint32_t qemu_random_word(std::mt19937 *random) {
    static const uint32_t specials[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFF, 0x10000};
    return (*random)() % 4 == 0 ? specials[(*random)() % 8] : (uint32_t)(*random)();
}

static uint64_t qemu_random_double(std::mt19937 *random, bool single) {
    static const uint64_t specials[] = {0, 0x8000000000000000ull, 0x7FF0000000000000ull, 0xFFF0000000000000ull,
                                        0x7FF8000000000000ull, 0x7FF4000000000000ull, 0xFFF8000012340000ull, 0x3FF0000000000000ull};
    if ((*random)() % 6 == 0)
        return specials[(*random)() % 8];
    double magnitude = ldexp((double)((*random)() % 1000000 + 1) / 1000.0, (int)((*random)() % 40) - 20);
    double value = (*random)() % 2 ? -magnitude : magnitude;
    return interpreter_fixture_bits(single ? (double)(float)value : value);
}

static qemu_block qemu_make_block(qemu_kind kind, std::mt19937 *random) {
    qemu_block block;
    const char *const *templates = kind == QEMU_INTEGER ? qemu_integer_templates
                                   : kind == QEMU_DOUBLE ? qemu_double_templates
                                                          : qemu_single_templates;
    size_t count = kind == QEMU_INTEGER ? sizeof qemu_integer_templates / sizeof *templates
                   : kind == QEMU_DOUBLE ? sizeof qemu_double_templates / sizeof *templates
                                          : sizeof qemu_single_templates / sizeof *templates;
    for (int i = 0; i < 16; i++)
        block.lines.push_back(qemu_fill(templates[(*random)() % count], random));
    for (int r = 0; r < QEMU_GPRS; r++)
        block.state[r] = qemu_random_word(random);
    for (int f = 0; f < QEMU_FPRS; f++) {
        uint64_t bits = qemu_random_double(random, kind == QEMU_SINGLE);
        block.state[QEMU_GPRS + 2 * f] = (uint32_t)(bits >> 32);
        block.state[QEMU_GPRS + 2 * f + 1] = (uint32_t)bits;
    }
    block.state[QEMU_GPRS + 2 * QEMU_FPRS] = (uint32_t)(*random)();
    block.state[QEMU_GPRS + 2 * QEMU_FPRS + 1] = (uint32_t)(*random)() & 0xE0000000u;
    return block;
}

// The program qemu runs: each block loads its registers, runs, and stores them; then one write.
static std::string qemu_program(const std::vector<qemu_block> &blocks) {
    std::string text = "    .text\n    .globl _start\n_start:\n";
    for (size_t n = 0; n < blocks.size(); n++) {
        text += "    lis 31,state" + std::to_string(n) + "@ha\n    addi 31,31,state" + std::to_string(n) + "@l\n";
        for (int r = 0; r < QEMU_GPRS; r++)
            text += "    lwz " + std::to_string(3 + r) + "," + std::to_string(4 * r) + "(31)\n";
        for (int f = 0; f < QEMU_FPRS; f++)
            text += "    lfd " + std::to_string(1 + f) + "," + std::to_string(4 * QEMU_GPRS + 8 * f) + "(31)\n";
        text += "    lwz 0," + std::to_string(4 * (QEMU_GPRS + 2 * QEMU_FPRS)) + "(31)\n    mtcrf 255,0\n";
        text += "    lwz 0," + std::to_string(4 * (QEMU_GPRS + 2 * QEMU_FPRS + 1)) + "(31)\n    mtxer 0\n";
        for (const std::string &line : blocks[n].lines)
            text += "    " + line + "\n";
        text += "    lis 31,out" + std::to_string(n) + "@ha\n    addi 31,31,out" + std::to_string(n) + "@l\n";
        for (int r = 0; r < QEMU_GPRS; r++)
            text += "    stw " + std::to_string(3 + r) + "," + std::to_string(4 * r) + "(31)\n";
        for (int f = 0; f < QEMU_FPRS; f++)
            text += "    stfd " + std::to_string(1 + f) + "," + std::to_string(4 * QEMU_GPRS + 8 * f) + "(31)\n";
        text += "    mfcr 0\n    stw 0," + std::to_string(4 * (QEMU_GPRS + 2 * QEMU_FPRS)) + "(31)\n";
        text += "    mfxer 0\n    stw 0," + std::to_string(4 * (QEMU_GPRS + 2 * QEMU_FPRS + 1)) + "(31)\n";
    }
    size_t bytes = blocks.size() * 4 * QEMU_STATE_WORDS;
    text += "    li 0,4\n    li 3,1\n    lis 4,out0@ha\n    addi 4,4,out0@l\n    lis 5," + std::to_string(bytes >> 16) +
            "\n    ori 5,5," + std::to_string(bytes & 0xFFFF) + "\n    sc\n    li 0,1\n    li 3,0\n    sc\n    .data\n    .align 3\n";
    for (size_t n = 0; n < blocks.size(); n++) {
        text += "state" + std::to_string(n) + ":\n";
        for (uint32_t word : blocks[n].state)
            text += "    .long " + std::to_string(word) + "\n";
    }
    for (size_t n = 0; n < blocks.size(); n++)
        text += "out" + std::to_string(n) + ": .space " + std::to_string(4 * QEMU_STATE_WORDS) + "\n";
    return text;
}

// Runs the program on qemu-ppc; the stored registers of every block, or empty on failure.
static std::vector<uint32_t> qemu_run(const std::string &program) {
    std::vector<uint32_t> words;
    char pattern[] = "/tmp/skerry-qemu-XXXXXX";
    if (!mkdtemp(pattern))
        return words;
    std::string folder = pattern;
    std::string source = folder + "/blocks.s", object = folder + "/blocks.o", binary = folder + "/blocks",
                output = folder + "/out.bin";
    FILE *file = fopen(source.c_str(), "w");
    if (!file)
        return words;
    fputs(program.c_str(), file);
    fclose(file);
    std::string command = std::string(SKERRY_GUEST_AS) + " -m750cl -o " + object + " " + source + " && " + SKERRY_GUEST_LD +
                          " -static -e _start -o " + binary + " " + object + " && " + SKERRY_QEMU_PPC + " -cpu 750 " +
                          binary + " > " + output;
    if (system(command.c_str()) == 0 && (file = fopen(output.c_str(), "rb"))) {
        uint8_t bytes[4];
        while (fread(bytes, 1, 4, file) == 4)
            words.push_back(read_be32(bytes));
        fclose(file);
    }
    std::string clean = "rm -rf " + folder;
    if (system(clean.c_str()) != 0)
        words.clear();
    return words;
}

// The same block in the interpreter, one instruction at a time; the registers as qemu stores them.
static std::vector<uint32_t> qemu_interpret(const qemu_block &block, const std::vector<uint32_t> &words) {
    processor_state *state = cpu();
    for (int r = 0; r < QEMU_GPRS; r++)
        state->gpr[3 + r] = block.state[r];
    for (int f = 0; f < QEMU_FPRS; f++)
        state->fpr[1 + f] = interpreter_fixture_double((uint64_t)block.state[QEMU_GPRS + 2 * f] << 32 |
                                                       block.state[QEMU_GPRS + 2 * f + 1]);
    uint32_t cr = block.state[QEMU_GPRS + 2 * QEMU_FPRS];
    for (int field = 0; field < 8; field++)
        state->cr[field] = (uint8_t)((cr >> (28 - 4 * field)) & 15);
    write_spr(1, block.state[QEMU_GPRS + 2 * QEMU_FPRS + 1]);
    for (uint32_t word : words)
        interpret_instruction(INTERPRETER_FIXTURE_CODE, word);
    std::vector<uint32_t> out;
    for (int r = 0; r < QEMU_GPRS; r++)
        out.push_back(state->gpr[3 + r]);
    for (int f = 0; f < QEMU_FPRS; f++) {
        uint64_t bits = interpreter_fixture_bits(state->fpr[1 + f]);
        out.push_back((uint32_t)(bits >> 32));
        out.push_back((uint32_t)bits);
    }
    out.push_back(condition_register());
    out.push_back(read_spr(1));
    return out;
}

using InterpreterQemu = InterpreterFixture;

TEST_F(InterpreterQemu, RandomBlocksAgreeWithAGeneralEmulator) {
    if (!*SKERRY_QEMU_PPC)
        GTEST_SKIP() << "qemu-ppc is not installed (tools/deps.txt lists qemu-user)";
    std::mt19937 random(0x9E37u);
    std::vector<qemu_block> blocks;
    for (int n = 0; n < 1200; n++)
        blocks.push_back(qemu_make_block(n < 600 ? QEMU_INTEGER : n < 900 ? QEMU_DOUBLE : QEMU_SINGLE, &random));
    std::vector<uint32_t> emulated = qemu_run(qemu_program(blocks));
    ASSERT_EQ(emulated.size(), blocks.size() * QEMU_STATE_WORDS);
    static const char *const names[QEMU_STATE_WORDS] = {"r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12",
                                                        "f1", "f1 low", "f2", "f2 low", "f3", "f3 low", "f4", "f4 low",
                                                        "f5", "f5 low", "f6", "f6 low", "f7", "f7 low", "f8", "f8 low",
                                                        "cr", "xer"};
    std::vector<std::string> all_lines;
    for (const qemu_block &block : blocks)
        all_lines.insert(all_lines.end(), block.lines.begin(), block.lines.end());
    std::vector<uint32_t> all_words = interpreter_fixture_assemble(all_lines);
    ASSERT_EQ(all_words.size(), all_lines.size());
    int failures = 0;
    for (size_t n = 0, first = 0; n < blocks.size() && failures < 5; first += blocks[n].lines.size(), n++) {
        std::vector<uint32_t> words(all_words.begin() + (long)first, all_words.begin() + (long)(first + blocks[n].lines.size()));
        std::vector<uint32_t> ours = qemu_interpret(blocks[n], words);
        cpu()->fpscr = 0;
        for (int w = 0; w < QEMU_STATE_WORDS; w++) {
            if (ours[(size_t)w] == emulated[n * QEMU_STATE_WORDS + (size_t)w])
                continue;
            std::string listing;
            for (const std::string &line : blocks[n].lines)
                listing += "  " + line + "\n";
            ADD_FAILURE() << "block " << n << ": " << names[w] << " is " << std::hex << ours[(size_t)w] << ", qemu has "
                          << emulated[n * QEMU_STATE_WORDS + (size_t)w] << "\n" << listing;
            failures++;
            break;
        }
    }
}
