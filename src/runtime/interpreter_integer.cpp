// The interpreter's integer instructions: arithmetic with carry and overflow, multiply and
// divide, compares, logic, rotates and shifts.
//
// Every handler reads its operands from the processor state and writes its results there.
// Arithmetic goes through one adder (x + y + carry in 64 bits), so every add and subtract form
// derives CA and OV the same way: CA is bit 32 of the sum, OV is set when both addends have the
// same sign and the sum has the other.
//
// Invariants:
//   1. XER CA, OV and SO are always 0 or 1; an OE form sets OV to the overflow and ORs it into SO
//      before a record form copies SO into CR0.
//   2. Results the processor leaves undefined are fixed here: divw by zero or 0x80000000 / -1
//      gives the dividend's sign (0 or -1), divwu by zero gives 0; both set OV in the OE form.
//
// Threads: guest thread only.
#include "runtime/runtime.h"

// The sign bit alone. divw uses it to spot the 0x80000000 dividend that overflows when divided by
// -1.
#define INTERPRETER_INTEGER_SIGN 0x80000000u
// Bits 11 to 15, counting from the least significant end, which is the rB field. Entries whose
// handler never reads rB (neg, addze, addme, subfze, subfme, cntlzw, extsb, extsh) list it as
// their reserved mask.
#define INTERPRETER_INTEGER_RESERVED_RB 0x0000F800u
// Bit 10, the OE bit. mulhw and mulhwu list it as reserved, and their handlers always pass an
// overflow of 0.
#define INTERPRETER_INTEGER_RESERVED_OE 0x00000400u
// 0x00400000 is bit 22 counting from the least significant end; the cmp and cmpl entries list it
// as their reserved mask.
#define INTERPRETER_INTEGER_RESERVED_CMP 0x00400000u // bit 9 of a compare

// ---- the adder ----

struct interpreter_integer_sum {
    // The low 32 bits of x + y + carry in, which is what reaches rD.
    uint32_t value;
    // Bit 32 of the 64-bit sum. It is always 0 or 1, because the largest sum is 0xFFFFFFFF +
    // 0xFFFFFFFF + 1 = 0x1FFFFFFFF.
    uint32_t carry;
    // 1 when both addends share a sign that the result does not, otherwise 0.
    uint32_t overflow;
};

// The carry in must be 0 or 1. Callers pass a constant or XER CA, which invariant 1 keeps at 0 or
// 1.
static interpreter_integer_sum interpreter_integer_add3(uint32_t x, uint32_t y, uint32_t carry_in) {
    // Widening before the add keeps the carry out. A 32-bit sum would wrap and drop it.
    uint64_t wide = (uint64_t)x + y + carry_in;
    uint32_t value = (uint32_t)wide;
    // value differs in sign from x and from y only when the addends agreed in sign and the sum
    // flipped it. Example: 0x7FFFFFFF + 1 gives 0x80000000, carry 0, overflow 1. 0xFFFFFFFF + 1
    // gives 0, carry 1, overflow 0.
    return {value, (uint32_t)(wide >> 32), ((x ^ value) & (y ^ value)) >> 31};
}

// Writes rD and applies the OE and record forms (invariant 1).
static void interpreter_integer_finish(uint32_t instruction, uint32_t value, uint32_t overflow) {
    // Every XO-form arithmetic and multiply/divide handler ends here, so OE and Rc are treated the
    // same way everywhere.
    processor_state *state = cpu();
    // rD is written before the record, so CR0 describes the value just stored.
    state->gpr[interpreter_rd(instruction)] = value;
    // OV is replaced on every OE form, but SO only ever gains bits. A later OE form with no
    // overflow clears OV and leaves SO set.
    if (interpreter_has_oe(instruction)) {
        state->xer_ov = overflow;
        state->xer_so |= overflow;
    }
    // The record runs after SO is updated, so an OE-and-Rc form copies this instruction's overflow
    // into CR0 (invariant 1).
    if (interpreter_has_rc(instruction))
        interpreter_record(value);
}

// rD = x + y + carry in; `sets_carry` for the forms that write CA.
static void interpreter_integer_arith(uint32_t instruction, uint32_t x, uint32_t y, uint32_t carry_in, bool sets_carry) {
    // x + y + carry_in covers every add and subtract variant. The subtract forms pass ~rA with a
    // carry in of 1 or CA, which yields rB - rA or its extended forms.
    interpreter_integer_sum sum = interpreter_integer_add3(x, y, carry_in);
    // add, subf and neg pass false, so XER CA keeps its earlier value. The arithmetic still works
    // out a carry for them.
    if (sets_carry)
        cpu()->xer_ca = sum.carry;
    interpreter_integer_finish(instruction, sum.value, sum.overflow);
}

// rA, rB and rS reads. interpreter_integer_s reads the rD field because the logic and rotate forms
// keep their source there.
static uint32_t interpreter_integer_a(uint32_t instruction) { return cpu()->gpr[interpreter_ra(instruction)]; }
static uint32_t interpreter_integer_b(uint32_t instruction) { return cpu()->gpr[interpreter_rb(instruction)]; }
static uint32_t interpreter_integer_s(uint32_t instruction) { return cpu()->gpr[interpreter_rd(instruction)]; }

// ---- add and subtract ----

static void interpreter_integer_add(uint32_t, uint32_t i) {
    // Plain add: no CA, and OV only when OE is set.
    interpreter_integer_arith(i, interpreter_integer_a(i), interpreter_integer_b(i), 0, false);
}
static void interpreter_integer_addc(uint32_t, uint32_t i) {
    interpreter_integer_arith(i, interpreter_integer_a(i), interpreter_integer_b(i), 0, true);
}
static void interpreter_integer_adde(uint32_t, uint32_t i) {
    // The extended forms feed XER CA in, which chains a multiword add through successive adde.
    interpreter_integer_arith(i, interpreter_integer_a(i), interpreter_integer_b(i), cpu()->xer_ca, true);
}
static void interpreter_integer_addme(uint32_t, uint32_t i) {
    // Adding 0xFFFFFFFF with CA gives rA - 1 + CA, so CA comes out 1 unless rA is 0 and CA was 0.
    interpreter_integer_arith(i, interpreter_integer_a(i), 0xFFFFFFFFu, cpu()->xer_ca, true);
}
static void interpreter_integer_addze(uint32_t, uint32_t i) {
    interpreter_integer_arith(i, interpreter_integer_a(i), 0, cpu()->xer_ca, true);
}
static void interpreter_integer_subf(uint32_t, uint32_t i) {
    // ~rA + rB + 1 equals rB - rA. Example: rA = 3 and rB = 5 give 0xFFFFFFFC + 5 + 1 =
    // 0x100000002, so rD is 2. subfc with rA = 5 and rB = 3 gives 0xFFFFFFFE and CA 0, meaning a
    // borrow.
    interpreter_integer_arith(i, ~interpreter_integer_a(i), interpreter_integer_b(i), 1, false);
}
static void interpreter_integer_subfc(uint32_t, uint32_t i) {
    interpreter_integer_arith(i, ~interpreter_integer_a(i), interpreter_integer_b(i), 1, true);
}
static void interpreter_integer_subfe(uint32_t, uint32_t i) {
    // CA stands in for the +1, so a CA of 0 (a borrow from the lower word) subtracts one more.
    interpreter_integer_arith(i, ~interpreter_integer_a(i), interpreter_integer_b(i), cpu()->xer_ca, true);
}
static void interpreter_integer_subfme(uint32_t, uint32_t i) {
    interpreter_integer_arith(i, ~interpreter_integer_a(i), 0xFFFFFFFFu, cpu()->xer_ca, true);
}
static void interpreter_integer_subfze(uint32_t, uint32_t i) {
    interpreter_integer_arith(i, ~interpreter_integer_a(i), 0, cpu()->xer_ca, true);
}
static void interpreter_integer_neg(uint32_t, uint32_t i) {
    // ~rA + 1 is -rA. For rA = 0x80000000 the sum is 0x80000000 again, and OV is 1 because ~rA was
    // positive while the result is negative.
    interpreter_integer_arith(i, ~interpreter_integer_a(i), 0, 1, false);
}

// addi, addis, addic, addic., subfic: D-form, with no OE and (for addic. only) a record.
static void interpreter_integer_addi(uint32_t, uint32_t i) {
    // The cast lets a negative immediate wrap modulo 2^32. There is no CA, no OV and no record.
    cpu()->gpr[interpreter_rd(i)] = interpreter_base(i) + (uint32_t)interpreter_simm(i);
}
static void interpreter_integer_addis(uint32_t, uint32_t i) {
    // The immediate moves into the upper half. For example, 0x1234 adds 0x12340000.
    cpu()->gpr[interpreter_rd(i)] = interpreter_base(i) + (interpreter_uimm(i) << 16);
}
// addic and addic. share this code. It writes CA and rD but never OV, and returns the value so
// addic. can record it.
static uint32_t interpreter_integer_addic_value(uint32_t i) {
    interpreter_integer_sum sum = interpreter_integer_add3(interpreter_integer_a(i), (uint32_t)interpreter_simm(i), 0);
    cpu()->xer_ca = sum.carry;
    cpu()->gpr[interpreter_rd(i)] = sum.value;
    return sum.value;
}
static void interpreter_integer_addic(uint32_t, uint32_t i) { interpreter_integer_addic_value(i); }
static void interpreter_integer_addic_record(uint32_t, uint32_t i) { interpreter_record(interpreter_integer_addic_value(i)); }
static void interpreter_integer_subfic(uint32_t, uint32_t i) {
    // The immediate minus rA, computed as ~rA + imm + 1. For example, rA = 1 and imm = 0 give
    // 0xFFFFFFFF with CA 0.
    interpreter_integer_sum sum = interpreter_integer_add3(~interpreter_integer_a(i), (uint32_t)interpreter_simm(i), 1);
    cpu()->xer_ca = sum.carry;
    cpu()->gpr[interpreter_rd(i)] = sum.value;
}

// ---- multiply and divide ----

static void interpreter_integer_mulli(uint32_t, uint32_t i) {
    // This is a signed 64-bit product of rA and the immediate, truncated to the low 32 bits. The
    // handler writes no OV and no record.
    cpu()->gpr[interpreter_rd(i)] = (uint32_t)((int64_t)(int32_t)interpreter_integer_a(i) * interpreter_simm(i));
}
static void interpreter_integer_mullw(uint32_t, uint32_t i) {
    // The full signed product is formed so overflow can be detected.
    int64_t product = (int64_t)(int32_t)interpreter_integer_a(i) * (int32_t)interpreter_integer_b(i);
    // OV is set when the 64-bit product does not survive truncation to int32_t. For example,
    // 0x10000 * 0x10000 gives 0x100000000, which sets OV and leaves rD at 0.
    interpreter_integer_finish(i, (uint32_t)product, product != (int32_t)product);
}
static void interpreter_integer_mulhw(uint32_t, uint32_t i) {
    int64_t product = (int64_t)(int32_t)interpreter_integer_a(i) * (int32_t)interpreter_integer_b(i);
    // The high word of the signed product, so -1 * 1 gives 0xFFFFFFFF. There is never an overflow.
    interpreter_integer_finish(i, (uint32_t)((uint64_t)product >> 32), 0);
}
static void interpreter_integer_mulhwu(uint32_t, uint32_t i) {
    // The unsigned high word. For example, 0xFFFFFFFF * 0xFFFFFFFF = 0xFFFFFFFE00000001 gives
    // 0xFFFFFFFE.
    uint64_t product = (uint64_t)interpreter_integer_a(i) * interpreter_integer_b(i);
    interpreter_integer_finish(i, (uint32_t)(product >> 32), 0);
}
static void interpreter_integer_divw(uint32_t, uint32_t i) {
    int32_t dividend = (int32_t)interpreter_integer_a(i), divisor = (int32_t)interpreter_integer_b(i);
    // Both cases are undefined behaviour for C++ division, so they must be caught before the
    // divide. They give -1 for a negative dividend and 0 otherwise (invariant 2). 0x80000000 / -1
    // therefore gives 0xFFFFFFFF, and OV is set in the OE form.
    if (divisor == 0 || ((uint32_t)dividend == INTERPRETER_INTEGER_SIGN && divisor == -1)) {
        interpreter_integer_finish(i, dividend < 0 ? 0xFFFFFFFFu : 0, 1);
        return;
    }
    // C++ division truncates toward zero, so -7 / 2 is -3.
    interpreter_integer_finish(i, (uint32_t)(dividend / divisor), 0);
}
static void interpreter_integer_divwu(uint32_t, uint32_t i) {
    uint32_t dividend = interpreter_integer_a(i), divisor = interpreter_integer_b(i);
    // A zero divisor gives 0 with overflow 1, and the divide is skipped.
    if (divisor == 0) {
        interpreter_integer_finish(i, 0, 1);
        return;
    }
    interpreter_integer_finish(i, dividend / divisor, 0);
}

// ---- compares ----

static uint8_t interpreter_integer_cr_unsigned(uint32_t a, uint32_t b) {
    // The CR field is 8 for less than, 4 for greater than and 2 for equal, with XER SO ORed into
    // bit 0. This relies on SO being 0 or 1.
    return (uint8_t)((a < b ? 8 : a > b ? 4 : 2) | cpu()->xer_so);
}
// This matches the unsigned version except for signedness. -1 against 1 gives 8 here but 4 when
// compared unsigned.
static uint8_t interpreter_integer_cr_compare(int32_t a, int32_t b) {
    return (uint8_t)((a < b ? 8 : a > b ? 4 : 2) | cpu()->xer_so);
}
static void interpreter_integer_cmp(uint32_t, uint32_t i) {
    // The result goes to the CR field chosen by interpreter_crfd. XER is not changed.
    cpu()->cr[interpreter_crfd(i)] =
        interpreter_integer_cr_compare((int32_t)interpreter_integer_a(i), (int32_t)interpreter_integer_b(i));
}
static void interpreter_integer_cmpl(uint32_t, uint32_t i) {
    cpu()->cr[interpreter_crfd(i)] = interpreter_integer_cr_unsigned(interpreter_integer_a(i), interpreter_integer_b(i));
}
static void interpreter_integer_cmpi(uint32_t, uint32_t i) {
    // The immediate is compared sign-extended, so 0xFFFF compares as -1.
    cpu()->cr[interpreter_crfd(i)] = interpreter_integer_cr_compare((int32_t)interpreter_integer_a(i), interpreter_simm(i));
}
static void interpreter_integer_cmpli(uint32_t, uint32_t i) {
    // The immediate is compared zero-extended, so 0xFFFF compares as 65535.
    cpu()->cr[interpreter_crfd(i)] = interpreter_integer_cr_unsigned(interpreter_integer_a(i), interpreter_uimm(i));
}

// ---- logic: rA = rS op operand ----

static void interpreter_integer_logic_result(uint32_t i, uint32_t value) {
    // The logic, rotate and shift forms write rA, not rD, and record only when Rc is set.
    cpu()->gpr[interpreter_ra(i)] = value;
    if (interpreter_has_rc(i))
        interpreter_record(value);
}

// The D-form logic handlers never record. Only andi. and andis. below do.
static void interpreter_integer_ori(uint32_t, uint32_t i) { cpu()->gpr[interpreter_ra(i)] = interpreter_integer_s(i) | interpreter_uimm(i); }
static void interpreter_integer_oris(uint32_t, uint32_t i) { cpu()->gpr[interpreter_ra(i)] = interpreter_integer_s(i) | interpreter_uimm(i) << 16; }
static void interpreter_integer_xori(uint32_t, uint32_t i) { cpu()->gpr[interpreter_ra(i)] = interpreter_integer_s(i) ^ interpreter_uimm(i); }
static void interpreter_integer_xoris(uint32_t, uint32_t i) { cpu()->gpr[interpreter_ra(i)] = interpreter_integer_s(i) ^ interpreter_uimm(i) << 16; }
static void interpreter_integer_andi(uint32_t, uint32_t i) {
    uint32_t value = interpreter_integer_s(i) & interpreter_uimm(i);
    cpu()->gpr[interpreter_ra(i)] = value;
    // andi. always records, since the table gives it no Rc-free form.
    interpreter_record(value);
}
static void interpreter_integer_andis(uint32_t, uint32_t i) {
    // The immediate is shifted into the upper half, so the low 16 bits of the result are always 0.
    uint32_t value = interpreter_integer_s(i) & interpreter_uimm(i) << 16;
    cpu()->gpr[interpreter_ra(i)] = value;
    interpreter_record(value);
}

static void interpreter_integer_and(uint32_t, uint32_t i) { interpreter_integer_logic_result(i, interpreter_integer_s(i) & interpreter_integer_b(i)); }
static void interpreter_integer_andc(uint32_t, uint32_t i) { interpreter_integer_logic_result(i, interpreter_integer_s(i) & ~interpreter_integer_b(i)); }
static void interpreter_integer_or(uint32_t, uint32_t i) { interpreter_integer_logic_result(i, interpreter_integer_s(i) | interpreter_integer_b(i)); }
static void interpreter_integer_orc(uint32_t, uint32_t i) { interpreter_integer_logic_result(i, interpreter_integer_s(i) | ~interpreter_integer_b(i)); }
static void interpreter_integer_xor(uint32_t, uint32_t i) { interpreter_integer_logic_result(i, interpreter_integer_s(i) ^ interpreter_integer_b(i)); }
static void interpreter_integer_nand(uint32_t, uint32_t i) { interpreter_integer_logic_result(i, ~(interpreter_integer_s(i) & interpreter_integer_b(i))); }
static void interpreter_integer_nor(uint32_t, uint32_t i) { interpreter_integer_logic_result(i, ~(interpreter_integer_s(i) | interpreter_integer_b(i))); }
static void interpreter_integer_eqv(uint32_t, uint32_t i) { interpreter_integer_logic_result(i, ~(interpreter_integer_s(i) ^ interpreter_integer_b(i))); }
// The cast through int8_t copies bit 7 upward. For example, 0x80 becomes 0xFFFFFF80.
static void interpreter_integer_extsb(uint32_t, uint32_t i) { interpreter_integer_logic_result(i, (uint32_t)(int32_t)(int8_t)interpreter_integer_s(i)); }
static void interpreter_integer_extsh(uint32_t, uint32_t i) { interpreter_integer_logic_result(i, (uint32_t)(int32_t)(int16_t)interpreter_integer_s(i)); }
static void interpreter_integer_cntlzw(uint32_t, uint32_t i) {
    uint32_t value = interpreter_integer_s(i);
    // __builtin_clz is undefined for 0, so a zero source is handled apart and gives 32.
    interpreter_integer_logic_result(i, value ? (uint32_t)__builtin_clz(value) : 32);
}

// ---- rotates and shifts ----

// The mask of bits MB..ME (bit 0 the most significant), wrapping when MB > ME.
static uint32_t interpreter_integer_mask(unsigned mb, unsigned me) {
    // The first term keeps bits MB onward and the second keeps the bits after ME. XORing them
    // leaves MB..ME. For example, MB = 4 and ME = 27 give 0x0FFFFFFF ^ 0xF = 0x0FFFFFF0.
    uint32_t mask = (0xFFFFFFFFu >> mb) ^ (0x7FFFFFFFu >> me);
    // When MB > ME the same XOR yields the gap, and inverting it gives the wrapped mask. MB = 28
    // and ME = 3 give 0xF000000F. MB = ME + 1 gives 0xFFFFFFFF.
    return mb <= me ? mask : ~mask;
}
static uint32_t interpreter_integer_rotate(uint32_t value, unsigned amount) {
    // Masking the right shift with & 31 keeps the shift amount below 32. A rotate by 0 then gives
    // value | value rather than a shift by 32, which is undefined.
    amount &= 31;
    return value << amount | value >> ((32 - amount) & 31);
}
static uint32_t interpreter_integer_rotate_mask(uint32_t i) {
    // ME comes from bits 1 to 5 of the instruction, and MB from the field that interpreter_rc
    // reads.
    return interpreter_integer_mask(interpreter_rc(i), (i >> 1) & 31);
}

static void interpreter_integer_rlwinm(uint32_t, uint32_t i) {
    // The rotate amount is the 5-bit field read by interpreter_rb, not the rB register.
    uint32_t rotated = interpreter_integer_rotate(interpreter_integer_s(i), interpreter_rb(i));
    interpreter_integer_logic_result(i, rotated & interpreter_integer_rotate_mask(i));
}
static void interpreter_integer_rlwnm(uint32_t, uint32_t i) {
    // The rotate amount is taken from the low 5 bits of rB.
    uint32_t rotated = interpreter_integer_rotate(interpreter_integer_s(i), interpreter_integer_b(i) & 31);
    interpreter_integer_logic_result(i, rotated & interpreter_integer_rotate_mask(i));
}
static void interpreter_integer_rlwimi(uint32_t, uint32_t i) {
    uint32_t rotated = interpreter_integer_rotate(interpreter_integer_s(i), interpreter_rb(i));
    uint32_t mask = interpreter_integer_rotate_mask(i);
    // rA is read before the write. Bits outside the mask keep rA's old value, and the bits inside
    // the mask take the rotated source.
    interpreter_integer_logic_result(i, (rotated & mask) | (interpreter_integer_a(i) & ~mask));
}

static void interpreter_integer_slw(uint32_t, uint32_t i) {
    // Six bits of rB are kept, so amounts from 32 to 63 clear the result. For example, rB = 40
    // gives 0, while rB = 0x41 shifts by 1.
    uint32_t amount = interpreter_integer_b(i) & 0x3F;
    interpreter_integer_logic_result(i, amount >= 32 ? 0 : interpreter_integer_s(i) << amount);
}
static void interpreter_integer_srw(uint32_t, uint32_t i) {
    uint32_t amount = interpreter_integer_b(i) & 0x3F;
    // Like slw, amounts of 32 or more give 0 instead of a C++ shift, which would be undefined.
    interpreter_integer_logic_result(i, amount >= 32 ? 0 : interpreter_integer_s(i) >> amount);
}
// CA is set when the source is negative and one bits were shifted out.
static void interpreter_integer_shift_right_algebraic(uint32_t i, uint32_t amount) {
    int32_t value = (int32_t)interpreter_integer_s(i);
    uint32_t result, lost;
    // From 32 up, every bit of the source is shifted out. The result is all sign bits, and any
    // nonzero negative source sets CA.
    if (amount >= 32) {
        result = value < 0 ? 0xFFFFFFFFu : 0;
        lost = (uint32_t)value;
    } else {
        result = (uint32_t)(value >> amount);
        // The lost bits are those moved below bit 0. A shift of 0 loses nothing, and that case
        // also avoids a shift by 32. For example, -5 >> 1 gives -3 with lost bit 0x80000000, so CA
        // is 1. -4 >> 2 loses 0, so CA is 0.
        lost = amount ? (uint32_t)value << (32 - amount) : 0;
    }
    // CA is written before the record, and it is written even when the source is non-negative.
    cpu()->xer_ca = value < 0 && lost != 0;
    interpreter_integer_logic_result(i, result);
}
static void interpreter_integer_sraw(uint32_t, uint32_t i) {
    // As with slw, six bits of rB reach the shift, so 32 to 63 take the all-shifted-out path.
    interpreter_integer_shift_right_algebraic(i, interpreter_integer_b(i) & 0x3F);
}
// The immediate field holds at most 31, so srawi never reaches the 32-and-over path.
static void interpreter_integer_srawi(uint32_t, uint32_t i) { interpreter_integer_shift_right_algebraic(i, interpreter_rb(i)); }

// ---- the instruction list ----

#define INTERPRETER_INTEGER_D(name, primary, bit0, handler) {name, primary, INTERPRETER_FORM_D, 0, bit0, 0, handler}
// XO entries share primary opcode 31 and always treat bit 0 as Rc.
#define INTERPRETER_INTEGER_XO(name, extended, reserved, handler) \
    {name, 31, INTERPRETER_FORM_XO, extended, INTERPRETER_BIT0_RC, reserved, handler}
#define INTERPRETER_INTEGER_X(name, extended, bit0, reserved, handler) {name, 31, INTERPRETER_FORM_X, extended, bit0, reserved, handler}

// Each entry gives the name, primary opcode, form, extended opcode, bit-0 treatment, reserved mask
// and handler, in the order the macros expand them.
static const interpreter_op interpreter_integer_op_table[] = {
    INTERPRETER_INTEGER_D("mulli", 7, INTERPRETER_BIT0_FIELD, interpreter_integer_mulli),
    INTERPRETER_INTEGER_D("subfic", 8, INTERPRETER_BIT0_FIELD, interpreter_integer_subfic),
    {"cmpli", 10, INTERPRETER_FORM_D, 0, INTERPRETER_BIT0_FIELD, 0, interpreter_integer_cmpli},
    {"cmpi", 11, INTERPRETER_FORM_D, 0, INTERPRETER_BIT0_FIELD, 0, interpreter_integer_cmpi},
    INTERPRETER_INTEGER_D("addic", 12, INTERPRETER_BIT0_FIELD, interpreter_integer_addic),
    INTERPRETER_INTEGER_D("addic.", 13, INTERPRETER_BIT0_FIELD, interpreter_integer_addic_record),
    INTERPRETER_INTEGER_D("addi", 14, INTERPRETER_BIT0_FIELD, interpreter_integer_addi),
    INTERPRETER_INTEGER_D("addis", 15, INTERPRETER_BIT0_FIELD, interpreter_integer_addis),
    INTERPRETER_INTEGER_D("rlwimi", 20, INTERPRETER_BIT0_RC, interpreter_integer_rlwimi),
    INTERPRETER_INTEGER_D("rlwinm", 21, INTERPRETER_BIT0_RC, interpreter_integer_rlwinm),
    INTERPRETER_INTEGER_D("rlwnm", 23, INTERPRETER_BIT0_RC, interpreter_integer_rlwnm),
    INTERPRETER_INTEGER_D("ori", 24, INTERPRETER_BIT0_FIELD, interpreter_integer_ori),
    INTERPRETER_INTEGER_D("oris", 25, INTERPRETER_BIT0_FIELD, interpreter_integer_oris),
    INTERPRETER_INTEGER_D("xori", 26, INTERPRETER_BIT0_FIELD, interpreter_integer_xori),
    INTERPRETER_INTEGER_D("xoris", 27, INTERPRETER_BIT0_FIELD, interpreter_integer_xoris),
    INTERPRETER_INTEGER_D("andi.", 28, INTERPRETER_BIT0_FIELD, interpreter_integer_andi),
    INTERPRETER_INTEGER_D("andis.", 29, INTERPRETER_BIT0_FIELD, interpreter_integer_andis),
    INTERPRETER_INTEGER_XO("subfc", 8, 0, interpreter_integer_subfc),
    INTERPRETER_INTEGER_XO("addc", 10, 0, interpreter_integer_addc),
    INTERPRETER_INTEGER_XO("mulhwu", 11, INTERPRETER_INTEGER_RESERVED_OE, interpreter_integer_mulhwu),
    INTERPRETER_INTEGER_XO("subf", 40, 0, interpreter_integer_subf),
    INTERPRETER_INTEGER_XO("mulhw", 75, INTERPRETER_INTEGER_RESERVED_OE, interpreter_integer_mulhw),
    INTERPRETER_INTEGER_XO("neg", 104, INTERPRETER_INTEGER_RESERVED_RB, interpreter_integer_neg),
    INTERPRETER_INTEGER_XO("subfe", 136, 0, interpreter_integer_subfe),
    INTERPRETER_INTEGER_XO("adde", 138, 0, interpreter_integer_adde),
    INTERPRETER_INTEGER_XO("subfze", 200, INTERPRETER_INTEGER_RESERVED_RB, interpreter_integer_subfze),
    INTERPRETER_INTEGER_XO("addze", 202, INTERPRETER_INTEGER_RESERVED_RB, interpreter_integer_addze),
    INTERPRETER_INTEGER_XO("subfme", 232, INTERPRETER_INTEGER_RESERVED_RB, interpreter_integer_subfme),
    INTERPRETER_INTEGER_XO("addme", 234, INTERPRETER_INTEGER_RESERVED_RB, interpreter_integer_addme),
    INTERPRETER_INTEGER_XO("mullw", 235, 0, interpreter_integer_mullw),
    INTERPRETER_INTEGER_XO("add", 266, 0, interpreter_integer_add),
    INTERPRETER_INTEGER_XO("divwu", 459, 0, interpreter_integer_divwu),
    INTERPRETER_INTEGER_XO("divw", 491, 0, interpreter_integer_divw),
    INTERPRETER_INTEGER_X("cmp", 0, INTERPRETER_BIT0_ZERO, INTERPRETER_INTEGER_RESERVED_CMP, interpreter_integer_cmp),
    INTERPRETER_INTEGER_X("slw", 24, INTERPRETER_BIT0_RC, 0, interpreter_integer_slw),
    INTERPRETER_INTEGER_X("cntlzw", 26, INTERPRETER_BIT0_RC, INTERPRETER_INTEGER_RESERVED_RB, interpreter_integer_cntlzw),
    INTERPRETER_INTEGER_X("and", 28, INTERPRETER_BIT0_RC, 0, interpreter_integer_and),
    INTERPRETER_INTEGER_X("cmpl", 32, INTERPRETER_BIT0_ZERO, INTERPRETER_INTEGER_RESERVED_CMP, interpreter_integer_cmpl),
    INTERPRETER_INTEGER_X("andc", 60, INTERPRETER_BIT0_RC, 0, interpreter_integer_andc),
    INTERPRETER_INTEGER_X("nor", 124, INTERPRETER_BIT0_RC, 0, interpreter_integer_nor),
    INTERPRETER_INTEGER_X("eqv", 284, INTERPRETER_BIT0_RC, 0, interpreter_integer_eqv),
    INTERPRETER_INTEGER_X("xor", 316, INTERPRETER_BIT0_RC, 0, interpreter_integer_xor),
    INTERPRETER_INTEGER_X("orc", 412, INTERPRETER_BIT0_RC, 0, interpreter_integer_orc),
    INTERPRETER_INTEGER_X("or", 444, INTERPRETER_BIT0_RC, 0, interpreter_integer_or),
    INTERPRETER_INTEGER_X("nand", 476, INTERPRETER_BIT0_RC, 0, interpreter_integer_nand),
    INTERPRETER_INTEGER_X("srw", 536, INTERPRETER_BIT0_RC, 0, interpreter_integer_srw),
    INTERPRETER_INTEGER_X("sraw", 792, INTERPRETER_BIT0_RC, 0, interpreter_integer_sraw),
    INTERPRETER_INTEGER_X("srawi", 824, INTERPRETER_BIT0_RC, 0, interpreter_integer_srawi),
    INTERPRETER_INTEGER_X("extsh", 922, INTERPRETER_BIT0_RC, INTERPRETER_INTEGER_RESERVED_RB, interpreter_integer_extsh),
    INTERPRETER_INTEGER_X("extsb", 954, INTERPRETER_BIT0_RC, INTERPRETER_INTEGER_RESERVED_RB, interpreter_integer_extsb),
};

// ---- predecoded forms ----

// rlwinm without a record: the mask was worked out when the block was built.
static void interpreter_integer_rlwinm_masked(uint32_t mask, uint32_t i) {
    // This drops the record and mask work of rlwinm, so specialise installs it only when Rc is
    // clear. The mask arrives as the handler's first argument.
    cpu()->gpr[interpreter_ra(i)] = interpreter_integer_rotate(interpreter_integer_s(i), interpreter_rb(i)) & mask;
}

// addi with rA = 0 (li): the sign-extended immediate is the value.
static void interpreter_integer_load_immediate(uint32_t value, uint32_t i) { cpu()->gpr[interpreter_rd(i)] = value; }

// specialise may replace a general handler and its argument with a cheaper pair, and leaves both
// untouched otherwise. It compares handler addresses, so it only matches entries that point at
// interpreter_integer_rlwinm or interpreter_integer_addi.
void interpreter_integer_specialise(uint32_t instruction, interpreter_handler *handler, uint32_t *argument) {
    // The mask depends only on the instruction bits, so it can be worked out once here instead of
    // on every run.
    if (*handler == interpreter_integer_rlwinm && !interpreter_has_rc(instruction)) {
        *handler = interpreter_integer_rlwinm_masked;
        *argument = interpreter_integer_rotate_mask(instruction);
    } else if (*handler == interpreter_integer_addi && interpreter_ra(instruction) == 0) {
        *handler = interpreter_integer_load_immediate;
        *argument = (uint32_t)interpreter_simm(instruction);
    }
}

// The entry count is taken from the array size, so adding a row to the table needs no other
// change.
const interpreter_op_list interpreter_integer_ops = {
    interpreter_integer_op_table, (int)(sizeof interpreter_integer_op_table / sizeof interpreter_integer_op_table[0])};
