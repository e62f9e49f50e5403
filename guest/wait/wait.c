/* Starts and then waits without ever showing a picture, so the window keeps its loading screen
   until it is closed. Its entry point is native until the interpreter runs the rest. */
#include "kit.h"

KIT_NATIVE_STUB(void, native_wait_start, (void))
