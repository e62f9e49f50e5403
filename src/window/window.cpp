// The game window and the main thread's event loop.
//
// The game runs in one GLFW window. window_create makes it (1280 × 720 when the console's aspect
// setting is wide, 960 × 720 otherwise, titled "Morrow"), installs the key, cursor, mouse-button,
// size and refresh callbacks and asks the graphics back end to make the Vulkan instance and the
// window's surface. window_run then serves the window until it is closed or SIGINT/SIGTERM arrives.
// Each pass of the loop:
//   1. waits for events, at most the gamepads' wait and never more than 0.25 seconds;
//   2. until the first picture is shown, paints the loading screen (when the client area is larger
//      than 15 × 15) and puts it on the window;
//   3. polls the gamepads;
//   4. every half second or more, measures the frame rate (shown in the title when asked for);
//   5. at most once a second, or at once when the overlay changed them, reads the launcher's
//      settings again and applies what changed.
// Closing ends in the console's power button and then power-off (exit code 0), never in a return.
//
// Keys: F8 asks for a bug report, F9 shows or hides the frame rate, F1/F10 open and close the
// overlay (Escape opens it), F11 or Alt+Enter switch full screen; repeats of F1, F9 and F10 do
// nothing. Every other key goes to the overlay first, then to the controls bound to it for the
// keyboard's player. The mouse points and holds A and B for the mouse's player.
//
// "boot-seconds.txt" (in the title's data folder) holds how long the last start took from window
// to first picture; the loading screen estimates its progress from it.
//
// Threads: everything runs on the main thread, which receives all GLFW callbacks, except
// window_loading, window_frame_shown, window_size, window_aspect and window_fills_picture, which any
// thread may call; they share only the atomic fields and the loading text under `loading_lock`.
// Invariant 1: GLFW is called from the main thread only; other threads read sizes the main thread
// stored.
#include "window/window.h"

#include "gx/gx.h"
#include "input/input.h"
#include "runtime/runtime.h"

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>

#include <GLFW/glfw3.h>

#define WINDOW_WIDE_WIDTH 1280
#define WINDOW_NARROW_WIDTH 960
#define WINDOW_HEIGHT 720
#define WINDOW_LONGEST_WAIT_SECONDS 0.25
#define WINDOW_SMALLEST_PAINTED 15
#define WINDOW_RATE_SECONDS 0.5
#define WINDOW_SETTINGS_SECONDS 1.0
#define WINDOW_POWER_OFF_SECONDS 5
#define WINDOW_POWER_OFF_STEP_SECONDS 0.05
#define WINDOW_LEAN 0.6f

struct window_state {
    // Set by window_create, then only read.
    GLFWwindow *window;
    uint32_t aspect_width, aspect_height;
    double created_at; // monotonic seconds
    double last_boot_seconds;
    int mouse_log;     // SKERRY_MOUSE_LOG, -1 until read
    int control_pipe;  // SKERRY_CONTROL, -1 until read

    // Main thread only.
    bool fullscreen;
    int windowed_x, windowed_y, windowed_width, windowed_height;
    bool show_fps;
    double rate, rate_since;
    uint64_t rate_frames_at;
    bool settings_read;
    double settings_read_at;
    launcher_settings settings;
    bool stick_held[4]; // up, down, left, right
    float lean_x, lean_y;
    canvas loading_canvas;
    char painted_text[96];
    int painted_percent;
    bool repaint;

    // Shared with other threads.
    std::atomic<uint32_t> frame_width, frame_height;
    std::atomic<bool> fills_picture;
    std::mutex loading_lock;
    char loading_text[96] = "Starting";    // under loading_lock
    double loading_stage_since;            // under loading_lock
    std::atomic<int> loading_percent;
    std::atomic<bool> loading_done;
    std::atomic<uint64_t> frames_shown;
    std::atomic<bool> settings_dirty;
    std::atomic<int> stop_signal;
};

static constinit window_state window_module = {};

static double window_now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

// ---- queries other threads make ----

void window_loading(const char *text, int percent) {
    {
        std::lock_guard<std::mutex> hold(window_module.loading_lock);
        snprintf(window_module.loading_text, sizeof window_module.loading_text, "%s", text);
        window_module.loading_stage_since = window_now();
    }
    window_module.loading_percent = percent;
}

static void window_write_boot_seconds(double seconds) {
    char path[4096];
    if (!title_data_path("boot-seconds.txt", path, sizeof path))
        return;
    FILE *file = fopen(path, "wbe");
    if (!file)
        return;
    fprintf(file, "%.1f\n", seconds);
    fclose(file);
}

void window_frame_shown(void) {
    if (!window_module.loading_done.exchange(true))
        window_write_boot_seconds(window_now() - window_module.created_at);
    window_module.frames_shown.fetch_add(1);
}

void window_size(uint32_t *width, uint32_t *height) {
    *width = window_module.frame_width.load();
    *height = window_module.frame_height.load();
}

void window_refresh_size(void) {}

void window_aspect(uint32_t *width, uint32_t *height) {
    *width = window_module.aspect_width ? window_module.aspect_width : 16;
    *height = window_module.aspect_height ? window_module.aspect_height : 9;
}

bool window_fills_picture(void) { return window_module.fills_picture.load(); }
GLFWwindow *window_handle(void) { return window_module.window; }
void window_settings_changed(void) { window_module.settings_dirty = true; }
uint64_t window_frames_shown(void) { return window_module.frames_shown.load(); }
bool window_shows_fps(void) { return window_module.show_fps; }
double window_debug_last_boot_seconds(void) { return window_module.last_boot_seconds; }

// ---- title ----

void window_format_title(char *text, size_t size, bool with_rate, double rate) {
    if (with_rate)
        snprintf(text, size, "%s %s - %.0f FPS", WINDOW_TITLE, WINDOW_VERSION, rate);
    else
        snprintf(text, size, "%s %s", WINDOW_TITLE, WINDOW_VERSION);
}

static void window_show_title(void) {
    char text[128];
    window_format_title(text, sizeof text, window_module.show_fps, window_module.rate);
    glfwSetWindowTitle(window_module.window, text);
}

// ---- full screen ----

// The monitor holding the window's centre; the primary monitor when none does.
static GLFWmonitor *window_monitor_at_centre(void) {
    int x = 0, y = 0, width = 0, height = 0, count = 0;
    glfwGetWindowPos(window_module.window, &x, &y);
    glfwGetWindowSize(window_module.window, &width, &height);
    int centre_x = x + width / 2, centre_y = y + height / 2;
    GLFWmonitor **monitors = glfwGetMonitors(&count);
    for (int i = 0; monitors && i < count; i++) {
        int left = 0, top = 0;
        glfwGetMonitorPos(monitors[i], &left, &top);
        const GLFWvidmode *mode = glfwGetVideoMode(monitors[i]);
        if (mode && centre_x >= left && centre_x < left + mode->width && centre_y >= top && centre_y < top + mode->height)
            return monitors[i];
    }
    return glfwGetPrimaryMonitor();
}

void window_set_fullscreen(bool on) {
    GLFWwindow *window = window_module.window;
    if (!window || on == window_module.fullscreen)
        return;
    if (on) {
        GLFWmonitor *monitor = window_monitor_at_centre();
        const GLFWvidmode *mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
        if (!mode)
            return;
        glfwGetWindowPos(window, &window_module.windowed_x, &window_module.windowed_y);
        glfwGetWindowSize(window, &window_module.windowed_width, &window_module.windowed_height);
        glfwSetWindowMonitor(window, monitor, 0, 0, mode->width, mode->height, mode->refreshRate);
        glfwSetInputMode(window, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
    } else {
        glfwSetWindowMonitor(window, nullptr, window_module.windowed_x, window_module.windowed_y,
                             window_module.windowed_width, window_module.windowed_height, 0);
        glfwSetInputMode(window, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
    }
    window_module.fullscreen = on;
}

// ---- keys ----

// F8, F9, F1/F10, Escape, F11 and Alt+Enter; true when the key was one of them.
static bool window_special_key(int key, int action, int mods) {
    bool pressed = action == GLFW_PRESS;
    if (key == GLFW_KEY_F8 && pressed) {
        diag_request_report();
    } else if (key == GLFW_KEY_F9 && pressed) {
        window_module.show_fps = !window_module.show_fps;
        window_show_title();
    } else if ((key == GLFW_KEY_F1 || key == GLFW_KEY_F10) && pressed) {
        overlay_toggle();
    } else if (key == GLFW_KEY_ESCAPE && pressed && !overlay_is_open()) {
        overlay_toggle();
    } else if ((key == GLFW_KEY_F11 && pressed) || (key == GLFW_KEY_ENTER && pressed && (mods & GLFW_MOD_ALT))) {
        window_set_fullscreen(!window_module.fullscreen);
    } else {
        bool quiet_repeat = key == GLFW_KEY_F1 || key == GLFW_KEY_F9 || key == GLFW_KEY_F10;
        return action == GLFW_REPEAT && quiet_repeat;
    }
    return true;
}

static void window_send_stick(int player) {
    const bool *held = window_module.stick_held;
    float x = (float)held[3] - (float)held[2], y = (float)held[0] - (float)held[1];
    input_stick(player, x, y);
    input_nunchuk_stick(player, x, y);
}

// Controls that need a keyboard player: buttons, the stick, shake, attachment and MotionPlus.
static void window_player_control(int player, int control, bool down) {
    if (control <= CONTROLLERS_Z) {
        // The first 17 controls are named after the button they hold.
        input_hold(player, button_named(controllers_control_name(control)), down);
    } else if (control <= CONTROLLERS_STICK_RIGHT) {
        window_module.stick_held[control - CONTROLLERS_STICK_UP] = down;
        window_send_stick(player);
    } else if (control == CONTROLLERS_SHAKE && down) {
        input_shake(player);
    } else if (control == CONTROLLERS_NEXT_ATTACHMENT && down) {
        input_attach(player, (input_attachment(player) + 1) % 3);
    } else if (control == CONTROLLERS_MOTIONPLUS && down) {
        input_attach_motionplus(player, !input_motionplus(player));
    }
}

// The Balance Board's controls, which work without a keyboard player.
static void window_board_control(int control, bool down) {
    if (control == CONTROLLERS_BOARD) {
        if (down)
            input_board_toggle();
        return;
    }
    float lean = down ? WINDOW_LEAN : 0.0f;
    if (control == CONTROLLERS_LEAN_LEFT || control == CONTROLLERS_LEAN_RIGHT)
        window_module.lean_x = control == CONTROLLERS_LEAN_LEFT ? -lean : lean;
    else
        window_module.lean_y = control == CONTROLLERS_LEAN_FORWARD ? lean : -lean;
    input_board_nudge(window_module.lean_x, window_module.lean_y);
}

static void window_key_controls(int key, bool down) {
    int player = controllers_keyboard_player();
    int controls[CONTROLLERS_CONTROLS];
    int count = controllers_controls_for(key, controls, CONTROLLERS_CONTROLS);
    for (int i = 0; i < count && i < CONTROLLERS_CONTROLS; i++) {
        int control = controls[i];
        if (control < 0 || control > CONTROLLERS_LEAN_BACK)
            continue;
        if (control >= CONTROLLERS_BOARD)
            window_board_control(control, down);
        else if (player >= 0)
            window_player_control(player, control, down);
    }
}

static void window_on_key(GLFWwindow *window, int key, int scancode, int action, int mods) {
    (void)window, (void)scancode;
    if (window_special_key(key, action, mods) || overlay_key(key, action) || action == GLFW_REPEAT)
        return;
    window_key_controls(key, action == GLFW_PRESS);
}

void window_debug_key(int key, int action, int mods) { window_on_key(nullptr, key, 0, action, mods); }

// ---- mouse ----

static bool window_switch(int *cached, const char *name) {
    if (*cached < 0) {
        const char *value = getenv(name);
        *cached = value && *value ? 1 : 0;
    }
    return *cached == 1;
}

void window_picture_area(int window_width, int window_height, bool fills, uint32_t aspect_width,
                         uint32_t aspect_height, double area[4]) {
    double width = window_width > 0 ? window_width : 0, height = window_height > 0 ? window_height : 0;
    double left = 0, top = 0;
    if (!fills && aspect_width && aspect_height && width > 0 && height > 0) {
        double full_width = width, full_height = height;
        if (width * aspect_height > height * aspect_width)
            width = height * aspect_width / aspect_height;
        else
            height = width * aspect_height / aspect_width;
        left = (full_width - width) / 2;
        top = (full_height - height) / 2;
    }
    area[0] = left;
    area[1] = top;
    area[2] = width;
    area[3] = height;
}

void window_pointer_from(double x, double y, const double area[4], float *pointer_x, float *pointer_y) {
    double px = area[2] > 0 ? 2 * (x - area[0]) / area[2] - 1 : 0;
    double py = area[3] > 0 ? 2 * (y - area[1]) / area[3] - 1 : 0;
    *pointer_x = (float)(px < -1 ? -1 : px > 1 ? 1 : px);
    *pointer_y = (float)(py < -1 ? -1 : py > 1 ? 1 : py);
}

// Window coordinates to framebuffer pixels, for the overlay.
static void window_to_framebuffer(GLFWwindow *window, double *x, double *y) {
    int width = 0, height = 0, frame_width = 0, frame_height = 0;
    glfwGetWindowSize(window, &width, &height);
    glfwGetFramebufferSize(window, &frame_width, &frame_height);
    *x = *x * frame_width / (width < 1 ? 1 : width);
    *y = *y * frame_height / (height < 1 ? 1 : height);
}

static void window_on_cursor(GLFWwindow *window, double x, double y) {
    if (overlay_is_open()) {
        window_to_framebuffer(window, &x, &y);
        overlay_move(x, y);
        return;
    }
    if (window_switch(&window_module.control_pipe, "SKERRY_CONTROL"))
        return;
    int width = 0, height = 0;
    glfwGetWindowSize(window, &width, &height);
    double area[4];
    window_picture_area(width, height, window_fills_picture(), window_module.aspect_width, window_module.aspect_height,
                        area);
    float pointer_x = 0, pointer_y = 0;
    window_pointer_from(x, y, area, &pointer_x, &pointer_y);
    int player = controllers_mouse_player();
    if (window_switch(&window_module.mouse_log, "SKERRY_MOUSE_LOG"))
        fprintf(stderr, "mouse: pointer %.3f %.3f player %d window %dx%d picture %.1f %.1f %.1f %.1f at %.1f %.1f\n",
                pointer_x, pointer_y, player, width, height, area[0], area[1], area[2], area[3], x, y);
    if (player >= 0 && controllers_mouse_points(player))
        input_pointer(player, pointer_x, pointer_y);
}

static void window_on_mouse_button(GLFWwindow *window, int button, int action, int mods) {
    (void)mods;
    if (overlay_is_open()) {
        double x = 0, y = 0;
        glfwGetCursorPos(window, &x, &y);
        window_to_framebuffer(window, &x, &y);
        overlay_click(x, y, button, action);
        return;
    }
    if (window_switch(&window_module.control_pipe, "SKERRY_CONTROL"))
        return;
    int player = controllers_mouse_player();
    if (window_switch(&window_module.mouse_log, "SKERRY_MOUSE_LOG"))
        fprintf(stderr, "mouse: button %d %s player %d\n", button, action == GLFW_PRESS ? "down" : "up", player);
    if (player < 0 || (button != GLFW_MOUSE_BUTTON_LEFT && button != GLFW_MOUSE_BUTTON_RIGHT))
        return;
    input_hold(player, button == GLFW_MOUSE_BUTTON_LEFT ? INPUT_BUTTON_A : INPUT_BUTTON_B, action == GLFW_PRESS);
}

// ---- size and painting ----

static void window_on_framebuffer_size(GLFWwindow *window, int width, int height) {
    (void)window;
    window_module.frame_width = (uint32_t)(width > 0 ? width : 0);
    window_module.frame_height = (uint32_t)(height > 0 ? height : 0);
    window_module.repaint = true;
}

static void window_on_refresh(GLFWwindow *window) {
    (void)window;
    window_module.repaint = true;
}

static void window_paint_loading(void) {
    int width = 0, height = 0;
    glfwGetFramebufferSize(window_module.window, &width, &height);
    if (width <= WINDOW_SMALLEST_PAINTED || height <= WINDOW_SMALLEST_PAINTED)
        return;
    char text[96];
    double stage_since = 0;
    {
        std::lock_guard<std::mutex> hold(window_module.loading_lock);
        memcpy(text, window_module.loading_text, sizeof text);
        stage_since = window_module.loading_stage_since;
    }
    int percent = loading_percent_shown(window_module.loading_percent, window_now() - stage_since,
                                        window_module.last_boot_seconds);
    canvas *target = &window_module.loading_canvas;
    bool unchanged = target->width == width && target->height == height && percent == window_module.painted_percent &&
                     strcmp(text, window_module.painted_text) == 0;
    if (unchanged && !window_module.repaint)
        return;
    if (!canvas_resize(target, width, height))
        return;
    loading_paint(target, text, percent);
    screen_put(window_module.window, target);
    memcpy(window_module.painted_text, text, sizeof text);
    window_module.painted_percent = percent;
    window_module.repaint = false;
}

// ---- the loop ----

static void window_measure_rate(void) {
    double now = window_now();
    if (now - window_module.rate_since < WINDOW_RATE_SECONDS)
        return;
    uint64_t frames = window_module.frames_shown.load();
    window_module.rate = (double)(frames - window_module.rate_frames_at) / (now - window_module.rate_since);
    window_module.rate_frames_at = frames;
    window_module.rate_since = now;
    if (window_module.show_fps)
        window_show_title();
}

static void window_apply_settings(const launcher_settings *was, const launcher_settings *now) {
    if (was->volume != now->volume)
        audio_set_volume(now->volume);
    if (was->show_fps != now->show_fps)
        window_module.show_fps = now->show_fps;
    if (was->fullscreen != now->fullscreen)
        window_set_fullscreen(now->fullscreen);
    int player = controllers_keyboard_player();
    int attachment = input_attachment_named(now->attachment);
    if (strcmp(was->attachment, now->attachment) != 0 && player >= 0 && attachment >= 0)
        input_attach(player, attachment);
    if (strcmp(was->aspect, now->aspect) != 0) {
        setenv("SKERRY_ASPECT", now->aspect, 1);
        window_module.fills_picture = strcmp(now->aspect, "Fill") == 0;
    }
}

static void window_watch_settings(void) {
    double now = window_now();
    bool dirty = window_module.settings_dirty.exchange(false);
    if (window_module.settings_read && !dirty && now - window_module.settings_read_at < WINDOW_SETTINGS_SECONDS)
        return;
    window_module.settings_read_at = now;
    launcher_settings fresh;
    launcher_load(&fresh);
    if (!window_module.settings_read) {
        const char *wanted = getenv("SKERRY_FPS");
        window_module.show_fps = wanted ? wanted[0] != '0' : fresh.show_fps;
        window_module.settings_read = true;
    } else {
        window_apply_settings(&window_module.settings, &fresh);
    }
    window_module.settings = fresh;
    window_show_title();
}

static void window_on_stop_signal(int signal_number) { window_module.stop_signal = signal_number; }

static void window_catch_stop_signals(void) {
    struct sigaction action = {};
    action.sa_handler = window_on_stop_signal;
    action.sa_flags = SA_RESETHAND; // a second signal ends the process the default way
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Serves the window and the gamepads while the game turns itself off, for at most 5 seconds.
[[noreturn]] static void window_stop(void) {
    int signal_number = window_module.stop_signal;
    if (signal_number)
        fprintf(stderr, "console: asked to stop (signal %d)\n", signal_number);
    else
        fprintf(stderr, "console: the window was asked to close\n");
    if (power_button_press()) {
        fprintf(stderr, "console: the power button is pressed\n");
        double until = window_now() + WINDOW_POWER_OFF_SECONDS;
        while (window_now() < until) {
            glfwWaitEventsTimeout(WINDOW_POWER_OFF_STEP_SECONDS);
            pads_poll();
        }
        fprintf(stderr, "console: the program didn't turn off within %d seconds\n", WINDOW_POWER_OFF_SECONDS);
    }
    console_power_off("off");
}

void window_run(void) {
    window_catch_stop_signals();
    while (!glfwWindowShouldClose(window_module.window) && !window_module.stop_signal) {
        double wait = pads_wait_seconds();
        glfwWaitEventsTimeout(wait < WINDOW_LONGEST_WAIT_SECONDS ? wait : WINDOW_LONGEST_WAIT_SECONDS);
        if (!window_module.loading_done)
            window_paint_loading();
        pads_poll();
        window_measure_rate();
        window_watch_settings();
    }
    window_stop();
}

// ---- making the window ----

static void window_on_glfw_error(int code, const char *text) { fprintf(stderr, "window: %s (%d)\n", text, code); }

static double window_read_boot_seconds(void) {
    char path[4096];
    double seconds = 0;
    if (!title_data_path("boot-seconds.txt", path, sizeof path))
        return 0;
    FILE *file = fopen(path, "rbe");
    if (!file)
        return 0;
    if (fscanf(file, "%lf", &seconds) != 1 || !isfinite(seconds) || seconds < 0)
        seconds = 0;
    fclose(file);
    return seconds;
}

static void window_install_callbacks(GLFWwindow *window) {
    glfwSetKeyCallback(window, window_on_key);
    glfwSetCursorPosCallback(window, window_on_cursor);
    glfwSetMouseButtonCallback(window, window_on_mouse_button);
    glfwSetFramebufferSizeCallback(window, window_on_framebuffer_size);
    glfwSetWindowRefreshCallback(window, window_on_refresh);
}

static bool window_switch_on(const char *name) {
    const char *value = getenv(name);
    return value && value[0] != '0';
}

void window_create(void) {
    glfwSetErrorCallback(window_on_glfw_error);
    if (!glfwInit())
        stop_now(STOP_LIBRARY, "no window system\n");
    gx_backend_choose();
    gx_backend->window_prepare();
    glfwWindowHint(GLFW_COCOA_RETINA_FRAMEBUFFER, GLFW_FALSE);
    bool wide = files_system_setting_byte("IPL.AR", 1) != 0;
    window_module.aspect_width = wide ? 16 : 4;
    window_module.aspect_height = wide ? 9 : 3;
    int width = wide ? WINDOW_WIDE_WIDTH : WINDOW_NARROW_WIDTH;
    GLFWwindow *window = glfwCreateWindow(width, WINDOW_HEIGHT, WINDOW_TITLE, nullptr, nullptr);
    if (!window)
        stop_now(STOP_LIBRARY, "no window\n");
    window_module.window = window;
    window_module.mouse_log = -1;
    window_module.control_pipe = -1;
    window_install_callbacks(window);
    window_module.created_at = window_now();
    window_module.rate_since = window_module.created_at;
    window_module.last_boot_seconds = window_read_boot_seconds();
    window_loading("Starting the console", 5);
    int frame_width = 0, frame_height = 0;
    glfwGetFramebufferSize(window, &frame_width, &frame_height);
    window_on_framebuffer_size(window, frame_width, frame_height);
    const char *aspect = getenv("SKERRY_ASPECT");
    window_module.fills_picture = aspect && strcmp(aspect, "Fill") == 0;
    gx_backend->window_ready(window);
    loading_open_fonts();
    if (window_switch_on("SKERRY_FRONT"))
        glfwFocusWindow(window);
    if (window_switch_on("SKERRY_FULLSCREEN"))
        window_set_fullscreen(true);
}

void window_shutdown(void) {
    if (window_module.window)
        glfwDestroyWindow(window_module.window);
    screen_shutdown();
    loading_shutdown();
    canvas_free(&window_module.loading_canvas);
    glfwTerminate();
    window_module.~window_state();
    new (&window_module) window_state{};
}
