// The transform recipe read from XF and the vertex format, the constant blocks and when each is
// sent, and the processor-side transforms of host vertices.
#include "gx/gx_shader_render.h"
#include "gx/gx_test.h"

#include <algorithm>

#include <math.h>

#include <vector>

// Every constants_send call the test backend receives, in order: its binding and a copy of its
// bytes. SetUp clears it, and the bindings lambda in BlocksAreSentWhenTheirRegionChanged drains it
// after each apply.
static std::vector<std::pair<uint32_t, std::vector<uint8_t>>> gx_transform_test_sent;

// Copies `size` bytes into a new vector, so the record keeps what was sent even if the sender
// later reuses its buffer.
static void GxTransformTestSend(uint32_t binding, const void *bytes, uint32_t size) {
    const uint8_t *from = (const uint8_t *)bytes;
    gx_transform_test_sent.push_back({binding, std::vector<uint8_t>(from, from + size)});
}

// Only name and constants_send are set; the designated initializer leaves every other member zero.
static const gx_backend_table gx_transform_test_backend = {.name = "transform test", .constants_send = GxTransformTestSend};

class GxTransform : public GxTest {
protected:
    // Brings up TEV, then transform state, and clears the record of sends before swapping in the
    // test backend, so a test sees only the sends its own calls cause.
    void SetUp() override {
        GxTest::SetUp();
        gx_tev_init();
        gx_transform_init();
        gx_transform_test_sent.clear();
        saved_backend = gx_backend;
        gx_backend = &gx_transform_test_backend;
    }
    // Undoes SetUp in reverse order: the saved backend goes back before the transform and TEV
    // shutdowns run.
    void TearDown() override {
        gx_backend = saved_backend;
        gx_transform_shutdown();
        gx_tev_shutdown();
        GxTest::TearDown();
    }
    // The backend active before SetUp; TearDown restores it.
    const gx_backend_table *saved_backend = nullptr;
};

// Stores the float's bit pattern in the 32-bit XF word through memcpy, not through a pointer cast.
static void GxTransformSetFloat(uint32_t address, float value) { memcpy(&gx.xf[address], &value, 4); }

// Vertex format 0 with a direct position and, when `normals` is 1 or 3, a direct normal.
static void GxTransformSetFormat(int normals) {
    // Bit 9 of CP 0x50 is always set; bit 11 is set for any nonzero `normals`, so 2 would also set
    // it. Bit 9 of CP 0x70 is set only for 3.
    gx.cp[0x50] = 1u << 9 | (normals ? 1u << 11 : 0);
    gx.cp[0x70] = normals == 3 ? 1u << 9 : 0;
    // Bumps gx_cp_written and sets gx_last_draw_format to 0 after the writes, so the next recipe
    // read takes format 0 with these bits.
    gx_parse_bump(&gx_cp_written);
    gx_last_draw_format = 0;
}

// A TEV state of one stage that samples coordinate `coordinate` and reads raster colour `channel`
// (-1: none), with `generated` coordinates in BP.
static void GxTransformSetTev(uint32_t generated, uint32_t coordinate, int channel) {
    // Word 0 holds `generated` as given; callers pass counts such as 1, 2 or 8.
    gx.bp[0x00] = generated;
    // The coordinate goes in from bit 3 and the channel from bit 7, the latter only when it is not
    // negative. For example, coordinate 3 with channel -1 gives 0x40 | 0x18 = 0x58, and coordinate
    // 2 with channel 1 gives 0xD0.
    gx.bp[0x28] = 0x40 | coordinate << 3 | (channel >= 0 ? (uint32_t)channel << 7 : 0);
    // The nibble at bit 12 is 0xA when a channel is read and 0xF when none is; the other bits are
    // the same in both cases.
    gx.bp[0xC0] = 0x8F | (channel >= 0 ? 0xAu << 12 : 0xFu << 12) | 1u << 19;
    gx.bp[0xC1] = 0x70 | 1u << 19;
}

// The TEV read must come first because gx_transform_read takes the TEV recipe; the pixel values it
// also fills are discarded.
static void GxTransformRead(gx_tev_recipe *tev, gx_transform_recipe *transform) {
    gx_pixel_values values;
    gx_tev_read(tev, &values);
    gx_transform_read(tev, transform);
}

// Copies the shader text into a std::string before gx_text_free releases the buffer.
static std::string GxTransformText(const gx_transform_recipe *transform) {
    gx_text text = {};
    gx_transform_write_shader(transform, &text);
    std::string copy = text.bytes;
    gx_text_free(&text);
    return copy;
}

TEST_F(GxTransform, RecipeFromRegisterSetups) {
    struct Case {
        const char *name;
        int normals;
        uint32_t xf_coordinates;  // XF 0x103F
        uint32_t control;         // XF 0x1040 for coordinate 0 (and the coordinate read)
        uint32_t read;            // coordinate the TEV reads
        uint8_t generated, source, three_row, projective;
    };
    // The control word carries the source row from bit 7 (0, 1, 3, 5 and 7 appear here) and, in
    // the last case, bit 1 (value 2), the one case expected to be three-row and projective.
    static const Case cases[] = {
        {"position through a matrix", 0, 1, 0 << 7, 0, 1, 0, 0, 0},
        {"coordinate beyond the generated count gets nothing generated", 1, 1, 5 << 7, 3, 0, 0, 0, 0},
        {"normal source without normals is the constant", 0, 1, 1 << 7, 0, 1, 2, 0, 0},
        {"normal source with normals", 1, 1, 1 << 7, 0, 1, 1, 0, 0},
        {"tangent source needs nine-value normals", 1, 1, 3 << 7, 0, 1, 2, 0, 0},
        {"tangent source with nine-value normals", 3, 1, 3 << 7, 0, 1, 3, 0, 0},
        {"texture coordinate 2 as source", 0, 1, 7 << 7, 0, 1, 7, 0, 0},
        {"three-row projection is projective", 0, 1, 2 | 5 << 7, 0, 1, 5, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GxTransformSetFormat(c.normals);
        // Eight coordinates are marked generated in BP, and the one stage samples c.read with no
        // raster channel.
        GxTransformSetTev(8, c.read, -1);
        // The XF coordinate count is 1 in every case, so only a read coordinate 0 lies within it.
        // The second case reads 3 and expects generated 0.
        gx.xf[0x103F] = c.xf_coordinates;
        // The control goes both to the read coordinate and to coordinate 0; when c.read is 0 these
        // are the same word.
        gx.xf[0x1040 + c.read] = c.control;
        gx.xf[0x1040] = c.control;
        gx_tev_recipe tev;
        gx_transform_recipe transform;
        GxTransformRead(&tev, &transform);
        const gx_coordinate_recipe *coordinate = &transform.coordinate[c.read];
        // coordinates_read is a bitmask, so reading coordinate 3 gives 8.
        EXPECT_EQ(transform.coordinates_read, 1u << c.read);
        EXPECT_EQ(coordinate->generated, c.generated);
        EXPECT_EQ(coordinate->source, c.source);
        EXPECT_EQ(coordinate->three_row, c.three_row);
        // projective is also a per-coordinate bitmask: three-row coordinate 0 gives 1, and every
        // other case gives 0.
        EXPECT_EQ(transform.projective, c.projective << c.read);
        EXPECT_EQ(tev.projective, transform.projective);
        // Only the beyond-count case has generated 0. Its read coordinate is 3, which is why the
        // searched text names made3.
        if (!c.generated) {
            EXPECT_NE(GxTransformText(&transform).find("made3 = vec3(0.0, 0.0, 1.0);"), std::string::npos);
        }
        // Clears the control written at c.read so it does not carry into the next case; coordinate
        // 0 is rewritten on every pass anyway.
        gx.xf[0x1040 + c.read] = 0;
    }
}

TEST_F(GxTransform, ChannelsReadButNotProducedAreZero) {
    GxTransformSetFormat(1);
    // The stage reads raster channel 1, so channels_read is expected to be bit 1, which is 2, for
    // every count.
    GxTransformSetTev(1, 0, 1);
    gx.xf[0x103F] = 1;
    struct Case {
        uint32_t count;
        uint8_t zero, computed;
    };
    // Each case lists {colour channel count, zero mask, computed mask}. With counts 0 and 1,
    // channel 1 is read but not produced and lands in channels_zero; with counts 2 and 3 it is
    // computed.
    static const Case cases[] = {{0, 2, 0}, {1, 2, 0}, {2, 0, 2}, {3, 0, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        gx.xf[0x1009] = c.count;
        gx_tev_recipe tev;
        gx_transform_recipe transform;
        GxTransformRead(&tev, &transform);
        EXPECT_EQ(transform.channels_read, 2u);
        EXPECT_EQ(transform.channels_zero, c.zero);
        EXPECT_EQ(transform.channels_computed, c.computed);
        if (c.zero) {
            // A channel that is read but never produced is written as a zero vector in the shader.
            EXPECT_NE(GxTransformText(&transform).find("v_color1 = vec4(0.0);"), std::string::npos);
        }
    }
    // Checks the count reported after the four reads of the loop.
    EXPECT_EQ(gx_channels_counted(), 3u);
}

TEST_F(GxTransform, LightingWithoutNormalsUsesTheCachedNormal) {
    // No normals in the vertex format, so lighting has to take its normal from gx_cached_normals.
    GxTransformSetFormat(0);
    GxTransformSetTev(1, 0, 0);
    gx.xf[0x1009] = 1;
    gx.xf[0x103F] = 1;
    gx.xf[0x100E] = 2 | 1u << 2 | 2u << 7;  // lit by light 0, clamped diffuse
    // Cached normal row 0 is set to (0, 0, 1); the end of the test checks that its z reaches the
    // draw values.
    gx_cached_normals[0][0] = 0.0f;
    gx_cached_normals[0][1] = 0.0f;
    gx_cached_normals[0][2] = 1.0f;
    gx_tev_recipe tev;
    gx_transform_recipe transform;
    GxTransformRead(&tev, &transform);
    // Light mask 1 and diffuse mode 2 come straight from control bits 2 and 7 of 0x100E;
    // normal_kind 0 matches the format without normals.
    EXPECT_EQ(transform.lighting, 1u);
    EXPECT_EQ(transform.normal_matrices, 1u);
    EXPECT_EQ(transform.normal_kind, 0u);
    EXPECT_EQ(transform.color[0].lights, 1u);
    EXPECT_EQ(transform.color[0].diffuse, 2u);
    EXPECT_NE(GxTransformText(&transform).find("turned_normal(cached_normal.xyz)"), std::string::npos);
    gx_draw_values values;
    gx_transform_draw_values(&transform, &values);
    EXPECT_EQ(values.cached_normal[2], 1.0f);
}

TEST_F(GxTransform, EmbossFromALaterCoordinateReadsTheConstant) {
    // Nine-value normals, so the emboss can take its tangent and binormal from the vertex.
    GxTransformSetFormat(3);
    GxTransformSetTev(2, 0, -1);
    gx.xf[0x103F] = 2;
    gx.xf[0x1040] = 1u << 4 | 1u << 12;  // emboss from coordinate 1
    // Coordinate 1 has the three-row bit (2) and source row 5.
    gx.xf[0x1041] = 2 | 5u << 7;         // projective
    gx_tev_recipe tev;
    gx_transform_recipe transform;
    GxTransformRead(&tev, &transform);
    EXPECT_EQ(transform.emboss, 1u);
    EXPECT_EQ(transform.coordinate[0].q, 0u);  // not taken from a source made after it
    std::string text = GxTransformText(&transform);
    // Because coordinate 0 cannot use coordinate 1, which is made after it, its emboss adds to the
    // constant (0, 0, 1).
    EXPECT_NE(text.find("made0 = vec3(0.0, 0.0, 1.0) + vec3("), std::string::npos);
    std::vector<uint32_t> words;
    std::string error;
    // Compiles the generated text to check that the constant-based emboss path is valid shader
    // code; on failure it prints the compiler error and the text.
    EXPECT_TRUE(gx_shader_compile(0, text.c_str(), true, &words, &error)) << error << text;

    // From an earlier coordinate, the emboss adds to it and takes its projective flag.
    GxTransformSetTev(2, 1, -1);
    gx.xf[0x1040] = 2 | 5u << 7;
    gx.xf[0x1041] = 1u << 4 | 0u << 12;
    GxTransformRead(&tev, &transform);
    // coordinates_made holds bits 0 and 1. projective is 2, bit 1 only: the read emboss coordinate
    // takes q from coordinate 0, while coordinate 0, made but not read, gets no bit.
    EXPECT_EQ(transform.coordinates_made, 3u);
    EXPECT_EQ(transform.coordinate[1].q, 1u);
    EXPECT_EQ(transform.projective, 2u);
}

TEST_F(GxTransform, PostMatricesDecideTheThirdComponent) {
    GxTransformSetFormat(0);
    GxTransformSetTev(1, 0, -1);
    gx.xf[0x103F] = 1;
    // Bit 0 of XF 0x1012 turns post matrices on, the same bit the device reference in
    // GxTransformExpectedCoordinate tests.
    gx.xf[0x1012] = 1;
    gx.xf[0x1050] = 4;  // post matrix at row 4: third row at row 6
    struct Case {
        const char *name;
        float m20, m22, m23;
        uint32_t normalize;
        uint8_t q;
    };
    // q is expected to be set when m20 is nonzero, when m22 + m23 is not 1, or when normalize is
    // set. So 0.5 + 0.5 still gives 0, and NaN + 0 compares unequal to 1.
    static const Case cases[] = {{"identity", 0, 1, 0, 0, 0},
                                 {"translated z still sums to 1", 0, 0.5f, 0.5f, 0, 0},
                                 {"x feeds z", 0.5f, 1, 0, 0, 1},
                                 {"NaN counts as different", 0, NAN, 0, 0, 1},
                                 {"normalize", 0, 1, 0, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Post memory starts at XF 0x500 with four words per row, so row 6 begins at 0x500 + 24;
        // the writes fill columns 0, 2 and 3 of that row.
        GxTransformSetFloat(0x500 + 4 * 6 + 0, c.m20);
        GxTransformSetFloat(0x500 + 4 * 6 + 2, c.m22);
        GxTransformSetFloat(0x500 + 4 * 6 + 3, c.m23);
        // Bit 8 is the normalize flag, written together with the row index 4.
        gx.xf[0x1050] = 4 | c.normalize << 8;
        gx_tev_recipe tev;
        gx_transform_recipe transform;
        GxTransformRead(&tev, &transform);
        EXPECT_EQ(transform.post_matrices, 1u);
        EXPECT_EQ(transform.coordinate[0].q, c.q);
        EXPECT_EQ(transform.coordinate[0].normalize, c.normalize);
    }
}

TEST_F(GxTransform, BlocksAreSentWhenTheirRegionChanged) {
    GxTransformSetFormat(1);
    GxTransformSetTev(1, 0, 0);
    gx.xf[0x1009] = 1;
    gx.xf[0x103F] = 1;
    // Colour channel 0 lit by light 0 (mask bit 2), giving a transform that uses lighting.
    gx.xf[0x100E] = 2 | 1u << 2;
    gx_tev_recipe tev;
    gx_transform_recipe transform;
    GxTransformRead(&tev, &transform);
    // Returns the bindings sent since the last call, in order, and empties the record.
    auto bindings = [] {
        std::vector<uint32_t> list;
        for (const auto &sent : gx_transform_test_sent)
            list.push_back(sent.first);
        gx_transform_test_sent.clear();
        return list;
    };
    gx_transform_apply(&transform);
    // The first apply sends four blocks, in the order 1, 2, 5, 3.
    EXPECT_EQ(bindings(), (std::vector<uint32_t>{1, 2, 5, 3}));
    gx_transform_apply(&transform);
    // With no region changed, only binding 1 is sent again.
    EXPECT_EQ(bindings(), (std::vector<uint32_t>{1}));
    gx_parse_bump(&gx_xf_written[3]);
    gx_parse_bump(&gx_xf_written[2]);  // post matrices unused: not sent
    gx_transform_apply(&transform);
    // Bumping XF regions 3 and 2 resends only binding 5 besides binding 1.
    EXPECT_EQ(bindings(), (std::vector<uint32_t>{1, 5}));
}

TEST_F(GxTransform, DrawValuesFromRegisters) {
    // An all-zero recipe: these draw values depend only on the projection and material registers.
    gx_transform_recipe transform = {};
    // Projection words p0..p5 at XF 0x1020..0x1025 get 1..6.
    for (int i = 0; i < 6; i++)
        GxTransformSetFloat(0x1020 + i, (float)(i + 1));
    gx.xf[0x1026] = 0;
    // The material bytes are read high byte first: 0xFF, 0x80, 0x40 and 0x00 give 1, 128/255,
    // 64/255 and 0.
    gx.xf[0x100C] = 0xFF804000;
    gx_draw_values values;
    gx_transform_draw_values(&transform, &values);
    // Row-major perspective: x = p0·x + p1·z, y = p2·y + p3·z, z = p4·z + p5, w = -z. With p =
    // 1..6 this gives the numbers shown, compared bit for bit by memcmp.
    const float perspective[4][4] = {{1, 0, 2, 0}, {0, 3, 4, 0}, {0, 0, 5, 6}, {0, 0, -1, 0}};
    EXPECT_EQ(memcmp(values.projection, perspective, sizeof perspective), 0);
    EXPECT_FLOAT_EQ(values.material[0][0], 1.0f);
    EXPECT_FLOAT_EQ(values.material[0][1], 128.0f / 255.0f);
    EXPECT_FLOAT_EQ(values.material[0][2], 64.0f / 255.0f);
    EXPECT_FLOAT_EQ(values.material[0][3], 0.0f);
    // Setting 0x1026 to 1 selects orthographic, where p1 and p3 become translations and w is 1.
    gx.xf[0x1026] = 1;
    gx_transform_draw_values(&transform, &values);
    const float orthographic[4][4] = {{1, 0, 0, 2}, {0, 3, 0, 4}, {0, 0, 5, 6}, {0, 0, 0, 1}};
    EXPECT_EQ(memcmp(values.projection, orthographic, sizeof orthographic), 0);
}

TEST_F(GxTransform, PlainChannels) {
    struct Case {
        const char *name;
        uint32_t count, color_control, alpha_control, material;
        bool plain;
    };
    // Each case lists channel count, colour and alpha controls and the material. Control value 1
    // takes the colour from the vertex; 0 takes it from the material, and only all-white counts as
    // plain. Control 3 adds bit 1, as in the lit setups; count 0 leaves channel 0 unproduced.
    static const Case cases[] = {
        {"vertex colour", 1, 1, 1, 0, true},
        {"white material", 1, 0, 0, 0xFFFFFFFF, true},
        {"grey material", 1, 0, 0, 0x808080FF, false},
        {"lit", 1, 3, 1, 0, false},
        {"not produced", 0, 1, 1, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gx.xf[0x1009] = c.count;
        gx.xf[0x100E] = c.color_control;
        gx.xf[0x1010] = c.alpha_control;
        gx.xf[0x100C] = c.material;
        EXPECT_EQ(gx_light_plain(0), c.plain);
    }
}

// Identity position matrix 0 and a perspective projection (p0 = p2 = 2, p4 = -0.5, p5 = -1).
TEST_F(GxTransform, ProcessorTransformsOfHostVertices) {
    // Words 0, 5 and 10 sit on the diagonal of a matrix stored four words per row, so position
    // matrix 0 is the identity.
    for (int r = 0; r < 3; r++)
        GxTransformSetFloat(4 * r + r, 1.0f);
    GxTransformSetFloat(0x1020, 2.0f);
    GxTransformSetFloat(0x1022, 2.0f);
    GxTransformSetFloat(0x1024, -0.5f);
    GxTransformSetFloat(0x1025, -1.0f);
    gx.xf[0x1026] = 0;
    gx_host_vertex vertices[2] = {};
    vertices[0].position[0] = 1.0f;
    vertices[0].position[1] = -1.0f;
    vertices[0].position[2] = -4.0f;
    vertices[1].position[2] = -2.0f;
    float point[3];
    // For (1, -1, -4): clip x = 2, y = -2, z = -0.5·-4 - 1 = 1 and w = 4. That gives 0.5 and -0.5,
    // and a depth of 1/4 + 1 = 1.25.
    ASSERT_TRUE(gx_transform_point(&vertices[0], point));
    EXPECT_FLOAT_EQ(point[0], 0.5f);
    EXPECT_FLOAT_EQ(point[1], -0.5f);
    EXPECT_FLOAT_EQ(point[2], (-0.5f * -4.0f - 1.0f) / 4.0f + 1.0f);
    float low, high, bounds[4];
    // The second vertex (0, 0, -2) gives z = 0 and w = 2, so a depth of 1; over both vertices the
    // range is 1..1.25.
    ASSERT_TRUE(gx_transform_depths(vertices, 2, &low, &high));
    EXPECT_FLOAT_EQ(low, 1.0f);
    EXPECT_FLOAT_EQ(high, 1.25f);
    // The bounds are the smallest x, smallest y, largest x and largest y of the projected
    // vertices: 0 and 0.5 in x, -0.5 and 0 in y.
    ASSERT_TRUE(gx_transform_bounds(vertices, 2, bounds));
    EXPECT_FLOAT_EQ(bounds[0], 0.0f);
    EXPECT_FLOAT_EQ(bounds[1], -0.5f);
    EXPECT_FLOAT_EQ(bounds[2], 0.5f);
    EXPECT_FLOAT_EQ(bounds[3], 0.0f);
    vertices[1].position[2] = 0.0f;  // at the eye
    // With z at 0, w is 0 and the point cannot be projected. Depths and bounds over a set that
    // includes it also report failure.
    EXPECT_FALSE(gx_transform_point(&vertices[1], point));
    EXPECT_FALSE(gx_transform_depths(vertices, 2, &low, &high));
    EXPECT_FALSE(gx_transform_bounds(vertices, 2, bounds));
}

// ---- lighting on the device against a processor reference ----

class GxTransformRender : public OffscreenDevice {
protected:
    void SetUp() override {
        OffscreenDevice::SetUp();
        gx_test_start();
        gx_tev_init();
        gx_transform_init();
    }
    void TearDown() override {
        // Resets gx_expanding, which the coordinate capture test sets at random, so it does not
        // carry past the test.
        gx_expanding = 0;
        gx_transform_shutdown();
        gx_tev_shutdown();
        gx_test_stop();
        OffscreenDevice::TearDown();
    }
};

// Reads an XF word as a float through memcpy, the inverse of GxTransformSetFloat.
static float GxTransformXf(uint32_t address) {
    float value;
    memcpy(&value, &gx.xf[address], 4);
    return value;
}

static double GxTransformDot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A zero-length vector is left unchanged, not divided by zero.
static void GxTransformUnit(double v[3]) {
    double length = sqrt(GxTransformDot(v, v));
    if (length > 0)
        for (int i = 0; i < 3; i++)
            v[i] /= length;
}

// Returns a + b·value + c·value² from three consecutive XF words starting at `first`.
static double GxTransformFalloff(uint32_t first, double value) {
    return GxTransformXf(first) + GxTransformXf(first + 1) * value + GxTransformXf(first + 2) * value * value;
}

// The strength of light i at a view position with a unit normal, from the channel control.
static double GxTransformStrength(uint32_t i, uint32_t control, const double view[3], const double normal[3]) {
    // Each light takes sixteen XF words from 0x600. The reference reads word 3 as its colour, 4..6
    // and 7..9 as two coefficient triples, 10..12 as the point it measures toward, and 13..15 as a
    // direction.
    uint32_t light = 0x600 + 16 * i;
    double to_light[3];
    for (int k = 0; k < 3; k++)
        to_light[k] = GxTransformXf(light + 10 + k) - view[k];
    double distance_squared = GxTransformDot(to_light, to_light), distance = sqrt(distance_squared);
    GxTransformUnit(to_light);
    double facing = GxTransformDot(to_light, normal);
    // Diffuse mode in control bits 7–8: 1 uses the signed facing, 2 clamps it at 0, and any other
    // value uses 1. Attenuation is in bits 9–10.
    uint32_t diffuse = (control >> 7) & 3, attenuation = (control >> 9) & 3;
    double strength = diffuse == 1 ? facing : diffuse == 2 ? std::max(facing, 0.0) : 1.0;
    // Attenuation values 0 and 2 leave the diffuse strength unscaled.
    if (attenuation != 1 && attenuation != 3)
        return strength;
    double direction[3] = {GxTransformXf(light + 13), GxTransformXf(light + 14), GxTransformXf(light + 15)};
    double top, bottom;
    // Attenuation 1 gives zero for back-facing points and evaluates both polynomials at
    // normal·direction.
    if (attenuation == 1) {
        if (facing <= 0)
            return 0.0;
        double angle = std::max(GxTransformDot(normal, direction), 0.0);
        top = GxTransformFalloff(light + 4, angle);
        bottom = GxTransformFalloff(light + 7, angle);
    } else {
        // Attenuation 3 evaluates the top polynomial at to_light·direction and divides by a
        // polynomial in distance. For example, coefficients (1, 0, 0) over (1, 0, 0.25) at
        // distance 2 halve the strength.
        double angle = std::max(GxTransformDot(to_light, direction), 0.0);
        top = GxTransformFalloff(light + 4, angle);
        bottom = GxTransformXf(light + 7) + GxTransformXf(light + 8) * distance + GxTransformXf(light + 9) * distance_squared;
    }
    // A zero denominator or a non-positive top gives no light rather than a division by zero or a
    // negative scale.
    return bottom != 0 && top > 0 ? strength * top / bottom : 0.0;
}

// Channel 0 of a vertex at a view position: material x clamp(ambient + sum of lights, 0, 1).
static void GxTransformLitColor(const gx_host_vertex *vertex, const double view[3], const double normal[3], double out[4]) {
    for (int part = 0; part < 2; part++) {
        // Part 0 uses colour control 0x100E for components 0..2; part 1 uses alpha control 0x1010
        // for component 3.
        uint32_t control = gx.xf[part ? 0x1010 : 0x100E];
        int first = part ? 3 : 0, last = part ? 3 : 2;
        for (int c = first; c <= last; c++) {
            // Bit 0 picks the vertex colour as material, else the material register byte.
            // Component c reads byte 24 - 8c, so component 0 is the high byte.
            double material = control & 1 ? vertex->color[0][c] : ((gx.xf[0x100C] >> (24 - 8 * c)) & 0xFF) / 255.0;
            // Bit 6 picks the vertex colour as ambient, else the 0x100A byte. Light contributions
            // are added onto this ambient before clamping.
            double light = (control >> 6) & 1 ? vertex->color[0][c] : ((gx.xf[0x100A] >> (24 - 8 * c)) & 0xFF) / 255.0;
            // Control bits 2–5 select lights 0–3 and bits 11–14 select lights 4–7. For example, 2
            // | 1 << 2 gives mask 1, light 0 only.
            uint32_t mask = ((control >> 2) & 15) | ((control >> 11) & 15) << 4;
            for (uint32_t i = 0; i < 8; i++)
                if ((mask >> i) & 1)
                    light += ((gx.xf[0x600 + 16 * i + 3] >> (24 - 8 * c)) & 0xFF) / 255.0 * GxTransformStrength(i, control, view, normal);
            out[c] = material * std::clamp(light, 0.0, 1.0);
        }
    }
}

// below(2001) gives 0..2000, so the result spans -1..1 in steps of 0.001.
static float GxTransformRandomUnit(gx_shader_random *random) { return (float)gx_shader_random_below(random, 2001) / 1000.0f - 1.0f; }

// Lit channel 0 with random lights, attenuations, normal matrix and colours; one stage passes the
// rasterized colour through. Position matrix 0 is the identity with a random depth.
static void GxTransformRandomLighting(gx_shader_random *random, gx_host_vertex *vertex) {
    // Clears all BP and XF state, so nothing from an earlier trial is left in registers this setup
    // does not write.
    memset(gx.bp, 0, sizeof gx.bp);
    memset(gx.xf, 0, sizeof gx.xf);
    gx.bp[0xC0] = 0xFFFA | 1u << 19;  // colour = raster colour
    gx.bp[0xC1] = 7u << 13 | 7u << 10 | 7u << 7 | 5u << 4 | 1u << 19;  // alpha = raster alpha
    gx.bp[0xF6] = 0 | 1 << 2;  // swap table 0: identity
    gx.bp[0xF7] = 2 | 3 << 2;
    gx.bp[0xF3] = 7u << 16 | 7u << 19;
    // One colour channel is produced, the one the stage reads.
    gx.xf[0x1009] = 1;
    // Ambient (0x100A) and material (0x100C) get random words.
    for (uint32_t reg : {0x100Au, 0x100Cu})
        gx.xf[reg] = gx_shader_random_word(random);
    for (uint32_t reg : {0x100Eu, 0x1010u})
        gx.xf[reg] = gx_shader_random_bits(random, 15) | 2;
    for (uint32_t i = 0; i < 8; i++) {
        uint32_t light = 0x600 + 16 * i;
        gx.xf[light + 3] = gx_shader_random_word(random);
        for (uint32_t k = 4; k < 10; k++)
            GxTransformSetFloat(light + k, GxTransformRandomUnit(random) * 0.5f + (k == 4 || k == 7 ? 0.6f : 0.0f));
        for (uint32_t k = 10; k < 13; k++)
            GxTransformSetFloat(light + k, GxTransformRandomUnit(random) * 5.0f);
        for (uint32_t k = 13; k < 16; k++)
            GxTransformSetFloat(light + k, GxTransformRandomUnit(random));
    }
    // Normal matrix 0 is stored three words per row, so k = 0, 4 and 8 are its diagonal. Adding 1
    // there keeps it near the identity.
    for (uint32_t k = 0; k < 9; k++)
        GxTransformSetFloat(0x400 + k, GxTransformRandomUnit(random) + (k % 4 == 0 ? 1.0f : 0.0f));
    for (int r = 0; r < 3; r++)
        GxTransformSetFloat(4 * r + r, 1.0f);
    // Word 11 is column 3 of row 2 of position matrix 0, shifting view z.
    GxTransformSetFloat(11, GxTransformRandomUnit(random) * 3.0f);  // view z
    // Orthographic with p0 = p2 = 1 and p5 = -0.5, so view x and y pass through unchanged and w is
    // 1.
    GxTransformSetFloat(0x1020, 1.0f);
    GxTransformSetFloat(0x1022, 1.0f);
    GxTransformSetFloat(0x1025, -0.5f);
    gx.xf[0x1026] = 1;
    GxTransformSetFormat(1);
    *vertex = {};
    // The normal is not normalised here; the reference normalises it after the normal matrix.
    for (int i = 0; i < 3; i++)
        vertex->normal[i] = GxTransformRandomUnit(random);
    for (int i = 0; i < 4; i++)
        vertex->color[0][i] = (float)gx_shader_random_below(random, 256) / 255.0f;
}

// The pixel at the target's centre: the corners' lit colours weighted 1/2, 1/4, 1/4.
static void GxTransformExpectedPixel(const gx_host_vertex *vertex, int pixel[4]) {
    // At the target's centre, the triangle (-1,-1), (3,-1), (-1,3) has barycentric weights 1/2,
    // 1/4, 1/4: -0.5 + 0.75 - 0.25 = 0 in x, and likewise in y.
    static const double corners[3][2] = {{-1, -1}, {3, -1}, {-1, 3}}, weights[3] = {0.5, 0.25, 0.25};
    double normal[3];
    // Row r of normal matrix 0 is at 0x400 + 3r; the same turned unit normal is used at all three
    // corners.
    for (int r = 0; r < 3; r++)
        normal[r] = GxTransformXf(0x400 + 3 * r) * vertex->normal[0] + GxTransformXf(0x401 + 3 * r) * vertex->normal[1] +
                    GxTransformXf(0x402 + 3 * r) * vertex->normal[2];
    GxTransformUnit(normal);
    double sum[4] = {};
    for (int i = 0; i < 3; i++) {
        // With the identity matrix and the orthographic projection, view x and y are the corner
        // itself, and view z is the vertex z plus the word-11 offset.
        double view[3] = {corners[i][0], corners[i][1], vertex->position[2] + GxTransformXf(11)}, color[4];
        GxTransformLitColor(vertex, view, normal, color);
        for (int c = 0; c < 4; c++)
            sum[c] += weights[i] * color[c];
    }
    for (int c = 0; c < 4; c++)
        pixel[c] = (int)lround(std::clamp(sum[c], 0.0, 1.0) * 255.0);
}

// The normal matrices (binding 3) and lights (binding 5) as the transform unit holds them.
static void GxTransformRenderLightBlocks(uint8_t *blocks) {
    // Each three-word normal row is padded to four floats with w = 0. Each light is five float4s:
    // its colour bytes, then the four triples from words 4..15.
    float normal_rows[66][4] = {}, lights[8][5][4] = {};
    for (int r = 0; r < 66; r++)
        for (int k = 0; k < 3; k++)
            normal_rows[r][k] = GxTransformXf(0x400 + 3 * r + k);
    memcpy(blocks + 3 * GX_RENDER_BLOCK_STRIDE, normal_rows, sizeof normal_rows);
    for (int i = 0; i < 8; i++) {
        for (int c = 0; c < 4; c++)
            lights[i][0][c] = (float)((gx.xf[0x600 + 16 * i + 3] >> (24 - 8 * c)) & 0xFF) / 255.0f;
        for (int t = 0; t < 4; t++)
            for (int k = 0; k < 3; k++)
                lights[i][1 + t][k] = GxTransformXf(0x600 + 16 * i + 4 + 3 * t + k);
    }
    memcpy(blocks + 5 * GX_RENDER_BLOCK_STRIDE, lights, sizeof lights);
}

TEST_F(GxTransformRender, LightingOnTheDeviceMatchesTheReference) {
    gx_render render;
    gx_render_create(&render);
    // Fixed seed, so every run draws the same 24 lighting setups.
    gx_shader_random random = {nullptr, 0, 0, 0xBEEF};
    const uint8_t texels[8][4] = {};
    const float clear[4] = {};
    for (int trial = 0; trial < 24; trial++) {
        gx_host_vertex vertex;
        GxTransformRandomLighting(&random, &vertex);
        gx_render_program program;
        gx_render_program_build(&render, &program);
        ASSERT_EQ(program.transform.lighting, 1u);
        ASSERT_NE(program.pipeline, VK_NULL_HANDLE) << program.error;
        uint8_t *blocks = render.blocks.mapped;
        // Zeroes blocks 0..5 before filling them, so no slot keeps values from the previous trial.
        memset(blocks, 0, 6 * GX_RENDER_BLOCK_STRIDE);
        memcpy(blocks, &program.values, sizeof program.values);
        gx_draw_values draw;
        gx_transform_draw_values(&program.transform, &draw);
        memcpy(blocks + GX_RENDER_BLOCK_STRIDE, &draw, sizeof draw);
        // Block 2 takes the first 66 × 16 bytes of XF, the 66 four-word position matrix rows.
        memcpy(blocks + 2 * GX_RENDER_BLOCK_STRIDE, gx.xf, 66 * 16);
        GxTransformRenderLightBlocks(blocks);
        uint8_t pixel[4];
        gx_render_draw(&render, program.pipeline, &vertex, texels, clear, pixel);
        gx_render_program_free(&program);
        int expected[4];
        GxTransformExpectedPixel(&vertex, expected);
        for (int c = 0; c < 4; c++)
            EXPECT_NEAR(pixel[c], expected[c], 1) << "trial " << trial << " component " << c;
        // Stops at the first failing trial instead of reporting every later one.
        if (HasFailure())
            break;
    }
    gx_render_destroy(&render);
}

// ---- positions and texture coordinates captured on the device ----
// Coordinates from the position, the normal, texture coordinates and emboss chains; lines and
// points expanded by their corners.

static void GxTransformRow(uint32_t first, const double from[4], double *out) {
    *out = 0;
    for (int k = 0; k < 4; k++)
        *out += GxTransformXf(first + k) * from[k];
}

// Random matrices, projection, coordinate controls and post matrices; `count` coordinates from
// the position, the normal or texture coordinates, each through a texture matrix (or none).
static void GxTransformRandomCoordinates(gx_shader_random *random, gx_host_vertex vertices[3]) {
    memset(gx.bp, 0, sizeof gx.bp);
    memset(gx.xf, 0, sizeof gx.xf);
    // Between 1 and 8 coordinates. BP word 0 takes the count in its low bits and count - 1 from
    // bit 10.
    uint32_t count = 1 + gx_shader_random_below(random, 8);
    gx.bp[0x00] = count | (count - 1) << 10;
    for (uint32_t s = 0; s < count; s++) {
        // Two stages share each word, the odd stage shifted by 12. For example, s = 3 ORs (0x40 |
        // 0x18) << 12 into word 0x29.
        gx.bp[0x28 + s / 2] |= (0x40 | s << 3) << (s & 1 ? 12 : 0);
        gx.bp[0xC0 + 2 * s] = 0x8FFF | 1u << 19;
    }
    // 0x108 words, 66 rows of four, hold the position and texture matrices, each value in ±2.
    for (uint32_t word = 0; word < 0x108; word++)
        GxTransformSetFloat(word, GxTransformRandomUnit(random) * 2.0f);
    for (uint32_t word = 0x500; word < 0x608; word++)
        GxTransformSetFloat(word, GxTransformRandomUnit(random));
    for (uint32_t i = 0; i < 6; i++)
        GxTransformSetFloat(0x1020 + i, GxTransformRandomUnit(random) + (i == 0 || i == 2 ? 1.5f : 0.0f));
    gx.xf[0x1026] = gx_shader_random_bits(random, 1);
    gx.xf[0x103F] = count;
    gx.xf[0x1012] = gx_shader_random_bits(random, 1);
    static const uint32_t rows[4] = {0, 1, 5, 9};
    for (uint32_t n = 0; n < 8; n++) {
        // Bits 1 and 2 are random: the reference reads them as three-row and keep-z. The source
        // row is chosen from 0, 1, 5 and 9: position, normal, or texture pair 0 or 4.
        gx.xf[0x1040 + n] = (gx_shader_random_bits(random, 3) & 6) | rows[gx_shader_random_below(random, 4)] << 7;
        if (n > 0 && gx_shader_random_chance(random, 30))  // emboss from an earlier coordinate
            gx.xf[0x1040 + n] = 1u << 4 | gx_shader_random_below(random, n) << 12 | gx_shader_random_bits(random, 3) << 15;
        // A post row from 0..63 with a random normalize bit 8.
        gx.xf[0x1050 + n] = gx_shader_random_below(random, 64) | gx_shader_random_bits(random, 1) << 8;
    }
    // 0x400..0x4C5 is 66 rows of three words of normal matrices.
    for (uint32_t word = 0x400; word < 0x4C6; word++)
        GxTransformSetFloat(word, GxTransformRandomUnit(random));
    for (uint32_t i = 0; i < 8; i++)
        for (uint32_t k = 10; k < 13; k++)
            GxTransformSetFloat(0x600 + 16 * i + k, GxTransformRandomUnit(random) * 5.0f);
    // Cached tangent and binormal rows 1 and 2, which emboss uses when the vertex has no
    // nine-value normals.
    for (int row = 1; row < 3; row++)
        for (int k = 0; k < 3; k++)
            gx_cached_normals[row][k] = GxTransformRandomUnit(random);
    GxTransformSetFormat(gx_shader_random_chance(random, 50) ? 3 : 1);
    // Expansion 0, 1 or 2, with corner sizes in ±1.
    gx_expanding = gx_shader_random_below(random, 3);
    gx_expand_size[0] = GxTransformRandomUnit(random);
    gx_expand_size[1] = GxTransformRandomUnit(random);
    for (int v = 0; v < 3; v++) {
        vertices[v] = {};
        for (int k = 0; k < 3; k++) {
            vertices[v].position[k] = GxTransformRandomUnit(random) * 4.0f;
            vertices[v].normal[k] = GxTransformRandomUnit(random);
        }
        vertices[v].position[2] -= 6.0f;  // in front of the eye for most perspective projections
        for (float &t : vertices[v].texture)
            t = GxTransformRandomUnit(random) * 3.0f;
        // Any matrix index 0..63 stays within the 66 rows, since a matrix covers rows index..index
        // + 2.
        vertices[v].matrix_index[0] = (uint8_t)gx_shader_random_below(random, 64);
        for (int n = 1; n < 9; n++)
            vertices[v].matrix_index[n] = (uint8_t)(gx_shader_random_chance(random, 20) ? 60 : gx_shader_random_below(random, 64));
        // Corner bits 0–1 and 2–3, each minus 1, give offsets from -1 to 2.
        vertices[v].corner[0] = (uint8_t)gx_shader_random_below(random, 16);
    }
}

// The clip position the console's transform unit gives, with depth moved to 0..w.
static void GxTransformExpectedPosition(const gx_host_vertex *vertex, double out[4]) {
    double object[4] = {vertex->position[0], vertex->position[1], vertex->position[2], 1.0}, view[4];
    for (int r = 0; r < 3; r++)
        GxTransformRow(4u * (vertex->matrix_index[0] + r), object, &view[r]);
    view[3] = 1.0;
    double p[6];
    for (int i = 0; i < 6; i++)
        p[i] = GxTransformXf(0x1020 + i);
    double clip[4];
    // Word 0x1026 = 0 selects the perspective form, whose w is -view z, as in
    // DrawValuesFromRegisters.
    if (gx.xf[0x1026] == 0) {
        clip[0] = p[0] * view[0] + p[1] * view[2];
        clip[1] = p[2] * view[1] + p[3] * view[2];
        clip[3] = -view[2];
    } else {
        clip[0] = p[0] * view[0] + p[1];
        clip[1] = p[2] * view[1] + p[3];
        clip[3] = 1.0;
    }
    clip[2] = p[4] * view[2] + p[5];
    uint32_t corner = vertex->corner[0];
    double offset[2] = {(double)(corner & 3) - 1.0, (double)((corner >> 2) & 3) - 1.0};
    // The corner offset is multiplied by w, so after the perspective divide each corner moves by
    // offset × size. For example, corner 6 moves +1 in x and 0 in y.
    for (int k = 0; k < 2 && gx_expanding; k++)
        clip[k] += offset[k] * gx_expand_size[k] * clip[3];
    out[0] = clip[0];
    out[1] = clip[1];
    // Adding w moves clip depth from -w..w to 0..w.
    out[2] = clip[2] + clip[3];
    out[3] = clip[3];
}

// Normal matrix `matrix` (rows from XF 0x400, three words each) times v.
static void GxTransformTurn(uint32_t matrix, const double v[3], double out[3]) {
    for (int r = 0; r < 3; r++) {
        // Only the low five bits of the index choose the matrix.
        uint32_t row = 0x400 + 3 * ((matrix & 31) + r);
        out[r] = GxTransformXf(row) * v[0] + GxTransformXf(row + 1) * v[1] + GxTransformXf(row + 2) * v[2];
    }
}

// An emboss coordinate: its source moved by the light direction along the turned tangent and
// binormal (the vertex's own with nine-value normals, else the last ones decoded).
static void GxTransformEmboss(const gx_host_vertex *vertex, uint32_t control, double out[3]) {
    // With nine-value normals the light comes from control bits 15–17; otherwise light 0 is used.
    bool nine = gx_vertex_normals(0) == 3;
    uint32_t light = nine ? (control >> 15) & 7 : 0;
    double object[4] = {vertex->position[0], vertex->position[1], vertex->position[2], 1.0}, view[3], to_light[3];
    for (int r = 0; r < 3; r++) {
        GxTransformRow(4u * (vertex->matrix_index[0] + r), object, &view[r]);
        to_light[r] = GxTransformXf(0x600 + 16 * light + 10 + r) - view[r];
    }
    GxTransformUnit(to_light);
    double tangent[3], binormal[3], along[3], across[3];
    for (int k = 0; k < 3; k++) {
        tangent[k] = nine ? vertex->texture[10 + k] : gx_cached_normals[1][k];
        binormal[k] = nine ? vertex->texture[13 + k] : gx_cached_normals[2][k];
    }
    GxTransformTurn(vertex->matrix_index[0], tangent, along);
    GxTransformTurn(vertex->matrix_index[0], binormal, across);
    // Only x and y move; the third component of the source coordinate is kept.
    out[0] += GxTransformDot(to_light, along);
    out[1] += GxTransformDot(to_light, across);
}

// Texture coordinate n of a vertex; returns whether it has a third component.
static bool GxTransformExpectedCoordinate(const gx_host_vertex *vertex, uint32_t n, double out[3]) {
    uint32_t control = gx.xf[0x1040 + n], row = (control >> 7) & 31;
    // Source mode 1 in bits 4–6 is emboss. It first computes the source coordinate from bits 12–14
    // and inherits its q.
    if (((control >> 4) & 7) == 1) {
        bool q = GxTransformExpectedCoordinate(vertex, (control >> 12) & 7, out);
        GxTransformEmboss(vertex, control, out);
        return q;
    }
    bool three_row = (control >> 1) & 1, keeps_z = (control >> 2) & 1;
    double from[4] = {0, 0, 1, 1};
    if (row == 0 || row == 1)
        for (int k = 0; k < 3; k++)
            from[k] = row ? vertex->normal[k] : vertex->position[k];
    else
        from[0] = vertex->texture[2 * (row - 5)], from[1] = vertex->texture[2 * (row - 5) + 1];
    // Without keep-z, z is forced to 1, even for position and normal sources.
    if (!keeps_z)
        from[2] = 1.0;
    double result[3] = {from[0], from[1], three_row ? from[2] : 1.0};
    uint32_t index = vertex->matrix_index[1 + n];
    // Index 60 leaves the source as the result. Otherwise two rows, or three when three-row, come
    // from the texture matrix.
    if (index != 60)
        for (int r = 0; r < (three_row ? 3 : 2); r++)
            GxTransformRow(4 * (index + r), from, &result[r]);
    bool q = three_row;
    if (gx.xf[0x1012] & 1) {
        uint32_t post = gx.xf[0x1050 + n], matrix = 0x500 + 4 * (post & 0x3F);
        // Normalize scales the three components to unit length before the post matrix and makes
        // the coordinate projective.
        if ((post >> 8) & 1) {
            GxTransformUnit(result);
            q = true;
        }
        double first[4] = {result[0], result[1], result[2], 1.0};
        for (int r = 0; r < 3; r++)
            GxTransformRow(matrix + 4 * r, first, &result[r]);
        // Mirrors PostMatricesDecideTheThirdComponent: a nonzero x or y weight in the third row,
        // or z + w weights not summing to 1, make it projective.
        q |= GxTransformXf(matrix + 8) != 0 || GxTransformXf(matrix + 9) != 0 ||
             GxTransformXf(matrix + 10) + GxTransformXf(matrix + 11) != 1.0f;
    }
    // A projective coordinate with a third component of exactly 0 gets x and y halved and clamped
    // to ±1. For example, (3, -1, 0) becomes (1, -0.5).
    if (q && result[2] == 0)
        for (int k = 0; k < 2; k++)
            result[k] = std::clamp(result[k] / 2, -1.0, 1.0);
    memcpy(out, result, sizeof result);
    return q;
}

static void GxTransformExpectNear(float got, double expected, const char *what, int trial, int vertex) {
    // Tolerance 1e-5, absolute below magnitude 1 and relative above it.
    EXPECT_NEAR(got, expected, 1e-5 * std::max(1.0, fabs(expected))) << what << ", trial " << trial << " vertex " << vertex;
}

TEST_F(GxTransformRender, PositionsAndCoordinatesOnTheDeviceMatchTheReference) {
    gx_capture capture;
    // Transform feedback is needed to read vertex outputs back, so the test is skipped without it.
    if (!gx_capture_begin(&capture))
        GTEST_SKIP() << "the device has no transform feedback";
    gx_render render;
    gx_render_create(&render);
    vk_ring feedback;
    vk_create_ring(&feedback, 3 * GX_CAPTURE_STRIDE, VK_BUFFER_USAGE_TRANSFORM_FEEDBACK_BUFFER_BIT_EXT);
    gx_shader_random random = {nullptr, 0, 0, 0xF00D};
    // Fixed seed; the loop ends at the first failure.
    for (int trial = 0; trial < 24 && !HasFailure(); trial++) {
        gx_host_vertex vertices[3];
        GxTransformRandomCoordinates(&random, vertices);
        gx_tev_recipe tev;
        gx_transform_recipe transform;
        gx_pixel_values values;
        gx_tev_read(&tev, &values);
        gx_transform_read(&tev, &transform);
        gx_text text = {};
        gx_transform_write_shader(&transform, &text);
        std::vector<uint32_t> words;
        std::string error;
        // Compiled after the capture preamble, which makes the shader write the records read
        // below.
        ASSERT_TRUE(gx_shader_compile_after(GX_CAPTURE_PREAMBLE, 0, text.bytes, &words, &error)) << error;
        gx_text_free(&text);
        VkShaderModule module = gx_render_module(words);
        VkPipeline pipeline = gx_render_pipeline(&render, module, VK_NULL_HANDLE);
        uint8_t *blocks = render.blocks.mapped;
        gx_draw_values draw;
        gx_transform_draw_values(&transform, &draw);
        memcpy(blocks + GX_RENDER_BLOCK_STRIDE, &draw, sizeof draw);
        memcpy(blocks + 2 * GX_RENDER_BLOCK_STRIDE, gx.xf, 66 * 16);
        // Block 4 takes the post matrices from 0x500. Block 0 is not refreshed here.
        memcpy(blocks + 4 * GX_RENDER_BLOCK_STRIDE, &gx.xf[0x500], 66 * 16);
        GxTransformRenderLightBlocks(blocks);
        uint8_t out[3 * GX_CAPTURE_STRIDE];
        gx_capture_run(&render, &capture, pipeline, vertices, &feedback, out);
        vkDestroyPipeline(vk.device, pipeline, nullptr);
        vkDestroyShaderModule(vk.device, module, nullptr);
        for (int v = 0; v < 3; v++) {
            // In each vertex record, floats 4n..4n + 2 are coordinate n and floats 40..43 are the
            // clip position.
            const float *record = (const float *)(out + v * GX_CAPTURE_STRIDE);
            double position[4];
            GxTransformExpectedPosition(&vertices[v], position);
            // Depth is not compared when the expected value lies within 1e-6·w of 0 or of w.
            bool pulled = position[2] < 1e-6 * fabs(position[3]) || position[2] > position[3] * (1 - 1e-6);
            for (int k = 0; k < 4; k++)
                if (k != 2 || !pulled)
                    GxTransformExpectNear(record[40 + k], position[k], "position", trial, v);
            float point[3];
            // The processor transform gives the vertex itself, before any corner is moved out.
            if (!gx_expanding && gx_transform_point(&vertices[v], point) && record[43] > 1e-5f) {
                GxTransformExpectNear(point[0], record[40] / record[43], "processor x", trial, v);
                GxTransformExpectNear(point[1], record[41] / record[43], "processor y", trial, v);
                if (!pulled)
                    GxTransformExpectNear(point[2], record[42] / record[43], "processor depth", trial, v);
            }
            // Coordinates beyond the XF count are not checked. Each checked one compares its
            // projective bit with the recipe, then two or three components.
            for (uint32_t n = 0; n < gx.xf[0x103F]; n++) {
                double expected[3];
                bool projective = GxTransformExpectedCoordinate(&vertices[v], n, expected);
                EXPECT_EQ(projective, (transform.projective >> n) & 1) << "coordinate " << n;
                for (int k = 0; k < (projective ? 3 : 2); k++)
                    GxTransformExpectNear(record[4 * n + k], expected[k], "coordinate", trial, v);
            }
        }
    }
    vk_destroy_ring(&feedback);
    gx_render_destroy(&render);
    gx_capture_end(&capture);
}
