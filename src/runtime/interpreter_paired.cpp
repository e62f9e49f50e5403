// The interpreter's paired singles: two single-precision values per floating-point register
// (slot 0 in the register itself, slot 1 beside it in the processor state), the ps_* arithmetic,
// moves, merges and compares, and the quantized loads and stores that move pairs between
// registers and memory through the graphics quantization registers GQR0-7.
//
// Arithmetic is the scalar single-precision arithmetic of interpreter_float.cpp applied per slot,
// so every ps_* operation equals the matching single-precision instruction on each slot, with the
// same rounding, fusing and NaN rules; moves and merges copy bits and round nothing.
//
// Quantized access (`ps_load`, `ps_store`, also called by translated code), GQR n at SPR 912 + n:
// the load half takes the type from bits 16-18 and the scale from bits 24-29, the store half from
// bits 0-2 and 8-13; the scale is a 6-bit signed power of two. Types 0-3 move 32-bit floats, 4 and
// 6 unsigned and signed bytes, 5 and 7 unsigned and signed halfwords; the second element follows
// the first at its element size. Loads multiply integers by 2^-scale; with W = 1 only slot 0 moves
// and slot 1 becomes 1.0. Stores multiply by 2^scale, then clamp to the type's range and truncate
// toward zero; a NaN stores 0 (the conversion is never left to the host, whose out-of-range
// integer conversion is undefined); a float store of a zero or denormal single writes the signed
// zero.
//
// Names fixed from outside (translated code calls them too): ps_load, ps_store.
//
// Threads: guest thread only.
#include "runtime/runtime.h"

#include <math.h>

#define INTERPRETER_PAIRED_SINGLE_EXPONENT 0x7F800000u
#define INTERPRETER_PAIRED_SINGLE_SIGN 0x80000000u
#define INTERPRETER_PAIRED_SIGN 0x8000000000000000ull
#define INTERPRETER_PAIRED_DEFAULT_NAN 0x7FF8000000000000ull
#define INTERPRETER_PAIRED_RESERVED_A 0x001F0000u
#define INTERPRETER_PAIRED_RESERVED_B 0x0000F800u
#define INTERPRETER_PAIRED_RESERVED_C 0x000007C0u
#define INTERPRETER_PAIRED_RESERVED_CMP 0x00600000u

enum interpreter_paired_type {
    INTERPRETER_PAIRED_FLOAT = 0, // and 1-3
    INTERPRETER_PAIRED_U8 = 4,
    INTERPRETER_PAIRED_U16 = 5,
    INTERPRETER_PAIRED_S8 = 6,
    INTERPRETER_PAIRED_S16 = 7,
};

// ---- quantized loads and stores ----

static int interpreter_paired_scale(uint32_t bits) { return (int)((bits & 0x3F) ^ 0x20) - 0x20; }

static uint32_t interpreter_paired_element_bytes(unsigned type) {
    if (type < INTERPRETER_PAIRED_U8)
        return 4;
    return (type & 1) ? 2 : 1;
}

// lfs's widening, with the common case (not a NaN or an infinity) done here.
static inline double interpreter_paired_widen(uint32_t bits) {
    if ((bits & INTERPRETER_PAIRED_SINGLE_EXPONENT) == INTERPRETER_PAIRED_SINGLE_EXPONENT)
        return interpreter_float_from_single(bits);
    float single;
    memcpy(&single, &bits, 4);
    return single;
}

static double interpreter_paired_load_element(uint32_t address, unsigned type, int scale) {
    switch (type) {
    case INTERPRETER_PAIRED_U8: return ldexp((double)interpreter_memory_read8(address), -scale);
    case INTERPRETER_PAIRED_U16: return ldexp((double)interpreter_memory_read16(address), -scale);
    case INTERPRETER_PAIRED_S8: return ldexp((double)(int8_t)interpreter_memory_read8(address), -scale);
    case INTERPRETER_PAIRED_S16: return ldexp((double)(int16_t)interpreter_memory_read16(address), -scale);
    default: return interpreter_paired_widen(interpreter_memory_read32(address));
    }
}

void ps_load(uint32_t address, int single, int gqr, int reg) {
    uint32_t quantization = cpu()->spr[SPR_GQR0 + (gqr & 7)];
    unsigned type = (quantization >> 16) & 7;
    if (type < INTERPRETER_PAIRED_U8 && !single && !guest_is_hardware(address) && !guest_is_hardware(address + 4)) {
        uint64_t both = guest_read64(address); // the common case: a pair of floats in memory
        cpu()->fpr[reg & 31] = interpreter_paired_widen((uint32_t)(both >> 32));
        cpu()->ps1[reg & 31] = interpreter_paired_widen((uint32_t)both);
        return;
    }
    int scale = interpreter_paired_scale(quantization >> 24);
    double first = interpreter_paired_load_element(address, type, scale);
    double second = single ? 1.0 : interpreter_paired_load_element(address + interpreter_paired_element_bytes(type), type, scale);
    cpu()->fpr[reg & 31] = first;
    cpu()->ps1[reg & 31] = second;
}

// Clamps to [low, high] and truncates toward zero; NaN gives 0.
static int32_t interpreter_paired_quantize(double value, double low, double high) {
    if (value != value)
        return 0;
    if (value <= low)
        return (int32_t)low;
    if (value >= high)
        return (int32_t)high;
    return (int32_t)value;
}

static void interpreter_paired_store_element(uint32_t address, double value, unsigned type, int scale) {
    if (type < INTERPRETER_PAIRED_U8) {
        uint32_t bits = interpreter_float_to_single(value);
        if ((bits & INTERPRETER_PAIRED_SINGLE_EXPONENT) == 0)
            bits &= INTERPRETER_PAIRED_SINGLE_SIGN;
        interpreter_memory_write32(address, bits);
        return;
    }
    double scaled = ldexp(value, scale);
    switch (type) {
    case INTERPRETER_PAIRED_U8: interpreter_memory_write8(address, (uint32_t)interpreter_paired_quantize(scaled, 0, 255)); break;
    case INTERPRETER_PAIRED_U16: interpreter_memory_write16(address, (uint32_t)interpreter_paired_quantize(scaled, 0, 65535)); break;
    case INTERPRETER_PAIRED_S8: interpreter_memory_write8(address, (uint32_t)interpreter_paired_quantize(scaled, -128, 127)); break;
    default: interpreter_memory_write16(address, (uint32_t)interpreter_paired_quantize(scaled, -32768, 32767)); break;
    }
}

void ps_store(uint32_t address, int single, int gqr, int reg) {
    uint32_t quantization = cpu()->spr[SPR_GQR0 + (gqr & 7)];
    unsigned type = quantization & 7;
    int scale = interpreter_paired_scale(quantization >> 8);
    interpreter_paired_store_element(address, cpu()->fpr[reg & 31], type, scale);
    if (!single)
        interpreter_paired_store_element(address + interpreter_paired_element_bytes(type), cpu()->ps1[reg & 31], type, scale);
}

// psq_l, psq_lu, psq_st, psq_stu: W in bit 15, I in bits 12-14, a 12-bit signed displacement.
static int32_t interpreter_paired_displacement(uint32_t i) { return (int32_t)(i << 20) >> 20; }
static int interpreter_paired_w(uint32_t i) { return (i >> 15) & 1; }
static int interpreter_paired_i(uint32_t i) { return (i >> 12) & 7; }
// The indexed forms: W in bit 10, I in bits 7-9.
static int interpreter_paired_wx(uint32_t i) { return (i >> 10) & 1; }
static int interpreter_paired_ix(uint32_t i) { return (i >> 7) & 7; }

static void interpreter_paired_psq_l(uint32_t, uint32_t i) {
    ps_load(interpreter_base(i) + (uint32_t)interpreter_paired_displacement(i), interpreter_paired_w(i), interpreter_paired_i(i),
            (int)interpreter_rd(i));
}
static void interpreter_paired_psq_lu(uint32_t, uint32_t i) {
    uint32_t address = cpu()->gpr[interpreter_ra(i)] + (uint32_t)interpreter_paired_displacement(i);
    ps_load(address, interpreter_paired_w(i), interpreter_paired_i(i), (int)interpreter_rd(i));
    cpu()->gpr[interpreter_ra(i)] = address;
}
static void interpreter_paired_psq_st(uint32_t, uint32_t i) {
    ps_store(interpreter_base(i) + (uint32_t)interpreter_paired_displacement(i), interpreter_paired_w(i), interpreter_paired_i(i),
             (int)interpreter_rd(i));
}
static void interpreter_paired_psq_stu(uint32_t, uint32_t i) {
    uint32_t address = cpu()->gpr[interpreter_ra(i)] + (uint32_t)interpreter_paired_displacement(i);
    ps_store(address, interpreter_paired_w(i), interpreter_paired_i(i), (int)interpreter_rd(i));
    cpu()->gpr[interpreter_ra(i)] = address;
}
static void interpreter_paired_psq_lx(uint32_t, uint32_t i) {
    ps_load(interpreter_base(i) + cpu()->gpr[interpreter_rb(i)], interpreter_paired_wx(i), interpreter_paired_ix(i),
            (int)interpreter_rd(i));
}
static void interpreter_paired_psq_lux(uint32_t, uint32_t i) {
    uint32_t address = cpu()->gpr[interpreter_ra(i)] + cpu()->gpr[interpreter_rb(i)];
    ps_load(address, interpreter_paired_wx(i), interpreter_paired_ix(i), (int)interpreter_rd(i));
    cpu()->gpr[interpreter_ra(i)] = address;
}
static void interpreter_paired_psq_stx(uint32_t, uint32_t i) {
    ps_store(interpreter_base(i) + cpu()->gpr[interpreter_rb(i)], interpreter_paired_wx(i), interpreter_paired_ix(i),
             (int)interpreter_rd(i));
}
static void interpreter_paired_psq_stux(uint32_t, uint32_t i) {
    uint32_t address = cpu()->gpr[interpreter_ra(i)] + cpu()->gpr[interpreter_rb(i)];
    ps_store(address, interpreter_paired_wx(i), interpreter_paired_ix(i), (int)interpreter_rd(i));
    cpu()->gpr[interpreter_ra(i)] = address;
}

// ---- arithmetic ----

// The two slots of a register.
struct interpreter_paired_pair {
    double slot[2];
};

static interpreter_paired_pair interpreter_paired_get(unsigned reg) { return {{cpu()->fpr[reg], cpu()->ps1[reg]}}; }

static void interpreter_paired_set(uint32_t i, double first, double second) {
    cpu()->fpr[interpreter_rd(i)] = first;
    cpu()->ps1[interpreter_rd(i)] = second;
    if (interpreter_has_rc(i))
        cpu()->cr[1] = (uint8_t)(cpu()->fpscr >> 28);
}

// Slot k of the result is operation(a[k], b[k], c[k]) in single precision; `c_slot` >= 0 takes
// frC from that one slot for both (the ps_*s0/1 forms); `negate` negates non-NaN results.
struct interpreter_paired_recipe {
    int operation;
    int c_slot;
    bool negate;
};

static void interpreter_paired_arith(uint32_t i, interpreter_paired_recipe recipe) {
    interpreter_paired_pair a = interpreter_paired_get(interpreter_ra(i)), b = interpreter_paired_get(interpreter_rb(i)),
                            c = interpreter_paired_get(interpreter_rc(i));
    if (recipe.c_slot >= 0)
        c.slot[0] = c.slot[1] = c.slot[recipe.c_slot];
    double out[2];
    // A multiply takes frC as its second operand.
    interpreter_float_operate_pair(recipe.operation, a.slot, recipe.operation == INTERPRETER_FLOAT_MUL ? c.slot : b.slot, c.slot,
                                   out);
    for (double &value : out) {
        if (recipe.negate && value == value)
            value = -value;
    }
    interpreter_paired_set(i, out[0], out[1]);
}

static void interpreter_paired_div(uint32_t, uint32_t i) { interpreter_paired_arith(i, {INTERPRETER_FLOAT_DIV, -1, false}); }
static void interpreter_paired_sub(uint32_t, uint32_t i) { interpreter_paired_arith(i, {INTERPRETER_FLOAT_SUB, -1, false}); }
static void interpreter_paired_add(uint32_t, uint32_t i) { interpreter_paired_arith(i, {INTERPRETER_FLOAT_ADD, -1, false}); }
static void interpreter_paired_mul(uint32_t, uint32_t i) { interpreter_paired_arith(i, {INTERPRETER_FLOAT_MUL, -1, false}); }
static void interpreter_paired_muls0(uint32_t, uint32_t i) { interpreter_paired_arith(i, {INTERPRETER_FLOAT_MUL, 0, false}); }
static void interpreter_paired_muls1(uint32_t, uint32_t i) { interpreter_paired_arith(i, {INTERPRETER_FLOAT_MUL, 1, false}); }
static void interpreter_paired_madd(uint32_t, uint32_t i) { interpreter_paired_arith(i, {INTERPRETER_FLOAT_MADD, -1, false}); }
static void interpreter_paired_madds0(uint32_t, uint32_t i) { interpreter_paired_arith(i, {INTERPRETER_FLOAT_MADD, 0, false}); }
static void interpreter_paired_madds1(uint32_t, uint32_t i) { interpreter_paired_arith(i, {INTERPRETER_FLOAT_MADD, 1, false}); }
static void interpreter_paired_msub(uint32_t, uint32_t i) { interpreter_paired_arith(i, {INTERPRETER_FLOAT_MSUB, -1, false}); }
static void interpreter_paired_nmadd(uint32_t, uint32_t i) { interpreter_paired_arith(i, {INTERPRETER_FLOAT_MADD, -1, true}); }
static void interpreter_paired_nmsub(uint32_t, uint32_t i) { interpreter_paired_arith(i, {INTERPRETER_FLOAT_MSUB, -1, true}); }

// ps_sum0: slot 0 = a0 + b1, slot 1 = c1; ps_sum1: slot 0 = c0, slot 1 = a0 + b1.
static double interpreter_paired_cross_sum(uint32_t i) {
    return interpreter_float_operate(INTERPRETER_FLOAT_ADD, cpu()->fpr[interpreter_ra(i)], cpu()->ps1[interpreter_rb(i)], 0, true);
}
static void interpreter_paired_sum0(uint32_t, uint32_t i) {
    interpreter_paired_set(i, interpreter_paired_cross_sum(i), cpu()->ps1[interpreter_rc(i)]);
}
static void interpreter_paired_sum1(uint32_t, uint32_t i) {
    interpreter_paired_set(i, cpu()->fpr[interpreter_rc(i)], interpreter_paired_cross_sum(i));
}

static void interpreter_paired_sel(uint32_t, uint32_t i) {
    interpreter_paired_pair a = interpreter_paired_get(interpreter_ra(i)), b = interpreter_paired_get(interpreter_rb(i)),
                            c = interpreter_paired_get(interpreter_rc(i));
    interpreter_paired_set(i, a.slot[0] >= 0.0 ? c.slot[0] : b.slot[0], a.slot[1] >= 0.0 ? c.slot[1] : b.slot[1]);
}

static double interpreter_paired_reciprocal_root(double value) {
    double result = 1.0 / sqrt(value);
    if (result != result) {
        uint64_t nan = INTERPRETER_PAIRED_DEFAULT_NAN;
        memcpy(&result, &nan, 8);
        if (value != value)
            result = interpreter_float_quiet(value);
    }
    return interpreter_float_round_single(result);
}
static void interpreter_paired_res(uint32_t, uint32_t i) {
    interpreter_paired_pair b = interpreter_paired_get(interpreter_rb(i));
    interpreter_paired_set(i, interpreter_float_operate(INTERPRETER_FLOAT_DIV, 1.0, b.slot[0], 0, true),
                           interpreter_float_operate(INTERPRETER_FLOAT_DIV, 1.0, b.slot[1], 0, true));
}
static void interpreter_paired_rsqrte(uint32_t, uint32_t i) {
    interpreter_paired_pair b = interpreter_paired_get(interpreter_rb(i));
    interpreter_paired_set(i, interpreter_paired_reciprocal_root(b.slot[0]), interpreter_paired_reciprocal_root(b.slot[1]));
}

// ---- moves, merges and compares ----

static double interpreter_paired_flip(double value, uint64_t clear, uint64_t flip) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    bits = (bits & ~clear) ^ flip;
    memcpy(&value, &bits, 8);
    return value;
}
static void interpreter_paired_move(uint32_t i, uint64_t clear, uint64_t flip) {
    interpreter_paired_pair b = interpreter_paired_get(interpreter_rb(i));
    interpreter_paired_set(i, interpreter_paired_flip(b.slot[0], clear, flip), interpreter_paired_flip(b.slot[1], clear, flip));
}
static void interpreter_paired_mr(uint32_t, uint32_t i) { interpreter_paired_move(i, 0, 0); }
static void interpreter_paired_neg(uint32_t, uint32_t i) { interpreter_paired_move(i, 0, INTERPRETER_PAIRED_SIGN); }
static void interpreter_paired_abs(uint32_t, uint32_t i) { interpreter_paired_move(i, INTERPRETER_PAIRED_SIGN, 0); }
static void interpreter_paired_nabs(uint32_t, uint32_t i) {
    interpreter_paired_move(i, INTERPRETER_PAIRED_SIGN, INTERPRETER_PAIRED_SIGN);
}

// ps_mergeXY: slot 0 = a's slot X, slot 1 = b's slot Y.
static void interpreter_paired_merge(uint32_t i, int from_a, int from_b) {
    interpreter_paired_pair a = interpreter_paired_get(interpreter_ra(i)), b = interpreter_paired_get(interpreter_rb(i));
    interpreter_paired_set(i, a.slot[from_a], b.slot[from_b]);
}
static void interpreter_paired_merge00(uint32_t, uint32_t i) { interpreter_paired_merge(i, 0, 0); }
static void interpreter_paired_merge01(uint32_t, uint32_t i) { interpreter_paired_merge(i, 0, 1); }
static void interpreter_paired_merge10(uint32_t, uint32_t i) { interpreter_paired_merge(i, 1, 0); }
static void interpreter_paired_merge11(uint32_t, uint32_t i) { interpreter_paired_merge(i, 1, 1); }

static void interpreter_paired_compare(uint32_t i, int slot) {
    interpreter_paired_pair a = interpreter_paired_get(interpreter_ra(i)), b = interpreter_paired_get(interpreter_rb(i));
    cpu()->cr[interpreter_crfd(i)] = interpreter_float_compare(a.slot[slot], b.slot[slot]);
}
static void interpreter_paired_cmp0(uint32_t, uint32_t i) { interpreter_paired_compare(i, 0); }
static void interpreter_paired_cmp1(uint32_t, uint32_t i) { interpreter_paired_compare(i, 1); }

// ---- the instruction list ----

#define INTERPRETER_PAIRED_A(name, extended, reserved, handler) \
    {name, 4, INTERPRETER_FORM_A, extended, INTERPRETER_BIT0_RC, reserved, handler}
#define INTERPRETER_PAIRED_X(name, extended, bit0, reserved, handler) {name, 4, INTERPRETER_FORM_X, extended, bit0, reserved, handler}
// Bit 0 of the indexed quantized forms is not decoded.
#define INTERPRETER_PAIRED_Q(name, extended, handler) {name, 4, INTERPRETER_FORM_Q, extended, INTERPRETER_BIT0_FIELD, 0, handler}
#define INTERPRETER_PAIRED_D(name, primary, handler) {name, primary, INTERPRETER_FORM_D, 0, INTERPRETER_BIT0_FIELD, 0, handler}

static const interpreter_op interpreter_paired_op_table[] = {
    INTERPRETER_PAIRED_X("ps_cmpu0", 0, INTERPRETER_BIT0_ZERO, INTERPRETER_PAIRED_RESERVED_CMP, interpreter_paired_cmp0),
    INTERPRETER_PAIRED_Q("psq_lx", 6, interpreter_paired_psq_lx),
    INTERPRETER_PAIRED_Q("psq_stx", 7, interpreter_paired_psq_stx),
    INTERPRETER_PAIRED_A("ps_sum0", 10, 0, interpreter_paired_sum0),
    INTERPRETER_PAIRED_A("ps_sum1", 11, 0, interpreter_paired_sum1),
    INTERPRETER_PAIRED_A("ps_muls0", 12, INTERPRETER_PAIRED_RESERVED_B, interpreter_paired_muls0),
    INTERPRETER_PAIRED_A("ps_muls1", 13, INTERPRETER_PAIRED_RESERVED_B, interpreter_paired_muls1),
    INTERPRETER_PAIRED_A("ps_madds0", 14, 0, interpreter_paired_madds0),
    INTERPRETER_PAIRED_A("ps_madds1", 15, 0, interpreter_paired_madds1),
    INTERPRETER_PAIRED_A("ps_div", 18, INTERPRETER_PAIRED_RESERVED_C, interpreter_paired_div),
    INTERPRETER_PAIRED_A("ps_sub", 20, INTERPRETER_PAIRED_RESERVED_C, interpreter_paired_sub),
    INTERPRETER_PAIRED_A("ps_add", 21, INTERPRETER_PAIRED_RESERVED_C, interpreter_paired_add),
    INTERPRETER_PAIRED_A("ps_sel", 23, 0, interpreter_paired_sel),
    INTERPRETER_PAIRED_A("ps_res", 24, INTERPRETER_PAIRED_RESERVED_A | INTERPRETER_PAIRED_RESERVED_C, interpreter_paired_res),
    INTERPRETER_PAIRED_A("ps_mul", 25, INTERPRETER_PAIRED_RESERVED_B, interpreter_paired_mul),
    INTERPRETER_PAIRED_A("ps_rsqrte", 26, INTERPRETER_PAIRED_RESERVED_A | INTERPRETER_PAIRED_RESERVED_C, interpreter_paired_rsqrte),
    INTERPRETER_PAIRED_A("ps_msub", 28, 0, interpreter_paired_msub),
    INTERPRETER_PAIRED_A("ps_madd", 29, 0, interpreter_paired_madd),
    INTERPRETER_PAIRED_A("ps_nmsub", 30, 0, interpreter_paired_nmsub),
    INTERPRETER_PAIRED_A("ps_nmadd", 31, 0, interpreter_paired_nmadd),
    INTERPRETER_PAIRED_X("ps_cmpo0", 32, INTERPRETER_BIT0_ZERO, INTERPRETER_PAIRED_RESERVED_CMP, interpreter_paired_cmp0),
    INTERPRETER_PAIRED_Q("psq_lux", 38, interpreter_paired_psq_lux),
    INTERPRETER_PAIRED_Q("psq_stux", 39, interpreter_paired_psq_stux),
    INTERPRETER_PAIRED_X("ps_neg", 40, INTERPRETER_BIT0_RC, INTERPRETER_PAIRED_RESERVED_A, interpreter_paired_neg),
    INTERPRETER_PAIRED_X("ps_cmpu1", 64, INTERPRETER_BIT0_ZERO, INTERPRETER_PAIRED_RESERVED_CMP, interpreter_paired_cmp1),
    INTERPRETER_PAIRED_X("ps_mr", 72, INTERPRETER_BIT0_RC, INTERPRETER_PAIRED_RESERVED_A, interpreter_paired_mr),
    INTERPRETER_PAIRED_X("ps_cmpo1", 96, INTERPRETER_BIT0_ZERO, INTERPRETER_PAIRED_RESERVED_CMP, interpreter_paired_cmp1),
    INTERPRETER_PAIRED_X("ps_nabs", 136, INTERPRETER_BIT0_RC, INTERPRETER_PAIRED_RESERVED_A, interpreter_paired_nabs),
    INTERPRETER_PAIRED_X("ps_abs", 264, INTERPRETER_BIT0_RC, INTERPRETER_PAIRED_RESERVED_A, interpreter_paired_abs),
    INTERPRETER_PAIRED_X("ps_merge00", 528, INTERPRETER_BIT0_RC, 0, interpreter_paired_merge00),
    INTERPRETER_PAIRED_X("ps_merge01", 560, INTERPRETER_BIT0_RC, 0, interpreter_paired_merge01),
    INTERPRETER_PAIRED_X("ps_merge10", 592, INTERPRETER_BIT0_RC, 0, interpreter_paired_merge10),
    INTERPRETER_PAIRED_X("ps_merge11", 624, INTERPRETER_BIT0_RC, 0, interpreter_paired_merge11),
    INTERPRETER_PAIRED_D("psq_l", 56, interpreter_paired_psq_l),
    INTERPRETER_PAIRED_D("psq_lu", 57, interpreter_paired_psq_lu),
    INTERPRETER_PAIRED_D("psq_st", 60, interpreter_paired_psq_st),
    INTERPRETER_PAIRED_D("psq_stu", 61, interpreter_paired_psq_stu),
};

const interpreter_op_list interpreter_paired_ops = {
    interpreter_paired_op_table, (int)(sizeof interpreter_paired_op_table / sizeof interpreter_paired_op_table[0])};
