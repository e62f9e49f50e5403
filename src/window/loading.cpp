// The loading screen: what the window shows from the moment it opens until the first picture.
//
// Layout, for a window of width W and height H:
//   - background 0x15151C;
//   - a progress bar 0.6 W wide, centred, its top at 0.6 H, 8 pixels thick below 540 lines and
//     H / 60 otherwise; track 0x302C38, fill 0xE8B53A up to the percent;
//   - "MORROW" in bold, H / 9 high, 0xE8B53A, centred between 0.3 H and 0.5 H;
//   - "<text>  -  <percent>%" in regular, 14 pixels below 420 lines and H / 28 otherwise, 0xF0ECE2,
//     centred in the band from 12 pixels below the bar down by H / 12;
//   - a hint in 0xA09682 centred in the bottom tenth.
// The fonts are DejaVu Sans and DejaVu Sans Bold (Debian's fonts-dejavu-core); without them the
// screen is drawn without text.
//
// Threads: the main thread only.
#include "window/window.h"

#include <stdio.h>

#define LOADING_BACKGROUND 0x15151Cu
#define LOADING_TRACK 0x302C38u
#define LOADING_ACCENT 0xE8B53Au
#define LOADING_TEXT 0xF0ECE2u
#define LOADING_DIM_TEXT 0xA09682u
#define LOADING_ESTIMATE_FROM 40
#define LOADING_ESTIMATE_TO 94
#define LOADING_ESTIMATE_SPAN 55
#define LOADING_UNKNOWN_BOOT_SECONDS 40.0

struct loading_state {
    bool fonts_tried;
    int regular_font; // -1 when missing
    int bold_font;
};

static constinit loading_state loading = {false, -1, -1};

static const char *const loading_regular_fonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans.ttf",
};
static const char *const loading_bold_fonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf",
};

void loading_init(void) { loading = {false, -1, -1}; }

void loading_shutdown(void) {
    canvas_shutdown();
    loading_init();
}

static int loading_open_first(const char *const *paths, int count) {
    for (int i = 0; i < count; i++) {
        int font = canvas_open_font(paths[i]);
        if (font >= 0)
            return font;
    }
    return -1;
}

bool loading_open_fonts(void) {
    if (!loading.fonts_tried) {
        loading.fonts_tried = true;
        loading.regular_font = loading_open_first(loading_regular_fonts, 2);
        loading.bold_font = loading_open_first(loading_bold_fonts, 2);
        if (loading.bold_font < 0)
            loading.bold_font = loading.regular_font;
        if (loading.regular_font < 0)
            fprintf(stderr, "window: no DejaVu Sans font (fonts-dejavu-core), so the loading screen has no text\n");
    }
    return loading.regular_font >= 0;
}

int loading_percent_shown(int percent, double stage_seconds, double last_boot_seconds) {
    if (percent < LOADING_ESTIMATE_FROM || percent > LOADING_ESTIMATE_TO)
        return percent;
    double expected = last_boot_seconds > 1.0 ? last_boot_seconds : LOADING_UNKNOWN_BOOT_SECONDS;
    double part = stage_seconds > 0 ? stage_seconds / expected : 0.0;
    return LOADING_ESTIMATE_FROM + (int)(LOADING_ESTIMATE_SPAN * (part < 1.0 ? part : 1.0));
}

static void loading_paint_bar(canvas *target, int percent, int *bar_bottom) {
    int width = target->width, height = target->height;
    int bar_width = width * 6 / 10, bar_left = (width - bar_width) / 2, bar_top = height * 6 / 10;
    int thickness = height < 540 ? 8 : height / 60;
    int clamped = percent < 0 ? 0 : percent > 100 ? 100 : percent;
    canvas_fill(target, bar_left, bar_top, bar_width, thickness, LOADING_TRACK);
    canvas_fill(target, bar_left, bar_top, bar_width * clamped / 100, thickness, LOADING_ACCENT);
    *bar_bottom = bar_top + thickness;
}

void loading_paint(canvas *target, const char *text, int percent) {
    if (!target->pixels)
        return;
    int width = target->width, height = target->height;
    canvas_fill(target, 0, 0, width, height, LOADING_BACKGROUND);
    int bar_bottom = 0;
    loading_paint_bar(target, percent, &bar_bottom);
    canvas_text_centred(target, loading.bold_font, height / 9.0f, 0, height * 3 / 10, width, height / 2, LOADING_ACCENT,
                        "MORROW");
    char line[128];
    snprintf(line, sizeof line, "%s  -  %d%%", text, percent);
    float text_height = height < 420 ? 14.0f : height / 28.0f;
    int band_top = bar_bottom + 12;
    canvas_text_centred(target, loading.regular_font, text_height, 0, band_top, width, band_top + height / 12,
                        LOADING_TEXT, line);
    canvas_text_centred(target, loading.regular_font, text_height, 0, height * 9 / 10, width, height, LOADING_DIM_TEXT,
                        "The first start takes longest; the next ones are quicker.");
}
