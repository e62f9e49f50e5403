// The graphics FIFO program's native side: what the game's OS does for it. Installing the
// external-interrupt handler and the current context, and returning from the handler by loading
// the interrupted context, as the OS's own exception code would.
#include "kit_native.h"

#define GXFIFO_EXTERNAL_HANDLER_ADDR 0x80003010u  // the OS's exception table, entry 4
#define GXFIFO_CURRENT_CONTEXT_ADDR 0x800000D4u
#define GXFIFO_ACTIVE_THREADS_ADDR 0x800000DCu

extern "C" void native_gxfifo_install(void) {
    uint32_t handler = kit_arg(0), context = kit_arg(1);
    KIT_EXPECT_EQ(handler != 0 && context != 0, 1);
    guest_write32(GXFIFO_EXTERNAL_HANDLER_ADDR, handler);
    guest_write32(GXFIFO_CURRENT_CONTEXT_ADDR, context);
    guest_write32(GXFIFO_ACTIVE_THREADS_ADDR, context);
}

extern "C" void native_gxfifo_return(void) {
    cpu()->gpr[3] = guest_read32(GXFIFO_CURRENT_CONTEXT_ADDR);
    load_context();
}
