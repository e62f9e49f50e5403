// A back end that does nothing: every slot filled, so draw submission runs its whole path (for
// benchmarks of the front end alone and for fuzzing). Textures are distinct made-up handles.
#pragma once

#include "gx/gx.h"

#include <stdint.h>
#include <string.h>

// Each slot with no result ignores its arguments and returns at once, so a draw passes through the
// whole front end without reaching a device.
inline void gx_quiet_window_prepare(void) {}
inline void gx_quiet_window_ready(GLFWwindow *) {}
inline void gx_quiet_start(const gx_vertex_attribute *, int, int) {}
inline void gx_quiet_shader_use(uint32_t) {}
inline void gx_quiet_constants(uint32_t, const void *, uint32_t) {}
inline void gx_quiet_state(const uint8_t *) {}
inline void gx_quiet_viewport(const gx_viewport *) {}
inline void gx_quiet_scissor(const gx_rectangle *) {}
// The function-local counter starts at zero and is bumped before use, so the first handle is
// 0x1010, then 0x1020, 0x1030 and so on. Each call gets a new, non-null value that the slots here
// never dereference.
inline gx_backend_texture *gx_quiet_texture_create(void) {
    static uintptr_t made = 0;
    return (gx_backend_texture *)(0x1000 + 16 * ++made);
}
inline void gx_quiet_upload(gx_backend_texture *, uint32_t, uint32_t, uint32_t, const uint8_t *) {}
inline void gx_quiet_bind(uint32_t, gx_backend_texture *, const uint8_t *) {}
// Vertices and draws are dropped, so a benchmark measures only the work done before they are sent.
inline void gx_quiet_vertices(const gx_host_vertex *, uint32_t) {}
inline void gx_quiet_draw(uint32_t, uint32_t) {}
inline void gx_quiet_clear(const gx_clear_request *) {}
inline void gx_quiet_copy_color(gx_backend_texture *, const gx_rectangle *, uint32_t, uint32_t, const uint8_t *, bool) {}
inline void gx_quiet_copy_depth(gx_backend_texture *, const gx_rectangle *, uint32_t, uint32_t) {}
inline void gx_quiet_present(const gx_rectangle *) {}
// Reads give back nothing: zero from both read slots, false from read_ready, and null from
// read_finish with its two output sizes left unwritten.
inline uint32_t gx_quiet_read_texture(gx_backend_texture *, uint32_t, uint32_t, bool) { return 0; }
inline uint32_t gx_quiet_read_picture(uint32_t, const gx_rectangle *) { return 0; }
inline void gx_quiet_expect_read(uint32_t, const gx_rectangle *) {}
inline bool gx_quiet_read_ready(uint32_t) { return false; }
inline const uint8_t *gx_quiet_read_finish(uint32_t, uint32_t *, uint32_t *) { return nullptr; }
inline void gx_quiet_poke(bool, uint32_t, uint32_t, uint32_t, uint32_t, float) {}
// Setting the bounding box reports false, and getting it zeroes all four words (16 bytes) of the
// output.
inline bool gx_quiet_box_set(uint32_t, uint32_t, uint32_t) { return false; }
inline void gx_quiet_box_get(uint32_t out[4]) { memset(out, 0, 16); }

// The table names a function for every slot defined above. The draw tests copy it and replace only
// the slots they log, so the rest stay filled.
inline const gx_backend_table gx_backend_quiet = {
    .name = "quiet",
    .window_prepare = gx_quiet_window_prepare,
    .window_ready = gx_quiet_window_ready,
    .start = gx_quiet_start,
    .shader_use = gx_quiet_shader_use,
    .constants_send = gx_quiet_constants,
    .render_state = gx_quiet_state,
    .viewport = gx_quiet_viewport,
    .scissor = gx_quiet_scissor,
    .texture_create = gx_quiet_texture_create,
    .upload_pixels = gx_quiet_upload,
    .texture_bind = gx_quiet_bind,
    .vertices_send = gx_quiet_vertices,
    .draw = gx_quiet_draw,
    .clear = gx_quiet_clear,
    .copy_color = gx_quiet_copy_color,
    .copy_depth = gx_quiet_copy_depth,
    .present = gx_quiet_present,
    .read_texture = gx_quiet_read_texture,
    .read_picture = gx_quiet_read_picture,
    .expect_read = gx_quiet_expect_read,
    .read_ready = gx_quiet_read_ready,
    .read_finish = gx_quiet_read_finish,
    .poke = gx_quiet_poke,
    .bounding_box_set = gx_quiet_box_set,
    .bounding_box_get = gx_quiet_box_get,
};
