// The Vulkan back end's table: how the graphics front end and the window reach the renderer.
//
// The window asks the back end to prepare (GLFW makes a window without a client API) and, once the
// window exists, to make the instance and the window's surface on the main thread. The renderer
// itself starts on the thread that records graphics work: the device, the descriptor layouts, the
// driver's pipeline cache, the three frames, the swapchain when there is a window, and the first
// frame begun; then the render passes, the shader and pipeline machinery and the EFB. Presenting
// ends the frame, submits its work and blits the EFB into the window.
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
    vk_passes_make_render_passes();
    vk_pipelines_start(attributes, count);
    vk_passes_start();
}

static void gx_vulkan_present(const gx_rectangle *rectangle) {
    if (!vk.device)
        gx_vulkan_start_device();
    (void)vk_passes_present(rectangle);
}

// ---- slots not filled yet: copies, reads, pokes and the bounding box reach nothing ----

static void gx_vulkan_copy_color(gx_backend_texture *, const gx_rectangle *, uint32_t, uint32_t, const uint8_t *, bool) {}
static void gx_vulkan_copy_depth(gx_backend_texture *, const gx_rectangle *, uint32_t, uint32_t) {}
static uint32_t gx_vulkan_read_texture(gx_backend_texture *, uint32_t, uint32_t, bool) { return 0; }
static uint32_t gx_vulkan_read_picture(uint32_t, const gx_rectangle *) { return 0; }
static void gx_vulkan_expect_read(uint32_t, const gx_rectangle *) {}
static bool gx_vulkan_read_ready(uint32_t) { return false; }
static const uint8_t *gx_vulkan_read_finish(uint32_t, uint32_t *width, uint32_t *height) {
    *width = *height = 0;
    return nullptr;
}
static void gx_vulkan_poke(bool, uint32_t, uint32_t, uint32_t, uint32_t, float) {}
static bool gx_vulkan_bounding_box_set(uint32_t, uint32_t, uint32_t) { return false; }
static void gx_vulkan_bounding_box_get(uint32_t out[4]) { memset(out, 0, 4 * sizeof(uint32_t)); }

const gx_backend_table gx_backend_vulkan = {
    .name = "vulkan",
    .window_prepare = gx_vulkan_window_prepare,
    .window_ready = gx_vulkan_window_ready,
    .start = gx_vulkan_start,
    .vk_stage_compile = vk_stage_compile,
    .vk_shader_link = vk_shader_link,
    .vk_stages_prepare = vk_stages_prepare,
    .shader_use = vk_passes_shader_use,
    .constants_send = vk_passes_constants_send,
    .render_state = vk_passes_render_state,
    .viewport = vk_passes_viewport,
    .scissor = vk_passes_scissor,
    .texture_create = vk_passes_texture_create,
    .upload_pixels = vk_passes_upload_pixels,
    .texture_bind = vk_passes_texture_bind,
    .vertices_send = vk_passes_vertices_send,
    .draw = vk_passes_draw,
    .clear = vk_passes_clear,
    .copy_color = gx_vulkan_copy_color,
    .copy_depth = gx_vulkan_copy_depth,
    .present = gx_vulkan_present,
    .read_texture = gx_vulkan_read_texture,
    .read_picture = gx_vulkan_read_picture,
    .expect_read = gx_vulkan_expect_read,
    .read_ready = gx_vulkan_read_ready,
    .read_finish = gx_vulkan_read_finish,
    .poke = gx_vulkan_poke,
    .bounding_box_set = gx_vulkan_bounding_box_set,
    .bounding_box_get = gx_vulkan_bounding_box_get,
};
