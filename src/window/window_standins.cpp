// Stand-ins for the calls the window makes into parts of the console that are not built yet: the
// launcher's settings, the hardware bus's power button, console power-off, bug reports, system
// settings, gamepads, the overlay menu, controller settings and the input model.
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

// ---- launcher settings ----

WINDOW_STANDIN void launcher_load(launcher_settings *settings) {
    *settings = {};
    snprintf(settings->scale, sizeof settings->scale, "5/2");
    snprintf(settings->aspect, sizeof settings->aspect, "16:9");
    snprintf(settings->vsync, sizeof settings->vsync, "on");
    snprintf(settings->attachment, sizeof settings->attachment, "nunchuk");
    settings->shader_cache = true;
    settings->volume = 100;
    settings->show_fps = true;
    snprintf(settings->audio_buffer, sizeof settings->audio_buffer, "150");
    settings->save_backups = true;
    snprintf(settings->anti_aliasing, sizeof settings->anti_aliasing, "Off");
    snprintf(settings->anisotropic, sizeof settings->anisotropic, "Off");
}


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

// ---- controller settings: no bindings, no keyboard or mouse player ----

WINDOW_STANDIN int controllers_keyboard_player(void) { return -1; }
WINDOW_STANDIN int controllers_mouse_player(void) { return -1; }
WINDOW_STANDIN bool controllers_mouse_points(int player) {
    (void)player;
    return false;
}
WINDOW_STANDIN int controllers_controls_for(int key, int *controls, int limit) {
    (void)key, (void)controls, (void)limit;
    return 0;
}

// ---- the input model ----

WINDOW_STANDIN void input_hold(int player, uint32_t bits, bool on) { (void)player, (void)bits, (void)on; }
WINDOW_STANDIN void input_stick(int player, float x, float y) { (void)player, (void)x, (void)y; }
WINDOW_STANDIN void input_nunchuk_stick(int player, float x, float y) { (void)player, (void)x, (void)y; }
WINDOW_STANDIN void input_shake(int player) { (void)player; }
WINDOW_STANDIN int input_attachment(int player) {
    (void)player;
    return 2;
}
WINDOW_STANDIN void input_attach(int player, int attachment) { (void)player, (void)attachment; }
WINDOW_STANDIN int input_attachment_named(const char *name) {
    static const char *const names[] = {"none", "nunchuk", "classic"};
    for (int i = 0; i < 3; i++) {
        if (strcmp(name, names[i]) == 0)
            return i;
    }
    return -1;
}
WINDOW_STANDIN int input_motionplus(int player) {
    (void)player;
    return 0;
}
WINDOW_STANDIN void input_attach_motionplus(int player, int on) { (void)player, (void)on; }
WINDOW_STANDIN void input_pointer(int player, float x, float y) { (void)player, (void)x, (void)y; }
WINDOW_STANDIN void input_board_toggle(void) {}
WINDOW_STANDIN void input_board_nudge(float x, float y) { (void)x, (void)y; }
