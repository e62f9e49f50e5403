// Time base, decrementer and interrupt delivery.
//
// Not built yet: the poll only refills the work budget, so code that counts its work keeps running,
// and runs the diagnostics poll (at second 0: there is no guest time yet).
#include "runtime/runtime.h"

#include "launcher/launcher.h"

#define TIME_BUDGET_REFILL 20000

void poll_interrupts(void) {
    cpu()->budget = TIME_BUDGET_REFILL;
    debug_poll(0);
}
