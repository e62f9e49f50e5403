// The texture environment: the TEV recipe, the pixel values and the fragment shader made from them.
//
// The console's pixel pipeline combines textures, rasterized colours and constants in up to 16
// stages, optionally offsets texture coordinates through up to 4 indirect stages, then applies the
// alpha test, a depth texture, fog and a few output tricks. Everything in BP that changes the
// shape of that work goes into the 677-byte TEV recipe; register values that do not (colours,
// konst values, references, indirect matrices, fog values, sizes, biases) go into the 496-byte
// pixel values sent per draw, so they never make new shaders.
//
// Invariant 1: the fragment text never reads a variable it has not declared. Which maps,
// coordinates, colours, textures and the bump-alpha value it declares comes from gx_tev_uses_of
// alone; the same function gives the masks the vertex shader's outputs follow, so every input the
// fragment stage reads is an output of the vertex stage at the same location and size.
// Invariant 2: the writers index only within their arrays whatever the recipe holds, so a recipe
// read back from disk can never make them read or write out of bounds.
//
// Threads: everything runs on the thread that parses commands.
#include "gx/gx.h"

#include "launcher/launcher.h"
#include "runtime/runtime.h"

#include <math.h>
#include <string.h>

// BP registers read here.
#define GX_TEV_INDIRECT_MATRICES 0x06u
// Each base below is the first word of a block: indirect commands and combiner pairs are indexed
// by stage, orders and konst selects hold two stages per word, and the fog range word is followed
// by the five words of range factors.
#define GX_TEV_INDIRECT_COMMANDS 0x10u
#define GX_TEV_INDIRECT_SCALES 0x25u
#define GX_TEV_INDIRECT_SOURCES 0x27u
#define GX_TEV_ORDERS 0x28u
#define GX_TEV_COORDINATE_SIZES 0x30u
#define GX_TEV_DEPTH_MODE 0x40u
#define GX_TEV_BLEND_MODE 0x41u
#define GX_TEV_CONSTANT_ALPHA 0x42u
#define GX_TEV_COMBINERS 0xC0u
#define GX_TEV_FOG_RANGE 0xE8u
#define GX_TEV_FOG_A 0xEEu
#define GX_TEV_FOG_B_MAGNITUDE 0xEFu
#define GX_TEV_FOG_B_SHIFT 0xF0u
#define GX_TEV_FOG_C 0xF1u
#define GX_TEV_FOG_COLOR 0xF2u
#define GX_TEV_ALPHA_TEST 0xF3u
#define GX_TEV_DEPTH_BIAS 0xF4u
#define GX_TEV_DEPTH_TEXTURE 0xF5u
#define GX_TEV_KONST 0xF6u

// Alpha compare code whose test is the literal "true" in the alpha-test writer; two of them can
// let the whole test be left out.
#define GX_TEV_ALWAYS 7
// Bit of the gen mode word that turns on the frozen depth plane; the same number is passed to
// gap_hit when the plane is still unknown.
#define GX_TEV_FROZEN_DEPTH (1u << 19)

// Alpha of the four colour registers from the last draw sent by gx_tev_apply; zeroed by init and
// shutdown.
float gx_last_registers_alpha[4];

void gx_tev_init(void) { memset(gx_last_registers_alpha, 0, sizeof gx_last_registers_alpha); }

void gx_tev_shutdown(void) { gx_tev_init(); }

// count must stay below 32 or the mask shift is undefined; every caller here passes at most 16.
// Example: gx_tev_bits(0x1234, 4, 4) gives 3.
static uint32_t gx_tev_bits(uint32_t value, int first, int count) { return (value >> first) & ((1u << count) - 1); }

// Texture mode 0 and texture image 0 of map n.
static uint32_t gx_tev_mode0(uint32_t map) { return gx.bp[(map < 4 ? 0x80u : 0xA0u) + (map & 3)]; }
// Maps 0-3 use the block at 0x88 and maps 4-7 the block at 0xA8; `map & 3` keeps the index inside
// one block of four words.
static uint32_t gx_tev_image0(uint32_t map) { return gx.bp[(map < 4 ? 0x88u : 0xA8u) + (map & 3)]; }

// Clamps the stage count to 1..GX_TEV_STAGES before making it an index, so a count of 0 gives
// stage 0 and a count too large gives the top stage; every loop over stages in the writers and in
// gx_tev_uses_of goes through this.
static uint32_t gx_tev_last_stage(const gx_tev_recipe *tev) {
    uint32_t stages = tev->stages;
    return (stages < 1 ? 1 : stages > GX_TEV_STAGES ? GX_TEV_STAGES : stages) - 1;
}

// The coordinate a stage or indirect stage reads: uv0 stands for all of them when none are made.
static uint32_t gx_tev_coordinate(const gx_tev_recipe *tev, uint32_t coordinate) {
    // The mask keeps any stored coordinate inside the eight uv names and map_size entries the text
    // can refer to.
    return tev->no_coordinates ? 0 : coordinate & 7;
}

// ---- what the text uses ----

// Whether an input of the stage reads colour input `color` or `color_too`, or alpha input `alpha`.
static bool gx_tev_reads_input(const gx_tev_stage *stage, uint32_t color, uint32_t color_too, uint32_t alpha) {
    // Colour inputs are 4-bit codes and alpha inputs 3-bit codes; in the writer's tables colour
    // 8/9 are T, 10/11 are C, 14 is K, and alpha 4, 5 and 6 are T.a, C.a and KA.
    for (int i = 0; i < 4; i++) {
        uint32_t c = stage->color_input[i] & 15u;
        if (c == color || c == color_too || (stage->alpha_input[i] & 7u) == alpha)
            return true;
    }
    return false;
}

static bool gx_tev_reads_texture(const gx_tev_stage *stage) { return gx_tev_reads_input(stage, 8, 9, 4); }
static bool gx_tev_reads_raster(const gx_tev_stage *stage) { return gx_tev_reads_input(stage, 10, 11, 5); }
// Only one colour code reads K, so it is passed for both colour arguments.
static bool gx_tev_reads_konst(const gx_tev_stage *stage) { return gx_tev_reads_input(stage, 14, 14, 6); }

// Whether stage s declares T: an input reads it, or the depth texture is taken from it.
static bool gx_tev_texture_wanted(const gx_tev_recipe *tev, uint32_t s) {
    // Depth modes 1 and 2 take the depth texture from the last stage's T, so that stage needs T
    // declared even when no input names it.
    const gx_tev_stage *stage = &tev->stage[s];
    bool depth = s == gx_tev_last_stage(tev) && (tev->depth_mode == 1 || tev->depth_mode == 2);
    // The stored flag is ORed with a fresh check of the inputs, so this answer and the text it
    // gates agree for any recipe contents.
    return stage->texture_needed || depth || gx_tev_reads_texture(stage);
}

static bool gx_tev_raster_wanted(const gx_tev_stage *stage) { return stage->raster_needed || gx_tev_reads_raster(stage); }

// Adds one stage's needs to the masks; each test here mirrors a branch of gx_tev_write_stage and
// its helpers, so a name is declared exactly when the stage text reads it.
static void gx_tev_uses_stage(const gx_tev_recipe *tev, uint32_t s, gx_tev_uses *uses) {
    const gx_tev_stage *stage = &tev->stage[s];
    if (stage->texel_computed)
        uses->coordinates |= 1u << gx_tev_coordinate(tev, stage->coordinate);
    // The indirect fetch samples the indirect stage's own map at its own coordinate, and only a
    // stage that computes texels writes that fetch.
    if (stage->texel_computed && stage->indirect_on) {
        const gx_tev_indirect *indirect = &tev->indirect[stage->indirect_stage & 3];
        uses->maps |= 1u << (indirect->map & 7);
        uses->coordinates |= 1u << gx_tev_coordinate(tev, indirect->coordinate);
        if (stage->bump_alpha)
            uses->bump_alpha = true;
    }
    if (gx_tev_texture_wanted(tev, s) && stage->texture_on) {
        uses->maps |= 1u << (stage->map & 7);
        // The indirect lookup samples through `stepped` instead of a uv, so the stage's coordinate
        // is needed only through the texel step counted above.
        if (!(stage->indirect_read && stage->texel_computed))
            uses->coordinates |= 1u << gx_tev_coordinate(tev, stage->coordinate);
    }
    if (gx_tev_raster_wanted(stage)) {
        // Raster source 2 writes a zero colour and needs no input; sources 5 and 6 read the
        // bump-alpha variable instead of a colour.
        if (stage->raster_source <= 1)
            uses->colors |= 1u << stage->raster_source;
        else if (stage->raster_source == 5 || stage->raster_source == 6)
            uses->bump_alpha = true;
    }
}

// Builds every mask from the recipe alone, with no BP reads, so a recipe read back from disk gives
// the same declarations it gave when it was made.
void gx_tev_uses_of(const gx_tev_recipe *tev, gx_tev_uses *uses) {
    *uses = {};
    uses->stages = gx_tev_last_stage(tev) + 1;
    // Starts from the recipe-wide flag so the variable is declared whenever any read indirect
    // command asked for bump alpha, even one on a stage that writes no fetch.
    uses->bump_alpha = tev->bump_alpha != 0;
    for (uint32_t s = 0; s < uses->stages; s++)
        gx_tev_uses_stage(tev, s, uses);
    // With no coordinates the text declares a local uv0 of zero instead of a varying, so no
    // coordinate input may be declared or asked of the vertex stage.
    if (tev->no_coordinates)
        uses->coordinates = 0;
}

// Gives the three masks of gx_tev_uses_of and drops the stage count and bump-alpha flag.
void gx_tev_reads(const gx_tev_recipe *tev, uint32_t *maps, uint32_t *coordinates, uint32_t *colors) {
    gx_tev_uses uses;
    gx_tev_uses_of(tev, &uses);
    *maps = uses.maps;
    *coordinates = uses.coordinates;
    *colors = uses.colors;
}

// ---- reading the recipe ----

static void gx_tev_read_combiners(gx_tev_stage *stage, uint32_t color, uint32_t alpha) {
    // Colour input a sits in bits 12-15 down to d in bits 0-3; alpha input a sits in bits 13-15
    // down to d in bits 4-6, leaving alpha bits 0-3 for the two swap-table selects.
    for (int i = 0; i < 4; i++) {
        stage->color_input[i] = (uint8_t)gx_tev_bits(color, 12 - 4 * i, 4);
        stage->alpha_input[i] = (uint8_t)gx_tev_bits(alpha, 13 - 3 * i, 3);
    }
    // A bias of 3 turns the stage into a compare; then scale picks the compare width instead of a
    // multiplier.
    stage->color_bias = (uint8_t)gx_tev_bits(color, 16, 2);
    stage->color_subtract = (uint8_t)gx_tev_bits(color, 18, 1);
    stage->color_clamp = (uint8_t)gx_tev_bits(color, 19, 1);
    stage->color_scale = (uint8_t)gx_tev_bits(color, 20, 2);
    stage->color_destination = (uint8_t)gx_tev_bits(color, 22, 2);
    stage->alpha_bias = (uint8_t)gx_tev_bits(alpha, 16, 2);
    stage->alpha_subtract = (uint8_t)gx_tev_bits(alpha, 18, 1);
    stage->alpha_clamp = (uint8_t)gx_tev_bits(alpha, 19, 1);
    stage->alpha_scale = (uint8_t)gx_tev_bits(alpha, 20, 2);
    stage->alpha_destination = (uint8_t)gx_tev_bits(alpha, 22, 2);
}

// The swap table t (0-3) from the konst registers: red/green, then blue/alpha selects.
static uint8_t gx_tev_swap_table(uint32_t table) {
    // The same konst words also hold the konst selects from bit 4 up. The packed byte keeps red in
    // bits 0-1, green 2-3, blue 4-5 and alpha 6-7. Example: first 0b0100 and second 0b1110 give
    // 0xE4, written as ".rgba".
    uint32_t first = gx.bp[GX_TEV_KONST + 2 * table], second = gx.bp[GX_TEV_KONST + 2 * table + 1];
    return (uint8_t)((first & 3) | ((first >> 2) & 3) << 2 | (second & 3) << 4 | ((second >> 2) & 3) << 6);
}

// Runs only for a nonzero command word; the stage is marked as computing texels and reading
// through them even when the checks below find no indirect stage to use.
static void gx_tev_read_indirect(gx_tev_recipe *tev, gx_tev_stage *stage, uint32_t command, uint32_t order,
                                 uint32_t indirect_stages) {
    stage->texel_computed = 1;
    stage->indirect_read = 1;
    // Same order bits as the direct coordinate; if the stage also turns on its texture this is
    // overwritten by the clamped value.
    stage->coordinate = (uint8_t)gx_tev_bits(order, 3, 3);
    stage->wrap_s = (uint8_t)gx_tev_bits(command, 13, 3);
    stage->wrap_t = (uint8_t)gx_tev_bits(command, 16, 3);
    stage->add_previous = (uint8_t)gx_tev_bits(command, 20, 1);
    // The matrix field is 0 for none or 1-3 for matrix index plus one; kind 0 is a full matrix,
    // while kinds 1 and 2 scale by one value in the writer.
    uint32_t matrix = gx_tev_bits(command, 9, 2), kind = gx_tev_bits(command, 11, 2);
    if (kind == 3) {
        debug_unsupported("gx.0x10_0x1f_indirect_stage_commands", "indirect matrix kind", 3);
        // An unsupported kind drops the matrix, so only bump alpha, wrapping and add-previous
        // remain for the stage.
        matrix = 0;
    }
    uint32_t which = gx_tev_bits(command, 0, 2), bump = gx_tev_bits(command, 7, 2);
    // A reference to an indirect stage beyond the enabled count, or a command with neither matrix
    // nor bump alpha, leaves only the texel step, wrap and add-previous.
    if (which >= indirect_stages || (matrix == 0 && bump == 0))
        return;
    stage->indirect_on = 1;
    stage->indirect_stage = (uint8_t)which;
    stage->indirect_format = (uint8_t)gx_tev_bits(command, 2, 2);
    stage->bump_alpha = (uint8_t)bump;
    tev->bump_alpha |= bump != 0;
    stage->indirect_matrix = (uint8_t)matrix;
    // Kind and bias matter only with a matrix, so otherwise they stay zero in the recipe.
    if (matrix) {
        stage->indirect_kind = (uint8_t)kind;
        stage->indirect_bias = (uint8_t)gx_tev_bits(command, 4, 3);
    }
    gx_tev_indirect *indirect = &tev->indirect[which];
    // Six bits per indirect stage: map in bits 0-2, coordinate in bits 3-5. Example: stage 2
    // shifts by 12.
    uint32_t sources = gx.bp[GX_TEV_INDIRECT_SOURCES] >> (6 * which);
    indirect->map = (uint8_t)(sources & 7);
    indirect->coordinate = (uint8_t)((sources >> 3) & 7);
    // Two indirect stages per scale word, 8 bits each with s in the low nibble. Example: stage 3
    // reads word 0x26 shifted by 8.
    uint32_t scales = gx.bp[GX_TEV_INDIRECT_SCALES + which / 2] >> (8 * (which & 1));
    indirect->scale_s = (uint8_t)(scales & 15);
    indirect->scale_t = (uint8_t)((scales >> 4) & 15);
}

static void gx_tev_read_stage(gx_tev_recipe *tev, uint32_t s, uint32_t coordinates, uint32_t indirect_stages) {
    gx_tev_stage *stage = &tev->stage[s];
    uint32_t color = gx.bp[GX_TEV_COMBINERS + 2 * s], alpha = gx.bp[GX_TEV_COMBINERS + 2 * s + 1];
    gx_tev_read_combiners(stage, color, alpha);
    // Two stages per order word, the odd one in the upper 12 bits: map in bits 0-2, coordinate
    // 3-5, texture enable bit 6, raster source 7-9.
    uint32_t order = gx.bp[GX_TEV_ORDERS + s / 2] >> (s & 1 ? 12 : 0);
    uint32_t command = gx.bp[GX_TEV_INDIRECT_COMMANDS + s];
    // A zero command means a plain lookup with no texel step.
    if (command)
        gx_tev_read_indirect(tev, stage, command, order, indirect_stages);
    bool last = s == gx_tev_last_stage(tev);
    // Relies on gx_tev_read_depth having run before the stages, since the last stage's need
    // depends on the depth mode.
    stage->texture_needed = gx_tev_reads_texture(stage) || (last && (tev->depth_mode == 1 || tev->depth_mode == 2));
    // A needed texture that stays off is written as a constant T: zero with no coordinates, one
    // when the enable bit is clear.
    if (stage->texture_needed && coordinates && (order & 0x40)) {
        stage->texture_on = 1;
        stage->map = (uint8_t)(order & 7);
        uint32_t coordinate = gx_tev_bits(order, 3, 3);
        // A coordinate the vertex stage does not make falls back to 0. Example: with 2
        // coordinates, select 5 becomes 0.
        stage->coordinate = (uint8_t)(coordinate < coordinates ? coordinate : 0);
        stage->swap = gx_tev_swap_table(gx_tev_bits(alpha, 2, 2));
    }
    if (gx_tev_reads_raster(stage)) {
        stage->raster_needed = 1;
        uint32_t source = gx_tev_bits(order, 7, 3);
        if (source >= 2 && source <= 4)
            debug_unsupported("gx.0x28_0x2f_stage_order", "stage raster source", source);
        // Sources 2-4 are reported, and they and source 7 are stored as 2, which the writer turns
        // into a zero colour.
        stage->raster_source = (uint8_t)(source <= 1 || source == 5 || source == 6 ? source : 2);
        stage->raster_swap = gx_tev_swap_table(gx_tev_bits(alpha, 0, 2));
    }
    if (gx_tev_reads_konst(stage)) {
        // Ten bits of konst select per stage, even stages at bit 4 and odd at bit 14; colour
        // select in the low 5 bits, alpha in the next 5. Example: stage 3 reads word 0xF7 shifted
        // by 14.
        uint32_t konst = gx.bp[GX_TEV_KONST + s / 2] >> (s & 1 ? 14 : 4);
        stage->konst_color = (uint8_t)(konst & 31);
        stage->konst_alpha = (uint8_t)((konst >> 5) & 31);
    }
}

// Depth: the frozen plane, or a depth texture, or nothing (step before the stages: the last
// stage's texture need depends on it).
static void gx_tev_read_depth(gx_tev_recipe *tev, gx_pixel_values *values) {
    // Op 1 adds the texture depth to the fragment depth (mode 1), any other nonzero op replaces it
    // (mode 2).
    uint32_t op = gx_tev_bits(gx.bp[GX_TEV_DEPTH_TEXTURE], 2, 2);
    // When the depth test runs early, a depth texture cannot change it, so the texture is dropped
    // below.
    bool early = (gx.bp[GX_BP_PIXEL_FORMAT] & 0x40) && (gx.bp[GX_TEV_DEPTH_MODE] & 1);
    if (gx.bp[GX_BP_GEN_MODE] & GX_TEV_FROZEN_DEPTH) {
        gx_frozen_plane_wanted = true;
        // Until the plane is known the draw keeps depth mode 0 and normal depth.
        if (!gx_frozen_plane_known) {
            gap_hit("pixel.z_freeze", 19);
            return;
        }
        if (op)
            debug_unsupported("pixel.z_freeze", "frozen depth with a depth texture as well", op);
        // The plane shares alpha_settings.w with the depth-texture bias and takes
        // fog_range_center.z and .w, which the fog values never write, since the two depth modes
        // exclude each other.
        tev->depth_mode = 3;
        values->alpha_settings[3] = gx_frozen_plane.c;
        values->fog_range_center[2] = gx_frozen_plane.a;
        values->fog_range_center[3] = gx_frozen_plane.b;
        return;
    }
    if (!op)
        return;
    if (early) {
        // Reported only when fog is on, because fog reads the written depth the dropped texture
        // would have changed.
        if (gx_tev_bits(gx.bp[GX_TEV_FOG_C], 21, 3))
            debug_unsupported("pixel.z_compare_location_early_z", "depth texture seen by fog after an early depth test", op);
        return;
    }
    tev->depth_mode = op == 1 ? 1 : 2;
    // 24-bit bias scaled so 0xFFFFFF gives 1.0; example 0x800000 gives about 0.5.
    values->alpha_settings[3] = (float)(gx.bp[GX_TEV_DEPTH_BIAS] & 0xFFFFFF) / 16777215.0f;
}

static void gx_tev_read_alpha_test(gx_tev_recipe *tev, gx_pixel_values *values) {
    uint32_t test = gx.bp[GX_TEV_ALPHA_TEST];
    // Two 3-bit compare codes and a 2-bit join; the writer treats joins 0-3 as and, or, not-equal
    // and equal.
    tev->alpha_compare[0] = (uint8_t)gx_tev_bits(test, 16, 3);
    tev->alpha_compare[1] = (uint8_t)gx_tev_bits(test, 19, 3);
    tev->alpha_join = (uint8_t)gx_tev_bits(test, 22, 2);
    bool both = tev->alpha_compare[0] == GX_TEV_ALWAYS && tev->alpha_compare[1] == GX_TEV_ALWAYS;
    bool either = tev->alpha_compare[0] == GX_TEV_ALWAYS || tev->alpha_compare[1] == GX_TEV_ALWAYS;
    // The test is left out only when it cannot fail: an and of two always-passes, or an or with
    // one; every other case, including the two equality joins, keeps it.
    tev->alpha_test = !((tev->alpha_join == 0 && both) || (tev->alpha_join == 1 && either));
    if (tev->alpha_test) {
        // References go to alpha_settings.x and .y only when tested; otherwise they stay at the
        // zero set by gx_tev_read.
        values->alpha_settings[0] = (float)(test & 0xFF) / 255.0f;
        values->alpha_settings[1] = (float)((test >> 8) & 0xFF) / 255.0f;
    }
}

static void gx_tev_read_output(gx_tev_recipe *tev) {
    uint32_t fog = gx.bp[GX_TEV_FOG_C];
    // Type 0 means no fog; types 4-7 pick an exponential curve in the writer, and types 1-3 get
    // none and are drawn linearly.
    tev->fog_type = (uint8_t)gx_tev_bits(fog, 21, 3);
    if (tev->fog_type == 1 || tev->fog_type == 3)
        debug_unsupported("pixel.fog_linear_exp_exp2_backward_exp_backwar", "fog type, drawn as linear", tev->fog_type);
    tev->fog_orthographic = (uint8_t)gx_tev_bits(fog, 20, 1);
    tev->fog_range = (uint8_t)gx_tev_bits(gx.bp[GX_TEV_FOG_RANGE], 10, 1);
    tev->constant_alpha = gx_constant_alpha_used();
    uint32_t blend = gx.bp[GX_TEV_BLEND_MODE];
    // Logic ops apply only in blend mode 2; opcode 0 becomes 1, written as zero; 10 or 15 become
    // 2, written as one; 12 becomes 3, inverted; all others leave the colour as it is.
    if ((blend & 3) == 2) {
        uint32_t op = gx_tev_bits(blend, 12, 4);
        tev->logic_op = op == 0 ? 1 : op == 10 || op == 15 ? 2 : op == 12 ? 3 : 0;
    }
}

// Only maps the text samples are read, so other maps never change the recipe or their size and
// bias values.
static void gx_tev_read_maps(gx_tev_recipe *tev, gx_pixel_values *values, uint32_t maps) {
    for (uint32_t map = 0; map < 8; map++) {
        if (!((maps >> map) & 1))
            continue;
        uint32_t mode = gx_tev_mode0(map), image = gx_tev_image0(map);
        // Both sizes are 10-bit fields plus one, so a field of 0 means 1 and the largest is 1024.
        values->map_size[map][0] = (float)(gx_tev_bits(image, 0, 10) + 1);
        values->map_size[map][1] = (float)(gx_tev_bits(image, 10, 10) + 1);
        bool mipmapped = gx_tev_bits(mode, 5, 2) != 0;
        // Such maps are sampled with textureGrad and per-axis derivatives instead of plain
        // texture().
        if ((mode & 0x100) && (mipmapped || ((mode >> 4) & 1) != ((mode >> 7) & 1)))
            tev->gradient_maps |= (uint8_t)(1u << map);
        // Signed 8-bit bias in 1/32 steps, used only with mipmaps. Example: field 0xF0 is -16,
        // giving -0.5.
        int8_t bias = (int8_t)gx_tev_bits(mode, 9, 8);
        if (mipmapped && bias) {
            tev->biased_maps |= (uint8_t)(1u << map);
            values->map_bias[map / 4][map % 4] = (float)bias / 32.0f;
        }
    }
}

// ---- pixel values ----

static float gx_tev_signed11(uint32_t value) { return (float)((int32_t)(value << 21) >> 21) / 255.0f; }

// A colour register pair: red and alpha, then blue and green, 11-bit signed components.
static void gx_tev_register(const uint32_t *pair, float out[4]) {
    // Each component is sign-extended from 11 bits by shifting it to the top and back, then
    // divided by 255. Example: 0x3FF gives 1023/255, 0x7FF gives -1/255. Output is stored in rgba
    // order.
    out[0] = gx_tev_signed11(pair[0]);
    out[3] = gx_tev_signed11(pair[0] >> 12);
    out[2] = gx_tev_signed11(pair[1]);
    out[1] = gx_tev_signed11(pair[1] >> 12);
}

// Three words per matrix, each holding the s element in bits 0-10 and the t element in bits 11-21
// as signed 11-bit values over 1024.
static void gx_tev_read_indirect_matrix(gx_pixel_values *values, uint32_t m) {
    const uint32_t *words = &gx.bp[GX_TEV_INDIRECT_MATRICES + 3 * m];
    // The 6-bit exponent is split into 2-bit pieces across bits 22-23 of the three words; exponent
    // 17 gives a scale of 1.
    uint32_t exponent = gx_tev_bits(words[0], 22, 2) | gx_tev_bits(words[1], 22, 2) << 2 | gx_tev_bits(words[2], 22, 2) << 4;
    float scale = ldexpf(1.0f, (int)exponent - 17);
    for (int k = 0; k < 3; k++) {
        values->indirect_row_s[m][k] = (float)((int32_t)(words[k] << 21) >> 21) / 1024.0f * scale;
        values->indirect_row_t[m][k] = (float)((int32_t)((words[k] >> 11) << 21) >> 21) / 1024.0f * scale;
    }
    // The bare scale is kept in .w for the one-value matrix kinds in gx_tev_write_indirect.
    values->indirect_row_s[m][3] = scale;
}

// A fog factor: the 20 bits are the top of a float.
static float gx_tev_fog_float(uint32_t bits) {
    // The 20 bits become the sign, 8-bit exponent and top 11 mantissa bits of an IEEE single, the
    // low 12 bits zero; memcpy reinterprets them. Example: 0x3F800 becomes 1.0.
    uint32_t word = (bits & 0xFFFFF) << 12;
    float value;
    memcpy(&value, &word, 4);
    return value;
}

static void gx_tev_read_fog_values(gx_pixel_values *values) {
    uint32_t color = gx.bp[GX_TEV_FOG_COLOR];
    // Kept as 0-255 values, since the fog text converts them to integers directly.
    values->fog_color[0] = (float)((color >> 16) & 0xFF);
    values->fog_color[1] = (float)((color >> 8) & 0xFF);
    values->fog_color[2] = (float)(color & 0xFF);
    uint32_t a = gx.bp[GX_TEV_FOG_A], c = gx.bp[GX_TEV_FOG_C];
    bool a_special = gx_tev_bits(a, 11, 8) == 0xFF, c_special = gx_tev_bits(c, 11, 8) == 0xFF;
    // When both exponent fields are all ones, A becomes 0 and C becomes infinite, +inf if either
    // sign bit is set; the clamp in the text then gives fog 0 for +inf and 1 for -inf.
    if (a_special && c_special) {
        values->fog_settings[0] = 0.0f;
        values->fog_settings[1] = ((a | c) & (1u << 19)) ? INFINITY : -INFINITY;
    } else {
        values->fog_settings[0] = gx_tev_fog_float(a);
        values->fog_settings[1] = gx_tev_fog_float(c);
    }
    values->fog_settings[2] = (float)(gx.bp[GX_TEV_FOG_B_MAGNITUDE] & 0xFFFFFF);
    uint32_t shift = gx.bp[GX_TEV_FOG_B_SHIFT];
    // Clamped to 31 because the text uses it as an integer shift amount.
    values->fog_settings[3] = (float)(shift > 31 ? 31 : shift);
    values->fog_range_center[0] = (float)gx_tev_bits(gx.bp[GX_TEV_FOG_RANGE], 0, 10) - 342.0f;
    // The raw bits of XF word 0x101A are taken as a float; the range text divides the horizontal
    // offset by it.
    memcpy(&values->fog_range_center[1], &gx.xf[0x101A], 4);
    for (int k = 0; k < 10; k++) {
        // Ten 12-bit factors, two per word after the range word, low half first; each is scaled by
        // 1/64, so 256 gives 4.0. They fill three vec4 in order, leaving the last two entries
        // unused.
        uint32_t factor = gx_tev_bits(gx.bp[GX_TEV_FOG_RANGE + 1 + k / 2], 12 * (k & 1), 12);
        values->fog_range_k[k / 4][k % 4] = (float)factor * 4.0f / 256.0f;
    }
}

static void gx_tev_read_values(const gx_tev_recipe *tev, gx_pixel_values *values, const gx_tev_uses *uses) {
    for (int r = 0; r < 4; r++) {
        // Bank 0 holds the colour registers and bank 1 the konst colours, two words per register.
        gx_tev_register(&gx.tev_values[0][2 * r], values->reg[r]);
        gx_tev_register(&gx.tev_values[1][2 * r], values->konst[r]);
    }
    values->alpha_settings[2] = (float)(gx.bp[GX_TEV_CONSTANT_ALPHA] & 0xFF) / 255.0f;
    uint32_t matrices = 0;
    // Only matrices a drawn indirect stage uses are read; the others stay zero. Matrix field m
    // maps to bit m-1.
    for (uint32_t s = 0; s < uses->stages; s++)
        if (tev->stage[s].indirect_on && tev->stage[s].indirect_matrix)
            matrices |= 1u << (tev->stage[s].indirect_matrix - 1);
    for (uint32_t m = 0; m < 3; m++)
        if ((matrices >> m) & 1)
            gx_tev_read_indirect_matrix(values, m);
    for (uint32_t n = 0; n < 8; n++)
        if ((uses->coordinates >> n) & 1 || (n == 0 && tev->no_coordinates)) {
            values->map_size[n][2] = (float)(gx_tev_bits(gx.bp[GX_TEV_COORDINATE_SIZES + 2 * n], 0, 16) + 1);
            values->map_size[n][3] = (float)(gx_tev_bits(gx.bp[GX_TEV_COORDINATE_SIZES + 2 * n + 1], 0, 16) + 1);
        }
    gx_tev_read_fog_values(values);
}

// The order matters: depth before stages, add-previous after every stage is read, the flags that
// gx_tev_uses_of reads before it runs, and maps and values only for what it reports.
uint32_t gx_tev_read(gx_tev_recipe *tev, gx_pixel_values *values) {
    *tev = {};
    *values = {};
    uint32_t mode = gx.bp[GX_BP_GEN_MODE];
    // A 4-bit field plus one, so 1 to 16 stages.
    tev->stages = (uint8_t)(gx_tev_bits(mode, 10, 4) + 1);
    // A count of zero switches the text to a local uv0 of zero; selects at or above the count fall
    // back to 0 in gx_tev_read_stage.
    uint32_t coordinates = gx_tev_bits(mode, 0, 4);
    tev->no_coordinates = coordinates == 0;
    gx_tev_read_depth(tev, values);
    uint32_t indirect_stages = gx_tev_bits(mode, 16, 3);
    for (uint32_t s = 0; s < tev->stages; s++)
        gx_tev_read_stage(tev, s, coordinates, indirect_stages);
    // A stage that adds the previous stage's step needs that stage to compute texels too, so it is
    // marked and its coordinate read from its own order bits even when it has no indirect command.
    for (uint32_t s = 1; s < tev->stages; s++)
        if (tev->stage[s].add_previous) {
            gx_tev_stage *before = &tev->stage[s - 1];
            before->texel_computed = 1;
            before->coordinate = (uint8_t)gx_tev_bits(gx.bp[GX_TEV_ORDERS + (s - 1) / 2] >> ((s - 1) & 1 ? 12 : 0), 3, 3);
        }
    const gx_tev_stage *last = &tev->stage[tev->stages - 1];
    // If either clamp of the final stage is off, the text wraps the result to 8 bits per channel.
    tev->output_wraps = !last->color_clamp || !last->alpha_clamp;
    if (tev->depth_mode == 1 || tev->depth_mode == 2) {
        // A depth copy is read straight from .r; any other map is decoded by the format in bits
        // 0-1.
        tev->depth_copy = gx_copy_is_depth(last->map);
        if (!tev->depth_copy)
            tev->depth_format = (uint8_t)gx_tev_bits(gx.bp[GX_TEV_DEPTH_TEXTURE], 0, 2);
    }
    uint32_t zmode = gx.bp[GX_TEV_DEPTH_MODE];
    // The frozen plane writes gl_FragDepth, so it rules out early tests.
    tev->early_tests = (zmode & 1) && (zmode & 0x10) && (gx.bp[GX_BP_PIXEL_FORMAT] & 0x40) && tev->depth_mode != 3;
    gx_tev_read_alpha_test(tev, values);
    gx_tev_read_output(tev);
    gx_tev_uses uses;
    gx_tev_uses_of(tev, &uses);
    gx_tev_read_maps(tev, values, uses.maps);
    gx_tev_read_values(tev, values, &uses);
    // The maps the text samples, for the caller to bind.
    return uses.maps;
}

uint32_t gx_tev_apply(gx_tev_recipe *tev) {
    gx_pixel_values values;
    uint32_t maps = gx_tev_read(tev, &values);
    // Sent as constant block 0, the block the text declares as PixelValues.
    gx_constants_send(0, &values, sizeof values);
    for (int r = 0; r < 4; r++)
        gx_last_registers_alpha[r] = values.reg[r][3];
    return maps;
}

// ---- no fog ----

bool gx_fog_none_between(float near, float far) {
    // Tells whether fog stays below one step over the depth range near..far. It answers false for
    // no fog, types 6-7, a NaN factor or a non-positive divisor.
    uint32_t fog = gx.bp[GX_TEV_FOG_C];
    uint32_t type = gx_tev_bits(fog, 21, 3);
    if (type == 0 || (type & 6) == 6)
        return false;
    gx_pixel_values values = {};
    gx_tev_read_fog_values(&values);
    float a = values.fog_settings[0], c = values.fog_settings[1];
    if (isnan(a) || isnan(c))
        return false;
    // The range is widened by 256 units of 1/2^24 on each side and clamped to 24 bits. Example:
    // near 0.5 gives 8388352.
    double lo = floor((double)near * 16777216.0) - 256, hi = ceil((double)far * 16777216.0) + 256;
    int64_t depths[2] = {(int64_t)fmin(fmax(lo, 0.0), 16777215.0), (int64_t)fmin(fmax(hi, 0.0), 16777215.0)};
    double largest = -INFINITY;
    // Both distance formulas change monotonically with depth while the divisor stays positive, so
    // the largest value is at one of the two ends.
    if (gx_tev_bits(fog, 20, 1)) {
        for (int64_t depth : depths)
            largest = fmax(largest, (double)a * (double)depth / 16777216.0);
    } else {
        uint32_t shift = gx.bp[GX_TEV_FOG_B_SHIFT] > 31 ? 31 : gx.bp[GX_TEV_FOG_B_SHIFT];
        int64_t magnitude = gx.bp[GX_TEV_FOG_B_MAGNITUDE] & 0xFFFFFF;
        for (int64_t depth : depths) {
            int64_t bottom = magnitude - (depth >> shift);
            if (bottom <= 0)
                return false;
            largest = fmax(largest, (double)a * 16777216.0 / (double)bottom);
        }
    }
    // The linear threshold is 0.4/256, under the half step at which round(fog * 256) first reaches
    // 1.
    double threshold = type == 2 ? 0.0015625 : 0.0002817763751736257;
    return largest - (double)c < threshold;
}

// ---- writing the fragment shader ----

static void gx_tev_write_declarations(const gx_tev_recipe *tev, bool bounding_box, const gx_tev_uses *uses,
                                      gx_text *text) {
    // The early-test layout is emitted only under GX_EARLY_TESTS, so the code compiling the text
    // can leave it out.
    if (tev->early_tests)
        gx_text_put(text, "#ifdef GX_EARLY_TESTS\nlayout(early_fragment_tests) in;\n#endif\n");
    // The block holds 31 vec4, 496 bytes, in the same order as gx_pixel_values; changing either
    // side means changing both.
    gx_text_add(text,
                "GX_BLOCK(%d) uniform PixelValues {\n  vec4 reg[4]; vec4 konst[4]; vec4 alpha_settings;\n"
                "  vec4 indirect_row_s[%d]; vec4 indirect_row_t[%d]; vec4 map_size[%d]; vec4 map_bias[%d];\n"
                "  vec4 fog_color, fog_settings, fog_range_center; vec4 fog_range_k[3];\n};\n",
                0, 3, 3, 8, 2);
    for (int n = 0; n < 8; n++) {
        if ((uses->maps >> n) & 1)
            gx_text_add(text, "GX_MAP(%d) uniform sampler2D map%d;\n", n, n);
        // Coordinate n lives at location n, as vec3 when marked projective; the colours follow at
        // locations 8 and 9.
        if ((uses->coordinates >> n) & 1)
            gx_text_add(text, "GX_VARYING(%d) in vec%d v_uv%d;\n", n, (tev->projective >> n) & 1 ? 3 : 2, n);
    }
    for (int c = 0; c < 2; c++)
        if ((uses->colors >> c) & 1)
            gx_text_add(text, "GX_VARYING(%d) in vec4 v_color%d;\n", 8 + c, c);
    if (bounding_box)
        gx_text_put(text, "GX_BOUNDING_BOX coherent buffer BoundingBox { int bounding_box[4]; };\n");
    gx_text_put(text, "layout(location = 0, index = 0) out vec4 out_color;\n");
    // Without a second output, blend_alpha is a plain global so the later assignment still
    // compiles.
    if (gx_blend_needs_second_output(tev))
        gx_text_put(text, "#ifdef GX_NO_DUAL_SOURCE\nvec4 blend_alpha;\n#else\n"
                          "layout(location = 0, index = 1) out vec4 blend_alpha;\n#endif\n");
    else
        gx_text_put(text, "vec4 blend_alpha;\n");
}

static void gx_tev_write_start(const gx_tev_recipe *tev, const gx_tev_uses *uses, gx_text *text) {
    // R0-R3 are writable copies of the registers; `stepped` carries the texel step from one stage
    // to the next for add-previous.
    gx_text_put(text, "void main() {\n  vec4 R0 = reg[0], R1 = reg[1], R2 = reg[2], R3 = reg[3];\n"
                      "  vec2 stepped = vec2(0.0);\n");
    if (uses->bump_alpha)
        gx_text_put(text, "  int bump_alpha = 0;\n");
    if (tev->no_coordinates)
        gx_text_put(text, "  vec2 uv0 = vec2(0.0);\n");
    for (int n = 0; n < 8; n++) {
        if (!((uses->coordinates >> n) & 1))
            continue;
        if ((tev->projective >> n) & 1)
            gx_text_add(text, "  vec2 uv%d = v_uv%d.z != 0.0 ? v_uv%d.xy / v_uv%d.z : v_uv%d.xy;\n", n, n, n, n, n);
        else
            gx_text_add(text, "  vec2 uv%d = v_uv%d;\n", n, n);
    }
    if (tev->depth_mode == 1 || tev->depth_mode == 2)
        gx_text_put(text, "  vec4 depth_texture;\n");
}

static void gx_tev_write_wrap(const gx_tev_stage *stage, gx_text *text) {
    for (int axis = 0; axis < 2; axis++) {
        char c = "xy"[axis];
        uint32_t wrap = (axis ? stage->wrap_t : stage->wrap_s) & 7;
        gx_text_add(text, "    texels.%c = ", c);
        // Wrap 0 keeps the value, 1-5 wrap at 512 >> wrap texels (1 gives 256, 5 gives 16), and
        // 6-7 give zero.
        if (wrap == 0)
            gx_text_add(text, "texels.%c;\n", c);
        else if (wrap <= 5)
            gx_text_add(text, "mod(texels.%c, %d.0);\n", c, 512 >> wrap);
        else
            gx_text_put(text, "0.0;\n");
    }
}

static void gx_tev_write_indirect(const gx_tev_recipe *tev, const gx_tev_stage *stage, gx_text *text) {
    static const int value_shift[4] = {0, 3, 4, 5}, bump_shift[4] = {0, 5, 4, 3};
    const gx_tev_indirect *indirect = &tev->indirect[stage->indirect_stage & 3];
    uint32_t coordinate = gx_tev_coordinate(tev, indirect->coordinate), map = indirect->map & 7;
    uint32_t format = stage->indirect_format & 3;
    // Fetches at the indirect coordinate in its texel units, shrunk by 2 to the scale, then
    // normalised by the indirect map's size.
    gx_text_add(text, "    vec2 fetch_at = uv%u * map_size[%u].zw / vec2(%d.0, %d.0) / map_size[%u].xy;\n", coordinate,
                coordinate, 1 << (indirect->scale_s & 15), 1 << (indirect->scale_t & 15), map);
    // bytes.x holds alpha, .y blue and .z green of the indirect texel, as 0-255 integers.
    gx_text_add(text, "    ivec3 bytes = ivec3(floor(texture(map%u, fetch_at).abg * 255.0 + 0.5));\n", map);
    if (stage->bump_alpha)
        gx_text_add(text, "    bump_alpha = (bytes.%c << %d) & 248;\n", "xyzx"[(stage->bump_alpha - 1) & 3],
                    bump_shift[format]);
    uint32_t matrix = stage->indirect_matrix & 3;
    if (!matrix)
        return;
    // Format 0 biases by -128, the others by 1, each applied only to components whose bias bit is
    // set.
    int bias = format == 0 ? -128 : 1, bits = stage->indirect_bias;
    gx_text_add(text, "    vec3 values = vec3(bytes >> %d) + vec3(%d.0, %d.0, %d.0);\n", value_shift[format],
                bits & 1 ? bias : 0, bits & 2 ? bias : 0, bits & 4 ? bias : 0);
    // Kind 0 multiplies by the full matrix; kinds 1 and 2 scale `scaled` by one value, which the
    // texel writer always declares first.
    if (stage->indirect_kind == 0)
        gx_text_add(text, "    texels += vec2(dot(indirect_row_s[%u].xyz, values), dot(indirect_row_t[%u].xyz, values));\n",
                    matrix - 1, matrix - 1);
    else
        gx_text_add(text, "    texels += scaled * values.%c / 256.0 * indirect_row_s[%u].w;\n",
                    stage->indirect_kind == 1 ? 'x' : 'y', matrix - 1);
}

static void gx_tev_write_texel(const gx_tev_recipe *tev, const gx_tev_stage *stage, gx_text *text) {
    uint32_t coordinate = gx_tev_coordinate(tev, stage->coordinate);
    // Texels are in coordinate-size units, so wrap and offsets work in texels.
    gx_text_add(text, "    vec2 scaled = uv%u * map_size[%u].zw, texels = scaled;\n", coordinate, coordinate);
    gx_tev_write_wrap(stage, text);
    if (stage->indirect_on)
        gx_tev_write_indirect(tev, stage, text);
    // With add-previous the texels sum onto the step left by the stage before.
    gx_text_add(text, "    stepped = %s;\n", stage->add_previous ? "stepped + texels" : "texels");
}

static void gx_tev_write_swap(uint32_t swap, gx_text *text) {
    // Each 2-bit field picks one component letter in rgba order; the trailing zero ends the
    // string.
    char letters[8] = {'.', "rgba"[swap & 3], "rgba"[(swap >> 2) & 3], "rgba"[(swap >> 4) & 3], "rgba"[(swap >> 6) & 3],
                       ';', '\n', 0};
    gx_text_put(text, letters);
}

static void gx_tev_write_texture(const gx_tev_recipe *tev, const gx_tev_stage *stage, gx_text *text) {
    uint32_t map = stage->map & 7, coordinate = gx_tev_coordinate(tev, stage->coordinate);
    if (!stage->texture_on) {
        // A needed texture that stays off reads as 0 with no coordinates and as 1 otherwise,
        // matching gx_tev_read_stage.
        gx_text_add(text, "    vec4 T = vec4(%s);\n", tev->no_coordinates ? "0.0" : "1.0");
        return;
    }
    bool biased = (tev->biased_maps >> map) & 1;
    if (stage->indirect_read && stage->texel_computed) {
        // The step is in texels, so dividing by the map's size normalises it; level 0 avoids
        // derivatives of the stepped value.
        gx_text_add(text, "    vec4 T = textureLod(map%u, stepped / map_size[%u].xy, 0.0)", map, map);
    } else if ((tev->gradient_maps >> map) & 1) {
        gx_text_add(text, "    vec2 D = abs(dFdx(uv%u)) + abs(dFdy(uv%u));\n", coordinate, coordinate);
        if (biased)
            gx_text_add(text, "    D *= exp2(map_bias[%u].%c);\n", map / 4, "xyzw"[map % 4]);
        gx_text_add(text, "    vec4 T = textureGrad(map%u, uv%u, vec2(D.x, 0.0), vec2(0.0, D.y))", map, coordinate);
    } else {
        gx_text_add(text, "    vec4 T = texture(map%u, uv%u", map, coordinate);
        if (biased)
            gx_text_add(text, ", map_bias[%u].%c", map / 4, "xyzw"[map % 4]);
        gx_text_put(text, ")");
    }
    gx_tev_write_swap(stage->swap, text);
}

static void gx_tev_write_raster(const gx_tev_stage *stage, gx_text *text) {
    switch (stage->raster_source) {
    case 0:
    case 1:
        // Sources 0 and 1 are the two vertex colours, swizzled by the raster swap table.
        gx_text_add(text, "    vec4 C = v_color%d", stage->raster_source);
        gx_tev_write_swap(stage->raster_swap, text);
        break;
    case 5: gx_text_put(text, "    vec4 C = vec4(float(bump_alpha) / 255.0);\n"); break;
    // Puts the top three bits into the low three, so 248 becomes 255.
    case 6: gx_text_put(text, "    vec4 C = vec4(float(bump_alpha | (bump_alpha >> 5)) / 255.0);\n"); break;
    default: gx_text_put(text, "    vec4 C = vec4(0.0);\n");
    }
}

static void gx_tev_write_konst(const gx_tev_stage *stage, gx_text *text) {
    // Selects 0-7 are fixed fractions (8 - k) / 8, so 0 gives 1.000 and 7 gives 0.125; 8-15 are
    // whole konst registers by k & 3; 16-31 take one component, (k - 16) / 4 picking r, g, b or a.
    // Example: 22 is konst[2].g.
    uint32_t k = stage->konst_color & 31, a = stage->konst_alpha & 31;
    gx_text_put(text, "    vec3 K = ");
    if (k < 8)
        gx_text_add(text, "vec3(%.3f);\n", (8 - k) * 0.125);
    else if (k < 16)
        gx_text_add(text, "konst[%u].rgb;\n", k & 3);
    else
        gx_text_add(text, "vec3(konst[%u].%c);\n", k & 3, "rgba"[(k - 16) / 4]);
    gx_text_put(text, "    float KA = ");
    if (a < 8)
        gx_text_add(text, "%.3f;\n", (8 - a) * 0.125);
    else if (a < 16)
        gx_text_add(text, "konst[%u].a;\n", a & 3);
    else
        gx_text_add(text, "konst[%u].%c;\n", a & 3, "rgba"[(a - 16) / 4]);
}

static void gx_tev_write_inputs(const gx_tev_stage *stage, gx_text *text) {
    static const char *const fixed_colors[8] = {"T.rgb", "vec3(T.a)", "C.rgb", "vec3(C.a)", "vec3(1.0)", "vec3(0.5)", "K",
                                                "vec3(0.0)"};
    static const char *const fixed_alphas[4] = {"T.a", "C.a", "KA", "0.0"};
    for (int i = 0; i < 4; i++) {
        char x = "abcd"[i];
        uint32_t color = stage->color_input[i] & 15, alpha = stage->alpha_input[i] & 7;
        gx_text_add(text, "    vec3 c%c = ", x);
        // Codes 0-7 are registers: even codes take rgb and odd codes alpha. Example: 5 gives
        // vec3(R2.a).
        if (color < 8)
            gx_text_add(text, color & 1 ? "vec3(R%u.a)" : "R%u.rgb", color / 2);
        else
            gx_text_put(text, fixed_colors[color - 8]);
        gx_text_add(text, "; float a%c = ", x);
        if (alpha < 4)
            gx_text_add(text, "R%u.a", alpha);
        else
            gx_text_put(text, fixed_alphas[alpha - 4]);
        gx_text_put(text, ";\n");
    }
}

// The left or right side of an 8-, 16- or 24-bit compare of input x.
static void gx_tev_write_compared(uint32_t scale, char x, gx_text *text) {
    // The bytes are read low first, so scale 1 compares 16-bit values and scale 2 compares 24-bit
    // ones.
    if (scale == 0)
        gx_text_add(text, "i%c.r", x);
    else if (scale == 1)
        gx_text_add(text, "(i%c.r + i%c.g * 256)", x, x);
    else
        gx_text_add(text, "(i%c.r + i%c.g * 256 + i%c.b * 65536)", x, x, x);
}

// Leaves the conditional open after "? " for the caller to add its value and ": 0" branch.
static void gx_tev_write_comparison(uint32_t scale, bool equal, gx_text *text) {
    gx_text_put(text, "(");
    gx_tev_write_compared(scale, 'a', text);
    gx_text_put(text, equal ? " == " : " > ");
    gx_tev_write_compared(scale, 'b', text);
    gx_text_put(text, " ? ");
}

// Scale 3 is one half; the compare modes read the index as a width instead.
static const char *const gx_tev_scales[4] = {"1.0", "2.0", "4.0", "0.5"};
// Bias 3 is the compare mode, handled apart, so its entry is empty.
static const char *const gx_tev_biases[4] = {"", " + 0.5", " - 0.5", ""};

static void gx_tev_write_color(const gx_tev_stage *stage, gx_text *text) {
    uint32_t scale = stage->color_scale & 3;
    if ((stage->color_bias & 3) != 3) {
        // mix(a, b, c) is a*(1-c) + b*c, added to or taken from d before the bias and scale.
        gx_text_add(text, "    vec3 color = (cd %c mix(ca, cb, cc)%s) * %s;\n", stage->color_subtract ? '-' : '+',
                    gx_tev_biases[stage->color_bias & 3], gx_tev_scales[scale]);
        return;
    }
    gx_text_put(text, "    vec3 color = cd + ");
    if (scale == 3) {
        // Compare scale 3 for colour works per channel, adding c's byte where a passes.
        gx_text_add(text, "vec3(%s(ia.rgb, ib.rgb)) * vec3(ic.rgb) / 255.0", stage->color_subtract ? "equal" : "greaterThan");
    } else {
        gx_tev_write_comparison(scale, stage->color_subtract, text);
        gx_text_put(text, "vec3(ic.rgb) / 255.0 : vec3(0.0))");
    }
    gx_text_put(text, ";\n");
}

static void gx_tev_write_alpha(const gx_tev_stage *stage, gx_text *text) {
    uint32_t scale = stage->alpha_scale & 3;
    if ((stage->alpha_bias & 3) != 3) {
        gx_text_add(text, "    float alpha = (ad %c mix(aa, ab, ac)%s) * %s;\n", stage->alpha_subtract ? '-' : '+',
                    gx_tev_biases[stage->alpha_bias & 3], gx_tev_scales[scale]);
        return;
    }
    gx_text_put(text, "    float alpha = ad + ");
    // For alpha, scale 3 compares the single alpha byte.
    if (scale == 3)
        gx_text_add(text, "(ia.a %s ib.a ? ", stage->alpha_subtract ? "==" : ">");
    else
        gx_tev_write_comparison(scale, stage->alpha_subtract, text);
    gx_text_put(text, "float(ic.a) / 255.0 : 0.0);\n");
}

static void gx_tev_write_stage(const gx_tev_recipe *tev, uint32_t s, gx_text *text) {
    const gx_tev_stage *stage = &tev->stage[s];
    gx_text_add(text, "  {  // Stage %u.\n", s);
    if (stage->texel_computed)
        gx_tev_write_texel(tev, stage, text);
    if (gx_tev_texture_wanted(tev, s)) {
        gx_tev_write_texture(tev, stage, text);
        if (s == gx_tev_last_stage(tev) && (tev->depth_mode == 1 || tev->depth_mode == 2))
            gx_text_put(text, "    depth_texture = T;\n");
    }
    if (gx_tev_raster_wanted(stage))
        gx_tev_write_raster(stage, text);
    gx_tev_write_konst(stage, text);
    gx_tev_write_inputs(stage, text);
    // The integer bytes are declared only when a compare reads them; & 255 wraps them to 8 bits.
    if ((stage->color_bias & 3) == 3 || (stage->alpha_bias & 3) == 3)
        gx_text_put(text, "    ivec4 ia = ivec4(floor(vec4(ca, aa) * 255.0 + 0.5)) & 255, "
                          "ib = ivec4(floor(vec4(cb, ab) * 255.0 + 0.5)) & 255;\n"
                          "    ivec4 ic = ivec4(floor(vec4(cc, ac) * 255.0 + 0.5)) & 255;\n");
    gx_tev_write_color(stage, text);
    gx_tev_write_alpha(stage, text);
    // The unclamped range matches the 11-bit signed registers, -1024 to 1023 over 255.
    static const char *const ranges[2] = {"-1024.0 / 255.0, 1023.0 / 255.0", "0.0, 1.0"};
    gx_text_add(text, "    R%d.rgb = clamp(color, %s);\n", stage->color_destination & 3, ranges[stage->color_clamp != 0]);
    gx_text_add(text, "    R%d.a = clamp(alpha, %s);\n  }\n", stage->alpha_destination & 3, ranges[stage->alpha_clamp != 0]);
}

static void gx_tev_write_alpha_test(const gx_tev_recipe *tev, gx_text *text) {
    static const char *const joins[4] = {" && ", " || ", " != ", " == "};
    static const char *const tests[8] = {"false",
                                         "result.a < alpha_settings.%c",
                                         "abs(result.a - alpha_settings.%c) < 0.002",
                                         "result.a <= alpha_settings.%c",
                                         "result.a > alpha_settings.%c",
                                         "abs(result.a - alpha_settings.%c) >= 0.002",
                                         "result.a >= alpha_settings.%c",
                                         "true"};
    gx_text_put(text, "  if (!((");
    // The first test compares with alpha_settings.x and the second with .y, the two references
    // from gx_tev_read_alpha_test.
    gx_text_add(text, tests[tev->alpha_compare[0] & 7], 'x');
    gx_text_add(text, ")%s(", joins[tev->alpha_join & 3]);
    gx_text_add(text, tests[tev->alpha_compare[1] & 7], 'y');
    // Discards when the joined result is false.
    gx_text_put(text, "))) discard;\n");
}

static void gx_tev_write_depth(const gx_tev_recipe *tev, gx_text *text) {
    if (tev->depth_mode == 3) {
        // The plane's constant and x and y slopes come from where gx_tev_read_depth stored them.
        gx_text_put(text, "  gl_FragDepth = clamp(alpha_settings.w + fog_range_center.z * gl_FragCoord.x + "
                          "fog_range_center.w * gl_FragCoord.y, 0.0, 1.0);\n");
        return;
    }
    if (tev->depth_mode != 1 && tev->depth_mode != 2)
        return;
    static const char *const formats[4] = {
        "  float texture_depth = depth_bytes.a / 16777215.0;\n",
        "  float texture_depth = (depth_bytes.r + depth_bytes.a * 256.0) / 16777215.0;\n",
        "  float texture_depth = (depth_bytes.r * 65536.0 + depth_bytes.g * 256.0 + depth_bytes.b) / 16777215.0;\n",
        "  float texture_depth = (depth_bytes.r * 65536.0 + depth_bytes.g * 256.0 + depth_bytes.b) / 16777215.0;\n"};
    if (tev->depth_copy) {
        gx_text_put(text, "  float texture_depth = depth_texture.r;\n");
    } else {
        gx_text_put(text, "  vec4 depth_bytes = floor(depth_texture * 255.0 + 0.5);\n");
        // Formats 2 and 3 decode the same way.
        gx_text_put(text, formats[tev->depth_format & 3]);
    }
    // The bias and texture depth wrap one unit past 1.0 in 24-bit terms.
    gx_text_add(text, "  gl_FragDepth = mod(alpha_settings.w + texture_depth%s, 16777216.0 / 16777215.0);\n",
                tev->depth_mode == 1 ? " + gl_FragCoord.z" : "");
}

// Screen pixels per game pixel.
static float gx_tev_render_scale(void) { return (float)gx_scale_numerator() / (float)gx_scale_denominator(); }

static void gx_tev_write_fog(const gx_tev_recipe *tev, gx_text *text) {
    static const char *const curves[4] = {"  fog = 1.0 - exp2(-8.0 * fog);\n", "  fog = 1.0 - exp2(-8.0 * fog * fog);\n",
                                          "  fog = exp2(-8.0 * (1.0 - fog));\n",
                                          "  fog = exp2(-8.0 * (1.0 - fog) * (1.0 - fog));\n"};
    // Even without fog, the colour is rounded to 8 bits as fogging would.
    if (tev->no_fog) {
        gx_text_put(text, "  result.rgb = floor(result.rgb * 255.0 + 0.5) / 255.0;\n");
        return;
    }
    // With a depth mode gl_FragDepth has been written by gx_tev_write_depth, so fog reads that.
    if (tev->depth_mode)
        gx_text_put(text, "  int fog_depth = int(gl_FragDepth * 16777215.0 + 0.5);\n");
    else
        gx_text_put(text, "  int fog_depth = clamp(int(gl_FragCoord.z * 16777216.0), 0, 0xffffff);\n");
    if (tev->fog_orthographic)
        gx_text_put(text, "  float fog_distance = fog_settings.x * float(fog_depth) / 16777216.0;\n");
    else
        gx_text_put(text, "  float fog_distance = fog_settings.x * 16777216.0 / float(int(fog_settings.z) - "
                          "(fog_depth >> int(fog_settings.w)));\n");
    if (tev->fog_range)
        gx_text_add(text,
                    "  float fog_offset = (gl_FragCoord.x / %.4f - fog_range_center.x) / fog_range_center.y;\n"
                    "  float fog_index = clamp(9.0 - abs(fog_offset) * 9.0, 0.0, 9.0);\n"
                    "  int fog_lower = int(fog_index), fog_upper = min(fog_lower + 1, 9);\n"
                    "  float fog_k = mix(fog_range_k[fog_lower >> 2][fog_lower & 3], fog_range_k[fog_upper >> 2][fog_upper & 3], "
                    "fract(fog_index));\n"
                    "  fog_distance *= sqrt(fog_offset * fog_offset + fog_k * fog_k) / fog_k;\n",
                    gx_tev_render_scale());
    gx_text_put(text, "  float fog = clamp(fog_distance - fog_settings.y, 0.0, 1.0);\n");
    if (tev->fog_type >= 4)
        gx_text_put(text, curves[(tev->fog_type - 4) & 3]);
    // The amount runs 0-256 and blends in integers. Example: fog 0.5 gives 128, an even mix of
    // colour and fog colour shifted down by 8.
    gx_text_put(text, "  int fog_amount = int(round(fog * 256.0));\n"
                      "  ivec3 fogged = (ivec3(floor(result.rgb * 255.0 + 0.5)) * (256 - fog_amount) + "
                      "ivec3(fog_color.rgb) * fog_amount) >> 8;\n"
                      "  result.rgb = vec3(fogged) / 255.0;\n");
}

static void gx_tev_write_logic_op(const gx_tev_recipe *tev, gx_text *text) {
    // With constant alpha only rgb is touched, so the constant alpha already written survives.
    const char *components = tev->constant_alpha ? "rgb" : "rgba";
    if (tev->logic_op == 3)
        gx_text_add(text, "  result.%s = 1.0 - clamp(result.%s, 0.0, 1.0);\n", components, components);
    else if (tev->logic_op == 1 || tev->logic_op == 2)
        gx_text_add(text, "  result.%s = vec4(%s).%s;\n", components, tev->logic_op == 1 ? "0.0" : "1.0", components);
}

static void gx_tev_write_bounding_box(gx_text *text) {
    float scale = gx_tev_render_scale();
    // Only the screen pixel holding a game pixel's centre updates the box, so each game pixel
    // counts once at any scale; minimums round down to even and maximums up to odd. Example at
    // scale 2: x 5.5 counts for game pixel 2, x 4.5 does not.
    gx_text_add(text,
                "  ivec2 game_pixel = ivec2(floor(gl_FragCoord.xy / %.6f));\n"
                "  if (ivec2(floor((vec2(game_pixel) + 0.5) * %.6f)) == ivec2(floor(gl_FragCoord.xy))) {\n"
                "    atomicMin(bounding_box[0], game_pixel.x & ~1);\n"
                "    atomicMax(bounding_box[1], game_pixel.x | 1);\n"
                "    atomicMin(bounding_box[2], game_pixel.y & ~1);\n"
                "    atomicMax(bounding_box[3], game_pixel.y | 1);\n  }\n",
                scale, scale);
}

void gx_tev_write_shader(const gx_tev_recipe *tev, bool bounding_box, gx_text *text) {
    gx_tev_uses uses;
    // The masks come from the same call the declarations use, keeping invariant 1.
    gx_tev_uses_of(tev, &uses);
    gx_tev_write_declarations(tev, bounding_box, &uses, text);
    gx_tev_write_start(tev, &uses, text);
    for (uint32_t s = 0; s < uses.stages; s++)
        gx_tev_write_stage(tev, s, text);
    // uses.stages is at least 1, so the index is valid.
    const gx_tev_stage *last = &tev->stage[uses.stages - 1];
    gx_text_add(text, "  vec4 result = vec4(R%d.rgb, R%d.a);\n", last->color_destination & 3, last->alpha_destination & 3);
    if (tev->output_wraps)
        gx_text_put(text, "  result = vec4(ivec4(floor(result * 255.0 + 0.5)) & 255) / 255.0;\n");
    // The test sees the combined result before constant alpha replaces its alpha.
    if (tev->alpha_test)
        gx_tev_write_alpha_test(tev, text);
    // Blending takes the alpha from before constant alpha and fog change it.
    gx_text_put(text, "  blend_alpha = result;\n");
    if (tev->constant_alpha)
        gx_text_put(text, "  result.a = alpha_settings.z;\n");
    // Depth goes first because fog reads the depth it writes.
    gx_tev_write_depth(tev, text);
    if (tev->fog_type)
        gx_tev_write_fog(tev, text);
    // Logic ops act on the fogged colour, just before output.
    gx_tev_write_logic_op(tev, text);
    if (bounding_box)
        gx_tev_write_bounding_box(text);
    gx_text_put(text, "  out_color = result;\n}\n");
}
