// A fixture for tests that need the real game window: a private Xvfb, the window made by
// window_create (which also makes the Vulkan instance and surface), validation layers on, and the
// renderer started on demand. Every test ends by insisting the validation layers reported nothing.
#pragma once

#include "support/xvfb.h"
#include "vulkan/vulkan.h"
#include "window/window.h"

#include <gtest/gtest.h>

#include <stdlib.h>

class Windowed : public ::testing::Test {
protected:
    xvfb_server server = {};

    void SetUp() override {
        start_display();
        window_create();
    }
    // A private X server as DISPLAY, validation on, and no settings left over from the environment.
    void start_display() {
        ASSERT_TRUE(xvfb_start(&server, "1920x1080x24")) << "Xvfb is needed (package xvfb)";
        char display[32];
        xvfb_display_variable(&server, display, sizeof display);
        putenv(strdup(display));
        setenv("SKERRY_VULKAN_VALIDATION", "1", 1);
        unsetenv("SKERRY_SHADER_CACHE");
        unsetenv("SKERRY_ASPECT");
    }
    void TearDown() override {
        vk_shutdown();
        window_shutdown();
        xvfb_stop(&server);
        EXPECT_EQ(vk_validation_message_count(), 0u) << "the validation layers reported problems (see above)";
    }
};
