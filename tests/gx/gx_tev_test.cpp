// The TEV recipe and pixel values read from BP, the fragment text's edge cases, and the test for
// draws that fog cannot touch.
#include "gx/gx_shader_render.h"
#include "gx/gx_test.h"

#include <algorithm>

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

// ---- the combiners on the device against a processor reference ----

static void GxTransformTestFloat(uint32_t address, float value) { memcpy(&gx.xf[address], &value, 4); }

class GxTevRender : public OffscreenDevice {
protected:
    void SetUp() override {
        OffscreenDevice::SetUp();
        gx_test_start();
        gx_tev_init();
        gx_transform_init();
    }
    void TearDown() override {
        gx_transform_shutdown();
        gx_tev_shutdown();
        gx_test_stop();
        OffscreenDevice::TearDown();
    }
};

struct GxTevReference {
    uint8_t texels[8][4];
    float vertex_color[2][4];
};

static double GxTevSigned11(uint32_t value) { return (double)((int32_t)(value << 21) >> 21) / 255.0; }

// A register pair (red and alpha, blue and green) as r, g, b, a.
static void GxTevReferenceRegister(const uint32_t *pair, double out[4]) {
    out[0] = GxTevSigned11(pair[0]);
    out[3] = GxTevSigned11(pair[0] >> 12);
    out[2] = GxTevSigned11(pair[1]);
    out[1] = GxTevSigned11(pair[1] >> 12);
}

// Applies swap table `table` (konst registers 0xF6 + 2t, 0xF7 + 2t) to a colour.
static void GxTevReferenceSwap(uint32_t table, const double in[4], double out[4]) {
    uint32_t first = gx.bp[0xF6 + 2 * table], second = gx.bp[0xF7 + 2 * table];
    uint32_t selects[4] = {first & 3, (first >> 2) & 3, second & 3, (second >> 2) & 3};
    for (int i = 0; i < 4; i++)
        out[i] = in[selects[i]];
}

// The colour channel the rasterizer gives: the vertex colour or the material register, per part,
// or zero when the channel is not produced.
static void GxTevReferenceChannel(const GxTevReference *ref, uint32_t channel, double out[4]) {
    uint32_t produced = (gx.xf[0x1009] & 3) >= 2 ? 3 : gx.xf[0x1009] & 3;
    for (int i = 0; i < 4; i++) {
        uint32_t control = gx.xf[(i == 3 ? 0x1010 : 0x100E) + channel];
        double material = (double)((gx.xf[0x100C + channel] >> (24 - 8 * i)) & 0xFF) / 255.0;
        out[i] = !((produced >> channel) & 1) ? 0.0 : (control & 1) ? ref->vertex_color[channel][i] : material;
    }
}

static double GxTevReferenceKonst(uint32_t select, int component, const double konst[4][4]) {
    if (select < 8)
        return (8 - select) / 8.0;
    if (select < 16)
        return konst[select & 3][component];
    return konst[select & 3][(select - 16) / 4];
}

static int GxTevByte(double value) { return (int)floor(value * 255.0 + 0.5) & 255; }

// The comparison of a compare-mode stage: 8, 16 or 24 bits of a and b.
static bool GxTevReferenceCompare(uint32_t scale, bool equal, const double a[4], const double b[4]) {
    int left = GxTevByte(a[0]), right = GxTevByte(b[0]);
    if (scale >= 1) {
        left += GxTevByte(a[1]) * 256;
        right += GxTevByte(b[1]) * 256;
    }
    if (scale >= 2) {
        left += GxTevByte(a[2]) * 65536;
        right += GxTevByte(b[2]) * 65536;
    }
    return equal ? left == right : left > right;
}

// One component of a combiner. Compare modes of 8, 16 and 24 bits compare the colour inputs a
// and b in both combiners; the per-channel mode compares the component itself.
static double GxTevReferenceCombine(uint32_t control, const double in[4][4], const double color_in[4][4], int component) {
    uint32_t bias = (control >> 16) & 3, scale = (control >> 20) & 3;
    bool subtract = (control >> 18) & 1;
    if (bias == 3) {
        bool passes;
        if (scale == 3)
            passes = subtract ? GxTevByte(in[0][component]) == GxTevByte(in[1][component])
                              : GxTevByte(in[0][component]) > GxTevByte(in[1][component]);
        else
            passes = GxTevReferenceCompare(scale, subtract, color_in[0], color_in[1]);
        return in[3][component] + (passes ? GxTevByte(in[2][component]) / 255.0 : 0.0);
    }
    double lerp = in[0][component] * (1.0 - in[2][component]) + in[1][component] * in[2][component];
    double value = in[3][component] + (subtract ? -lerp : lerp) + (bias == 1 ? 0.5 : bias == 2 ? -0.5 : 0.0);
    static const double scales[4] = {1.0, 2.0, 4.0, 0.5};
    return value * scales[scale];
}

// The alpha test: ordered comparisons are exact, equality allows half a step of 8 bits. An alpha
// within 1e-4 of where a comparison flips is `close`: single and double precision may disagree.
static bool GxTevReferenceAlphaPasses(double alpha, bool *close) {
    uint32_t test = gx.bp[0xF3];
    bool results[2];
    for (int i = 0; i < 2; i++) {
        double reference = (double)((test >> (8 * i)) & 0xFF) / 255.0;
        bool equal = fabs(alpha - reference) < 0.002;
        *close |= fabs(alpha - reference) < 1e-4 || fabs(fabs(alpha - reference) - 0.002) < 1e-4;
        switch ((test >> (16 + 3 * i)) & 7) {
        case 0: results[i] = false; break;
        case 1: results[i] = alpha < reference; break;
        case 2: results[i] = equal; break;
        case 3: results[i] = alpha <= reference; break;
        case 4: results[i] = alpha > reference; break;
        case 5: results[i] = !equal; break;
        case 6: results[i] = alpha >= reference; break;
        default: results[i] = true;
        }
    }
    switch ((test >> 22) & 3) {
    case 0: return results[0] && results[1];
    case 1: return results[0] || results[1];
    case 2: return results[0] != results[1];
    default: return results[0] == results[1];
    }
}

// One stage's four colour (or alpha) inputs.
static void GxTevReferenceInputs(uint32_t control, bool alpha, const double regs[4][4], const double texture[4],
                                 const double raster[4], const double k[4], double in[4][4]) {
    for (int i = 0; i < 4; i++) {
        uint32_t select = alpha ? (control >> (13 - 3 * i)) & 7 : (control >> (12 - 4 * i)) & 15;
        for (int c = 0; c < 4; c++) {
            double value;
            if (alpha) {
                const double fixed[4] = {texture[3], raster[3], k[3], 0.0};
                value = select < 4 ? regs[select][3] : fixed[select - 4];
            } else if (select < 8) {
                value = select & 1 ? regs[select / 2][3] : regs[select / 2][c];
            } else {
                const double fixed[8] = {texture[c], texture[3], raster[c], raster[3], 1.0, 0.5, k[c], 0.0};
                value = fixed[select - 8];
            }
            in[i][c] = value;
        }
    }
}

// The bump alpha stage s fetches through its indirect stage, when its command has one: a
// component of the indirect map's texel, shifted by the format and cut to its top five bits.
static void GxTevReferenceBump(const GxTevReference *ref, uint32_t s, int *bump_alpha) {
    uint32_t command = gx.bp[0x10 + s], which = command & 3, select = (command >> 7) & 3;
    uint32_t matrix = (command >> 9) & 3, kind = (command >> 11) & 3;
    if (kind == 3)
        matrix = 0;
    if (!command || which >= ((gx.bp[0x00] >> 16) & 7) || (!matrix && !select) || !select)
        return;
    const uint8_t *texel = ref->texels[(gx.bp[0x27] >> (6 * which)) & 7];
    const int component[4] = {0, texel[3], texel[2], texel[1]}, shifts[4] = {0, 5, 4, 3};
    *bump_alpha = (component[select] << shifts[(command >> 2) & 3]) & 248;
}

// The pixel the console would write for the current registers; false when the alpha test drops
// it. `close` is set when single and double precision may round the output or the alpha test
// differently.
static bool GxTevReferencePixel(const GxTevReference *ref, int pixel[4], bool *close) {
    double regs[4][4], konst[4][4];
    for (int r = 0; r < 4; r++) {
        GxTevReferenceRegister(&gx.tev_values[0][2 * r], regs[r]);
        GxTevReferenceRegister(&gx.tev_values[1][2 * r], konst[r]);
    }
    uint32_t stages = ((gx.bp[0x00] >> 10) & 15) + 1, coordinates = gx.bp[0x00] & 15;
    uint32_t color_destination = 0, alpha_destination = 0;
    bool clamped = true;
    int bump_alpha = 0;
    for (uint32_t s = 0; s < stages; s++) {
        uint32_t color = gx.bp[0xC0 + 2 * s], alpha = gx.bp[0xC1 + 2 * s];
        uint32_t order = gx.bp[0x28 + s / 2] >> (s & 1 ? 12 : 0);
        double texel[4], texture[4], channel[4] = {}, raster[4], k[4];
        for (int c = 0; c < 4; c++)
            texel[c] = coordinates == 0 ? 0.0 : (order & 0x40) ? ref->texels[order & 7][c] / 255.0 : 1.0;
        if (coordinates && (order & 0x40))
            GxTevReferenceSwap((alpha >> 2) & 3, texel, texture);
        else
            memcpy(texture, texel, sizeof texel);
        GxTevReferenceBump(ref, s, &bump_alpha);
        uint32_t source = (order >> 7) & 7;
        if (source <= 1)
            GxTevReferenceChannel(ref, source, channel);
        else if (source == 5 || source == 6)
            for (double &value : channel)
                value = (source == 5 ? bump_alpha : bump_alpha | bump_alpha >> 5) / 255.0;
        GxTevReferenceSwap(alpha & 3, channel, raster);
        uint32_t selects = gx.bp[0xF6 + s / 2] >> (s & 1 ? 14 : 4);
        for (int c = 0; c < 4; c++)
            k[c] = GxTevReferenceKonst(c == 3 ? (selects >> 5) & 31 : selects & 31, c, konst);
        double color_in[4][4], alpha_in[4][4];
        GxTevReferenceInputs(color, false, regs, texture, raster, k, color_in);
        GxTevReferenceInputs(alpha, true, regs, texture, raster, k, alpha_in);
        double out[4];
        for (int c = 0; c < 3; c++)
            out[c] = GxTevReferenceCombine(color, color_in, color_in, c);
        out[3] = GxTevReferenceCombine(alpha, alpha_in, color_in, 3);
        color_destination = (color >> 22) & 3;
        alpha_destination = (alpha >> 22) & 3;
        bool color_clamp = (color >> 19) & 1, alpha_clamp = (alpha >> 19) & 1;
        for (int c = 0; c < 3; c++)
            regs[color_destination][c] = color_clamp ? std::clamp(out[c], 0.0, 1.0) : std::clamp(out[c], -1024.0 / 255.0, 1023.0 / 255.0);
        regs[alpha_destination][3] = alpha_clamp ? std::clamp(out[3], 0.0, 1.0) : std::clamp(out[3], -1024.0 / 255.0, 1023.0 / 255.0);
        clamped = color_clamp && alpha_clamp;
    }
    double result[4] = {regs[color_destination][0], regs[color_destination][1], regs[color_destination][2],
                        regs[alpha_destination][3]};
    if (!clamped)
        for (double &value : result) {
            double scaled = value * 255.0 + 0.5;
            *close |= fabs(scaled - round(scaled)) < 1e-3;  // the wrap may round either way
            value = GxTevByte(value) / 255.0;
        }
    if (!GxTevReferenceAlphaPasses(result[3], close))
        return false;
    for (int c = 0; c < 4; c++)
        pixel[c] = (int)lround(std::clamp(result[c], 0.0, 1.0) * 255.0);
    return true;
}

// Registers for a random TEV state the reference covers: 1-16 stages with random combiners,
// orders, swap tables and konst selections, raster colours 0, 1 or zero, an alpha test; no
// indirect stages, depth textures, fog or output tricks. Unlit channels from the vertex colour or
// the material register; identity position matrix and an orthographic projection.
static void GxTevRandomRenderState(gx_shader_random *random, GxTevReference *ref, gx_host_vertex *vertex) {
    memset(gx.bp, 0, sizeof gx.bp);
    memset(gx.xf, 0, sizeof gx.xf);
    gx.bp[0x00] = gx_shader_random_below(random, 9) | gx_shader_random_below(random, 16) << 10;
    for (uint32_t s = 0; s < 16; s++) {
        gx.bp[0xC0 + 2 * s] = gx_shader_random_bits(random, 24);
        gx.bp[0xC1 + 2 * s] = gx_shader_random_bits(random, 24);
    }
    static const uint32_t sources[5] = {0, 1, 7, 5, 6};
    for (uint32_t i = 0; i < 8; i++) {
        uint32_t even = gx_shader_random_bits(random, 7) | sources[gx_shader_random_below(random, 5)] << 7;
        uint32_t odd = gx_shader_random_bits(random, 7) | sources[gx_shader_random_below(random, 5)] << 7;
        gx.bp[0x28 + i] = even | odd << 12;
        gx.bp[0xF6 + i] = gx_shader_random_bits(random, 24);
        gx.tev_values[0][i] = gx_shader_random_bits(random, 24);
        gx.tev_values[1][i] = gx_shader_random_bits(random, 24);
    }
    gx.bp[0xF3] = gx_shader_random_bits(random, 24);
    // Indirect stages: their matrices keep exponent 0, so stepped coordinates stay finite; on 1x1
    // maps only the bump alpha they fetch shows in the picture.
    gx.bp[0x00] |= gx_shader_random_below(random, 5) << 16;
    for (uint32_t s = 0; s < 16; s++)
        gx.bp[0x10 + s] = gx_shader_random_chance(random, 50) ? 0 : gx_shader_random_bits(random, 21);
    for (uint32_t reg = 0x06; reg <= 0x0E; reg++)
        gx.bp[reg] = gx_shader_random_bits(random, 22);
    for (uint32_t reg = 0x25; reg <= 0x27; reg++)
        gx.bp[reg] = gx_shader_random_bits(random, 24);
    gx.xf[0x1009] = gx_shader_random_below(random, 4);
    for (uint32_t reg = 0x100C; reg <= 0x100D; reg++)
        gx.xf[reg] = gx_shader_random_word(random);
    for (uint32_t reg = 0x100E; reg <= 0x1011; reg++)
        gx.xf[reg] = gx_shader_random_bits(random, 1);
    gx.xf[0x103F] = gx.bp[0x00] & 15;
    for (int r = 0; r < 3; r++)
        GxTransformTestFloat(4 * r + r, 1.0f);
    GxTransformTestFloat(0x1020, 1.0f);
    GxTransformTestFloat(0x1022, 1.0f);
    GxTransformTestFloat(0x1025, -0.5f);
    gx.xf[0x1026] = 1;
    *vertex = {};
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 4; i++) {
            ref->vertex_color[c][i] = (float)gx_shader_random_below(random, 256) / 255.0f;
            vertex->color[c][i] = ref->vertex_color[c][i];
        }
    for (auto &texel : ref->texels)
        for (uint8_t &byte : texel)
            byte = (uint8_t)gx_shader_random_word(random);
    gx.cp[0x50] = 1u << 9;
    gx_parse_bump(&gx_cp_written);
    gx_last_draw_format = 0;
}

// Fog on an 8-bit colour at 24-bit depth `depth`, from the fog registers (no range adjustment).
static void GxTevReferenceFog(uint32_t depth, int pixel[4]) {
    uint32_t type = (gx.bp[0xF1] >> 21) & 7;
    if (!type)
        return;
    uint32_t a_bits = (gx.bp[0xEE] & 0xFFFFF) << 12, c_bits = (gx.bp[0xF1] & 0xFFFFF) << 12;
    float a, c;
    memcpy(&a, &a_bits, 4);
    memcpy(&c, &c_bits, 4);
    double distance;
    if ((gx.bp[0xF1] >> 20) & 1)
        distance = a * (double)depth / 16777216.0;
    else
        distance = a * 16777216.0 / (double)((int64_t)(gx.bp[0xEF] & 0xFFFFFF) - (depth >> std::min(gx.bp[0xF0], 31u)));
    double fog = std::clamp(distance - c, 0.0, 1.0);
    if (type == 4)
        fog = 1.0 - exp2(-8.0 * fog);
    else if (type == 5)
        fog = 1.0 - exp2(-8.0 * fog * fog);
    else if (type == 6)
        fog = exp2(-8.0 * (1.0 - fog));
    else if (type == 7)
        fog = exp2(-8.0 * (1.0 - fog) * (1.0 - fog));
    int amount = (int)lround(fog * 256.0);
    for (int i = 0; i < 3; i++) {
        int fog_color = (int)((gx.bp[0xF2] >> (16 - 8 * i)) & 0xFF);
        pixel[i] = (pixel[i] * (256 - amount) + fog_color * amount) >> 8;
    }
}

// Fog registers for about half the states: linear or one of the exponential curves, perspective
// or orthographic, at a depth set through the projection.
static uint32_t GxTevRandomFog(gx_shader_random *random) {
    float depth = (float)gx_shader_random_below(random, 1001) / 1000.0f;
    GxTransformTestFloat(0x1025, depth - 1.0f);
    if (gx_shader_random_chance(random, 50))
        return (uint32_t)(depth * 16777216.0f);
    static const uint32_t types[5] = {2, 4, 5, 6, 7};
    float a = (float)(1 + gx_shader_random_below(random, 1000)) / 500.0f, c = (float)gx_shader_random_below(random, 1000) / 1000.0f;
    uint32_t a_bits, c_bits;
    memcpy(&a_bits, &a, 4);
    memcpy(&c_bits, &c, 4);
    gx.bp[0xEE] = a_bits >> 12;
    gx.bp[0xF1] = c_bits >> 12 | gx_shader_random_bits(random, 1) << 20 | types[gx_shader_random_below(random, 5)] << 21;
    gx.bp[0xEF] = 0x1000000 - 1 - gx_shader_random_bits(random, 20);
    gx.bp[0xF0] = 1 + gx_shader_random_below(random, 8);  // keeps B above every shifted depth
    gx.bp[0xF2] = gx_shader_random_bits(random, 24);
    return std::min((uint32_t)(depth * 16777216.0f), 0xFFFFFFu);
}

// Writes the blocks a draw would send into the render's constant buffer.
static void GxTevRenderBlocks(gx_render *render, const gx_pixel_values *values, const gx_transform_recipe *transform) {
    uint8_t *blocks = render->blocks.mapped;
    memset(blocks, 0, 6 * GX_RENDER_BLOCK_STRIDE);
    memcpy(blocks, values, sizeof *values);
    gx_draw_values draw;
    gx_transform_draw_values(transform, &draw);
    memcpy(blocks + GX_RENDER_BLOCK_STRIDE, &draw, sizeof draw);
    memcpy(blocks + 2 * GX_RENDER_BLOCK_STRIDE, gx.xf, 66 * 16);
}

TEST_F(GxTevRender, CombinersAndFogOnTheDeviceMatchTheReference) {
    gx_render render;
    gx_render_create(&render);
    gx_shader_random random = {nullptr, 0, 0, 0xC0FFEE};
    const float clear[4] = {1.0f / 255.0f, 2.0f / 255.0f, 3.0f / 255.0f, 4.0f / 255.0f};
    for (int trial = 0; trial < 60; trial++) {
        GxTevReference ref;
        gx_host_vertex vertex;
        GxTevRandomRenderState(&random, &ref, &vertex);
        uint32_t depth = GxTevRandomFog(&random);
        gx_render_program program;
        gx_render_program_build(&render, &program);
        ASSERT_NE(program.pipeline, VK_NULL_HANDLE) << program.error;
        GxTevRenderBlocks(&render, &program.values, &program.transform);
        uint8_t pixel[4];
        gx_render_draw(&render, program.pipeline, &vertex, ref.texels, clear, pixel);
        int expected[4] = {1, 2, 3, 4};
        bool close = false;
        if (GxTevReferencePixel(&ref, expected, &close))
            GxTevReferenceFog(depth, expected);
        for (int c = 0; c < 4 && !close; c++)  // skipped when the alpha test's answer hangs on rounding
            EXPECT_NEAR(pixel[c], expected[c], 1) << "trial " << trial << " component " << c << "\n"
                                                  << program.fragment_text.bytes;
        gx_render_program_free(&program);
        if (HasFailure())
            break;
    }
    gx_render_destroy(&render);
}
