// Fuzzes the loaders of "stages.bin" and "pipelines.bin": any bytes after a matching header give a
// scan that never reads past them, never keeps more than it read, and hands the loader only records
// that passed their checks. The first byte chooses the file; the rest follow the header.
#include "vulkan/vulkan.h"

#include <stdlib.h>
#include <string.h>

static vk_records_verdict shader_records_fuzz_take(const uint8_t *record, const uint8_t *payload, uint32_t size,
                                                   int kind, void *context) {
    bool stages = *(bool *)context;
    if (stages && (kind < 0 || vk_records_check_spirv(payload, size) != kind))
        __builtin_trap();
    if (!stages && !vk_records_check_key(record))
        __builtin_trap();
    return record[0] & 1 ? VK_RECORDS_DROP : VK_RECORDS_KEEP; // exercise the compaction too
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    bool stages = data[0] & 1;
    size_t length = VK_RECORDS_HEADER_BYTES + size - 1;
    uint8_t *file = (uint8_t *)malloc(length);
    vk_records_header(file, stages);
    memcpy(file + VK_RECORDS_HEADER_BYTES, data + 1, size - 1);
    vk_records_scan scan = vk_records_walk(file, length, stages, shader_records_fuzz_take, &stages);
    if (scan.good > length || scan.kept > scan.good || scan.good < VK_RECORDS_HEADER_BYTES)
        __builtin_trap();
    free(file);
    return 0;
}
