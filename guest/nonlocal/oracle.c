/* The oracle's side of forms.c: a static Linux program for qemu-ppc, without a C library (the kit's
   kit.c gives it memcpy and memset). Reports go to standard output as "nonlocal: <name> <hex>"
   lines, as build/skerry prints them. */
#include "forms.h"

#define ORACLE_SYS_EXIT 1
#define ORACLE_SYS_WRITE 4

static long oracle_syscall(long number, long a, long b, long c) {
    register long r0 __asm__("r0") = number;
    register long r3 __asm__("r3") = a;
    register long r4 __asm__("r4") = b;
    register long r5 __asm__("r5") = c;
    __asm__ volatile("sc"
                     : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5)
                     :
                     : "r6", "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "xer", "memory");
    return r3;
}

static void oracle_write(const char *text) {
    u32 length = 0;
    while (text[length])
        length++;
    oracle_syscall(ORACLE_SYS_WRITE, 1, (long)text, (long)length);
}

void nl_report(const char *name, u32 value) {
    char hex[11];
    hex[0] = ' ';
    for (int i = 0; i < 8; i++)
        hex[1 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 15];
    hex[9] = '\n';
    hex[10] = 0;
    oracle_write("nonlocal: ");
    oracle_write(name);
    oracle_write(hex);
}

__attribute__((noinline, noipa)) u32 nl_call_between(u32 (*function)(u32), u32 argument) { return function(argument) + 1; }
__attribute__((noinline, noipa)) u32 nl_call_between_frameless(u32 (*function)(u32), u32 argument) {
    return function(argument) + 1;
}
u32 nl_host_stack(void) { return 0; }
u32 nl_host_memory_kib(void) { return 0; }

/* libgcc's trampoline set-up calls it on a bad size. */
void abort(void) {
    oracle_write("nonlocal: abort\n");
    oracle_syscall(ORACLE_SYS_EXIT, 134, 0, 0);
    for (;;)
        ;
}

void oracle_main(void) {
    nl_run_all();
    oracle_write("nonlocal: done\n");
    oracle_syscall(ORACLE_SYS_EXIT, 0, 0, 0);
}
