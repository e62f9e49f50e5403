// The driver's pipeline cache and its file, "driver.bin" in the shader cache folder.
//
// The file holds the driver's own pipeline-cache data, opaque to us except for the header every
// Vulkan driver writes first: header length, header version, vendor and device identifiers and the
// pipeline-cache identifier (all little-endian). The header is checked against the card before the
// data is handed to the driver: data from another card, driver or driver version, or a file cut too
// short to hold a header, is ignored, and the cache starts empty and is written anew at the next save,
// so a stale file never lingers and a driver never parses data that isn't its own.
//
// Saving (gx_vulkan_save_cache) happens only when the cache changed (vk_cache_note_change, after a
// pipeline is built), every 10 seconds on a saver thread, at process exit and at power-off. It
// writes the whole data to "driver.bin.new" and moves that over "driver.bin", so a crash mid-write
// never damages the old file.
//
// Invariants:
//   1. "driver.bin" is only ever replaced whole by a rename; a failed write leaves it untouched and
//      keeps the change pending, so the next save tries again.
//   2. The device and cache handles a save uses are read and cleared under `save_lock`.
//
// Threads: vk_cache_open runs on the thread that records graphics work; gx_vulkan_save_cache may
// run on any thread (the saver, power-off) and takes `save_lock`.
#include "vulkan/vulkan.h"

#include "runtime/runtime.h"

#include <assert.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#define VK_CACHE_HEADER_BYTES 32u
#define VK_CACHE_HEADER_VERSION_ONE 1u
#define VK_CACHE_FILE_LIMIT_BYTES 0x10000000u // 256 MiB: anything larger is not a pipeline cache
#define VK_CACHE_SAVE_SECONDS 10
#define VK_CACHE_FOLDER_BYTES 1024

struct vk_cache_state {
    // Cleared by vk_cache_init.
    std::mutex save_lock;
    std::atomic<bool> driver_changed;
    char folder[VK_CACHE_FOLDER_BYTES]; // empty: no file is kept
    VkDevice device;                    // copies of the handles a save uses, under save_lock
    VkPipelineCache cache;
    // Never cleared.
    std::atomic<bool> saver_started;
};

static constinit vk_cache_state vk_cache = {};

void vk_cache_init(void) {
    std::lock_guard<std::mutex> hold(vk_cache.save_lock);
    vk_cache.driver_changed = false;
    vk_cache.folder[0] = 0;
    vk_cache.device = VK_NULL_HANDLE;
    vk_cache.cache = VK_NULL_HANDLE;
}

void vk_cache_shutdown(void) {
    std::lock_guard<std::mutex> hold(vk_cache.save_lock);
    if (vk.device && vk.pipeline_cache)
        vkDestroyPipelineCache(vk.device, vk.pipeline_cache, nullptr);
    vk.pipeline_cache = VK_NULL_HANDLE;
    vk_cache.device = VK_NULL_HANDLE;
    vk_cache.cache = VK_NULL_HANDLE;
    vk_cache.folder[0] = 0;
    vk_cache.driver_changed = false;
}

// ---- checking a file ----

static uint32_t vk_cache_le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

vk_cache_verdict vk_cache_check(const uint8_t *data, uint64_t size, uint32_t vendor_id, uint32_t device_id,
                                const uint8_t uuid[VK_UUID_SIZE]) {
    if (!data || size == 0)
        return VK_CACHE_EMPTY;
    if (size < VK_CACHE_HEADER_BYTES || size > VK_CACHE_FILE_LIMIT_BYTES)
        return VK_CACHE_DAMAGED;
    uint32_t header_bytes = vk_cache_le32(data);
    if (header_bytes < VK_CACHE_HEADER_BYTES || header_bytes > size)
        return VK_CACHE_DAMAGED;
    if (vk_cache_le32(data + 4) != VK_CACHE_HEADER_VERSION_ONE)
        return VK_CACHE_FOREIGN;
    if (vk_cache_le32(data + 8) != vendor_id || vk_cache_le32(data + 12) != device_id)
        return VK_CACHE_FOREIGN;
    if (memcmp(data + 16, uuid, VK_UUID_SIZE) != 0)
        return VK_CACHE_FOREIGN;
    return VK_CACHE_USABLE;
}

// ---- opening ----

// Reads a whole file of at most VK_CACHE_FILE_LIMIT_BYTES + 1 bytes; null when it can't be read.
static uint8_t *vk_cache_read_file(const char *path, uint64_t *size) {
    FILE *file = fopen(path, "rbe");
    if (!file)
        return nullptr;
    uint8_t *data = nullptr;
    struct stat info;
    if (fstat(fileno(file), &info) == 0 && info.st_size > 0) {
        uint64_t length = (uint64_t)info.st_size;
        if (length > VK_CACHE_FILE_LIMIT_BYTES)
            length = VK_CACHE_FILE_LIMIT_BYTES + 1; // enough to be judged too large
        data = (uint8_t *)malloc(length);
        if (data && fread(data, 1, length, file) == length) {
            *size = length;
        } else {
            free(data);
            data = nullptr;
        }
    }
    fclose(file);
    return data;
}

// Remembers the folder, making it (one level) when it isn't there. False: no file is kept.
static bool vk_cache_use_folder(const char *folder) {
    if (!folder || !*folder)
        return false;
    if (strlen(folder) >= VK_CACHE_FOLDER_BYTES) {
        fprintf(stderr, "shader cache: can't make %s, so it won't be kept\n", folder);
        return false;
    }
    struct stat info;
    bool exists = stat(folder, &info) == 0 && S_ISDIR(info.st_mode);
    if (!exists && mkdir(folder, 0777) != 0 && errno != EEXIST) {
        fprintf(stderr, "shader cache: can't make %s, so it won't be kept\n", folder);
        return false;
    }
    snprintf(vk_cache.folder, sizeof vk_cache.folder, "%s", folder);
    return true;
}

static VkResult vk_cache_create(const uint8_t *data, uint64_t size) {
    VkPipelineCacheCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    info.initialDataSize = (size_t)size;
    info.pInitialData = data;
    return vkCreatePipelineCache(vk.device, &info, nullptr, &vk.pipeline_cache);
}

// The verdict on "driver.bin" in the folder, with its data when usable.
static vk_cache_verdict vk_cache_load(uint8_t **data, uint64_t *size) {
    char path[VK_CACHE_FOLDER_BYTES + 16];
    snprintf(path, sizeof path, "%s/%s", vk_cache.folder, "driver.bin");
    *data = vk_cache_read_file(path, size);
    vk_cache_verdict verdict = vk_cache_check(*data, *size, vk.vendor_id, vk.device_id, vk.cache_uuid);
    if (verdict == VK_CACHE_DAMAGED)
        fprintf(stderr, "vulkan: %s is damaged, so it is ignored and made again\n", path);
    if (verdict == VK_CACHE_FOREIGN)
        fprintf(stderr, "vulkan: %s was made by another card or driver, so it is ignored and made again\n", path);
    return verdict;
}

void vk_cache_open(const char *folder) {
    assert(vk.device && !vk.pipeline_cache);
    std::lock_guard<std::mutex> hold(vk_cache.save_lock);
    uint8_t *data = nullptr;
    uint64_t size = 0;
    vk_cache_verdict verdict = vk_cache_use_folder(folder) ? vk_cache_load(&data, &size) : VK_CACHE_EMPTY;
    bool seeded = verdict == VK_CACHE_USABLE && vk_cache_create(data, size) == VK_SUCCESS;
    free(data);
    if (!seeded)
        vk_check(vk_cache_create(nullptr, 0), "creating a pipeline cache");
    // A file that couldn't seed the cache is replaced at the next save.
    vk_cache.driver_changed = !seeded && verdict != VK_CACHE_EMPTY;
    vk_cache.device = vk.device;
    vk_cache.cache = vk.pipeline_cache;
}

void vk_cache_note_change(void) { vk_cache.driver_changed = true; }

// ---- saving ----

// Replaces "driver.bin" whole through "driver.bin.new"; a failure leaves the old file as it was.
static bool vk_cache_write(const uint8_t *data, size_t size) {
    char path[VK_CACHE_FOLDER_BYTES + 16];
    snprintf(path, sizeof path, "%s/%s", vk_cache.folder, "driver.bin");
    return host_file_replace(path, ".new", data, size) == HOST_FILE_SAVED;
}

// The driver's data, or null (nothing to save or the driver couldn't give it).
static uint8_t *vk_cache_fetch(size_t *size) {
    *size = 0;
    if (vkGetPipelineCacheData(vk_cache.device, vk_cache.cache, size, nullptr) != VK_SUCCESS || *size == 0)
        return nullptr;
    uint8_t *data = (uint8_t *)malloc(*size);
    if (data && vkGetPipelineCacheData(vk_cache.device, vk_cache.cache, size, data) == VK_SUCCESS)
        return data;
    free(data);
    return nullptr;
}

extern "C" void gx_vulkan_save_cache(void) {
    std::lock_guard<std::mutex> hold(vk_cache.save_lock);
    if (!vk_cache.folder[0] || !vk_cache.cache || !vk_cache.driver_changed.exchange(false))
        return;
    size_t size = 0;
    uint8_t *data = vk_cache_fetch(&size);
    bool saved = data && vk_cache_write(data, size);
    free(data);
    if (!saved)
        vk_cache.driver_changed = true; // keeps invariant 1: try again at the next save
}

static void *vk_cache_saver(void *) {
    for (;;) {
        sleep(VK_CACHE_SAVE_SECONDS);
        gx_vulkan_save_cache();
    }
    return nullptr;
}

void vk_cache_keep_saving(void) {
    if (vk_cache.saver_started.exchange(true))
        return;
    // The end of every run saves too (power-off saves before it ends without exit hooks).
    atexit(gx_vulkan_save_cache);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, vk_cache_saver, nullptr) == 0)
        pthread_setname_np(thread, "cache saver");
    else
        vk_cache.saver_started = false;
    pthread_attr_destroy(&attributes);
}

const char *vk_cache_folder(void) { return vk_cache.folder[0] ? vk_cache.folder : nullptr; }
