// The embedded framebuffer (EFB) and the draws recorded into it.
//
// The EFB is one RGBA8 colour image and one D32 depth image at the picture scale, both kept in
// their attachment layouts between operations. Eight render passes differ only in load and store
// operations (bit 0: colour cleared at load, bit 1: depth cleared at load, bit 2: depth not
// stored); number 0 loads and stores both, and every pipeline is built against it. No pass has
// subpass dependencies: a memory barrier before each pass orders it after earlier attachment and
// transfer work.
//
// A clear made while no pass is open waits, and the next pass takes it as its load operations when
// it covers the whole EFB; a partial one, or one made inside an open pass, clears the attachments in
// the pass. A clear of colour without alpha (or alpha alone) is drawn through a masked pipeline. Draws take their vertices from the frame's vertex ring, packed to what the shader reads;
// quads, strips and fans are drawn indexed through the shape index tables, independent triangles
// directly. Constant blocks go into the frame's constant ring only when they changed. Every 6000
// draws the frame's work so far is submitted so the card starts early, and recording goes on in the
// next frame slot.
//
// Threads: everything runs on the thread that records graphics work.
#include "vulkan/vulkan.h"

#include "runtime/runtime.h"

#include <assert.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#define VK_PASSES_COUNT 8
#define VK_PASSES_CLEAR_COLOR 1u
#define VK_PASSES_CLEAR_DEPTH 2u
#define VK_PASSES_SHAPE_BYTES 0xF0000u
#define VK_PASSES_STRIPS_AT 0x30000u
#define VK_PASSES_FANS_AT 0x90000u
#define VK_PASSES_SHAPE_LIMIT 65534u // triangles in the strip and fan tables; quads: 16384
#define VK_PASSES_KICK_DRAWS 6000u   // draws after which a long frame is submitted so the card starts early

struct vk_passes_waiting_clear {
    uint32_t flags; // VK_PASSES_CLEAR_COLOR, VK_PASSES_CLEAR_DEPTH
    VkRect2D area;
    float color[4];
    float depth;
};

struct vk_passes_state {
    // Made at start, kept for the life of the renderer.
    VkRenderPass passes[VK_PASSES_COUNT];
    VkDeviceMemory color_memory, depth_memory;
    uint32_t width, height; // EFB image size
    vk_ring shape_indices;

    // What the next draw uses.
    VkViewport viewport_wanted;
    VkRect2D scissor_wanted;
    uint8_t state[VK_RENDER_STATE_BYTES];
    uint32_t program;
    uint8_t blocks[VK_CONSTANT_BLOCKS][VK_CONSTANT_BLOCK_BYTES];
    uint32_t block_bytes[VK_CONSTANT_BLOCKS];
    uint32_t blocks_changed;
    uint32_t block_offsets[VK_CONSTANT_BLOCKS];
    uint64_t reserved_at;     // the sent vertices' byte offset in the vertex ring
    uint32_t reserved_stride; // 0: nothing sent (or the shader reads nothing it can have)
    uint32_t reserved_count;

    // What the current command buffer has bound; forgotten when recording moves to another.
    VkPipeline pipeline_set;
    bool viewport_set, scissor_set, vertex_buffer_bound, index_buffer_bound;
    VkViewport viewport_bound;
    VkRect2D scissor_bound;

    // Passes.
    bool pass_open;
    uint32_t draws_since_submit;
    uint32_t pass_began_as;   // which of the eight passes
    vk_passes_waiting_clear waiting;
    uint64_t passes_begun;
    uint32_t clear_program; // the drawn clear's shader, made on first use

    // Textures: every one made (freed at stop), the blank one, and the eight maps of the next draw.
    gx_backend_texture **textures;
    uint32_t texture_count, texture_capacity;
    gx_backend_texture *blank;
    gx_backend_texture *maps[VK_TEXTURE_MAPS];
    uint8_t samplers[VK_TEXTURE_MAPS][8];
    bool maps_set;          // the current command buffer has the maps bound
};

// The drawn clear: one triangle over the whole target, its colour and depth pushed as constants.
static const char vk_passes_clear_vertex[] =
    "layout(push_constant) uniform Clear { vec4 color; float depth; };\nvoid main() {\n"
    "  vec2 corner = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);\n"
    "  gl_Position = vec4(corner * 2.0 - 1.0, depth, 1.0);\n}\n";
static const char vk_passes_clear_fragment[] =
    "layout(push_constant) uniform Clear { vec4 color; float depth; };\nGX_VARYING(0) out vec4 out_color;\n"
    "void main() { out_color = color; }\n";

static constinit vk_passes_state vk_passes = {};

// ---- making ----

static VkRenderPass vk_passes_make_pass(uint32_t index) {
    VkAttachmentDescription attachments[2] = {};
    attachments[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    attachments[0].loadOp = index & 1 ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachments[0].initialLayout = attachments[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    attachments[1].format = VK_FORMAT_D32_SFLOAT;
    attachments[1].loadOp = index & 2 ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    attachments[1].storeOp = index & 4 ? VK_ATTACHMENT_STORE_OP_DONT_CARE : VK_ATTACHMENT_STORE_OP_STORE;
    attachments[1].initialLayout = attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    for (VkAttachmentDescription &a : attachments) {
        a.samples = VK_SAMPLE_COUNT_1_BIT;
        a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    }
    VkAttachmentReference color = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference depth = {1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &color;
    subpass.pDepthStencilAttachment = &depth;
    VkRenderPassCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 2;
    info.pAttachments = attachments;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    VkRenderPass pass = VK_NULL_HANDLE;
    vk_check(vkCreateRenderPass(vk.device, &info, nullptr, &pass), "creating the render pass");
    return pass;
}

void vk_passes_make_render_passes(void) {
    for (uint32_t i = 0; i < VK_PASSES_COUNT; i++)
        vk_passes.passes[i] = vk_passes_make_pass(i);
    vk.render_pass = vk_passes.passes[0];
}

#define VK_PASSES_ATTACHMENT_STAGES                                                                            \
    (VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |               \
     VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT)
#define VK_PASSES_ATTACHMENT_ACCESS                                                                            \
    (VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |                              \
     VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT)

// The EFB images, their views and framebuffer, the shape index tables, and both images cleared to
// zero on the current frame. Needs the render passes and a begun frame.
void vk_passes_start(void) {
    assert(vk.current_frame && vk_passes.passes[0]);
    vk_passes.width = 640 * gx_scale_numerator() / gx_scale_denominator();
    vk_passes.height = 528 * gx_scale_numerator() / gx_scale_denominator();
    VkImageUsageFlags transfers = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    vk_create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | transfers, vk_passes.width,
                    vk_passes.height, 1, &vk.efb_color_image, &vk_passes.color_memory);
    vk_create_image(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | transfers, vk_passes.width,
                    vk_passes.height, 1, &vk.efb_depth_image, &vk_passes.depth_memory);
    VkComponentMapping identity = {};
    vk.efb_color_view = vk_create_view(vk.efb_color_image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 1, identity);
    vk.efb_depth_view = vk_create_view(vk.efb_depth_image, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, 1, identity);
    VkImageView views[2] = {vk.efb_color_view, vk.efb_depth_view};
    VkFramebufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    info.renderPass = vk_passes.passes[0];
    info.attachmentCount = 2;
    info.pAttachments = views;
    info.width = vk_passes.width;
    info.height = vk_passes.height;
    info.layers = 1;
    vk_check(vkCreateFramebuffer(vk.device, &info, nullptr, &vk.efb_framebuffer), "creating the framebuffer");

    vk_create_ring(&vk_passes.shape_indices, VK_PASSES_SHAPE_BYTES, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    uint16_t *quads = (uint16_t *)vk_passes.shape_indices.mapped;
    for (uint32_t q = 0; q < 16384; q++) {
        const uint16_t corners[6] = {0, 1, 2, 0, 2, 3};
        for (uint32_t i = 0; i < 6; i++)
            quads[q * 6 + i] = (uint16_t)(4 * q + corners[i]);
    }
    uint16_t *strips = (uint16_t *)(vk_passes.shape_indices.mapped + VK_PASSES_STRIPS_AT);
    uint16_t *fans = (uint16_t *)(vk_passes.shape_indices.mapped + VK_PASSES_FANS_AT);
    for (uint32_t t = 0; t < VK_PASSES_SHAPE_LIMIT; t++) {
        strips[3 * t] = (uint16_t)(t & 1 ? t + 1 : t);
        strips[3 * t + 1] = (uint16_t)(t & 1 ? t : t + 1);
        strips[3 * t + 2] = (uint16_t)(t + 2);
        fans[3 * t] = 0;
        fans[3 * t + 1] = (uint16_t)(t + 1);
        fans[3 * t + 2] = (uint16_t)(t + 2);
    }

    VkCommandBuffer commands = vk.current_frame->commands;
    vk_image_barrier(commands, vk.efb_color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    vk_image_barrier(commands, vk.efb_depth_image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                            VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
                            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    VkClearColorValue zero = {};
    VkClearDepthStencilValue depth_zero = {};
    VkImageSubresourceRange color_range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageSubresourceRange depth_range = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(commands, vk.efb_color_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &color_range);
    vkCmdClearDepthStencilImage(commands, vk.efb_depth_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &depth_zero, 1,
                                &depth_range);
    vk_image_barrier(commands, vk.efb_color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PASSES_ATTACHMENT_STAGES, VK_PASSES_ATTACHMENT_ACCESS);
    vk_image_barrier(commands, vk.efb_depth_image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                            VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_ACCESS_TRANSFER_WRITE_BIT, VK_PASSES_ATTACHMENT_STAGES, VK_PASSES_ATTACHMENT_ACCESS);

    vk_passes.viewport_wanted = {0.0f, (float)vk_passes.height, (float)vk_passes.width, -(float)vk_passes.height,
                                 0.0f, 1.0f};
    vk_passes.scissor_wanted = {{0, 0}, {vk_passes.width, vk_passes.height}};
    static const uint8_t nothing[4] = {};
    vk_passes.blank = vk_passes_texture_create();
    vk_passes_upload_pixels(vk_passes.blank, 1, 1, 1, nothing);
}

void vk_passes_stop(void) {
    if (vk.device)
        vkDeviceWaitIdle(vk.device);
    for (VkRenderPass &pass : vk_passes.passes)
        if (pass)
            vkDestroyRenderPass(vk.device, pass, nullptr);
    if (vk.efb_framebuffer)
        vkDestroyFramebuffer(vk.device, vk.efb_framebuffer, nullptr);
    vk_destroy_image(vk.efb_color_image, vk.efb_color_view, vk_passes.color_memory);
    vk_destroy_image(vk.efb_depth_image, vk.efb_depth_view, vk_passes.depth_memory);
    if (vk_passes.shape_indices.buffer)
        vk_destroy_ring(&vk_passes.shape_indices);
    for (uint32_t i = 0; i < vk_passes.texture_count; i++) {
        gx_backend_texture *texture = vk_passes.textures[i];
        vk_destroy_image(texture->image, texture->view, texture->memory);
        free(texture);
    }
    free(vk_passes.textures);
    vk.render_pass = VK_NULL_HANDLE;
    vk.efb_framebuffer = VK_NULL_HANDLE;
    vk.efb_color_image = vk.efb_depth_image = VK_NULL_HANDLE;
    vk.efb_color_view = vk.efb_depth_view = VK_NULL_HANDLE;
    vk_passes = {};
}

uint32_t vk_passes_efb_width(void) { return vk_passes.width; }
uint32_t vk_passes_efb_height(void) { return vk_passes.height; }
uint32_t vk_passes_began_as(void) { return vk_passes.pass_began_as; }
const VkViewport *vk_passes_viewport_wanted(void) { return &vk_passes.viewport_wanted; }
uint64_t vk_passes_begun(void) { return vk_passes.passes_begun; }

// ---- bindings ----

void vk_passes_forget_bindings(void) {
    vk_passes.pipeline_set = VK_NULL_HANDLE;
    vk_passes.viewport_set = vk_passes.scissor_set = false;
    vk_passes.vertex_buffer_bound = vk_passes.index_buffer_bound = false;
    vk_passes.maps_set = false;
    for (uint32_t i = 0; i < VK_CONSTANT_BLOCKS; i++)
        if (vk_passes.block_bytes[i])
            vk_passes.blocks_changed |= 1u << i;
}

static uint32_t vk_passes_scaled(int64_t coordinate, uint32_t limit) {
    int64_t scaled = coordinate * gx_scale_numerator() / gx_scale_denominator();
    return scaled < 0 ? 0 : scaled > limit ? limit : (uint32_t)scaled;
}

// An EFB rectangle as an image rectangle, clamped to the image.
static VkRect2D vk_passes_scaled_area(int64_t x, int64_t y, int64_t width, int64_t height) {
    uint32_t left = vk_passes_scaled(x, vk_passes.width), right = vk_passes_scaled(x + width, vk_passes.width);
    uint32_t top = vk_passes_scaled(y, vk_passes.height), bottom = vk_passes_scaled(y + height, vk_passes.height);
    right = right < left ? left : right;
    bottom = bottom < top ? top : bottom;
    return {{(int32_t)left, (int32_t)top}, {right - left, bottom - top}};
}

void vk_passes_viewport(const gx_viewport *v) {
    float scale = (float)gx_scale_numerator() / (float)gx_scale_denominator();
    float values[6] = {v->x, v->y, v->width, v->height, v->near, v->far};
    for (float value : values)
        if (!isfinite(value))
            return; // the game's viewport is nonsense: the previous one stays
    if (!(v->width * scale > 0.0f) || !(v->height * scale > 0.0f))
        return;
    VkViewport viewport = {v->x * scale, (v->y + v->height) * scale, v->width * scale, -v->height * scale, v->near, v->far};
    vk_clamp_viewport(&viewport);
    vk_passes.viewport_wanted = viewport;
}

void vk_passes_scissor(const gx_rectangle *r) {
    vk_passes.scissor_wanted = vk_passes_scaled_area(r->x, r->y, r->width, r->height);
}

void vk_passes_render_state(const uint8_t *state) { memcpy(vk_passes.state, state, VK_RENDER_STATE_BYTES); }

void vk_passes_shader_use(uint32_t program) { vk_passes.program = program; }

void vk_passes_constants_send(uint32_t block, const void *bytes, uint32_t length) {
    if (length > VK_CONSTANT_BLOCK_BYTES)
        stop_now(STOP_LIBRARY, "vulkan: constant block too large\n");
    if (block >= VK_CONSTANT_BLOCKS)
        return;
    if (vk_passes.block_bytes[block] == length && memcmp(vk_passes.blocks[block], bytes, length) == 0)
        return;
    memcpy(vk_passes.blocks[block], bytes, length);
    vk_passes.block_bytes[block] = length;
    vk_passes.blocks_changed |= 1u << block;
}

// ---- passes ----

// A memory barrier ordering the next pass after earlier attachment writes and transfers.
static void vk_passes_order_after_earlier_work(VkCommandBuffer commands) {
    VkMemoryBarrier barrier = {};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_PASSES_ATTACHMENT_ACCESS | VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT;
    barrier.dstAccessMask = VK_PASSES_ATTACHMENT_ACCESS | VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT;
    VkPipelineStageFlags stages = VK_PASSES_ATTACHMENT_STAGES | VK_PIPELINE_STAGE_TRANSFER_BIT;
    vkCmdPipelineBarrier(commands, stages, stages, 0, 1, &barrier, 0, nullptr, 0, nullptr);
}

static bool vk_passes_covers_efb(VkRect2D area) {
    return area.offset.x == 0 && area.offset.y == 0 && area.extent.width == vk_passes.width &&
           area.extent.height == vk_passes.height;
}

static void vk_passes_clear_in_pass(const vk_passes_waiting_clear *clear) {
    VkClearAttachment attachments[2] = {};
    uint32_t count = 0;
    if (clear->flags & VK_PASSES_CLEAR_COLOR) {
        attachments[count].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        attachments[count].colorAttachment = 0;
        memcpy(attachments[count].clearValue.color.float32, clear->color, sizeof clear->color);
        count++;
    }
    if (clear->flags & VK_PASSES_CLEAR_DEPTH) {
        attachments[count].aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
        attachments[count].clearValue.depthStencil.depth = clear->depth;
        count++;
    }
    VkClearRect rect = {clear->area, 0, 1};
    if (count && clear->area.extent.width && clear->area.extent.height)
        vkCmdClearAttachments(vk.current_frame->commands, count, attachments, 1, &rect);
}

// Opens a pass over the whole EFB; a waiting clear becomes its load operations when it covers the
// EFB, and is recorded inside it otherwise.
static void vk_passes_begin(void) {
    if (vk_passes.pass_open)
        return;
    VkCommandBuffer commands = vk.current_frame->commands;
    vk_passes_waiting_clear waiting = vk_passes.waiting;
    vk_passes.waiting = {};
    bool folded = waiting.flags && vk_passes_covers_efb(waiting.area);
    uint32_t index = 0;
    VkClearValue values[2] = {};
    if (folded) {
        index = (waiting.flags & VK_PASSES_CLEAR_COLOR ? 1u : 0u) | (waiting.flags & VK_PASSES_CLEAR_DEPTH ? 2u : 0u);
        memcpy(values[0].color.float32, waiting.color, sizeof waiting.color);
        values[1].depthStencil.depth = waiting.depth;
    }
    vk_passes_order_after_earlier_work(commands);
    VkRenderPassBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = vk_passes.passes[index];
    begin.framebuffer = vk.efb_framebuffer;
    begin.renderArea = {{0, 0}, {vk_passes.width, vk_passes.height}};
    begin.clearValueCount = 2;
    begin.pClearValues = values;
    vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
    vk_passes.pass_open = true;
    vk_passes.pass_began_as = index;
    vk_passes.passes_begun++;
    if (waiting.flags && !folded)
        vk_passes_clear_in_pass(&waiting);
}

void vk_passes_end_pass(void) {
    if (!vk_passes.pass_open && vk_passes.waiting.flags)
        vk_passes_begin(); // a clear with no draw after it still happens
    if (!vk_passes.pass_open)
        return;
    vkCmdEndRenderPass(vk.current_frame->commands);
    vk_passes.pass_open = false;
}

static void vk_passes_set_viewport_and_scissor(VkCommandBuffer commands) {
    if (!vk_passes.viewport_set || memcmp(&vk_passes.viewport_bound, &vk_passes.viewport_wanted, sizeof(VkViewport))) {
        vkCmdSetViewport(commands, 0, 1, &vk_passes.viewport_wanted);
        vk_passes.viewport_bound = vk_passes.viewport_wanted;
        vk_passes.viewport_set = true;
    }
    if (!vk_passes.scissor_set || memcmp(&vk_passes.scissor_bound, &vk_passes.scissor_wanted, sizeof(VkRect2D))) {
        vkCmdSetScissor(commands, 0, 1, &vk_passes.scissor_wanted);
        vk_passes.scissor_bound = vk_passes.scissor_wanted;
        vk_passes.scissor_set = true;
    }
}

static void vk_passes_bind_pipeline(VkCommandBuffer commands, VkPipeline pipeline) {
    if (vk_passes.pipeline_set == pipeline)
        return;
    vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vk_passes.pipeline_set = pipeline;
}

// Draws a clear that writes exactly the parts asked for (colour without alpha, say), through the
// clear shader with the whole EFB as viewport and the area as scissor.
static void vk_passes_draw_clear(const gx_clear_request *request, VkRect2D area) {
    if (!vk_passes.clear_program)
        vk_passes.clear_program =
            vk_shader_link(vk_stage_compile(0, vk_passes_clear_vertex), vk_stage_compile(1, vk_passes_clear_fragment));
    uint8_t depth = request->depth_on ? 1 : 0;
    const uint8_t state[VK_RENDER_STATE_BYTES] = {
        0, 0, 0, 1, 0, 1, 0, depth, 7, depth, request->color_on ? (uint8_t)1 : (uint8_t)0,
        request->alpha_on ? (uint8_t)1 : (uint8_t)0, 0};
    VkPipeline pipeline = vk_pipeline_find(vk_passes.clear_program, state);
    if (!pipeline)
        return;
    vk_passes_begin();
    VkCommandBuffer commands = vk.current_frame->commands;
    vk_passes_bind_pipeline(commands, pipeline);
    VkViewport kept_viewport = vk_passes.viewport_wanted;
    VkRect2D kept_scissor = vk_passes.scissor_wanted;
    vk_passes.viewport_wanted = {0.0f, (float)vk_passes.height, (float)vk_passes.width, -(float)vk_passes.height,
                                 0.0f, 1.0f};
    vk_passes.scissor_wanted = area;
    vk_passes_set_viewport_and_scissor(commands);
    vk_passes.viewport_wanted = kept_viewport;
    vk_passes.scissor_wanted = kept_scissor;
    float constants[5] = {request->color[0], request->color[1], request->color[2], request->color[3],
                          (float)request->depth};
    vkCmdPushConstants(commands, vk.pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       sizeof constants, constants);
    vkCmdDraw(commands, 3, 1, 0, 0);
}

void vk_passes_clear(const gx_clear_request *request) {
    if (!request->color_on && !request->alpha_on && !request->depth_on)
        return;
    vk_passes_waiting_clear clear = {};
    clear.area = vk_passes_scaled_area(request->x, request->y, request->width, request->height);
    clear.flags = (request->color_on ? VK_PASSES_CLEAR_COLOR : 0u) | (request->depth_on ? VK_PASSES_CLEAR_DEPTH : 0u);
    memcpy(clear.color, request->color, sizeof clear.color);
    clear.depth = (float)request->depth;
    if (request->color_on != request->alpha_on) {
        vk_passes_draw_clear(request, clear.area); // load operations can't leave alpha or colour alone
        return;
    }
    if (vk_passes.pass_open) {
        vk_passes_clear_in_pass(&clear);
        return;
    }
    const vk_passes_waiting_clear *old = &vk_passes.waiting;
    bool replaces = old->flags && (old->flags & ~clear.flags) == 0 && vk_passes_covers_efb(clear.area);
    if (old->flags && !replaces)
        vk_passes_end_pass(); // records the older clear in a pass of its own
    vk_passes.waiting = clear;
}

// ---- textures ----

static void vk_passes_restart_slot(bool keep_vertices);

gx_backend_texture *vk_passes_texture_create(void) {
    if (vk_passes.texture_count == vk_passes.texture_capacity) {
        uint32_t capacity = vk_passes.texture_capacity ? vk_passes.texture_capacity * 2 : 64;
        void *grown = realloc(vk_passes.textures, capacity * sizeof *vk_passes.textures);
        if (!grown)
            stop_now(STOP_LIBRARY, "vulkan: no memory for textures\n");
        vk_passes.textures = (gx_backend_texture **)grown;
        vk_passes.texture_capacity = capacity;
    }
    gx_backend_texture *texture = (gx_backend_texture *)calloc(1, sizeof *texture);
    if (!texture)
        stop_now(STOP_LIBRARY, "vulkan: no memory for textures\n");
    vk_passes.textures[vk_passes.texture_count++] = texture;
    return texture;
}

static uint64_t vk_passes_level_bytes(uint32_t width, uint32_t height, uint32_t level) {
    uint64_t w = width >> level, h = height >> level;
    return (w ? w : 1) * (h ? h : 1) * 4;
}

void vk_passes_upload_pixels(gx_backend_texture *texture, uint32_t width, uint32_t height, uint32_t levels,
                             const uint8_t *texels) {
    uint32_t kept_width = width, kept_height = height;
    vk_clamp_image_size(&width, &height, &levels);
    if (width != kept_width || height != kept_height || levels == 0)
        return; // a size the card can't hold: the texture keeps what it had
    uint64_t bytes = 0;
    for (uint32_t l = 0; l < levels; l++)
        bytes += vk_passes_level_bytes(width, height, l);
    uint64_t at = vk_ring_take(&vk.current_frame->staging_ring, bytes, 4);
    if (at == VK_RING_FULL) {
        vk_passes_restart_slot(true);
        at = vk_ring_take(&vk.current_frame->staging_ring, bytes, 4);
    }
    if (at == VK_RING_FULL)
        stop_now(STOP_LIBRARY, "vulkan: texture larger than the staging memory\n");
    memcpy(vk.current_frame->staging_ring.mapped + at, texels, bytes);
    if (texture->image)
        vk_retire(texture->image, texture->view, texture->memory);
    vk_create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, width,
                    height, levels, &texture->image, &texture->memory);
    texture->view = vk_create_view(texture->image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, levels, {});
    texture->width = width;
    texture->height = height;
    texture->is_depth = false;
    texture->has_content = true;
    vk_passes.maps_set = false; // a bound map may name the old view
    VkCommandBuffer commands = vk_upload_commands();
    VkImageMemoryBarrier barrier = {};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = texture->image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1};
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &barrier);
    uint64_t offset = at;
    for (uint32_t l = 0; l < levels; l++) {
        VkBufferImageCopy copy = {};
        copy.bufferOffset = offset;
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, 1};
        uint32_t w = width >> l, h = height >> l;
        copy.imageExtent = {w ? w : 1, h ? h : 1, 1};
        vkCmdCopyBufferToImage(commands, vk.current_frame->staging_ring.buffer, texture->image,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        offset += vk_passes_level_bytes(width, height, l);
    }
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &barrier);
}

void vk_passes_texture_bind(uint32_t map, gx_backend_texture *texture, const uint8_t *sampler) {
    if (map >= VK_TEXTURE_MAPS)
        return;
    vk_passes.maps[map] = texture;
    memcpy(vk_passes.samplers[map], sampler, 8);
    vk_passes.maps_set = false;
}

// The eight maps as combined image samplers: pushed on cards with push descriptors, else a set
// taken from the frame's pools. A map with no texture, or one with no pixels, samples the blank one.
static void vk_passes_bind_maps(VkCommandBuffer commands) {
    if (vk_passes.maps_set)
        return;
    VkDescriptorImageInfo images[VK_TEXTURE_MAPS];
    for (uint32_t i = 0; i < VK_TEXTURE_MAPS; i++) {
        gx_backend_texture *texture = vk_passes.maps[i];
        if (!texture || !texture->has_content)
            texture = vk_passes.blank;
        images[i] = {vk_sampler_find(vk_passes.samplers[i], texture->is_depth), texture->view,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    }
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstBinding = 0;
    write.descriptorCount = VK_TEXTURE_MAPS;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = images;
    if (vk.push_descriptor) {
        vk.push_descriptor(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, vk.pipeline_layout, 1, 1, &write);
    } else {
        write.dstSet = vk_texture_set(vk.current_frame);
        vkUpdateDescriptorSets(vk.device, 1, &write, 0, nullptr);
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, vk.pipeline_layout, 1, 1, &write.dstSet, 0,
                                nullptr);
    }
    vk_passes.maps_set = true;
}

// ---- vertices, constants and draws ----

// A full ring: the host waits for the frame's work so far and starts the slot over, its rings empty.
// What was bound is bound again. The vertices of the coming draw may be kept: the slot's work has
// finished, so their bytes are still where they were and are taken again in place.
static void vk_passes_restart_slot(bool keep_vertices) {
    uint64_t vertex_bytes = (uint64_t)vk_passes.reserved_stride * vk_passes.reserved_count;
    vk_passes_end_pass();
    vk_frame_begin(vk.current_frame);
    vk_passes_forget_bindings();
    vk_passes.draws_since_submit = 0;
    if (keep_vertices && vk_passes.reserved_stride)
        vk.current_frame->vertex_ring.used = vk_passes.reserved_at + vertex_bytes;
    else
        vk_passes.reserved_stride = 0;
}

// Submits the frame's work so far and goes on recording in the next frame slot; the open pass is
// ended (its contents stored) and the next draw begins one that loads them.
static void vk_passes_kick(void) {
    vk_passes_end_pass();
    vk_frame_begin(vk_frame_after(vk.current_frame));
    vk_passes_forget_bindings();
    vk_passes.draws_since_submit = 0;
}

void vk_passes_vertices_send(const gx_host_vertex *vertices, uint32_t count) {
    vk_passes.reserved_stride = 0;
    if (vk_passes.draws_since_submit >= VK_PASSES_KICK_DRAWS)
        vk_passes_kick(); // before packing: the draw's vertices go to the ring of the slot it is recorded in
    const vk_packing *packing = vk_shader_packing(vk_passes.program);
    if (!packing || count == 0)
        return;
    uint32_t stride = packing->stride ? packing->stride : 4;
    vk_ring *ring = &vk.current_frame->vertex_ring;
    uint64_t at = vk_ring_take(ring, (VkDeviceSize)stride * count, stride);
    if (at == VK_RING_FULL) {
        vk_passes_restart_slot(false);
        ring = &vk.current_frame->vertex_ring;
        at = vk_ring_take(ring, (VkDeviceSize)stride * count, stride);
    }
    if (at == VK_RING_FULL)
        stop_now(STOP_LIBRARY, "vulkan: a draw's vertices don't fit in the vertex ring\n");
    uint8_t *out = ring->mapped + at;
    for (uint32_t v = 0; v < count; v++) {
        const uint32_t *words = (const uint32_t *)&vertices[v];
        uint8_t *place = out + (uint64_t)v * stride;
        for (uint32_t r = 0; r < packing->run_count; r++) {
            memcpy(place, words + packing->runs[r][0], packing->runs[r][1] * 4u);
            place += packing->runs[r][1] * 4u;
        }
    }
    vk_passes.reserved_at = at;
    vk_passes.reserved_stride = stride;
    vk_passes.reserved_count = count;
}

// Puts the changed constant blocks into the constant ring and binds the constants set.
static void vk_passes_place_constants(void) {
    if (!vk_passes.blocks_changed)
        return;
    VkDeviceSize alignment = vk.limits.minUniformBufferOffsetAlignment;
    for (uint32_t i = 0; i < VK_CONSTANT_BLOCKS; i++) {
        if (!(vk_passes.blocks_changed & (1u << i)))
            continue;
        vk_ring *ring = &vk.current_frame->constant_ring;
        uint64_t at = vk_ring_take(ring, VK_CONSTANT_BLOCK_BYTES, alignment);
        if (at == VK_RING_FULL) {
            vk_passes_restart_slot(true); // every block with a length is placed again
            vk_passes_place_constants();
            return;
        }
        memcpy(ring->mapped + at, vk_passes.blocks[i], vk_passes.block_bytes[i]);
        ring->used = at + vk_passes.block_bytes[i];
        vk_passes.block_offsets[i] = (uint32_t)at;
        vk_passes.blocks_changed &= ~(1u << i);
    }
    vkCmdBindDescriptorSets(vk.current_frame->commands, VK_PIPELINE_BIND_POINT_GRAPHICS, vk.pipeline_layout, 0, 1,
                            &vk.current_frame->constants_set, VK_CONSTANT_BLOCKS, vk_passes.block_offsets);
}

void vk_passes_draw(uint32_t kind, uint32_t count) {
    if (vk_passes.reserved_stride == 0 || count > vk_passes.reserved_count)
        return;
    VkPipeline pipeline = vk_pipeline_find(vk_passes.program, vk_passes.state);
    if (!pipeline)
        return;
    uint32_t indices = 0, first = 0;
    switch (kind) {
    case 0:
    case 1:
        count = count / 4 > 16384 ? 16384 * 4 : count;
        indices = count / 4 * 6;
        break;
    case 2:
        count -= count % 3;
        break;
    case 3:
    case 4:
        count = count > VK_PASSES_SHAPE_LIMIT + 2 ? VK_PASSES_SHAPE_LIMIT + 2 : count;
        indices = count < 3 ? 0 : (count - 2) * 3;
        first = (kind == 3 ? VK_PASSES_STRIPS_AT : VK_PASSES_FANS_AT) / 2;
        break;
    default:
        return;
    }
    if (kind == 2 ? count == 0 : indices == 0)
        return;
    vk_passes_begin();
    vk_passes_place_constants();
    vk_passes.draws_since_submit++;
    VkCommandBuffer commands = vk.current_frame->commands;
    vk_passes_bind_pipeline(commands, pipeline);
    vk_passes_set_viewport_and_scissor(commands);
    vk_passes_bind_maps(commands);
    if (!vk_passes.vertex_buffer_bound) {
        VkDeviceSize zero = 0;
        vkCmdBindVertexBuffers(commands, 0, 1, &vk.current_frame->vertex_ring.buffer, &zero);
        vk_passes.vertex_buffer_bound = true;
    }
    int32_t base = (int32_t)(vk_passes.reserved_at / vk_passes.reserved_stride);
    if (kind == 2) {
        vkCmdDraw(commands, count, 1, (uint32_t)base, 0);
        return;
    }
    if (!vk_passes.index_buffer_bound) {
        vkCmdBindIndexBuffer(commands, vk_passes.shape_indices.buffer, 0, VK_INDEX_TYPE_UINT16);
        vk_passes.index_buffer_bound = true;
    }
    vkCmdDrawIndexed(commands, indices, 1, first, base, 0);
}

// ---- the picture ----

// Blits an EFB rectangle into an acquired swapchain image (transfer-destination layout), fitted to
// the window with black bars when the shapes differ. A vk_picture_recorder.
void vk_passes_record_picture(VkCommandBuffer commands, VkImage image, void *context) {
    const gx_rectangle *rectangle = (const gx_rectangle *)context;
    VkRect2D source = rectangle ? vk_passes_scaled_area(rectangle->x, rectangle->y, rectangle->width, rectangle->height)
                                : VkRect2D{{0, 0}, {vk_passes.width, vk_passes.height}};
    VkOffset3D corners[2] = {{0, 0, 0}, {(int32_t)vk.swapchain_width, (int32_t)vk.swapchain_height, 1}};
    bool bars = vk_fit_picture(corners);
    if (bars || source.extent.width == 0 || source.extent.height == 0) {
        vk_clear_window_picture(commands, image);
        VkMemoryBarrier barrier = {};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &barrier, 0,
                             nullptr, 0, nullptr);
    }
    if (source.extent.width == 0 || source.extent.height == 0)
        return;
    vk_image_barrier(commands, vk.efb_color_image, VK_IMAGE_ASPECT_COLOR_BIT,
                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                            VK_PASSES_ATTACHMENT_STAGES, VK_PASSES_ATTACHMENT_ACCESS, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_ACCESS_TRANSFER_READ_BIT);
    VkImageBlit blit = {};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[0] = {source.offset.x, source.offset.y, 0};
    blit.srcOffsets[1] = {source.offset.x + (int32_t)source.extent.width, source.offset.y + (int32_t)source.extent.height, 1};
    blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.dstOffsets[0] = corners[0];
    blit.dstOffsets[1] = corners[1];
    vkCmdBlitImage(commands, vk.efb_color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
    vk_image_barrier(commands, vk.efb_color_image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                            VK_ACCESS_TRANSFER_READ_BIT, VK_PASSES_ATTACHMENT_STAGES, VK_PASSES_ATTACHMENT_ACCESS);
}

bool vk_passes_present(const gx_rectangle *rectangle) {
    vk_passes_end_pass();
    bool shown = vk_swapchain_present_frame(vk.efb_color_image ? vk_passes_record_picture : nullptr,
                                            (void *)rectangle);
    vk_passes_forget_bindings();
    vk_passes.reserved_stride = 0;
    vk_passes.draws_since_submit = 0;
    return shown;
}
