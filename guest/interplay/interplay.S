# interplay_here: returns the address of the instruction after its own bl, which branches to the
# very next instruction only to read the PC into LR.
    .text
    .globl interplay_here
    .type interplay_here, @function
interplay_here:
    mflr    0
    bl      1f
1:  mflr    3
    mtlr    0
    blr
    .size interplay_here, . - interplay_here
    .section .note.GNU-stack, "", @progbits
