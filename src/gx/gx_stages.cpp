// The later graphics stages as they stand before they are built.
//
// The parser calls draw submission, EFB copies and access, the bounding box and the recorder
// through the names those stages will keep. Until a stage is built its functions live here and
// record what they were asked in a call log, which tests and tools start and read
// (gx_stages_log_*); with the log off they only answer. Each stage, once built, takes its functions
// out of this file. One answer here is the real thing, because the parser's path depends on it:
// gx_draw_wanted applies the rule that sends quads with more than 3 vertices and triangles, strips
// and fans with more than 2 to the draw path, and the rest to line and point expansion.
//
// Invariant 1: the call log keeps at most its capacity; calls beyond it are counted only.
//
// Names fixed by the stages they stand for (no gx_stages_ prefix): gx_draw_wanted, gx_draw_reserve,
// gx_draw, gx_draw_expanded, gx_clear, gx_present, gx_copy_to_texture, gx_efb_pokes_waiting,
// gx_efb_send_pokes, gx_bounding_box_write, gx_bounding_box_off, gx_bounding_box_read,
// gx_recording, gx_record_*; and what the shader recipes read from those stages: gx_expanding,
// gx_expand_size, gx_frozen_plane, gx_frozen_plane_known, gx_frozen_plane_wanted,
// gx_constant_alpha_used, gx_blend_needs_second_output, gx_copy_is_depth, gx_bounding_box_on,
// gx_scale_numerator, gx_scale_denominator.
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
    gx_host_vertex *reserved;  // GX_DRAW_MAX_VERTICES host vertices, allocated at the first draw
};

static constinit gx_stages_state gx_stages = {};

std::atomic<int> gx_recording{0};

void gx_stages_init(void) {
    free(gx_stages.log);
    gx_stages.log = nullptr;
    gx_stages.log_capacity = 0;
    gx_stages.log_count = 0;
    gx_stages.list_depth = 0;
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

// ---- draw submission ----

bool gx_draw_wanted(uint32_t primitive, uint32_t count) {
    if (primitive <= GX_QUADS_2)
        return count > 3;
    return primitive <= GX_TRIANGLE_FAN && count > 2;
}

gx_host_vertex *gx_draw_reserve([[maybe_unused]] uint32_t count) {
    assert(count <= GX_DRAW_MAX_VERTICES);
    if (!gx_stages.reserved) {
        gx_stages.reserved = (gx_host_vertex *)calloc(GX_DRAW_MAX_VERTICES, sizeof(gx_host_vertex));
        if (!gx_stages.reserved)
            stop_now(STOP_LIBRARY, "graphics: no memory for the vertices of a draw\n");
    }
    return gx_stages.reserved;
}

// Logs the draw with the decoded vertices it was given in the reserved area.
void gx_draw(uint32_t primitive, uint32_t count) {
    const uint8_t *decoded = (const uint8_t *)gx_stages.reserved;
    gx_stages_note(GX_STAGES_DRAW, primitive, count, 0, decoded, decoded ? (uint64_t)count * sizeof(gx_host_vertex) : 0);
}

bool gx_draw_expanded(uint32_t primitive, uint32_t format, const uint8_t *data, uint32_t count) {
    if (primitive < GX_LINES)
        return false;
    gx_stages_note(GX_STAGES_DRAW_EXPANDED, primitive, format, count, data, gx_vertices_size(format, count));
    return true;
}

void gx_clear(void) { gx_stages_note(GX_STAGES_CLEAR, 0, 0, 0, nullptr, 0); }

void gx_present(void) { gx_stages_note(GX_STAGES_PRESENT, gx.bp[GX_BP_COPY_DESTINATION], 0, 0, nullptr, 0); }

// ---- EFB copies and access, the bounding box ----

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

// ---- what the shader recipes read from draw submission, copies and the bounding box ----
// Until those stages are built: nothing is expanded, no frozen plane is known, constant alpha is
// never used, no copy is a depth copy, the bounding box is off and pictures are drawn at scale 1.

uint32_t gx_expanding = 0;
float gx_expand_size[2] = {0.0f, 0.0f};
gx_plane gx_frozen_plane = {0.0f, 0.0f, 0.0f};
bool gx_frozen_plane_known = false;
bool gx_frozen_plane_wanted = false;

bool gx_constant_alpha_used(void) { return false; }

bool gx_blend_needs_second_output(const gx_tev_recipe *tev) { return tev->constant_alpha || tev->logic_op; }

bool gx_copy_is_depth(uint32_t) { return false; }

bool gx_bounding_box_on(void) { return false; }

uint32_t gx_scale_numerator(void) { return 1; }

uint32_t gx_scale_denominator(void) { return 1; }
