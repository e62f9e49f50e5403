// The graphics front end: the GX command stream, vertex loading, shader generation, textures and draw
// submission, and the graphics back-end table through which the front end reaches the renderer.
//
// Chief header of the graphics front end. It holds, in order: the shared constants, the shared
// records (the host vertex every later stage reads, the vertex format record, the texture result and
// record), the function tables (the back-end table, the element readers, the texel decoders), and
// then one section per module in file order. The front end never includes the renderer's headers:
// every call into the renderer goes through `gx_backend`, chosen once before the window is made.
//
// Everything here runs on the thread that parses graphics commands unless a section says otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct GLFWwindow;

// ---- shared constants ----

#define GX_VERTEX_FORMATS 8        // vertex formats 0-7, chosen by the low bits of a draw opcode
#define GX_VERTEX_ARRAYS 12        // position, normal, colour 0, colour 1, texture coordinates 0-7
#define GX_VERTEX_ATTRIBUTES 12    // the same twelve, as attributes of a vertex descriptor
#define GX_HOST_VERTEX_BYTES 132
#define GX_PALETTE_BYTES 0x80000u  // palette memory: 512 KiB, addressed in 512-byte units
#define GX_TEXTURE_MAPS 8
#define GX_TEXTURE_FORMATS 16      // the 4-bit format field of texture image 0

// Vertex attribute types (vertex descriptor, two bits per attribute).
enum gx_attribute_type {
    GX_ATTRIBUTE_ABSENT = 0,
    GX_ATTRIBUTE_DIRECT = 1,
    GX_ATTRIBUTE_INDEX8 = 2,
    GX_ATTRIBUTE_INDEX16 = 3,
};

// Attributes in descriptor order; the arrays of indexed attributes have the same numbers.
enum gx_attribute {
    GX_ATTRIBUTE_POSITION = 0,
    GX_ATTRIBUTE_NORMAL = 1,
    GX_ATTRIBUTE_COLOR0 = 2,
    GX_ATTRIBUTE_COLOR1 = 3,
    GX_ATTRIBUTE_TEXTURE0 = 4, // texture coordinate n is GX_ATTRIBUTE_TEXTURE0 + n
};

// Texel formats of texture image 0, bits 20-23. Formats 7, 11, 12, 13 and 15 have no tiles.
enum gx_texel_format_number {
    GX_TF_I4 = 0,
    GX_TF_I8 = 1,
    GX_TF_IA4 = 2,
    GX_TF_IA8 = 3,
    GX_TF_RGB565 = 4,
    GX_TF_RGB5A3 = 5,
    GX_TF_RGBA8 = 6,
    GX_TF_C4 = 8,
    GX_TF_C8 = 9,
    GX_TF_C14X2 = 10,
    GX_TF_CMPR = 14,
};

// Palette formats of the palette register, bits 10-11.
enum gx_palette_format {
    GX_PALETTE_IA8 = 0,
    GX_PALETTE_RGB565 = 1,
    GX_PALETTE_RGB5A3 = 2,
};

// ---- shared records ----

// Where vertex loading and texture decoding find the registers the command stream loaded. Both
// modules only read through it; the command stream owns the registers and bumps `cp_written` on
// every CP load, which is how vertex loading knows its derived formats are stale.
struct gx_list_call;
struct gx_register_source {
    const uint32_t *cp;                 // the 256 CP registers by number, host byte order
    const uint32_t *bp;                 // the 256 BP registers by number (24-bit values)
    const uint32_t *cp_written;         // change counter of the CP registers
    const gx_list_call *called_list;    // the display list being parsed
};

// A display list being parsed: where it lies in guest memory and the watch over its bytes.
struct gx_list_call {
    uint32_t address;     // guest address with bit 31 set
    uint32_t size;        // bytes
    int64_t watch;        // watch value of the list's bytes, -1 when not watched
    const uint8_t *host;  // the list's bytes while it is parsed, null otherwise
};

// One decoded vertex, the record the transform code and the renderer's vertex input read. Its
// layout is shared with the renderer's vertex input description (stride 132, fifteen attributes),
// so its size and offsets never move.
struct gx_host_vertex {
    float position[3];       // 0
    float normal[3];         // 12
    float color[2][4];       // 24, 40: red, green, blue, alpha in 0-1
    float texture[16];       // 56: s and t of coordinate n at 2n and 2n + 1. A nine-value normal's
                             // tangent lands on 96 (texture[10..12]), its binormal on 108 (texture[13..15])
    uint8_t matrix_index[9]; // 120: position/normal, then texture 0-7; each 0-63
    uint8_t corner[3];       // 129: zero after decoding; line and point expansion marks corners here
};
static_assert(sizeof(gx_host_vertex) == GX_HOST_VERTEX_BYTES);
static_assert(offsetof(gx_host_vertex, normal) == 12);
static_assert(offsetof(gx_host_vertex, color) == 24);
static_assert(offsetof(gx_host_vertex, texture) == 56);
static_assert(offsetof(gx_host_vertex, matrix_index) == 120);
static_assert(offsetof(gx_host_vertex, corner) == 129);

#define GX_HOST_VERTEX_TANGENT 96
#define GX_HOST_VERTEX_BINORMAL 108

// The decoded form of one vertex format (CP vertex descriptor and attribute tables). 65 words.
struct gx_vertex_format {
    uint32_t type[GX_VERTEX_ATTRIBUTES];   // gx_attribute_type per attribute
    uint32_t matrix_index_present[9];      // position/normal, texture 0-7
    uint32_t position_count;               // 2 or 3
    uint32_t position_format;              // component format 0-7
    uint32_t position_fraction;
    uint32_t normal_values;                // 3 or 9
    uint32_t normal_format;
    uint32_t normal_indices;               // 3 only for an indexed nine-value normal with three indices
    uint32_t color_format[2];              // 0-7
    uint32_t color_alpha[2];
    uint32_t texture_count[8];             // 1 or 2
    uint32_t texture_format[8];
    uint32_t texture_fraction[8];
    float position_scale;
    float normal_scale;
    float texture_scale[8];
};
static_assert(sizeof(gx_vertex_format) == 65 * 4);

// Which array elements a decode read: kept while a display-list draw is decoded, so the list cache
// knows which guest memory the kept vertices depend on.
struct gx_vertex_spans {
    uint32_t used;                      // bit i: array i was read
    uint32_t lowest[GX_VERTEX_ARRAYS];  // lowest index read from array i
    uint32_t highest[GX_VERTEX_ARRAYS]; // highest index read from array i
};

// A decoded texture: all mip levels one after another, red, green, blue, alpha bytes per texel.
struct gx_texture_result {
    uint32_t width;
    uint32_t height;
    uint32_t levels;
    const uint8_t *texels; // null when nothing was decoded; valid until the next decode
};

// What the caller keeps per texture so unchanged data is not hashed or decoded again.
struct gx_texture_record {
    uint64_t content_key;
    int64_t watch;       // watch value of the texture's bytes, -1 when not watched
    uint64_t data_hash;
    uint32_t address;
    uint32_t size;
};

// A rectangle of embedded-framebuffer pixels.
struct gx_rectangle {
    int32_t x, y, width, height;
};

// One attribute of the host vertex as the back end's vertex input reads it.
struct gx_vertex_attribute {
    uint32_t location;
    uint32_t components;
    uint32_t kind;   // 0 32-bit float, 1 unsigned byte
    uint32_t offset; // bytes from the start of the host vertex
};

// ---- function tables ----

// A vertex element reader: decodes one packed element (components or a colour) into floats.
// `scale` multiplies integer components; float components and colours ignore it.
typedef void (*gx_vertex_reader)(const uint8_t *bytes, float scale, float *out);

// A texel decoder: one mip level of one format, from its tiled bytes (exactly the level's data
// size) to width x height RGBA8 texels. `palette` holds the expanded palette of paletted formats.
typedef void (*gx_texel_decoder)(const uint8_t *source, uint32_t width, uint32_t height, const uint32_t *palette,
                                 uint8_t *texels);

// Per texel format: its tile description and its decoder (formats without tiles have 0 bits).
struct gx_texel_format {
    uint8_t bits_per_texel;
    uint8_t tile_width;
    uint8_t tile_height;
    gx_texel_decoder decode;
};

// The graphics back-end table. Every slot is filled; a back end with nothing to do for one says so in
// a two-line function.
struct gx_backend_table {
    const char *name;
    // Window hints the back end needs; called before the window is made, on the main thread.
    void (*window_prepare)(void);
    // The window exists: make what pictures are shown through. Main thread.
    void (*window_ready)(GLFWwindow *window);
    // Makes the renderer's device and frame resources; the attributes describe the host vertex.
    void (*start)(const gx_vertex_attribute *attributes, int count, int stride);
    // Ends the frame and shows the given rectangle of the picture in the window, then begins the next.
    void (*present)(const gx_rectangle *rectangle);
};

// ---- gx_backend.cpp: choosing the back end ----

// The back end every front-end module calls; null until gx_backend_choose.
extern const gx_backend_table *gx_backend;
// The back ends this build has.
extern const gx_backend_table gx_backend_vulkan;

// Chooses the back end (SKERRY_RENDERER may name it); stops when it names one this build lacks.
void gx_backend_choose(void);

// ---- gx_copy.cpp: EFB copies to memory ----
// Until copies are held on the card, memory already holds every copy: nothing to land.

void gx_copy_prepare_read(uint32_t address, uint32_t length);

// ---- gx_texture.cpp: texture decoding and palettes ----
// Exceptions to the prefix: gx_load_palette, gx_save_palettes, gx_restore_palettes,
// gx_palette_peek, gx_palette_identity, gx_decode_texture, gx_texel_formats.

void gx_texture_init(void);
void gx_texture_shutdown(void);
// Tells texture decoding where the BP registers are.
void gx_texture_attach(const gx_register_source *source);
// BP 0x65: copies a palette from guest memory into palette memory (BP 0x64 the source).
void gx_load_palette(void);
// Copies the whole palette memory (GX_PALETTE_BYTES) out / in; restoring counts as a load and is
// exported for callers outside the runtime.
void gx_save_palettes(uint8_t *buffer);
extern "C" {
void gx_restore_palettes(const uint8_t *buffer);
}
// `count` 16-bit entries from offset_units x 512 bytes, wrapping inside palette memory.
void gx_palette_peek(uint32_t offset_units, uint16_t *values, uint32_t count);
// 0 for formats without palette, else an odd 64-bit identity of the palette's contents.
uint64_t gx_palette_identity(uint32_t image0, uint32_t palette_register);
// Decodes texture map `map` (0-7) with its mip levels. With a record whose content key is
// unchanged, or for a texture outside guest RAM, the result has no texels.
void gx_decode_texture(gx_texture_result *result, uint32_t map, gx_texture_record *record);
// The tile descriptions and decoders, by texel format.
extern const gx_texel_format gx_texel_formats[GX_TEXTURE_FORMATS];
// Times palette memory was loaded or restored.
uint32_t gx_texture_debug_palette_loads(void);

// ---- gx_texture_pack.cpp: texture packs and dumps ----
// Until packs and dumps are kept these calls do nothing: no pack is ever active.

int gx_texture_pack_active(void);
uint64_t gx_texture_pack_hash(const uint8_t *data, uint32_t size, uint32_t format, uint32_t width, uint32_t height,
                              uint64_t palette_identity);
uint64_t gx_xxh64(const uint8_t *data, uint64_t size);
void gx_texture_pack_dolphin_hint(uint64_t hash);
void gx_texture_pack_dump(uint64_t pack_hash, uint32_t width, uint32_t height, uint32_t format, const uint8_t *texels);
int gx_texture_pack_replace(uint64_t pack_hash, uint32_t width, uint32_t height, uint32_t format,
                            gx_texture_result *result);

// ---- gx_vertex.cpp: vertex formats, element readers, decoding ----
// Exceptions to the prefix: the names the command stream and later stages call (gx_vertices_size,
// gx_read_vertices, gx_cached_normals).

void gx_vertex_init(void);
void gx_vertex_shutdown(void);
// Tells vertex loading where the CP registers are; formats are rebuilt on the next use.
void gx_vertex_attach(const gx_register_source *source);
// The format record of format & 7, rebuilt first when the CP registers changed since.
const gx_vertex_format *gx_vertex_format_for(uint32_t format);
// Bytes of `count` packed vertices of the format: the parser needs it to find a draw's length.
uint32_t gx_vertices_size(uint32_t format, uint32_t count);
// 0 without normals, 1 with a normal, 3 with normal, tangent and binormal.
int gx_vertex_normals(uint32_t format);
// Decodes `count` packed vertices at `bytes` (gx_vertices_size bytes) into `out` (room for
// `count`); returns the vertices kept (a position index of all ones drops its vertex).
uint32_t gx_read_vertices(const uint8_t *bytes, uint32_t format, uint32_t count, gx_host_vertex *out);
// The same, always step by step; with `spans`, records the array indices it reads.
uint32_t gx_vertex_read_general(const uint8_t *bytes, uint32_t format, uint32_t count, gx_host_vertex *out,
                                gx_vertex_spans *spans);
// The host vertex as the back end's vertex input reads it (`start`): fifteen attributes, stride 132.
#define GX_HOST_VERTEX_ATTRIBUTES 15
extern const gx_vertex_attribute gx_host_vertex_layout[GX_HOST_VERTEX_ATTRIBUTES];
// Normal, tangent, binormal (each x, y, z in a 16-byte slot) of the last vertex decoded in a format
// with normals; transform uses them for formats without.
extern float gx_cached_normals[3][4];
// The colour tables: entry i is i/31, i/63, i/15, i/255.
extern const float *const gx_of_31;
extern const float *const gx_of_63;
extern const float *const gx_of_15;
extern const float *const gx_of_255;

// ---- gx_vertex_list.cpp: kept vertices of display-list draws ----
// Exceptions to the prefix: gx_read_list_vertices, gx_lists_kept, gx_list_draws_reused/_decoded.

void gx_vertex_list_init(void);
void gx_vertex_list_shutdown(void);
void gx_vertex_list_attach(const gx_register_source *source);
// Whether display-list draws are kept: decided once, off without the write watch, else on
// exactly when SKERRY_LIST_CACHE is set.
bool gx_lists_kept(void);
// gx_read_vertices for a draw inside the display list being parsed (the source's called list).
uint32_t gx_read_list_vertices(const uint8_t *bytes, uint32_t format, uint32_t count, gx_host_vertex *out);
extern uint32_t gx_list_draws_reused;
extern uint32_t gx_list_draws_decoded;
// Bytes of vertices kept now (tests and reports).
uint64_t gx_vertex_list_debug_kept_bytes(void);
// Forces the keep decision (tests): 1 on, 0 off, -1 decide again on next use.
void gx_vertex_list_debug_force(int kept);
