// Shader programs: finding or making the program of a draw's recipes.
//
// A program key is the TEV recipe, a bounding-box byte and the transform recipe. Programs are kept
// by key, vertex shaders by the transform recipe and fragment shaders by the TEV recipe with the
// bounding-box byte, so a new combination of known halves only links. Each table is an
// open-addressed hash table of fixed-length keys; its entries stay in the order they were made, so
// the programs table doubles as the record of programs built (gx_shader_recipe reads it newest
// first). Nothing is ever removed.
//
// Invariant 1: a table's slot capacity is a power of two and at least 2 x entries + 2 after every
// insertion, so probing always ends at an empty slot.
// Invariant 2: `in_use` holds the key of the program the back end draws with whenever
// `anything_used` is set; gx_shader_use calls the back end only when the key changes.
//
// The tables hash keys a machine word at a time (four lanes, multiply and rotate): a per-draw
// lookup of a 794-byte key then costs well under a microsecond. Only these in-memory tables use it.
//
// Threads: everything runs on the thread that parses commands.
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#define GX_SHADER_FIRST_SLOTS 256u
#define GX_SHADER_FRAGMENT_KEY_BYTES (GX_TEV_RECIPE_BYTES + 1)

struct gx_shader_table {
    uint32_t key_bytes;
    uint32_t slot_capacity;  // power of two (invariant 1)
    uint32_t count;
    uint32_t entry_capacity;
    uint64_t *slots;         // hash in the high half, entry index + 1 in the low half; 0 is empty
    uint8_t *keys;           // entry_capacity x key_bytes, in insertion order
    uint32_t *ids;
};

struct gx_shader_state {
    gx_shader_table programs;
    gx_shader_table vertex_shaders;
    gx_shader_table fragment_shaders;
    gx_program_key in_use;
    bool anything_used;
    uint32_t in_use_program;
    // Ids handed out without a renderer, and counters for tests.
    uint32_t default_stages, default_programs;
    uint32_t compiles, links, uses;
};

static constinit gx_shader_state gx_shader = {
    .programs = {.key_bytes = GX_PROGRAM_KEY_BYTES},
    .vertex_shaders = {.key_bytes = GX_TRANSFORM_RECIPE_BYTES},
    .fragment_shaders = {.key_bytes = GX_SHADER_FRAGMENT_KEY_BYTES},
};

static void gx_shader_table_free(gx_shader_table *table) {
    free(table->slots);
    free(table->keys);
    free(table->ids);
    *table = {};
}

void gx_shader_init(void) {
    gx_shader_table_free(&gx_shader.programs);
    gx_shader_table_free(&gx_shader.vertex_shaders);
    gx_shader_table_free(&gx_shader.fragment_shaders);
    gx_shader = {};
    gx_shader.programs.key_bytes = GX_PROGRAM_KEY_BYTES;
    gx_shader.vertex_shaders.key_bytes = GX_TRANSFORM_RECIPE_BYTES;
    gx_shader.fragment_shaders.key_bytes = GX_SHADER_FRAGMENT_KEY_BYTES;
}

void gx_shader_shutdown(void) { gx_shader_init(); }

// ---- the back end's shader slots, with their defaults ----

static uint32_t gx_shader_stage_compile(int kind, const char *text) {
    gx_shader.compiles++;
    if (gx_backend && gx_backend->vk_stage_compile)
        return gx_backend->vk_stage_compile(kind, text);
    return ++gx_shader.default_stages;
}

static uint32_t gx_shader_link(uint32_t vertex, uint32_t fragment) {
    gx_shader.links++;
    if (gx_backend && gx_backend->vk_shader_link)
        return gx_backend->vk_shader_link(vertex, fragment);
    return ++gx_shader.default_programs;
}

static void gx_shader_backend_use(uint32_t program) {
    gx_shader.uses++;
    if (gx_backend && gx_backend->shader_use)
        gx_backend->shader_use(program);
}

void gx_constants_send(uint32_t binding, const void *bytes, uint32_t size) {
    if (gx_backend && gx_backend->constants_send)
        gx_backend->constants_send(binding, bytes, size);
}

uint32_t gx_shader_debug_compiles(void) { return gx_shader.compiles; }
uint32_t gx_shader_debug_links(void) { return gx_shader.links; }
uint32_t gx_shader_debug_uses(void) { return gx_shader.uses; }

// ---- tables ----

static inline uint64_t gx_shader_rotate(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// Four independent lanes over 32-byte blocks, then the tail; never 0 in the high half's use.
static uint32_t gx_shader_hash(const uint8_t *key, uint32_t length) {
    const uint64_t prime = 0x9E3779B97F4A7C15ull;
    uint64_t lane[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
    uint32_t at = 0;
    for (; at + 32 <= length; at += 32)
        for (int i = 0; i < 4; i++) {
            uint64_t word;
            memcpy(&word, key + at + 8 * i, 8);
            lane[i] = gx_shader_rotate(lane[i] ^ word, 29) * prime;
        }
    uint8_t tail[32] = {};
    memcpy(tail, key + at, length - at);
    uint64_t hash = length;
    for (int i = 0; i < 4; i++) {
        uint64_t word;
        memcpy(&word, tail + 8 * i, 8);
        hash = gx_shader_rotate(hash ^ lane[i] ^ word, 31) * prime;
    }
    return (uint32_t)(hash >> 32);
}

static const uint8_t *gx_shader_key_at(const gx_shader_table *table, uint32_t entry) {
    return table->keys + (uint64_t)entry * table->key_bytes;
}

// The entry index of `key`, or -1.
static int64_t gx_shader_find(const gx_shader_table *table, const uint8_t *key, uint32_t hash) {
    if (!table->slot_capacity)
        return -1;
    uint32_t mask = table->slot_capacity - 1;
    for (uint32_t slot = hash & mask;; slot = (slot + 1) & mask) {
        uint64_t value = table->slots[slot];
        if (!value)
            return -1;
        uint32_t entry = (uint32_t)value - 1;
        if ((uint32_t)(value >> 32) == hash && !memcmp(gx_shader_key_at(table, entry), key, table->key_bytes))
            return entry;
    }
}

static void *gx_shader_grow(void *memory, uint64_t bytes) {
    void *grown = realloc(memory, bytes);
    if (!grown)
        stop_now(STOP_LIBRARY, "shader: no memory for the shader tables\n");
    return grown;
}

static void gx_shader_place(gx_shader_table *table, uint32_t entry, uint32_t hash) {
    uint32_t mask = table->slot_capacity - 1;
    uint32_t slot = hash & mask;
    while (table->slots[slot])
        slot = (slot + 1) & mask;
    table->slots[slot] = (uint64_t)hash << 32 | (entry + 1);
}

// Doubles the slots (re-inserting every entry) while they are fewer than 2 x entries + 2.
static void gx_shader_make_room(gx_shader_table *table) {
    uint32_t capacity = table->slot_capacity ? table->slot_capacity : GX_SHADER_FIRST_SLOTS;
    while (capacity < 2 * table->count + 2)
        capacity *= 2;
    if (capacity != table->slot_capacity) {
        free(table->slots);
        table->slots = (uint64_t *)calloc(capacity, sizeof(uint64_t));
        if (!table->slots)
            stop_now(STOP_LIBRARY, "shader: no memory for the shader tables\n");
        table->slot_capacity = capacity;
        for (uint32_t entry = 0; entry < table->count; entry++)
            gx_shader_place(table, entry, gx_shader_hash(gx_shader_key_at(table, entry), table->key_bytes));
    }
    if (table->count == table->entry_capacity) {
        table->entry_capacity = table->entry_capacity ? table->entry_capacity * 2 : GX_SHADER_FIRST_SLOTS;
        table->keys = (uint8_t *)gx_shader_grow(table->keys, (uint64_t)table->entry_capacity * table->key_bytes);
        table->ids = (uint32_t *)gx_shader_grow(table->ids, (uint64_t)table->entry_capacity * sizeof(uint32_t));
    }
}

static void gx_shader_insert(gx_shader_table *table, const uint8_t *key, uint32_t hash, uint32_t id) {
    gx_shader_make_room(table);
    uint32_t entry = table->count++;
    memcpy(table->keys + (uint64_t)entry * table->key_bytes, key, table->key_bytes);
    table->ids[entry] = id;
    gx_shader_place(table, entry, hash);
}

// The id under `key` in `table`, made by `make` (and kept) when missing.
static uint32_t gx_shader_stage_for(gx_shader_table *table, const uint8_t *key, int kind, const gx_program_key *whole) {
    uint32_t hash = gx_shader_hash(key, table->key_bytes);
    int64_t entry = gx_shader_find(table, key, hash);
    if (entry >= 0)
        return table->ids[entry];
    gx_text text = {};
    if (kind == 0)
        gx_transform_write_shader(&whole->transform, &text);
    else
        gx_tev_write_shader(&whole->tev, whole->bounding_box != 0, &text);
    uint32_t id = gx_shader_stage_compile(kind, text.bytes);
    gx_text_free(&text);
    gx_shader_insert(table, key, hash, id);
    return id;
}

// ---- programs ----

static void gx_shader_count_new(uint64_t started_ns) {
    gx_stats.new_shaders.fetch_add(1, std::memory_order_relaxed);
    float took_ms = (float)(gx_pace_now_ns() - started_ns) / 1e6f;
    float slowest = gx_stats.slowest_ms.load(std::memory_order_relaxed);
    while (took_ms > slowest && !gx_stats.slowest_ms.compare_exchange_weak(slowest, took_ms))
        ;
}

// The program of `key`; `made` tells whether it was new.
static uint32_t gx_shader_program_for(const gx_program_key *key, bool *made) {
    const uint8_t *bytes = (const uint8_t *)key;
    uint32_t hash = gx_shader_hash(bytes, GX_PROGRAM_KEY_BYTES);
    int64_t entry = gx_shader_find(&gx_shader.programs, bytes, hash);
    *made = entry < 0;
    if (entry >= 0)
        return gx_shader.programs.ids[entry];
    uint64_t started = gx_pace_now_ns();
    uint32_t vertex = gx_shader_stage_for(&gx_shader.vertex_shaders, (const uint8_t *)&key->transform, 0, key);
    uint32_t fragment = gx_shader_stage_for(&gx_shader.fragment_shaders, bytes, 1, key);
    // A stage the back end refused (0: text made from a stored recipe that doesn't compile) makes
    // no program; the draws of that state draw nothing.
    uint32_t program = vertex && fragment ? gx_shader_link(vertex, fragment) : 0;
    gx_shader_count_new(started);
    gx_shader_insert(&gx_shader.programs, bytes, hash, program);
    return program;
}

uint32_t program_for(const gx_program_key *key) {
    bool made;
    return gx_shader_program_for(key, &made);
}

static bool gx_shader_is_in_use(const gx_tev_recipe *tev, bool bounding_box, const gx_transform_recipe *transform) {
    return gx_shader.anything_used && gx_shader.in_use.bounding_box == bounding_box &&
           !memcmp(&gx_shader.in_use.tev, tev, sizeof *tev) &&
           !memcmp(&gx_shader.in_use.transform, transform, sizeof *transform);
}

void gx_shader_use(const gx_tev_recipe *tev, const gx_transform_recipe *transform) {
    bool bounding_box = gx_bounding_box_on();
    if (gx_shader_is_in_use(tev, bounding_box, transform))
        return;
    gx_shader.in_use.tev = *tev;
    gx_shader.in_use.bounding_box = bounding_box;
    gx_shader.in_use.transform = *transform;
    bool made;
    uint32_t program = gx_shader_program_for(&gx_shader.in_use, &made);
    // A new program is noted in the recipe store by its first pipeline; a back end that builds no
    // pipelines has its programs noted here, with a zero render state.
    if (made && !(gx_backend && gx_backend->vk_pipeline_prepare)) {
        static const uint8_t no_state[GX_RENDER_STATE_BYTES] = {};
        gx_recipe_note(program, no_state);
    }
    gx_shader_backend_use(program);
    gx_shader.in_use_program = program;
    gx_shader.anything_used = true;
}

static void gx_shader_key_from_recipe(const uint8_t *recipe, gx_program_key *key);

bool gx_shader_recipe_usable(const uint8_t *recipe) {
    gx_program_key key;
    gx_shader_key_from_recipe(recipe, &key);
    const uint8_t *bytes = (const uint8_t *)&key;
    int64_t entry = gx_shader_find(&gx_shader.programs, bytes, gx_shader_hash(bytes, GX_PROGRAM_KEY_BYTES));
    return entry >= 0 && gx_shader.programs.ids[entry] != 0;
}

bool gx_shader_recipe(uint32_t program, const uint8_t *state, uint8_t *recipe) {
    const gx_shader_table *table = &gx_shader.programs;
    for (uint32_t entry = table->count; entry-- > 0;) {
        if (table->ids[entry] != program)
            continue;
        const gx_program_key *key = (const gx_program_key *)gx_shader_key_at(table, entry);
        if (key->bounding_box)
            return false;
        memcpy(recipe, &key->tev, GX_TEV_RECIPE_BYTES);
        memcpy(recipe + GX_TEV_RECIPE_BYTES, &key->transform, GX_TRANSFORM_RECIPE_BYTES);
        memcpy(recipe + GX_RECIPE_STATE_OFFSET, state, GX_RENDER_STATE_BYTES);
        return true;
    }
    return false;
}

// ---- batch preparation ----

static void gx_shader_key_from_recipe(const uint8_t *recipe, gx_program_key *key) {
    memcpy(&key->tev, recipe, GX_TEV_RECIPE_BYTES);
    key->bounding_box = 0;
    memcpy(&key->transform, recipe + GX_TEV_RECIPE_BYTES, GX_TRANSFORM_RECIPE_BYTES);
}

// Whether `key` is neither in `table` nor in `batch` (stages already written for this batch); a
// new one is remembered in `batch`.
static bool gx_shader_is_new(const gx_shader_table *table, gx_shader_table *batch, const uint8_t *key) {
    uint32_t hash = gx_shader_hash(key, table->key_bytes);
    if (gx_shader_find(table, key, hash) >= 0 || gx_shader_find(batch, key, hash) >= 0)
        return false;
    gx_shader_insert(batch, key, hash, 0);
    return true;
}

// Writes the texts of the stages the recipes need that are not made yet and hands them to the
// back end in one call.
static void gx_shader_prepare_stages(const uint8_t *recipes, uint32_t count) {
    gx_shader_table vertex_batch = {.key_bytes = GX_TRANSFORM_RECIPE_BYTES};
    gx_shader_table fragment_batch = {.key_bytes = GX_SHADER_FRAGMENT_KEY_BYTES};
    gx_text *texts = (gx_text *)calloc(2 * (uint64_t)count + 1, sizeof(gx_text));
    int *kinds = (int *)calloc(2 * (uint64_t)count + 1, sizeof(int));
    const char **pointers = (const char **)calloc(2 * (uint64_t)count + 1, sizeof(char *));
    if (!texts || !kinds || !pointers)
        stop_now(STOP_LIBRARY, "shader: no memory for the shader texts\n");
    uint32_t written = 0;
    for (uint32_t i = 0; i < count; i++) {
        gx_program_key key;
        gx_shader_key_from_recipe(recipes + (uint64_t)i * GX_RECIPE_BYTES, &key);
        if (gx_shader_find(&gx_shader.programs, (const uint8_t *)&key, gx_shader_hash((const uint8_t *)&key, GX_PROGRAM_KEY_BYTES)) >= 0)
            continue;
        if (gx_shader_is_new(&gx_shader.vertex_shaders, &vertex_batch, (const uint8_t *)&key.transform)) {
            gx_transform_write_shader(&key.transform, &texts[written]);
            kinds[written++] = 0;
        }
        if (gx_shader_is_new(&gx_shader.fragment_shaders, &fragment_batch, (const uint8_t *)&key)) {
            gx_tev_write_shader(&key.tev, false, &texts[written]);
            kinds[written++] = 1;
        }
    }
    for (uint32_t i = 0; i < written; i++)
        pointers[i] = texts[i].bytes;
    if (written)
        gx_backend->vk_stages_prepare(written, kinds, pointers);
    for (uint32_t i = 0; i < written; i++)
        gx_text_free(&texts[i]);
    free(texts);
    free(kinds);
    free(pointers);
    gx_shader_table_free(&vertex_batch);
    gx_shader_table_free(&fragment_batch);
}

void gx_shader_prepare(const uint8_t *recipes, uint32_t count) {
    if (gx_backend && gx_backend->vk_stages_prepare)
        gx_shader_prepare_stages(recipes, count);
    uint32_t *programs = (uint32_t *)calloc(count + 1, sizeof(uint32_t));
    uint8_t *states = (uint8_t *)calloc(count + 1, GX_RENDER_STATE_BYTES);
    if (!programs || !states)
        stop_now(STOP_LIBRARY, "shader: no memory for the shader programs\n");
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *recipe = recipes + (uint64_t)i * GX_RECIPE_BYTES;
        gx_program_key key;
        gx_shader_key_from_recipe(recipe, &key);
        programs[i] = program_for(&key);
        memcpy(states + (uint64_t)i * GX_RENDER_STATE_BYTES, recipe + GX_RECIPE_STATE_OFFSET, GX_RENDER_STATE_BYTES);
    }
    bool batch = gx_backend && gx_backend->vk_pipelines_prepare;
    if (gx_backend && gx_backend->vk_pipeline_prepare && !batch)
        for (uint32_t i = 0; i < count; i++)
            gx_backend->vk_pipeline_prepare(programs[i], states + (uint64_t)i * GX_RENDER_STATE_BYTES);
    if (batch && count)
        gx_backend->vk_pipelines_prepare(count, programs, states);
    free(programs);
    free(states);
}
