// Fuzzes the interpreter's decoder and instruction handlers with words it was never meant to see.
//
// Input: 32 words of registers (r0-r31; addresses land anywhere in guest memory or on the hardware
// bus), then instruction words. Each word is named, and every word that is not "unknown", not a
// branch (which only the loop runs) and not mtmsr (which may take an interrupt, entering guest code
// this input never wrote) is executed. Nothing may crash; the processor state and guest memory may
// end up anything.
#include "runtime/runtime.h"

#include <stdlib.h>

static bool interpreter_fuzz_ready = false;

static bool interpreter_fuzz_is_skipped(uint32_t word) {
    uint32_t primary = word >> 26, extended = (word >> 1) & 0x3FF;
    return primary == 16 || primary == 18 || (primary == 19 && (extended == 16 || extended == 50 || extended == 528)) ||
           (primary == 31 && extended == 146);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!interpreter_fuzz_ready) {
        setenv("SKERRY_GAPS", "/dev/null", 1);
        guest_memory_init();
        interpreter_init();
        interpreter_fuzz_ready = true;
    }
    memset(cpu(), 0, offsetof(processor_state, reserved));
    for (size_t r = 0; r < 32 && 4 * r + 4 <= size; r++)
        cpu()->gpr[r] = read_be32(data + 4 * r);
    char name[32];
    for (size_t at = 128; at + 4 <= size; at += 4) {
        uint32_t word = read_be32(data + at);
        if (strcmp(interpreter_name(word, name, sizeof name), "unknown") == 0 || interpreter_fuzz_is_skipped(word))
            continue;
        interpret_instruction(0x80003000, word);
    }
    fpscr_mode_changed(0);
    return 0;
}
