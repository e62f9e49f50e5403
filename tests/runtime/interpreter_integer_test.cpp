// The integer instructions, one table of cases: r3 = op(r4, r5), with XER and CR0 checked where
// the instruction sets them.
#include "runtime/interpreter_fixture.h"

// Sentinel for expected flag fields that are not checked. The checked values are 0 or 1 for the
// XER bits and 0 to 15 for CR0, so -1 never collides with a real expectation.
#define INTEGER_ANY (-1)

// One row runs a single instruction with r3, r4, r5, CA and SO preset, then compares r3 and
// whichever flags the row does not mark INTEGER_ANY.
struct integer_case {
    const char *text;  // assembly; the result goes to r3 (rD or rA)
    uint32_t a, b;     // r4 and r5
    // Matters only for rlwimi, which keeps the bits of r3 outside its mask. Every other row leaves
    // it at 0.
    uint32_t d_in;     // r3 before (rlwimi inserts into it)
    // XER CA and SO before the instruction. OV has no input column because the test always clears
    // it first.
    uint32_t ca_in, so_in;
    uint32_t result;
    // CR0 is a four-bit field: 8 negative, 4 positive, 2 zero, 1 a copy of SO. For example, addo.
    // of 0x7FFFFFFF and 1 gives 0x80000000 with OV and SO set, so CR0 is 8 | 1.
    int ca, ov, so, cr0; // INTEGER_ANY: not checked
};

// The rows trace the carry rules. addme adds r4 + 0xFFFFFFFF + CA, so 5 with CA 1 gives 5 with a
// carry out. subfc computes r5 + ~r4 + 1 and ignores CA in, so 3 - 5 gives 0xFFFFFFFE with CA 0.
// subfe 5 + ~3 + 0 gives 1. addi with rA = 0 uses a literal zero, so r4 = 9 is ignored. rlwinm
// with mb 31, me 0 wraps the mask to 0x80000001. rlwnm rotates by only the low 5 bits of 36, so by
// 4. sraw sets CA only when the value is negative and a 1 bit is shifted out.
static const integer_case integer_cases[] = {
    {"add 3,4,5", 1, 2, 0, 0, 0, 3, INTEGER_ANY, INTEGER_ANY, 0, INTEGER_ANY},
    {"addo. 3,4,5", 0x7FFFFFFF, 1, 0, 0, 0, 0x80000000, INTEGER_ANY, 1, 1, 8 | 1},
    {"addo 3,4,5", 1, 1, 0, 0, 1, 2, INTEGER_ANY, 0, 1, INTEGER_ANY}, // SO stays set
    {"addc 3,4,5", 0xFFFFFFFF, 1, 0, 0, 0, 0, 1, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"adde 3,4,5", 0xFFFFFFFF, 0, 0, 1, 0, 0, 1, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"addeo. 3,4,5", 0x7FFFFFFF, 0, 0, 1, 0, 0x80000000, 0, 1, 1, 8 | 1},
    {"addme 3,4", 0, 0, 0, 0, 0, 0xFFFFFFFF, 0, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"addme 3,4", 5, 0, 0, 1, 0, 5, 1, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"addze. 3,4", 0xFFFFFFFF, 0, 0, 1, 0, 0, 1, INTEGER_ANY, INTEGER_ANY, 2},
    {"subf 3,4,5", 3, 10, 0, 0, 0, 7, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"subfo 3,4,5", 1, 0x80000000, 0, 0, 0, 0x7FFFFFFF, INTEGER_ANY, 1, 1, INTEGER_ANY},
    {"subfc 3,4,5", 5, 3, 0, 1, 0, 0xFFFFFFFE, 0, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"subfc 3,4,5", 3, 5, 0, 0, 0, 2, 1, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"subfe 3,4,5", 3, 5, 0, 0, 0, 1, 1, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"subfme 3,4", 0, 0, 0, 0, 0, 0xFFFFFFFE, 1, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"subfze 3,4", 0, 0, 0, 1, 0, 0, 1, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"neg 3,4", 5, 0, 0, 0, 0, 0xFFFFFFFB, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"nego. 3,4", 0x80000000, 0, 0, 0, 0, 0x80000000, INTEGER_ANY, 1, 1, 8 | 1},
    {"subfic 3,4,10", 3, 0, 0, 0, 0, 7, 1, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"subfic 3,4,10", 20, 0, 0, 1, 0, 0xFFFFFFF6, 0, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"addic 3,4,-1", 0, 0, 0, 1, 0, 0xFFFFFFFF, 0, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"addic. 3,4,-1", 1, 0, 0, 0, 0, 0, 1, INTEGER_ANY, INTEGER_ANY, 2},
    {"addi 3,0,5", 9, 9, 0, 0, 0, 5, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"addis 3,4,-1", 0x12345678, 0, 0, 0, 0, 0x12335678, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"mulli 3,4,-7", 6, 0, 0, 0, 0, (uint32_t)-42, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"mullwo 3,4,5", 0x10000, 0x10000, 0, 0, 0, 0, INTEGER_ANY, 1, 1, INTEGER_ANY},
    {"mullwo 3,4,5", (uint32_t)-3, 7, 0, 0, 0, (uint32_t)-21, INTEGER_ANY, 0, 0, INTEGER_ANY},
    {"mulhw 3,4,5", (uint32_t)-2, 3, 0, 0, 0, 0xFFFFFFFF, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"mulhwu 3,4,5", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0xFFFFFFFE, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"divwo 3,4,5", 0x80000000, 0xFFFFFFFF, 0, 0, 0, 0xFFFFFFFF, INTEGER_ANY, 1, 1, INTEGER_ANY},
    {"divw 3,4,5", 5, 0, 0, 0, 0, 0, INTEGER_ANY, INTEGER_ANY, 0, INTEGER_ANY},
    {"divw 3,4,5", (uint32_t)-5, 0, 0, 0, 0, 0xFFFFFFFF, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"divw. 3,4,5", (uint32_t)-7, 2, 0, 0, 0, (uint32_t)-3, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, 8},
    {"divwuo 3,4,5", 7, 0, 0, 0, 0, 0, INTEGER_ANY, 1, 1, INTEGER_ANY},
    {"divwu 3,4,5", 0xFFFFFFFF, 2, 0, 0, 0, 0x7FFFFFFF, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"and. 3,4,5", 0xF0F0, 0x0FF0, 0, 0, 1, 0x00F0, INTEGER_ANY, INTEGER_ANY, 1, 4 | 1},
    {"andc 3,4,5", 0xF0F0, 0x0FF0, 0, 0, 0, 0xF000, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"or 3,4,5", 0xF000, 0x000F, 0, 0, 0, 0xF00F, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"orc 3,4,5", 0, 0xFFFF0000, 0, 0, 0, 0x0000FFFF, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"xor 3,4,5", 0xFF00, 0x0FF0, 0, 0, 0, 0xF0F0, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"nand 3,4,5", 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"nor. 3,4,5", 0, 0, 0, 0, 0, 0xFFFFFFFF, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, 8},
    {"eqv 3,4,5", 0x0F, 0x0F, 0, 0, 0, 0xFFFFFFFF, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"andi. 3,4,0xF0", 0x1234, 0, 0, 0, 0, 0x30, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, 4},
    {"andis. 3,4,0x8000", 0x80001234, 0, 0, 0, 0, 0x80000000, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, 8},
    {"ori 3,4,0xFFFF", 0x12340000, 0, 0, 0, 0, 0x1234FFFF, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"oris 3,4,0xFFFF", 0x1234, 0, 0, 0, 0, 0xFFFF1234, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"xori 3,4,0xFF", 0x0F, 0, 0, 0, 0, 0xF0, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"xoris 3,4,0x8000", 0, 0, 0, 0, 0, 0x80000000, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"extsb 3,4", 0x1280, 0, 0, 0, 0, 0xFFFFFF80, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"extsh. 3,4", 0x8000, 0, 0, 0, 0, 0xFFFF8000, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, 8},
    {"cntlzw 3,4", 0, 0, 0, 0, 0, 32, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"cntlzw 3,4", 1, 0, 0, 0, 0, 31, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"rlwinm 3,4,8,24,31", 0x12345678, 0, 0, 0, 0, 0x12, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"rlwinm 3,4,0,31,0", 0xFFFFFFFF, 0, 0, 0, 0, 0x80000001, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"rlwinm. 3,4,31,1,31", 0x80000000, 0, 0, 0, 0, 0x40000000, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, 4},
    {"rlwnm 3,4,5,0,31", 0x12345678, 36, 0, 0, 0, 0x23456781, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"rlwimi 3,4,16,8,15", 0x000000AB, 0, 0x11223344, 0, 0, 0x11AB3344, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"slw 3,4,5", 1, 31, 0, 0, 0, 0x80000000, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"slw 3,4,5", 1, 32, 0, 0, 0, 0, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"srw 3,4,5", 0x80000000, 33, 0, 0, 0, 0, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"srw 3,4,5", 0x80000000, 31, 0, 0, 0, 1, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"sraw 3,4,5", (uint32_t)-8, 1, 0, 1, 0, (uint32_t)-4, 0, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"sraw 3,4,5", (uint32_t)-7, 1, 0, 0, 0, (uint32_t)-4, 1, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"sraw 3,4,5", (uint32_t)-7, 40, 0, 0, 0, 0xFFFFFFFF, 1, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"sraw 3,4,5", 7, 40, 0, 1, 0, 0, 0, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
    {"srawi. 3,4,4", (uint32_t)-17, 0, 0, 0, 0, (uint32_t)-2, 1, INTEGER_ANY, INTEGER_ANY, 8},
    {"srawi 3,4,0", (uint32_t)-17, 0, 0, 1, 0, (uint32_t)-17, 0, INTEGER_ANY, INTEGER_ANY, INTEGER_ANY},
};

using InterpreterInteger = InterpreterFixture;

// Casting expected to uint32_t lets it compare directly with the unsigned state fields.
// INTEGER_ANY rows never reach the comparison.
static void integer_check(const char *what, int expected, uint32_t got) {
    if (expected != INTEGER_ANY) {
        EXPECT_EQ(got, (uint32_t)expected) << what;
    }
}

// All texts are assembled in one call, so the words line up with the table by index. Each case
// then runs on the same processor state, which is why every input is rewritten before each
// instruction.
TEST_F(InterpreterInteger, TableOfCases) {
    std::vector<std::string> texts;
    for (const integer_case &c : integer_cases)
        texts.push_back(c.text);
    std::vector<uint32_t> words = interpreter_fixture_assemble(texts);
    // One word per text is required for words[n] to match integer_cases[n]. A mismatch ends the
    // test before any indexing.
    ASSERT_EQ(words.size(), texts.size());
    for (size_t n = 0; n < texts.size(); n++) {
        const integer_case &c = integer_cases[n];
        SCOPED_TRACE(testing::Message() << c.text << " with " << std::hex << c.a << ", " << c.b);
        processor_state *state = cpu();
        state->gpr[3] = c.d_in;
        state->gpr[4] = c.a;
        state->gpr[5] = c.b;
        state->xer_ca = c.ca_in;
        state->xer_so = c.so_in;
        // OV is cleared so an o-form that sets it is seen. SO is taken from the row because it is
        // sticky: the addo row with SO in 1 and no overflow expects OV 0 but SO still 1.
        state->xer_ov = 0;
        // All four bits are preset, so a record form must clear the bits that do not apply, not
        // just set the right one. For example, addze. giving zero must leave exactly 2.
        state->cr[0] = 0xF;
        interpret_instruction(INTERPRETER_FIXTURE_CODE, words[n]);
        EXPECT_EQ(state->gpr[3], c.result);
        integer_check("CA", c.ca, state->xer_ca);
        integer_check("OV", c.ov, state->xer_ov);
        integer_check("SO", c.so, state->xer_so);
        integer_check("CR0", c.cr0, state->cr[0]);
    }
}

// Every text names field 3 as its target, so field is compared with cr[3]. For example, LT is 8,
// GT is 4, EQ is 2 and the SO copy is 1.
struct compare_case {
    const char *text;
    uint32_t a, b, so;
    uint8_t field; // the expected value of the field the instruction names
};

// Signed against unsigned is what separates the rows. cmpw sees -1 < 1 (8), while cmplw sees
// 0xFFFFFFFF > 1 (4). cmplwi zero-extends 0xFFFF, so 0x10000 is greater (4). cmpwi sign-extends
// -1, so 0 is greater (4). Equal operands with SO set give 2 | 1.
TEST_F(InterpreterInteger, ComparesSetTheNamedFieldWithSummaryOverflow) {
    static const compare_case cases[] = {
        {"cmpw 3,4,5", (uint32_t)-1, 1, 0, 8},  {"cmplw 3,4,5", (uint32_t)-1, 1, 0, 4}, {"cmpw 3,4,5", 7, 7, 1, 2 | 1},
        {"cmpwi 3,4,-1", 0, 0, 0, 4},          {"cmplwi 3,4,0xFFFF", 0x10000, 0, 0, 4}, {"cmplw 3,4,5", 2, 3, 1, 8 | 1},
    };
    std::vector<std::string> texts;
    for (const compare_case &c : cases)
        texts.push_back(c.text);
    std::vector<uint32_t> words = interpreter_fixture_assemble(texts);
    ASSERT_EQ(words.size(), texts.size());
    for (size_t n = 0; n < texts.size(); n++) {
        SCOPED_TRACE(cases[n].text);
        cpu()->gpr[4] = cases[n].a;
        cpu()->gpr[5] = cases[n].b;
        cpu()->xer_so = cases[n].so;
        // Field 0 is zeroed and checked afterwards, so a compare that writes the wrong field
        // fails.
        cpu()->cr[0] = 0;
        interpret_instruction(INTERPRETER_FIXTURE_CODE, words[n]);
        EXPECT_EQ(cpu()->cr[3], cases[n].field);
        EXPECT_EQ(cpu()->cr[0], 0) << "other fields stay";
    }
}
