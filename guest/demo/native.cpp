// The demo's native code: the entry point prints the guest's greeting and returns, which ends
// the program normally.
#include "kit_native.h"

extern "C" void native_demo_start(void) {
    uint32_t greeting = kit_guest_address("demo_greeting");
    KIT_EXPECT_EQ(greeting != 0, 1);
    print_guest_text(greeting);
    fputc('\n', stderr);
}
