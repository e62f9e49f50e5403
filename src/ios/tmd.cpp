// Title metadata (TMD): its shape and the view ES hands to games.
//
// A TMD is a big-endian record: a 384-byte signature block, header fields (the IOS the title runs
// on, the title ID, the title version, the content count) and one 36-byte record per content. Only
// the fields the runtime needs are read; signatures and hashes are carried, never checked.
//
// Invariants:
//   1. Nothing here reads a byte of a TMD before tmd_check has accepted its length: every accessor
//      below tmd_check takes a TMD that was checked (asserted where it is cheap), so the content
//      count and every record lie inside the buffer.
//   2. The view is written only whole: tmd_view writes nothing unless the TMD is valid and the
//      view fits the capacity.
//
// The module has no state. Threads: any.
#include "ios/ios.h"

#include "runtime/runtime.h"

#include <assert.h>

static uint64_t tmd_read64(const uint8_t *p) { return (uint64_t)read_be32(p) << 32 | read_be32(p + 4); }

int32_t tmd_check(const uint8_t *tmd, uint64_t length) {
    if (!tmd || length < TMD_CONTENTS_AT)
        return -1;
    uint32_t count = read_be16(tmd + TMD_CONTENT_COUNT_AT);
    if (count > TMD_CONTENTS_LIMIT || length < TMD_CONTENTS_AT + (uint64_t)TMD_CONTENT_BYTES * count)
        return -1;
    return (int32_t)count;
}

uint64_t tmd_title(const uint8_t *tmd) { return tmd_read64(tmd + TMD_TITLE_AT); }

uint64_t tmd_ios(const uint8_t *tmd) { return tmd_read64(tmd + TMD_IOS_AT); }

uint16_t tmd_title_version(const uint8_t *tmd) { return read_be16(tmd + TMD_TITLE_VERSION_AT); }

tmd_content_record tmd_content(const uint8_t *tmd, uint32_t i) {
    assert(i < read_be16(tmd + TMD_CONTENT_COUNT_AT));
    const uint8_t *record = tmd + TMD_CONTENTS_AT + (uint64_t)TMD_CONTENT_BYTES * i;
    return {
        .id = read_be32(record),
        .index = read_be16(record + 4),
        .type = read_be16(record + 6),
        .size = tmd_read64(record + 8),
        .hash = record + 16,
    };
}

uint32_t tmd_view_bytes(const uint8_t *tmd, uint64_t length) {
    int32_t count = tmd_check(tmd, length);
    if (count < 0)
        return 0;
    return TMD_VIEW_FIXED_BYTES + TMD_VIEW_CONTENT_BYTES * (uint32_t)count;
}

uint32_t tmd_view(const uint8_t *tmd, uint64_t length, uint8_t *out, uint64_t capacity) {
    uint32_t bytes = tmd_view_bytes(tmd, length);
    if (bytes == 0 || capacity < bytes)
        return 0;
    // The header fields, then the title version and content count (the 4 bytes before them are
    // the access rights, which the view leaves out), then the first 16 bytes of every record.
    memcpy(out, tmd + TMD_HEADER_AT, TMD_VIEW_HEADER_BYTES);
    memcpy(out + TMD_VIEW_HEADER_BYTES, tmd + TMD_TITLE_VERSION_AT, 4);
    uint32_t count = read_be16(tmd + TMD_CONTENT_COUNT_AT);
    for (uint32_t i = 0; i < count; i++)
        memcpy(out + TMD_VIEW_FIXED_BYTES + TMD_VIEW_CONTENT_BYTES * i,
               tmd + TMD_CONTENTS_AT + (uint64_t)TMD_CONTENT_BYTES * i, TMD_VIEW_CONTENT_BYTES);
    return bytes;
}
