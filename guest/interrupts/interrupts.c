/* The interrupts program: external interrupts raised by the console's own registers (the DSP
   interface's ARAM DMA and the audio interface's sample counter), the decrementer, and idle loops.
   The program's code is native (see native.cpp), standing in for translated code; this file holds
   its guest entry points and the context the OS calls current. */
#include "kit.h"

KIT_NATIVE_STUB(void, native_interrupts_start, (void))
KIT_NATIVE_STUB(void, native_interrupts_external_handler, (void))
KIT_NATIVE_STUB(void, native_interrupts_decrementer_handler, (void))

u8 interrupts_main_context[0x300] __attribute__((aligned(32)));
