// Kept vertices of display-list draws.
//
// Games draw most of their scenery from display lists, again every frame, with arrays they do not
// touch. This module keeps the decoded vertices of such draws, so a list drawn again with unchanged
// inputs costs one copy of 132 bytes per vertex instead of a decode. Whether anything changed is
// decided by the write watch: the list's own bytes and the span of every array the draw read are
// watched, and a kept draw is used only while none of them was written since it was decoded.
//
// The table (`kept_draws`, 8192 slots) is keyed by the list's address and the offset of the draw's
// vertex data within it; eight slots are probed from the key's hash. A slot whose block of
// vertices is null is empty.
//
// Invariants:
//   1. A slot with a block holds exactly `count` vertices' room, `decoded` of them valid, and every
//      array in `arrays_read` had a watch value (not -1) when they were decoded.
//   2. kept_bytes is the sum of the blocks' sizes and never exceeds GX_VERTEX_LIST_BYTES_LIMIT.
//   3. A hit requires every input of the decode to be unchanged: the list (size and watch value),
//      the format and count, the seven CP registers the format depends on, and for each array
//      read its base, stride and watch value.
//
// State: the keep decision starts undecided (-1) and is made once, on first use (gx_lists_kept).
//
// Threads: the thread that parses graphics commands. Watch values are bumped by the game's thread;
// a stale comparison only costs a decode.
//
// Names outside the prefix, agreed with the command stream and draw submission: gx_lists_kept,
// gx_read_list_vertices, gx_list_draws_reused, gx_list_draws_decoded.
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#define GX_VERTEX_LIST_SLOTS 8192u
#define GX_VERTEX_LIST_PROBES 8u
#define GX_VERTEX_LIST_BYTES_LIMIT 0x4000000ull // 64 MiB of kept vertices
#define GX_VERTEX_LIST_HASH 6577u
#define GX_VERTEX_LIST_REGISTERS 7
#define GX_VERTEX_LIST_SMALLEST_SPAN 36u        // the largest element: nine float normal values

struct gx_vertex_list_array {
    uint32_t base;
    uint32_t stride;
    uint32_t address;   // the watched span
    uint32_t length;
    int64_t watch;
};

struct gx_vertex_list_entry {
    // Key.
    uint32_t list_address;
    uint32_t data_offset;
    // Inputs of the decode (invariant 3).
    uint32_t list_size;
    int64_t list_watch;
    uint32_t format;
    uint32_t count;
    uint32_t registers[GX_VERTEX_LIST_REGISTERS];
    uint32_t arrays_read;
    gx_vertex_list_array arrays[GX_VERTEX_ARRAYS];
    // Result.
    uint32_t decoded;
    bool has_normals;
    float normals[3][4];
    gx_host_vertex *vertices;
};

struct gx_vertex_list_state {
    gx_vertex_list_entry *kept_draws;   // GX_VERTEX_LIST_SLOTS, allocated on first use
    uint64_t kept_bytes;
    int kept;                           // -1 undecided, 0 off, 1 on
    gx_register_source source;
};

static constinit gx_vertex_list_state gx_vertex_list = {.kept = -1};

uint32_t gx_list_draws_reused;
uint32_t gx_list_draws_decoded;

bool gx_lists_kept(void) {
    if (gx_vertex_list.kept < 0)
        gx_vertex_list.kept = watch_enabled() && getenv("SKERRY_LIST_CACHE") ? 1 : 0;
    return gx_vertex_list.kept == 1;
}

// ---- the key ----

// The CP registers a draw of the format depends on: the descriptor, the format's three attribute
// tables and the default matrix indices.
static void gx_vertex_list_registers(uint32_t format, uint32_t out[GX_VERTEX_LIST_REGISTERS]) {
    static const uint32_t numbers[GX_VERTEX_LIST_REGISTERS] = {0x50, 0x60, 0x70, 0x80, 0x90, 0x30, 0x40};
    for (uint32_t i = 0; i < GX_VERTEX_LIST_REGISTERS; i++)
        out[i] = gx_vertex_list.source.cp[numbers[i] + (i >= 2 && i <= 4 ? format : 0)];
}

// The slot for (list, offset): the one already holding it, else the first empty one, else the
// first probed (taken over).
static gx_vertex_list_entry *gx_vertex_list_slot(uint32_t list_address, uint32_t data_offset) {
    uint32_t h = (list_address ^ (data_offset * GX_VERTEX_LIST_HASH)) * GX_VERTEX_LIST_HASH;
    for (uint32_t k = 0; k < GX_VERTEX_LIST_PROBES; k++) {
        gx_vertex_list_entry *entry = &gx_vertex_list.kept_draws[(h + k) & (GX_VERTEX_LIST_SLOTS - 1)];
        if (!entry->vertices || (entry->list_address == list_address && entry->data_offset == data_offset))
            return entry;
    }
    return &gx_vertex_list.kept_draws[h & (GX_VERTEX_LIST_SLOTS - 1)];
}

// ---- hits ----

static bool gx_vertex_list_arrays_unchanged(const gx_vertex_list_entry *entry) {
    const uint32_t *cp = gx_vertex_list.source.cp;
    for (uint32_t i = 0; i < GX_VERTEX_ARRAYS; i++) {
        if (!(entry->arrays_read >> i & 1))
            continue;
        const gx_vertex_list_array *a = &entry->arrays[i];
        if (cp[0xA0 + i] != a->base || (cp[0xB0 + i] & 0xFF) != a->stride ||
            watch_count(a->address, a->length) != a->watch)
            return false;
    }
    return true;
}

static bool gx_vertex_list_is_hit(const gx_vertex_list_entry *entry, const gx_list_call *list, uint32_t data_offset,
                                  uint32_t format, uint32_t count) {
    if (!entry->vertices || entry->list_address != list->address || entry->data_offset != data_offset)
        return false;
    if (entry->list_size != list->size || entry->list_watch != list->watch || entry->format != format ||
        entry->count != count)
        return false;
    uint32_t registers[GX_VERTEX_LIST_REGISTERS];
    gx_vertex_list_registers(format, registers);
    return memcmp(registers, entry->registers, sizeof registers) == 0 && gx_vertex_list_arrays_unchanged(entry);
}

static uint32_t gx_vertex_list_reuse(const gx_vertex_list_entry *entry, gx_host_vertex *out) {
    memcpy(out, entry->vertices, (size_t)entry->decoded * sizeof(gx_host_vertex));
    if (entry->has_normals)
        memcpy(gx_cached_normals, entry->normals, sizeof gx_cached_normals);
    gx_list_draws_reused++;
    return entry->decoded;
}

// ---- keeping a decode ----

// Watches the span of every array the decode read; false when one can't be watched.
static bool gx_vertex_list_watch_arrays(const gx_vertex_spans *spans, gx_vertex_list_array arrays[GX_VERTEX_ARRAYS]) {
    const uint32_t *cp = gx_vertex_list.source.cp;
    for (uint32_t i = 0; i < GX_VERTEX_ARRAYS; i++) {
        if (!(spans->used >> i & 1))
            continue;
        gx_vertex_list_array *a = &arrays[i];
        a->base = cp[0xA0 + i];
        a->stride = cp[0xB0 + i] & 0xFF;
        a->address = (a->stride * spans->lowest[i] + a->base) | 0x80000000u;
        uint32_t first = a->stride > GX_VERTEX_LIST_SMALLEST_SPAN ? a->stride : GX_VERTEX_LIST_SMALLEST_SPAN;
        a->length = first + (spans->highest[i] - spans->lowest[i]) * a->stride;
        a->watch = watch_range(a->address, a->length);
        if (a->watch < 0)
            return false;
    }
    return true;
}

static void gx_vertex_list_forget(gx_vertex_list_entry *entry) {
    if (entry->vertices)
        gx_vertex_list.kept_bytes -= (uint64_t)entry->count * sizeof(gx_host_vertex);
    free(entry->vertices);
    entry->vertices = nullptr;
}

// Gives the slot a block for `count` vertices: its own when it has the right size. False (and the
// slot empty) when the limit or the allocator refuses.
static bool gx_vertex_list_make_room(gx_vertex_list_entry *entry, uint32_t count) {
    if (entry->vertices && entry->count == count)
        return true;
    gx_vertex_list_forget(entry);
    uint64_t bytes = (uint64_t)count * sizeof(gx_host_vertex);
    if (count == 0 || gx_vertex_list.kept_bytes + bytes > GX_VERTEX_LIST_BYTES_LIMIT)
        return false;
    entry->vertices = (gx_host_vertex *)malloc(bytes);
    if (!entry->vertices)
        return false;
    gx_vertex_list.kept_bytes += bytes;
    entry->count = count;
    return true;
}

struct gx_vertex_list_draw {
    const gx_list_call *list;
    uint32_t data_offset;
    uint32_t format;
    uint32_t count;
    uint32_t decoded;
    const gx_host_vertex *vertices;
};

static void gx_vertex_list_keep(gx_vertex_list_entry *entry, const gx_vertex_list_draw *draw,
                                const gx_vertex_spans *spans) {
    gx_vertex_list_array arrays[GX_VERTEX_ARRAYS] = {};
    if (draw->list->watch < 0 || !gx_vertex_list_watch_arrays(spans, arrays))
        return;
    if (!gx_vertex_list_make_room(entry, draw->count))
        return;
    entry->list_address = draw->list->address;
    entry->data_offset = draw->data_offset;
    entry->list_size = draw->list->size;
    entry->list_watch = draw->list->watch;
    entry->format = draw->format;
    gx_vertex_list_registers(draw->format, entry->registers);
    entry->arrays_read = spans->used;
    memcpy(entry->arrays, arrays, sizeof arrays);
    entry->decoded = draw->decoded;
    entry->has_normals = gx_vertex_normals(draw->format) != 0;
    memcpy(entry->normals, gx_cached_normals, sizeof gx_cached_normals);
    memcpy(entry->vertices, draw->vertices, (size_t)draw->decoded * sizeof(gx_host_vertex));
}

// ---- decoding ----

static bool gx_vertex_list_table_ready(void) {
    if (!gx_vertex_list.kept_draws)
        gx_vertex_list.kept_draws = (gx_vertex_list_entry *)calloc(GX_VERTEX_LIST_SLOTS, sizeof(gx_vertex_list_entry));
    return gx_vertex_list.kept_draws != nullptr;
}

uint32_t gx_read_list_vertices(const uint8_t *bytes, uint32_t format, uint32_t count, gx_host_vertex *out) {
    const gx_list_call *list = gx_vertex_list.source.called_list;
    if (!gx_lists_kept() || !list || !list->host || !gx_vertex_list_table_ready())
        return gx_read_vertices(bytes, format, count, out);
    format &= 7;
    uint32_t data_offset = (uint32_t)(bytes - list->host);
    gx_vertex_list_entry *entry = gx_vertex_list_slot(list->address, data_offset);
    if (gx_vertex_list_is_hit(entry, list, data_offset, format, count))
        return gx_vertex_list_reuse(entry, out);
    gx_list_draws_decoded++;
    gx_vertex_spans spans = {};
    uint32_t decoded = gx_vertex_read_general(bytes, format, count, out, &spans);
    gx_vertex_list_draw draw = {.list = list, .data_offset = data_offset, .format = format, .count = count,
                                .decoded = decoded, .vertices = out};
    gx_vertex_list_keep(entry, &draw, &spans);
    return decoded;
}

// ---- module ----

void gx_vertex_list_attach(const gx_register_source *source) { gx_vertex_list.source = *source; }

uint64_t gx_vertex_list_debug_kept_bytes(void) { return gx_vertex_list.kept_bytes; }

void gx_vertex_list_debug_force(int kept) { gx_vertex_list.kept = kept; }

void gx_vertex_list_init(void) { gx_vertex_list_shutdown(); }

void gx_vertex_list_shutdown(void) {
    if (gx_vertex_list.kept_draws) {
        for (uint32_t i = 0; i < GX_VERTEX_LIST_SLOTS; i++)
            free(gx_vertex_list.kept_draws[i].vertices);
    }
    free(gx_vertex_list.kept_draws);
    gx_vertex_list = {.kept = -1};
    gx_list_draws_reused = 0;
    gx_list_draws_decoded = 0;
}
