// The graphics front end: the GX command stream, vertex loading, shader generation, textures and draw
// submission, and the graphics back-end table through which the front end reaches the renderer.
//
// Chief header of the graphics front end. It holds, in order: the shared constants (hardware
// registers of the command stream, command opcodes, capacities), the shared records (the `gx`
// register record, the display-list call, the host vertex, the vertex format record, the texture
// result and record, frame statistics), the function tables (the back-end table, the element
// readers, the texel decoders), and then one section per module in file order. The front end never
// includes the renderer's headers: every call into the renderer goes through `gx_backend`, chosen
// once before the window is made.
//
// Everything here runs on the thread that parses graphics commands (the commands thread, or the
// game's thread under the graphics lock) unless a section says otherwise; the register side
// (gx_pipe) runs on the game's thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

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

// Command processor (CP) registers. Every address register is two 16-bit halves, the low half at
// the lower address; their values are 29-bit physical addresses.
#define GX_CP_STATUS 0xCC000000u
#define GX_CP_CONTROL 0xCC000002u
#define GX_CP_CLEAR 0xCC000004u
#define GX_CP_FIFO_BASE 0xCC000020u
#define GX_CP_FIFO_END 0xCC000024u
#define GX_CP_HIGH_WATERMARK 0xCC000028u
#define GX_CP_LOW_WATERMARK 0xCC00002Cu
#define GX_CP_DISTANCE 0xCC000030u
#define GX_CP_WRITE_POINTER 0xCC000034u
#define GX_CP_READ_POINTER 0xCC000038u
#define GX_CP_BREAKPOINT 0xCC00003Cu
#define GX_CP_LAST_REGISTER 0xCC00003Fu

// CP control bits.
#define GX_CP_READ_ENABLE 0x01u
#define GX_CP_BREAKPOINT_IRQ 0x02u
#define GX_CP_OVERFLOW_IRQ 0x04u
#define GX_CP_UNDERFLOW_IRQ 0x08u
#define GX_CP_LINKED 0x10u
#define GX_CP_BREAKPOINT_ENABLE 0x20u

// CP status bits: watermark flags in bits 0-1, the processor always idle (bits 2-3), breakpoint.
#define GX_CP_STATUS_IDLE 0x0Cu
#define GX_CP_STATUS_BREAKPOINT 0x10u

// Pixel engine (PE) registers and interrupt control bits.
#define GX_PE_INTERRUPT_CONTROL 0xCC00100Au
#define GX_PE_TOKEN 0xCC00100Eu
#define GX_PE_TOKEN_ENABLE 0x1u
#define GX_PE_FINISH_ENABLE 0x2u
#define GX_PE_TOKEN_PENDING 0x4u
#define GX_PE_FINISH_PENDING 0x8u

// Processor interface (PI) FIFO registers (32-bit).
#define GX_PI_FIFO_BASE 0xCC00300Cu
#define GX_PI_FIFO_END 0xCC003010u
#define GX_PI_FIFO_WRITE_POINTER 0xCC003014u
#define GX_PI_FIFO_RESET 0xCC003018u

// The CPU's write-gather pipe.
#define GX_PIPE_FIRST 0xCC008000u
#define GX_PIPE_LAST 0xCC008FFFu
#define GX_BURST_BYTES 32u

// Physical addresses in the FIFO registers are 29 bits.
#define GX_ADDRESS_MASK 0x1FFFFFFFu

// Command opcodes.
#define GX_OP_NOP 0x00
#define GX_OP_CP_LOAD 0x08
#define GX_OP_XF_LOAD 0x10
#define GX_OP_XF_INDEXED_12 0x20
#define GX_OP_XF_INDEXED_13 0x28
#define GX_OP_XF_INDEXED_14 0x30
#define GX_OP_XF_INDEXED_15 0x38
#define GX_OP_CALL_LIST 0x40
#define GX_OP_INVALIDATE_VERTEX_CACHE 0x48
#define GX_OP_UNKNOWN_NOP_44 0x44
#define GX_OP_BP_LOAD 0x61
#define GX_OP_DRAW 0x80 // 0x80-0xBF: primitive in bits 3-5, vertex format in bits 0-2

// Draw primitives (opcode bits 3-5).
enum gx_primitive {
    GX_QUADS = 0,
    GX_QUADS_2 = 1,
    GX_TRIANGLES = 2,
    GX_TRIANGLE_STRIP = 3,
    GX_TRIANGLE_FAN = 4,
    GX_LINES = 5,
    GX_LINE_STRIP = 6,
    GX_POINTS = 7,
};

// BP registers with side effects.
#define GX_BP_GEN_MODE 0x00
#define GX_BP_PIXEL_FORMAT 0x43
#define GX_BP_DRAW_DONE 0x45
#define GX_BP_TOKEN_INTERRUPT 0x47
#define GX_BP_TOKEN 0x48
#define GX_BP_COPY_DESTINATION 0x4B
#define GX_BP_COPY_Y_SCALE 0x4E
#define GX_BP_COPY_EXECUTE 0x52
#define GX_BP_BOX_LEFT_RIGHT 0x55
#define GX_BP_BOX_TOP_BOTTOM 0x56
#define GX_BP_PRELOAD_MODE 0x63
#define GX_BP_PALETTE_LOAD 0x65
#define GX_BP_TEV_REGISTERS 0xE0
#define GX_BP_MASK 0xFE

// XF memory: 0x000-0x3FF position and texture matrices, 0x400-0x4FF normal matrices, 0x500-0x5FF
// post-transform matrices, 0x600-0xFFF lights, 0x1000-0x10FF registers.
#define GX_XF_WORDS 0x1100u
#define GX_XF_REGISTERS 0x1000u
#define GX_XF_CLIP_DISABLE 0x1005u

// The most vertices one draw command can carry (its count is 16 bits).
#define GX_DRAW_MAX_VERTICES 0x10000u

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

// The CP, BP and XF registers and XF memory as the game loaded them (host byte order). Written only
// by the parsing thread; every later stage reads it there.
struct gx_registers {
    uint32_t cp[256];
    uint32_t bp[256];             // 24-bit values; bp[0xFE] is the mask for the next BP load (0: all bits)
    uint32_t xf[GX_XF_WORDS];     // 32-bit patterns; floats are not converted
    uint32_t tev_values[2][8];    // BP 0xE0-0xE7 by bit 23 of the loaded value, then register - 0xE0
};

// Graphics counters of the past second, read and cleared once a second by the activity line.
// Any graphics thread adds to them; they are statistics, so relaxed atomics serve.
struct gx_frame_stats {
    std::atomic<uint32_t> draws;
    std::atomic<uint32_t> copies;
    std::atomic<uint32_t> to_screen;
    std::atomic<uint32_t> draw_done;
    std::atomic<uint32_t> new_shaders;
    std::atomic<float> slowest_ms;
    std::atomic<float> worst_frame_ms;
    std::atomic<uint32_t> passes;
    std::atomic<uint32_t> new_pipelines;
    std::atomic<uint32_t> drains;
    std::atomic<uint32_t> waited_reads;
};

// The shader recipes: everything in the registers that changes the shape of the generated shaders,
// one byte per field. They are stored as they are in the recipe file and hashed as bytes, so their
// sizes and field offsets never move and padding never appears.
#define GX_TEV_STAGES 16
#define GX_TEV_RECIPE_BYTES 677
#define GX_TRANSFORM_RECIPE_BYTES 116
#define GX_PROGRAM_KEY_BYTES 794   // TEV recipe, bounding-box byte, transform recipe
#define GX_RENDER_STATE_BYTES 13
#define GX_RECIPE_BYTES 806        // TEV recipe, transform recipe, render state
#define GX_RECIPE_STATE_OFFSET 793
#define GX_PIXEL_VALUES_BYTES 496
#define GX_DRAW_VALUES_BYTES 224

// One TEV stage (40 bytes).
struct gx_tev_stage {
    uint8_t color_input[4];      // a, b, c, d: 0-7 registers, 8 T.rgb, 9 T.a, 10 C.rgb, 11 C.a, 12 one, 13 half, 14 konst, 15 zero
    uint8_t alpha_input[4];      // a, b, c, d: 0-3 registers, 4 T, 5 C, 6 konst, 7 zero
    uint8_t color_bias, color_subtract, color_clamp, color_scale, color_destination;
    uint8_t alpha_bias, alpha_subtract, alpha_clamp, alpha_scale, alpha_destination;
    uint8_t texture_needed;
    uint8_t texture_on;
    uint8_t map;
    uint8_t coordinate;
    uint8_t swap;                // four 2-bit channel selects, red in bits 0-1
    uint8_t raster_needed;
    uint8_t raster_source;       // 0 colour 0, 1 colour 1, 2 zero, 5 bump alpha, 6 normalized bump alpha
    uint8_t raster_swap;
    uint8_t konst_color;         // selection 0-31
    uint8_t konst_alpha;
    uint8_t texel_computed;      // the stage computes its texel coordinate
    uint8_t indirect_read;       // the texture is read at the stepped coordinate
    uint8_t indirect_on;
    uint8_t indirect_stage;
    uint8_t indirect_format;
    uint8_t indirect_bias;       // bit 0 s, bit 1 t, bit 2 u
    uint8_t indirect_matrix;     // 0 none, 1-3 matrix 0-2
    uint8_t indirect_kind;       // 0 static, 1 s dynamic, 2 t dynamic
    uint8_t bump_alpha;          // 0 off, 1-3 from s, t, u
    uint8_t wrap_s, wrap_t;      // 0 none, 1-5 modulo 256 >> (wrap - 1), 6-7 zero
    uint8_t add_previous;
};

struct gx_tev_indirect {
    uint8_t map, coordinate, scale_s, scale_t;
};

struct gx_tev_recipe {
    uint8_t stages;              // 1-16
    uint8_t alpha_test;
    uint8_t alpha_compare[2];    // 0 never ... 7 always
    uint8_t alpha_join;          // 0 and, 1 or, 2 xor, 3 xnor
    uint8_t constant_alpha;
    uint8_t output_wraps;        // the last stage leaves colour or alpha unclamped
    uint8_t projective;          // bit n: coordinate n has a third component
    uint8_t no_coordinates;
    uint8_t bump_alpha;
    uint8_t biased_maps;         // bit n: map n has a level-of-detail bias
    uint8_t gradient_maps;       // bit n: map n is sampled with an explicit gradient
    uint8_t depth_mode;          // 0 none, 1 depth texture added, 2 replacing, 3 frozen plane
    uint8_t depth_format;        // 0 8-bit, 1 16-bit, 2 24-bit
    uint8_t depth_copy;
    uint8_t early_tests;
    uint8_t fog_type;            // 0 none
    uint8_t fog_orthographic;
    uint8_t fog_range;
    uint8_t no_fog;
    uint8_t logic_op;            // 1 clear, 2 set, 3 invert
    gx_tev_indirect indirect[4];
    gx_tev_stage stage[GX_TEV_STAGES];
};
static_assert(sizeof(gx_tev_stage) == 40);
static_assert(sizeof(gx_tev_recipe) == GX_TEV_RECIPE_BYTES);
static_assert(offsetof(gx_tev_recipe, logic_op) == 20);
static_assert(offsetof(gx_tev_recipe, indirect) == 21);
static_assert(offsetof(gx_tev_recipe, stage) == 37);
static_assert(offsetof(gx_tev_stage, texture_needed) == 18);
static_assert(offsetof(gx_tev_stage, texel_computed) == 28);
static_assert(offsetof(gx_tev_stage, add_previous) == 39);

// The colour or alpha part of one lit channel (6 bytes). With lighting off only the first is set.
struct gx_channel_part {
    uint8_t material_from_vertex;
    uint8_t lighting;
    uint8_t ambient_from_vertex;
    uint8_t lights;              // bit i: light i
    uint8_t diffuse;             // 0 none, 1 signed, 2 clamped
    uint8_t attenuation;         // 1 specular, 3 spot, else none
};

// One generated texture coordinate (10 bytes).
struct gx_coordinate_recipe {
    uint8_t generated;
    uint8_t color;               // 0 none, 1 from colour 0, 2 from colour 1
    uint8_t source;              // 0 position, 1 normal, 2 (0, 0, 1), 3 tangent, 4 binormal, 5-12 texture 0-7
    uint8_t three_row;
    uint8_t normalize;
    uint8_t keeps_z;
    uint8_t q;                   // the result may have a third component other than 1
    uint8_t emboss;
    uint8_t emboss_source;
    uint8_t emboss_light;
};

struct gx_transform_recipe {
    uint8_t coordinates_read;    // bit n: output v_uv<n>
    uint8_t coordinates_made;    // those read plus emboss sources
    uint8_t projective;
    uint8_t channels_read;
    uint8_t channels_computed;
    uint8_t normal_matrices;
    uint8_t normal_kind;         // 0 none, 1 normal, 3 normal, tangent, binormal
    uint8_t emboss;
    uint8_t lighting;
    uint8_t post_matrices;
    uint8_t channels_zero;       // read but not produced
    uint8_t expanding;
    gx_channel_part color[2];
    gx_channel_part alpha[2];
    gx_coordinate_recipe coordinate[8];
};
static_assert(sizeof(gx_transform_recipe) == GX_TRANSFORM_RECIPE_BYTES);
static_assert(offsetof(gx_transform_recipe, color) == 12);
static_assert(offsetof(gx_transform_recipe, alpha) == 24);
static_assert(offsetof(gx_transform_recipe, coordinate) == 36);

// What selects a program: both recipes and whether the bounding box is tracked.
struct gx_program_key {
    gx_tev_recipe tev;
    uint8_t bounding_box;
    gx_transform_recipe transform;
};
static_assert(sizeof(gx_program_key) == GX_PROGRAM_KEY_BYTES);
static_assert(offsetof(gx_program_key, transform) == GX_TEV_RECIPE_BYTES + 1);

// The values the fragment shader reads that never change its shape (constant block 0, std140).
struct gx_pixel_values {
    float reg[4][4];
    float konst[4][4];
    float alpha_settings[4];
    float indirect_row_s[3][4];
    float indirect_row_t[3][4];
    float map_size[8][4];
    float map_bias[2][4];
    float fog_color[4];
    float fog_settings[4];
    float fog_range_center[4];
    float fog_range_k[3][4];
};
static_assert(sizeof(gx_pixel_values) == GX_PIXEL_VALUES_BYTES);

// Per-draw values of the vertex shader (constant block 1, std140).
struct gx_draw_values {
    float projection[4][4];
    float material[2][4];
    float ambient[2][4];
    int32_t post_index[2][4];
    float cached_normal[4];
    float cached_tangent[4];
    float cached_binormal[4];
    float expand_size[4];
};
static_assert(sizeof(gx_draw_values) == GX_DRAW_VALUES_BYTES);

// Text appended to by the shader writers; grows as needed. All-zero is an empty text.
struct gx_text {
    char *bytes;         // null-terminated while length > 0
    uint32_t length;
    uint32_t capacity;
};


// ---- function tables ----

// A vertex element reader: decodes one packed element (components or a colour) into floats.
// `scale` multiplies integer components; float components and colours ignore it.
typedef void (*gx_vertex_reader)(const uint8_t *bytes, float scale, float *out);

// A texel decoder: one mip level of one format, from its tiled bytes (exactly the level's data
// size) to width x height RGBA8 texels. `palette` holds the expanded palette of paletted formats.
typedef void (*gx_texel_decoder)(const uint8_t *source, uint32_t width, uint32_t height, const uint32_t *palette,
                                 uint8_t *texels);

// Per texel format: its tile description (formats without tiles have 0 bits).
struct gx_texel_format {
    uint8_t bits_per_texel;
    uint8_t tile_width;
    uint8_t tile_height;
};

// The texel decoders for one kind of processor, by texel format. Every set writes the same texels;
// formats without tiles have a decoder that leaves the (cleared) level as it is.
struct gx_texel_decoders {
    const char *name;
    bool (*runs_here)(void); // whether this processor has the instructions the set uses
    gx_texel_decoder decode[GX_TEXTURE_FORMATS];
};

// A texture of the back end; only the back end knows what it holds.
struct gx_backend_texture;

// A viewport in EFB pixels: top-left corner, size (the height negative for a flipped picture) and
// the depth range.
struct gx_viewport {
    float x, y, width, height, near, far;
};

// A clear of part of the EFB.
struct gx_clear_request {
    int32_t x, y, width, height;  // EFB pixels
    float color[4];               // red, green, blue, alpha in 0-1
    double depth;                 // 0-1
    bool color_on, alpha_on, depth_on;
};

// Every slot is filled, except the one marked optional; a back end with nothing to do for one says
// so in a two-line function.
struct gx_backend_table {
    const char *name;
    // Window hints the back end needs; called before the window is made, on the main thread.
    void (*window_prepare)(void);
    // The window exists: make what pictures are shown through. Main thread.
    void (*window_ready)(GLFWwindow *window);
    // Makes the renderer's device and frame resources; the attributes describe the host vertex.
    void (*start)(const gx_vertex_attribute *attributes, int count, int stride);
    // The shader slots. Optional until the renderer compiles shaders (null: the back end has none
    // yet); reached only through the wrappers of gx_shader.cpp, which supply the defaults.
    // Compiles stage text (kind 0 vertex, 1 fragment, without the preamble) to a stage id.
    uint32_t (*vk_stage_compile)(int kind, const char *text);
    // Links two stages into a non-zero program id.
    uint32_t (*vk_shader_link)(uint32_t vertex, uint32_t fragment);
    // Compiles many stages at once, ahead of their vk_stage_compile calls.
    void (*vk_stages_prepare)(uint32_t count, const int *kinds, const char *const *texts);
    // Builds the pipeline of a program with a 13-byte render state, or of many at once.
    void (*vk_pipeline_prepare)(uint32_t program, const uint8_t *state);
    void (*vk_pipelines_prepare)(uint32_t count, const uint32_t *programs, const uint8_t *states);
    // Draws from now on with `program`.
    void (*shader_use)(uint32_t program);
    // Sends a constant block to its binding for the following draws.
    void (*constants_send)(uint32_t binding, const void *bytes, uint32_t size);
    // The 13-byte render state of the following draws.
    void (*render_state)(const uint8_t *state);
    // Viewport (x, y of the top-left corner, width, height, near, far depth) and scissor, in EFB
    // pixels; every value finite, inside the EFB's reach and the depth range inside 0-1.
    void (*viewport)(const gx_viewport *viewport);
    void (*scissor)(const gx_rectangle *rectangle);
    // A new, empty texture; it lives as long as the back end.
    gx_backend_texture *(*texture_create)(void);
    // Replaces a texture's image: RGBA8 texels of `levels` mip levels one after another.
    void (*upload_pixels)(gx_backend_texture *texture, uint32_t width, uint32_t height, uint32_t levels,
                          const uint8_t *texels);
    // Binds a texture to map 0-7 with an 8-byte sampler description.
    void (*texture_bind)(uint32_t map, gx_backend_texture *texture, const uint8_t *sampler);
    // The vertices of the next draw, then the draw (primitive 0-4).
    void (*vertices_send)(const gx_host_vertex *vertices, uint32_t count);
    void (*draw)(uint32_t primitive, uint32_t count);
    void (*clear)(const gx_clear_request *request);
    // EFB copies into a texture at width x height (already scaled); colour copies read through a
    // 4-byte swizzle and may filter linearly.
    void (*copy_color)(gx_backend_texture *texture, const gx_rectangle *rectangle, uint32_t width, uint32_t height,
                       const uint8_t *swizzle, bool linear);
    void (*copy_depth)(gx_backend_texture *texture, const gx_rectangle *rectangle, uint32_t width, uint32_t height);
    // Ends the frame and shows the given rectangle of the picture in the window, then begins the next.
    void (*present)(const gx_rectangle *rectangle);
    // Optional (null: the back end never holds pictures): shows a picture held back for its video
    // field once its time has come. Called by the commands thread; reached through
    // gx_commands_show_held, which supplies the default.
    void (*show_held)(void);
    // Reading back: a texture or an EFB rectangle (which 0 colour, 1 depth) starts a read and gives
    // a ticket (0: nothing to read); read_finish waits and gives width x height 4-byte pixels, or
    // null for a stale ticket or a failed read.
    uint32_t (*read_texture)(gx_backend_texture *texture, uint32_t width, uint32_t height, bool linear);
    uint32_t (*read_picture)(uint32_t which, const gx_rectangle *rectangle);
    void (*expect_read)(uint32_t which, const gx_rectangle *rectangle);
    bool (*read_ready)(uint32_t ticket);
    const uint8_t *(*read_finish)(uint32_t ticket, uint32_t *width, uint32_t *height);
    // Writes `count` EFB pixels of one row with one colour or depth value.
    void (*poke)(bool depth, uint32_t x, uint32_t y, uint32_t count, uint32_t color, float depth_value);
    // The bounding-box buffer: two words at `index`, false without one; all four words.
    bool (*bounding_box_set)(uint32_t index, uint32_t first, uint32_t second);
    void (*bounding_box_get)(uint32_t out[4]);
};

// ---- gx_backend.cpp: choosing the back end ----

// The back end every front-end module calls; null until gx_backend_choose.
extern const gx_backend_table *gx_backend;
// The back ends this build has.
extern const gx_backend_table gx_backend_vulkan;

// Chooses the back end (SKERRY_RENDERER may name it); stops when it names one this build lacks.
void gx_backend_choose(void);

// ---- gx_commands.cpp: the commands thread, its ring, hand-over and the graphics lock ----
// Exceptions to the prefix: gx_run_on_graphics, gx_run_on_graphics_soon, gx_shows_held.
// Threads: the ring has one producer (the game's thread, gx_commands_put) and one consumer (the
// commands thread). gx_run_on_graphics may be called from any thread.

#define GX_RING_BYTES 0x1000000u  // 16 MiB

typedef void (*gx_work)(void *argument);

extern std::atomic<int> gx_shows_held;  // 1 once the commands thread runs: pictures may be held

void gx_commands_init(void);
// Stops and joins the commands thread and releases the ring (tests; the process never needs it).
void gx_commands_shutdown(void);
// Starts the commands thread and its ring; false when the host can't give a ring (commands then
// run on the game's thread).
[[nodiscard]] bool gx_commands_start(void);
// Free room in the ring, in bytes.
uint32_t gx_commands_room(void);
// Copies `length` bytes (at most the free room) into the ring and publishes them. The bytes come
// from `fill(destination, length, context)`, which writes them straight into the ring.
void gx_commands_put(uint32_t length, void (*fill)(uint8_t *destination, uint32_t length, void *context),
                     void *context);
// True while the ring holds bytes the commands thread has not parsed.
bool gx_commands_busy(void);
// Runs `work(argument)` on the thread that owns the renderer once every byte already handed over
// has been parsed, and returns when it has run.
void gx_run_on_graphics(gx_work work, void *argument);
// The same, but the work may run at the next command boundary while commands still wait.
void gx_run_on_graphics_soon(gx_work work, void *argument);
// Shows held pictures through the back end, when it has a back end that holds them.
void gx_commands_show_held(void);
// The recursive graphics lock taken while commands run on the game's thread.
void gx_commands_lock(void);
void gx_commands_unlock(void);
// True on the commands thread.
bool gx_commands_is_commands_thread(void);
// For the field hold on the commands thread: runs waiting soon work, then waits for a hand-over or
// 50 microseconds, whichever comes first.
void gx_commands_wait_holding(void);
// Counters for tests and reports: bytes published and parsed through the ring.
uint64_t gx_commands_written(void);
uint64_t gx_commands_parsed(void);

// ---- gx_copy.cpp: EFB copies to memory ----
// Until copies are held on the card, memory already holds every copy: nothing to land.

void gx_copy_prepare_read(uint32_t address, uint32_t length);

// ---- gx_pace.cpp: video fields and holding finished pictures for them ----
// Exceptions to the prefix: gx_field_nanoseconds.
// Threads: gx_pace_field_begun runs on the game's thread; the hold runs on the parsing thread.

void gx_pace_init(void);
void gx_pace_shutdown(void);
// A video field began, at `rate` Hz (rates of 1 Hz or less keep the previous field length).
void gx_pace_field_begun(double rate);
uint64_t gx_pace_fields_begun(void);
// Nanoseconds per video field, for presentation timing.
uint64_t gx_field_nanoseconds(void);
// Holds a finished picture bound for `destination` until the next video field when the game runs
// ahead; returns whether it held. Only the commands thread ever holds.
bool gx_pace_hold_for_field(uint32_t destination);
// Monotonic clock in nanoseconds.
uint64_t gx_pace_now_ns(void);
// True while a picture is being held (tests).
bool gx_pace_debug_holding(void);

// ---- gx_parse.cpp: the command parser and the register record ----
// Exceptions to the prefix (names other stages call): parse_command, gx, the change counters,
// gx_called_list, gx_last_draw_format, gx_stats, gx_xf_note.

extern gx_registers gx;
extern gx_list_call gx_called_list;
// The vertex format (0-7) of the last draw command parsed. (The name gx_vertex_format is the
// vertex format record's.)
extern uint32_t gx_last_draw_format;
extern gx_frame_stats gx_stats;
struct debug_graphics_second;

// Change counters: each starts at 1 (so a cached 0 never matches) and grows when its state changes.
// gx_cp_written: every CP load. gx_settings_written: every CP or BP load, XF writes that reach
// the registers, handed work. gx_xf_written[n]: XF writes touching matrices (0), normal matrices
// (1), post-transform matrices (2), lights (3). Every increment is atomic (translated code may
// note XF writes from the game's thread); readers on the parsing thread read them plainly.
extern "C" {
extern uint32_t gx_cp_written;
extern uint32_t gx_settings_written;
extern uint32_t gx_xf_written[4];
// Applies the change-counter rule to an XF write of `count` words at `start` made outside the
// command stream (translated code that writes XF memory itself).
void gx_xf_note(uint32_t start, uint32_t count);
}

// Increments a change counter.
inline void gx_parse_bump(uint32_t *counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

void gx_parse_init(void);
void gx_parse_shutdown(void);
// Shows vertex loading, list draws and texture decoding where the registers are (start-up; init
// does it again for tests).
void gx_parse_start(void);
// Parses one command from `bytes`; returns the bytes it took, or 0 when the command is not complete
// in `available` bytes (nothing is changed then). Never reads past `available`.
uint32_t parse_command(const uint8_t *bytes, uint32_t available);
// Parses one command as a stream does: the command goes to the recorder when recording is on, and a
// picture the command presented is reported as shown. Returns what parse_command returns.
uint32_t gx_parse_next(const uint8_t *bytes, uint32_t available);
// Parses command after command, handing each to the recorder and reporting shown frames, and
// stops at the first incomplete one; returns the bytes parsed. `stop_at_token_hold` ends the run
// early once a token hold begins (the inline stream honours holds; display lists do not).
uint32_t gx_parse_run(const uint8_t *bytes, uint32_t length, bool stop_at_token_hold);
// The same without holds: display lists and recorded FIFO playback.
uint32_t gx_parse(const uint8_t *bytes, uint32_t length);
// How many unrecognised opcodes the run has met so far.
uint32_t gx_parse_unknown_count(void);
// Swaps the graphics counters of the past second out (for the activity line) and clears them.
void gx_parse_take_second(debug_graphics_second *out);

// ---- gx_pipe.cpp: the write pipe, the FIFO registers and the PE interrupts ----
// Exceptions to the prefix (names the bus, the poll and the video interface call): graphics_*,
// gx_screen_copy_went_to, gx_stream_report.
// Threads: all of these run on the game's thread, except that graphics_busy and
// graphics_next_due read only atomics, and the parser's notes (gx_pipe_note_*) run on the parsing
// thread.

void gx_pipe_init(void);
void gx_pipe_shutdown(void);
// Puts the graphics registers on the register bus (after the bus has started).
void gx_pipe_start(void);
// A store of `size` bytes (1, 2 or 4) to the write pipe; the bytes go in most significant first.
void graphics_pipe_write(uint32_t value, int size);
// Stores to the CP registers, PE interrupt control, PI FIFO reset and the write pipe; false for
// anything else (the bus stores it).
[[nodiscard]] bool graphics_write(uint32_t address, uint32_t value, int size);
// CP status, read-write distance, PE interrupt control and PE token; false for anything else (the
// bus reads it from the register image).
[[nodiscard]] bool graphics_read(uint32_t address, int size, uint32_t *out);
// Empties the write pipe (the game rewrote the processor's write-pipe address).
void graphics_pipe_reset(void);
// From the interrupt poll: resumes a held stream and makes due PE interrupts pending.
void graphics_update(void);
// The earliest tick at which a PE interrupt becomes due; 0 when none is.
uint64_t graphics_next_due(void);
// True while the commands thread has bytes it has not parsed.
bool graphics_busy(void);
// At every video field, with the field rate in Hz.
void graphics_retrace(double rate);
// Whether one of the last four display copies went to `address` (low 29 bits compared).
bool gx_screen_copy_went_to(uint32_t address);
// Writes the stream's state to standard error.
void gx_stream_report(void);
// The parser's notes: a draw-done command, a token command (with or without interrupt).
void gx_pipe_note_draw_done(void);
void gx_pipe_note_token(uint32_t token, bool interrupt);
// Whether parsing must stop at this command boundary because a token hold began.
bool gx_pipe_is_held_at_token(void);
// A display copy's destination, remembered for gx_screen_copy_went_to.
void gx_pipe_note_screen_copy(uint32_t destination);
// Counters for tests and reports.
uint64_t gx_pipe_bytes_handed(void);

// ---- gx_shader.cpp: programs, vertex-shader and fragment-shader tables ----
// Exceptions to the prefix: program_for.

void gx_shader_init(void);
void gx_shader_shutdown(void);
// The program of `key`, made (and its stages compiled and linked) when it is new.
uint32_t program_for(const gx_program_key *key);
// Selects the program of the draw's recipes (and the bounding-box state) through the back end.
void gx_shader_use(const gx_tev_recipe *tev, const gx_transform_recipe *transform);
// The 806-byte recipe (both recipes, then `state`) of a program made without the bounding box.
[[nodiscard]] bool gx_shader_recipe(uint32_t program, const uint8_t *state, uint8_t *recipe);
// Makes the shaders, programs and pipelines of `count` recipes at once (recipes read from disk
// may hold anything: the writers never trust them).
void gx_shader_prepare(const uint8_t *recipes, uint32_t count);
// Whether gx_shader_prepare made a program of the recipe (false: a stage of it was refused).
bool gx_shader_recipe_usable(const uint8_t *recipe);
// The back end's slots with their defaults: stage and program ids count up from 1 without a
// renderer; the sends do nothing.
void gx_constants_send(uint32_t binding, const void *bytes, uint32_t size);
// Counters for tests: stages compiled, programs linked, use calls that reached the back end.
uint32_t gx_shader_debug_compiles(void);
uint32_t gx_shader_debug_links(void);
uint32_t gx_shader_debug_uses(void);

// ---- gx_recipes.cpp: the recipe store, "shaders.bin" ----
// Agreed names kept: gx_recipe_note.

#define GX_RECIPES_HEADER_BYTES 32

// What loading a recipe file (or the disc's prebuilt recipes) found.
struct gx_recipes_scan {
    bool matches;    // the header is this title's
    bool whole;      // no partial recipe at the end
    uint32_t added;  // recipes that were new
};

// Loads the recorded and the disc's recipes, prepares them in one batch and opens "shaders.bin"
// for appending. After the back end's start; nothing without a title or with SKERRY_NO_SHADER_CACHE.
void gx_recipes_start(void);
void gx_recipes_shutdown(void);
// Records the recipe of a program drawn with a 13-byte state when it is new.
void gx_recipe_note(uint32_t program, const uint8_t *state);
// 1 when the recipe was new and is now kept, 0 when it was already kept.
int gx_recipes_keep(const uint8_t *recipe);
uint32_t gx_recipes_count(void);
void gx_recipes_header(uint8_t header[GX_RECIPES_HEADER_BYTES], uint32_t title_high, uint32_t title_low);
// Keeps every complete recipe of a file's bytes when its header is this title's.
gx_recipes_scan gx_recipes_load(const uint8_t *data, uint64_t size, uint32_t title_high, uint32_t title_low);

// ---- gx_stages.cpp: the later stages until they are built ----
// EFB copies and access, the bounding box and the recorder are called through the names they will
// keep. Until each is built, its functions here record what they were asked in a call log (off
// unless a test or tool starts it); draw submission logs what the parser asked of it there too.
// Exceptions to the prefix: the names of those stages, listed below.

// One logged call. `kind` names the function; a, b, c are its arguments; `hash` is FNV-1a 64 of
// any bytes it was given.
enum gx_stages_kind {
    GX_STAGES_COMMAND = 1,       // a: opcode, b: length, c: list depth
    GX_STAGES_DRAW,              // a: primitive, b: count; hash: the decoded vertices
    GX_STAGES_DRAW_EXPANDED,     // a: primitive, b: format, c: count
    GX_STAGES_CLEAR,
    GX_STAGES_PRESENT,           // a: BP 0x4B (the display copy's destination field)
    GX_STAGES_COPY,              // a: the copy command, b: whether it reads depth
    GX_STAGES_BOX_WRITE,         // a: register, b: value
    GX_STAGES_BOX_OFF,
    GX_STAGES_LIST_ENTER,        // a: list address, b: size
    GX_STAGES_LIST_LEAVE,
    GX_STAGES_FRAME_SHOWN,
};

struct gx_stages_call {
    uint32_t kind;
    uint32_t a, b, c;
    uint64_t hash;
};

void gx_stages_init(void);
void gx_stages_shutdown(void);
// Starts a fresh call log of up to `capacity` calls (calls beyond it are counted, not kept).
void gx_stages_log_start(uint32_t capacity);
void gx_stages_log_stop(void);
uint32_t gx_stages_log_count(void);
const gx_stages_call *gx_stages_log_calls(void);
uint64_t gx_stages_hash(const uint8_t *bytes, uint64_t length);

// Logs one call of a stage (draw submission logs what the parser asked of it here too); `bytes`
// (may be null) are hashed only while the log runs.
void gx_stages_note(uint32_t kind, uint32_t a, uint32_t b, uint32_t c, const uint8_t *bytes, uint64_t length);
// EFB copies, EFB access and the bounding box.
void gx_copy_to_texture(uint32_t command, bool is_depth);
bool gx_efb_pokes_waiting(void);
void gx_efb_send_pokes(void);
void gx_bounding_box_write(uint32_t reg, uint32_t value);
void gx_bounding_box_off(void);
[[nodiscard]] bool gx_bounding_box_read(uint32_t address, uint32_t *value);
// The graphics recorder.
extern std::atomic<int> gx_recording;
void gx_record_command(const uint8_t *bytes, uint32_t length);
void gx_record_list_enter(void);
void gx_record_list_leave(void);
void gx_record_frame_shown(void);
// Stand-ins for EFB copies, EFB access, the bounding box, the recorder and the pipeline store that
// draw submission and the shader recipes call.
bool gx_copy_is_depth(uint32_t map);
bool gx_bounding_box_on(void);
uint32_t gx_scale_numerator(void);
uint32_t gx_scale_denominator(void);
gx_backend_texture *gx_copy_find(uint32_t map);   // null: no EFB copy holds the map's image
void gx_copy_rectangle(gx_rectangle *rectangle);  // the EFB source rectangle of the next copy
void gx_copy_frame_shown(void);
void gx_efb_changed(void);
void gx_efb_shown(void);
void gx_bounding_box_started(void);
bool gx_inspect_draw(const gx_tev_recipe *tev, uint32_t maps, uint32_t format, uint32_t primitive, uint32_t count,
                     const gx_host_vertex *vertices);
void gx_inspect_frame(void);

// ---- gx_draw.cpp: draw submission ----
// Exceptions to the prefix: gx_draw_* are the stage's own; the names other stages read keep theirs
// (gx_draw, gx_clear, gx_present, gx_reserved, gx_expanding, gx_expand_size, gx_frozen_plane*,
// gx_last_tev, gx_used_maps, gx_frame_number, gx_target_has_alpha, gx_constant_alpha_used,
// gx_blend_needs_second_output, gx_output_is_opaque).

#define GX_DRAW_TEXTURE_SLOTS 4096u
#define GX_DRAW_POINT_CHUNK 0x4000u

void gx_draw_init(void);
void gx_draw_shutdown(void);
// Starts the renderer when it has not started (the host vertex description, the recipe store).
void gx_draw_start(void);
bool gx_draw_started(void);
// Whether the parser sends a draw to gx_draw (quads of more than 3 vertices, triangles, strips and
// fans of more than 2); all others go to gx_draw_expanded.
bool gx_draw_wanted(uint32_t primitive, uint32_t count);
// The area the parser decodes a draw's host vertices into (room for GX_DRAW_MAX_VERTICES).
gx_host_vertex *gx_draw_reserve(uint32_t count);
// One draw of `count` host vertices from the reserved area.
void gx_draw(uint32_t primitive, uint32_t count);
// Lines, line strips and points drawn as quads; false for other primitives.
bool gx_draw_expanded(uint32_t primitive, uint32_t format, const uint8_t *data, uint32_t count);
void gx_clear(void);
void gx_present(void);
uint32_t gx_frame_number(void);
bool gx_target_has_alpha(void);
bool gx_constant_alpha_used(void);
bool gx_blend_needs_second_output(const gx_tev_recipe *tev);
bool gx_output_is_opaque(void);
// The 13-byte render state of the BP registers now (tests and tools).
void gx_draw_render_state(uint8_t *state);
// The viewport and scissor the registers ask for, made safe for the back end.
void gx_draw_viewport(gx_viewport *viewport);
void gx_draw_scissor(gx_rectangle *rectangle);
// The 8-byte sampler description of map `map`.
void gx_draw_sampler(uint32_t map, bool mip_levels, uint8_t *sampler);
// The texture cache slot the map's registers take (tests).
uint32_t gx_draw_debug_texture_slot(uint32_t map);
extern const gx_host_vertex *gx_reserved;
extern uint32_t gx_expanding;          // 0, 1 lines being expanded, 2 points
extern float gx_expand_size[2];
struct gx_plane { float a, b, c; };
extern gx_plane gx_frozen_plane;
extern bool gx_frozen_plane_known;
extern bool gx_frozen_plane_wanted;
extern gx_tev_recipe gx_last_tev;
extern uint32_t gx_used_maps;
extern bool gx_draw_unchanged;

// ---- gx_tev.cpp: the TEV recipe, pixel values and the fragment shader ----
// Exceptions to the prefix: gx_fog_none_between, gx_last_registers_alpha.

// What a TEV recipe makes the fragment shader read. The masks, the vertex shader's outputs and
// every declaration of the fragment text come from here, so nothing read is left undeclared.
struct gx_tev_uses {
    uint32_t maps;          // bit n: map n is sampled
    uint32_t coordinates;   // bit n: v_uv<n> is read (0 with no coordinates generated)
    uint32_t colors;        // bit c: v_color<c> is read
    uint32_t stages;        // stages actually written (1-16)
    bool bump_alpha;        // the bump_alpha variable is read
};

void gx_tev_init(void);
void gx_tev_shutdown(void);
void gx_tev_uses_of(const gx_tev_recipe *tev, gx_tev_uses *uses);
// The masks of maps, texture coordinates and colour channels the stages read.
void gx_tev_reads(const gx_tev_recipe *tev, uint32_t *maps, uint32_t *coordinates, uint32_t *colors);
// Fills the recipe and the pixel values from the BP registers; returns the mask of maps used.
uint32_t gx_tev_read(gx_tev_recipe *tev, gx_pixel_values *values);
void gx_tev_write_shader(const gx_tev_recipe *tev, bool bounding_box, gx_text *text);
// Reads the recipe and values and sends the values (binding 0); returns the maps used.
uint32_t gx_tev_apply(gx_tev_recipe *tev);
// Whether fog adds nothing to any depth from `near` to `far` (0-1).
bool gx_fog_none_between(float near, float far);
// The alphas of the four colour registers at the last apply.
extern float gx_last_registers_alpha[4];

// ---- gx_text.cpp: growing shader text ----

// Appends printf-formatted text, growing the buffer; only a host out of memory stops.
void gx_text_add(gx_text *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends a plain string.
void gx_text_put(gx_text *text, const char *string);
void gx_text_clear(gx_text *text);
void gx_text_free(gx_text *text);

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
// The tile descriptions, by texel format.
extern const gx_texel_format gx_texel_formats[GX_TEXTURE_FORMATS];
// The texel decoder sets, fastest first. Decoding uses the first whose processor check passes,
// chosen once; tests and benchmarks may switch to any set that runs here.
#define GX_TEXTURE_DECODER_SETS 2
extern const gx_texel_decoders *const gx_texture_decoder_sets[GX_TEXTURE_DECODER_SETS];
extern const gx_texel_decoders gx_texture_sse2_decoders;
const gx_texel_decoders *gx_texture_decoders(void);
void gx_texture_use_decoders(const gx_texel_decoders *set);
// Times palette memory was loaded or restored.
uint32_t gx_texture_debug_palette_loads(void);

// ---- gx_texture_avx2.cpp: texel decoders for processors with AVX2 ----

extern const gx_texel_decoders gx_texture_avx2_decoders;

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

// ---- gx_transform.cpp: the transform recipe, the vertex shader, lighting and processor transforms ----
// Exceptions to the prefix: add_components.

void gx_transform_init(void);
void gx_transform_shutdown(void);
// Fills the transform recipe from XF and the last draw's vertex format, and the projective mask
// into the TEV recipe.
void gx_transform_read(gx_tev_recipe *tev, gx_transform_recipe *transform);
void gx_transform_write_shader(const gx_transform_recipe *transform, gx_text *text);
// Sends the constant blocks the recipe needs: DrawValues always, the others when their XF region
// changed since the last send.
void gx_transform_apply(const gx_transform_recipe *transform);
// The DrawValues block of a recipe, as gx_transform_apply sends it.
void gx_transform_draw_values(const gx_transform_recipe *transform, gx_draw_values *values);
// Lighting pieces.
void gx_light_read(gx_transform_recipe *transform, uint32_t channel);
void gx_light_write_functions(gx_text *text);
void gx_light_write_channel(gx_text *text, const gx_transform_recipe *transform, uint32_t channel);
void add_components(gx_text *text, const gx_channel_part *part, uint32_t channel, const char *components);
void gx_light_read_colors(float materials[2][4], float ambients[2][4]);
void gx_light_send(void);
// Whether channel `channel` is produced unlit from the vertex colour or a white material.
bool gx_light_plain(uint32_t channel);
// Mask of channels produced: 0, 1 or 3.
uint32_t gx_channels_counted(void);
// Processor-side transforms of host vertices. Positions come out in normalized device coordinates,
// depths in 0-1; false when a vertex lies at or behind the eye.
[[nodiscard]] bool gx_transform_point(const gx_host_vertex *vertex, float out[3]);
[[nodiscard]] bool gx_transform_screen(const gx_host_vertex *vertex, float *x, float *y);
[[nodiscard]] bool gx_transform_depths(const gx_host_vertex *vertices, uint32_t count, float *min, float *max);
[[nodiscard]] bool gx_transform_bounds(const gx_host_vertex *vertices, uint32_t count, float bounds[4]);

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
// Whether gx_read_vertices decodes the format in one pass per vertex (tests check it covers the
// common shapes).
bool gx_vertex_debug_fused(uint32_t format);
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
