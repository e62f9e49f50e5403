// The game window: the window itself and its event loop, the loading screen, the small drawing
// canvas the loading screen is painted on, and putting that canvas on the screen.
//
// Chief header of the window subsystem. The window reaches the renderer only through the graphics
// back-end table (gx/gx.h); the renderer reads the window's size and shown aspect from here.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct GLFWwindow;

// ---- shared constants ----

#define WINDOW_TITLE "Morrow"
#define WINDOW_VERSION "0.3.2"

// ---- shared records ----

// Pixels to paint on, 0x00RRGGBB each, rows top to bottom.
struct canvas {
    uint32_t *pixels;
    int width;
    int height;
};

// ---- window.cpp: the window, its event loop, keys and mouse ----
// The agreed name set_fullscreen carries the module prefix here: window_set_fullscreen.

// Makes the window and the renderer's surface; stops (exit 10) without a window system. Main thread.
void window_create(void);
// Destroys the window and forgets everything (tests; the renderer must be shut down first).
void window_shutdown(void);
// The event loop, until the window is closed or a stop signal arrives; then the console's power
// button, and power-off. Never returns. Main thread.
[[noreturn]] void window_run(void);
// Sets the loading screen's text (at most 95 characters) and percent, and restarts the stage clock.
// Any thread.
void window_loading(const char *text, int percent);
// One picture was shown; the first ends the loading screen and records how long the start took.
// Any thread.
void window_frame_shown(void);
// The window's framebuffer size in pixels, as the main thread last saw it. Any thread.
void window_size(uint32_t *width, uint32_t *height);
// Asks for the size to be read again; the main thread keeps it current, so this only makes sure a
// size was read once. Any thread.
void window_refresh_size(void);
// The shown aspect: 16:9 when the console's aspect setting says wide, else 4:3. Any thread.
void window_aspect(uint32_t *width, uint32_t *height);
// True when SKERRY_ASPECT is "Fill": the picture spans the whole window. Any thread.
bool window_fills_picture(void);
GLFWwindow *window_handle(void);
// Settings changed (the overlay): they are read again at the next pass of the loop. Any thread.
void window_settings_changed(void);
// Switches full screen on or off. Main thread.
void window_set_fullscreen(bool on);
// Pictures shown so far, and whether the title shows the frame rate (tests, the overlay).
uint64_t window_frames_shown(void);
bool window_shows_fps(void);
// The title for a frame rate: "Morrow 0.3.2 - 60 FPS", or "Morrow 0.3.2" without the rate.
void window_format_title(char *text, size_t size, bool with_rate, double rate);
// The picture's rectangle in a window (left, top, width, height): the whole window when the picture
// fills it, else the largest centred rectangle of the shown aspect.
void window_picture_area(int window_width, int window_height, bool fills, uint32_t aspect_width,
                         uint32_t aspect_height, double area[4]);
// A pointer position in the window as -1..1 on both axes over the picture's rectangle (left and top
// are -1), clamped.
void window_pointer_from(double x, double y, const double area[4], float *pointer_x, float *pointer_y);
// Hands a key event to the window's key handler as GLFW would (tests: keys other than F1 and
// F8-F11 need no window).
void window_debug_key(int key, int action, int mods);
// The last start's duration in seconds, as read from "boot-seconds.txt" when the window was made.
double window_debug_last_boot_seconds(void);

// ---- loading.cpp: the loading screen ----

void loading_init(void);
// Forgets the fonts (closing them on the canvas).
void loading_shutdown(void);
// Opens the fonts the loading screen is written in; false when none can be read (it is drawn
// without text then). Once per process.
bool loading_open_fonts(void);
// The percent to show: between 40 and 94 the start's progress is estimated from the time spent in
// this stage against the last start's duration (40 seconds when that is unknown or under a second).
int loading_percent_shown(int percent, double stage_seconds, double last_boot_seconds);
// Paints the whole loading screen for a text and a percent already estimated.
void loading_paint(canvas *target, const char *text, int percent);

// ---- canvas.cpp: rectangles and text on a canvas ----

// Gives the canvas a size; its pixels are undefined afterwards. False when memory runs out (the
// canvas is then empty).
[[nodiscard]] bool canvas_resize(canvas *target, int width, int height);
void canvas_free(canvas *target);
// Fills a rectangle, clipped to the canvas.
void canvas_fill(canvas *target, int x, int y, int width, int height, uint32_t rgb);
// Opens a TrueType font file; a font number, or -1 when it can't be read.
int canvas_open_font(const char *path);
// Width in pixels of a line of text at a pixel height (ascent to descent); 0 for an unknown font.
int canvas_text_width(int font, float pixel_height, const char *text);
// Writes a line of text centred in the box, blended onto the canvas and clipped to it.
void canvas_text_centred(canvas *target, int font, float pixel_height, int left, int top, int right, int bottom,
                         uint32_t rgb, const char *text);
// Closes every font and releases the glyph buffer; font numbers given before are no longer valid.
void canvas_shutdown(void);

// ---- screen.cpp: putting a canvas on the window ----

// Copies the canvas into the window's client area with the window system's 2D drawing (X11 here).
// False when the window system can't take it (the canvas is then not shown). Main thread.
bool screen_put(GLFWwindow *window, const canvas *source);
// Releases what screen_put kept (the drawing context).
void screen_shutdown(void);

// ---- window_standins.cpp: calls into parts of the console not built yet ----
// Each of these is defined weakly, answering the way the console does when the part is absent, so
// the real definition replaces it when its part lands.

// The launcher's settings (launcher-settings.ini), as far as the window applies them.
struct launcher_settings {
    char scale[8];
    char aspect[8];
    char vsync[12];
    char attachment[12];
    bool fullscreen;
    bool shader_cache;
    int volume;
    bool show_fps;
    char audio_buffer[8];
    bool save_backups;
    bool auto_play;
    bool verbose_log;
    char anti_aliasing[8];
    char anisotropic[8];
    char last_folder[512];
};

// Defaults, then the settings file when it can be read (the launcher's, in launcher/launcher.cpp).
void launcher_load(launcher_settings *settings);
void audio_set_volume(int percent);
// Presses the console's power button; true when something listens and the game will turn off by
// itself. Without the hardware bus the console simply turns off (this never returns then).
bool power_button_press(void);
// Saves what must survive and ends the process with exit code 0. Never returns.
[[noreturn]] void console_power_off(const char *how);
// The reset the system software asks for: the console restarts. Never returns.
[[noreturn]] void console_hot_reset(void);
void diag_request_report(void);
// The console's one-byte system setting of that name, or `fallback` when it isn't there.
int files_system_setting_byte(const char *name, int fallback);
double pads_wait_seconds(void);
void pads_poll(void);
void overlay_toggle(void);
bool overlay_is_open(void);
bool overlay_key(int key, int action);
void overlay_move(double x, double y);
void overlay_click(double x, double y, int button, int action);
