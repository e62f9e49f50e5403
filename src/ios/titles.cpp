// The title store: installed titles, their TMDs and tickets, shared contents and content paths.
//
// Everything here is read out of NAND storage (files.cpp, nand.cpp), through NAND paths that resolve
// in two layers, the saves layer first, then the storage layer, and never leave a layer's folder:
//   /title/<high>/<low>/content/title.tmd      the title's TMD
//   /title/<high>/<low>/content/<id>.app       a private content
//   /shared1/content.map                       the shared-content map: 28-byte entries, an
//                                              8-character name and the SHA-1 of that content
//   /shared1/<name>.app                        a shared content
//   /ticket/<high>/<low>.tik                   the title's tickets, 676 bytes each
// Title IDs are written as two 8-digit lower-case hexadecimal words.
//
// The shared-content map is read whole the first time a shared content is looked up, into a 1 MiB
// buffer. When it can't be read (missing, or longer than 1 MiB) it stays unread: every shared
// content is absent, and the next lookup tries again.
//
// Invariants:
//   1. Every NAND path built here is made of fixed text, hexadecimal title words and content IDs,
//      and shared-content names that are exactly 8 hexadecimal digits: nothing read from storage
//      can put "/" or ".." into a path.
//   2. `map_size` is -1 or the length of the map held in `map` (at most TITLES_MAP_LIMIT).
//   3. A title list is sorted ascending and holds each title ID once.
//
// Threads: the guest thread (ES, the disc device) and start-up (the IOS revision), never at once.
#include "ios/ios.h"

#include "runtime/runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#define TITLES_MAP_PATH "/shared1/content.map"
#define TITLES_NAME_DIGITS 8u
#define TITLES_SETTING_BYTES 32u

struct titles_state {
    // The shared-content map (invariant 2): read at most once successfully.
    uint8_t *map;
    int64_t map_size;
    // Where the region settings come from; chosen at start-up.
    titles_setting_reader settings;
};

static constinit titles_state titles = {.map = nullptr, .map_size = -1, .settings = nullptr};

void titles_init(void) {
    free(titles.map);
    titles.map = nullptr;
    titles.map_size = -1;
}

void titles_shutdown(void) {
    titles_init();
    titles.settings = nullptr;
}

void titles_use_settings(titles_setting_reader reader) { titles.settings = reader; }

// ---- NAND paths in the two layers ----

static bool titles_exists(const char *path) { return files_kind(path, nullptr) != NAND_NONE; }

int titles_open(const char *path) {
    nand_path parsed;
    if (!nand_path_parse(path, &parsed))
        return -1;
    const nand_layer *layers[] = {&files_saves, &files_storage};
    for (const nand_layer *layer : layers) {
        nand_kind kind = nand_kind_of(layer, &parsed, nullptr);
        if (kind == NAND_NONE)
            continue;
        // The saves layer hides the storage layer even when what it holds there isn't a file.
        return kind == NAND_FILE ? nand_open(layer, parsed.relative, O_RDONLY) : -1;
    }
    return -1;
}

typedef bool (*titles_visit)(const char *name, void *context);

// Calls `visit` for every name in the NAND folder, the saves layer's first, skipping names that
// begin with "." (a name in both layers is visited twice).
static void titles_list_folder(const char *path, titles_visit visit, void *context) {
    nand_path parsed;
    if (!nand_path_parse(path, &parsed))
        return;
    (void)nand_list(&files_saves, &parsed, visit, context);
    (void)nand_list(&files_storage, &parsed, visit, context);
}

// ---- reading whole files ----

bool titles_read_exactly(int file, uint8_t *buffer, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        ssize_t got = pread(file, buffer + done, length - done, (off_t)done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += (uint64_t)got;
    }
    return true;
}

int64_t titles_read_storage(const char *path, uint8_t *buffer, uint64_t capacity) {
    int file = titles_open(path);
    if (file < 0)
        return -1;
    struct stat info;
    int64_t length = -1;
    if (fstat(file, &info) == 0 && (uint64_t)info.st_size <= capacity &&
        titles_read_exactly(file, buffer, (uint64_t)info.st_size))
        length = info.st_size;
    close(file);
    return length;
}

int64_t titles_tmd(uint64_t title_id, uint8_t *buffer, uint64_t capacity) {
    char path[TITLES_PATH_BYTES];
    snprintf(path, sizeof path, "/title/%08x/%08x/content/title.tmd", (uint32_t)(title_id >> 32), (uint32_t)title_id);
    int64_t length = titles_read_storage(path, buffer, capacity);
    if (length < 0 || tmd_check(buffer, (uint64_t)length) < 0)
        return -1;
    return length;
}

int64_t titles_tickets(uint64_t title_id, uint8_t *buffer, uint64_t capacity) {
    char path[TITLES_PATH_BYTES];
    snprintf(path, sizeof path, "/ticket/%08x/%08x.tik", (uint32_t)(title_id >> 32), (uint32_t)title_id);
    int64_t length = titles_read_storage(path, buffer, capacity);
    if (length < 0 || ticket_count((uint64_t)length) < 0)
        return -1;
    return length;
}

// ---- shared contents ----

static bool titles_is_hex(const char *text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// Reads the map when it hasn't been read; false when it can't be (invariant 2).
static bool titles_map_ready(void) {
    if (titles.map_size >= 0)
        return true;
    if (!titles.map && !(titles.map = (uint8_t *)malloc(TITLES_MAP_LIMIT)))
        return false;
    titles.map_size = titles_read_storage(TITLES_MAP_PATH, titles.map, TITLES_MAP_LIMIT);
    return titles.map_size >= 0;
}

// The name of the shared content with this hash: the first map entry with the hash whose name is 8
// hexadecimal digits (invariant 1; an entry with another name can't name a file and is passed over).
static bool titles_shared_name(const uint8_t *hash, char name[TITLES_NAME_DIGITS + 1]) {
    if (!titles_map_ready())
        return false;
    uint64_t entries = (uint64_t)titles.map_size / TITLES_MAP_ENTRY_BYTES;
    for (uint64_t i = 0; i < entries; i++) {
        const uint8_t *entry = titles.map + i * TITLES_MAP_ENTRY_BYTES;
        if (memcmp(entry + TITLES_NAME_DIGITS, hash, TMD_HASH_BYTES) != 0 ||
            !titles_is_hex((const char *)entry, TITLES_NAME_DIGITS))
            continue;
        memcpy(name, entry, TITLES_NAME_DIGITS);
        name[TITLES_NAME_DIGITS] = 0;
        return true;
    }
    return false;
}

bool titles_content_path(uint64_t title_id, const tmd_content_record *content, char *out, size_t capacity) {
    if (capacity == 0)
        return false;
    out[0] = 0;
    int length;
    if (content->type & TMD_CONTENT_SHARED) {
        char name[TITLES_NAME_DIGITS + 1];
        if (!titles_shared_name(content->hash, name))
            return false;
        length = snprintf(out, capacity, "/shared1/%s.app", name);
    } else {
        length = snprintf(out, capacity, "/title/%08x/%08x/content/%08x.app", (uint32_t)(title_id >> 32),
                          (uint32_t)title_id, content->id);
    }
    return length > 0 && (size_t)length < capacity && titles_exists(out);
}

// ---- listing titles ----

struct titles_listing {
    const char *root; // "/title" or "/ticket"
    bool tickets;
    uint32_t high;
    std::vector<uint32_t> highs;
    uint64_t *list;
    uint32_t capacity;
    uint32_t count;
};

// The word written by 8 hexadecimal digits (already checked).
static uint32_t titles_hex_word(const char *text) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < TITLES_NAME_DIGITS; i++) {
        char c = text[i];
        uint32_t digit = c <= '9' ? (uint32_t)(c - '0') : (uint32_t)((c | 0x20) - 'a' + 10);
        word = word << 4 | digit;
    }
    return word;
}

static bool titles_visit_high(const char *name, void *context) {
    titles_listing *listing = (titles_listing *)context;
    if (strlen(name) != TITLES_NAME_DIGITS || !titles_is_hex(name, TITLES_NAME_DIGITS))
        return true;
    uint32_t high = titles_hex_word(name);
    if (std::find(listing->highs.begin(), listing->highs.end(), high) == listing->highs.end())
        listing->highs.push_back(high);
    return true;
}

static void titles_append(titles_listing *listing, uint64_t title_id) {
    if (listing->count == listing->capacity)
        return;
    if (std::find(listing->list, listing->list + listing->count, title_id) != listing->list + listing->count)
        return;
    listing->list[listing->count++] = title_id;
}

static bool titles_visit_low(const char *name, void *context) {
    titles_listing *listing = (titles_listing *)context;
    if (strlen(name) < TITLES_NAME_DIGITS || !titles_is_hex(name, TITLES_NAME_DIGITS))
        return true;
    uint64_t title_id = (uint64_t)listing->high << 32 | titles_hex_word(name);
    const char *rest = name + TITLES_NAME_DIGITS;
    if (listing->tickets) {
        if (strcmp(rest, ".tik") == 0)
            titles_append(listing, title_id);
        return true;
    }
    char path[TITLES_PATH_BYTES];
    snprintf(path, sizeof path, "/title/%08x/%08x/content/title.tmd", listing->high, (uint32_t)title_id);
    if (!rest[0] && titles_exists(path))
        titles_append(listing, title_id);
    return true;
}

static uint32_t titles_list(const char *root, bool tickets, uint64_t *list, uint32_t capacity) {
    titles_listing listing = {.root = root, .tickets = tickets, .high = 0, .highs = {}, .list = list,
                              .capacity = capacity, .count = 0};
    titles_list_folder(root, titles_visit_high, &listing);
    for (uint32_t high : listing.highs) {
        char path[TITLES_PATH_BYTES];
        snprintf(path, sizeof path, "%s/%08x", root, high);
        listing.high = high;
        titles_list_folder(path, titles_visit_low, &listing);
    }
    std::sort(list, list + listing.count);
    return listing.count;
}

uint32_t titles_installed(uint64_t *list, uint32_t capacity) { return titles_list("/title", false, list, capacity); }

uint32_t titles_owned(uint64_t *list, uint32_t capacity) { return titles_list("/ticket", true, list, capacity); }

// ---- the console's region ----

bool titles_region_from_game(const char *value, uint32_t *out) {
    static const struct {
        const char *game;
        uint32_t region;
    } regions[] = {
        {"JP", TITLES_REGION_JAPAN},
        {"US", TITLES_REGION_AMERICA},
        {"EU", TITLES_REGION_EUROPE},
        {"KR", TITLES_REGION_KOREA},
    };
    for (const auto &entry : regions) {
        if (strcmp(value, entry.game) == 0) {
            *out = entry.region;
            return true;
        }
    }
    return false;
}

bool titles_console_region(uint32_t *out) {
    char value[TITLES_SETTING_BYTES];
    if (!titles.settings || !titles.settings("GAME", value, sizeof value))
        return false;
    return titles_region_from_game(value, out);
}
