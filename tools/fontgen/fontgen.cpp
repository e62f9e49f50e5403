// skerry-fontgen: builds the boot ROM's Western font from a free TrueType font, in the console's
// font format with its Yay0 compression, so games that read the ROM's font get one without a copy
// of the console's own.
//
// Usage: skerry-fontgen --western <font.ttf> <out.bin>
//
// The font file, before compression (all big-endian):
//   0x00 header (0x30 bytes): font type (0: Western), first and last character (0x20-0xFF), the
//        character drawn for invalid ones, ascent, descent, widest advance, leading, cell width
//        and height, sheet size (bytes of one sheet as an I4 texture), sheet format (0: I4), glyphs
//        per sheet row and column, sheet width and height, offset of the width table, offset of
//        the sheet image, bytes of all stored sheets, then the four intensities (c0-c3) the 2-bit
//        pixels stand for
//   0x30 width table: one advance width (pixels) per character
//   then, 32-byte aligned, the sheets at 2 bits a pixel, in 8x8 tiles (tiles left to right, top to
//        bottom; in a tile, rows top to bottom, two bytes a row, the leftmost pixel in the high bits)
// Characters 0x80-0x9F are Windows-1252's; the others are Latin-1's.
//
// Yay0: "Yay0", the decompressed size, the offsets of the link table and of the byte chunk; after
// the 16-byte header the mask words follow (one bit per step, high bit first: 1 copies one chunk
// byte, 0 copies from earlier output by one link: a 16-bit word with the distance − 1 in its low
// 12 bits and the length − 2 in its high 4, or, when those are 0, the length − 0x12 in the next
// chunk byte).
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#define FONTGEN_FIRST 0x20
#define FONTGEN_LAST 0xFF
#define FONTGEN_CELL 16
#define FONTGEN_COLUMNS 16
#define FONTGEN_ROWS 14
#define FONTGEN_HEADER_BYTES 0x30
#define FONTGEN_WESTERN_LIMIT 6478 // the room the ROM has for it
#define FONTGEN_WINDOW 0x1000
#define FONTGEN_LONGEST (0xFF + 0x12)

static const uint16_t FONTGEN_CP1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                            0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

static void fontgen_be16(std::vector<uint8_t> *out, size_t at, uint32_t value) {
    (*out)[at] = (uint8_t)(value >> 8), (*out)[at + 1] = (uint8_t)value;
}

static void fontgen_be32(std::vector<uint8_t> *out, size_t at, uint32_t value) {
    fontgen_be16(out, at, value >> 16), fontgen_be16(out, at + 2, value & 0xFFFF);
}

static bool fontgen_read(const char *path, std::vector<uint8_t> *bytes) {
    FILE *file = fopen(path, "rb");
    if (!file)
        return false;
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + got);
    fclose(file);
    return !bytes->empty();
}

// ---- rasterising ----

struct fontgen_sheet {
    int width, height;
    std::vector<uint8_t> levels; // 0-3 per pixel
    std::vector<uint8_t> widths;
};

static void fontgen_draw(const stbtt_fontinfo *font, float scale, int baseline, int code, int cell_x, int cell_y,
                         fontgen_sheet *sheet) {
    uint8_t cell[FONTGEN_CELL * FONTGEN_CELL] = {};
    int x0, y0, x1, y1, advance, bearing;
    stbtt_GetCodepointHMetrics(font, code, &advance, &bearing);
    stbtt_GetCodepointBitmapBox(font, code, scale, scale, &x0, &y0, &x1, &y1);
    int left = x0 < 0 ? 0 : x0, top = baseline + y0 < 0 ? 0 : baseline + y0;
    int w = x1 - x0, h = y1 - y0;
    if (w > 0 && h > 0 && left < FONTGEN_CELL && top < FONTGEN_CELL)
        stbtt_MakeCodepointBitmap(font, cell + top * FONTGEN_CELL + left, FONTGEN_CELL - left, FONTGEN_CELL - top,
                                  FONTGEN_CELL, scale, scale, code);
    for (int y = 0; y < FONTGEN_CELL; y++)
        for (int x = 0; x < FONTGEN_CELL; x++)
            sheet->levels[(size_t)(cell_y + y) * (size_t)sheet->width + (size_t)(cell_x + x)] =
                (uint8_t)((cell[y * FONTGEN_CELL + x] + 42) / 85);
    int width = (int)(advance * scale + 0.5f);
    sheet->widths.push_back((uint8_t)(width > FONTGEN_CELL ? FONTGEN_CELL : width));
}

static void fontgen_rasterise(const stbtt_fontinfo *font, fontgen_sheet *sheet, int *ascent_px, int *descent_px) {
    sheet->width = FONTGEN_COLUMNS * FONTGEN_CELL;
    sheet->height = FONTGEN_ROWS * FONTGEN_CELL;
    sheet->levels.assign((size_t)sheet->width * (size_t)sheet->height, 0);
    int ascent, descent, gap;
    stbtt_GetFontVMetrics(font, &ascent, &descent, &gap);
    float scale = stbtt_ScaleForPixelHeight(font, FONTGEN_CELL);
    *ascent_px = (int)(ascent * scale + 0.5f), *descent_px = (int)(-descent * scale + 0.5f);
    for (int c = FONTGEN_FIRST; c <= FONTGEN_LAST; c++) {
        int code = c >= 0x80 && c < 0xA0 ? FONTGEN_CP1252[c - 0x80] : c;
        int index = c - FONTGEN_FIRST;
        fontgen_draw(font, scale, *ascent_px, code ? code : ' ', index % FONTGEN_COLUMNS * FONTGEN_CELL,
                     index / FONTGEN_COLUMNS * FONTGEN_CELL, sheet);
    }
}

// The sheet at 2 bits a pixel in 8x8 tiles.
static std::vector<uint8_t> fontgen_tiles(const fontgen_sheet *sheet) {
    std::vector<uint8_t> out;
    for (int ty = 0; ty < sheet->height; ty += 8)
        for (int tx = 0; tx < sheet->width; tx += 8)
            for (int y = ty; y < ty + 8; y++)
                for (int x = tx; x < tx + 8; x += 4) {
                    uint8_t byte = 0;
                    for (int i = 0; i < 4; i++)
                        byte = (uint8_t)(byte << 2 | sheet->levels[(size_t)y * (size_t)sheet->width + (size_t)(x + i)]);
                    out.push_back(byte);
                }
    return out;
}

static std::vector<uint8_t> fontgen_western(const stbtt_fontinfo *font) {
    fontgen_sheet sheet = {};
    int ascent, descent;
    fontgen_rasterise(font, &sheet, &ascent, &descent);
    std::vector<uint8_t> tiles = fontgen_tiles(&sheet);
    size_t sheet_at = (FONTGEN_HEADER_BYTES + sheet.widths.size() + 31) & ~(size_t)31;
    std::vector<uint8_t> file(sheet_at, 0);
    uint32_t widest = 0;
    for (uint8_t w : sheet.widths)
        widest = w > widest ? w : widest;
    static const uint32_t fields[] = {0, FONTGEN_FIRST, FONTGEN_LAST, FONTGEN_FIRST};
    for (size_t i = 0; i < 4; i++)
        fontgen_be16(&file, 2 * i, fields[i]);
    fontgen_be16(&file, 0x08, (uint32_t)ascent);
    fontgen_be16(&file, 0x0A, (uint32_t)descent);
    fontgen_be16(&file, 0x0C, widest);
    fontgen_be16(&file, 0x0E, FONTGEN_CELL);
    fontgen_be16(&file, 0x10, FONTGEN_CELL);
    fontgen_be16(&file, 0x12, FONTGEN_CELL);
    fontgen_be32(&file, 0x14, (uint32_t)(sheet.width * sheet.height / 2));
    fontgen_be16(&file, 0x18, 0); // I4
    fontgen_be16(&file, 0x1A, FONTGEN_COLUMNS);
    fontgen_be16(&file, 0x1C, FONTGEN_ROWS);
    fontgen_be16(&file, 0x1E, (uint32_t)sheet.width);
    fontgen_be16(&file, 0x20, (uint32_t)sheet.height);
    fontgen_be16(&file, 0x22, FONTGEN_HEADER_BYTES);
    fontgen_be32(&file, 0x24, (uint32_t)sheet_at);
    fontgen_be32(&file, 0x28, (uint32_t)tiles.size());
    static const uint8_t intensities[4] = {0x00, 0x55, 0xAA, 0xFF};
    memcpy(&file[0x2C], intensities, 4);
    memcpy(&file[FONTGEN_HEADER_BYTES], sheet.widths.data(), sheet.widths.size());
    file.insert(file.end(), tiles.begin(), tiles.end());
    return file;
}

// ---- Yay0 ----

struct fontgen_yay0 {
    std::vector<uint32_t> masks;
    std::vector<uint16_t> links;
    std::vector<uint8_t> chunks;
    int bits; // used in the last mask word
};

static void fontgen_mask_bit(fontgen_yay0 *y, bool literal) {
    if (y->bits == 32 || y->masks.empty())
        y->masks.push_back(0), y->bits = 0;
    if (literal)
        y->masks.back() |= 0x80000000u >> y->bits;
    y->bits++;
}

// The longest earlier match for the bytes at `at` (length 0 when under 3).
static size_t fontgen_match(const std::vector<uint8_t> &in, size_t at, size_t *distance) {
    size_t best = 0;
    size_t from = at > FONTGEN_WINDOW ? at - FONTGEN_WINDOW : 0;
    for (size_t start = from; start < at; start++) {
        size_t n = 0;
        while (n < FONTGEN_LONGEST && at + n < in.size() && in[start + n] == in[at + n])
            n++;
        if (n > best)
            best = n, *distance = at - start;
    }
    return best >= 3 ? best : 0;
}

static std::vector<uint8_t> fontgen_compress(const std::vector<uint8_t> &in) {
    fontgen_yay0 y = {};
    for (size_t at = 0; at < in.size();) {
        size_t distance = 0, n = fontgen_match(in, at, &distance);
        if (n == 0) {
            fontgen_mask_bit(&y, true);
            y.chunks.push_back(in[at++]);
            continue;
        }
        fontgen_mask_bit(&y, false);
        if (n < 0x12) {
            y.links.push_back((uint16_t)((n - 2) << 12 | (distance - 1)));
        } else {
            y.links.push_back((uint16_t)(distance - 1));
            y.chunks.push_back((uint8_t)(n - 0x12));
        }
        at += n;
    }
    size_t links_at = 16 + 4 * y.masks.size(), chunks_at = links_at + 2 * y.links.size();
    std::vector<uint8_t> out(chunks_at, 0);
    memcpy(&out[0], "Yay0", 4);
    fontgen_be32(&out, 4, (uint32_t)in.size());
    fontgen_be32(&out, 8, (uint32_t)links_at);
    fontgen_be32(&out, 12, (uint32_t)chunks_at);
    for (size_t i = 0; i < y.masks.size(); i++)
        fontgen_be32(&out, 16 + 4 * i, y.masks[i]);
    for (size_t i = 0; i < y.links.size(); i++)
        fontgen_be16(&out, links_at + 2 * i, y.links[i]);
    out.insert(out.end(), y.chunks.begin(), y.chunks.end());
    return out;
}

int main(int argc, char **argv) {
    if (argc != 4 || strcmp(argv[1], "--western") != 0) {
        fprintf(stderr, "usage: skerry-fontgen --western <font.ttf> <out.bin>\n");
        return 1;
    }
    std::vector<uint8_t> ttf;
    stbtt_fontinfo font;
    if (!fontgen_read(argv[2], &ttf) || !stbtt_InitFont(&font, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0))) {
        fprintf(stderr, "fontgen: %s isn't a readable TrueType font\n", argv[2]);
        return 1;
    }
    std::vector<uint8_t> packed = fontgen_compress(fontgen_western(&font));
    if (packed.size() > FONTGEN_WESTERN_LIMIT) {
        fprintf(stderr, "fontgen: the Western font takes %zu bytes, more than the ROM's %d\n", packed.size(),
                FONTGEN_WESTERN_LIMIT);
        return 1;
    }
    FILE *out = fopen(argv[3], "wb");
    bool ok = out && fwrite(packed.data(), 1, packed.size(), out) == packed.size();
    if (!out || fclose(out) != 0 || !ok) {
        fprintf(stderr, "fontgen: can't write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
