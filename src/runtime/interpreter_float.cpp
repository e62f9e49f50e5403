// The interpreter's scalar floating point: arithmetic (primary 59 single, 63 double), compares,
// conversions, moves, and the FPSCR instructions; and the rules translated code shares with it.
//
// Decisions shared with translated code (both must give bit-identical results):
//   1. Rounding and non-IEEE mode live in the host's MXCSR: `fpscr_mode_changed` maps FPSCR RN
//      (0 nearest, 1 toward zero, 2 toward +inf, 3 toward -inf) to MXCSR RC and FPSCR NI to MXCSR
//      FTZ, leaving the rest of MXCSR alone. Every instruction that changes RN or NI calls it.
//      This file and interpreter_paired.cpp are compiled with -frounding-math -ffp-contract=off
//      (and -mfma), so the compiler neither folds under an assumed mode nor fuses on its own.
//   2. The fused forms (fmadd, fmsub, fnmadd, fnmsub and their single and paired forms) use a
//      real fused multiply-add. Single-precision results, fused or not, are rounded once to
//      single: the double result is exact or lies off every single-precision midpoint, except in
//      rare cases (a double result on a midpoint or in the single denormal range under
//      round-to-nearest) which are computed again in round-toward-zero with the inexact flag
//      folded into the last bit ("round to odd"), which then rounds to single correctly.
//   3. Which results write paired-single slot 1:
//        both slots:  every single-precision result (fadds fsubs fmuls fdivs fres fmadds fmsubs
//                     fnmadds fnmsubs frsp), every single load (lfs lfsu lfsx lfsux), and every
//                     ps_* instruction (each slot its own value);
//        slot 0 only: double results (fadd fsub fmul fdiv fmadd fmsub fnmadd fnmsub fsel
//                     frsqrte), moves (fmr fneg fabs fnabs), fctiw fctiwz mffs, and lfd lfdu
//                     lfdx lfdux.
//   4. NaN results follow the processor, not the host: the first NaN operand in the order frA,
//      frB, frC, quieted (top fraction bit set); with no NaN operand, the console's default NaN
//      0x7FF8000000000000 (the host's default has the sign bit set). The negated fused forms do
//      not negate a NaN.
//   5. Single <-> double conversions keep NaN and infinity payloads bit-exact: widening copies the
//      sign, sets the exponent to all ones and shifts the fraction left by 29; narrowing takes the
//      sign, the top exponent bit and bits 58-29. Other values convert normally.
//   6. Arithmetic leaves the FPSCR exception bits alone; a record form copies FPSCR bits 28-31
//      into CR1. fres and frsqrte compute 1/x and 1/sqrt(x) exactly, not the hardware estimate.
//   7. Every FPSCR write derives the summaries again: the reserved bit 0x800 is cleared, VX is
//      the OR of the invalid-operation bits, FEX is set when an exception bit and its enable are.
//
// Names fixed from outside (translated code and the interrupt poll call them):
// floating_point_exceptions_check, fpscr_mode_changed.
//
// Threads: guest thread only (MXCSR is per thread: the guest thread's follows the guest).
#include "runtime/runtime.h"

#include <math.h>
#include <xmmintrin.h>

#define INTERPRETER_FLOAT_DEFAULT_NAN 0x7FF8000000000000ull
#define INTERPRETER_FLOAT_SIGN 0x8000000000000000ull
#define INTERPRETER_FLOAT_QUIET_BIT 0x0008000000000000ull
#define INTERPRETER_FLOAT_EXPONENT 0x7FF0000000000000ull
#define INTERPRETER_FLOAT_SINGLE_EXPONENT 0x7F800000u
#define INTERPRETER_FLOAT_SINGLE_LOW_BITS 0x1FFFFFFFull // fraction bits a single does not keep
#define INTERPRETER_FLOAT_SINGLE_MIDPOINT 0x10000000ull
#define INTERPRETER_FLOAT_SINGLE_SMALLEST_NORMAL 0x1p-126
#define INTERPRETER_FLOAT_FCTIW_HIGH 0xFFF8000000000000ull
#define INTERPRETER_FLOAT_FPSCR_RN 0x3u
#define INTERPRETER_FLOAT_FPSCR_NI 0x4u
#define INTERPRETER_FLOAT_FPSCR_MODE (INTERPRETER_FLOAT_FPSCR_RN | INTERPRETER_FLOAT_FPSCR_NI)
#define INTERPRETER_FLOAT_FPSCR_FX 0x80000000u
#define INTERPRETER_FLOAT_FPSCR_FEX 0x40000000u
#define INTERPRETER_FLOAT_FPSCR_VX 0x20000000u
#define INTERPRETER_FLOAT_FPSCR_RESERVED 0x00000800u
#define INTERPRETER_FLOAT_FPSCR_INVALID 0x01F80700u
#define INTERPRETER_FLOAT_FPSCR_EXCEPTIONS 0x1FF80700u
#define INTERPRETER_FLOAT_FPSCR_MCRFS_KEPT 0x6007F8FFu
#define INTERPRETER_FLOAT_FPSCR_ENABLES 0xF8u
#define INTERPRETER_FLOAT_MSR_FE0 0x800u
#define INTERPRETER_FLOAT_MSR_FE1 0x100u
#define INTERPRETER_FLOAT_MXCSR_RC 0x6000u
#define INTERPRETER_FLOAT_MXCSR_FTZ 0x8000u
#define INTERPRETER_FLOAT_MXCSR_FLAGS 0x3Fu
#define INTERPRETER_FLOAT_MXCSR_INEXACT 0x20u
#define INTERPRETER_FLOAT_MXCSR_TOWARD_ZERO 0x6000u

struct interpreter_float_state {
    bool exceptions_reported; // the floating-point program gap is reported once per process
};

static constinit interpreter_float_state interpreter_float = {};

void interpreter_float_init(void) { interpreter_float.exceptions_reported = false; }

// ---- bits ----

static uint64_t interpreter_float_bits(double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    return bits;
}
static double interpreter_float_from_bits(uint64_t bits) {
    double value;
    memcpy(&value, &bits, 8);
    return value;
}

// ---- conversions (decision 5) ----

double interpreter_float_from_single(uint32_t bits) {
    if ((bits & INTERPRETER_FLOAT_SINGLE_EXPONENT) == INTERPRETER_FLOAT_SINGLE_EXPONENT)
        return interpreter_float_from_bits((uint64_t)(bits & 0x80000000u) << 32 | INTERPRETER_FLOAT_EXPONENT |
                                           (uint64_t)(bits & 0x007FFFFFu) << 29);
    float single;
    memcpy(&single, &bits, 4);
    return single;
}

uint32_t interpreter_float_to_single(double value) {
    uint64_t bits = interpreter_float_bits(value);
    if ((bits & INTERPRETER_FLOAT_EXPONENT) == INTERPRETER_FLOAT_EXPONENT)
        return (uint32_t)((bits >> 32) & 0xC0000000u) | (uint32_t)((bits >> 29) & 0x3FFFFFFFu);
    float single = (float)value;
    uint32_t result;
    memcpy(&result, &single, 4);
    return result;
}

double interpreter_float_round_single(double value) {
    if (value != value)
        return interpreter_float_from_single(interpreter_float_to_single(value));
    return (double)(float)value;
}

// ---- NaN results (decision 4) ----

double interpreter_float_quiet(double value) {
    return interpreter_float_from_bits(interpreter_float_bits(value) | INTERPRETER_FLOAT_QUIET_BIT);
}

static double interpreter_float_pick_nan(double a, double b, double c) {
    if (a != a)
        return interpreter_float_quiet(a);
    if (b != b)
        return interpreter_float_quiet(b);
    if (c != c)
        return interpreter_float_quiet(c);
    return interpreter_float_from_bits(INTERPRETER_FLOAT_DEFAULT_NAN);
}

// ---- arithmetic ----

// a op b, or a * c ± b for the fused forms.
static double interpreter_float_compute(int operation, double a, double b, double c) {
    switch (operation) {
    case INTERPRETER_FLOAT_ADD: return a + b;
    case INTERPRETER_FLOAT_SUB: return a - b;
    case INTERPRETER_FLOAT_MUL: return a * b;
    case INTERPRETER_FLOAT_DIV: return a / b;
    case INTERPRETER_FLOAT_MSUB: return __builtin_fma(a, c, -b);
    default: return __builtin_fma(a, c, b);
    }
}

// True when rounding the double result to single could differ from rounding the exact result
// (decision 2): a result on a single-precision midpoint, or in the single denormal range, under
// round-to-nearest. Directed roundings never differ.
static bool interpreter_float_needs_exact(double result) {
    if ((cpu()->fpscr & INTERPRETER_FLOAT_FPSCR_RN) != 0 || result == 0)
        return false;
    if (fabs(result) < INTERPRETER_FLOAT_SINGLE_SMALLEST_NORMAL)
        return true;
    return (interpreter_float_bits(result) & INTERPRETER_FLOAT_SINGLE_LOW_BITS) == INTERPRETER_FLOAT_SINGLE_MIDPOINT;
}

// The operation again, rounded toward zero with the inexact flag ORed into the last bit. The
// empty asm statements pin the arithmetic between the two MXCSR changes: the compiler neither
// reuses the earlier result nor moves the operation or the later rounding across a mode change.
static double interpreter_float_round_to_odd(int operation, double a, double b, double c) {
    unsigned saved = _mm_getcsr();
    _mm_setcsr((saved & ~(INTERPRETER_FLOAT_MXCSR_RC | INTERPRETER_FLOAT_MXCSR_FLAGS)) | INTERPRETER_FLOAT_MXCSR_TOWARD_ZERO);
    __asm__ volatile("" : "+x"(a), "+x"(b), "+x"(c));
    double truncated = interpreter_float_compute(operation, a, b, c);
    __asm__ volatile("" : "+x"(truncated));
    bool inexact = (_mm_getcsr() & INTERPRETER_FLOAT_MXCSR_INEXACT) != 0;
    _mm_setcsr(saved);
    double odd = inexact ? interpreter_float_from_bits(interpreter_float_bits(truncated) | 1) : truncated;
    __asm__ volatile("" : "+x"(odd));
    return odd;
}

static inline __attribute__((always_inline)) double interpreter_float_operate_inline(int operation, double a, double b,
                                                                                       double c, bool single) {
    double result = interpreter_float_compute(operation, a, b, c);
    if (result != result) {
        double nan = interpreter_float_pick_nan(a, b, c);
        return single ? interpreter_float_round_single(nan) : nan;
    }
    if (!single)
        return result;
    if (interpreter_float_needs_exact(result))
        result = interpreter_float_round_to_odd(operation, a, b, c);
    return (double)(float)result;
}

double interpreter_float_operate(int operation, double a, double b, double c, bool single) {
    return interpreter_float_operate_inline(operation, a, b, c, single);
}

// Each case is the inline operation with a constant `operation`, so it compiles to straight code.
void interpreter_float_operate_pair(int operation, const double a[2], const double b[2], const double c[2], double out[2]) {
    switch (operation) {
#define INTERPRETER_FLOAT_PAIR_CASE(op)                                                                  \
    case op:                                                                                           \
        out[0] = interpreter_float_operate_inline(op, a[0], b[0], c[0], true);                        \
        out[1] = interpreter_float_operate_inline(op, a[1], b[1], c[1], true);                        \
        return;
        INTERPRETER_FLOAT_PAIR_CASE(INTERPRETER_FLOAT_ADD)
        INTERPRETER_FLOAT_PAIR_CASE(INTERPRETER_FLOAT_SUB)
        INTERPRETER_FLOAT_PAIR_CASE(INTERPRETER_FLOAT_MUL)
        INTERPRETER_FLOAT_PAIR_CASE(INTERPRETER_FLOAT_DIV)
        INTERPRETER_FLOAT_PAIR_CASE(INTERPRETER_FLOAT_MADD)
        INTERPRETER_FLOAT_PAIR_CASE(INTERPRETER_FLOAT_MSUB)
#undef INTERPRETER_FLOAT_PAIR_CASE
    default: break;
    }
}

uint8_t interpreter_float_compare(double a, double b) {
    if (a < b)
        return 8;
    if (a > b)
        return 4;
    return a == b ? 2 : 1;
}

// ---- the FPSCR ----

void fpscr_mode_changed(uint32_t fpscr) {
    static const unsigned rounding[4] = {0x0000, 0x6000, 0x4000, 0x2000}; // nearest, zero, +inf, -inf
    unsigned mxcsr = _mm_getcsr() & ~(INTERPRETER_FLOAT_MXCSR_RC | INTERPRETER_FLOAT_MXCSR_FTZ);
    mxcsr |= rounding[fpscr & INTERPRETER_FLOAT_FPSCR_RN];
    if (fpscr & INTERPRETER_FLOAT_FPSCR_NI)
        mxcsr |= INTERPRETER_FLOAT_MXCSR_FTZ;
    _mm_setcsr(mxcsr);
}

// Stores a new FPSCR with its summaries derived (decision 7), telling the host about mode changes.
static void interpreter_float_set_fpscr(uint32_t value) {
    value &= ~(INTERPRETER_FLOAT_FPSCR_RESERVED | INTERPRETER_FLOAT_FPSCR_VX | INTERPRETER_FLOAT_FPSCR_FEX);
    if (value & INTERPRETER_FLOAT_FPSCR_INVALID)
        value |= INTERPRETER_FLOAT_FPSCR_VX;
    if ((value >> 22) & value & INTERPRETER_FLOAT_FPSCR_ENABLES)
        value |= INTERPRETER_FLOAT_FPSCR_FEX;
    uint32_t old = cpu()->fpscr;
    cpu()->fpscr = value;
    if ((old ^ value) & INTERPRETER_FLOAT_FPSCR_MODE)
        fpscr_mode_changed(value);
}

void floating_point_exceptions_check(void) {
    const processor_state *state = cpu();
    if (interpreter_float.exceptions_reported || !(state->msr & (INTERPRETER_FLOAT_MSR_FE0 | INTERPRETER_FLOAT_MSR_FE1)))
        return;
    if (!(state->fpscr & INTERPRETER_FLOAT_FPSCR_ENABLES))
        return;
    interpreter_float.exceptions_reported = true;
    gap_hit("cpu.floating_point_program", state->fpscr & INTERPRETER_FLOAT_FPSCR_ENABLES);
}

// The FPSCR field mask of field n (0 the most significant).
static uint32_t interpreter_float_field_mask(unsigned field) { return 0xF0000000u >> (4 * field); }

static void interpreter_float_record(uint32_t i) {
    if (interpreter_has_rc(i))
        cpu()->cr[1] = (uint8_t)(cpu()->fpscr >> 28);
}

static void interpreter_float_mtfsb0(uint32_t, uint32_t i) {
    interpreter_float_set_fpscr(cpu()->fpscr & ~(0x80000000u >> interpreter_rd(i)));
    interpreter_float_record(i);
}
static void interpreter_float_mtfsb1(uint32_t, uint32_t i) {
    uint32_t bit = 0x80000000u >> interpreter_rd(i), value = cpu()->fpscr;
    if ((bit & INTERPRETER_FLOAT_FPSCR_EXCEPTIONS) && !(value & bit))
        value |= INTERPRETER_FLOAT_FPSCR_FX;
    interpreter_float_set_fpscr(value | bit);
    interpreter_float_record(i);
}
static void interpreter_float_mtfsfi(uint32_t, uint32_t i) {
    unsigned field = interpreter_crfd(i);
    uint32_t mask = interpreter_float_field_mask(field), value = ((i >> 12) & 15u) << (28 - 4 * field);
    interpreter_float_set_fpscr((cpu()->fpscr & ~mask) | value);
    interpreter_float_record(i);
}
static void interpreter_float_mtfsf(uint32_t, uint32_t i) {
    uint32_t fields = (i >> 17) & 0xFF, mask = 0;
    for (unsigned field = 0; field < 8; field++) {
        if (fields & (0x80u >> field))
            mask |= interpreter_float_field_mask(field);
    }
    uint32_t source = (uint32_t)interpreter_float_bits(cpu()->fpr[interpreter_rb(i)]);
    interpreter_float_set_fpscr((cpu()->fpscr & ~mask) | (source & mask));
    interpreter_float_record(i);
}
static void interpreter_float_mcrfs(uint32_t, uint32_t i) {
    unsigned from = interpreter_crfs(i);
    uint32_t fpscr = cpu()->fpscr;
    cpu()->cr[interpreter_crfd(i)] = (uint8_t)((fpscr >> (28 - 4 * from)) & 15);
    interpreter_float_set_fpscr(fpscr & ~(interpreter_float_field_mask(from) & ~INTERPRETER_FLOAT_FPSCR_MCRFS_KEPT));
}
static void interpreter_float_mffs(uint32_t, uint32_t i) {
    cpu()->fpr[interpreter_rd(i)] = interpreter_float_from_bits(INTERPRETER_FLOAT_FCTIW_HIGH | cpu()->fpscr);
    interpreter_float_record(i);
}

// ---- instruction helpers ----

static double interpreter_float_fa(uint32_t i) { return cpu()->fpr[interpreter_ra(i)]; }
static double interpreter_float_fb(uint32_t i) { return cpu()->fpr[interpreter_rb(i)]; }
static double interpreter_float_fc(uint32_t i) { return cpu()->fpr[interpreter_rc(i)]; }

// A double result: slot 0 only (decision 3).
static void interpreter_float_set_double(uint32_t i, double value) {
    cpu()->fpr[interpreter_rd(i)] = value;
    interpreter_float_record(i);
}
// A single result: both slots (decision 3).
static void interpreter_float_set_single(uint32_t i, double value) {
    cpu()->fpr[interpreter_rd(i)] = value;
    cpu()->ps1[interpreter_rd(i)] = value;
    interpreter_float_record(i);
}

static void interpreter_float_binary(uint32_t i, int operation, bool single) {
    double b = operation == INTERPRETER_FLOAT_MUL ? interpreter_float_fc(i) : interpreter_float_fb(i);
    double result = interpreter_float_operate(operation, interpreter_float_fa(i), b, 0, single);
    if (single)
        interpreter_float_set_single(i, result);
    else
        interpreter_float_set_double(i, result);
}

// The fused family: ±(a * c ± b); a NaN result is never negated (decision 4).
static void interpreter_float_fused(uint32_t i, bool subtract, bool negate, bool single) {
    int operation = subtract ? INTERPRETER_FLOAT_MSUB : INTERPRETER_FLOAT_MADD;
    double result =
        interpreter_float_operate(operation, interpreter_float_fa(i), interpreter_float_fb(i), interpreter_float_fc(i), single);
    if (negate && result == result)
        result = -result;
    if (single)
        interpreter_float_set_single(i, result);
    else
        interpreter_float_set_double(i, result);
}

// ---- primary 59: single precision ----

static void interpreter_float_fdivs(uint32_t, uint32_t i) { interpreter_float_binary(i, INTERPRETER_FLOAT_DIV, true); }
static void interpreter_float_fsubs(uint32_t, uint32_t i) { interpreter_float_binary(i, INTERPRETER_FLOAT_SUB, true); }
static void interpreter_float_fadds(uint32_t, uint32_t i) { interpreter_float_binary(i, INTERPRETER_FLOAT_ADD, true); }
static void interpreter_float_fmuls(uint32_t, uint32_t i) { interpreter_float_binary(i, INTERPRETER_FLOAT_MUL, true); }
static void interpreter_float_fmadds(uint32_t, uint32_t i) { interpreter_float_fused(i, false, false, true); }
static void interpreter_float_fmsubs(uint32_t, uint32_t i) { interpreter_float_fused(i, true, false, true); }
static void interpreter_float_fnmadds(uint32_t, uint32_t i) { interpreter_float_fused(i, false, true, true); }
static void interpreter_float_fnmsubs(uint32_t, uint32_t i) { interpreter_float_fused(i, true, true, true); }
static void interpreter_float_fres(uint32_t, uint32_t i) {
    interpreter_float_set_single(i, interpreter_float_operate(INTERPRETER_FLOAT_DIV, 1.0, interpreter_float_fb(i), 0, true));
}

// ---- primary 63: double precision and the rest ----

static void interpreter_float_fdiv(uint32_t, uint32_t i) { interpreter_float_binary(i, INTERPRETER_FLOAT_DIV, false); }
static void interpreter_float_fsub(uint32_t, uint32_t i) { interpreter_float_binary(i, INTERPRETER_FLOAT_SUB, false); }
static void interpreter_float_fadd(uint32_t, uint32_t i) { interpreter_float_binary(i, INTERPRETER_FLOAT_ADD, false); }
static void interpreter_float_fmul(uint32_t, uint32_t i) { interpreter_float_binary(i, INTERPRETER_FLOAT_MUL, false); }
static void interpreter_float_fmadd(uint32_t, uint32_t i) { interpreter_float_fused(i, false, false, false); }
static void interpreter_float_fmsub(uint32_t, uint32_t i) { interpreter_float_fused(i, true, false, false); }
static void interpreter_float_fnmadd(uint32_t, uint32_t i) { interpreter_float_fused(i, false, true, false); }
static void interpreter_float_fnmsub(uint32_t, uint32_t i) { interpreter_float_fused(i, true, true, false); }

static void interpreter_float_fsel(uint32_t, uint32_t i) {
    interpreter_float_set_double(i, interpreter_float_fa(i) >= 0.0 ? interpreter_float_fc(i) : interpreter_float_fb(i));
}
static void interpreter_float_frsqrte(uint32_t, uint32_t i) {
    double b = interpreter_float_fb(i);
    double result = 1.0 / sqrt(b);
    if (result != result)
        result = interpreter_float_pick_nan(b, 0, 0);
    interpreter_float_set_double(i, result);
}
// An arithmetic conversion: a signalling NaN comes out quieted, as from any arithmetic (decision 4).
static void interpreter_float_frsp(uint32_t, uint32_t i) {
    double b = interpreter_float_fb(i);
    interpreter_float_set_single(i, interpreter_float_round_single(b != b ? interpreter_float_quiet(b) : b));
}

static void interpreter_float_fcmp(uint32_t, uint32_t i) {
    cpu()->cr[interpreter_crfd(i)] = interpreter_float_compare(interpreter_float_fa(i), interpreter_float_fb(i));
}

// The integer part of a value by the guest's rounding mode, saturated to 32 bits.
static uint32_t interpreter_float_to_word(double value, unsigned rounding) {
    if (value != value || value <= -2147483648.0)
        return 0x80000000u;
    if (value >= 2147483647.0)
        return 0x7FFFFFFFu;
    double whole = trunc(value), fraction = value - whole;
    if (rounding == 0 && (fabs(fraction) > 0.5 || (fabs(fraction) == 0.5 && fmod(whole, 2.0) != 0)))
        whole += value < 0 ? -1 : 1;
    else if (rounding == 2 && fraction > 0)
        whole += 1;
    else if (rounding == 3 && fraction < 0)
        whole -= 1;
    return (uint32_t)(int32_t)whole;
}
static void interpreter_float_fctiw(uint32_t, uint32_t i) {
    uint32_t word = interpreter_float_to_word(interpreter_float_fb(i), cpu()->fpscr & INTERPRETER_FLOAT_FPSCR_RN);
    interpreter_float_set_double(i, interpreter_float_from_bits(INTERPRETER_FLOAT_FCTIW_HIGH | word));
}
static void interpreter_float_fctiwz(uint32_t, uint32_t i) {
    uint32_t word = interpreter_float_to_word(interpreter_float_fb(i), 1);
    interpreter_float_set_double(i, interpreter_float_from_bits(INTERPRETER_FLOAT_FCTIW_HIGH | word));
}

// Moves work on the bits: a NaN keeps its payload and is not quieted.
static void interpreter_float_move(uint32_t i, uint64_t clear, uint64_t flip) {
    uint64_t bits = interpreter_float_bits(interpreter_float_fb(i));
    interpreter_float_set_double(i, interpreter_float_from_bits((bits & ~clear) ^ flip));
}
static void interpreter_float_fmr(uint32_t, uint32_t i) { interpreter_float_move(i, 0, 0); }
static void interpreter_float_fneg(uint32_t, uint32_t i) { interpreter_float_move(i, 0, INTERPRETER_FLOAT_SIGN); }
static void interpreter_float_fabs(uint32_t, uint32_t i) { interpreter_float_move(i, INTERPRETER_FLOAT_SIGN, 0); }
static void interpreter_float_fnabs(uint32_t, uint32_t i) {
    interpreter_float_move(i, INTERPRETER_FLOAT_SIGN, INTERPRETER_FLOAT_SIGN);
}

// ---- the instruction list ----

#define INTERPRETER_FLOAT_RESERVED_A 0x001F0000u
#define INTERPRETER_FLOAT_RESERVED_B 0x0000F800u
#define INTERPRETER_FLOAT_RESERVED_C 0x000007C0u
#define INTERPRETER_FLOAT_A(name, primary, extended, reserved, handler) \
    {name, primary, INTERPRETER_FORM_A, extended, INTERPRETER_BIT0_RC, reserved, handler}
#define INTERPRETER_FLOAT_X(name, extended, bit0, reserved, handler) {name, 63, INTERPRETER_FORM_X, extended, bit0, reserved, handler}

static const interpreter_op interpreter_float_op_table[] = {
    INTERPRETER_FLOAT_A("fdivs", 59, 18, INTERPRETER_FLOAT_RESERVED_C, interpreter_float_fdivs),
    INTERPRETER_FLOAT_A("fsubs", 59, 20, INTERPRETER_FLOAT_RESERVED_C, interpreter_float_fsubs),
    INTERPRETER_FLOAT_A("fadds", 59, 21, INTERPRETER_FLOAT_RESERVED_C, interpreter_float_fadds),
    INTERPRETER_FLOAT_A("fres", 59, 24, INTERPRETER_FLOAT_RESERVED_A | INTERPRETER_FLOAT_RESERVED_C, interpreter_float_fres),
    INTERPRETER_FLOAT_A("fmuls", 59, 25, INTERPRETER_FLOAT_RESERVED_B, interpreter_float_fmuls),
    INTERPRETER_FLOAT_A("fmsubs", 59, 28, 0, interpreter_float_fmsubs),
    INTERPRETER_FLOAT_A("fmadds", 59, 29, 0, interpreter_float_fmadds),
    INTERPRETER_FLOAT_A("fnmsubs", 59, 30, 0, interpreter_float_fnmsubs),
    INTERPRETER_FLOAT_A("fnmadds", 59, 31, 0, interpreter_float_fnmadds),
    INTERPRETER_FLOAT_A("fdiv", 63, 18, INTERPRETER_FLOAT_RESERVED_C, interpreter_float_fdiv),
    INTERPRETER_FLOAT_A("fsub", 63, 20, INTERPRETER_FLOAT_RESERVED_C, interpreter_float_fsub),
    INTERPRETER_FLOAT_A("fadd", 63, 21, INTERPRETER_FLOAT_RESERVED_C, interpreter_float_fadd),
    INTERPRETER_FLOAT_A("fsel", 63, 23, 0, interpreter_float_fsel),
    INTERPRETER_FLOAT_A("fmul", 63, 25, INTERPRETER_FLOAT_RESERVED_B, interpreter_float_fmul),
    INTERPRETER_FLOAT_A("frsqrte", 63, 26, INTERPRETER_FLOAT_RESERVED_A | INTERPRETER_FLOAT_RESERVED_C, interpreter_float_frsqrte),
    INTERPRETER_FLOAT_A("fmsub", 63, 28, 0, interpreter_float_fmsub),
    INTERPRETER_FLOAT_A("fmadd", 63, 29, 0, interpreter_float_fmadd),
    INTERPRETER_FLOAT_A("fnmsub", 63, 30, 0, interpreter_float_fnmsub),
    INTERPRETER_FLOAT_A("fnmadd", 63, 31, 0, interpreter_float_fnmadd),
    INTERPRETER_FLOAT_X("fcmpu", 0, INTERPRETER_BIT0_ZERO, 0x00600000, interpreter_float_fcmp),
    INTERPRETER_FLOAT_X("frsp", 12, INTERPRETER_BIT0_RC, INTERPRETER_FLOAT_RESERVED_A, interpreter_float_frsp),
    INTERPRETER_FLOAT_X("fctiw", 14, INTERPRETER_BIT0_RC, INTERPRETER_FLOAT_RESERVED_A, interpreter_float_fctiw),
    INTERPRETER_FLOAT_X("fctiwz", 15, INTERPRETER_BIT0_RC, INTERPRETER_FLOAT_RESERVED_A, interpreter_float_fctiwz),
    INTERPRETER_FLOAT_X("fcmpo", 32, INTERPRETER_BIT0_ZERO, 0x00600000, interpreter_float_fcmp),
    INTERPRETER_FLOAT_X("mtfsb1", 38, INTERPRETER_BIT0_RC, 0x001FF800, interpreter_float_mtfsb1),
    INTERPRETER_FLOAT_X("fneg", 40, INTERPRETER_BIT0_RC, INTERPRETER_FLOAT_RESERVED_A, interpreter_float_fneg),
    INTERPRETER_FLOAT_X("mcrfs", 64, INTERPRETER_BIT0_ZERO, 0x0063F800, interpreter_float_mcrfs),
    INTERPRETER_FLOAT_X("mtfsb0", 70, INTERPRETER_BIT0_RC, 0x001FF800, interpreter_float_mtfsb0),
    INTERPRETER_FLOAT_X("fmr", 72, INTERPRETER_BIT0_RC, INTERPRETER_FLOAT_RESERVED_A, interpreter_float_fmr),
    INTERPRETER_FLOAT_X("mtfsfi", 134, INTERPRETER_BIT0_RC, 0x007F0800, interpreter_float_mtfsfi),
    INTERPRETER_FLOAT_X("fnabs", 136, INTERPRETER_BIT0_RC, INTERPRETER_FLOAT_RESERVED_A, interpreter_float_fnabs),
    INTERPRETER_FLOAT_X("fabs", 264, INTERPRETER_BIT0_RC, INTERPRETER_FLOAT_RESERVED_A, interpreter_float_fabs),
    INTERPRETER_FLOAT_X("mffs", 583, INTERPRETER_BIT0_RC, 0x001FF800, interpreter_float_mffs),
    // Bits 16 and 25 of mtfsf select wider forms on later processors; the 750 ignores them.
    INTERPRETER_FLOAT_X("mtfsf", 711, INTERPRETER_BIT0_RC, 0, interpreter_float_mtfsf),
};

const interpreter_op_list interpreter_float_ops = {
    interpreter_float_op_table, (int)(sizeof interpreter_float_op_table / sizeof interpreter_float_op_table[0])};
