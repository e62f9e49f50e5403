/* The interpreter benchmark's kernels (bench/interpreter_bench.cpp): the same C runs interpreted
   (from this folder's guest program) and natively, and the benchmark reports guest instructions per
   second and the ratio between the two. */
#ifndef BENCH_H
#define BENCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Integer: a table-driven CRC-32 over a buffer, several times. */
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
