# Entry of the oracle program: a frame below the stack the kernel gave, then oracle_main (which
# exits).
    .text
    .globl _start
    .type _start, @function
_start:
    li      0,0
    stwu    0,-16(1)
    bl      oracle_main
    b       .
    .size _start, . - _start
    .section .note.GNU-stack, "", @progbits
