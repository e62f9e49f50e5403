// Descriptor and pipeline layouts, and the descriptor pool the frames take their constants sets from.
//
// Set 0 holds the six constant blocks as dynamic uniform buffers (vertex and fragment stages), so a
// draw only moves offsets into the frame's constant ring. Set 1 holds the eight texture maps as
// combined image samplers for the fragment stage; on a card with push descriptors the set is pushed
// per draw instead of allocated. Set 2 is the bounding-box storage buffer. The pipeline layout has
// the three sets and 32 bytes of push constants. The shared pool holds the three frames' constants
// sets and the bounding-box set.
//
// Pipelines are keyed by 32 bytes: the vertex and fragment stage keys and the 13-byte render state
// (then 3 zero bytes), in an open-addressed table hashed with 32-bit FNV-1a. The previous lookup is
// remembered, so draws with the same program and state find their pipeline without hashing. Every
// new key is appended to "pipelines.bin"; at start the stages of "stages.bin" are loaded and the
// pipelines of "pipelines.bin" built on up to 8 workers before the first frame.
//
// Threads: the thread that records graphics work; build_many's workers only build pipelines.
#include "vulkan/vulkan.h"

#include "runtime/runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

// Size in bytes of the single push-constant range, which the pipeline layout makes visible to both
// the vertex and the fragment stage.
#define VK_PIPELINES_PUSH_CONSTANT_BYTES 32
#define VK_PIPELINES_POOL_SETS 4 // three constants sets and the bounding-box set

// Creates one descriptor set layout from the given bindings and flags; a failed create goes
// through vk_check with the message shown, so callers never see a null handle come back silently.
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

// Each binding number equals its array index, so constant block i is binding i of set 0 and
// texture map i is binding i of set 1; shaders must use the same numbering.
static void vk_pipelines_make_set_layouts(void) {
    VkDescriptorSetLayoutBinding constants[VK_CONSTANT_BLOCKS];
    for (uint32_t i = 0; i < VK_CONSTANT_BLOCKS; i++)
        constants[i] = {i, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1,
                        VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    vk.constants_layout = vk_pipelines_make_set_layout(constants, VK_CONSTANT_BLOCKS, 0);
    VkDescriptorSetLayoutBinding maps[VK_TEXTURE_MAPS];
    for (uint32_t i = 0; i < VK_TEXTURE_MAPS; i++)
        maps[i] = {i, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    // The push-descriptor flag is set only when the device offers push descriptors, so the
    // textures layout is created in one of two forms depending on the card.
    VkDescriptorSetLayoutCreateFlags pushed =
        vk.push_descriptor ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
    vk.textures_layout = vk_pipelines_make_set_layout(maps, VK_TEXTURE_MAPS, pushed);
    VkDescriptorSetLayoutBinding box = {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    vk.bounding_box_layout = vk_pipelines_make_set_layout(&box, 1, 0);
}

// The order of this array fixes the set numbers: constants are set 0, textures set 1, bounding box
// set 2. Swapping entries would silently rebind every shader's sets.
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

// Sized for one dynamic uniform descriptor per constant block in each frame's constants set, plus
// the single storage buffer of the bounding-box set; the pool holds no image-sampler descriptors.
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

// Order matters: the pipeline layout references the three set layouts, so they must exist before
// it is created.
void vk_pipelines_make_layouts(void) {
    vk_pipelines_make_set_layouts();
    vk_pipelines_make_pipeline_layout();
    vk_pipelines_make_pool();
}

// Handles partial creation: each handle is checked before destruction and cleared afterwards, so a
// second call destroys nothing twice. Without a device it returns at once and leaves the handles
// as they are.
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

// ---- render state to create info ----

VkBlendFactor vk_pipelines_blend_factor(uint8_t code, bool dual_source) {
    // Codes 0 to 11 index this table and any larger code gives ZERO. Codes 10 and 11 are the
    // second-source alpha factors; without dual-source blending they fall back to the first
    // source, so code 11 with dual_source false yields ONE_MINUS_SRC_ALPHA.
    static const VkBlendFactor factors[12] = {
        VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
        VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR, VK_BLEND_FACTOR_SRC_ALPHA,
        VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA, VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA,
        VK_BLEND_FACTOR_SRC1_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA};
    if (code >= 12)
        return VK_BLEND_FACTOR_ZERO;
    if (!dual_source && code >= 10)
        return code == 10 ? VK_BLEND_FACTOR_SRC_ALPHA : VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    return factors[code];
}

// Reads the 13 state bytes: 0 blend on, 1 and 2 reverse-subtract for colour and alpha, 3 to 6 the
// four blend factors, 7 depth test, 8 compare op, 9 depth write, 10 RGB write, 11 alpha write, 12
// cull mode. Clearing the output first leaves every other field zero, for example stencil and
// depth bias off.
void vk_pipelines_states(const uint8_t state[VK_RENDER_STATE_BYTES], bool dual_source, vk_pipeline_states *out) {
    static const VkCullModeFlags culls[4] = {VK_CULL_MODE_NONE, VK_CULL_MODE_FRONT_BIT, VK_CULL_MODE_BACK_BIT,
                                             VK_CULL_MODE_FRONT_AND_BACK};
    *out = {};
    out->raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    out->raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Only the low two bits are used, so any byte value stays inside the four-entry table.
    out->raster.cullMode = culls[state[12] & 3];
    out->raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    out->raster.lineWidth = 1.0f;
    out->depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    out->depth.depthTestEnable = state[7] ? VK_TRUE : VK_FALSE;
    out->depth.depthWriteEnable = state[9] ? VK_TRUE : VK_FALSE;
    // The mask keeps any byte inside the eight VkCompareOp values 0 to 7.
    out->depth.depthCompareOp = (VkCompareOp)(state[8] & 7); // NEVER..ALWAYS in the console's order
    out->blend.blendEnable = state[0] ? VK_TRUE : VK_FALSE;
    out->blend.srcColorBlendFactor = vk_pipelines_blend_factor(state[3], dual_source);
    out->blend.dstColorBlendFactor = vk_pipelines_blend_factor(state[4], dual_source);
    // A nonzero byte selects reverse subtract, destination times its factor minus source times its
    // factor; zero selects plain addition.
    out->blend.colorBlendOp = state[1] ? VK_BLEND_OP_REVERSE_SUBTRACT : VK_BLEND_OP_ADD;
    out->blend.srcAlphaBlendFactor = vk_pipelines_blend_factor(state[5], dual_source);
    out->blend.dstAlphaBlendFactor = vk_pipelines_blend_factor(state[6], dual_source);
    out->blend.alphaBlendOp = state[2] ? VK_BLEND_OP_REVERSE_SUBTRACT : VK_BLEND_OP_ADD;
    // Red, green and blue are enabled together by byte 10 and alpha alone by byte 11; both zero
    // gives a mask of 0, so the pipeline writes no colour.
    out->blend.colorWriteMask = (state[10] ? VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT : 0) |
                                (state[11] ? VK_COLOR_COMPONENT_A_BIT : 0);
}

// ---- the pipeline table ----

#define VK_PIPELINES_FIRST_CAPACITY 256
// Caps the workers of build_many; it also sizes that function's fixed thread array, so the clamp
// there must never exceed it.
#define VK_PIPELINES_THREAD_LIMIT 8

// One table entry. A null pipeline marks the slot empty; since entries are never removed, an empty
// slot always ends a probe. noted records whether the recipe has been offered.
struct vk_pipelines_slot {
    uint8_t key[VK_PIPELINE_KEY_BYTES];
    VkPipeline pipeline; // null: empty
    bool noted;
};

// Module state, used from the recording thread only; workers in build_many never touch it.
struct vk_pipelines_state {
    vk_pipelines_slot *slots;
    uint32_t capacity;
    uint32_t count;
    uint32_t made_new;   // built this run from keys no file named
    struct {
        // A one-entry memo of the last successful vk_pipeline_find, compared by program number and
        // state bytes rather than by key.
        bool valid;
        uint32_t program;
        uint8_t state[VK_RENDER_STATE_BYTES];
        VkPipeline pipeline;
    } last;
    vk_records_file stages_file, pipelines_file;
    // The value from vk_records_lock; start treats only values of 0 or more as holding the lock
    // and so being the writer.
    int lock;
    // Keys read from "pipelines.bin" while loading.
    uint8_t (*loaded)[VK_PIPELINE_KEY_BYTES];
    uint32_t loaded_count, loaded_capacity;
};

// The lock starts at -1 so that it reads as not held before start runs, matching what stop
// restores.
static constinit vk_pipelines_state vk_pipelines = {.lock = -1};

// 32-bit FNV-1a over all 32 key bytes, the three zero padding bytes included.
static uint32_t vk_pipelines_hash(const uint8_t *key) {
    uint32_t hash = 0x811C9DC5u;
    for (int i = 0; i < VK_PIPELINE_KEY_BYTES; i++)
        hash = (hash ^ key[i]) * 16777619u;
    return hash;
}

// Linear probing: returns the slot holding the key or the first empty slot after the hash
// position. Capacity must be a power of two for the mask to work (256 gives hash & 255), and the
// loop only ends because reserve keeps the table under half full.
static vk_pipelines_slot *vk_pipelines_find_slot(vk_pipelines_slot *slots, uint32_t capacity, const uint8_t *key) {
    for (uint32_t at = vk_pipelines_hash(key) & (capacity - 1);; at = (at + 1) & (capacity - 1))
        if (!slots[at].pipeline || memcmp(slots[at].key, key, VK_PIPELINE_KEY_BYTES) == 0)
            return &slots[at];
}

// Grows the table (doubling, re-inserting) until it holds `adding` more with room to spare.
static void vk_pipelines_reserve(uint32_t adding) {
    // Grows until capacity is at least 2 × (count + adding) + 2. Example: count 127 and adding 1
    // need 258, so 256 doubles to 512. An empty table still gets 256, which differs from the
    // stored 0 and is therefore allocated.
    uint32_t capacity = vk_pipelines.capacity ? vk_pipelines.capacity : VK_PIPELINES_FIRST_CAPACITY;
    while (capacity < 2 * (vk_pipelines.count + adding) + 2)
        capacity *= 2;
    if (capacity == vk_pipelines.capacity)
        return;
    vk_pipelines_slot *slots = (vk_pipelines_slot *)calloc(capacity, sizeof(vk_pipelines_slot));
    if (!slots)
        stop_now(10, "vulkan: out of memory for the pipeline table\n");
    // Entries are re-inserted rather than copied in place, because their positions depend on the
    // capacity mask; whole slots move, so each noted flag is kept.
    for (uint32_t i = 0; i < vk_pipelines.capacity; i++)
        if (vk_pipelines.slots[i].pipeline)
            *vk_pipelines_find_slot(slots, capacity, vk_pipelines.slots[i].key) = vk_pipelines.slots[i];
    free(vk_pipelines.slots);
    vk_pipelines.slots = slots;
    vk_pipelines.capacity = capacity;
}

// Key layout: bytes 0 to 7 are the vertex stage key and 8 to 15 the fragment stage key, which
// build reads back with vk_records_le64; bytes 16 to 28 are the state and 29 to 31 stay zero from
// the memset. An unknown program returns false before anything is written.
static bool vk_pipelines_make_key(uint32_t program, const uint8_t *state, uint8_t key[VK_PIPELINE_KEY_BYTES]) {
    uint32_t vertex, fragment;
    if (!vk_stages_program(program, &vertex, &fragment))
        return false;
    memset(key, 0, VK_PIPELINE_KEY_BYTES);
    // vk_stages_program gives zero-based indices while vk_stages_get takes one-based numbers, the
    // same numbering vk_stages_find returns with 0 meaning absent; hence the + 1.
    vk_records_put(key, vk_stages_get(vertex + 1)->key, 8);
    vk_records_put(key + 8, vk_stages_get(fragment + 1)->key, 8);
    memcpy(key + 16, state, VK_RENDER_STATE_BYTES);
    return true;
}

// ---- building ----

static double vk_pipelines_now_ms(void) {
    // A monotonic clock in milliseconds, used only to time builds and the start-up load.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}

// Builds the pipeline of a checked key whose stages are in the table (vertex first, fragment second).
static VkPipeline vk_pipelines_build(const uint8_t *key) {
    // Precondition: both stage keys must be found, which take checks for loaded keys and make_key
    // ensures for new ones; a missing stage here would dereference whatever vk_stages_get returns
    // for 0.
    const vk_stage *vertex = vk_stages_get(vk_stages_find(vk_records_le64(key)));
    const vk_stage *fragment = vk_stages_get(vk_stages_find(vk_records_le64(key + 8)));
    // Pointer subtraction against stage 1 turns the vertex stage back into the zero-based index
    // that vk_stages_layout_of takes.
    const vk_layout *layout = vk_stages_layout_of((uint32_t)(vertex - vk_stages_get(1)), false);
    VkPipelineShaderStageCreateInfo stages[2] = {};
    for (int i = 0; i < 2; i++) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[i].module = i == 0 ? vertex->module : fragment->module;
        stages[i].pName = "main";
    }
    // One per-vertex binding at slot 0 with the layout's stride; when the layout has no
    // attributes, the vertex input state is left empty and the binding unused.
    VkVertexInputBindingDescription binding = {0, layout->packing.stride, VK_VERTEX_INPUT_RATE_VERTEX};
    VkPipelineVertexInputStateCreateInfo input = {};
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    if (layout->attribute_count) {
        input.vertexBindingDescriptionCount = 1;
        input.pVertexBindingDescriptions = &binding;
        input.vertexAttributeDescriptionCount = layout->attribute_count;
        input.pVertexAttributeDescriptions = layout->attributes;
    }
    VkPipelineInputAssemblyStateCreateInfo assembly = {};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // The counts are 1 but no viewport or scissor is given here, because both are dynamic states
    // set when commands are recorded.
    VkPipelineViewportStateCreateInfo viewport = {};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    static const VkDynamicState dynamics[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic = {};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamics;
    VkPipelineMultisampleStateCreateInfo samples = {};
    samples.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    samples.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    vk_pipeline_states fixed;
    // The state bytes start at key offset 16; the device's dual-source support decides how blend
    // codes 10 and 11 map.
    vk_pipelines_states(key + 16, vk.dual_source, &fixed);
    VkPipelineColorBlendStateCreateInfo blend = {};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &fixed.blend;
    VkGraphicsPipelineCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &fixed.raster;
    info.pMultisampleState = &samples;
    info.pDepthStencilState = &fixed.depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = vk.pipeline_layout;
    // Pipelines are built against the current render pass and through the shared pipeline cache,
    // whose change is noted after each build.
    info.renderPass = vk.render_pass;
    VkPipeline pipeline = VK_NULL_HANDLE;
    vk_check(vkCreateGraphicsPipelines(vk.device, vk.pipeline_cache, 1, &info, nullptr, &pipeline), "creating a pipeline");
    vk_cache_note_change();
    return pipeline;
}

// Appends one 32-byte key record to the pipelines file.
static void vk_pipelines_append_key(const uint8_t *key) {
    vk_records_append(&vk_pipelines.pipelines_file, key, VK_PIPELINE_KEY_BYTES);
}

// Builds keys on up to 8 workers and puts them in the table in order; `record`: append the new keys.
static void vk_pipelines_build_many(const uint8_t (*keys)[VK_PIPELINE_KEY_BYTES], uint32_t count, bool record) {
    // Reserving room for every key up front means the inserts after the join never grow the table,
    // so the slots found there stay put. The count ? count : 1 keeps both allocations non-empty
    // when count is 0.
    vk_pipelines_reserve(count);
    uint32_t *selected = (uint32_t *)malloc((count ? count : 1) * sizeof(uint32_t));
    VkPipeline *built = (VkPipeline *)calloc(count ? count : 1, sizeof(VkPipeline));
    if (!selected || !built)
        stop_now(10, "vulkan: out of memory for building pipelines\n");
    static const uint8_t zero_state[VK_RENDER_STATE_BYTES] = {};
    uint32_t chosen = 0;
    for (uint32_t i = 0; i < count; i++) {
        // Keys whose 13 state bytes are all zero are never built here; neither are keys already in
        // the table, nor repeats within this batch. The repeat check compares against every key
        // chosen so far, so it costs count squared comparisons.
        if (memcmp(keys[i] + 16, zero_state, VK_RENDER_STATE_BYTES) == 0)
            continue;
        if (vk_pipelines_find_slot(vk_pipelines.slots, vk_pipelines.capacity, keys[i])->pipeline)
            continue;
        bool repeated = false;
        for (uint32_t j = 0; j < chosen && !repeated; j++)
            repeated = memcmp(keys[selected[j]], keys[i], VK_PIPELINE_KEY_BYTES) == 0;
        if (!repeated)
            selected[chosen++] = i;
    }
    // Each worker claims the next index from the shared counter, so each built entry is written by
    // exactly one worker and is read only after every join.
    std::atomic<uint32_t> next{0};
    auto work = [&]() {
        for (uint32_t index; (index = next.fetch_add(1)) < chosen;)
            built[index] = vk_pipelines_build(keys[selected[index]]);
    };
    // Worker count is the smallest of the online processors (at least 1), the chosen keys and 8.
    // Example: 16 processors and 3 keys start 3 workers; with no keys chosen none start.
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    uint32_t thread_count = processors > 1 ? (uint32_t)processors : 1;
    thread_count = thread_count < chosen ? thread_count : chosen;
    thread_count = thread_count < VK_PIPELINES_THREAD_LIMIT ? thread_count : VK_PIPELINES_THREAD_LIMIT;
    std::thread threads[VK_PIPELINES_THREAD_LIMIT];
    for (uint32_t t = 0; t < thread_count; t++)
        threads[t] = std::thread(work);
    for (uint32_t t = 0; t < thread_count; t++)
        threads[t].join();
    // Inserts happen on the calling thread after the join, in selection order. With record set,
    // each key counts as new and is appended to the file; start passes false because its keys came
    // from that file.
    for (uint32_t index = 0; index < chosen; index++) {
        vk_pipelines_slot *slot = vk_pipelines_find_slot(vk_pipelines.slots, vk_pipelines.capacity, keys[selected[index]]);
        memcpy(slot->key, keys[selected[index]], VK_PIPELINE_KEY_BYTES);
        slot->pipeline = built[index];
        vk_pipelines.count++;
        if (record) {
            vk_pipelines.made_new++;
            vk_pipelines_append_key(slot->key);
        }
    }
    free(selected);
    free(built);
}

// ---- finding ----

VkPipeline vk_pipeline_find(uint32_t program, const uint8_t *state) {
    // Fast path: the same program and state bytes as the previous successful call return the
    // remembered pipeline without building a key or hashing.
    if (vk_pipelines.last.valid && vk_pipelines.last.program == program &&
        memcmp(vk_pipelines.last.state, state, VK_RENDER_STATE_BYTES) == 0)
        return vk_pipelines.last.pipeline;
    uint8_t key[VK_PIPELINE_KEY_BYTES];
    // An unknown program returns null and leaves the memo unchanged.
    if (!vk_pipelines_make_key(program, state, key))
        return VK_NULL_HANDLE;
    // Reserving before the lookup keeps the returned slot valid while it is filled; a later growth
    // would move it.
    vk_pipelines_reserve(1);
    vk_pipelines_slot *slot = vk_pipelines_find_slot(vk_pipelines.slots, vk_pipelines.capacity, key);
    // A miss builds the pipeline at once on this thread, counts it, adds it to the stats and
    // appends its key to the file.
    if (!slot->pipeline) {
        double started = vk_pipelines_now_ms();
        memcpy(slot->key, key, VK_PIPELINE_KEY_BYTES);
        slot->pipeline = vk_pipelines_build(key);
        vk_pipelines.count++;
        vk_pipelines.made_new++;
        gx_stats.new_pipelines.fetch_add(1, std::memory_order_relaxed);
        float took = (float)(vk_pipelines_now_ms() - started);
        // Raises the shared slowest time only when this build took longer; on failure
        // compare_exchange_weak reloads slowest, so the loop ends once the stored value is at
        // least took or the swap succeeds.
        float slowest = gx_stats.slowest_ms.load(std::memory_order_relaxed);
        while (took > slowest && !gx_stats.slowest_ms.compare_exchange_weak(slowest, took))
            ;
        vk_pipelines_append_key(key);
    }
    // Slots filled by build_many start with noted false, so loaded pipelines also offer their
    // recipe the first time a draw finds them.
    if (!slot->noted) {
        // Every pipeline a run uses offers its recipe once; the store drops those it has.
        slot->noted = true;
        gx_recipe_note(program, state);
    }
    // Updated on every successful call, hits included, so the next identical call takes the fast
    // path.
    vk_pipelines.last.valid = true;
    vk_pipelines.last.program = program;
    memcpy(vk_pipelines.last.state, state, VK_RENDER_STATE_BYTES);
    vk_pipelines.last.pipeline = slot->pipeline;
    return slot->pipeline;
}

// Fills the table for one combination ahead of use; because it goes through vk_pipeline_find, it
// also notes the recipe and updates the memo.
void vk_pipeline_prepare(uint32_t program, const uint8_t *state) { (void)vk_pipeline_find(program, state); }

// states holds count packed 13-byte records, one per program.
void vk_pipelines_prepare(uint32_t count, const uint32_t *programs, const uint8_t *states) {
    uint8_t (*keys)[VK_PIPELINE_KEY_BYTES] = (uint8_t (*)[VK_PIPELINE_KEY_BYTES])calloc(count ? count : 1, VK_PIPELINE_KEY_BYTES);
    if (!keys)
        stop_now(10, "vulkan: out of memory for building pipelines\n");
    uint32_t made = 0;
    for (uint32_t i = 0; i < count; i++)
        made += vk_pipelines_make_key(programs[i], states + (size_t)i * VK_RENDER_STATE_BYTES, keys[made]);
    // Built in parallel and recorded as new; unlike vk_pipeline_find, this offers no recipes and
    // leaves the memo untouched.
    vk_pipelines_build_many(keys, made, true);
    free(keys);
}

uint32_t vk_pipelines_count(void) { return vk_pipelines.count; }
uint32_t vk_pipelines_new(void) { return vk_pipelines.made_new; }

// ---- starting and the cache files ----

// The loader of "pipelines.bin": keeps keys whose stages are loaded with the right kinds and whose
// vertex stage can have a layout.
static vk_records_verdict vk_pipelines_take(const uint8_t *record, const uint8_t *, uint32_t, int, void *) {
    // A key is kept only if both stages are present, the first is of kind 0 and the second of kind
    // 1, matching the vertex-then-fragment order build expects.
    uint32_t vertex = vk_stages_find(vk_records_le64(record)), fragment = vk_stages_find(vk_records_le64(record + 8));
    if (!vertex || !fragment || vk_stages_get(vertex)->kind != 0 || vk_stages_get(fragment)->kind != 1)
        return VK_RECORDS_DROP;
    if (!vk_stages_layout_of(vertex - 1, true))
        return VK_RECORDS_DROP;
    // The buffer doubles from 256 keys; if realloc fails, the old buffer stays valid and the
    // record is reported damaged.
    if (vk_pipelines.loaded_count == vk_pipelines.loaded_capacity) {
        uint32_t capacity = vk_pipelines.loaded_capacity ? 2 * vk_pipelines.loaded_capacity : VK_PIPELINES_FIRST_CAPACITY;
        void *grown = realloc(vk_pipelines.loaded, (size_t)capacity * VK_PIPELINE_KEY_BYTES);
        if (!grown)
            return VK_RECORDS_DAMAGED;
        vk_pipelines.loaded = (uint8_t (*)[VK_PIPELINE_KEY_BYTES])grown;
        vk_pipelines.loaded_capacity = capacity;
    }
    // The whole 32-byte record is kept, state included; zero states and duplicates are filtered
    // later by build_many.
    memcpy(vk_pipelines.loaded[vk_pipelines.loaded_count++], record, VK_PIPELINE_KEY_BYTES);
    return VK_RECORDS_KEEP;
}

void vk_pipelines_start(const gx_vertex_attribute *attributes, int count) {
    vk_stages_start(attributes, count);
    // The fds are set to -1 before any return, so stop can close both files even when there is no
    // cache folder.
    vk_pipelines.stages_file.fd = vk_pipelines.pipelines_file.fd = -1;
    const char *folder = vk_cache_folder();
    if (!folder)
        return;
    double started = vk_pipelines_now_ms();
    vk_pipelines.lock = vk_records_lock(folder);
    // Only the process that took the lock opens the files as writer.
    bool writer = vk_pipelines.lock >= 0;
    // The stages file is opened and loaded first, because take looks every pipeline key's stages
    // up in the stages table.
    vk_records_open(&vk_pipelines.stages_file, folder, true, writer, vk_stages_take, nullptr);
    vk_stages_record_into(&vk_pipelines.stages_file);
    // Pipelines are built against the render pass; until there is one, "pipelines.bin" waits untouched.
    if (vk.render_pass)
        vk_records_open(&vk_pipelines.pipelines_file, folder, false, writer, vk_pipelines_take, nullptr);
    // With no render pass the pipelines file was never opened and loaded_count is 0, so nothing is
    // built. The loaded keys are freed afterwards; they are needed only during start.
    vk_pipelines_build_many(vk_pipelines.loaded, vk_pipelines.loaded_count, false);
    free(vk_pipelines.loaded);
    vk_pipelines.loaded = nullptr;
    vk_pipelines.loaded_count = vk_pipelines.loaded_capacity = 0;
    // Prints a line to stderr only when something was loaded.
    if (vk_stages_count() || vk_pipelines.count)
        fprintf(stderr, "shader cache: %u stages and %u pipelines ready in %.0f ms\n", vk_stages_count(),
                vk_pipelines.count, vk_pipelines_now_ms() - started);
}

void vk_pipelines_stop(void) {
    // Every built pipeline is destroyed while the device still exists; after the device is gone,
    // only the memory is freed.
    for (uint32_t i = 0; i < vk_pipelines.capacity; i++)
        if (vk.device && vk_pipelines.slots[i].pipeline)
            vkDestroyPipeline(vk.device, vk_pipelines.slots[i].pipeline, nullptr);
    free(vk_pipelines.slots);
    vk_records_close(&vk_pipelines.stages_file);
    vk_records_close(&vk_pipelines.pipelines_file);
    vk_records_unlock(vk_pipelines.lock);
    // Resetting to zero and then restoring the -1 lock and fds leaves the state as it was before
    // start, so start and stop can run again.
    vk_pipelines = {};
    vk_pipelines.lock = -1;
    vk_pipelines.stages_file.fd = vk_pipelines.pipelines_file.fd = -1;
    // Stages are stopped last, after every pipeline and both files are gone.
    vk_stages_stop();
}
