/* The benchmark's guest program: the kernels are what matters (the benchmark loads the ELF and
   calls them); main runs each once so the program also stands on its own. */
#include "kit.h"
#include "bench.h"

float bench_pairs_a[512], bench_pairs_b[512];

/* The integer kernel again, in MEM2: jumps there have no code slot, so finding out that they have
   no native code must not cost a search of the title's function table every time. */
__attribute__((noinline, section(".mem2text"))) uint32_t bench_integer_mem2(uint32_t rounds) {
    return bench_integer_body(rounds);
}

int main(void) {
    for (int i = 0; i < 512; i++) {
        bench_pairs_a[i] = (float)(i % 17) * 0.25f;
        bench_pairs_b[i] = 1.0f / (float)(i % 5 + 1);
    }
    native_kit_print_hex("integer", bench_integer(1));
    native_kit_print_hex("float", bench_float(1));
    native_kit_print_hex("calls", bench_calls(10));
    native_kit_print_hex("paired", bench_paired(1));
    return 0;
}
