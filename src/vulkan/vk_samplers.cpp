// Samplers, one per distinct 8-byte description (wraps, filters, mip mode, LOD range, anisotropy),
// kept in a table of 8192 slots. A card gives only so many samplers: past 4096, or past the card's
// own limit, the first sampler ever made is reused and the gap reported.
//
// A depth texture on a card that can't filter depth linearly samples nearest, without anisotropy,
// whatever the description says; that choice is part of the key.
//
// Threads: the thread that records graphics work.
#include "vulkan/vulkan.h"

#include "launcher/launcher.h"

#include <stdlib.h>

struct vk_samplers_slot {
    uint64_t key; // 0: empty
    VkSampler sampler;
};

struct vk_samplers_state {
    vk_samplers_slot slots[VK_SAMPLER_SLOTS];
    uint32_t count;
    VkSampler first;
};

static constinit vk_samplers_state vk_samplers = {};

uint64_t vk_samplers_key(const uint8_t description[8], bool depth_unfiltered) {
    uint64_t key = 0;
    for (int i = 0; i < 7; i++)
        key |= (uint64_t)description[i] << (8 * i);
    uint64_t top = 0x80u | (depth_unfiltered ? 1u << 6 : 0u) | (description[7] & 0x3Fu);
    return key | top << 56;
}

static VkSamplerAddressMode vk_samplers_wrap(uint8_t code) {
    static const VkSamplerAddressMode wraps[3] = {VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, VK_SAMPLER_ADDRESS_MODE_REPEAT,
                                                  VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT};
    return wraps[code < 3 ? code : 0];
}

void vk_samplers_info(const uint8_t description[8], bool depth_unfiltered, int aniso, VkSamplerCreateInfo *info) {
    *info = {};
    info->sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    bool filtered = !depth_unfiltered;
    info->magFilter = description[2] && filtered ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info->minFilter = description[3] && filtered ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info->mipmapMode = description[4] == 2 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info->addressModeU = vk_samplers_wrap(description[0]);
    info->addressModeV = vk_samplers_wrap(description[1]);
    info->addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info->minLod = description[5] / 16.0f;
    // Without mip levels only level 0 is sampled.
    info->maxLod = description[4] ? description[6] / 16.0f : 0.25f;
    if (info->maxLod < info->minLod)
        info->maxLod = info->minLod; // a range the game got backwards still samples its lowest level
    info->borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    float card = vk.max_anisotropy;
    if (description[7] && filtered && card > 1.0f) {
        float wanted = (float)(1u << (description[7] < 16 ? description[7] : 16));
        info->anisotropyEnable = VK_TRUE;
        info->maxAnisotropy = wanted < card ? wanted : card;
    }
    if (aniso >= 2 && description[4] && description[3] && filtered && card > 1.0f) {
        info->anisotropyEnable = VK_TRUE;
        info->maxAnisotropy = (float)aniso < card ? (float)aniso : card;
    }
}

VkSampler vk_sampler_find(const uint8_t *description, bool is_depth) {
    bool depth_unfiltered = is_depth && !vk.depth_filterable;
    uint64_t key = vk_samplers_key(description, depth_unfiltered);
    uint64_t low = key & 0x00FFFFFFFFFFFFFFull;
    uint32_t slot = (uint32_t)((low * 0x1779B97F4A7C15ull) >> 40) & (VK_SAMPLER_SLOTS - 1);
    while (vk_samplers.slots[slot].key && vk_samplers.slots[slot].key != key)
        slot = (slot + 1) & (VK_SAMPLER_SLOTS - 1);
    if (vk_samplers.slots[slot].key)
        return vk_samplers.slots[slot].sampler;
    if (vk_samplers.count >= VK_SAMPLER_LIMIT || vk_samplers.count >= vk.limits.maxSamplerAllocationCount) {
        debug_unsupported("limit.texture_samplers", "more texture samplers than the device allows", VK_SAMPLER_LIMIT);
        return vk_samplers.first;
    }
    const char *aniso = getenv("SKERRY_ANISO");
    VkSamplerCreateInfo info;
    vk_samplers_info(description, depth_unfiltered, aniso ? atoi(aniso) : 0, &info);
    VkSampler sampler = VK_NULL_HANDLE;
    vk_check(vkCreateSampler(vk.device, &info, nullptr, &sampler), "creating a sampler");
    vk_samplers.slots[slot] = {key, sampler};
    if (!vk_samplers.count++)
        vk_samplers.first = sampler;
    return sampler;
}

uint32_t vk_samplers_count(void) { return vk_samplers.count; }

void vk_samplers_stop(void) {
    for (vk_samplers_slot &slot : vk_samplers.slots)
        if (slot.key && vk.device)
            vkDestroySampler(vk.device, slot.sampler, nullptr);
    vk_samplers = {};
}
