// Fuzzes the U8 archive walk and the browser trust-list search over it: any bytes as an archive.
// Every reported file's data is read, so a range outside the archive is caught by the sanitizers.
#include "ios/ios.h"

#include <stdlib.h>
#include <string.h>

struct u8_fuzz_context {
    const uint8_t *archive;
    uint64_t size;
    uint32_t sum;
};

static bool u8_fuzz_visit(const u8_node *node, void *context) {
    u8_fuzz_context *fuzz = (u8_fuzz_context *)context;
    if (strlen(node->path) >= U8_PATH_BYTES)
        __builtin_trap();
    if (node->is_folder)
        return true;
    if ((uint64_t)node->offset + node->size > fuzz->size)
        __builtin_trap();
    for (uint32_t i = 0; i < node->size; i++)
        fuzz->sum += fuzz->archive[node->offset + i];
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    memcpy(copy, data, size);
    u8_fuzz_context context = {copy, size, 0};
    (void)u8_walk(copy, size, u8_fuzz_visit, &context);
    uint64_t offered = size;
    if (opera_trust_add(&copy, &offered) || offered != size)
        __builtin_trap(); // this runtime never changes an archive
    free(copy);
    return 0;
}
