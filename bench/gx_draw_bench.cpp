// Draw submission: draws per second through gx_draw with a back end that does nothing, so the
// figures are the front end's own cost. Unchanged state (the common run of draws with the same
// settings), changing state (every draw gathers shader, constants, render state, viewport and
// scissor), fogged 1000-vertex draws (the fog-free test transforms every vertex) and a command of
// 65,535 points expanded into quads.
//
// Each figure is also given as a ratio against copying the draw's host vertices with memcpy, the
// least a back end must do with them.
#include "baseline.h"
#include "gx/gx_backend_quiet.h"
#include "gx/gx_stream.h"

#include <string.h>

#include <vector>

namespace {

const uint32_t draw_bench_arrays = 0x80310000u;

void draw_bench_parse(const gx_stream *s) { gx_parse(s->bytes.data(), (uint32_t)s->bytes.size()); }

// Fresh graphics modules, the realistic frame's registers, and the quiet back end.
void draw_bench_start(void) {
    static bool memory = false;
    if (!memory) {
        guest_memory_init();
        memory = true;
    }
    hw_init();
    gx_vertex_init();
    gx_vertex_list_init();
    gx_texture_init();
    gx_parse_init();
    gx_stages_init();
    gx_tev_init();
    gx_transform_init();
    gx_shader_init();
    gx_draw_init();
    gx_backend = &gx_backend_quiet;
    gx_stream s;
    gx_stream_vertex_formats(&s, draw_bench_arrays);
    gx_stream_transform(&s, 0);
    gx_stream_pixel_state(&s);
    draw_bench_parse(&s);
}

void draw_bench_stop(void) {
    gx_backend = nullptr;
    gx_draw_shutdown();
}

// `count` vertices of a strip in the reserved area.
void draw_bench_fill(uint32_t count) {
    gx_host_vertex *v = gx_draw_reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        v[i] = {};
        v[i].position[0] = (float)(i & 1);
        v[i].position[1] = (float)(i >> 1) * 0.01f;
        v[i].position[2] = -1.0f;
    }
}

gx_host_vertex draw_bench_copy[GX_DRAW_MAX_VERTICES];
uint32_t draw_bench_count;

void draw_bench_copy_vertices(void) {
    memcpy(draw_bench_copy, gx_reserved, (size_t)draw_bench_count * sizeof(gx_host_vertex));
    benchmark::DoNotOptimize(draw_bench_copy);
}

void draw_bench_unchanged(void) { gx_draw(GX_TRIANGLE_STRIP, 4); }

void draw_bench_changing(void) {
    gx_parse_bump(&gx_settings_written);
    gx_draw(GX_TRIANGLE_STRIP, 4);
}

void draw_bench_fogged(void) { gx_draw(GX_TRIANGLE_STRIP, 1000); }

std::vector<uint8_t> draw_bench_points;

void draw_bench_expand_points(void) {
    gx_draw_expanded(GX_POINTS, 0, draw_bench_points.data(), 0xFFFF);
}

void draw_bench_copy_points(void) {
    memcpy(draw_bench_copy, draw_bench_points.data(), draw_bench_points.size());
    for (uint32_t k = 0; k < 4; k++)
        memcpy(draw_bench_copy, gx_reserved, (size_t)0x10000 * sizeof(gx_host_vertex));
    benchmark::DoNotOptimize(draw_bench_copy);
}

void BM_GxDrawUnchanged(benchmark::State &state) {
    draw_bench_start();
    draw_bench_fill(4);
    draw_bench_count = 4;
    bench_against(state, draw_bench_unchanged, draw_bench_copy_vertices);
    state.SetItemsProcessed(state.iterations());
    draw_bench_stop();
}
BENCHMARK(BM_GxDrawUnchanged);

void BM_GxDrawChanging(benchmark::State &state) {
    draw_bench_start();
    draw_bench_fill(4);
    draw_bench_count = 4;
    bench_against(state, draw_bench_changing, draw_bench_copy_vertices);
    state.SetItemsProcessed(state.iterations());
    draw_bench_stop();
}
BENCHMARK(BM_GxDrawChanging);

void BM_GxDrawFogged1000(benchmark::State &state) {
    draw_bench_start();
    // Linear fog in orthographic depth, as a game's distance fog sets it, over vertices at depth 0.75.
    gx_stream s;
    const float projection[7] = {1, 0, 1, 0, 0.25f, 0, 1};
    gx_stream_xf_floats(&s, 0x1020, projection, 7);
    gx_stream_bp(&s, 0xEE, 0);
    gx_stream_bp(&s, 0xF1, 2u << 21 | 1u << 20);
    draw_bench_parse(&s);
    draw_bench_fill(1000);
    draw_bench_count = 1000;
    bench_against(state, draw_bench_fogged, draw_bench_copy_vertices);
    state.SetItemsProcessed(state.iterations());
    draw_bench_stop();
}
BENCHMARK(BM_GxDrawFogged1000);

void BM_GxDrawPoints65535(benchmark::State &state) {
    draw_bench_start();
    gx_stream s;
    for (uint32_t i = 0; i < 0xFFFF; i++)
        gx_stream_vertex0(&s, (float)(i & 255), (float)(i >> 8), 0xFFFFFFFFu);
    draw_bench_points = s.bytes;
    gx_stream bp;
    gx_stream_bp(&bp, 0x22, 36u << 8 | 6);
    draw_bench_parse(&bp);
    bench_against(state, draw_bench_expand_points, draw_bench_copy_points);
    state.SetItemsProcessed(state.iterations() * 0xFFFF);
    draw_bench_stop();
}
BENCHMARK(BM_GxDrawPoints65535);

}  // namespace

namespace {

// The cost of decoding a texture at most once per frame against checking it again at every draw:
// changing-state draws that sample a 256 x 256 RGBA8 texture (the once-per-frame rule as built),
// and the same with the texture's content key checked again for each draw (what rechecking a
// texture the game may rewrite mid-frame would add; its data is unchanged, so nothing is decoded).
const uint32_t draw_bench_texture = 0x00200000u;
gx_texture_record draw_bench_record;

void draw_bench_use_texture(void) {
    gx_stream s;
    gx_stream_bp(&s, GX_BP_GEN_MODE, 1 | 1u << 4);
    gx_stream_bp(&s, 0x28, 1u << 6);
    gx_stream_bp(&s, 0xC0, 0x08FFF8);
    gx_stream_bp(&s, 0x88, 255 | 255u << 10 | 6u << 20);
    gx_stream_bp(&s, 0x94, draw_bench_texture >> 5);
    draw_bench_parse(&s);
    draw_bench_fill(4);
    draw_bench_count = 4;
    draw_bench_record = {.watch = -1};
}

void draw_bench_recheck(void) {
    draw_bench_changing();
    gx_texture_result result;
    gx_decode_texture(&result, 0, &draw_bench_record);
    benchmark::DoNotOptimize(result.texels);
}

void BM_GxDrawTextureOncePerFrame(benchmark::State &state) {
    draw_bench_start();
    draw_bench_use_texture();
    bench_against(state, draw_bench_changing, draw_bench_copy_vertices);
    draw_bench_stop();
}
BENCHMARK(BM_GxDrawTextureOncePerFrame);

void BM_GxDrawTextureCheckedEachDraw(benchmark::State &state) {
    draw_bench_start();
    draw_bench_use_texture();
    bench_against(state, draw_bench_recheck, draw_bench_changing);
    draw_bench_stop();
}
BENCHMARK(BM_GxDrawTextureCheckedEachDraw);

}  // namespace
