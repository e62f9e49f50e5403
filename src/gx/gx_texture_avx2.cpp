// Texel decoders for processors with AVX2.
//
// The same texels as the SSE2 decoders of gx_texture.cpp, written a block at a time. A block is
// eight texels wide and one tile high: an 8-wide tile (I4, I8, IA4, C4, C8, CMPR), or two 4-wide
// tiles side by side (IA8, RGB565, RGB5A3, RGBA8, C14X2), which lie one after the other in memory.
// Each 4-wide format loads the same rows of both tiles into the two 128-bit lanes of a register, so
// the lane-wise unpacks and shuffles leave each row of eight texels whole in one register, one
// 32-byte store. Where a step would only repeat work in both lanes (IA4, C4), it runs on 128 bits.
//
// Blocks the level's edge cuts (and a lone 4-wide tile at the right edge) are converted from a
// zero-padded copy of the source bytes that exist into a scratch block, of which only the texels
// inside the level are copied: nothing is read past the level's data.
//
// Colour expansion is exact, floor(v x 255 / (2^n - 1)), with multiply forms checked for every
// field value. A field at bit b of a 16-bit lane, isolated, expands by one high multiply (the top
// 16 bits of the product): 5 bits at bit 4 by 33693, at bit 5 by 16847, at bit 8 by 2106, at bit 9
// by 1053 (and at bit 10 or 11 by 1053, then >> 1 or >> 2); 6 bits at bit 5 by 8290. Otherwise
// 5 bits (v x 1053) >> 7, 6 bits (v x 259 + 3) >> 6, 3 bits (v x 583) >> 4, 4 bits v x 17.
//
// Paletted formats look their texels up in the palette gx_texture.cpp expanded: C4 in byte planes
// of its sixteen entries (a byte shuffle per channel), C8 and C14X2 two texels per 8-byte store.
// (Gathers lose to plain loads on the processors this was measured on.)
//
// Invariants:
//   1. A decoder reads exactly the level's tiles (the bytes its tile description sizes) and writes
//      exactly width x height texels.
//   2. Every decoder writes the same texels as the SSE2 decoder of the same format.
//
// Only this module's functions use AVX2, and gx_texture.cpp calls them only after the processor
// check `gx_texture_avx2_runs_here` passed. Threads: the thread that parses graphics commands.
#include "gx/gx.h"

#include <string.h>

#include <immintrin.h>

// Whether this processor (and its operating system) runs AVX2 code. Compiled for every x86-64.
static bool gx_texture_avx2_runs_here(void) {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#pragma GCC push_options
#pragma GCC target("avx2")

// ---- the block walker ----

// A block converter writes eight texels across and one tile down from one 8-wide tile or two
// 4-wide tiles, rows `stride` texels apart.
typedef void (*gx_texture_avx2_block)(const uint8_t *source, uint32_t *out, size_t stride, const uint32_t *palette);

#define GX_TEXTURE_AVX2_MOST_BLOCK_BYTES 128 // two RGBA8 tiles

static inline uint32_t gx_texture_avx2_min(uint32_t a, uint32_t b) { return a < b ? a : b; }

// A block the level's edge cuts: its source bytes that exist and the texels inside the level.
struct gx_texture_avx2_cut {
    const uint8_t *source;
    size_t available;  // source bytes up to the end of the row of tiles
    uint32_t *out;
    size_t stride;
    uint32_t columns;
    uint32_t rows;
};

// Converts a cut block from its bytes, zero-padded, into a scratch block and copies the texels
// inside the level out of it.
static void gx_texture_avx2_edge(gx_texture_avx2_block convert, uint32_t block_bytes, const gx_texture_avx2_cut *cut,
                                 const uint32_t *palette) {
    uint8_t source[GX_TEXTURE_AVX2_MOST_BLOCK_BYTES] = {};
    uint32_t scratch[8 * 8];
    memcpy(source, cut->source, cut->available < block_bytes ? cut->available : block_bytes);
    convert(source, scratch, 8, palette);
    for (uint32_t y = 0; y < cut->rows; y++)
        memcpy(cut->out + y * cut->stride, scratch + 8 * y, cut->columns * 4);
}

// Whole blocks run in a tight loop of their own, so the converter's constants stay in registers;
// the blocks the level's edge cuts follow it.
template <gx_texture_avx2_block convert, uint32_t tile_width, uint32_t tile_height, uint32_t tile_bytes>
static void gx_texture_avx2_walk(const uint8_t *source, uint32_t width, uint32_t height, const uint32_t *palette,
                                 uint8_t *texels) {
    const uint32_t block_bytes = tile_bytes * (8 / tile_width);
    static_assert(block_bytes <= GX_TEXTURE_AVX2_MOST_BLOCK_BYTES);
    uint32_t *out = (uint32_t *)texels;
    size_t row_bytes = (size_t)((width + tile_width - 1) / tile_width) * tile_bytes;
    for (uint32_t top = 0; top < height; top += tile_height, source += row_bytes) {
        uint32_t rows = gx_texture_avx2_min(tile_height, height - top);
        uint32_t *row_out = out + (size_t)top * width;
        uint32_t left = 0;
        if (rows == tile_height) {
            for (; width - left >= 8; left += 8)
                convert(source + (size_t)(left / tile_width) * tile_bytes, row_out + left, width, palette);
        }
        for (; left < width; left += 8) {
            size_t offset = (size_t)(left / tile_width) * tile_bytes;
            gx_texture_avx2_cut cut = {.source = source + offset, .available = row_bytes - offset,
                                       .out = row_out + left, .stride = width,
                                       .columns = gx_texture_avx2_min(8, width - left), .rows = rows};
            gx_texture_avx2_edge(convert, block_bytes, &cut, palette);
        }
    }
}

// ---- shared pieces ----

// Constants with the same value in every lane. Left to itself the compiler builds such a constant
// again inside a conversion loop, from an integer register with a broadcast per use, which costs
// about as much as the conversion's own work. Hiding the value behind an empty asm stops that:
// `gx_texture_avx2_in_registers` keeps the constant in a register, built once before the loop;
// `gx_texture_avx2_from_memory` takes it from memory at each use, for converters needing more
// constants than there are registers.
template <typename lane, lane value> struct alignas(32) gx_texture_avx2_splat {
    lane lanes[32 / sizeof(lane)];
};

template <typename lane, lane value>
static constexpr gx_texture_avx2_splat<lane, value> gx_texture_avx2_make_splat(void) {
    gx_texture_avx2_splat<lane, value> splat = {};
    for (lane &l : splat.lanes)
        l = value;
    return splat;
}

template <typename lane, lane value>
static constexpr gx_texture_avx2_splat<lane, value> gx_texture_avx2_splat_of =
    gx_texture_avx2_make_splat<lane, value>();

template <typename lane, lane value> static inline __m256i gx_texture_avx2_splat_in_register(void) {
    __m256i constant = _mm256_load_si256((const __m256i *)&gx_texture_avx2_splat_of<lane, value>);
    __asm__("" : "+x"(constant));
    return constant;
}

template <typename lane, lane value> static inline __m256i gx_texture_avx2_splat_from_memory(void) {
    const void *at = &gx_texture_avx2_splat_of<lane, value>;
    __asm__("" : "+r"(at));
    return _mm256_load_si256((const __m256i *)at);
}

// The two places a converter's constants can live; helpers shared by converters take one as a
// template argument.
struct gx_texture_avx2_in_registers {
    template <uint16_t value> static __m256i lanes16(void) {
        return gx_texture_avx2_splat_in_register<uint16_t, value>();
    }
    template <uint8_t value> static __m256i lanes8(void) { return gx_texture_avx2_splat_in_register<uint8_t, value>(); }
};

struct gx_texture_avx2_from_memory {
    template <uint16_t value> static __m256i lanes16(void) {
        return gx_texture_avx2_splat_from_memory<uint16_t, value>();
    }
    template <uint8_t value> static __m256i lanes8(void) { return gx_texture_avx2_splat_from_memory<uint8_t, value>(); }
};

// Most converters keep their constants in registers.
template <uint16_t value> static inline __m256i gx_texture_avx2_lanes16(void) {
    return gx_texture_avx2_in_registers::lanes16<value>();
}

template <uint8_t value> static inline __m256i gx_texture_avx2_lanes8(void) {
    return gx_texture_avx2_in_registers::lanes8<value>();
}

template <uint8_t value> static inline __m128i gx_texture_avx2_lanes8_128(void) {
    return _mm256_castsi256_si128(gx_texture_avx2_lanes8<value>());
}

static inline __m128i gx_texture_avx2_load128(const uint8_t *p) { return _mm_loadu_si128((const __m128i *)p); }

// 16 bytes at `low` in the low lane and 16 bytes at `high` in the high lane.
static inline __m256i gx_texture_avx2_load_lanes(const uint8_t *low, const uint8_t *high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(gx_texture_avx2_load128(low)),
                                   gx_texture_avx2_load128(high), 1);
}

static inline __m256i gx_texture_avx2_both_lanes(const uint8_t *p) {
    return _mm256_broadcastsi128_si256(gx_texture_avx2_load128(p));
}

static inline void gx_texture_avx2_store(uint32_t *out, __m256i texels) { _mm256_storeu_si256((__m256i *)out, texels); }

// A byte shuffle: the 16-byte pattern in both lanes, plus `low_offset` in the low lane and
// `high_offset` in the high lane.
static inline __m256i gx_texture_avx2_pattern(const int8_t (&p)[16], int8_t low_offset, int8_t high_offset) {
    __m128i base = _mm_loadu_si128((const __m128i *)p);
    __m128i low = _mm_add_epi8(base, _mm_set1_epi8(low_offset)), high = _mm_add_epi8(base, _mm_set1_epi8(high_offset));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// Each of the first four bytes of a lane four times (texels 0-3 of a lane of bytes), and of the
// next four: byte values that become grey texels.
static const int8_t gx_texture_avx2_quads[16] = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};

// Sixteen texel codes of 4 bits (two 8-texel rows) as one byte each, left texel first.
static inline void gx_texture_avx2_nibble_rows(__m128i packed, __m128i *first_rows, __m128i *last_rows) {
    const __m128i low_nibbles = gx_texture_avx2_lanes8_128<0x0F>();
    __m128i left = _mm_and_si128(_mm_srli_epi16(packed, 4), low_nibbles), right = _mm_and_si128(packed, low_nibbles);
    *first_rows = _mm_unpacklo_epi8(left, right);
    *last_rows = _mm_unpackhi_epi8(left, right);
}

// 4-bit values times 17.
static const uint8_t gx_texture_avx2_times17_table[16] = {0, 17, 34, 51, 68, 85, 102, 119,
                                                          136, 153, 170, 187, 204, 221, 238, 255};

// Sixteen 4-bit values (one a byte) times 17: a byte lookup.
static inline __m128i gx_texture_avx2_times17(__m128i nibbles) {
    return _mm_shuffle_epi8(gx_texture_avx2_load128(gx_texture_avx2_times17_table), nibbles);
}

static inline void gx_texture_avx2_store128(uint32_t *out, __m128i texels) { _mm_storeu_si128((__m128i *)out, texels); }

// ---- intensity formats ----

// Sixteen intensity bytes (two rows) in both lanes: each byte becomes a grey texel, alpha = intensity.
static inline void gx_texture_avx2_store_grey_rows(__m256i bytes, uint32_t *out, size_t stride) {
    gx_texture_avx2_store(out, _mm256_shuffle_epi8(bytes, gx_texture_avx2_pattern(gx_texture_avx2_quads, 0, 4)));
    gx_texture_avx2_store(out + stride, _mm256_shuffle_epi8(bytes, gx_texture_avx2_pattern(gx_texture_avx2_quads, 8, 12)));
}

[[gnu::always_inline]] static inline void gx_texture_avx2_block_i8(const uint8_t *tile, uint32_t *out, size_t stride,
                                                                   const uint32_t *) {
    gx_texture_avx2_store_grey_rows(gx_texture_avx2_both_lanes(tile), out, stride);
    gx_texture_avx2_store_grey_rows(gx_texture_avx2_both_lanes(tile + 16), out + 2 * stride, stride);
}

// I4: each byte holds two texels, the left one in the high nibble; an 8 x 8 tile is 32 bytes.
[[gnu::always_inline]] static inline void gx_texture_avx2_block_i4(const uint8_t *tile, uint32_t *out, size_t stride,
                                                                   const uint32_t *) {
    for (uint32_t half = 0; half < 2; half++) {
        __m128i first, last;
        gx_texture_avx2_nibble_rows(gx_texture_avx2_load128(tile + 16 * half), &first, &last);
        uint32_t *rows = out + 4 * half * stride;
        gx_texture_avx2_store_grey_rows(_mm256_broadcastsi128_si256(gx_texture_avx2_times17(first)), rows, stride);
        gx_texture_avx2_store_grey_rows(_mm256_broadcastsi128_si256(gx_texture_avx2_times17(last)), rows + 2 * stride,
                                        stride);
    }
}

// IA4: alpha in the high nibble, intensity in the low one; a row is eight bytes. Intensity and
// alpha pairs of a row spread to texels of intensity three times, then alpha.
[[gnu::always_inline]] static inline void gx_texture_avx2_block_ia4(const uint8_t *tile, uint32_t *out, size_t stride,
                                                                    const uint32_t *) {
    const __m128i low_nibbles = gx_texture_avx2_lanes8_128<0x0F>();
    const __m128i left = _mm_setr_epi8(0, 0, 0, 1, 2, 2, 2, 3, 4, 4, 4, 5, 6, 6, 6, 7);
    const __m128i right = _mm_add_epi8(left, _mm_set1_epi8(8));
    for (uint32_t half = 0; half < 2; half++) {
        __m128i v = gx_texture_avx2_load128(tile + 16 * half);
        __m128i i = gx_texture_avx2_times17(_mm_and_si128(v, low_nibbles));
        __m128i a = gx_texture_avx2_times17(_mm_and_si128(_mm_srli_epi16(v, 4), low_nibbles));
        __m128i upper = _mm_unpacklo_epi8(i, a), lower = _mm_unpackhi_epi8(i, a);
        uint32_t *rows = out + 2 * half * stride;
        gx_texture_avx2_store128(rows, _mm_shuffle_epi8(upper, left));
        gx_texture_avx2_store128(rows + 4, _mm_shuffle_epi8(upper, right));
        gx_texture_avx2_store128(rows + stride, _mm_shuffle_epi8(lower, left));
        gx_texture_avx2_store128(rows + stride + 4, _mm_shuffle_epi8(lower, right));
    }
}

// IA8 pairs are alpha, intensity: each becomes intensity three times, then alpha.
[[gnu::always_inline]] static inline void gx_texture_avx2_block_ia8(const uint8_t *tiles, uint32_t *out, size_t stride,
                                                                    const uint32_t *) {
    static const int8_t texels[16] = {1, 1, 1, 0, 3, 3, 3, 2, 5, 5, 5, 4, 7, 7, 7, 6};
    const __m256i upper_row = gx_texture_avx2_pattern(texels, 0, 0);
    const __m256i lower_row = _mm256_add_epi8(upper_row, _mm256_set1_epi8(8));
    for (uint32_t half = 0; half < 2; half++) {
        __m256i v = gx_texture_avx2_load_lanes(tiles + 16 * half, tiles + 32 + 16 * half);
        uint32_t *rows = out + 2 * half * stride;
        gx_texture_avx2_store(rows, _mm256_shuffle_epi8(v, upper_row));
        gx_texture_avx2_store(rows + stride, _mm256_shuffle_epi8(v, lower_row));
    }
}

// ---- 16-bit colour formats ----
//
// Both 16-bit colour formats work on each texel as loaded (`raw`: first byte low) and byte-swapped
// (`v`: the big-endian value), taking each field from whichever puts it where one high multiply
// expands it.

// Two rows of both tiles as loaded: the left tile in the low lane.
static inline __m256i gx_texture_avx2_load_rows(const uint8_t *tiles, uint32_t half) {
    return gx_texture_avx2_load_lanes(tiles + 16 * half, tiles + 32 + 16 * half);
}

static inline __m256i gx_texture_avx2_swapped(__m256i raw) {
    static const int8_t swap[16] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14};
    return _mm256_shuffle_epi8(raw, gx_texture_avx2_pattern(swap, 0, 0));
}

// Texels from red | blue << 8 and green | alpha << 8 halves, interleaved by byte: a lane's first
// four are the upper row.
static inline void gx_texture_avx2_store_halves(__m256i red_blue, __m256i green_alpha, uint32_t *out, size_t stride) {
    gx_texture_avx2_store(out, _mm256_unpacklo_epi8(red_blue, green_alpha));
    gx_texture_avx2_store(out + stride, _mm256_unpackhi_epi8(red_blue, green_alpha));
}

// A field isolated by `mask`, expanded by a high multiply.
template <typename constants, uint16_t mask, uint16_t multiplier>
static inline __m256i gx_texture_avx2_expand(__m256i v) {
    return _mm256_mulhi_epu16(_mm256_and_si256(v, constants::template lanes16<mask>()),
                              constants::template lanes16<multiplier>());
}

// Red from raw bits 3-7 (RGB565) or 2-6 (RGB555) moved up to bits 4-8 by adding, and blue from raw
// bits 8-12 (both), as red | blue << 8.
template <typename constants, uint32_t red_low_bit> static inline __m256i gx_texture_avx2_red_blue5(__m256i raw) {
    static_assert(red_low_bit == 2 || red_low_bit == 3);
    __m256i moved = _mm256_add_epi16(raw, raw);
    if (red_low_bit == 2)
        moved = _mm256_add_epi16(moved, moved);
    __m256i red = gx_texture_avx2_expand<constants, 0x01F0, 33693>(moved);
    return _mm256_or_si256(red, _mm256_slli_epi16(gx_texture_avx2_expand<constants, 0x1F00, 2106>(raw), 8));
}

// RGB565: green from v bits 5-10.
[[gnu::always_inline]] static inline void gx_texture_avx2_block_rgb565(const uint8_t *tiles, uint32_t *out,
                                                                       size_t stride, const uint32_t *) {
    for (uint32_t half = 0; half < 2; half++) {
        __m256i raw = gx_texture_avx2_load_rows(tiles, half), v = gx_texture_avx2_swapped(raw);
        __m256i red_blue = gx_texture_avx2_red_blue5<gx_texture_avx2_in_registers, 3>(raw);
        __m256i green = gx_texture_avx2_expand<gx_texture_avx2_in_registers, 0x07E0, 8290>(v);
        __m256i green_alpha = _mm256_or_si256(green, gx_texture_avx2_lanes16<0xFF00>());
        gx_texture_avx2_store_halves(red_blue, green_alpha, out + 2 * half * stride, stride);
    }
}

// RGB5A3 texels with the top bit clear: the raw first byte is 0aaarrrr, the second ggggbbbb, so
// the raw low nibbles are red and blue, each times 17 by a byte lookup, already red | blue << 8.
static inline __m256i gx_texture_avx2_translucent_red_blue(__m256i raw) {
    return _mm256_shuffle_epi8(gx_texture_avx2_both_lanes(gx_texture_avx2_times17_table),
                               _mm256_and_si256(raw, gx_texture_avx2_from_memory::lanes8<0x0F>()));
}

// Green | alpha << 8 of texels with the top bit clear, and the alpha of every texel: v's high
// nibbles are gggg and taaa, green times 17 and alpha from a table giving 255 when the top bit is
// set, else the 3-bit alpha expanded.
static inline __m256i gx_texture_avx2_translucent_green_alpha(__m256i v) {
    static const uint8_t alphas[16] = {0, 36, 72, 109, 145, 182, 218, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi16(v, 4), gx_texture_avx2_from_memory::lanes8<0x0F>());
    __m256i green = _mm256_shuffle_epi8(gx_texture_avx2_both_lanes(gx_texture_avx2_times17_table), high_nibbles);
    __m256i alpha = _mm256_shuffle_epi8(gx_texture_avx2_both_lanes(alphas), high_nibbles);
    return _mm256_blendv_epi8(green, alpha, gx_texture_avx2_from_memory::lanes16<0xFF00>());
}

// Green of texels with the top bit set (RGB555): v bits 5-9.
template <typename constants> static inline __m256i gx_texture_avx2_opaque_green(__m256i v) {
    return gx_texture_avx2_expand<constants, 0x03E0, 16847>(v);
}

// Most tiles are wholly opaque or wholly translucent and convert one way only; mixed ones convert
// both ways and choose per texel. This converter needs more constants than there are registers,
// so it reads them from memory. The top bit of a texel is bit 7 of its raw first byte.
[[gnu::always_inline]] static inline void gx_texture_avx2_block_rgb5a3(const uint8_t *tiles, uint32_t *out,
                                                                       size_t stride, const uint32_t *) {
    using constants = gx_texture_avx2_from_memory;
    for (uint32_t half = 0; half < 2; half++) {
        __m256i raw = gx_texture_avx2_load_rows(tiles, half), v = gx_texture_avx2_swapped(raw);
        uint32_t opaque_texels = (uint32_t)_mm256_movemask_epi8(raw) & 0x55555555u;
        __m256i red_blue, green_alpha;
        if (opaque_texels == 0x55555555u) {
            red_blue = gx_texture_avx2_red_blue5<constants, 2>(raw);
            green_alpha = _mm256_or_si256(gx_texture_avx2_opaque_green<constants>(v), constants::lanes16<0xFF00>());
        } else if (opaque_texels == 0) {
            red_blue = gx_texture_avx2_translucent_red_blue(raw);
            green_alpha = gx_texture_avx2_translucent_green_alpha(v);
        } else {
            // Red and blue choose by the whole lane; green alone by the low byte (the raw first
            // byte's top bit), the alpha table having answered for both kinds.
            __m256i opaque = _mm256_cmpgt_epi16(_mm256_setzero_si256(), v);
            red_blue = _mm256_blendv_epi8(gx_texture_avx2_translucent_red_blue(raw),
                                          gx_texture_avx2_red_blue5<constants, 2>(raw), opaque);
            __m256i first_byte = _mm256_and_si256(raw, constants::lanes16<0x00FF>());
            green_alpha = _mm256_blendv_epi8(gx_texture_avx2_translucent_green_alpha(v),
                                             gx_texture_avx2_opaque_green<constants>(v), first_byte);
        }
        gx_texture_avx2_store_halves(red_blue, green_alpha, out + 2 * half * stride, stride);
    }
}

// RGBA8 tiles hold two planes: 32 bytes of alpha-red pairs, then 32 bytes of green-blue pairs.
// Interleaved they are alpha, red, green, blue; a rotation by a byte makes red, green, blue, alpha.
[[gnu::always_inline]] static inline void gx_texture_avx2_block_rgba8(const uint8_t *tiles, uint32_t *out,
                                                                      size_t stride, const uint32_t *) {
    static const int8_t rotate[16] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};
    const __m256i to_rgba = gx_texture_avx2_pattern(rotate, 0, 0);
    for (uint32_t half = 0; half < 2; half++) {
        __m256i ar = gx_texture_avx2_load_lanes(tiles + 16 * half, tiles + 64 + 16 * half);
        __m256i gb = gx_texture_avx2_load_lanes(tiles + 32 + 16 * half, tiles + 96 + 16 * half);
        uint32_t *rows = out + 2 * half * stride;
        gx_texture_avx2_store(rows, _mm256_shuffle_epi8(_mm256_unpacklo_epi16(ar, gb), to_rgba));
        gx_texture_avx2_store(rows + stride, _mm256_shuffle_epi8(_mm256_unpackhi_epi16(ar, gb), to_rgba));
    }
}

// ---- paletted formats ----

// C4 looks its sixteen entries up by byte: `planes` holds their red, green, blue and alpha bytes
// as four 16-byte tables (made by gx_texture_avx2_decode_c4).
static inline void gx_texture_avx2_c4_texels(__m128i codes, const __m128i planes[4], uint32_t *upper, uint32_t *lower) {
    __m128i r = _mm_shuffle_epi8(planes[0], codes), g = _mm_shuffle_epi8(planes[1], codes);
    __m128i b = _mm_shuffle_epi8(planes[2], codes), a = _mm_shuffle_epi8(planes[3], codes);
    __m128i rg = _mm_unpacklo_epi8(r, g), ba = _mm_unpacklo_epi8(b, a);
    gx_texture_avx2_store128(upper, _mm_unpacklo_epi16(rg, ba));
    gx_texture_avx2_store128(upper + 4, _mm_unpackhi_epi16(rg, ba));
    rg = _mm_unpackhi_epi8(r, g), ba = _mm_unpackhi_epi8(b, a);
    gx_texture_avx2_store128(lower, _mm_unpacklo_epi16(rg, ba));
    gx_texture_avx2_store128(lower + 4, _mm_unpackhi_epi16(rg, ba));
}

[[gnu::always_inline]] static inline void gx_texture_avx2_block_c4(const uint8_t *tile, uint32_t *out, size_t stride,
                                                                   const uint32_t *planes) {
    const __m128i tables[4] = {_mm_loadu_si128((const __m128i *)planes), _mm_loadu_si128((const __m128i *)planes + 1),
                               _mm_loadu_si128((const __m128i *)planes + 2),
                               _mm_loadu_si128((const __m128i *)planes + 3)};
    for (uint32_t half = 0; half < 2; half++) {
        __m128i first, last;
        gx_texture_avx2_nibble_rows(gx_texture_avx2_load128(tile + 16 * half), &first, &last);
        uint32_t *rows = out + 4 * half * stride;
        gx_texture_avx2_c4_texels(first, tables, rows, rows + stride);
        gx_texture_avx2_c4_texels(last, tables, rows + 2 * stride, rows + 3 * stride);
    }
}

// Two texels looked up and stored at once.
static inline void gx_texture_avx2_store_two(uint32_t *out, const uint32_t *palette, uint32_t left, uint32_t right) {
    uint64_t pair = palette[left] | (uint64_t)palette[right] << 32;
    memcpy(out, &pair, 8);
}

[[gnu::always_inline]] static inline void gx_texture_avx2_block_c8(const uint8_t *tile, uint32_t *out, size_t stride,
                                                                   const uint32_t *palette) {
    for (uint32_t y = 0; y < 4; y++, tile += 8, out += stride) {
        for (uint32_t x = 0; x < 8; x += 2)
            gx_texture_avx2_store_two(out + x, palette, tile[x], tile[x + 1]);
    }
}

// C14X2: the low 14 bits of big-endian 16-bit codes; a row of each tile is eight bytes, four codes
// read at once.
static inline void gx_texture_avx2_c14x2_row(const uint8_t *codes, uint32_t *out, const uint32_t *palette) {
    uint64_t four;
    memcpy(&four, codes, 8);
    four = __builtin_bswap64(four); // the first code in the top bits
    gx_texture_avx2_store_two(out, palette, (uint32_t)(four >> 48) & 0x3FFF, (uint32_t)(four >> 32) & 0x3FFF);
    gx_texture_avx2_store_two(out + 2, palette, (uint32_t)(four >> 16) & 0x3FFF, (uint32_t)four & 0x3FFF);
}

[[gnu::always_inline]] static inline void gx_texture_avx2_block_c14x2(const uint8_t *tiles, uint32_t *out,
                                                                      size_t stride, const uint32_t *palette) {
    for (uint32_t y = 0; y < 4; y++, out += stride) {
        gx_texture_avx2_c14x2_row(tiles + 8 * y, out, palette);
        gx_texture_avx2_c14x2_row(tiles + 32 + 8 * y, out + 4, palette);
    }
}

// ---- CMPR ----
//
// An 8 x 8 tile is four 4 x 4 blocks of eight bytes: top left, top right, bottom left, bottom
// right. The two blocks of a tile half convert together, the left one in the low lane: their four
// colours are computed in 16-bit lanes, packed to bytes, and each row of indices picks texels from
// them with a byte shuffle whose pattern a table gives per index byte.

struct gx_texture_avx2_cmpr_patterns {
    uint8_t of[256][16];
};

// For an index byte (leftmost texel in the top bits): the bytes of the four colours it selects.
static constexpr gx_texture_avx2_cmpr_patterns gx_texture_avx2_make_cmpr_patterns(void) {
    gx_texture_avx2_cmpr_patterns p = {};
    for (uint32_t i = 0; i < 256; i++)
        for (uint32_t x = 0; x < 4; x++)
            for (uint32_t k = 0; k < 4; k++)
                p.of[i][4 * x + k] = (uint8_t)(((i >> (6 - 2 * x)) & 3) * 4 + k);
    return p;
}

static constexpr gx_texture_avx2_cmpr_patterns gx_texture_avx2_cmpr_pattern = gx_texture_avx2_make_cmpr_patterns();

// The four colours of the two blocks whose bytes lie at `offset` of each lane of `blocks`, as
// sixteen bytes per lane: c0, c1, c2, c3, each red, green, blue, alpha.
static inline __m256i gx_texture_avx2_cmpr_colors(__m256i blocks, int8_t offset) {
    // Each lane: c0's channels in 16-bit lanes 0-3, c1's in 4-7, each lane holding the bytes that
    // put its field where one high multiply expands it: red the high byte alone (bits 3-7, doubled
    // to 4-8), green the whole value (bits 5-10), blue the low byte moved up (bits 8-12), alpha none.
    const int8_t o = offset, z = -1;
    const __m256i end_points = _mm256_setr_epi8(
        o, z, (int8_t)(o + 1), o, z, (int8_t)(o + 1), z, z, (int8_t)(o + 2), z, (int8_t)(o + 3), (int8_t)(o + 2), z,
        (int8_t)(o + 3), z, z, o, z, (int8_t)(o + 1), o, z, (int8_t)(o + 1), z, z, (int8_t)(o + 2), z, (int8_t)(o + 3),
        (int8_t)(o + 2), z, (int8_t)(o + 3), z, z);
    __m256i c = _mm256_shuffle_epi8(blocks, end_points);
    __m256i field = _mm256_mullo_epi16(c, _mm256_setr_epi16(2, 1, 1, 0, 2, 1, 1, 0, 2, 1, 1, 0, 2, 1, 1, 0));
    field = _mm256_and_si256(field, _mm256_setr_epi16(0x01F0, 0x07E0, 0x1F00, 0, 0x01F0, 0x07E0, 0x1F00, 0, 0x01F0,
                                                      0x07E0, 0x1F00, 0, 0x01F0, 0x07E0, 0x1F00, 0));
    __m256i x = _mm256_mulhi_epu16(field, _mm256_setr_epi16(-31843, 8290, 2106, 0, -31843, 8290, 2106, 0, -31843,
                                                             8290, 2106, 0, -31843, 8290, 2106, 0));
    x = _mm256_or_si256(x, _mm256_setr_epi16(0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255));
    // x holds c0 then c1; swapped, c1 then c0. The 5:3 mix gives c2 in the low half and c3 in the
    // high half; the average serves both halves of three-colour blocks.
    __m256i swapped = _mm256_shuffle_epi32(x, 0x4E);
    __m256i mix = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(x, gx_texture_avx2_lanes16<5>()),
                                                     _mm256_mullo_epi16(swapped, gx_texture_avx2_lanes16<3>())), 3);
    __m256i average = _mm256_srli_epi16(_mm256_add_epi16(x, swapped), 1);
    // Four colours when c0 > c1 as 16-bit numbers (compared signed after flipping the top bits):
    // the green lanes hold the whole values; the result is spread over the block's lanes.
    __m256i flipped = _mm256_xor_si256(c, gx_texture_avx2_lanes16<0x8000>());
    __m256i greater = _mm256_cmpgt_epi16(flipped, _mm256_shuffle_epi32(flipped, 0x4E));
    __m256i four = _mm256_shuffle_epi32(_mm256_shufflelo_epi16(greater, 0x55), 0x00);
    __m256i between = _mm256_blendv_epi8(average, mix, four);
    // Three-colour blocks make c3 transparent.
    const __m256i c3_alpha = _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, -1);
    between = _mm256_andnot_si256(_mm256_andnot_si256(four, c3_alpha), between);
    return _mm256_packus_epi16(x, between);
}

// Four rows of texels from the tile's blocks `left` and `left + 1` (0 the top half, 2 the bottom).
static inline void gx_texture_avx2_cmpr_half(const uint8_t *tile, __m256i colors, uint32_t left, uint32_t *out,
                                             size_t stride) {
    const uint8_t *left_indices = tile + 8 * left + 4, *right_indices = tile + 8 * (left + 1) + 4;
    for (uint32_t y = 0; y < 4; y++) {
        __m256i pattern = gx_texture_avx2_load_lanes(gx_texture_avx2_cmpr_pattern.of[left_indices[y]],
                                                     gx_texture_avx2_cmpr_pattern.of[right_indices[y]]);
        gx_texture_avx2_store(out + y * stride, _mm256_shuffle_epi8(colors, pattern));
    }
}

[[gnu::always_inline]] static inline void gx_texture_avx2_block_cmpr(const uint8_t *tile, uint32_t *out, size_t stride,
                                                                     const uint32_t *) {
    // Lanes: top left and bottom left blocks, then top right and bottom right.
    __m256i blocks = _mm256_permute4x64_epi64(_mm256_loadu_si256((const __m256i *)tile), 0xD8);
    gx_texture_avx2_cmpr_half(tile, gx_texture_avx2_cmpr_colors(blocks, 0), 0, out, stride);
    gx_texture_avx2_cmpr_half(tile, gx_texture_avx2_cmpr_colors(blocks, 8), 2, out + 4 * stride, stride);
}

// C4's sixteen entries as byte planes, then the tiles.
static void gx_texture_avx2_decode_c4(const uint8_t *source, uint32_t width, uint32_t height, const uint32_t *palette,
                                      uint8_t *texels) {
    alignas(16) uint8_t planes[64];
    for (uint32_t channel = 0; channel < 4; channel++)
        for (uint32_t entry = 0; entry < 16; entry++)
            planes[16 * channel + entry] = (uint8_t)(palette[entry] >> (8 * channel));
    gx_texture_avx2_walk<gx_texture_avx2_block_c4, 8, 8, 32>(source, width, height, (const uint32_t *)planes, texels);
}

// Formats without a tile description leave their level as it is (the caller cleared it).
static void gx_texture_avx2_decode_none(const uint8_t *, uint32_t, uint32_t, const uint32_t *, uint8_t *) {}

#define GX_TEXTURE_AVX2_WALK(block, tile_width, tile_height, tile_bytes) \
    gx_texture_avx2_walk<block, tile_width, tile_height, tile_bytes>

#pragma GCC pop_options

const gx_texel_decoders gx_texture_avx2_decoders = {
    .name = "avx2",
    .runs_here = gx_texture_avx2_runs_here,
    .decode = {
        GX_TEXTURE_AVX2_WALK(gx_texture_avx2_block_i4, 8, 8, 32),      // 0 I4
        GX_TEXTURE_AVX2_WALK(gx_texture_avx2_block_i8, 8, 4, 32),      // 1 I8
        GX_TEXTURE_AVX2_WALK(gx_texture_avx2_block_ia4, 8, 4, 32),     // 2 IA4
        GX_TEXTURE_AVX2_WALK(gx_texture_avx2_block_ia8, 4, 4, 32),     // 3 IA8
        GX_TEXTURE_AVX2_WALK(gx_texture_avx2_block_rgb565, 4, 4, 32),  // 4 RGB565
        GX_TEXTURE_AVX2_WALK(gx_texture_avx2_block_rgb5a3, 4, 4, 32),  // 5 RGB5A3
        GX_TEXTURE_AVX2_WALK(gx_texture_avx2_block_rgba8, 4, 4, 64),   // 6 RGBA8
        gx_texture_avx2_decode_none,                                   // 7
        gx_texture_avx2_decode_c4,                                     // 8 C4
        GX_TEXTURE_AVX2_WALK(gx_texture_avx2_block_c8, 8, 4, 32),      // 9 C8
        GX_TEXTURE_AVX2_WALK(gx_texture_avx2_block_c14x2, 4, 4, 32),   // 10 C14X2
        gx_texture_avx2_decode_none,                                   // 11
        gx_texture_avx2_decode_none,                                   // 12
        gx_texture_avx2_decode_none,                                   // 13
        GX_TEXTURE_AVX2_WALK(gx_texture_avx2_block_cmpr, 8, 8, 32),    // 14 CMPR
        gx_texture_avx2_decode_none,                                   // 15
    },
};
