// The wait program's native code: a game still loading. It never returns; closing the window (or a
// stop signal) turns the console off.
#include "kit_native.h"

extern "C" void native_wait_start(void) {
    for (;;)
        sleep(1);
}
