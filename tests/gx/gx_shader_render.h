// Draws one generated program on the real device with no window (lavapipe here) into a 1x1 RGBA8
// target and reads the pixel back: a triangle covering the pixel, the constant blocks as the
// front end would send them, and eight 1x1 textures. The vertex attributes are the same on all
// three vertices, so every varying reaches the pixel unchanged.
#pragma once

#include "gx/gx_shader_support.h"
#include "vulkan/offscreen.h"

#include <string.h>

#include <string>
#include <vector>

// Each of the six uniform blocks gets its own 2048-byte slice of r->blocks. Binding i is bound at
// offset i * 2048 with range 2048, so the ring is 6 * 2048 = 12288 bytes, and each block a test
// writes must fit within 2048 bytes.
#define GX_RENDER_BLOCK_STRIDE 2048u

// Every object is made on whatever vk.device holds when gx_render_create runs. The same device
// must still be in `vk` when gx_render_destroy runs; gx_capture_begin swaps that device.
struct gx_render {
    VkImage target;
    VkDeviceMemory target_memory;
    VkImageView target_view;
    VkRenderPass pass;
    VkFramebuffer framebuffer;
    // One 1x1 RGBA8 texture per combined image sampler binding of set 1.
    VkImage textures[8];
    VkDeviceMemory texture_memory[8];
    VkImageView texture_views[8];
    VkSampler sampler;
    // layouts[0] holds six uniform buffers seen by both stages; layouts[1] holds eight samplers
    // seen by the fragment stage. The pipeline layout puts them at sets 0 and 1, the sets that
    // GX_BLOCK and GX_MAP name.
    VkDescriptorSetLayout layouts[2];
    VkPipelineLayout pipeline_layout;
    VkDescriptorPool pool;
    // Both sets are written once in gx_render_create. Block contents then change through
    // r->blocks' mapped memory, with no descriptor update.
    VkDescriptorSet sets[2];
    // blocks holds the uniform data, vertices the three host vertices, upload 32 bytes of texels
    // on their way to the textures, and readback the 4-byte pixel.
    vk_ring blocks, vertices, upload, readback;
    VkCommandPool command_pool;
    VkCommandBuffer commands;
};

// The pool holds exactly the two sets allocated here, with 6 uniform buffer and 8 sampler
// descriptors; allocating any further set from it would exceed it. Both set layouts must exist
// before the pipeline layout and the sets are made from them.
inline void gx_render_layouts(gx_render *r) {
    VkDescriptorSetLayoutBinding blocks[6], maps[8];
    for (uint32_t i = 0; i < 6; i++)
        blocks[i] = {i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    for (uint32_t i = 0; i < 8; i++)
        maps[i] = {i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo info = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    info.bindingCount = 6;
    info.pBindings = blocks;
    vkCreateDescriptorSetLayout(vk.device, &info, nullptr, &r->layouts[0]);
    info.bindingCount = 8;
    info.pBindings = maps;
    vkCreateDescriptorSetLayout(vk.device, &info, nullptr, &r->layouts[1]);
    VkPipelineLayoutCreateInfo layout = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout.setLayoutCount = 2;
    layout.pSetLayouts = r->layouts;
    vkCreatePipelineLayout(vk.device, &layout, nullptr, &r->pipeline_layout);
    VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 6}, {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 8}};
    VkDescriptorPoolCreateInfo pool = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.maxSets = 2;
    pool.poolSizeCount = 2;
    pool.pPoolSizes = sizes;
    vkCreateDescriptorPool(vk.device, &pool, nullptr, &r->pool);
    VkDescriptorSetAllocateInfo allocate = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    allocate.descriptorPool = r->pool;
    allocate.descriptorSetCount = 2;
    allocate.pSetLayouts = r->layouts;
    vkAllocateDescriptorSets(vk.device, &allocate, r->sets);
}

// Each pass clears the target on load and starts from UNDEFINED, so earlier content is discarded.
// It finishes in TRANSFER_SRC_OPTIMAL, which lets gx_render_draw copy the pixel out with no extra
// layout barrier.
inline void gx_render_target(gx_render *r) {
    vk_create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, 1, 1, 1,
                    &r->target, &r->target_memory);
    VkComponentMapping identity = {};
    r->target_view = vk_create_view(r->target, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 1, identity);
    VkAttachmentDescription attachment = {};
    attachment.format = VK_FORMAT_R8G8B8A8_UNORM;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkAttachmentReference reference = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass = {};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    // Makes the subpass's colour writes available to the transfer read of the copy that follows
    // the pass.
    VkSubpassDependency after = {0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                                 VK_ACCESS_TRANSFER_READ_BIT, 0};
    VkRenderPassCreateInfo pass = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
    pass.attachmentCount = 1;
    pass.pAttachments = &attachment;
    pass.subpassCount = 1;
    pass.pSubpasses = &subpass;
    pass.dependencyCount = 1;
    pass.pDependencies = &after;
    vkCreateRenderPass(vk.device, &pass, nullptr, &r->pass);
    VkFramebufferCreateInfo framebuffer = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
    framebuffer.renderPass = r->pass;
    framebuffer.attachmentCount = 1;
    framebuffer.pAttachments = &r->target_view;
    framebuffer.width = framebuffer.height = framebuffer.layers = 1;
    vkCreateFramebuffer(vk.device, &framebuffer, nullptr, &r->framebuffer);
}

// Nearest filtering, repeat addressing and maxLod 0 make every coordinate sample the single texel.
// The images stay UNDEFINED until gx_render_record_textures moves them each draw.
inline void gx_render_textures(gx_render *r) {
    VkComponentMapping identity = {};
    for (int i = 0; i < 8; i++) {
        vk_create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, 1, 1, 1,
                        &r->textures[i], &r->texture_memory[i]);
        r->texture_views[i] = vk_create_view(r->textures[i], VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 1, identity);
    }
    VkSamplerCreateInfo sampler = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler.magFilter = sampler.minFilter = VK_FILTER_NEAREST;
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    sampler.maxLod = 0.0f;
    vkCreateSampler(vk.device, &sampler, nullptr, &r->sampler);
}

// Zeroing first leaves any handle not yet made as VK_NULL_HANDLE. Layouts, views and the sampler
// must exist before the descriptor writes at the end refer to them.
inline void gx_render_create(gx_render *r) {
    *r = {};
    gx_render_layouts(r);
    gx_render_target(r);
    gx_render_textures(r);
    vk_create_ring(&r->blocks, 6 * GX_RENDER_BLOCK_STRIDE, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    vk_create_ring(&r->vertices, 3 * sizeof(gx_host_vertex), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    vk_create_ring(&r->upload, 8 * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    vk_create_read_ring(&r->readback, 4);
    VkCommandPoolCreateInfo pool = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // With this flag, vkBeginCommandBuffer resets the one command buffer implicitly, so every draw
    // can record it again.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = vk.queue_family;
    vkCreateCommandPool(vk.device, &pool, nullptr, &r->command_pool);
    VkCommandBufferAllocateInfo allocate = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    allocate.commandPool = r->command_pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    vkAllocateCommandBuffers(vk.device, &allocate, &r->commands);
    // Writes 0 to 5 bind slices of r->blocks into set 0; writes 6 to 13 bind textures into set 1.
    // For example, i = 8 becomes images[2], set 1 binding 2.
    VkWriteDescriptorSet writes[14] = {};
    VkDescriptorBufferInfo buffers[6];
    VkDescriptorImageInfo images[8];
    for (uint32_t i = 0; i < 14; i++) {
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].descriptorCount = 1;
        if (i < 6) {
            buffers[i] = {r->blocks.buffer, i * GX_RENDER_BLOCK_STRIDE, GX_RENDER_BLOCK_STRIDE};
            writes[i].dstSet = r->sets[0];
            writes[i].dstBinding = i;
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            writes[i].pBufferInfo = &buffers[i];
        } else {
            // This layout must match the one gx_render_record_textures leaves the textures in
            // before the pass samples them.
            images[i - 6] = {r->sampler, r->texture_views[i - 6], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            writes[i].dstSet = r->sets[1];
            writes[i].dstBinding = i - 6;
            writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            writes[i].pImageInfo = &images[i - 6];
        }
    }
    vkUpdateDescriptorSets(vk.device, 14, writes, 0, nullptr);
}

// Waits for the device first so nothing still in flight uses the objects. The descriptor sets go
// with their pool.
inline void gx_render_destroy(gx_render *r) {
    vkDeviceWaitIdle(vk.device);
    vkDestroyCommandPool(vk.device, r->command_pool, nullptr);
    vk_destroy_ring(&r->blocks);
    vk_destroy_ring(&r->vertices);
    vk_destroy_ring(&r->upload);
    vk_destroy_ring(&r->readback);
    vkDestroySampler(vk.device, r->sampler, nullptr);
    for (int i = 0; i < 8; i++)
        vk_destroy_image(r->textures[i], r->texture_views[i], r->texture_memory[i]);
    vkDestroyFramebuffer(vk.device, r->framebuffer, nullptr);
    vkDestroyRenderPass(vk.device, r->pass, nullptr);
    vk_destroy_image(r->target, r->target_view, r->target_memory);
    vkDestroyDescriptorPool(vk.device, r->pool, nullptr);
    vkDestroyPipelineLayout(vk.device, r->pipeline_layout, nullptr);
    vkDestroyDescriptorSetLayout(vk.device, r->layouts[0], nullptr);
    vkDestroyDescriptorSetLayout(vk.device, r->layouts[1], nullptr);
}

inline VkShaderModule gx_render_module(const std::vector<uint32_t> &words) {
    VkShaderModuleCreateInfo info = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize counts bytes, so the SPIR-V word count is multiplied by 4.
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    vkCreateShaderModule(vk.device, &info, nullptr, &module);
    return module;
}

// A pipeline of the two stages; with no fragment stage, rasterization is discarded (capture).
inline VkPipeline gx_render_pipeline(gx_render *r, VkShaderModule vertex, VkShaderModule fragment) {
    VkPipelineShaderStageCreateInfo stages[2] = {};
    for (int i = 0; i < 2; i++) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
        stages[i].module = i ? fragment : vertex;
        stages[i].pName = "main";
    }
    static const VkFormat floats[5] = {VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_R32G32_SFLOAT,
                                       VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
    VkVertexInputAttributeDescription attributes[GX_HOST_VERTEX_ATTRIBUTES];
    // Integer attributes (nonzero kind) are read as four unsigned bytes. Float attributes take
    // their format from `floats` by component count: 2, 3 or 4 give 32-bit RG, RGB or RGBA, so a
    // 3-component attribute becomes R32G32B32_SFLOAT.
    for (int i = 0; i < GX_HOST_VERTEX_ATTRIBUTES; i++) {
        const gx_vertex_attribute *a = &gx_host_vertex_layout[i];
        attributes[i] = {a->location, 0, a->kind ? VK_FORMAT_R8G8B8A8_UINT : floats[a->components], a->offset};
    }
    VkVertexInputBindingDescription binding = {0, GX_HOST_VERTEX_BYTES, VK_VERTEX_INPUT_RATE_VERTEX};
    VkPipelineVertexInputStateCreateInfo input = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    input.vertexBindingDescriptionCount = 1;
    input.pVertexBindingDescriptions = &binding;
    input.vertexAttributeDescriptionCount = GX_HOST_VERTEX_ATTRIBUTES;
    input.pVertexAttributeDescriptions = attributes;
    VkPipelineInputAssemblyStateCreateInfo assembly = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // The viewport and scissor match the 1x1 target.
    VkViewport viewport = {0, 0, 1, 1, 0, 1};
    VkRect2D scissor = {{0, 0}, {1, 1}};
    VkPipelineViewportStateCreateInfo view = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    view.viewportCount = view.scissorCount = 1;
    view.pViewports = &viewport;
    view.pScissors = &scissor;
    VkPipelineRasterizationStateCreateInfo raster = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend = {};
    // 15 enables R, G, B and A writes. Blending stays off, so the fragment output lands in the
    // target unchanged.
    blend.colorWriteMask = 15;
    VkPipelineColorBlendStateCreateInfo blending = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blending.attachmentCount = 1;
    blending.pAttachments = &blend;
    // Left zeroed, so depth and stencil tests are off; the render pass has no depth attachment.
    VkPipelineDepthStencilStateCreateInfo depth = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // With no fragment module only stages[0] is passed, and rasterization is discarded, leaving
    // the vertex stage alone to run for capture.
    raster.rasterizerDiscardEnable = fragment == VK_NULL_HANDLE;
    VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = fragment ? 2 : 1;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &view;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blending;
    info.layout = r->pipeline_layout;
    info.renderPass = r->pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    vkCreateGraphicsPipelines(vk.device, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline);
    return pipeline;
}

// The program of the registers as they stand: both recipes read, both texts written, compiled and
// put into one pipeline on the test device. `error` says what failed when the pipeline is null.
struct gx_render_program {
    // The two recipes and the pixel values come straight from gx_tev_read and gx_transform_read;
    // both shader texts are generated from them.
    gx_tev_recipe tev;
    gx_transform_recipe transform;
    gx_pixel_values values;
    gx_text vertex_text, fragment_text;
    VkShaderModule modules[2];
    VkPipeline pipeline;
    std::string error;
};

// The vertex text is compiled as kind 0 and the fragment text as kind 1. The first failure returns
// at once with `error` filled and every handle null.
inline void gx_render_program_build(gx_render *r, gx_render_program *p) {
    gx_tev_read(&p->tev, &p->values);
    gx_transform_read(&p->tev, &p->transform);
    p->vertex_text = {};
    p->fragment_text = {};
    gx_transform_write_shader(&p->transform, &p->vertex_text);
    gx_tev_write_shader(&p->tev, false, &p->fragment_text);
    std::vector<uint32_t> vertex_words, fragment_words;
    // Nulls are set before compiling so that a failed build still leaves handles
    // gx_render_program_free can pass to vkDestroy*, which ignores VK_NULL_HANDLE.
    p->modules[0] = p->modules[1] = VK_NULL_HANDLE;
    p->pipeline = VK_NULL_HANDLE;
    if (!gx_shader_compile(0, p->vertex_text.bytes, false, &vertex_words, &p->error) ||
        !gx_shader_compile(1, p->fragment_text.bytes, false, &fragment_words, &p->error))
        return;
    p->modules[0] = gx_render_module(vertex_words);
    p->modules[1] = gx_render_module(fragment_words);
    p->pipeline = gx_render_pipeline(r, p->modules[0], p->modules[1]);
}

inline void gx_render_program_free(gx_render_program *p) {
    vkDestroyPipeline(vk.device, p->pipeline, nullptr);
    vkDestroyShaderModule(vk.device, p->modules[0], nullptr);
    vkDestroyShaderModule(vk.device, p->modules[1], nullptr);
    gx_text_free(&p->vertex_text);
    gx_text_free(&p->fragment_text);
}

// Uploads the eight texels (RGBA8 each) into the textures, leaving them ready to sample.
inline void gx_render_record_textures(gx_render *r, const uint8_t texels[8][4]) {
    // Texel i sits at byte 4 * i of upload and is copied into texture i from there. Each image
    // goes UNDEFINED → TRANSFER_DST → SHADER_READ_ONLY, with the second barrier ordering the copy
    // before fragment-shader reads.
    memcpy(r->upload.mapped, texels, 32);
    for (uint32_t i = 0; i < 8; i++) {
        VkImageMemoryBarrier barrier = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = r->textures[i];
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        vkCmdPipelineBarrier(r->commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                             nullptr, 1, &barrier);
        VkBufferImageCopy copy = {};
        copy.bufferOffset = 4 * i;
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {1, 1, 1};
        vkCmdCopyBufferToImage(r->commands, r->upload.buffer, r->textures[i], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
        vkCmdPipelineBarrier(r->commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr,
                             0, nullptr, 1, &barrier);
    }
}

// Begins the pass over the target (cleared to `clear`) and binds the pipeline, the sets and the
// three vertices.
inline void gx_render_begin_pass(gx_render *r, VkPipeline pipeline, const float clear[4]) {
    VkClearValue value = {};
    // The clear colour is copied as four floats into value.color.float32.
    memcpy(value.color.float32, clear, 16);
    VkRenderPassBeginInfo pass = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    pass.renderPass = r->pass;
    pass.framebuffer = r->framebuffer;
    pass.renderArea = {{0, 0}, {1, 1}};
    pass.clearValueCount = 1;
    pass.pClearValues = &value;
    vkCmdBeginRenderPass(r->commands, &pass, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdBindPipeline(r->commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // Binds both sets starting at set 0, so the pipeline sees the blocks as set 0 and the maps as
    // set 1.
    vkCmdBindDescriptorSets(r->commands, VK_PIPELINE_BIND_POINT_GRAPHICS, r->pipeline_layout, 0, 2, r->sets, 0, nullptr);
    VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(r->commands, 0, 1, &r->vertices.buffer, &offset);
}

inline void gx_render_start_commands(gx_render *r) {
    VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // Each recording is submitted once and then recorded afresh.
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(r->commands, &begin);
}

// Ends the commands with a barrier from `stage`/`access` to the host, submits them and waits.
inline void gx_render_submit(gx_render *r, VkPipelineStageFlags stage, VkAccessFlags access) {
    // The barrier makes the writes of `stage` visible to host reads. With no fence,
    // vkQueueWaitIdle blocks until the work is done, so mapped memory holds the results when this
    // returns.
    VkMemoryBarrier host = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, access, VK_ACCESS_HOST_READ_BIT};
    vkCmdPipelineBarrier(r->commands, stage, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0, nullptr, 0, nullptr);
    vkEndCommandBuffer(r->commands);
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &r->commands;
    vkQueueSubmit(vk.queue, 1, &submit, VK_NULL_HANDLE);
    vkQueueWaitIdle(vk.queue);
}

// Draws `vertex` three times (positions moved to cover the pixel) with the blocks already in
// r->blocks and returns the pixel; the target is first cleared to `clear`.
inline void gx_render_draw(gx_render *r, VkPipeline pipeline, const gx_host_vertex *vertex, const uint8_t texels[8][4],
                           const float clear[4], uint8_t pixel[4]) {
    // One oversized triangle spans the whole [-1, 1] square, so it covers the single pixel's
    // centre. Only the positions change; every other attribute is copied from `vertex`, so the
    // varyings are the same at every corner.
    static const float corners[3][2] = {{-1, -1}, {3, -1}, {-1, 3}};
    // The vertices are written through the mapped pointer before the commands are submitted.
    gx_host_vertex *vertices = (gx_host_vertex *)r->vertices.mapped;
    for (int i = 0; i < 3; i++) {
        vertices[i] = *vertex;
        vertices[i].position[0] = corners[i][0];
        vertices[i].position[1] = corners[i][1];
    }
    gx_render_start_commands(r);
    gx_render_record_textures(r, texels);
    gx_render_begin_pass(r, pipeline, clear);
    vkCmdDraw(r->commands, 3, 1, 0, 0);
    vkCmdEndRenderPass(r->commands);
    VkBufferImageCopy copy = {};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {1, 1, 1};
    // After the pass the target is already in TRANSFER_SRC_OPTIMAL, and the render pass dependency
    // orders this copy after the colour writes.
    vkCmdCopyImageToBuffer(r->commands, r->target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r->readback.buffer, 1, &copy);
    gx_render_submit(r, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    // Invalidating the range lets the host see the device's write even if the readback memory is
    // not coherent.
    VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, r->readback.memory, 0, VK_WHOLE_SIZE};
    vkInvalidateMappedMemoryRanges(vk.device, 1, &range);
    memcpy(pixel, r->readback.mapped, 4);
}

// ---- capturing vertex outputs with transform feedback ----

// Every output of the vertex stage lands in a 176-byte record per vertex: varying n at 16 n, the
// position at 160.
#define GX_CAPTURE_STRIDE 176u
// GX_VARYING puts varying n at byte 16 * n of transform feedback buffer 0, and gl_Position sits at
// 160. For example, varying 9 takes bytes 144 to 159, so varyings 0 to 9 fit before the position
// in the 176-byte record.
#define GX_CAPTURE_PREAMBLE                                                                                            \
    "#version 450\n#define GX_VARYING(n) layout(location = n, xfb_buffer = 0, xfb_offset = (n) * 16)\n"                \
    "#define GX_BLOCK(n) layout(std140, set = 0, binding = n)\n#define GX_MAP(n) layout(set = 1, binding = n)\n"        \
    "#define GX_BOUNDING_BOX layout(std430, set = 2, binding = 0)\n#define GX_DEPTH(z, w) ((z) + (w))\n"                 \
    "layout(xfb_buffer = 0, xfb_stride = 176) out;\n"                                                                  \
    "out gl_PerVertex { layout(xfb_buffer = 0, xfb_offset = 160) vec4 gl_Position; };\n"

// A second device on the same card with transform feedback on; while it exists it stands in
// for the renderer's device in `vk`.
struct gx_capture {
    // device is the feedback device; saved_device and saved_queue are what `vk` held before,
    // restored by gx_capture_end. The three function pointers belong to `device`.
    VkDevice device, saved_device;
    VkQueue saved_queue;
    PFN_vkCmdBindTransformFeedbackBuffersEXT bind;
    PFN_vkCmdBeginTransformFeedbackEXT begin;
    PFN_vkCmdEndTransformFeedbackEXT end;
};

// Returns false with `vk` untouched if the card does not offer transform feedback or the device
// cannot be created. On success, vk.device and vk.queue point at the new device until
// gx_capture_end. A gx_render made in between lives on that device and must be destroyed before
// gx_capture_end.
inline bool gx_capture_begin(gx_capture *c) {
    *c = {};
    uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(vk.physical_device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateDeviceExtensionProperties(vk.physical_device, nullptr, &count, extensions.data());
    bool offered = false;
    for (const VkExtensionProperties &e : extensions)
        offered |= !strcmp(e.extensionName, VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME);
    if (!offered)
        return false;
    // Only the transformFeedback feature is enabled, with one queue in the renderer's queue
    // family.
    VkPhysicalDeviceTransformFeedbackFeaturesEXT feedback = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TRANSFORM_FEEDBACK_FEATURES_EXT};
    feedback.transformFeedback = VK_TRUE;
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = vk.queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    const char *names[1] = {VK_EXT_TRANSFORM_FEEDBACK_EXTENSION_NAME};
    VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.pNext = &feedback;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = names;
    if (vkCreateDevice(vk.physical_device, &info, nullptr, &c->device) != VK_SUCCESS)
        return false;
    c->saved_device = vk.device;
    c->saved_queue = vk.queue;
    vk.device = c->device;
    vkGetDeviceQueue(c->device, vk.queue_family, 0, &vk.queue);
    c->bind = (PFN_vkCmdBindTransformFeedbackBuffersEXT)vkGetDeviceProcAddr(c->device, "vkCmdBindTransformFeedbackBuffersEXT");
    c->begin = (PFN_vkCmdBeginTransformFeedbackEXT)vkGetDeviceProcAddr(c->device, "vkCmdBeginTransformFeedbackEXT");
    c->end = (PFN_vkCmdEndTransformFeedbackEXT)vkGetDeviceProcAddr(c->device, "vkCmdEndTransformFeedbackEXT");
    return true;
}

// Destroys the feedback device before handing `vk` back, so every object made on it must already
// be gone.
inline void gx_capture_end(gx_capture *c) {
    vkDestroyDevice(c->device, nullptr);
    vk.device = c->saved_device;
    vk.queue = c->saved_queue;
}

// Runs the vertex stage of `pipeline` on three vertices and copies their output records out.
inline void gx_capture_run(gx_render *r, gx_capture *c, VkPipeline pipeline, const gx_host_vertex vertices[3],
                           vk_ring *feedback, uint8_t *out) {
    // The records are zeroed first, so an output the stage does not write reads back as zero.
    memcpy(r->vertices.mapped, vertices, 3 * sizeof(gx_host_vertex));
    memset(feedback->mapped, 0, 3 * GX_CAPTURE_STRIDE);
    gx_render_start_commands(r);
    const float clear[4] = {};
    // A render pass is begun even for capture because a draw must sit inside one. A pipeline built
    // with no fragment module discards the rasterization.
    gx_render_begin_pass(r, pipeline, clear);
    // Binds the three 176-byte records, 528 bytes, at the start of `feedback`, which must be at
    // least that large and mapped.
    VkDeviceSize offset = 0, size = 3 * GX_CAPTURE_STRIDE;
    c->bind(r->commands, 0, 1, &feedback->buffer, &offset, &size);
    c->begin(r->commands, 0, 0, nullptr, nullptr);
    vkCmdDraw(r->commands, 3, 1, 0, 0);
    c->end(r->commands, 0, 0, nullptr, nullptr);
    vkCmdEndRenderPass(r->commands);
    // The final barrier runs from the transform feedback stage to the host, so `out` gets the
    // finished records.
    gx_render_submit(r, VK_PIPELINE_STAGE_TRANSFORM_FEEDBACK_BIT_EXT, VK_ACCESS_TRANSFORM_FEEDBACK_WRITE_BIT_EXT);
    memcpy(out, feedback->mapped, 3 * GX_CAPTURE_STRIDE);
}
