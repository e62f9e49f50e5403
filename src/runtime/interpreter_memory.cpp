// The interpreter's loads and stores: byte, halfword, word and floating-point forms with
// displacement, index and update, the byte-reversed forms, load/store multiple and string, and
// the reservation pair lwarx/stwcx.
//
// Every effective address whose bits 27-29 are 001 is a hardware register and goes through the
// hardware bus with the access width (8-byte accesses become two 4-byte ones, high word first);
// every other address goes straight to guest memory, big-endian, with no alignment or permission
// check, exactly as translated code does it.
//
// Invariants:
//   1. An update form writes the effective address to rA after the access.
//   2. Single-precision loads widen bit-exactly (NaN payloads survive) and fill both paired-single
//      slots; double loads fill slot 0 only.
//   3. lwarx is a plain load and stwcx. a plain store that always succeeds (CR0 = EQ | SO): there
//      is one processor and nothing else takes the reservation.
//
// Threads: guest thread only.
#include "runtime/runtime.h"

#include "hardware/hardware.h"

// ---- access ----

uint32_t interpreter_memory_read8(uint32_t address) {
    // Only the low byte of whatever the hardware bus returns is kept, so a 1-byte hardware read
    // always yields 0-255, just as guest_read8 does.
    return guest_is_hardware(address) ? hw_read(address, 1) & 0xFF : guest_read8(address);
}
// The mask keeps a hardware halfword read in 0-65535, so sign extension for lha is left to the
// caller.
uint32_t interpreter_memory_read16(uint32_t address) {
    return guest_is_hardware(address) ? hw_read(address, 2) & 0xFFFF : guest_read16(address);
}
// No mask is needed: the hardware path and guest memory both return the full 32 bits.
uint32_t interpreter_memory_read32(uint32_t address) {
    return guest_is_hardware(address) ? hw_read(address, 4) : guest_read32(address);
}
// Only the first address decides the route; the second word of a hardware access is read at
// address + 4 on the same bus.
uint64_t interpreter_memory_read64(uint32_t address) {
    if (!guest_is_hardware(address))
        return guest_read64(address);
    // high is 64-bit before the shift, so shifting by 32 keeps its bits; hardware words 0x11223344
    // at A and 0x55667788 at A+4 combine to 0x1122334455667788.
    uint64_t high = hw_read(address, 4);
    return high << 32 | hw_read(address + 4, 4);
}
// The value arrives as 32 bits; each path narrows it to one byte, so callers may pass an unmasked
// register.
void interpreter_memory_write8(uint32_t address, uint32_t value) {
    if (guest_is_hardware(address))
        hw_write(address, value & 0xFF, 1);
    else
        guest_write8(address, (uint8_t)value);
}
// As with the byte write, only the low 16 bits of value reach memory or the bus.
void interpreter_memory_write16(uint32_t address, uint32_t value) {
    if (guest_is_hardware(address))
        hw_write(address, value & 0xFFFF, 2);
    else
        guest_write16(address, (uint16_t)value);
}
void interpreter_memory_write32(uint32_t address, uint32_t value) {
    if (guest_is_hardware(address))
        hw_write(address, value, 4);
    else
        guest_write32(address, value);
}
// Guest memory takes the 64-bit value in one big-endian write; the hardware path splits it as the
// read path does.
void interpreter_memory_write64(uint32_t address, uint64_t value) {
    if (!guest_is_hardware(address)) {
        guest_write64(address, value);
        return;
    }
    // The high word is sent first, to address, then the low word to address + 4, mirroring
    // interpreter_memory_read64.
    hw_write(address, (uint32_t)(value >> 32), 4);
    hw_write(address + 4, (uint32_t)value, 4);
}

// ---- effective addresses ----

static uint32_t interpreter_memory_ea_d(uint32_t i) { return interpreter_base(i) + (uint32_t)interpreter_simm(i); }
// Index form: the base from interpreter_base plus register rB, with 32-bit wraparound.
static uint32_t interpreter_memory_ea_x(uint32_t i) { return interpreter_base(i) + cpu()->gpr[interpreter_rb(i)]; }
// The update forms read register rA directly rather than through interpreter_base, because the
// computed address is written back into rA afterwards.
static uint32_t interpreter_memory_ea_du(uint32_t i) { return cpu()->gpr[interpreter_ra(i)] + (uint32_t)interpreter_simm(i); }
// Indexed update form: rA plus rB, taken straight from the two registers for the same reason.
static uint32_t interpreter_memory_ea_xu(uint32_t i) {
    return cpu()->gpr[interpreter_ra(i)] + cpu()->gpr[interpreter_rb(i)];
}

// The integer loads by width and extension; `update` is invariant 1.
enum interpreter_memory_kind {
    INTERPRETER_MEMORY_BYTE,
    INTERPRETER_MEMORY_HALF,
    INTERPRETER_MEMORY_HALF_SIGNED,
    INTERPRETER_MEMORY_WORD,
    INTERPRETER_MEMORY_HALF_REVERSED,
    INTERPRETER_MEMORY_WORD_REVERSED,
};

// WORD is handled by the default case, so any kind number not listed here reads a plain 32-bit
// word.
static uint32_t interpreter_memory_load_kind(uint32_t address, int kind) {
    switch (kind) {
    case INTERPRETER_MEMORY_BYTE: return interpreter_memory_read8(address);
    case INTERPRETER_MEMORY_HALF: return interpreter_memory_read16(address);
    // The halfword is sign-extended through int16_t: 0x8001 becomes -32767, which is 0xFFFF8001 in
    // the register.
    case INTERPRETER_MEMORY_HALF_SIGNED: return (uint32_t)(int32_t)(int16_t)interpreter_memory_read16(address);
    // The swapped halfword is zero-extended: memory bytes 0x34 0x12 read big-endian as 0x3412 and
    // land in the register as 0x00001234.
    case INTERPRETER_MEMORY_HALF_REVERSED: return __builtin_bswap16((uint16_t)interpreter_memory_read16(address));
    // Swapping the big-endian word gives the little-endian reading: bytes 0x78 0x56 0x34 0x12 put
    // 0x12345678 in the register.
    case INTERPRETER_MEMORY_WORD_REVERSED: return __builtin_bswap32(interpreter_memory_read32(address));
    default: return interpreter_memory_read32(address);
    }
}

// Stores pass the whole source register; the narrowing writes drop the upper bits, so no masking
// happens here.
static void interpreter_memory_store_kind(uint32_t address, uint32_t value, int kind) {
    switch (kind) {
    case INTERPRETER_MEMORY_BYTE: interpreter_memory_write8(address, value); break;
    case INTERPRETER_MEMORY_HALF: interpreter_memory_write16(address, value); break;
    // Only the low halfword is swapped: a register of 0x12345678 stores 0x7856, which is the bytes
    // 0x78 then 0x56 in memory.
    case INTERPRETER_MEMORY_HALF_REVERSED: interpreter_memory_write16(address, __builtin_bswap16((uint16_t)value)); break;
    case INTERPRETER_MEMORY_WORD_REVERSED: interpreter_memory_write32(address, __builtin_bswap32(value)); break;
    default: interpreter_memory_write32(address, value); break;
    }
}

// The address is computed by the caller before either register is written, so a load into rA with
// update finishes with rA holding the address, since the update runs second.
static void interpreter_memory_load(uint32_t i, uint32_t address, int kind, bool update) {
    cpu()->gpr[interpreter_rd(i)] = interpreter_memory_load_kind(address, kind);
    if (update)
        cpu()->gpr[interpreter_ra(i)] = address;
}

// The source register is read before rA is updated, so stwu r1,-16(r1) stores the old r1 and then
// lowers r1 by 16.
static void interpreter_memory_store(uint32_t i, uint32_t address, int kind, bool update) {
    interpreter_memory_store_kind(address, cpu()->gpr[interpreter_rd(i)], kind);
    if (update)
        cpu()->gpr[interpreter_ra(i)] = address;
}

// ---- integer loads and stores ----

static void interpreter_memory_lwz(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_d(i), INTERPRETER_MEMORY_WORD, false); }
static void interpreter_memory_lwzu(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_du(i), INTERPRETER_MEMORY_WORD, true); }
static void interpreter_memory_lbz(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_d(i), INTERPRETER_MEMORY_BYTE, false); }
static void interpreter_memory_lbzu(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_du(i), INTERPRETER_MEMORY_BYTE, true); }
static void interpreter_memory_lhz(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_d(i), INTERPRETER_MEMORY_HALF, false); }
static void interpreter_memory_lhzu(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_du(i), INTERPRETER_MEMORY_HALF, true); }
static void interpreter_memory_lha(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_d(i), INTERPRETER_MEMORY_HALF_SIGNED, false); }
static void interpreter_memory_lhau(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_du(i), INTERPRETER_MEMORY_HALF_SIGNED, true); }
static void interpreter_memory_stw(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_d(i), INTERPRETER_MEMORY_WORD, false); }
static void interpreter_memory_stwu(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_du(i), INTERPRETER_MEMORY_WORD, true); }
static void interpreter_memory_stb(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_d(i), INTERPRETER_MEMORY_BYTE, false); }
static void interpreter_memory_stbu(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_du(i), INTERPRETER_MEMORY_BYTE, true); }
static void interpreter_memory_sth(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_d(i), INTERPRETER_MEMORY_HALF, false); }
static void interpreter_memory_sthu(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_du(i), INTERPRETER_MEMORY_HALF, true); }

// The indexed group mirrors the displacement group, using rB in place of the signed immediate.
static void interpreter_memory_lwzx(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_x(i), INTERPRETER_MEMORY_WORD, false); }
static void interpreter_memory_lwzux(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_xu(i), INTERPRETER_MEMORY_WORD, true); }
static void interpreter_memory_lbzx(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_x(i), INTERPRETER_MEMORY_BYTE, false); }
static void interpreter_memory_lbzux(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_xu(i), INTERPRETER_MEMORY_BYTE, true); }
static void interpreter_memory_lhzx(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_x(i), INTERPRETER_MEMORY_HALF, false); }
static void interpreter_memory_lhzux(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_xu(i), INTERPRETER_MEMORY_HALF, true); }
static void interpreter_memory_lhax(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_x(i), INTERPRETER_MEMORY_HALF_SIGNED, false); }
static void interpreter_memory_lhaux(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_xu(i), INTERPRETER_MEMORY_HALF_SIGNED, true); }
// The byte-reversed forms have no update variants and always use the non-update index address.
static void interpreter_memory_lhbrx(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_x(i), INTERPRETER_MEMORY_HALF_REVERSED, false); }
static void interpreter_memory_lwbrx(uint32_t, uint32_t i) { interpreter_memory_load(i, interpreter_memory_ea_x(i), INTERPRETER_MEMORY_WORD_REVERSED, false); }
static void interpreter_memory_stwx(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_x(i), INTERPRETER_MEMORY_WORD, false); }
static void interpreter_memory_stwux(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_xu(i), INTERPRETER_MEMORY_WORD, true); }
static void interpreter_memory_stbx(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_x(i), INTERPRETER_MEMORY_BYTE, false); }
static void interpreter_memory_stbux(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_xu(i), INTERPRETER_MEMORY_BYTE, true); }
static void interpreter_memory_sthx(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_x(i), INTERPRETER_MEMORY_HALF, false); }
static void interpreter_memory_sthux(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_xu(i), INTERPRETER_MEMORY_HALF, true); }
static void interpreter_memory_sthbrx(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_x(i), INTERPRETER_MEMORY_HALF_REVERSED, false); }
static void interpreter_memory_stwbrx(uint32_t, uint32_t i) { interpreter_memory_store(i, interpreter_memory_ea_x(i), INTERPRETER_MEMORY_WORD_REVERSED, false); }

// Invariant 3.
static void interpreter_memory_stwcx(uint32_t, uint32_t i) {
    interpreter_memory_store(i, interpreter_memory_ea_x(i), INTERPRETER_MEMORY_WORD, false);
    // 2 is the EQ bit of the four-bit CR field, and xer_so is ORed into the low SO bit, so the
    // store always reports success.
    cpu()->cr[0] = (uint8_t)(2 | cpu()->xer_so);
}

// ---- multiple and string ----

static void interpreter_memory_lmw(uint32_t, uint32_t i) {
    // The base address is computed once, before any register is loaded, so a later overwrite of rA
    // inside the range does not move the following words.
    uint32_t address = interpreter_memory_ea_d(i);
    // Registers rD through r31 are loaded, 32 - rD words; with rD = 29 these are r29, r30, r31
    // from EA, EA+4, EA+8. rA is never updated.
    for (unsigned r = interpreter_rd(i); r < 32; r++, address += 4)
        cpu()->gpr[r] = interpreter_memory_read32(address);
}
static void interpreter_memory_stmw(uint32_t, uint32_t i) {
    // Stores rS through r31 in ascending order to consecutive words starting at the displacement
    // address.
    uint32_t address = interpreter_memory_ea_d(i);
    for (unsigned r = interpreter_rd(i); r < 32; r++, address += 4)
        interpreter_memory_write32(address, cpu()->gpr[r]);
}

// Bytes fill registers from the most significant end, rD first, wrapping from r31 to r0; a
// register is cleared before its first byte.
static void interpreter_memory_load_string(uint32_t i, uint32_t address, uint32_t count) {
    // With count 6 and rD = 5, bytes 0-3 fill r5 from bit 24 down, byte 4 clears r6 and goes to
    // bits 24-31, byte 5 to bits 16-23, and the low 16 bits of r6 stay zero.
    unsigned r = interpreter_rd(i);
    for (uint32_t n = 0; n < count; n++) {
        // The shift cycles 24, 16, 8, 0, so the first byte of each group of four lands in the most
        // significant byte.
        unsigned shift = 24 - 8 * (n & 3);
        if ((n & 3) == 0) {
            // The first group stays in rD itself; each later group of four advances the register,
            // and the & 31 makes r31 wrap to r0.
            if (n)
                r = (r + 1) & 31;
            // A count of zero skips the loop entirely, so no register is cleared or written.
            cpu()->gpr[r] = 0;
        }
        cpu()->gpr[r] |= interpreter_memory_read8(address + n) << shift;
    }
}
// Walks the registers exactly as the load does, so a store followed by a load of the same count
// round-trips the bytes.
static void interpreter_memory_store_string(uint32_t i, uint32_t address, uint32_t count) {
    unsigned r = interpreter_rd(i);
    for (uint32_t n = 0; n < count; n++) {
        if ((n & 3) == 0 && n)
            r = (r + 1) & 31;
        // interpreter_memory_write8 keeps only the low byte of the shifted value: with 0xAABBCCDD
        // and n & 3 = 1 the shift of 16 gives 0xAABB and 0xBB is written.
        interpreter_memory_write8(address + n, cpu()->gpr[r] >> (24 - 8 * (n & 3)));
    }
}
// The rB field holds the byte count for the immediate forms; its 0 encodes 32, so lswi moves 1-32
// bytes.
static uint32_t interpreter_memory_immediate_count(uint32_t i) {
    uint32_t count = interpreter_rb(i);
    return count ? count : 32;
}
static void interpreter_memory_lswi(uint32_t, uint32_t i) {
    // The immediate form uses interpreter_base alone, with no displacement or index.
    interpreter_memory_load_string(i, interpreter_base(i), interpreter_memory_immediate_count(i));
}
static void interpreter_memory_lswx(uint32_t, uint32_t i) {
    // The byte count comes from the low 7 bits of XER, 0-127; a count of 0 moves nothing.
    interpreter_memory_load_string(i, interpreter_memory_ea_x(i), cpu()->xer_rest & 0x7F);
}
static void interpreter_memory_stswi(uint32_t, uint32_t i) {
    interpreter_memory_store_string(i, interpreter_base(i), interpreter_memory_immediate_count(i));
}
static void interpreter_memory_stswx(uint32_t, uint32_t i) {
    interpreter_memory_store_string(i, interpreter_memory_ea_x(i), cpu()->xer_rest & 0x7F);
}

// ---- floating-point loads and stores ----

static void interpreter_memory_load_single(uint32_t i, uint32_t address, bool update) {
    // Both slots get the same widened value, so a later paired-single operation sees the loaded
    // single in slot 0 and slot 1.
    double value = interpreter_float_from_single(interpreter_memory_read32(address));
    cpu()->fpr[interpreter_rd(i)] = value;
    cpu()->ps1[interpreter_rd(i)] = value;
    if (update)
        cpu()->gpr[interpreter_ra(i)] = address;
}
static void interpreter_memory_load_double(uint32_t i, uint32_t address, bool update) {
    // The 64 bits go into the register unchanged, with no conversion through float, so any NaN or
    // denormal keeps its exact pattern.
    uint64_t bits = interpreter_memory_read64(address);
    // Only slot 0 is written; ps1 keeps whatever it held before.
    memcpy(&cpu()->fpr[interpreter_rd(i)], &bits, 8);
    if (update)
        cpu()->gpr[interpreter_ra(i)] = address;
}
static void interpreter_memory_store_single(uint32_t i, uint32_t address, bool update) {
    // The double in slot 0 is narrowed to single-precision bits by interpreter_float_to_single;
    // slot 1 is not stored.
    interpreter_memory_write32(address, interpreter_float_to_single(cpu()->fpr[interpreter_rd(i)]));
    if (update)
        cpu()->gpr[interpreter_ra(i)] = address;
}
static void interpreter_memory_store_double(uint32_t i, uint32_t address, bool update) {
    uint64_t bits;
    // The raw register bits are copied, so stfd writes the exact pattern that lfd loaded.
    memcpy(&bits, &cpu()->fpr[interpreter_rd(i)], 8);
    interpreter_memory_write64(address, bits);
    if (update)
        cpu()->gpr[interpreter_ra(i)] = address;
}

// The single-precision group follows the same four address forms (displacement, update, indexed,
// indexed update) as the double group below it.
static void interpreter_memory_lfs(uint32_t, uint32_t i) { interpreter_memory_load_single(i, interpreter_memory_ea_d(i), false); }
static void interpreter_memory_lfsu(uint32_t, uint32_t i) { interpreter_memory_load_single(i, interpreter_memory_ea_du(i), true); }
static void interpreter_memory_lfsx(uint32_t, uint32_t i) { interpreter_memory_load_single(i, interpreter_memory_ea_x(i), false); }
static void interpreter_memory_lfsux(uint32_t, uint32_t i) { interpreter_memory_load_single(i, interpreter_memory_ea_xu(i), true); }
static void interpreter_memory_lfd(uint32_t, uint32_t i) { interpreter_memory_load_double(i, interpreter_memory_ea_d(i), false); }
static void interpreter_memory_lfdu(uint32_t, uint32_t i) { interpreter_memory_load_double(i, interpreter_memory_ea_du(i), true); }
static void interpreter_memory_lfdx(uint32_t, uint32_t i) { interpreter_memory_load_double(i, interpreter_memory_ea_x(i), false); }
static void interpreter_memory_lfdux(uint32_t, uint32_t i) { interpreter_memory_load_double(i, interpreter_memory_ea_xu(i), true); }
static void interpreter_memory_stfs(uint32_t, uint32_t i) { interpreter_memory_store_single(i, interpreter_memory_ea_d(i), false); }
static void interpreter_memory_stfsu(uint32_t, uint32_t i) { interpreter_memory_store_single(i, interpreter_memory_ea_du(i), true); }
static void interpreter_memory_stfsx(uint32_t, uint32_t i) { interpreter_memory_store_single(i, interpreter_memory_ea_x(i), false); }
static void interpreter_memory_stfsux(uint32_t, uint32_t i) { interpreter_memory_store_single(i, interpreter_memory_ea_xu(i), true); }
static void interpreter_memory_stfd(uint32_t, uint32_t i) { interpreter_memory_store_double(i, interpreter_memory_ea_d(i), false); }
static void interpreter_memory_stfdu(uint32_t, uint32_t i) { interpreter_memory_store_double(i, interpreter_memory_ea_du(i), true); }
static void interpreter_memory_stfdx(uint32_t, uint32_t i) { interpreter_memory_store_double(i, interpreter_memory_ea_x(i), false); }
static void interpreter_memory_stfdux(uint32_t, uint32_t i) { interpreter_memory_store_double(i, interpreter_memory_ea_xu(i), true); }

// stfiwx: the low word of the register's bits, as fctiw leaves an integer there.
static void interpreter_memory_stfiwx(uint32_t, uint32_t i) {
    // The bits are copied rather than converted, so any value in the register, not just an fctiw
    // result, gives its low 32 bits; there is no update form.
    uint64_t bits;
    memcpy(&bits, &cpu()->fpr[interpreter_rd(i)], 8);
    interpreter_memory_write32(interpreter_memory_ea_x(i), (uint32_t)bits);
}

// ---- the instruction list ----

#define INTERPRETER_MEMORY_D(name, primary, handler) {name, primary, INTERPRETER_FORM_D, 0, INTERPRETER_BIT0_FIELD, 0, handler}
// Every X-form entry here has primary opcode 31 and requires bit 0 to be zero.
#define INTERPRETER_MEMORY_X(name, extended, handler) {name, 31, INTERPRETER_FORM_X, extended, INTERPRETER_BIT0_ZERO, 0, handler}

// lwarx and eciwx reuse the lwzx handler and ecowx reuses stwx, so they act as plain indexed word
// accesses; stwcx. carries one extra trailing value (1) that no other entry in this table sets.
static const interpreter_op interpreter_memory_op_table[] = {
    INTERPRETER_MEMORY_D("lwz", 32, interpreter_memory_lwz),
    INTERPRETER_MEMORY_D("lwzu", 33, interpreter_memory_lwzu),
    INTERPRETER_MEMORY_D("lbz", 34, interpreter_memory_lbz),
    INTERPRETER_MEMORY_D("lbzu", 35, interpreter_memory_lbzu),
    INTERPRETER_MEMORY_D("stw", 36, interpreter_memory_stw),
    INTERPRETER_MEMORY_D("stwu", 37, interpreter_memory_stwu),
    INTERPRETER_MEMORY_D("stb", 38, interpreter_memory_stb),
    INTERPRETER_MEMORY_D("stbu", 39, interpreter_memory_stbu),
    INTERPRETER_MEMORY_D("lhz", 40, interpreter_memory_lhz),
    INTERPRETER_MEMORY_D("lhzu", 41, interpreter_memory_lhzu),
    INTERPRETER_MEMORY_D("lha", 42, interpreter_memory_lha),
    INTERPRETER_MEMORY_D("lhau", 43, interpreter_memory_lhau),
    INTERPRETER_MEMORY_D("sth", 44, interpreter_memory_sth),
    INTERPRETER_MEMORY_D("sthu", 45, interpreter_memory_sthu),
    INTERPRETER_MEMORY_D("lmw", 46, interpreter_memory_lmw),
    INTERPRETER_MEMORY_D("stmw", 47, interpreter_memory_stmw),
    INTERPRETER_MEMORY_D("lfs", 48, interpreter_memory_lfs),
    INTERPRETER_MEMORY_D("lfsu", 49, interpreter_memory_lfsu),
    INTERPRETER_MEMORY_D("lfd", 50, interpreter_memory_lfd),
    INTERPRETER_MEMORY_D("lfdu", 51, interpreter_memory_lfdu),
    INTERPRETER_MEMORY_D("stfs", 52, interpreter_memory_stfs),
    INTERPRETER_MEMORY_D("stfsu", 53, interpreter_memory_stfsu),
    INTERPRETER_MEMORY_D("stfd", 54, interpreter_memory_stfd),
    INTERPRETER_MEMORY_D("stfdu", 55, interpreter_memory_stfdu),
    // Bit 0 of lwarx is a hint later processors define; the 750 ignores it.
    {"lwarx", 31, INTERPRETER_FORM_X, 20, INTERPRETER_BIT0_FIELD, 0, interpreter_memory_lwzx},
    INTERPRETER_MEMORY_X("lwzx", 23, interpreter_memory_lwzx),
    INTERPRETER_MEMORY_X("lwzux", 55, interpreter_memory_lwzux),
    INTERPRETER_MEMORY_X("lbzx", 87, interpreter_memory_lbzx),
    INTERPRETER_MEMORY_X("lbzux", 119, interpreter_memory_lbzux),
    {"stwcx.", 31, INTERPRETER_FORM_X, 150, INTERPRETER_BIT0_FIELD, 0, interpreter_memory_stwcx, 1},
    INTERPRETER_MEMORY_X("stwx", 151, interpreter_memory_stwx),
    INTERPRETER_MEMORY_X("stwux", 183, interpreter_memory_stwux),
    INTERPRETER_MEMORY_X("stbx", 215, interpreter_memory_stbx),
    INTERPRETER_MEMORY_X("stbux", 247, interpreter_memory_stbux),
    INTERPRETER_MEMORY_X("lhzx", 279, interpreter_memory_lhzx),
    INTERPRETER_MEMORY_X("eciwx", 310, interpreter_memory_lwzx),
    INTERPRETER_MEMORY_X("lhzux", 311, interpreter_memory_lhzux),
    INTERPRETER_MEMORY_X("lhax", 343, interpreter_memory_lhax),
    INTERPRETER_MEMORY_X("lhaux", 375, interpreter_memory_lhaux),
    INTERPRETER_MEMORY_X("sthx", 407, interpreter_memory_sthx),
    INTERPRETER_MEMORY_X("ecowx", 438, interpreter_memory_stwx),
    INTERPRETER_MEMORY_X("sthux", 439, interpreter_memory_sthux),
    INTERPRETER_MEMORY_X("lswx", 533, interpreter_memory_lswx),
    INTERPRETER_MEMORY_X("lwbrx", 534, interpreter_memory_lwbrx),
    INTERPRETER_MEMORY_X("lfsx", 535, interpreter_memory_lfsx),
    INTERPRETER_MEMORY_X("lfsux", 567, interpreter_memory_lfsux),
    INTERPRETER_MEMORY_X("lswi", 597, interpreter_memory_lswi),
    INTERPRETER_MEMORY_X("lfdx", 599, interpreter_memory_lfdx),
    INTERPRETER_MEMORY_X("lfdux", 631, interpreter_memory_lfdux),
    INTERPRETER_MEMORY_X("stswx", 661, interpreter_memory_stswx),
    INTERPRETER_MEMORY_X("stwbrx", 662, interpreter_memory_stwbrx),
    INTERPRETER_MEMORY_X("stfsx", 663, interpreter_memory_stfsx),
    INTERPRETER_MEMORY_X("stfsux", 695, interpreter_memory_stfsux),
    INTERPRETER_MEMORY_X("stswi", 725, interpreter_memory_stswi),
    INTERPRETER_MEMORY_X("stfdx", 727, interpreter_memory_stfdx),
    INTERPRETER_MEMORY_X("stfdux", 759, interpreter_memory_stfdux),
    INTERPRETER_MEMORY_X("lhbrx", 790, interpreter_memory_lhbrx),
    INTERPRETER_MEMORY_X("sthbrx", 918, interpreter_memory_sthbrx),
    INTERPRETER_MEMORY_X("stfiwx", 983, interpreter_memory_stfiwx),
};

// The count is computed from the table's size, so adding or removing entries needs no separate
// count change.
const interpreter_op_list interpreter_memory_ops = {
    interpreter_memory_op_table, (int)(sizeof interpreter_memory_op_table / sizeof interpreter_memory_op_table[0])};
