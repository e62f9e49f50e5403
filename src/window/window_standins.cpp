// Stand-ins for the calls the window makes into parts of the console that are not built yet: the
// hardware bus's power button, console power-off and reset, bug reports, system settings, gamepads
// and the overlay menu.
//
// Every function here is a weak definition with the name its owner will give it, answering as the
// console does when the part is absent (no overlay, no controller bindings, default settings), so
// the window's behaviour is complete today and each real definition replaces its stand-in at link
// time when the part lands. This file then shrinks until it can be deleted.
//
// Names kept as their owners define them (no module prefix): every function in this file.
//
// Threads: as the real functions (the window calls them on the main thread; power-off from any).
#include "window/window.h"

#include "gx/gx.h"
#include "runtime/runtime.h"
#include "vulkan/vulkan.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define WINDOW_STANDIN __attribute__((weak))

// ---- power ----

// Without the hardware bus nothing listens for the button: the console turns off at once.
WINDOW_STANDIN bool power_button_press(void) { console_power_off("off"); }

// Saves the pipeline cache, then ends through the flushes a stop runs (the gaps file, the profile),
// without exit hooks that could race the threads still running.
WINDOW_STANDIN void console_power_off(const char *how) {
    (void)how;
    gx_vulkan_save_cache();
    stop_quietly(STOP_POWER_OFF);
}

// Without console mode to restart the process, a reset turns the console off.
WINDOW_STANDIN void console_hot_reset(void) {
    fprintf(stderr, "console: a reset restarts the console, which this build can't do yet, so it turns off\n");
    console_power_off("off");
}

// ---- diagnostics and system settings ----

WINDOW_STANDIN void diag_request_report(void) {
    fprintf(stderr, "diag: this build can't make bug reports yet\n");
}

// The aspect setting follows SKERRY_ASPECT the way start-up writes it into the console's settings.
WINDOW_STANDIN int files_system_setting_byte(const char *name, int fallback) {
    const char *aspect = getenv("SKERRY_ASPECT");
    if (strcmp(name, "IPL.AR") == 0 && aspect)
        return strcmp(aspect, "4:3") == 0 ? 0 : 1;
    return fallback;
}

// ---- gamepads and the overlay ----

WINDOW_STANDIN double pads_wait_seconds(void) { return 0.05; }
WINDOW_STANDIN void pads_poll(void) {}
WINDOW_STANDIN void overlay_toggle(void) {}
WINDOW_STANDIN bool overlay_is_open(void) { return false; }
WINDOW_STANDIN bool overlay_key(int key, int action) {
    (void)key, (void)action;
    return false;
}
WINDOW_STANDIN void overlay_move(double x, double y) { (void)x, (void)y; }
WINDOW_STANDIN void overlay_click(double x, double y, int button, int action) { (void)x, (void)y, (void)button, (void)action; }
