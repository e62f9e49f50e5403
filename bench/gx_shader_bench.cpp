// The shader front end per draw: reading the TEV and transform recipes from the registers and
// sending their constants (a draw whose state changed), finding the program (the one in use, or
// another one already made), and writing the text of both stages for a new program. Each figure
// is reported against copying one program key (794 bytes), measured in the same run.
#include "gx/gx.h"

#include "baseline.h"

#include <string.h>

struct gx_shader_bench_state {
    gx_tev_recipe tev[2];
    gx_transform_recipe transform[2];
    gx_program_key copy_from, copy_to;
    uint32_t flip;
};

static gx_shader_bench_state gx_shader_bench;

// A typical state: `stages` stages each mixing a texture, the lit vertex colour and a konst
// colour, two coordinates from the position and texture coordinate 0, linear fog, an alpha test.
static void gx_shader_bench_registers(uint32_t stages) {
    static bool started = false;
    if (!started) {
        gx_vertex_init();
        gx_parse_init();
        started = true;
    }
    gx_tev_init();
    gx_transform_init();
    gx_shader_init();
    gx.bp[0x00] = 2 | (stages - 1) << 10;
    for (uint32_t s = 0; s < stages; s++) {
        gx.bp[0xC0 + 2 * s] = 0x8 << 12 | 0xA << 8 | 0xE << 4 | (s ? 0x0 : 0xF) | 1u << 19;
        gx.bp[0xC1 + 2 * s] = 4u << 13 | 5u << 10 | 6u << 7 | (s ? 0u : 7u) << 4 | 1u << 19;
        uint32_t order = 0x40 | (s & 1) << 3 | (s & 7);
        gx.bp[0x28 + s / 2] |= order << (s & 1 ? 12 : 0);
        gx.bp[0xF6 + s / 2] |= (12u + (s & 3)) << (s & 1 ? 14 : 4);
    }
    gx.bp[0xF3] = 0x80 | 4u << 16 | 7u << 19;
    gx.bp[0xF1] = 2u << 21;
    gx.xf[0x1009] = 1;
    gx.xf[0x100E] = 2 | 3u << 2 | 2u << 7;
    gx.xf[0x103F] = 2;
    gx.xf[0x1040] = 0;
    gx.xf[0x1041] = 5u << 7;
    gx.cp[0x50] = 1u << 9 | 1u << 11;
    gx_parse_bump(&gx_cp_written);
    gx_last_draw_format = 0;
}

static void gx_shader_bench_copy_key(void) {
    memcpy(&gx_shader_bench.copy_to, &gx_shader_bench.copy_from, sizeof(gx_program_key));
    benchmark::DoNotOptimize(&gx_shader_bench.copy_to);
}

// Everything a draw with changed state does before it records: both recipes, their constants,
// and the program (the one in use).
static void gx_shader_bench_changed_draw(void) {
    gx_shader_bench_state *b = &gx_shader_bench;
    gx_tev_apply(&b->tev[0]);
    gx_transform_read(&b->tev[0], &b->transform[0]);
    gx_transform_apply(&b->transform[0]);
    gx_shader_use(&b->tev[0], &b->transform[0]);
}

static void BM_ShaderChangedDraw(benchmark::State &state) {
    gx_shader_bench_registers((uint32_t)state.range(0));
    gx_shader_bench_changed_draw();
    bench_against(state, gx_shader_bench_changed_draw, gx_shader_bench_copy_key);
}
BENCHMARK(BM_ShaderChangedDraw)->Arg(1)->Arg(4)->Arg(16);

static void gx_shader_bench_use_same(void) { gx_shader_use(&gx_shader_bench.tev[0], &gx_shader_bench.transform[0]); }

static void gx_shader_bench_use_other(void) {
    uint32_t i = gx_shader_bench.flip ^= 1;
    gx_shader_use(&gx_shader_bench.tev[i], &gx_shader_bench.transform[i]);
}

// Two programs made, for the lookups.
static void gx_shader_bench_two_programs(void) {
    gx_shader_bench_registers(8);
    gx_shader_bench_state *b = &gx_shader_bench;
    gx_pixel_values values;
    gx_tev_read(&b->tev[0], &values);
    gx_transform_read(&b->tev[0], &b->transform[0]);
    b->tev[1] = b->tev[0];
    b->transform[1] = b->transform[0];
    b->tev[1].stage[7].color_scale = 2;
    gx_shader_bench_use_other();
    gx_shader_bench_use_other();
}

static void BM_ShaderProgramInUse(benchmark::State &state) {
    gx_shader_bench_two_programs();
    bench_against(state, gx_shader_bench_use_same, gx_shader_bench_copy_key);
}
BENCHMARK(BM_ShaderProgramInUse);

static void BM_ShaderProgramFromTable(benchmark::State &state) {
    gx_shader_bench_two_programs();
    bench_against(state, gx_shader_bench_use_other, gx_shader_bench_copy_key);
}
BENCHMARK(BM_ShaderProgramFromTable);

static void gx_shader_bench_write_both(void) {
    static gx_text text = {};
    gx_text_clear(&text);
    gx_transform_write_shader(&gx_shader_bench.transform[0], &text);
    gx_tev_write_shader(&gx_shader_bench.tev[0], false, &text);
    benchmark::DoNotOptimize(text.bytes);
}

// Writing the text of a new program's two stages (16 stages, lit, two coordinates, fog).
static void BM_ShaderTextBothStages(benchmark::State &state) {
    gx_shader_bench_registers(16);
    gx_pixel_values values;
    gx_tev_read(&gx_shader_bench.tev[0], &values);
    gx_transform_read(&gx_shader_bench.tev[0], &gx_shader_bench.transform[0]);
    bench_against(state, gx_shader_bench_write_both, gx_shader_bench_copy_key);
}
BENCHMARK(BM_ShaderTextBothStages);
