// Fixtures for renderer tests on the real device with no window (lavapipe on these machines), with
// the Vulkan validation layers on: every test ends by insisting that they reported nothing.
#pragma once

#include "vulkan/vulkan.h"

#include <gtest/gtest.h>

#include <stdlib.h>

class OffscreenDevice : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SKERRY_VULKAN_VALIDATION", "1", 1);
        vk_init();
        vk_create_instance_and_surface(nullptr);
        vk_create_device();
    }
    void TearDown() override {
        vk_shutdown();
        EXPECT_EQ(vk_validation_message_count(), 0u) << "the validation layers reported problems (see above)";
    }
};

// The device with its descriptor layouts and the three frames, the first one begun.
class OffscreenFrames : public OffscreenDevice {
protected:
    void SetUp() override {
        OffscreenDevice::SetUp();
        vk_pipelines_make_layouts();
        vk_create_frames();
        vk_frame_begin(&vk.frames[0]);
    }
};
