// The later graphics stages as they stand before they are built, and the services of other
// subsystems that are being built beside this one.
//
// The parser calls vertex loading, draw submission, palette loads, EFB copies and access, the
// bounding box and the recorder through the names those stages will keep. Until a stage is built
// its functions live here and record what they were asked in a call log, which tests and tools
// start and read (gx_stages_log_*); with the log off they only answer. Each stage, once built,
// takes its functions out of this file.
//
// Two answers here are the real thing, because the stream depends on them: gx_vertices_size
// computes the size of a packed vertex from the CP vertex descriptor and attribute tables (so a draw
// command has its true length), and gx_draw_wanted applies the rule that sends quads with more
// than 3 vertices and triangles, strips and fans with more than 2 to the draw path.
//
// Invariant 1: the call log keeps at most its capacity; calls beyond it are counted only.
//
// Names fixed by the stages they stand for (no gx_stages_ prefix): gx_vertices_size,
// gx_read_vertices, gx_read_list_vertices, gx_lists_kept, gx_draw_wanted, gx_draw_reserve,
// gx_draw, gx_draw_expanded, gx_clear, gx_present, gx_load_palette, gx_copy_to_texture,
// gx_efb_pokes_waiting, gx_efb_send_pokes, gx_bounding_box_write, gx_bounding_box_off,
// gx_bounding_box_read, gx_recording, gx_record_*.
//
// Threads: the stage functions run on the parsing thread; the log is read by a test once the
// parsing thread has caught up (a hand-over orders the two).
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <assert.h>
#include <stdlib.h>

struct gx_stages_state {
    gx_stages_call *log;
    uint32_t log_capacity;
    uint32_t log_count;
    uint32_t list_depth;
    gx_vertex *reserved;  // GX_DRAW_MAX_VERTICES host vertices, allocated at the first draw
    uint32_t format_bytes[8];
    uint32_t format_written[8];  // gx_cp_written when format_bytes was computed; 0 = never
};

static constinit gx_stages_state gx_stages = {};

std::atomic<int> gx_recording{0};

void gx_stages_init(void) {
    free(gx_stages.log);
    gx_stages.log = nullptr;
    gx_stages.log_capacity = 0;
    gx_stages.log_count = 0;
    gx_stages.list_depth = 0;
    for (uint32_t &written : gx_stages.format_written)
        written = 0;
    gx_recording.store(0);
}

void gx_stages_shutdown(void) {
    gx_stages_init();
    free(gx_stages.reserved);
    gx_stages.reserved = nullptr;
}

// ---- the call log ----

uint64_t gx_stages_hash(const uint8_t *bytes, uint64_t length) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint64_t i = 0; i < length; i++)
        hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    return hash;
}

void gx_stages_log_start(uint32_t capacity) {
    free(gx_stages.log);
    gx_stages.log = (gx_stages_call *)calloc(capacity ? capacity : 1, sizeof(gx_stages_call));
    gx_stages.log_capacity = gx_stages.log ? capacity : 0;
    gx_stages.log_count = 0;
    gx_recording.store(1);
}

void gx_stages_log_stop(void) { gx_recording.store(0); }

uint32_t gx_stages_log_count(void) { return gx_stages.log_count; }

const gx_stages_call *gx_stages_log_calls(void) { return gx_stages.log; }

// Logs one call; `bytes` (may be null) are hashed only while the log runs.
static void gx_stages_note(uint32_t kind, uint32_t a, uint32_t b, uint32_t c, const uint8_t *bytes, uint64_t length) {
    if (!gx_recording.load(std::memory_order_relaxed))
        return;
    if (gx_stages.log_count < gx_stages.log_capacity)
        gx_stages.log[gx_stages.log_count] = {kind, a, b, c, bytes ? gx_stages_hash(bytes, length) : 0};
    gx_stages.log_count++;
}

// ---- vertex loading ----

static uint32_t gx_stages_component_bytes(uint32_t format) {
    static const uint32_t sizes[5] = {1, 1, 2, 2, 4};
    return format < 5 ? sizes[format] : 2;
}

static uint32_t gx_stages_color_bytes(uint32_t format) {
    static const uint32_t sizes[6] = {2, 3, 4, 2, 3, 4};
    return format < 6 ? sizes[format] : 2;
}

// The bytes an attribute of `type` takes: its direct size, or its index.
static uint32_t gx_stages_attribute_bytes(uint32_t type, uint32_t direct_bytes) {
    static const uint32_t index_bytes[4] = {0, 0, 1, 2};
    return type == 1 ? direct_bytes : index_bytes[type & 3];
}

// Texture coordinate n's "has t" bit and component format from the attribute tables A, B, C.
static uint32_t gx_stages_texture_bytes(uint32_t n, uint32_t a, uint32_t b, uint32_t c) {
    static const struct {
        uint8_t table;  // 0 A, 1 B, 2 C
        uint8_t shift;  // of the "has t" bit; the format follows it
    } fields[8] = {{0, 21}, {1, 0}, {1, 9}, {1, 18}, {1, 27}, {2, 5}, {2, 14}, {2, 23}};
    uint32_t word = fields[n].table == 0 ? a : fields[n].table == 1 ? b : c;
    uint32_t components = (word >> fields[n].shift) & 1 ? 2 : 1;
    return components * gx_stages_component_bytes((word >> (fields[n].shift + 1)) & 7);
}

static uint32_t gx_stages_vertex_bytes(uint32_t format) {
    uint32_t low = gx.cp[0x50], high = gx.cp[0x60];
    uint32_t a = gx.cp[0x70 + format], b = gx.cp[0x80 + format], c = gx.cp[0x90 + format];
    uint32_t size = (uint32_t)__builtin_popcount(low & 0x1FF);
    uint32_t position_type = (low >> 9) & 3, normal_type = (low >> 11) & 3;
    size += gx_stages_attribute_bytes(position_type, ((a & 1) ? 3 : 2) * gx_stages_component_bytes((a >> 1) & 7));
    uint32_t normal_values = (a >> 9) & 1 ? 9 : 3;
    uint32_t normal_indices = ((a >> 31) && normal_values == 9 && normal_type >= 2) ? 3 : 1;
    size += normal_indices * gx_stages_attribute_bytes(normal_type, normal_values * gx_stages_component_bytes((a >> 10) & 7));
    size += gx_stages_attribute_bytes((low >> 13) & 3, gx_stages_color_bytes((a >> 14) & 7));
    size += gx_stages_attribute_bytes((low >> 15) & 3, gx_stages_color_bytes((a >> 18) & 7));
    for (uint32_t n = 0; n < 8; n++)
        size += gx_stages_attribute_bytes((high >> (2 * n)) & 3, gx_stages_texture_bytes(n, a, b, c));
    return size;
}

uint32_t gx_vertices_size(uint32_t format, uint32_t count) {
    format &= 7;
    uint32_t written = gx_cp_written.load(std::memory_order_relaxed);
    if (gx_stages.format_written[format] != written) {
        gx_stages.format_bytes[format] = gx_stages_vertex_bytes(format);
        gx_stages.format_written[format] = written;
    }
    return count * gx_stages.format_bytes[format];
}

uint32_t gx_read_vertices(const uint8_t *bytes, uint32_t format, uint32_t count, gx_vertex *) {
    gx_stages_note(GX_STAGES_READ_VERTICES, format, count, 0, bytes, gx_vertices_size(format, count));
    return count;
}

uint32_t gx_read_list_vertices(const uint8_t *bytes, uint32_t format, uint32_t count, gx_vertex *) {
    gx_stages_note(GX_STAGES_READ_VERTICES, format, count, 1, bytes, gx_vertices_size(format, count));
    return count;
}

bool gx_lists_kept(void) { return false; }

// ---- draw submission ----

bool gx_draw_wanted(uint32_t primitive, uint32_t count) {
    if (primitive <= GX_QUADS_2)
        return count > 3;
    return primitive <= GX_TRIANGLE_FAN && count > 2;
}

gx_vertex *gx_draw_reserve([[maybe_unused]] uint32_t count) {
    assert(count <= GX_DRAW_MAX_VERTICES);
    if (!gx_stages.reserved) {
        gx_stages.reserved = (gx_vertex *)calloc(GX_DRAW_MAX_VERTICES, sizeof(gx_vertex));
        if (!gx_stages.reserved)
            stop_now(STOP_LIBRARY, "graphics: no memory for the vertices of a draw\n");
    }
    return gx_stages.reserved;
}

void gx_draw(uint32_t primitive, uint32_t count) { gx_stages_note(GX_STAGES_DRAW, primitive, count, 0, nullptr, 0); }

bool gx_draw_expanded(uint32_t primitive, uint32_t format, const uint8_t *data, uint32_t count) {
    if (primitive < GX_LINES)
        return false;
    gx_stages_note(GX_STAGES_DRAW_EXPANDED, primitive, format, count, data, gx_vertices_size(format, count));
    return true;
}

void gx_clear(void) { gx_stages_note(GX_STAGES_CLEAR, 0, 0, 0, nullptr, 0); }

void gx_present(void) { gx_stages_note(GX_STAGES_PRESENT, gx.bp[GX_BP_COPY_DESTINATION], 0, 0, nullptr, 0); }

// ---- palettes, EFB copies and access, the bounding box ----

void gx_load_palette(void) { gx_stages_note(GX_STAGES_PALETTE, gx.bp[0x64], gx.bp[GX_BP_PALETTE_LOAD], 0, nullptr, 0); }

void gx_copy_to_texture(uint32_t command, bool is_depth) { gx_stages_note(GX_STAGES_COPY, command, is_depth, 0, nullptr, 0); }

bool gx_efb_pokes_waiting(void) { return false; }

void gx_efb_send_pokes(void) {
    // No pokes are collected until EFB access is built.
}

void gx_bounding_box_write(uint32_t reg, uint32_t value) { gx_stages_note(GX_STAGES_BOX_WRITE, reg, value, 0, nullptr, 0); }

void gx_bounding_box_off(void) { gx_stages_note(GX_STAGES_BOX_OFF, 0, 0, 0, nullptr, 0); }

bool gx_bounding_box_read(uint32_t, uint32_t *) { return false; }

// ---- the recorder ----

void gx_record_command(const uint8_t *bytes, uint32_t length) {
    gx_stages_note(GX_STAGES_COMMAND, bytes[0], length, gx_stages.list_depth, bytes, length);
}

void gx_record_list_enter(void) {
    gx_stages_note(GX_STAGES_LIST_ENTER, gx_called_list.address, gx_called_list.size, 0, nullptr, 0);
    gx_stages.list_depth++;
}

void gx_record_list_leave(void) {
    gx_stages.list_depth--;
    gx_stages_note(GX_STAGES_LIST_LEAVE, 0, 0, 0, nullptr, 0);
}

void gx_record_frame_shown(void) { gx_stages_note(GX_STAGES_FRAME_SHOWN, 0, 0, 0, nullptr, 0); }
