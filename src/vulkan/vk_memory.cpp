// Device memory, images, views and rings.
//
// Memory comes from the card's memory types in two passes: first each type allowed for the resource
// whose flags hold both the preferred and the required flags, in type order; then any other allowed
// type with the required flags. So a full preferred heap costs speed, never a stop. Images prefer
// device-local memory and require nothing; rings require host-visible, host-coherent memory and
// prefer device-local (rings the host fills) or host-cached (rings the host reads back).
//
// A ring is one buffer mapped once, whole, for its whole life; `vk_ring_take` hands out aligned
// pieces front to back and the frame empties it by setting `used` to 0.
//
// Invariants:
//   1. A ring's `used` never exceeds its `size`; a take that doesn't fit changes nothing.
//   2. Every size, level count, viewport and scissor that reaches Vulkan through this module lies
//      within the card's limits, whatever the game asked for.
//
// Names kept as agreed: vk_create_image, vk_create_shared_image, vk_create_view, vk_create_ring,
// vk_create_read_ring, vk_ring_take.
//
// Threads: the thread that records graphics work.
#include "vulkan/vulkan.h"

#include "runtime/runtime.h"

#include <math.h>
#include <stdio.h>

// Module state; both vk_memory_init and vk_memory_shutdown reset it, so the spill message prints
// at most once per start of the module.
struct vk_memory_state {
    bool spill_reported; // "the memory wanted is full" was printed
};

static constinit vk_memory_state vk_memory = {};

void vk_memory_init(void) { vk_memory = {}; }
void vk_memory_shutdown(void) { vk_memory = {}; }

// ---- memory ----

static VkResult vk_memory_try(VkDeviceSize size, uint32_t type, VkDeviceMemory *memory) {
    // One attempt at one memory type; the result goes back unchanged so vk_memory_allocate can
    // move on to the next type.
    VkMemoryAllocateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.allocationSize = size;
    info.memoryTypeIndex = type;
    return vk.calls->allocate_memory(vk.device, &info, nullptr, memory);
}

// Returns bound-ready memory or stops the program, never VK_NULL_HANDLE. Example: type_bits
// 0b0110, preferred DEVICE_LOCAL, required 0; if type 1 is device-local but full, the first pass
// fails there, the second pass takes type 2 (required 0 matches any type) and the spill message is
// printed.
VkDeviceMemory vk_memory_allocate(VkDeviceSize size, uint32_t type_bits, VkMemoryPropertyFlags preferred,
                                  VkMemoryPropertyFlags required) {
    VkPhysicalDeviceMemoryProperties types;
    vk.calls->memory_properties(vk.physical_device, &types);
    VkMemoryPropertyFlags wanted = preferred | required;
    // Marks types the first pass already tried, so the second pass doesn't ask the same full type
    // twice.
    bool tried[VK_MAX_MEMORY_TYPES] = {};
    bool first_pass_failed = false;
    VkResult last = VK_SUCCESS;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    for (uint32_t i = 0; i < types.memoryTypeCount; i++) {
        // Skipped unless bit i of type_bits allows the type and its flags hold every wanted flag.
        if (!(type_bits & (1u << i)) || (types.memoryTypes[i].propertyFlags & wanted) != wanted)
            continue;
        tried[i] = true;
        last = vk_memory_try(size, i, &memory);
        if (last == VK_SUCCESS)
            return memory;
        // Set only by a failed attempt, not by an empty first pass, so the spill message means a
        // preferred type existed and was full.
        first_pass_failed = true;
    }
    // Separates nothing suitable to try (stop with no suitable memory) from tried and failed
    // (vk_check reports the last Vulkan error).
    bool any_tried = first_pass_failed;
    for (uint32_t i = 0; i < types.memoryTypeCount; i++) {
        if (!(type_bits & (1u << i)) || tried[i] || (types.memoryTypes[i].propertyFlags & required) != required)
            continue;
        any_tried = true;
        last = vk_memory_try(size, i, &memory);
        if (last != VK_SUCCESS)
            continue;
        // A fallback because no type has the preferred flags stays silent; only a full preferred
        // type is reported.
        if (first_pass_failed && !vk_memory.spill_reported) {
            vk_memory.spill_reported = true;
            fprintf(stderr, "vulkan: the memory wanted is full, so some goes in another kind\n");
        }
        return memory;
    }
    if (!any_tried)
        stop_now(STOP_LIBRARY, "vulkan: no suitable memory\n");
    vk_check(last, "allocating memory");
    return VK_NULL_HANDLE; // not reached: vk_check stopped
}

// ---- limits ----

static uint32_t vk_clamp_u32(uint32_t value, uint32_t low, uint32_t high) {
    return value < low ? low : value > high ? high : value;
}

void vk_clamp_image_size(uint32_t *width, uint32_t *height, uint32_t *levels) {
    // A limit of 0 falls back to 4096.
    uint32_t largest = vk.limits.maxImageDimension2D ? vk.limits.maxImageDimension2D : 4096;
    *width = vk_clamp_u32(*width, 1, largest);
    *height = vk_clamp_u32(*height, 1, largest);
    uint32_t side = *width > *height ? *width : *height;
    // The full mip chain length, the bit length of the larger side: side 640 gives clz 22 and 10
    // levels (640 down to 1). side is at least 1 here, so clz is defined.
    uint32_t most_levels = 32 - (uint32_t)__builtin_clz(side);
    *levels = vk_clamp_u32(*levels, 1, most_levels);
}

static float vk_clamp_float(float value, float low, float high) {
    // A NaN fails self-comparison and becomes low; infinities clamp like any other value.
    if (!(value == value))
        return low; // not a number
    return value < low ? low : value > high ? high : value;
}

// A negative height means a flipped viewport whose y is the bottom edge. Example: y 528, height
// -528 gives extent 528 and top 0; top is clamped, then y becomes 528 again and height -528, so
// the flip survives clamping.
void vk_clamp_viewport(VkViewport *viewport) {
    float max_width = (float)vk.limits.maxViewportDimensions[0];
    float max_height = (float)vk.limits.maxViewportDimensions[1];
    float low = vk.limits.viewportBoundsRange[0], high = vk.limits.viewportBoundsRange[1];
    viewport->width = vk_clamp_float(viewport->width, 1.0f, max_width);
    bool flipped = viewport->height < 0.0f;
    float extent = vk_clamp_float(fabsf(viewport->height), 1.0f, max_height);
    float top = flipped ? viewport->y - extent : viewport->y;
    // Bounded by high minus the width, so the right edge stays inside the bounds range.
    viewport->x = vk_clamp_float(viewport->x, low, high - viewport->width);
    top = vk_clamp_float(top, low, high - extent);
    viewport->y = flipped ? top + extent : top;
    viewport->height = flipped ? -extent : extent;
    // Vulkan without extensions takes depths only in 0..1.
    viewport->minDepth = vk_clamp_float(viewport->minDepth, 0.0f, 1.0f);
    viewport->maxDepth = vk_clamp_float(viewport->maxDepth, 0.0f, 1.0f);
}

// Works in 64 bits so offset plus extent can't overflow. Example: x -10, width 50, target 640
// gives left 0, right 40, extent 40; right never falls below left, so an extent is never negative.
void vk_clamp_scissor(VkRect2D *scissor, uint32_t target_width, uint32_t target_height) {
    int64_t left = scissor->offset.x, top = scissor->offset.y;
    int64_t right = left + scissor->extent.width, bottom = top + scissor->extent.height;
    left = left < 0 ? 0 : left > target_width ? target_width : left;
    top = top < 0 ? 0 : top > target_height ? target_height : top;
    right = right < left ? left : right > target_width ? target_width : right;
    bottom = bottom < top ? top : bottom > target_height ? target_height : bottom;
    scissor->offset = {(int32_t)left, (int32_t)top};
    scissor->extent = {(uint32_t)(right - left), (uint32_t)(bottom - top)};
}

// ---- images ----

void vk_create_shared_image(VkFormat format, VkImageUsageFlags usage, uint32_t width, uint32_t height, uint32_t levels,
                            bool shared, VkImage *image, VkDeviceMemory *memory) {
    // The image may be smaller, or have fewer levels, than asked; callers that care compare
    // afterwards.
    vk_clamp_image_size(&width, &height, &levels);
    uint32_t families[2] = {vk.queue_family, vk.present_family};
    // Concurrent sharing only when asked and the two families differ; otherwise exclusive with no
    // family list.
    bool concurrent = shared && vk.present_family != vk.queue_family;
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = levels;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = concurrent ? VK_SHARING_MODE_CONCURRENT : VK_SHARING_MODE_EXCLUSIVE;
    info.queueFamilyIndexCount = concurrent ? 2 : 0;
    info.pQueueFamilyIndices = concurrent ? families : nullptr;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    vk_check(vkCreateImage(vk.device, &info, nullptr, image), "creating an image");
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(vk.device, *image, &needs);
    *memory = vk_memory_allocate(needs.size, needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
    vk_check(vkBindImageMemory(vk.device, *image, *memory, 0), "binding image memory");
}

void vk_create_image(VkFormat format, VkImageUsageFlags usage, uint32_t width, uint32_t height, uint32_t levels,
                     VkImage *image, VkDeviceMemory *memory) {
    // The same image with exclusive sharing.
    vk_create_shared_image(format, usage, width, height, levels, false, image, memory);
}

VkImageView vk_create_view(VkImage image, VkFormat format, VkImageAspectFlags aspect, uint32_t levels,
                           VkComponentMapping swizzle) {
    VkImageViewCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    info.components = swizzle;
    // A level count of 0 is taken as 1.
    info.subresourceRange = {aspect, 0, levels ? levels : 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    vk_check(vkCreateImageView(vk.device, &info, nullptr, &view), "creating an image view");
    return view;
}

void vk_image_barrier(VkCommandBuffer commands, VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
                      VkImageLayout to, VkPipelineStageFlags source_stages, VkAccessFlags source_access,
                      VkPipelineStageFlags target_stages, VkAccessFlags target_access) {
    VkImageMemoryBarrier barrier = {};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = source_access;
    barrier.dstAccessMask = target_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    // Covers only level 0 of layer 0.
    barrier.subresourceRange = {aspect, 0, 1, 0, 1};
    vkCmdPipelineBarrier(commands, source_stages, target_stages, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Each handle is destroyed only if non-null, view before image before memory, so half-made images
// and zeroed records can be passed.
void vk_destroy_image(VkImage image, VkImageView view, VkDeviceMemory memory) {
    if (view)
        vkDestroyImageView(vk.device, view, nullptr);
    if (image)
        vkDestroyImage(vk.device, image, nullptr);
    if (memory)
        vkFreeMemory(vk.device, memory, nullptr);
}

// ---- rings ----

static void vk_make_ring(vk_ring *ring, VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags preferred) {
    *ring = {};
    // Creates the buffer, allocates host-visible, host-coherent memory with the given preference,
    // binds it and maps it whole once.
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    vk_check(vkCreateBuffer(vk.device, &info, nullptr, &ring->buffer), "creating a buffer");
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(vk.device, ring->buffer, &needs);
    // Coherent memory lets host writes through the mapping reach the card with no flush.
    VkMemoryPropertyFlags required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    ring->memory = vk_memory_allocate(needs.size, needs.memoryTypeBits, preferred, required);
    vk_check(vkBindBufferMemory(vk.device, ring->buffer, ring->memory, 0), "binding buffer memory");
    void *mapped = nullptr;
    vk_check(vkMapMemory(vk.device, ring->memory, 0, VK_WHOLE_SIZE, 0, &mapped), "mapping a buffer");
    ring->mapped = (uint8_t *)mapped;
    // size is the size asked for, not the possibly larger needs.size, so takes never go past what
    // the caller planned.
    ring->size = size;
}

void vk_create_ring(vk_ring *ring, VkDeviceSize size, VkBufferUsageFlags usage) {
    // Rings the host fills: device-local preferred, so the card reads them fast.
    vk_make_ring(ring, size, usage, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
}

void vk_create_read_ring(vk_ring *ring, VkDeviceSize size) {
    // Rings the card writes and the host reads: host-cached preferred for fast reads.
    vk_make_ring(ring, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
}

// Handles are destroyed only when set and the ring is zeroed, so a second call does nothing.
void vk_destroy_ring(vk_ring *ring) {
    if (ring->buffer)
        vkDestroyBuffer(vk.device, ring->buffer, nullptr);
    if (ring->memory)
        vkFreeMemory(vk.device, ring->memory, nullptr); // unmaps it
    *ring = {};
}

// Rounds used up to the alignment, then takes length bytes. Example: used 100, alignment 64, size
// 256: remainder 36, offset 128; length 32 sets used to 160 and returns 128; length 200 exceeds
// 256 - 128 and returns VK_RING_FULL with used unchanged.
uint64_t vk_ring_take(vk_ring *ring, VkDeviceSize length, VkDeviceSize alignment) {
    if (alignment == 0)
        alignment = 1;
    VkDeviceSize remainder = ring->used % alignment;
    VkDeviceSize offset = ring->used + (remainder ? alignment - remainder : 0);
    // offset < used catches a wrap of the rounding; offset is checked against size first so size -
    // offset can't underflow.
    if (offset < ring->used || offset > ring->size || length > ring->size - offset)
        return VK_RING_FULL;
    ring->used = offset + length;
    return offset;
}
