// skerry-fontgen: builds the boot ROM's fonts from free TrueType fonts, in the console's font
// format with its Yay0 compression, so games that read the ROM's fonts get them without a copy of
// the console's own.
//
// Usage: skerry-fontgen --western|--japanese <font.ttf> <out.bin>
//
// The font file, before compression (all big-endian):
//   0x00 header (0x30 bytes): font type (0: Western, 2: Japanese), first and last character, the
//        character drawn for invalid ones, ascent, descent, widest advance, leading, cell width
//        and height, sheet size (bytes of one sheet as an I4 texture), sheet format (0: I4), glyphs
//        per sheet row and column, sheet width and height, offset of the width table, offset of
//        the sheet image, bytes of all stored sheets, then the four intensities (c0-c3) the 2-bit
//        pixels stand for
//   0x30 width table: one advance width (pixels) per character
//   then, 32-byte aligned, the sheets at 2 bits a pixel, in 8x8 tiles (tiles left to right, top to
//        bottom; in a tile, rows top to bottom, two bytes a row, the leftmost pixel in the high bits)
// Western: characters 0x20-0xFF, 16x16 cells on one sheet; 0x80-0x9F are Windows-1252's, the others
// Latin-1's. Japanese: the 84 rows of 94 cells of JIS X 0208 in order (glyph = (row − 1) × 94 +
// cell − 1; Shift JIS 0x8140 is glyph 0), 24x24 cells, 21x21 to a sheet, each drawn from the
// Unicode character Shift JIS maps it to; codes with no character are blank. Its rows are 1-47
// (symbols, kana and the first level of kanji) in crisp pixels, which is what fits the ROM's room.
//
// Yay0: "Yay0", the decompressed size, the offsets of the link table and of the byte chunk; after
// the 16-byte header the mask words follow (one bit per step, high bit first: 1 copies one chunk
// byte, 0 copies from earlier output by one link: a 16-bit word with the distance − 1 in its low
// 12 bits and the length − 2 in its high 4, or, when those are 0, the length − 0x12 in the next
// chunk byte).
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <stb/stb_truetype.h>

#include <iconv.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#define FONTGEN_HEADER_BYTES 0x30
#define FONTGEN_WINDOW 0x1000
#define FONTGEN_LONGEST (0xFF + 0x12)
#define FONTGEN_HASH_BITS 16
#define FONTGEN_CHAIN_DEPTH 256
#define FONTGEN_MAX_CELL 32

// What distinguishes the two fonts.
struct fontgen_spec {
    uint32_t type, first, last, invalid;
    int cell, columns, rows;
    size_t limit;                    // bytes the ROM has for it, compressed
    bool crisp;                      // pixels are ink or none (levels 0 and 3): small enough to fit
    uint32_t (*unicode)(int glyph);  // the character glyph `glyph` shows; 0: blank
};

static const uint16_t FONTGEN_CP1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                            0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                            0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                            0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

static uint32_t fontgen_western_unicode(int glyph) {
    int c = 0x20 + glyph;
    return c >= 0x80 && c < 0xA0 ? FONTGEN_CP1252[c - 0x80] : (uint32_t)c;
}

// The Shift JIS code of JIS X 0208 row and cell (both from 1).
static uint32_t fontgen_sjis(int row, int cell) {
    int lead = (row + 1) / 2 + (row <= 62 ? 0x80 : 0xC0);
    int trail = row % 2 ? cell + 0x3F + (cell >= 64 ? 1 : 0) : cell + 0x9E;
    return (uint32_t)(lead << 8 | trail);
}

static uint32_t fontgen_japanese_unicode(int glyph) {
    static iconv_t to_utf32 = iconv_open("UTF-32BE", "SHIFT_JIS");
    if (to_utf32 == (iconv_t)-1)
        return 0;
    uint32_t code = fontgen_sjis(glyph / 94 + 1, glyph % 94 + 1);
    char in[2] = {(char)(code >> 8), (char)code};
    uint8_t out[4] = {};
    char *from = in, *to = (char *)out;
    size_t in_left = 2, out_left = 4;
    iconv(to_utf32, nullptr, nullptr, nullptr, nullptr);
    if (iconv(to_utf32, &from, &in_left, &to, &out_left) == (size_t)-1 || out_left != 0)
        return 0;
    return (uint32_t)out[0] << 24 | (uint32_t)out[1] << 16 | (uint32_t)out[2] << 8 | out[3];
}

static const fontgen_spec FONTGEN_WESTERN = {0, 0x20, 0xFF, 0x20, 16, 16, 14, 6478, false, fontgen_western_unicode};
// Rows 1-47: symbols, kana, Greek, Cyrillic, box drawing and the first level of kanji.
static const fontgen_spec FONTGEN_JAPANESE = {2, 0, 47 * 94 - 1, 0, 24, 21, 21, 259626, true, fontgen_japanese_unicode};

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
    int width, height; // all sheets stacked from top to bottom
    std::vector<uint8_t> levels; // 0-3 per pixel
    std::vector<uint8_t> widths;
};

static void fontgen_draw(const stbtt_fontinfo *font, const fontgen_spec *spec, float scale, int baseline, uint32_t code,
                         int cell_x, int cell_y, fontgen_sheet *sheet) {
    const int size = spec->cell;
    uint8_t cell[FONTGEN_MAX_CELL * FONTGEN_MAX_CELL] = {};
    int advance = 0, bearing = 0;
    if (code && stbtt_FindGlyphIndex(font, (int)code)) {
        int x0, y0, x1, y1;
        stbtt_GetCodepointHMetrics(font, (int)code, &advance, &bearing);
        stbtt_GetCodepointBitmapBox(font, (int)code, scale, scale, &x0, &y0, &x1, &y1);
        int left = x0 < 0 ? 0 : x0, top = baseline + y0 < 0 ? 0 : baseline + y0;
        if (x1 > x0 && y1 > y0 && left < size && top < size)
            stbtt_MakeCodepointBitmap(font, cell + top * size + left, size - left, size - top, size, scale, scale, (int)code);
    }
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++) {
            uint8_t v = cell[y * size + x];
            sheet->levels[(size_t)(cell_y + y) * (size_t)sheet->width + (size_t)(cell_x + x)] =
                spec->crisp ? (v >= 128 ? 3 : 0) : (uint8_t)((v + 42) / 85);
        }
    int width = (int)(advance * scale + 0.5f);
    sheet->widths.push_back((uint8_t)(width > size ? size : width));
}

static int fontgen_sheets(const fontgen_spec *spec) {
    int glyphs = (int)(spec->last - spec->first + 1), per_sheet = spec->columns * spec->rows;
    return (glyphs + per_sheet - 1) / per_sheet;
}

static void fontgen_rasterise(const stbtt_fontinfo *font, const fontgen_spec *spec, fontgen_sheet *sheet, int *ascent_px,
                              int *descent_px) {
    sheet->width = spec->columns * spec->cell;
    sheet->height = spec->rows * spec->cell * fontgen_sheets(spec);
    sheet->levels.assign((size_t)sheet->width * (size_t)sheet->height, 0);
    int ascent, descent, gap;
    stbtt_GetFontVMetrics(font, &ascent, &descent, &gap);
    float scale = stbtt_ScaleForPixelHeight(font, (float)spec->cell);
    *ascent_px = (int)(ascent * scale + 0.5f), *descent_px = (int)(-descent * scale + 0.5f);
    for (int glyph = 0; glyph <= (int)(spec->last - spec->first); glyph++) {
        int row = glyph / spec->columns; // counting on across the stacked sheets
        fontgen_draw(font, spec, scale, *ascent_px, spec->unicode(glyph), glyph % spec->columns * spec->cell,
                     row * spec->cell, sheet);
    }
}

// The sheets at 2 bits a pixel in 8x8 tiles.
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

static std::vector<uint8_t> fontgen_font(const stbtt_fontinfo *font, const fontgen_spec *spec) {
    fontgen_sheet sheet = {};
    int ascent, descent;
    fontgen_rasterise(font, spec, &sheet, &ascent, &descent);
    std::vector<uint8_t> tiles = fontgen_tiles(&sheet);
    size_t sheet_at = (FONTGEN_HEADER_BYTES + sheet.widths.size() + 31) & ~(size_t)31;
    std::vector<uint8_t> file(sheet_at, 0);
    uint32_t widest = 0;
    for (uint8_t w : sheet.widths)
        widest = w > widest ? w : widest;
    const uint32_t sheet_width = (uint32_t)sheet.width, sheet_height = (uint32_t)(spec->rows * spec->cell);
    const uint32_t fields16[] = {spec->type, spec->first, spec->last, spec->invalid, (uint32_t)ascent, (uint32_t)descent,
                                 widest, (uint32_t)spec->cell, (uint32_t)spec->cell, (uint32_t)spec->cell};
    for (size_t i = 0; i < sizeof fields16 / sizeof *fields16; i++)
        fontgen_be16(&file, 2 * i, fields16[i]);
    fontgen_be32(&file, 0x14, sheet_width * sheet_height / 2);
    fontgen_be16(&file, 0x18, 0); // I4
    fontgen_be16(&file, 0x1A, (uint32_t)spec->columns);
    fontgen_be16(&file, 0x1C, (uint32_t)spec->rows);
    fontgen_be16(&file, 0x1E, sheet_width);
    fontgen_be16(&file, 0x20, sheet_height);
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

// Earlier positions by the hash of the 3 bytes there: `head` the latest, `previous` the one before.
struct fontgen_chains {
    std::vector<int64_t> head, previous;
};

static uint32_t fontgen_hash(const std::vector<uint8_t> &in, size_t at) {
    uint32_t v = (uint32_t)in[at] << 16 | (uint32_t)in[at + 1] << 8 | in[at + 2];
    return (v * 2654435761u) >> (32 - FONTGEN_HASH_BITS);
}

static void fontgen_insert(fontgen_chains *chains, const std::vector<uint8_t> &in, size_t at) {
    if (at + 3 > in.size())
        return;
    uint32_t h = fontgen_hash(in, at);
    chains->previous[at] = chains->head[h];
    chains->head[h] = (int64_t)at;
}

// The longest earlier match for the bytes at `at` (length 0 when under 3).
static size_t fontgen_match(const fontgen_chains *chains, const std::vector<uint8_t> &in, size_t at, size_t *distance) {
    if (at + 3 > in.size())
        return 0;
    size_t best = 0;
    int64_t start = chains->head[fontgen_hash(in, at)];
    for (int depth = 0; start >= 0 && at - (size_t)start <= FONTGEN_WINDOW && depth < FONTGEN_CHAIN_DEPTH; depth++) {
        size_t n = 0;
        while (n < FONTGEN_LONGEST && at + n < in.size() && in[(size_t)start + n] == in[at + n])
            n++;
        if (n > best)
            best = n, *distance = at - (size_t)start;
        start = chains->previous[(size_t)start];
    }
    return best >= 3 ? best : 0;
}

static std::vector<uint8_t> fontgen_compress(const std::vector<uint8_t> &in) {
    fontgen_yay0 y = {};
    fontgen_chains chains = {std::vector<int64_t>((size_t)1 << FONTGEN_HASH_BITS, -1), std::vector<int64_t>(in.size(), -1)};
    for (size_t at = 0; at < in.size();) {
        size_t distance = 0, n = fontgen_match(&chains, in, at, &distance);
        if (n == 0) {
            fontgen_mask_bit(&y, true);
            fontgen_insert(&chains, in, at);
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
        for (size_t i = 0; i < n; i++)
            fontgen_insert(&chains, in, at + i);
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
    bool western = argc == 4 && strcmp(argv[1], "--western") == 0;
    if (argc != 4 || (!western && strcmp(argv[1], "--japanese") != 0)) {
        fprintf(stderr, "usage: skerry-fontgen --western|--japanese <font.ttf> <out.bin>\n");
        return 1;
    }
    const fontgen_spec *spec = western ? &FONTGEN_WESTERN : &FONTGEN_JAPANESE;
    std::vector<uint8_t> ttf;
    stbtt_fontinfo font;
    if (!fontgen_read(argv[2], &ttf) || !stbtt_InitFont(&font, ttf.data(), stbtt_GetFontOffsetForIndex(ttf.data(), 0))) {
        fprintf(stderr, "fontgen: %s isn't a readable TrueType font\n", argv[2]);
        return 1;
    }
    std::vector<uint8_t> packed = fontgen_compress(fontgen_font(&font, spec));
    if (packed.size() > spec->limit) {
        fprintf(stderr, "fontgen: the font takes %zu bytes, more than the ROM's %zu\n", packed.size(), spec->limit);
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
