// Memory types, rings, images and the clamping of values that come from the game.
#include "vulkan/offscreen.h"

#include <math.h>

// Tests the memory helpers without a card, then on the offscreen device. vk_ring_take is checked
// on a bare vk_ring, and image sizes, viewports and scissors are clamped against limits set after
// vk_init. vk_memory_allocate's choice of memory type is driven through a fake vk_calls table
// installed with vk_use_calls. Its allocate hook records each tried type index in a shared global
// and fails for the types marked full. Each allocation case resets that global and calls vk_init
// again. The last test makes a clamped image, a view and a mapped read ring on the real device.
TEST(VkMemory, RingTakesAlignedPiecesUntilFull) {
    static const struct {
        const char *name;
        uint64_t size, used, length, alignment;
        uint64_t expected;  // offset or VK_RING_FULL
        uint64_t used_after;
    } cases[] = {
        {"fits at used", 256, 64, 32, 16, 64, 96},
        {"rounds up to the alignment", 256, 65, 16, 16, 80, 96},
        {"alignment that is no power of two", 256, 13, 4, 12, 24, 28},
        {"ends exactly at the size", 256, 200, 56, 8, 200, 256},
        {"one byte past the size", 256, 200, 57, 8, VK_RING_FULL, 200},
        {"alignment pushes it past the size", 256, 250, 4, 16, VK_RING_FULL, 250},
        {"nothing at an aligned used", 256, 64, 0, 16, 64, 64},
        {"nothing at the very end", 256, 256, 0, 4, 256, 256},
        {"alignment 0 counts as 1", 256, 7, 1, 0, 7, 8},
        {"a length that would wrap around", 256, 16, UINT64_MAX - 8, 1, VK_RING_FULL, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only size and used are set. For example, "rounds up" aligns used 65 to 80 and adds 16,
        // giving 96. Alignment 12 takes 13 to 24, then adds 4 for 28. Every full case leaves used
        // unchanged, including a length whose sum would wrap past UINT64_MAX.
        vk_ring ring = {};
        ring.size = c.size;
        ring.used = c.used;
        EXPECT_EQ(vk_ring_take(&ring, c.length, c.alignment), c.expected);
        EXPECT_EQ(ring.used, c.used_after);
    }
}

// Limits of a small card; every value from the game is clamped to them.
static void vk_memory_test_small_card(void) {
    // vk_init resets the shared state, so only these limits differ from it.
    vk_init();
    vk.limits.maxImageDimension2D = 4096;
    vk.limits.maxViewportDimensions[0] = 4096;
    vk.limits.maxViewportDimensions[1] = 4096;
    vk.limits.viewportBoundsRange[0] = -8192;
    vk.limits.viewportBoundsRange[1] = 8191;
}

// Zero becomes 1 in each field. A width of 100000 becomes the card's 4096. Twelve levels for 64×16
// become 7, one per halving of 64 down to 1.
TEST(VkMemory, ClampsImageSizesFromTheGame) {
    vk_memory_test_small_card();
    static const struct {
        const char *name;
        uint32_t width, height, levels;
        uint32_t expected_width, expected_height, expected_levels;
    } cases[] = {
        {"in range", 256, 128, 9, 256, 128, 9},
        {"zero size", 0, 0, 0, 1, 1, 1},
        {"larger than the card", 100000, 8, 1, 4096, 8, 1},
        {"more levels than the size has", 64, 16, 12, 64, 16, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t width = c.width, height = c.height, levels = c.levels;
        vk_clamp_image_size(&width, &height, &levels);
        EXPECT_EQ(width, c.expected_width);
        EXPECT_EQ(height, c.expected_height);
        EXPECT_EQ(levels, c.expected_levels);
    }
}

// NaN puts x and y at the lower bound -8192, sets width and height to 1, and sets both depths to
// 0. A y of 9000 stops at the upper bound 8191 while the negative height is kept. The width stops
// at the card's 4096, and depths outside 0 to 1 are clamped into that range.
TEST(VkMemory, ClampsViewportsFromTheGame) {
    vk_memory_test_small_card();
    static const struct {
        const char *name;
        VkViewport in, expected;
    } cases[] = {
        {"in range, flipped", {0, 1320, 1600, -1320, 0, 1}, {0, 1320, 1600, -1320, 0, 1}},
        {"not a number", {NAN, NAN, NAN, NAN, NAN, NAN}, {-8192, -8192, 1, 1, 0, 0}},
        {"wider than the card", {-100, 0, 99999, 100, 0, 1}, {-100, 0, 4096, 100, 0, 1}},
        {"zero height", {0, 0, 640, 0, 0, 1}, {0, 0, 640, 1, 0, 1}},
        {"flipped past the bounds", {0, 9000, 640, -528, 0, 1}, {0, 8191, 640, -528, 0, 1}},
        {"depth outside 0-1", {0, 0, 640, 528, -0.5f, 1.5f}, {0, 0, 640, 528, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VkViewport v = c.in;
        vk_clamp_viewport(&v);
        EXPECT_FLOAT_EQ(v.x, c.expected.x);
        EXPECT_FLOAT_EQ(v.y, c.expected.y);
        EXPECT_FLOAT_EQ(v.width, c.expected.width);
        EXPECT_FLOAT_EQ(v.height, c.expected.height);
        EXPECT_FLOAT_EQ(v.minDepth, c.expected.minDepth);
        EXPECT_FLOAT_EQ(v.maxDepth, c.expected.maxDepth);
    }
}

// Clamped to a 640×528 target. An offset of -10 moves to 0 and the extent shrinks by 10 to 90. 600
// + 100 leaves 40 inside 640, and 500 + 100 leaves 28 inside 528. A rectangle ending left of 0, or
// starting at INT32_MAX, keeps a width of 0.
TEST(VkMemory, ClampsScissorsToTheTarget) {
    static const struct {
        const char *name;
        VkRect2D in, expected;
    } cases[] = {
        {"inside", {{10, 20}, {100, 50}}, {{10, 20}, {100, 50}}},
        {"left of the target", {{-300, 0}, {100, 10}}, {{0, 0}, {0, 10}}},
        {"starting left of the target", {{-10, -10}, {100, 100}}, {{0, 0}, {90, 90}}},
        {"past the right and bottom", {{600, 500}, {100, 100}}, {{600, 500}, {40, 28}}},
        {"past the largest offset", {{INT32_MAX, 0}, {UINT32_MAX, 4}}, {{640, 0}, {0, 4}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        VkRect2D r = c.in;
        vk_clamp_scissor(&r, 640, 528);
        EXPECT_EQ(r.offset.x, c.expected.offset.x);
        EXPECT_EQ(r.offset.y, c.expected.offset.y);
        EXPECT_EQ(r.extent.width, c.expected.extent.width);
        EXPECT_EQ(r.extent.height, c.expected.extent.height);
    }
}

// ---- the choice of memory type, on a card of three types where some allocations fail ----

static const VkMemoryPropertyFlags VK_MEMORY_TEST_HOST =
    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// tried holds the memoryTypeIndex of each allocation attempt, with room for eight. Bit i of
// full_types makes type i fail.
struct vk_memory_test_card {
    uint32_t tried[8];
    int tried_count;
    uint32_t full_types; // allocations from these types fail
};

// The hooks are plain functions with no user pointer, so they share this global. Each case resets
// it.
static vk_memory_test_card vk_memory_test_card_state;

// Three types: 0 is device-local only, 1 is host-visible and coherent, 2 is both.
static void vk_memory_test_properties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties *properties) {
    *properties = {};
    properties->memoryTypeCount = 3;
    properties->memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    properties->memoryTypes[1].propertyFlags = VK_MEMORY_TEST_HOST;
    properties->memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_TEST_HOST;
}

static VkResult vk_memory_test_allocate(VkDevice, const VkMemoryAllocateInfo *info, const VkAllocationCallbacks *,
                                        VkDeviceMemory *memory) {
    vk_memory_test_card &card = vk_memory_test_card_state;
    card.tried[card.tried_count++] = info->memoryTypeIndex;
    if (card.full_types & (1u << info->memoryTypeIndex))
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    *memory = (VkDeviceMemory)(uintptr_t)(0x100 + info->memoryTypeIndex);
    return VK_SUCCESS;
}

// Only the memory hooks are given. The surface, acquire and present entries stay null.
static const vk_calls vk_memory_test_calls = {
    .memory_properties = vk_memory_test_properties,
    .allocate_memory = vk_memory_test_allocate,
    .surface_capabilities = nullptr,
    .acquire_image = nullptr,
    .present = nullptr,
};

TEST(VkMemory, TakesPreferredTypeThenAnyWithTheRequiredFlags) {
    static const struct {
        const char *name;
        uint32_t type_bits, full_types;
        VkMemoryPropertyFlags preferred, required;
        uint32_t expected_type;
        int expected_tries;
        bool spill_message;
    } cases[] = {
        {"preferred and required together", 0x7, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, VK_MEMORY_TEST_HOST, 2, 1, false},
        {"preferred type full", 0x7, 0x4, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, VK_MEMORY_TEST_HOST, 1, 2, true},
        {"preferred type not allowed", 0x3, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, VK_MEMORY_TEST_HOST, 1, 1, false},
        {"first preferred type full", 0x7, 0x1, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, 2, 2, false},
        {"every preferred type full", 0x7, 0x5, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0, 1, 3, true},
    };
    // Traced with preferred device-local and required host: all types allowed gives type 2 at
    // once. With type 2 full, type 1 follows on the second try and the spill message appears.
    // Types 0 and 1 only give type 1 at once. With nothing required, type 0 full gives type 2 on
    // the second try and no message, since it is still preferred. Types 0 and 2 full leave type 1
    // after three tries, with the message.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vk_init();
        vk_use_calls(&vk_memory_test_calls);
        vk_memory_test_card_state = {};
        vk_memory_test_card_state.full_types = c.full_types;
        testing::internal::CaptureStderr();
        VkDeviceMemory memory = vk_memory_allocate(4096, c.type_bits, c.preferred, c.required);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(memory, (VkDeviceMemory)(uintptr_t)(0x100 + c.expected_type));
        EXPECT_EQ(vk_memory_test_card_state.tried_count, c.expected_tries);
        EXPECT_EQ(said.find("the memory wanted is full") != std::string::npos, c.spill_message) << said;
    }
}

TEST(VkMemory, StopsWhenNoMemoryCanBeHad) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    vk_init();
    vk_use_calls(&vk_memory_test_calls);
    vk_memory_test_card_state = {};
    vk_memory_test_card_state.full_types = 0x7;
    // Every type fails, so the allocation error is reported with its code, -2
    // (VK_ERROR_OUT_OF_DEVICE_MEMORY).
    EXPECT_EXIT(vk_memory_allocate(4096, 0x7, 0, VK_MEMORY_TEST_HOST), ::testing::ExitedWithCode(10),
                "stop: vulkan: allocating memory failed with -2");
    // Only type 0 is allowed, and it lacks the host flags, so no type is suitable.
    EXPECT_EXIT(vk_memory_allocate(4096, 0x1, 0, VK_MEMORY_TEST_HOST), ::testing::ExitedWithCode(10),
                "stop: vulkan: no suitable memory");
}

TEST_F(OffscreenDevice, MakesImagesViewsAndRingsOnTheCard) {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // A size and level count no card allows are clamped, so the validation layers see a valid image.
    vk_create_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, 1u << 30, 64,
                    40, &image, &memory);
    VkComponentMapping identity = {};
    VkImageView view = vk_create_view(image, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, 1, identity);
    EXPECT_NE(view, VK_NULL_HANDLE);
    vk_destroy_image(image, view, memory);
    vk_ring ring = {};
    // An empty 4096-byte ring hands out the whole buffer at offset 0, even at alignment 256.
    vk_create_read_ring(&ring, 4096);
    ASSERT_NE(ring.mapped, nullptr);
    ring.mapped[4095] = 0x5A; // the whole buffer is mapped
    EXPECT_EQ(vk_ring_take(&ring, 4096, 256), 0u);
    vk_destroy_ring(&ring);
}
