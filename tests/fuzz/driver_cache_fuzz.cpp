// Fuzzes the check of "driver.bin" against the card: any bytes get a verdict, never a read outside
// them. Half the inputs are judged against the identity their own header claims, so the deeper
// checks (identifier, header length) are reached too.
#include "vulkan/vulkan.h"

#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const uint8_t uuid[VK_UUID_SIZE] = {0x6C, 0x76, 0x70, 0x2D, 0x31, 0x32, 0x33, 0x34,
                                               0x35, 0x36, 0x37, 0x38, 0x39, 0x61, 0x62, 0x63};
    vk_cache_verdict verdict = vk_cache_check(data, size, 0x10005, 0, uuid);
    if (verdict == VK_CACHE_USABLE && size < 32)
        __builtin_trap();
    if (size >= 32 && (data[0] & 1)) {
        uint32_t vendor = (uint32_t)data[8] | (uint32_t)data[9] << 8 | (uint32_t)data[10] << 16 | (uint32_t)data[11] << 24;
        uint32_t device = (uint32_t)data[12] | (uint32_t)data[13] << 8 | (uint32_t)data[14] << 16 | (uint32_t)data[15] << 24;
        if (vk_cache_check(data, size, vendor, device, data + 16) == VK_CACHE_DAMAGED && data[0] >= 32 && data[0] <= size &&
            data[1] == 0 && data[2] == 0 && data[3] == 0 && data[4] == 1 && !data[5] && !data[6] && !data[7])
            __builtin_trap(); // its own identity and a header that fits: never damaged
    }
    return 0;
}
