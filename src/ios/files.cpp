// NAND storage: the two layers, the file cache and the game's file descriptors.
//
// The console keeps saves, settings and installed titles in its NAND flash. Here NAND is two host
// folders: the storage layer, a read-only imported copy of a console's NAND (optional), and the
// saves layer, which holds exactly what the game changed. Every lookup tries the saves layer first,
// then storage; every change is written to the saves layer only, so storage is never modified.
//
// A file the game opens is read whole into a cache entry (32 of them); up to 32 handles share the
// entries, so two opens of one path see each other's writes at once. A changed entry is written
// back when a handle closes, when /dev/fs shuts down and when the console powers off, resets or
// switches title (files_save_all). Writing back is atomic (nand_write_whole): a crash at any moment
// leaves the old save or the new one on the disk.
//
// States of a cache entry (`in_use`, `handles`, `changed`):
//   free --files_open--> open (handles > 0) --files_request write--> open and changed
//   open and changed --files_close, saved--> open (or free after the last handle)
//   open and changed --files_close, save failed--> still changed; after the last handle it stays
//       cached with no handle ("kept"), is shared again by the next open of its path and is retried
//       by every files_close and files_save_all until it is saved, then freed.
//
// Invariants:
//   1. A save the game was told succeeded is never dropped: an entry's `changed` flag is cleared
//      only by a write-back that reached the disk, and a changed entry is never freed.
//   2. size <= capacity <= FILES_LIMIT_BYTES, and every handle's position <= its entry's size.
//   3. Growth is computed in 64 bits; a write that would pass FILES_LIMIT_BYTES or can't get memory
//      answers IOS_ERROR_NO_SPACE and changes nothing.
//   4. Guest buffers are used only when they lie wholly in guest RAM.
//
// Threads: the guest thread only (start-up calls files_start before the guest thread exists).
#include "ios/ios.h"

#include "input/input.h"
#include "runtime/runtime.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define FILES_ENTRIES 32
#define FILES_HANDLES 32
#define FILES_LIMIT_BYTES ((uint64_t)NAND_CLUSTERS * NAND_CLUSTER_BYTES) // the whole flash
#define FILES_MODE_READ 1u
#define FILES_MODE_WRITE 2u
#define FILES_IOCTL_STATS 11u
#define FILES_DEFAULT_SAVES "skerry/build/saves"
#define FILES_SYSCONF "/shared2/sys/SYSCONF"
#define FILES_SYSCONF_BYTES 0x4000u
#define FILES_SYSCONF_HEADER_BYTES 6u

struct files_entry {
    uint8_t *data;
    uint32_t size;
    uint32_t capacity;
    uint32_t handles;
    bool in_use;
    bool changed;
    char path[NAND_PATH_BYTES];
};

struct files_handle {
    int32_t entry;
    uint32_t position;
    uint32_t mode;
    bool in_use;
};

struct files_state {
    files_entry entries[FILES_ENTRIES];
    files_handle handles[FILES_HANDLES];
    uint64_t limit_bytes; // 0 = FILES_LIMIT_BYTES (tests lower it)
};

static constinit files_state files = {};
nand_layer files_saves = {};
nand_layer files_storage = {};

static const uint8_t files_setting_sizes[8] = {0, 0, 0, 1, 2, 4, 8, 1};

// ---- lifecycle ----

void files_init(void) {
    files_shutdown();
}

void files_shutdown(void) {
    for (files_entry &entry : files.entries)
        free(entry.data);
    files = {};
    nand_layer_close(&files_saves);
    nand_layer_close(&files_storage);
}

void files_debug_limit(uint64_t bytes) { files.limit_bytes = bytes < FILES_LIMIT_BYTES ? bytes : 0; }

static uint64_t files_limit(void) { return files.limit_bytes ? files.limit_bytes : FILES_LIMIT_BYTES; }

void files_start(const char *storage) {
    const char *saves = getenv("SKERRY_SAVES");
    if (!saves || !*saves)
        saves = FILES_DEFAULT_SAVES;
    if (!nand_layer_open(&files_saves, saves, true))
        fprintf(stderr, "storage: can't use the saves folder %s: %s\n", saves, strerror(errno));
    nand_layer_close(&files_storage);
    if (storage && *storage && !nand_layer_open(&files_storage, storage, false))
        fprintf(stderr, "storage: can't open %s: %s\n", storage, strerror(errno));
}

// ---- finding files ----

// The layer that holds a path as the game sees it: the saves layer first, then storage.
static nand_kind files_locate(const nand_path *path, const nand_layer **layer, uint64_t *size) {
    const nand_layer *layers[2] = {&files_saves, &files_storage};
    for (const nand_layer *candidate : layers) {
        nand_kind kind = nand_kind_of(candidate, path, size);
        if (kind != NAND_NONE) {
            if (layer)
                *layer = candidate;
            return kind;
        }
    }
    return NAND_NONE;
}

nand_kind files_kind(const char *path, uint64_t *size) {
    nand_path parsed;
    if (!nand_path_parse(path, &parsed))
        return NAND_NONE;
    return files_locate(&parsed, nullptr, size);
}

static bool files_host_path(const nand_layer *layer, const char *path, char *out, size_t capacity) {
    nand_path parsed;
    if (!nand_layer_exists(layer) || !nand_path_parse(path, &parsed))
        return false;
    int length = snprintf(out, capacity, "%s%s", layer->host, path);
    return length >= 0 && (size_t)length < capacity;
}

bool files_save_path(const char *path, char *out, size_t capacity) {
    return files_host_path(&files_saves, path, out, capacity);
}

bool files_storage_path(const char *path, char *out, size_t capacity) {
    return files_host_path(&files_storage, path, out, capacity);
}

// Writes the saves layer's host path even when the file is found nowhere.
bool files_find(const char *path, char *out, size_t capacity) {
    nand_path parsed;
    if (!nand_path_parse(path, &parsed))
        return false;
    const nand_layer *layer = &files_saves;
    bool found = files_locate(&parsed, &layer, nullptr) != NAND_NONE;
    return files_host_path(layer, path, out, capacity) && found;
}

bool files_is_open(const char *path) {
    for (const files_entry &entry : files.entries) {
        if (entry.in_use && entry.handles > 0 && strcmp(entry.path, path) == 0)
            return true;
    }
    return false;
}

// ---- the cache ----

static files_entry *files_cached(const char *path) {
    for (files_entry &entry : files.entries) {
        if (entry.in_use && strcmp(entry.path, path) == 0)
            return &entry;
    }
    return nullptr;
}

static int32_t files_free_handle(void) {
    for (int32_t i = 0; i < FILES_HANDLES; i++) {
        if (!files.handles[i].in_use)
            return i;
    }
    return -1;
}

// Reads the host file into a free cache entry; null when no entry is free or the file can't be read.
static files_entry *files_load(const nand_layer *layer, const nand_path *parsed, const char *path) {
    files_entry *entry = nullptr;
    for (files_entry &candidate : files.entries) {
        if (!candidate.in_use) {
            entry = &candidate;
            break;
        }
    }
    uint8_t *data = nullptr;
    uint64_t size = 0;
    if (!entry || !nand_read_whole(layer, parsed->relative, files_limit(), &data, &size))
        return nullptr;
    *entry = {};
    entry->data = data;
    entry->size = (uint32_t)size;
    entry->capacity = (uint32_t)size + 1;
    entry->in_use = true;
    snprintf(entry->path, sizeof entry->path, "%s", path);
    return entry;
}

static void files_forget(files_entry *entry) {
    free(entry->data);
    *entry = {};
}

// Writes a changed entry back to the saves layer; keeps invariant 1.
static bool files_save(files_entry *entry) {
    nand_path parsed;
    bool saved = nand_path_parse(entry->path, &parsed) && nand_write_whole(&files_saves, &parsed, entry->data, entry->size);
    if (!saved) {
        fprintf(stderr, "files: can't save %s: %s\n", entry->path, strerror(errno));
        return false;
    }
    entry->changed = false;
    return true;
}

// ---- descriptors for IPC ----

// The game opens the settings file: a Bluetooth title finds its remotes in the paired-device list,
// and the sensor bar's place (BT.BAR) reaches the camera.
static void files_sysconf_opened(files_entry *entry) {
    if (!title || !title->uses_bluetooth)
        return;
    bluetooth_register_remote(entry->data, entry->size);
    uint8_t bar = 0;
    if (files_system_setting_from(entry->data, entry->size, "BT.BAR", &bar, 1) == 1)
        camera_set_bar_above(bar == 1);
}

int32_t files_open(const char *path, uint32_t mode) {
    nand_path parsed;
    if (!nand_path_parse(path, &parsed))
        return IOS_ERROR_INVALID;
    const nand_layer *layer = nullptr;
    nand_kind kind = files_locate(&parsed, &layer, nullptr);
    if (kind == NAND_NONE)
        return IOS_ERROR_NOT_FOUND;
    if (kind == NAND_FOLDER)
        return IOS_ERROR_INVALID;
    int32_t handle = files_free_handle();
    if (handle < 0)
        return IOS_ERROR_NO_HANDLE;
    files_entry *entry = files_cached(path);
    if (!entry)
        entry = files_load(layer, &parsed, path);
    if (!entry)
        return IOS_ERROR_ACCESS;
    if (strcmp(path, FILES_SYSCONF) == 0)
        files_sysconf_opened(entry);
    entry->handles++;
    files.handles[handle] = {(int32_t)(entry - files.entries), 0, mode & (FILES_MODE_READ | FILES_MODE_WRITE), true};
    return handle;
}

static files_handle *files_handle_find(int32_t handle) {
    if (handle < 0 || handle >= FILES_HANDLES || !files.handles[handle].in_use)
        return nullptr;
    return &files.handles[handle];
}

const char *files_name(int32_t handle) {
    files_handle *open = files_handle_find(handle);
    return open ? files.entries[open->entry].path : "";
}

int32_t files_close(int32_t handle) {
    files_handle *open = files_handle_find(handle);
    if (!open)
        return IOS_ERROR_INVALID;
    files_entry *entry = &files.entries[open->entry];
    *open = {};
    entry->handles--;
    bool saved = !entry->changed || files_save(entry);
    if (entry->handles == 0 && !entry->changed)
        files_forget(entry);
    return saved ? 0 : IOS_ERROR_IO;
}

bool files_save_all(void) {
    bool all = true;
    for (files_entry &entry : files.entries) {
        if (!entry.in_use || !entry.changed)
            continue;
        if (!files_save(&entry))
            all = false;
        else if (entry.handles == 0)
            files_forget(&entry);
    }
    return all;
}

// ---- requests on an open file ----

static int32_t files_read(files_handle *open, uint32_t request) {
    if (!(open->mode & FILES_MODE_READ))
        return IOS_ERROR_ACCESS;
    files_entry *entry = &files.entries[open->entry];
    uint32_t buffer = guest_read32(request + 12);
    uint32_t wanted = guest_read32(request + 16);
    uint32_t left = entry->size - open->position;
    uint32_t count = wanted < left ? wanted : left;
    if (count == 0)
        return 0;
    if (!guest_range_is_ram(buffer, count))
        return IOS_ERROR_INVALID;
    watch_before_write(guest_host(buffer), count);
    memcpy(guest_host(buffer), entry->data + open->position, count);
    open->position += count;
    return (int32_t)count;
}

// Makes room for `end` bytes; keeps invariant 3.
static bool files_grow(files_entry *entry, uint64_t end) {
    uint64_t limit = files_limit();
    if (end > limit)
        return false;
    if (end <= entry->capacity)
        return true;
    uint64_t capacity = end * 2 < limit ? end * 2 : limit;
    uint8_t *data = (uint8_t *)realloc(entry->data, capacity);
    if (!data)
        return false;
    entry->data = data;
    entry->capacity = (uint32_t)capacity;
    return true;
}

static int32_t files_write(files_handle *open, uint32_t request) {
    if (!(open->mode & FILES_MODE_WRITE))
        return IOS_ERROR_ACCESS;
    files_entry *entry = &files.entries[open->entry];
    uint32_t buffer = guest_read32(request + 12);
    uint32_t length = guest_read32(request + 16);
    if (length != 0 && !guest_range_is_ram(buffer, length))
        return IOS_ERROR_INVALID;
    uint64_t end = (uint64_t)open->position + length;
    if (!files_grow(entry, end))
        return IOS_ERROR_NO_SPACE;
    if (length != 0)
        memcpy(entry->data + open->position, guest_host(buffer), length);
    open->position = (uint32_t)end;
    if (entry->size < open->position)
        entry->size = open->position;
    entry->changed = true;
    return (int32_t)length;
}

static int32_t files_seek(files_handle *open, uint32_t request) {
    const files_entry *entry = &files.entries[open->entry];
    int64_t offset = (int32_t)guest_read32(request + 12);
    uint32_t whence = guest_read32(request + 16);
    int64_t base;
    switch (whence) {
    case 0: base = 0; break;
    case 1: base = open->position; break;
    case 2: base = entry->size; break;
    default: return IOS_ERROR_INVALID;
    }
    int64_t position = base + offset;
    if (position < 0 || position > (int64_t)entry->size)
        return IOS_ERROR_INVALID;
    open->position = (uint32_t)position;
    return (int32_t)position;
}

static int32_t files_ioctl(files_handle *open, uint32_t request) {
    uint32_t number = guest_read32(request + 12);
    if (number != FILES_IOCTL_STATS) {
        gap_hit("ios.file_handle_other_requests", number);
        return IOS_ERROR_INVALID;
    }
    uint32_t output = guest_read32(request + 24);
    uint32_t output_bytes = guest_read32(request + 28);
    if (output_bytes < 8 || !guest_range_is_ram(output, 8))
        return IOS_ERROR_INVALID;
    guest_write32(output, files.entries[open->entry].size);
    guest_write32(output + 4, open->position);
    return 0;
}

int32_t files_request(int32_t handle, uint32_t command, uint32_t request) {
    files_handle *open = files_handle_find(handle);
    if (!open || !guest_range_is_ram(request, 0x20))
        return IOS_ERROR_INVALID;
    switch (command) {
    case IOS_READ: return files_read(open, request);
    case IOS_WRITE: return files_write(open, request);
    case IOS_SEEK: return files_seek(open, request);
    case IOS_IOCTL: return files_ioctl(open, request);
    default:
        gap_hit("ios.file_handle_other_requests", command);
        return IOS_ERROR_INVALID;
    }
}

// Whether an entry's path is the given path or lies below it.
static bool files_is_at_or_below(const char *entry_path, const char *path, size_t length) {
    return strncmp(entry_path, path, length) == 0 && (entry_path[length] == 0 || entry_path[length] == '/');
}

void files_forget_unsaved(const char *path) {
    size_t length = strlen(path);
    for (files_entry &entry : files.entries) {
        if (entry.in_use && entry.handles == 0 && files_is_at_or_below(entry.path, path, length))
            files_forget(&entry);
    }
}

void files_rename_unsaved(const char *from, const char *to) {
    files_forget_unsaved(to);
    size_t length = strlen(from);
    for (files_entry &entry : files.entries) {
        if (!entry.in_use || entry.handles != 0 || !files_is_at_or_below(entry.path, from, length))
            continue;
        size_t to_length = strlen(to), rest = strlen(entry.path + length);
        if (to_length + rest >= NAND_PATH_BYTES)
            continue; // no NAND path is that long: it keeps its name
        memmove(entry.path + to_length, entry.path + length, rest + 1);
        memcpy(entry.path, to, to_length);
    }
}

// ---- whole files for other parts ----

bool files_make_parents(const char *path) {
    nand_path parsed;
    return nand_path_parse(path, &parsed) && nand_make_parents(&files_saves, &parsed, false);
}

bool files_write_whole(const char *path, const void *data, size_t length) {
    nand_path parsed;
    return nand_path_parse(path, &parsed) && nand_write_whole(&files_saves, &parsed, data, length);
}

bool files_remove_tree(const char *path) {
    nand_path parsed;
    return nand_path_parse(path, &parsed) && nand_remove_tree(&files_saves, &parsed);
}

void files_make_title_folders(uint64_t title_id) {
    if (title_id == 0)
        return;
    static const char *const leaves[] = {"content", "data"};
    for (const char *leaf : leaves) {
        char path[NAND_PATH_BYTES];
        snprintf(path, sizeof path, "/title/%08x/%08x/%s", (uint32_t)(title_id >> 32), (uint32_t)title_id, leaf);
        nand_path parsed;
        if (!nand_path_parse(path, &parsed) || files_locate(&parsed, nullptr, nullptr) != NAND_NONE)
            continue;
        if (!nand_make_parents(&files_saves, &parsed, true))
            fprintf(stderr, "storage: can't make %s in the saves folder: %s\n", path, strerror(errno));
    }
}

// ---- system settings (SYSCONF) ----

// Finds a fixed-size item by name; true with the offset and size of its value inside the image.
static bool files_setting_find(const uint8_t *sysconf, size_t size, const char *name, size_t *value_at, size_t *value_size) {
    size_t name_length = strlen(name);
    if (size < FILES_SYSCONF_HEADER_BYTES || name_length == 0 || name_length > 32)
        return false;
    uint32_t count = read_be16(sysconf + 4);
    for (uint32_t i = 0; i < count; i++) {
        size_t slot = FILES_SYSCONF_HEADER_BYTES + 2 * (size_t)i;
        if (slot + 2 > size)
            return false;
        size_t at = read_be16(sysconf + slot);
        if (at >= size)
            continue;
        uint32_t type = sysconf[at] >> 5;
        size_t length = (size_t)(sysconf[at] & 31) + 1;
        if (type < 3 || length != name_length || at + 1 + length > size || memcmp(sysconf + at + 1, name, length) != 0)
            continue;
        *value_at = at + 1 + length;
        *value_size = files_setting_sizes[type];
        return *value_at + *value_size <= size;
    }
    return false;
}

size_t files_system_setting_from(const uint8_t *sysconf, size_t size, const char *name, void *buffer, size_t capacity) {
    size_t value_at = 0, value_size = 0;
    if (!files_setting_find(sysconf, size, name, &value_at, &value_size) || value_size > capacity)
        return 0;
    memcpy(buffer, sysconf + value_at, value_size);
    return value_size;
}

// The settings file as the game would read it: the cached copy, else the saves layer, else storage.
// A heap copy the caller frees; null when there is none.
static uint8_t *files_sysconf_read(uint64_t *size) {
    const files_entry *cached = files_cached(FILES_SYSCONF);
    if (cached) {
        uint8_t *copy = (uint8_t *)malloc(cached->size + 1u);
        if (copy) {
            memcpy(copy, cached->data, cached->size);
            *size = cached->size;
        }
        return copy;
    }
    nand_path parsed;
    const nand_layer *layer = nullptr;
    uint8_t *data = nullptr;
    if (!nand_path_parse(FILES_SYSCONF, &parsed) || files_locate(&parsed, &layer, nullptr) != NAND_FILE ||
        !nand_read_whole(layer, parsed.relative, FILES_LIMIT_BYTES, &data, size))
        return nullptr;
    return data;
}

size_t files_system_setting(const char *name, void *buffer, size_t capacity) {
    uint64_t size = 0;
    uint8_t *sysconf = files_sysconf_read(&size);
    if (!sysconf)
        return 0;
    size_t copied = files_system_setting_from(sysconf, size < FILES_SYSCONF_BYTES ? size : FILES_SYSCONF_BYTES, name,
                                              buffer, capacity);
    free(sysconf);
    return copied;
}

int files_system_setting_set(const char *name, uint8_t value) {
    if (files_is_open(FILES_SYSCONF))
        return 0;
    uint64_t size = 0;
    uint8_t *sysconf = files_sysconf_read(&size);
    if (!sysconf)
        return 0;
    size_t value_at = 0, value_size = 0;
    bool found = files_setting_find(sysconf, size < FILES_SYSCONF_BYTES ? size : FILES_SYSCONF_BYTES, name, &value_at,
                                    &value_size) && value_size == 1;
    int done = found && sysconf[value_at] == value;
    if (found && !done) {
        sysconf[value_at] = value;
        done = files_write_whole(FILES_SYSCONF, sysconf, size);
    }
    free(sysconf);
    return done;
}
