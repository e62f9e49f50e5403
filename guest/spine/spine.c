/* The spine program: proves start-up, low memory, dispatch and module binding from native code.
   Its entry point is native; the case it runs is chosen by SPINE_CASE in the environment
   (see native.cpp). The functions below are the guest side of what the cases dispatch to. */
#include "kit.h"

const char spine_file_name[] = "main.c";
const char spine_panic_text[] = "it broke %d";

/* Reached by dispatch through the code slots (cached MEM1) and through the physical twin. */
KIT_NATIVE_STUB(void, native_spine_mem1, (void))

/* Lives in MEM2: found only by the function-table search. */
__attribute__((noipa, noinline, used, section(".mem2text"))) void native_spine_mem2(void) { __asm__ volatile("trap"); }

/* A relocatable module's code: copied somewhere at run time behind a module header. */
__attribute__((noipa, noinline, used, section(".kitmodule"))) void native_spine_module_hello(void) {
    __asm__ volatile("trap");
}
__attribute__((noipa, noinline, used, section(".kitmodule"))) void native_spine_module_twice(void) {
    __asm__ volatile("trap");
}

KIT_NATIVE_STUB(void, native_spine_start, (void))
