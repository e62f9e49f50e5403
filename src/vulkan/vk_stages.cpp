// Shader stages: compiling GLSL stage text to SPIR-V with shaderc, the stage table keyed by a 64-bit
// hash of the compiled text, programs (pairs of stages) and the vertex layouts of vertex stages.
//
// The stage key is the 64-bit FNV-1a of the whole text handed to the compiler (preamble included),
// 0 replaced by 1, xor (kind + 1), with the one hash equal to kind + 1 giving key 1. It names the
// stage in "stages.bin" and in pipeline keys.
//
// A vertex stage's layout says which attributes of the host vertex it reads (the SPIR-V's located
// inputs) and how a vertex is packed for it: each read attribute in location order, copied as runs of
// 32-bit words. Stages with the same input mask share one layout; there are at most 256.
//
// Fresh text that fails (too long, not compiling, reading an input no attribute fills) is a bug in
// the shader writer and stops. Stages from "stages.bin" are refused instead: the cache is dropped,
// the game goes on. Batches (vk_stages_prepare) compile text made from stored recipes, so a text
// there that doesn't compile is refused too: it is said once, and vk_stage_compile of the same text
// gives stage 0, whose programs find no pipeline.
//
// Threads: the thread that records graphics work, except that vk_stages_prepare compiles on up to 8
// workers (each with its own compiler) and pipeline workers call vk_stages_layout_of, which takes
// `layout_lock`.
#include "vulkan/vulkan.h"

#include "runtime/runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <shaderc/shaderc.h>
#include <spirv-tools/libspirv.h>

// Full texts, preamble included, are capped at 0xFFFF bytes; the static text buffers are one byte
// longer so the terminator always fits.
#define VK_STAGES_TEXT_LIMIT 0xFFFFu
#define VK_STAGES_FIRST_CAPACITY 64
#define VK_STAGES_THREAD_LIMIT 8
// Marks an id with no Location decoration; stored locations are only 0 to 31, so the two can never
// be confused.
#define VK_STAGES_NO_LOCATION 0xFFFFu
#define VK_STAGES_OP_DECORATE 71u
#define VK_STAGES_OP_VARIABLE 59u
#define VK_STAGES_DECORATION_LOCATION 30u
#define VK_STAGES_STORAGE_INPUT 1u

// Put in front of every stage text, so it is part of what is hashed into the key; a change to it
// gives every stage a new key, and so keys that no stored stage in "stages.bin" matches.
static const char vk_stages_preamble[] =
    "#version 450\n#define GX_VARYING(n) layout(location = n)\n#define GX_BLOCK(n) layout(std140, set = 0, binding = n)\n"
    "#define GX_MAP(n) layout(set = 1, binding = n)\n#define GX_BOUNDING_BOX layout(std430, set = 2, binding = 0)\n"
    "#define GX_DEPTH(z, w) ((z) + (w))\n#define GX_EARLY_TESTS\n";
// Added between the preamble and the stage text only when vk.dual_source is false, so the same
// shader text gets a different key on devices with and without dual-source blending.
static const char vk_stages_no_dual_source[] = "#define GX_NO_DUAL_SOURCE\n";

struct vk_stages_attribute {
    uint32_t location;
    VkFormat format;
    uint32_t offset;
    // Size of one host vertex's value in bytes; 0 when the component count and kind have no
    // format, and then the attribute counts as filling no location.
    uint32_t bytes;
};

struct vk_stages_job {
    int kind;
    char *text;
    size_t length;
    uint64_t key;
    // Null until a worker has compiled the job; read only on the calling thread after every worker
    // has joined.
    shaderc_compilation_result_t result;
};

struct vk_stages_state {
    shaderc_compiler_t compiler;
    shaderc_compile_options_t options;
    vk_stage *stages;
    uint32_t stage_count, stage_capacity;
    // Open addressing with linear probing; the count is zero or a power of two, and more than half
    // the slots stay empty, so a probe always reaches an empty slot.
    uint32_t *slots; // stage ids; 0 empty
    uint32_t slot_count;
    // Each program holds the 0-based stage indices of its vertex and fragment stage, not stage
    // ids.
    uint32_t (*programs)[2];
    uint32_t program_count, program_capacity;
    vk_stages_attribute attributes[32];
    uint32_t attribute_count;
    vk_layout layouts[VK_LAYOUT_LIMIT];
    uint32_t layout_count;
    std::mutex layout_lock;
    uint32_t compiled;
    vk_records_file *file;
    uint64_t *refused;   // keys of batch texts that didn't compile
    uint32_t refused_count;
};

// Zero-initialised at load, so vk_stages_find answers 0 and vk_stages_stop frees nothing before
// vk_stages_start has run.
static constinit vk_stages_state vk_stages = {};

// ---- text and keys ----

size_t vk_stages_full_text(const char *text, char *buffer, size_t capacity) {
    const char *dual = vk.dual_source ? "" : vk_stages_no_dual_source;
    size_t length = strlen(vk_stages_preamble) + strlen(dual) + strlen(text);
    // Too long for the limit or the buffer gives 0, which callers take as failure; the check runs
    // before snprintf, so a text is never cut short silently.
    if (length > VK_STAGES_TEXT_LIMIT || length >= capacity)
        return 0;
    snprintf(buffer, capacity, "%s%s%s", vk_stages_preamble, dual, text);
    return length;
}

uint64_t vk_stages_key(const char *full_text, size_t length, int kind) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < length; i++)
        hash = (hash ^ (uint8_t)full_text[i]) * 0x100000001B3ull;
    // Key 0 is kept free, since vk_stages_take drops it and 0 means "no stage".
    if (hash == 0)
        hash = 1;
    uint64_t k = (uint64_t)kind + 1;
    // hash ^ k is 0 exactly when hash equals k, so that one case maps to 1 instead; for example a
    // vertex stage (k = 1) whose hash is 1 gets key 1, not 0.
    return hash == k ? 1 : hash ^ k;
}

// ---- reading SPIR-V inputs ----

static uint32_t vk_stages_word(const uint8_t *bytes, uint32_t index) {
    // Reads little-endian words byte by byte, so the SPIR-V may sit at any alignment.
    const uint8_t *p = bytes + 4 * (size_t)index;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t vk_stages_spirv_inputs(const uint8_t *bytes, uint32_t size) {
    // Less than the five-word SPIR-V header gives an empty mask; word 3 of the header is the id
    // bound.
    if (size < 20)
        return 0;
    uint32_t words = size / 4, bound = vk_stages_word(bytes, 3);
    if (bound > VK_RECORDS_ID_BOUND_LIMIT)
        return 0;
    // One extra entry keeps the allocation nonzero when the bound is 0.
    uint16_t *location_of = (uint16_t *)malloc(((size_t)bound + 1) * sizeof(uint16_t));
    if (!location_of)
        return 0;
    for (uint32_t i = 0; i < bound; i++)
        location_of[i] = VK_STAGES_NO_LOCATION;
    uint32_t mask = 0;
    // Pass 0 maps each decorated id to its location and pass 1 checks the variables, so a variable
    // is matched whatever the order of its decoration in the module.
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t at = 5; at < words;) {
            uint32_t first = vk_stages_word(bytes, at), count = first >> 16, opcode = first & 0xFFFF;
            // A zero word count would loop forever and a count past the end would read beyond the
            // buffer, so either ends the walk and keeps the mask found so far.
            if (count == 0 || count > words - at)
                break;
            if (pass == 0 && opcode == VK_STAGES_OP_DECORATE && count >= 4 &&
                vk_stages_word(bytes, at + 2) == VK_STAGES_DECORATION_LOCATION) {
                uint32_t target = vk_stages_word(bytes, at + 1), location = vk_stages_word(bytes, at + 3);
                // Locations above 31 are ignored because the mask has 32 bits.
                if (target < bound && location <= 31)
                    location_of[target] = (uint16_t)location;
            }
            if (pass == 1 && opcode == VK_STAGES_OP_VARIABLE && count >= 4 &&
                vk_stages_word(bytes, at + 3) == VK_STAGES_STORAGE_INPUT) {
                uint32_t result = vk_stages_word(bytes, at + 2);
                // Example: OpDecorate %12 Location 2 and then an Input-class OpVariable with
                // result %12 set bit 2, giving mask 0x4.
                if (result < bound && location_of[result] != VK_STAGES_NO_LOCATION)
                    mask |= 1u << location_of[result];
            }
            at += count;
        }
    }
    free(location_of);
    return mask;
}

// ---- the compiler and the host vertex ----

static VkFormat vk_stages_format(const gx_vertex_attribute *attribute, uint32_t *bytes) {
    static const VkFormat floats[5] = {VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED, VK_FORMAT_R32G32_SFLOAT,
                                       VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
    static const VkFormat unsigned_bytes[5] = {VK_FORMAT_UNDEFINED, VK_FORMAT_R8_UINT, VK_FORMAT_R8G8_UINT,
                                               VK_FORMAT_UNDEFINED, VK_FORMAT_R8G8B8A8_UINT};
    uint32_t n = attribute->components;
    // Kind 0 is 32-bit float, any other kind is unsigned bytes; one float and three bytes have no
    // format. Example: kind 0 with 3 components is R32G32B32_SFLOAT and 12 bytes; another kind
    // with 4 components is R8G8B8A8_UINT and 4 bytes.
    VkFormat format = n > 4 ? VK_FORMAT_UNDEFINED : attribute->kind == 0 ? floats[n] : unsigned_bytes[n];
    *bytes = format == VK_FORMAT_UNDEFINED ? 0 : attribute->kind == 0 ? 4 * n : n;
    return format;
}

void vk_stages_start(const gx_vertex_attribute *attributes, int count) {
    vk_stages.compiler = shaderc_compiler_initialize();
    vk_stages.options = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(vk_stages.options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
    vk_stages.attribute_count = 0;
    // At most 32 attributes are kept and any further ones are ignored; when two share a location,
    // vk_stages_attribute_at takes the later one.
    for (int i = 0; i < count && vk_stages.attribute_count < 32; i++) {
        vk_stages_attribute *kept = &vk_stages.attributes[vk_stages.attribute_count++];
        kept->location = attributes[i].location;
        kept->offset = attributes[i].offset;
        kept->format = vk_stages_format(&attributes[i], &kept->bytes);
    }
}

void vk_stages_stop(void) {
    // Modules are destroyed only while the device exists; the tables are freed either way.
    for (uint32_t i = 0; i < vk_stages.stage_count; i++)
        if (vk.device && vk_stages.stages[i].module)
            vkDestroyShaderModule(vk.device, vk_stages.stages[i].module, nullptr);
    free(vk_stages.stages);
    free(vk_stages.slots);
    free(vk_stages.programs);
    free(vk_stages.refused);
    vk_stages.refused = nullptr;
    vk_stages.refused_count = 0;
    if (vk_stages.options)
        shaderc_compile_options_release(vk_stages.options);
    if (vk_stages.compiler)
        shaderc_compiler_release(vk_stages.compiler);
    vk_stages.compiler = nullptr;
    vk_stages.options = nullptr;
    vk_stages.stages = nullptr;
    vk_stages.slots = nullptr;
    vk_stages.programs = nullptr;
    vk_stages.stage_count = vk_stages.stage_capacity = vk_stages.slot_count = 0;
    vk_stages.program_count = vk_stages.program_capacity = 0;
    vk_stages.layout_count = 0;
    vk_stages.compiled = 0;
    vk_stages.file = nullptr;
}

void vk_stages_record_into(vk_records_file *file) { vk_stages.file = file; }

// ---- the stage table ----

static uint32_t vk_stages_slot_of(uint64_t key, uint32_t slot_count) {
    // Multiplies the key and keeps bits from the high half, masked to the slot count, which must
    // be a power of two.
    return (uint32_t)((key * 0x9E3779B97F4A7C15ull) >> 32) & (slot_count - 1);
}

uint32_t vk_stages_find(uint64_t key) {
    if (!vk_stages.slot_count)
        return 0;
    // Ends at the first empty slot (0, not found) or at the stage with the key; ids are 1-based
    // indices into `stages`.
    for (uint32_t slot = vk_stages_slot_of(key, vk_stages.slot_count);; slot = (slot + 1) & (vk_stages.slot_count - 1)) {
        uint32_t id = vk_stages.slots[slot];
        if (id == 0 || vk_stages.stages[id - 1].key == key)
            return id;
    }
}

const vk_stage *vk_stages_get(uint32_t id) {
    // Ids outside 1..stage_count, 0 included, give null.
    return id >= 1 && id <= vk_stages.stage_count ? &vk_stages.stages[id - 1] : nullptr;
}

static void vk_stages_insert_slot(uint32_t id) {
    uint32_t slot = vk_stages_slot_of(vk_stages.stages[id - 1].key, vk_stages.slot_count);
    while (vk_stages.slots[slot])
        slot = (slot + 1) & (vk_stages.slot_count - 1);
    vk_stages.slots[slot] = id;
}

static void vk_stages_grow(void) {
    if (vk_stages.stage_count == vk_stages.stage_capacity) {
        // The stage array doubles from 64; running out of memory stops the game.
        uint32_t capacity = vk_stages.stage_capacity ? 2 * vk_stages.stage_capacity : VK_STAGES_FIRST_CAPACITY;
        vk_stage *grown = (vk_stage *)realloc(vk_stages.stages, capacity * sizeof(vk_stage));
        if (!grown)
            stop_now(10, "vulkan: out of memory for the stage table\n");
        vk_stages.stages = grown;
        vk_stages.stage_capacity = capacity;
    }
    // Called before one stage is added: keeping slots at 2 * count + 2 or more leaves at least
    // half the slots empty after the insert. Example: 128 slots hold 63 stages, but adding the
    // 65th stage (count 64) needs 130 and so grows to 256.
    if (vk_stages.slot_count >= 2 * vk_stages.stage_count + 2)
        return;
    uint32_t slot_count = vk_stages.slot_count ? 2 * vk_stages.slot_count : 2 * VK_STAGES_FIRST_CAPACITY;
    free(vk_stages.slots);
    // The old slots are thrown away and every id is placed again, because a slot depends on the
    // slot count.
    vk_stages.slots = (uint32_t *)calloc(slot_count, sizeof(uint32_t));
    if (!vk_stages.slots)
        stop_now(10, "vulkan: out of memory for the stage table\n");
    vk_stages.slot_count = slot_count;
    for (uint32_t id = 1; id <= vk_stages.stage_count; id++)
        vk_stages_insert_slot(id);
}

// The lowest location in `mask` that no kept attribute fills; -1 when all are filled.
static int vk_stages_unfilled(uint32_t mask) {
    for (int n = 0; n < 32; n++) {
        if (!(mask >> n & 1))
            continue;
        bool found = false;
        for (uint32_t i = 0; i < vk_stages.attribute_count; i++)
            found |= vk_stages.attributes[i].location == (uint32_t)n && vk_stages.attributes[i].bytes;
        if (!found)
            return n;
    }
    return -1;
}

uint32_t vk_stages_keep(uint64_t key, const uint8_t *spirv, uint32_t size, int kind, bool cached) {
    uint32_t mask = vk_stages_spirv_inputs(spirv, size);
    // Kind 0 is the vertex stage; only it is checked against the host vertex's attributes.
    if (kind == 0 && vk_stages_unfilled(mask) >= 0) {
        // Fresh text stops the game here; a stored stage gives 0 so the cache record is dropped.
        if (!cached)
            stop_now(10, "vulkan: a vertex shader reads location %d, which no attribute fills\n", vk_stages_unfilled(mask));
        return 0;
    }
    // Grown before the module is made, so an array that moves on realloc never holds a half-made
    // stage.
    vk_stages_grow();
    // SPIR-V is handed to the driver as words; the record's bytes may sit anywhere.
    uint32_t *words = (uint32_t *)malloc(size);
    if (!words)
        stop_now(10, "vulkan: out of memory for a shader\n");
    memcpy(words, spirv, size);
    VkShaderModuleCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = size;
    info.pCode = words;
    VkShaderModule module = VK_NULL_HANDLE;
    vk_check(vkCreateShaderModule(vk.device, &info, nullptr, &module), "creating a shader");
    free(words);
    // Layout -1 means no layout chosen yet; vk_stages_layout_of picks it on first use.
    vk_stages.stages[vk_stages.stage_count] = {key, module, mask, -1, kind};
    uint32_t id = ++vk_stages.stage_count;
    vk_stages_insert_slot(id);
    return id;
}

// Whether stored SPIR-V passes the SPIR-V validator for Vulkan 1.1, so a damaged module never
// reaches the driver (a flipped bit can leave the instruction walk whole).
static bool vk_stages_valid_spirv(const uint8_t *bytes, uint32_t size) {
    uint32_t *words = (uint32_t *)malloc(size);
    if (!words)
        return false;
    memcpy(words, bytes, size);
    spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_1);
    // The validator counts words, so size is taken as a multiple of 4.
    spv_const_binary_t binary = {words, size / 4};
    spv_validator_options options = spvValidatorOptionsCreate();
    bool valid = spvValidateWithOptions(context, options, &binary, nullptr) == SPV_SUCCESS;
    spvValidatorOptionsDestroy(options);
    spvContextDestroy(context);
    free(words);
    return valid;
}

vk_records_verdict vk_stages_take(const uint8_t *record, const uint8_t *payload, uint32_t size, int kind, void *) {
    uint64_t key = vk_records_le64(record);
    // A module that fails validation marks the record damaged; a duplicate key or key 0 only drops
    // that record.
    if (!vk_stages_valid_spirv(payload, size))
        return VK_RECORDS_DAMAGED;
    if (key == 0 || vk_stages_find(key))
        return VK_RECORDS_DROP;
    // A vertex stage reading an unfilled location is kept out (keep returns 0), so the record is
    // dropped.
    return vk_stages_keep(key, payload, size, kind, true) ? VK_RECORDS_KEEP : VK_RECORDS_DROP;
}

// ---- compiling ----

static bool vk_stages_compiled_well(shaderc_compilation_result_t result) {
    return result && shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success;
}

static const char *vk_stages_error(shaderc_compilation_result_t result) {
    return result ? shaderc_result_get_error_message(result) : "the compiler failed";
}

static shaderc_compilation_result_t vk_stages_run_compiler(shaderc_compiler_t compiler, int kind, const char *text,
                                                           size_t length) {
    // Kind 0 compiles as vertex, any other kind as fragment; "skerry" is the name in compiler
    // messages and "main" the entry point.
    return shaderc_compile_into_spv(compiler, text, length, kind == 0 ? shaderc_vertex_shader : shaderc_fragment_shader,
                                    "skerry", "main", vk_stages.options);
}

static bool vk_stages_is_refused(uint64_t key) {
    for (uint32_t i = 0; i < vk_stages.refused_count; i++)
        if (vk_stages.refused[i] == key)
            return true;
    return false;
}

static void vk_stages_refuse(uint64_t key, shaderc_compilation_result_t result) {
    fprintf(stderr, "shader cache: a stored shader recipe no longer compiles, so it is dropped: %s\n",
            vk_stages_error(result));
    // If the list can't grow, the key isn't remembered, so a later vk_stage_compile of that text
    // compiles it again and stops on the error.
    uint64_t *grown = (uint64_t *)realloc(vk_stages.refused, (vk_stages.refused_count + 1) * sizeof(uint64_t));
    if (grown) {
        vk_stages.refused = grown;
        vk_stages.refused[vk_stages.refused_count++] = key;
    }
    // The result is released here in every case, so a job's result is never used after refusal.
    if (result)
        shaderc_result_release(result);
}

// Makes the stage of a compiled result, records it, and releases the result.
static uint32_t vk_stages_keep_compiled(uint64_t key, int kind, shaderc_compilation_result_t result) {
    const uint8_t *spirv = (const uint8_t *)shaderc_result_get_bytes(result);
    uint32_t size = (uint32_t)shaderc_result_get_length(result);
    // Not cached, so a failing vertex stage stops the game and the id is never 0 here.
    uint32_t id = vk_stages_keep(key, spirv, size, kind, false);
    // Counts only stages made by compiling in this run, not those taken from the file.
    vk_stages.compiled++;
    if (vk_stages.file && vk_stages.file->fd >= 0) {
        // The record is 8 bytes of key, 4 bytes of size, then the SPIR-V, the key being what
        // vk_stages_take reads back with vk_records_le64; when memory runs out, the stage is kept
        // but not recorded.
        uint8_t *record = (uint8_t *)malloc(12 + (size_t)size);
        if (record) {
            vk_records_put(record, key, 8);
            vk_records_put(record + 8, size, 4);
            memcpy(record + 12, spirv, size);
            vk_records_append(vk_stages.file, record, 12 + size);
            free(record);
        }
    }
    shaderc_result_release(result);
    return id;
}

uint32_t vk_stage_compile(int kind, const char *text) {
    static char full[VK_STAGES_TEXT_LIMIT + 1];
    size_t length = vk_stages_full_text(text, full, sizeof full);
    if (!length) {
        fprintf(stderr, "shader: text too long\n");
        stop_quietly(9);
    }
    uint64_t key = vk_stages_key(full, length, kind);
    // A known stage is returned before the refused list is checked, so a stage that compiled once
    // is never refused.
    if (uint32_t id = vk_stages_find(key))
        return id;
    // A text refused in a batch gives stage 0 instead of being compiled again and stopping the
    // game.
    if (vk_stages_is_refused(key))
        return 0;
    shaderc_compilation_result_t result = vk_stages_run_compiler(vk_stages.compiler, kind, full, length);
    if (!vk_stages_compiled_well(result)) {
        fprintf(stderr, "shader: %s\n", vk_stages_error(result));
        stop_quietly(9);
    }
    return vk_stages_keep_compiled(key, kind, result);
}

// Each worker makes its own compiler and takes the next job index under the lock, so each job is
// compiled once; results go to separate jobs and are read only after the join.
static void vk_stages_compile_jobs(vk_stages_job *jobs, uint32_t count, std::mutex *job_lock, uint32_t *next_job) {
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    for (;;) {
        uint32_t index;
        {
            std::lock_guard<std::mutex> hold(*job_lock);
            index = (*next_job)++;
        }
        if (index >= count)
            break;
        jobs[index].result = vk_stages_run_compiler(compiler, jobs[index].kind, jobs[index].text, jobs[index].length);
    }
    shaderc_compiler_release(compiler);
}

static uint32_t vk_stages_threads_for(uint32_t jobs) {
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // A failed sysconf (-1) or a single processor gives one thread; no jobs give no threads at
    // all.
    uint32_t threads = processors > 1 ? (uint32_t)processors : 1;
    threads = threads < jobs ? threads : jobs;
    return threads < VK_STAGES_THREAD_LIMIT ? threads : VK_STAGES_THREAD_LIMIT;
}

void vk_stages_prepare(uint32_t count, const int *kinds, const char *const *texts) {
    // At least one job is allocated so a count of 0 still gets memory; if calloc fails, no jobs
    // are made and the batch does nothing.
    vk_stages_job *jobs = (vk_stages_job *)calloc(count ? count : 1, sizeof(vk_stages_job));
    static char full[VK_STAGES_TEXT_LIMIT + 1];
    uint32_t job_count = 0;
    for (uint32_t i = 0; jobs && i < count; i++) {
        size_t length = vk_stages_full_text(texts[i], full, sizeof full);
        if (!length) {
            fprintf(stderr, "shader: text too long\n");
            stop_quietly(9);
        }
        uint64_t key = vk_stages_key(full, length, kinds[i]);
        // Texts already kept, already refused or already queued earlier in this batch are skipped,
        // so each key is compiled once.
        bool known = vk_stages_find(key) != 0 || vk_stages_is_refused(key);
        for (uint32_t j = 0; j < job_count && !known; j++)
            known = jobs[j].key == key;
        if (known)
            continue;
        // Each job holds its own text, just as long as it is.
        char *text = (char *)malloc(length + 1);
        if (!text)
            stop_now(10, "vulkan: out of memory for shader texts\n");
        memcpy(text, full, length + 1);
        jobs[job_count++] = {kinds[i], text, length, key, nullptr};
    }
    std::mutex job_lock;
    uint32_t next_job = 0;
    uint32_t thread_count = vk_stages_threads_for(job_count);
    std::thread threads[VK_STAGES_THREAD_LIMIT];
    for (uint32_t t = 0; t < thread_count; t++)
        threads[t] = std::thread(vk_stages_compile_jobs, jobs, job_count, &job_lock, &next_job);
    for (uint32_t t = 0; t < thread_count; t++)
        threads[t].join();
    // Results are kept in job order on this thread, so new stage ids follow the order of the
    // batch's first occurrences and the stage table is never touched by workers.
    for (uint32_t j = 0; j < job_count; j++) {
        if (vk_stages_compiled_well(jobs[j].result))
            vk_stages_keep_compiled(jobs[j].key, jobs[j].kind, jobs[j].result);
        else
            vk_stages_refuse(jobs[j].key, jobs[j].result);
        free(jobs[j].text);
    }
    free(jobs);
}

// ---- programs ----

uint32_t vk_shader_link(uint32_t vertex, uint32_t fragment) {
    if (vk_stages.program_count == vk_stages.program_capacity) {
        uint32_t capacity = vk_stages.program_capacity ? 2 * vk_stages.program_capacity : VK_STAGES_FIRST_CAPACITY;
        void *grown = realloc(vk_stages.programs, capacity * sizeof *vk_stages.programs);
        if (!grown)
            stop_now(10, "vulkan: out of memory for the program table\n");
        vk_stages.programs = (uint32_t(*)[2])grown;
        vk_stages.program_capacity = capacity;
    }
    // Stores 0-based indices; stage 0 wraps to 0xFFFFFFFF, which vk_stages_program then rejects,
    // so such a program finds no pipeline.
    vk_stages.programs[vk_stages.program_count][0] = vertex - 1;
    vk_stages.programs[vk_stages.program_count][1] = fragment - 1;
    // Program ids are 1-based; ids are never reused.
    return ++vk_stages.program_count;
}

bool vk_stages_program(uint32_t program, uint32_t *vertex, uint32_t *fragment) {
    if (program < 1 || program > vk_stages.program_count)
        return false;
    *vertex = vk_stages.programs[program - 1][0];
    *fragment = vk_stages.programs[program - 1][1];
    // Both indices must name stages, the first a vertex (kind 0) and the second a fragment (kind
    // 1); anything else is false, after the outputs were already written.
    return *vertex < vk_stages.stage_count && *fragment < vk_stages.stage_count &&
           vk_stages.stages[*vertex].kind == 0 && vk_stages.stages[*fragment].kind == 1;
}

uint32_t vk_stages_count(void) { return vk_stages.stage_count; }
uint32_t vk_stages_compiled(void) { return vk_stages.compiled; }

// ---- vertex layouts ----

static const vk_stages_attribute *vk_stages_attribute_at(uint32_t location) {
    const vk_stages_attribute *found = nullptr;
    for (uint32_t i = 0; i < vk_stages.attribute_count; i++)
        if (vk_stages.attributes[i].location == location && vk_stages.attributes[i].bytes)
            found = &vk_stages.attributes[i];
    return found;
}

// Fills a layout for an input mask; false when an input has no attribute or the layout would need
// more than VK_LAYOUT_ATTRIBUTES attributes.
static bool vk_stages_make_layout(uint32_t mask, vk_layout *layout) {
    *layout = {};
    layout->input_mask = mask;
    uint32_t packed = 0;
    for (uint32_t n = 0; n < 32; n++) {
        if (!(mask >> n & 1))
            continue;
        const vk_stages_attribute *source = vk_stages_attribute_at(n);
        if (!source || layout->attribute_count == VK_LAYOUT_ATTRIBUTES)
            return false;
        // Attributes are packed in rising location order, each at the byte offset `packed` reached
        // so far.
        layout->attributes[layout->attribute_count++] = {n, 0, source->format, packed};
        // Sizes round up to whole words and the source offset is taken in words. Example: float3
        // at offset 0 gives run (0, 3); a byte-4 attribute at offset 12 has from = 3, which
        // continues that run to (0, 4), and the stride is 16; at offset 16 it would start a new
        // run (4, 1).
        uint32_t words = (source->bytes + 3) / 4, from = source->offset / 4;
        vk_packing *packing = &layout->packing;
        uint8_t *last = packing->run_count ? packing->runs[packing->run_count - 1] : nullptr;
        // A run grows only while the next attribute starts right after it in the host vertex and
        // the run stays within 255 words.
        if (last && (uint32_t)last[0] + last[1] == from && last[1] + words <= 0xFF) {
            last[1] = (uint8_t)(last[1] + words);
        } else {
            packing->runs[packing->run_count][0] = (uint8_t)from;
            packing->runs[packing->run_count][1] = (uint8_t)words;
            packing->run_count++;
        }
        packed += 4 * words;
    }
    layout->packing.stride = packed;
    return true;
}

const vk_layout *vk_stages_layout_of(uint32_t index, bool cached) {
    // Taken for the whole call because pipeline workers can ask at the same time as the recording
    // thread; `index` is a 0-based stage index.
    std::lock_guard<std::mutex> hold(vk_stages.layout_lock);
    vk_stage *stage = &vk_stages.stages[index];
    if (stage->layout >= 0)
        return &vk_stages.layouts[stage->layout];
    // Stages with the same input mask share the first layout made for that mask.
    for (uint32_t i = 0; i < vk_stages.layout_count; i++) {
        if (vk_stages.layouts[i].input_mask == stage->input_mask) {
            stage->layout = (int32_t)i;
            return &vk_stages.layouts[i];
        }
    }
    if (vk_stages.layout_count == VK_LAYOUT_LIMIT) {
        // For stages from the cache, running out of layouts or a layout that can't be made gives
        // null instead of stopping.
        if (cached)
            return nullptr;
        stop_now(10, "vulkan: more than %d vertex layouts\n", VK_LAYOUT_LIMIT);
    }
    vk_layout *layout = &vk_stages.layouts[vk_stages.layout_count];
    if (!vk_stages_make_layout(stage->input_mask, layout)) {
        if (cached)
            return nullptr;
        // When every input has an attribute, the failure was the limit on attributes per layout,
        // so that message is chosen.
        if (vk_stages_unfilled(stage->input_mask) < 0)
            stop_now(10, "vulkan: a vertex shader reads more than %d attributes\n", VK_LAYOUT_ATTRIBUTES);
        stop_now(10, "vulkan: a vertex shader reads location %d, which no attribute fills\n",
                 vk_stages_unfilled(stage->input_mask));
    }
    // The layout is counted only once it was made in full.
    stage->layout = (int32_t)vk_stages.layout_count++;
    return layout;
}

const vk_packing *vk_shader_packing(uint32_t program) {
    uint32_t vertex, fragment;
    if (!vk_stages_program(program, &vertex, &fragment))
        return nullptr;
    // Fresh use: a layout that can't be made stops the game rather than giving null.
    const vk_layout *layout = vk_stages_layout_of(vertex, false);
    return layout ? &layout->packing : nullptr;
}
