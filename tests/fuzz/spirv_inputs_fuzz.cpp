// Fuzzes the SPIR-V readers the shader cache runs on stored stages: the check before a module is
// made, and the input-location walk. Any bytes give an answer without reading past them; what the
// check accepts names a vertex or fragment stage.
#include "vulkan/vulkan.h"

#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > VK_RECORDS_SPIRV_LIMIT)
        return 0;
    // An exact-size copy, so a read past the end is the sanitizer's to see.
    uint8_t *bytes = (uint8_t *)malloc(size ? size : 1);
    memcpy(bytes, data, size);
    int kind = vk_records_check_spirv(bytes, (uint32_t)size);
    if (kind < -1 || kind > 1)
        __builtin_trap();
    (void)vk_stages_spirv_inputs(bytes, (uint32_t)size);
    free(bytes);
    return 0;
}
