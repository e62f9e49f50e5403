// Vertex loading: vertex sizes, component and colour decoding, indexed arrays and the bounds of
// guest RAM, dropped vertices, normals, and the planned decoder against the general one over
// random descriptors and data.
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <vector>

// One attribute of a test format: its type and, for data, component format, count flag, fraction.
struct vertex_test_attribute {
    // 1 is direct, 2 an 8-bit index and 3 a 16-bit index, as the sizes and drop tests show;
    // VERTEX_NONE uses GX_ATTRIBUTE_ABSENT.
    uint32_t type;
    // For components 0 U8, 1 S8, 2 U16, 3 S16, 4 float; for colours 0-5 are RGB565, RGB888,
    // RGB888x, RGBA4444, RGBA6666, RGBA8888.
    uint32_t format;
    uint32_t wide;     // position has z, normal has nine values, texture has t, colour has alpha
    // An integer component is divided by 2 to the fraction, so U8 200 with fraction 2 gives 50.
    uint32_t fraction;
};

struct vertex_test_format {
    uint32_t matrix_indices;               // bit 0 position/normal, bits 1-8 texture 0-7
    vertex_test_attribute position, normal, color[2], texture[8];
    // Table A bit 30; when false the fraction is ignored, so U16 0x0100 with fraction 8 stays 256.
    bool fractions = true;
    // Table A bit 31: an indexed nine-value normal then reads normal, tangent and binormal through
    // three separate indices.
    bool three_normal_indices = false;
};

class Vertex : public testing::Test {
  protected:
    uint32_t cp[256] = {};
    uint32_t bp[256] = {};
    uint32_t cp_written = 1;

    void SetUp() override {
        guest_memory_init();
        gx_vertex_init();
        gx_register_source source = {.cp = cp, .bp = bp, .cp_written = &cp_written, .called_list = nullptr};
        gx_vertex_attach(&source);
    }
    void TearDown() override {
        gx_vertex_shutdown();
        guest_memory_shutdown();
    }

    void set_cp(uint32_t number, uint32_t value) {
        cp[number] = value;
        cp_written++;
    }

    // The CP registers of vertex format f, written from the register layout.
    void set_format(uint32_t f, const vertex_test_format &t) {
        // The low 9 bits flag which matrix indices the vertex carries; the types take two bits
        // each from bit 9.
        uint32_t low = t.matrix_indices & 0x1FF;
        low |= t.position.type << 9 | t.normal.type << 11 | t.color[0].type << 13 | t.color[1].type << 15;
        uint32_t high = 0;
        // Register 0x60 holds two type bits per texture coordinate.
        for (uint32_t n = 0; n < 8; n++)
            high |= t.texture[n].type << (2 * n);
        // Table A holds position, normal, both colours and texture 0; each entry is a count bit, a
        // 3-bit format and, for positions and textures, a 5-bit fraction.
        uint32_t a = t.position.wide | t.position.format << 1 | t.position.fraction << 4;
        a |= t.normal.wide << 9 | t.normal.format << 10;
        a |= t.color[0].wide << 13 | t.color[0].format << 14 | t.color[1].wide << 17 | t.color[1].format << 18;
        a |= t.texture[0].wide << 21 | t.texture[0].format << 22 | t.texture[0].fraction << 25;
        a |= (uint32_t)t.fractions << 30 | (uint32_t)t.three_normal_indices << 31;
        uint32_t b = 0, c = 0;
        const uint32_t b_shift[4] = {0, 9, 18, 27}; // textures 1-4 in table B
        for (uint32_t n = 1; n <= 4; n++)
            b |= t.texture[n].wide << b_shift[n - 1] | t.texture[n].format << (b_shift[n - 1] + 1);
        // Only textures 1-3 keep their fractions in B: texture 4's would start at bit 31 and not
        // fit, so it goes to bit 0 of table C.
        for (uint32_t n = 1; n <= 3; n++)
            b |= t.texture[n].fraction << (b_shift[n - 1] + 4);
        c |= t.texture[4].fraction;
        const uint32_t c_shift[3] = {5, 14, 23}; // textures 5-7 in table C
        for (uint32_t n = 5; n <= 7; n++)
            c |= t.texture[n].wide << c_shift[n - 5] | t.texture[n].format << (c_shift[n - 5] + 1) |
                 t.texture[n].fraction << (c_shift[n - 5] + 4);
        // 0x50 and 0x60 are shared by all eight formats, so setting one format also rewrites the
        // types of every other.
        set_cp(0x50, low);
        set_cp(0x60, high);
        set_cp(0x70 + f, a);
        set_cp(0x80 + f, b);
        set_cp(0x90 + f, c);
    }

    void set_array(uint32_t array, uint32_t base, uint32_t stride) {
        // Each array's base sits at 0xA0 plus its number and its stride at 0xB0 plus its number.
        set_cp(0xA0 + array, base);
        set_cp(0xB0 + array, stride);
    }

    // Decodes with both decoders, checks they agree, and returns the planned decoder's vertices.
    std::vector<gx_host_vertex> decode(uint32_t f, const std::vector<uint8_t> &bytes, uint32_t count) {
        // The packed bytes must be exactly count vertices long, so a wrongly sized case fails here
        // first.
        EXPECT_EQ(gx_vertices_size(f, count), bytes.size());
        std::vector<gx_host_vertex> planned(count + 1), general(count + 1);
        uint32_t kept = gx_read_vertices(bytes.data(), f, count, planned.data());
        uint32_t kept_general = gx_vertex_read_general(bytes.data(), f, count, general.data(), nullptr);
        EXPECT_EQ(kept, kept_general);
        // Only kept vertices are compared; the slots past them are left out.
        EXPECT_EQ(memcmp(planned.data(), general.data(), kept * sizeof(gx_host_vertex)), 0);
        planned.resize(kept);
        return planned;
    }
};

static const vertex_test_attribute VERTEX_NONE = {GX_ATTRIBUTE_ABSENT, 0, 0, 0};

// Writes each value high byte first, the byte order the decoders read from guest data.
static std::vector<uint8_t> vertex_test_be16(std::initializer_list<uint16_t> values) {
    std::vector<uint8_t> bytes;
    for (uint16_t v : values) {
        bytes.push_back((uint8_t)(v >> 8));
        bytes.push_back((uint8_t)v);
    }
    return bytes;
}

// ---- sizes ----

TEST_F(Vertex, SizesFollowTheDescriptor) {
    static const struct {
        const char *name;
        vertex_test_format format;
        uint32_t bytes;
    } cases[] = {
        {"position, colour and one coordinate", {0, {1, 4, 1, 0}, VERTEX_NONE, {{1, 5, 1, 0}, VERTEX_NONE}, {{1, 4, 1, 0}}}, 24},
        {"matrix indices", {0b1001001, {1, 3, 0, 0}, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {}}, 7},
        {"indexed position and three normal indices", {0, {3, 4, 1, 0}, {2, 4, 1, 0}, {VERTEX_NONE, VERTEX_NONE}, {}, true, true}, 5},
        {"nine direct S8 normal values", {0, VERTEX_NONE, {1, 1, 1, 0}, {VERTEX_NONE, VERTEX_NONE}, {}}, 9},
        {"RGB888x and RGBA6666", {0, VERTEX_NONE, VERTEX_NONE, {{1, 2, 0, 0}, {1, 4, 1, 0}}, {}}, 7},
        {"invalid component format 5 is 2 bytes", {0, {1, 5, 1, 0}, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {}}, 6},
        {"invalid colour format 7 is 2 bytes", {0, VERTEX_NONE, VERTEX_NONE, {{1, 7, 0, 0}, VERTEX_NONE}, {}}, 2},
        {"16-bit indexed colour", {0, VERTEX_NONE, VERTEX_NONE, {{3, 5, 1, 0}, VERTEX_NONE}, {}}, 2},
        {"texture 7 U16 s and t", {0, VERTEX_NONE, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {{}, {}, {}, {}, {}, {}, {}, {1, 2, 1, 0}}}, 4},
    };
    // For example: float xyz 12 plus RGBA8888 4 plus float s, t 8 is 24; flags 0b1001001 add three
    // 1-byte matrix indices to S16 x, y for 7; a 16-bit position index 2 plus three 8-bit normal
    // indices 3 is 5.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_format(2, c.format);
        EXPECT_EQ(gx_vertices_size(2, 1), c.bytes);
        // Size scales linearly with the count, and zero vertices take zero bytes.
        EXPECT_EQ(gx_vertices_size(2, 10), 10 * c.bytes);
        EXPECT_EQ(gx_vertices_size(2, 0), 0u);
        EXPECT_EQ(gx_vertices_size(10, 1), c.bytes); // formats wrap at 8
    }
}

// The back end's vertex input reads every byte of the host vertex exactly once, at the fields' offsets.
TEST_F(Vertex, TheVertexLayoutCoversTheHostVertex) {
    uint8_t covered[GX_HOST_VERTEX_BYTES] = {};
    for (const gx_vertex_attribute &a : gx_host_vertex_layout) {
        // Kind 0 components are 4-byte floats; every other kind takes 1 byte a component.
        uint32_t bytes = a.components * (a.kind == 0 ? 4 : 1);
        for (uint32_t i = 0; i < bytes; i++)
            covered[a.offset + i]++;
    }
    // A byte counted 0 times is never read, and one counted twice is read by two fields.
    for (uint32_t i = 0; i < GX_HOST_VERTEX_BYTES; i++)
        EXPECT_EQ(covered[i], 1) << "byte " << i;
    // Entries 2, 4 and 12 must line up with the colour, texture and matrix index fields.
    EXPECT_EQ(gx_host_vertex_layout[2].offset, offsetof(gx_host_vertex, color));
    EXPECT_EQ(gx_host_vertex_layout[4].offset, offsetof(gx_host_vertex, texture));
    EXPECT_EQ(gx_host_vertex_layout[12].offset, offsetof(gx_host_vertex, matrix_index));
}

// ---- decoding values ----

TEST_F(Vertex, ComponentTypesScaleAndColoursExpand) {
    static const struct {
        const char *name;
        vertex_test_format format;
        std::vector<uint8_t> bytes;
        size_t offset; // of the checked floats in the host vertex
        std::vector<float> expected;
    } cases[] = {
        {"U8 s and t", {0, VERTEX_NONE, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {{1, 0, 1, 2}}}, {200, 3}, 56, {50.0f, 0.75f}},
        {"S8 s and t", {0, VERTEX_NONE, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {{1, 1, 1, 2}}}, {0xC8, 3}, 56, {-14.0f, 0.75f}},
        {"U16", {0, VERTEX_NONE, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {{1, 2, 1, 8}}}, vertex_test_be16({0xC800, 0x0080}), 56, {200.0f, 0.5f}},
        {"S16", {0, VERTEX_NONE, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {{1, 3, 1, 8}}}, vertex_test_be16({0xC800, 0x0080}), 56, {-56.0f, 0.5f}},
        {"float ignores the fraction", {0, VERTEX_NONE, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {{1, 4, 0, 8}}}, {0x3F, 0xC0, 0, 0}, 56, {1.5f, 0.0f}},
        {"fractions off: U16 0x0100 with fraction 8 is 256", {0, VERTEX_NONE, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {{1, 2, 0, 8}}, false}, vertex_test_be16({0x0100}), 56, {256.0f, 0.0f}},
        {"fractions on: the same is 1", {0, VERTEX_NONE, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {{1, 2, 0, 8}}, true}, vertex_test_be16({0x0100}), 56, {1.0f, 0.0f}},
        {"two-component position leaves z 0", {0, {1, 3, 0, 1}, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {}}, vertex_test_be16({6, 0xFFFE}), 0, {3.0f, -1.0f, 0.0f}},
        {"invalid component format reads as S16", {0, {1, 6, 0, 0}, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {}}, vertex_test_be16({0xFFFF, 2}), 0, {-1.0f, 2.0f, 0.0f}},
        {"S8 normal scale is 1/64", {0, VERTEX_NONE, {1, 1, 0, 0}, {VERTEX_NONE, VERTEX_NONE}, {}}, {64, 0xC0, 32}, 12, {1.0f, -1.0f, 0.5f}},
        {"U16 normal scale is 1/32768", {0, VERTEX_NONE, {1, 2, 0, 0}, {VERTEX_NONE, VERTEX_NONE}, {}}, vertex_test_be16({0x8000, 0x4000, 0}), 12, {1.0f, 0.5f, 0.0f}},
        {"RGB565 F800", {0, VERTEX_NONE, VERTEX_NONE, {{1, 0, 0, 0}, VERTEX_NONE}, {}}, vertex_test_be16({0xF800}), 24, {1, 0, 0, 1}},
        {"RGB888", {0, VERTEX_NONE, VERTEX_NONE, {{1, 1, 0, 0}, VERTEX_NONE}, {}}, {255, 0, 51}, 24, {1, 0, 0.2f, 1}},
        {"RGB888x skips its fourth byte", {0, VERTEX_NONE, VERTEX_NONE, {{1, 2, 0, 0}, VERTEX_NONE}, {}}, {0, 255, 0, 0x80}, 24, {0, 1, 0, 1}},
        {"RGBA4444 1234", {0, VERTEX_NONE, VERTEX_NONE, {{1, 3, 1, 0}, VERTEX_NONE}, {}}, {0x12, 0x34}, 24, {1 / 15.0f, 2 / 15.0f, 3 / 15.0f, 4 / 15.0f}},
        {"RGBA6666", {0, VERTEX_NONE, VERTEX_NONE, {{1, 4, 1, 0}, VERTEX_NONE}, {}}, {0xFC, 0x0F, 0xC1}, 24, {1, 0, 1, 1 / 63.0f}},
        {"RGBA8888 in colour 1", {0, VERTEX_NONE, VERTEX_NONE, {VERTEX_NONE, {1, 5, 1, 0}}, {}}, {0, 51, 255, 102}, 40, {0, 0.2f, 1, 0.4f}},
        {"invalid colour format 6 reads as RGB565", {0, VERTEX_NONE, VERTEX_NONE, {{1, 6, 1, 0}, VERTEX_NONE}, {}}, vertex_test_be16({0x001F}), 24, {0, 0, 1, 1}},
    };
    // Worked values: S8 0xC8 is -56, over 2^2 gives -14; S16 0xC800 is -14336, over 256 gives -56;
    // RGBA6666 bytes FC 0F C1 split into 6-bit fields 63, 0, 63, 1.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_format(1, c.format);
        std::vector<gx_host_vertex> v = decode(1, c.bytes, 1);
        ASSERT_EQ(v.size(), 1u);
        // The cases place the position at 0, the normal at 12, colour 0 at 24, colour 1 at 40 and
        // texture 0 at 56.
        const float *got = (const float *)((const uint8_t *)&v[0] + c.offset);
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_FLOAT_EQ(got[i], c.expected[i]) << "component " << i;
    }
}

// Colours expand to exact fractions: every RGBA8 byte value gives i/255, as the colour table holds.
TEST_F(Vertex, EveryRgba8ByteIsItsExactFraction) {
    vertex_test_format f = {0, VERTEX_NONE, VERTEX_NONE, {{1, 5, 1, 0}, VERTEX_NONE}, {}};
    set_format(0, f);
    std::vector<uint8_t> bytes(4 * 64);
    // Four batches of 64 vertices cover all 256 byte values.
    for (uint32_t first = 0; first < 256; first += 64) {
        for (uint32_t i = 0; i < 4 * 64; i++)
            bytes[i] = (uint8_t)(first + i / 4);
        std::vector<gx_host_vertex> v = decode(0, bytes, 64);
        for (uint32_t i = 0; i < 64; i++) {
            // Exact equality, not within ulps: the decoded colour must be the correctly rounded
            // i/255 and the same float as gx_of_255.
            EXPECT_EQ(v[i].color[0][0], (float)(first + i) / 255.0f);
            EXPECT_EQ(v[i].color[0][3], gx_of_255[first + i]);
        }
    }
}

TEST_F(Vertex, DefaultsFillWhatTheFormatLacks) {
    // 6-bit default matrix indices: 0x30 holds 5 for position/normal and 6-9 for textures 0-3;
    // 0x40 holds 10, 11, 12 and 63 for textures 4-7.
    set_cp(0x30, 5 | 6u << 6 | 7u << 12 | 8u << 18 | 9u << 24);
    set_cp(0x40, 10 | 11u << 6 | 12u << 12 | 63u << 18);
    // Flag bit 1 makes texture 0's matrix index come from the data; every other index takes its
    // default.
    vertex_test_format f = {0b10, {1, 4, 1, 0}, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {}};
    set_format(0, f);
    std::vector<uint8_t> bytes = {0xC2}; // texture 0's matrix index, masked to 6 bits
    // One matrix index byte, then 12 zero bytes of float position.
    bytes.resize(13, 0);
    std::vector<gx_host_vertex> v = decode(0, bytes, 1);
    // 0xC2 masked to 6 bits gives 2 for texture 0; the rest are the defaults.
    static const uint8_t indices[9] = {5, 2, 7, 8, 9, 10, 11, 12, 63};
    EXPECT_EQ(memcmp(v[0].matrix_index, indices, 9), 0);
    // Absent colours come out white, while absent textures, the normal and the corner come out
    // zero.
    for (int c = 0; c < 2; c++)
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(v[0].color[c][i], 1.0f);
    for (float t : v[0].texture)
        EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(v[0].normal[0], 0.0f);
    EXPECT_EQ(v[0].corner[0] | v[0].corner[1] | v[0].corner[2], 0);
}

// ---- arrays ----

TEST_F(Vertex, IndexedArraysReadOnlyWholeElementsInsideGuestRam) {
    static const struct {
        const char *name;
        uint32_t base, stride, index;
        bool read;
    } cases[] = {
        {"MEM1", 0x80010000, 12, 3, true},
        {"physical MEM1 mirror", 0x00010000, 12, 3, true},
        {"MEM2", 0x90001000, 16, 200, true},
        {"locked cache", 0xE0000000, 12, 2, true},
        {"last whole element of MEM1", 0x817FFF00, 12, 20, true},
        {"element straddling the end of MEM1", 0x817FFF00, 12, 21, false},
        {"base past the end of MEM1", 0x81800000, 12, 0, false},
        {"element straddling the end of MEM2", 0x93FFFFF0, 12, 1, false},
        {"element straddling the end of the locked cache", 0xE0003FF8, 12, 0, false},
        {"base outside RAM, element inside MEM2", 0x8FFFFFF4, 12, 1, true},
        {"hardware registers", 0xCC000000, 12, 0, false},
    };
    vertex_test_format f = {0, {2, 4, 1, 0}, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {}};
    set_format(0, f);
    // 0x817FFF00 plus 20 times 12 ends at 0x817FFFFC, inside MEM1; index 21 starts there and runs
    // 8 bytes past 0x81800000.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The range check applies to this element, not the base, so 0x8FFFFFF4 plus 12 is
        // 0x90000000 and reads from MEM2.
        uint32_t at = c.base + c.index * c.stride;
        for (uint32_t i = 0; i < 3; i++) {
            // Elements are written only where the range is RAM, so any read outside it has nothing
            // to find.
            if (guest_range_is_ram(at + 4 * i, 4))
                guest_write32(at + 4 * i, 0x3F800000u + (i << 23)); // 1, 2, 4
        }
        set_array(GX_ATTRIBUTE_POSITION, c.base, c.stride);
        // Type 2 is an 8-bit index, so the single byte is the element index.
        std::vector<gx_host_vertex> v = decode(0, {(uint8_t)c.index}, 1);
        // An element that is not read leaves the position at zero.
        EXPECT_EQ(v[0].position[0], c.read ? 1.0f : 0.0f);
        EXPECT_EQ(v[0].position[2], c.read ? 4.0f : 0.0f);
    }
}

TEST_F(Vertex, IndexedColourPastMem1StaysWhite) {
    vertex_test_format f = {0, VERTEX_NONE, VERTEX_NONE, {{2, 5, 1, 0}, VERTEX_NONE}, {}};
    set_format(0, f);
    // The base is past the end of MEM1, so the element is not read and colour 0 keeps its white
    // default.
    set_array(GX_ATTRIBUTE_COLOR0, 0x81800000, 4);
    std::vector<gx_host_vertex> v = decode(0, {0}, 1);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(v[0].color[0][i], 1.0f);
}

TEST_F(Vertex, AnAllOnesPositionIndexDropsItsVertex) {
    // Position is a 16-bit index and texture 0 a direct U8 s: three bytes a vertex.
    vertex_test_format f = {0, {3, 4, 1, 0}, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {{1, 0, 0, 0}}};
    set_format(0, f);
    set_array(GX_ATTRIBUTE_POSITION, 0x80020000, 12);
    for (uint32_t i = 0; i < 3; i++)
        guest_write32(0x80020000 + 12 * i, 0x3F800000u + (i << 23));
    // Vertex 1's index is 0xFFFF; vertex 2 uses index 2, whose x is 4.
    std::vector<uint8_t> bytes = {0, 0, 10, 0xFF, 0xFF, 20, 0, 2, 30};
    std::vector<gx_host_vertex> v = decode(0, bytes, 3);
    // The dropped vertex is removed and the kept ones are packed together.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].texture[0], 10.0f);
    EXPECT_EQ(v[1].position[0], 4.0f); // the third packed vertex, in the second slot
    EXPECT_EQ(v[1].texture[0], 30.0f);
}

// ---- normals ----

TEST_F(Vertex, ThreeNormalIndicesTakeEachPartFromItsOwnElement) {
    // S16 components, nine values, each part reached through its own 8-bit index.
    vertex_test_format f = {0, VERTEX_NONE, {2, 3, 1, 0}, {VERTEX_NONE, VERTEX_NONE}, {}, true, true};
    set_format(4, f);
    // Stride 18 holds nine S16 values per element.
    set_array(GX_ATTRIBUTE_NORMAL, 0x80030000, 18);
    for (uint32_t element = 0; element < 3; element++)
        for (uint32_t value = 0; value < 9; value++)
            guest_write16(0x80030000 + 18 * element + 2 * value, (uint16_t)(0x100 * (element + 1) + value));
    // The normal comes from element 2, the tangent from element 0 and the binormal from element 1.
    std::vector<gx_host_vertex> v = decode(4, {2, 0, 1}, 1);
    const float *tangent = (const float *)((const uint8_t *)&v[0] + GX_HOST_VERTEX_TANGENT);
    const float *binormal = (const float *)((const uint8_t *)&v[0] + GX_HOST_VERTEX_BINORMAL);
    // S16 normals scale by 1/16384.
    EXPECT_FLOAT_EQ(v[0].normal[0], 0x300 / 16384.0f);  // element 2, value 0
    EXPECT_FLOAT_EQ(tangent[0], 0x103 / 16384.0f);      // element 0, value 3
    EXPECT_FLOAT_EQ(binormal[2], 0x208 / 16384.0f);     // element 1, value 8
    // Rows 1 and 2 of the cache hold the tangent and binormal just decoded.
    EXPECT_FLOAT_EQ(gx_cached_normals[1][0], tangent[0]);
    EXPECT_FLOAT_EQ(gx_cached_normals[2][2], binormal[2]);
    EXPECT_EQ(gx_vertex_normals(4), 3);
}

TEST_F(Vertex, NineValueNormalsOverwriteTextureCoordinatesFiveToSeven) {
    // Nine direct S8 normal values take 9 bytes, and texture 6 as U8 s and t takes 2 more.
    vertex_test_format f = {0, VERTEX_NONE, {1, 1, 1, 0}, {VERTEX_NONE, VERTEX_NONE}, {}};
    f.texture[6] = {1, 0, 1, 0};
    set_format(0, f);
    // S8 64 is 1.0, giving normal (1, 0, 0), tangent (0, 1, 0) and binormal (0, 0, 1); 7 and 9 are
    // texture 6's s and t.
    std::vector<uint8_t> bytes = {64, 0, 0, 0, 64, 0, 0, 0, 64, 7, 9};
    std::vector<gx_host_vertex> v = decode(0, bytes, 1);
    // texture[10..15] hold the tangent and binormal, so texture 6's s and t at 12-13 are
    // overwritten.
    EXPECT_EQ(v[0].normal[0], 1.0f);
    EXPECT_EQ(v[0].texture[10], 0.0f); // tangent x
    EXPECT_EQ(v[0].texture[11], 1.0f); // tangent y
    EXPECT_EQ(v[0].texture[12], 0.0f); // tangent z, not texture 6's s (7)
    EXPECT_EQ(v[0].texture[15], 1.0f); // binormal z
}

TEST_F(Vertex, CachedNormalsComeFromTheLastVertexOfAFormatWithNormals) {
    vertex_test_format with = {0, VERTEX_NONE, {1, 1, 0, 0}, {VERTEX_NONE, VERTEX_NONE}, {}};
    set_format(0, with);
    // Two vertices, (64, 0, 0) and (0, 0, 32); the cache keeps the last, whose z is 32/64 = 0.5.
    decode(0, {64, 0, 0, 0, 0, 32}, 2);
    EXPECT_EQ(gx_cached_normals[0][2], 0.5f);
    EXPECT_EQ(gx_vertex_normals(0), 1);
    vertex_test_format without = {0, {1, 0, 0, 0}, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {}};
    // This also rewrites 0x50, since the types are shared by all formats.
    set_format(1, without);
    // Decoding a format without normals leaves the cached normals unchanged.
    decode(1, {1, 2}, 1);
    EXPECT_EQ(gx_cached_normals[0][2], 0.5f);
    EXPECT_EQ(gx_vertex_normals(1), 0);
}

// ---- the planned decoder against the general one ----

// Random words in the first 4 KiB at each of `starts`, for arrays to point into.
static void vertex_fill_random(std::mt19937 &rng, std::initializer_list<uint32_t> starts) {
    for (uint32_t start : starts) {
        for (uint32_t i = 0; i < 0x1000; i += 4)
            guest_write32(start + i, (uint32_t)rng());
    }
}

// Decodes `bytes` with the planned and the general decoder, each from the same cached normals, and
// checks both keep the same vertices, write them alike and leave the same normals. Returns the count kept.
static uint32_t vertex_decoders_agree(const std::vector<uint8_t> &bytes, uint32_t format, uint32_t count) {
    std::vector<gx_host_vertex> planned(count + 1), general(count + 1); // never empty
    // Different fill bytes per buffer, so any field of a kept vertex that one decoder leaves
    // unwritten shows up as a mismatch.
    memset(planned.data(), 0xAA, planned.size() * sizeof(gx_host_vertex));
    memset(general.data(), 0x55, general.size() * sizeof(gx_host_vertex));
    // Both decoders start from the same cached normals, so one that leaves them alone still
    // compares equal.
    memset(gx_cached_normals, 0x11, sizeof gx_cached_normals);
    uint32_t kept = gx_read_vertices(bytes.data(), format, count, planned.data());
    float normals[3][4];
    // The planned decoder's normals are saved before the cache is reset for the general one.
    memcpy(normals, gx_cached_normals, sizeof normals);
    memset(gx_cached_normals, 0x11, sizeof gx_cached_normals);
    uint32_t kept_general = gx_vertex_read_general(bytes.data(), format, count, general.data(), nullptr);
    EXPECT_EQ(kept, kept_general);
    // The minimum keeps the comparison inside both outputs even when the counts differ.
    EXPECT_EQ(memcmp(planned.data(), general.data(), std::min(kept, kept_general) * sizeof(gx_host_vertex)), 0);
    EXPECT_EQ(memcmp(normals, gx_cached_normals, sizeof normals), 0);
    return kept;
}

// Random CP registers (every type, format, count and fraction, valid or not), arrays near the ends
// of the RAM regions and outside them, and random packed bytes. Both decoders must write the same
// vertices and keep the same normals.
TEST_F(Vertex, PlannedAndGeneralDecodersAgreeOnRandomDescriptors) {
    // Starts at and near the ends of the RAM regions, plus 0x8FFFF000 and 0xCC000000 outside them.
    static const uint32_t region_starts[] = {0x80000000, 0x817FF000, 0x90000000, 0x93FFF000, 0xE0000000, 0xE0003000,
                                             0x8FFFF000, 0xCC000000};
    std::mt19937 rng(2024);
    // Only the first five starts get random data; reads elsewhere find whatever memory holds.
    vertex_fill_random(rng, {0x80000000u, 0x817FF000u, 0x90000000u, 0x93FFF000u, 0xE0000000u});
    // Stops at the first failing round, so one fault is not reported three thousand times.
    for (int round = 0; round < 3000 && !HasFailure(); round++) {
        SCOPED_TRACE(round);
        uint32_t f = rng() & 7;
        set_cp(0x50, (uint32_t)rng());
        set_cp(0x60, (uint32_t)rng());
        set_cp(0x70 + f, (uint32_t)rng());
        set_cp(0x80 + f, (uint32_t)rng());
        set_cp(0x90 + f, (uint32_t)rng());
        set_cp(0x30, (uint32_t)rng());
        set_cp(0x40, (uint32_t)rng());
        for (uint32_t a = 0; a < GX_VERTEX_ARRAYS; a++)
            set_array(a, region_starts[rng() % 8] + (rng() & 0xFFF), (uint32_t)rng());
        // 0 to 39 vertices, so zero-length draws are included.
        uint32_t count = rng() % 40;
        std::vector<uint8_t> bytes(gx_vertices_size(f, count));
        for (uint8_t &b : bytes)
            b = (uint8_t)(rng() % 32 == 0 ? 0xFF : rng() % 4 == 0 ? 0 : rng());
        vertex_decoders_agree(bytes, f, count);
    }
}

// The shapes the planned decoder writes in one pass per vertex: a float position and any mix of a
// float normal, RGBA8 colours and a float texture coordinate 0, each direct or indexed, with arrays
// near the ends of the RAM regions and outside them. Each mix must be decoded in one pass and agree
// with the general decoder.
TEST_F(Vertex, OnePassDecodingAgreesWithTheGeneralDecoderForEveryMixOfFields) {
    static const uint32_t region_starts[] = {0x80000000, 0x817FFFC0, 0x90000000, 0x93FFFFC0, 0xE0003FC0, 0xCC000000};
    std::mt19937 rng(99);
    vertex_fill_random(rng, {0x80000000u, 0x817FF000u, 0x90000000u, 0x93FFF000u, 0xE0003000u});
    // Bits of present: 1 the normal, 2 colour 0, 4 colour 1, 8 texture 0, giving all 16 mixes.
    for (uint32_t present = 0; present < 16 && !HasFailure(); present++) {
        for (int round = 0; round < 40 && !HasFailure(); round++) {
            SCOPED_TRACE(testing::Message() << "fields " << present << " round " << round);
            // A present field gets type 1, 2 or 3: direct, an 8-bit index or a 16-bit index.
            auto type = [&](bool is_present) { return is_present ? 1 + (uint32_t)rng() % 3 : 0u; };
            vertex_test_format format = {0, {type(true), 4, (uint32_t)rng() & 1, 0}, {type(present & 1), 4, 0, 0},
                                         {{type(present & 2), 5, 1, 0}, {type(present & 4), 5, 1, 0}},
                                         {{type(present & 8), 4, (uint32_t)rng() & 1, 0}}};
            set_format(5, format);
            set_cp(0x30, (uint32_t)rng());
            set_cp(0x40, (uint32_t)rng());
            for (uint32_t a = 0; a < GX_VERTEX_ARRAYS; a++)
                set_array(a, region_starts[rng() % 6] + (rng() & 0x3C), 4 + rng() % 16);
            // Every mix of these fields must take the one-pass path.
            ASSERT_TRUE(gx_vertex_debug_fused(5));
            uint32_t count = 1 + rng() % 39;
            std::vector<uint8_t> bytes(gx_vertices_size(5, count));
            for (uint8_t &b : bytes)
                b = (uint8_t)(rng() % 4 == 0 ? 0 : rng() & 0x7F); // no all-ones index: nothing is dropped
            // No index is all ones, so every one of the count vertices is kept.
            EXPECT_EQ(vertex_decoders_agree(bytes, 5, count), count);
        }
    }
}

TEST_F(Vertex, FormatsAreRebuiltAfterACpLoad) {
    vertex_test_format small = {0, {1, 0, 0, 0}, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {}};
    // U8 x and y: 2 bytes a vertex.
    set_format(3, small);
    EXPECT_EQ(gx_vertices_size(3, 1), 2u);
    vertex_test_format large = {0, {1, 4, 1, 0}, VERTEX_NONE, {VERTEX_NONE, VERTEX_NONE}, {}};
    // Float x, y and z: 12 bytes, so the size follows the rewritten registers.
    set_format(3, large);
    EXPECT_EQ(gx_vertices_size(3, 1), 12u);
    // Floats 1, 2 and 3.
    std::vector<uint8_t> bytes = {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0x40, 0x40, 0, 0};
    std::vector<gx_host_vertex> v = decode(3, bytes, 1);
    EXPECT_EQ(v[0].position[2], 3.0f);
}
