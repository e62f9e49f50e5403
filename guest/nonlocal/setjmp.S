# The program's own setjmp and longjmp, written as a C library writes them: the buffer holds r1, r2,
# r13-r31, LR, CR and f14-f31; longjmp puts them back and returns through the saved LR into the
# function that called setjmp, however many calls deep it is.
    .set NL_R1, 0
    .set NL_R2, 4
    .set NL_R13, 8
    .set NL_LR, 84
    .set NL_CR, 88
    .set NL_F14, 96

    .text
    .globl nl_setjmp
    .type nl_setjmp, @function
nl_setjmp:
    stw     1,NL_R1(3)
    stw     2,NL_R2(3)
    stmw    13,NL_R13(3)
    mflr    0
    stw     0,NL_LR(3)
    mfcr    0
    stw     0,NL_CR(3)
    .irp n,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    stfd    \n,NL_F14+8*(\n-14)(3)
    .endr
    li      3,0
    blr
    .size nl_setjmp, . - nl_setjmp

    .globl nl_longjmp
    .type nl_longjmp, @function
nl_longjmp:
    lwz     1,NL_R1(3)
    lwz     2,NL_R2(3)
    lwz     0,NL_LR(3)
    mtlr    0
    lwz     0,NL_CR(3)
    mtcrf   0xff,0
    .irp n,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    lfd     \n,NL_F14+8*(\n-14)(3)
    .endr
    lmw     13,NL_R13(3)
    mr.     3,4
    bnelr
    li      3,1
    blr
    .size nl_longjmp, . - nl_longjmp
    .section .note.GNU-stack, "", @progbits
