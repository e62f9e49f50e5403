// The later graphics stages as they stand before they are built.
//
// The parser calls EFB copies and access, the bounding box and the recorder through the names
// those stages will keep. Until a stage is built its functions live here and record what they
// were asked in a call log, which tests and tools start and read (gx_stages_log_*); with the log
// off they only answer. Each stage, once built, takes its functions out of this file. Draw
// submission is built, and logs what the parser asked of it here as well, so the parser's tests
// read one log. Two answers here are the real thing: gx_copy_rectangle, read straight from the copy
// registers, and the copies' finding nothing (no copy is made into a texture yet).
//
// Invariant 1: the call log keeps at most its capacity; calls beyond it are counted only.
//
// Names fixed by the stages they stand for (no gx_stages_ prefix): gx_copy_to_texture,
// gx_copy_find, gx_copy_rectangle, gx_copy_frame_shown, gx_copy_is_depth, gx_efb_pokes_waiting,
// gx_efb_send_pokes, gx_efb_changed, gx_efb_shown, gx_bounding_box_write, gx_bounding_box_off,
// gx_bounding_box_read, gx_bounding_box_started, gx_bounding_box_on, gx_recording, gx_record_*,
// gx_inspect_draw, gx_inspect_frame, gx_scale_numerator, gx_scale_denominator.
//
// Threads: the stage functions run on the parsing thread; the log is read by a test once the
// parsing thread has caught up (a hand-over orders the two).
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <stdlib.h>

struct gx_stages_state {
    gx_stages_call *log;
    uint32_t log_capacity;
    uint32_t log_count;
    uint32_t list_depth;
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

void gx_stages_shutdown(void) { gx_stages_init(); }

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

void gx_stages_note(uint32_t kind, uint32_t a, uint32_t b, uint32_t c, const uint8_t *bytes, uint64_t length) {
    if (!gx_recording.load(std::memory_order_relaxed))
        return;
    if (gx_stages.log_count < gx_stages.log_capacity)
        gx_stages.log[gx_stages.log_count] = {kind, a, b, c, bytes ? gx_stages_hash(bytes, length) : 0};
    gx_stages.log_count++;
}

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

// ---- what draw submission and the shader recipes read from copies, EFB access, the box ----
// Until those stages are built: no copy is a depth copy or holds a map's image, the bounding box is
// off, pictures are drawn at scale 1, and nothing watches the EFB or inspects draws.

bool gx_copy_is_depth(uint32_t) { return false; }

gx_backend_texture *gx_copy_find(uint32_t) { return nullptr; }

void gx_copy_rectangle(gx_rectangle *rectangle) {
    uint32_t corner = gx.bp[0x49], size = gx.bp[0x4A];
    *rectangle = {(int32_t)(corner & 0x3FF), (int32_t)((corner >> 10) & 0x3FF), (int32_t)(size & 0x3FF) + 1,
                  (int32_t)((size >> 10) & 0x3FF) + 1};
}

void gx_copy_frame_shown(void) {}

void gx_efb_changed(void) {}

void gx_efb_shown(void) {}

void gx_bounding_box_started(void) {}

bool gx_bounding_box_on(void) { return false; }

bool gx_inspect_draw(const gx_tev_recipe *, uint32_t, uint32_t, uint32_t, uint32_t, const gx_host_vertex *) {
    return true;
}

void gx_inspect_frame(void) {}

uint32_t gx_scale_numerator(void) { return 1; }

uint32_t gx_scale_denominator(void) { return 1; }
