// A small CPU canvas: filled rectangles and lines of text, for the loading screen.
//
// Text is rasterised glyph by glyph with stb_truetype from TrueType font files and blended onto the
// canvas by the glyph's coverage. Fonts are kept open for the life of the process (a few hundred
// kilobytes each); glyphs are drawn into one scratch buffer that grows to the largest glyph seen.
//
// Invariant 1: nothing is ever written outside the canvas; every rectangle and glyph is clipped.
//
// Threads: the main thread only.
#include "window/window.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>

#define CANVAS_FONT_LIMIT 4
// Files longer than this are refused before any bytes are read.
#define CANVAS_FONT_FILE_LIMIT_BYTES 0x4000000u // 64 MiB

// stb_truetype's font info points into the file bytes, so `file` must stay allocated as long as
// `info` is used.
struct canvas_font {
    uint8_t *file;
    stbtt_fontinfo info;
};

struct canvas_state {
    canvas_font fonts[CANVAS_FONT_LIMIT];
    int font_count;
    // Grows to the largest glyph drawn so far and never shrinks; `scratch_bytes` is its current
    // capacity.
    uint8_t *scratch; // one glyph's coverage
    size_t scratch_bytes;
};

static constinit canvas_state canvas_module = {};

// ---- pixels ----

bool canvas_resize(canvas *target, int width, int height) {
    // A non-positive size empties the canvas; zero counts as success and a negative size as
    // failure. For example, 0 × 100 returns true and -5 × 100 returns false.
    if (width <= 0 || height <= 0) {
        canvas_free(target);
        return width == 0 || height == 0;
    }
    if (target->pixels && target->width == width && target->height == height)
        return true;
    // The size is computed in size_t so that large dimensions cannot overflow int.
    void *pixels = realloc(target->pixels, (size_t)width * (size_t)height * sizeof(uint32_t));
    // If realloc fails, the old buffer is freed as well, so the canvas is left empty rather than
    // holding stale dimensions.
    if (!pixels) {
        canvas_free(target);
        return false;
    }
    target->pixels = (uint32_t *)pixels;
    target->width = width;
    target->height = height;
    return true;
}

void canvas_free(canvas *target) {
    free(target->pixels);
    *target = {};
}

void canvas_fill(canvas *target, int x, int y, int width, int height, uint32_t rgb) {
    int left = x < 0 ? 0 : x, top = y < 0 ? 0 : y;
    // The right and bottom edges are computed in 64 bits so that x + width cannot overflow. A zero
    // or negative width gives right ≤ left, and nothing is filled.
    int64_t right = (int64_t)x + width, bottom = (int64_t)y + height;
    if (right > target->width)
        right = target->width;
    if (bottom > target->height)
        bottom = target->height;
    for (int row = top; row < bottom; row++) {
        uint32_t *line = target->pixels + (size_t)row * (size_t)target->width;
        for (int column = left; column < right; column++)
            line[column] = rgb;
    }
}

// ---- fonts ----

int canvas_open_font(const char *path) {
    // The handle returned is the slot index, 0 to 3.
    if (canvas_module.font_count >= CANVAS_FONT_LIMIT)
        return -1;
    FILE *file = fopen(path, "rbe");
    if (!file)
        return -1;
    uint8_t *data = nullptr;
    // A seek or tell failure gives -1, and a file of that length is then treated as unreadable.
    long length = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
    // Empty, oversized or unseekable files leave `data` null, which makes the call return -1
    // below.
    if (length > 0 && (unsigned long)length <= CANVAS_FONT_FILE_LIMIT_BYTES && fseek(file, 0, SEEK_SET) == 0) {
        data = (uint8_t *)malloc((size_t)length);
        if (data && fread(data, 1, (size_t)length, file) != (size_t)length) {
            free(data);
            data = nullptr;
        }
    }
    fclose(file);
    // The slot at `font_count` is only claimed on success; after a failure it is reused by the
    // next call.
    canvas_font *font = &canvas_module.fonts[canvas_module.font_count];
    // Only the first font of a collection is used.
    int offset = data ? stbtt_GetFontOffsetForIndex(data, 0) : -1;
    if (offset < 0 || !stbtt_InitFont(&font->info, data, offset)) {
        free(data);
        return -1;
    }
    font->file = data;
    return canvas_module.font_count++;
}

void canvas_shutdown(void) {
    // Resets the module so that fonts can be opened again afterwards.
    for (int i = 0; i < canvas_module.font_count; i++)
        free(canvas_module.fonts[i].file);
    free(canvas_module.scratch);
    canvas_module = {};
}

static const stbtt_fontinfo *canvas_font_find(int font) {
    // An invalid handle yields null; callers then measure 0 and draw nothing.
    if (font < 0 || font >= canvas_module.font_count)
        return nullptr;
    return &canvas_module.fonts[font].info;
}

// Text is ASCII; anything else is drawn as a question mark.
static int canvas_codepoint(char c) { return (unsigned char)c < 0x80 ? c : '?'; }

int canvas_text_width(int font, float pixel_height, const char *text) {
    const stbtt_fontinfo *info = canvas_font_find(font);
    if (!info || pixel_height <= 0)
        return 0;
    float scale = stbtt_ScaleForPixelHeight(info, pixel_height);
    float width = 0;
    for (const char *c = text; *c; c++) {
        int advance = 0, bearing = 0;
        stbtt_GetCodepointHMetrics(info, canvas_codepoint(*c), &advance, &bearing);
        width += advance * scale;
        // Kerning is applied between each character and the next one, and never after the last
        // character.
        if (c[1])
            width += scale * stbtt_GetCodepointKernAdvance(info, canvas_codepoint(*c), canvas_codepoint(c[1]));
    }
    // The result is rounded to the nearest pixel, so a width of 10.4 gives 10 and 10.5 gives 11.
    return (int)(width + 0.5f);
}

// ---- text ----

static uint32_t canvas_blend(uint32_t under, uint32_t over, uint32_t coverage) {
    uint32_t result = 0;
    // The three low bytes are blended separately, and the top byte of the result is 0. For
    // example, under 0x00, over 0xFF at coverage 128 gives (32640 + 127) / 255 = 128.
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t a = (under >> shift) & 0xFF, b = (over >> shift) & 0xFF;
        result |= ((a * (255 - coverage) + b * coverage + 127) / 255) << shift;
    }
    return result;
}

static bool canvas_scratch_fits(size_t bytes) {
    if (bytes <= canvas_module.scratch_bytes)
        return true;
    // On failure the old buffer is kept and false is returned, so the glyph is skipped.
    void *grown = realloc(canvas_module.scratch, bytes);
    if (!grown)
        return false;
    canvas_module.scratch = (uint8_t *)grown;
    canvas_module.scratch_bytes = bytes;
    return true;
}

// Blends one glyph whose top-left pixel lands at (x, y); keeps invariant 1.
static void canvas_glyph(canvas *target, const stbtt_fontinfo *info, float scale, int codepoint, int x, int baseline,
                         uint32_t rgb) {
    int x0, y0, x1, y1;
    // The box is measured from the pen position on the baseline, so y0 is negative for parts above
    // it.
    stbtt_GetCodepointBitmapBox(info, codepoint, scale, scale, &x0, &y0, &x1, &y1);
    int width = x1 - x0, height = y1 - y0;
    // Glyphs with no area, such as a space, draw nothing; the caller still advances past them.
    if (width <= 0 || height <= 0 || !canvas_scratch_fits((size_t)width * (size_t)height))
        return;
    // The stride equals the width, so coverage rows are packed with no gaps.
    stbtt_MakeCodepointBitmap(info, canvas_module.scratch, width, height, width, scale, scale, codepoint);
    for (int row = 0; row < height; row++) {
        int y = baseline + y0 + row;
        if (y < 0 || y >= target->height)
            continue;
        for (int column = 0; column < width; column++) {
            int at = x + x0 + column;
            uint8_t coverage = canvas_module.scratch[row * width + column];
            if (at < 0 || at >= target->width || coverage == 0)
                continue;
            uint32_t *pixel = &target->pixels[(size_t)y * (size_t)target->width + (size_t)at];
            *pixel = canvas_blend(*pixel, rgb, coverage);
        }
    }
}

void canvas_text_centred(canvas *target, int font, float pixel_height, int left, int top, int right, int bottom,
                         uint32_t rgb, const char *text) {
    const stbtt_fontinfo *info = canvas_font_find(font);
    if (!info || pixel_height <= 0 || !target->pixels)
        return;
    float scale = stbtt_ScaleForPixelHeight(info, pixel_height);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(info, &ascent, &descent, &gap);
    // The line height is ascent minus descent, where descent is negative; the line gap is ignored.
    float line = (ascent - descent) * scale;
    // For example, in a band from 0 to 100 with a 20-pixel line whose scaled ascent is 15, the
    // baseline is 0 + 40 + 15 + 0.5, which truncates to 55.
    int baseline = (int)(top + ((bottom - top) - line) / 2 + ascent * scale + 0.5f);
    // The width uses the same advances and kerning as the loop below, so the drawn text ends where
    // it was measured to end.
    float x = left + ((right - left) - canvas_text_width(font, pixel_height, text)) / 2.0f;
    for (const char *c = text; *c; c++) {
        int codepoint = canvas_codepoint(*c);
        // Only the glyph position is rounded; x stays a float so that rounding errors do not build
        // up along the line.
        canvas_glyph(target, info, scale, codepoint, (int)(x + 0.5f), baseline, rgb);
        int advance = 0, bearing = 0;
        stbtt_GetCodepointHMetrics(info, codepoint, &advance, &bearing);
        x += advance * scale;
        if (c[1])
            x += scale * stbtt_GetCodepointKernAdvance(info, codepoint, canvas_codepoint(c[1]));
    }
}
