/* Non-local jumps of ordinary C, as a game or its C library compiles them: longjmp of the program's
   own setjmp, __builtin_setjmp/__builtin_longjmp, goto out of a GCC nested function, a computed goto
   reached from one, and trampolines on the stack. forms.c runs each form and reports its results
   through nl_report; the same file is built into the kit program (run by build/skerry, interpreted)
   and into a Linux program (run by qemu-ppc as the oracle), which differ only in the few functions
   below. */
#ifndef NONLOCAL_FORMS_H
#define NONLOCAL_FORMS_H

#include "kit.h"

/* setjmp.S: the program's own setjmp and longjmp, as a C library writes them. */
#define NL_JUMP_WORDS 64
__attribute__((returns_twice)) int nl_setjmp(u32 *buffer);
__attribute__((noreturn)) void nl_longjmp(u32 *buffer, int value);

/* Given by each side. */
void nl_report(const char *name, u32 value);
/* Calls function(argument) from a function of the other kind (native code in the kit program) and
   returns its result plus one. */
u32 nl_call_between(u32 (*function)(u32), u32 argument);
/* The same without a guest stack frame of its own (as the runtime's own services are written). */
u32 nl_call_between_frameless(u32 (*function)(u32), u32 argument);
/* The host's stack pointer and the resident KiB of its stack where the program runs in
   build/skerry; 0 in the oracle. */
u32 nl_host_stack(void);
u32 nl_host_memory_kib(void);

void nl_run_all(void);

#endif
