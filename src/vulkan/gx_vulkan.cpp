// The Vulkan back end's table: how the graphics front end and the window reach the renderer.
//
// The window asks the back end to prepare (GLFW makes a window without a client API) and, once the
// window exists, to make the instance and the window's surface on the main thread. The renderer
// itself starts on the thread that records graphics work: the device, the descriptor layouts, the
// driver's pipeline cache, the three frames, the swapchain when there is a window, and the first
// frame begun. Presenting ends the frame and shows it in the window; until the render passes exist
// the picture shown is black.
//
// Threads: window_prepare and window_ready on the main thread; start and present on the thread that
// runs graphics commands.
#include "vulkan/vulkan.h"

#include <stdlib.h>
#include <string.h>

#include <GLFW/glfw3.h>

static void gx_vulkan_window_prepare(void) {
    vk_init();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
}

static void gx_vulkan_window_ready(GLFWwindow *window) { vk_create_instance_and_surface(window); }

// The shader cache folder: SKERRY_SHADER_CACHE, unless SKERRY_NO_SHADER_CACHE turns caching off.
static const char *gx_vulkan_cache_folder(void) {
    const char *folder = getenv("SKERRY_SHADER_CACHE");
    const char *off = getenv("SKERRY_NO_SHADER_CACHE");
    if (off && *off && strcmp(off, "0") != 0)
        return nullptr;
    return folder && *folder ? folder : nullptr;
}

void gx_vulkan_start_device(void) {
    if (!vk.calls)
        vk_init();
    if (!vk.instance)
        vk_create_instance_and_surface(nullptr);
    vk_create_device();
    vk_pipelines_make_layouts();
    const char *folder = gx_vulkan_cache_folder();
    vk_cache_open(folder);
    if (folder)
        vk_cache_keep_saving();
    vk_create_frames();
    if (vk.surface)
        vk_create_swapchain();
    vk_frame_begin(&vk.frames[0]);
}

static void gx_vulkan_start(const gx_vertex_attribute *attributes, int count, int stride) {
    (void)stride;
    if (!vk.device)
        gx_vulkan_start_device();
    vk_pipelines_start(attributes, count);
}

static void gx_vulkan_present(const gx_rectangle *rectangle) {
    (void)rectangle;
    if (!vk.device)
        gx_vulkan_start_device();
    vk_swapchain_present_frame(nullptr, nullptr);
}

const gx_backend_table gx_backend_vulkan = {
    .name = "vulkan",
    .window_prepare = gx_vulkan_window_prepare,
    .window_ready = gx_vulkan_window_ready,
    .start = gx_vulkan_start,
    .vk_stage_compile = vk_stage_compile,
    .vk_shader_link = vk_shader_link,
    .vk_stages_prepare = vk_stages_prepare,
    .present = gx_vulkan_present,
};
