// Draws a fixed scene through the real renderer's shader machinery, with no window: the stage and
// pipeline caches of SKERRY_SHADER_CACHE are loaded, four programs' stages compiled in one batch,
// four pipelines found and drawn into a 64×64 picture, and the picture read back. It prints
//   pixels <64-bit hash>
//   compiled <stages compiled> built <pipelines built new> stages <n> pipelines <n> validation <messages>
// and saves "driver.bin" as a run's end does. The shader-cache end-to-end tests run it as a child
// process over damaged cache folders; draws from the game don't reach the renderer yet.
#include "vulkan/vulkan.h"

#include "vulkan/render_pass_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Side of the square picture in pixels; the read-back buffer holds 4 bytes per pixel, 64 × 64 × 4
// = 16384.
#define SHADER_CACHE_DRIVER_SIZE 64

// Vertices 0, 1 and 2 give corners (0,0), (1,0) and (0,1), placed by corner × 1.6 − 0.9 at
// (−0.9,−0.9), (0.7,−0.9) and (−0.9,0.7), at depth 0.5.
static const char shader_cache_driver_vertex[] =
    "layout(location = 0) out vec4 shade;\n"
    "void main() {\n"
    "    vec2 corner = vec2(float(gl_VertexIndex & 1), float(gl_VertexIndex >> 1));\n"
    "    gl_Position = vec4(corner * 1.6 - 0.9, 0.5, 1.0);\n"
    "    shade = vec4(corner, 0.25, 0.5);\n"
    "}\n";
// The corner's axes are swapped: vertices 0, 1 and 2 give (0,0), (0,1) and (1,0), placed by 0.8 −
// corner × 1.4 at (0.8,0.8), (0.8,−0.6) and (−0.6,0.8), at depth 0.25.
static const char shader_cache_driver_flipped[] =
    "layout(location = 0) out vec4 shade;\n"
    "void main() {\n"
    "    vec2 corner = vec2(float(gl_VertexIndex >> 1), float(gl_VertexIndex & 1));\n"
    "    gl_Position = vec4(0.8 - corner * 1.4, 0.25, 1.0);\n"
    "    shade = vec4(0.75, corner, 0.5);\n"
    "}\n";
static const char shader_cache_driver_fragment[] =
    "layout(location = 0) in vec4 shade;\nlayout(location = 0) out vec4 result;\n"
    "void main() { result = shade; }\n";
// Alpha comes out as 1 − 0.5 = 0.5, the same as with the plain fragment stage.
static const char shader_cache_driver_inverted[] =
    "layout(location = 0) in vec4 shade;\nlayout(location = 0) out vec4 result;\n"
    "void main() { result = vec4(1.0) - shade; }\n";

// Pipeline i uses state i % 2, so pipelines 0 and 2 are opaque and 1 and 3 blended.
static const uint8_t shader_cache_driver_states[2][VK_RENDER_STATE_BYTES] = {
    {0, 0, 0, 1, 0, 1, 0, 1, 7, 1, 1, 1, 0}, // opaque, depth always
    {1, 0, 0, 6, 7, 1, 0, 1, 1, 0, 1, 0, 0}, // alpha blended, depth less, colour only
};

struct shader_cache_driver_target {
    VkImage color, depth;
    VkDeviceMemory color_memory, depth_memory;
    VkImageView color_view, depth_view;
    VkFramebuffer framebuffer;
};

// Needs vk.render_pass set beforehand, because the framebuffer is made against it; main sets it
// first.
static void shader_cache_driver_make_target(shader_cache_driver_target *target) {
    const uint32_t size = SHADER_CACHE_DRIVER_SIZE;
    vk_create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, size,
                    size, 1, &target->color, &target->color_memory);
    vk_create_image(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, size, size, 1, &target->depth,
                    &target->depth_memory);
    // A zeroed mapping is the identity swizzle for every channel.
    VkComponentMapping same = {};
    target->color_view = vk_create_view(target->color, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 1, same);
    target->depth_view = vk_create_view(target->depth, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, 1, same);
    // Colour first, then depth: these become the framebuffer's attachments 0 and 1.
    VkImageView views[2] = {target->color_view, target->depth_view};
    VkFramebufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    info.renderPass = vk.render_pass;
    info.attachmentCount = 2;
    info.pAttachments = views;
    info.width = info.height = size;
    info.layers = 1;
    vk_check(vkCreateFramebuffer(vk.device, &info, nullptr, &target->framebuffer), "creating a framebuffer");
}

// Compiles the scene's stages in one batch, then links and finds its four pipelines.
static void shader_cache_driver_pipelines(VkPipeline pipelines[4]) {
    const char *texts[4] = {shader_cache_driver_vertex, shader_cache_driver_flipped, shader_cache_driver_fragment,
                            shader_cache_driver_inverted};
    // 0 for the two vertex texts, 1 for the two fragment texts, the same kinds later passed to
    // vk_stage_compile.
    const int kinds[4] = {0, 0, 1, 1};
    // All four stages are handed over in one call before the single compile calls that follow.
    vk_stages_prepare(4, kinds, texts);
    // Program 0 links the plain vertex and fragment stages, program 1 the flipped and inverted
    // ones.
    uint32_t programs[2] = {vk_shader_link(vk_stage_compile(0, texts[0]), vk_stage_compile(1, texts[2])),
                            vk_shader_link(vk_stage_compile(0, texts[1]), vk_stage_compile(1, texts[3]))};
    // i / 2 picks the program and i % 2 the state: 0 is program 0 opaque, 1 program 0 blended, 2
    // program 1 opaque, 3 program 1 blended.
    for (int i = 0; i < 4; i++)
        pipelines[i] = vk_pipeline_find(programs[i / 2], shader_cache_driver_states[i % 2]);
}

// Records the whole scene into the current frame's command buffer, copies the colour image into a
// host-readable ring, submits and waits, then hashes the 16384 bytes with FNV-1a.
static uint64_t shader_cache_driver_draw(const shader_cache_driver_target *target, VkPipeline pipelines[4]) {
    vk_ring pixels = {};
    vk_create_read_ring(&pixels, SHADER_CACHE_DRIVER_SIZE * SHADER_CACHE_DRIVER_SIZE * 4);
    VkCommandBuffer commands = vk.current_frame->commands;
    VkClearValue clears[2] = {};
    clears[0].color = {{0.1f, 0.2f, 0.3f, 1.0f}};
    clears[1].depthStencil = {1.0f, 0};
    VkRenderPassBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = vk.render_pass;
    begin.framebuffer = target->framebuffer;
    begin.renderArea.extent = {SHADER_CACHE_DRIVER_SIZE, SHADER_CACHE_DRIVER_SIZE};
    begin.clearValueCount = 2;
    begin.pClearValues = clears;
    vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
    VkViewport viewport = {0, 0, SHADER_CACHE_DRIVER_SIZE, SHADER_CACHE_DRIVER_SIZE, 0, 1};
    VkRect2D scissor = {{0, 0}, {SHADER_CACHE_DRIVER_SIZE, SHADER_CACHE_DRIVER_SIZE}};
    vkCmdSetViewport(commands, 0, 1, &viewport);
    vkCmdSetScissor(commands, 0, 1, &scissor);
    // Drawn in index order with three vertices each; blending makes the picture, and so the hash,
    // depend on that order.
    for (int i = 0; i < 4; i++) {
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelines[i]);
        vkCmdDraw(commands, 3, 1, 0, 0);
    }
    vkCmdEndRenderPass(commands);
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {SHADER_CACHE_DRIVER_SIZE, SHADER_CACHE_DRIVER_SIZE, 1};
    // The render pass was made to end in TRANSFER_SRC_OPTIMAL, so the colour image is already in
    // the layout this copy names.
    vkCmdCopyImageToBuffer(commands, target->color, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, pixels.buffer, 1, &copy);
    // Makes the copy's writes visible to reads from the host.
    VkMemoryBarrier to_host = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_ACCESS_HOST_READ_BIT};
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0,
                         nullptr, 0, nullptr);
    vk_frame_submit(vk.current_frame, VK_NULL_HANDLE, VK_NULL_HANDLE);
    // Waiting for the whole device makes sure the copy has finished before the mapped bytes are
    // read.
    vkDeviceWaitIdle(vk.device);
    VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, pixels.memory, 0, VK_WHOLE_SIZE};
    // Invalidating the range lets the host see the device's writes even if the memory isn't
    // coherent.
    vkInvalidateMappedMemoryRanges(vk.device, 1, &range);
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint32_t i = 0; i < SHADER_CACHE_DRIVER_SIZE * SHADER_CACHE_DRIVER_SIZE * 4; i++)
        hash = (hash ^ pixels.mapped[i]) * 0x100000001B3ull;
    vk_destroy_ring(&pixels);
    return hash;
}

int main(void) {
    static const gx_vertex_attribute attributes[2] = {{0, 3, 0, 0}, {1, 4, 1, 12}};
    vk_init();
    vk_create_instance_and_surface(nullptr);
    vk_create_device();
    vk_pipelines_make_layouts();
    vk_create_frames();
    // Frame 0 is begun before anything is recorded, since drawing writes into the current frame's
    // command buffer.
    vk_frame_begin(&vk.frames[0]);
    // Set before the target is made, because the framebuffer is created against this render pass.
    vk.render_pass = test_render_pass(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    shader_cache_driver_target target = {};
    shader_cache_driver_make_target(&target);
    const char *folder = getenv("SKERRY_SHADER_CACHE");
    // An unset or empty SKERRY_SHADER_CACHE passes nullptr. The cache is opened before any stage
    // is prepared or pipeline found.
    vk_cache_open(folder && *folder ? folder : nullptr);
    vk_pipelines_start(attributes, 2);
    VkPipeline pipelines[4];
    shader_cache_driver_pipelines(pipelines);
    uint64_t hash = shader_cache_driver_draw(&target, pipelines);
    printf("pixels %016llx\n", (unsigned long long)hash);
    // No newline: the validation count is printed after shutdown and ends this line.
    printf("compiled %u built %u stages %u pipelines %u", vk_stages_compiled(), vk_pipelines_new(), vk_stages_count(),
           vk_pipelines_count());
    // Saves the caches before anything is torn down.
    gx_vulkan_save_cache();
    vkDestroyFramebuffer(vk.device, target.framebuffer, nullptr);
    vk_destroy_image(target.color, target.color_view, target.color_memory);
    vk_destroy_image(target.depth, target.depth_view, target.depth_memory);
    // The render pass came from test_render_pass, so it is destroyed here and the handle cleared
    // before vk_shutdown.
    vkDestroyRenderPass(vk.device, vk.render_pass, nullptr);
    vk.render_pass = VK_NULL_HANDLE;
    vk_shutdown();
    // Read after vk_shutdown, so the count covers teardown as well.
    printf(" validation %u\n", vk_validation_message_count());
    return 0;
}
