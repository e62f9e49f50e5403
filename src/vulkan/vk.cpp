// The Vulkan instance, the choice of card and queue, the device and its capabilities.
//
// This module owns the `vk` record (each other renderer module writes only its own group of fields)
// and the one fatal path for Vulkan failures, vk_check. The renderer asks for Vulkan 1.1 and uses
// one queue of one family for all work, including presenting.
//
// Choice of card: a card is a candidate when it has a queue family with graphics (and, with a
// surface, presentation to it) and, with a surface, offers VK_KHR_swapchain. The first candidate is
// taken; a later one replaces it when the later one is a discrete card or the one taken is a CPU
// device. So among several discrete cards the last wins, and a software device (lavapipe) is used
// only when nothing else is there.
//
// Capabilities: dual-source blending, fragment stores and sampler anisotropy are enabled when the card
// has them; each one missing is reported once and only degrades the picture. Push descriptors,
// performance counters (SKERRY_GPU_COUNTERS) and the portability subset are used when offered.
//
// Validation: with SKERRY_VULKAN_VALIDATION set, the Khronos validation layer is enabled when
// installed, with its synchronisation checks; its warnings and errors are printed as
// "vulkan: validation: ..." and counted (vk_validation_message_count), so tests can insist on a
// clean run.
//
// Names kept as agreed (no module prefix beyond vk_): vk_check, vk_create_instance_and_surface,
// vk_create_device, and the record `vk`.
//
// Invariant 1: validation messages are counted from vk_init to the next vk_init, so the ones the
// layer reports while the device is destroyed (objects left alive) still count.
//
// Threads: vk_create_instance_and_surface runs on the main thread while the window is made; the
// device is made on the thread that records graphics work. The validation callback may run on any
// thread and touches only the atomic message count.

// The portability subset (Vulkan over Metal) is a provisional extension: its names are only declared
// with the provisional extensions switched on.
#define VK_ENABLE_BETA_EXTENSIONS
#include "vulkan/vulkan.h"

#include "runtime/runtime.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <vulkan/vulkan_beta.h>
#include <GLFW/glfw3.h>

#define VK_NAME_LIMIT 64 // extensions and layers looked at per query

constinit vk_state vk = {};

struct vk_module_state {
    int validation_wanted;                     // SKERRY_VULKAN_VALIDATION: -1 not read yet
    int counters_wanted;                       // SKERRY_GPU_COUNTERS: -1 not read yet
    std::atomic<uint32_t> validation_messages; // counted on any thread the driver reports from
};

static constinit vk_module_state vk_module = {-1, -1, 0};

extern const vk_calls vk_calls_real;

// ---- failures ----

void vk_check(VkResult result, const char *what) {
    if (result != VK_SUCCESS)
        stop_now(STOP_LIBRARY, "vulkan: %s failed with %d\n", what, (int)result);
}

static bool vk_switch_is_set(const char *name) {
    const char *value = getenv(name);
    return value && *value;
}

// ---- lifecycle ----

void vk_init(void) {
    vk = {};
    vk.calls = &vk_calls_real;
    vk_module.validation_messages = 0;
    vk_module.validation_wanted = vk_switch_is_set("SKERRY_VULKAN_VALIDATION") ? 1 : 0;
    vk_module.counters_wanted = vk_switch_is_set("SKERRY_GPU_COUNTERS") ? 1 : 0;
    vk_memory_init();
    vk_swapchain_init();
    vk_cache_init();
}

void vk_use_calls(const vk_calls *calls) { vk.calls = calls; }

uint32_t vk_validation_message_count(void) { return vk_module.validation_messages.load(); }

void vk_shutdown(void) {
    if (vk.device)
        vkDeviceWaitIdle(vk.device);
    vk_destroy_frames();
    vk_swapchain_shutdown();
    vk_pipelines_stop();
    vk_passes_stop();
    vk_samplers_stop();
    vk_cache_shutdown();
    vk_pipelines_destroy_layouts();
    vk_memory_shutdown();
    if (vk.device)
        vkDestroyDevice(vk.device, nullptr);
    if (vk.surface)
        vkDestroySurfaceKHR(vk.instance, vk.surface, nullptr);
    if (vk.messenger) {
        PFN_vkDestroyDebugUtilsMessengerEXT destroy =
            (PFN_vkDestroyDebugUtilsMessengerEXT)vkGetInstanceProcAddr(vk.instance, "vkDestroyDebugUtilsMessengerEXT");
        if (destroy)
            destroy(vk.instance, vk.messenger, nullptr);
    }
    if (vk.instance)
        vkDestroyInstance(vk.instance, nullptr);
    vk = {};
    vk.calls = &vk_calls_real;
}

// ---- instance ----

struct vk_name_list {
    const char *names[VK_NAME_LIMIT];
    uint32_t count;
};

static void vk_name_list_add(vk_name_list *list, const char *name) {
    if (list->count < VK_NAME_LIMIT)
        list->names[list->count++] = name;
}

static bool vk_instance_offers(const char *layer, const char *extension) {
    VkExtensionProperties offered[256];
    uint32_t count = 256;
    VkResult result = vkEnumerateInstanceExtensionProperties(layer, &count, offered);
    if (result != VK_SUCCESS && result != VK_INCOMPLETE)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        if (strcmp(offered[i].extensionName, extension) == 0)
            return true;
    }
    return false;
}

static bool vk_layer_is_installed(const char *layer) {
    VkLayerProperties layers[64];
    uint32_t count = 64;
    VkResult result = vkEnumerateInstanceLayerProperties(&count, layers);
    if (result != VK_SUCCESS && result != VK_INCOMPLETE)
        return false;
    for (uint32_t i = 0; i < count; i++) {
        if (strcmp(layers[i].layerName, layer) == 0)
            return true;
    }
    return false;
}

static VKAPI_ATTR VkBool32 VKAPI_CALL vk_on_validation_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                              VkDebugUtilsMessageTypeFlagsEXT types,
                                                              const VkDebugUtilsMessengerCallbackDataEXT *data,
                                                              void *context) {
    (void)severity, (void)types, (void)context;
    vk_module.validation_messages.fetch_add(1);
    fprintf(stderr, "vulkan: validation: %s\n", data && data->pMessage ? data->pMessage : "(no text)");
    return VK_FALSE;
}

static void vk_start_messenger(void) {
    PFN_vkCreateDebugUtilsMessengerEXT create =
        (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(vk.instance, "vkCreateDebugUtilsMessengerEXT");
    if (!create)
        return;
    VkDebugUtilsMessengerCreateInfoEXT info = {};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    info.pfnUserCallback = vk_on_validation_message;
    vk_check(create(vk.instance, &info, nullptr, &vk.messenger), "creating the validation messenger");
}

// The application name given to the driver: the game's code from the disc header, when there is one.
static void vk_application_name(char *name, size_t size) {
    char code[7] = {};
    for (int i = 0; i < 6; i++) {
        uint8_t c = boot.header[i];
        code[i] = (char)(c >= 0x20 && c < 0x7F ? c : 0);
        if (!code[i])
            break;
    }
    snprintf(name, size, code[0] ? "Morrow %s" : "Morrow", code);
}

// Instance extensions: the window system's, portability enumeration and swapchain colour spaces
// when offered, debug utilities with validation. Returns the instance creation flags.
static VkInstanceCreateFlags vk_instance_extensions(GLFWwindow *window, bool validation, vk_name_list *list) {
    VkInstanceCreateFlags flags = 0;
    if (window) {
        uint32_t count = 0;
        const char **required = glfwGetRequiredInstanceExtensions(&count);
        for (uint32_t i = 0; required && i < count; i++)
            vk_name_list_add(list, required[i]);
    }
    if (vk_instance_offers(nullptr, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME)) {
        vk_name_list_add(list, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
        flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
    }
    if (window && vk_instance_offers(nullptr, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME))
        vk_name_list_add(list, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    if (validation && vk_instance_offers("VK_LAYER_KHRONOS_validation", VK_EXT_DEBUG_UTILS_EXTENSION_NAME))
        vk_name_list_add(list, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    if (validation && vk_instance_offers("VK_LAYER_KHRONOS_validation", VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME))
        vk_name_list_add(list, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
    return flags;
}

static bool vk_validation_layer_wanted(void) {
    if (vk_module.validation_wanted != 1)
        return false;
    if (vk_layer_is_installed("VK_LAYER_KHRONOS_validation"))
        return true;
    fprintf(stderr, "vulkan: validation asked for, but the layer isn't installed\n");
    return false;
}

void vk_create_instance_and_surface(GLFWwindow *window) {
    if (window && !glfwVulkanSupported())
        stop_now(STOP_LIBRARY, "no Vulkan here\n");
    bool validation = vk_validation_layer_wanted();
    vk_name_list extensions = {};
    VkInstanceCreateFlags flags = vk_instance_extensions(window, validation, &extensions);
    char name[32];
    vk_application_name(name, sizeof name);
    VkApplicationInfo application = {};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = name;
    application.apiVersion = VK_API_VERSION_1_1;
    const char *layer = "VK_LAYER_KHRONOS_validation";
    VkInstanceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.flags = flags;
    info.pApplicationInfo = &application;
    info.enabledLayerCount = validation ? 1 : 0;
    info.ppEnabledLayerNames = validation ? &layer : nullptr;
    info.enabledExtensionCount = extensions.count;
    info.ppEnabledExtensionNames = extensions.names;
    // Validation includes the synchronisation checks: a missing barrier is a report like any other.
    VkValidationFeatureEnableEXT checks = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
    VkValidationFeaturesEXT features = {};
    features.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = &checks;
    for (uint32_t i = 0; i < extensions.count; i++)
        if (strcmp(extensions.names[i], VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME) == 0)
            info.pNext = &features;
    vk_check(vkCreateInstance(&info, nullptr, &vk.instance), "creating an instance");
    if (validation)
        vk_start_messenger();
    if (window)
        vk_check(glfwCreateWindowSurface(vk.instance, window, nullptr, &vk.surface), "creating the window's surface");
}

// ---- choice of card ----

static bool vk_card_offers(VkPhysicalDevice card, const char *extension) {
    uint32_t count = 0;
    if (vkEnumerateDeviceExtensionProperties(card, nullptr, &count, nullptr) != VK_SUCCESS || count == 0)
        return false;
    VkExtensionProperties *offered = (VkExtensionProperties *)calloc(count, sizeof *offered);
    bool found = false;
    if (offered && vkEnumerateDeviceExtensionProperties(card, nullptr, &count, offered) == VK_SUCCESS) {
        for (uint32_t i = 0; i < count && !found; i++)
            found = strcmp(offered[i].extensionName, extension) == 0;
    }
    free(offered);
    return found;
}

int vk_find_queue_family(VkPhysicalDevice card) {
    VkQueueFamilyProperties families[32];
    uint32_t count = 32;
    vkGetPhysicalDeviceQueueFamilyProperties(card, &count, families);
    for (uint32_t i = 0; i < count; i++) {
        if (!(families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) || families[i].queueCount == 0)
            continue;
        VkBool32 presents = VK_TRUE;
        if (vk.surface && vkGetPhysicalDeviceSurfaceSupportKHR(card, i, vk.surface, &presents) != VK_SUCCESS)
            presents = VK_FALSE;
        if (presents)
            return (int)i;
    }
    return -1;
}

int vk_choose_card(const VkPhysicalDeviceType *types, int count) {
    int taken = -1;
    for (int i = 0; i < count; i++) {
        if (types[i] == VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM)
            continue; // not a candidate
        if (taken < 0 || types[i] == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU || types[taken] == VK_PHYSICAL_DEVICE_TYPE_CPU)
            taken = i;
    }
    return taken;
}

static bool vk_card_is_candidate(VkPhysicalDevice card) {
    if (vk_find_queue_family(card) < 0)
        return false;
    return !vk.surface || vk_card_offers(card, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
}

static void vk_choose_physical_device(void) {
    VkPhysicalDevice cards[16];
    uint32_t count = 16;
    VkResult result = vkEnumeratePhysicalDevices(vk.instance, &count, cards);
    if (result != VK_SUCCESS && result != VK_INCOMPLETE)
        vk_check(result, "listing the graphics cards");
    VkPhysicalDeviceType types[16];
    for (uint32_t i = 0; i < count; i++) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(cards[i], &properties);
        types[i] = vk_card_is_candidate(cards[i]) ? properties.deviceType : VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM;
    }
    int chosen = vk_choose_card(types, (int)count);
    if (chosen < 0)
        stop_now(STOP_LIBRARY, "no suitable graphics card for Vulkan\n");
    vk.physical_device = cards[chosen];
    vk.queue_family = (uint32_t)vk_find_queue_family(vk.physical_device);
    vk.present_family = vk.queue_family;
}

static void vk_read_card_properties(void) {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(vk.physical_device, &properties);
    vk.limits = properties.limits;
    vk.vendor_id = properties.vendorID;
    vk.device_id = properties.deviceID;
    memcpy(vk.cache_uuid, properties.pipelineCacheUUID, VK_UUID_SIZE);
    snprintf(vk.card_name, sizeof vk.card_name, "%s", properties.deviceName);
    fprintf(stderr, "vulkan: %s\n", vk.card_name);
}

// ---- device ----

// Everything chained into the device's creation.
struct vk_device_choice {
    vk_name_list extensions;
    VkPhysicalDeviceFeatures features;
    VkPhysicalDevicePerformanceQueryFeaturesKHR counters;
    VkPhysicalDevicePortabilitySubsetFeaturesKHR portability;
    bool has_portability;
    bool has_push_descriptor;
};

static void vk_choose_features(vk_device_choice *choice) {
    VkPhysicalDeviceFeatures offered;
    vkGetPhysicalDeviceFeatures(vk.physical_device, &offered);
    choice->features.dualSrcBlend = offered.dualSrcBlend;
    choice->features.fragmentStoresAndAtomics = offered.fragmentStoresAndAtomics;
    choice->features.samplerAnisotropy = offered.samplerAnisotropy;
    vk.dual_source = offered.dualSrcBlend;
    vk.fragment_stores = offered.fragmentStoresAndAtomics;
    vk.max_anisotropy = offered.samplerAnisotropy ? vk.limits.maxSamplerAnisotropy : 0.0f;
    if (!offered.dualSrcBlend)
        fprintf(stderr, "vulkan: no dual-source blending, so constant alpha will blend slightly wrong\n");
    if (!offered.fragmentStoresAndAtomics)
        fprintf(stderr, "vulkan: shaders can't write to buffers, so the bounding box stays as the game set it\n");
    if (!offered.samplerAnisotropy)
        fprintf(stderr, "vulkan: no anisotropic filtering, so textures seen at a slope will blur more\n");
}

// Reads one optional feature structure of the card through the 1.1 query.
static void vk_query_feature(void *structure) {
    VkPhysicalDeviceFeatures2 features = {};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = structure;
    vkGetPhysicalDeviceFeatures2(vk.physical_device, &features);
}

static void vk_choose_extensions(vk_device_choice *choice) {
    if (vk.surface)
        vk_name_list_add(&choice->extensions, VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    choice->has_push_descriptor = vk_card_offers(vk.physical_device, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    if (choice->has_push_descriptor)
        vk_name_list_add(&choice->extensions, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME);
    if (vk_module.counters_wanted == 1) {
        choice->counters.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PERFORMANCE_QUERY_FEATURES_KHR;
        if (vk_card_offers(vk.physical_device, VK_KHR_PERFORMANCE_QUERY_EXTENSION_NAME))
            vk_query_feature(&choice->counters);
        if (choice->counters.performanceCounterQueryPools) {
            vk_name_list_add(&choice->extensions, VK_KHR_PERFORMANCE_QUERY_EXTENSION_NAME);
            choice->counters.performanceCounterMultipleQueryPools = VK_FALSE;
        } else {
            fprintf(stderr, "vulkan: this device can't count its own work, so SKERRY_GPU_COUNTERS does nothing\n");
        }
    }
    choice->has_portability = vk_card_offers(vk.physical_device, VK_KHR_PORTABILITY_SUBSET_EXTENSION_NAME);
    if (choice->has_portability) {
        vk_name_list_add(&choice->extensions, VK_KHR_PORTABILITY_SUBSET_EXTENSION_NAME);
        choice->portability.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PORTABILITY_SUBSET_FEATURES_KHR;
        vk_query_feature(&choice->portability);
        if (!choice->portability.imageViewFormatSwizzle)
            fprintf(stderr, "vulkan: this device can't swizzle, so one-channel copies will look wrong\n");
    }
}

static void vk_read_format_support(void) {
    VkFormatProperties depth;
    vkGetPhysicalDeviceFormatProperties(vk.physical_device, VK_FORMAT_D32_SFLOAT, &depth);
    VkFormatFeatureFlags optimal = depth.optimalTilingFeatures;
    vk.depth_filterable = optimal & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    VkFormatFeatureFlags blit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    if ((optimal & blit) != blit)
        fprintf(stderr, "vulkan: this device can't blit depth, so depth copies will fail\n");
}

static void vk_take_profiling_lock(void) {
    PFN_vkAcquireProfilingLockKHR acquire =
        (PFN_vkAcquireProfilingLockKHR)vkGetDeviceProcAddr(vk.device, "vkAcquireProfilingLockKHR");
    VkAcquireProfilingLockInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_ACQUIRE_PROFILING_LOCK_INFO_KHR;
    info.timeout = UINT64_MAX;
    if (acquire && acquire(vk.device, &info) == VK_SUCCESS) {
        vk.gpu_counters = true;
        return;
    }
    fprintf(stderr, "vulkan: the card's counters are in use elsewhere, so SKERRY_GPU_COUNTERS does nothing\n");
}

static void vk_make_device(vk_device_choice *choice) {
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue = {};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = vk.queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    VkDeviceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = choice->extensions.count;
    info.ppEnabledExtensionNames = choice->extensions.names;
    info.pEnabledFeatures = &choice->features;
    const void **chain = &info.pNext;
    if (choice->counters.performanceCounterQueryPools) {
        *chain = &choice->counters;
        chain = (const void **)&choice->counters.pNext;
    }
    if (choice->has_portability)
        *chain = &choice->portability;
    vk_check(vkCreateDevice(vk.physical_device, &info, nullptr, &vk.device), "creating the device");
    vkGetDeviceQueue(vk.device, vk.queue_family, 0, &vk.queue);
}

void vk_create_device(void) {
    assert(vk.instance);
    vk_choose_physical_device();
    vk_read_card_properties();
    vk_device_choice choice = {};
    vk_choose_features(&choice);
    vk_choose_extensions(&choice);
    vk_read_format_support();
    vk_make_device(&choice);
    if (choice.has_push_descriptor)
        vk.push_descriptor = (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(vk.device, "vkCmdPushDescriptorSetKHR");
    if (choice.counters.performanceCounterQueryPools)
        vk_take_profiling_lock();
}

// ---- the real driver calls ----

const vk_calls vk_calls_real = {
    .memory_properties = vkGetPhysicalDeviceMemoryProperties,
    .allocate_memory = vkAllocateMemory,
    .surface_capabilities = vkGetPhysicalDeviceSurfaceCapabilitiesKHR,
    .acquire_image = vkAcquireNextImageKHR,
    .present = vkQueuePresentKHR,
};
