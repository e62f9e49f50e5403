// The instance, the choice of card and the device.
#include "vulkan/offscreen.h"

#include <string.h>

// The chooser returns the index of the chosen card, or -1 when there is no candidate. A discrete
// card beats an integrated one, and an integrated card beats a CPU device. Between two equal types
// the later one wins. A MAX_ENUM entry is never chosen.
TEST(Vk, ChoosesCardByType) {
    const VkPhysicalDeviceType none = VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM; // not a candidate
    const VkPhysicalDeviceType cpu = VK_PHYSICAL_DEVICE_TYPE_CPU, gpu = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
                               igpu = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    static const struct {
        const char *name;
        VkPhysicalDeviceType types[4];
        int count;
        int expected;
    } cases[] = {
        {"no cards", {}, 0, -1},
        {"no candidates", {none, none}, 2, -1},
        {"two discrete cards: the later", {gpu, gpu}, 2, 1},
        {"integrated after a CPU device", {cpu, igpu}, 2, 1},
        {"CPU device after integrated", {igpu, cpu}, 2, 0},
        {"discrete beats integrated listed first", {igpu, gpu, igpu}, 3, 1},
        {"a CPU device only when alone", {cpu}, 1, 0},
        {"non-candidate discrete card skipped", {igpu, none}, 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vk_choose_card(c.types, c.count), c.expected);
    }
}

TEST(Vk, CheckStopsWithTheFailedStep) {
    // The threadsafe style runs the death test in a freshly started process instead of a plain
    // fork of one that may hold driver threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message names the failed step and the raw VkResult, which is -4 for
    // VK_ERROR_DEVICE_LOST, and the process exits with code 10.
    EXPECT_EXIT(vk_check(VK_ERROR_DEVICE_LOST, "waiting for the card"), ::testing::ExitedWithCode(10),
                "stop: vulkan: waiting for the card failed with -4");
}

TEST_F(OffscreenDevice, MakesDeviceWithValidationWatching) {
    ASSERT_NE(vk.messenger, VK_NULL_HANDLE) << "the validation layer is not installed (vulkan-validationlayers)";
    EXPECT_NE(vk.device, VK_NULL_HANDLE);
    EXPECT_NE(vk.queue, VK_NULL_HANDLE);
    // An offscreen device has no surface, so it has no present queue, and presenting would share
    // the graphics family.
    EXPECT_EQ(vk.surface, VK_NULL_HANDLE);
    EXPECT_EQ(vk.present_queue, VK_NULL_HANDLE);
    EXPECT_EQ(vk.present_family, vk.queue_family);
    EXPECT_GE(vk_find_queue_family(vk.physical_device), 0);
    EXPECT_GT(vk.limits.maxImageDimension2D, 0u);
    EXPECT_GT(strlen(vk.card_name), 0u);
}
