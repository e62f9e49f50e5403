// Fuzzes the GX command parser: arbitrary bytes as a command stream.
//
// The input is parsed from a heap copy of exactly its size, so a read past the bytes the parser
// was given is caught by AddressSanitizer. The input is also placed at the start of MEM1, at the
// very end of MEM1 and at the start of the locked cache, so display-list calls (including lists
// that call themselves, or run past the end of their memory) reach bytes the fuzzer chose. The
// rest of guest memory holds the bytes 10 FF repeated: read as commands from any offset, that is
// a run of XF loads of 0xFF11 words each, so a list over memory the fuzzer did not choose parses
// in a few hundred commands instead of millions of no-ops.
//
// The parser and vertex loading are reset before every input, so an input behaves the same alone
// as in a run. Each input starts with vertices that carry a float position, as a game's stream
// does: draws in a vertex format with no attributes at all are dropped, so without a position the
// fuzzer would rarely reach vertex decoding and draw submission.
// Draws go through draw submission to a back end that does nothing, so render state, viewport,
// textures and line and point expansion meet the fuzzer's registers too.
// The parser's messages (gaps, unknown opcodes, frame lines) go nowhere; sanitizer reports still
// show.
#include "gx/gx.h"
#include "gx/gx_backend_quiet.h"
#include "runtime/runtime.h"

#include "fuzz_quiet.h"

#include <stdlib.h>
#include <string.h>

#define GX_PARSE_FUZZ_FILL 0x10FF
#define GX_PARSE_FUZZ_PLACED 0x10000u

struct gx_parse_fuzz_place {
    uint32_t address;  // where a copy of the input starts (or, when at_end, ends)
    uint32_t room;
    bool at_end;
};

static const gx_parse_fuzz_place gx_parse_fuzz_places[] = {
    {0x80000000u, GX_PARSE_FUZZ_PLACED, false},
    {0x80000000u + GUEST_MEM1_BYTES, GX_PARSE_FUZZ_PLACED, true},
    {0xE0000000u, GUEST_LOCKED_CACHE_BYTES, false},
};

// Fills guest memory from `offset` for `bytes` (both even) with the pattern.
static void gx_parse_fuzz_fill(uint32_t offset, uint32_t bytes) {
    uint8_t *host = guest_host(offset);
    for (uint32_t i = 0; i < bytes; i += 2) {
        host[i] = GX_PARSE_FUZZ_FILL >> 8;
        host[i + 1] = GX_PARSE_FUZZ_FILL & 0xFF;
    }
}

static void gx_parse_fuzz_start(void) {
    static bool started = false;
    if (started)
        return;
    started = true;
    fuzz_quiet_stderr();
    guest_memory_init();
    gx_parse_fuzz_fill(0, GUEST_MEM1_BYTES);
    gx_parse_fuzz_fill(GUEST_MEM2_OFFSET, GUEST_MEM2_BYTES);
    gx_parse_fuzz_fill(GUEST_LOCKED_CACHE_OFFSET, GUEST_LOCKED_CACHE_BYTES);
    gx_texture_init();
    gx_stages_init();
    gx_tev_init();
    gx_transform_init();
    gx_shader_init();
    gx_backend = &gx_backend_quiet;
}

// A fresh parser and vertex loading, with float positions in every vertex format.
static void gx_parse_fuzz_reset(void) {
    gx_vertex_init();
    gx_vertex_list_init();
    gx_parse_init();
    gx_draw_init();
    gx.cp[0x50] = 1u << 9;
    for (uint32_t format = 0; format < GX_VERTEX_FORMATS; format++)
        gx.cp[0x70 + format] = 1 | 4u << 1;
    gx_parse_bump(&gx_cp_written);
}

// Copies the input into guest memory (restore: fills the places back).
static void gx_parse_fuzz_place_input(const uint8_t *data, size_t size, bool restore) {
    for (const gx_parse_fuzz_place &place : gx_parse_fuzz_places) {
        uint32_t length = size < place.room ? (uint32_t)size : place.room;
        uint32_t start = place.at_end ? place.address - length : place.address;
        if (restore)
            gx_parse_fuzz_fill(start & ~1u, (length + 1) & ~1u);
        else
            memcpy(guest_host(start), data, length);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    gx_parse_fuzz_start();
    gx_parse_fuzz_reset();
    gx_pipe_init();
    gx_pace_init();
    gx_parse_fuzz_place_input(data, size, false);
    uint8_t *copy = (uint8_t *)malloc(size ? size : 1);
    if (size)
        memcpy(copy, data, size);
    uint32_t parsed = gx_parse(copy, (uint32_t)size);
    if (parsed > size)
        abort();
    free(copy);
    gx_parse_fuzz_place_input(data, size, true);
    return 0;
}
