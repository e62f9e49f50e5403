// The EFB, its passes, clears and draws on the real device (lavapipe, validation with synchronisation
// checks on): pixels read back from the EFB colour image.
#include "vulkan/vulkan.h"

#include "vulkan/offscreen.h"

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <array>
#include <vector>

namespace {

// Position, the first colour and the first texture coordinate of the host vertex.
const gx_vertex_attribute passes_attributes[3] = {{0, 3, 0, 0}, {1, 4, 0, 24}, {2, 2, 0, 56}};
// No blending; depth tested (less or equal) and written; colour and alpha written; no culling.
const uint8_t passes_opaque[VK_RENDER_STATE_BYTES] = {0, 0, 0, 1, 0, 1, 0, 1, 3, 1, 1, 1, 0};

// Colour times a tint from constant block 1.
const char passes_vertex[] =
    "layout(location = 0) in vec3 position;\nlayout(location = 1) in vec4 color;\n"
    "GX_VARYING(0) out vec4 shade;\n"
    "void main() { gl_Position = vec4(position, 1.0); shade = color; }\n";
// The Tint block is the constant block 1 that SetUp fills with white, so draws show the vertex
// colour unless a test sends another tint.
const char passes_fragment[] =
    "GX_BLOCK(1) uniform Tint { vec4 tint; };\nGX_VARYING(0) in vec4 shade;\nGX_VARYING(0) out vec4 result;\n"
    "void main() { result = shade * tint; }\n";

// Samples map 0 at the coordinate.
const char passes_textured_vertex[] =
    "layout(location = 0) in vec3 position;\nlayout(location = 2) in vec2 coordinate;\n"
    "GX_VARYING(0) out vec2 st;\n"
    "void main() { gl_Position = vec4(position, 1.0); st = coordinate; }\n";
// The tests supply this sampler through vk_passes_texture_bind(0, ...), either pushed or from the
// frame's texture sets.
const char passes_textured_fragment[] =
    "layout(set = 1, binding = 0) uniform sampler2D map0;\nGX_VARYING(0) in vec2 st;\nGX_VARYING(0) out vec4 result;\n"
    "void main() { result = texture(map0, st); }\n";

// One RGBA8 texel of the EFB as read_efb reads it from the mapped ring, four bytes per pixel.
struct passes_pixel {
    uint8_t r, g, b, a;
};

// Alpha is always expected to be 255, since every clear these checks follow writes alpha 1 or
// leaves it unwritten.
void passes_expect(passes_pixel pixel, uint8_t r, uint8_t g, uint8_t b, const char *what) {
    EXPECT_EQ(pixel.r, r) << what;
    EXPECT_EQ(pixel.g, g) << what;
    EXPECT_EQ(pixel.b, b) << what;
    EXPECT_EQ(pixel.a, 255) << what;
}

class Passes : public OffscreenDevice {
protected:
    // The linked program's id; 0 means linking failed.
    uint32_t program = 0;
    vk_ring readback = {};
    // Must be set before Passes::SetUp runs, as PassesWithTextureSets does.
    bool push_descriptors = true; // false: texture sets from the frame's pools even where pushing works
    void SetUp() override {
        // Push descriptors are dropped before the layouts are made, and slot 0 is begun before
        // anything records. The cache is opened with no folder, so nothing is written to disk.
        // Then come the render passes, the three vertex attributes, the plain colour program, the
        // opaque state and a white tint.
        OffscreenDevice::SetUp();
        if (!push_descriptors)
            vk.push_descriptor = nullptr;
        vk_pipelines_make_layouts();
        vk_create_frames();
        vk_frame_begin(&vk.frames[0]);
        vk_cache_open(nullptr);
        vk_passes_make_render_passes();
        vk_pipelines_start(passes_attributes, 3);
        vk_passes_start();
        program = vk_shader_link(vk_stage_compile(0, passes_vertex), vk_stage_compile(1, passes_fragment));
        ASSERT_NE(program, 0u);
        vk_passes_shader_use(program);
        vk_passes_render_state(passes_opaque);
        const float white[4] = {1, 1, 1, 1};
        vk_passes_constants_send(1, white, sizeof white);
        // One 4-byte texel for every EFB pixel.
        vk_create_read_ring(&readback, (VkDeviceSize)vk_passes_efb_width() * vk_passes_efb_height() * 4);
    }
    void TearDown() override {
        // The last submitted copy may still write the ring, so the device must be idle before the
        // ring is destroyed.
        vkDeviceWaitIdle(vk.device);
        vk_destroy_ring(&readback);
        OffscreenDevice::TearDown();
    }
    void clear(float r, float g, float b, int32_t x = 0, int32_t y = 0, int32_t width = 640, int32_t height = 528) {
        // The default covers the whole 640×528 EFB with alpha 1 and depth 1.0, with all three
        // enables on.
        gx_clear_request request = {x, y, width, height, {r, g, b, 1.0f}, 1.0, true, true, true};
        vk_passes_clear(&request);
    }
    // A shape of `kind` from corners in clip space, all one colour at depth `z`.
    void draw(uint32_t kind, const std::vector<std::array<float, 2>> &corners, const float color[4], float z = 0.5f) {
        // Each vertex is zeroed so that unused attributes read 0. Only the position and the first
        // colour are set.
        std::vector<gx_host_vertex> vertices(corners.size());
        for (size_t i = 0; i < corners.size(); i++) {
            memset(&vertices[i], 0, sizeof vertices[i]);
            vertices[i].position[0] = corners[i][0];
            vertices[i].position[1] = corners[i][1];
            vertices[i].position[2] = z;
            memcpy(vertices[i].color[0], color, 4 * sizeof(float));
        }
        vk_passes_vertices_send(vertices.data(), (uint32_t)vertices.size());
        // The kinds used here are 0 for quads, 2 for triangles, 3 for a strip and 4 for a fan.
        vk_passes_draw(kind, (uint32_t)vertices.size());
    }
    // Ends the pass, copies the EFB colour image out and waits for it.
    std::vector<passes_pixel> read_efb() {
        vk_passes_end_pass();
        VkCommandBuffer commands = vk.current_frame->commands;
        // The EFB colour image must be a transfer source for the copy. Afterwards it returns to
        // the attachment layout that later passes expect.
        vk_image_barrier(commands, vk.efb_color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        VkBufferImageCopy copy = {};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {vk_passes_efb_width(), vk_passes_efb_height(), 1};
        vkCmdCopyImageToBuffer(commands, vk.efb_color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1,
                               &copy);
        vk_image_barrier(commands, vk.efb_color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
        // Makes the copy's writes visible to the CPU reading the mapped ring after the wait.
        VkMemoryBarrier host = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                                VK_ACCESS_HOST_READ_BIT};
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0,
                             nullptr, 0, nullptr);
        vk_frame_begin(vk.current_frame); // submits what was recorded and waits for it
        vk_passes_forget_bindings();
        const passes_pixel *pixels = (const passes_pixel *)readback.mapped;
        // Copied out, because the ring is written again by the next read.
        return std::vector<passes_pixel>(pixels, pixels + (size_t)vk_passes_efb_width() * vk_passes_efb_height());
    }
    // Exact texels sampled nearest through clamp, repeat and mirror, and a second mip level.
        void check_texture_sampling() {
        // 2x2: red, green over blue, white; a second level of one yellow texel.
        static const uint8_t texels[5][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255},
                                              {255, 255, 0, 255}};
        // Links a program that samples map 0 at the vertex coordinate.
        uint32_t textured = vk_shader_link(vk_stage_compile(0, passes_textured_vertex),
                                           vk_stage_compile(1, passes_textured_fragment));
        ASSERT_NE(textured, 0u);
        vk_passes_shader_use(textured);
        gx_backend_texture *texture = vk_passes_texture_create();
        // A 2×2 texture with 2 levels, read contiguously: four level-0 texels, then level 1's
        // single texel.
        vk_passes_upload_pixels(texture, 2, 2, 2, &texels[0][0]);
        enum { RED, GREEN, YELLOW };
        static const struct {
            const char *name;
            uint8_t sampler[8]; // wrap s, wrap t, magnify, minify, mip, lowest and highest level (in 16ths), anisotropy
            int at_left, at_middle, at_right; // what clip x -0.75, 0.25 and 0.75 show on the top row
        } cases[] = {
            {"clamp", {0, 0, 0, 0, 0, 0, 0, 0}, RED, GREEN, GREEN},
            {"repeat", {1, 1, 0, 0, 0, 0, 0, 0}, RED, RED, GREEN},
            {"mirror", {2, 2, 0, 0, 0, 0, 0, 0}, RED, GREEN, RED},
            {"level 1 by its lowest level", {0, 0, 0, 0, 1, 16, 16, 0}, YELLOW, YELLOW, YELLOW},
        };
        // The colours the RED, GREEN and YELLOW indices stand for.
        static const uint8_t shown[3][3] = {{255, 0, 0}, {0, 255, 0}, {255, 255, 0}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            vk_passes_texture_bind(0, texture, c.sampler);
            clear(0.0f, 0.0f, 0.0f);
            // The whole EFB with coordinates 0 to 2 from the top-left corner.
            std::vector<gx_host_vertex> vertices(4);
            // s = x + 1 and t = 1 - y, so the coordinates run from 0 to 2 starting at the top-left
            // corner.
            static const float corners[4][2] = {{-1, 1}, {1, 1}, {1, -1}, {-1, -1}};
            for (int i = 0; i < 4; i++) {
                memset(&vertices[i], 0, sizeof vertices[i]);
                vertices[i].position[0] = corners[i][0];
                vertices[i].position[1] = corners[i][1];
                vertices[i].position[2] = 0.5f;
                vertices[i].texture[0] = corners[i][0] + 1.0f;
                vertices[i].texture[1] = 1.0f - corners[i][1];
            }
            vk_passes_vertices_send(vertices.data(), 4);
            // Kind 0 draws the four corners as one quad.
            vk_passes_draw(0, 4);
            std::vector<passes_pixel> pixels = read_efb();
            const int expected[3] = {c.at_left, c.at_middle, c.at_right};
            const float xs[3] = {-0.75f, 0.25f, 0.75f};
            for (int i = 0; i < 3; i++)
                passes_expect(at(pixels, xs[i], 0.75f), shown[expected[i]][0], shown[expected[i]][1],
                              shown[expected[i]][2], c.name);
        }
    }
    // The pixel at a clip-space point (y up, as the negative-height viewport maps it).
    static passes_pixel at(const std::vector<passes_pixel> &pixels, float x, float y) {
        uint32_t width = vk_passes_efb_width(), height = vk_passes_efb_height();
        // For example, at 640×528 the point (0.25, 0.75) gives column 400 and row 66. x and y must
        // lie in [-1, 1), since 1 would index one pixel past the row or the image.
        uint32_t column = (uint32_t)((x + 1.0f) / 2.0f * width), row = (uint32_t)((1.0f - y) / 2.0f * height);
        return pixels[(size_t)row * width + column];
    }
};

TEST_F(Passes, AWaitingClearBecomesTheLoadOperation) {
    // Only the pending clear is recorded here; the draw below opens the pass, which takes the
    // clear as its load operation.
    clear(0.0f, 1.0f, 0.0f);
    EXPECT_EQ(vk_passes_begun(), 0u) << "a clear with no pass open waits";
    const float red[4] = {1, 0, 0, 1};
    draw(2, {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.0f, 0.5f}}, red);
    EXPECT_EQ(vk_passes_begun(), 1u);
    EXPECT_EQ(vk_passes_began_as(), 3u) << "colour and depth cleared at load";
    std::vector<passes_pixel> pixels = read_efb();
    passes_expect(at(pixels, 0.0f, 0.0f), 255, 0, 0, "inside the triangle");
    passes_expect(at(pixels, -0.9f, 0.9f), 0, 255, 0, "the cleared corner");
    passes_expect(at(pixels, 0.9f, -0.9f), 0, 255, 0, "the other corner");
}

TEST_F(Passes, APartialClearIsRecordedInsideAPass) {
    clear(0.0f, 0.0f, 1.0f);
    // The whole clear starts a pass of its own. The quarter must then land inside a pass that
    // loads, and it must come after the blue clear.
    clear(1.0f, 1.0f, 1.0f, 0, 0, 320, 264); // the top-left quarter, after the whole
    std::vector<passes_pixel> pixels = read_efb();
    EXPECT_EQ(vk_passes_begun(), 2u) << "the whole clear had a pass of its own (cleared at load)";
    EXPECT_EQ(vk_passes_began_as(), 0u) << "the quarter was recorded inside a pass that loads";
    passes_expect(at(pixels, -0.5f, 0.5f), 255, 255, 255, "the top-left quarter");
    passes_expect(at(pixels, 0.5f, -0.5f), 0, 0, 255, "the rest");
}

TEST_F(Passes, AColourClearWithAlphaOffIsDrawn) {
    clear(0.0f, 0.0f, 1.0f);
    // The fields are x 320, y 264 and 320×264 in EFB pixels, meaning the bottom-right quarter,
    // with colour written but neither alpha nor depth.
    gx_clear_request colour_only = {320, 264, 320, 264, {1.0f, 0.0f, 0.0f, 0.25f}, 0.0, true, false, false};
    vk_passes_clear(&colour_only);
    EXPECT_EQ(vk_passes_begun(), 1u) << "the drawn clear opened the pass the whole clear began";
    std::vector<passes_pixel> pixels = read_efb();
    passes_expect(at(pixels, 0.5f, -0.5f), 255, 0, 0, "the bottom-right quarter, its alpha kept");
    passes_expect(at(pixels, -0.5f, 0.5f), 0, 0, 255, "the rest");
    const float red[4] = {1, 0, 0, 1};
    // The triangle at depth 0.5 passes the less-or-equal test only because depth still holds the
    // 1.0 from the first clear.
    draw(2, {{-1.0f, -1.0f}, {1.0f, -1.0f}, {-1.0f, 1.0f}}, red);
    pixels = read_efb();
    passes_expect(at(pixels, -0.9f, -0.9f), 255, 0, 0, "a draw after it finds the depth the first clear left");
}

// The tint (1, 0.5, 0, 1) times yellow gives (255, 127.5, 0), which reads back as 128. Each shape
// covers -0.5 to 0.5, so ±0.45 lies inside and ±0.6 outside.
TEST_F(Passes, EveryDrawKindCoversItsSquare) {
    const float yellow[4] = {1, 1, 0, 1};
    const float tint[4] = {1, 0.5f, 0, 1};
    static const struct {
        const char *name;
        uint32_t kind;
        std::vector<std::array<float, 2>> corners;
    } cases[] = {
        {"quads", 0, {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}}},
        {"triangles", 2, {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}}},
        {"strip", 3, {{-0.5f, -0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}}},
        {"fan", 4, {{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}}},
    };
    vk_passes_constants_send(1, tint, sizeof tint);
    for (const auto &c : cases) {
        clear(0.0f, 0.0f, 0.0f);
        draw(c.kind, c.corners, yellow);
        std::vector<passes_pixel> pixels = read_efb();
        for (float x : {-0.45f, 0.0f, 0.45f})
            for (float y : {-0.45f, 0.0f, 0.45f})
                passes_expect(at(pixels, x, y), 255, 128, 0, c.name);
        passes_expect(at(pixels, 0.6f, 0.6f), 0, 0, 0, c.name);
        passes_expect(at(pixels, -0.6f, 0.0f), 0, 0, 0, c.name);
    }
}

TEST_F(Passes, AWholeConstantBlockIsPlaced) {
    std::vector<float> block(VK_CONSTANT_BLOCK_BYTES / 4, 9.0f); // the tint first, then filler
    const float tint[4] = {0, 1, 0.5f, 1};
    memcpy(block.data(), tint, sizeof tint);
    // Green 1 and blue 0.5 from the block's head give 0, 255, 128.
    vk_passes_constants_send(1, block.data(), VK_CONSTANT_BLOCK_BYTES);
    clear(0.0f, 0.0f, 0.0f);
    const float white[4] = {1, 1, 1, 1};
    draw(2, {{-1.0f, -1.0f}, {1.0f, -1.0f}, {-1.0f, 1.0f}}, white);
    passes_expect(at(read_efb(), -0.9f, -0.9f), 0, 255, 128, "tinted by a 2048-byte block");
}

TEST(PassesDeathTest, ABlockPast2048BytesStops) {
    static uint8_t bytes[VK_CONSTANT_BLOCK_BYTES + 1];
    // One byte past VK_CONSTANT_BLOCK_BYTES must stop the process with code 10.
    EXPECT_EXIT(vk_passes_constants_send(0, bytes, sizeof bytes), testing::ExitedWithCode(10),
                "stop: vulkan: constant block too large");
}

TEST_F(Passes, AFullVertexRingWaitsAndKeepsWhatWasDrawn) {
    // The ring holds 28 bytes per vertex, so each send fills more than half of it and the second
    // cannot fit behind the first. Only the first three vertices are drawn.
    const uint32_t many = VK_VERTEX_RING_BYTES / 28 / 2 + 1000; // two sends of these overflow the ring
    std::vector<gx_host_vertex> vertices(many);
    memset(vertices.data(), 0, vertices.size() * sizeof vertices[0]);
    // Two triangles, in the bottom-left and top-right corners.
    const float corners[2][3][2] = {{{-1, -1}, {0, -1}, {-1, 0}}, {{1, 1}, {0, 1}, {1, 0}}};
    clear(0.0f, 0.0f, 0.0f);
    for (int shape = 0; shape < 2; shape++) {
        for (int i = 0; i < 3; i++) {
            vertices[i].position[0] = corners[shape][i][0];
            vertices[i].position[1] = corners[shape][i][1];
            vertices[i].position[2] = 0.5f;
            for (int k = 0; k < 4; k++)
                vertices[i].color[0][k] = 1.0f;
        }
        vk_passes_vertices_send(vertices.data(), many);
        vk_passes_draw(2, 3);
    }
    EXPECT_EQ(vk.current_frame->vertex_ring.used, (uint64_t)many * 28) << "the second send began an emptied ring";
    std::vector<passes_pixel> pixels = read_efb();
    passes_expect(at(pixels, -0.9f, -0.9f), 255, 255, 255, "drawn before the ring was full");
    passes_expect(at(pixels, 0.9f, 0.9f), 255, 255, 255, "drawn after");
    passes_expect(at(pixels, 0.9f, -0.9f), 0, 0, 0, "the clear between them");
}

// Against a cleared depth of 0.5, the drawn flags read as less, equal and greater. Function 1
// draws only nearer, 2 only equal, 4 only farther, and 3 (the opaque state's less or equal) draws
// at 0.25 and 0.5.
TEST_F(Passes, EveryDepthCompareAgainstACleared05) {
    static const struct {
        uint8_t function;
        bool drawn[3]; // at depth 0.25, 0.5, 0.75
    } cases[] = {
        {0, {false, false, false}}, {1, {true, false, false}}, {2, {false, true, false}}, {3, {true, true, false}},
        {4, {false, false, true}},  {5, {true, false, true}},  {6, {false, true, true}},  {7, {true, true, true}},
    };
    const float white[4] = {1, 1, 1, 1};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        // Depth is cleared to 0.5 before each function is tried.
        gx_clear_request request = {0, 0, 640, 528, {0, 0, 0, 1}, 0.5, true, true, true};
        vk_passes_clear(&request);
        uint8_t state[VK_RENDER_STATE_BYTES];
        memcpy(state, passes_opaque, sizeof state);
        // Byte 8 of the state is the depth function, and byte 9 is depth writing.
        state[8] = c.function;
        state[9] = 0; // no depth writes: each square meets the cleared depth alone
        vk_passes_render_state(state);
        for (int i = 0; i < 3; i++) {
            // Squares 0.4 wide start at -0.9, -0.3 and 0.3, centred at -0.7, -0.1 and 0.5, at
            // depths 0.25, 0.5 and 0.75.
            float left = -0.9f + 0.6f * (float)i;
            draw(0, {{left, -0.2f}, {left + 0.4f, -0.2f}, {left + 0.4f, 0.2f}, {left, 0.2f}}, white, 0.25f * (float)(i + 1));
        }
        std::vector<passes_pixel> pixels = read_efb();
        for (int i = 0; i < 3; i++) {
            uint8_t v = c.drawn[i] ? 255 : 0;
            passes_expect(at(pixels, -0.7f + 0.6f * (float)i, 0.0f), v, v, v, c.drawn[i] ? "drawn" : "hidden");
        }
    }
}

TEST_F(Passes, TexturesAreSampledTexelForTexel) { check_texture_sampling(); }

// Runs the same sampling checks with texture sets taken from the frame's pools.
class PassesWithTextureSets : public Passes {
protected:
    void SetUp() override {
        push_descriptors = false;
        Passes::SetUp();
    }
};

TEST_F(PassesWithTextureSets, TexturesAreSampledTexelForTexel) { check_texture_sampling(); }

TEST_F(Passes, ALongFrameIsSubmittedInPartsWithoutLosingThePass) {
    clear(0.0f, 0.0f, 0.0f);
    vk_frame *first = vk.current_frame;
    const float white[4] = {1, 1, 1, 1};
    // 6001 small triangles. All but the last sit in the bottom-left corner.
    for (int i = 0; i < 6001; i++) {
        float x = i == 6000 ? 0.5f : -1.0f; // the last draw lands after the kick
        draw(2, {{x, -1.0f}, {x + 0.5f, -1.0f}, {x, -0.5f}}, white);
    }
    EXPECT_TRUE(first->submitted) << "the 6000 draws went to the card";
    EXPECT_NE(vk.current_frame, first) << "recording went on in the next slot";
    std::vector<passes_pixel> pixels = read_efb();
    passes_expect(at(pixels, -0.95f, -0.95f), 255, 255, 255, "drawn before the kick");
    passes_expect(at(pixels, 0.55f, -0.95f), 255, 255, 255, "drawn after it");
    passes_expect(at(pixels, 0.0f, 0.0f), 0, 0, 0, "the clear kept across the kick");
}

TEST_F(Passes, TheScissorLimitsDrawsAndIsClamped) {
    const float white[4] = {1, 1, 1, 1};
    static const struct {
        gx_rectangle scissor;
        bool left_drawn, right_drawn;
    } cases[] = {
        {{0, 0, 320, 528}, true, false},
        {{320, 0, 1000, 528}, false, true},
        {{-700, 0, 100, 528}, false, false}, // wholly left of the EFB: nothing
    };
    for (const auto &c : cases) {
        vk_passes_scissor(&c.scissor);
        clear(0.0f, 0.0f, 0.0f);
        draw(0, {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}}, white);
        std::vector<passes_pixel> pixels = read_efb();
        uint8_t left = c.left_drawn ? 255 : 0, right = c.right_drawn ? 255 : 0;
        passes_expect(at(pixels, -0.5f, 0.0f), left, left, left, "left half");
        passes_expect(at(pixels, 0.5f, 0.0f), right, right, right, "right half");
    }
}

TEST_F(Passes, BlendingFollowsItsFormula) {
    // Source (1, 0, 0, 0.25) over destination (0.2, 0.4, 0.6, 1); results within 2 of 255 × the formula.
    static const struct {
        const char *name;
        uint8_t factors[6]; // reverse-subtract colour and alpha, then source and destination colour and alpha factors
        float expected[4];
    } cases[] = {
        {"source alpha over", {0, 0, 6, 7, 1, 0}, {0.4f, 0.3f, 0.45f, 0.25f}},
        {"added", {0, 0, 1, 1, 1, 1}, {1.0f, 0.4f, 0.6f, 1.0f}},
        {"destination minus source", {1, 1, 1, 1, 1, 1}, {0.0f, 0.4f, 0.6f, 0.75f}},
        {"by destination colour", {0, 0, 4, 0, 8, 0}, {0.2f, 0.0f, 0.0f, 0.25f}},
    };
    const float source[4] = {1, 0, 0, 0.25f};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t state[VK_RENDER_STATE_BYTES];
        memcpy(state, passes_opaque, sizeof state);
        // Byte 0 turns blending on, and the six factor bytes follow it.
        state[0] = 1;
        memcpy(state + 1, c.factors, 6);
        vk_passes_render_state(state);
        clear(0.2f, 0.4f, 0.6f);
        draw(2, {{-1.0f, -1.0f}, {1.0f, -1.0f}, {-1.0f, 1.0f}}, source);
        // A point inside the triangle, which covers the bottom-left half.
        passes_pixel pixel = at(read_efb(), -0.9f, -0.9f);
        const uint8_t got[4] = {pixel.r, pixel.g, pixel.b, pixel.a};
        for (int k = 0; k < 4; k++)
            EXPECT_NEAR(got[k], c.expected[k] * 255.0f, 2.0f) << "channel " << k;
    }
}

TEST_F(Passes, PresentWithoutAWindowSubmitsTheFrame) {
    clear(1.0f, 0.0f, 1.0f);
    const float green[4] = {0, 1, 0, 1};
    draw(2, {{-1.0f, -1.0f}, {0.0f, -1.0f}, {-1.0f, 0.0f}}, green);
    vk_frame *frame = vk.current_frame;
    gx_rectangle whole = {0, 0, 640, 480};
    // With no window nothing is shown and false is returned, yet the frame is submitted and the
    // next one begun.
    EXPECT_FALSE(vk_passes_present(&whole));
    EXPECT_TRUE(frame->submitted) << "the frame's work went to the card with no picture shown";
    EXPECT_NE(vk.current_frame, frame) << "the next frame began";
    std::vector<passes_pixel> pixels = read_efb();
    passes_expect(at(pixels, 0.5f, 0.5f), 255, 0, 255, "the clear of the presented frame");
    passes_expect(at(pixels, -0.9f, -0.9f), 0, 255, 0, "the draw of the presented frame");
}

TEST_F(Passes, ViewportsAreCheckedBeforeTheCardSeesThem) {
    // A viewport from the game is stored flipped: y 20 + height 200 gives 220 with height -200.
    gx_viewport good = {10, 20, 300, 200, 0.25f, 0.75f};
    vk_passes_viewport(&good);
    VkViewport expected = {10, 220, 300, -200, 0.25f, 0.75f};
    EXPECT_EQ(memcmp(vk_passes_viewport_wanted(), &expected, sizeof expected), 0);
    // Each of these has a NaN, infinite, zero or negative field and must leave the last good
    // viewport in place.
    static const gx_viewport ignored[] = {
        {NAN, 0, 640, 528, 0, 1}, {0, 0, INFINITY, 528, 0, 1}, {0, 0, 640, 0, 0, 1},
        {0, 0, -5, 528, 0, 1},    {0, 0, 640, 528, NAN, 1},
    };
    for (const gx_viewport &v : ignored) {
        vk_passes_viewport(&v);
        EXPECT_EQ(memcmp(vk_passes_viewport_wanted(), &expected, sizeof expected), 0) << v.x << " " << v.width;
    }
    // Far past the limits: the width and x are clamped to the card, and the depths -3 and 7 to 0
    // and 1.
    gx_viewport huge = {-1e30f, 0, 1e30f, 528, -3, 7};
    vk_passes_viewport(&huge);
    const VkViewport *clamped = vk_passes_viewport_wanted();
    EXPECT_LE(clamped->width, (float)vk.limits.maxViewportDimensions[0]);
    EXPECT_GE(clamped->x, vk.limits.viewportBoundsRange[0]);
    EXPECT_EQ(clamped->minDepth, 0.0f);
    EXPECT_EQ(clamped->maxDepth, 1.0f);
}

} // namespace
