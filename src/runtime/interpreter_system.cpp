// The interpreter's system instructions: CR logic and moves, special-purpose, machine-state and
// segment register moves, the time base, system calls, traps, and the cache and
// synchronisation instructions.
//
// SPR routing (`read_spr`, `write_spr`, shared with translated code): XER (1) is assembled from
// and split into SO, OV, CA and the other bits (kept with mask 0xFF7F); LR (8) and CTR (9) have
// their own slots; DEC (22) goes to the decrementer and TBL/TBU (268/269 read, 284/285 write) to
// the time base; writing WPAR (921) also empties the graphics write-gather pipe, and reading it
// clears bit 0 (the pipe is never left holding data); writing DMA lower (923) also starts a
// locked-cache transfer. Every other SPR is a plain word in the processor state's SPR array.
//
// The time base, the decrementer, the graphics pipe and the locked-cache engine belong to other
// modules, reached through weak references: a build without one of them (a unit-test binary of a
// partial tree) keeps the register as a plain word instead.
//
// Nothing here raises a guest exception: a system call whose handler is the usual cache flush
// has no effect, any other handler and every trap that is taken become gap reports, and the
// program goes on. The cache instructions have no effect except dcbz, which zeroes its line.
//
// Names fixed from outside (translated code calls them too): read_spr, write_spr,
// condition_register, system_call, trap_taken.
//
// Threads: guest thread only.
#include "runtime/runtime.h"

#include "hardware/hardware.h"

#define INTERPRETER_SYSTEM_SPR_XER 1
#define INTERPRETER_SYSTEM_SPR_LR 8
#define INTERPRETER_SYSTEM_SPR_CTR 9
#define INTERPRETER_SYSTEM_SPR_DEC 22
#define INTERPRETER_SYSTEM_SPR_TBL_READ 268
#define INTERPRETER_SYSTEM_SPR_TBU_READ 269
#define INTERPRETER_SYSTEM_SPR_TBL_WRITE 284
#define INTERPRETER_SYSTEM_SPR_TBU_WRITE 285
#define INTERPRETER_SYSTEM_XER_KEPT 0xFF7Fu
#define INTERPRETER_SYSTEM_SC_HANDLER 0x80000C00u
#define INTERPRETER_SYSTEM_SC_WINDOW 16
#define INTERPRETER_SYSTEM_WORD_RFI 0x4C000064u
#define INTERPRETER_SYSTEM_WORD_ISYNC 0x4C00012Cu
#define INTERPRETER_SYSTEM_WORD_SYNC 0x7C0004ACu
#define INTERPRETER_SYSTEM_HID0_MOVE_MASK 0x1FFEFEu // mfspr/mtspr of HID0, any register
#define INTERPRETER_SYSTEM_HID0_MOVE 0x10FAA6u
#define INTERPRETER_SYSTEM_CACHE_LINE 32u
#define INTERPRETER_SYSTEM_RESERVED_RD 0x03E00000u
#define INTERPRETER_SYSTEM_RESERVED_RA 0x001F0000u
#define INTERPRETER_SYSTEM_RESERVED_RB 0x0000F800u
#define INTERPRETER_SYSTEM_RESERVED_AB 0x001FF800u
#define INTERPRETER_SYSTEM_RESERVED_ALL 0x03FFF800u

// Services of the time, graphics and hardware modules (see the design comment).
extern "C" {
__attribute__((weak)) uint64_t guest_time_base(void);
__attribute__((weak)) void guest_time_base_set(int upper, uint32_t value);
__attribute__((weak)) void decrementer_set(uint32_t value);
__attribute__((weak)) uint32_t decrementer_get(void);
__attribute__((weak)) void interrupts_turned_on(void);
__attribute__((weak)) void graphics_pipe_reset(void);
__attribute__((weak)) void locked_cache_transfer(void);
}

// ---- the condition register ----

uint32_t condition_register(void) {
    const uint8_t *cr = cpu()->cr;
    uint32_t value = 0;
    for (int field = 0; field < 8; field++)
        value |= (uint32_t)(cr[field] & 15) << (28 - 4 * field);
    return value;
}

static bool interpreter_system_cr_bit(unsigned bit) { return (cpu()->cr[bit >> 2] >> (3 - (bit & 3))) & 1; }

static void interpreter_system_set_cr_bit(unsigned bit, bool value) {
    uint8_t mask = (uint8_t)(8u >> (bit & 3));
    uint8_t *field = &cpu()->cr[bit >> 2];
    *field = (uint8_t)(value ? (*field | mask) : (*field & ~mask));
}

// The CR logic instructions: crbD = op(crbA, crbB), op given as a four-entry truth table indexed
// by (a << 1 | b).
static void interpreter_system_cr_logic(uint32_t i, unsigned truth) {
    unsigned index = (unsigned)interpreter_system_cr_bit(interpreter_ra(i)) << 1 | interpreter_system_cr_bit(interpreter_rb(i));
    interpreter_system_set_cr_bit(interpreter_rd(i), (truth >> index) & 1);
}

static void interpreter_system_crand(uint32_t, uint32_t i) { interpreter_system_cr_logic(i, 0x8); }
static void interpreter_system_crandc(uint32_t, uint32_t i) { interpreter_system_cr_logic(i, 0x4); }
static void interpreter_system_creqv(uint32_t, uint32_t i) { interpreter_system_cr_logic(i, 0x9); }
static void interpreter_system_crnand(uint32_t, uint32_t i) { interpreter_system_cr_logic(i, 0x7); }
static void interpreter_system_crnor(uint32_t, uint32_t i) { interpreter_system_cr_logic(i, 0x1); }
static void interpreter_system_cror(uint32_t, uint32_t i) { interpreter_system_cr_logic(i, 0xE); }
static void interpreter_system_crorc(uint32_t, uint32_t i) { interpreter_system_cr_logic(i, 0xD); }
static void interpreter_system_crxor(uint32_t, uint32_t i) { interpreter_system_cr_logic(i, 0x6); }

static void interpreter_system_mcrf(uint32_t, uint32_t i) { cpu()->cr[interpreter_crfd(i)] = cpu()->cr[interpreter_crfs(i)]; }

static void interpreter_system_mfcr(uint32_t, uint32_t i) { cpu()->gpr[interpreter_rd(i)] = condition_register(); }

static void interpreter_system_mtcrf(uint32_t, uint32_t i) {
    uint32_t fields = (i >> 12) & 0xFF, value = cpu()->gpr[interpreter_rd(i)];
    for (int field = 0; field < 8; field++) {
        if (fields & (0x80u >> field))
            cpu()->cr[field] = (uint8_t)((value >> (28 - 4 * field)) & 15);
    }
}

static void interpreter_system_mcrxr(uint32_t, uint32_t i) {
    processor_state *state = cpu();
    state->cr[interpreter_crfd(i)] = (uint8_t)(state->xer_so << 3 | state->xer_ov << 2 | state->xer_ca << 1);
    state->xer_so = state->xer_ov = state->xer_ca = 0;
}

// ---- special-purpose registers ----

static uint64_t interpreter_system_time_base(void) {
    if (guest_time_base)
        return guest_time_base();
    const processor_state *state = cpu();
    return (uint64_t)state->spr[INTERPRETER_SYSTEM_SPR_TBU_READ] << 32 | state->spr[INTERPRETER_SYSTEM_SPR_TBL_READ];
}

static void interpreter_system_set_time_base(int upper, uint32_t value) {
    if (guest_time_base_set)
        return guest_time_base_set(upper, value);
    cpu()->spr[upper ? INTERPRETER_SYSTEM_SPR_TBU_READ : INTERPRETER_SYSTEM_SPR_TBL_READ] = value;
}

uint32_t read_spr(uint32_t spr) {
    processor_state *state = cpu();
    switch (spr) {
    case INTERPRETER_SYSTEM_SPR_XER:
        return state->xer_so << 31 | state->xer_ov << 30 | state->xer_ca << 29 | (state->xer_rest & INTERPRETER_SYSTEM_XER_KEPT);
    case INTERPRETER_SYSTEM_SPR_LR: return state->lr;
    case INTERPRETER_SYSTEM_SPR_CTR: return state->ctr;
    case INTERPRETER_SYSTEM_SPR_DEC: return decrementer_get ? decrementer_get() : state->spr[spr];
    case INTERPRETER_SYSTEM_SPR_TBL_READ: return (uint32_t)interpreter_system_time_base();
    case INTERPRETER_SYSTEM_SPR_TBU_READ: return (uint32_t)(interpreter_system_time_base() >> 32);
    case SPR_WPAR: return state->spr[spr] &= ~1u;
    default: return state->spr[spr & 1023];
    }
}

void write_spr(uint32_t spr, uint32_t value) {
    processor_state *state = cpu();
    switch (spr) {
    case INTERPRETER_SYSTEM_SPR_XER:
        state->xer_so = value >> 31;
        state->xer_ov = (value >> 30) & 1;
        state->xer_ca = (value >> 29) & 1;
        state->xer_rest = value & INTERPRETER_SYSTEM_XER_KEPT;
        return;
    case INTERPRETER_SYSTEM_SPR_LR: state->lr = value; return;
    case INTERPRETER_SYSTEM_SPR_CTR: state->ctr = value; return;
    case INTERPRETER_SYSTEM_SPR_DEC:
        state->spr[spr] = value;
        if (decrementer_set)
            decrementer_set(value);
        return;
    case INTERPRETER_SYSTEM_SPR_TBL_WRITE: interpreter_system_set_time_base(0, value); return;
    case INTERPRETER_SYSTEM_SPR_TBU_WRITE: interpreter_system_set_time_base(1, value); return;
    default: break;
    }
    state->spr[spr & 1023] = value;
    if (spr == SPR_WPAR && graphics_pipe_reset)
        graphics_pipe_reset();
    if (spr == SPR_DMA_L && locked_cache_transfer)
        locked_cache_transfer();
}

// The SPR number of mfspr, mtspr and mftb: two 5-bit halves, swapped.
static uint32_t interpreter_system_spr_number(uint32_t i) { return ((i >> 16) & 31) | ((i >> 6) & 0x3E0); }

static void interpreter_system_mfspr(uint32_t, uint32_t i) {
    cpu()->gpr[interpreter_rd(i)] = read_spr(interpreter_system_spr_number(i));
}
static void interpreter_system_mtspr(uint32_t, uint32_t i) {
    write_spr(interpreter_system_spr_number(i), cpu()->gpr[interpreter_rd(i)]);
}
static void interpreter_system_mftb(uint32_t, uint32_t i) {
    uint64_t now = interpreter_system_time_base();
    bool upper = interpreter_system_spr_number(i) == INTERPRETER_SYSTEM_SPR_TBU_READ;
    cpu()->gpr[interpreter_rd(i)] = (uint32_t)(upper ? now >> 32 : now);
}

// ---- machine state and segment registers ----

static void interpreter_system_mfmsr(uint32_t, uint32_t i) { cpu()->gpr[interpreter_rd(i)] = cpu()->msr; }

static void interpreter_system_mtmsr(uint32_t, uint32_t i) {
    cpu()->msr = cpu()->gpr[interpreter_rd(i)];
    if ((cpu()->msr & MSR_EE) && interrupts_turned_on)
        interrupts_turned_on();
}

static void interpreter_system_mfsr(uint32_t, uint32_t i) { cpu()->gpr[interpreter_rd(i)] = cpu()->sr[(i >> 16) & 15]; }
static void interpreter_system_mtsr(uint32_t, uint32_t i) { cpu()->sr[(i >> 16) & 15] = cpu()->gpr[interpreter_rd(i)]; }
static void interpreter_system_mfsrin(uint32_t, uint32_t i) {
    cpu()->gpr[interpreter_rd(i)] = cpu()->sr[cpu()->gpr[interpreter_rb(i)] >> 28];
}
static void interpreter_system_mtsrin(uint32_t, uint32_t i) {
    cpu()->sr[cpu()->gpr[interpreter_rb(i)] >> 28] = cpu()->gpr[interpreter_rd(i)];
}

// ---- system calls and traps ----

// The usual system-call handler only flushes caches: nops, isync, sync and HID0 moves before an rfi.
static bool interpreter_system_handler_is_cache_flush(void) {
    for (uint32_t n = 0; n < INTERPRETER_SYSTEM_SC_WINDOW; n++) {
        uint32_t word = guest_read32(INTERPRETER_SYSTEM_SC_HANDLER + 4 * n);
        if (word == INTERPRETER_SYSTEM_WORD_RFI)
            return true;
        bool harmless = (word >> 26) == 24 || word == INTERPRETER_SYSTEM_WORD_ISYNC || word == INTERPRETER_SYSTEM_WORD_SYNC ||
                        ((word >> 26) == 31 && (word & INTERPRETER_SYSTEM_HID0_MOVE_MASK) == INTERPRETER_SYSTEM_HID0_MOVE);
        if (!harmless)
            return false;
    }
    return false;
}

// The handler is looked at on every call (a few words), because a game may install or replace it
// at any time; the gap table keeps the report to one per handler.
void system_call(uint32_t) {
    if (!interpreter_system_handler_is_cache_flush())
        gap_hit("cpu.sc", guest_read32(INTERPRETER_SYSTEM_SC_HANDLER));
}

void trap_taken(uint32_t address) { gap_hit("cpu.tw_twi", address); }

// TO: 0x10 less (signed), 0x08 greater (signed), 0x04 equal, 0x02 less (unsigned), 0x01 greater (unsigned).
static bool interpreter_system_trap_holds(unsigned to, uint32_t a, uint32_t b) {
    return ((to & 0x10) && (int32_t)a < (int32_t)b) || ((to & 0x08) && (int32_t)a > (int32_t)b) || ((to & 0x04) && a == b) ||
           ((to & 0x02) && a < b) || ((to & 0x01) && a > b);
}

static void interpreter_system_tw(uint32_t address, uint32_t i) {
    if (interpreter_system_trap_holds(interpreter_rd(i), cpu()->gpr[interpreter_ra(i)], cpu()->gpr[interpreter_rb(i)]))
        trap_taken(address);
}
static void interpreter_system_twi(uint32_t address, uint32_t i) {
    if (interpreter_system_trap_holds(interpreter_rd(i), cpu()->gpr[interpreter_ra(i)], (uint32_t)interpreter_simm(i)))
        trap_taken(address);
}
static void interpreter_system_sc(uint32_t address, uint32_t) { system_call(address); }

// ---- caches and synchronisation ----

// Nothing to do: the caches, the TLB and the ordering they manage are not modelled.
static void interpreter_system_no_effect(uint32_t, uint32_t) {}

// dcbz and dcbz_l: zero the 32-byte line holding (rA|0) + rB.
static void interpreter_system_dcbz(uint32_t, uint32_t i) {
    uint32_t line = (interpreter_base(i) + cpu()->gpr[interpreter_rb(i)]) & ~(INTERPRETER_SYSTEM_CACHE_LINE - 1);
    for (uint32_t n = 0; n < INTERPRETER_SYSTEM_CACHE_LINE; n += 4)
        interpreter_memory_write32(line + n, 0);
}

// ---- the instruction list ----

#define INTERPRETER_SYSTEM_19(name, extended, reserved, handler) \
    {name, 19, INTERPRETER_FORM_X, extended, INTERPRETER_BIT0_ZERO, reserved, handler}
#define INTERPRETER_SYSTEM_31(name, extended, reserved, handler) \
    {name, 31, INTERPRETER_FORM_X, extended, INTERPRETER_BIT0_ZERO, reserved, handler}

static const interpreter_op interpreter_system_op_table[] = {
    {"twi", 3, INTERPRETER_FORM_D, 0, INTERPRETER_BIT0_FIELD, 0, interpreter_system_twi},
    {"sc", 17, INTERPRETER_FORM_D, 0, INTERPRETER_BIT0_ZERO, 0x03FF0000, interpreter_system_sc, 2},
    INTERPRETER_SYSTEM_19("mcrf", 0, 0x0063F800, interpreter_system_mcrf),
    INTERPRETER_SYSTEM_19("crnor", 33, 0, interpreter_system_crnor),
    INTERPRETER_SYSTEM_19("crandc", 129, 0, interpreter_system_crandc),
    INTERPRETER_SYSTEM_19("isync", 150, INTERPRETER_SYSTEM_RESERVED_ALL, interpreter_system_no_effect),
    INTERPRETER_SYSTEM_19("crxor", 193, 0, interpreter_system_crxor),
    INTERPRETER_SYSTEM_19("crnand", 225, 0, interpreter_system_crnand),
    INTERPRETER_SYSTEM_19("crand", 257, 0, interpreter_system_crand),
    INTERPRETER_SYSTEM_19("creqv", 289, 0, interpreter_system_creqv),
    INTERPRETER_SYSTEM_19("crorc", 417, 0, interpreter_system_crorc),
    INTERPRETER_SYSTEM_19("cror", 449, 0, interpreter_system_cror),
    INTERPRETER_SYSTEM_31("tw", 4, 0, interpreter_system_tw),
    INTERPRETER_SYSTEM_31("mfcr", 19, INTERPRETER_SYSTEM_RESERVED_AB, interpreter_system_mfcr),
    INTERPRETER_SYSTEM_31("dcbst", 54, INTERPRETER_SYSTEM_RESERVED_RD, interpreter_system_no_effect),
    INTERPRETER_SYSTEM_31("mfmsr", 83, INTERPRETER_SYSTEM_RESERVED_AB, interpreter_system_mfmsr),
    INTERPRETER_SYSTEM_31("dcbf", 86, INTERPRETER_SYSTEM_RESERVED_RD, interpreter_system_no_effect),
    INTERPRETER_SYSTEM_31("mtcrf", 144, 0x00100800, interpreter_system_mtcrf),
    INTERPRETER_SYSTEM_31("mtmsr", 146, INTERPRETER_SYSTEM_RESERVED_AB, interpreter_system_mtmsr),
    INTERPRETER_SYSTEM_31("mtsr", 210, 0x0010F800, interpreter_system_mtsr),
    INTERPRETER_SYSTEM_31("mtsrin", 242, INTERPRETER_SYSTEM_RESERVED_RA, interpreter_system_mtsrin),
    // The touch hints' rD field is a hint class on later processors; a touch does nothing here.
    INTERPRETER_SYSTEM_31("dcbtst", 246, 0, interpreter_system_no_effect),
    INTERPRETER_SYSTEM_31("dcbt", 278, 0, interpreter_system_no_effect),
    INTERPRETER_SYSTEM_31("tlbie", 306, INTERPRETER_SYSTEM_RESERVED_RD | INTERPRETER_SYSTEM_RESERVED_RA, interpreter_system_no_effect),
    INTERPRETER_SYSTEM_31("mfspr", 339, 0, interpreter_system_mfspr),
    INTERPRETER_SYSTEM_31("mftb", 371, 0, interpreter_system_mftb),
    INTERPRETER_SYSTEM_31("mtspr", 467, 0, interpreter_system_mtspr),
    INTERPRETER_SYSTEM_31("dcbi", 470, INTERPRETER_SYSTEM_RESERVED_RD, interpreter_system_no_effect),
    INTERPRETER_SYSTEM_31("mcrxr", 512, 0x007FF800, interpreter_system_mcrxr),
    INTERPRETER_SYSTEM_31("tlbsync", 566, INTERPRETER_SYSTEM_RESERVED_ALL, interpreter_system_no_effect),
    INTERPRETER_SYSTEM_31("mfsr", 595, 0x0010F800, interpreter_system_mfsr),
    // sync's bit 21 selects a lighter barrier on later processors; here every barrier is nothing.
    INTERPRETER_SYSTEM_31("sync", 598, INTERPRETER_SYSTEM_RESERVED_ALL & ~0x00200000u, interpreter_system_no_effect),
    INTERPRETER_SYSTEM_31("mfsrin", 659, INTERPRETER_SYSTEM_RESERVED_RA, interpreter_system_mfsrin),
    INTERPRETER_SYSTEM_31("dcba", 758, INTERPRETER_SYSTEM_RESERVED_RD, interpreter_system_no_effect),
    INTERPRETER_SYSTEM_31("eieio", 854, INTERPRETER_SYSTEM_RESERVED_ALL, interpreter_system_no_effect),
    INTERPRETER_SYSTEM_31("icbi", 982, INTERPRETER_SYSTEM_RESERVED_RD, interpreter_system_no_effect),
    INTERPRETER_SYSTEM_31("dcbz", 1014, INTERPRETER_SYSTEM_RESERVED_RD, interpreter_system_dcbz),
    {"dcbz_l", 4, INTERPRETER_FORM_X, 1014, INTERPRETER_BIT0_ZERO, INTERPRETER_SYSTEM_RESERVED_RD, interpreter_system_dcbz},
};

const interpreter_op_list interpreter_system_ops = {
    interpreter_system_op_table, (int)(sizeof interpreter_system_op_table / sizeof interpreter_system_op_table[0])};
