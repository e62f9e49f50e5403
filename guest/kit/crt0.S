# Entry of a kit guest program: switch to the program's own stack, call main, and return to
# whoever dispatched the entry point with the caller's stack pointer and return address restored.
    .section .text.start, "ax"
    .globl _start
    .type _start, @function
_start:
    mflr    0
    mr      11, 1
    lis     1, __stack_top@ha
    addi    1, 1, __stack_top@l
    stwu    11, -16(1)          # back chain: the caller's stack pointer
    stw     0, 20(1)            # the caller's return address, in the caller's frame's LR slot
    bl      main
    bl      native_kit_exit     # main's result (r3) is the program's exit code
    lwz     0, 20(1)
    lwz     1, 0(1)
    mtlr    0
    blr
    .size _start, . - _start
    .section .note.GNU-stack, "", @progbits
