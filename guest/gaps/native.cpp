// The gaps program's native code.
//
// The entry point does, from native code, what the guest program would: it touches a guest address
// where nothing is (a stray access), then stands in for gaps_caller, calling the unmodelled case
// three times with LR set to the return address as translated code would, notes a case that is
// reported elsewhere, and runs one interrupt poll, whose debug poll turns the stray page into a gap.
// With KIT_GAPS_THEN=fatal it ends with the game's fatal error (exit 8) instead of returning.
#include "kit_native.h"

#include <stdlib.h>
#include <string.h>

#define GAPS_STRAY_ADDRESS 0x30000000u

extern "C" void native_gaps_unmodelled(void) { gap_hit("hw.kit_unmodelled", 0x42); }

extern "C" void native_gaps_start(void) {
    volatile uint32_t stray = guest_read32(GAPS_STRAY_ADDRESS);
    (void)stray;
    uint32_t caller = kit_guest_address("gaps_caller");
    uint32_t unmodelled = kit_guest_address("native_gaps_unmodelled");
    KIT_EXPECT_EQ(caller != 0 && unmodelled != 0, 1);
    uint32_t return_address = caller + 4; // past the first instruction, as if a bl sat there
    fprintf(stderr, "gaps: the unmodelled case is met from %08x\n", return_address);
    for (int i = 0; i < 3; i++) {
        cpu()->lr = return_address;
        dispatch(unmodelled);
    }
    gap_note("ios.kit_noted", 7);
    const char *then = getenv("KIT_GAPS_THEN");
    if (then && strcmp(then, "fatal") == 0) {
        cpu()->gpr[5] = kit_guest_address("gaps_fatal_text");
        guest_fatal();
    }
    poll_interrupts();
}
