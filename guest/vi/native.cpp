// Native side of the video program: the timing it asks for, and how fast guest time ran against
// the host's clock over the second it counted (SKERRY_SPEED makes guest time run faster).
#include "kit_native.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

static uint64_t vi_native_host_ns[2], vi_native_ticks[2];

extern "C" void native_vi_mode(void) {
    const char *mode = getenv("VI_MODE");
    kit_return(mode && strcmp(mode, "pal") == 0 ? 1 : 0);
}

extern "C" void native_vi_clock_mark(void) {
    uint32_t which = kit_arg(0) & 1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    vi_native_host_ns[which] = (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
    vi_native_ticks[which] = time_base();
    if (which == 0)
        return;
    double host_seconds = (double)(vi_native_host_ns[1] - vi_native_host_ns[0]) / 1e9;
    double guest_seconds = (double)(vi_native_ticks[1] - vi_native_ticks[0]) / 60750000.0;
    fprintf(stderr, "vi: guest time ran %.1f times as fast as the host's\n", guest_seconds / host_seconds);
}
