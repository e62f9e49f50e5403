// The recipe store: every program the front end makes, with the render state it was first drawn
// with, kept as an 806-byte recipe in "shaders.bin" in the title's data folder, and turned back into
// shaders, programs and pipelines in one batch at the start of the next run (with any recipes the
// disc image carries).
//
// "shaders.bin" is a 32-byte header {"SKSR", 1, 806, title high, title low, 12 zero bytes} and
// recipes. A file of another title or version contributes nothing and is rewritten. A process can
// end in the middle of an append, so a partial last record is ordinary: the complete records are
// kept and the file rewritten without the partial one, with one line saying so. Each recipe is
// appended with one write; a failed write cuts the file back and turns recording off.
//
// Recipes are kept in an open-addressed table hashed with 32-bit FNV-1a over all 806 bytes, so a
// recipe seen twice (in the file and on the disc, or drawn again) is kept and written once.
//
// Threads: the thread that runs graphics commands.
#include "gx/gx.h"

#include "console/console.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define GX_RECIPES_FIRST_CAPACITY 256u
#define GX_RECIPES_FILE_LIMIT 0x40000000ull // 1 GiB: anything larger is not one of ours

struct gx_recipes_state {
    uint8_t *recipes;
    uint32_t recipe_count, recipe_capacity;
    uint32_t *slots; // recipe index + 1; 0 is empty
    uint32_t slot_count;
    int fd;          // "shaders.bin" open for appending; -1: not recording
    uint64_t size;   // bytes in it
    char path[PATH_MAX];
};

static constinit gx_recipes_state gx_recipes = {.fd = -1};

void gx_recipes_shutdown(void) {
    if (gx_recipes.fd >= 0)
        close(gx_recipes.fd);
    free(gx_recipes.recipes);
    free(gx_recipes.slots);
    gx_recipes = {};
    gx_recipes.fd = -1;
}

uint32_t gx_recipes_count(void) { return gx_recipes.recipe_count; }

// ---- keeping ----

static uint32_t gx_recipes_hash(const uint8_t *recipe) {
    uint32_t hash = 0x811C9DC5u;
    for (uint32_t i = 0; i < GX_RECIPE_BYTES; i++)
        hash = (hash ^ recipe[i]) * 16777619u;
    return hash;
}

static uint32_t *gx_recipes_slot_of(const uint8_t *recipe) {
    uint32_t mask = gx_recipes.slot_count - 1;
    for (uint32_t at = gx_recipes_hash(recipe) & mask;; at = (at + 1) & mask) {
        uint32_t entry = gx_recipes.slots[at];
        if (!entry || memcmp(gx_recipes.recipes + (uint64_t)(entry - 1) * GX_RECIPE_BYTES, recipe, GX_RECIPE_BYTES) == 0)
            return &gx_recipes.slots[at];
    }
}

static void gx_recipes_grow(void) {
    if (gx_recipes.recipe_count == gx_recipes.recipe_capacity) {
        uint32_t capacity = gx_recipes.recipe_capacity ? 2 * gx_recipes.recipe_capacity : GX_RECIPES_FIRST_CAPACITY;
        uint8_t *grown = (uint8_t *)realloc(gx_recipes.recipes, (uint64_t)capacity * GX_RECIPE_BYTES);
        if (!grown)
            stop_now(STOP_LIBRARY, "shader recipes: no memory for the recipes\n");
        gx_recipes.recipes = grown;
        gx_recipes.recipe_capacity = capacity;
    }
    if (gx_recipes.slot_count >= 2 * gx_recipes.recipe_count + 2)
        return;
    uint32_t slot_count = gx_recipes.slot_count ? 2 * gx_recipes.slot_count : GX_RECIPES_FIRST_CAPACITY;
    free(gx_recipes.slots);
    gx_recipes.slots = (uint32_t *)calloc(slot_count, sizeof(uint32_t));
    if (!gx_recipes.slots)
        stop_now(STOP_LIBRARY, "shader recipes: no memory for the recipes\n");
    gx_recipes.slot_count = slot_count;
    for (uint32_t i = 0; i < gx_recipes.recipe_count; i++)
        *gx_recipes_slot_of(gx_recipes.recipes + (uint64_t)i * GX_RECIPE_BYTES) = i + 1;
}

int gx_recipes_keep(const uint8_t *recipe) {
    gx_recipes_grow();
    uint32_t *slot = gx_recipes_slot_of(recipe);
    if (*slot)
        return 0;
    memcpy(gx_recipes.recipes + (uint64_t)gx_recipes.recipe_count * GX_RECIPE_BYTES, recipe, GX_RECIPE_BYTES);
    *slot = ++gx_recipes.recipe_count;
    return 1;
}

// ---- the file ----

void gx_recipes_header(uint8_t header[GX_RECIPES_HEADER_BYTES], uint32_t title_high, uint32_t title_low) {
    const uint32_t words[5] = {0x52534B53u /* "SKSR" */, 1, GX_RECIPE_BYTES, title_high, title_low};
    memset(header, 0, GX_RECIPES_HEADER_BYTES);
    for (int w = 0; w < 5; w++)
        for (int b = 0; b < 4; b++)
            header[4 * w + b] = (uint8_t)(words[w] >> (8 * b));
}

gx_recipes_scan gx_recipes_load(const uint8_t *data, uint64_t size, uint32_t title_high, uint32_t title_low) {
    gx_recipes_scan scan = {};
    uint8_t header[GX_RECIPES_HEADER_BYTES];
    gx_recipes_header(header, title_high, title_low);
    if (!data || size < GX_RECIPES_HEADER_BYTES || memcmp(data, header, GX_RECIPES_HEADER_BYTES) != 0)
        return scan;
    scan.matches = true;
    scan.whole = (size - GX_RECIPES_HEADER_BYTES) % GX_RECIPE_BYTES == 0;
    uint64_t records = (size - GX_RECIPES_HEADER_BYTES) / GX_RECIPE_BYTES;
    for (uint64_t i = 0; i < records; i++)
        scan.added += (uint32_t)gx_recipes_keep(data + GX_RECIPES_HEADER_BYTES + i * GX_RECIPE_BYTES);
    return scan;
}

static void gx_recipes_open_append(void) {
    if (gx_recipes.fd >= 0)
        close(gx_recipes.fd);
    gx_recipes.fd = open(gx_recipes.path, O_WRONLY | O_APPEND | O_CLOEXEC);
    struct stat info;
    gx_recipes.size = gx_recipes.fd >= 0 && fstat(gx_recipes.fd, &info) == 0 ? (uint64_t)info.st_size : 0;
}

// Writes the header and every kept recipe as the whole file (through "<path>.partial" and a
// rename), then opens it for appending; on failure nothing is recorded this run.
static void gx_recipes_rewrite(const uint8_t *header) {
    uint64_t length = GX_RECIPES_HEADER_BYTES + (uint64_t)gx_recipes.recipe_count * GX_RECIPE_BYTES;
    uint8_t *bytes = (uint8_t *)malloc(length);
    bool saved = bytes != nullptr;
    if (saved) {
        memcpy(bytes, header, GX_RECIPES_HEADER_BYTES);
        if (gx_recipes.recipe_count)
            memcpy(bytes + GX_RECIPES_HEADER_BYTES, gx_recipes.recipes, length - GX_RECIPES_HEADER_BYTES);
        saved = host_file_replace(gx_recipes.path, ".partial", bytes, length) == HOST_FILE_SAVED;
    }
    free(bytes);
    if (saved) {
        gx_recipes_open_append();
        return;
    }
    fprintf(stderr, "shader recipes: can't write %s\n", gx_recipes.path);
    if (gx_recipes.fd >= 0)
        close(gx_recipes.fd);
    gx_recipes.fd = -1;
}

// Drops the recipes whose shaders no longer compile and, when recording, writes the file again
// without them.
static void gx_recipes_drop_unusable(void) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < gx_recipes.recipe_count; i++) {
        const uint8_t *recipe = gx_recipes.recipes + (uint64_t)i * GX_RECIPE_BYTES;
        if (!gx_shader_recipe_usable(recipe))
            continue;
        memmove(gx_recipes.recipes + (uint64_t)kept * GX_RECIPE_BYTES, recipe, GX_RECIPE_BYTES);
        kept++;
    }
    uint32_t dropped = gx_recipes.recipe_count - kept;
    if (!dropped)
        return;
    gx_recipes.recipe_count = kept;
    memset(gx_recipes.slots, 0, gx_recipes.slot_count * sizeof(uint32_t));
    for (uint32_t i = 0; i < kept; i++)
        *gx_recipes_slot_of(gx_recipes.recipes + (uint64_t)i * GX_RECIPE_BYTES) = i + 1;
    fprintf(stderr, "shader recipes: %u no longer make shaders, so they are dropped\n", dropped);
    if (gx_recipes.fd < 0)
        return;
    uint8_t header[GX_RECIPES_HEADER_BYTES];
    gx_recipes_header(header, title->title_high, title->title_low);
    gx_recipes_rewrite(header);
}

static double gx_recipes_now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1000.0 + (double)now.tv_nsec / 1e6;
}

void gx_recipes_start(void) {
    if (getenv("SKERRY_NO_SHADER_CACHE") || !title)
        return;
    if (!title_data_path("shaders.bin", gx_recipes.path, sizeof gx_recipes.path))
        return;
    uint64_t size = 0;
    uint8_t *data = host_file_read(gx_recipes.path, GX_RECIPES_FILE_LIMIT, &size);
    gx_recipes_scan local = gx_recipes_load(data, size, title->title_high, title->title_low);
    free(data);
    if (local.matches && !local.whole)
        fprintf(stderr, "shader recipes: %s ends in a partial recipe, so it is written again without it\n",
                gx_recipes.path);
    size_t disc_size = 0;
    uint8_t *disc = drive_shaders(&disc_size);
    gx_recipes_scan from_disc = gx_recipes_load(disc, disc_size, title->title_high, title->title_low);
    free(disc);
    uint32_t disc_new = from_disc.matches && from_disc.whole ? from_disc.added : 0;
    if (local.matches && local.whole && disc_new < 1) {
        gx_recipes_open_append();
    } else {
        uint8_t header[GX_RECIPES_HEADER_BYTES];
        gx_recipes_header(header, title->title_high, title->title_low);
        gx_recipes_rewrite(header);
    }
    if (!gx_recipes.recipe_count)
        return;
    double started = gx_recipes_now_ms();
    gx_shader_prepare(gx_recipes.recipes, gx_recipes.recipe_count);
    gx_recipes_drop_unusable();
    fprintf(stderr, "shader recipes: %u ready in %.0f ms (%d from the disc)\n", gx_recipes.recipe_count,
            gx_recipes_now_ms() - started, (int)disc_new);
}

void gx_recipe_note(uint32_t program, const uint8_t *state) {
    uint8_t recipe[GX_RECIPE_BYTES];
    if (gx_recipes.fd < 0 || !gx_shader_recipe(program, state, recipe) || !gx_recipes_keep(recipe))
        return;
    if (write(gx_recipes.fd, recipe, GX_RECIPE_BYTES) == (ssize_t)GX_RECIPE_BYTES) {
        gx_recipes.size += GX_RECIPE_BYTES;
        return;
    }
    if (ftruncate(gx_recipes.fd, (off_t)gx_recipes.size) != 0) {
        // The partial recipe stays; the next run's loading drops it.
    }
    fprintf(stderr, "shader recipes: can't write %s\n", gx_recipes.path);
    close(gx_recipes.fd);
    gx_recipes.fd = -1;
}
