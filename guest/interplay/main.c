/* Interplay: interpreted code calling native code and back, in every way translated code and the
   interpreter meet: calls, calls through pointers, tail calls, native code calling guest code that
   calls native code again, the branch-to-next-instruction idiom, and interpreted code in MEM2. */
#include "kit.h"

/* Native: runs the guest function at `function` with `argument` (through dispatch) and returns its
   result plus one. */
KIT_NATIVE_STUB(u32, native_interplay_call_guest, (u32 function, u32 argument))
KIT_NATIVE_STUB(u32, native_interplay_twice, (u32 value))

/* interplay.S: the address of the instruction after its own bl to the next instruction. */
u32 interplay_here(void);

/* Recursion through both sides: descend(d) = (descend(d - 1) + 1) * 2, descend(0) = 1. */
__attribute__((noinline)) u32 interplay_descend(u32 depth) {
    if (depth == 0)
        return 1;
    return native_interplay_call_guest((u32)interplay_descend, depth - 1) * 2;
}

/* A sibling call: compiled to a plain branch into the native function. */
__attribute__((noinline)) u32 interplay_tail(u32 value) { return native_interplay_twice(value + 1); }

/* Code in MEM2 with a loop, reached through a pointer. */
__attribute__((noinline, section(".mem2text"))) u32 interplay_mem2_sum(u32 count) {
    u32 sum = 0;
    for (u32 i = 1; i <= count; i++)
        sum += i * i;
    return sum;
}

int main(void) {
    KIT_CHECK_EQ(interplay_descend(5), 94, "recursion through native code and back");
    KIT_CHECK_EQ(interplay_tail(20), 42, "a tail call into native code");
    u32 (*volatile twice)(u32) = native_interplay_twice;
    KIT_CHECK_EQ(twice(8), 16, "a call through a pointer into native code");
    KIT_CHECK_EQ(interplay_here(), (u32)interplay_here + 8, "bl to the next instruction reads the PC");
    u32 (*volatile in_mem2)(u32) = interplay_mem2_sum;
    KIT_CHECK_EQ((u32)in_mem2 >> 28, 9, "the MEM2 function lies in MEM2");
    KIT_CHECK_EQ(in_mem2(1000), 333833500u, "interpreted code in MEM2");
    native_kit_print("interplay: all checks passed");
    return 0;
}
