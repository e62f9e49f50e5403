/* The kit's guest services: stubs that run native code, and the few library functions the
   compiler may call on its own. */
#include "kit.h"

KIT_NATIVE_STUB(void, native_kit_print, (const char *text))
KIT_NATIVE_STUB(void, native_kit_print_hex, (const char *label, u32 value))
KIT_NATIVE_STUB(void, native_kit_exit, (int code))
KIT_NATIVE_STUB(void, native_kit_fail, (const char *what, u32 got, u32 expected))

void *memcpy(void *to, const void *from, unsigned long bytes) {
    u8 *d = to;
    const u8 *s = from;
    while (bytes--)
        *d++ = *s++;
    return to;
}

void *memset(void *to, int value, unsigned long bytes) {
    u8 *d = to;
    while (bytes--)
        *d++ = (u8)value;
    return to;
}
