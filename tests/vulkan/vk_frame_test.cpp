// The three frames in flight: beginning, submitting, rings, texture sets and retired resources.
#include "vulkan/offscreen.h"

#include <string.h>

// A small image of the kind a texture upload replaces every frame.
static void vk_frame_test_retire_an_image(void) {
    // Makes a 16×16 single-level image and its view, then hands them with their memory to
    // vk_retire. The next test expects retired objects to be gone once the slot is begun again.
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    vk_create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, 16, 16, 1,
                    &image, &memory);
    VkComponentMapping identity = {};
    VkImageView view = vk_create_view(image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 1, identity);
    vk_retire(image, view, memory);
}

TEST_F(OffscreenFrames, RunsHundredsOfFramesRetiringAfterTheirFence) {
    // 300 frames cycle through every slot many times. Each reuse of a slot must find empty rings
    // and an empty retired list.
    for (int i = 0; i < 300; i++) {
        vk_frame *frame = vk.current_frame;
        ASSERT_EQ(frame, &vk.frames[i % VK_FRAME_COUNT]);
        EXPECT_EQ(frame->retired_count, 0u) << "beginning the slot destroys what was retired to it";
        EXPECT_EQ(frame->vertex_ring.used + frame->staging_ring.used + frame->constant_ring.used + frame->index_ring.used, 0u);
        // Takes 4096 staging bytes and has the card fill them with i, so each frame has real work
        // behind its fence.
        uint64_t staged = vk_ring_take(&frame->staging_ring, 4096, 4);
        ASSERT_NE(staged, VK_RING_FULL);
        vkCmdFillBuffer(frame->commands, frame->staging_ring.buffer, staged, 4096, (uint32_t)i);
        // Three 132-byte pieces, aligned to 132.
        ASSERT_NE(vk_ring_take(&frame->vertex_ring, 132 * 3, 132), VK_RING_FULL);
        // i % 70 retires between 1 and 70 images per frame.
        for (int k = 0; k < 1 + i % 70; k++) // past the list's first capacity now and then
            vk_frame_test_retire_an_image();
        vk_frame_submit(frame, VK_NULL_HANDLE, VK_NULL_HANDLE);
        EXPECT_TRUE(frame->submitted);
        // The next slot in turn. The assertion at the loop's top checks it is slot i %
        // VK_FRAME_COUNT.
        vk_frame_begin(vk_frame_after(frame));
    }
}

TEST_F(OffscreenFrames, UploadCommandsRunBeforeTheFrame) {
    vk_frame *frame = vk.current_frame;
    // Two adjacent 4-byte pieces: the fill goes into source, and the copy reads source into copy.
    uint64_t source = vk_ring_take(&frame->staging_ring, 4, 4), copy = vk_ring_take(&frame->staging_ring, 4, 4);
    // Zeroed, so a stale value cannot pass the check.
    memset(frame->staging_ring.mapped + copy, 0, 4);
    // The fill is recorded in the upload command buffer, but the copy that reads it is recorded in
    // the frame's own. Reading 0x11223344 back therefore shows the upload commands ran first.
    vkCmdFillBuffer(vk_upload_commands(), frame->staging_ring.buffer, source, 4, 0x11223344);
    // Makes the fill's transfer write visible to the copy's transfer read.
    VkMemoryBarrier written = {VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                               VK_ACCESS_TRANSFER_READ_BIT};
    vkCmdPipelineBarrier(frame->commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &written,
                         0, nullptr, 0, nullptr);
    VkBufferCopy region = {source, copy, 4};
    vkCmdCopyBuffer(frame->commands, frame->staging_ring.buffer, frame->staging_ring.buffer, 1, &region);
    vk_frame_submit(frame, VK_NULL_HANDLE, VK_NULL_HANDLE);
    vk_frame_begin(frame); // waits for the frame's own fence
    uint32_t value = 0;
    memcpy(&value, frame->staging_ring.mapped + copy, 4);
    EXPECT_EQ(value, 0x11223344u);
}

TEST_F(OffscreenFrames, BeginningAnotherSlotSubmitsUnsubmittedWork) {
    vk_frame *first = vk.current_frame;
    uint64_t at = vk_ring_take(&first->staging_ring, 4, 4);
    // Zeroed first, so only the recorded fill can produce the expected value.
    memset(first->staging_ring.mapped + at, 0, 4);
    vkCmdFillBuffer(first->commands, first->staging_ring.buffer, at, 4, 0xCAFEF00D);
    // No picture was acquired, nothing submitted: the next frame begins all the same.
    vk_frame_begin(vk_frame_after(first));
    EXPECT_TRUE(first->submitted);
    EXPECT_FALSE(first->recording);
    // Moves on two more slots and then returns to the first. Beginning the first slot again waits
    // for its fence, so its fill has finished before the read.
    vk_frame_begin(vk_frame_after(vk.current_frame));
    vk_frame_begin(first);
    uint32_t value = 0;
    memcpy(&value, first->staging_ring.mapped + at, 4);
    EXPECT_EQ(value, 0xCAFEF00Du) << "the work recorded before the slot changed ran";
}

// Texture sets are allocated from pools only on cards without push descriptors.
class OffscreenTextureSets : public OffscreenDevice {
protected:
    void SetUp() override {
        OffscreenDevice::SetUp();
        // Without push descriptors, texture sets come from the frame's pools. The layouts are made
        // after this choice, then the frames, then slot 0 is begun.
        vk.push_descriptor = nullptr;
        vk_pipelines_make_layouts();
        vk_create_frames();
        vk_frame_begin(&vk.frames[0]);
    }
};

TEST_F(OffscreenTextureSets, AddsPoolsAsTheFrameNeedsThemAndEmptiesThemPerFrame) {
    vk_frame *frame = vk.current_frame;
    // One set more than a pool holds forces a second pool.
    for (int i = 0; i < VK_TEXTURE_SETS_PER_POOL + 1; i++)
        ASSERT_NE(vk_texture_set(frame), VK_NULL_HANDLE);
    EXPECT_EQ(frame->texture_pool_count, 2u);
    EXPECT_EQ(frame->texture_set_count, (uint32_t)VK_TEXTURE_SETS_PER_POOL + 1);
    vk_frame_submit(frame, VK_NULL_HANDLE, VK_NULL_HANDLE);
    // Beginning the same slot again waits for its work and resets its pools.
    vk_frame_begin(frame);
    EXPECT_EQ(frame->texture_set_count, 0u);
    EXPECT_EQ(frame->texture_pool_count, 2u) << "pools are kept and reset, not made again";
    EXPECT_NE(vk_texture_set(frame), VK_NULL_HANDLE);
    EXPECT_EQ(frame->texture_pool_count, 2u);
}

TEST_F(OffscreenTextureSets, StopsAtTheTextureSetLimitOfOneFrame) {
    // The threadsafe style runs the death test in a freshly started child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Takes VK_TEXTURE_POOL_LIMIT × VK_TEXTURE_SETS_PER_POOL sets, all of which must succeed. The
    // printed marker then proves that the stop comes from the one extra set.
    auto take_too_many = [] {
        for (int i = 0; i < VK_TEXTURE_POOL_LIMIT * VK_TEXTURE_SETS_PER_POOL; i++)
            (void)vk_texture_set(vk.current_frame);
        fprintf(stderr, "took every set allowed\n");
        (void)vk_texture_set(vk.current_frame);
    };
    EXPECT_EXIT(take_too_many(), ::testing::ExitedWithCode(10),
                "took every set allowed\nstop: vulkan: too many texture changes in one frame");
}
