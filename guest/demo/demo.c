/* The bundled demo: a kit program whose C runs in the interpreter from its first instruction. It
   greets, computes a few things, prints them through the kit's native stubs and ends with 0. */
#include "kit.h"

static const char demo_greeting[] = "Morrow demo: hello from the guest program";

static u32 demo_fibonacci(u32 n) { return n < 2 ? n : demo_fibonacci(n - 1) + demo_fibonacci(n - 2); }

/* CRC-32 of a text, bit by bit. */
static u32 demo_crc32(const char *text) {
    u32 crc = 0xFFFFFFFFu;
    for (const u8 *p = (const u8 *)text; *p; p++) {
        crc ^= *p;
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

/* The number of primes below a limit, by trial division. */
static u32 demo_primes_below(u32 limit) {
    u32 count = 0;
    for (u32 n = 2; n < limit; n++) {
        u32 d = 2;
        while (d * d <= n && n % d)
            d++;
        count += d * d > n;
    }
    return count;
}

int main(void) {
    native_kit_print(demo_greeting);
    native_kit_print_hex("fibonacci(24):", demo_fibonacci(24));
    native_kit_print_hex("primes below 10000:", demo_primes_below(10000));
    native_kit_print_hex("crc32 of the greeting:", demo_crc32(demo_greeting));
    return 0;
}
