# bench_paired(rounds): a dot product of 256 float pairs with paired singles (psq_lu, ps_madd,
# ps_sum0), `rounds` times; returns the sum's single-precision bits. The pairs are bench_pairs_a
# and bench_pairs_b (main.c); GQR0 must select floats with no scale (it does after reset).
    .text
    .globl bench_paired
    .type bench_paired, @function
bench_paired:
    stwu    1,-16(1)
    mr      6,3
    li      0,0
    stw     0,8(1)
    stw     0,12(1)
1:  lis     3,bench_pairs_a@ha
    addi    3,3,bench_pairs_a@l
    lis     4,bench_pairs_b@ha
    addi    4,4,bench_pairs_b@l
    addi    3,3,-8
    addi    4,4,-8
    psq_l   1,8(1),0,0
    li      5,256
    mtctr   5
2:  psq_lu  2,8(3),0,0
    psq_lu  3,8(4),0,0
    ps_madd 1,2,3,1
    bdnz    2b
    addic.  6,6,-1
    bne     1b
    ps_sum0 1,1,1,1
    stfs    1,8(1)
    lwz     3,8(1)
    addi    1,1,16
    blr
    .size bench_paired, . - bench_paired
    .section .note.GNU-stack, "", @progbits
