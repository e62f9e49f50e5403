// The later stages' stand-ins: the rule that sends primitives to the draw or expansion path.
#include "gx/gx_test.h"

namespace {

class GxStages : public GxTest {};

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
