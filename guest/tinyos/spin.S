# tinyos_spin(struct tinyos_spin *s): the hot loop of a tinyos thread, with its checksums in
# registers. Loads r14-r31 and both paired-single slots of f14-f31 from the record, adds the
# record's steps to each of them `iterations` times, and stores them back. The loop's backward
# branch is where the interpreter polls, so threads are switched in the middle of it with every
# checksum live in a register. GQR0 must select unscaled floats.
#
# Record: +0 iterations, +4 integer step, +8 the pair step, +16 r14-r31, +88 f14-f31 pairs.
    .text
    .globl tinyos_spin
    .type tinyos_spin, @function
tinyos_spin:
    stwu    1,-224(1)
    stmw    14,8(1)
    stfd    14,80(1)
    stfd    15,88(1)
    stfd    16,96(1)
    stfd    17,104(1)
    stfd    18,112(1)
    stfd    19,120(1)
    stfd    20,128(1)
    stfd    21,136(1)
    stfd    22,144(1)
    stfd    23,152(1)
    stfd    24,160(1)
    stfd    25,168(1)
    stfd    26,176(1)
    stfd    27,184(1)
    stfd    28,192(1)
    stfd    29,200(1)
    stfd    30,208(1)
    stfd    31,216(1)
    lwz     0,0(3)
    mtctr   0
    lwz     12,4(3)
    psq_l   13,8(3),0,0
    lmw     14,16(3)
    psq_l   14,88(3),0,0
    psq_l   15,96(3),0,0
    psq_l   16,104(3),0,0
    psq_l   17,112(3),0,0
    psq_l   18,120(3),0,0
    psq_l   19,128(3),0,0
    psq_l   20,136(3),0,0
    psq_l   21,144(3),0,0
    psq_l   22,152(3),0,0
    psq_l   23,160(3),0,0
    psq_l   24,168(3),0,0
    psq_l   25,176(3),0,0
    psq_l   26,184(3),0,0
    psq_l   27,192(3),0,0
    psq_l   28,200(3),0,0
    psq_l   29,208(3),0,0
    psq_l   30,216(3),0,0
    psq_l   31,224(3),0,0
1:  add     14,14,12
    add     15,15,12
    add     16,16,12
    add     17,17,12
    add     18,18,12
    add     19,19,12
    add     20,20,12
    add     21,21,12
    add     22,22,12
    add     23,23,12
    add     24,24,12
    add     25,25,12
    add     26,26,12
    add     27,27,12
    add     28,28,12
    add     29,29,12
    add     30,30,12
    add     31,31,12
    ps_add  14,14,13
    ps_add  15,15,13
    ps_add  16,16,13
    ps_add  17,17,13
    ps_add  18,18,13
    ps_add  19,19,13
    ps_add  20,20,13
    ps_add  21,21,13
    ps_add  22,22,13
    ps_add  23,23,13
    ps_add  24,24,13
    ps_add  25,25,13
    ps_add  26,26,13
    ps_add  27,27,13
    ps_add  28,28,13
    ps_add  29,29,13
    ps_add  30,30,13
    ps_add  31,31,13
    bdnz    1b
    stmw    14,16(3)
    psq_st  14,88(3),0,0
    psq_st  15,96(3),0,0
    psq_st  16,104(3),0,0
    psq_st  17,112(3),0,0
    psq_st  18,120(3),0,0
    psq_st  19,128(3),0,0
    psq_st  20,136(3),0,0
    psq_st  21,144(3),0,0
    psq_st  22,152(3),0,0
    psq_st  23,160(3),0,0
    psq_st  24,168(3),0,0
    psq_st  25,176(3),0,0
    psq_st  26,184(3),0,0
    psq_st  27,192(3),0,0
    psq_st  28,200(3),0,0
    psq_st  29,208(3),0,0
    psq_st  30,216(3),0,0
    psq_st  31,224(3),0,0
    lfd     14,80(1)
    lfd     15,88(1)
    lfd     16,96(1)
    lfd     17,104(1)
    lfd     18,112(1)
    lfd     19,120(1)
    lfd     20,128(1)
    lfd     21,136(1)
    lfd     22,144(1)
    lfd     23,152(1)
    lfd     24,160(1)
    lfd     25,168(1)
    lfd     26,176(1)
    lfd     27,184(1)
    lfd     28,192(1)
    lfd     29,200(1)
    lfd     30,208(1)
    lfd     31,216(1)
    lmw     14,8(1)
    addi    1,1,224
    blr
    .size tinyos_spin, . - tinyos_spin

# tinyos_set_gqrs(const u32 values[7]) / tinyos_get_gqrs(u32 values[7]): GQR1-GQR7.
    .globl tinyos_set_gqrs
    .type tinyos_set_gqrs, @function
tinyos_set_gqrs:
    lwz     0,0(3)
    mtspr   913,0
    lwz     0,4(3)
    mtspr   914,0
    lwz     0,8(3)
    mtspr   915,0
    lwz     0,12(3)
    mtspr   916,0
    lwz     0,16(3)
    mtspr   917,0
    lwz     0,20(3)
    mtspr   918,0
    lwz     0,24(3)
    mtspr   919,0
    blr
    .size tinyos_set_gqrs, . - tinyos_set_gqrs

    .globl tinyos_get_gqrs
    .type tinyos_get_gqrs, @function
tinyos_get_gqrs:
    mfspr   0,913
    stw     0,0(3)
    mfspr   0,914
    stw     0,4(3)
    mfspr   0,915
    stw     0,8(3)
    mfspr   0,916
    stw     0,12(3)
    mfspr   0,917
    stw     0,16(3)
    mfspr   0,918
    stw     0,20(3)
    mfspr   0,919
    stw     0,24(3)
    blr
    .size tinyos_get_gqrs, . - tinyos_get_gqrs
    .section .note.GNU-stack, "", @progbits
