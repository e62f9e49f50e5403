// The diag program's native code.
//
// The entry point runs eight frames. Each frame calls the work function and the picture function
// through dispatch, as guest code would, so the title library's call counters count them; the
// work marks itself on the timeline with its callers, the picture marks a present and reports a
// shown frame, and every frame ends with an interrupt poll.
#include "kit_native.h"

#include "launcher/launcher.h"

#define DIAG_FRAMES 8

extern "C" void native_diag_work(void) {
    const uint32_t calls[4] = {0x80004100, 0x80004200, 0, 0};
    timeline_mark_calls("kit work", 'B', calls);
    timeline_mark("kit work", 'E');
}

extern "C" void native_diag_picture(void) {
    timeline_mark("present", 'B');
    timeline_mark("present", 'E');
    timeline_frame_shown();
}

extern "C" void native_diag_start(void) {
    uint32_t work = kit_guest_address("native_diag_work");
    uint32_t picture = kit_guest_address("native_diag_picture");
    KIT_EXPECT_EQ(work != 0 && picture != 0, 1);
    for (int frame = 0; frame < DIAG_FRAMES; frame++) {
        dispatch(work);
        dispatch(picture);
        poll_interrupts();
    }
    fprintf(stderr, "diag: %d frames\n", DIAG_FRAMES);
}
