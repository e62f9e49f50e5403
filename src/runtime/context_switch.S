// Host continuations for guest contexts: capture, resume, start on a fresh stack, and the entries
// of the services whose continuation is captured where translated code called them.
//
// A continuation (struct context_continuation in runtime.h) is the System V callee-saved general
// registers, the stack pointer the capture point's caller has after the return, and the return
// address. Nothing else is saved or restored: the vector registers are all caller-saved here, and
// MXCSR and the x87 control word hold the guest's rounding mode, which must survive a switch as the
// guest last set it. That is why ucontext is not used (setcontext reloads the floating-point
// environment and the signal mask), nor the C library's longjmp (the fortified one refuses to jump
// to another stack, and it cannot return to a point captured at a service's entry).
//
// save_context, guest_setjmp and guest_setjmp_plain capture their continuation on entry, before any
// frame of their own exists, into context_entry_capture, and then jump to their C++ body. The body
// runs with the translated caller's return address on the stack, so it returns straight to the
// caller; resuming the continuation later returns to the same caller, whose frame is still live.

#define CONTINUATION_RBX 0
#define CONTINUATION_RBP 8
#define CONTINUATION_R12 16
#define CONTINUATION_R13 24
#define CONTINUATION_R14 32
#define CONTINUATION_R15 40
#define CONTINUATION_RSP 48
#define CONTINUATION_RIP 56

    .text

// Stores the continuation of the current function's caller into the record at %rax: the state a
// `ret` from here would leave. Clobbers %rcx.
.macro CONTEXT_STORE_CALLER
    movq    %rbx, CONTINUATION_RBX(%rax)
    movq    %rbp, CONTINUATION_RBP(%rax)
    movq    %r12, CONTINUATION_R12(%rax)
    movq    %r13, CONTINUATION_R13(%rax)
    movq    %r14, CONTINUATION_R14(%rax)
    movq    %r15, CONTINUATION_R15(%rax)
    leaq    8(%rsp), %rcx
    movq    %rcx, CONTINUATION_RSP(%rax)
    movq    (%rsp), %rcx
    movq    %rcx, CONTINUATION_RIP(%rax)
.endm

// int context_capture(context_continuation *continuation): 0 now, 1 when resumed.
    .globl  context_capture
    .type   context_capture, @function
context_capture:
    movq    %rdi, %rax
    CONTEXT_STORE_CALLER
    xorl    %eax, %eax
    ret
    .size   context_capture, . - context_capture

// void context_resume(const context_continuation *continuation, void (*arrived)(void)): never
// returns. On the continuation's stack, before its registers come back, it calls `arrived` (when
// not null): the stack below the capture point's stack pointer is free, and 16-byte aligned as at
// any call.
    .globl  context_resume
    .type   context_resume, @function
context_resume:
    movq    CONTINUATION_RSP(%rdi), %rsp
    testq   %rsi, %rsi
    jz      1f
    movq    %rdi, %rbx
    callq   *%rsi
    movq    %rbx, %rdi
1:  movq    CONTINUATION_RBX(%rdi), %rbx
    movq    CONTINUATION_RBP(%rdi), %rbp
    movq    CONTINUATION_R12(%rdi), %r12
    movq    CONTINUATION_R13(%rdi), %r13
    movq    CONTINUATION_R14(%rdi), %r14
    movq    CONTINUATION_R15(%rdi), %r15
    movl    $1, %eax
    jmpq    *CONTINUATION_RIP(%rdi)
    .size   context_resume, . - context_resume

// void context_start_on_stack(uint64_t top, void (*entry)(void)): never returns. The zero return
// address and frame pointer end every backtrace here.
    .globl  context_start_on_stack
    .type   context_start_on_stack, @function
context_start_on_stack:
    movq    %rdi, %rsp
    xorl    %ebp, %ebp
    pushq   $0
    jmpq    *%rsi
    .size   context_start_on_stack, . - context_start_on_stack

// The service entries: capture, then run the body as if the caller had called it.
.macro CONTEXT_SERVICE_ENTRY name, body
    .globl  \name
    .type   \name, @function
\name:
    leaq    context_entry_capture(%rip), %rax
    CONTEXT_STORE_CALLER
    jmp     \body
    .size   \name, . - \name
.endm

    CONTEXT_SERVICE_ENTRY save_context, context_save_body
    CONTEXT_SERVICE_ENTRY guest_setjmp, context_setjmp_paired_body
    CONTEXT_SERVICE_ENTRY guest_setjmp_plain, context_setjmp_plain_body

    .section .note.GNU-stack, "", @progbits
