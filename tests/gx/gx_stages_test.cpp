// The later stages' stand-ins: the vertex size that gives a draw command its length, and the
// rule that sends primitives to the draw or expansion path.
#include "gx/gx_test.h"

namespace {

class GxStages : public GxTest {};

TEST_F(GxStages, VertexSizeFollowsTheDescriptorAndAttributeTables) {
    static const struct {
        const char *name;
        uint32_t vcd_low, vcd_high, a, b, c;
        uint32_t bytes;
    } cases[] = {
        {"nothing", 0, 0, 0, 0, 0, 0},
        {"float xyz", 1u << 9, 0, 1 | 4u << 1, 0, 0, 12},
        {"S16 xy, RGB565, U8 s", 1u << 9 | 1u << 13, 1, 3u << 1 | 0u << 14 | 0u << 22, 0, 0, 4 + 2 + 1},
        {"matrix indices for position and textures 0 and 7", 1 | 1u << 1 | 1u << 8, 0, 0, 0, 0, 3},
        {"8-bit and 16-bit indices", 2u << 9 | 3u << 11 | 2u << 13 | 3u << 15, 0, 0, 0, 0, 1 + 2 + 1 + 2},
        {"nine S8 normals, direct", 1u << 11, 0, 1u << 9 | 1u << 10, 0, 0, 9},
        {"nine normals, three 16-bit indices", 3u << 11, 0, 1u << 9 | 1u << 31, 0, 0, 6},
        {"three normal indices need nine values", 3u << 11, 0, 1u << 31, 0, 0, 2},
        {"RGBA8 and RGB8 colours", 1u << 13 | 1u << 15, 0, 5u << 14 | 1u << 18, 0, 0, 4 + 3},
        {"invalid colour and component formats", 1u << 13 | 1u << 9, 0, 1 | 7u << 1 | 7u << 14, 0, 0, 6 + 2},
        {"texture 1-4 from table B", 0, 1u << 2 | 1u << 4 | 1u << 6 | 1u << 8, 0,
         1 | 4u << 1 | 2u << 10 | 1u << 18 | 1u << 27 | 3u << 28, 0, 8 + 2 + 2 + 4},
        {"texture 5-7 from table C", 0, 1u << 10 | 1u << 12 | 1u << 14, 0, 0, 1u << 5 | 4u << 6 | 2u << 15 | 1u << 23, 8 + 2 + 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gx.cp[0x50] = c.vcd_low;
        gx.cp[0x60] = c.vcd_high;
        gx.cp[0x73] = c.a;
        gx.cp[0x83] = c.b;
        gx.cp[0x93] = c.c;
        gx_cp_written.fetch_add(1);
        EXPECT_EQ(gx_vertices_size(3, 1), c.bytes);
        EXPECT_EQ(gx_vertices_size(3, 100), 100 * c.bytes);
        EXPECT_EQ(gx_vertices_size(3, 0), 0u);
    }
}

TEST_F(GxStages, DrawPathFollowsPrimitiveAndCount) {
    static const struct {
        uint32_t primitive, count;
        bool wanted;
    } cases[] = {{GX_QUADS, 3, false},          {GX_QUADS, 4, true},     {GX_QUADS_2, 4, true},
                 {GX_TRIANGLES, 2, false},      {GX_TRIANGLES, 3, true}, {GX_TRIANGLE_STRIP, 3, true},
                 {GX_TRIANGLE_FAN, 3, true},    {GX_LINES, 100, false},  {GX_POINTS, 100, false}};
    for (const auto &c : cases)
        EXPECT_EQ(gx_draw_wanted(c.primitive, c.count), c.wanted) << c.primitive << " " << c.count;
}

}  // namespace
