/* The forms of non-local jump (see forms.h). Every form reports what it computed; the loops also
   report whether the host's stack and memory stayed flat over their many jumps. */
#include "forms.h"

#define NL_FLAT_STACK_BYTES 4096
#define NL_FLAT_MEMORY_KIB 1024

static u32 nl_buffer[NL_JUMP_WORDS];
static void *nl_builtin_buffer[5];
static volatile u32 nl_builtin_seen;

/* 1 when the second reading is within a few pages of the first. */
static u32 nl_stayed_flat(u32 first, u32 last, u32 limit) {
    s32 grown = (s32)(first - last);
    return (grown < 0 ? -grown : grown) < (s32)limit;
}

/* ---- longjmp of the program's own setjmp ---- */

/* depth + 1 calls deep, each with work left after its call, then longjmp with a value from there. */
__attribute__((noinline)) static u32 nl_level(u32 depth, u32 value) {
    volatile u32 local = value * 2;
    if (depth > 8)
        return 0; /* never: the forms go at most three deep */
    if (depth == 0)
        nl_longjmp(nl_buffer, (int)local);
    return nl_level(depth - 1, value + 1) + local;
}

__attribute__((noinline)) static u32 nl_form_longjmp(u32 depth) {
    volatile u32 before = 7;
    u32 got = (u32)nl_setjmp(nl_buffer);
    if (got == 0) {
        before = 8;
        nl_level(depth - 1, 100);
        return 0xDEAD;
    }
    return got * 16 + before;
}

__attribute__((noinline)) static u32 nl_between_inner(u32 value) { return nl_level(1, value) + 0xBAD; }

/* The longjmp leaves through a function of the other kind between it and the setjmp. */
__attribute__((noinline)) static u32 nl_form_longjmp_between(u32 (*between)(u32 (*)(u32), u32)) {
    volatile u32 before = 3;
    u32 got = (u32)nl_setjmp(nl_buffer);
    if (got == 0) {
        before = 4;
        between(nl_between_inner, 50);
        return 0xDEAD;
    }
    return got * 16 + before;
}

__attribute__((noinline)) static u32 nl_loop_inner(u32 round) { return nl_level(0, round & 0xFF) + 1; }

/* rounds longjmps out of a call (through a function of the other kind when `between`): the host's
   stack and memory must not grow with them. */
__attribute__((noinline)) static void nl_form_longjmp_loop(const char *name, u32 rounds, int between) {
    volatile u32 round = 0, sum = 0, stack_first = 0, stack_last = 0, memory_first = 0, memory_last = 0;
    while (round < rounds) {
        u32 got = (u32)nl_setjmp(nl_buffer);
        if (got == 0) {
            if (round == 0) {
                stack_first = nl_host_stack();
                memory_first = nl_host_memory_kib();
            } else if (round == rounds - 1) {
                stack_last = nl_host_stack();
                memory_last = nl_host_memory_kib();
            }
            if (between)
                nl_call_between(nl_loop_inner, round);
            else
                nl_loop_inner(round);
            nl_report("unreachable", round);
        }
        sum += got;
        round = round + 1;
    }
    nl_report(name, sum);
    nl_report(between ? "loop-between-stack-flat" : "loop-stack-flat",
              nl_stayed_flat(stack_first, stack_last, NL_FLAT_STACK_BYTES));
    nl_report(between ? "loop-between-memory-flat" : "loop-memory-flat",
              nl_stayed_flat(memory_first, memory_last, NL_FLAT_MEMORY_KIB));
}

/* ---- __builtin_setjmp and __builtin_longjmp ---- */

__attribute__((noinline)) static void nl_builtin_throw(u32 depth) {
    if (depth == 0)
        __builtin_longjmp(nl_builtin_buffer, 1);
    nl_builtin_throw(depth - 1);
    nl_builtin_seen = 0xDEAD;
}

/* `live` is computed before the setjmp and used after the jump. */
__attribute__((noinline)) static u32 nl_form_builtin(u32 seed) {
    u32 live = seed * 3 + 1;
    if (__builtin_setjmp(nl_builtin_buffer))
        return live * 1000 + nl_builtin_seen;
    nl_builtin_seen = live + 2;
    nl_builtin_throw(2);
    return 0xDEAD;
}

/* ---- GCC nested functions: goto out of one, a computed goto reached from one, trampolines ---- */

/* Calls visit for each item, through the pointer it is given (a trampoline for a nested function). */
__attribute__((noinline)) static u32 nl_walk(const u32 *items, u32 count, void (*visit)(u32)) {
    for (u32 i = 0; i < count; i++)
        visit(items[i]);
    return count;
}

static const u32 nl_items[] = {3, 5, 8, 13, 21, 34};

__attribute__((noinline)) static u32 nl_form_nested_goto(u32 stop_at) {
    __label__ found;
    volatile u32 seen = 0, hit = 0;
    void visit(u32 item) {
        seen += item;
        if (item == stop_at) {
            hit = item;
            goto found;
        }
    }
    nl_walk(nl_items, sizeof nl_items / sizeof nl_items[0], visit);
    return 0xDEAD0000u | seen;
found:
    return seen * 256 + hit;
}

/* A small threaded interpreter: its operations are labels reached by computed goto, and one of
   them is reached by a nested function's goto out of a walk. */
__attribute__((noinline)) static u32 nl_form_computed_goto(u32 start) {
    __label__ escape;
    static const u8 program[] = {0, 1, 2, 0, 1, 3};
    void *const operations[] = {&&add, &&twice, &&walk, &&end};
    volatile u32 accumulator = start, at = 0;
    void visit(u32 item) {
        accumulator += item;
        if (accumulator > 40)
            goto escape;
    }
    goto *operations[program[at]];
add:
    accumulator += 3;
    at = at + 1;
    goto *operations[program[at]];
twice:
    accumulator *= 2;
    at = at + 1;
    goto *operations[program[at]];
walk:
    nl_walk(nl_items, sizeof nl_items / sizeof nl_items[0], visit);
    accumulator |= 0x10000;
escape:
    at = at + 1;
    goto *operations[program[at]];
end:
    return accumulator * 256 + at;
}

/* A nested function called through its trampoline `calls` times: the host stack must stay flat. */
__attribute__((noinline)) static void nl_form_trampoline(u32 calls) {
    volatile u32 total = 0, stack_first = 0, stack_last = 0;
    void add(u32 value) {
        total += value ^ calls;
        if (value == 1)
            stack_first = nl_host_stack();
        if (value == calls)
            stack_last = nl_host_stack();
    }
    void (*volatile through)(u32) = add;
    for (u32 i = 1; i <= calls; i++)
        through(i);
    nl_report("trampoline", total);
    nl_report("trampoline-stack-flat", nl_stayed_flat(stack_first, stack_last, NL_FLAT_STACK_BYTES));
}

void nl_run_all(void) {
    nl_report("longjmp-1", nl_form_longjmp(1));
    nl_report("longjmp-3", nl_form_longjmp(3));
    nl_report("longjmp-between", nl_form_longjmp_between(nl_call_between));
    nl_report("longjmp-between-frameless", nl_form_longjmp_between(nl_call_between_frameless));
    nl_report("builtin", nl_form_builtin(11));
    nl_report("nested-goto", nl_form_nested_goto(13));
    nl_report("nested-goto-missed", nl_form_nested_goto(4));
    nl_report("computed-goto", nl_form_computed_goto(2));
    nl_form_trampoline(10000);
    nl_form_longjmp_loop("loop", 100000, 0);
    nl_form_longjmp_loop("loop-between", 100000, 1);
}
