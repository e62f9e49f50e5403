// Fuzzes the TMD and ticket parsers: any bytes as a TMD (shape check, fields, every record, the
// view at every capacity that matters) and as a tickets file (count and every view).
#include "ios/ios.h"

#include <stdlib.h>
#include <string.h>

static void tmd_fuzz_as_tmd(const uint8_t *data, size_t size) {
    int32_t count = tmd_check(data, size);
    uint32_t bytes = tmd_view_bytes(data, size);
    if ((count < 0) != (bytes == 0))
        __builtin_trap();
    if (count < 0)
        return;
    volatile uint64_t sink = tmd_title(data) ^ tmd_ios(data) ^ tmd_title_version(data);
    for (int32_t i = 0; i < count; i++) {
        tmd_content_record content = tmd_content(data, (uint32_t)i);
        sink = sink + content.id + content.size + content.hash[TMD_HASH_BYTES - 1];
    }
    // An exact-size view buffer, so a write past the view is caught by the sanitizers.
    uint8_t *view = (uint8_t *)malloc(bytes);
    if (tmd_view(data, size, view, bytes) != bytes || tmd_view(data, size, view, bytes - 1) != 0)
        __builtin_trap();
    free(view);
}

static void tmd_fuzz_as_tickets(const uint8_t *data, size_t size) {
    int32_t count = ticket_count(size);
    uint8_t view[TICKET_VIEW_BYTES];
    for (int32_t i = 0; i < count; i++)
        ticket_view(data + (size_t)i * TICKET_BYTES, view);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy: the parsers must not read a byte past what they were given.
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    memcpy(copy, data, size);
    tmd_fuzz_as_tmd(copy, size);
    tmd_fuzz_as_tickets(copy, size);
    free(copy);
    return 0;
}
