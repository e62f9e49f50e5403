// The disc's file table (FST): which file lies where on the disc.
//
// The table is an array of 12-byte big-endian entries followed by a string table. Byte 0 is 1 for a
// folder; bytes 1-3 are the name's offset in the string table; word 4 is a file's disc offset (a
// Wii disc stores it divided by 4); word 8 is a file's length or, for a folder, the index one past
// its last entry. Entry 0 is the root; its word 8 is the number of entries.
//
// The table comes from the disc, so it is outside input, and the paths it yields become host paths
// below an extracted disc's files folder. The walk therefore checks everything it uses:
//   1. The entry count is at least 1 and the entries fit in the table; the string table is what follows.
//   2. Every name offset lies inside the string table and the name ends with a NUL there.
//   3. Names are not empty, not "." or "..", and hold no "/", so a path never leaves the files folder.
//   4. A folder's end index lies after the folder and within its parent's end; folders nest at most
//      FST_DEPTH deep and paths are shorter than FST_PATH_BYTES.
// The walk allocates nothing; it runs in the drive (folder mode) and in skerry-pack.
//
// Threads: any; no state.
#include "console/console.h"

#include "runtime/runtime.h"

#include <stdio.h>
#include <string.h>

#define FST_ENTRY_BYTES 12u
#define FST_DEPTH 64
#define FST_PATH_BYTES 1024u

struct fst_folder {
    uint32_t end;         // index one past the folder's last entry
    uint32_t path_length; // length of the path up to and including the folder's "/"
};

struct fst_walk_state {
    const uint8_t *table;
    const char *strings;
    uint64_t strings_length;
    uint32_t count;
    bool wii;
    fst_folder folders[FST_DEPTH + 1];
    int depth;
    char path[FST_PATH_BYTES];
};

static bool fst_refuse(char *why, size_t capacity, const char *reason, uint32_t index) {
    snprintf(why, capacity, "%s (entry %u)", reason, index);
    return false;
}

// The entry's name, checked by invariants 2 and 3; null when it breaks them.
static const char *fst_name(const fst_walk_state *walk, const uint8_t *entry) {
    uint64_t at = (uint64_t)entry[1] << 16 | (uint64_t)entry[2] << 8 | entry[3];
    if (at >= walk->strings_length)
        return nullptr;
    const char *name = walk->strings + at;
    const char *end = (const char *)memchr(name, 0, walk->strings_length - at);
    if (!end || end == name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return nullptr;
    return name;
}

// Appends a name to the current folder's path; false when the path would be too long.
static bool fst_extend_path(fst_walk_state *walk, const char *name, uint32_t *length) {
    uint32_t base = walk->folders[walk->depth].path_length;
    size_t name_length = strlen(name);
    if (base + name_length + 2 > FST_PATH_BYTES)
        return false;
    memcpy(walk->path + base, name, name_length + 1);
    *length = base + (uint32_t)name_length;
    return true;
}

static bool fst_enter_folder(fst_walk_state *walk, uint32_t index, uint32_t end, uint32_t length, char *why, size_t capacity) {
    if (end <= index || end > walk->folders[walk->depth].end)
        return fst_refuse(why, capacity, "a folder ends outside its parent", index);
    if (walk->depth == FST_DEPTH)
        return fst_refuse(why, capacity, "folders nest too deep", index);
    walk->path[length] = '/';
    walk->path[length + 1] = 0;
    walk->folders[++walk->depth] = {end, length + 1};
    return true;
}

bool fst_walk(const uint8_t *table, uint64_t length, bool wii, fst_visit visit, void *context, char *why, size_t why_capacity) {
    if (length < FST_ENTRY_BYTES)
        return fst_refuse(why, why_capacity, "the file table is shorter than one entry", 0);
    uint32_t count = read_be32(table + 8);
    if (count == 0 || (uint64_t)count * FST_ENTRY_BYTES > length)
        return fst_refuse(why, why_capacity, "the file table's entry count doesn't fit the table", 0);
    fst_walk_state walk = {};
    walk.table = table;
    walk.count = count;
    walk.strings = (const char *)table + (uint64_t)count * FST_ENTRY_BYTES;
    walk.strings_length = length - (uint64_t)count * FST_ENTRY_BYTES;
    walk.wii = wii;
    walk.folders[0] = {count, 0};
    for (uint32_t i = 1; i < count; i++) {
        while (walk.depth > 0 && i >= walk.folders[walk.depth].end)
            walk.depth--;
        const uint8_t *entry = table + (uint64_t)i * FST_ENTRY_BYTES;
        const char *name = fst_name(&walk, entry);
        uint32_t path_length = 0;
        if (!name)
            return fst_refuse(why, why_capacity, "a name is missing, unterminated or could leave the files folder", i);
        if (!fst_extend_path(&walk, name, &path_length))
            return fst_refuse(why, why_capacity, "a path is too long", i);
        if (entry[0] == 1) {
            if (!fst_enter_folder(&walk, i, read_be32(entry + 8), path_length, why, why_capacity))
                return false;
            continue;
        }
        uint64_t offset = read_be32(entry + 4);
        fst_file file = {walk.path, wii ? offset << 2 : offset, read_be32(entry + 8)};
        if (!visit(&file, context))
            return fst_refuse(why, why_capacity, "a file can't be used", i);
    }
    return true;
}
