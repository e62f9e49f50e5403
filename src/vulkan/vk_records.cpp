// The shader cache's record files in the cache folder: "stages.bin" (compiled stages) and
// "pipelines.bin" (pipeline keys), each a 16-byte header {magic, 1, value, 0} and appended records.
//
// A process can end in the middle of an append (power-off, kill -9, a crash), so a torn or damaged
// last record is an ordinary event: loading stops at the last good record and the file is cut back
// to it, with one line saying so, before anything is appended. A record the loader drops for another
// reason (a stage or key the device can't use) makes the file be rewritten without it. Each record is
// appended with one write; a failed write cuts the file back to its last record and turns recording
// off for that file.
//
// Cached data is never trusted: SPIR-V is walked before a module is made from it, and pipeline keys
// are range-checked before any of their bytes indexes a table or becomes a Vulkan value.
//
// Two processes may share the cache folder. The one that takes the lock file ("cache.lock", an
// advisory lock the system drops when the process ends however it ends) records; another only loads.
//
// Threads: the thread that records graphics work.
#include "vulkan/vulkan.h"

#include "runtime/runtime.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define VK_RECORDS_FILE_LIMIT 0x40000000ull // 1 GiB: anything larger is not one of ours
#define VK_RECORDS_SPIRV_MAGIC 0x07230203u
#define VK_RECORDS_OP_ENTRY_POINT 15u
#define VK_RECORDS_STAGE_HEAD 12u // key and size before a stage's SPIR-V

// ---- little-endian fields ----

static uint32_t vk_records_le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t vk_records_le64(const uint8_t *p) {
    return (uint64_t)vk_records_le32(p) | (uint64_t)vk_records_le32(p + 4) << 32;
}

void vk_records_put(uint8_t *p, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        p[i] = (uint8_t)(value >> (8 * i));
}

void vk_records_header(uint8_t header[VK_RECORDS_HEADER_BYTES], bool stages) {
    memcpy(header, stages ? "SKST" : "SKPL", 4);
    vk_records_put(header + 4, 1, 4);
    vk_records_put(header + 8, stages ? 0 : VK_PIPELINE_KEY_BYTES, 4);
    vk_records_put(header + 12, 0, 4);
}

// ---- checking SPIR-V ----

int vk_records_check_spirv(const uint8_t *bytes, uint32_t size) {
    if (size < 20 || size % 4 != 0 || size > VK_RECORDS_SPIRV_LIMIT)
        return -1;
    if (vk_records_le32(bytes) != VK_RECORDS_SPIRV_MAGIC)
        return -1;
    uint32_t bound = vk_records_le32(bytes + 12);
    if (bound == 0 || bound > VK_RECORDS_ID_BOUND_LIMIT)
        return -1;
    uint32_t words = size / 4, entry_points = 0;
    int kind = -1;
    for (uint32_t at = 5; at < words;) {
        uint32_t first = vk_records_le32(bytes + 4 * at);
        uint32_t count = first >> 16, opcode = first & 0xFFFF;
        if (count == 0 || count > words - at)
            return -1;
        if (opcode == VK_RECORDS_OP_ENTRY_POINT) {
            if (count < 4)
                return -1;
            uint32_t model = vk_records_le32(bytes + 4 * (at + 1));
            kind = model == 0 ? 0 : model == 4 ? 1 : -1; // Vertex, Fragment
            entry_points++;
        }
        at += count;
    }
    return entry_points == 1 ? kind : -1;
}

// ---- checking pipeline keys ----

bool vk_records_check_key(const uint8_t key[VK_PIPELINE_KEY_BYTES]) {
    // The largest value of each render-state byte.
    static const uint8_t highest[VK_RENDER_STATE_BYTES] = {1, 1, 1, 11, 11, 11, 11, 1, 7, 1, 1, 1, 3};
    if (vk_records_le64(key) == 0 || vk_records_le64(key + 8) == 0)
        return false;
    for (int i = 0; i < VK_RENDER_STATE_BYTES; i++)
        if (key[16 + i] > highest[i])
            return false;
    return key[29] == 0 && key[30] == 0 && key[31] == 0;
}

// ---- scanning a file's records ----

vk_records_scan vk_records_walk(uint8_t *data, uint64_t size, bool stages, vk_records_take take, void *context) {
    vk_records_scan scan = {VK_RECORDS_HEADER_BYTES, VK_RECORDS_HEADER_BYTES, 0};
    uint64_t at = VK_RECORDS_HEADER_BYTES;
    while (at < size) {
        uint64_t length = VK_PIPELINE_KEY_BYTES, head = 0;
        int kind = -1;
        if (stages) {
            if (size - at < VK_RECORDS_STAGE_HEAD)
                break;
            uint32_t bytes = vk_records_le32(data + at + 8);
            if (bytes > size - at - VK_RECORDS_STAGE_HEAD ||
                (kind = vk_records_check_spirv(data + at + VK_RECORDS_STAGE_HEAD, bytes)) < 0)
                break;
            length = VK_RECORDS_STAGE_HEAD + (uint64_t)bytes;
            head = VK_RECORDS_STAGE_HEAD;
        } else if (size - at < length || !vk_records_check_key(data + at)) {
            break;
        }
        vk_records_verdict verdict = take ? take(data + at, data + at + head, (uint32_t)(length - head), kind, context)
                                          : VK_RECORDS_KEEP;
        if (verdict == VK_RECORDS_DAMAGED)
            break;
        if (verdict == VK_RECORDS_KEEP) {
            memmove(data + scan.kept, data + at, length);
            scan.kept += length;
        } else {
            scan.dropped++;
        }
        at += length;
        scan.good = at;
    }
    return scan;
}

// ---- the lock ----

int vk_records_lock(const char *folder) {
    char path[VK_RECORDS_PATH_BYTES];
    if (snprintf(path, sizeof path, "%s/%s", folder, "cache.lock") >= (int)sizeof path)
        return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        fprintf(stderr, "shader cache: %s is in use by another run, so this run only reads it\n", folder);
        return -1;
    }
    return fd;
}

void vk_records_unlock(int fd) {
    if (fd >= 0)
        close(fd); // drops the lock
}

// ---- opening, healing and appending ----

static void vk_records_cannot_write(vk_records_file *file) {
    fprintf(stderr, "shader cache: can't write %s, so it won't be kept\n", file->path);
    if (file->fd >= 0)
        close(file->fd);
    file->fd = -1;
}

// Opens the file for appending after its first `size` bytes (cutting off anything beyond them).
static void vk_records_open_append(vk_records_file *file, uint64_t size) {
    file->fd = open(file->path, O_WRONLY | O_APPEND | O_CLOEXEC);
    file->size = size;
    if (file->fd < 0 || ftruncate(file->fd, (off_t)size) != 0)
        vk_records_cannot_write(file);
}

// Makes the file hold exactly `bytes` (through a temporary and a rename) and opens it for appending.
static void vk_records_rewrite(vk_records_file *file, const uint8_t *bytes, uint64_t size) {
    if (host_file_replace(file->path, ".partial", bytes, size) == HOST_FILE_SAVED)
        vk_records_open_append(file, size);
    else
        vk_records_cannot_write(file);
}

void vk_records_open(vk_records_file *file, const char *folder, bool stages, bool writer, vk_records_take take,
                     void *context) {
    file->fd = -1;
    file->size = 0;
    if (snprintf(file->path, sizeof file->path, "%s/%s", folder, stages ? "stages.bin" : "pipelines.bin") >=
        (int)sizeof file->path)
        return;
    uint8_t header[VK_RECORDS_HEADER_BYTES];
    vk_records_header(header, stages);
    uint64_t size = 0;
    uint8_t *data = host_file_read(file->path, VK_RECORDS_FILE_LIMIT, &size);
    bool matches = data && size >= VK_RECORDS_HEADER_BYTES && memcmp(data, header, VK_RECORDS_HEADER_BYTES) == 0;
    vk_records_scan scan = {VK_RECORDS_HEADER_BYTES, VK_RECORDS_HEADER_BYTES, 0};
    if (matches)
        scan = vk_records_walk(data, size, stages, take, context);
    if (!writer) {
        // Another run records; this one only reads.
    } else if (!matches) {
        vk_records_rewrite(file, header, VK_RECORDS_HEADER_BYTES);
    } else if (scan.dropped) {
        fprintf(stderr, "shader cache: %s held %u records that can't be used, so it is written again without them\n",
                file->path, scan.dropped);
        vk_records_rewrite(file, data, scan.kept);
    } else {
        if (scan.good < size)
            fprintf(stderr, "shader cache: %s is damaged after %llu bytes, so it is cut back there\n", file->path,
                    (unsigned long long)scan.good);
        vk_records_open_append(file, scan.good);
    }
    free(data);
}

bool vk_records_append(vk_records_file *file, const void *record, uint32_t length) {
    if (file->fd < 0)
        return false;
    if (write(file->fd, record, length) == (ssize_t)length) {
        file->size += length;
        return true;
    }
    if (ftruncate(file->fd, (off_t)file->size) != 0) {
        // The torn record stays; the next run's loading cuts it off.
    }
    vk_records_cannot_write(file);
    return false;
}

void vk_records_close(vk_records_file *file) {
    if (file->fd >= 0)
        close(file->fd);
    file->fd = -1;
}
