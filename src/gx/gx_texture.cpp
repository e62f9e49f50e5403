// Texture decoding and palettes.
//
// Textures live in guest memory in the console's tiled texel formats; paletted ones index palette
// memory, 512 KiB that the game fills with palette loads (BP 0x64/0x65). This module keeps palette
// memory, gives each palette in use an identity, and decodes a texture map described by the BP
// texture registers into plain RGBA8 texels with all its mip levels, together with a content key
// that lets the caller skip decoding when nothing changed.
//
// Decoding walks the level tile by tile, left to right, then top to bottom. `gx_texel_formats`
// gives each format's tile size and bits per texel. The decoders come in sets, one per kind of
// processor, that write the same texels: this module's SSE2 set (every x86-64 processor runs it)
// and the AVX2 set of gx_texture_avx2.cpp. The first set in `gx_texture_decoder_sets` whose
// processor check passes is chosen once, when decoding is attached at start-up. In the SSE2 set
// each decoder is built from a shared tile walker, a whole-tile converter for tiles inside the
// level and a row converter for tiles the level's edge cuts; the direct formats convert whole
// tiles with SSE2. Paletted formats first expand the palette they use into `palette_rgba`, so a
// texel is one lookup in every set.
//
// Colour expansion: a field of n bits becomes floor(v x 255 / (2^n - 1)) (5-bit 16 is 131, not the
// bit-replicated 132); 4-bit fields give v x 17.
//
// The change check: the content key covers every byte the texture's levels occupy (a full hash, not
// a sample, so a texture the game rewrote in part is decoded again) and every byte of the palette
// range it indexes. The data hash is reused while the write watch reports no write to the
// texture's pages.
//
// Invariants:
//   1. Nothing is read from guest memory outside one guest RAM region: the levels decoded are those
//      whose data ends inside the region the texture starts in; palette loads copy only whole
//      ranges that lie in guest RAM and fit palette memory.
//   2. Palette reads wrap inside palette memory, so no palette offset or index reads past it.
//   3. `pixels` only grows; a result's texels stay valid until the next decode.
//   4. Every identity kept in the ring was computed from palette memory as it was after the load
//      counted in its key.
//
// Threads: everything runs on the thread that parses graphics commands.
//
// Names outside the prefix, agreed with the command stream, draw submission and recording:
// gx_load_palette, gx_save_palettes, gx_restore_palettes, gx_palette_peek, gx_palette_identity,
// gx_decode_texture, gx_texel_formats.
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <emmintrin.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#define GX_TEXTURE_PALETTE_ENTRIES 16384  // C14X2 indexes 14 bits
#define GX_TEXTURE_IDENTITIES_KEPT 8
#define GX_TEXTURE_HASH_BASIS 0x14650FB0739D0383ull
#define GX_TEXTURE_HASH_PRIME 0x100000001B3ull
#define GX_TEXTURE_IDENTITY_MULTIPLIER 0x30000000519ull
#define GX_TEXTURE_MEM1_END 0x01800000u

// BP registers of map m: maps 0-3 at the first number + m, maps 4-7 at the second + m - 4.
#define GX_BP_TEXTURE_MODE0 0x80
#define GX_BP_TEXTURE_MODE0_HIGH 0xA0
#define GX_BP_TEXTURE_MODE1 0x84
#define GX_BP_TEXTURE_MODE1_HIGH 0xA4
#define GX_BP_TEXTURE_IMAGE0 0x88
#define GX_BP_TEXTURE_IMAGE0_HIGH 0xA8
#define GX_BP_TEXTURE_IMAGE3 0x94
#define GX_BP_TEXTURE_IMAGE3_HIGH 0xB4
#define GX_BP_TEXTURE_PALETTE 0x98
#define GX_BP_TEXTURE_PALETTE_HIGH 0xB8
#define GX_BP_PALETTE_SOURCE 0x64
#define GX_BP_PALETTE_LOAD 0x65

struct gx_texture_identity {
    uint32_t loads;             // palette_loads when computed
    uint32_t palette_register;
    uint32_t format;
    bool used;
    uint64_t identity;          // the sampled identity other stages key on
    uint64_t contents;          // full hash of the palette bytes the format can index
};

// One texture map as its registers describe it.
struct gx_texture_map {
    uint32_t image0;
    uint32_t palette_register;
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t address;
    uint32_t levels;
    uint32_t size;            // bytes of all levels counted
};

struct gx_texture_state {
    // For the run.
    uint8_t palette_memory[GX_PALETTE_BYTES];
    uint32_t palette_loads;
    gx_texture_identity kept[GX_TEXTURE_IDENTITIES_KEPT];
    uint32_t next;
    // Reused buffers.
    uint8_t *pixels;
    size_t pixels_size;
    uint32_t palette_rgba[GX_TEXTURE_PALETTE_ENTRIES];
    // Chosen on first use by the processor check, or by a test.
    const gx_texel_decoders *decoders;
    // Set at attach.
    gx_register_source source;
    // Environment, read once: -1 not read yet.
    int dump_raw;
    const char *dump_folder;
};

static constinit gx_texture_state gx_texture = {.dump_raw = -1};

// ---- colour expansion ----

static constexpr uint8_t gx_texture_expand(uint32_t value, uint32_t bits) {
    return (uint8_t)(value * 255 / ((1u << bits) - 1));
}

struct gx_texture_expansion {
    uint8_t of_3[8];
    uint8_t of_5[32];
    uint8_t of_6[64];
};

static constexpr gx_texture_expansion gx_texture_make_expansion(void) {
    gx_texture_expansion e = {};
    for (uint32_t v = 0; v < 8; v++)
        e.of_3[v] = gx_texture_expand(v, 3);
    for (uint32_t v = 0; v < 32; v++)
        e.of_5[v] = gx_texture_expand(v, 5);
    for (uint32_t v = 0; v < 64; v++)
        e.of_6[v] = gx_texture_expand(v, 6);
    return e;
}

static constexpr gx_texture_expansion gx_texture_expansion_table = gx_texture_make_expansion();

static inline uint32_t gx_texture_rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    return r | g << 8 | b << 16 | a << 24;
}

static inline uint32_t gx_texture_rgba_from_rgb565(uint32_t v) {
    const gx_texture_expansion &e = gx_texture_expansion_table;
    return gx_texture_rgba(e.of_5[v >> 11], e.of_6[(v >> 5) & 0x3F], e.of_5[v & 0x1F], 255);
}

static inline uint32_t gx_texture_rgba_from_rgb5a3(uint32_t v) {
    const gx_texture_expansion &e = gx_texture_expansion_table;
    if (v & 0x8000)
        return gx_texture_rgba(e.of_5[(v >> 10) & 0x1F], e.of_5[(v >> 5) & 0x1F], e.of_5[v & 0x1F], 255);
    return gx_texture_rgba(((v >> 8) & 0xF) * 17, ((v >> 4) & 0xF) * 17, (v & 0xF) * 17, e.of_3[(v >> 12) & 7]);
}

// IA8: the first (high) byte is alpha, the second intensity.
static inline uint32_t gx_texture_rgba_from_ia8(uint32_t v) {
    return (v & 0xFF) * 0x010101u | (v >> 8) << 24;
}

static inline uint32_t gx_texture_load16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }

// ---- the tile walker and row converters ----

// A row converter writes `count` texels of row `y` of one tile; it serves tiles cut by the level's
// edge. A tile converter writes a whole tile whose rows are `stride` texels apart.
typedef void (*gx_texture_row)(const uint8_t *tile, uint32_t y, uint32_t *out, uint32_t count,
                               const uint32_t *palette);
typedef void (*gx_texture_tile)(const uint8_t *tile, uint32_t *out, size_t stride, const uint32_t *palette);

template <gx_texture_row row, gx_texture_tile whole, uint32_t tile_width, uint32_t tile_height, uint32_t tile_bytes>
static void gx_texture_walk(const uint8_t *source, uint32_t width, uint32_t height, const uint32_t *palette,
                            uint8_t *texels) {
    uint32_t *out = (uint32_t *)texels;
    uint32_t tiles_across = (width + tile_width - 1) / tile_width;
    for (uint32_t top = 0; top < height; top += tile_height) {
        uint32_t rows = height - top < tile_height ? height - top : tile_height;
        for (uint32_t tile = 0; tile < tiles_across; tile++, source += tile_bytes) {
            uint32_t left = tile * tile_width;
            uint32_t *corner = out + (size_t)top * width + left;
            uint32_t columns = width - left < tile_width ? width - left : tile_width;
            if (columns == tile_width && rows == tile_height) {
                whole(source, corner, width, palette);
                continue;
            }
            for (uint32_t y = 0; y < rows; y++)
                row(source, y, corner + (size_t)y * width, columns, palette);
        }
    }
}

// A whole tile row by row, for formats whose texels are table lookups.
template <gx_texture_row row, uint32_t tile_width, uint32_t tile_height>
static void gx_texture_tile_by_rows(const uint8_t *tile, uint32_t *out, size_t stride, const uint32_t *palette) {
    for (uint32_t y = 0; y < tile_height; y++)
        row(tile, y, out + y * stride, tile_width, palette);
}

static inline void gx_texture_row_i4(const uint8_t *tile, uint32_t y, uint32_t *out, uint32_t count, const uint32_t *) {
    const uint8_t *p = tile + y * 4;
    for (uint32_t x = 0; x < count; x++) {
        uint32_t nibble = x & 1 ? p[x >> 1] & 0xF : p[x >> 1] >> 4;
        out[x] = nibble * 0x11111111u;
    }
}

static inline void gx_texture_row_i8(const uint8_t *tile, uint32_t y, uint32_t *out, uint32_t count, const uint32_t *) {
    const uint8_t *p = tile + y * 8;
    for (uint32_t x = 0; x < count; x++)
        out[x] = p[x] * 0x01010101u;
}

static inline void gx_texture_row_ia4(const uint8_t *tile, uint32_t y, uint32_t *out, uint32_t count, const uint32_t *) {
    const uint8_t *p = tile + y * 8;
    for (uint32_t x = 0; x < count; x++)
        out[x] = (p[x] & 0xF) * 0x00111111u | (uint32_t)(p[x] >> 4) * 0x11000000u;
}

static inline void gx_texture_row_ia8(const uint8_t *tile, uint32_t y, uint32_t *out, uint32_t count, const uint32_t *) {
    const uint8_t *p = tile + y * 8;
    for (uint32_t x = 0; x < count; x++)
        out[x] = gx_texture_rgba_from_ia8(gx_texture_load16(p + 2 * x));
}

static inline void gx_texture_row_rgb565(const uint8_t *tile, uint32_t y, uint32_t *out, uint32_t count,
                                         const uint32_t *) {
    const uint8_t *p = tile + y * 8;
    for (uint32_t x = 0; x < count; x++)
        out[x] = gx_texture_rgba_from_rgb565(gx_texture_load16(p + 2 * x));
}

static inline void gx_texture_row_rgb5a3(const uint8_t *tile, uint32_t y, uint32_t *out, uint32_t count,
                                         const uint32_t *) {
    const uint8_t *p = tile + y * 8;
    for (uint32_t x = 0; x < count; x++)
        out[x] = gx_texture_rgba_from_rgb5a3(gx_texture_load16(p + 2 * x));
}

// RGBA8 tiles hold two planes: 32 bytes of alpha-red pairs, then 32 bytes of green-blue pairs.
static inline void gx_texture_row_rgba8(const uint8_t *tile, uint32_t y, uint32_t *out, uint32_t count,
                                        const uint32_t *) {
    const uint8_t *ar = tile + y * 8;
    const uint8_t *gb = tile + 32 + y * 8;
    for (uint32_t x = 0; x < count; x++)
        out[x] = gx_texture_rgba(ar[2 * x + 1], gb[2 * x], gb[2 * x + 1], ar[2 * x]);
}

static inline void gx_texture_row_c4(const uint8_t *tile, uint32_t y, uint32_t *out, uint32_t count,
                                     const uint32_t *palette) {
    const uint8_t *p = tile + y * 4;
    for (uint32_t x = 0; x < count; x++)
        out[x] = palette[x & 1 ? p[x >> 1] & 0xF : p[x >> 1] >> 4];
}

static inline void gx_texture_row_c8(const uint8_t *tile, uint32_t y, uint32_t *out, uint32_t count,
                                     const uint32_t *palette) {
    const uint8_t *p = tile + y * 8;
    for (uint32_t x = 0; x < count; x++)
        out[x] = palette[p[x]];
}

static inline void gx_texture_row_c14x2(const uint8_t *tile, uint32_t y, uint32_t *out, uint32_t count,
                                        const uint32_t *palette) {
    const uint8_t *p = tile + y * 8;
    for (uint32_t x = 0; x < count; x++)
        out[x] = palette[gx_texture_load16(p + 2 * x) & 0x3FFF];
}

// ---- whole tiles with SSE2 ----
//
// The direct formats convert a whole tile with 16-bit lane arithmetic. Colour fields expand with
// multiply and shift forms that equal floor(v x 255 / (2^n - 1)) for every field value:
// 5 bits (v x 1053) >> 7, 6 bits (v x 259 + 3) >> 6, 3 bits (v x 583) >> 4, 4 bits v x 17. A field
// isolated at bit b expands by one high multiply (the top 16 bits of the product): 5 bits at bit 4
// by 33693, at bit 5 by 16847, at bit 8 by 2106; 6 bits at bit 5 by 8290. The 16-bit colour
// formats take each field from the texel as loaded (`raw`, first byte low) or byte-swapped (`v`),
// whichever puts it where one high multiply expands it. Texels are assembled as two 16-bit
// halves, red | green << 8 and blue | alpha << 8.

static inline __m128i gx_texture_load(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }
static inline __m128i gx_texture_lanes(uint16_t v) { return _mm_set1_epi16((short)v); }
static inline __m128i gx_texture_swap16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }

static inline __m128i gx_texture_field(__m128i v, int shift, uint16_t mask) {
    return _mm_and_si128(_mm_srli_epi16(v, shift), gx_texture_lanes(mask));
}
static inline __m128i gx_texture_widen5(__m128i v) {
    return _mm_srli_epi16(_mm_mullo_epi16(v, gx_texture_lanes(1053)), 7);
}
static inline __m128i gx_texture_widen6(__m128i v) {
    return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v, gx_texture_lanes(259)), gx_texture_lanes(3)), 6);
}
static inline __m128i gx_texture_widen3(__m128i v) {
    return _mm_srli_epi16(_mm_mullo_epi16(v, gx_texture_lanes(583)), 4);
}
static inline __m128i gx_texture_widen4(__m128i v) { return _mm_mullo_epi16(v, gx_texture_lanes(17)); }
static inline __m128i gx_texture_pair(__m128i low, __m128i high) { return _mm_or_si128(low, _mm_slli_epi16(high, 8)); }

// Eight texels of a 4-wide tile: the first four are one row, the next four the row below.
static inline void gx_texture_store_two_rows(__m128i rg, __m128i ba, uint32_t *out, size_t stride) {
    _mm_storeu_si128((__m128i *)out, _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128((__m128i *)(out + stride), _mm_unpackhi_epi16(rg, ba));
}

// Eight texels of an 8-wide tile: one row.
static inline void gx_texture_store_row(__m128i rg, __m128i ba, uint32_t *out) {
    _mm_storeu_si128((__m128i *)out, _mm_unpacklo_epi16(rg, ba));
    _mm_storeu_si128((__m128i *)(out + 4), _mm_unpackhi_epi16(rg, ba));
}

// A field isolated by `mask`, expanded by a high multiply.
static inline __m128i gx_texture_expand(__m128i v, uint16_t mask, uint16_t multiplier) {
    return _mm_mulhi_epu16(_mm_and_si128(v, gx_texture_lanes(mask)), gx_texture_lanes(multiplier));
}

// Blue of both 16-bit colour formats' opaque texels (raw bits 8-12), with alpha 255.
static inline __m128i gx_texture_opaque_blue(__m128i raw) {
    return _mm_or_si128(gx_texture_expand(raw, 0x1F00, 2106), gx_texture_lanes(0xFF00));
}

// RGB565: red from raw bits 3-7 doubled (to bits 4-8), green from v bits 5-10.
static void gx_texture_tile_rgb565(const uint8_t *tile, uint32_t *out, size_t stride, const uint32_t *) {
    for (uint32_t half = 0; half < 2; half++) {
        __m128i raw = gx_texture_load(tile + 16 * half), v = gx_texture_swap16(raw);
        __m128i r = gx_texture_expand(_mm_add_epi16(raw, raw), 0x01F0, 33693);
        __m128i g = gx_texture_expand(v, 0x07E0, 8290);
        gx_texture_store_two_rows(gx_texture_pair(r, g), gx_texture_opaque_blue(raw), out + 2 * half * stride, stride);
    }
}

// RGB555: red from raw bits 2-6 times 4 (to bits 4-8), green from v bits 5-9.
static inline void gx_texture_opaque_5a3(__m128i raw, __m128i v, __m128i *rg, __m128i *ba) {
    __m128i doubled = _mm_add_epi16(raw, raw);
    __m128i r = gx_texture_expand(_mm_add_epi16(doubled, doubled), 0x01F0, 33693);
    *rg = gx_texture_pair(r, gx_texture_expand(v, 0x03E0, 16847));
    *ba = gx_texture_opaque_blue(raw);
}

static inline void gx_texture_translucent_5a3(__m128i v, __m128i *rg, __m128i *ba) {
    *rg = gx_texture_pair(gx_texture_widen4(gx_texture_field(v, 8, 0xF)), gx_texture_widen4(gx_texture_field(v, 4, 0xF)));
    *ba = gx_texture_pair(gx_texture_widen4(gx_texture_field(v, 0, 0xF)), gx_texture_widen3(gx_texture_field(v, 12, 7)));
}

// Most tiles are wholly opaque or wholly translucent: only mixed ones convert both ways and choose.
static void gx_texture_tile_rgb5a3(const uint8_t *tile, uint32_t *out, size_t stride, const uint32_t *) {
    for (uint32_t half = 0; half < 2; half++) {
        __m128i raw = gx_texture_load(tile + 16 * half), v = gx_texture_swap16(raw);
        __m128i opaque = _mm_srai_epi16(v, 15);
        int kinds = _mm_movemask_epi8(opaque);
        __m128i rg, ba;
        if (kinds == 0xFFFF) {
            gx_texture_opaque_5a3(raw, v, &rg, &ba);
        } else if (kinds == 0) {
            gx_texture_translucent_5a3(v, &rg, &ba);
        } else {
            __m128i rg1, ba1, rg2, ba2;
            gx_texture_opaque_5a3(raw, v, &rg1, &ba1);
            gx_texture_translucent_5a3(v, &rg2, &ba2);
            rg = _mm_or_si128(_mm_and_si128(opaque, rg1), _mm_andnot_si128(opaque, rg2));
            ba = _mm_or_si128(_mm_and_si128(opaque, ba1), _mm_andnot_si128(opaque, ba2));
        }
        gx_texture_store_two_rows(rg, ba, out + 2 * half * stride, stride);
    }
}

// IA8 pairs load as alpha | intensity << 8.
static void gx_texture_tile_ia8(const uint8_t *tile, uint32_t *out, size_t stride, const uint32_t *) {
    for (uint32_t half = 0; half < 2; half++) {
        __m128i v = gx_texture_load(tile + 16 * half);
        __m128i i = _mm_srli_epi16(v, 8), a = _mm_and_si128(v, gx_texture_lanes(0xFF));
        gx_texture_store_two_rows(gx_texture_pair(i, i), gx_texture_pair(i, a), out + 2 * half * stride, stride);
    }
}

// RGBA8 planes load as alpha | red << 8 and green | blue << 8.
static void gx_texture_tile_rgba8(const uint8_t *tile, uint32_t *out, size_t stride, const uint32_t *) {
    for (uint32_t half = 0; half < 2; half++) {
        __m128i ar = gx_texture_load(tile + 16 * half), gb = gx_texture_load(tile + 32 + 16 * half);
        __m128i rg = _mm_or_si128(_mm_srli_epi16(ar, 8), _mm_slli_epi16(gb, 8));
        __m128i ba = _mm_or_si128(_mm_srli_epi16(gb, 8), _mm_slli_epi16(ar, 8));
        gx_texture_store_two_rows(rg, ba, out + 2 * half * stride, stride);
    }
}

// Sixteen intensity bytes (two 8-texel rows) as grey texels with alpha = intensity.
static inline void gx_texture_store_i8_rows(__m128i v, uint32_t *out, size_t stride) {
    __m128i top = _mm_unpacklo_epi8(v, v), bottom = _mm_unpackhi_epi8(v, v);
    gx_texture_store_row(top, top, out);
    gx_texture_store_row(bottom, bottom, out + stride);
}

static void gx_texture_tile_i8(const uint8_t *tile, uint32_t *out, size_t stride, const uint32_t *) {
    gx_texture_store_i8_rows(gx_texture_load(tile), out, stride);
    gx_texture_store_i8_rows(gx_texture_load(tile + 16), out + 2 * stride, stride);
}

// Four bits to eight in every byte lane: v x 17. Lanes hold values below 16, so no bits cross bytes.
static inline __m128i gx_texture_nibbles_widened(__m128i v) { return _mm_or_si128(v, _mm_slli_epi16(v, 4)); }

// I4: each byte holds two texels, the left one in the high nibble.
static void gx_texture_tile_i4(const uint8_t *tile, uint32_t *out, size_t stride, const uint32_t *) {
    const __m128i low_nibbles = _mm_set1_epi8(0x0F);
    for (uint32_t half = 0; half < 2; half++) {
        __m128i v = gx_texture_load(tile + 16 * half);
        __m128i left = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibbles), right = _mm_and_si128(v, low_nibbles);
        uint32_t *rows = out + 4 * half * stride;
        gx_texture_store_i8_rows(gx_texture_nibbles_widened(_mm_unpacklo_epi8(left, right)), rows, stride);
        gx_texture_store_i8_rows(gx_texture_nibbles_widened(_mm_unpackhi_epi8(left, right)), rows + 2 * stride, stride);
    }
}

// IA4: alpha in the high nibble, intensity in the low one.
static void gx_texture_tile_ia4(const uint8_t *tile, uint32_t *out, size_t stride, const uint32_t *) {
    const __m128i low_nibbles = _mm_set1_epi8(0x0F);
    for (uint32_t half = 0; half < 2; half++) {
        __m128i v = gx_texture_load(tile + 16 * half);
        __m128i i = gx_texture_nibbles_widened(_mm_and_si128(v, low_nibbles));
        __m128i a = gx_texture_nibbles_widened(_mm_and_si128(_mm_srli_epi16(v, 4), low_nibbles));
        uint32_t *rows = out + 2 * half * stride;
        gx_texture_store_row(_mm_unpacklo_epi8(i, i), _mm_unpacklo_epi8(i, a), rows);
        gx_texture_store_row(_mm_unpackhi_epi8(i, i), _mm_unpackhi_epi8(i, a), rows + stride);
    }
}

// ---- CMPR ----

// Red, green and blue of a texel in 16-bit lanes, so mixes of two colours fit without carries.
static inline uint64_t gx_texture_spread(uint32_t rgba) {
    return (uint64_t)(rgba & 0xFF) | (uint64_t)(rgba >> 8 & 0xFF) << 16 | (uint64_t)(rgba >> 16 & 0xFF) << 32;
}

static inline uint32_t gx_texture_gather(uint64_t lanes) {
    return (uint32_t)(lanes & 0xFF) | (uint32_t)(lanes >> 16 & 0xFF) << 8 | (uint32_t)(lanes >> 32 & 0xFF) << 16;
}

// The four colours of one 8-byte CMPR block: two RGB565 end points, then two between them.
static inline void gx_texture_cmpr_colors(const uint8_t *block, uint32_t colors[4]) {
    uint32_t c0 = gx_texture_load16(block), c1 = gx_texture_load16(block + 2);
    colors[0] = gx_texture_rgba_from_rgb565(c0);
    colors[1] = gx_texture_rgba_from_rgb565(c1);
    uint64_t a = gx_texture_spread(colors[0]), b = gx_texture_spread(colors[1]);
    // Four-colour blocks mix at 3/8 and 5/8. Three-colour blocks (c0 <= c1) put the average at
    // index 2 and make index 3 transparent, keeping the average's colour. Chosen without a branch:
    // real textures mix both kinds.
    uint32_t four = c0 > c1 ? 0xFFFFFFFFu : 0;
    uint32_t average = gx_texture_gather((a + b) >> 1);
    uint32_t near_c0 = gx_texture_gather((5 * a + 3 * b) >> 3), near_c1 = gx_texture_gather((3 * a + 5 * b) >> 3);
    colors[2] = ((near_c0 & four) | (average & ~four)) | 0xFF000000u;
    colors[3] = ((near_c1 | 0xFF000000u) & four) | (average & ~four);
}

// One 4 x 4 block: sixteen 2-bit indices, a byte per row, the leftmost texel in the top bits.
static inline void gx_texture_cmpr_block(const uint8_t *block, uint32_t *out, size_t stride, uint32_t columns,
                                         uint32_t rows) {
    uint32_t colors[4];
    gx_texture_cmpr_colors(block, colors);
    for (uint32_t y = 0; y < rows; y++) {
        uint32_t indices = block[4 + y];
        for (uint32_t x = 0; x < columns; x++)
            out[y * stride + x] = colors[(indices >> (6 - 2 * x)) & 3];
    }
}

// A block wholly inside the level, its rows unrolled.
static void gx_texture_cmpr_whole_block(const uint8_t *block, uint32_t *out, size_t stride) {
    uint32_t colors[4];
    gx_texture_cmpr_colors(block, colors);
    for (uint32_t y = 0; y < 4; y++, out += stride) {
        uint32_t indices = block[4 + y];
        out[0] = colors[indices >> 6];
        out[1] = colors[indices >> 4 & 3];
        out[2] = colors[indices >> 2 & 3];
        out[3] = colors[indices & 3];
    }
}

// CMPR tiles are 8 x 8 texels made of four blocks: top left, top right, bottom left, bottom right.
static void gx_texture_decode_cmpr(const uint8_t *source, uint32_t width, uint32_t height, const uint32_t *,
                                   uint8_t *texels) {
    uint32_t *out = (uint32_t *)texels;
    for (uint32_t top = 0; top < height; top += 8) {
        for (uint32_t left = 0; left < width; left += 8, source += 32) {
            uint32_t *corner = out + (size_t)top * width + left;
            if (width - left >= 8 && height - top >= 8) {
                for (uint32_t b = 0; b < 4; b++)
                    gx_texture_cmpr_whole_block(source + 8 * b, corner + (b >> 1) * 4 * (size_t)width + (b & 1) * 4, width);
                continue;
            }
            for (uint32_t b = 0; b < 4; b++) {
                uint32_t x = left + (b & 1) * 4, y = top + (b >> 1) * 4;
                if (x >= width || y >= height)
                    continue;
                uint32_t columns = width - x < 4 ? width - x : 4, rows = height - y < 4 ? height - y : 4;
                gx_texture_cmpr_block(source + 8 * b, out + (size_t)y * width + x, width, columns, rows);
            }
        }
    }
}

// Formats without a tile description leave their level transparent black (the buffer is cleared).
static void gx_texture_decode_none(const uint8_t *, uint32_t, uint32_t, const uint32_t *, uint8_t *) {}

#define GX_TEXTURE_ROWS(row, w, h) gx_texture_tile_by_rows<row, w, h>

const gx_texel_format gx_texel_formats[GX_TEXTURE_FORMATS] = {
    {4, 8, 8},  {8, 8, 4},  {8, 8, 4}, {16, 4, 4}, {16, 4, 4}, {16, 4, 4}, {32, 4, 4}, {0, 1, 1},  // 0-7
    {4, 8, 8},  {8, 8, 4},  {16, 4, 4}, {0, 1, 1}, {0, 1, 1},  {0, 1, 1},  {4, 8, 8},  {0, 1, 1},  // 8-15
};

// Every x86-64 processor has SSE2.
static bool gx_texture_sse2_runs_here(void) { return true; }

const gx_texel_decoders gx_texture_sse2_decoders = {
    .name = "sse2",
    .runs_here = gx_texture_sse2_runs_here,
    .decode = {
        gx_texture_walk<gx_texture_row_i4, gx_texture_tile_i4, 8, 8, 32>,                                // 0 I4
        gx_texture_walk<gx_texture_row_i8, gx_texture_tile_i8, 8, 4, 32>,                                // 1 I8
        gx_texture_walk<gx_texture_row_ia4, gx_texture_tile_ia4, 8, 4, 32>,                              // 2 IA4
        gx_texture_walk<gx_texture_row_ia8, gx_texture_tile_ia8, 4, 4, 32>,                              // 3 IA8
        gx_texture_walk<gx_texture_row_rgb565, gx_texture_tile_rgb565, 4, 4, 32>,                        // 4 RGB565
        gx_texture_walk<gx_texture_row_rgb5a3, gx_texture_tile_rgb5a3, 4, 4, 32>,                        // 5 RGB5A3
        gx_texture_walk<gx_texture_row_rgba8, gx_texture_tile_rgba8, 4, 4, 64>,                          // 6 RGBA8
        gx_texture_decode_none,                                                                          // 7
        gx_texture_walk<gx_texture_row_c4, GX_TEXTURE_ROWS(gx_texture_row_c4, 8, 8), 8, 8, 32>,          // 8 C4
        gx_texture_walk<gx_texture_row_c8, GX_TEXTURE_ROWS(gx_texture_row_c8, 8, 4), 8, 4, 32>,          // 9 C8
        gx_texture_walk<gx_texture_row_c14x2, GX_TEXTURE_ROWS(gx_texture_row_c14x2, 4, 4), 4, 4, 32>,    // 10 C14X2
        gx_texture_decode_none,                                                                          // 11
        gx_texture_decode_none,                                                                          // 12
        gx_texture_decode_none,                                                                          // 13
        gx_texture_decode_cmpr,                                                                          // 14 CMPR
        gx_texture_decode_none,                                                                          // 15
    },
};

const gx_texel_decoders *const gx_texture_decoder_sets[GX_TEXTURE_DECODER_SETS] = {&gx_texture_avx2_decoders,
                                                                                   &gx_texture_sse2_decoders};

// The first set this processor runs (the SSE2 set always runs): chosen when decoding is attached
// at start-up, or on first use by a caller that never attached.
const gx_texel_decoders *gx_texture_decoders(void) {
    if (!gx_texture.decoders) {
        for (const gx_texel_decoders *set : gx_texture_decoder_sets) {
            if (set->runs_here()) {
                gx_texture.decoders = set;
                break;
            }
        }
    }
    return gx_texture.decoders;
}

void gx_texture_use_decoders(const gx_texel_decoders *set) {
    assert(set->runs_here());
    gx_texture.decoders = set;
}

// ---- palettes ----

static bool gx_texture_is_paletted(uint32_t format) {
    return format == GX_TF_C4 || format == GX_TF_C8 || format == GX_TF_C14X2;
}

static uint32_t gx_texture_bp(uint32_t number) {
    assert(gx_texture.source.bp);
    return gx_texture.source.bp[number];
}

void gx_load_palette(void) {
    uint32_t source = (gx_texture_bp(GX_BP_PALETTE_SOURCE) << 5) & 0x3FFFFFE0u;
    uint32_t load = gx_texture_bp(GX_BP_PALETTE_LOAD);
    uint32_t destination = (load & 0x3FF) * 512;
    uint32_t size = ((load >> 10) & 0x7FF) * 32;
    gx_texture.palette_loads++;
    // A load from outside guest RAM, or past the end of palette memory, copies nothing.
    if (!guest_range_is_ram(source, size) || destination + size > GX_PALETTE_BYTES)
        return;
    memcpy(gx_texture.palette_memory + destination, guest_host(source), size);
}

void gx_save_palettes(uint8_t *buffer) { memcpy(buffer, gx_texture.palette_memory, GX_PALETTE_BYTES); }

void gx_restore_palettes(const uint8_t *buffer) {
    memcpy(gx_texture.palette_memory, buffer, GX_PALETTE_BYTES);
    gx_texture.palette_loads++;
}

static uint32_t gx_texture_palette_entry(uint32_t offset_bytes, uint32_t index) {
    uint32_t at = (offset_bytes + 2 * index) & (GX_PALETTE_BYTES - 1);
    // Entries sit at even offsets, so an entry never straddles the end of palette memory.
    return gx_texture_load16(gx_texture.palette_memory + at);
}

void gx_palette_peek(uint32_t offset_units, uint16_t *values, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        values[i] = (uint16_t)gx_texture_palette_entry(offset_units * 512, i);
}

// Bytes of palette a format can index: 16, 256 or 16384 two-byte entries.
static uint32_t gx_texture_palette_bytes(uint32_t format) {
    return format == GX_TF_C4 ? 32 : format == GX_TF_C8 ? 512 : 0x8000;
}

// The sampled identity other stages key on (texture cache slots, pack names), and a full hash of
// the same bytes for the content key. Both read the palette range wrapping inside palette memory.
static void gx_texture_hash_palette(gx_texture_identity *entry) {
    uint32_t start = (entry->palette_register & 0x3FF) * 512;
    uint32_t length = gx_texture_palette_bytes(entry->format);
    if (start + length > GX_PALETTE_BYTES)
        length = GX_PALETTE_BYTES - start;
    uint32_t step = length / 4096 + 1;
    uint64_t h = GX_TEXTURE_HASH_BASIS;
    for (uint32_t k = 0; k < length; k += step)
        h = (h ^ gx_texture.palette_memory[start + k]) * GX_TEXTURE_HASH_PRIME;
    entry->identity = (h * GX_TEXTURE_IDENTITY_MULTIPLIER + ((entry->palette_register >> 10) & 3)) | 1;
    entry->contents = XXH3_64bits(gx_texture.palette_memory + start, length);
}

// The kept identity of (palette loads, register, format), computed when not kept. Null for
// formats without palette.
static const gx_texture_identity *gx_texture_find_palette(uint32_t image0, uint32_t palette_register) {
    uint32_t format = (image0 >> 20) & 0xF;
    if (!gx_texture_is_paletted(format))
        return nullptr;
    for (const gx_texture_identity &entry : gx_texture.kept) {
        if (entry.used && entry.loads == gx_texture.palette_loads && entry.palette_register == palette_register &&
            entry.format == format)
            return &entry;
    }
    gx_texture_identity *entry = &gx_texture.kept[gx_texture.next];
    gx_texture.next = (gx_texture.next + 1) % GX_TEXTURE_IDENTITIES_KEPT;
    *entry = {.loads = gx_texture.palette_loads, .palette_register = palette_register, .format = format,
              .used = true, .identity = 0, .contents = 0};
    gx_texture_hash_palette(entry);
    return entry;
}

uint64_t gx_palette_identity(uint32_t image0, uint32_t palette_register) {
    const gx_texture_identity *entry = gx_texture_find_palette(image0, palette_register);
    return entry ? entry->identity : 0;
}

// Expands the palette a paletted format uses into `palette_rgba`.
static void gx_texture_expand_palette(uint32_t format, uint32_t palette_register) {
    uint32_t entries = gx_texture_palette_bytes(format) / 2;
    uint32_t offset = (palette_register & 0x3FF) * 512;
    uint32_t kind = (palette_register >> 10) & 3;
    uint32_t *out = gx_texture.palette_rgba;
    for (uint32_t i = 0; i < entries; i++) {
        uint32_t v = gx_texture_palette_entry(offset, i);
        // Palette format 3 names no format: its entries are transparent black.
        out[i] = kind == GX_PALETTE_IA8      ? gx_texture_rgba_from_ia8(v)
                 : kind == GX_PALETTE_RGB565 ? gx_texture_rgba_from_rgb565(v)
                 : kind == GX_PALETTE_RGB5A3 ? gx_texture_rgba_from_rgb5a3(v)
                                             : 0;
    }
}

// ---- the texture map ----

static uint32_t gx_texture_level_dimension(uint32_t size, uint32_t level) {
    return size >> level ? size >> level : 1;
}

static uint32_t gx_texture_level_bytes(uint32_t format, uint32_t width, uint32_t height) {
    const gx_texel_format *f = &gx_texel_formats[format];
    uint32_t across = (width + f->tile_width - 1) / f->tile_width * f->tile_width;
    uint32_t down = (height + f->tile_height - 1) / f->tile_height * f->tile_height;
    return across * down * f->bits_per_texel / 8;
}

// Levels the registers ask for: one without mip filtering, else halving the larger side until the
// maximum level of detail (in sixteenths, rounded up) or a side below 4 is reached.
static uint32_t gx_texture_levels_wanted(uint32_t mode0, uint32_t mode1, uint32_t width, uint32_t height) {
    uint32_t levels = 1;
    if (((mode0 >> 5) & 3) == 0)
        return levels;
    uint32_t larger = width > height ? width : height;
    uint32_t most = (((mode1 >> 8) & 0xFF) + 15) / 16;
    if (larger < 2)
        return levels;
    while (levels - 1 < most) {
        levels++;
        if (larger < 4)
            break;
        larger >>= 1;
    }
    return levels;
}

// MEM1, or MEM2 (address bits 26-28 equal to 4).
static bool gx_texture_address_is_valid(uint32_t address) {
    return address < GX_TEXTURE_MEM1_END || ((address >> 26) & 7) == 4;
}

static void gx_texture_read_map(uint32_t map, gx_texture_map *out) {
    uint32_t low = map & 3, high = map >= 4;
    uint32_t mode0 = gx_texture_bp((high ? GX_BP_TEXTURE_MODE0_HIGH : GX_BP_TEXTURE_MODE0) + low);
    uint32_t mode1 = gx_texture_bp((high ? GX_BP_TEXTURE_MODE1_HIGH : GX_BP_TEXTURE_MODE1) + low);
    uint32_t image0 = gx_texture_bp((high ? GX_BP_TEXTURE_IMAGE0_HIGH : GX_BP_TEXTURE_IMAGE0) + low);
    uint32_t image3 = gx_texture_bp((high ? GX_BP_TEXTURE_IMAGE3_HIGH : GX_BP_TEXTURE_IMAGE3) + low);
    *out = {.image0 = image0,
            .palette_register = gx_texture_bp((high ? GX_BP_TEXTURE_PALETTE_HIGH : GX_BP_TEXTURE_PALETTE) + low),
            .format = (image0 >> 20) & 0xF,
            .width = (image0 & 0x3FF) + 1,
            .height = ((image0 >> 10) & 0x3FF) + 1,
            .address = (image3 & 0xFFFFFF) << 5,
            .levels = 0,
            .size = 0};
    if (!gx_texture_address_is_valid(out->address))
        return;
    // Keeps invariant 1: only levels whose data ends inside the texture's RAM region count.
    uint32_t wanted = gx_texture_levels_wanted(mode0, mode1, out->width, out->height);
    for (uint32_t level = 0; level < wanted; level++) {
        uint32_t bytes = gx_texture_level_bytes(out->format, gx_texture_level_dimension(out->width, level),
                                                gx_texture_level_dimension(out->height, level));
        if (!guest_range_is_ram(out->address, (uint64_t)out->size + bytes))
            break;
        out->size += bytes;
        out->levels++;
    }
}

// ---- the change check ----

// The data hash: reused while the write watch vouches that no byte of the texture was written,
// else every byte is hashed again (and the watch armed for the next check).
static uint64_t gx_texture_data_hash(const gx_texture_map *map, gx_texture_record *record) {
    if (record && record->address == map->address && record->size == map->size && record->watch >= 0 &&
        watch_count(map->address, map->size) == record->watch)
        return record->data_hash;
    uint64_t hash = XXH3_64bits(guest_host(map->address), map->size);
    if (record) {
        record->watch = watch_range(map->address, map->size);
        record->address = map->address;
        record->size = map->size;
        record->data_hash = hash;
    }
    return hash;
}

static uint64_t gx_texture_content_key(const gx_texture_map *map, uint64_t data_hash,
                                       const gx_texture_identity *palette) {
    uint64_t palette_offset = (uint64_t)(map->palette_register & 0x3FF) * 512;
    uint64_t key = data_hash ^ (palette_offset | (uint64_t)map->image0 << 20) ^ (uint64_t)map->address << 40;
    key ^= (uint64_t)map->levels << 60;
    if (palette)
        key ^= palette->identity ^ palette->contents * GX_TEXTURE_HASH_PRIME;
    return key;
}

// ---- decoding ----

static bool gx_texture_reserve_pixels(size_t bytes) {
    if (bytes <= gx_texture.pixels_size)
        return true;
    uint8_t *grown = (uint8_t *)realloc(gx_texture.pixels, bytes);
    if (!grown)
        return false;
    gx_texture.pixels = grown;
    gx_texture.pixels_size = bytes;
    return true;
}

static size_t gx_texture_texel_bytes(const gx_texture_map *map) {
    size_t texels = 0;
    for (uint32_t level = 0; level < map->levels; level++)
        texels += (size_t)gx_texture_level_dimension(map->width, level) * gx_texture_level_dimension(map->height, level);
    return texels * 4;
}

static void gx_texture_decode_levels(const gx_texture_map *map, uint8_t *texels) {
    if (gx_texel_formats[map->format].bits_per_texel == 0) {
        memset(texels, 0, gx_texture_texel_bytes(map));
        return;
    }
    if (gx_texture_is_paletted(map->format))
        gx_texture_expand_palette(map->format, map->palette_register);
    gx_texel_decoder decode = gx_texture_decoders()->decode[map->format];
    const uint8_t *source = guest_host(map->address);
    for (uint32_t level = 0; level < map->levels; level++) {
        uint32_t width = gx_texture_level_dimension(map->width, level);
        uint32_t height = gx_texture_level_dimension(map->height, level);
        decode(source, width, height, gx_texture.palette_rgba, texels);
        source += gx_texture_level_bytes(map->format, width, height);
        texels += (size_t)width * height * 4;
    }
}

// Writes the texture's source bytes beside the dumped pictures when raw dumps are asked for. The
// file is opened close-on-exec, like every host file, so a title switch leaks none of them.
static void gx_texture_dump_raw(const gx_texture_map *map, uint64_t pack_hash) {
    if (gx_texture.dump_raw < 0) {
        const char *folder = getenv("SKERRY_TEXTURE_DUMP");
        gx_texture.dump_folder = folder && *folder ? folder : nullptr;
        gx_texture.dump_raw = getenv("SKERRY_TEXTURE_DUMP_RAW") && gx_texture.dump_folder ? 1 : 0;
    }
    if (!gx_texture.dump_raw)
        return;
    char path[4096];
    snprintf(path, sizeof path, "%s/%ux%u_%d_%016llx.gx", gx_texture.dump_folder, map->width, map->height,
             (int)map->format, (unsigned long long)pack_hash);
    FILE *file = fopen(path, "wbe");
    if (!file)
        return;
    fwrite(guest_host(map->address), 1, map->size, file);
    fclose(file);
}

// Texture packs see every decoded texture: they may dump it and may replace the result.
static void gx_texture_offer_to_pack(const gx_texture_map *map, uint64_t identity, gx_texture_result *result) {
    const uint8_t *data = guest_host(map->address);
    uint64_t pack_hash = gx_texture_pack_hash(data, map->size, map->format, map->width, map->height, identity);
    gx_texture_pack_dump(pack_hash, map->width, map->height, map->format, result->texels);
    gx_texture_dump_raw(map, pack_hash);
    gx_texture_pack_dolphin_hint(gx_texture_is_paletted(map->format) ? 0 : gx_xxh64(data, map->size));
    gx_texture_pack_replace(pack_hash, map->width, map->height, map->format, result);
}

void gx_decode_texture(gx_texture_result *result, uint32_t map_number, gx_texture_record *record) {
    *result = {};
    gx_texture_map map;
    gx_texture_read_map(map_number & 7, &map);
    if (map.size == 0)
        return;
    gx_copy_prepare_read(map.address, map.size);
    uint64_t data_hash = gx_texture_data_hash(&map, record);
    const gx_texture_identity *palette = gx_texture_find_palette(map.image0, map.palette_register);
    uint64_t key = gx_texture_content_key(&map, data_hash, palette);
    if (record) {
        if (record->content_key == key)
            return;
        record->content_key = key;
    }
    if (!gx_texture_reserve_pixels(gx_texture_texel_bytes(&map))) {
        // Without memory for the texels nothing is decoded; forget the key so the next try decodes.
        if (record)
            record->content_key = ~key;
        return;
    }
    gx_texture_decode_levels(&map, gx_texture.pixels);
    *result = {.width = map.width, .height = map.height, .levels = map.levels, .texels = gx_texture.pixels};
    if (gx_texture_pack_active())
        gx_texture_offer_to_pack(&map, palette ? palette->identity : 0, result);
}

// ---- module ----

void gx_texture_attach(const gx_register_source *source) {
    gx_texture.source = *source;
    gx_texture_decoders();
}

uint32_t gx_texture_debug_palette_loads(void) { return gx_texture.palette_loads; }

void gx_texture_init(void) {
    gx_texture_shutdown();
}

void gx_texture_shutdown(void) {
    free(gx_texture.pixels);
    gx_texture.pixels = nullptr;
    gx_texture.pixels_size = 0;
    memset(gx_texture.palette_memory, 0, sizeof gx_texture.palette_memory);
    gx_texture.palette_loads = 0;
    memset(gx_texture.kept, 0, sizeof gx_texture.kept);
    gx_texture.next = 0;
    gx_texture.source = {};
    gx_texture.dump_raw = -1;
    gx_texture.dump_folder = nullptr;
    gx_texture.decoders = nullptr;
}
