// Draw submission: where the command stream meets the renderer.
//
// For every draw the parser decoded into host vertices this module gathers what the draw needs
// (shader, constant blocks, textures, render state, viewport, scissor) and hands it to the back end
// through `gx_backend`; clears and display copies become the back end's clear and present. State
// that did not change since the previous draw of the same frame is not gathered again, so a run of
// draws with the same settings sends only vertices and draw calls. Decoded textures live in a
// cache of GX_DRAW_TEXTURE_SLOTS entries, each decoded at most once per presented frame. Lines and
// points become quads whose corners the vertex shader pushes apart.
//
// Invariant 1: `last.valid` implies the back end holds the textures, render state, viewport and
// scissor gathered for the settings counter, vertex format, expansion and frame stored beside it.
// Invariant 2: a texture cache entry's back-end texture, once made, stays with that entry.
// Invariant 3: nothing non-finite, and no viewport beyond GX_DRAW_VIEWPORT_REACH, reaches the back
// end; a draw whose viewport is not a number is dropped.
//
// Without a chosen back end (tools and parser tests) draws are logged and dropped.
//
// Threads: everything runs on the thread that executes graphics commands; nothing is locked.
#include "gx/gx.h"

#include "launcher/launcher.h"
#include "runtime/runtime.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// The farthest a viewport corner or size may reach, in EFB pixels. The back end multiplies by its
// picture scale (up to 8), which keeps every value inside Vulkan's guaranteed viewport bounds.
#define GX_DRAW_VIEWPORT_REACH 2000.0f
// How many consecutive cache slots gx_draw_texture_entry_for tries for a key before it takes over
// the start slot.
#define GX_DRAW_TEXTURE_PROBES 16u
// A draw with more vertices than this skips the fog-free test and keeps fog. This bounds the cost
// of transforming every vertex's depth on each draw.
#define GX_DRAW_FOG_VERTICES 1024u
// Lies outside the three-bit range 0-7 of the pixel format field, so no real format ever equals
// it; gx_draw_check_format uses it to know no earlier format exists.
#define GX_DRAW_NO_FORMAT 8u

// The four key fields are compared by gx_draw_entry_holds. `record` goes to gx_decode_texture on
// every decode. `texture` is created on first bind and then kept, even when the slot is taken over
// by another key.
struct gx_draw_texture_entry {
    uint32_t in_use;
    uint32_t address;       // BP image 3 & 0xFFFFFF
    uint32_t image0;
    uint32_t palette;
    uint64_t identity;      // palette identity, 0 without palette
    gx_texture_record record;
    // Stored as frames + 1 so that 0 can mean never. In frame 0 a decode stamps 1, and a fresh
    // entry with stamp 0 still decodes in frame 0.
    uint32_t decoded_stamp; // frames + 1 of the frame last decoded in, 0 never
    gx_backend_texture *texture;
};

// The previous draw's gathered inputs and the counters they were read under. gx_draw_same compares
// settings_written, format, expanding and frames. xf_written only decides whether transform
// constants are sent again. tev and transform let a matching draw skip gx_tev_apply and
// gx_transform_read.
struct gx_draw_last {
    bool valid;
    uint32_t format;
    uint32_t expanding;
    uint32_t settings_written;
    // Texture maps returned by gx_tev_apply: bit n set means map n is bound in gx_draw_gather.
    uint32_t maps;
    uint32_t frames;
    uint32_t xf_written[4];
    gx_tev_recipe tev;
    gx_transform_recipe transform;
};

// `frames` counts presented pictures and rises only in gx_present. Both the texture decode stamp
// and the draw reuse test include it, so the first draw of each picture gathers everything again.
struct gx_draw_state {
    bool started;
    uint32_t frames;
    gx_draw_last last;
    uint32_t last_format;  // EFB pixel format last seen; GX_DRAW_NO_FORMAT before any
    int reuse;             // -1 undecided, else whether SKERRY_NO_DRAW_REUSE is absent
    int keep_fog;          // -1 undecided, else whether SKERRY_KEEP_FOG is present
    int fps_log;           // -1 undecided
    // Pictures counted in the current measuring window; reset each time a rate is printed.
    uint32_t fps_pictures;
    double fps_second_began;
};

// These initial values match what gx_draw_shutdown restores. After a shutdown the -1 flags read
// their environment variables again.
static constinit gx_draw_state gx_draw_module = {.last_format = GX_DRAW_NO_FORMAT, .reuse = -1, .keep_fog = -1, .fps_log = -1};
// All zero at load and after shutdown; a zero in_use marks a free slot.
static gx_draw_texture_entry gx_draw_cache[GX_DRAW_TEXTURE_SLOTS];
// The one staging buffer. gx_draw_reserve hands it to the parser for decoded vertices, and line
// and point expansion writes its quads into it.
static gx_host_vertex gx_draw_staged[GX_DRAW_MAX_VERTICES];
// Holds the decoded line and point vertices separately. Expansion writes quads into gx_draw_staged
// while it still reads its source vertices from here.
static gx_host_vertex gx_draw_expand_from[GX_DRAW_MAX_VERTICES];

const gx_host_vertex *gx_reserved = gx_draw_staged;
// 0 for ordinary draws, 1 while lines expand, 2 while points expand. It is nonzero only inside
// gx_draw_expanded. It is part of the reuse key and forces the culling byte of the render state to
// 0.
uint32_t gx_expanding = 0;
// Half the line width or point size divided by the viewport scale of each axis; see
// gx_draw_expanded.
float gx_expand_size[2] = {0.0f, 0.0f};
// The depth plane z = a·x + b·y + c over scaled screen pixels, from gx_draw_frozen_plane. It is
// computed only while gx_frozen_plane_wanted is set and only marked known once a plane solves.
gx_plane gx_frozen_plane = {0.0f, 0.0f, 0.0f};
bool gx_frozen_plane_known = false;
bool gx_frozen_plane_wanted = false;
// The recipe of the shader last put in use. gx_draw_render_state reads it to decide the second
// output, and gx_output_is_opaque reads it too.
gx_tev_recipe gx_last_tev = {};
uint32_t gx_used_maps = 0;
// True only when a draw matched the previous one, its fog flag did not flip and no transform
// constants were sent.
bool gx_draw_unchanged = false;

// Starts from the shutdown state. Neither function calls the back end, so this only resets module
// variables.
void gx_draw_init(void) {
    gx_draw_shutdown();
}

// Clearing `started` makes the next draw call the back end's start again. Clearing the cache drops
// every entry's texture pointer.
void gx_draw_shutdown(void) {
    gx_draw_module = {.last_format = GX_DRAW_NO_FORMAT, .reuse = -1, .keep_fog = -1, .fps_log = -1};
    memset(gx_draw_cache, 0, sizeof gx_draw_cache);
    gx_expanding = 0;
    gx_expand_size[0] = gx_expand_size[1] = 0.0f;
    gx_frozen_plane = {0.0f, 0.0f, 0.0f};
    gx_frozen_plane_known = false;
    gx_frozen_plane_wanted = false;
    gx_last_tev = {};
    gx_used_maps = 0;
    gx_draw_unchanged = false;
}

// memcpy reads the 32-bit register as a float without breaking aliasing rules.
static float gx_draw_xf_float(uint32_t address) {
    float value;
    memcpy(&value, &gx.xf[address], 4);
    return value;
}

// Reads the variable once and remembers the answer. Changes to the environment after the first use
// are not seen.
static bool gx_draw_env_present(int *cached, const char *name) {
    if (*cached < 0)
        *cached = getenv(name) != nullptr;
    return *cached != 0;
}

// ---- starting ----

void gx_draw_start(void) {
    // Without a back end nothing starts; every caller also checks gx_backend itself before sending
    // anything.
    if (gx_draw_module.started || !gx_backend)
        return;
    gx_backend->start(gx_host_vertex_layout, GX_HOST_VERTEX_ATTRIBUTES, (int)sizeof(gx_host_vertex));
    gx_draw_module.started = true;
    gx_bounding_box_started();
    gx_recipes_start();
}

bool gx_draw_started(void) { return gx_draw_module.started; }

uint32_t gx_frame_number(void) { return gx_draw_module.frames; }

// ---- the EFB pixel format and alpha ----

static uint32_t gx_draw_check_format(void) {
    // Only the low three bits of the format register are read.
    uint32_t format = gx.bp[GX_BP_PIXEL_FORMAT] & 7;
    uint32_t old = gx_draw_module.last_format;
    if (format != old) {
        gx_draw_module.last_format = format;
        // Warns only when an earlier format exists, the new one is not 3, and exactly one of old
        // and new is 1. For example 0→1 warns, 0→2 and 1→3 do not. The stored format updates
        // regardless, so each change reports once.
        if (old != GX_DRAW_NO_FORMAT && format != 3 && ((old == 1) != (format == 1)))
            debug_unsupported("pixel.reinterpreting_efb_after_a_format_change", "pixel format change, read without conversion",
                              format);
    }
    return format;
}

// Only format 1 counts as having alpha. Under every other format, blending reads destination alpha
// through gx_draw_without_target_alpha.
bool gx_target_has_alpha(void) { return gx_draw_check_format() == 1; }

// Requires bit 8 of register 0x42, bit 4 of register 0x41 (the alpha write bit also read by render
// state and clear) and a target with alpha.
bool gx_constant_alpha_used(void) {
    return (gx.bp[0x42] >> 8 & 1) && (gx.bp[0x41] >> 4 & 1) && gx_target_has_alpha();
}

// When neither is set, gx_draw_render_state rewrites factor codes 10 and 11 to 6 and 7.
bool gx_blend_needs_second_output(const gx_tev_recipe *tev) { return tev->constant_alpha || tev->logic_op; }

// ---- render state ----

static const uint8_t gx_draw_source_factors[8] = {0, 1, 4, 5, 10, 11, 8, 9};
// Indexed by the three-bit factor fields after gx_draw_without_target_alpha. The alpha tables give
// the alpha channel's factors for the same field. Codes 10 and 11 are the ones rewritten when no
// second shader output exists.
static const uint8_t gx_draw_target_factors[8] = {0, 1, 2, 3, 10, 11, 8, 9};
static const uint8_t gx_draw_source_alpha_factors[8] = {0, 1, 8, 9, 10, 11, 8, 9};
static const uint8_t gx_draw_target_alpha_factors[8] = {0, 1, 10, 11, 10, 11, 8, 9};

// Logic operations as blending: blend on, reverse subtract, source factor, destination factor.
static const uint8_t gx_draw_logic_table[16][4] = {
    {0, 0, 1, 0}, {1, 0, 4, 0}, {1, 1, 1, 3}, {0, 0, 1, 0}, {1, 1, 4, 1}, {1, 0, 0, 1}, {1, 0, 5, 3}, {1, 0, 5, 1},
    {1, 0, 5, 3}, {1, 0, 5, 0}, {1, 0, 5, 0}, {1, 0, 1, 9}, {0, 0, 1, 0}, {1, 0, 5, 1}, {1, 0, 5, 3}, {0, 0, 1, 0},
};

// Destination alpha on a target without alpha reads as one: factor 6 becomes one, 7 zero.
static uint32_t gx_draw_without_target_alpha(uint32_t factor, bool has_alpha) {
    // Codes below 6 are returned as they are on any target.
    if (has_alpha || factor < 6)
        return factor;
    return factor == 6 ? 1 : 0;
}

// Fills render-state bytes 1-6: byte 1 is the colour subtract flag and byte 2 the alpha one, bytes
// 3 and 4 the colour factors, bytes 5 and 6 the alpha factors.
static void gx_draw_blending(uint32_t blend, bool has_alpha, bool constant_alpha, uint8_t *state) {
    // Bit 11 selects the subtracting form: every byte 1-6 becomes 1, whatever the factor fields
    // hold. With constant alpha the alpha half drops to subtract 0 and destination factor 0.
    if (blend >> 11 & 1) {
        memset(state + 1, 1, 6);
        if (constant_alpha)
            state[2] = state[6] = 0;
        return;
    }
    // The source factor comes from bits 8-10 and the destination factor from bits 5-7.
    uint32_t s = gx_draw_without_target_alpha(blend >> 8 & 7, has_alpha);
    uint32_t d = gx_draw_without_target_alpha(blend >> 5 & 7, has_alpha);
    state[3] = gx_draw_source_factors[s];
    state[4] = gx_draw_target_factors[d];
    // With constant alpha the alpha channel always gets source code 1 and destination code 0,
    // whatever the colour factors are.
    state[5] = constant_alpha ? 1 : gx_draw_source_alpha_factors[s];
    state[6] = constant_alpha ? 0 : gx_draw_target_alpha_factors[d];
}

// Op 5 leaves the blending bytes alone. It turns colour writes off and keeps alpha writes only
// when they were on and constant alpha is used.
static void gx_draw_logic(uint32_t op, bool constant_alpha, uint8_t *state) {
    if (op == 5) {
        state[10] = 0;
        state[11] = state[11] && constant_alpha;
        return;
    }
    // Every op other than 0, 3, 10, 12 and 15 is reported as approximated. All ops, reported or
    // not, take their row from the table.
    if (op != 0 && op != 3 && op != 10 && op != 12 && op != 15)
        debug_unsupported("pixel.logic_ops_16", "logic operation, approximated by blending", op);
    // The row overwrites bytes 0-6, giving colour and alpha the same subtract flag and factors.
    const uint8_t *row = gx_draw_logic_table[op];
    state[0] = row[0];
    state[1] = state[2] = row[1];
    state[3] = state[5] = row[2];
    state[4] = state[6] = row[3];
}

// Zeroes all GX_RENDER_STATE_BYTES first, so bytes no rule sets stay 0. Bytes 7-9 copy bit 0, bits
// 1-3 and bit 4 of register 0x40. Bytes 10 and 11 copy bits 3 and 4 of the blend register, with
// byte 11 also needing target alpha. Byte 12 is the culling field.
void gx_draw_render_state(uint8_t *state) {
    uint32_t z = gx.bp[0x40], blend = gx.bp[0x41];
    bool has_alpha = gx_target_has_alpha();
    bool constant_alpha = gx_constant_alpha_used();
    memset(state, 0, GX_RENDER_STATE_BYTES);
    state[0] = blend & 1;
    gx_draw_blending(blend, has_alpha, constant_alpha, state);
    state[7] = z & 1;
    state[8] = z >> 1 & 7;
    state[9] = z >> 4 & 1;
    state[10] = blend >> 3 & 1;
    state[11] = (blend >> 4 & 1) && has_alpha;
    // Runs after bytes 10 and 11 are set, so op 5 can change them, and after blending, so a logic
    // op replaces bytes 0-6.
    if ((blend & 3) == 2)
        gx_draw_logic(blend >> 12 & 15, constant_alpha, state);
    // Expanded lines and points always get culling byte 0, so GEN_MODE's culling field never
    // removes their quads.
    state[12] = gx_expanding ? 0 : (gx.bp[GX_BP_GEN_MODE] >> 14 & 3);
    // For example a source alpha factor of 10 becomes 6 and 11 becomes 7 when the current shader
    // has no second output.
    if (!gx_blend_needs_second_output(&gx_last_tev))
        for (int i = 3; i <= 6; i++)
            if (state[i] == 10 || state[i] == 11)
                state[i] = (uint8_t)(state[i] - 4);
}

// ---- viewport and scissor ----

// Near and far depth of the viewport, reported and clamped into 0-1 when the game asks past them.
static void gx_draw_depth_range(float *near, float *far) {
    // Both registers are read as floats and divided by 2^24. For example far_bits 16777216 and
    // range 16777216 give far 1 and near 0.
    float range = gx_draw_xf_float(0x101C), far_bits = gx_draw_xf_float(0x101F);
    float f = far_bits / 16777216.0f, n = (far_bits - range) / 16777216.0f;
    // The test is written negated so a NaN in either value also takes this branch.
    if (!(f >= 0.0f && f <= 1.0f && n >= 0.0f && n <= 1.0f)) {
        debug_unsupported("pixel.depth_range", "viewport depth past the depth buffer", gx.xf[0x101F]);
        // NaN becomes 0; other values are clamped into 0-1.
        f = isnan(f) ? 0.0f : fminf(fmaxf(f, 0.0f), 1.0f);
        n = isnan(n) ? 0.0f : fminf(fmaxf(n, 0.0f), 1.0f);
    }
    *near = n;
    *far = f;
}

static float gx_draw_clamp_reach(float value) {
    return fminf(fmaxf(value, -GX_DRAW_VIEWPORT_REACH), GX_DRAW_VIEWPORT_REACH);
}

// False when a value the game loaded is not a finite number; such a viewport never reaches the back end.
static bool gx_draw_viewport_of(gx_viewport *v) {
    // From scale sx, sy and centre cx, cy, each offset by 342. For example sx 320 and cx 662 give
    // x 0 and width 640. sy -240 and cy 582 give y 0 and height 480.
    float sx = gx_draw_xf_float(0x101A), sy = gx_draw_xf_float(0x101B);
    float cx = gx_draw_xf_float(0x101D), cy = gx_draw_xf_float(0x101E);
    float values[4] = {cx - 342.0f - sx, cy - 342.0f + sy, 2.0f * sx, -2.0f * sy};
    // Checked before clamping, because fmaxf and fminf would turn a NaN into one of the bounds and
    // let a bad viewport through silently.
    for (float value : values)
        if (!isfinite(value))
            return false;
    v->x = gx_draw_clamp_reach(values[0]);
    v->y = gx_draw_clamp_reach(values[1]);
    v->width = gx_draw_clamp_reach(values[2]);
    v->height = gx_draw_clamp_reach(values[3]);
    gx_draw_depth_range(&v->near, &v->far);
    return true;
}

// On failure the caller gets an all-zero viewport instead of a false result.
void gx_draw_viewport(gx_viewport *viewport) {
    if (!gx_draw_viewport_of(viewport))
        *viewport = {};
}

void gx_draw_scissor(gx_rectangle *r) {
    uint32_t top_left = gx.bp[0x20], bottom_right = gx.bp[0x21], offset = gx.bp[0x59];
    int32_t left = (int32_t)(top_left >> 12 & 0x7FF), top = (int32_t)(top_left & 0x7FF);
    int32_t right = (int32_t)(bottom_right >> 12 & 0x7FF), bottom = (int32_t)(bottom_right & 0x7FF);
    // Corners are 11-bit fields and offsets 10-bit fields doubled. For example left 342, right 981
    // and x offset field 171 give x 0 and width 640; top 342, bottom 821 and y offset field 171
    // give y 0 and height 480.
    int32_t x_offset = (int32_t)(offset & 0x3FF) * 2, y_offset = (int32_t)(offset >> 10 & 0x3FF) * 2;
    // A bottom-right corner before the top-left one scissors everything away.
    *r = {left - x_offset, top - y_offset, right >= left ? right - left + 1 : 0, bottom >= top ? bottom - top + 1 : 0};
}

// ---- textures ----

static const uint8_t gx_draw_wraps[4] = {0, 1, 2, 0};

// Maps 0-3 use the low bank and maps 4-7 the high bank. For example map 5 with banks 0x80 and 0xA0
// reads register 0xA1.
static uint32_t gx_draw_map_register(uint32_t low, uint32_t high, uint32_t map) {
    return map < 4 ? gx.bp[low + map] : gx.bp[high + map - 4];
}

// Eight bytes. Bytes 0 and 1 are the two wrap fields through gx_draw_wraps, where code 3 becomes
// 0. Bytes 2 and 3 copy bits 4 and 7. Byte 7 is the anisotropy field, with 3 becoming 0. Bytes 4-6
// stay 0 unless mip levels are used.
void gx_draw_sampler(uint32_t map, bool mip_levels, uint8_t *sampler) {
    uint32_t mode0 = gx_draw_map_register(0x80, 0xA0, map), mode1 = gx_draw_map_register(0x84, 0xA4, map);
    memset(sampler, 0, 8);
    sampler[0] = gx_draw_wraps[mode0 & 3];
    sampler[1] = gx_draw_wraps[mode0 >> 2 & 3];
    sampler[2] = mode0 >> 4 & 1;
    sampler[3] = mode0 >> 7 & 1;
    uint32_t anisotropy = mode0 >> 19 & 3;
    sampler[7] = anisotropy == 3 ? 0 : (uint8_t)anisotropy;
    uint32_t mip = mode0 >> 5 & 3;
    // Only cached textures ask for mip levels; EFB copies pass false. Mip field 2 gives mode 2,
    // and 1 or 3 give mode 1.
    if (mip_levels && mip) {
        sampler[4] = mip == 2 ? 2 : 1;
        sampler[6] = (uint8_t)(mode1 >> 8);
        // The low limit is capped at the high one. For example a low byte of 0x30 and a high byte
        // of 0x10 give 16 and 16.
        sampler[5] = (uint8_t)fminf((float)(mode1 & 0xFF), (float)sampler[6]);
    }
    if (mode0 >> 21 & 1)
        debug_unsupported("gx.0x84_0x87_0xa4_0xa7_texture_mode_1", "texture level of detail clamp bit", map);
    if (gx_draw_map_register(0x8C, 0xAC, map) >> 21 & 1)
        debug_unsupported("vtx.tmem_preload", "texture preloaded to texture memory", map);
}

static void gx_draw_use_texture(uint32_t map, gx_backend_texture *texture, bool mip_levels) {
    uint8_t sampler[8];
    gx_draw_sampler(map, mip_levels, sampler);
    gx_backend->texture_bind(map, texture, sampler);
}

struct gx_draw_texture_key {
    uint32_t image0, address, palette;
    uint64_t identity;
};

// The three per-map registers plus the palette identity that gx_palette_identity derives from
// image0 and palette.
static void gx_draw_texture_key_of(uint32_t map, gx_draw_texture_key *key) {
    key->image0 = gx_draw_map_register(0x88, 0xA8, map);
    key->address = gx_draw_map_register(0x94, 0xB4, map) & 0xFFFFFF;
    key->palette = gx_draw_map_register(0x98, 0xB8, map);
    key->identity = gx_palette_identity(key->image0, key->palette);
}

// Mixes all key fields, multiplies, and keeps the top 12 bits of the 32-bit product, giving a
// start slot from 0 to 4095.
static uint32_t gx_draw_start_slot(const gx_draw_texture_key *key) {
    uint32_t mixed = (key->image0 * 31u) ^ (uint32_t)key->identity ^ (key->palette * 131u) ^
                     (uint32_t)(key->identity >> 32) ^ key->address;
    return (mixed * 0x9E3779B1u) >> 20;
}

// All four fields must match; the caller checks in_use.
static bool gx_draw_entry_holds(const gx_draw_texture_entry *entry, const gx_draw_texture_key *key) {
    return entry->address == key->address && entry->image0 == key->image0 && entry->palette == key->palette &&
           entry->identity == key->identity;
}

// The entry of the key: the first of 16 slots from the start slot that is free or holds it, else
// the start slot taken over (keeping its back-end texture, decoded again).
static gx_draw_texture_entry *gx_draw_texture_entry_for(const gx_draw_texture_key *key) {
    // Probes forward from the start slot, wrapping modulo the slot count. A free slot is claimed
    // for the key with a fresh record and stamp 0, so the next bind decodes it. Slots are never
    // freed except by shutdown.
    uint32_t start = gx_draw_start_slot(key);
    for (uint32_t i = 0; i < GX_DRAW_TEXTURE_PROBES; i++) {
        gx_draw_texture_entry *entry = &gx_draw_cache[(start + i) % GX_DRAW_TEXTURE_SLOTS];
        if (entry->in_use && gx_draw_entry_holds(entry, key))
            return entry;
        if (!entry->in_use) {
            entry->in_use = 1;
            entry->record = {.watch = -1};
            entry->decoded_stamp = 0;
            entry->address = key->address, entry->image0 = key->image0;
            entry->palette = key->palette, entry->identity = key->identity;
            return entry;
        }
    }
    // The start slot's previous key is simply overwritten. Its texture stays (invariant 2), and
    // stamp 0 forces a decode into it.
    gx_draw_texture_entry *entry = &gx_draw_cache[start];
    entry->address = key->address, entry->image0 = key->image0;
    entry->palette = key->palette, entry->identity = key->identity;
    entry->record = {.watch = -1};
    entry->decoded_stamp = 0;
    return entry;
}

// May claim a free slot for the key as a side effect, like a real bind.
uint32_t gx_draw_debug_texture_slot(uint32_t map) {
    gx_draw_texture_key key;
    gx_draw_texture_key_of(map, &key);
    return (uint32_t)(gx_draw_texture_entry_for(&key) - gx_draw_cache);
}

static void gx_draw_bind_texture(uint32_t map) {
    // An EFB copy for this map takes precedence. It is bound without mip levels and never enters
    // the cache.
    gx_backend_texture *copy = gx_copy_find(map);
    if (copy) {
        gx_draw_use_texture(map, copy, false);
        return;
    }
    gx_draw_texture_key key;
    gx_draw_texture_key_of(map, &key);
    gx_draw_texture_entry *entry = gx_draw_texture_entry_for(&key);
    // Created at most once per slot, because an entry keeps its texture from then on.
    if (!entry->texture)
        entry->texture = gx_backend->texture_create();
    // Bound even when the decode below is skipped, so a draw always samples the entry's current
    // texture.
    gx_draw_use_texture(map, entry->texture, true);
    // Decoded at most once per presented frame; the content key skips unchanged data even then.
    if (entry->decoded_stamp == gx_draw_module.frames + 1)
        return;
    // Stamped before decoding, so a decode that gives no texels is not tried again until the next
    // picture.
    entry->decoded_stamp = gx_draw_module.frames + 1;
    gx_texture_result result;
    gx_decode_texture(&result, map, &entry->record);
    // Without texels nothing is uploaded, and the back-end texture keeps what it already holds.
    if (result.texels)
        gx_backend->upload_pixels(entry->texture, result.width, result.height, result.levels, result.texels);
}

// ---- the fog-free flag and the frozen plane ----

static bool gx_draw_fog_free(const gx_tev_recipe *tev, uint32_t count) {
    // True only when fog is configured and every vertex's depth falls where gx_fog_none_between
    // reports no fog. SKERRY_KEEP_FOG, fog type 0, range fog, depth mode or more than 1024
    // vertices all give false.
    if (gx_draw_env_present(&gx_draw_module.keep_fog, "SKERRY_KEEP_FOG") || tev->fog_type == 0 || tev->fog_range ||
        tev->depth_mode || count > GX_DRAW_FOG_VERTICES)
        return false;
    float zmin, zmax;
    // Depths are clamped to 0-1 and then mapped through the viewport depth range. For example near
    // 0.2, far 1.0 and zmin 0.5 give 0.6.
    if (!gx_transform_depths(gx_draw_staged, count, &zmin, &zmax))
        return false;
    zmin = fmaxf(zmin, 0.0f);
    zmax = fminf(zmax, 1.0f);
    // Depths lying entirely outside 0-1 leave an empty span and keep fog.
    if (zmin > zmax)
        return false;
    float near, far;
    gx_draw_depth_range(&near, &far);
    // fmin and fmax order the ends, since far may be below near.
    double d1 = near + ((double)far - near) * zmin, d2 = near + ((double)far - near) * zmax;
    return gx_fog_none_between((float)fmin(d1, d2), (float)fmax(d1, d2));
}

// Skipped when there are fewer than three vertices, for lines and points (primitive GX_LINES and
// above), and when GEN_MODE bit 19 is set. The plane comes from the last three staged vertices.
static void gx_draw_frozen_plane(uint32_t primitive, uint32_t count) {
    if (count < 3 || primitive >= GX_LINES || (gx.bp[GX_BP_GEN_MODE] >> 19 & 1))
        return;
    float near, far;
    gx_draw_depth_range(&near, &far);
    float sx = gx_draw_xf_float(0x101A), sy = gx_draw_xf_float(0x101B);
    // Screen positions use the same 342 offset as the viewport and are multiplied by the picture
    // scale, numerator over denominator.
    float cx = gx_draw_xf_float(0x101D) - 342.0f, cy = gx_draw_xf_float(0x101E) - 342.0f;
    float scale = (float)gx_scale_numerator() / (float)gx_scale_denominator();
    float px[3], py[3], z[3];
    for (int i = 0; i < 3; i++) {
        float point[3];
        if (!gx_transform_point(&gx_draw_staged[count - 3 + (uint32_t)i], point))
            return;
        px[i] = scale * (cx + point[0] * sx);
        py[i] = scale * (cy + point[1] * sy);
        z[i] = near + (far - near) * point[2];
    }
    // Solves the two edge equations for a and b by determinants. Collinear points (det 0) or any
    // non-finite result return early, leaving an earlier plane and its known flag in place.
    float e1x = px[0] - px[1], e1y = py[0] - py[1], e2x = px[2] - px[0], e2y = py[2] - py[0];
    float dB = z[1] - z[0], dC = z[2] - z[0];
    float det = e1y * e2x - e1x * e2y;
    if (det == 0.0f || !isfinite(det))
        return;
    float a = (e1y * dC + dB * e2y) / det, b = -(e1x * dC + e2x * dB) / det;
    float c = z[0] - (a * px[0] + b * py[0]);
    if (!isfinite(a) || !isfinite(b) || !isfinite(c))
        return;
    gx_frozen_plane = {a, b, c};
    gx_frozen_plane_known = true;
}

// ---- drawing ----

bool gx_draw_wanted(uint32_t primitive, uint32_t count) {
    // Primitives up to GX_QUADS_2 need more than 3 vertices, and those up to GX_TRIANGLE_FAN more
    // than 2. For example a quad of 3 vertices is not wanted.
    if (primitive <= GX_QUADS_2)
        return count > 3;
    return primitive <= GX_TRIANGLE_FAN && count > 2;
}

// The count is not used: the parser always gets the start of the one staging buffer. The back end
// is started first.
gx_host_vertex *gx_draw_reserve(uint32_t) {
    gx_draw_start();
    return gx_draw_staged;
}

// Reuse is off when SKERRY_NO_DRAW_REUSE is set. The frames test means the first draw of each
// picture never reuses.
static bool gx_draw_same(void) {
    const gx_draw_last *last = &gx_draw_module.last;
    return gx_draw_env_present(&gx_draw_module.reuse, "SKERRY_NO_DRAW_REUSE") == false && last->valid &&
           last->settings_written == gx_settings_written && last->format == gx_last_draw_format &&
           last->expanding == gx_expanding && last->frames == gx_draw_module.frames;
}

// Constants may be skipped only without normal matrices lacking a normal kind, without emboss, and
// without expansion.
static bool gx_draw_transform_fixed(const gx_transform_recipe *t) {
    return !(t->normal_matrices && !t->normal_kind) && !t->emboss && !t->expanding;
}

// Textures, render state, viewport and scissor; false when the viewport is not a number.
static bool gx_draw_gather(uint32_t maps) {
    for (uint32_t map = 0; map < 8; map++)
        if (maps >> map & 1)
            gx_draw_bind_texture(map);
    uint8_t state[GX_RENDER_STATE_BYTES];
    gx_draw_render_state(state);
    gx_backend->render_state(state);
    gx_viewport viewport;
    // When the viewport fails, textures and render state have already been sent. The caller marks
    // `last` invalid so the next draw gathers everything again.
    if (!gx_draw_viewport_of(&viewport)) {
        gap_hit("gx.viewport_not_a_number", gx.xf[0x101A]);
        return false;
    }
    gx_backend->viewport(&viewport);
    gx_rectangle scissor;
    gx_draw_scissor(&scissor);
    gx_backend->scissor(&scissor);
    return true;
}

// For a wanted draw: reuse test, recipes when changed, fog flag, transform constants, shader,
// gather when changed, frozen plane, inspection veto, then vertices and the draw call.
void gx_draw(uint32_t primitive, uint32_t count) {
    gx_stages_note(GX_STAGES_DRAW, primitive, count, 0, (const uint8_t *)gx_draw_staged,
                   (uint64_t)count * sizeof(gx_host_vertex));
    // The stage note is made even for draws dropped here.
    if (primitive > GX_TRIANGLE_FAN || !gx_draw_wanted(primitive, count) || !gx_backend)
        return;
    gx_draw_start();
    // Called for every wanted draw, including ones a bad viewport or the inspector drops later.
    gx_efb_changed();
    gx_draw_last *last = &gx_draw_module.last;
    bool same = gx_draw_same();
    // The fog flag depends on this draw's vertices, so it is computed on every draw, even when the
    // rest is reused. The old value tells whether the shader must change.
    uint8_t old_fog_free = last->tev.no_fog;
    if (!same) {
        last->maps = gx_tev_apply(&last->tev);
        gx_transform_read(&last->tev, &last->transform);
    }
    last->tev.no_fog = gx_draw_fog_free(&last->tev, count);
    bool fog_changed = last->tev.no_fog != old_fog_free;
    // Constants are sent unless the draw matches, no transform register counter moved since the
    // last draw, and the transform is fixed.
    bool constants = !(same && !memcmp(last->xf_written, gx_xf_written, sizeof gx_xf_written) &&
                       gx_draw_transform_fixed(&last->transform));
    if (constants)
        gx_transform_apply(&last->transform);
    if (!same || fog_changed) {
        gx_shader_use(&last->tev, &last->transform);
        gx_last_tev = last->tev;
    }
    gx_used_maps = last->maps;
    // The counters are stored before the gather, so they are kept even for a draw dropped below.
    memcpy(last->xf_written, gx_xf_written, sizeof gx_xf_written);
    if (same) {
        gx_draw_unchanged = !fog_changed && !constants;
    } else {
        gx_draw_unchanged = false;
        if (!gx_draw_gather(last->maps)) {
            last->valid = false;
            return;
        }
        // Stored only after a successful gather; this keeps invariant 1.
        last->settings_written = gx_settings_written;
        last->format = gx_last_draw_format;
        last->expanding = gx_expanding;
        last->frames = gx_draw_module.frames;
        last->valid = true;
    }
    if (gx_frozen_plane_wanted)
        gx_draw_frozen_plane(primitive, count);
    // Vetoing clears `valid`, so the next draw gathers again.
    if (!gx_inspect_draw(&last->tev, last->maps, gx_last_draw_format, primitive, count, gx_draw_staged)) {
        last->valid = false;
        return;
    }
    gx_backend->vertices_send(gx_draw_staged, count);
    gx_backend->draw(primitive, count);
}

// ---- lines and points ----

static void gx_draw_report_offsets(uint32_t primitive, uint32_t line_point) {
    // Points take bits 19-21 and lines bits 16-18 of register 0x22. A nonzero offset is reported
    // once for each of registers 0x30, 0x32 … 0x3E whose bit 19 (points) or 18 (lines) is set.
    bool points = primitive == GX_POINTS;
    uint32_t offset = points ? line_point >> 19 & 7 : line_point >> 16 & 7;
    if (offset)
        for (uint32_t k = 0; k < 8; k++)
            if (gx.bp[0x30 + 2 * k] >> (points ? 19 : 18) & 1) {
                if (points)
                    debug_unsupported("gx.draw_points", "point texture offset", offset);
                else
                    debug_unsupported("gx.draw_lines_line_strip", "line texture offset", offset);
            }
    if (line_point >> 22 & 1)
        debug_unsupported("gx.draw_lines_line_strip", "line and point aspect adjustment", line_point);
}

// Each point becomes four copies with corner codes 0, 2, 10 and 8. Each chunk sends 4 × chunk
// vertices through gx_draw as quads while gx_expanding is set.
static void gx_draw_points(uint32_t count) {
    static const uint8_t corners[4] = {0, 2, 10, 8};
    for (uint32_t first = 0; first < count; first += GX_DRAW_POINT_CHUNK) {
        uint32_t chunk = count - first < GX_DRAW_POINT_CHUNK ? count - first : GX_DRAW_POINT_CHUNK;
        for (uint32_t i = 0; i < chunk; i++)
            for (uint32_t c = 0; c < 4; c++) {
                gx_host_vertex *out = &gx_draw_staged[4 * i + c];
                *out = gx_draw_expand_from[first + i];
                out->corner[0] = corners[c];
            }
        gx_draw(GX_QUADS, 4 * chunk);
    }
}

static void gx_draw_corner(gx_host_vertex *out, const gx_host_vertex *from, uint8_t corner) {
    *out = *from;
    out->corner[0] = corner;
}

// Segment i joins vertices i and i + 1 in a strip, and 2i and 2i + 1 for separate lines. The
// quad's corners run a, a, b, b with corner codes d, h, h, d.
static void gx_draw_lines(bool strip, uint32_t segments) {
    float sx = gx_draw_xf_float(0x101A), sy = gx_draw_xf_float(0x101B);
    for (uint32_t first = 0; first < segments; first += GX_DRAW_POINT_CHUNK) {
        uint32_t chunk = segments - first < GX_DRAW_POINT_CHUNK ? segments - first : GX_DRAW_POINT_CHUNK;
        for (uint32_t i = 0; i < chunk; i++) {
            uint32_t segment = first + i;
            const gx_host_vertex *a = &gx_draw_expand_from[strip ? segment : 2 * segment];
            const gx_host_vertex *b = a + 1;
            float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            if (!gx_transform_screen(a, &x0, &y0) || !gx_transform_screen(b, &x1, &y1))
                x0 = y0 = x1 = y1 = 0;
            // Horizontal unless the scaled y run exceeds the x run. Ties, NaN and failed
            // projections count as horizontal. For example (0,0) to (10,3) with equal scales gives
            // 3 ≤ 10, so corners 1 and 9.
            bool horizontal = !(fabsf(sy * (y0 - y1)) > fabsf(sx * (x0 - x1)));
            uint8_t d = horizontal ? 1 : 4, h = horizontal ? 9 : 6;
            gx_host_vertex *out = &gx_draw_staged[4 * i];
            gx_draw_corner(out, a, d);
            gx_draw_corner(out + 1, a, h);
            gx_draw_corner(out + 2, b, h);
            gx_draw_corner(out + 3, b, d);
        }
        gx_draw(GX_QUADS, 4 * chunk);
    }
}

// False only for primitives other than lines and points, which are left to the caller. True means
// consumed, even when nothing was drawn.
bool gx_draw_expanded(uint32_t primitive, uint32_t format, const uint8_t *data, uint32_t count) {
    if (primitive < GX_LINES || primitive > GX_POINTS)
        return false;
    gx_stages_note(GX_STAGES_DRAW_EXPANDED, primitive, format, count, data, gx_vertices_size(format, count));
    uint32_t n = gx_read_vertices(data, format, count, gx_draw_expand_from);
    // For example 5 vertices give 2 segments as lines, with the odd vertex ignored, 4 as a strip
    // and 5 as points.
    uint32_t segments = primitive == GX_LINES ? n / 2 : primitive == GX_LINE_STRIP ? (n ? n - 1 : 0) : n;
    if (segments == 0 || !gx_backend)
        return true;
    gx_draw_start();
    uint32_t line_point = gx.bp[0x22];
    gx_draw_report_offsets(primitive, line_point);
    float sx = gx_draw_xf_float(0x101A), sy = gx_draw_xf_float(0x101B);
    // A zero or non-finite scale would divide the expansion size by zero below.
    if (sx == 0.0f || sy == 0.0f || !isfinite(sx) || !isfinite(sy))
        return true;
    // The byte counts sixths of a pixel. For example 12 gives 2.0, and with sx 320 the x half-size
    // is 2/640 = 0.003125.
    float size = (float)(primitive == GX_POINTS ? line_point >> 8 & 0xFF : line_point & 0xFF) / 6.0f;
    gx_expand_size[0] = size / (2.0f * fabsf(sx));
    gx_expand_size[1] = size / (2.0f * fabsf(sy));
    // Set only while the quads are drawn, so gx_draw's render state and reuse key see it. Because
    // the key includes it, the next ordinary draw gathers again.
    gx_expanding = primitive == GX_POINTS ? 2 : 1;
    if (primitive == GX_POINTS)
        gx_draw_points(segments);
    else
        gx_draw_lines(primitive == GX_LINE_STRIP, segments);
    gx_expanding = 0;
    return true;
}

// ---- clears and pictures ----

void gx_clear(void) {
    // Colour comes from 0x4F (red in bits 0-7, alpha in bits 8-15) and 0x50 (green in bits 8-15,
    // blue in bits 0-7). Depth is 24 bits over 2^24 − 1, so 0xFFFFFF gives 1.0.
    gx_stages_note(GX_STAGES_CLEAR, 0, 0, 0, nullptr, 0);
    if (!gx_backend)
        return;
    gx_draw_start();
    gx_clear_request request = {};
    gx_rectangle rectangle;
    gx_copy_rectangle(&rectangle);
    request.x = rectangle.x, request.y = rectangle.y;
    request.width = rectangle.width, request.height = rectangle.height;
    uint32_t alpha_red = gx.bp[0x4F], green_blue = gx.bp[0x50];
    request.color[0] = (float)(alpha_red & 0xFF) / 255.0f;
    request.color[1] = (float)(green_blue >> 8 & 0xFF) / 255.0f;
    request.color[2] = (float)(green_blue & 0xFF) / 255.0f;
    request.color[3] = (float)(alpha_red >> 8 & 0xFF) / 255.0f;
    request.depth = (double)(gx.bp[0x51] & 0xFFFFFF) / 16777215.0;
    bool has_alpha = gx_target_has_alpha();
    request.color_on = gx.bp[0x41] >> 3 & 1;
    // On a target without alpha, the alpha channel is cleared whenever colour is.
    request.alpha_on = ((gx.bp[0x41] >> 4 & 1) && has_alpha) || (!has_alpha && request.color_on);
    request.depth_on = gx.bp[0x40] >> 4 & 1;
    gx_backend->clear(&request);
    gx_efb_changed();
}

static double gx_draw_seconds(void) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

static void gx_draw_log_frame_rate(void) {
    if (!gx_draw_env_present(&gx_draw_module.fps_log, "SKERRY_FPS_LOG"))
        return;
    double now = gx_draw_seconds();
    // The first picture opens the window. The count rises before the check, so the picture closing
    // a window counts. For example 61 pictures over 1.02 s print "fps 59.8".
    if (gx_draw_module.fps_pictures++ == 0 && gx_draw_module.fps_second_began == 0.0)
        gx_draw_module.fps_second_began = now;
    double elapsed = now - gx_draw_module.fps_second_began;
    if (elapsed >= 1.0) {
        fprintf(stderr, "fps %.1f\n", gx_draw_module.fps_pictures / elapsed);
        gx_draw_module.fps_pictures = 0;
        gx_draw_module.fps_second_began = now;
    }
}

void gx_present(void) {
    gx_stages_note(GX_STAGES_PRESENT, gx.bp[GX_BP_COPY_DESTINATION], 0, 0, nullptr, 0);
    if (!gx_backend)
        return;
    gx_draw_start();
    gx_inspect_frame();
    gx_rectangle rectangle;
    gx_copy_rectangle(&rectangle);
    gx_backend->present(&rectangle);
    gx_efb_shown();
    gx_copy_frame_shown();
    watch_next_frame();
    // Raising `frames` makes the next picture's draws gather again and its textures decode again.
    // It happens after the back end has presented.
    uint32_t frame = ++gx_draw_module.frames;
    // Logs pictures 1-3 and every 300th.
    if (frame <= 3 || frame % 300 == 0)
        fprintf(stderr, "frame %u: %u writes caught watching memory, list draws %u reused and %u decoded\n", frame,
                (uint32_t)watch_faults(), gx_list_draws_reused, gx_list_draws_decoded);
    gx_draw_log_frame_rate();
}

// ---- opaque output ----

bool gx_output_is_opaque(void) {
    // Needs one stage with no alpha test, constant alpha or early tests, and none of the four
    // alpha adjustments.
    const gx_tev_recipe *tev = &gx_last_tev;
    if (tev->stages != 1 || tev->alpha_test || tev->constant_alpha || tev->early_tests)
        return false;
    const gx_tev_stage *stage = &tev->stage[0];
    if (stage->alpha_bias || stage->alpha_subtract || stage->alpha_scale || stage->alpha_destination)
        return false;
    float input[3];
    // Alpha inputs 0, 1 and 3 are read from the last register alphas for indices below 4, and as 0
    // otherwise. Input 2 is never read.
    const uint8_t which[3] = {stage->alpha_input[0], stage->alpha_input[1], stage->alpha_input[3]};
    for (int i = 0; i < 3; i++)
        input[i] = which[i] < 4 ? gx_last_registers_alpha[which[i]] : 0.0f;
    // Input 3 plus the smaller of inputs 0 and 1 must reach 0.999. For example inputs 0.5 and 1.0
    // with input 3 at 0.5 give 1.0, which counts as opaque.
    return input[2] + fminf(input[0], input[1]) >= 0.999f;
}
