// Fuzzes the loader of "shaders.bin": any bytes keep at most one recipe per complete record, and
// only when the header is this title's. The first byte chooses whether the input follows a
// matching header (to reach the records) or stands as the whole file.
#include "gx/gx.h"

#include <stdlib.h>
#include <string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    size_t length = size - 1 + ((data[0] & 1) ? GX_RECIPES_HEADER_BYTES : 0);
    uint8_t *file = (uint8_t *)malloc(length ? length : 1);
    size_t at = 0;
    if (data[0] & 1) {
        gx_recipes_header(file, 0x00010000, 0x534B5231);
        at = GX_RECIPES_HEADER_BYTES;
    }
    memcpy(file + at, data + 1, size - 1);
    gx_recipes_scan scan = gx_recipes_load(file, length, 0x00010000, 0x534B5231);
    uint64_t records = length >= GX_RECIPES_HEADER_BYTES ? (length - GX_RECIPES_HEADER_BYTES) / GX_RECIPE_BYTES : 0;
    if (scan.added > records || (!scan.matches && scan.added) || gx_recipes_count() != scan.added)
        __builtin_trap();
    gx_recipes_shutdown();
    free(file);
    return 0;
}
