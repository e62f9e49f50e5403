// System instructions: SPR routing, CR logic and moves, machine-state and segment registers,
// system calls and traps (which become gap reports), and the cache instructions.
#include "runtime/interpreter_fixture.h"

using InterpreterSystem = InterpreterFixture;

// The address parameter lets the trap test give each instruction its own address, which appears in
// the reports.
static void system_run(const std::vector<std::string> &lines, uint32_t address = INTERPRETER_FIXTURE_CODE) {
    std::vector<uint32_t> words = interpreter_fixture_assemble(lines);
    ASSERT_EQ(words.size(), lines.size());
    for (uint32_t word : words)
        interpret_instruction(address, word);
}

// mtxer spreads the top three bits of 0xE000FFFF into SO, OV and CA and keeps the rest in
// xer_rest, where bit 0x80 is dropped (0xFFFF becomes 0xFF7F). mfxer rebuilds 0xE000FF7F from
// these parts. SPR 912 is read back from spr[SPR_GQR0].
TEST_F(InterpreterSystem, SprMovesRouteToTheirHomes) {
    cpu()->gpr[3] = 0xE000FFFF;
    system_run({"mtxer 3", "mfxer 4", "mtlr 3", "mtctr 3", "mtspr 912,3", "mfspr 5,912"});
    EXPECT_EQ(cpu()->xer_so, 1u);
    EXPECT_EQ(cpu()->xer_ov, 1u);
    EXPECT_EQ(cpu()->xer_ca, 1u);
    EXPECT_EQ(cpu()->xer_rest, 0xFF7Fu);
    EXPECT_EQ(cpu()->gpr[4], 0xE000FF7Fu);
    EXPECT_EQ(cpu()->lr, 0xE000FFFFu);
    EXPECT_EQ(cpu()->ctr, 0xE000FFFFu);
    EXPECT_EQ(cpu()->spr[SPR_GQR0], 0xE000FFFFu);
    EXPECT_EQ(cpu()->gpr[5], 0xE000FFFFu);
    cpu()->spr[SPR_WPAR] = 0x0C008001;
    EXPECT_EQ(read_spr(SPR_WPAR), 0x0C008000u) << "reading the write-pipe address clears its bit 0";
}

// mtcrf 0xff loads every field, so mfcr returns r3 unchanged. mcrf copies field 0 (1) into field
// 7. crnor on bit 4 flips the top bit of field 1, turning 2 into 0xA. The 0x20 mask replaces only
// field 2.
TEST_F(InterpreterSystem, ConditionRegisterLogicAndMoves) {
    cpu()->gpr[3] = 0x12345678;
    system_run({"mtcrf 0xff,3", "mfcr 4", "mcrf 7,0", "crnor 4,4,4", "mtcrf 0x20,5"});
    EXPECT_EQ(cpu()->gpr[4], 0x12345678u);
    EXPECT_EQ(cpu()->cr[7], 1) << "mcrf copied field 0";
    EXPECT_EQ(condition_register(), 0x1A045671u) << "cr1: bit 4 = nor of itself; cr2 from r5 = 0 (mask 0x20)";
    cpu()->xer_so = 1;
    cpu()->xer_ca = 1;
    // mcrxr moves SO, OV and CA into field 3 as bits 8, 4 and 2, then clears all three in XER.
    system_run({"mcrxr 3"});
    EXPECT_EQ(cpu()->cr[3], 8 | 2);
    EXPECT_EQ(cpu()->xer_so + cpu()->xer_ov + cpu()->xer_ca, 0u);
}

// Each operation writes CR bit 31 from bits 8 and 9. These are the top two bits of cr[2], and bit
// 31 is the low bit of cr[7].
TEST_F(InterpreterSystem, CrLogicTruthTables) {
    struct {
        const char *name;
        bool (*truth)(bool a, bool b);
    } static const ops[] = {
        {"crand", [](bool a, bool b) { return a && b; }},   {"crandc", [](bool a, bool b) { return a && !b; }},
        {"creqv", [](bool a, bool b) { return a == b; }},   {"crnand", [](bool a, bool b) { return !(a && b); }},
        {"crnor", [](bool a, bool b) { return !(a || b); }}, {"cror", [](bool a, bool b) { return a || b; }},
        {"crorc", [](bool a, bool b) { return a || !b; }},  {"crxor", [](bool a, bool b) { return a != b; }},
    };
    for (const auto &op : ops) {
        for (unsigned inputs = 0; inputs < 4; inputs++) {
            bool a = inputs >> 1, b = inputs & 1;
            cpu()->cr[2] = (uint8_t)((unsigned)a << 3 | (unsigned)b << 2); // bit 8 = a, bit 9 = b
            system_run({std::string(op.name) + " 31,8,9"});
            EXPECT_EQ((cpu()->cr[7] & 1) != 0, op.truth(a, b)) << op.name << " " << a << " " << b;
        }
    }
}

// The top four bits of r4 (0x7) select segment register 7 for mtsrin and mfsrin, while mtsr and
// mfsr name their register directly.
TEST_F(InterpreterSystem, MachineStateAndSegmentRegisters) {
    cpu()->gpr[3] = 0x2032;
    cpu()->gpr[4] = 0x70000000;
    cpu()->gpr[5] = 0xABCD;
    system_run({"mtmsr 3", "mfmsr 6", "mtsrin 5,4", "mfsr 7,7", "mtsr 2,3", "mfsrin 8,4"});
    EXPECT_EQ(cpu()->msr, 0x2032u);
    EXPECT_EQ(cpu()->gpr[6], 0x2032u);
    EXPECT_EQ(cpu()->sr[7], 0xABCDu);
    EXPECT_EQ(cpu()->gpr[7], 0xABCDu);
    EXPECT_EQ(cpu()->sr[2], 0x2032u);
    EXPECT_EQ(cpu()->gpr[8], 0xABCDu);
}

// dcbz at r4 + r5 = +39 clears the 32-byte line from +32 to +63. The words at +28 and +64 must
// keep 0xEE. The other cache and sync instructions must leave memory unchanged.
TEST_F(InterpreterSystem, DcbzZeroesTheWholeLine) {
    memset(guest_host(INTERPRETER_FIXTURE_DATA), 0xEE, 96);
    cpu()->gpr[4] = INTERPRETER_FIXTURE_DATA + 32;
    cpu()->gpr[5] = 7;
    system_run({"dcbz 4,5", "dcbst 4,5", "icbi 4,5", "sync", "isync"});
    EXPECT_EQ(guest_read32(INTERPRETER_FIXTURE_DATA + 28), 0xEEEEEEEEu);
    for (uint32_t n = 32; n < 64; n += 4)
        EXPECT_EQ(guest_read32(INTERPRETER_FIXTURE_DATA + n), 0u);
    EXPECT_EQ(guest_read32(INTERPRETER_FIXTURE_DATA + 64), 0xEEEEEEEEu);
}

#define SYSTEM_SC_HANDLER 0x80000C00u

// The usual handler flushes caches and returns; any other handler is reported once, by its word.
TEST_F(InterpreterSystem, SystemCallsAreSilentOnlyForTheCacheFlushHandler) {
    // The first handler reads SPR 1008, sets bit 0x8, restores it and returns, and its sc prints
    // nothing. The second handler is reported only once across two sc, and the report carries its
    // first word.
    interpreter_fixture_place(SYSTEM_SC_HANDLER, interpreter_fixture_assemble({"mfspr 9,1008", "ori 10,9,8", "mtspr 1008,10",
                                                                               "isync", "sync", "nop", "mtspr 1008,9", "rfi"}));
    testing::internal::CaptureStderr();
    system_run({"sc"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    interpreter_fixture_place(SYSTEM_SC_HANDLER, interpreter_fixture_assemble({"li 3,1", "rfi"}));
    testing::internal::CaptureStderr();
    system_run({"sc", "sc"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gap: cpu.sc 0x38600001\n");
}

// TO 16 is signed less-than, 4 is equal, 2 is unsigned less-than and 1 is unsigned greater-than.
// Only taken traps print, each with its own address.
TEST_F(InterpreterSystem, TakenTrapsAreReportedAndExecutionGoesOn) {
    cpu()->gpr[3] = (uint32_t)-1;
    cpu()->gpr[4] = 1;
    testing::internal::CaptureStderr();
    system_run({"tw 16,3,4"}, 0x80100400);   // -1 < 1 signed: taken
    system_run({"tw 2,3,4"}, 0x80100404);    // 0xFFFFFFFF < 1 unsigned: not taken
    system_run({"twi 4,4,1"}, 0x80100408);   // equal: taken
    system_run({"twi 1,4,-1"}, 0x8010040C);  // 1 > 0xFFFFFFFF unsigned: not taken
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gap: cpu.tw_twi 0x80100400\ngap: cpu.tw_twi 0x80100408\n");
}
