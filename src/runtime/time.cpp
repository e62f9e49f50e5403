// Time base, decrementer and interrupt delivery.
//
// Not built yet: the poll only refills the work budget, so code that counts its work keeps running.
#include "runtime/runtime.h"

#define TIME_BUDGET_REFILL 20000

void poll_interrupts(void) { cpu()->budget = TIME_BUDGET_REFILL; }
