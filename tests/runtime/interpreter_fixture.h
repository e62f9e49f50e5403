// Shared set-up of the interpreter's unit tests: a fresh guest memory, processor state and
// interpreter around each test, and the cross assembler, so cases are written as the guest's own
// assembly text instead of hand-encoded words.
#pragma once

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#define INTERPRETER_FIXTURE_CODE 0x80100000u
#define INTERPRETER_FIXTURE_DATA 0x80200000u
#define INTERPRETER_FIXTURE_STACK 0x80300000u

// Assembles lines of guest assembly (GNU as, 750CL) and returns the instruction words in order.
// An empty result means the assembler refused the text (the test then fails on its own check).
inline std::vector<uint32_t> interpreter_fixture_assemble(const std::vector<std::string> &lines) {
    char folder[] = "/tmp/skerry-asm-XXXXXX";
    std::vector<uint32_t> words;
    if (!mkdtemp(folder))
        return words;
    std::string source = std::string(folder) + "/code.s", object = std::string(folder) + "/code.o",
                binary = std::string(folder) + "/code.bin";
    FILE *file = fopen(source.c_str(), "w");
    if (!file)
        return words;
    fputs("    .text\n", file);
    for (const std::string &line : lines)
        fprintf(file, "    %s\n", line.c_str());
    fclose(file);
    std::string objcopy = SKERRY_GUEST_OBJDUMP;
    objcopy.replace(objcopy.rfind("objdump"), 7, "objcopy");
    std::string command = std::string(SKERRY_GUEST_AS) + " -m750cl -o " + object + " " + source + " && " + objcopy +
                          " -O binary -j .text " + object + " " + binary;
    if (system(command.c_str()) == 0 && (file = fopen(binary.c_str(), "rb"))) {
        uint8_t bytes[4];
        while (fread(bytes, 1, 4, file) == 4)
            words.push_back(read_be32(bytes));
        fclose(file);
    }
    std::string clean = "rm -rf " + std::string(folder);
    if (system(clean.c_str()) != 0)
        words.clear();
    return words;
}

// Writes words into guest memory from an address on.
inline void interpreter_fixture_place(uint32_t address, const std::vector<uint32_t> &words) {
    for (size_t i = 0; i < words.size(); i++)
        guest_write32(address + 4 * (uint32_t)i, words[i]);
}

// The double of a bit pattern, and back.
inline double interpreter_fixture_double(uint64_t bits) {
    double value;
    memcpy(&value, &bits, 8);
    return value;
}
inline uint64_t interpreter_fixture_bits(double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    return bits;
}

class InterpreterFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { guest_memory_init(); }
    void SetUp() override {
        memset(cpu(), 0, sizeof(processor_state));
        cpu()->budget = 1 << 30;
        cpu()->gpr[1] = INTERPRETER_FIXTURE_STACK;
        fpscr_mode_changed(0);
        dispatch_reset();
        title_use(nullptr);
        interpreter_init();
    }
    void TearDown() override {
        fpscr_mode_changed(0);
        interpreter_shutdown();
    }
};
