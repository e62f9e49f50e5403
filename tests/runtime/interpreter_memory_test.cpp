// Loads and stores: widths, sign extension, update forms, byte reversal, multiple and string
// transfers, the reservation pair, floating-point transfers and the hardware-register route.
#include "runtime/interpreter_fixture.h"

#include "hardware/hardware.h"

// Short alias for the fixture's data address used as the base of every transfer here.
#define MEMORY_DATA INTERPRETER_FIXTURE_DATA

using InterpreterMemory = InterpreterFixture;

// Runs lines one by one as single instructions.
static void memory_run(const std::vector<std::string> &lines) {
    // Assembles everything before running anything. If the count differs, the ASSERT returns from
    // this helper with nothing run, and the calling test goes on to its own checks.
    std::vector<uint32_t> words = interpreter_fixture_assemble(lines);
    ASSERT_EQ(words.size(), lines.size());
    for (uint32_t word : words)
        interpret_instruction(INTERPRETER_FIXTURE_CODE, word);
}

// Expected r3 and r4 for one load, with r4 starting at MEMORY_DATA and r5 at 4.
struct memory_load_case {
    const char *text;
    uint32_t result; // r3
    uint32_t r4;     // r4 after (the update forms move it)
};

// r4 and r5 are reset before every case, so an update form's move of r4 never carries into the
// next row. lha 0 sign-extends 0x89AB to 0xFFFF89AB. lwbrx at r4 + 4 reverses 01 23 45 67 into
// 0x67452301. lhbrx with rA = 0 addresses r4 alone and reverses 89 AB into 0xAB89.
TEST_F(InterpreterMemory, LoadsByWidthExtensionAndUpdate) {
    static const uint8_t bytes[] = {0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
    static const memory_load_case cases[] = {
        {"lwz 3,0(4)", 0x89ABCDEF, MEMORY_DATA},          {"lwz 3,4(4)", 0x01234567, MEMORY_DATA},
        {"lbz 3,1(4)", 0xAB, MEMORY_DATA},                {"lhz 3,2(4)", 0xCDEF, MEMORY_DATA},
        {"lha 3,0(4)", 0xFFFF89AB, MEMORY_DATA},          {"lha 3,4(4)", 0x0123, MEMORY_DATA},
        {"lwzu 3,4(4)", 0x01234567, MEMORY_DATA + 4},     {"lbzu 3,7(4)", 0x67, MEMORY_DATA + 7},
        {"lhau 3,2(4)", 0xFFFFCDEF, MEMORY_DATA + 2},     {"lhzu 3,-2(4)", 0, MEMORY_DATA - 2},
        {"lwzx 3,4,5", 0x01234567, MEMORY_DATA},          {"lwzux 3,4,5", 0x01234567, MEMORY_DATA + 4},
        {"lbzux 3,4,5", 0x01, MEMORY_DATA + 4},          {"lhaux 3,4,5", 0x0123, MEMORY_DATA + 4},
        {"lwbrx 3,4,5", 0x67452301, MEMORY_DATA},         {"lhbrx 3,0,4", 0xAB89, MEMORY_DATA},
        {"lwarx 3,0,4", 0x89ABCDEF, MEMORY_DATA},         {"eciwx 3,4,5", 0x01234567, MEMORY_DATA},
    };
    // Zeroes the 16 bytes below the data as well, which is what makes lhzu -2 read 0.
    memset(guest_host(MEMORY_DATA - 16), 0, 32);
    memcpy(guest_host(MEMORY_DATA), bytes, sizeof bytes);
    std::vector<std::string> texts;
    for (const memory_load_case &c : cases)
        texts.push_back(c.text);
    std::vector<uint32_t> words = interpreter_fixture_assemble(texts);
    ASSERT_EQ(words.size(), texts.size());
    for (size_t n = 0; n < texts.size(); n++) {
        SCOPED_TRACE(cases[n].text);
        cpu()->gpr[4] = MEMORY_DATA;
        cpu()->gpr[5] = 4;
        interpret_instruction(INTERPRETER_FIXTURE_CODE, words[n]);
        EXPECT_EQ(cpu()->gpr[3], cases[n].result);
        EXPECT_EQ(cpu()->gpr[4], cases[n].r4);
    }
}

// The order of the store list matters. stbu moves r4 to +12, so sthbrx writes there. stwux then
// stores at r4 + r5 = +12 + 8 = +20 and leaves r4 at +20. sthx writes the low half 0x3344 at +8,
// and stwbrx writes through r6 at +24.
TEST_F(InterpreterMemory, StoresByWidthReversalAndUpdate) {
    memset(guest_host(MEMORY_DATA), 0, 32);
    cpu()->gpr[3] = 0x11223344;
    cpu()->gpr[4] = MEMORY_DATA;
    cpu()->gpr[5] = 8;
    cpu()->gpr[6] = MEMORY_DATA + 24;
    memory_run({"stw 3,0(4)", "sthx 3,4,5", "stb 3,10(4)", "stwbrx 3,0,6", "stbu 3,12(4)", "sthbrx 3,0,4", "stwux 3,4,5"});
    EXPECT_EQ(guest_read32(MEMORY_DATA + 24), 0x44332211u);
    EXPECT_EQ(guest_read32(MEMORY_DATA), 0x11223344u);
    EXPECT_EQ(guest_read16(MEMORY_DATA + 8), 0x3344u);
    EXPECT_EQ(guest_read8(MEMORY_DATA + 10), 0x44u);
    EXPECT_EQ(guest_read16(MEMORY_DATA + 12), 0x4433u) << "stbu moved r4 to +12, then sthbrx wrote there";
    EXPECT_EQ(guest_read32(MEMORY_DATA + 20), 0x11223344u) << "stwux at +12 + 8";
    EXPECT_EQ(cpu()->gpr[4], MEMORY_DATA + 20);
}

// With no lwarx before it, stwcx. still stores, and CR0 becomes EQ plus the SO copy (2 | 1).
TEST_F(InterpreterMemory, StoreConditionalAlwaysSucceeds) {
    cpu()->gpr[3] = 0xCAFEF00D;
    cpu()->gpr[4] = MEMORY_DATA;
    cpu()->xer_so = 1;
    memory_run({"stwcx. 3,0,4"});
    EXPECT_EQ(guest_read32(MEMORY_DATA), 0xCAFEF00Du);
    EXPECT_EQ(cpu()->cr[0], 2 | 1);
}

// stmw 28 writes r28 to r31, four words, from +8. lmw 29 at +12 then reads back the words stmw
// took from r29 to r31. r28 was zeroed and is not loaded, so it stays 0.
TEST_F(InterpreterMemory, LoadAndStoreMultipleMoveRegistersToR31) {
    for (uint32_t r = 0; r < 32; r++)
        cpu()->gpr[r] = 0x1000 + r;
    cpu()->gpr[4] = MEMORY_DATA;
    memory_run({"stmw 28,8(4)"});
    for (uint32_t r = 28; r < 32; r++)
        EXPECT_EQ(guest_read32(MEMORY_DATA + 8 + 4 * (r - 28)), 0x1000 + r);
    for (uint32_t r = 28; r < 32; r++)
        cpu()->gpr[r] = 0;
    memory_run({"lmw 29,12(4)"});
    EXPECT_EQ(cpu()->gpr[28], 0u);
    EXPECT_EQ(cpu()->gpr[29], 0x101Du);
    EXPECT_EQ(cpu()->gpr[31], 0x101Fu);
}

// lswi packs bytes from the high end of each register. Seven bytes fill r5 and three bytes of r6,
// and r6's last byte becomes zero even though r6 held 0xFFFFFFFF. Twelve bytes from r30 fill r30
// and r31, then wrap to r0.
TEST_F(InterpreterMemory, StringsFillRegistersFromTheTopAndWrapToR0) {
    memcpy(guest_host(MEMORY_DATA), "ABCDEFGHIJKL", 12);
    cpu()->gpr[4] = MEMORY_DATA;
    cpu()->gpr[6] = 0xFFFFFFFF;
    memory_run({"lswi 5,4,7"});
    EXPECT_EQ(cpu()->gpr[5], 0x41424344u);
    EXPECT_EQ(cpu()->gpr[6], 0x45464700u) << "cleared before its first byte";
    memory_run({"lswi 30,4,12"});
    EXPECT_EQ(cpu()->gpr[30], 0x41424344u);
    EXPECT_EQ(cpu()->gpr[0], 0x494A4B4Cu);
    // lswx and stswx take their byte count from xer_rest. Here 5 bytes at r4 + r7 = r4 give a full
    // r8 and one byte in r9.
    cpu()->xer_rest = 5;
    cpu()->gpr[7] = 0;
    memory_run({"lswx 8,4,7"});
    EXPECT_EQ(cpu()->gpr[8], 0x41424344u);
    EXPECT_EQ(cpu()->gpr[9], 0x45000000u);
    cpu()->gpr[8] = 0x61626364;
    cpu()->gpr[9] = 0x65666768;
    cpu()->gpr[5] = MEMORY_DATA + 16;
    // Six bytes come from r8 (abcd) then the top two of r9 (ef), stored at r5 = +16.
    memory_run({"stswi 8,5,6"});
    EXPECT_EQ(memcmp(guest_host(MEMORY_DATA + 16), "abcdef", 6), 0);
    cpu()->xer_rest = 0;
    memory_run({"stswx 8,0,4"});
    EXPECT_EQ(guest_read8(MEMORY_DATA), 'A') << "a zero count moves nothing";
}

// lfs then stfs must return every pattern bit for bit: a signalling NaN, a quiet NaN with a
// payload, an infinity, a denormal, 1.0 and -0. After lfs, slot 1 must hold the same bits as slot
// 0.
TEST_F(InterpreterMemory, SingleLoadsKeepNanPayloadsAndFillBothSlots) {
    static const uint32_t singles[] = {0x7F800001, 0xFFC00123, 0x7F800000, 0x00000001, 0x3F800000, 0x80000000};
    cpu()->gpr[4] = MEMORY_DATA;
    for (uint32_t bits : singles) {
        SCOPED_TRACE(testing::Message() << std::hex << bits);
        guest_write32(MEMORY_DATA, bits);
        memory_run({"lfs 1,0(4)", "stfs 1,4(4)"});
        EXPECT_EQ(guest_read32(MEMORY_DATA + 4), bits);
        EXPECT_EQ(interpreter_fixture_bits(cpu()->ps1[1]), interpreter_fixture_bits(cpu()->fpr[1]));
    }
}

// lfd and stfdx copy raw 64 bits, and ps1[2] = 5.0 must survive lfd. lfdu leaves r4 at +8, so the
// later stfiwx at r4 writes the low 32 bits of f6 to +8.
TEST_F(InterpreterMemory, DoubleTransfersMoveBitsAndLeaveSlotOne) {
    guest_write64(MEMORY_DATA, 0x7FF0000000000001ull);
    cpu()->gpr[4] = MEMORY_DATA;
    cpu()->gpr[5] = 8;
    cpu()->ps1[2] = 5.0;
    memory_run({"lfd 2,0(4)", "stfdx 2,4,5", "lfdu 3,8(4)"});
    EXPECT_EQ(guest_read64(MEMORY_DATA + 8), 0x7FF0000000000001ull) << "a signalling NaN passes unquieted";
    EXPECT_EQ(cpu()->ps1[2], 5.0);
    EXPECT_EQ(cpu()->gpr[4], MEMORY_DATA + 8);
    cpu()->fpr[6] = interpreter_fixture_double(0xFFF80000DEADBEEFull);
    memory_run({"stfiwx 6,0,4"});
    EXPECT_EQ(guest_read32(MEMORY_DATA + 8), 0xDEADBEEFu);
}

// 0xCC006000 is not plain memory here. The transfers are checked through hw_peek. stfd reaches the
// bus as two 32-bit writes with the high word at the lower address. lwz at +4 and lhz at +0 read
// those words back through the same route.
TEST_F(InterpreterMemory, HardwareAddressesGoThroughTheBusHighWordFirst) {
    cpu()->gpr[4] = 0xCC006000;
    cpu()->fpr[1] = interpreter_fixture_double(0x0123456789ABCDEFull);
    cpu()->gpr[3] = 0xA5;
    memory_run({"stfd 1,0(4)", "stb 3,8(4)", "lwz 7,4(4)", "lhz 8,0(4)"});
    EXPECT_EQ(hw_peek(0xCC006000, 4), 0x01234567u);
    EXPECT_EQ(hw_peek(0xCC006004, 4), 0x89ABCDEFu);
    EXPECT_EQ(hw_peek(0xCC006008, 1), 0xA5u);
    EXPECT_EQ(cpu()->gpr[7], 0x89ABCDEFu);
    EXPECT_EQ(cpu()->gpr[8], 0x0123u);
}
