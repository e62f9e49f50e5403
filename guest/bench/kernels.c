/* The benchmark's C kernels (see bench.h), compiled for the guest and for the host. */
#include "bench.h"

/* Rebuilt and refilled by bench_integer_body on every call before the CRC loop reads them, so they
   hold no state between calls. */
uint32_t bench_table[256];
uint8_t bench_buffer[2048];

uint32_t bench_integer(uint32_t rounds) { return bench_integer_body(rounds); }

uint32_t bench_float(uint32_t rounds) {
    uint32_t escaped = 0;
    for (uint32_t round = 0; round < rounds; round++) {
        for (int py = 0; py < 16; py++) {
            for (int px = 0; px < 16; px++) {
                /* A 16-by-16 grid: cr runs from -2.0 to 0.34375 and ci from -1.2 to 1.05. */
                double cr = -2.0 + px * (2.5 / 16), ci = -1.2 + py * (2.4 / 16), zr = 0, zi = 0;
                int n = 0;
                while (n < 64 && zr * zr + zi * zi <= 4.0) {
                    double t = zr * zr - zi * zi + cr;
                    zi = 2 * zr * zi + ci;
                    zr = t;
                    n++;
                }
                /* Adds the iteration count, capped at 64, so each round adds at most 256 × 64 =
                   16384. */
                escaped += (uint32_t)n;
            }
        }
    }
    return escaped;
}

/* One call per step, e.g. bench_calls(10) returns 55. */
uint32_t bench_calls(uint32_t n) { return n < 2 ? n : bench_calls(n - 1) + bench_calls(n - 2); }
