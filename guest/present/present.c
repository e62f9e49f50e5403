/* Presents pictures until the console is turned off: the window's loading screen gives way to the
   renderer's pictures and the frame rate counts them. Its entry point is native until the graphics
   pipe draws the game's own pictures. */
#include "kit.h"

KIT_NATIVE_STUB(void, native_present_start, (void))
