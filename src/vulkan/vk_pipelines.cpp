// Descriptor and pipeline layouts, and the descriptor pool the frames take their constants sets from.
//
// Set 0 holds the six constant blocks as dynamic uniform buffers (vertex and fragment stages), so a
// draw only moves offsets into the frame's constant ring. Set 1 holds the eight texture maps as
// combined image samplers for the fragment stage; on a card with push descriptors the set is pushed
// per draw instead of allocated. Set 2 is the bounding-box storage buffer. The pipeline layout has
// the three sets and 32 bytes of push constants. The shared pool holds the three frames' constants
// sets and the bounding-box set.
//
// This module makes only the layouts and the pool; compiling shaders and building pipelines come
// on top of them.
//
// Threads: the thread that records graphics work.
#include "vulkan/vulkan.h"

#define VK_PIPELINES_PUSH_CONSTANT_BYTES 32
#define VK_PIPELINES_POOL_SETS 4 // three constants sets and the bounding-box set

static VkDescriptorSetLayout vk_pipelines_make_set_layout(const VkDescriptorSetLayoutBinding *bindings, uint32_t count,
                                                          VkDescriptorSetLayoutCreateFlags flags) {
    VkDescriptorSetLayoutCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.flags = flags;
    info.bindingCount = count;
    info.pBindings = bindings;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    vk_check(vkCreateDescriptorSetLayout(vk.device, &info, nullptr, &layout), "creating a set layout");
    return layout;
}

static void vk_pipelines_make_set_layouts(void) {
    VkDescriptorSetLayoutBinding constants[VK_CONSTANT_BLOCKS];
    for (uint32_t i = 0; i < VK_CONSTANT_BLOCKS; i++)
        constants[i] = {i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1,
                        VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    vk.constants_layout = vk_pipelines_make_set_layout(constants, VK_CONSTANT_BLOCKS, 0);
    VkDescriptorSetLayoutBinding maps[VK_TEXTURE_MAPS];
    for (uint32_t i = 0; i < VK_TEXTURE_MAPS; i++)
        maps[i] = {i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateFlags pushed =
        vk.push_descriptor ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
    vk.textures_layout = vk_pipelines_make_set_layout(maps, VK_TEXTURE_MAPS, pushed);
    VkDescriptorSetLayoutBinding box = {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    vk.bounding_box_layout = vk_pipelines_make_set_layout(&box, 1, 0);
}

static void vk_pipelines_make_pipeline_layout(void) {
    VkDescriptorSetLayout sets[3] = {vk.constants_layout, vk.textures_layout, vk.bounding_box_layout};
    VkPushConstantRange push = {VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                VK_PIPELINES_PUSH_CONSTANT_BYTES};
    VkPipelineLayoutCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = 3;
    info.pSetLayouts = sets;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
    vk_check(vkCreatePipelineLayout(vk.device, &info, nullptr, &vk.pipeline_layout), "creating a pipeline layout");
}

static void vk_pipelines_make_pool(void) {
    VkDescriptorPoolSize sizes[2] = {
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, VK_FRAME_COUNT * VK_CONSTANT_BLOCKS},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1},
    };
    VkDescriptorPoolCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.maxSets = VK_PIPELINES_POOL_SETS;
    info.poolSizeCount = 2;
    info.pPoolSizes = sizes;
    vk_check(vkCreateDescriptorPool(vk.device, &info, nullptr, &vk.descriptor_pool), "creating a descriptor pool");
}

void vk_pipelines_make_layouts(void) {
    vk_pipelines_make_set_layouts();
    vk_pipelines_make_pipeline_layout();
    vk_pipelines_make_pool();
}

void vk_pipelines_destroy_layouts(void) {
    if (!vk.device)
        return;
    if (vk.descriptor_pool)
        vkDestroyDescriptorPool(vk.device, vk.descriptor_pool, nullptr);
    if (vk.pipeline_layout)
        vkDestroyPipelineLayout(vk.device, vk.pipeline_layout, nullptr);
    VkDescriptorSetLayout *layouts[3] = {&vk.constants_layout, &vk.textures_layout, &vk.bounding_box_layout};
    for (VkDescriptorSetLayout *layout : layouts) {
        if (*layout)
            vkDestroyDescriptorSetLayout(vk.device, *layout, nullptr);
        *layout = VK_NULL_HANDLE;
    }
    vk.descriptor_pool = VK_NULL_HANDLE;
    vk.pipeline_layout = VK_NULL_HANDLE;
}
