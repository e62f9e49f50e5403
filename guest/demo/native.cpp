// The demo's native side: the runtime's input host calls behind the demo's stubs, how long to run,
// and printing player 1's state.
#include "kit_native.h"

#include "input/input.h"

#include <stdlib.h>

// The host calls take their arguments from r3 and r4 as they stand and answer in r3.
extern "C" void native_demo_probe(void) { input_probe(); }
extern "C" void native_demo_read(void) { input_read(); }

// SKERRY_DEMO_SECONDS, or 0 (until the window is closed).
extern "C" void native_demo_seconds(void) {
    const char *seconds = getenv("SKERRY_DEMO_SECONDS");
    long value = seconds ? strtol(seconds, nullptr, 10) : 0;
    kit_return(value > 0 && value < 100000 ? (uint32_t)value : 0);
}

// The buttons held by name, and the marker on its track.
static void demo_describe(uint32_t buttons, uint32_t bar, char *text, size_t size) {
    static const char *const names[] = {"left", "right", "down", "up", "plus", "?", "?", "?", "two", "one", "b",
                                        "a", "minus", "?", "?", "home", "l", "r", "zl", "zr", "c", "z"};
    size_t used = (size_t)snprintf(text, size, "[");
    for (uint32_t at = 0; at <= 39 && used < size; at++)
        used += (size_t)snprintf(text + used, size - used, "%c", at == bar ? 'O' : '-');
    used += (size_t)snprintf(text + used, size - used, "] held:");
    for (uint32_t bit = 0; bit < sizeof names / sizeof names[0] && used < size; bit++)
        if (buttons & (1u << bit))
            used += (size_t)snprintf(text + used, size - used, " %s", names[bit]);
}

extern "C" void native_demo_show(void) {
    uint32_t buttons = kit_arg(0), pressed = kit_arg(1), released = kit_arg(2), bar = kit_arg(5);
    int32_t x = (int32_t)kit_arg(3), y = (int32_t)kit_arg(4);
    char text[256];
    demo_describe(buttons, bar, text, sizeof text);
    fprintf(stderr, "demo: buttons %08x pressed %08x released %08x pointer %d %d %s\n", buttons, pressed, released, x,
            y, text);
}
