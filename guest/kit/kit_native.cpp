// Native side of the kit's guest services; linked into every kit program's title library.
#include "kit_native.h"

extern "C" void native_kit_print(void) {
    print_guest_text(kit_arg(0));
    fputc('\n', stderr);
}

extern "C" void native_kit_print_hex(void) {
    print_guest_text(kit_arg(0));
    fprintf(stderr, " %08x\n", kit_arg(1));
}

// The program's own verdict: 0 lets the program return normally; anything else ends the process.
extern "C" void native_kit_exit(void) {
    uint32_t code = kit_arg(0);
    if (code == 0)
        return;
    fprintf(stderr, "kit: the program ended with %u\n", code);
    fflush(stderr);
    _exit((int)(code & 0xFF));
}

extern "C" void native_kit_fail(void) {
    fputs("kit: check failed: ", stderr);
    print_guest_text(kit_arg(0));
    fprintf(stderr, " (got %#x, expected %#x)\n", kit_arg(1), kit_arg(2));
    fflush(stderr);
    _exit(KIT_FAILED_EXIT);
}
