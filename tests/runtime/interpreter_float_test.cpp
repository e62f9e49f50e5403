// Scalar floating point: results bit for bit (rounding once to single, NaN rules, conversions),
// which paired-single slots each instruction writes, and the FPSCR with its host rounding mode.
#include "runtime/interpreter_fixture.h"

#include <math.h>
#include <xmmintrin.h>

// The default NaN: quiet, positive, with an empty payload.
#define FLOAT_DEFAULT_NAN 0x7FF8000000000000ull
// A signalling NaN with the quiet bit clear and payload 0xA00, so quieting shows up as bit
// 0x0008000000000000 being set.
#define FLOAT_SIGNALLING_A 0x7FF0000000000A00ull
// Quiet NaNs with different signs and payloads, so the result shows which operand was passed
// through.
#define FLOAT_QUIET_B 0xFFF80000000000B0ull
#define FLOAT_QUIET_C 0x7FF80000000000C0ull

using InterpreterFloat = InterpreterFixture;

// Runs one instruction with f1..f3 = a, b, c (as bits) and returns f4's bits; the text writes f4.
static uint64_t float_run(uint32_t word, uint64_t a, uint64_t b, uint64_t c) {
    // Inputs go in as raw bits through memcpy, so NaN payloads reach the interpreter unchanged.
    cpu()->fpr[1] = interpreter_fixture_double(a);
    cpu()->fpr[2] = interpreter_fixture_double(b);
    cpu()->fpr[3] = interpreter_fixture_double(c);
    interpret_instruction(INTERPRETER_FIXTURE_CODE, word);
    return interpreter_fixture_bits(cpu()->fpr[4]);
}

static uint64_t float_bits(double value) { return interpreter_fixture_bits(value); }

// One instruction's text, the bits for f1, f2 and f3, and the bits expected in f4.
struct float_case {
    const char *text;
    uint64_t a, b, c, expected;
};

// Traces: infinity minus infinity gives the default NaN. A signalling frA with a quiet frB gives
// frA's NaN with the quiet bit set. fctiw rounds ties to even, so 2.5 becomes 2, 3.5 becomes 4 and
// -2.5 becomes -2. 3e9 saturates to 0x7FFFFFFF, and -3e9 and any NaN give 0x80000000. Integer
// results sit in the low word under 0xFFF80000.
TEST_F(InterpreterFloat, ResultsBitForBit) {
    // fsel picks frC when frA is at least zero, so -0.0 picks f3 (2), while a NaN picks frB, f2
    // (1). fneg and fmr leave a signalling NaN's quiet bit alone.
    const float_case cases[] = {
        {"fadd 4,1,2", float_bits(1.5), float_bits(2.25), 0, float_bits(3.75)},
        {"fsub 4,1,2", float_bits(INFINITY), float_bits(INFINITY), 0, FLOAT_DEFAULT_NAN},
        {"fadd 4,1,2", FLOAT_SIGNALLING_A, FLOAT_QUIET_B, 0, FLOAT_SIGNALLING_A | 0x0008000000000000ull},
        {"fadd 4,1,2", float_bits(1), FLOAT_QUIET_B, 0, FLOAT_QUIET_B},
        {"fmul 4,1,3", float_bits(0), float_bits(INFINITY), float_bits(INFINITY), FLOAT_DEFAULT_NAN},
        {"fmul 4,1,3", float_bits(2), 0, FLOAT_QUIET_C, FLOAT_QUIET_C},
        {"fdiv 4,1,2", float_bits(1), float_bits(3), 0, float_bits(1.0 / 3.0)},
        {"fmadd 4,1,3,2", float_bits(2), FLOAT_QUIET_B, FLOAT_QUIET_C, FLOAT_QUIET_B}, // frB before frC
        {"fnmadd 4,1,3,2", float_bits(2), FLOAT_QUIET_B, float_bits(1), FLOAT_QUIET_B}, // a NaN is not negated
        {"fnmsub 4,1,3,2", float_bits(2), float_bits(1), float_bits(3), float_bits(-5.0)},
        {"fmsub 4,1,3,2", float_bits(0x1.0000000000001p0), float_bits(1), float_bits(0x1.0000000000001p0),
         float_bits(fma(0x1.0000000000001p0, 0x1.0000000000001p0, -1.0))}, // fused: the tiny last term survives
        {"fadds 4,1,2", float_bits(1), float_bits(0x1p-30), 0, float_bits(1)},
        {"fmuls 4,1,3", FLOAT_SIGNALLING_A, 0, float_bits(1), 0x7FF8000000000000ull}, // payload below single precision
        {"fres 4,2", 0, float_bits(3), 0, float_bits((double)(float)(1.0 / 3.0))},
        {"frsqrte 4,2", 0, float_bits(4), 0, float_bits(0.5)},
        {"frsqrte 4,2", 0, float_bits(-4), 0, FLOAT_DEFAULT_NAN},
        {"fsel 4,1,3,2", float_bits(-0.0), float_bits(1), float_bits(2), float_bits(2)},
        {"fsel 4,1,3,2", FLOAT_QUIET_B, float_bits(1), float_bits(2), float_bits(1)},
        {"frsp 4,2", 0, float_bits(0x1.000001p0), 0, float_bits(1.0)}, // a tie, to even
        {"frsp 4,2", 0, 0x7FF8000020000001ull, 0, 0x7FF8000020000000ull}, // payload bits 58-29 kept
        {"frsp 4,2", 0, 0x7FF0000020000000ull, 0, 0x7FF8000020000000ull}, // and a signalling NaN quieted
        {"fctiwz 4,2", 0, float_bits(3.7), 0, 0xFFF8000000000003ull},
        {"fctiwz 4,2", 0, float_bits(-3.7), 0, 0xFFF80000FFFFFFFDull},
        {"fctiwz 4,2", 0, FLOAT_QUIET_B, 0, 0xFFF8000080000000ull},
        {"fctiw 4,2", 0, float_bits(2.5), 0, 0xFFF8000000000002ull},
        {"fctiw 4,2", 0, float_bits(3.5), 0, 0xFFF8000000000004ull},
        {"fctiw 4,2", 0, float_bits(-2.5), 0, 0xFFF80000FFFFFFFEull},
        {"fctiw 4,2", 0, float_bits(3e9), 0, 0xFFF800007FFFFFFFull},
        {"fctiw 4,2", 0, float_bits(-3e9), 0, 0xFFF8000080000000ull},
        {"fneg 4,2", 0, FLOAT_SIGNALLING_A, 0, FLOAT_SIGNALLING_A | 0x8000000000000000ull},
        {"fabs 4,2", 0, float_bits(-2), 0, float_bits(2)},
        {"fnabs 4,2", 0, float_bits(2), 0, float_bits(-2)},
        {"fmr 4,2", 0, FLOAT_SIGNALLING_A, 0, FLOAT_SIGNALLING_A},
    };
    std::vector<std::string> texts;
    for (const float_case &c : cases)
        texts.push_back(c.text);
    // All texts are assembled in one run, so words[n] belongs to case n. An empty result or a size
    // mismatch stops the test at the size check.
    std::vector<uint32_t> words = interpreter_fixture_assemble(texts);
    ASSERT_EQ(words.size(), texts.size());
    for (size_t n = 0; n < texts.size(); n++) {
        SCOPED_TRACE(cases[n].text);
        EXPECT_EQ(float_run(words[n], cases[n].a, cases[n].b, cases[n].c), cases[n].expected)
            << std::hex << " expected " << cases[n].expected;
    }
}

// x = a * c + b lies just above a single-precision midpoint by less than half a double ulp:
// rounding to double first would land on the midpoint and round to even, the wrong way.
TEST_F(InterpreterFloat, SingleFusedFormsRoundOnce) {
    // The double sum a * c + b lands exactly on 1 + 2^-24, the midpoint between single 1 and 1 +
    // 2^-23. The exact value lies just above it, so rounding once must give 1 + 2^-23.
    float a = 0x1.001p-24f, c = 0x1.ffe002p-1f, b = 1.0f;
    ASSERT_EQ((double)a * c + b, 1.0 + 0x1p-24) << "the double product and sum land on the midpoint";
    std::vector<uint32_t> words = interpreter_fixture_assemble({"fmadds 4,1,3,2", "fnmadds 4,1,3,2", "fmsubs 4,1,3,2"});
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(float_run(words[0], float_bits(a), float_bits(b), float_bits(c)), float_bits(fmaf(a, c, b)));
    EXPECT_EQ(cpu()->fpr[4], 1.0 + 0x1p-23);
    EXPECT_EQ(float_run(words[1], float_bits(a), float_bits(b), float_bits(c)), float_bits(-fmaf(a, c, b)));
    // fmsubs computes a * c - b, so with -a and -b it equals fmaf(-a, c, b).
    EXPECT_EQ(float_run(words[2], float_bits(-a), float_bits(-b), float_bits(c)), float_bits(fmaf(-a, c, b)));
}

// ps1 is set to 99 before each run to spot writes. fadds and frsp must copy their result into ps1,
// while fadd and fmr must leave it at 99.
TEST_F(InterpreterFloat, SingleResultsFillBothSlotsAndDoubleResultsOnlySlotZero) {
    std::vector<uint32_t> words = interpreter_fixture_assemble({"fadds 4,1,2", "fadd 4,1,2", "frsp 4,2", "fmr 4,1"});
    ASSERT_EQ(words.size(), 4u);
    static const bool both[] = {true, false, true, false};
    for (size_t n = 0; n < words.size(); n++) {
        cpu()->ps1[4] = 99;
        float_run(words[n], float_bits(1), float_bits(2), 0);
        EXPECT_EQ(cpu()->ps1[4], both[n] ? cpu()->fpr[4] : 99.0) << n;
    }
}

// The field codes are 8 for less, 4 for greater, 2 for equal (-0.0 equals 0.0) and 1 for
// unordered. The FPSCR is cleared before each pair and must still read zero afterwards.
TEST_F(InterpreterFloat, CompareSetsOnlyTheField) {
    std::vector<uint32_t> words = interpreter_fixture_assemble({"fcmpu 5,1,2", "fcmpo 6,1,2"});
    ASSERT_EQ(words.size(), 2u);
    struct { double a, b; uint8_t field; } cases[] = {{1, 2, 8}, {2, 1, 4}, {-0.0, 0.0, 2}, {NAN, 1, 1}};
    for (const auto &c : cases) {
        cpu()->fpscr = 0;
        float_run(words[0], float_bits(c.a), float_bits(c.b), 0);
        float_run(words[1], float_bits(c.a), float_bits(c.b), 0);
        EXPECT_EQ(cpu()->cr[5], c.field);
        EXPECT_EQ(cpu()->cr[6], c.field);
        EXPECT_EQ(cpu()->fpscr, 0u);
    }
}

// Trace: mtfsb1 7 sets VXSNAN (0x01000000) along with FX and VX, giving 0xA1000001. mtfsb1 24 sets
// VE (0x80), which makes FEX follow, giving 0xE1000081. mffs. puts that word under 0xFFF80000 in
// f5 and copies FX, FEX and VX into cr1 as 0xE. mtfsf keeps NI (0x4) from 0x804 but not 0x800.
TEST_F(InterpreterFloat, FpscrWritesDeriveSummariesAndSetTheHostRoundingMode) {
    std::vector<uint32_t> words = interpreter_fixture_assemble(
        {"mtfsfi 7,1", "mtfsb1 7", "mtfsb1 24", "mffs. 5", "mcrfs 2,1", "mtfsf 0xff,6", "fdiv 4,1,2"});
    ASSERT_EQ(words.size(), 7u);
    interpret_instruction(INTERPRETER_FIXTURE_CODE, words[0]);
    EXPECT_EQ(cpu()->fpscr, 1u) << "RN = toward zero";
    // MXCSR rounding control sits in bits 13 and 14, so 0x6000 means toward zero. Bit 15 (0x8000)
    // is flush to zero.
    EXPECT_EQ(_mm_getcsr() & 0x6000u, 0x6000u) << "MXCSR rounds toward zero too";
    EXPECT_EQ(float_run(words[6], float_bits(-2), float_bits(3), 0), float_bits(-0x1.5555555555555p-1))
        << "-2/3 truncated (to nearest it is -0x1.5555555555556p-1)";
    interpret_instruction(INTERPRETER_FIXTURE_CODE, words[1]); // VXSNAN (bit 7): sets FX and VX
    EXPECT_EQ(cpu()->fpscr, 0xA1000001u);
    interpret_instruction(INTERPRETER_FIXTURE_CODE, words[2]); // VE (bit 24): FEX follows
    EXPECT_EQ(cpu()->fpscr, 0xE1000081u);
    interpret_instruction(INTERPRETER_FIXTURE_CODE, words[3]);
    EXPECT_EQ(interpreter_fixture_bits(cpu()->fpr[5]), 0xFFF80000E1000081ull);
    EXPECT_EQ(cpu()->cr[1], 0xE);
    interpret_instruction(INTERPRETER_FIXTURE_CODE, words[4]); // field 1 holds VXSNAN: copied, then cleared
    EXPECT_EQ(cpu()->cr[2], 0x1);
    EXPECT_EQ(cpu()->fpscr, 0x80000081u) << "VX and FEX are derived again; FX, VE, RN stay";
    cpu()->fpr[6] = interpreter_fixture_double(0x0000000000000804ull); // reserved bit and NI
    interpret_instruction(INTERPRETER_FIXTURE_CODE, words[5]);
    EXPECT_EQ(cpu()->fpscr, 0x4u);
    EXPECT_EQ(_mm_getcsr() & 0xE000u, 0x8000u) << "nearest, flush to zero";
}

// A single NaN's payload moves up 29 bits when widened and back down when narrowed, with no
// quieting. So 0x7F800001 becomes 0x7FF0000020000000, and 0x7FF4000020000000 becomes 0x7FA00001.
// The smallest single denormal widens to exactly 2^-149.
TEST_F(InterpreterFloat, ConversionsKeepNanAndInfinityPayloads) {
    EXPECT_EQ(float_bits(interpreter_float_from_single(0x7F800001)), 0x7FF0000020000000ull);
    EXPECT_EQ(float_bits(interpreter_float_from_single(0xFF800000)), 0xFFF0000000000000ull);
    EXPECT_EQ(interpreter_float_to_single(interpreter_fixture_double(0x7FF4000020000000ull)), 0x7FA00001u);
    EXPECT_EQ(interpreter_float_to_single(interpreter_fixture_double(0xFFF0000000000000ull)), 0xFF800000u);
    EXPECT_EQ(interpreter_float_to_single(1.5), 0x3FC00000u);
    EXPECT_EQ(float_bits(interpreter_float_from_single(0x00000001)), float_bits(0x1p-149));
}
