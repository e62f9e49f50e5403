// The window's swapchain and showing a frame's picture in it.
//
// The swapchain's images are only ever transfer destinations: a picture is blitted (or cleared)
// into one and presented. Each image has its own semaphore, signalled by the submission that put
// the picture there and waited on by the present; each frame slot has the semaphore its acquire
// signals. Acquires never wait (time-out 0): when no image is ready the picture is dropped rather
// than the game held up.
//
// Making the swapchain (vk_create_swapchain): the extent is the surface's current extent, or the
// window's size clamped to the surface's range when the surface leaves it open. Image count: the
// surface's minimum but at least 3, at most the surface's maximum. Surface format: B8G8R8A8_UNORM
// or R8G8B8A8_UNORM in the pass-through colour space scores 2, in any other colour space 1; the
// first best pair wins, or the first offered when none scores. Present mode: SKERRY_PRESENT names
// "fifo", "mailbox" or "immediate"; unset, fifo, then mailbox, then immediate.
//
// Invariants:
//   1. A swapchain of zero width or height is never made: a minimised window (or a surface that
//      reports a zero extent) keeps the old swapchain, marked stale, until the window has a size.
//   2. A frame's work is always submitted when its picture is shown, whether or not an image was
//      acquired; the frame waits on its `acquired` semaphore only when the acquire signalled it.
//   3. An acquired image is always presented, so its semaphores never stay signalled.
//
// The stall test (SKERRY_TEST_WINDOW_STALL=N) makes the N-th picture put in the window wait on the
// card for an event a helper thread sets a second later, so hang detection can be tried for real.
//
// Names kept as agreed: vk_create_swapchain, vk_swapchain_matches_window, vk_fit_picture,
// vk_clear_window_picture, vk_window_test_stall.
//
// Threads: the thread that records graphics work. The window's size comes from the window module,
// which the main thread keeps current.
#include "vulkan/vulkan.h"

#include "runtime/runtime.h"
#include "window/window.h"

#include <assert.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define VK_SWAPCHAIN_FORMAT_LIMIT 64
#define VK_SWAPCHAIN_MODE_LIMIT 16

struct vk_swapchain_state {
    char present_wanted[16]; // SKERRY_PRESENT, read when the module starts
    bool present_set;
    long stall_at;           // SKERRY_TEST_WINDOW_STALL: the picture to stall on, 0 for none
    long pictures;           // pictures put in the window so far
    VkEvent stall_event;     // destroyed when the module shuts down, after the device is idle
    bool acquire_fault_said; // an acquire error was reported; cleared when an acquire succeeds
};

static constinit vk_swapchain_state vk_swapchain = {};

static const struct {
    const char *name;
    VkPresentModeKHR mode;
} vk_swapchain_present_modes[] = {
    {"fifo", VK_PRESENT_MODE_FIFO_KHR},
    {"mailbox", VK_PRESENT_MODE_MAILBOX_KHR},
    {"immediate", VK_PRESENT_MODE_IMMEDIATE_KHR},
};

void vk_swapchain_init(void) {
    vk_swapchain = {};
    const char *wanted = getenv("SKERRY_PRESENT");
    vk_swapchain.present_set = wanted != nullptr;
    snprintf(vk_swapchain.present_wanted, sizeof vk_swapchain.present_wanted, "%s", wanted ? wanted : "");
    const char *stall = getenv("SKERRY_TEST_WINDOW_STALL");
    vk_swapchain.stall_at = stall ? atol(stall) : 0;
}

static void vk_swapchain_destroy_semaphores(void) {
    for (uint32_t i = 0; i < vk.swapchain_image_count; i++) {
        if (vk.image_semaphores[i])
            vkDestroySemaphore(vk.device, vk.image_semaphores[i], nullptr);
        vk.image_semaphores[i] = VK_NULL_HANDLE;
        vk.swapchain_images[i] = VK_NULL_HANDLE;
    }
    vk.swapchain_image_count = 0;
}

void vk_swapchain_shutdown(void) {
    if (vk.device) {
        vkDeviceWaitIdle(vk.device);
        vk_swapchain_destroy_semaphores();
        if (vk.swapchain)
            vkDestroySwapchainKHR(vk.device, vk.swapchain, nullptr);
        if (vk_swapchain.stall_event)
            vkDestroyEvent(vk.device, vk_swapchain.stall_event, nullptr);
    }
    vk.swapchain = VK_NULL_HANDLE;
    vk.swapchain_stale = false;
    vk_swapchain.stall_event = VK_NULL_HANDLE;
    vk_swapchain.pictures = 0;
}

// ---- choices ----

int vk_swapchain_choose_format(const VkSurfaceFormatKHR *formats, int count) {
    int best = 0, best_score = 0;
    for (int i = 0; i < count; i++) {
        bool plain = formats[i].format == VK_FORMAT_B8G8R8A8_UNORM || formats[i].format == VK_FORMAT_R8G8B8A8_UNORM;
        int score = !plain ? 0 : formats[i].colorSpace == VK_COLOR_SPACE_PASS_THROUGH_EXT ? 2 : 1;
        if (score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

static bool vk_swapchain_offers(const VkPresentModeKHR *offered, int count, VkPresentModeKHR mode) {
    for (int i = 0; i < count; i++) {
        if (offered[i] == mode)
            return true;
    }
    return false;
}

VkPresentModeKHR vk_swapchain_choose_present_mode(const VkPresentModeKHR *offered, int count, const char *wanted,
                                                  bool *wanted_missing) {
    *wanted_missing = false;
    if (wanted) {
        for (const auto &row : vk_swapchain_present_modes) {
            if (strcmp(row.name, wanted) == 0 && vk_swapchain_offers(offered, count, row.mode))
                return row.mode;
        }
        *wanted_missing = true;
        return VK_PRESENT_MODE_FIFO_KHR;
    }
    for (const auto &row : vk_swapchain_present_modes) {
        if (vk_swapchain_offers(offered, count, row.mode))
            return row.mode;
    }
    return VK_PRESENT_MODE_FIFO_KHR;
}

uint32_t vk_swapchain_image_count_for(const VkSurfaceCapabilitiesKHR *capabilities) {
    uint32_t count = capabilities->minImageCount < 3 ? 3 : capabilities->minImageCount;
    if (capabilities->maxImageCount > 0 && count > capabilities->maxImageCount)
        count = capabilities->maxImageCount;
    return count > VK_SWAPCHAIN_IMAGE_LIMIT ? VK_SWAPCHAIN_IMAGE_LIMIT : count;
}

static uint32_t vk_swapchain_clamp(uint32_t value, uint32_t low, uint32_t high) {
    return value < low ? low : value > high ? high : value;
}

VkExtent2D vk_swapchain_extent_for(const VkSurfaceCapabilitiesKHR *capabilities, uint32_t window_width,
                                   uint32_t window_height) {
    if (capabilities->currentExtent.width != 0xFFFFFFFFu)
        return capabilities->currentExtent;
    if (window_width == 0 || window_height == 0)
        return {0, 0};
    VkExtent2D low = capabilities->minImageExtent, high = capabilities->maxImageExtent;
    return {vk_swapchain_clamp(window_width, low.width, high.width),
            vk_swapchain_clamp(window_height, low.height, high.height)};
}

// ---- making the swapchain ----

static const char *vk_swapchain_space_name(VkColorSpaceKHR space) {
    if (space == VK_COLOR_SPACE_PASS_THROUGH_EXT)
        return "passed through";
    return space == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR ? "sRGB" : "other";
}

static VkSurfaceFormatKHR vk_swapchain_pick_format(void) {
    VkSurfaceFormatKHR formats[VK_SWAPCHAIN_FORMAT_LIMIT];
    uint32_t count = VK_SWAPCHAIN_FORMAT_LIMIT;
    VkResult result = vkGetPhysicalDeviceSurfaceFormatsKHR(vk.physical_device, vk.surface, &count, formats);
    if (result != VK_INCOMPLETE)
        vk_check(result, "reading the surface");
    if (count == 0)
        stop_now(STOP_LIBRARY, "vulkan: the window offers no picture formats\n");
    VkSurfaceFormatKHR chosen = formats[vk_swapchain_choose_format(formats, (int)count)];
    char line[1024];
    int used = snprintf(line, sizeof line, "vulkan: window pictures as format %d, color space %s (of %u offered:",
                        (int)chosen.format, vk_swapchain_space_name(chosen.colorSpace), count);
    for (uint32_t i = 0; i < count && used > 0 && (size_t)used < sizeof line; i++)
        used += snprintf(line + used, sizeof line - (size_t)used, " %d/%d", (int)formats[i].format, (int)formats[i].colorSpace);
    fprintf(stderr, "%s)\n", line);
    return chosen;
}

static VkPresentModeKHR vk_swapchain_pick_present_mode(void) {
    VkPresentModeKHR offered[VK_SWAPCHAIN_MODE_LIMIT];
    uint32_t count = VK_SWAPCHAIN_MODE_LIMIT;
    VkResult result = vkGetPhysicalDeviceSurfacePresentModesKHR(vk.physical_device, vk.surface, &count, offered);
    if (result != VK_INCOMPLETE)
        vk_check(result, "reading the surface");
    bool missing = false;
    const char *wanted = vk_swapchain.present_set ? vk_swapchain.present_wanted : nullptr;
    VkPresentModeKHR mode = vk_swapchain_choose_present_mode(offered, (int)count, wanted, &missing);
    if (missing)
        fprintf(stderr, "vulkan: the display doesn't offer %s, so pictures wait for its refresh\n", wanted);
    char line[256];
    const char *name = "fifo";
    int used = 0;
    for (const auto &row : vk_swapchain_present_modes) {
        if (row.mode == mode)
            name = row.name;
        if (vk_swapchain_offers(offered, (int)count, row.mode))
            used += snprintf(line + used, sizeof line - (size_t)used, " %s", row.name);
    }
    line[used] = 0;
    fprintf(stderr, "vulkan: pictures shown with %s (the display offers%s)\n", name, line);
    return mode;
}

static void vk_swapchain_fetch_images(void) {
    uint32_t count = 0;
    vk_check(vkGetSwapchainImagesKHR(vk.device, vk.swapchain, &count, nullptr), "reading the swapchain");
    if (count > VK_SWAPCHAIN_IMAGE_LIMIT)
        stop_now(STOP_LIBRARY, "vulkan: the window has %u pictures, more than the %d this renderer keeps\n", count,
                 VK_SWAPCHAIN_IMAGE_LIMIT);
    vk_check(vkGetSwapchainImagesKHR(vk.device, vk.swapchain, &count, vk.swapchain_images), "reading the swapchain");
    VkSemaphoreCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    for (uint32_t i = 0; i < count; i++)
        vk_check(vkCreateSemaphore(vk.device, &info, nullptr, &vk.image_semaphores[i]), "creating a semaphore");
    vk.swapchain_image_count = count;
}

static void vk_swapchain_make(const VkSurfaceCapabilitiesKHR *capabilities, VkExtent2D extent) {
    if (!(capabilities->supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT))
        stop_now(STOP_LIBRARY, "vulkan: the window's pictures can't be copied into\n");
    VkSurfaceFormatKHR format = vk_swapchain_pick_format();
    VkSwapchainCreateInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = vk.surface;
    info.minImageCount = vk_swapchain_image_count_for(capabilities);
    info.imageFormat = format.format;
    info.imageColorSpace = format.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = capabilities->currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = vk_swapchain_pick_present_mode();
    info.clipped = VK_TRUE;
    info.oldSwapchain = vk.swapchain;
    VkSwapchainKHR made = VK_NULL_HANDLE;
    vk_check(vkCreateSwapchainKHR(vk.device, &info, nullptr, &made), "creating the swapchain");
    vk_swapchain_destroy_semaphores();
    if (vk.swapchain)
        vkDestroySwapchainKHR(vk.device, vk.swapchain, nullptr);
    vk.swapchain = made;
    vk.swapchain_format = (uint32_t)format.format;
}

bool vk_create_swapchain(void) {
    assert(vk.device && vk.surface);
    vk_check(vkDeviceWaitIdle(vk.device), "waiting for the card");
    VkSurfaceCapabilitiesKHR capabilities;
    vk_check(vk.calls->surface_capabilities(vk.physical_device, vk.surface, &capabilities), "reading the surface");
    uint32_t window_width = 0, window_height = 0;
    window_size(&window_width, &window_height);
    VkExtent2D extent = vk_swapchain_extent_for(&capabilities, window_width, window_height);
    if (extent.width == 0 || extent.height == 0) {
        vk.swapchain_stale = true; // keeps invariant 1: try again once the window has a size
        return false;
    }
    vk_swapchain_make(&capabilities, extent);
    vk.swapchain_width = extent.width;
    vk.swapchain_height = extent.height;
    vk.window_width = window_width;
    vk.window_height = window_height;
    vk_swapchain_fetch_images();
    vk.swapchain_stale = false;
    return true;
}

bool vk_swapchain_matches_window(void) {
    uint32_t width = 0, height = 0;
    window_size(&width, &height);
    if (width == 0 || height == 0)
        return true;
    return width == vk.window_width && height == vk.window_height;
}

bool vk_swapchain_refresh(void) {
    if (!vk.surface || !vk.device)
        return false;
    if (vk.swapchain && !vk.swapchain_stale && vk_swapchain_matches_window())
        return false;
    return vk_create_swapchain();
}

// ---- showing pictures ----

bool vk_swapchain_acquire(uint32_t *index) {
    if (!vk.swapchain)
        return false;
    assert(vk.current_frame);
    uint32_t acquired = 0;
    VkResult result = vk.calls->acquire_image(vk.device, vk.swapchain, 0, vk.current_frame->acquired, VK_NULL_HANDLE,
                                              &acquired);
    if (result == VK_SUBOPTIMAL_KHR)
        vk.swapchain_stale = true;
    if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) {
        if (result == VK_ERROR_OUT_OF_DATE_KHR)
            vk.swapchain_stale = true;
        bool busy = result == VK_NOT_READY || result == VK_TIMEOUT || result == VK_ERROR_OUT_OF_DATE_KHR;
        if (!busy && !vk_swapchain.acquire_fault_said) {
            // A lost surface or device is a fault, not a busy window: said once, not every frame.
            fprintf(stderr, "vulkan: acquiring a window picture failed with %d; pictures are dropped\n", (int)result);
            vk_swapchain.acquire_fault_said = true;
        }
        return false; // no image and no signal: the picture is dropped
    }
    vk_swapchain.acquire_fault_said = false;
    assert(acquired < vk.swapchain_image_count);
    *index = acquired;
    return true;
}

void vk_swapchain_show(uint32_t index) {
    VkPresentInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &vk.image_semaphores[index];
    info.swapchainCount = 1;
    info.pSwapchains = &vk.swapchain;
    info.pImageIndices = &index;
    VkResult result = vk.calls->present(vk.queue, &info);
    if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_SUBOPTIMAL_KHR) {
        vk.swapchain_stale = true;
        return;
    }
    vk_check(result, "showing a picture");
}

static void vk_swapchain_barrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to) {
    bool first = from == VK_IMAGE_LAYOUT_UNDEFINED;
    // The acquire's semaphore is waited on at the transfer stage, so the transition starts there.
    vk_image_barrier(commands, image, VK_IMAGE_ASPECT_COLOR_BIT, from, to, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     first ? 0 : VK_ACCESS_TRANSFER_WRITE_BIT,
                     first ? VK_PIPELINE_STAGE_TRANSFER_BIT : VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                     first ? VK_ACCESS_TRANSFER_WRITE_BIT : 0);
}

void vk_clear_window_picture(VkCommandBuffer commands, VkImage image) {
    VkClearColorValue black = {};
    black.float32[3] = 1.0f;
    VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
}

// ---- the stall test ----

static void *vk_swapchain_release_stall(void *event) {
    sleep(1);
    vkSetEvent(vk.device, (VkEvent)event);
    return nullptr;
}

void vk_window_test_stall(VkCommandBuffer commands) {
    vk_swapchain.pictures++;
    if (vk_swapchain.stall_at <= 0 || vk_swapchain.pictures != vk_swapchain.stall_at || vk_swapchain.stall_event)
        return;
    VkEventCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_EVENT_CREATE_INFO;
    vk_check(vkCreateEvent(vk.device, &info, nullptr, &vk_swapchain.stall_event), "creating an event");
    vkCmdWaitEvents(commands, 1, &vk_swapchain.stall_event, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                    nullptr, 0, nullptr, 0, nullptr);
    fprintf(stderr, "window: test stall on picture %ld\n", vk_swapchain.pictures);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, vk_swapchain_release_stall, vk_swapchain.stall_event) == 0)
        pthread_detach(thread);
    else
        vkSetEvent(vk.device, vk_swapchain.stall_event); // no thread: no stall, rather than no end
}

// ---- presenting a frame ----

bool vk_swapchain_present_frame(vk_picture_recorder record, void *context) {
    vk_frame *frame = vk.current_frame;
    assert(frame && frame->recording);
    uint32_t index = 0;
    bool shown = vk_swapchain_acquire(&index);
    if (shown) {
        VkImage image = vk.swapchain_images[index];
        vk_swapchain_barrier(frame->commands, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        if (record)
            record(frame->commands, image, context);
        else
            vk_clear_window_picture(frame->commands, image);
        vk_window_test_stall(frame->commands);
        vk_swapchain_barrier(frame->commands, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
        vk_frame_submit(frame, frame->acquired, vk.image_semaphores[index]);
        vk_swapchain_show(index); // keeps invariant 3
    } else {
        vk_frame_submit(frame, VK_NULL_HANDLE, VK_NULL_HANDLE); // keeps invariant 2
    }
    vk_swapchain_refresh();
    vk_frame_begin(vk_frame_after(frame));
    return shown;
}

// ---- fitting the picture ----

void vk_fit_bars(uint32_t width, uint32_t height, uint32_t aspect_width, uint32_t aspect_height, uint32_t *side_bar,
                 uint32_t *top_bar) {
    *side_bar = 0;
    *top_bar = 0;
    if (aspect_width == 0 || aspect_height == 0)
        return;
    uint64_t tall = (uint64_t)height * aspect_width, wide = (uint64_t)width * aspect_height;
    if (tall < wide)
        *side_bar = (uint32_t)((width - tall / aspect_height) / 2);
    else if (wide < tall)
        *top_bar = (uint32_t)((height - wide / aspect_width) / 2);
}

bool vk_fit_picture(VkOffset3D corners[2]) {
    if (window_fills_picture() || vk.swapchain_width == 0 || vk.swapchain_height == 0)
        return false;
    uint32_t aspect_width = 0, aspect_height = 0;
    window_aspect(&aspect_width, &aspect_height);
    int64_t width = vk.swapchain_width, height = vk.swapchain_height;
    uint32_t side = 0, top = 0;
    vk_fit_bars((uint32_t)width, (uint32_t)height, aspect_width, aspect_height, &side, &top);
    if (side == 0 && top == 0)
        return false;
    for (int i = 0; i < 2; i++) {
        corners[i].x = (int32_t)(side + (width - 2 * side) * corners[i].x / width);
        corners[i].y = (int32_t)(top + (height - 2 * top) * corners[i].y / height);
    }
    return true;
}
