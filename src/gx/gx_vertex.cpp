// Vertex loading: vertex formats, element readers, and decoding packed vertices into host vertices.
//
// A draw command carries its vertices packed the way the CP vertex registers describe: per
// attribute absent, inline ("direct") or an 8- or 16-bit index into an array in guest memory, with
// per-format component types, counts and fixed-point fractions. This module turns the registers
// into a format record per vertex format (0-7), sizes a packed vertex (the parser needs it to find
// a draw's length), and decodes packed vertices into the one 132-byte host vertex.
//
// Two decoders give the same vertices:
//   - the general decoder (`gx_vertex_read_general`) walks the format record vertex by vertex and
//     attribute by attribute. It serves three-index normals, draws that drop vertices (a position
//     index of all ones) and display-list draws whose array spans are recorded;
//   - the planned decoder runs a per-format plan: a list of steps, each one attribute of every
//     vertex of the draw in one pass (one indirect call per step per draw, the element reader
//     inlined into the loop). Every vertex is first set to the format's default vertex. Formats of
//     the most common shape (a float position and at most a float normal, RGBA8 colours and one
//     float texture coordinate, no matrix indices) go instead through a fused decoder compiled for
//     the fields present, which writes each vertex once, in whole 16-byte blocks.
// Both call the same element readers from the same tables, so they differ only in how they walk;
// the fused decoder swaps floats in vectors and shares the RGBA8 conversion, bit for bit the same.
//
// Invariants:
//   1. The size of an attribute and the bytes its reader reads come from the same tables, so a
//      decode never reads past gx_vertices_size bytes of packed data. Component formats 5-7 (not
//      valid on the console) are 2 bytes and read as S16; colour formats 6-7 are 2 bytes and read
//      as RGB565. No format value indexes past a table.
//   2. An array element is read only when every byte the reader reads lies in one guest RAM
//      region; otherwise the attribute keeps its default.
//   3. formats[f], format_bytes[f] and plans[f] were built from the CP registers as they were when
//      the change counter had the value format_written[f] / plan_written[f].
//   4. Nothing allocates while decoding.
//
// Threads: the thread that parses graphics commands; gx_cached_normals is read by the transform
// stage on the same thread.
//
// Names outside the prefix, agreed with the command stream and the later stages: gx_vertices_size,
// gx_read_vertices, gx_cached_normals, gx_host_vertex_layout and the colour tables gx_of_31, gx_of_63,
// gx_of_15, gx_of_255.
#include "gx/gx.h"

#include "launcher/launcher.h"
#include "runtime/runtime.h"

#include <assert.h>
#include <math.h>
#include <string.h>

#include <emmintrin.h>

#define GX_VERTEX_PLAN_STEPS 24 // nine matrix indices, position, normal in three parts, two colours, eight textures
#define GX_VERTEX_COMPONENT_READERS 15
#define GX_VERTEX_COLOR_READERS 6
#define GX_VERTEX_NORMAL_PARTS 3
#define GX_VERTEX_CHUNK 96      // vertices decoded step by step together: 12 KiB of host vertices

// CP registers.
#define GX_CP_MATRIX_INDEX_A 0x30
#define GX_CP_MATRIX_INDEX_B 0x40
#define GX_CP_DESCRIPTOR_LOW 0x50
#define GX_CP_DESCRIPTOR_HIGH 0x60
#define GX_CP_ATTRIBUTES_A 0x70
#define GX_CP_ATTRIBUTES_B 0x80
#define GX_CP_ATTRIBUTES_C 0x90
#define GX_CP_ARRAY_BASE 0xA0
#define GX_CP_ARRAY_STRIDE 0xB0

// A step of the plan: one attribute (or one part of a normal, or one matrix index) of a run of
// vertices.
struct gx_vertex_step;
typedef void (*gx_vertex_run)(const gx_vertex_step *step, const uint8_t *bytes, uint32_t vertex_bytes,
                              uint32_t count, gx_host_vertex *out);

struct gx_vertex_step {
    gx_vertex_run run;
    gx_vertex_reader read;
    uint32_t packed_offset;   // of the data or index within the packed vertex
    uint32_t destination;     // byte offset within the host vertex
    float scale;
    // Indexed steps: where the array lies.
    uint32_t array_base;      // guest address
    uint32_t array_stride;
    uint32_t element_offset;  // bytes into the element (the tangent and binormal parts of a normal)
    uint32_t element_bytes;   // bytes the reader reads
    const uint8_t *array_host;
    uint64_t array_room;      // bytes from the array's base to the end of its RAM region, 0 outside RAM
};

// The fields the fused decoder writes from the packed vertex: position, normal, colours 0 and 1,
// texture coordinate 0 (the first 64 bytes of the host vertex).
#define GX_VERTEX_FUSED_FIELDS 5

struct gx_vertex_fused_field {
    uint32_t type;  // attribute type
    uint32_t count; // floats read
    uint32_t step;  // the plan step that locates the element
};

struct gx_vertex_fused_source;
typedef void (*gx_vertex_fused_decoder)(const gx_vertex_fused_source *sources, const uint8_t *bytes,
                                        uint32_t vertex_bytes, uint32_t count, const gx_host_vertex *defaults,
                                        gx_host_vertex *out);

struct gx_vertex_plan {
    gx_vertex_step steps[GX_VERTEX_PLAN_STEPS];
    uint32_t step_count;
    gx_host_vertex defaults;
    bool usable;                 // false: three normal indices, decoded step by step
    uint32_t position_type;      // for dropped vertices: an all-ones position index
    uint32_t position_offset;
    // Formats of the fused decoder's shape are decoded vertex by vertex in one pass.
    bool fused;
    gx_vertex_fused_field fields[GX_VERTEX_FUSED_FIELDS];
    gx_vertex_fused_decoder fused_rows;
};

struct gx_vertex_state {
    // Rebuilt whenever the CP registers changed since (invariant 3).
    gx_vertex_format formats[GX_VERTEX_FORMATS];
    uint32_t format_bytes[GX_VERTEX_FORMATS];
    uint32_t format_written[GX_VERTEX_FORMATS];
    gx_vertex_plan plans[GX_VERTEX_FORMATS];
    uint32_t plan_written[GX_VERTEX_FORMATS];
    // Set at attach.
    gx_register_source source;
};

static constinit gx_vertex_state gx_vertex = {};

float gx_cached_normals[3][4];

// Locations 0-1 position and normal, 2-3 the colours, 4-11 the texture coordinates (float), 12-14
// the matrix indices and corner bytes as three groups of four unsigned bytes.
const gx_vertex_attribute gx_host_vertex_layout[GX_HOST_VERTEX_ATTRIBUTES] = {
    {0, 3, 0, 0},   {1, 3, 0, 12},  {2, 4, 0, 24},  {3, 4, 0, 40},  {4, 2, 0, 56},
    {5, 2, 0, 64},  {6, 2, 0, 72},  {7, 2, 0, 80},  {8, 2, 0, 88},  {9, 2, 0, 96},
    {10, 2, 0, 104}, {11, 2, 0, 112}, {12, 4, 1, 120}, {13, 4, 1, 124}, {14, 4, 1, 128},
};

// ---- colour tables ----

struct gx_vertex_fractions {
    float of[256];
};

static constexpr gx_vertex_fractions gx_vertex_make_fractions(uint32_t denominator) {
    gx_vertex_fractions f = {};
    for (uint32_t i = 0; i <= denominator; i++)
        f.of[i] = (float)i / (float)denominator;
    return f;
}

static constexpr gx_vertex_fractions gx_vertex_of_31 = gx_vertex_make_fractions(31);
static constexpr gx_vertex_fractions gx_vertex_of_63 = gx_vertex_make_fractions(63);
static constexpr gx_vertex_fractions gx_vertex_of_15 = gx_vertex_make_fractions(15);
static constexpr gx_vertex_fractions gx_vertex_of_255 = gx_vertex_make_fractions(255);

// The colour tables are built by the compiler, so they are ready before anything runs.
const float *const gx_of_31 = gx_vertex_of_31.of;
const float *const gx_of_63 = gx_vertex_of_63.of;
const float *const gx_of_15 = gx_vertex_of_15.of;
const float *const gx_of_255 = gx_vertex_of_255.of;

// ---- element readers ----

static inline uint16_t gx_vertex_load16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}

static inline uint32_t gx_vertex_load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// Component formats: 0 U8, 1 S8, 2 U16, 3 S16, 4 float. Integers are scaled; floats are copied.
template <uint32_t format, uint32_t count>
static void gx_vertex_read_components(const uint8_t *bytes, float scale, float *out) {
    for (uint32_t i = 0; i < count; i++) {
        if constexpr (format == 0) {
            out[i] = (float)bytes[i] * scale;
        } else if constexpr (format == 1) {
            out[i] = (float)(int8_t)bytes[i] * scale;
        } else if constexpr (format == 2) {
            out[i] = (float)gx_vertex_load16(bytes + 2 * i) * scale;
        } else if constexpr (format == 3) {
            out[i] = (float)(int16_t)gx_vertex_load16(bytes + 2 * i) * scale;
        } else {
            uint32_t bits = gx_vertex_load32(bytes + 4 * i);
            memcpy(&out[i], &bits, 4);
        }
    }
}

static void gx_vertex_read_rgb565(const uint8_t *bytes, float, float *out) {
    uint32_t v = gx_vertex_load16(bytes);
    out[0] = gx_vertex_of_31.of[v >> 11];
    out[1] = gx_vertex_of_63.of[(v >> 5) & 0x3F];
    out[2] = gx_vertex_of_31.of[v & 0x1F];
    out[3] = 1.0f;
}

// RGB888 and RGB888x: the fourth byte of RGB888x is padding.
static void gx_vertex_read_rgb8(const uint8_t *bytes, float, float *out) {
    out[0] = gx_vertex_of_255.of[bytes[0]];
    out[1] = gx_vertex_of_255.of[bytes[1]];
    out[2] = gx_vertex_of_255.of[bytes[2]];
    out[3] = 1.0f;
}

static void gx_vertex_read_rgba4(const uint8_t *bytes, float, float *out) {
    out[0] = gx_vertex_of_15.of[bytes[0] >> 4];
    out[1] = gx_vertex_of_15.of[bytes[0] & 0xF];
    out[2] = gx_vertex_of_15.of[bytes[1] >> 4];
    out[3] = gx_vertex_of_15.of[bytes[1] & 0xF];
}

static void gx_vertex_read_rgba6(const uint8_t *bytes, float, float *out) {
    uint32_t v = (uint32_t)bytes[0] << 16 | (uint32_t)bytes[1] << 8 | bytes[2];
    out[0] = gx_vertex_of_63.of[(v >> 18) & 0x3F];
    out[1] = gx_vertex_of_63.of[(v >> 12) & 0x3F];
    out[2] = gx_vertex_of_63.of[(v >> 6) & 0x3F];
    out[3] = gx_vertex_of_63.of[v & 0x3F];
}

// Four bytes at once: a correctly rounded division by 255 gives exactly the table's i/255.
static inline __m128 gx_vertex_rgba8_values(const uint8_t *bytes) {
    uint32_t packed;
    memcpy(&packed, bytes, 4);
    __m128i zero = _mm_setzero_si128();
    __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128((int)packed), zero), zero);
    return _mm_div_ps(_mm_cvtepi32_ps(wide), _mm_set1_ps(255.0f));
}

static void gx_vertex_read_rgba8(const uint8_t *bytes, float, float *out) {
    _mm_storeu_ps(out, gx_vertex_rgba8_values(bytes));
}

// `count` (1-3) big-endian floats, byte-swapped in a vector whose other lanes are 0. Reads exactly
// the floats' bytes.
static inline __m128 gx_vertex_float_values(const uint8_t *bytes, uint32_t count) {
    __m128i v;
    if (count == 1) {
        uint32_t one;
        memcpy(&one, bytes, 4);
        v = _mm_cvtsi32_si128((int)one);
    } else {
        v = _mm_loadl_epi64((const __m128i *)bytes);
        if (count == 3) {
            uint32_t third;
            memcpy(&third, bytes + 8, 4);
            v = _mm_unpacklo_epi64(v, _mm_cvtsi32_si128((int)third));
        }
    }
    v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); // bytes within halves
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1); // halves within words
    return _mm_castsi128_ps(v);
}

// ---- runs: one attribute of every vertex of a draw ----

static inline float *gx_vertex_destination(gx_host_vertex *vertex, uint32_t offset) {
    return (float *)((uint8_t *)vertex + offset);
}

template <gx_vertex_reader read>
static void gx_vertex_run_direct(const gx_vertex_step *step, const uint8_t *bytes, uint32_t vertex_bytes,
                                 uint32_t count, gx_host_vertex *out) {
    const uint8_t *at = bytes + step->packed_offset;
    for (uint32_t i = 0; i < count; i++, at += vertex_bytes)
        read(at, step->scale, gx_vertex_destination(&out[i], step->destination));
}

// Keeps invariant 2 for an element the room check could not vouch for: checks the element's own
// address, as the general decoder does. Null when the element is not wholly in guest RAM.
static const uint8_t *gx_vertex_far_element(const gx_vertex_step *step, uint32_t index) {
    uint32_t address = step->array_base + index * step->array_stride + step->element_offset;
    return guest_range_is_ram(address, step->element_bytes) ? guest_host(address) : nullptr;
}

static void gx_vertex_read_far_element(const gx_vertex_step *step, uint32_t index, float *out) {
    const uint8_t *element = gx_vertex_far_element(step, index);
    if (element)
        step->read(element, step->scale, out);
}

template <gx_vertex_reader read, uint32_t index_bytes>
static void gx_vertex_run_indexed(const gx_vertex_step *step, const uint8_t *bytes, uint32_t vertex_bytes,
                                  uint32_t count, gx_host_vertex *out) {
    const uint8_t *at = bytes + step->packed_offset;
    for (uint32_t i = 0; i < count; i++, at += vertex_bytes) {
        uint32_t index = index_bytes == 1 ? at[0] : gx_vertex_load16(at);
        uint64_t offset = (uint64_t)index * step->array_stride + step->element_offset;
        float *destination = gx_vertex_destination(&out[i], step->destination);
        if (offset + step->element_bytes <= step->array_room)
            read(step->array_host + offset, step->scale, destination);
        else
            gx_vertex_read_far_element(step, index, destination);
    }
}

static void gx_vertex_run_matrix_index(const gx_vertex_step *step, const uint8_t *bytes, uint32_t vertex_bytes,
                                       uint32_t count, gx_host_vertex *out) {
    const uint8_t *at = bytes + step->packed_offset;
    for (uint32_t i = 0; i < count; i++, at += vertex_bytes)
        ((uint8_t *)&out[i])[step->destination] = at[0] & 0x3F;
}

// ---- reader tables ----

// An element reader with its runs, by attribute type (direct, 8-bit index, 16-bit index).
struct gx_vertex_reader_entry {
    gx_vertex_reader read;
    gx_vertex_run runs[3];
};

template <gx_vertex_reader read>
static constexpr gx_vertex_reader_entry gx_vertex_entry(void) {
    return {read, {gx_vertex_run_direct<read>, gx_vertex_run_indexed<read, 1>, gx_vertex_run_indexed<read, 2>}};
}

// Component readers by (count - 1) x 5 + format: read_u8_1 ... read_float_3.
static const gx_vertex_reader_entry gx_vertex_components_reader[GX_VERTEX_COMPONENT_READERS] = {
    gx_vertex_entry<gx_vertex_read_components<0, 1>>(), gx_vertex_entry<gx_vertex_read_components<1, 1>>(),
    gx_vertex_entry<gx_vertex_read_components<2, 1>>(), gx_vertex_entry<gx_vertex_read_components<3, 1>>(),
    gx_vertex_entry<gx_vertex_read_components<4, 1>>(), gx_vertex_entry<gx_vertex_read_components<0, 2>>(),
    gx_vertex_entry<gx_vertex_read_components<1, 2>>(), gx_vertex_entry<gx_vertex_read_components<2, 2>>(),
    gx_vertex_entry<gx_vertex_read_components<3, 2>>(), gx_vertex_entry<gx_vertex_read_components<4, 2>>(),
    gx_vertex_entry<gx_vertex_read_components<0, 3>>(), gx_vertex_entry<gx_vertex_read_components<1, 3>>(),
    gx_vertex_entry<gx_vertex_read_components<2, 3>>(), gx_vertex_entry<gx_vertex_read_components<3, 3>>(),
    gx_vertex_entry<gx_vertex_read_components<4, 3>>(),
};

// Colour readers by colour format 0-5: RGB565, RGB888, RGB888x, RGBA4444, RGBA6666, RGBA8888.
static const gx_vertex_reader_entry gx_vertex_color_reader[GX_VERTEX_COLOR_READERS] = {
    gx_vertex_entry<gx_vertex_read_rgb565>(), gx_vertex_entry<gx_vertex_read_rgb8>(),
    gx_vertex_entry<gx_vertex_read_rgb8>(),   gx_vertex_entry<gx_vertex_read_rgba4>(),
    gx_vertex_entry<gx_vertex_read_rgba6>(),  gx_vertex_entry<gx_vertex_read_rgba8>(),
};

static const uint8_t gx_vertex_component_bytes[8] = {1, 1, 2, 2, 4, 2, 2, 2};
static const uint8_t gx_vertex_color_bytes[8] = {2, 3, 4, 2, 3, 4, 2, 2};

// Keeps invariant 1: formats 5-7 are sized 2 and read as S16.
static const gx_vertex_reader_entry *gx_vertex_components_entry(uint32_t format, uint32_t count) {
    uint32_t readable = format <= 4 ? format : 3;
    assert(count >= 1 && count <= 3);
    return &gx_vertex_components_reader[(count - 1) * 5 + readable];
}

// Keeps invariant 1: formats 6-7 are sized 2 and read as RGB565.
static const gx_vertex_reader_entry *gx_vertex_color_entry(uint32_t format) {
    return &gx_vertex_color_reader[format <= 5 ? format : 0];
}

// ---- format records ----

static uint32_t gx_vertex_cp(uint32_t number) {
    assert(gx_vertex.source.cp);
    return gx_vertex.source.cp[number];
}

static uint32_t gx_vertex_cp_written(void) {
    assert(gx_vertex.source.cp_written);
    return *gx_vertex.source.cp_written;
}

static float gx_vertex_normal_scale(uint32_t format) {
    switch (format) {
    case 0: return 1.0f / 128;   // U8
    case 1: return 1.0f / 64;    // S8
    case 2: return 1.0f / 32768; // U16
    default: return 1.0f / 16384; // S16; float ignores it; 5-7 read as S16
    }
}

// Texture n's "has t", format and fraction from the attribute tables (n = 0-7).
static void gx_vertex_texture_fields(uint32_t a, uint32_t b, uint32_t c, uint32_t n, uint32_t *has_t,
                                     uint32_t *format, uint32_t *fraction) {
    static const struct {
        uint8_t word, shift;
    } field[8] = {{0, 21}, {1, 0}, {1, 9}, {1, 18}, {1, 27}, {2, 5}, {2, 14}, {2, 23}};
    uint32_t words[3] = {a, b, c};
    uint32_t w = words[field[n].word];
    *has_t = (w >> field[n].shift) & 1;
    *format = (w >> (field[n].shift + 1)) & 7;
    // Texture 4's fraction sits at the bottom of table C.
    *fraction = n == 4 ? c & 0x1F : (w >> (field[n].shift + 4)) & 0x1F;
}

static void gx_vertex_fill_format(uint32_t f, gx_vertex_format *out) {
    uint32_t low = gx_vertex_cp(GX_CP_DESCRIPTOR_LOW), high = gx_vertex_cp(GX_CP_DESCRIPTOR_HIGH);
    uint32_t a = gx_vertex_cp(GX_CP_ATTRIBUTES_A + f), b = gx_vertex_cp(GX_CP_ATTRIBUTES_B + f);
    uint32_t c = gx_vertex_cp(GX_CP_ATTRIBUTES_C + f);
    *out = {};
    for (uint32_t i = 0; i < 9; i++)
        out->matrix_index_present[i] = (low >> i) & 1;
    for (uint32_t i = 0; i < 4; i++)
        out->type[i] = (low >> (9 + 2 * i)) & 3;
    for (uint32_t n = 0; n < 8; n++)
        out->type[GX_ATTRIBUTE_TEXTURE0 + n] = (high >> (2 * n)) & 3;
    bool fractions = (a >> 30) & 1;
    out->position_count = a & 1 ? 3 : 2;
    out->position_format = (a >> 1) & 7;
    out->position_fraction = fractions ? (a >> 4) & 0x1F : 0;
    out->normal_values = (a >> 9) & 1 ? 9 : 3;
    out->normal_format = (a >> 10) & 7;
    bool normal_indexed = out->type[GX_ATTRIBUTE_NORMAL] >= GX_ATTRIBUTE_INDEX8;
    out->normal_indices = (a >> 31) && out->normal_values == 9 && normal_indexed ? 3 : 1;
    for (uint32_t i = 0; i < 2; i++) {
        out->color_alpha[i] = (a >> (13 + 4 * i)) & 1;
        out->color_format[i] = (a >> (14 + 4 * i)) & 7;
    }
    for (uint32_t n = 0; n < 8; n++) {
        uint32_t has_t, fraction;
        gx_vertex_texture_fields(a, b, c, n, &has_t, &out->texture_format[n], &fraction);
        out->texture_count[n] = has_t ? 2 : 1;
        out->texture_fraction[n] = fractions ? fraction : 0;
        out->texture_scale[n] = ldexpf(1.0f, -(int)out->texture_fraction[n]);
    }
    out->position_scale = ldexpf(1.0f, -(int)out->position_fraction);
    out->normal_scale = gx_vertex_normal_scale(out->normal_format);
}

// Bytes an attribute of the given type takes in the packed vertex: direct data, or its index.
static uint32_t gx_vertex_attribute_bytes(uint32_t type, uint32_t direct_bytes, uint32_t indices) {
    switch (type) {
    case GX_ATTRIBUTE_DIRECT: return direct_bytes;
    case GX_ATTRIBUTE_INDEX8: return indices;
    case GX_ATTRIBUTE_INDEX16: return 2 * indices;
    default: return 0;
    }
}

static uint32_t gx_vertex_size_of(const gx_vertex_format *f) {
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < 9; i++)
        bytes += f->matrix_index_present[i];
    bytes += gx_vertex_attribute_bytes(f->type[GX_ATTRIBUTE_POSITION],
                                       f->position_count * gx_vertex_component_bytes[f->position_format], 1);
    bytes += gx_vertex_attribute_bytes(f->type[GX_ATTRIBUTE_NORMAL],
                                       f->normal_values * gx_vertex_component_bytes[f->normal_format],
                                       f->normal_indices);
    for (uint32_t i = 0; i < 2; i++)
        bytes += gx_vertex_attribute_bytes(f->type[GX_ATTRIBUTE_COLOR0 + i], gx_vertex_color_bytes[f->color_format[i]], 1);
    for (uint32_t n = 0; n < 8; n++)
        bytes += gx_vertex_attribute_bytes(f->type[GX_ATTRIBUTE_TEXTURE0 + n],
                                           f->texture_count[n] * gx_vertex_component_bytes[f->texture_format[n]], 1);
    return bytes;
}

// A nine-value normal's tangent and binormal share their bytes with texture coordinates 5-7.
static void gx_vertex_report_shared_bytes(uint32_t format, const gx_vertex_format *f) {
    if (f->normal_values != 9 || f->type[GX_ATTRIBUTE_NORMAL] == GX_ATTRIBUTE_ABSENT)
        return;
    for (uint32_t n = 5; n < 8; n++) {
        if (f->type[GX_ATTRIBUTE_TEXTURE0 + n] != GX_ATTRIBUTE_ABSENT) {
            debug_unsupported("vtx.normal_nbt_9_values", "texture coordinates 5 to 7 beside binormal and tangent", format);
            return;
        }
    }
}

const gx_vertex_format *gx_vertex_format_for(uint32_t format) {
    format &= 7;
    uint32_t written = gx_vertex_cp_written();
    if (gx_vertex.format_written[format] != written) {
        gx_vertex_fill_format(format, &gx_vertex.formats[format]);
        gx_vertex.format_bytes[format] = gx_vertex_size_of(&gx_vertex.formats[format]);
        gx_vertex.format_written[format] = written;
        gx_vertex_report_shared_bytes(format, &gx_vertex.formats[format]);
    }
    return &gx_vertex.formats[format];
}

uint32_t gx_vertices_size(uint32_t format, uint32_t count) {
    gx_vertex_format_for(format);
    return count * gx_vertex.format_bytes[format & 7];
}

int gx_vertex_normals(uint32_t format) {
    const gx_vertex_format *f = gx_vertex_format_for(format);
    if (f->type[GX_ATTRIBUTE_NORMAL] == GX_ATTRIBUTE_ABSENT)
        return 0;
    return f->normal_values == 9 ? 3 : 1;
}

// ---- the default vertex ----

// Position and normal 0, both colours opaque white, texture coordinates 0, matrix indices from
// CP 0x30 and 0x40, the corner bytes 0.
static void gx_vertex_fill_defaults(gx_host_vertex *v) {
    *v = {};
    for (uint32_t c = 0; c < 2; c++)
        for (uint32_t i = 0; i < 4; i++)
            v->color[c][i] = 1.0f;
    uint32_t a = gx_vertex_cp(GX_CP_MATRIX_INDEX_A), b = gx_vertex_cp(GX_CP_MATRIX_INDEX_B);
    for (uint32_t i = 0; i < 5; i++)
        v->matrix_index[i] = (uint8_t)((a >> (6 * i)) & 0x3F);
    for (uint32_t i = 0; i < 4; i++)
        v->matrix_index[5 + i] = (uint8_t)((b >> (6 * i)) & 0x3F);
}

// ---- the general decoder ----

struct gx_vertex_cursor {
    const uint8_t *at;
    gx_vertex_spans *spans;
};

// Reads an attribute's index (one or two bytes) and advances past it.
static uint32_t gx_vertex_take_index(gx_vertex_cursor *cursor, uint32_t type) {
    uint32_t index = type == GX_ATTRIBUTE_INDEX8 ? cursor->at[0] : gx_vertex_load16(cursor->at);
    cursor->at += type == GX_ATTRIBUTE_INDEX8 ? 1 : 2;
    return index;
}

static void gx_vertex_note_span(gx_vertex_spans *spans, uint32_t array, uint32_t index) {
    if (!spans)
        return;
    if (!(spans->used >> array & 1)) {
        spans->used |= 1u << array;
        spans->lowest[array] = spans->highest[array] = index;
        return;
    }
    if (index < spans->lowest[array])
        spans->lowest[array] = index;
    if (index > spans->highest[array])
        spans->highest[array] = index;
}

// Reads `bytes` of element `index` of an array at `element_offset`, when they lie in guest RAM.
static bool gx_vertex_read_element(uint32_t array, uint32_t index, uint32_t element_offset, uint32_t bytes,
                                   gx_vertex_reader read, float scale, float *out) {
    uint32_t base = gx_vertex_cp(GX_CP_ARRAY_BASE + array);
    uint32_t stride = gx_vertex_cp(GX_CP_ARRAY_STRIDE + array) & 0xFF;
    uint32_t address = base + index * stride + element_offset;
    if (!guest_range_is_ram(address, bytes))
        return false;
    read(guest_host(address), scale, out);
    return true;
}

// One attribute read whole: direct from the packed bytes, or through its index.
static void gx_vertex_read_attribute(gx_vertex_cursor *cursor, uint32_t type, uint32_t array, uint32_t bytes,
                                     gx_vertex_reader read, float scale, float *out) {
    if (type == GX_ATTRIBUTE_DIRECT) {
        read(cursor->at, scale, out);
        cursor->at += bytes;
        return;
    }
    uint32_t index = gx_vertex_take_index(cursor, type);
    gx_vertex_note_span(cursor->spans, array, index);
    gx_vertex_read_element(array, index, 0, bytes, read, scale, out);
}

// The normal and, with nine values, the tangent and binormal, which land after the texture
// coordinates (they share bytes with coordinates 5-7, and the normal wins).
struct gx_vertex_normal_parts {
    float values[GX_VERTEX_NORMAL_PARTS][3];
    bool read[GX_VERTEX_NORMAL_PARTS];
};

static void gx_vertex_read_normal(gx_vertex_cursor *cursor, const gx_vertex_format *f, gx_vertex_normal_parts *parts) {
    uint32_t type = f->type[GX_ATTRIBUTE_NORMAL];
    uint32_t part_bytes = 3 * gx_vertex_component_bytes[f->normal_format];
    uint32_t count = f->normal_values / 3;
    gx_vertex_reader read = gx_vertex_components_entry(f->normal_format, 3)->read;
    *parts = {};
    if (type == GX_ATTRIBUTE_DIRECT) {
        for (uint32_t p = 0; p < count; p++) {
            read(cursor->at + p * part_bytes, f->normal_scale, parts->values[p]);
            parts->read[p] = true;
        }
        cursor->at += count * part_bytes;
        return;
    }
    // One index for all parts, or one index per part (three normal indices).
    uint32_t index = 0;
    for (uint32_t p = 0; p < count; p++) {
        if (p == 0 || f->normal_indices == 3) {
            index = gx_vertex_take_index(cursor, type);
            gx_vertex_note_span(cursor->spans, GX_ATTRIBUTE_NORMAL, index);
        }
        parts->read[p] = gx_vertex_read_element(GX_ATTRIBUTE_NORMAL, index, p * part_bytes, part_bytes, read,
                                                f->normal_scale, parts->values[p]);
    }
}

static void gx_vertex_store_normal(const gx_vertex_normal_parts *parts, uint32_t part, gx_host_vertex *v) {
    static const uint32_t destination[GX_VERTEX_NORMAL_PARTS] = {offsetof(gx_host_vertex, normal),
                                                                 GX_HOST_VERTEX_TANGENT, GX_HOST_VERTEX_BINORMAL};
    if (parts->read[part])
        memcpy((uint8_t *)v + destination[part], parts->values[part], sizeof parts->values[part]);
}

// Reads the position; true when its index is all ones, which drops the vertex (its position is then
// never read).
static bool gx_vertex_read_position(gx_vertex_cursor *cursor, const gx_vertex_format *f, gx_host_vertex *v) {
    uint32_t type = f->type[GX_ATTRIBUTE_POSITION];
    if (type == GX_ATTRIBUTE_ABSENT)
        return false;
    if (type >= GX_ATTRIBUTE_INDEX8) {
        uint32_t index = type == GX_ATTRIBUTE_INDEX8 ? cursor->at[0] : gx_vertex_load16(cursor->at);
        if (index == (type == GX_ATTRIBUTE_INDEX8 ? 0xFFu : 0xFFFFu)) {
            cursor->at += type == GX_ATTRIBUTE_INDEX8 ? 1 : 2;
            return true;
        }
    }
    gx_vertex_read_attribute(cursor, type, GX_ATTRIBUTE_POSITION,
                             f->position_count * gx_vertex_component_bytes[f->position_format],
                             gx_vertex_components_entry(f->position_format, f->position_count)->read,
                             f->position_scale, v->position);
    return false;
}

// Decodes one packed vertex into `v` (already the default vertex); true when its position index
// is all ones (the vertex is dropped).
static bool gx_vertex_read_one(gx_vertex_cursor *cursor, const gx_vertex_format *f, gx_host_vertex *v) {
    for (uint32_t i = 0; i < 9; i++) {
        if (f->matrix_index_present[i])
            v->matrix_index[i] = *cursor->at++ & 0x3F;
    }
    bool dropped = gx_vertex_read_position(cursor, f, v);
    gx_vertex_normal_parts normal = {};
    if (f->type[GX_ATTRIBUTE_NORMAL] != GX_ATTRIBUTE_ABSENT) {
        gx_vertex_read_normal(cursor, f, &normal);
        gx_vertex_store_normal(&normal, 0, v);
    }
    for (uint32_t i = 0; i < 2; i++) {
        uint32_t type = f->type[GX_ATTRIBUTE_COLOR0 + i];
        if (type != GX_ATTRIBUTE_ABSENT)
            gx_vertex_read_attribute(cursor, type, GX_ATTRIBUTE_COLOR0 + i, gx_vertex_color_bytes[f->color_format[i]],
                                     gx_vertex_color_entry(f->color_format[i])->read, 1.0f, v->color[i]);
    }
    for (uint32_t n = 0; n < 8; n++) {
        uint32_t type = f->type[GX_ATTRIBUTE_TEXTURE0 + n];
        if (type != GX_ATTRIBUTE_ABSENT)
            gx_vertex_read_attribute(cursor, type, GX_ATTRIBUTE_TEXTURE0 + n,
                                     f->texture_count[n] * gx_vertex_component_bytes[f->texture_format[n]],
                                     gx_vertex_components_entry(f->texture_format[n], f->texture_count[n])->read,
                                     f->texture_scale[n], &v->texture[2 * n]);
    }
    gx_vertex_store_normal(&normal, 1, v);
    gx_vertex_store_normal(&normal, 2, v);
    return dropped;
}

// Copies the last kept vertex's normal (and tangent and binormal) for formats without normals.
static void gx_vertex_keep_normals(const gx_vertex_format *f, const gx_host_vertex *out, uint32_t kept) {
    if (f->type[GX_ATTRIBUTE_NORMAL] == GX_ATTRIBUTE_ABSENT || kept == 0)
        return;
    const gx_host_vertex *last = &out[kept - 1];
    memcpy(gx_cached_normals[0], last->normal, 12);
    if (f->normal_values == 9) {
        memcpy(gx_cached_normals[1], (const uint8_t *)last + GX_HOST_VERTEX_TANGENT, 12);
        memcpy(gx_cached_normals[2], (const uint8_t *)last + GX_HOST_VERTEX_BINORMAL, 12);
    }
}

uint32_t gx_vertex_read_general(const uint8_t *bytes, uint32_t format, uint32_t count, gx_host_vertex *out,
                                gx_vertex_spans *spans) {
    const gx_vertex_format *f = gx_vertex_format_for(format);
    gx_host_vertex defaults;
    gx_vertex_fill_defaults(&defaults);
    gx_vertex_cursor cursor = {.at = bytes, .spans = spans};
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; i++) {
        out[kept] = defaults;
        if (!gx_vertex_read_one(&cursor, f, &out[kept]))
            kept++;
    }
    gx_vertex_keep_normals(f, out, kept);
    return kept;
}

// ---- plans ----

// Where an array lies: its host bytes and the room from its base to the end of its RAM region.
static void gx_vertex_place_array(gx_vertex_step *step, uint32_t array) {
    uint32_t base = gx_vertex_cp(GX_CP_ARRAY_BASE + array);
    uint32_t offset = base & GUEST_OFFSET_MASK;
    step->array_base = base;
    step->array_stride = gx_vertex_cp(GX_CP_ARRAY_STRIDE + array) & 0xFF;
    step->array_host = guest_host(base);
    if (offset < GUEST_MEM1_BYTES)
        step->array_room = GUEST_MEM1_BYTES - offset;
    else if ((base & 0x3C000000u) == GUEST_MEM2_OFFSET)
        step->array_room = GUEST_MEM2_OFFSET + GUEST_MEM2_BYTES - offset;
    else if ((base & 0x3FFFC000u) == GUEST_LOCKED_CACHE_OFFSET)
        step->array_room = GUEST_LOCKED_CACHE_OFFSET + GUEST_LOCKED_CACHE_BYTES - offset;
    else
        step->array_room = 0;
}

struct gx_vertex_plan_input {
    uint32_t type;
    uint32_t array;
    const gx_vertex_reader_entry *entry;
    uint32_t packed_offset;
    uint32_t destination;
    float scale;
    uint32_t element_offset;
    uint32_t element_bytes;
};

static void gx_vertex_add_step(gx_vertex_plan *plan, const gx_vertex_plan_input *in) {
    assert(plan->step_count < GX_VERTEX_PLAN_STEPS);
    gx_vertex_step *step = &plan->steps[plan->step_count++];
    *step = {.run = in->entry->runs[in->type - GX_ATTRIBUTE_DIRECT],
             .read = in->entry->read,
             .packed_offset = in->packed_offset,
             .destination = in->destination,
             .scale = in->scale,
             .array_base = 0,
             .array_stride = 0,
             .element_offset = in->element_offset,
             .element_bytes = in->element_bytes,
             .array_host = nullptr,
             .array_room = 0};
    if (in->type != GX_ATTRIBUTE_DIRECT)
        gx_vertex_place_array(step, in->array);
}

// Adds an attribute's step and returns its packed bytes.
static uint32_t gx_vertex_plan_attribute(gx_vertex_plan *plan, uint32_t type, uint32_t array,
                                         const gx_vertex_reader_entry *entry, uint32_t data_bytes,
                                         uint32_t packed_offset, uint32_t destination, float scale) {
    if (type == GX_ATTRIBUTE_ABSENT)
        return 0;
    gx_vertex_plan_input in = {.type = type, .array = array, .entry = entry, .packed_offset = packed_offset,
                               .destination = destination, .scale = scale, .element_offset = 0,
                               .element_bytes = data_bytes};
    gx_vertex_add_step(plan, &in);
    return gx_vertex_attribute_bytes(type, data_bytes, 1);
}

// The normal's parts: the normal at once, the tangent and binormal after the texture coordinates.
static void gx_vertex_plan_normal_part(gx_vertex_plan *plan, const gx_vertex_format *f, uint32_t packed_offset,
                                       uint32_t part) {
    static const uint32_t destination[GX_VERTEX_NORMAL_PARTS] = {offsetof(gx_host_vertex, normal),
                                                                 GX_HOST_VERTEX_TANGENT, GX_HOST_VERTEX_BINORMAL};
    uint32_t type = f->type[GX_ATTRIBUTE_NORMAL];
    uint32_t part_bytes = 3 * gx_vertex_component_bytes[f->normal_format];
    bool direct = type == GX_ATTRIBUTE_DIRECT;
    gx_vertex_plan_input in = {.type = type, .array = GX_ATTRIBUTE_NORMAL,
                               .entry = gx_vertex_components_entry(f->normal_format, 3),
                               .packed_offset = packed_offset + (direct ? part * part_bytes : 0),
                               .destination = destination[part], .scale = f->normal_scale,
                               .element_offset = direct ? 0 : part * part_bytes, .element_bytes = part_bytes};
    gx_vertex_add_step(plan, &in);
}

// ---- the fused decoder ----
//
// The most common vertex formats carry a float position and, at most, a float normal, RGBA8
// colours and one float texture coordinate, with no matrix indices. Their fields all lie in the
// first 64 bytes of the host vertex, so a vertex is written in one pass of nine stores: four 16-byte
// blocks assembled from the fields and the rest copied from the default vertex. A decoder is
// compiled for each combination of fields present, so the row loop has no test of what is there.

// Whether the format has the fused decoder's shape.
static bool gx_vertex_fits_fused(const gx_vertex_format *f) {
    for (uint32_t i = 0; i < 9; i++) {
        if (f->matrix_index_present[i])
            return false;
    }
    for (uint32_t n = 1; n < 8; n++) {
        if (f->type[GX_ATTRIBUTE_TEXTURE0 + n] != GX_ATTRIBUTE_ABSENT)
            return false;
    }
    bool normal = f->type[GX_ATTRIBUTE_NORMAL] != GX_ATTRIBUTE_ABSENT;
    bool color0 = f->type[GX_ATTRIBUTE_COLOR0] != GX_ATTRIBUTE_ABSENT;
    bool color1 = f->type[GX_ATTRIBUTE_COLOR1] != GX_ATTRIBUTE_ABSENT;
    bool texture = f->type[GX_ATTRIBUTE_TEXTURE0] != GX_ATTRIBUTE_ABSENT;
    return f->type[GX_ATTRIBUTE_POSITION] != GX_ATTRIBUTE_ABSENT && f->position_format == 4 &&
           (!normal || (f->normal_values == 3 && f->normal_format == 4)) && (!color0 || f->color_format[0] == 5) &&
           (!color1 || f->color_format[1] == 5) && (!texture || f->texture_format[0] == 4);
}

// The field whose step writes `destination`.
static gx_vertex_fused_field gx_vertex_fused_field_for(const gx_vertex_plan *plan, uint32_t type, uint32_t destination,
                                                       uint32_t count) {
    if (type == GX_ATTRIBUTE_ABSENT)
        return {.type = type, .count = 0, .step = 0};
    uint32_t step = 0;
    while (step + 1 < plan->step_count && plan->steps[step].destination != destination)
        step++;
    assert(plan->steps[step].destination == destination);
    return {.type = type, .count = count, .step = step};
}

// Where an indexed field's element lies, null when the element is not wholly in guest RAM
// (invariant 2).
static inline const uint8_t *gx_vertex_array_element(const gx_vertex_step *step, uint32_t type, const uint8_t *at) {
    const uint8_t *data = at + step->packed_offset;
    uint32_t index = type == GX_ATTRIBUTE_INDEX8 ? data[0] : gx_vertex_load16(data);
    uint64_t offset = (uint64_t)index * step->array_stride + step->element_offset;
    if (offset + step->element_bytes <= step->array_room)
        return step->array_host + offset;
    return gx_vertex_far_element(step, index);
}

// A field as the row loop reads it, copied out of the plan so the compiler keeps it in registers
// while the vertex stores go out.
struct gx_vertex_fused_source {
    bool direct;            // data inline at `packed_offset`, else at the chunk's elements
    uint32_t packed_offset;
    uint32_t count;         // floats
    const uint8_t *const *elements;
};

// Per chunk, each indexed field's elements (null: not in guest RAM, the field keeps its default).
// Found before the row loop, which must not call out: a call would force its vectors to memory.
struct gx_vertex_fused_chunk {
    const uint8_t *elements[GX_VERTEX_FUSED_FIELDS][GX_VERTEX_CHUNK];
};

static void gx_vertex_fused_find(const gx_vertex_plan *plan, uint32_t field, const uint8_t *bytes,
                                 uint32_t vertex_bytes, uint32_t count, gx_vertex_fused_chunk *chunk) {
    const gx_vertex_fused_field *f = &plan->fields[field];
    const gx_vertex_step *step = &plan->steps[f->step];
    for (uint32_t i = 0; i < count; i++, bytes += vertex_bytes)
        chunk->elements[field][i] = gx_vertex_array_element(step, f->type, bytes);
}

static inline const uint8_t *gx_vertex_fused_element(const gx_vertex_fused_source *source, const uint8_t *at,
                                                     uint32_t i) {
    return source->direct ? at + source->packed_offset : source->elements[i];
}

static inline __m128 gx_vertex_fused_floats(const gx_vertex_fused_source *source, const uint8_t *at, uint32_t i) {
    const uint8_t *element = gx_vertex_fused_element(source, at, i);
    return element ? gx_vertex_float_values(element, source->count) : _mm_setzero_ps();
}

static inline __m128 gx_vertex_fused_rgba8(const gx_vertex_fused_source *source, const uint8_t *at, uint32_t i) {
    const uint8_t *element = gx_vertex_fused_element(source, at, i);
    return element ? gx_vertex_rgba8_values(element) : _mm_set1_ps(1.0f);
}

// One chunk's vertices. Sources: position, normal, colour 0, colour 1, texture coordinate 0.
template <bool normal, bool color0, bool color1, bool texture>
static void gx_vertex_fused_rows(const gx_vertex_fused_source *sources, const uint8_t *bytes, uint32_t vertex_bytes,
                                 uint32_t count, const gx_host_vertex *defaults, gx_host_vertex *out) {
    const gx_vertex_fused_source p = sources[0], n = sources[1], c0 = sources[2], c1 = sources[3], t = sources[4];
    const __m128 zero = _mm_setzero_ps(), ones = _mm_set1_ps(1.0f);
    const uint8_t *rest = (const uint8_t *)defaults + 64;
    const __m128i rest0 = _mm_loadu_si128((const __m128i *)rest), rest1 = _mm_loadu_si128((const __m128i *)(rest + 16));
    const __m128i rest2 = _mm_loadu_si128((const __m128i *)(rest + 32)), rest3 = _mm_loadu_si128((const __m128i *)(rest + 48));
    uint32_t last;
    memcpy(&last, rest + 64, 4);
    for (uint32_t i = 0; i < count; i++, bytes += vertex_bytes) {
        __m128 position = gx_vertex_fused_floats(&p, bytes, i);
        __m128 normals = normal ? gx_vertex_fused_floats(&n, bytes, i) : zero;
        __m128 color_0 = color0 ? gx_vertex_fused_rgba8(&c0, bytes, i) : ones;
        __m128 color_1 = color1 ? gx_vertex_fused_rgba8(&c1, bytes, i) : ones;
        __m128 coordinate = texture ? gx_vertex_fused_floats(&t, bytes, i) : zero;
        float *o = (float *)&out[i];
        __m128 z_and_x = _mm_shuffle_ps(position, normals, _MM_SHUFFLE(0, 0, 2, 2)); // position z, normal x
        _mm_storeu_ps(o, _mm_shuffle_ps(position, z_and_x, _MM_SHUFFLE(2, 0, 1, 0)));
        _mm_storeu_ps(o + 4, _mm_shuffle_ps(normals, color_0, _MM_SHUFFLE(1, 0, 2, 1)));
        _mm_storeu_ps(o + 8, _mm_shuffle_ps(color_0, color_1, _MM_SHUFFLE(1, 0, 3, 2)));
        _mm_storeu_ps(o + 12, _mm_shuffle_ps(color_1, coordinate, _MM_SHUFFLE(1, 0, 3, 2)));
        _mm_storeu_si128((__m128i *)(o + 16), rest0);
        _mm_storeu_si128((__m128i *)(o + 20), rest1);
        _mm_storeu_si128((__m128i *)(o + 24), rest2);
        _mm_storeu_si128((__m128i *)(o + 28), rest3);
        memcpy(o + 32, &last, 4);
    }
}

// By fields present: bit 0 normal, 1 colour 0, 2 colour 1, 3 texture coordinate 0.
static const gx_vertex_fused_decoder gx_vertex_fused_decoders[16] = {
    gx_vertex_fused_rows<false, false, false, false>, gx_vertex_fused_rows<true, false, false, false>,
    gx_vertex_fused_rows<false, true, false, false>,  gx_vertex_fused_rows<true, true, false, false>,
    gx_vertex_fused_rows<false, false, true, false>,  gx_vertex_fused_rows<true, false, true, false>,
    gx_vertex_fused_rows<false, true, true, false>,   gx_vertex_fused_rows<true, true, true, false>,
    gx_vertex_fused_rows<false, false, false, true>,  gx_vertex_fused_rows<true, false, false, true>,
    gx_vertex_fused_rows<false, true, false, true>,   gx_vertex_fused_rows<true, true, false, true>,
    gx_vertex_fused_rows<false, false, true, true>,   gx_vertex_fused_rows<true, false, true, true>,
    gx_vertex_fused_rows<false, true, true, true>,    gx_vertex_fused_rows<true, true, true, true>,
};

static void gx_vertex_plan_fused(const gx_vertex_format *f, gx_vertex_plan *plan) {
    plan->fused = plan->usable && gx_vertex_fits_fused(f);
    if (!plan->fused)
        return;
    plan->fields[0] = gx_vertex_fused_field_for(plan, f->type[GX_ATTRIBUTE_POSITION], offsetof(gx_host_vertex, position),
                                                f->position_count);
    plan->fields[1] = gx_vertex_fused_field_for(plan, f->type[GX_ATTRIBUTE_NORMAL], offsetof(gx_host_vertex, normal), 3);
    for (uint32_t i = 0; i < 2; i++)
        plan->fields[2 + i] = gx_vertex_fused_field_for(plan, f->type[GX_ATTRIBUTE_COLOR0 + i],
                                                        (uint32_t)offsetof(gx_host_vertex, color) + 16 * i, 4);
    plan->fields[4] = gx_vertex_fused_field_for(plan, f->type[GX_ATTRIBUTE_TEXTURE0], offsetof(gx_host_vertex, texture),
                                                f->texture_count[0]);
    uint32_t present = 0;
    for (uint32_t field = 1; field < GX_VERTEX_FUSED_FIELDS; field++)
        present |= (plan->fields[field].type != GX_ATTRIBUTE_ABSENT) << (field - 1);
    plan->fused_rows = gx_vertex_fused_decoders[present];
}

// Decodes chunk by chunk: the indexed fields' elements first, then the rows.
static void gx_vertex_read_fused(const gx_vertex_plan *plan, const uint8_t *bytes, uint32_t vertex_bytes,
                                 uint32_t count, gx_host_vertex *out) {
    gx_vertex_fused_chunk chunk;
    gx_vertex_fused_source sources[GX_VERTEX_FUSED_FIELDS];
    for (uint32_t f = 0; f < GX_VERTEX_FUSED_FIELDS; f++) {
        const gx_vertex_fused_field *field = &plan->fields[f];
        sources[f] = {.direct = field->type == GX_ATTRIBUTE_DIRECT, .packed_offset = plan->steps[field->step].packed_offset,
                      .count = field->count, .elements = chunk.elements[f]};
    }
    for (uint32_t first = 0; first < count; first += GX_VERTEX_CHUNK) {
        uint32_t chunk_count = count - first < GX_VERTEX_CHUNK ? count - first : GX_VERTEX_CHUNK;
        const uint8_t *chunk_bytes = bytes + (size_t)first * vertex_bytes;
        for (uint32_t f = 0; f < GX_VERTEX_FUSED_FIELDS; f++) {
            if (plan->fields[f].type >= GX_ATTRIBUTE_INDEX8)
                gx_vertex_fused_find(plan, f, chunk_bytes, vertex_bytes, chunk_count, &chunk);
        }
        plan->fused_rows(sources, chunk_bytes, vertex_bytes, chunk_count, &plan->defaults, out + first);
    }
}

// ---- building plans ----

static void gx_vertex_build_plan(uint32_t format, gx_vertex_plan *plan) {
    const gx_vertex_format *f = gx_vertex_format_for(format);
    plan->step_count = 0;
    plan->usable = f->normal_indices != 3;
    gx_vertex_fill_defaults(&plan->defaults);
    uint32_t at = 0;
    for (uint32_t i = 0; i < 9; i++) {
        if (!f->matrix_index_present[i])
            continue;
        plan->steps[plan->step_count++] = {.run = gx_vertex_run_matrix_index, .read = nullptr, .packed_offset = at++,
                                           .destination = (uint32_t)offsetof(gx_host_vertex, matrix_index) + i};
    }
    plan->position_type = f->type[GX_ATTRIBUTE_POSITION];
    plan->position_offset = at;
    at += gx_vertex_plan_attribute(plan, f->type[GX_ATTRIBUTE_POSITION], GX_ATTRIBUTE_POSITION,
                                   gx_vertex_components_entry(f->position_format, f->position_count),
                                   f->position_count * gx_vertex_component_bytes[f->position_format], at,
                                   offsetof(gx_host_vertex, position), f->position_scale);
    uint32_t normal_at = at;
    if (f->type[GX_ATTRIBUTE_NORMAL] != GX_ATTRIBUTE_ABSENT && plan->usable)
        gx_vertex_plan_normal_part(plan, f, normal_at, 0);
    at += gx_vertex_attribute_bytes(f->type[GX_ATTRIBUTE_NORMAL],
                                    f->normal_values * gx_vertex_component_bytes[f->normal_format], f->normal_indices);
    for (uint32_t i = 0; i < 2; i++)
        at += gx_vertex_plan_attribute(plan, f->type[GX_ATTRIBUTE_COLOR0 + i], GX_ATTRIBUTE_COLOR0 + i,
                                       gx_vertex_color_entry(f->color_format[i]), gx_vertex_color_bytes[f->color_format[i]],
                                       at, offsetof(gx_host_vertex, color) + 16 * i, 1.0f);
    for (uint32_t n = 0; n < 8; n++)
        at += gx_vertex_plan_attribute(plan, f->type[GX_ATTRIBUTE_TEXTURE0 + n], GX_ATTRIBUTE_TEXTURE0 + n,
                                       gx_vertex_components_entry(f->texture_format[n], f->texture_count[n]),
                                       f->texture_count[n] * gx_vertex_component_bytes[f->texture_format[n]], at,
                                       offsetof(gx_host_vertex, texture) + 8 * n, f->texture_scale[n]);
    if (f->type[GX_ATTRIBUTE_NORMAL] != GX_ATTRIBUTE_ABSENT && f->normal_values == 9 && plan->usable) {
        gx_vertex_plan_normal_part(plan, f, normal_at, 1);
        gx_vertex_plan_normal_part(plan, f, normal_at, 2);
    }
    gx_vertex_plan_fused(f, plan);
}

static const gx_vertex_plan *gx_vertex_plan_for(uint32_t format) {
    format &= 7;
    uint32_t written = gx_vertex_cp_written();
    if (gx_vertex.plan_written[format] != written) {
        gx_vertex_build_plan(format, &gx_vertex.plans[format]);
        gx_vertex.plan_written[format] = written;
    }
    return &gx_vertex.plans[format];
}

// True when some vertex's position index is all ones: such a draw drops vertices.
static bool gx_vertex_drops_any(const gx_vertex_plan *plan, const uint8_t *bytes, uint32_t vertex_bytes,
                                uint32_t count) {
    if (plan->position_type < GX_ATTRIBUTE_INDEX8)
        return false;
    const uint8_t *at = bytes + plan->position_offset;
    for (uint32_t i = 0; i < count; i++, at += vertex_bytes) {
        bool all_ones = plan->position_type == GX_ATTRIBUTE_INDEX8 ? at[0] == 0xFF : (at[0] & at[1]) == 0xFF;
        if (all_ones)
            return true;
    }
    return false;
}

uint32_t gx_read_vertices(const uint8_t *bytes, uint32_t format, uint32_t count, gx_host_vertex *out) {
    const gx_vertex_plan *plan = gx_vertex_plan_for(format);
    uint32_t vertex_bytes = gx_vertex.format_bytes[format & 7];
    if (!plan->usable || gx_vertex_drops_any(plan, bytes, vertex_bytes, count))
        return gx_vertex_read_general(bytes, format, count, out, nullptr);
    if (plan->fused) {
        gx_vertex_read_fused(plan, bytes, vertex_bytes, count, out);
        gx_vertex_keep_normals(&gx_vertex.formats[format & 7], out, count);
        return count;
    }
    // Chunks small enough that their vertices stay in the first-level cache between the steps.
    const gx_host_vertex defaults = plan->defaults;
    for (uint32_t first = 0; first < count; first += GX_VERTEX_CHUNK) {
        uint32_t chunk = count - first < GX_VERTEX_CHUNK ? count - first : GX_VERTEX_CHUNK;
        gx_host_vertex *chunk_out = out + first;
        const uint8_t *chunk_bytes = bytes + (size_t)first * vertex_bytes;
        for (uint32_t i = 0; i < chunk; i++)
            chunk_out[i] = defaults;
        for (uint32_t s = 0; s < plan->step_count; s++)
            plan->steps[s].run(&plan->steps[s], chunk_bytes, vertex_bytes, chunk, chunk_out);
    }
    gx_vertex_keep_normals(&gx_vertex.formats[format & 7], out, count);
    return count;
}

bool gx_vertex_debug_fused(uint32_t format) { return gx_vertex_plan_for(format)->fused; }

// ---- module ----

void gx_vertex_attach(const gx_register_source *source) {
    gx_vertex.source = *source;
    // Registers elsewhere: nothing built from the old ones may be used.
    memset(gx_vertex.format_written, 0, sizeof gx_vertex.format_written);
    memset(gx_vertex.plan_written, 0, sizeof gx_vertex.plan_written);
}

void gx_vertex_init(void) { gx_vertex_shutdown(); }

void gx_vertex_shutdown(void) {
    gx_vertex = {};
    memset(gx_cached_normals, 0, sizeof gx_cached_normals);
}
