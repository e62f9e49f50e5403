// The TEV recipe and pixel values read from BP, the fragment text's edge cases, and the test for
// draws that fog cannot touch.
#include "gx/gx_shader_support.h"
#include "gx/gx_test.h"

#include <math.h>

class GxTev : public GxTest {
protected:
    void SetUp() override {
        GxTest::SetUp();
        gx_tev_init();
    }
    void TearDown() override {
        gx_tev_shutdown();
        gx_frozen_plane_known = false;
        gx_frozen_plane_wanted = false;
        GxTest::TearDown();
    }
};

static std::string GxTevText(const gx_tev_recipe *tev) {
    gx_text text = {};
    gx_tev_write_shader(tev, false, &text);
    std::string copy = text.bytes;
    gx_text_free(&text);
    return copy;
}

// One stage whose colour is a = texture, or a = raster when `raster`.
static void GxTevSetOneStage(uint32_t generated, uint32_t order, bool raster) {
    gx.bp[0x00] = generated;
    gx.bp[0x28] = order;
    gx.bp[0xC0] = (raster ? 0xAu : 0x8u) << 12 | 0xFFF | 1u << 19;
    gx.bp[0xC1] = 7u << 13 | 0x1FF0 | 1u << 19;
}

TEST_F(GxTev, AlphaTestAlwaysRules) {
    struct Case {
        uint32_t first, second, join;
        uint8_t on;
    };
    static const Case cases[] = {
        {7, 7, 0, 0}, {7, 3, 0, 1}, {7, 3, 1, 0}, {3, 7, 1, 0}, {3, 3, 1, 1}, {7, 7, 2, 1}, {7, 7, 3, 1}, {0, 0, 0, 1},
    };
    GxTevSetOneStage(1, 0x40, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " " << c.second << " join " << c.join);
        gx.bp[0xF3] = 0x4080 | c.first << 16 | c.second << 19 | c.join << 22;
        gx_tev_recipe tev;
        gx_pixel_values values;
        gx_tev_read(&tev, &values);
        EXPECT_EQ(tev.alpha_test, c.on);
        EXPECT_FLOAT_EQ(values.alpha_settings[0], c.on ? 128.0f / 255.0f : 0.0f);
        EXPECT_FLOAT_EQ(values.alpha_settings[1], c.on ? 64.0f / 255.0f : 0.0f);
        EXPECT_EQ(GxTevText(&tev).find("discard") != std::string::npos, c.on != 0);
    }
}

TEST_F(GxTev, ColourRegistersAreElevenBitSigned) {
    GxTevSetOneStage(1, 0x40, false);
    gx.tev_values[0][2] = 0x3FF | 0x400u << 12;  // register 0: red 1023, alpha -1024
    gx.tev_values[0][3] = 0x7FF | 0x0FFu << 12;  // blue -1, green 255
    gx.tev_values[1][0] = 0x080;                // konst 0 red 128
    gx_tev_recipe tev;
    gx_pixel_values values;
    gx_tev_read(&tev, &values);
    EXPECT_FLOAT_EQ(values.reg[1][0], 1023.0f / 255.0f);
    EXPECT_FLOAT_EQ(values.reg[1][3], -1024.0f / 255.0f);
    EXPECT_FLOAT_EQ(values.reg[1][2], -1.0f / 255.0f);
    EXPECT_FLOAT_EQ(values.reg[1][1], 1.0f);
    EXPECT_FLOAT_EQ(values.konst[0][0], 128.0f / 255.0f);
}

TEST_F(GxTev, IndirectMatrixExponents) {
    gx.bp[0x00] = 1 | 1u << 16;           // one coordinate, one indirect stage
    gx.bp[0x10] = 1u << 9;                // stage 0: indirect stage 0, static matrix 0
    gx.bp[0x27] = 3 | 0u << 3;            // indirect stage 0 reads map 3 with coordinate 0
    gx.bp[0x25] = 0x21;                   // scales: s 1, t 2
    gx.bp[0x06] = 0x200 | 0x7FFu << 11 | 1u << 22;  // a = 512, b = -1, exponent bits 01
    gx.bp[0x07] = 0x001 | 2u << 22;                 // c = 1, exponent bits 10
    gx.bp[0x08] = 3u << 22;                         // exponent bits 11
    gx.bp[0x28] = 0x40;
    gx.bp[0xC0] = 0x8FFF | 1u << 19;
    gx_tev_recipe tev;
    gx_pixel_values values;
    uint32_t maps = gx_tev_read(&tev, &values);
    EXPECT_EQ(tev.stage[0].indirect_on, 1u);
    EXPECT_EQ(tev.stage[0].indirect_matrix, 1u);
    EXPECT_EQ(tev.indirect[0].map, 3u);
    EXPECT_EQ(tev.indirect[0].scale_s, 1u);
    EXPECT_EQ(tev.indirect[0].scale_t, 2u);
    EXPECT_EQ(maps, 1u | 8u);  // the stage's map and the indirect map
    float scale = ldexpf(1.0f, (1 | 2 << 2 | 3 << 4) - 17);
    EXPECT_FLOAT_EQ(values.indirect_row_s[0][3], scale);
    EXPECT_FLOAT_EQ(values.indirect_row_s[0][0], 0.5f * scale);
    EXPECT_FLOAT_EQ(values.indirect_row_t[0][0], -1.0f / 1024.0f * scale);
    EXPECT_FLOAT_EQ(values.indirect_row_s[0][1], 1.0f / 1024.0f * scale);
}

TEST_F(GxTev, KonstSelectionsAndTextureWithoutCoordinates) {
    struct Case {
        const char *name;
        uint32_t generated, order, konst;
        const char *expected;
    };
    static const Case cases[] = {
        {"texture needed while no coordinates are generated", 0, 0x40, 0, "vec4 T = vec4(0.0);"},
        {"coordinates but the order's enable bit clear", 1, 0x00, 0, "vec4 T = vec4(1.0);"},
        {"konst selection 0 is one", 1, 0x40, 0, "vec3 K = vec3(1.000);"},
        {"konst selection 7 is an eighth", 1, 0x40, 7, "vec3 K = vec3(0.125);"},
        {"konst selection 16 is the red of konst 0", 1, 0x40, 16, "vec3 K = vec3(konst[0].r);"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GxTevSetOneStage(c.generated, c.order, false);
        gx.bp[0xC0] = 0x8E | 0xFu << 12 | 0xF << 8 | 1u << 19;  // c = konst, d = texture
        gx.bp[0xF6] = c.konst << 4;
        gx_tev_recipe tev;
        gx_pixel_values values;
        gx_tev_read(&tev, &values);
        EXPECT_NE(GxTevText(&tev).find(c.expected), std::string::npos);
    }
}

// The bump-alpha value is declared whenever a raster source reads it, even with no stage making it.
TEST_F(GxTev, BumpAlphaRasterWithoutABumpStageCompiles) {
    for (uint32_t source : {5u, 6u}) {
        SCOPED_TRACE(source);
        GxTevSetOneStage(1, 0x40 | source << 7, true);
        gx_tev_recipe tev;
        gx_pixel_values values;
        gx_tev_read(&tev, &values);
        EXPECT_EQ(tev.bump_alpha, 0u);
        EXPECT_EQ(tev.stage[0].raster_source, source);
        std::string text = GxTevText(&tev), error;
        std::vector<uint32_t> words;
        EXPECT_TRUE(gx_shader_compile(1, text.c_str(), false, &words, &error)) << error << text;
    }
}

TEST_F(GxTev, LastStageWithoutClampWrapsTheOutput) {
    GxTevSetOneStage(1, 0x40, false);
    gx.bp[0xC0] &= ~(1u << 19);
    gx_tev_recipe tev;
    gx_pixel_values values;
    gx_tev_read(&tev, &values);
    EXPECT_EQ(tev.output_wraps, 1u);
    EXPECT_NE(GxTevText(&tev).find("& 255) / 255.0;"), std::string::npos);
}

// A CPU fog amount, from the register descriptions: 0-256 for a 24-bit depth.
static int GxTevFogAmount(uint32_t depth) {
    uint32_t a_bits = (gx.bp[0xEE] & 0xFFFFF) << 12, c_bits = (gx.bp[0xF1] & 0xFFFFF) << 12;
    float a, c;
    memcpy(&a, &a_bits, 4);
    memcpy(&c, &c_bits, 4);
    uint32_t type = (gx.bp[0xF1] >> 21) & 7, shift = std::min(gx.bp[0xF0], 31u);
    double distance;
    if ((gx.bp[0xF1] >> 20) & 1)
        distance = a * (double)depth / 16777216.0;
    else
        distance = a * 16777216.0 / (double)((int64_t)(gx.bp[0xEF] & 0xFFFFFF) - (depth >> shift));
    double fog = std::clamp(distance - c, 0.0, 1.0);
    if (type == 4)
        fog = 1.0 - exp2(-8.0 * fog);
    else if (type == 5)
        fog = 1.0 - exp2(-8.0 * fog * fog);
    return (int)lround(fog * 256.0);
}

static uint32_t GxTevFogFloat(float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return bits >> 12;
}

// Never "none" where a depth in the range gets a fog amount that changes a colour.
TEST_F(GxTev, NoFogOnlyWhereNoDepthIsFogged) {
    gx_shader_random random = {nullptr, 0, 0, 1234};
    int nones = 0;
    for (int trial = 0; trial < 3000; trial++) {
        static const uint32_t types[] = {2, 4, 5};
        float a = (float)gx_shader_random_below(&random, 1000) / 4000.0f;
        float c = (float)gx_shader_random_below(&random, 1000) / 1000.0f;
        gx.bp[0xEE] = GxTevFogFloat(a);
        gx.bp[0xF1] = GxTevFogFloat(c) | gx_shader_random_bits(&random, 1) << 20 | types[trial % 3] << 21;
        gx.bp[0xEF] = 0x800000 + gx_shader_random_bits(&random, 23);
        gx.bp[0xF0] = gx_shader_random_below(&random, 12);
        float near = (float)gx_shader_random_below(&random, 1000) / 1000.0f;
        float far = std::min(1.0f, near + (float)gx_shader_random_below(&random, 200) / 1000.0f);
        if (!gx_fog_none_between(near, far))
            continue;
        nones++;
        for (int step = 0; step <= 64; step++) {
            uint32_t depth = (uint32_t)std::min(16777215.0, (near + (far - near) * step / 64.0) * 16777216.0);
            ASSERT_EQ(GxTevFogAmount(depth), 0) << "trial " << trial << " depth " << depth;
        }
    }
    EXPECT_GT(nones, 100);
    gx.bp[0xF1] = 6u << 21;  // backward types are never "none"
    EXPECT_FALSE(gx_fog_none_between(0.0f, 0.0f));
    gx.bp[0xF1] = 0;  // fog off
    EXPECT_FALSE(gx_fog_none_between(0.0f, 1.0f));
}

TEST_F(GxTev, ReadsIncludeIndirectAndRasterSources) {
    gx.bp[0x00] = 4 | 1u << 10 | 1u << 16;
    gx.bp[0x10] = 1u << 7;                   // stage 0: bump alpha from indirect stage 0
    gx.bp[0x27] = 5 | 3u << 3;               // map 5, coordinate 3
    gx.bp[0x28] = (0x40 | 1 << 3 | 1 << 7) | (0x40 | 2 | 2 << 3 | 0u << 7) << 12;
    gx.bp[0xC0] = 0xAFFF | 1u << 19;         // stage 0 reads raster colour 1
    gx.bp[0xC2] = 0x8FFA | 1u << 19;         // stage 1 reads texture and raster colour 0
    gx_tev_recipe tev;
    gx_pixel_values values;
    gx_tev_read(&tev, &values);
    uint32_t maps, coordinates, colors;
    gx_tev_reads(&tev, &maps, &coordinates, &colors);
    EXPECT_EQ(maps, 1u << 5 | 1u << 2);
    EXPECT_EQ(coordinates, 1u << 3 | 1u << 1 | 1u << 2);
    EXPECT_EQ(colors, 3u);
    EXPECT_EQ(tev.bump_alpha, 1u);
}
