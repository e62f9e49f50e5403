// Transform, texture coordinates and lighting: the transform recipe, the vertex shader made from
// it, the constant blocks it reads, and small processor-side transforms of decoded vertices.
//
// The console's transform unit turns each vertex into a clip-space position, up to eight generated
// texture coordinates and two lit colour channels. Here a generated vertex shader does that work.
// Everything in XF that changes the shader's shape goes into the 116-byte transform recipe;
// matrices, lights, colours and the projection are uniform data, so a game's many matrix and light
// changes never make new shaders.
//
// Invariant 1: the vertex text never reads a variable it has not declared and set before. Which
// inputs, blocks, colours and coordinates it writes comes from gx_transform_uses_of alone, which
// closes the set of coordinates over their emboss sources; an emboss source at or after its own
// coordinate reads the constant (0, 0, 1).
// Invariant 2: every block but DrawValues is sent only when the change counter of its XF region
// moved since its last send; the remembered counters start at 0, below every live counter.
//
// Threads: everything runs on the thread that parses commands.
#include "gx/gx.h"

#include "launcher/launcher.h"
#include "runtime/runtime.h"

#include <math.h>
#include <string.h>

// XF words read here.
#define GX_TRANSFORM_NORMAL_ROWS 0x400u
// The position matrices start at word 0 and the post matrices here, each row taking four
// consecutive words, so a matrix index counts rows and a matrix at row r fills words 4r to 4r+11;
// the normal rows at 0x400 take three words each instead.
#define GX_TRANSFORM_POST_ROWS 0x500u
// Each of the eight lights takes 16 words from here: word 3 is its RGBA8 colour and words 4 to 15
// are four float triples, read in that order by gx_light_send.
#define GX_TRANSFORM_LIGHTS 0x600u
#define GX_TRANSFORM_CHANNEL_COUNT 0x1009u
#define GX_TRANSFORM_AMBIENT 0x100Au
#define GX_TRANSFORM_MATERIAL 0x100Cu
// Colour and alpha control each span two words, one per channel, read as the base plus the channel
// number.
#define GX_TRANSFORM_COLOR_CONTROL 0x100Eu
#define GX_TRANSFORM_ALPHA_CONTROL 0x1010u
#define GX_TRANSFORM_POST_ENABLE 0x1012u
// Six consecutive floats that gx_transform_projection and gx_transform_point spread over a 4x4
// matrix.
#define GX_TRANSFORM_PROJECTION 0x1020u
#define GX_TRANSFORM_PROJECTION_TYPE 0x1026u
#define GX_TRANSFORM_COORDINATE_COUNT 0x103Fu
#define GX_TRANSFORM_COORDINATE_CONTROL 0x1040u
// One word per coordinate: the low six bits pick the post matrix row and bit 8 asks for the vector
// to be made unit length first.
#define GX_TRANSFORM_POST_CONTROL 0x1050u

// 66 rows of four floats, so each matrix block is sent as 66 * 16 = 1056 bytes.
#define GX_TRANSFORM_ROWS 66       // rows of each matrix block the shader sees
// When a coordinate's index equals this, the shader skips the matrix and keeps the source's xy
// with its z or 1.
#define GX_TRANSFORM_NO_MATRIX 60  // a texture matrix index that means "no matrix"

// Coordinate source kinds of the recipe.
enum {
    // Rows 0 and 5 to 12 pass through gx_transform_source unchanged, so texture k is kind 5 + k.
    GX_SOURCE_POSITION = 0,
    GX_SOURCE_NORMAL = 1,
    GX_SOURCE_CONSTANT = 2,
    GX_SOURCE_TANGENT = 3,
    GX_SOURCE_BINORMAL = 4,
    GX_SOURCE_TEXTURE0 = 5,
};

// Slot 0 tracks the position matrices, slot 1 the normal matrices, slot 2 the post matrices and
// slot 3 the lights, as gx_transform_apply passes them.
struct gx_transform_state {
    uint32_t sent_written[4];  // gx_xf_written at the last send of each block (keeps invariant 2)
};

// Zero-initialised, so the first apply sends every block whose XF region has been written at least
// once.
static constinit gx_transform_state gx_transform = {};

// Resetting the counters makes the next apply resend every block the recipe uses.
void gx_transform_init(void) { gx_transform = {}; }

void gx_transform_shutdown(void) { gx_transform_init(); }

// Reinterprets the 32 bits of an XF word as a float; memcpy is the defined way to do this in C++.
static float gx_transform_float(uint32_t address) {
    float value;
    memcpy(&value, &gx.xf[address], 4);
    return value;
}

// An RGBA8 register (red in the top byte) as four values 0-1.
static void gx_transform_rgba(uint32_t word, float out[4]) {
    // Byte i comes from shift 24 - 8i; 0xFF800000 gives red 1, green 128/255 (about 0.502), blue 0
    // and alpha 0.
    for (int i = 0; i < 4; i++)
        out[i] = (float)((word >> (24 - 8 * i)) & 0xFF) / 255.0f;
}

uint32_t gx_channels_counted(void) {
    // Maps the low two bits to a mask of channels XF produces: 0 gives none, 1 gives channel 0
    // only, and 2 or 3 give both.
    static const uint8_t counted[4] = {0, 1, 3, 3};
    return counted[gx.xf[GX_TRANSFORM_CHANNEL_COUNT] & 3];
}

// ---- reading the recipe ----

void gx_light_read(gx_transform_recipe *transform, uint32_t channel) {
    // Pass 0 reads the colour control word into color[channel], pass 1 the alpha control word into
    // alpha[channel].
    for (int alpha = 0; alpha < 2; alpha++) {
        uint32_t control = gx.xf[(alpha ? GX_TRANSFORM_ALPHA_CONTROL : GX_TRANSFORM_COLOR_CONTROL) + channel];
        gx_channel_part *part = alpha ? &transform->alpha[channel] : &transform->color[channel];
        *part = {};
        part->material_from_vertex = control & 1;
        // Bit 1 turns lighting on; without it only bit 0, the material source, matters.
        if (!(control & 2))
            continue;
        part->lighting = 1;
        part->ambient_from_vertex = (control >> 6) & 1;
        // Bits 2 to 5 give lights 0 to 3 and bits 11 to 14 give lights 4 to 7; a control word with
        // only bits 2 and 11 set gives lights = 0x11, that is lights 0 and 4.
        part->lights = (uint8_t)(((control >> 2) & 0xF) | (((control >> 11) & 0xF) << 4));
        // Diffuse is bits 7 and 8 and attenuation bits 9 and 10, passed as numbers to
        // light_strength, which reads diffuse 1 as signed, 2 as clamped at zero and any other
        // value as full strength.
        part->diffuse = (control >> 7) & 3;
        part->attenuation = (control >> 9) & 3;
    }
}

// The source kind of a matrix coordinate from its source row.
static uint8_t gx_transform_source(uint32_t row, int normals) {
    if (row == 0 || (row >= 5 && row <= 12))
        return (uint8_t)row;
    // Row 1 is the normal only when the vertex format carries normals; otherwise the coordinate
    // reads the constant.
    if (row == 1)
        return normals ? GX_SOURCE_NORMAL : GX_SOURCE_CONSTANT;
    // Tangent and binormal rows need normals == 3; with any other format they fall back to the
    // constant.
    if (row == 3 || row == 4)
        return normals == 3 ? (uint8_t)row : (uint8_t)GX_SOURCE_CONSTANT;
    // Any other row, 2 or above 12, is reported and read as the constant (0, 0, 1).
    debug_unsupported("vtx.source_colors_row", "texture coordinate source", row);
    return GX_SOURCE_CONSTANT;
}

// Whether the post matrix at `row` may leave a third component other than 1 (a NaN counts).
static bool gx_transform_post_projects(uint32_t row) {
    // The third row of post matrix `row` starts at word 4 * (row + 2); for row 3 that is words
    // 0x514 to 0x517.
    uint32_t third = GX_TRANSFORM_POST_ROWS + 4 * (row + 2);
    float m20 = gx_transform_float(third), m21 = gx_transform_float(third + 1);
    float m22 = gx_transform_float(third + 2), m23 = gx_transform_float(third + 3);
    // The third component stays 1 for a source with z = 1 only when m20 and m21 are 0 and m22 +
    // m23 is 1; m22 = 0 with m23 = 1 does not project, and the negated comparisons make a NaN
    // project.
    return !(m20 == 0.0f) || !(m21 == 0.0f) || !(m22 + m23 == 1.0f);
}

static void gx_transform_read_matrix(gx_transform_recipe *transform, uint32_t i, uint32_t control, int normals) {
    gx_coordinate_recipe *c = &transform->coordinate[i];
    // The source row is bits 7 to 11; bit 1 selects a three-row matrix and bit 2 keeps the
    // source's z.
    c->source = gx_transform_source((control >> 7) & 31, normals);
    c->three_row = (control >> 1) & 1;
    c->keeps_z = (control >> 2) & 1;
    // A three-row matrix yields a real third component, so q starts from it; a two-row one leaves
    // z at 1.
    c->q = c->three_row;
    // With post matrices off, the coordinate's post fields stay zero and post_matrices is not set
    // here.
    if (!(gx.xf[GX_TRANSFORM_POST_ENABLE] & 1))
        return;
    uint32_t post = gx.xf[GX_TRANSFORM_POST_CONTROL + i];
    c->normalize = (post >> 8) & 1;
    // A unit-length vector no longer has z = 1, so normalizing makes the coordinate projective
    // just as a projecting post matrix does.
    if (c->normalize || gx_transform_post_projects(post & 0x3F))
        c->q = 1;
    // Set once any matrix coordinate reads post control, which turns on the post block and the
    // post_index upload for all coordinates.
    transform->post_matrices = 1;
}

static void gx_transform_read_coordinate(gx_transform_recipe *transform, uint32_t i, uint32_t *compute, int normals) {
    uint32_t control = gx.xf[GX_TRANSFORM_COORDINATE_CONTROL + i];
    // Bits 4 to 6 give the kind: 0 a matrix, 1 emboss, 2 and 3 the rg of colour channel 0 or 1.
    uint32_t kind = (control >> 4) & 7;
    gx_coordinate_recipe *c = &transform->coordinate[i];
    c->generated = 1;
    if (kind == 2 || kind == 3) {
        // color is 1 or 2 so that 0 means no colour; the channel, kind - 2, is added to compute so
        // it gets lit even when TEV does not read it.
        c->color = (uint8_t)(kind - 1);
        *compute |= 1u << (kind - 2);
        return;
    }
    if (kind == 1) {
        c->emboss = 1;
        // The source is bits 12 to 14; the light, bits 15 to 17, is used only with normals == 3
        // and is 0 otherwise.
        c->emboss_source = (control >> 12) & 7;
        c->emboss_light = normals == 3 ? (control >> 15) & 7 : 0;
        // Coordinates are read in ascending order, so a source below i already has its q; a source
        // at or after i leaves q at 0 and the shader uses (0, 0, 1).
        if (c->emboss_source >= i)
            debug_unsupported("vtx.emboss", "emboss from a later coordinate", c->emboss_source);
        else
            c->q = transform->coordinate[c->emboss_source].q;
        transform->emboss = 1;
        return;
    }
    // Kinds 4 to 7 are reported and then read as matrix coordinates.
    if (kind >= 4)
        debug_unsupported("vtx.color_0_color_1_srtg", "texture coordinate kind", kind);
    gx_transform_read_matrix(transform, i, control, normals);
}

void gx_transform_read(gx_tev_recipe *tev, gx_transform_recipe *transform) {
    *transform = {};
    uint32_t maps, coordinates, colors;
    // gx_tev_reads gives masks of the texture maps, coordinates and colour channels TEV reads.
    gx_tev_reads(tev, &maps, &coordinates, &colors);
    transform->coordinates_read = (uint8_t)coordinates;
    transform->channels_read = (uint8_t)colors;
    uint32_t produced = gx_channels_counted();
    // Channels TEV reads but XF does not produce become zero; the rest are computed: with a count
    // of 1 and TEV reading both channels, zero is 2 and compute is 1.
    transform->channels_zero = (uint8_t)(colors & ~produced);
    uint32_t compute = colors & produced;

    uint32_t count = gx.xf[GX_TRANSFORM_COORDINATE_COUNT] & 0xF;
    // The count is the low four bits, capped at 8, so 12 becomes 8.
    count = count > 8 ? 8 : count;
    uint32_t needed = coordinates;
    // Walking down closes chains of lower sources in one pass: if coordinate 3 embosses from 1 and
    // 1 from 0, the pass at 3 adds 1 and the later pass at 1 adds 0.
    for (int i = (int)count - 1; i >= 0; i--) {
        uint32_t control = gx.xf[GX_TRANSFORM_COORDINATE_CONTROL + i];
        if ((needed >> i) & 1 && ((control >> 4) & 7) == 1)
            needed |= 1u << ((control >> 12) & 7);
    }
    transform->coordinates_made = (uint8_t)needed;

    // Taken from the last draw's vertex format; 0 means the format has no normal, and 3 is the
    // only value that lets tangent, binormal and emboss lights through.
    int normals = gx_vertex_normals(gx_last_draw_format);
    for (uint32_t i = 0; i < count; i++)
        if ((needed >> i) & 1)
            gx_transform_read_coordinate(transform, i, &compute, normals);
    // Only coordinates TEV reads can be projective; the mask goes to the TEV recipe too, which
    // makes their varyings vec3.
    for (uint32_t i = 0; i < 8; i++)
        if ((coordinates >> i) & 1 && transform->coordinate[i].q)
            transform->projective |= (uint8_t)(1u << i);
    tev->projective = transform->projective;

    // Only computed channels get their control words read; the parts of the others stay zero.
    for (uint32_t c = 0; c < 2; c++)
        if ((compute >> c) & 1)
            gx_light_read(transform, c);
    transform->channels_computed = (uint8_t)compute;
    transform->expanding = gx_expanding != 0;
    bool lit = transform->color[0].lighting || transform->color[1].lighting || transform->alpha[0].lighting ||
               transform->alpha[1].lighting;
    // Emboss counts as lighting because it reads light positions and turned tangents.
    transform->lighting = lit || transform->emboss;
    // normal_kind stays 0 unless something is lit, so recipes without lighting do not differ by
    // vertex format.
    if (transform->lighting) {
        transform->normal_matrices = 1;
        transform->normal_kind = (uint8_t)normals;
    }
}

// ---- what the vertex text uses ----

// Everything the vertex text declares and reads, worked out from the recipe alone (invariant 1),
// so a recipe from anywhere gives text that compiles.
struct gx_transform_uses {
    uint32_t made;           // coordinates computed (those output and their emboss sources)
    uint32_t channels;       // colour channels computed into color<c>
    uint32_t color_inputs;   // a_color<c> read
    uint32_t uv_inputs;      // a_uv<k> read
    // Coordinate n's matrix index lives in a_matrices((n + 1) / 4), component (n + 1) % 4, after
    // the position index in a_matrices0.x; the expand corner sits in a_matrices2.y.
    uint32_t matrix_inputs;  // a_matrices0 .. a_matrices<n - 1> read
    bool normal_input;       // a_normal read
    bool normals;            // the normal matrices, the turned normal and `normal`
    bool lighting;           // the lights and lighting functions
    bool post;               // the post matrices
};

// A matrix coordinate is a generated one that is neither emboss nor colour.
static bool gx_transform_is_matrix(const gx_coordinate_recipe *c) { return c->generated && !c->emboss && !c->color; }

static bool gx_transform_emboss_reads(const gx_coordinate_recipe *c, uint32_t n) {
    // An emboss coordinate reads its source only when the source comes before it; the mask keeps
    // the index within 0 to 7.
    return c->generated && c->emboss && (c->emboss_source & 7u) < n;
}

static const gx_channel_part *gx_transform_part(const gx_transform_recipe *transform, uint32_t channel, int alpha) {
    return alpha ? &transform->alpha[channel] : &transform->color[channel];
}

static void gx_transform_uses_channels(const gx_transform_recipe *transform, gx_transform_uses *uses) {
    // Masked to two bits because there are only color0 and color1; channels TEV reads and does not
    // zero must be declared even when they are not computed.
    uses->channels = (transform->channels_computed | (transform->channels_read & ~transform->channels_zero)) & 3;
    for (uint32_t n = 0; n < 8; n++) {
        const gx_coordinate_recipe *c = &transform->coordinate[n];
        // Colour-sourced coordinates that are made need their channel declared, since their text
        // reads color<c>.rg.
        if ((uses->made >> n) & 1 && c->generated && !c->emboss && (c->color == 1 || c->color == 2))
            uses->channels |= 1u << (c->color - 1);
    }
    for (uint32_t channel = 0; channel < 2; channel++) {
        if (!((uses->channels >> channel) & 1))
            continue;
        for (int alpha = 0; alpha < 2; alpha++) {
            const gx_channel_part *part = gx_transform_part(transform, channel, alpha);
            // ambient_from_vertex only matters when the part is lit, since an unlit part never
            // reads ambient.
            if (part->material_from_vertex || (part->lighting && part->ambient_from_vertex))
                uses->color_inputs |= 1u << channel;
            if (part->lighting)
                uses->lighting = true;
        }
    }
}

static void gx_transform_uses_of(const gx_transform_recipe *transform, gx_transform_uses *uses) {
    *uses = {};
    // Closed again over emboss sources, in the same descending order, so a recipe built anywhere
    // still declares every made<n> its text reads.
    uses->made = transform->coordinates_made | transform->coordinates_read;
    for (int n = 7; n >= 0; n--) {
        const gx_coordinate_recipe *c = &transform->coordinate[n];
        if ((uses->made >> n) & 1 && gx_transform_emboss_reads(c, (uint32_t)n))
            uses->made |= 1u << (c->emboss_source & 7);
    }
    gx_transform_uses_channels(transform, uses);
    // The normal attribute is declared whenever the format carries normals, even if no coordinate
    // reads it.
    uses->normal_input = transform->normal_kind != 0;
    uint32_t last_matrix = 0;
    for (uint32_t n = 0; n < 8; n++) {
        const gx_coordinate_recipe *c = &transform->coordinate[n];
        if (!((uses->made >> n) & 1) || !c->generated)
            continue;
        if (c->emboss) {
            uses->lighting = true;
            // With normal_kind 3, tangent and binormal are packed into a_uv5 to a_uv7, which is
            // mask 0xE0 and what TANGENT_READ and BINORMAL_READ expand to.
            if (transform->normal_kind == 3)
                uses->uv_inputs |= 0xE0;
            continue;
        }
        if (!gx_transform_is_matrix(c))
            continue;
        // Remembers one past the highest matrix coordinate, which decides how many matrix
        // attributes are declared.
        last_matrix = n + 1;
        uses->post |= transform->post_matrices != 0;
        if (c->source == GX_SOURCE_NORMAL)
            uses->normal_input = true;
        else if (c->source == GX_SOURCE_TANGENT || c->source == GX_SOURCE_BINORMAL)
            uses->uv_inputs |= 0xE0;
        else if (c->source >= GX_SOURCE_TEXTURE0 && c->source <= GX_SOURCE_TEXTURE0 + 7)
            uses->uv_inputs |= 1u << (c->source - GX_SOURCE_TEXTURE0);
    }
    uses->normals = uses->lighting || transform->normal_matrices;
    // The last coordinate n = last_matrix - 1 sits in vector last_matrix / 4: last_matrix 1 to 3
    // needs 1 vector, 4 to 7 needs 2 and 8 needs 3; coordinate 3 alone gives last_matrix 4, index
    // in a_matrices1.x, so 2; expanding always needs 3 for the corner.
    uses->matrix_inputs = transform->expanding || last_matrix == 8 ? 3 : last_matrix >= 4 ? 2 : 1;
}

// ---- writing the vertex shader ----

static const char gx_lighting_functions[] =
    "float falloff(vec3 terms, float value) { return terms.x + terms.y * value + terms.z * value * value; }\n"
    "float attenuated(float strength, float top, float bottom) {\n"
    "  return bottom != 0.0 && top > 0.0 ? strength * top / bottom : 0.0;\n"
    "}\n"
    "float light_strength(int i, int diffuse, int attenuation, vec3 view, vec3 normal) {\n"
    "  vec3 to_light = lights[i].position.xyz - view;\n"
    "  float distance_squared = dot(to_light, to_light), distance_to_light = sqrt(distance_squared);\n"
    "  to_light = unit(to_light);\n"
    "  float facing = dot(to_light, normal);\n"
    "  float strength = diffuse == 1 ? facing : diffuse == 2 ? (facing > 0.0 ? facing : 0.0) : 1.0;\n"
    "  if (attenuation != 3 && attenuation != 1) return strength;\n"
    "  vec3 cosine = lights[i].cosine.xyz, spread = lights[i].distance_falloff.xyz, direction = lights[i].direction.xyz;\n"
    "  if (attenuation == 1) {\n"
    "    if (facing <= 0.0) return 0.0;\n"
    "    float angle = max(dot(normal, direction), 0.0);\n"
    "    return attenuated(strength, falloff(cosine, angle), falloff(spread, angle));\n"
    "  }\n"
    "  float angle = max(dot(to_light, direction), 0.0);\n"
    "  float bottom = spread.x + spread.y * distance_to_light + spread.z * distance_squared;\n"
    "  return attenuated(strength, falloff(cosine, angle), bottom);\n"
    "}\n";

// Binding 5 with five vec4s per light matches the [8][5][4] floats gx_light_send uploads: colour,
// then the four float triples in the order they sit in XF.
void gx_light_write_functions(gx_text *text) {
    gx_text_add(text, "struct Light { vec4 color, cosine, distance_falloff, position, direction; };\n"
                      "GX_BLOCK(%d) uniform Lights { Light lights[8]; };\n%s",
                5, gx_lighting_functions);
}

void add_components(gx_text *text, const gx_channel_part *part, uint32_t channel, const char *components) {
    // 24 bytes hold "material[1]" or "a_color1" with room to spare.
    char material[24];
    if (part->material_from_vertex)
        snprintf(material, sizeof material, "a_color%u", channel);
    else
        snprintf(material, sizeof material, "material[%u]", channel);
    // Unlit parts copy their material's components straight into the channel.
    if (!part->lighting) {
        gx_text_add(text, "  color%u.%s = %s.%s;\n", channel, components, material, components);
        return;
    }
    // Lit parts start from ambient, add each enabled light's colour times its strength, clamp the
    // sum to 0 to 1 and scale the material by it; lights = 0x05 writes terms for lights 0 and 2.
    if (part->ambient_from_vertex)
        gx_text_add(text, "  {\n    vec4 light = a_color%u;\n", channel);
    else
        gx_text_add(text, "  {\n    vec4 light = ambient[%u];\n", channel);
    for (int i = 0; i < 8; i++)
        if ((part->lights >> i) & 1)
            gx_text_add(text, "    light += lights[%d].color * light_strength(%d, %d, %d, view.xyz, normal);\n", i, i,
                        part->diffuse, part->attenuation);
    gx_text_add(text, "    color%u.%s = %s.%s * clamp(light.%s, 0.0, 1.0);\n  }\n", channel, components, material,
                components, components);
}

void gx_light_write_channel(gx_text *text, const gx_transform_recipe *transform, uint32_t channel) {
    // Declared once, then rgb and a are written separately so colour and alpha can be lit
    // differently.
    gx_text_add(text, "  vec4 color%u;\n", channel);
    add_components(text, &transform->color[channel], channel, "rgb");
    add_components(text, &transform->alpha[channel], channel, "a");
}

static void gx_transform_write_inputs(const gx_transform_recipe *transform, const gx_transform_uses *uses,
                                      gx_text *text) {
    // Fixed locations: 0 position, 1 normal, 2 and 3 colours, 4 to 11 texture coordinates and 12
    // to 14 matrix indices.
    gx_text_add(text, "layout(location=%d) in vec3 a_position;\n", 0);
    if (uses->normal_input)
        gx_text_add(text, "layout(location=%d) in vec3 a_normal;\n", 1);
    for (int c = 0; c < 2; c++)
        if ((uses->color_inputs >> c) & 1)
            gx_text_add(text, "layout(location=%d) in vec4 a_color%d;\n", 2 + c, c);
    for (int k = 0; k < 8; k++)
        if ((uses->uv_inputs >> k) & 1)
            gx_text_add(text, "layout(location=%d) in vec2 a_uv%d;\n", 4 + k, k);
    for (uint32_t i = 0; i < uses->matrix_inputs; i++)
        gx_text_add(text, "layout(location=%u) in uvec4 a_matrices%u;\n", 12 + i, i);
    // Always declared, since the position needs the projection; gx_transform_apply fills binding 1
    // with the raw bytes of gx_draw_values, so the block's member order must match that struct.
    gx_text_add(text,
                "GX_BLOCK(%d) uniform DrawValues { vec4 projection[4]; vec4 material[2]; vec4 ambient[2]; "
                "ivec4 post_index[2]; vec4 cached_normal, cached_tangent, cached_binormal; vec4 expand_size; };\n",
                1);
    gx_text_add(text, "GX_BLOCK(%d) uniform Matrices { vec4 matrix_rows[%d]; };\n", 2, GX_TRANSFORM_ROWS);
    if (uses->post)
        gx_text_add(text, "GX_BLOCK(%d) uniform PostMatrices { vec4 post_rows[%d]; };\n", 4, GX_TRANSFORM_ROWS);
    if (uses->normals)
        gx_text_add(text, "GX_BLOCK(%d) uniform NormalMatrices { vec4 normal_rows[%d]; };\n", 3, GX_TRANSFORM_ROWS);
    // Coordinate n goes out at location n, as vec3 when projective; colours follow at locations 8
    // and 9.
    for (int n = 0; n < 8; n++)
        if ((transform->coordinates_read >> n) & 1)
            gx_text_add(text, "GX_VARYING(%d) out vec%d v_uv%d;\n", n, (transform->projective >> n) & 1 ? 3 : 2, n);
    for (int c = 0; c < 2; c++)
        if ((transform->channels_read >> c) & 1)
            gx_text_add(text, "GX_VARYING(%d) out vec4 v_color%d;\n", 8 + c, c);
}

static void gx_transform_write_helpers(const gx_transform_uses *uses, gx_text *text) {
    // A zero-length vector comes back unchanged instead of being divided by zero.
    gx_text_put(text, "vec3 unit(vec3 v) { float length_of_v = length(v); return length_of_v > 0.0 ? v / length_of_v : v; }\n");
    if (uses->lighting)
        gx_light_write_functions(text);
    // The macros are always defined but expand only where used, and only those uses declare a_uv5
    // to a_uv7.
    gx_text_add(text, "#define TANGENT_READ vec3(a_uv%d, a_uv%d.x)\n#define BINORMAL_READ vec3(a_uv%d.y, a_uv%d)\n", 5, 6, 6,
                7);
    // normal_matrix is a global that main sets before any call to turned_normal.
    if (uses->normals)
        gx_text_put(text, "uint normal_matrix;\nvec3 turned_normal(vec3 v) {\n"
                          "  return vec3(dot(normal_rows[normal_matrix].xyz, v), dot(normal_rows[normal_matrix + 1u].xyz, v), "
                          "dot(normal_rows[normal_matrix + 2u].xyz, v));\n}\n");
}

static void gx_transform_write_position(const gx_transform_recipe *transform, const gx_transform_uses *uses,
                                        gx_text *text) {
    // The position matrix index comes from a_matrices0.x.
    gx_text_put(text, "void main() {\n  int matrix = ");
    gx_text_add(text, "int(a_matrices%d.%c)", 0, 'x');
    // The two snaps move clip z values within a millionth of the -w and 0 bounds onto them; with w
    // = 1, z = -1.0000005 becomes -1.
    gx_text_put(text,
                ";\n  vec4 object = vec4(a_position, 1.0);\n"
                "  vec4 view = vec4(dot(matrix_rows[matrix], object), dot(matrix_rows[matrix + 1], object), "
                "dot(matrix_rows[matrix + 2], object), 1.0);\n"
                "  vec4 clip = vec4(dot(projection[0], view), dot(projection[1], view), dot(projection[2], view), "
                "dot(projection[3], view));\n"
                "  if (clip.z < -clip.w && clip.z > -clip.w * 1.000001) clip.z = -clip.w;\n"
                "  if (clip.z > 0.0 && clip.z < clip.w * 0.000001) clip.z = 0.0;\n"
                "  gl_Position = vec4(clip.xy, GX_DEPTH(clip.z, clip.w), clip.w);\n");
    // Bits 0 to 1 and 2 to 3 of the corner give x and y, minus 1; corner 0 moves by (-1, -1) and
    // corner 10 by (1, 1) times expand_size, scaled by w so the offset survives the divide.
    if (transform->expanding) {
        gx_text_add(text, "  uint corner = a_matrices%d.%c;\n", 2, 'y');
        gx_text_put(text, "  gl_Position.xy += (vec2(float(corner & 3u), float((corner >> 2) & 3u)) - 1.0) * "
                          "expand_size.xy * gl_Position.w;\n");
    }
    // The normal matrix index is the position index masked to 31, and formats without normals use
    // the cached normal.
    if (uses->normals)
        gx_text_add(text, "  normal_matrix = uint(matrix) & %du;\n  vec3 normal = unit(turned_normal(%s));\n", 31,
                    transform->normal_kind ? "a_normal" : "cached_normal.xyz");
}

static void gx_transform_write_matrix_coordinate(const gx_transform_recipe *transform, uint32_t n, gx_text *text) {
    const gx_coordinate_recipe *c = &transform->coordinate[n];
    gx_text_put(text, "  {\n    vec4 from_value = ");
    // The constant kind and any unknown kind read (0, 0, 1, 1).
    switch (c->source) {
    case GX_SOURCE_POSITION: gx_text_put(text, "vec4(a_position, 1.0);\n"); break;
    case GX_SOURCE_NORMAL: gx_text_put(text, "vec4(a_normal, 1.0);\n"); break;
    case GX_SOURCE_TANGENT: gx_text_put(text, "vec4(TANGENT_READ, 1.0);\n"); break;
    case GX_SOURCE_BINORMAL: gx_text_put(text, "vec4(BINORMAL_READ, 1.0);\n"); break;
    default:
        if (c->source >= GX_SOURCE_TEXTURE0 && c->source <= GX_SOURCE_TEXTURE0 + 7)
            gx_text_add(text, "vec4(a_uv%d, 1.0, 1.0);\n", c->source - GX_SOURCE_TEXTURE0);
        else
            gx_text_put(text, "vec4(0.0, 0.0, 1.0, 1.0);\n");
    }
    // Without keeps_z the source's z is forced to 1 before any matrix sees it.
    if (!c->keeps_z)
        gx_text_put(text, "    from_value.z = 1.0;\n");
    // The result starts from the source, so index 60 leaves xy and the z or 1 as they are.
    gx_text_add(text, "    vec3 result = vec3(from_value.xy, %s);\n    int index = ", c->three_row ? "from_value.z" : "1.0");
    // Coordinate 3 reads a_matrices1.x and coordinate 7 reads a_matrices2.x.
    gx_text_add(text, "int(a_matrices%u.%c)", (n + 1) / 4, "xyzw"[(n + 1) % 4]);
    gx_text_add(text, ";\n    if (index != %d) {\n", GX_TRANSFORM_NO_MATRIX);
    gx_text_put(text, "      result.x = dot(matrix_rows[index], from_value);\n"
                      "      result.y = dot(matrix_rows[index + 1], from_value);\n");
    if (c->three_row)
        gx_text_put(text, "      result.z = dot(matrix_rows[index + 2], from_value);\n");
    gx_text_put(text, "    }\n");
    // Normalizing happens before the post matrix, whose row comes from post_index, laid out by
    // gx_transform_draw_values as [n / 4][n % 4].
    if (transform->post_matrices) {
        if (c->normalize)
            gx_text_put(text, "    result = unit(result);\n");
        gx_text_add(text, "    int post = post_index[%d][%u];\n", n > 3, n % 4);
        gx_text_put(text, "    vec4 first = vec4(result, 1.0);\n"
                          "    result = vec3(dot(post_rows[post], first), dot(post_rows[post + 1], first), "
                          "dot(post_rows[post + 2], first));\n");
    }
    // For a projective coordinate whose third component is 0, xy is halved and clamped to -1 to 1:
    // (6, -1, 0) becomes (1, -0.5, 0).
    if (c->q)
        gx_text_put(text, "    if (result.z == 0.0) result.xy = clamp(result.xy / 2.0, vec2(-1.0), vec2(1.0));\n");
    gx_text_add(text, "    made%u = result;\n  }\n", n);
}

static void gx_transform_write_emboss(const gx_transform_recipe *transform, uint32_t n, gx_text *text) {
    const gx_coordinate_recipe *c = &transform->coordinate[n];
    // Format 3 turns the vertex's own tangent and binormal; other formats turn the cached ones.
    bool nine = transform->normal_kind == 3;
    gx_text_put(text, "  {\n");
    // The offset added to the source is the direction to the light projected onto the turned
    // tangent and binormal.
    gx_text_add(text, "    vec3 to_light = unit(lights[%d].position.xyz - view.xyz);\n", c->emboss_light & 7);
    gx_text_add(text, "    vec3 along = turned_normal(%s), across = turned_normal(%s);\n",
                nine ? "TANGENT_READ" : "cached_tangent.xyz", nine ? "BINORMAL_READ" : "cached_binormal.xyz");
    // A source at or after this coordinate is not computed yet: it reads (0, 0, 1).
    if (gx_transform_emboss_reads(c, n))
        gx_text_add(text, "    made%u = made%d + vec3(dot(to_light, along), dot(to_light, across), 0.0);\n  }\n", n,
                    c->emboss_source & 7);
    else
        gx_text_add(text,
                    "    made%u = vec3(0.0, 0.0, 1.0) + vec3(dot(to_light, along), dot(to_light, across), 0.0);\n  }\n",
                    n);
}

static void gx_transform_write_coordinates(const gx_transform_recipe *transform, const gx_transform_uses *uses,
                                           gx_text *text) {
    // Ascending order keeps invariant 1: an emboss coordinate's lower source is declared and set
    // before it is read.
    for (uint32_t n = 0; n < 8; n++) {
        if (!((uses->made >> n) & 1))
            continue;
        const gx_coordinate_recipe *c = &transform->coordinate[n];
        gx_text_add(text, "  vec3 made%u;\n", n);
        // A coordinate that is made but not generated, such as one TEV reads beyond the count, is
        // the constant (0, 0, 1).
        if (!c->generated)
            gx_text_add(text, "  made%u = vec3(0.0, 0.0, 1.0);\n", n);
        else if (c->emboss)
            gx_transform_write_emboss(transform, n, text);
        else if (c->color == 1 || c->color == 2)
            gx_text_add(text, "  made%u = vec3(color%d.rg, 1.0);\n", n, c->color - 1);
        else
            gx_transform_write_matrix_coordinate(transform, n, text);
    }
    // Only coordinates TEV reads are output, cut to xy unless projective.
    for (int n = 0; n < 8; n++)
        if ((transform->coordinates_read >> n) & 1)
            gx_text_add(text, "  v_uv%d = made%d%s;\n", n, n, (transform->projective >> n) & 1 ? "" : ".xy");
}

void gx_transform_write_shader(const gx_transform_recipe *transform, gx_text *text) {
    gx_transform_uses uses;
    gx_transform_uses_of(transform, &uses);
    // The order matters: blocks before the helpers that read them, position before lighting (which
    // reads view and normal), channels before colour coordinates, and coordinates before outputs.
    gx_transform_write_inputs(transform, &uses, text);
    gx_transform_write_helpers(&uses, text);
    gx_transform_write_position(transform, &uses, text);
    for (uint32_t c = 0; c < 2; c++)
        if ((uses.channels >> c) & 1)
            gx_light_write_channel(text, transform, c);
    gx_transform_write_coordinates(transform, &uses, text);
    for (int c = 0; c < 2; c++) {
        // Zeroed channels take priority, so a channel TEV reads but XF does not produce outputs 0.
        if ((transform->channels_zero >> c) & 1)
            gx_text_add(text, "  v_color%d = vec4(0.0);\n", c);
        else if ((transform->channels_read >> c) & 1)
            gx_text_add(text, "  v_color%d = color%d;\n", c, c);
    }
    gx_text_put(text, "}\n");
}

// ---- constants ----

void gx_light_read_colors(float materials[2][4], float ambients[2][4]) {
    for (int c = 0; c < 2; c++) {
        gx_transform_rgba(gx.xf[GX_TRANSFORM_MATERIAL + c], materials[c]);
        gx_transform_rgba(gx.xf[GX_TRANSFORM_AMBIENT + c], ambients[c]);
    }
}

// Perspective (type 0) gives x = p0 x + p1 z, y = p2 y + p3 z, z = p4 z + p5 and w = -z; any other
// type gives x = p0 x + p1, y = p2 y + p3 and w = 1.
static void gx_transform_projection(float rows[4][4]) {
    float p[6];
    for (int i = 0; i < 6; i++)
        p[i] = gx_transform_float(GX_TRANSFORM_PROJECTION + i);
    memset(rows, 0, 16 * sizeof(float));
    rows[0][0] = p[0];
    rows[1][1] = p[2];
    rows[2][2] = p[4];
    rows[2][3] = p[5];
    if (gx.xf[GX_TRANSFORM_PROJECTION_TYPE] == 0) {
        rows[0][2] = p[1];
        rows[1][2] = p[3];
        rows[3][2] = -1.0f;
    } else {
        rows[0][3] = p[1];
        rows[1][3] = p[3];
        rows[3][3] = 1.0f;
    }
}

void gx_transform_draw_values(const gx_transform_recipe *transform, gx_draw_values *values) {
    *values = {};
    gx_transform_projection(values->projection);
    gx_light_read_colors(values->material, values->ambient);
    if (transform->post_matrices)
        for (int n = 0; n < 8; n++)
            values->post_index[n / 4][n % 4] = (int32_t)(gx.xf[GX_TRANSFORM_POST_CONTROL + n] & 0x3F);
    // The cached normal is used only when the format has none; slots 1 and 2 of gx_cached_normals
    // are the tangent and binormal.
    if (transform->normal_matrices && transform->normal_kind == 0)
        memcpy(values->cached_normal, gx_cached_normals[0], 3 * sizeof(float));
    if (transform->emboss && transform->normal_kind <= 2) {
        memcpy(values->cached_tangent, gx_cached_normals[1], 3 * sizeof(float));
        memcpy(values->cached_binormal, gx_cached_normals[2], 3 * sizeof(float));
    }
    if (transform->expanding) {
        values->expand_size[0] = gx_expand_size[0];
        values->expand_size[1] = gx_expand_size[1];
    }
}

// Whether the block over XF region `region` must be sent, remembering the counter when so.
static bool gx_transform_block_stale(int region) {
    // Only equality is compared, so any change of the live counter resends the block.
    if (gx_transform.sent_written[region] == gx_xf_written[region])
        return false;
    gx_transform.sent_written[region] = gx_xf_written[region];
    return true;
}

static void gx_transform_send_rows(uint32_t binding, uint32_t first_word) {
    // Sends the XF words directly, since these rows are already four floats each.
    gx_constants_send(binding, &gx.xf[first_word], GX_TRANSFORM_ROWS * 16);
}

static void gx_transform_send_normal_rows(void) {
    // Zeroed so each repacked three-word row gets a w of 0.
    float rows[GX_TRANSFORM_ROWS][4] = {};
    for (uint32_t r = 0; r < GX_TRANSFORM_ROWS; r++)
        for (uint32_t k = 0; k < 3; k++)
            rows[r][k] = gx_transform_float(GX_TRANSFORM_NORMAL_ROWS + 3 * r + k);
    gx_constants_send(3, rows, sizeof rows);
}

void gx_light_send(void) {
    // Zeroed so the unused w of each triple and any unset values are 0.
    float lights[8][5][4] = {};
    for (uint32_t n = 0; n < 8; n++) {
        uint32_t base = GX_TRANSFORM_LIGHTS + 16 * n;
        gx_transform_rgba(gx.xf[base + 3], lights[n][0]);
        for (uint32_t triple = 0; triple < 4; triple++)
            for (uint32_t k = 0; k < 3; k++)
                lights[n][1 + triple][k] = gx_transform_float(base + 4 + 3 * triple + k);
    }
    gx_constants_send(5, lights, sizeof lights);
}

void gx_transform_apply(const gx_transform_recipe *transform) {
    gx_draw_values values;
    gx_transform_draw_values(transform, &values);
    // DrawValues is sent on every apply, because it is built from registers without a change
    // counter.
    gx_constants_send(1, &values, sizeof values);
    // The && runs the stale check only for blocks the recipe uses, so an unused block keeps its
    // old counter and is sent once a later recipe needs it.
    if (transform->post_matrices && gx_transform_block_stale(2))
        gx_transform_send_rows(4, GX_TRANSFORM_POST_ROWS);
    // The position matrices are always checked, since every shader reads them.
    if (gx_transform_block_stale(0))
        gx_transform_send_rows(2, 0);
    if (transform->lighting && gx_transform_block_stale(3))
        gx_light_send();
    if (transform->normal_matrices && gx_transform_block_stale(1))
        gx_transform_send_normal_rows();
}

bool gx_light_plain(uint32_t channel) {
    if (!((gx_channels_counted() >> channel) & 1))
        return false;
    uint32_t color = gx.xf[GX_TRANSFORM_COLOR_CONTROL + channel], alpha = gx.xf[GX_TRANSFORM_ALPHA_CONTROL + channel];
    // Any lit part makes the channel depend on lights, so it is not plain.
    if ((color | alpha) & 2)
        return false;
    uint32_t material = gx.xf[GX_TRANSFORM_MATERIAL + channel];
    // Colour is plain when it comes from the vertex or the material's top 24 bits are all set;
    // alpha when from the vertex or its low byte is 0xFF; material 0xFFFFFFFF makes both plain.
    bool color_plain = (color & 1) || (material >> 8) == 0xFFFFFF;
    bool alpha_plain = (alpha & 1) || (material & 0xFF) == 0xFF;
    return color_plain && alpha_plain;
}

// ---- processor-side transforms ----

bool gx_transform_point(const gx_host_vertex *vertex, float out[3]) {
    // The index counts rows, four words each: index 3 reads words 12 to 23, and the mask keeps the
    // rows within word 252.
    uint32_t row = 4u * (vertex->matrix_index[0] & 63u);
    float view[3];
    for (int r = 0; r < 3; r++) {
        const uint32_t at = row + 4u * (uint32_t)r;
        view[r] = gx_transform_float(at) * vertex->position[0] + gx_transform_float(at + 1) * vertex->position[1] +
                  gx_transform_float(at + 2) * vertex->position[2] + gx_transform_float(at + 3);
    }
    float p[6];
    for (int i = 0; i < 6; i++)
        p[i] = gx_transform_float(GX_TRANSFORM_PROJECTION + i);
    bool perspective = gx.xf[GX_TRANSFORM_PROJECTION_TYPE] == 0;
    // Fails when w is at most 1e-5 or NaN, which for perspective means the point is at or behind
    // the eye's plane.
    float w = perspective ? -view[2] : 1.0f;
    if (!(w > 1e-5f))
        return false;
    if (perspective) {
        out[0] = (p[0] * view[0] + p[1] * view[2]) / w;
        out[1] = (p[2] * view[1] + p[3] * view[2]) / w;
    } else {
        out[0] = (p[0] * view[0] + p[1]) / w;
        out[1] = (p[2] * view[1] + p[3]) / w;
    }
    // The shader keeps clip z from -w to 0, so z / w + 1 moves depth into 0 to 1.
    out[2] = (p[4] * view[2] + p[5]) / w + 1.0f;
    return true;
}

bool gx_transform_screen(const gx_host_vertex *vertex, float *x, float *y) {
    float point[3];
    if (!gx_transform_point(vertex, point))
        return false;
    *x = point[0];
    *y = point[1];
    return true;
}

// One failing vertex fails the whole set; a count of 0 returns true with min at infinity and max
// at minus infinity.
bool gx_transform_depths(const gx_host_vertex *vertices, uint32_t count, float *min, float *max) {
    float low = INFINITY, high = -INFINITY;
    for (uint32_t i = 0; i < count; i++) {
        float point[3];
        if (!gx_transform_point(&vertices[i], point))
            return false;
        low = fminf(low, point[2]);
        high = fmaxf(high, point[2]);
    }
    *min = low;
    *max = high;
    return true;
}

bool gx_transform_bounds(const gx_host_vertex *vertices, uint32_t count, float bounds[4]) {
    // The order is min x, min y, max x, max y; a count of 0 returns true with this starting box
    // unchanged.
    float box[4] = {1e9f, 1e9f, -1e9f, -1e9f};
    for (uint32_t i = 0; i < count; i++) {
        float point[3];
        if (!gx_transform_point(&vertices[i], point))
            return false;
        box[0] = fminf(box[0], point[0]);
        box[1] = fminf(box[1], point[1]);
        box[2] = fmaxf(box[2], point[0]);
        box[3] = fmaxf(box[3], point[1]);
    }
    memcpy(bounds, box, sizeof box);
    return true;
}
