// The interpreter: guest code with no native translation.
//
// Not built yet: every address that reaches it stops the program with the no-code report, so a
// missing native function is never silently skipped.
#include "runtime/runtime.h"

void interpret(uint32_t address) {
    stop_now(STOP_NO_CODE, "no code at %08x (return address %08x)\n", address, cpu()->lr);
}
