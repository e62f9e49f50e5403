// The gamestart program's native code: one line per answer, with the bytes it produced in
// hexadecimal. Every request itself goes from guest code through IPC to ES and the disc device.
#include "kit_native.h"

extern "C" void native_gamestart_print(void) {
    uint32_t address = kit_arg(2), length = kit_arg(3);
    fputs("gamestart: ", stderr);
    print_guest_text(kit_arg(0));
    fprintf(stderr, " -> %d", (int32_t)kit_arg(1));
    if (length && guest_range_is_ram(address, length)) {
        fputc(' ', stderr);
        for (uint32_t i = 0; i < length; i++)
            fprintf(stderr, "%02x", guest_read8(address + i));
    }
    fputc('\n', stderr);
}
