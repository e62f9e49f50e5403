// The three frames in flight and the resources they retire.
//
// Each frame slot owns a command pool with two primary command buffers (the frame's own commands
// and the upload commands that run ahead of them), a fence, the semaphore its swapchain acquire
// signals, four rings (vertices, constants, staging, indices), its constants descriptor set, up to
// 16 texture descriptor pools and the list of resources retired to it. The slots are used in turn,
// so the host records one frame while the card runs the two before it.
//
// States of a slot and the function that moves it:
//   idle --vk_frame_begin--> recording --vk_frame_submit--> submitted --vk_frame_begin--> recording
// vk_frame_begin on a submitted slot first waits for its fence; that wait is the only place a
// finished frame's resources are known to be free, so the retired list is destroyed there.
//
// Invariants:
//   1. A resource that recorded work may use is never destroyed at once: vk_retire puts it on the
//      current frame's list and it dies when that slot is next begun, after its fence.
//   2. Recorded work is never dropped: beginning a slot while the current frame is still recording
//      submits the current frame first (a present that acquired no window image, a frame with no
//      window at all, a restart in the same slot).
//   3. A submission waits only on a semaphore that something has signalled or will signal, so no
//      submission waits forever (the swapchain module passes `acquired` only after an acquire).
//
// Names kept as agreed: vk_create_frames, vk_upload_commands, vk_texture_set, vk_retire.
//
// Threads: the thread that records graphics work.
#include "vulkan/vulkan.h"

#include "launcher/launcher.h"
#include "runtime/runtime.h"

#include <assert.h>
#include <stdlib.h>

// ---- making and destroying ----

static void vk_frame_write_constants_set(vk_frame *frame) {
    VkDescriptorSetAllocateInfo allocate = {};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = vk.descriptor_pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &vk.constants_layout;
    vk_check(vkAllocateDescriptorSets(vk.device, &allocate, &frame->constants_set), "allocating a descriptor set");
    VkDescriptorBufferInfo blocks[VK_CONSTANT_BLOCKS];
    VkWriteDescriptorSet writes[VK_CONSTANT_BLOCKS];
    for (uint32_t i = 0; i < VK_CONSTANT_BLOCKS; i++) {
        blocks[i] = {frame->constant_ring.buffer, 0, VK_CONSTANT_BLOCK_BYTES};
        writes[i] = {};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = frame->constants_set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        writes[i].pBufferInfo = &blocks[i];
    }
    vkUpdateDescriptorSets(vk.device, VK_CONSTANT_BLOCKS, writes, 0, nullptr);
}

static void vk_frame_make_commands(vk_frame *frame) {
    VkCommandPoolCreateInfo pool = {};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = vk.queue_family;
    vk_check(vkCreateCommandPool(vk.device, &pool, nullptr, &frame->command_pool), "creating a command pool");
    VkCommandBufferAllocateInfo allocate = {};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = frame->command_pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 2;
    VkCommandBuffer buffers[2];
    vk_check(vkAllocateCommandBuffers(vk.device, &allocate, buffers), "creating command buffers");
    frame->commands = buffers[0];
    frame->upload_commands = buffers[1];
}

static void vk_frame_make_sync(vk_frame *frame) {
    VkFenceCreateInfo fence = {};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    vk_check(vkCreateFence(vk.device, &fence, nullptr, &frame->fence), "creating a fence");
    VkSemaphoreCreateInfo semaphore = {};
    semaphore.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    vk_check(vkCreateSemaphore(vk.device, &semaphore, nullptr, &frame->acquired), "creating a semaphore");
}

static void vk_frame_make(vk_frame *frame) {
    *frame = {};
    vk_frame_make_commands(frame);
    vk_frame_make_sync(frame);
    vk_create_ring(&frame->vertex_ring, VK_VERTEX_RING_BYTES, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    vk_create_ring(&frame->constant_ring, VK_CONSTANT_RING_BYTES, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    vk_create_ring(&frame->staging_ring, VK_STAGING_RING_BYTES,
                   VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    vk_create_ring(&frame->index_ring, VK_INDEX_RING_BYTES, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    vk_frame_write_constants_set(frame);
    frame->retired = (vk_retired_resource *)calloc(VK_RETIRED_FIRST_CAPACITY, sizeof *frame->retired);
    if (!frame->retired)
        stop_now(STOP_LIBRARY, "vulkan: no memory for the list of retired resources\n");
    frame->retired_capacity = VK_RETIRED_FIRST_CAPACITY;
}

void vk_create_frames(void) {
    assert(vk.device && vk.constants_layout && vk.descriptor_pool);
    for (vk_frame &frame : vk.frames)
        vk_frame_make(&frame);
    vk.current_frame = nullptr;
}

static void vk_frame_destroy_retired(vk_frame *frame) {
    for (uint32_t i = 0; i < frame->retired_count; i++)
        vk_destroy_image(frame->retired[i].image, frame->retired[i].view, frame->retired[i].memory);
    frame->retired_count = 0;
}

static void vk_frame_destroy(vk_frame *frame) {
    if (!frame->command_pool)
        return;
    vk_frame_destroy_retired(frame);
    free(frame->retired);
    for (uint32_t i = 0; i < frame->texture_pool_count; i++)
        vkDestroyDescriptorPool(vk.device, frame->texture_pools[i], nullptr);
    vk_destroy_ring(&frame->vertex_ring);
    vk_destroy_ring(&frame->constant_ring);
    vk_destroy_ring(&frame->staging_ring);
    vk_destroy_ring(&frame->index_ring);
    vkDestroyFence(vk.device, frame->fence, nullptr);
    vkDestroySemaphore(vk.device, frame->acquired, nullptr);
    vkDestroyCommandPool(vk.device, frame->command_pool, nullptr);
    *frame = {};
}

void vk_destroy_frames(void) {
    if (vk.device)
        vkDeviceWaitIdle(vk.device);
    for (vk_frame &frame : vk.frames)
        vk_frame_destroy(&frame);
    vk.current_frame = nullptr;
}

// ---- beginning and submitting ----

static void vk_begin_commands(VkCommandBuffer commands) {
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vk_check(vkBeginCommandBuffer(commands, &begin), "starting commands");
}

// Waits for the slot's last submission; afterwards nothing of it is in use on the card. A timeline
// recording shows the wait.
static void vk_frame_wait(vk_frame *frame) {
    if (!frame->submitted)
        return;
    bool marked = timeline_is_on();
    if (marked)
        timeline_mark("waiting for the chip", 'B');
    vk_check(vkWaitForFences(vk.device, 1, &frame->fence, VK_TRUE, UINT64_MAX), "waiting for the card");
    if (marked)
        timeline_mark("waiting for the chip", 'E');
    vk_check(vkResetFences(vk.device, 1, &frame->fence), "resetting a fence");
    frame->submitted = false;
}

static void vk_frame_empty(vk_frame *frame) {
    vk_frame_destroy_retired(frame);
    for (uint32_t i = 0; i < frame->texture_pool_count; i++)
        vk_check(vkResetDescriptorPool(vk.device, frame->texture_pools[i], 0), "resetting a descriptor pool");
    frame->texture_set_count = 0;
    frame->vertex_ring.used = 0;
    frame->constant_ring.used = 0;
    frame->staging_ring.used = 0;
    frame->index_ring.used = 0;
    frame->upload_begun = false;
}

void vk_frame_begin(vk_frame *frame) {
    if (vk.current_frame && vk.current_frame->recording)
        vk_frame_submit(vk.current_frame, VK_NULL_HANDLE, VK_NULL_HANDLE); // keeps invariant 2
    vk_frame_wait(frame);
    vk_frame_empty(frame);
    vk_check(vkResetCommandPool(vk.device, frame->command_pool, 0), "resetting commands");
    vk_begin_commands(frame->commands);
    frame->recording = true;
    vk.current_frame = frame;
}

vk_frame *vk_frame_after(const vk_frame *frame) {
    if (!frame)
        return &vk.frames[0];
    return &vk.frames[(frame - vk.frames + 1) % VK_FRAME_COUNT];
}

VkCommandBuffer vk_upload_commands(void) {
    vk_frame *frame = vk.current_frame;
    assert(frame && frame->recording);
    if (!frame->upload_begun) {
        vk_begin_commands(frame->upload_commands);
        frame->upload_begun = true;
    }
    return frame->upload_commands;
}

void vk_frame_submit(vk_frame *frame, VkSemaphore wait, VkSemaphore signal) {
    assert(frame->recording);
    VkCommandBuffer buffers[2];
    uint32_t count = 0;
    if (frame->upload_begun) {
        vk_check(vkEndCommandBuffer(frame->upload_commands), "finishing commands");
        buffers[count++] = frame->upload_commands;
    }
    vk_check(vkEndCommandBuffer(frame->commands), "finishing commands");
    buffers[count++] = frame->commands;
    VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = wait ? 1 : 0;
    submit.pWaitSemaphores = wait ? &wait : nullptr;
    submit.pWaitDstStageMask = wait ? &wait_stage : nullptr;
    submit.commandBufferCount = count;
    submit.pCommandBuffers = buffers;
    submit.signalSemaphoreCount = signal ? 1 : 0;
    submit.pSignalSemaphores = signal ? &signal : nullptr;
    vk_check(vkQueueSubmit(vk.queue, 1, &submit, frame->fence), "submitting commands");
    frame->recording = false;
    frame->upload_begun = false;
    frame->submitted = true;
}

// ---- texture sets ----

static void vk_frame_add_texture_pool(vk_frame *frame) {
    if (frame->texture_pool_count >= VK_TEXTURE_POOL_LIMIT)
        stop_now(STOP_LIBRARY, "vulkan: too many texture changes in one frame\n");
    VkDescriptorPoolSize samplers = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                     VK_TEXTURE_SETS_PER_POOL * VK_TEXTURE_MAPS};
    VkDescriptorPoolCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = VK_TEXTURE_SETS_PER_POOL;
    info.poolSizeCount = 1;
    info.pPoolSizes = &samplers;
    VkDescriptorPool *pool = &frame->texture_pools[frame->texture_pool_count];
    vk_check(vkCreateDescriptorPool(vk.device, &info, nullptr, pool), "creating a descriptor pool");
    frame->texture_pool_count++;
}

VkDescriptorSet vk_texture_set(vk_frame *frame) {
    assert(vk.textures_layout);
    if (frame->texture_set_count == VK_TEXTURE_SETS_PER_POOL * frame->texture_pool_count)
        vk_frame_add_texture_pool(frame);
    VkDescriptorSetAllocateInfo allocate = {};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = frame->texture_pools[frame->texture_set_count / VK_TEXTURE_SETS_PER_POOL];
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &vk.textures_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    vk_check(vkAllocateDescriptorSets(vk.device, &allocate, &set), "allocating a descriptor set");
    frame->texture_set_count++;
    return set;
}

// ---- retiring ----

void vk_retire(VkImage image, VkImageView view, VkDeviceMemory memory) {
    vk_frame *frame = vk.current_frame;
    if (!frame) {
        // Nothing was ever recorded, so nothing can be using it.
        vk_destroy_image(image, view, memory);
        return;
    }
    if (frame->retired_count == frame->retired_capacity) {
        uint32_t capacity = frame->retired_capacity * 2;
        void *grown = realloc(frame->retired, capacity * sizeof *frame->retired);
        if (!grown)
            stop_now(STOP_LIBRARY, "vulkan: no memory for the list of retired resources\n");
        frame->retired = (vk_retired_resource *)grown;
        frame->retired_capacity = capacity;
    }
    frame->retired[frame->retired_count++] = {image, view, memory};
}
