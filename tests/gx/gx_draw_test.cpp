// Draw submission: a recording back end (the real table, every slot a logging function) shows what
// draws, clears and pictures send; tables pin the render state, viewport, scissor, sampler and
// texture cache rules; a realistic stream goes through the parser to the back end.
#include "gx/gx_backend_quiet.h"
#include "gx/gx_test.h"

#include <math.h>

#include <string>
#include <vector>

// ---- the recording back end ----

struct GxDrawRecord {
    // Every back-end call in order, one formatted word each; GxDrawCalls reads and empties it.
    std::vector<std::string> calls;
    // Copies of the last render state, viewport, scissor, clear request and sampler the back end
    // was given; each is overwritten by the next call of its slot.
    uint8_t state[GX_RENDER_STATE_BYTES];
    gx_viewport viewport;
    gx_rectangle scissor;
    gx_clear_request clear;
    uint8_t sampler[8];
    // How many textures were created; the count also makes each made-up handle different.
    uint32_t textures_made;
    // Vertex counts of each draw, kept across GxDrawCalls; tests clear it themselves.
    std::vector<uint32_t> draw_counts;
};
static GxDrawRecord gx_draw_record;

// Formats one log word into a 64-byte buffer, so longer text is cut. A format without conversions
// ignores a and b, which default to zero.
static void GxDrawNote(const char *format, uint32_t a = 0, uint32_t b = 0) {
    char word[64];
    snprintf(word, sizeof word, format, a, b);
    gx_draw_record.calls.push_back(word);
}

static void GxDrawRecWindowPrepare(void) { GxDrawNote("window"); }
static void GxDrawRecWindowReady(GLFWwindow *) { GxDrawNote("window-ready"); }
static void GxDrawRecStart(const gx_vertex_attribute *, int count, int stride) { GxDrawNote("start:%u/%u", (uint32_t)count, (uint32_t)stride); }
static void GxDrawRecShaderUse(uint32_t) { GxDrawNote("shader"); }
static void GxDrawRecConstants(uint32_t binding, const void *, uint32_t) { GxDrawNote("const:%u", binding); }
static void GxDrawRecState(const uint8_t *state) {
    memcpy(gx_draw_record.state, state, GX_RENDER_STATE_BYTES);
    GxDrawNote("state");
}
static void GxDrawRecViewport(const gx_viewport *v) {
    gx_draw_record.viewport = *v;
    GxDrawNote("viewport");
}
static void GxDrawRecScissor(const gx_rectangle *r) {
    gx_draw_record.scissor = *r;
    GxDrawNote("scissor");
}
static gx_backend_texture *GxDrawRecTextureCreate(void) {
    GxDrawNote("create");
    // Handles run 0x1010, 0x1020 and on from the counter, so a test can compare textures_made with
    // how many textures the front end asked for.
    return (gx_backend_texture *)(uintptr_t)(0x1000 + 16 * ++gx_draw_record.textures_made);
}
static void GxDrawRecUpload(gx_backend_texture *, uint32_t width, uint32_t height, uint32_t, const uint8_t *) {
    GxDrawNote("upload:%ux%u", width, height);
}
// Keeps the eight sampler bytes of the latest bind; only the map number goes into the log.
static void GxDrawRecBind(uint32_t map, gx_backend_texture *, const uint8_t *sampler) {
    memcpy(gx_draw_record.sampler, sampler, 8);
    GxDrawNote("bind:%u", map);
}
static void GxDrawRecVertices(const gx_host_vertex *, uint32_t count) { GxDrawNote("vertices:%u", count); }
static void GxDrawRecDraw(uint32_t primitive, uint32_t count) {
    gx_draw_record.draw_counts.push_back(count);
    GxDrawNote("draw:%u/%u", primitive, count);
}
static void GxDrawRecClear(const gx_clear_request *request) {
    gx_draw_record.clear = *request;
    GxDrawNote("clear");
}
static void GxDrawRecCopyColor(gx_backend_texture *, const gx_rectangle *, uint32_t, uint32_t, const uint8_t *, bool) {
    GxDrawNote("copy-color");
}
static void GxDrawRecCopyDepth(gx_backend_texture *, const gx_rectangle *, uint32_t, uint32_t) { GxDrawNote("copy-depth"); }
static void GxDrawRecPresent(const gx_rectangle *r) { GxDrawNote("present:%ux%u", (uint32_t)r->width, (uint32_t)r->height); }

// The quiet table (every slot filled) with the slots draw submission calls logging.
static gx_backend_table GxDrawRecordingTable(void) {
    // Starting from the quiet table keeps every slot not replaced below filled with a function
    // that does nothing.
    gx_backend_table table = gx_backend_quiet;
    table.name = "recording";
    table.window_prepare = GxDrawRecWindowPrepare;
    table.window_ready = GxDrawRecWindowReady;
    table.start = GxDrawRecStart;
    table.shader_use = GxDrawRecShaderUse;
    table.constants_send = GxDrawRecConstants;
    table.render_state = GxDrawRecState;
    table.viewport = GxDrawRecViewport;
    table.scissor = GxDrawRecScissor;
    table.texture_create = GxDrawRecTextureCreate;
    table.upload_pixels = GxDrawRecUpload;
    table.texture_bind = GxDrawRecBind;
    table.vertices_send = GxDrawRecVertices;
    table.draw = GxDrawRecDraw;
    table.clear = GxDrawRecClear;
    table.copy_color = GxDrawRecCopyColor;
    table.copy_depth = GxDrawRecCopyDepth;
    table.present = GxDrawRecPresent;
    return table;
}
static const gx_backend_table gx_draw_recording_backend = GxDrawRecordingTable();

// Joins the logged words with single spaces and empties the log, so each call returns only what
// happened since the one before.
static std::string GxDrawCalls(void) {
    std::string text;
    for (const std::string &c : gx_draw_record.calls)
        text += (text.empty() ? "" : " ") + c;
    gx_draw_record.calls.clear();
    return text;
}

// Pads both strings with spaces so only whole words match: "draw:2/3" is not found inside
// "draw:2/30".
static bool GxDrawHas(const std::string &calls, const char *word) { return (" " + calls + " ").find(std::string(" ") + word + " ") != std::string::npos; }

// One guest address, given both to the vertex-format stream in SetUp and to gx_stream_put_arrays
// in the realistic stream.
#define GX_DRAW_ARRAYS 0x00100000u

class GxDraw : public GxBackendTest {
protected:
    GxDraw() : GxBackendTest(&gx_draw_recording_backend) {}
    void SetUp() override {
        GxBackendTest::SetUp();
        // The record is emptied before the setup stream runs. After it, only the call log is
        // dropped, so the copies of state, viewport and scissor from setup remain.
        gx_draw_record = {};
        gx_stream s;
        gx_stream_vertex_formats(&s, GX_DRAW_ARRAYS);
        gx_stream_transform(&s, 0);
        gx_stream_pixel_state(&s);
        Run(&s);
        gx_draw_record.calls.clear();
    }
    void TearDown() override {
        // Tests that turn off reuse set this. Removing it here keeps later tests, and their
        // gx_draw_init, from seeing it.
        unsetenv("SKERRY_NO_DRAW_REUSE");
        GxBackendTest::TearDown();
    }
    // Asserts that the parser took every byte. An ASSERT in a helper returns only from the helper,
    // so the test goes on after a failure.
    static void Run(const gx_stream *s) { ASSERT_EQ(gx_parse(s->bytes.data(), (uint32_t)s->bytes.size()), s->bytes.size()); }
    // A draw in format 0 (float position, colour, texture coordinate).
    static void Draw(uint32_t primitive, uint32_t count) {
        gx_stream s;
        gx_stream_draw(&s, primitive, 0, count);
        for (uint32_t i = 0; i < count; i++)
            gx_stream_vertex0(&s, (float)(i & 1), (float)(i >> 1), 0xFFFFFFFFu);
        Run(&s);
    }
    static void Bp(uint32_t reg, uint32_t value) {
        gx_stream s;
        gx_stream_bp(&s, reg, value);
        Run(&s);
    }
    static void XfFloats(uint32_t address, std::initializer_list<float> values) {
        gx_stream s;
        gx_stream_xf_floats(&s, address, values.begin(), (uint32_t)values.size());
        Run(&s);
    }
};

// ---- call sequences ----

TEST_F(GxDraw, TooFewVerticesDrawNothingAndUnchangedDrawsSendOnlyTheirVertices) {
    // Quads given only three vertices form no primitive, and the log stays empty: not even the
    // state is gathered.
    Draw(GX_QUADS, 3);
    EXPECT_EQ(GxDrawCalls(), "");
    Draw(GX_TRIANGLE_STRIP, 3);
    std::string first = GxDrawCalls();
    // The first real draw begins with start and gathers the shader, constants, state, viewport and
    // scissor before its vertices.
    EXPECT_EQ(first.rfind("start:15/132", 0), 0u) << first;
    for (const char *word : {"shader", "const:0", "state", "viewport", "scissor"})
        EXPECT_TRUE(GxDrawHas(first, word)) << word << " in " << first;
    EXPECT_TRUE(first.ends_with("vertices:3 draw:3/3")) << first;
    EXPECT_FALSE(gx_draw_unchanged);

    // Nothing changed since the previous draw, so only the vertices and the draw go out, and
    // gx_draw_unchanged is set.
    Draw(GX_TRIANGLE_STRIP, 3);
    EXPECT_EQ(GxDrawCalls(), "vertices:3 draw:3/3");
    EXPECT_TRUE(gx_draw_unchanged);

    // A changed register gathers again; so does the first draw after a picture.
    Bp(0x40, 0x17);
    Draw(GX_TRIANGLE_STRIP, 3);
    EXPECT_TRUE(GxDrawHas(GxDrawCalls(), "state"));
    // A picture rectangle of 639 by 527 in inclusive coordinates, which the present reports as
    // 640x528.
    Bp(0x4A, 639 | 527u << 10);
    gx_present();
    EXPECT_EQ(GxDrawCalls(), "present:640x528");
    EXPECT_EQ(gx_frame_number(), 1u);
    Draw(GX_TRIANGLE_STRIP, 3);
    std::string after = GxDrawCalls();
    for (const char *word : {"const:0", "state", "viewport", "scissor"})
        EXPECT_TRUE(GxDrawHas(after, word)) << word << " in " << after;
}

// The setting is read by gx_draw_init, so it must be set before that call; TearDown removes it.
TEST_F(GxDraw, WithoutReuseEveryDrawGathersEverything) {
    setenv("SKERRY_NO_DRAW_REUSE", "1", 1);
    gx_draw_init();
    for (int i = 0; i < 3; i++) {
        Draw(GX_TRIANGLES, 3);
        std::string calls = GxDrawCalls();
        EXPECT_TRUE(GxDrawHas(calls, "state") && GxDrawHas(calls, "const:0")) << calls;
        EXPECT_FALSE(gx_draw_unchanged);
    }
}

TEST_F(GxDraw, ClearSendsTheColourDepthAndWhatItWrites) {
    // A picture of 640 by 480 from the inclusive corners 0,0 and 639,479. The next writes set the
    // colour and depth of the clear.
    Bp(0x49, 0);
    Bp(0x4A, 639 | 479 << 10);
    Bp(0x4F, 0x80FF);  // alpha 0x80, red 0xFF
    Bp(0x50, 0x4020);  // green 0x40, blue 0x20
    // A clear depth of 0xFFFFFF, the largest 24-bit value, reads as 1.0.
    Bp(0x51, 0xFFFFFF);
    struct {
        uint32_t format, blend, z;
        bool color, alpha, depth;
    } cases[] = {
        {1, 0x18, 0x10, true, true, true},    // with alpha: both writes asked for
        {1, 0x08, 0x00, true, false, false},  // with alpha, alpha writes off
        {0, 0x08, 0x10, true, true, true},    // without alpha: alpha follows colour
        {0, 0x10, 0x00, false, false, false},
    };
    // Each case writes the pixel format, then the blend register, then the depth register. The
    // colour is the same every time: red 0xFF gives 1.0 and green 0x40 gives 64/255.
    for (auto &c : cases) {
        Bp(GX_BP_PIXEL_FORMAT, c.format);
        Bp(0x41, c.blend);
        Bp(0x40, c.z);
        gx_clear();
        const gx_clear_request &r = gx_draw_record.clear;
        EXPECT_EQ(r.color_on, c.color);
        EXPECT_EQ(r.alpha_on, c.alpha);
        EXPECT_EQ(r.depth_on, c.depth);
        EXPECT_EQ(r.width, 640);
        EXPECT_EQ(r.height, 480);
        EXPECT_FLOAT_EQ(r.color[0], 1.0f);
        EXPECT_FLOAT_EQ(r.color[1], 64 / 255.0f);
        EXPECT_FLOAT_EQ(r.color[2], 32 / 255.0f);
        EXPECT_FLOAT_EQ(r.color[3], 128 / 255.0f);
        EXPECT_DOUBLE_EQ(r.depth, 1.0);
    }
}

// Both an empty name and vulkan pick the Vulkan table.
TEST_F(GxDraw, TheRendererSettingNamesOnlyThisBuildsRenderer) {
    for (const char *name : {"", "vulkan"}) {
        setenv("SKERRY_RENDERER", name, 1);
        gx_backend_choose();
        EXPECT_EQ(gx_backend, &gx_backend_vulkan);
    }
    // The recording table is put back before the death test. Its statement runs in a child
    // process, which must exit with code 10 and print the message.
    gx_backend = &gx_draw_recording_backend;
    EXPECT_EXIT(
        {
            setenv("SKERRY_RENDERER", "opengl", 1);
            gx_backend_choose();
        },
        testing::ExitedWithCode(10), "stop: this build has no renderer called opengl");
    unsetenv("SKERRY_RENDERER");
}

// ---- render state ----

TEST_F(GxDraw, BlendFactorsWithAndWithoutTargetAlpha) {
    // GX source factors 0-7 and destination factors 0-7 as colour and alpha factor codes; the
    // destination alpha factors (6, 7) read one and zero on a target without alpha.
    struct {
        uint32_t factor;
        uint8_t source[2], target[2];  // [without alpha, with alpha]; colour factor codes
    } rows[] = {
        {0, {0, 0}, {0, 0}},   {1, {1, 1}, {1, 1}},  {2, {4, 4}, {2, 2}},  {3, {5, 5}, {3, 3}},
        {4, {6, 6}, {6, 6}},   {5, {7, 7}, {7, 7}},  {6, {1, 8}, {1, 8}},  {7, {0, 9}, {0, 9}},
    };
    // Each factor is written as both source (bits 8-10) and destination (bits 5-7), with bit 0
    // turning blending on. State byte 3 takes the source code, byte 4 the destination code, and
    // byte 11 mirrors the alpha format.
    for (uint32_t alpha = 0; alpha < 2; alpha++)
        for (auto &row : rows) {
            SCOPED_TRACE(testing::Message() << "factor " << row.factor << " alpha " << alpha);
            gx.bp[GX_BP_PIXEL_FORMAT] = alpha;
            gx.bp[0x41] = 1 | row.factor << 8 | row.factor << 5 | 0x18;
            uint8_t state[GX_RENDER_STATE_BYTES];
            gx_draw_render_state(state);
            EXPECT_EQ(state[0], 1);
            EXPECT_EQ(state[3], row.source[alpha]);
            EXPECT_EQ(state[4], row.target[alpha]);
            EXPECT_EQ(state[11], alpha);
        }
    // When the shader writes a second output (constant alpha), source alpha blends read it.
    gx_last_tev.constant_alpha = 1;
    gx.bp[0x41] = 1 | 4u << 8 | 5u << 5;
    uint8_t state[GX_RENDER_STATE_BYTES];
    gx_draw_render_state(state);
    EXPECT_EQ(state[3], 10);
    EXPECT_EQ(state[4], 11);
    gx_last_tev = {};
}

TEST_F(GxDraw, SubtractWithConstantAlphaWritesTheConstantUnblended) {
    gx.bp[GX_BP_PIXEL_FORMAT] = 1;
    // Bit 8 turns constant alpha on, with the value 0x40.
    gx.bp[0x42] = 1u << 8 | 0x40;
    gx.bp[0x41] = 1 | 1u << 11 | 0x18;
    uint8_t state[GX_RENDER_STATE_BYTES];
    gx_draw_render_state(state);
    // The bytes are blend on, colour operation, alpha operation, colour source, colour
    // destination, alpha source and alpha destination. The alpha operation becomes 0 with factors
    // one and zero, so the constant is written as it is.
    const uint8_t expected[7] = {1, 1, 0, 1, 1, 1, 0};
    EXPECT_EQ(memcmp(state, expected, 7), 0);
    gx.bp[0x42] = 0;  // without constant alpha both parts subtract
    gx_draw_render_state(state);
    const uint8_t plain[7] = {1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(memcmp(state, plain, 7), 0);
}

TEST_F(GxDraw, LogicOperationsAsBlending) {
    // op: blend on, reverse subtract, source, destination, colour writes left on
    const uint8_t rows[16][5] = {
        {0, 0, 1, 0, 1}, {1, 0, 4, 0, 1}, {1, 1, 1, 3, 1}, {0, 0, 1, 0, 1}, {1, 1, 4, 1, 1}, {0, 0, 0, 0, 0},
        {1, 0, 5, 3, 1}, {1, 0, 5, 1, 1}, {1, 0, 5, 3, 1}, {1, 0, 5, 0, 1}, {1, 0, 5, 0, 1}, {1, 0, 1, 9, 1},
        {0, 0, 1, 0, 1}, {1, 0, 5, 1, 1}, {1, 0, 5, 3, 1}, {0, 0, 1, 0, 1},
    };
    gx.bp[GX_BP_PIXEL_FORMAT] = 0;
    for (uint32_t op = 0; op < 16; op++) {
        SCOPED_TRACE(op);
        // Bit 1 selects logic operations, bits 12-15 hold the operation and 0x08 turns on colour
        // writes. Byte 10 reports colour writes for all sixteen operations, and only row 5 turns
        // them off.
        gx.bp[0x41] = 2 | op << 12 | 0x08;
        uint8_t state[GX_RENDER_STATE_BYTES];
        gx_draw_render_state(state);
        const uint8_t *row = rows[op];
        EXPECT_EQ(state[10], row[4]);
        if (op == 5)
            continue;  // the no-op leaves blending off and only stops writes
        EXPECT_EQ(state[0], row[0]);
        EXPECT_EQ(state[1], row[1]);
        EXPECT_EQ(state[2], row[1]);
        EXPECT_EQ(state[3], row[2]);
        EXPECT_EQ(state[5], row[2]);
        EXPECT_EQ(state[4], row[3]);
        EXPECT_EQ(state[6], row[3]);
    }
}

TEST_F(GxDraw, DepthAndCullFollowTheRegistersExceptWhileExpanding) {
    // Enable, function 3 and update go to bytes 7, 8 and 9. Cull mode 2, from bit 14 up of the gen
    // mode, goes to byte 12.
    gx.bp[0x40] = 1 | 3u << 1 | 1u << 4;
    gx.bp[GX_BP_GEN_MODE] = 2u << 14;
    uint8_t state[GX_RENDER_STATE_BYTES];
    gx_draw_render_state(state);
    EXPECT_EQ(state[7], 1);
    EXPECT_EQ(state[8], 3);
    EXPECT_EQ(state[9], 1);
    EXPECT_EQ(state[12], 2);
    // While gx_expanding is non-zero, culling reads 0. It is set back to 0 so the global does not
    // carry into other tests.
    gx_expanding = 2;
    gx_draw_render_state(state);
    EXPECT_EQ(state[12], 0);
    gx_expanding = 0;
}

// ---- viewport and scissor ----

static uint32_t GxDrawBits(float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return bits;
}

TEST_F(GxDraw, ViewportAndScissorFromRegisterValues) {
    const float inf = INFINITY, nan = NAN;
    struct {
        float scale_x, scale_y, range, center_x, center_y, far;
        float x, y, width, height, near, farther;
    } cases[] = {
        {320, -240, 16777215, 662, 582, 16777215, 0, 0, 640, 480, 0, 16777215 / 16777216.0f},
        {160, -120, 8388608, 502, 462, 16777216, 0, 0, 320, 240, 0.5f, 1},
        {320, -240, 0, 662, 582, 33554432, 0, 0, 640, 480, 1, 1},        // depth past 1: clamped
        {1e9f, -240, 0, 662, 582, 0, -2000, 0, 2000, 480, 0, 0},        // beyond reach: clamped
    };
    // Each case stores the six viewport floats as raw bits. The expected x is center_x − scale_x −
    // 342 (662 − 320 − 342 = 0), and the width is twice scale_x. Near is (far − range) / 16777216,
    // so case two gives (16777216 − 8388608) / 16777216 = 0.5. A depth of 2 in case three is
    // clamped to 1.
    for (auto &c : cases) {
        gx.xf[0x101A] = GxDrawBits(c.scale_x), gx.xf[0x101B] = GxDrawBits(c.scale_y);
        gx.xf[0x101C] = GxDrawBits(c.range), gx.xf[0x101D] = GxDrawBits(c.center_x);
        gx.xf[0x101E] = GxDrawBits(c.center_y), gx.xf[0x101F] = GxDrawBits(c.far);
        gx_viewport v;
        gx_draw_viewport(&v);
        EXPECT_FLOAT_EQ(v.x, c.x);
        EXPECT_FLOAT_EQ(v.y, c.y);
        EXPECT_FLOAT_EQ(v.width, c.width);
        EXPECT_FLOAT_EQ(v.height, c.height);
        EXPECT_FLOAT_EQ(v.near, c.near);
        EXPECT_FLOAT_EQ(v.far, c.farther);
    }
    // A viewport that is not a number never reaches the back end, and its draw is dropped.
    for (float bad : {nan, inf, -inf}) {
        XfFloats(0x101A, {bad});
        Draw(GX_TRIANGLES, 3);
        std::string calls = GxDrawCalls();
        EXPECT_FALSE(GxDrawHas(calls, "viewport")) << calls;
        EXPECT_FALSE(GxDrawHas(calls, "draw:2/3")) << calls;
    }
    // A finite scale of 320 restores drawing, as the draw:2/3 that follows shows.
    XfFloats(0x101A, {320});
    Draw(GX_TRIANGLES, 3);
    EXPECT_TRUE(GxDrawHas(GxDrawCalls(), "draw:2/3"));

    struct {
        uint32_t top_left, bottom_right, offset;
        gx_rectangle expected;
    } scissors[] = {
        {342 << 12 | 342, 981u << 12 | 869, 171 | 171 << 10, {0, 0, 640, 528}},
        {400 << 12 | 350, 500u << 12 | 360, 171 | 171 << 10, {58, 8, 101, 11}},
        {500 << 12 | 350, 400u << 12 | 340, 0, {500, 350, 0, 0}},  // corners crossed: nothing
    };
    // The field at bit 12 is x and the low field is y, each less twice the offset: 400 − 2 × 171 =
    // 58 and 350 − 342 = 8. Inclusive ends give a width of 500 − 400 + 1 = 101 and a height of 11.
    for (auto &c : scissors) {
        gx.bp[0x20] = c.top_left, gx.bp[0x21] = c.bottom_right, gx.bp[0x59] = c.offset;
        gx_rectangle r;
        gx_draw_scissor(&r);
        EXPECT_EQ(r.x, c.expected.x);
        EXPECT_EQ(r.y, c.expected.y);
        EXPECT_EQ(r.width, c.expected.width);
        EXPECT_EQ(r.height, c.expected.height);
    }
}

// ---- lines and points ----

TEST_F(GxDraw, PointsAndLinesBecomeQuads) {
    Bp(0x22, 36u << 8 | 12);  // points of 6 pixels, lines of 2
    gx_stream s;
    gx_stream_draw(&s, GX_POINTS, 0, 0xFFFF);
    for (uint32_t i = 0; i < 0xFFFF; i++)
        gx_stream_vertex0(&s, (float)(i & 63), (float)(i >> 6), 0xFFFFFFFFu);
    Run(&s);
    // The 0xFFFF points become four vertices each and go out in draws of 0x10000 vertices, which
    // is 0x4000 points. Three full draws carry 0xC000 points, and the last carries the remaining
    // 0x3FFF.
    EXPECT_EQ(gx_draw_record.draw_counts, (std::vector<uint32_t>{0x10000, 0x10000, 0x10000, 4 * 0x3FFF}));
    // The point size is stored as a fraction of the 640 by 480 viewport.
    EXPECT_FLOAT_EQ(gx_expand_size[0], 6.0f / 640.0f);
    EXPECT_FLOAT_EQ(gx_expand_size[1], 6.0f / 480.0f);
    EXPECT_EQ(gx_expanding, 0u);
    // Index 4 × 0x3FFE + 2 is the third corner of the last point in the last draw.
    EXPECT_EQ(gx_reserved[4 * 0x3FFE + 2].corner[0], 10);

    gx_draw_record.draw_counts.clear();
    Draw(GX_LINE_STRIP, 5);
    // Five strip vertices make four segments with four corners each: 16.
    EXPECT_EQ(gx_draw_record.draw_counts, (std::vector<uint32_t>{16}));
    // A segment along x is widened along y: corners 1 and 9.
    EXPECT_EQ(gx_reserved[0].corner[0], 1);
    EXPECT_EQ(gx_reserved[1].corner[0], 9);

    // With a zero viewport scale nothing is drawn.
    gx_draw_record.draw_counts.clear();
    XfFloats(0x101A, {0});
    Draw(GX_LINES, 4);
    EXPECT_TRUE(gx_draw_record.draw_counts.empty());
}

TEST_F(GxDraw, AFormatWithoutAttributesDrawsNothing) {
    gx_stream s;
    gx_stream_cp(&s, 0x53, 0);  // format 3 has no attributes (descriptor of the scene's format)
    gx_stream_cp(&s, 0x50, 0);
    gx_stream_cp(&s, 0x60, 0);
    // No vertex bytes follow either draw, yet Run still requires the parser to consume the whole
    // stream.
    gx_stream_draw(&s, GX_POINTS, 0, 0xFFFF);
    gx_stream_draw(&s, GX_TRIANGLES, 0, 0xFFFF);
    Run(&s);
    EXPECT_EQ(GxDrawCalls(), "");
}

// ---- textures ----

#define GX_DRAW_TEXTURE_AT 0x00200000u

// Map 0 sampled by the one stage: an 8 x 8 I8 texture at `address`.
static void GxDrawUseMap0(uint32_t address) {
    // Written through gx_parse without Run's check on consumed bytes. Mode 0x80 set to 1 | 1 << 4
    // is what the sampler test reads as repeat and linear magnification. The 7 in both size fields
    // of 0x88 gives the 8x8 upload, and 0x94 takes the address in 32-byte units.
    gx_stream s;
    gx_stream_bp(&s, GX_BP_GEN_MODE, 1 | 1u << 4);
    gx_stream_bp(&s, 0x28, 1u << 6);
    gx_stream_bp(&s, 0xC0, 0x08FFF8);  // colour = the texel
    gx_stream_bp(&s, 0x88, 7 | 7u << 10 | 1u << 20);
    gx_stream_bp(&s, 0x94, address >> 5);
    gx_stream_bp(&s, 0x80, 1 | 1u << 4);
    gx_parse(s.bytes.data(), (uint32_t)s.bytes.size());
}

TEST_F(GxDraw, TexturesAreDecodedOncePerFrame) {
    GxDrawUseMap0(GX_DRAW_TEXTURE_AT);
    Draw(GX_TRIANGLES, 3);
    std::string calls = GxDrawCalls();
    EXPECT_TRUE(GxDrawHas(calls, "create") && GxDrawHas(calls, "bind:0") && GxDrawHas(calls, "upload:8x8")) << calls;
    EXPECT_EQ(gx_draw_record.sampler[0], 1);  // repeat
    EXPECT_EQ(gx_draw_record.sampler[2], 1);  // magnified linearly

    // Rewritten between two draws of one frame: the frame keeps the first decode...
    guest_write32(GX_DRAW_TEXTURE_AT, 0x12345678);
    // Changing a register between the draws makes the second draw gather again, so it binds the
    // map instead of sending only vertices.
    Bp(0x40, 0x17);
    Draw(GX_TRIANGLES, 3);
    calls = GxDrawCalls();
    EXPECT_TRUE(GxDrawHas(calls, "bind:0")) << calls;
    EXPECT_FALSE(GxDrawHas(calls, "upload:8x8")) << calls;
    // ...and the next frame sees the new texels; unchanged texels are not sent again.
    gx_present();
    Draw(GX_TRIANGLES, 3);
    EXPECT_TRUE(GxDrawHas(GxDrawCalls(), "upload:8x8"));
    // A frame with no new writes: the cached texture is bound with no upload and no new texture.
    gx_present();
    Draw(GX_TRIANGLES, 3);
    calls = GxDrawCalls();
    EXPECT_FALSE(GxDrawHas(calls, "upload:8x8")) << calls;
    EXPECT_FALSE(GxDrawHas(calls, "create")) << calls;
}

TEST_F(GxDraw, TextureCacheProbesSixteenSlotsThenTakesOverTheStart) {
    // Seventeen addresses of one start slot (the mix of the image registers, address and palette).
    uint32_t image0 = 7 | 7u << 10 | 1u << 20;
    // The top 12 bits of the 32-bit product pick the start slot. The search collects seventeen
    // image-address values that share one start.
    auto start_of = [&](uint32_t field) { return ((image0 * 31u) ^ field) * 0x9E3779B1u >> 20; };
    std::vector<uint32_t> fields;
    uint32_t wanted = start_of(0x1000);
    for (uint32_t field = 0x1000; fields.size() < 17 && field < 0x1000000; field++)
        if (start_of(field) == wanted)
            fields.push_back(field);
    ASSERT_EQ(fields.size(), 17u);
    gx.bp[0x88] = image0;
    // The first sixteen land on consecutive slots from the start, wrapping at
    // GX_DRAW_TEXTURE_SLOTS.
    for (uint32_t i = 0; i < 16; i++) {
        gx.bp[0x94] = fields[i];
        EXPECT_EQ(gx_draw_debug_texture_slot(0), (wanted + i) % GX_DRAW_TEXTURE_SLOTS);
    }
    // The seventeenth finds every probed slot taken and takes the start slot. fields[3] still
    // finds its own entry at start plus 3.
    gx.bp[0x94] = fields[16];
    EXPECT_EQ(gx_draw_debug_texture_slot(0), wanted);
    gx.bp[0x94] = fields[3];
    EXPECT_EQ(gx_draw_debug_texture_slot(0), (wanted + 3) % GX_DRAW_TEXTURE_SLOTS);
}

TEST_F(GxDraw, ATakenOverEntryKeepsItsTextureAndDecodesAgain) {
    uint32_t image0 = 7 | 7u << 10 | 1u << 20;
    auto start_of = [&](uint32_t field) { return ((image0 * 31u) ^ field) * 0x9E3779B1u >> 20; };
    // The first address is the usual texture address. Sixteen more that share its start slot
    // follow, each drawn with map 0 in turn.
    uint32_t first = GX_DRAW_TEXTURE_AT >> 5, wanted = start_of(first);
    std::vector<uint32_t> fields = {first};
    for (uint32_t field = first + 1; fields.size() < 17; field++)
        if (start_of(field) == wanted)
            fields.push_back(field);
    std::string calls;
    // Only the calls of the latest draw are kept in calls, so the checks below see the seventeenth
    // draw alone.
    for (uint32_t field : fields) {
        GxDrawUseMap0(field << 5);
        Draw(GX_TRIANGLES, 3);
        calls = GxDrawCalls();
    }
    // The seventeenth took over the first's entry: its texture, decoded again.
    EXPECT_EQ(gx_draw_record.textures_made, 16u);
    EXPECT_FALSE(GxDrawHas(calls, "create")) << calls;
    EXPECT_TRUE(GxDrawHas(calls, "upload:8x8")) << calls;
}

// Sampler bytes, as the cases show them: wrap s, wrap t, magnify, minify, the filter between
// levels, least and most level of detail (mode1's low byte and byte 1), and anisotropy. A least
// level above the most is cut to the most, and without mip levels bytes 4 to 6 read zero.
TEST_F(GxDraw, SamplerDescriptionFromTheTextureModes) {
    struct {
        uint32_t mode0, mode1;
        bool mip_levels;
        uint8_t expected[8];
    } cases[] = {
        {0, 0, true, {0, 0, 0, 0, 0, 0, 0, 0}},
        {1 | 2u << 2 | 1u << 4 | 1u << 7, 0, true, {1, 2, 1, 1, 0, 0, 0, 0}},  // repeat, mirror, linear
        {3 | 3u << 2, 0, true, {0, 0, 0, 0, 0, 0, 0, 0}},                       // wrap 3 clamps
        {2u << 5, 4 | 40u << 8, true, {0, 0, 0, 0, 2, 4, 40, 0}},               // linear between levels
        {1u << 5, 60 | 40u << 8, true, {0, 0, 0, 0, 1, 40, 40, 0}},             // least LOD cut at the most
        {2u << 5, 4 | 40u << 8, false, {0, 0, 0, 0, 0, 0, 0, 0}},               // an EFB copy: no levels
        {2u << 19, 0, true, {0, 0, 0, 0, 0, 0, 0, 2}},                          // anisotropy 4x
        {3u << 19, 0, true, {0, 0, 0, 0, 0, 0, 0, 0}},                          // 3 counts as none
    };
    // Each case is checked on map 0 and on map 5. Maps 4 and up use registers from 0xA0 and 0xA4
    // instead of 0x80 and 0x84.
    for (auto &c : cases) {
        for (uint32_t map : {0u, 5u}) {
            SCOPED_TRACE(testing::Message() << std::hex << c.mode0 << " map " << map);
            gx.bp[map < 4 ? 0x80 + map : 0xA0 + map - 4] = c.mode0;
            gx.bp[map < 4 ? 0x84 + map : 0xA4 + map - 4] = c.mode1;
            uint8_t sampler[8];
            gx_draw_sampler(map, c.mip_levels, sampler);
            EXPECT_EQ(memcmp(sampler, c.expected, 8), 0);
        }
    }
}

TEST_F(GxDraw, FrameLinesForTheFirstThreeAndEveryThreeHundredth) {
    testing::internal::CaptureStderr();
    // The 600 presents print frame lines; each number taken is the text between "frame " and the
    // next colon.
    for (int i = 0; i < 600; i++)
        gx_present();
    std::string printed = testing::internal::GetCapturedStderr();
    std::string frames;
    for (size_t at = printed.find("frame "); at != std::string::npos; at = printed.find("frame ", at + 1))
        frames += printed.substr(at + 6, printed.find(':', at) - at - 6) + " ";
    EXPECT_EQ(frames, "1 2 3 300 600 ");
    EXPECT_EQ(gx_frame_number(), 600u);
}

// ---- the frozen plane, the fog-free flag, opaque output ----

TEST_F(GxDraw, FrozenPlaneFromThreePoints) {
    // Orthographic, depth = z / 4 + 1: the triangle falls from 0.75 to 0 along x, flat along y.
    XfFloats(0x1020, {1, 0, 1, 0, 0.25f, 0});
    gx_stream s;
    const uint32_t ortho = 1;
    gx_stream_xf(&s, 0x1026, &ortho, 1);
    gx_stream_draw(&s, GX_TRIANGLES, 0, 3);
    gx_stream_vertex0(&s, 0, 0, 0xFFFFFFFFu);
    gx_stream_vertex0(&s, 1, 0, 0xFFFFFFFFu);
    gx_stream_vertex0(&s, 0, 1, 0xFFFFFFFFu);
    // Offset 8 of the second of the three vertex records is overwritten, changing one byte of that
    // vertex.
    s.bytes[s.bytes.size() - 2 * GX_STREAM_FORMAT0_BYTES + 8] = 0xC0;  // second vertex at z = -4
    // The flag is set before the stream runs, since the test asks for the plane through it.
    gx_frozen_plane_wanted = true;
    Run(&s);
    ASSERT_TRUE(gx_frozen_plane_known);
    EXPECT_NEAR(gx_frozen_plane.a, -0.75f / 320.0f, 1e-7);
    EXPECT_NEAR(gx_frozen_plane.b, 0.0f, 1e-7);
    EXPECT_NEAR(gx_frozen_plane.c, 1.5f, 1e-5);
    // With frozen depth already on (BP 0x00 bit 19) the plane stays as it was.
    gx_frozen_plane = {};
    Bp(GX_BP_GEN_MODE, 0x010010 | 1u << 19);
    Run(&s);
    EXPECT_EQ(gx_frozen_plane.a, 0.0f);
}

TEST_F(GxDraw, FogFreeFlag) {
    // Linear orthographic fog whose amount is zero everywhere: a draw sees no fog, unless
    // something forbids the test. The vertices lie at depth 0.75 (orthographic).
    XfFloats(0x1020, {1, 0, 1, 0, 0.25f, 0});
    const uint32_t ortho = 1;
    gx_stream s;
    gx_stream_xf(&s, 0x1026, &ortho, 1);
    Run(&s);
    Bp(0xEE, 0);
    struct {
        const char *name;
        uint32_t count;
        bool keep_fog;
        uint32_t fog_type;
        bool expected;
    } cases[] = {
        {"no fog anywhere", 3, false, 2, true},
        {"fog off", 3, false, 0, false},
        {"kept by the setting", 3, true, 2, false},
        {"more than 1024 vertices", 1026, false, 2, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The keep setting is read by gx_draw_init, so it is set before and removed after each
        // case, and the next init runs without it.
        if (c.keep_fog)
            setenv("SKERRY_KEEP_FOG", "1", 1);
        gx_draw_init();
        // The fog type goes to bit 21 up of 0xF1, with bit 20 also set; type 0 turns fog off.
        Bp(0xF1, c.fog_type << 21 | 1u << 20);
        // The last case draws 1026 vertices, past the 1024 the flag allows, which clears it.
        Draw(GX_TRIANGLES, c.count);
        EXPECT_EQ(gx_last_tev.no_fog, c.expected);
        unsetenv("SKERRY_KEEP_FOG");
    }
}

TEST_F(GxDraw, OpaqueOutputFromTheLastProgram) {
    // One stage, with alpha inputs 7, 7, unset and 1. Its output then follows register alpha 1:
    // opaque at 1.0, not at 0.5, and not once the alpha test is on.
    gx_last_tev = {};
    gx_last_tev.stages = 1;
    gx_last_tev.stage[0].alpha_input[0] = 7;
    gx_last_tev.stage[0].alpha_input[1] = 7;
    gx_last_tev.stage[0].alpha_input[3] = 1;
    gx_last_registers_alpha[1] = 1.0f;
    EXPECT_TRUE(gx_output_is_opaque());
    gx_last_registers_alpha[1] = 0.5f;
    EXPECT_FALSE(gx_output_is_opaque());
    gx_last_registers_alpha[1] = 1.0f;
    gx_last_tev.alpha_test = 1;
    EXPECT_FALSE(gx_output_is_opaque());
}

// ---- a realistic stream ----

TEST_F(GxDraw, ARealisticStreamThroughTheParser) {
    // The display list is put at guest 0x00300000, and the scene calls it at 0x80300000, with the
    // arrays at GX_DRAW_ARRAYS.
    gx_stream list = gx_stream_list();
    gx_stream_put(0x00300000, &list);
    gx_stream_put_arrays(GX_DRAW_ARRAYS);
    gx_stream s;
    gx_stream_scene(&s, 0, 0x80300000, (uint32_t)list.bytes.size(), GX_DRAW_ARRAYS);
    Run(&s);
    std::string calls;
    // Constant uploads are left out of the sequence compared below.
    for (const std::string &c : gx_draw_record.calls)
        if (c.rfind("const:", 0) != 0)
            calls += (calls.empty() ? "" : " ") + c;
    // Strip, quads, fan, line strip (3 segments as quads), 3000 triangles, 3 points, the list's
    // strip; each changes the vertex format, expansion or a register, so each gathers its state.
    // Then the texture copy's clear, the picture, and the display copy's clear.
    EXPECT_EQ(calls, "start:15/132 shader state viewport scissor vertices:4 draw:3/4 "
                     "state viewport scissor vertices:8 draw:0/8 "
                     "state viewport scissor vertices:5 draw:4/5 "
                     "shader state viewport scissor vertices:12 draw:0/12 "
                     "shader state viewport scissor vertices:3000 draw:2/3000 "
                     "shader state viewport scissor vertices:12 draw:0/12 "
                     "shader state viewport scissor vertices:6 draw:3/6 "
                     "clear present:640x528 clear");
    // Only the picture counts as a frame, and both clears cover 640 by 528.
    EXPECT_EQ(gx_frame_number(), 1u);
    EXPECT_EQ(gx_draw_record.clear.width, 640);
    EXPECT_EQ(gx_draw_record.clear.height, 528);
}
