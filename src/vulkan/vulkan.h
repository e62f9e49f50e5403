// The Vulkan back end: the device and its frame resources, the window's swapchain, the driver's
// pipeline cache, the descriptor layouts, and the graphics back-end table that the front end calls.
//
// Chief header of the renderer. It holds, in order: shared constants, the shared records (rings,
// frames in flight and the `vk` record), the function table of the driver calls whose failures the
// renderer must survive, and one section per module.
//
// The Vulkan API comes from <vulkan/vulkan_core.h>: this header's own path, vulkan/vulkan.h under
// src/, hides the SDK header of the same name, and the renderer needs no platform header (GLFW makes
// the window's surface).
//
// Threads: the instance and surface are made on the main thread while the window is made; everything
// else runs on the one thread that records and submits graphics work (the commands thread, or the
// guest thread while graphics commands run inline). No lock guards `vk` or the frames. The exceptions
// are named where they are declared (gx_vulkan_save_cache, the validation message count).
#pragma once

#include "gx/gx.h"

#include <stdint.h>

#include <vulkan/vulkan_core.h>

struct GLFWwindow;

// ---- shared constants ----

#define VK_FRAME_COUNT 3                 // frames in flight: the host records one while the card runs two
#define VK_VERTEX_RING_BYTES 0x2000000u  // per frame
#define VK_CONSTANT_RING_BYTES 0x1000000u
#define VK_STAGING_RING_BYTES 0x4000000u
#define VK_INDEX_RING_BYTES 0x400000u
#define VK_RING_FULL UINT64_MAX          // vk_ring_take: the bytes don't fit
#define VK_TEXTURE_POOL_LIMIT 16         // texture descriptor pools per frame
#define VK_TEXTURE_SETS_PER_POOL 1024
#define VK_TEXTURE_MAPS 8                // combined image samplers in one texture set
#define VK_CONSTANT_BLOCKS 6             // dynamic uniform buffers of the constants set
#define VK_CONSTANT_BLOCK_BYTES 2048
#define VK_RETIRED_FIRST_CAPACITY 64
#define VK_SWAPCHAIN_IMAGE_LIMIT 16
#define VK_RENDER_STATE_BYTES 13         // blend, depth, write masks and culling, one byte each
#define VK_PIPELINE_KEY_BYTES 32         // vertex stage key, fragment stage key, render state, 3 zero bytes
#define VK_LAYOUT_LIMIT 256              // vertex layouts
#define VK_LAYOUT_ATTRIBUTES 16          // attributes and packing runs of one vertex layout
#define VK_SAMPLER_SLOTS 8192
#define VK_SAMPLER_LIMIT 4096

// ---- shared records ----

// A host-visible buffer filled front to back and emptied all at once. Mapped for its whole life.
struct vk_ring {
    VkBuffer buffer;
    VkDeviceMemory memory;
    uint8_t *mapped;   // host address of the whole buffer
    VkDeviceSize size; // bytes
    VkDeviceSize used; // bytes handed out so far
};

// A texture of the front end: its own image, made by the first upload.
struct gx_backend_texture {
    VkImage image;
    VkImageView view;
    VkDeviceMemory memory;
    uint32_t width, height;
    bool is_depth;
    bool has_content; // pixels were uploaded; until then draws sample the blank texture
};

// Something recorded work may still use, destroyed when its frame slot is next begun.
struct vk_retired_resource {
    VkImage image;
    VkImageView view;
    VkDeviceMemory memory;
};

// One frame in flight.
struct vk_frame {
    VkCommandPool command_pool;
    VkCommandBuffer commands;        // the frame's passes, copies and reads
    VkCommandBuffer upload_commands; // begun only when something must run before `commands`
    bool upload_begun;
    bool recording;                  // begun and not yet submitted
    bool submitted;                  // submitted; the fence is pending until the frame slot is begun again
    VkFence fence;
    VkSemaphore acquired;            // signalled by this frame's swapchain acquire
    VkDescriptorSet constants_set;   // six dynamic uniform buffers over the constant ring
    VkDescriptorPool texture_pools[VK_TEXTURE_POOL_LIMIT];
    uint32_t texture_pool_count;
    uint32_t texture_set_count;      // texture sets taken this frame
    vk_ring vertex_ring;
    vk_ring constant_ring;
    vk_ring staging_ring;
    vk_ring index_ring;
    vk_retired_resource *retired;    // grows by doubling from VK_RETIRED_FIRST_CAPACITY
    uint32_t retired_count;
    uint32_t retired_capacity;
};

// The driver calls whose failures the renderer must survive without a stop (a full memory type, a
// minimised window, a dropped picture). Tests install a failing table to produce those faults.
struct vk_calls {
    void (*memory_properties)(VkPhysicalDevice card, VkPhysicalDeviceMemoryProperties *properties);
    VkResult (*allocate_memory)(VkDevice device, const VkMemoryAllocateInfo *info, const VkAllocationCallbacks *allocator,
                                VkDeviceMemory *memory);
    VkResult (*surface_capabilities)(VkPhysicalDevice card, VkSurfaceKHR surface, VkSurfaceCapabilitiesKHR *capabilities);
    VkResult (*acquire_image)(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout_ns, VkSemaphore semaphore,
                              VkFence fence, uint32_t *index);
    VkResult (*present)(VkQueue queue, const VkPresentInfoKHR *info);
};

// The renderer's device state, shared by every renderer module. Fields are grouped by the module that
// writes them; everyone else only reads.
struct vk_state {
    // vk.cpp: instance, card, device and capabilities.
    VkInstance instance;
    VkSurfaceKHR surface;            // null when there is no window
    VkPhysicalDevice physical_device;
    VkDevice device;
    uint32_t queue_family;           // the one family used for all work
    VkQueue queue;                   // all submissions and presents
    VkQueue present_queue;           // never requested: stays null
    uint32_t present_family;         // equals queue_family
    VkPhysicalDeviceLimits limits;
    PFN_vkCmdPushDescriptorSetKHR push_descriptor; // null without VK_KHR_push_descriptor
    bool depth_filterable;           // D32_SFLOAT filters linearly with optimal tiling
    bool dual_source;
    bool fragment_stores;
    float max_anisotropy;            // 0 without anisotropic filtering
    bool gpu_counters;
    uint32_t vendor_id, device_id;   // identify the card to its pipeline cache
    uint8_t cache_uuid[VK_UUID_SIZE];
    char card_name[VK_MAX_PHYSICAL_DEVICE_NAME_SIZE];
    const vk_calls *calls;
    VkDebugUtilsMessengerEXT messenger; // with SKERRY_VULKAN_VALIDATION

    // vk_swapchain.cpp: the window's swapchain.
    VkSwapchainKHR swapchain;        // null before the first
    uint32_t swapchain_width, swapchain_height;
    uint32_t swapchain_format;       // a VkFormat
    uint32_t window_width, window_height; // the window's size when the swapchain was made
    uint32_t swapchain_image_count;
    VkImage swapchain_images[VK_SWAPCHAIN_IMAGE_LIMIT];
    VkSemaphore image_semaphores[VK_SWAPCHAIN_IMAGE_LIMIT]; // signalled when the picture is in the image
    bool swapchain_stale;            // presenting or acquiring asked for a new swapchain

    // vk_passes.cpp: render passes and the embedded framebuffer.
    VkImage efb_color_image, efb_depth_image;
    VkImageView efb_color_view, efb_depth_view;
    VkFramebuffer efb_framebuffer;
    VkRenderPass render_pass;        // the pass every pipeline is built against

    // vk_pipelines.cpp: descriptor and pipeline layouts.
    VkDescriptorSetLayout constants_layout, textures_layout, bounding_box_layout;
    VkPipelineLayout pipeline_layout;
    VkDescriptorPool descriptor_pool;

    // vk_cache.cpp: the driver's pipeline cache.
    VkPipelineCache pipeline_cache;

    // vk_frame.cpp: the frames in flight.
    vk_frame frames[VK_FRAME_COUNT];
    vk_frame *current_frame;         // the frame being recorded; null before the first begin
};

extern vk_state vk;

// ---- vk.cpp: instance, card, device and capabilities ----
// Agreed names kept: vk_check, vk_create_instance_and_surface, vk_create_device.

// Ends the process with "stop: vulkan: <what> failed with <result>" (exit 10) unless the result is success.
void vk_check(VkResult result, const char *what);
// Clears the record and chooses the real driver calls. Start-up and tests call it before anything else.
void vk_init(void);
// Waits for the device and destroys everything the renderer made, then clears the record (tests, benchmarks).
void vk_shutdown(void);
// Installs another driver-call table (tests that need a fault the real driver won't produce).
void vk_use_calls(const vk_calls *calls);
// Makes the instance and, with a window, its surface. Main thread.
void vk_create_instance_and_surface(GLFWwindow *window);
// Chooses the card and queue, makes the device and fills the capability fields.
void vk_create_device(void);
// The first queue family with graphics (and, with a surface, presentation to it); -1 when none.
int vk_find_queue_family(VkPhysicalDevice card);
// Of the cards' types in enumeration order (VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM for a card that isn't a
// candidate), the one to use: the first candidate, replaced by a later discrete card or when the one
// taken is a CPU device. -1 when there is none.
int vk_choose_card(const VkPhysicalDeviceType *types, int count);
// Messages the validation layer reported (warnings and errors) since vk_init, including those at
// vk_shutdown. Any thread.
uint32_t vk_validation_message_count(void);

// ---- vk_memory.cpp: device memory, images, views and rings ----
// Agreed names kept: vk_create_image, vk_create_shared_image, vk_create_view, vk_create_ring,
// vk_create_read_ring, vk_ring_take.

void vk_memory_init(void);
void vk_memory_shutdown(void);
// Device memory from the first type allowed by `type_bits` that has the preferred and required flags,
// then from any allowed type with the required flags. Stops when nothing can be had.
VkDeviceMemory vk_memory_allocate(VkDeviceSize size, uint32_t type_bits, VkMemoryPropertyFlags preferred,
                                  VkMemoryPropertyFlags required);
// A 2D image with one layer and sample, optimal tiling, undefined layout, bound to new memory
// (device-local preferred). Width, height and levels are clamped to what the card allows.
void vk_create_image(VkFormat format, VkImageUsageFlags usage, uint32_t width, uint32_t height, uint32_t levels,
                     VkImage *image, VkDeviceMemory *memory);
// The same, shared between the queue family and the present family when `shared` is set and they differ.
void vk_create_shared_image(VkFormat format, VkImageUsageFlags usage, uint32_t width, uint32_t height, uint32_t levels,
                            bool shared, VkImage *image, VkDeviceMemory *memory);
// A 2D view of mip levels 0..levels-1 of layer 0.
VkImageView vk_create_view(VkImage image, VkFormat format, VkImageAspectFlags aspect, uint32_t levels,
                           VkComponentMapping swizzle);
// Records a barrier over mip level 0 and layer 0 of an image: a layout change and the stages and
// accesses it orders.
void vk_image_barrier(VkCommandBuffer commands, VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
                      VkImageLayout to, VkPipelineStageFlags source_stages, VkAccessFlags source_access,
                      VkPipelineStageFlags target_stages, VkAccessFlags target_access);
// Destroys an image, its view and memory at once (none may be in use; null handles are skipped).
void vk_destroy_image(VkImage image, VkImageView view, VkDeviceMemory memory);
// A ring preferring device-local memory the host can see (host-visible and host-coherent required).
void vk_create_ring(vk_ring *ring, VkDeviceSize size, VkBufferUsageFlags usage);
// A ring for read-backs: transfer destination, host-cached memory preferred.
void vk_create_read_ring(vk_ring *ring, VkDeviceSize size);
void vk_destroy_ring(vk_ring *ring);
// Offset of `length` bytes at the first multiple of `alignment` at or after `used`; `used` moves past
// them. VK_RING_FULL and no change when they don't fit.
[[nodiscard]] uint64_t vk_ring_take(vk_ring *ring, VkDeviceSize length, VkDeviceSize alignment);
// Sizes and places from the game, clamped to the card's limits before they reach Vulkan.
void vk_clamp_image_size(uint32_t *width, uint32_t *height, uint32_t *levels);
void vk_clamp_viewport(VkViewport *viewport);
void vk_clamp_scissor(VkRect2D *scissor, uint32_t target_width, uint32_t target_height);

// ---- vk_frame.cpp: the three frames in flight ----
// Agreed names kept: vk_create_frames, vk_upload_commands, vk_texture_set, vk_retire.

// Makes the three frames. Needs the device and the descriptor layouts and pool.
void vk_create_frames(void);
// Waits for every frame and destroys them (with whatever they still hold retired).
void vk_destroy_frames(void);
// Waits for the frame slot's last submission, destroys what was retired to it, empties its rings and
// pools, begins its main command buffer and makes it current. Work recorded in the current frame and
// not yet submitted is submitted first, so it is never lost.
void vk_frame_begin(vk_frame *frame);
// The slot that follows `frame` in turn.
vk_frame *vk_frame_after(const vk_frame *frame);
// The current frame's upload command buffer, begun on first use in the frame.
VkCommandBuffer vk_upload_commands(void);
// A new texture set from the frame's pools. Stops past VK_TEXTURE_POOL_LIMIT pools in one frame.
VkDescriptorSet vk_texture_set(vk_frame *frame);
// Ends and submits the frame: the upload commands first, then the main ones. Waits on `wait` at the
// transfer stage and signals `signal` (each may be null).
void vk_frame_submit(vk_frame *frame, VkSemaphore wait, VkSemaphore signal);
// Hands an image, view and memory to the current frame, to be destroyed when its slot is next begun.
void vk_retire(VkImage image, VkImageView view, VkDeviceMemory memory);

// ---- vk_swapchain.cpp: the window's swapchain and showing pictures ----
// Agreed names kept: vk_create_swapchain, vk_swapchain_matches_window, vk_fit_picture,
// vk_clear_window_picture, vk_window_test_stall.

// Records the picture into an acquired swapchain image (in the transfer-destination layout).
typedef void (*vk_picture_recorder)(VkCommandBuffer commands, VkImage image, void *context);

void vk_swapchain_init(void);
void vk_swapchain_shutdown(void);
// (Re)makes the swapchain for the current window size. A window or surface of zero width or height
// (minimised) keeps the old swapchain and marks it stale; false then.
bool vk_create_swapchain(void);
// The window's size equals the size of the last swapchain, or the window has zero width or height.
bool vk_swapchain_matches_window(void);
// Remakes the swapchain when presenting asked for it or the window's size changed; true when it did.
bool vk_swapchain_refresh(void);
// Acquires the next swapchain image without waiting, signalling the current frame's `acquired`
// semaphore. False when there is no swapchain or no image is ready (the picture is then dropped).
[[nodiscard]] bool vk_swapchain_acquire(uint32_t *index);
// Presents an acquired image once its semaphore is signalled. An out-of-date or suboptimal result
// marks the swapchain stale.
void vk_swapchain_show(uint32_t index);
// Ends the current frame and shows it: acquires an image; when one was acquired, `record` (or a
// clear to black when null) puts the picture in it and the frame is submitted and presented; when
// none was, the frame's work is submitted all the same. Then the swapchain is refreshed and the next
// frame slot begun. Returns whether a picture reached the window.
bool vk_swapchain_present_frame(vk_picture_recorder record, void *context);
// Letterboxes a blit destination given as two corners into the window's picture area at the shown
// aspect; true when it changed them.
bool vk_fit_picture(VkOffset3D corners[2]);
// Clears a swapchain image (transfer-destination layout) to opaque black.
void vk_clear_window_picture(VkCommandBuffer commands, VkImage image);
// Counts a picture put in the window; on the one SKERRY_TEST_WINDOW_STALL names, makes the commands
// wait a second for an event set by another thread (testing hang detection).
void vk_window_test_stall(VkCommandBuffer commands);
// Pure choices, also used by tests.
int vk_swapchain_choose_format(const VkSurfaceFormatKHR *formats, int count);
VkPresentModeKHR vk_swapchain_choose_present_mode(const VkPresentModeKHR *offered, int count, const char *wanted,
                                                  bool *wanted_missing);
uint32_t vk_swapchain_image_count_for(const VkSurfaceCapabilitiesKHR *capabilities);
VkExtent2D vk_swapchain_extent_for(const VkSurfaceCapabilitiesKHR *capabilities, uint32_t window_width,
                                   uint32_t window_height);
// Fits a picture of the shown aspect into width × height: the bars left and right, or top and bottom.
void vk_fit_bars(uint32_t width, uint32_t height, uint32_t aspect_width, uint32_t aspect_height, uint32_t *side_bar,
                 uint32_t *top_bar);

// ---- vk_cache.cpp: the driver's pipeline cache, "driver.bin" ----

// Result of checking a "driver.bin" against the card.
enum vk_cache_verdict {
    VK_CACHE_USABLE = 0,
    VK_CACHE_EMPTY,         // nothing to load
    VK_CACHE_DAMAGED,       // too short, or a header that contradicts itself
    VK_CACHE_FOREIGN,       // made by another card, driver or driver version
};

void vk_cache_init(void);
void vk_cache_shutdown(void);
// Checks pipeline-cache data against the card's identity.
vk_cache_verdict vk_cache_check(const uint8_t *data, uint64_t size, uint32_t vendor_id, uint32_t device_id,
                                const uint8_t uuid[VK_UUID_SIZE]);
// Makes `vk.pipeline_cache`, seeded from "driver.bin" in `folder` when that file fits this card; a
// damaged or foreign file is ignored and rewritten at the next save. A null or empty folder: no file.
void vk_cache_open(const char *folder);
// The driver's cache gained something worth saving (a pipeline was built).
void vk_cache_note_change(void);
// Starts the thread that saves the cache every 10 seconds, and saves it at process exit.
void vk_cache_keep_saving(void);

extern "C" {
// Writes the driver's pipeline cache to "driver.bin" when it changed since the last save. Any thread.
void gx_vulkan_save_cache(void);
}

// The shader folder of this run (SKERRY_SHADER_CACHE) once vk_cache_open made or found it; null without.
const char *vk_cache_folder(void);

// ---- vk_records.cpp: "stages.bin" and "pipelines.bin", their checks and the folder's lock ----

#define VK_RECORDS_HEADER_BYTES 16
#define VK_RECORDS_SPIRV_LIMIT 0x1000000u    // bytes of one stored stage
#define VK_RECORDS_ID_BOUND_LIMIT 0x10000u   // SPIR-V id bound
#define VK_RECORDS_PATH_BYTES 1100

// What a loader says of one record.
enum vk_records_verdict {
    VK_RECORDS_KEEP = 0,
    VK_RECORDS_DROP,     // sound, but of no use any more: the file is rewritten without it
    VK_RECORDS_DAMAGED,  // loading ends here and the file is cut back to the records before it
};

// One record: its bytes; for a stage, its SPIR-V and the kind its entry point declares (0 vertex,
// 1 fragment); for a pipeline key, the same 32 bytes and kind -1.
typedef vk_records_verdict (*vk_records_take)(const uint8_t *record, const uint8_t *payload, uint32_t payload_bytes,
                                              int kind, void *context);

struct vk_records_scan {
    uint64_t good;     // bytes up to the end of the last sound record (header included)
    uint64_t kept;     // bytes of the header and the records kept, compacted to the front
    uint32_t dropped;  // sound records the loader dropped
};

// A record file open for appending; fd -1 when nothing is recorded.
struct vk_records_file {
    int fd;
    uint64_t size;
    char path[VK_RECORDS_PATH_BYTES];
};

uint64_t vk_records_le64(const uint8_t *p);
void vk_records_put(uint8_t *p, uint64_t value, int bytes);
void vk_records_header(uint8_t header[VK_RECORDS_HEADER_BYTES], bool stages);
// The kind of sound SPIR-V (header, id bound at most VK_RECORDS_ID_BOUND_LIMIT, an instruction walk
// ending exactly at its size, one vertex or fragment entry point): 0 or 1; -1 for anything else.
int vk_records_check_spirv(const uint8_t *bytes, uint32_t size);
// A pipeline key whose stage keys are non-zero, state bytes in range and padding zero.
bool vk_records_check_key(const uint8_t key[VK_PIPELINE_KEY_BYTES]);
// Walks the records of a whole file (header included, already matched) and hands each sound one to
// `take` (null: keep all); kept records are compacted in place after the header.
vk_records_scan vk_records_walk(uint8_t *data, uint64_t size, bool stages, vk_records_take take, void *context);
// Takes the folder's lock file; the descriptor, or -1 when another run holds it (said once) or it
// can't be made.
int vk_records_lock(const char *folder);
void vk_records_unlock(int fd);
// Loads "stages.bin" or "pipelines.bin" from the folder through `take`; a writer then heals the file
// (a fresh header, a cut-back tail, or a rewrite without dropped records) and opens it for appending.
void vk_records_open(vk_records_file *file, const char *folder, bool stages, bool writer, vk_records_take take,
                     void *context);
// Appends one record with one write; a failure cuts the file back and stops recording in it.
bool vk_records_append(vk_records_file *file, const void *record, uint32_t length);
void vk_records_close(vk_records_file *file);

// ---- vk_stages.cpp: compiling stages, the stage table, programs and vertex layouts ----
// Agreed names kept: vk_stage_compile, vk_shader_link, vk_stages_prepare, vk_shader_packing.

// How a program's vertices are packed: the packed stride, then runs of 32-bit words copied from the
// host vertex one after another {source word offset, word count}.
struct vk_packing {
    uint32_t stride;
    uint32_t run_count;
    uint8_t runs[VK_LAYOUT_ATTRIBUTES][2];
};

struct vk_layout {
    uint32_t input_mask;
    uint32_t attribute_count;
    VkVertexInputAttributeDescription attributes[VK_LAYOUT_ATTRIBUTES];
    vk_packing packing;
};

struct vk_stage {
    uint64_t key;
    VkShaderModule module;
    uint32_t input_mask;  // bit n: the SPIR-V reads an input at location n
    int32_t layout;       // vertex layout index; -1 until worked out
    int32_t kind;         // 0 vertex, 1 fragment
};

// The compiler and the host vertex's attributes. Needs the device.
void vk_stages_start(const gx_vertex_attribute *attributes, int count);
// Destroys the modules and empties the tables (tests, shutdown).
void vk_stages_stop(void);
// The compiler's text: the preamble, the dual-source line on cards without it, then `text`. Its
// length, or 0 when it would exceed 0xFFFF characters.
size_t vk_stages_full_text(const char *text, char *buffer, size_t capacity);
uint64_t vk_stages_key(const char *full_text, size_t length, int kind);
// The input mask of SPIR-V (bit n: an input variable at location n); 0 for anything unreadable.
uint32_t vk_stages_spirv_inputs(const uint8_t *bytes, uint32_t size);
// The stage id (index + 1) of a key; 0 when unknown.
uint32_t vk_stages_find(uint64_t key);
const vk_stage *vk_stages_get(uint32_t id);
// Makes a stage from checked SPIR-V. `cached`: from "stages.bin", so a vertex stage whose inputs no
// attribute fills is refused (0) rather than a stop.
uint32_t vk_stages_keep(uint64_t key, const uint8_t *spirv, uint32_t size, int kind, bool cached);
// The loader of "stages.bin" (a vk_records_take).
vk_records_verdict vk_stages_take(const uint8_t *record, const uint8_t *payload, uint32_t size, int kind,
                                  void *context);
// The vertex layout of a stage (index, not id), made when new. Safe from pipeline workers. Null when
// a cached stage can't have one; for fresh stages that is a stop.
const vk_layout *vk_stages_layout_of(uint32_t index, bool cached);
// Stage indexes of a program; false for an unknown program or one whose stages aren't a vertex
// and a fragment stage.
bool vk_stages_program(uint32_t program, uint32_t *vertex, uint32_t *fragment);
uint32_t vk_stages_count(void);
uint32_t vk_stages_compiled(void);     // stages compiled by this run (not loaded)
void vk_stages_record_into(vk_records_file *file); // where new stages are appended (null: nowhere)
// The stage of a text, compiled when new; a text that doesn't compile stops (a writer's bug), unless
// a batch already refused it (0).
uint32_t vk_stage_compile(int kind, const char *text);
// A new program of two stage ids; one with a refused stage (0) finds no pipeline and no packing.
uint32_t vk_shader_link(uint32_t vertex, uint32_t fragment);
// Compiles the new texts of a batch (made from stored recipes) on up to 8 workers; one that doesn't
// compile is refused and said, never a stop.
void vk_stages_prepare(uint32_t count, const int *kinds, const char *const *texts);
const vk_packing *vk_shader_packing(uint32_t program);

// ---- vk_pipelines.cpp: descriptor and pipeline layouts, pipelines and their cache ----
// Agreed names kept: vk_pipelines_start, vk_pipeline_find, vk_pipeline_prepare, vk_pipelines_prepare.

// Makes the set layouts (constants, textures, bounding box), the pipeline layout and the shared pool.
void vk_pipelines_make_layouts(void);
void vk_pipelines_destroy_layouts(void);
// Vulkan's blend factor for a factor code 0-11 (10, 11: the second output's alpha and its inverse,
// or the first output's without dual-source blending).
VkBlendFactor vk_pipelines_blend_factor(uint8_t code, bool dual_source);
// The fixed-function parts of a pipeline from a 13-byte render state.
struct vk_pipeline_states {
    VkPipelineRasterizationStateCreateInfo raster;
    VkPipelineDepthStencilStateCreateInfo depth;
    VkPipelineColorBlendAttachmentState blend;
};
void vk_pipelines_states(const uint8_t state[VK_RENDER_STATE_BYTES], bool dual_source, vk_pipeline_states *out);
// The layouts are made first. Keeps the attributes, makes the compiler, and with a cache folder
// loads "stages.bin" and builds the pipelines of "pipelines.bin".
void vk_pipelines_start(const gx_vertex_attribute *attributes, int count);
// Destroys every pipeline and stage and closes the files (tests, shutdown).
void vk_pipelines_stop(void);
VkPipeline vk_pipeline_find(uint32_t program, const uint8_t *state);
void vk_pipeline_prepare(uint32_t program, const uint8_t *state);
void vk_pipelines_prepare(uint32_t count, const uint32_t *programs, const uint8_t *states);
uint32_t vk_pipelines_count(void);
uint32_t vk_pipelines_new(void);       // pipelines built by this run that no file named

// ---- vk_samplers.cpp: the sampler table ----
// Agreed name kept: vk_sampler_find.

uint64_t vk_samplers_key(const uint8_t description[8], bool depth_unfiltered);
// The create info of a description; `aniso` is SKERRY_ANISO's value (0 when unset).
void vk_samplers_info(const uint8_t description[8], bool depth_unfiltered, int aniso, VkSamplerCreateInfo *info);
VkSampler vk_sampler_find(const uint8_t *description, bool is_depth);
void vk_samplers_stop(void);
uint32_t vk_samplers_count(void);

// ---- vk_passes.cpp: the EFB, its render passes, clears and draws ----

// The eight render passes (vk.render_pass is number 0, the one pipelines are built against).
void vk_passes_make_render_passes(void);
// The EFB images, views and framebuffer and the shape index tables; records clearing both images
// to zero on the current frame. Needs the render passes and a begun frame.
void vk_passes_start(void);
// Destroys all of it (waits for the device first).
void vk_passes_stop(void);
uint32_t vk_passes_efb_width(void);
uint32_t vk_passes_efb_height(void);
// Which of the eight passes the last pass began as, and how many passes were begun.
uint32_t vk_passes_began_as(void);
uint64_t vk_passes_begun(void);
// The viewport the next draw gets (image pixels, y at the bottom edge and a negative height).
const VkViewport *vk_passes_viewport_wanted(void);
// Recording moved to another command buffer: everything is bound again before the next draw.
void vk_passes_forget_bindings(void);
// The back-end table's operations (EFB pixels in, image pixels recorded). A viewport with a
// non-finite value or no positive size is ignored; the rest is clamped to the card's limits.
void vk_passes_viewport(const gx_viewport *viewport);
void vk_passes_scissor(const gx_rectangle *rectangle);
void vk_passes_render_state(const uint8_t *state);
void vk_passes_shader_use(uint32_t program);
// Stops with "constant block too large" past VK_CONSTANT_BLOCK_BYTES.
void vk_passes_constants_send(uint32_t block, const void *bytes, uint32_t length);
void vk_passes_vertices_send(const gx_host_vertex *vertices, uint32_t count);
// A zeroed texture, owned by the passes until they stop.
gx_backend_texture *vk_passes_texture_create(void);
// Replaces the texture's image with RGBA8 texels of `levels` mip levels one after another, copied
// through the staging ring on the frame's upload commands (draws recorded before keep the old image).
void vk_passes_upload_pixels(gx_backend_texture *texture, uint32_t width, uint32_t height, uint32_t levels,
                             const uint8_t *texels);
// Map 0-7 of the following draws, with an 8-byte sampler description.
void vk_passes_texture_bind(uint32_t map, gx_backend_texture *texture, const uint8_t *sampler);
// Kind 0 or 1 quads, 2 independent triangles, 3 a triangle strip, 4 a fan, of the vertices last sent.
void vk_passes_draw(uint32_t kind, uint32_t count);
void vk_passes_clear(const gx_clear_request *request);
// Closes the open pass; a clear still waiting is recorded first.
void vk_passes_end_pass(void);
// A vk_picture_recorder: blits the EFB rectangle `context` (a gx_rectangle, null: all of it) into the
// window's image, letterboxed.
void vk_passes_record_picture(VkCommandBuffer commands, VkImage image, void *context);
// Ends the pass and the frame, submits its work whether or not a picture reaches the window, shows
// the rectangle and begins the next frame. True when the picture was shown.
bool vk_passes_present(const gx_rectangle *rectangle);

// ---- gx_vulkan.cpp: the graphics back-end table ----

// The renderer's start without a front end: device, layouts, driver cache, frames, swapchain, first frame.
void gx_vulkan_start_device(void);
