// Vertex loading on random CP registers, arrays and packed vertices: the planned decoder, the
// general one and the display-list path must stay inside guest RAM and the packed bytes, and the
// first two must agree.
//
// Input: 7 register words (CP 0x50, 0x60, 0x70 + f, 0x80 + f, 0x90 + f, 0x30, 0x40), 12 array
// words (each picks a base near a region end and a stride), a format byte (bits 0-2 the format, bit 3
// reshapes it for the one-pass decoder), a count byte, then the packed vertices (cut to whole
// vertices) and, after them, bytes for guest memory.
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

// Array bases: a few bytes after a region's start or before its end (so small indices cross it),
// or outside guest RAM.
static const uint32_t vertex_fuzz_bases[8] = {0x80000000, 0x81800000, 0x90000000, 0x94000000,
                                              0xE0000000, 0xE0004000, 0x90000000, 0xCC000000};
static const bool vertex_fuzz_before_end[8] = {false, true, false, true, false, true, true, false};

struct vertex_fuzz_state {
    uint32_t cp[256];
    uint32_t bp[256];
    uint32_t cp_written;
    gx_list_call list;
    bool ready;
};

static vertex_fuzz_state vertex_fuzz;

static void vertex_fuzz_start(void) {
    setenv("SKERRY_LIST_CACHE", "1", 1);
    guest_memory_init();
    gx_vertex_init();
    gx_vertex_list_init();
    gx_register_source source = {.cp = vertex_fuzz.cp, .bp = vertex_fuzz.bp, .cp_written = &vertex_fuzz.cp_written,
                                 .called_list = &vertex_fuzz.list};
    gx_vertex_attach(&source);
    gx_vertex_list_attach(&source);
    vertex_fuzz.ready = true;
}

static uint32_t vertex_fuzz_word(const uint8_t *data) { return read_be32(data); }

// Copies bytes around each base the arrays may start near.
static void vertex_fuzz_fill_memory(const uint8_t *data, size_t size) {
    for (uint32_t base : vertex_fuzz_bases) {
        for (size_t i = 0; i < size && i < 0x100; i++) {
            uint32_t at = base - 0x80 + (uint32_t)i;
            if (guest_range_is_ram(at, 1))
                guest_write8(at, data[i]);
        }
    }
}

// Keeps the types but makes the format one the planned decoder writes in one pass per vertex: no
// matrix indices, a float position, a float three-value normal, RGBA8 colours and only texture
// coordinate 0, a float one.
static void vertex_fuzz_shape_for_one_pass(uint32_t f) {
    uint32_t *cp = vertex_fuzz.cp;
    cp[0x50] &= ~0x1FFu;
    if ((cp[0x50] >> 9 & 3) == 0)
        cp[0x50] |= 1u << 9;
    cp[0x60] &= 3;
    const uint32_t formats = 7u << 1 | 1u << 9 | 7u << 10 | 7u << 14 | 7u << 18 | 7u << 22;
    cp[0x70 + f] = (cp[0x70 + f] & ~formats) | 4u << 1 | 4u << 10 | 5u << 14 | 5u << 18 | 4u << 22;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!vertex_fuzz.ready)
        vertex_fuzz_start();
    const size_t header = 4 * (7 + 12) + 2;
    if (size < header)
        return 0;
    uint32_t f = data[4 * 19] & 7;
    static const uint32_t numbers[7] = {0x50, 0x60, 0x70, 0x80, 0x90, 0x30, 0x40};
    for (uint32_t i = 0; i < 7; i++)
        vertex_fuzz.cp[numbers[i] + (i >= 2 && i <= 4 ? f : 0)] = vertex_fuzz_word(data + 4 * i);
    for (uint32_t a = 0; a < GX_VERTEX_ARRAYS; a++) {
        uint32_t word = vertex_fuzz_word(data + 4 * (7 + a));
        uint32_t distance = (word >> 3) & 0x3F;
        vertex_fuzz.cp[0xA0 + a] = vertex_fuzz_before_end[word & 7] ? vertex_fuzz_bases[word & 7] - distance
                                                                    : vertex_fuzz_bases[word & 7] + distance;
        vertex_fuzz.cp[0xB0 + a] = word >> 24;
    }
    if (data[4 * 19] & 8)
        vertex_fuzz_shape_for_one_pass(f);
    vertex_fuzz.cp_written++;
    uint32_t vertex_bytes = gx_vertices_size(f, 1);
    size_t rest = size - header;
    uint32_t count = data[4 * 19 + 1];
    if (vertex_bytes && (size_t)count * vertex_bytes > rest)
        count = (uint32_t)(rest / vertex_bytes);
    const uint8_t *packed = data + header;
    size_t packed_bytes = (size_t)count * vertex_bytes;
    vertex_fuzz_fill_memory(packed + packed_bytes, rest - packed_bytes);
    // The packed bytes in their own buffer, so reading past them is a sanitizer error.
    std::vector<uint8_t> copy(packed, packed + packed_bytes);
    std::vector<gx_host_vertex> planned(count + 1), general(count + 1);
    uint32_t kept = gx_read_vertices(copy.data(), f, count, planned.data());
    uint32_t kept_general = gx_vertex_read_general(copy.data(), f, count, general.data(), nullptr);
    if (kept != kept_general || memcmp(planned.data(), general.data(), kept * sizeof(gx_host_vertex)) != 0)
        abort();
    // The same vertices as a draw inside a display list in guest memory, twice.
    const uint32_t list_at = 0x80400000;
    if (!copy.empty())
        memcpy(guest_host(list_at), copy.data(), copy.size());
    vertex_fuzz.list = {.address = list_at, .size = (uint32_t)copy.size(),
                        .watch = watch_range(list_at, (uint32_t)copy.size()), .host = guest_host(list_at)};
    for (int pass = 0; pass < 2; pass++) {
        if (gx_read_list_vertices(guest_host(list_at), f, count, general.data()) != kept)
            abort();
    }
    // A read outside guest RAM does not crash: guest memory commits the page and counts it.
    if (guest_memory_opened_count() != 0)
        abort();
    return 0;
}
