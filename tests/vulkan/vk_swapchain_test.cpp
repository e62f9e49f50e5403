// The window's swapchain: the choices made when it is made, fitting the picture, and showing frames
// in a real window (a private Xvfb), including the frames whose picture can't be shown.
#include "support/windowed.h"
#include "vulkan/vulkan.h"

#include <string.h>

#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// The chooser returns an index into the offered formats. The cases show that a UNORM format
// outranks an _SRGB-encoded one and that a pass-through colour space outranks sRGB nonlinear. In
// the third case, indices 1 and 2 both have pass-through and tie, so the earlier index 1 wins.
// When no format beats another, as in the last case, the first one offered is kept.
TEST(VkSwapchain, ChoosesPlainFormatsFirst) {
    const VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, through = VK_COLOR_SPACE_PASS_THROUGH_EXT;
    static const struct {
        const char *name;
        VkSurfaceFormatKHR formats[3];
        int count;
        int expected;
    } cases[] = {
        {"only an sRGB-encoded format: the first offered", {{VK_FORMAT_B8G8R8A8_SRGB, srgb}}, 1, 0},
        {"plain format after an sRGB-encoded one", {{VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}}, 2, 1},
        {"pass-through colour space wins",
         {{VK_FORMAT_R8G8B8A8_UNORM, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, through}, {VK_FORMAT_R8G8B8A8_UNORM, through}}, 3, 1},
        {"first of equal scores", {{VK_FORMAT_R8G8B8A8_UNORM, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}}, 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vk_swapchain_choose_format(c.formats, c.count), c.expected);
    }
}

// The cases give the order used when no mode is asked for: fifo, then mailbox, then immediate. A
// wanted name that is not offered, or that names no mode at all, falls back to fifo and reports it
// as missing.
TEST(VkSwapchain, ChoosesPresentMode) {
    const VkPresentModeKHR fifo = VK_PRESENT_MODE_FIFO_KHR, mailbox = VK_PRESENT_MODE_MAILBOX_KHR,
                           immediate = VK_PRESENT_MODE_IMMEDIATE_KHR;
    static const struct {
        const char *name;
        VkPresentModeKHR offered[3];
        int count;
        const char *wanted;
        VkPresentModeKHR expected;
        bool missing;
    } cases[] = {
        {"nothing asked: fifo first", {immediate, mailbox, fifo}, 3, nullptr, fifo, false},
        {"nothing asked, no fifo: mailbox", {immediate, mailbox}, 2, nullptr, mailbox, false},
        {"nothing asked, only immediate", {immediate}, 1, nullptr, immediate, false},
        {"asked for one offered", {fifo, immediate}, 2, "immediate", immediate, false},
        {"asked for mailbox, not offered", {fifo, immediate}, 2, "mailbox", fifo, true},
        {"asked for a name no row has", {fifo, mailbox}, 2, "vsync", fifo, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The flag starts as the opposite of the expected answer, so the check below passes only
        // if the chooser writes the flag in every case.
        bool missing = !c.missing;
        EXPECT_EQ(vk_swapchain_choose_present_mode(c.offered, c.count, c.wanted, &missing), c.expected);
        EXPECT_EQ(missing, c.missing);
    }
}

// The image counts fit max(3, minImageCount), capped by maxImageCount when that is nonzero. So
// minimum 2 gives 3, maximum 2 caps the 3 to 2, and minimum 4 stays 4. An extent of 0xFFFFFFFF
// takes the window size clamped into the surface's range: 1280x32 inside 64..1024 becomes 1024x64.
// A zero window side gives 0x0 even though the low bound is 1. A set currentExtent such as 800x600
// wins over the window.
TEST(VkSwapchain, ImageCountAndExtentFollowTheSurface) {
    static const struct {
        const char *name;
        uint32_t min_images, max_images;
        VkExtent2D current, low, high;
        uint32_t window_width, window_height;
        uint32_t expected_images;
        VkExtent2D expected_extent;
    } cases[] = {
        {"minimum 2 gets 3", 2, 0, {800, 600}, {1, 1}, {4096, 4096}, 1280, 720, 3, {800, 600}},
        {"maximum 2 gets 2", 1, 2, {800, 600}, {1, 1}, {4096, 4096}, 1280, 720, 2, {800, 600}},
        {"minimum 4 gets 4", 4, 8, {800, 600}, {1, 1}, {4096, 4096}, 1280, 720, 4, {800, 600}},
        {"open extent takes the window", 2, 0, {0xFFFFFFFF, 0xFFFFFFFF}, {1, 1}, {4096, 4096}, 1280, 720, 3, {1280, 720}},
        {"open extent clamped", 2, 0, {0xFFFFFFFF, 0xFFFFFFFF}, {64, 64}, {1024, 1024}, 1280, 32, 3, {1024, 64}},
        {"minimised: zero window", 2, 0, {0xFFFFFFFF, 0xFFFFFFFF}, {1, 1}, {4096, 4096}, 0, 720, 3, {0, 0}},
        {"minimised: zero surface", 2, 0, {0, 0}, {0, 0}, {0, 0}, 1280, 720, 3, {0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VkSurfaceCapabilitiesKHR capabilities = {};
        capabilities.minImageCount = c.min_images;
        capabilities.maxImageCount = c.max_images;
        capabilities.currentExtent = c.current;
        capabilities.minImageExtent = c.low;
        capabilities.maxImageExtent = c.high;
        EXPECT_EQ(vk_swapchain_image_count_for(&capabilities), c.expected_images);
        VkExtent2D extent = vk_swapchain_extent_for(&capabilities, c.window_width, c.window_height);
        EXPECT_EQ(extent.width, c.expected_extent.width);
        EXPECT_EQ(extent.height, c.expected_extent.height);
    }
}

// The bars are half the unused space. For 4:3 on 1920x1080 the picture is 1080*4/3 = 1440 wide, so
// each side bar is (1920-1440)/2 = 240. For 16:9 on 1280x1024 the picture is 1280*9/16 = 720 tall,
// so each top and bottom bar is (1024-720)/2 = 152. A zero aspect gives no bars.
TEST(VkSwapchain, FitsThePictureWithBars) {
    static const struct {
        const char *name;
        uint32_t width, height, aspect_width, aspect_height, side, top;
    } cases[] = {
        {"16:9 on 1920x1080: no bars", 1920, 1080, 16, 9, 0, 0},
        {"4:3 on 1920x1080: side bars", 1920, 1080, 4, 3, 240, 0},
        {"16:9 on 1280x1024: top and bottom", 1280, 1024, 16, 9, 0, 152},
        {"no aspect", 1280, 1024, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs start at 99 so the checks prove the function writes them even when the
        // answer is 0.
        uint32_t side = 99, top = 99;
        vk_fit_bars(c.width, c.height, c.aspect_width, c.aspect_height, &side, &top);
        EXPECT_EQ(side, c.side);
        EXPECT_EQ(top, c.top);
    }
    vk_init();
    vk.swapchain_width = 1280;
    vk.swapchain_height = 1024;
    VkOffset3D corners[2] = {{0, 0, 0}, {1280, 1024, 1}};
    EXPECT_TRUE(vk_fit_picture(corners)); // the shown aspect is 16:9 without a window
    EXPECT_EQ(corners[0].x, 0);
    EXPECT_EQ(corners[0].y, 152);
    EXPECT_EQ(corners[1].x, 1280);
    EXPECT_EQ(corners[1].y, 872);
}

// ---- in a real window ----

class VkSwapchainWindow : public Windowed {};

// The clear assumes the swapchain image is already in TRANSFER_DST_OPTIMAL layout when the
// callback runs, and it covers the one mip level and one layer.
static void vk_swapchain_test_paint(VkCommandBuffer commands, VkImage image, void *) {
    VkClearColorValue colour = {{0.2f, 0.4f, 0.6f, 1.0f}};
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
}

// The window's pixel as the X server holds it, 0xRRGGBB.
static uint32_t vk_swapchain_test_pixel_on_screen(int x, int y) {
    Display *display = glfwGetX11Display();
    // The sync makes the server finish the requests already sent before its pixels are read back.
    XSync(display, False);
    XImage *image = XGetImage(display, glfwGetX11Window(window_handle()), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0xFFFFFFFF;
    // Only the low 24 bits are kept, dropping anything XGetPixel returns above the RRGGBB value.
    uint32_t pixel = (uint32_t)XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

TEST_F(VkSwapchainWindow, ShowsFramesInTheWindow) {
    gx_vulkan_start_device();
    ASSERT_NE(vk.swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(vk.swapchain_width, 1280u);
    EXPECT_EQ(vk.swapchain_height, 720u);
    EXPECT_TRUE(vk_swapchain_matches_window());
    int shown = 0;
    // Each call adds 1 only when a picture reached the window, so the sum counts shown frames out
    // of up to 200 tries.
    for (int i = 0; i < 200; i++)
        shown += vk_swapchain_present_frame(vk_swapchain_test_paint, nullptr);
    EXPECT_GT(shown, 0);
    // The device is idled so the last presented frame has finished before the screen is read.
    vkDeviceWaitIdle(vk.device);
    uint32_t pixel = vk_swapchain_test_pixel_on_screen(640, 360);
    // 0.2, 0.4 and 0.6 of 255, through whichever of the two plain formats the window took.
    EXPECT_NEAR((pixel >> 16) & 0xFF, 51, 1);
    EXPECT_NEAR((pixel >> 8) & 0xFF, 102, 1);
    EXPECT_NEAR(pixel & 0xFF, 153, 1);
}

// Presents the EFB (cleared to 0.2, 0.4, 0.6) until a picture reaches the window.
static bool vk_swapchain_test_show_efb(void) {
    // Only 640x456 of the 640x528 cleared area is passed to present as visible.
    gx_rectangle visible = {0, 0, 640, 456};
    bool shown = false;
    // The loop stops at the first present that reports a picture shown, after at most 200 tries.
    for (int i = 0; i < 200 && !shown; i++) {
        gx_clear_request clear = {0, 0, 640, 528, {0.2f, 0.4f, 0.6f, 1.0f}, 1.0, true, true, true};
        vk_passes_clear(&clear);
        shown = vk_passes_present(&visible);
    }
    vkDeviceWaitIdle(vk.device);
    return shown;
}

TEST_F(VkSwapchainWindow, TheEfbIsBlittedIntoTheWindowBetweenBars) {
    gx_vulkan_start_device();
    vk_passes_make_render_passes();
    vk_passes_start();
    ASSERT_TRUE(vk_swapchain_test_show_efb());
    uint32_t middle = vk_swapchain_test_pixel_on_screen(640, 360);
    EXPECT_NEAR((middle >> 16) & 0xFF, 51, 1);
    EXPECT_NEAR((middle >> 8) & 0xFF, 102, 1);
    EXPECT_NEAR(middle & 0xFF, 153, 1);
    // A taller window: the 16:9 picture sits between black bars above and below.
    glfwSetWindowSize(window_handle(), 1280, 1024);
    // The resize reaches the swapchain only through polled window events and a following present,
    // so both run until the height matches or 50 rounds pass.
    for (int i = 0; i < 50 && vk.swapchain_height != 1024; i++) {
        glfwPollEvents();
        vk_swapchain_test_show_efb();
    }
    ASSERT_EQ(vk.swapchain_height, 1024u);
    ASSERT_TRUE(vk_swapchain_test_show_efb());
    EXPECT_EQ(vk_swapchain_test_pixel_on_screen(640, 40), 0u) << "the bar above";
    EXPECT_EQ(vk_swapchain_test_pixel_on_screen(640, 1000), 0u) << "the bar below";
    uint32_t inside = vk_swapchain_test_pixel_on_screen(640, 512);
    EXPECT_NEAR((inside >> 8) & 0xFF, 102, 1) << "the picture between them";
}

// Driver calls that report the window minimised, or no picture ready, while the test asks.
struct vk_swapchain_test_faults {
    // When set, the surface reports a zero extent, as the capabilities wrapper below shows.
    bool minimised;
    VkResult acquire_result; // VK_SUCCESS: the real acquire
    // This counts every acquire call, faulted or real, so a test can prove that no acquire was
    // tried.
    int acquires;
};
// This is shared by all the tests here, and each of them resets it with {} before installing the
// calls.
static vk_swapchain_test_faults vk_swapchain_test_fault;

static VkResult vk_swapchain_test_capabilities(VkPhysicalDevice card, VkSurfaceKHR surface,
                                               VkSurfaceCapabilitiesKHR *capabilities) {
    // The real query runs first so only the extents are overridden and the image counts stay the
    // card's own.
    VkResult result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(card, surface, capabilities);
    if (vk_swapchain_test_fault.minimised) {
        capabilities->currentExtent = {0, 0}; // what a minimised window's surface reports
        capabilities->minImageExtent = {0, 0};
        capabilities->maxImageExtent = {0, 0};
    }
    return result;
}

static VkResult vk_swapchain_test_acquire(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                                          VkSemaphore semaphore, VkFence fence, uint32_t *index) {
    // The count rises before the fault check, so faulted calls are counted too.
    vk_swapchain_test_fault.acquires++;
    if (vk_swapchain_test_fault.acquire_result != VK_SUCCESS)
        return vk_swapchain_test_fault.acquire_result;
    return vkAcquireNextImageKHR(device, swapchain, timeout, semaphore, fence, index);
}

// Memory and present go straight to the driver. Only the capability and acquire calls pass through
// the fault wrappers above.
static const vk_calls vk_swapchain_test_calls = {
    .memory_properties = vkGetPhysicalDeviceMemoryProperties,
    .allocate_memory = vkAllocateMemory,
    .surface_capabilities = vk_swapchain_test_capabilities,
    .acquire_image = vk_swapchain_test_acquire,
    .present = vkQueuePresentKHR,
};

// Records a fill of the current frame's staging ring; the value shows the work ran.
static uint64_t vk_swapchain_test_record_work(uint32_t value) {
    vk_frame *frame = vk.current_frame;
    // The fill takes 4 bytes at 4-byte alignment from the frame's staging ring.
    uint64_t at = vk_ring_take(&frame->staging_ring, 4, 4);
    // The host zeroes the bytes first, so reading the value back later proves the GPU fill ran
    // rather than leftover data.
    memset(frame->staging_ring.mapped + at, 0, 4);
    vkCmdFillBuffer(frame->commands, frame->staging_ring.buffer, at, 4, value);
    return at;
}

static uint32_t vk_swapchain_test_read_after_fence(vk_frame *frame, uint64_t at) {
    // The wait has no timeout, so the read below sees the frame's finished work.
    vkWaitForFences(vk.device, 1, &frame->fence, VK_TRUE, UINT64_MAX);
    uint32_t value = 0;
    memcpy(&value, frame->staging_ring.mapped + at, 4);
    return value;
}

TEST_F(VkSwapchainWindow, DroppedPicturesStillSubmitTheirWork) {
    vk_swapchain_test_fault = {};
    vk_use_calls(&vk_swapchain_test_calls);
    gx_vulkan_start_device();
    VkSwapchainKHR first = vk.swapchain;
    static const VkResult failures[] = {VK_NOT_READY, VK_TIMEOUT, VK_ERROR_OUT_OF_DATE_KHR};
    for (VkResult failure : failures) {
        SCOPED_TRACE(failure);
        vk_swapchain_test_fault.acquire_result = failure;
        // The frame is saved before presenting so the fence and ring read afterwards belong to the
        // frame that recorded the work.
        vk_frame *frame = vk.current_frame;
        // The value differs for each failure, so each round's read proves that round's own work
        // ran.
        uint64_t at = vk_swapchain_test_record_work(0xD00D0000u | (uint32_t)(-failure));
        EXPECT_FALSE(vk_swapchain_present_frame(nullptr, nullptr));
        EXPECT_TRUE(frame->submitted);
        EXPECT_EQ(vk_swapchain_test_read_after_fence(frame, at), 0xD00D0000u | (uint32_t)(-failure));
    }
    EXPECT_NE(vk.swapchain, first) << "an out-of-date swapchain is made again";
    vk_swapchain_test_fault.acquire_result = VK_SUCCESS;
    // The || stops at the first present that shows a picture, allowing up to three tries after the
    // swapchain was remade.
    EXPECT_TRUE(vk_swapchain_present_frame(nullptr, nullptr) || vk_swapchain_present_frame(nullptr, nullptr) ||
                vk_swapchain_present_frame(nullptr, nullptr));
}

TEST_F(VkSwapchainWindow, AnAcquireFaultIsSaidOnceAndTheWorkStillRuns) {
    vk_swapchain_test_fault = {};
    vk_use_calls(&vk_swapchain_test_calls);
    gx_vulkan_start_device();
    vk_swapchain_test_fault.acquire_result = VK_ERROR_SURFACE_LOST_KHR;
    // Stderr is captured across all three failing frames to check that the fault is reported only
    // once.
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 3; i++) {
        vk_frame *frame = vk.current_frame;
        uint64_t at = vk_swapchain_test_record_work(0x1057u + i);
        EXPECT_FALSE(vk_swapchain_present_frame(nullptr, nullptr));
        EXPECT_EQ(vk_swapchain_test_read_after_fence(frame, at), 0x1057u + i);
    }
    std::string said = testing::internal::GetCapturedStderr();
    // -1000000000 is the numeric value of VK_ERROR_SURFACE_LOST_KHR.
    const std::string line = "vulkan: acquiring a window picture failed with -1000000000; pictures are dropped\n";
    EXPECT_EQ(said, line);
    vk_swapchain_test_fault.acquire_result = VK_SUCCESS;
}

TEST_F(VkSwapchainWindow, MinimisedWindowGetsNoSwapchainUntilItHasASize) {
    vk_swapchain_test_fault = {};
    vk_swapchain_test_fault.minimised = true;
    vk_use_calls(&vk_swapchain_test_calls);
    gx_vulkan_start_device();
    // A zero-size surface at start leaves the swapchain unmade.
    EXPECT_EQ(vk.swapchain, VK_NULL_HANDLE);
    for (int i = 0; i < 6; i++) {
        vk_frame *frame = vk.current_frame;
        uint64_t at = vk_swapchain_test_record_work(0xF00 + (uint32_t)i);
        EXPECT_FALSE(vk_swapchain_present_frame(nullptr, nullptr));
        EXPECT_EQ(vk_swapchain_test_read_after_fence(frame, at), 0xF00u + (uint32_t)i);
    }
    EXPECT_EQ(vk.swapchain, VK_NULL_HANDLE);
    // No acquire was tried while there was no swapchain, yet each frame's work still ran.
    EXPECT_EQ(vk_swapchain_test_fault.acquires, 0);
    vk_swapchain_test_fault.minimised = false; // restored
    // One present after the size returns is enough to make the swapchain.
    vk_swapchain_present_frame(nullptr, nullptr);
    EXPECT_NE(vk.swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(vk.swapchain_width, 1280u);
    // Minimised again: the swapchain made before is kept, never one of zero size.
    VkSwapchainKHR kept = vk.swapchain;
    vk_swapchain_test_fault.minimised = true;
    // A zero-size surface makes creation fail but keeps the old handle and marks it stale.
    EXPECT_FALSE(vk_create_swapchain());
    EXPECT_EQ(vk.swapchain, kept);
    EXPECT_TRUE(vk.swapchain_stale);
}

TEST_F(VkSwapchainWindow, StallTestHoldsOnePictureForASecond) {
    // The switch is read only by vk_init, so Vulkan is shut down, the variable is set, init runs,
    // and the variable is unset at once so later inits do not see it.
    vk_shutdown();
    setenv("SKERRY_TEST_WINDOW_STALL", "2", 1);
    vk_init(); // reads the switch
    unsetenv("SKERRY_TEST_WINDOW_STALL");
    // The shutdown dropped the instance and surface, so they are made again for the fixture's
    // window.
    vk_create_instance_and_surface(window_handle());
    gx_vulkan_start_device();
    testing::internal::CaptureStderr();
    int shown = 0;
    for (int i = 0; i < 50 && shown < 3; i++)
        shown += vk_swapchain_present_frame(nullptr, nullptr);
    std::string said = testing::internal::GetCapturedStderr();
    // The idle wait succeeds only after the stalled picture has been released.
    EXPECT_EQ(vkDeviceWaitIdle(vk.device), VK_SUCCESS) << "the stalled picture is released";
    EXPECT_EQ(shown, 3);
    EXPECT_NE(said.find("window: test stall on picture 2"), std::string::npos) << said;
}
