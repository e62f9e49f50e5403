/* The interpreter benchmark's kernels (bench/interpreter_bench.cpp): the same C runs interpreted
   (from this folder's guest program) and natively, and the benchmark reports guest instructions per
   second and the ratio between the two. */
#ifndef BENCH_H
#define BENCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Integer: a table-driven CRC-32 over a buffer, several times. The body is here so the guest
   program can also place a copy in MEM2 (bench_integer_mem2, main.c). */
extern uint32_t bench_table[256];
extern uint8_t bench_buffer[2048];

static inline __attribute__((always_inline)) uint32_t bench_integer_body(uint32_t rounds) {
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        bench_table[n] = c;
    }
    uint32_t seed = 1;
    for (uint32_t i = 0; i < sizeof bench_buffer; i++) {
        seed = seed * 1664525u + 1013904223u;
        bench_buffer[i] = (uint8_t)(seed >> 24);
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t round = 0; round < rounds; round++) {
        for (uint32_t i = 0; i < sizeof bench_buffer; i++)
            crc = bench_table[(crc ^ bench_buffer[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

uint32_t bench_integer(uint32_t rounds);
/* Floating point: a Mandelbrot set in doubles, and a float recurrence. */
uint32_t bench_float(uint32_t rounds);
/* Calls: recursive Fibonacci, one call per step. */
uint32_t bench_calls(uint32_t n);
/* Paired singles (guest: paired.S; host: the same arithmetic on float pairs): a dot product of
   `pairs` pairs, `rounds` times; returns the last sum's bits. */
uint32_t bench_paired(uint32_t rounds);

#ifdef __cplusplus
}
#endif

#endif
