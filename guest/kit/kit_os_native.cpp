// Native side of the kit's minimal OS (kit_os.c): returning from an interrupt and idling, through
// the runtime's own services for translated code.
#include "kit_native.h"

// The interrupt handler is done: the interrupted context runs on (r3 holds its record).
extern "C" void native_kit_load_context(void) { load_context(); }

extern "C" void native_kit_idle_wait(void) { idle_wait(); }
