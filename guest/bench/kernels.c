/* The benchmark's C kernels (see bench.h), compiled for the guest and for the host. */
#include "bench.h"

static uint32_t bench_table[256];
static uint8_t bench_buffer[2048];

uint32_t bench_integer(uint32_t rounds) {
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

uint32_t bench_float(uint32_t rounds) {
    uint32_t escaped = 0;
    for (uint32_t round = 0; round < rounds; round++) {
        for (int py = 0; py < 16; py++) {
            for (int px = 0; px < 16; px++) {
                double cr = -2.0 + px * (2.5 / 16), ci = -1.2 + py * (2.4 / 16), zr = 0, zi = 0;
                int n = 0;
                while (n < 64 && zr * zr + zi * zi <= 4.0) {
                    double t = zr * zr - zi * zi + cr;
                    zi = 2 * zr * zi + ci;
                    zr = t;
                    n++;
                }
                escaped += (uint32_t)n;
            }
        }
    }
    return escaped;
}

uint32_t bench_calls(uint32_t n) { return n < 2 ? n : bench_calls(n - 1) + bench_calls(n - 2); }
