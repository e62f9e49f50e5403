// The present program's native code: it does what the graphics pipe and the video interface do for
// a game, once per video frame: start the renderer, show the picture, count it as shown. It never
// returns; closing the window (or a stop signal) turns the console off.
#include "kit_native.h"

#include "gx/gx.h"
#include "window/window.h"

#include <time.h>

#define PRESENT_FRAME_NANOSECONDS 16666667L

extern "C" void native_present_start(void) {
    KIT_EXPECT_EQ(gx_backend != nullptr, 1);
    gx_backend->start(nullptr, 0, 132);
    gx_rectangle shown = {0, 0, 640, 456};
    for (;;) {
        gx_backend->present(&shown);
        window_frame_shown();
        struct timespec frame = {0, PRESENT_FRAME_NANOSECONDS};
        nanosleep(&frame, nullptr);
    }
}
