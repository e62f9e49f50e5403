// Texture decoding and palettes: colour expansion, tile layouts, a round trip through an encoder
// written here from the texel format descriptions, CMPR against stb_dxt, mip levels, the bounds of
// guest RAM and the change check.
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_DXT_IMPLEMENTATION
#include <stb/stb_dxt.h>
#pragma GCC diagnostic pop

// Guest address where most tests place texture bytes. set_map drops the top two bits and divides
// by 32, so the address register gets 0x00100000 >> 5 = 0x8000.
static const uint32_t TEXTURE_AT = 0x80100000;

// One texture map's settings, which set_map packs into the bp registers of a chosen map.
struct texture_test_map {
    uint32_t format;
    uint32_t width, height;
    uint32_t address;
    bool mip;
    uint32_t max_lod; // sixteenths
    uint32_t palette; // palette register: offset units | format << 10
};

// Fixture with zeroed cp and bp register arrays that the texture module reads through
// gx_texture_attach. The tests change a map by writing bp directly between decodes.
class Texture : public testing::Test {
  protected:
    uint32_t cp[256] = {};
    uint32_t bp[256] = {};
    // Passed by address in the register source, next to the two arrays.
    uint32_t cp_written = 1;

    // Clears the variable that turns the write watch off, since the change-check test sets it for
    // one case. Guest memory starts before the texture module, and the register source is attached
    // last. TearDown shuts them down in the opposite order.
    void SetUp() override {
        unsetenv("SKERRY_NO_WATCH");
        guest_memory_init();
        gx_texture_init();
        // The tests write bp after this call and expect decodes to see the new values, so they
        // depend on the module reading through these pointers.
        gx_register_source source = {.cp = cp, .bp = bp, .cp_written = &cp_written, .called_list = nullptr};
        gx_texture_attach(&source);
    }
    void TearDown() override {
        gx_texture_shutdown();
        guest_memory_shutdown();
    }

    // Maps 0 to 3 use the 0x80 bank and maps 4 to 7 use the 0xA0 bank, and map & 3 picks the
    // register inside the bank. For example, map 6 writes 0xA2, 0xA6, 0xAA, 0xB6 and 0xBA.
    void set_map(uint32_t map, const texture_test_map &m) {
        uint32_t low = map & 3, high = map >= 4;
        // The mip flag becomes 2 << 5 = 0x40 in the first register; without it the register is 0.
        bp[(high ? 0xA0 : 0x80) + low] = m.mip ? 2u << 5 : 0;
        bp[(high ? 0xA4 : 0x84) + low] = m.max_lod << 8;
        // Width and height are stored minus one, so a 1 x 1 map stores zeros. A 16 x 8 I8 map
        // stores 15 | 7 << 10 | GX_TF_I8 << 20.
        bp[(high ? 0xA8 : 0x88) + low] = (m.width - 1) | (m.height - 1) << 10 | m.format << 20;
        // The address is kept in 32-byte units without the top two bits, so a cached and an
        // uncached view give the same value.
        bp[(high ? 0xB4 : 0x94) + low] = (m.address & 0x3FFFFFFF) >> 5;
        bp[(high ? 0xB8 : 0x98) + low] = m.palette;
    }

    // Copies straight into host memory behind the guest address, so the whole range must lie in
    // guest RAM.
    void put(uint32_t address, const std::vector<uint8_t> &bytes) {
        memcpy(guest_host(address), bytes.data(), bytes.size());
    }

    // Decodes map 0 and returns the texel at (x, y) of level 0 as 0xAABBGGRR.
    uint32_t texel(uint32_t x, uint32_t y) {
        // A null record asks for a decode with no change check. The result holds every level back
        // to back, and level 0 comes first.
        gx_texture_result result;
        gx_decode_texture(&result, 0, nullptr);
        EXPECT_NE(result.texels, nullptr);
        // Returns a marker so the comparison in the caller fails visibly instead of reading
        // through a null pointer.
        if (!result.texels)
            return 0xDEADBEEF;
        uint32_t value;
        // Texels are row-major at four bytes each, using the decoded width. The index is widened
        // to size_t before the multiply.
        memcpy(&value, result.texels + ((size_t)y * result.width + x) * 4, 4);
        return value;
    }
};

// Packs channels as 0xAABBGGRR, the same order texel() copies out of the result. For example,
// texture_rgba(131, 0, 0, 255) gives 0xFF000083.
static uint32_t texture_rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

// The decoding tests run once per texel decoder set, each set this processor runs.
class TextureDecoders : public Texture, public testing::WithParamInterface<const gx_texel_decoders *> {
  protected:
    // The base setup runs first so the module exists before a set is chosen. A set that cannot run
    // on this processor skips the test before gx_texture_use_decoders is called.
    void SetUp() override {
        Texture::SetUp();
        if (!GetParam()->runs_here())
            GTEST_SKIP() << GetParam()->name << " does not run on this processor";
        gx_texture_use_decoders(GetParam());
    }
};

// Uses the set's name as the test suffix, so failures show which decoder set they came from.
static std::string texture_test_set_name(const testing::TestParamInfo<const gx_texel_decoders *> &set) {
    return set.param->name;
}

// Creates one instance of each TEST_P for each entry of gx_texture_decoder_sets.
INSTANTIATE_TEST_SUITE_P(Sets, TextureDecoders, testing::ValuesIn(gx_texture_decoder_sets), texture_test_set_name);

// ---- hand-computed colour expansion ----

TEST_P(TextureDecoders, ColourExpansionByHand) {
    // Each expected value is worked out by hand. For I4, 0xA3 gives 10 * 17 = 170 and 3 * 17 = 51.
    // For RGB565, red 16 gives 16 * 255 / 31 = 131 and green 32 gives 32 * 255 / 63 = 129. For
    // RGB5A3 0x3123 the top bit is clear, so alpha 3 gives 3 * 255 / 7 = 109 and the 4-bit colours
    // 1, 2 and 3 give 17, 34 and 51. For CMPR, index byte 0x1B holds indices 0, 1, 2 and 3 from
    // left to right.
    static const struct {
        const char *name;
        uint32_t format;
        std::vector<uint8_t> bytes; // the first texel's bytes (or the CMPR block)
        uint32_t palette;           // palette register for C8
        std::vector<uint8_t> entry; // palette entry 0 for C8
        uint32_t x;
        uint32_t expected;
    } cases[] = {
        {"I4 high nibble first", GX_TF_I4, {0xA3}, 0, {}, 0, texture_rgba(170, 170, 170, 170)},
        {"I4 low nibble second", GX_TF_I4, {0xA3}, 0, {}, 1, texture_rgba(51, 51, 51, 51)},
        {"I8", GX_TF_I8, {0x7B}, 0, {}, 0, texture_rgba(123, 123, 123, 123)},
        {"IA4 alpha high", GX_TF_IA4, {0x3C}, 0, {}, 0, texture_rgba(204, 204, 204, 51)},
        {"IA8 alpha first", GX_TF_IA8, {0x40, 0x90}, 0, {}, 0, texture_rgba(0x90, 0x90, 0x90, 0x40)},
        {"RGB565 red 16 is 131", GX_TF_RGB565, {0x80, 0x00}, 0, {}, 0, texture_rgba(131, 0, 0, 255)},
        {"RGB565 green 32 is 129", GX_TF_RGB565, {0x04, 0x00}, 0, {}, 0, texture_rgba(0, 129, 0, 255)},
        {"RGB565 white", GX_TF_RGB565, {0xFF, 0xFF}, 0, {}, 0, texture_rgba(255, 255, 255, 255)},
        {"RGB565 blue 1 is 8", GX_TF_RGB565, {0x00, 0x01}, 0, {}, 0, texture_rgba(0, 0, 8, 255)},
        {"RGB5A3 7FFF", GX_TF_RGB5A3, {0x7F, 0xFF}, 0, {}, 0, texture_rgba(255, 255, 255, 255)},
        {"RGB5A3 0F00", GX_TF_RGB5A3, {0x0F, 0x00}, 0, {}, 0, texture_rgba(255, 0, 0, 0)},
        {"RGB5A3 FC00", GX_TF_RGB5A3, {0xFC, 0x00}, 0, {}, 0, texture_rgba(255, 0, 0, 255)},
        {"RGB5A3 alpha 3 is 109", GX_TF_RGB5A3, {0x31, 0x23}, 0, {}, 0, texture_rgba(17, 34, 51, 109)},
        {"RGB5A3 green 16 is 131", GX_TF_RGB5A3, {0x82, 0x00}, 0, {}, 0, texture_rgba(0, 131, 0, 255)},
        {"RGBA8 planes", GX_TF_RGBA8, {0x11, 0x22}, 0, {}, 0, texture_rgba(0x22, 0, 0, 0x11)},
        {"C8 IA8 entry", GX_TF_C8, {0x00}, GX_PALETTE_IA8 << 10, {0x80, 0x33}, 0, texture_rgba(0x33, 0x33, 0x33, 0x80)},
        {"C8 RGB565 entry", GX_TF_C8, {0x00}, GX_PALETTE_RGB565 << 10, {0x80, 0x00}, 0, texture_rgba(131, 0, 0, 255)},
        {"C8 RGB5A3 entry", GX_TF_C8, {0x00}, GX_PALETTE_RGB5A3 << 10, {0x0F, 0x00}, 0, texture_rgba(255, 0, 0, 0)},
        {"C8 palette format 3 is transparent black", GX_TF_C8, {0x00}, 3u << 10, {0xFF, 0xFF}, 0, 0},
        // Red and blue end points: the two mixes are 5/8 and 3/8 of the way.
        {"CMPR four colours 0", GX_TF_CMPR, {0xF8, 0x00, 0x00, 0x1F, 0x1B, 0, 0, 0}, 0, {}, 0, texture_rgba(255, 0, 0, 255)},
        {"CMPR four colours 1", GX_TF_CMPR, {0xF8, 0x00, 0x00, 0x1F, 0x1B, 0, 0, 0}, 0, {}, 1, texture_rgba(0, 0, 255, 255)},
        {"CMPR four colours 2", GX_TF_CMPR, {0xF8, 0x00, 0x00, 0x1F, 0x1B, 0, 0, 0}, 0, {}, 2, texture_rgba(159, 0, 95, 255)},
        {"CMPR four colours 3", GX_TF_CMPR, {0xF8, 0x00, 0x00, 0x1F, 0x1B, 0, 0, 0}, 0, {}, 3, texture_rgba(95, 0, 159, 255)},
        {"CMPR three colours 2", GX_TF_CMPR, {0x00, 0x1F, 0xF8, 0x00, 0x1B, 0, 0, 0}, 0, {}, 2, texture_rgba(127, 0, 127, 255)},
        {"CMPR three colours 3 transparent", GX_TF_CMPR, {0x00, 0x1F, 0xF8, 0x00, 0x1B, 0, 0, 0}, 0, {}, 3, texture_rgba(127, 0, 127, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The tile is zero-filled and 64 bytes long, so texels not set by the case are zero, and
        // the RGBA8 green-blue plane at byte 32 reads as zero.
        std::vector<uint8_t> tile(64, 0);
        memcpy(tile.data(), c.bytes.data(), c.bytes.size());
        put(TEXTURE_AT, tile);
        // The palette is reset for every case and the C8 cases use offset 0, so entry 0 occupies
        // the first two bytes of palette memory.
        std::vector<uint8_t> palette(GX_PALETTE_BYTES, 0);
        std::copy(c.entry.begin(), c.entry.end(), palette.begin());
        gx_restore_palettes(palette.data());
        // A 4 x 1 map is wide enough for x up to 3, which the I4 and CMPR cases use.
        set_map(0, {.format = c.format, .width = 4, .height = 1, .address = TEXTURE_AT, .mip = false, .max_lod = 0,
                    .palette = c.palette});
        EXPECT_EQ(texel(c.x, 0), c.expected);
    }
}

// ---- layouts with ramp images ----

// The source bytes are a ramp (byte i holds i), so each texel shows which byte it came from.
TEST_P(TextureDecoders, TileNibbleAndPlaneOrderFromRamps) {
    // The expected values follow the tile layouts. For I8 (9, 1), the second tile starts at byte
    // 32 and row 1 adds 8, giving 41. For I8 12 x 8 at (10, 6), there are two tiles across, so the
    // fourth tile starts at byte 96 and row 2, column 2 give 114. For I4 (9, 7), byte 60 = 0x3C
    // and the odd column takes its low nibble, 12 * 17 = 204. For RGB565 0x0607, green 48 gives
    // 194 and blue 7 gives 57.
    static const struct {
        const char *name;
        uint32_t format, width, height, x, y;
        uint32_t expected;
    } cases[] = {
        // I8: 8 x 4 tiles of 32 bytes, left to right, then the next row of tiles.
        {"I8 first tile", GX_TF_I8, 16, 8, 3, 2, texture_rgba(19, 19, 19, 19)},
        {"I8 second tile", GX_TF_I8, 16, 8, 9, 1, texture_rgba(41, 41, 41, 41)},
        {"I8 second tile row", GX_TF_I8, 16, 8, 2, 5, texture_rgba(74, 74, 74, 74)},
        {"I8 tile cut by the edge", GX_TF_I8, 12, 8, 10, 6, texture_rgba(114, 114, 114, 114)},
        // I4: 8 x 8 tiles, four bytes a row, the high nibble the left texel.
        {"I4 even column", GX_TF_I4, 8, 8, 2, 2, 0},
        {"I4 odd column", GX_TF_I4, 8, 8, 3, 2, texture_rgba(153, 153, 153, 153)},
        {"I4 second tile", GX_TF_I4, 16, 8, 9, 7, texture_rgba(204, 204, 204, 204)},
        // IA8: 4 x 4 tiles of pairs, alpha then intensity.
        {"IA8 second tile", GX_TF_IA8, 8, 4, 5, 1, texture_rgba(43, 43, 43, 42)},
        // RGBA8: 64-byte tiles, the alpha-red plane then the green-blue plane.
        {"RGBA8 first tile", GX_TF_RGBA8, 8, 4, 1, 1, texture_rgba(11, 42, 43, 10)},
        {"RGBA8 second tile", GX_TF_RGBA8, 8, 4, 4, 0, texture_rgba(65, 96, 97, 64)},
        // RGB565: big-endian 16-bit texels; bytes 6 and 7 are 0x0607.
        {"RGB565 big-endian", GX_TF_RGB565, 4, 4, 3, 0, texture_rgba(0, 194, 57, 255)},
        // CMPR: an 8 x 8 tile of four blocks; (4, 4) lies in the fourth block.
        {"CMPR fourth block", GX_TF_CMPR, 8, 8, 4, 4, 0},
    };
    // The uint8_t cast wraps the ramp every 256 bytes, but every offset these cases read lies
    // below 256.
    std::vector<uint8_t> ramp(4096);
    for (size_t i = 0; i < ramp.size(); i++)
        ramp[i] = (uint8_t)i;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The ramp is written again for each case so every case starts from the same bytes, even
        // after the CMPR case writes its blocks.
        put(TEXTURE_AT, ramp);
        set_map(0, {.format = c.format, .width = c.width, .height = c.height, .address = TEXTURE_AT, .mip = false,
                    .max_lod = 0, .palette = 0});
        // The expected field of the CMPR case goes unused. Both end points are the same colour and
        // every index is 0, so each block decodes to one flat colour. The four 8-byte blocks of
        // the tile go top-left, top-right, bottom-left, bottom-right, so (3, 4) falls in the red
        // third block.
        if (c.format == GX_TF_CMPR) {
            // Make the fourth block solid blue and the others solid red.
            static const uint8_t red[8] = {0xF8, 0, 0xF8, 0, 0, 0, 0, 0}, blue[8] = {0, 0x1F, 0, 0x1F, 0, 0, 0, 0};
            for (uint32_t b = 0; b < 4; b++)
                memcpy(guest_host(TEXTURE_AT + 8 * b), b == 3 ? blue : red, 8);
            EXPECT_EQ(texel(c.x, c.y), texture_rgba(0, 0, 255, 255));
            EXPECT_EQ(texel(3, 4), texture_rgba(255, 0, 0, 255));
            continue;
        }
        EXPECT_EQ(texel(c.x, c.y), c.expected);
    }
}

// ---- round trip through an encoder written from the format descriptions ----

struct texture_test_layout {
    uint32_t bits, tile_width, tile_height;
};

// Bits per texel and tile size, as this encoder uses them. CMPR counts as 4 bits in 8 x 8 tiles,
// which gives the 32 bytes of its four blocks. The default case covers IA8, RGB565, RGB5A3 and
// C14X2.
static texture_test_layout texture_test_layout_of(uint32_t format) {
    switch (format) {
    case GX_TF_I4: case GX_TF_C4: case GX_TF_CMPR: return {4, 8, 8};
    case GX_TF_I8: case GX_TF_IA4: case GX_TF_C8: return {8, 8, 4};
    case GX_TF_RGBA8: return {32, 4, 4};
    default: return {16, 4, 4};
    }
}

// Scales an n-bit value to 0 to 255 and truncates. A 5-bit 16 gives 4080 / 31 = 131.
static uint32_t texture_test_expand(uint32_t value, uint32_t bits) { return value * 255 / ((1u << bits) - 1); }

static uint32_t texture_test_from_565(uint32_t v) {
    return texture_rgba(texture_test_expand(v >> 11, 5), texture_test_expand((v >> 5) & 63, 6),
                        texture_test_expand(v & 31, 5), 255);
}

// With the top bit set the value is opaque RGB555. With it clear, three alpha bits sit above three
// 4-bit colours, so 0x0F00 is red 255 with alpha 0.
static uint32_t texture_test_from_5a3(uint32_t v) {
    if (v >> 15)
        return texture_rgba(texture_test_expand((v >> 10) & 31, 5), texture_test_expand((v >> 5) & 31, 5),
                            texture_test_expand(v & 31, 5), 255);
    return texture_rgba(texture_test_expand((v >> 8) & 15, 4), texture_test_expand((v >> 4) & 15, 4),
                        texture_test_expand(v & 15, 4), texture_test_expand((v >> 12) & 7, 3));
}

// The low byte is intensity and the high byte is alpha. The encoder writes the high byte first, so
// alpha comes first in memory.
static uint32_t texture_test_from_ia8(uint32_t v) {
    uint32_t i = v & 0xFF, a = v >> 8;
    return texture_rgba(i, i, i, a);
}

// The texel a code stands for. RGBA8 codes are already texels.
static uint32_t texture_test_expected(uint32_t format, uint32_t code, const std::vector<uint8_t> &palette,
                                      uint32_t palette_register) {
    switch (format) {
    case GX_TF_I4: { uint32_t i = texture_test_expand(code, 4); return texture_rgba(i, i, i, i); }
    case GX_TF_I8: return texture_rgba(code, code, code, code);
    case GX_TF_IA4: {
        uint32_t i = texture_test_expand(code & 15, 4), a = texture_test_expand(code >> 4, 4);
        return texture_rgba(i, i, i, a);
    }
    case GX_TF_IA8: return texture_test_from_ia8(code);
    case GX_TF_RGB565: return texture_test_from_565(code);
    case GX_TF_RGB5A3: return texture_test_from_5a3(code);
    case GX_TF_RGBA8: return code;
    default: break;
    }
    // C14X2 ignores the top two bits of its 16-bit code. C4 and C8 codes are already masked to 4
    // and 8 bits.
    uint32_t index = format == GX_TF_C14X2 ? code & 0x3FFF : code;
    // The low ten bits of the palette register are an offset in 512-byte units, and each entry is
    // two bytes. The modulo wraps an offset near the top back to the start of palette memory, as
    // PaletteReadsWrapInsidePaletteMemory checks.
    uint32_t at = ((palette_register & 0x3FF) * 512 + 2 * index) % GX_PALETTE_BYTES;
    // Palette entries are read big-endian.
    uint32_t entry = (uint32_t)palette[at] << 8 | palette[at + 1];
    // The round trip only uses palette formats 0 to 2, and the default case takes whichever of
    // them is neither IA8 nor RGB565.
    switch (palette_register >> 10) {
    case GX_PALETTE_IA8: return texture_test_from_ia8(entry);
    case GX_PALETTE_RGB565: return texture_test_from_565(entry);
    default: return texture_test_from_5a3(entry);
    }
}

// Appends one level: tiles left to right, then top to bottom; inside a tile rows top to bottom,
// texels left to right, each code's bits most significant first. RGBA8 tiles split into the
// alpha-red plane and the green-blue plane.
static void texture_test_encode_level(uint32_t format, const std::vector<uint32_t> &codes, uint32_t width,
                                      uint32_t height, std::vector<uint8_t> *out) {
    // Each tile takes tile_width * tile_height * bits / 8 bytes, for example 8 * 8 * 4 / 8 = 32
    // for I4. Positions past the image edge are padded with code 0.
    texture_test_layout layout = texture_test_layout_of(format);
    for (uint32_t top = 0; top < height; top += layout.tile_height) {
        for (uint32_t left = 0; left < width; left += layout.tile_width) {
            // The offset is saved before the resize, and the tile pointer is taken after it,
            // because resize may move the buffer.
            size_t tile_start = out->size();
            out->resize(tile_start + layout.tile_width * layout.tile_height * layout.bits / 8, 0);
            uint8_t *tile = out->data() + tile_start;
            for (uint32_t i = 0; i < layout.tile_width * layout.tile_height; i++) {
                uint32_t x = left + i % layout.tile_width, y = top + i / layout.tile_width;
                uint32_t code = x < width && y < height ? codes[y * width + x] : 0;
                // Byte i of the first 32 holds the alpha-red pair of texel i, and the next 32 hold
                // green-blue. From 0xAABBGGRR, >> 24 is alpha, the low byte is red, >> 8 is green
                // and >> 16 is blue.
                if (format == GX_TF_RGBA8) {
                    tile[2 * i] = (uint8_t)(code >> 24);
                    tile[2 * i + 1] = (uint8_t)code;
                    tile[32 + 2 * i] = (uint8_t)(code >> 8);
                    tile[32 + 2 * i + 1] = (uint8_t)(code >> 16);
                    continue;
                }
                // Bits are ORed in from the most significant end into a zeroed tile. For an I4
                // texel 1 with code 9, bits 4 to 7 land in the low nibble of byte 0.
                for (uint32_t bit = 0; bit < layout.bits; bit++) {
                    uint32_t position = i * layout.bits + bit;
                    if (code >> (layout.bits - 1 - bit) & 1)
                        tile[position / 8] |= (uint8_t)(0x80 >> (position % 8));
                }
            }
        }
    }
}

// CMPR: the expected texels of random blocks, which are written as they are.
static void texture_test_encode_cmpr_level(std::mt19937 *rng, uint32_t width, uint32_t height,
                                           std::vector<uint32_t> *expected, std::vector<uint8_t> *out) {
    // One 32-byte tile is allocated per 8 x 8 area, rounded up, and filled with random bytes, so
    // the end points and mode are random too. The expected texels are then read back out of those
    // bytes.
    size_t start = out->size();
    out->resize(start + (width + 7) / 8 * ((height + 7) / 8) * 32);
    for (size_t i = start; i < out->size(); i++)
        (*out)[i] = (uint8_t)(*rng)();
    expected->assign((size_t)width * height, 0);
    uint32_t tiles_across = (width + 7) / 8;
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            uint32_t tile = (y / 8) * tiles_across + x / 8;
            // Block order inside a tile is row of blocks times 2 plus column. For example, (5, 6)
            // is in block 1 * 2 + 1 = 3.
            uint32_t block = (y % 8) / 4 * 2 + (x % 8) / 4;
            const uint8_t *b = out->data() + start + tile * 32 + block * 8;
            uint32_t c0 = (uint32_t)b[0] << 8 | b[1], c1 = (uint32_t)b[2] << 8 | b[3];
            // Row y % 4 of the block is one index byte, with the leftmost texel in its top two
            // bits.
            uint32_t index = b[4 + y % 4] >> (6 - 2 * (x % 4)) & 3;
            uint32_t e0 = texture_test_from_565(c0), e1 = texture_test_from_565(c1), color = 0;
            // Loops over red, green and blue at shifts 0, 8 and 16 of the expanded end points.
            for (uint32_t s = 0; s < 24; s += 8) {
                uint32_t p = e0 >> s & 255, q = e1 >> s & 255;
                // When c0 > c1 the block has four colours, with mixes at 5/8 and 3/8 truncated.
                // Otherwise index 2 and index 3 are both the truncated midpoint. Equal end points
                // fall in the three-colour case.
                uint32_t v = index == 0 ? p : index == 1 ? q
                           : c0 > c1    ? (index == 2 ? (5 * p + 3 * q) / 8 : (3 * p + 5 * q) / 8)
                                        : (p + q) / 2;
                color |= v << s;
            }
            // Index 3 in three-colour mode keeps the midpoint colour but has alpha 0, which
            // matches the hand-computed case.
            bool transparent = c0 <= c1 && index == 3;
            (*expected)[(size_t)y * width + x] = color | (transparent ? 0 : 0xFF000000u);
        }
    }
}

// Limits random codes to what a texel can hold, for example 0xFFFF for 16-bit formats. RGBA8 keeps
// all 32 bits.
static uint32_t texture_test_code_mask(uint32_t format) {
    if (format == GX_TF_RGBA8)
        return 0xFFFFFFFFu;
    return (uint32_t)((1ull << texture_test_layout_of(format).bits) - 1);
}

TEST_P(TextureDecoders, RoundTripEveryFormatAtOddSizesWithMipLevels) {
    // Odd sizes cut tiles at the edges; 44 x 12 and 64 x 32 have many whole tiles, 44 an odd number
    // of 4-wide tiles across.
    static const uint32_t sizes[][2] = {{1, 1}, {13, 7}, {5, 17}, {33, 3}, {16, 16}, {44, 12}, {64, 32}};
    static const uint32_t formats[] = {GX_TF_I4,  GX_TF_I8, GX_TF_IA4,   GX_TF_IA8,  GX_TF_RGB565, GX_TF_RGB5A3,
                                       GX_TF_RGBA8, GX_TF_C4, GX_TF_C8, GX_TF_C14X2, GX_TF_CMPR};
    // The fixed seed keeps every run and every decoder set on the same data.
    std::mt19937 rng(1234);
    // The same random palette bytes are loaded into the module and passed to
    // texture_test_expected, so both read the same entries.
    std::vector<uint8_t> palette(GX_PALETTE_BYTES);
    for (uint8_t &b : palette)
        b = (uint8_t)rng();
    gx_restore_palettes(palette.data());
    for (uint32_t format : formats) {
        bool paletted = format == GX_TF_C4 || format == GX_TF_C8 || format == GX_TF_C14X2;
        // Paletted formats are tried with palette formats 0, 1 and 2, and the other formats are
        // tried once.
        for (uint32_t palette_format = 0; palette_format < (paletted ? 3u : 1u); palette_format++) {
            for (const auto &size : sizes) {
                SCOPED_TRACE(testing::Message() << "format " << format << " palette format " << palette_format
                                                << " size " << size[0] << "x" << size[1]);
                // A random offset for each size places entries all over palette memory, including
                // offsets that wrap.
                uint32_t palette_register = (rng() & 0x3FF) | palette_format << 10;
                std::vector<uint8_t> bytes;
                std::vector<std::vector<uint32_t>> expected;
                // Each dimension halves with a floor of 1, and the loop stops after the 1 x 1
                // level. For example, 13 x 7 gives 13 x 7, 6 x 3, 3 x 1 and 1 x 1, so four levels.
                // Each level is appended right after the last in tile-padded form.
                for (uint32_t level = 0; level < 16; level++) {
                    uint32_t w = std::max(1u, size[0] >> level), h = std::max(1u, size[1] >> level);
                    std::vector<uint32_t> texels(w * h);
                    if (format == GX_TF_CMPR) {
                        texture_test_encode_cmpr_level(&rng, w, h, &texels, &bytes);
                    } else {
                        std::vector<uint32_t> codes(w * h);
                        // RGB5A3 tiles may be wholly opaque, wholly translucent or mixed.
                        uint32_t size_index = (uint32_t)(&size - sizes);
                        uint32_t force_set = format == GX_TF_RGB5A3 && size_index % 3 == 1 ? 0x8000 : 0;
                        uint32_t force_clear = format == GX_TF_RGB5A3 && size_index % 3 == 2 ? 0x8000 : 0;
                        for (uint32_t i = 0; i < w * h; i++) {
                            codes[i] = ((rng() & texture_test_code_mask(format)) | force_set) & ~force_clear;
                            texels[i] = texture_test_expected(format, codes[i], palette, palette_register);
                        }
                        texture_test_encode_level(format, codes, w, h, &bytes);
                    }
                    expected.push_back(texels);
                    if (w == 1 && h == 1)
                        break;
                }
                put(TEXTURE_AT, bytes);
                // With a max LOD of 255 sixteenths, the level count comes from the size alone,
                // since every size here has far fewer levels.
                set_map(0, {.format = format, .width = size[0], .height = size[1], .address = TEXTURE_AT, .mip = true,
                            .max_lod = 255, .palette = palette_register});
                gx_texture_result result;
                gx_decode_texture(&result, 0, nullptr);
                ASSERT_NE(result.texels, nullptr);
                ASSERT_EQ(result.levels, expected.size());
                // Decoded levels follow each other with no padding, at width * height * 4 bytes
                // each.
                const uint8_t *at = result.texels;
                for (size_t level = 0; level < expected.size(); level++) {
                    std::vector<uint32_t> got(expected[level].size());
                    memcpy(got.data(), at, got.size() * 4);
                    ASSERT_EQ(got, expected[level]) << "level " << level;
                    at += got.size() * 4;
                }
            }
        }
    }
}

// Every set writes the same texels as the SSE2 set on random bytes and a random palette, at sizes
// with whole tiles, cut tiles and a lone 4-wide tile at the right edge. Each level's bytes sit in a
// buffer of exactly their size, so a sanitizer build catches a decoder reading past them.
TEST_F(Texture, EveryDecoderSetWritesWhatTheSse2SetWrites) {
    // The sizes cover whole tiles, tiles cut at the edges and a lone 4-wide tile at the right
    // edge.
    static const uint32_t sizes[][2] = {{64, 64}, {36, 20}, {9, 5}, {1, 1}, {128, 4}};
    std::mt19937 rng(77);
    // The same random 32-bit entries are passed as the palette argument to both decoder sets.
    std::vector<uint32_t> palette(16384);
    for (uint32_t &p : palette)
        p = rng();
    // 64 * 64 * 4 bytes is enough for the largest level here, 64 x 64 at 32 bits per texel.
    std::vector<uint8_t> source(64 * 64 * 4);
    for (uint8_t &b : source)
        b = (uint8_t)rng();
    for (const gx_texel_decoders *set : gx_texture_decoder_sets) {
        if (!set->runs_here())
            continue;
        for (uint32_t format = 0; format < GX_TEXTURE_FORMATS; format++) {
            // Formats with zero bits per texel have no tile layout and are skipped.
            if (gx_texel_formats[format].bits_per_texel == 0)
                continue;
            for (const auto &size : sizes) {
                SCOPED_TRACE(testing::Message() << set->name << " format " << format << " size " << size[0] << "x"
                                                << size[1]);
                const gx_texel_format *f = &gx_texel_formats[format];
                // Each dimension is rounded up to whole tiles. For example, 9 x 5 at 8 bits in 8 x
                // 4 tiles takes 16 * 8 = 128 bytes.
                size_t level_bytes = (size_t)((size[0] + f->tile_width - 1) / f->tile_width * f->tile_width) *
                                     ((size[1] + f->tile_height - 1) / f->tile_height * f->tile_height) *
                                     f->bits_per_texel / 8;
                std::vector<uint8_t> level(source.begin(), source.begin() + (ptrdiff_t)level_bytes);
                size_t bytes = (size_t)size[0] * size[1] * 4;
                // The two outputs are prefilled with different bytes, so a texel that only one set
                // writes shows up as a mismatch.
                std::vector<uint8_t> want(bytes, 0xAA), got(bytes, 0x55);
                gx_texture_sse2_decoders.decode[format](level.data(), size[0], size[1], palette.data(), want.data());
                set->decode[format](level.data(), size[0], size[1], palette.data(), got.data());
                ASSERT_EQ(got, want);
            }
        }
    }
}

// ---- CMPR against stb_dxt ----

// stb_dxt writes DXT1 blocks: little-endian end points and 2-bit indices with texel 0 in the
// lowest bits. The console's blocks are big-endian with the leftmost texel in the highest bits.
static void texture_test_gx_block_from_dxt1(const uint8_t dxt[8], uint8_t block[8]) {
    // The bytes of each 16-bit end point are swapped, so a little-endian value becomes big-endian.
    block[0] = dxt[1];
    block[1] = dxt[0];
    block[2] = dxt[3];
    block[3] = dxt[2];
    uint32_t indices = (uint32_t)dxt[4] | (uint32_t)dxt[5] << 8 | (uint32_t)dxt[6] << 16 | (uint32_t)dxt[7] << 24;
    for (uint32_t y = 0; y < 4; y++) {
        uint8_t row = 0;
        for (uint32_t x = 0; x < 4; x++)
            row |= (uint8_t)((indices >> (2 * (y * 4 + x)) & 3) << (6 - 2 * x));
        block[4 + y] = row;
    }
}

TEST_P(TextureDecoders, CmprBlocksMatchStbDxtEncodings) {
    std::mt19937 rng(99);
    // A 4 x 4 CMPR texture uses only the first of the four blocks in its 8 x 8 tile. The block
    // buffer is 32 zeroed bytes so the whole tile read is defined.
    set_map(0, {.format = GX_TF_CMPR, .width = 4, .height = 4, .address = TEXTURE_AT, .mip = false, .max_lod = 0,
                .palette = 0});
    for (int round = 0; round < 300; round++) {
        SCOPED_TRACE(round);
        // Gradients along rows, columns or the diagonal show texel order; noise exercises the mixes.
        uint8_t source[64];
        uint8_t from[3] = {(uint8_t)rng(), (uint8_t)rng(), (uint8_t)rng()}, to[3] = {(uint8_t)rng(), (uint8_t)rng(), (uint8_t)rng()};
        // The rounds cycle through four kinds: a gradient along rows, one down columns, a diagonal
        // pattern from (x + 2y) % 4, and noise.
        int kind = round % 4;
        for (int i = 0; i < 16; i++) {
            int x = i % 4, y = i / 4;
            float t = kind == 0 ? x / 3.0f : kind == 1 ? y / 3.0f : (float)((x + 2 * y) % 4) / 3.0f;
            for (int c = 0; c < 3; c++)
                source[4 * i + c] = kind == 3 ? (uint8_t)rng() : (uint8_t)(from[c] + t * (to[c] - from[c]) + 0.5f);
            source[4 * i + 3] = 255;
        }
        uint8_t dxt[8], block[32] = {};
        // The third argument is 0, so no alpha is encoded.
        stb_compress_dxt_block(dxt, source, 0, STB_DXT_HIGHQUAL);
        texture_test_gx_block_from_dxt1(dxt, block);
        memcpy(guest_host(TEXTURE_AT), block, sizeof block);
        gx_texture_result result;
        gx_decode_texture(&result, 0, nullptr);
        ASSERT_NE(result.texels, nullptr);
        // The end points and indices are read from the DXT1 bytes, not the converted block, so the
        // check also covers the conversion.
        uint16_t c0 = (uint16_t)(dxt[0] | dxt[1] << 8), c1 = (uint16_t)(dxt[2] | dxt[3] << 8);
        uint32_t indices = (uint32_t)dxt[4] | (uint32_t)dxt[5] << 8 | (uint32_t)dxt[6] << 16 | (uint32_t)dxt[7] << 24;
        uint32_t e0 = texture_test_from_565(c0), e1 = texture_test_from_565(c1);
        // The decoded 4 x 4 level is row-major, so texel i lines up with DXT1's texel i = 4y + x.
        for (int i = 0; i < 16; i++) {
            uint32_t index = indices >> (2 * i) & 3;
            const uint8_t *got = result.texels + 4 * i;
            for (int c = 0; c < 3; c++) {
                uint32_t p = e0 >> (8 * c) & 255, q = e1 >> (8 * c) & 255;
                // This uses the same mixing rule as the CMPR encoder above. For these non-negative
                // values, the shifts by 3 and 1 equal the truncating divisions by 8 and 2.
                uint32_t want = index == 0 ? p : index == 1 ? q
                              : c0 > c1    ? (index == 2 ? (5 * p + 3 * q) >> 3 : (3 * p + 5 * q) >> 3)
                                           : (p + q) >> 1;
                ASSERT_EQ(got[c], want) << "texel " << i << " channel " << c;
                // The console mixes at 3/8 and 5/8 where DXT1 mixes at thirds, so smooth blocks come
                // back close to their source, not equal.
                if (kind != 3) {
                    EXPECT_NEAR(got[c], source[4 * i + c], 24) << "texel " << i << " channel " << c;
                }
            }
        }
    }
}

// ---- mip levels and guest RAM ----

TEST_F(Texture, LevelsStopAtTheSizeTheLodAndTheEndOfGuestRam) {
    // Level counts follow from the sizes. 64 x 16 halves down to 1 x 1 in 7 levels. An LOD of 16
    // sixteenths allows one level below the base and 17 rounds up to two. At 0x817FFF00 the
    // 256-byte level 0 ends exactly at 0x81800000 and level 1 does not fit. At 0x93FFFFE0 the
    // 32-byte level ends exactly at 0x94000000.
    static const struct {
        const char *name;
        uint32_t width, height;
        bool mip;
        uint32_t max_lod;
        uint32_t address;
        uint32_t levels; // 0: not decoded
    } cases[] = {
        {"no mip filter", 64, 64, false, 255, TEXTURE_AT, 1},
        {"1 x 1 with mip filter", 1, 1, true, 255, TEXTURE_AT, 1},
        {"2 x 2", 2, 2, true, 255, TEXTURE_AT, 2},
        {"8 x 8 down to 1 x 1", 8, 8, true, 255, TEXTURE_AT, 4},
        {"64 x 16 down to 1 x 1", 64, 16, true, 255, TEXTURE_AT, 7},
        {"lod 1", 64, 64, true, 16, TEXTURE_AT, 2},
        {"lod 17 sixteenths rounds up", 64, 64, true, 17, TEXTURE_AT, 3},
        {"lod 0", 64, 64, true, 0, TEXTURE_AT, 1},
        // A 16 x 16 I8 level is 256 bytes, the next 64.
        {"second level past MEM1", 16, 16, true, 255, 0x817FFF00, 1},
        {"first level past MEM1", 16, 16, true, 255, 0x817FFF80, 0},
        {"just past MEM1", 8, 4, false, 0, 0x81800000, 0},
        {"MEM2", 16, 16, true, 255, 0x90001000, 5},
        {"last bytes of MEM2", 8, 4, false, 0, 0x93FFFFE0, 1},
        {"between MEM1 and MEM2", 8, 4, false, 0, 0x88000000, 0},
    };
    // Map 3 uses the last register of the first bank.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_map(3, {.format = GX_TF_I8, .width = c.width, .height = c.height, .address = c.address, .mip = c.mip,
                    .max_lod = c.max_lod, .palette = 0});
        gx_texture_result result;
        gx_decode_texture(&result, 3, nullptr);
        // The texels are null exactly when no level was decoded.
        EXPECT_EQ(result.texels != nullptr, c.levels != 0);
        EXPECT_EQ(result.levels, c.levels);
    }
}

TEST_F(Texture, MapsFourToSevenUseTheSecondRegisterBank) {
    // The bytes are placed away from TEXTURE_AT, so decoding at any other address cannot pass by
    // accident.
    std::vector<uint8_t> tile(32, 0x42);
    put(TEXTURE_AT + 0x1000, tile);
    set_map(6, {.format = GX_TF_I8, .width = 8, .height = 4, .address = TEXTURE_AT + 0x1000, .mip = false,
                .max_lod = 0, .palette = 0});
    gx_texture_result result;
    gx_decode_texture(&result, 6, nullptr);
    ASSERT_NE(result.texels, nullptr);
    EXPECT_EQ(result.width, 8u);
    EXPECT_EQ(result.texels[0], 0x42);
    // With all registers zero, the stored width minus one is 0, so the decoded width is 1.
    gx_decode_texture(&result, 2, nullptr); // map 2's registers are all zero: format I4 at address 0
    EXPECT_EQ(result.width, 1u);
}

TEST_F(Texture, FormatsWithoutTilesAreNotDecoded) {
    // set_map stores these format numbers unchanged, and each must give a null result.
    for (uint32_t format : {7u, 11u, 12u, 13u, 15u}) {
        SCOPED_TRACE(format);
        set_map(0, {.format = format, .width = 8, .height = 8, .address = TEXTURE_AT, .mip = true, .max_lod = 255,
                    .palette = 0});
        gx_texture_result result;
        gx_decode_texture(&result, 0, nullptr);
        EXPECT_EQ(result.texels, nullptr);
    }
}

// ---- palettes ----

TEST_F(Texture, PaletteLoadsCopyOnlyWholeRangesInsideRamAndPaletteMemory) {
    // Each case gives a source address and a destination and size, in the units set_map's palette
    // register and bp 0x65 use. A load is expected to copy only when the whole source is RAM and
    // the whole destination is inside palette memory.
    static const struct {
        const char *name;
        uint32_t source;
        uint32_t destination_units, size_units;
        bool copied;
    } cases[] = {
        {"MEM1", 0x80200000, 2, 16, true},
        {"MEM2", 0x90200000, 0x3FF, 16, true},
        {"crosses the end of MEM1", 0x817FFFE0, 0, 2, false},
        {"past the end of palette memory", 0x80200000, 0x3FF, 17, false},
        {"hardware registers", 0xCC000000, 0, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> zero(GX_PALETTE_BYTES, 0);
        // Palette memory is zeroed first, so a refused load leaves zero behind.
        gx_restore_palettes(zero.data());
        // Fills the source with 0x1000 + i at each RAM halfword and leaves non-RAM addresses
        // alone, so a copied load puts 0x1002 in the second entry.
        for (uint32_t i = 0; i < c.size_units * 32; i += 2) {
            if (guest_range_is_ram(c.source + i, 2))
                guest_write16(c.source + i, (uint16_t)(0x1000 + i));
        }
        uint32_t loads = gx_texture_debug_palette_loads();
        // bp 0x64 takes the source in 32-byte units without the top two bits. bp 0x65 takes the
        // destination in its low ten bits and the size in 32-byte units from bit 10.
        bp[0x64] = (c.source & 0x3FFFFFFF) >> 5;
        bp[0x65] = c.destination_units | c.size_units << 10;
        gx_load_palette();
        EXPECT_EQ(gx_texture_debug_palette_loads(), loads + 1); // every load counts
        // Only the second entry is checked. It is 0x1002 after a full copy and 0 after a refused
        // load.
        uint16_t first[2];
        gx_palette_peek(c.destination_units, first, 2);
        EXPECT_EQ(first[1], c.copied ? 0x1002 : 0);
    }
}

TEST_F(Texture, PaletteReadsWrapInsidePaletteMemory) {
    std::vector<uint8_t> palette(GX_PALETTE_BYTES, 0);
    palette[GX_PALETTE_BYTES - 2] = 0x80; // entry 255 of the palette at offset 0x3FF: RGB565 red 16
    palette[0] = 0x04;                    // entry 256 of that palette wraps to byte 0: green 32
    gx_restore_palettes(palette.data());
    std::vector<uint8_t> tile(32, 0);
    // The big-endian C14X2 codes 0x00FF and 0x0100 are indices 255 and 256 of the palette at
    // offset 0x3FF.
    tile[0] = 0x00, tile[1] = 0xFF, tile[2] = 0x01, tile[3] = 0x00;
    put(TEXTURE_AT, tile);
    set_map(0, {.format = GX_TF_C14X2, .width = 4, .height = 4, .address = TEXTURE_AT, .mip = false, .max_lod = 0,
                .palette = 0x3FF | GX_PALETTE_RGB565 << 10});
    EXPECT_EQ(texel(0, 0), texture_rgba(131, 0, 0, 255));
    EXPECT_EQ(texel(1, 0), texture_rgba(0, 129, 0, 255));
    uint16_t peeked[2];
    gx_palette_peek(0x3FF, peeked, 2);
    // The first entry at offset 0x3FF lies in the zeroed part of palette memory.
    EXPECT_EQ(peeked[0], 0);
    gx_palette_peek(0x400, peeked + 1, 1); // offset units wrap too
    EXPECT_EQ(peeked[1], 0x0400);
}

TEST_F(Texture, PaletteIdentityIsRecomputedAfterEveryLoad) {
    std::vector<uint8_t> palette(GX_PALETTE_BYTES, 0x5A);
    gx_restore_palettes(palette.data());
    // The first argument has the format at bit 20, like the size-and-format register set_map
    // writes. The second is the palette register with offset 4 and format RGB5A3.
    uint32_t c8 = GX_TF_C8 << 20, reg = 4 | GX_PALETTE_RGB5A3 << 10;
    uint64_t first = gx_palette_identity(c8, reg);
    // The low bit is set for a paletted format, and a format without a palette gives 0.
    EXPECT_EQ(first & 1, 1u);
    EXPECT_EQ(gx_palette_identity(GX_TF_RGB565 << 20, reg), 0u);
    gx_restore_palettes(palette.data()); // same bytes again: same identity
    EXPECT_EQ(gx_palette_identity(c8, reg), first);
    // Flips one bit inside the palette at offset 4, which is 4 * 512 bytes in, so the identity
    // must change.
    palette[4 * 512 + 7] ^= 1;
    gx_restore_palettes(palette.data());
    EXPECT_NE(gx_palette_identity(c8, reg), first);
    // Clearing bits 10 and 11 changes only the palette format, and that alone changes the
    // identity.
    EXPECT_NE(gx_palette_identity(c8, reg & ~0xC00u), gx_palette_identity(c8, reg)); // palette format counts
}

// ---- the change check ----

struct texture_test_rewrite {
    const char *name;
    bool watching;
};

TEST_F(Texture, ContentKeySkipsUnchangedTexturesAndCatchesEveryRewrittenByte) {
    static const texture_test_rewrite cases[] = {{"with the write watch", true}, {"without the write watch", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // watch_start reads SKERRY_NO_WATCH, so the variable is set only for the run without the
        // watch and cleared right after. Later tests then start with the watch allowed.
        if (!c.watching)
            setenv("SKERRY_NO_WATCH", "1", 1);
        watch_start(4096);
        unsetenv("SKERRY_NO_WATCH");
        ASSERT_EQ(watch_enabled() != 0, c.watching);
        // 128 x 128 RGBA8: 64 KiB, so a sampled hash would look at every 17th byte only.
        std::vector<uint8_t> bytes(128 * 128 * 4, 0x11);
        put(TEXTURE_AT, bytes);
        set_map(0, {.format = GX_TF_RGBA8, .width = 128, .height = 128, .address = TEXTURE_AT, .mip = false,
                    .max_lod = 0, .palette = 0});
        // The record is zeroed, and the same record is passed to every decode so each call
        // compares against the previous one. A null texels result means nothing changed.
        gx_texture_record record = {};
        gx_texture_result result;
        gx_decode_texture(&result, 0, &record);
        ASSERT_NE(result.texels, nullptr);
        gx_decode_texture(&result, 0, &record);
        EXPECT_EQ(result.texels, nullptr) << "unchanged";
        // The byte is written through guest_write8, and both runs, with and without the watch,
        // must see the change.
        guest_write8(TEXTURE_AT + 0x8001, 0x22); // one alpha byte, far from any sample
        gx_decode_texture(&result, 0, &record);
        ASSERT_NE(result.texels, nullptr) << "one byte rewritten";
        gx_decode_texture(&result, 0, &record);
        EXPECT_EQ(result.texels, nullptr) << "unchanged again";
    }
}

TEST_F(Texture, ContentKeyCatchesAPaletteChangedAnywhere) {
    std::vector<uint8_t> palette(GX_PALETTE_BYTES, 0);
    gx_restore_palettes(palette.data());
    // Four zeroed 32-byte C14X2 tiles make every index 0, so only palette entry 0 is used.
    std::vector<uint8_t> tile(32 * 4, 0);
    put(TEXTURE_AT, tile);
    set_map(0, {.format = GX_TF_C14X2, .width = 8, .height = 8, .address = TEXTURE_AT, .mip = false, .max_lod = 0,
                .palette = 0});
    gx_texture_record record = {};
    gx_texture_result result;
    gx_decode_texture(&result, 0, &record);
    ASSERT_NE(result.texels, nullptr);
    palette[0x1235] = 0xFF; // an entry no texel uses, between the identity's samples
    gx_restore_palettes(palette.data());
    gx_decode_texture(&result, 0, &record);
    // The palette changed somewhere no texel reads, yet the record must still report the texture
    // as changed.
    EXPECT_NE(result.texels, nullptr);
}
