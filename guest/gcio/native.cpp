// The GameCube I/O program's one native function tells it how long to wait for a held button;
// everything else it does is guest code, printing through the kit's services.
#include "kit_native.h"

#include <stdlib.h>

extern "C" void native_gcio_pad_wait_seconds(void) {
    const char *value = getenv("GCIO_PAD_WAIT");
    long seconds = value ? strtol(value, nullptr, 10) : 0;
    kit_return(seconds > 0 && seconds < 60 ? (uint32_t)seconds : 0);
}
