// Paired singles and quantized loads and stores: the published per-element definitions as tables,
// and the property that every ps_* arithmetic instruction is the scalar single instruction per slot.
#include "runtime/interpreter_fixture.h"

#include <math.h>

#include <random>

#define PAIRED_DATA INTERPRETER_FIXTURE_DATA

using InterpreterPaired = InterpreterFixture;

// A GQR: store type and scale in the low half, load type and scale in the high half.
static uint32_t paired_gqr(unsigned load_type, int load_scale, unsigned store_type, int store_scale) {
    // Each scale is masked to 6 bits, so a negative scale is stored in two's complement, for
    // example -1 becomes 0x3F. The types are not masked. paired_gqr(5, 0, 5, 0) is 0x00050005.
    return (uint32_t)(load_scale & 0x3F) << 24 | load_type << 16 | (uint32_t)(store_scale & 0x3F) << 8 | store_type;
}

// One quantized store with the given GQR store type and scale. stored is the first element only.
struct paired_store_case {
    double value;
    unsigned type;
    int scale;
    uint32_t stored; // the first element, right-aligned
};

// Stores multiply by 2^scale, truncate toward zero and clamp to the type's range. Type 4 is 1 byte
// unsigned, 5 is 2 bytes unsigned, 6 is 1 byte signed and 7 is 2 bytes signed. For example, 1.5 at
// scale 4 is 24, 100 at scale -1 is 50 and -2.7 as type 7 is -2 (0xFFFE). 300 and 1.0 at scale 31
// both clamp to 0xFF. NaN stores 0.
TEST_F(InterpreterPaired, QuantizedStoresScaleClampAndTruncate) {
    static const paired_store_case cases[] = {
        {300.0, 4, 0, 0xFF},      {-1.0, 4, 0, 0},        {0.99, 4, 0, 0},        {1.5, 5, 4, 24},
        {70000.0, 5, 0, 0xFFFF},  {-40000.0, 7, 0, 0x8000}, {40000.0, 7, 0, 0x7FFF}, {-2.7, 7, 0, 0xFFFE},
        {100.0, 6, -1, 50},       {-300.0, 6, 0, 0x80},   {NAN, 7, 0, 0},         {-INFINITY, 5, 0, 0},
        {INFINITY, 6, 3, 0x7F},   {1.0, 4, 31, 0xFF},
    };
    // W = 1 and GQR 5, so each case only rewrites GQR5 to change type and scale.
    std::vector<uint32_t> words = interpreter_fixture_assemble({"psq_st 1,0(4),1,5"});
    ASSERT_EQ(words.size(), 1u);
    for (const paired_store_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " type " << c.type << " scale " << c.scale);
        cpu()->spr[SPR_GQR0 + 5] = paired_gqr(0, 0, c.type, c.scale);
        cpu()->fpr[1] = c.value;
        cpu()->gpr[4] = PAIRED_DATA;
        // Filler marks which bytes were written. The byte after the first element must still read
        // 0xAA.
        guest_write32(PAIRED_DATA, 0xAAAAAAAA);
        interpret_instruction(INTERPRETER_FIXTURE_CODE, words[0]);
        // In this table the odd types are the 2-byte ones.
        uint32_t bytes = (c.type & 1) ? 2 : 1;
        uint32_t stored = bytes == 2 ? guest_read16(PAIRED_DATA) : guest_read8(PAIRED_DATA);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(guest_read8(PAIRED_DATA + bytes), 0xAAu) << "W = 1 stores one element";
    }
}

// One quantized load, with memory written as a big-endian word at PAIRED_DATA.
struct paired_load_case {
    uint32_t memory; // big-endian bytes from PAIRED_DATA
    unsigned type;
    int scale;
    double first, second;
};

// Loads divide by 2^scale. For example, u16 0x0100 at scale 8 is 1.0 and 0x0080 is 0.5. s16 3 and
// 0xFFFF at scale -2 are 12 and -4. Type 0 reads two floats, 0x40000000 as 2.0 and the zero next
// word as 0.0. The W = 1 load takes only the first element.
TEST_F(InterpreterPaired, QuantizedLoadsScaleBothElements) {
    static const paired_load_case cases[] = {
        {0xFF01AAAA, 4, 0, 255.0, 1.0},    {0x807FAAAA, 6, 0, -128.0, 127.0}, {0x01000080, 5, 8, 1.0, 0.5},
        {0x0003FFFF, 7, -2, 12.0, -4.0},   {0x40000000, 0, 0, 2.0, 0.0},
    };
    std::vector<uint32_t> words = interpreter_fixture_assemble({"psq_l 2,0(4),0,3", "psq_l 3,0(4),1,3"});
    ASSERT_EQ(words.size(), 2u);
    for (const paired_load_case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.memory << " type " << c.type);
        cpu()->spr[SPR_GQR0 + 3] = paired_gqr(c.type, c.scale, 0, 0);
        cpu()->gpr[4] = PAIRED_DATA;
        guest_write32(PAIRED_DATA, c.memory);
        // Gives type 0 a second float of 0.0. The integer types read their second element from the
        // first word.
        guest_write32(PAIRED_DATA + 4, 0);
        interpret_instruction(INTERPRETER_FIXTURE_CODE, words[0]);
        interpret_instruction(INTERPRETER_FIXTURE_CODE, words[1]);
        EXPECT_EQ(cpu()->fpr[2], c.first);
        EXPECT_EQ(cpu()->ps1[2], c.second);
        EXPECT_EQ(cpu()->fpr[3], c.first);
        EXPECT_EQ(cpu()->ps1[3], 1.0) << "W = 1 sets slot 1 to 1.0";
    }
}

// GQR0 = 0 gives float elements with no scaling. The signalling NaN's payload survives both the
// load and the store. The negative denormal comes back as 0x80000000.
TEST_F(InterpreterPaired, FloatElementsKeepPayloadsAndStoreDenormalsAsSignedZero) {
    cpu()->spr[SPR_GQR0] = 0;
    cpu()->gpr[4] = PAIRED_DATA;
    guest_write32(PAIRED_DATA, 0x7F800001);
    guest_write32(PAIRED_DATA + 4, 0x80000001);
    std::vector<uint32_t> words = interpreter_fixture_assemble({"psq_l 1,0(4),0,0", "psq_st 1,8(4),0,0"});
    ASSERT_EQ(words.size(), 2u);
    interpret_instruction(INTERPRETER_FIXTURE_CODE, words[0]);
    interpret_instruction(INTERPRETER_FIXTURE_CODE, words[1]);
    EXPECT_EQ(guest_read32(PAIRED_DATA + 8), 0x7F800001u);
    EXPECT_EQ(guest_read32(PAIRED_DATA + 12), 0x80000000u);
}

// GQR6 is u16 both ways. psq_lux reads at r4 + r5 = +8 and moves r4 there. psq_stu writes both
// elements at +12 and moves r4 again. psq_stx with W = 1 writes only the 7 at r4 + r5 = +20, so
// the second halfword keeps its 0.
TEST_F(InterpreterPaired, IndexedAndUpdateFormsTakeTheirFieldsAndMoveRa) {
    cpu()->spr[SPR_GQR0 + 6] = paired_gqr(5, 0, 5, 0);
    cpu()->gpr[4] = PAIRED_DATA;
    cpu()->gpr[5] = 8;
    guest_write32(PAIRED_DATA + 8, 0x00070009);
    std::vector<uint32_t> words =
        interpreter_fixture_assemble({"psq_lux 1,4,5,0,6", "psq_stu 1,4(4),0,6", "psq_stx 1,4,5,1,6"});
    ASSERT_EQ(words.size(), 3u);
    interpret_instruction(INTERPRETER_FIXTURE_CODE, words[0]);
    EXPECT_EQ(cpu()->fpr[1], 7.0);
    EXPECT_EQ(cpu()->ps1[1], 9.0);
    EXPECT_EQ(cpu()->gpr[4], PAIRED_DATA + 8);
    interpret_instruction(INTERPRETER_FIXTURE_CODE, words[1]);
    EXPECT_EQ(guest_read32(PAIRED_DATA + 12), 0x00070009u);
    EXPECT_EQ(cpu()->gpr[4], PAIRED_DATA + 12);
    guest_write32(PAIRED_DATA + 20, 0);
    interpret_instruction(INTERPRETER_FIXTURE_CODE, words[2]);
    EXPECT_EQ(guest_read32(PAIRED_DATA + 20), 0x00070000u);
}

// Slots set as (a0, a1) in f1, (b0, b1) in f2, (c0, c1) in f3; the result in f4.
static void paired_set(unsigned reg, double first, double second) {
    cpu()->fpr[reg] = first;
    cpu()->ps1[reg] = second;
}

struct paired_case {
    const char *text;
    double first, second;
};

// Operands are A = f1 (1, 2), C = f3 (30, 300) and B = f2 (10, 20). For example, ps_sum0 gives (a0
// + b1, c1) = (21, 300), ps_madds0 gives a * c0 + b = (40, 80) and ps_merge01 gives (a0, b1).
// ps_sel with A = f5 (-1, 1) picks b where a < 0 and c otherwise, giving (10, 300).
TEST_F(InterpreterPaired, CrossSlotFormsFollowTheirDefinitions) {
    static const paired_case cases[] = {
        {"ps_sum0 4,1,3,2", 1 + 20, 300},   {"ps_sum1 4,1,3,2", 30, 1 + 20},  {"ps_muls0 4,1,3", 30, 2 * 30},
        {"ps_muls1 4,1,3", 300, 600},       {"ps_madds0 4,1,3,2", 40, 80},    {"ps_madds1 4,1,3,2", 310, 620},
        {"ps_merge00 4,1,2", 1, 10},        {"ps_merge01 4,1,2", 1, 20},      {"ps_merge10 4,1,2", 2, 10},
        {"ps_merge11 4,1,2", 2, 20},        {"ps_sel 4,5,3,2", 10, 300},       {"ps_neg 4,5", 1, -1},
        {"ps_abs 4,5", 1, 1},               {"ps_nabs 4,5", -1, -1},          {"ps_mr 4,5", -1, 1},
    };
    std::vector<std::string> texts;
    for (const paired_case &c : cases)
        texts.push_back(c.text);
    std::vector<uint32_t> words = interpreter_fixture_assemble(texts);
    ASSERT_EQ(words.size(), texts.size());
    for (size_t n = 0; n < texts.size(); n++) {
        SCOPED_TRACE(cases[n].text);
        // All operands are reset before every case, because ps_* forms may read any of f1, f2, f3
        // or f5.
        paired_set(1, 1, 2);
        paired_set(2, 10, 20);
        paired_set(3, 30, 300);
        paired_set(5, -1, 1);
        interpret_instruction(INTERPRETER_FIXTURE_CODE, words[n]);
        EXPECT_EQ(cpu()->fpr[4], cases[n].first);
        EXPECT_EQ(cpu()->ps1[4], cases[n].second);
    }
}

// ps_cmpu0 compares slot 0, and 1 < 2 puts LT (8) in cr2. ps_cmpo1 compares slot 1, and NaN
// against 5 puts unordered (1) in cr3.
TEST_F(InterpreterPaired, ComparesTakeTheirSlot) {
    std::vector<uint32_t> words = interpreter_fixture_assemble({"ps_cmpu0 2,1,3", "ps_cmpo1 3,1,3"});
    ASSERT_EQ(words.size(), 2u);
    paired_set(1, 1, NAN);
    paired_set(3, 2, 5);
    interpret_instruction(INTERPRETER_FIXTURE_CODE, words[0]);
    interpret_instruction(INTERPRETER_FIXTURE_CODE, words[1]);
    EXPECT_EQ(cpu()->cr[2], 8);
    EXPECT_EQ(cpu()->cr[3], 1);
}

// A random single: mostly ordinary values, sometimes a zero, an infinity, a NaN or a denormal.
static double paired_random_single(std::mt19937 *random) {
    static const uint32_t specials[] = {0, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00001, 0xFF800005, 0x00000003, 0x807FFFFF};
    // One draw in eight picks from specials. Otherwise the exponent field runs from 96 to 157 with
    // a random sign and mantissa, so ordinary values lie roughly between 2^-31 and 2^31.
    uint32_t bits = (*random)() % 8 == 0 ? specials[(*random)() % 8] : ((*random)() & 0x80000000) | (0x30000000 + (*random)() % 0x1F000000);
    return interpreter_float_from_single(bits);
}

// Each ps_* arithmetic instruction equals the scalar single-precision instruction on each slot.
TEST_F(InterpreterPaired, EveryArithmeticFormIsTheScalarSingleFormPerSlot) {
    static const char *const pairs[][2] = {
        {"ps_add 4,1,2", "fadds 4,1,2"},         {"ps_sub 4,1,2", "fsubs 4,1,2"},
        {"ps_mul 4,1,3", "fmuls 4,1,3"},         {"ps_div 4,1,2", "fdivs 4,1,2"},
        {"ps_madd 4,1,3,2", "fmadds 4,1,3,2"},   {"ps_msub 4,1,3,2", "fmsubs 4,1,3,2"},
        {"ps_nmadd 4,1,3,2", "fnmadds 4,1,3,2"}, {"ps_nmsub 4,1,3,2", "fnmsubs 4,1,3,2"},
        {"ps_res 4,2", "fres 4,2"},
    };
    std::vector<std::string> texts;
    for (const auto &pair : pairs) {
        texts.push_back(pair[0]);
        texts.push_back(pair[1]);
    }
    std::vector<uint32_t> words = interpreter_fixture_assemble(texts);
    ASSERT_EQ(words.size(), texts.size());
    // A fixed seed makes every trial repeat exactly from run to run.
    std::mt19937 random(0x5107u);
    for (size_t n = 0; n < words.size(); n += 2) {
        SCOPED_TRACE(texts[n]);
        for (int trial = 0; trial < 2000; trial++) {
            double a[2], b[2], c[2];
            for (int k = 0; k < 2; k++) {
                a[k] = paired_random_single(&random);
                b[k] = paired_random_single(&random);
                c[k] = paired_random_single(&random);
            }
            paired_set(1, a[0], a[1]);
            paired_set(2, b[0], b[1]);
            paired_set(3, c[0], c[1]);
            interpret_instruction(INTERPRETER_FIXTURE_CODE, words[n]);
            // Both paired results are captured as raw bits before the scalar runs overwrite f4.
            uint64_t paired[2] = {interpreter_fixture_bits(cpu()->fpr[4]), interpreter_fixture_bits(cpu()->ps1[4])};
            for (int k = 0; k < 2; k++) {
                // The scalar form sees slot k's values in both slots of each operand. f4 must then
                // match paired slot k bit for bit, so NaN payloads and signed zeros count. The
                // first mismatch ends the test.
                paired_set(1, a[k], a[k]);
                paired_set(2, b[k], b[k]);
                paired_set(3, c[k], c[k]);
                interpret_instruction(INTERPRETER_FIXTURE_CODE, words[n + 1]);
                ASSERT_EQ(paired[k], interpreter_fixture_bits(cpu()->fpr[4])) << "slot " << k << " trial " << trial;
            }
        }
    }
}
