/* Non-local jumps, interpreted: forms.c's forms with their native side (native.cpp). */
#include "forms.h"

/* Each stub's counterpart in native.cpp reads these arguments from r3 onwards and leaves any
   result in r3. */
KIT_NATIVE_STUB(void, native_nonlocal_report, (const char *name, u32 value))
KIT_NATIVE_STUB(u32, native_nonlocal_call_between, (u32 (*function)(u32), u32 argument))
KIT_NATIVE_STUB(u32, native_nonlocal_call_between_frameless, (u32 (*function)(u32), u32 argument))
KIT_NATIVE_STUB(u32, native_nonlocal_host_stack, (void))
KIT_NATIVE_STUB(u32, native_nonlocal_host_memory_kib, (void))

void nl_report(const char *name, u32 value) { native_nonlocal_report(name, value); }
/* The call goes through native code, so forms.c's longjmps cross a native frame between setjmp and
   longjmp. */
u32 nl_call_between(u32 (*function)(u32), u32 argument) { return native_nonlocal_call_between(function, argument); }
u32 nl_call_between_frameless(u32 (*function)(u32), u32 argument) {
    return native_nonlocal_call_between_frameless(function, argument);
}
u32 nl_host_stack(void) { return native_nonlocal_host_stack(); }
u32 nl_host_memory_kib(void) { return native_nonlocal_host_memory_kib(); }

/* libgcc's trampoline set-up calls it on a bad size. */
void abort(void) {
    /* Prints "kit: check failed: abort (got 0, expected 0)" and exits with 99. */
    native_kit_fail("abort", 0, 0);
    /* Keeps abort from ever returning. */
    for (;;)
        ;
}

int main(void) {
    nl_run_all();
    native_kit_print("nonlocal: done");
    return 0;
}
