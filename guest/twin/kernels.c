/* The twin kernels (see twin.h): CRC, hashing, sorting, 64-bit arithmetic through libgcc, switch
   tables, function pointers, recursion, double and float arithmetic, conversions and explicit
   fused multiply-add. Each returns one 64-bit result. */
#include "twin.h"

/* Shared state of twin_random. Each kernel that draws from it sets its own seed first, so its
   draws do not depend on which kernels ran before it. */
static uint32_t twin_seed;

static uint32_t twin_random(void) {
    /* One step of a linear congruential generator. The unsigned arithmetic wraps modulo 2^32,
       which is defined behaviour, so both builds produce the same sequence. */
    twin_seed = twin_seed * 1664525u + 1013904223u;
    return twin_seed;
}

/* Returns the exact IEEE bit pattern through a union, so results are compared bit for bit rather
   than as values that might compare equal while differing. */
static uint64_t twin_bits_of_double(double d) {
    union { uint64_t u; double d; } value;
    value.d = d;
    return value.u;
}
static uint32_t twin_bits_of_float(float f) {
    union { uint32_t u; float f; } value;
    value.f = f;
    return value.u;
}

/* ---- CRC-32 over 4 KiB ---- */
static uint32_t twin_crc_table[256];
static uint8_t twin_bytes[4096];

/* Rebuilds the table on every call, so the kernel needs no earlier setup. It also fills
   twin_bytes, which twin_bits later reads, so crc32 must run before bits. */
static uint64_t twin_crc32(void) {
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        twin_crc_table[n] = c;
    }
    twin_seed = 1;
    for (uint32_t i = 0; i < sizeof twin_bytes; i++)
        twin_bytes[i] = (uint8_t)(twin_random() >> 24);
    /* The usual CRC-32 framing: the register starts all ones and the result is inverted at the
       end. */
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < sizeof twin_bytes; i++)
        crc = twin_crc_table[(crc ^ twin_bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

/* ---- FNV-1a 64 and a 32-bit mixing hash ---- */
static uint64_t twin_hash(void) {
    uint64_t fnv = 0xCBF29CE484222325ull;
    uint32_t mix = 0;
    twin_seed = 7;
    for (int i = 0; i < 2048; i++) {
        uint8_t byte = (uint8_t)twin_random();
        fnv = (fnv ^ byte) * 0x100000001B3ull;
        mix = (mix ^ byte) * 0x9E3779B1u;
        /* Rotates the 32-bit mix left by 13 after each multiply. */
        mix = (mix << 13) | (mix >> 19);
    }
    return fnv ^ ((uint64_t)mix << 17);
}

/* ---- 64-bit arithmetic: division and remainder through libgcc, shifts, multiplies ---- */
static uint64_t twin_wide(void) {
    uint64_t sum = 0;
    int64_t signed_sum = 0;
    twin_seed = 99;
    for (int i = 0; i < 300; i++) {
        uint64_t a = (uint64_t)twin_random() << 32 | twin_random();
        /* Forcing the low bit to 1 keeps b nonzero, so a / b and a % b never divide by zero. The
           shift of 0 to 31 varies the divisor's size. */
        uint64_t b = ((uint64_t)twin_random() << (twin_random() % 32)) | 1;
        /* The signed divisor alternates in sign with i. It is b >> 1, which is 0 when the draw
           shifted into b was 0, hence the check below. */
        int64_t sa = (int64_t)a, sb = (int64_t)(b >> 1) * ((i & 1) ? -1 : 1);
        /* The shift counts i % 64 and i % 63 both stay below 64, so neither shift is undefined.
           The products wrap modulo 2^64. */
        sum += a / b + a % b + (a >> (i % 64)) + (a << (i % 63)) + a * b;
        if (sb != 0)
            signed_sum += sa / sb + sa % sb + (sa >> (i % 64));
        /* Widening 32×32 products, unsigned and signed. Each one fits in 64 bits, so neither
           overflows. */
        sum += (uint64_t)((uint32_t)a * (uint64_t)(uint32_t)b) + (uint64_t)((int64_t)(int32_t)a * (int32_t)b);
    }
    return sum ^ (uint64_t)signed_sum;
}

/* ---- quicksort (recursion) of signed words ---- */
static int32_t twin_values[600];

/* Hoare-style partition around the middle element. When the loop ends, j < i, and the two
   recursive calls cover [low, j] and [i, high]. */
static void twin_quicksort(int32_t *values, int low, int high) {
    if (low >= high)
        return;
    int32_t pivot = values[(low + high) / 2];
    int i = low, j = high;
    while (i <= j) {
        /* Both scans stop at the pivot's value at the latest, so i and j never run past the range
           while the pivot lies inside it. */
        while (values[i] < pivot)
            i++;
        while (values[j] > pivot)
            j--;
        if (i <= j) {
            int32_t t = values[i];
            values[i] = values[j];
            values[j] = t;
            i++;
            j--;
        }
    }
    twin_quicksort(values, low, j);
    twin_quicksort(values, i, high);
}

static uint64_t twin_sort(void) {
    twin_seed = 3;
    int count = (int)(sizeof twin_values / sizeof twin_values[0]);
    for (int i = 0; i < count; i++)
        twin_values[i] = (int32_t)twin_random();
    twin_quicksort(twin_values, 0, count - 1);
    uint64_t hash = 0;
    for (int i = 0; i < count; i++) {
        /* Checks that the output is ascending. On failure it returns a fixed marker instead of a
           hash. */
        if (i && twin_values[i - 1] > twin_values[i])
            return 0xBAD;
        hash = hash * 31 + (uint32_t)twin_values[i];
    }
    return hash;
}

/* ---- a bytecode machine: a dense switch, compiled to a jump table ---- */
static uint64_t twin_switch(void) {
    /* Opcodes 0 to 13. Opcode 13 has no case and takes the default path. */
    static const uint8_t program[] = {0, 7, 1, 3, 2, 4, 5, 6, 8, 9, 10, 11, 3, 2, 1, 0, 12, 13, 5, 7};
    uint32_t acc = 1, x = 3;
    uint64_t trace = 0;
    for (int round = 0; round < 200; round++) {
        for (unsigned pc = 0; pc < sizeof program; pc++) {
            switch (program[pc]) {
            case 0: acc += x; break;
            case 1: acc ^= acc << 7; break;
            case 2: acc -= 0x1234567; break;
            case 3: x = acc >> 3; break;
            case 4: acc *= 2654435761u; break;
            case 5: acc = (acc >> 11) | (acc << 21); break;
            case 6: x ^= 0x55AA55AA; break;
            case 7: acc += round; break;
            case 8: acc = ~acc; break;
            case 9: x += acc & 0xFF; break;
            case 10: acc |= x & 0x1010; break;
            case 11: acc &= 0xFFFFF7FF; break;
            case 12: x = x * 5 + 1; break;
            default: acc += 13; break;
            }
        }
        /* Folds acc and x into the trace once per round, with x placed in the high half. */
        trace = trace * 1099511628211ull + acc + ((uint64_t)x << 32);
    }
    return trace;
}

/* ---- function pointers ---- */
static uint32_t twin_f0(uint32_t v) { return v + 0x9E3779B9u; }
static uint32_t twin_f1(uint32_t v) { return v ^ (v >> 15); }
static uint32_t twin_f2(uint32_t v) { return v * 0x85EBCA6Bu; }
static uint32_t twin_f3(uint32_t v) { return (v << 5) | (v >> 27); }
static uint32_t twin_f4(uint32_t v) { return v - 12345; }
static uint32_t twin_f5(uint32_t v) { return ~v; }
static uint32_t twin_f6(uint32_t v) { return v / 3 + v % 7; }
static uint32_t twin_f7(uint32_t v) { return (uint32_t)((int32_t)v >> 3); }

static uint64_t twin_pointers(void) {
    static uint32_t (*const functions[8])(uint32_t) = {twin_f0, twin_f1, twin_f2, twin_f3, twin_f4, twin_f5, twin_f6, twin_f7};
    uint32_t v = 0x12345678;
    uint64_t total = 0;
    twin_seed = 11;
    for (int i = 0; i < 5000; i++) {
        /* The top three bits of each draw, 0 to 7, pick one of the eight functions. */
        v = functions[twin_random() >> 29](v);
        total += v;
    }
    return total;
}

/* ---- recursion ---- */
static uint32_t twin_ackermann(uint32_t m, uint32_t n) {
    if (m == 0)
        return n + 1;
    if (n == 0)
        return twin_ackermann(m - 1, 1);
    return twin_ackermann(m - 1, twin_ackermann(m, n - 1));
}
static uint32_t twin_fibonacci(uint32_t n) { return n < 2 ? n : twin_fibonacci(n - 1) + twin_fibonacci(n - 2); }

/* A(2, 9) = 2·9 + 3 = 21 goes in the high word and fib(20) = 6765 in the low word. */
static uint64_t twin_recursion(void) { return (uint64_t)twin_ackermann(2, 9) << 32 | twin_fibonacci(20); }

/* ---- double arithmetic ---- */
static double twin_sqrt(double x) {
    /* Newton's iteration for the square root, run for a fixed 40 steps rather than until it
       converges, so both builds perform the same operations. */
    double r = x > 1 ? x / 2 : 1;
    for (int i = 0; i < 40; i++)
        r = 0.5 * (r + x / r);
    return r;
}

static uint64_t twin_doubles(void) {
    double basel = 0, alternating = 0;
    /* The two partial sums approach π²/6 and π. */
    for (int k = 1; k <= 2000; k++) {
        basel += 1.0 / ((double)k * k);
        alternating += ((k & 1) ? 4.0 : -4.0) / (2.0 * k - 1);
    }
    uint32_t escaped = 0;
    for (int py = 0; py < 24; py++) {
        for (int px = 0; px < 32; px++) {
            /* A 32×24 grid over real parts from −2 and imaginary parts from −1.2, stepping by
               2.5/32 and 2.4/24. escaped adds up each point's iteration count, capped at 100. */
            double cr = -2.0 + px * (2.5 / 32), ci = -1.2 + py * (2.4 / 24), zr = 0, zi = 0;
            int n = 0;
            while (n < 100 && zr * zr + zi * zi <= 4.0) {
                double t = zr * zr - zi * zi + cr;
                zi = 2 * zr * zi + ci;
                zr = t;
                n++;
            }
            escaped += (uint32_t)n;
        }
    }
    double root = twin_sqrt(2.0) * twin_sqrt(12345.678);
    /* Multiplication binds tighter than ^, so the second and third bit patterns are multiplied by
       3 and 7 before everything is XORed. */
    return twin_bits_of_double(basel) ^ twin_bits_of_double(alternating) * 3 ^ twin_bits_of_double(root) * 7 ^ escaped;
}

/* ---- float arithmetic ---- */
static uint64_t twin_floats(void) {
    float dot = 0, x = 0.5f, y = 1.25f;
    uint32_t trace = 0;
    for (int i = 0; i < 3000; i++) {
        /* a runs from −1.5 to 1.5 in steps of 1/32, and b from 1 down to 1/13. */
        float a = (float)(i % 97) * 0.03125f - 1.5f, b = 1.0f / (float)(i % 13 + 1);
        dot += a * b;
        x = x * 1.0001f + b * 0.5f - y / 64.0f;
        y = y - x * 0.001f;
        trace = trace * 33 + twin_bits_of_float(dot);
    }
    /* Shifts bind tighter than ^: x's bits go in the high word, y's in the low word, and trace is
       shifted by 7 and mixed in. */
    return (uint64_t)twin_bits_of_float(x) << 32 ^ twin_bits_of_float(y) ^ (uint64_t)trace << 7;
}

/* ---- conversions ---- */
static uint64_t twin_conversions(void) {
    uint64_t total = 0;
    twin_seed = 5;
    for (int i = 0; i < 500; i++) {
        int32_t s = (int32_t)twin_random();
        uint32_t u = twin_random();
        uint64_t wide = (uint64_t)twin_random() << 32 | twin_random();
        /* The divisors keep every later float-to-integer conversion in range. For example, |ds| ≤
           2^31/7 ≈ 3.07e8, and fs / 100000 ≤ about 3068, which fits int16_t. */
        double ds = (double)s / 7.0, du = (double)u * 1.5, dw = (double)wide, dsw = (double)(int64_t)wide;
        float fs = (float)ds, fu = (float)u;
        total += twin_bits_of_double(ds) + twin_bits_of_double(du) + twin_bits_of_double(dw) + twin_bits_of_double(dsw);
        total += twin_bits_of_float(fs) + twin_bits_of_float(fu) + twin_bits_of_double((double)fs);
        total += (uint64_t)(int64_t)(int32_t)ds + (uint32_t)(du / 4.0) + (uint64_t)(dw / 3.0) + (uint64_t)(int64_t)(dsw / 5.0);
        total += (uint64_t)(int64_t)(int16_t)(int32_t)(fs / 100000.0f);
    }
    return total;
}

/* ---- explicit fused multiply-add ---- */
static uint64_t twin_fused(void) {
    double d = 1.0 / 3.0, dsum = 0;
    float f = 1.0f / 3.0f, fsum = 0;
    uint64_t trace = 0;
    for (int i = 1; i <= 400; i++) {
        double a = d * i, b = 1.0 + 1.0 / i;
        float fa = f * (float)i, fb = 1.0f + 1.0f / (float)i;
        /* The second fma gives the rounding error of a * b exactly. Explicit builtins make both
           builds fuse here whatever contraction settings they use. */
        dsum = __builtin_fma(a, b, dsum) - __builtin_fma(a, b, -(a * b));
        fsum = __builtin_fmaf(fa, fb, fsum) + __builtin_fmaf(fa, -fb, fa * fb) * 1024.0f;
        trace = trace * 17 + twin_bits_of_double(dsum) + twin_bits_of_float(fsum);
    }
    /* A sum that lies just above a single-precision midpoint: rounding once gives 1 + 2^-23.
       Volatile, so neither compiler folds it. */
    volatile float small = 0x1.001p-24f, near_one = 0x1.ffe002p-1f, one = 1.0f;
    float rounded = __builtin_fmaf(small, near_one, one);
    return trace ^ twin_bits_of_float(rounded);
}

/* ---- bytes and bits ---- */
static uint64_t twin_bits(void) {
    uint64_t total = 0;
    twin_seed = 17;
    for (int i = 0; i < 1000; i++) {
        /* OR-ing in 1 keeps v nonzero, since __builtin_clz(0) is undefined. */
        uint32_t v = twin_random() | 1;
        uint32_t swapped = (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
        uint32_t ones = 0;
        /* Each pass clears the lowest set bit, so the loop runs once per 1 bit in v. */
        for (uint32_t t = v; t; t &= t - 1)
            ones++;
        /* Reads twin_bytes at indices up to 1001, so it depends on the data twin_crc32 left there. */
        uint16_t half = (uint16_t)(twin_bytes[i] << 8 | twin_bytes[i + 1]);
        int8_t signed_byte = (int8_t)twin_bytes[i + 2];
        total += swapped + ones + (uint32_t)__builtin_clz(v) + half + (uint64_t)(int64_t)signed_byte;
        total ^= (uint64_t)(v % 1000003u) << (i % 32);
    }
    return total;
}

/* main runs the kernels in this order, and crc32 must come before bits. */
const struct twin_kernel twin_kernels[] = {
    {"crc32", twin_crc32},         {"hash", twin_hash},         {"wide", twin_wide},
    {"sort", twin_sort},           {"switch", twin_switch},     {"pointers", twin_pointers},
    {"recursion", twin_recursion}, {"doubles", twin_doubles},   {"floats", twin_floats},
    {"conversions", twin_conversions}, {"fused", twin_fused},   {"bits", twin_bits},
};
/* Derived from the array's size, so adding a kernel to the table needs nothing else. */
const int twin_kernel_count = (int)(sizeof twin_kernels / sizeof twin_kernels[0]);
