// The file-system device /dev/fs: folders, attributes, renames and the flash's statistics.
//
// Games reach files themselves through descriptors opened by path (files.cpp); everything else
// about NAND goes through requests on /dev/fs: ioctls with an input and an output buffer, and
// ioctlvs with a table of vectors. This module reads the request record and the guest buffers,
// answers from the two layers (saves first, then storage) and changes only the saves layer.
//
// Ioctls: 2 statistics, 3 create folder, 5 set attributes, 6 get attributes, 7 delete, 8 rename,
// 9 create file, 13 shut down. Ioctlvs: 4 read folder, 12 usage of a folder. Everything else is not
// modelled (IPC turns that into -4 and a gap).
//
// Invariants:
//   1. Every guest buffer is checked to lie wholly in guest RAM before it is read or written; a
//      buffer that doesn't is answered IOS_ERROR_INVALID.
//   2. Paths from the game are read from 64-byte buffers and must hold their NUL there; they reach
//      the host only through nand.cpp (so "..", names that start with "." and the like are refused).
//   3. A folder listing never writes past the names vector's length.
//   4. Only the saves layer is ever changed.
//
// Threads: the guest thread only.
#include "ios/ios.h"

#include "runtime/runtime.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#define FS_ATTRIBUTE_BLOCK_BYTES 76u
#define FS_ATTRIBUTE_BLOCK_USED 74u // the last two bytes are padding
#define FS_STATS_WORDS 7u
#define FS_RESERVED_CLUSTERS 0x300u
#define FS_VECTORS_LIMIT 32u
#define FS_LISTING_LIMIT 4096u
#define FS_COUNT_DEPTH 32

// The ioctl's buffers, from the request record.
struct fs_ioctl_args {
    uint32_t input;
    uint32_t input_bytes;
    uint32_t output;
    uint32_t output_bytes;
};

struct fs_vector {
    uint32_t address;
    uint32_t bytes;
};

// An attribute block as the game writes it for create and set.
struct fs_block {
    char path[NAND_PATH_BYTES];
    fs_attributes attributes;
};

struct fs_usage {
    uint64_t clusters;
    uint64_t inodes;
};

// ---- guest buffers ----

// A path from a 64-byte guest buffer; keeps invariant 2.
static bool fs_read_path(uint32_t address, char out[NAND_PATH_BYTES]) {
    if (!guest_range_is_ram(address, NAND_PATH_BYTES))
        return false;
    memcpy(out, guest_host(address), NAND_PATH_BYTES);
    return memchr(out, 0, NAND_PATH_BYTES) != nullptr;
}

static bool fs_read_block(uint32_t address, fs_block *block) {
    if (!guest_range_is_ram(address, FS_ATTRIBUTE_BLOCK_USED) || !fs_read_path(address + 6, block->path))
        return false;
    block->attributes.owner_id = guest_read32(address);
    block->attributes.group_id = guest_read16(address + 4);
    block->attributes.owner_permission = guest_read8(address + 70);
    block->attributes.group_permission = guest_read8(address + 71);
    block->attributes.other_permission = guest_read8(address + 72);
    block->attributes.attribute = guest_read8(address + 73);
    return true;
}

static bool fs_write_word(uint32_t address, uint32_t value) {
    if (!guest_range_is_ram(address, 4))
        return false;
    guest_write32(address, value);
    return true;
}

// ---- paths ----

// A path for a new name: valid, not the root, and its last component 1 to 12 characters long.
static bool fs_parse_new_name(const char *path, nand_path *parsed) {
    return nand_path_parse(path, parsed) && !nand_path_is_root(parsed) && strlen(nand_path_leaf(parsed)) <= NAND_NAME_LIMIT;
}

static std::string fs_parent_of(const nand_path *parsed) {
    return "/" + std::string(parsed->relative, parsed->leaf_at ? parsed->leaf_at - 1 : 0);
}

static bool fs_parent_is_folder(const nand_path *parsed) {
    return files_kind(fs_parent_of(parsed).c_str(), nullptr) == NAND_FOLDER;
}

static std::string fs_child_of(const char *folder, const char *name) {
    return strcmp(folder, "/") == 0 ? std::string("/") + name : std::string(folder) + "/" + name;
}

// ---- counting ----

static bool fs_collect_name(const char *name, void *context) {
    ((std::vector<std::string> *)context)->push_back(name);
    return true;
}

// The names in a folder of both layers: the saves layer's, then storage's not already listed,
// each layer's sorted.
static std::vector<std::string> fs_names(const char *path) {
    std::vector<std::string> names;
    nand_path parsed;
    if (!nand_path_parse(path, &parsed))
        return names;
    const nand_layer *layers[2] = {&files_saves, &files_storage};
    for (const nand_layer *layer : layers) {
        std::vector<std::string> found;
        if (nand_kind_of(layer, &parsed, nullptr) == NAND_FOLDER && !nand_list(layer, &parsed, fs_collect_name, &found))
            continue;
        std::sort(found.begin(), found.end());
        for (const std::string &name : found) {
            bool listed = std::any_of(names.begin(), names.end(), [&](const std::string &other) {
                return other.compare(0, NAND_NAME_LIMIT, name, 0, NAND_NAME_LIMIT) == 0;
            });
            if (!listed)
                names.push_back(name);
        }
    }
    return names;
}

// Adds what is below a folder, as the game sees it: one inode per file and folder, and
// ceil(size / 16 KiB) clusters per file. Names the game can't reach are not counted.
static void fs_count(const char *folder, fs_usage *usage, int depth) {
    for (const std::string &name : fs_names(folder)) {
        std::string child = fs_child_of(folder, name.c_str());
        uint64_t size = 0;
        nand_kind kind = files_kind(child.c_str(), &size);
        if (kind == NAND_NONE)
            continue;
        usage->inodes++;
        if (kind == NAND_FILE)
            usage->clusters += (size + NAND_CLUSTER_BYTES - 1) / NAND_CLUSTER_BYTES;
        else if (depth < FS_COUNT_DEPTH)
            fs_count(child.c_str(), usage, depth + 1);
    }
}

static int32_t fs_stats(const fs_ioctl_args *args) {
    if (args->output_bytes < 4 * FS_STATS_WORDS || !guest_range_is_ram(args->output, 4 * FS_STATS_WORDS))
        return IOS_ERROR_INVALID;
    fs_usage usage = {};
    fs_count("/", &usage, 0);
    uint32_t clusters = (uint32_t)std::min<uint64_t>(usage.clusters, NAND_CLUSTERS);
    uint32_t inodes = (uint32_t)std::min<uint64_t>(usage.inodes, NAND_INODES);
    const uint32_t words[FS_STATS_WORDS] = {
        NAND_CLUSTER_BYTES, NAND_CLUSTERS - clusters, clusters, 0, FS_RESERVED_CLUSTERS, NAND_INODES - inodes, inodes,
    };
    for (uint32_t i = 0; i < FS_STATS_WORDS; i++)
        guest_write32(args->output + 4 * i, words[i]);
    return 0;
}

// ---- creating, attributes, deleting, renaming ----

static int32_t fs_create(const fs_ioctl_args *args, nand_kind kind) {
    fs_block block;
    nand_path parsed;
    if (!fs_read_block(args->input, &block) || !fs_parse_new_name(block.path, &parsed))
        return IOS_ERROR_INVALID;
    if (files_kind(block.path, nullptr) != NAND_NONE)
        return IOS_ERROR_EXISTS;
    if (!fs_parent_is_folder(&parsed))
        return IOS_ERROR_NOT_FOUND;
    bool made = kind == NAND_FOLDER ? nand_make_parents(&files_saves, &parsed, true)
                                    : nand_make_parents(&files_saves, &parsed, false) && nand_create_file(&files_saves, &parsed);
    if (!made) {
        fprintf(stderr, "storage: can't make %s in the saves folder: %s\n", block.path, strerror(errno));
        return IOS_ERROR_NOT_FOUND;
    }
    // Owner and group are kept as the game gave them, so later owner checks compare against them.
    if (!fs_attributes_are_default(&block.attributes) && !fs_attributes_set(block.path, &block.attributes))
        return IOS_ERROR_IO;
    return 0;
}

static int32_t fs_set_attributes(const fs_ioctl_args *args) {
    fs_block block;
    nand_path parsed;
    if (!fs_read_block(args->input, &block) || !nand_path_parse(block.path, &parsed))
        return IOS_ERROR_INVALID;
    uint64_t size = 0;
    nand_kind kind = files_kind(block.path, &size);
    if (kind == NAND_NONE)
        return IOS_ERROR_NOT_FOUND;
    fs_attributes current = fs_attributes_get(block.path);
    if (kind == NAND_FILE && size > 0 && block.attributes.owner_id != current.owner_id)
        return IOS_ERROR_NOT_ALLOWED;
    return fs_attributes_set(block.path, &block.attributes) ? 0 : IOS_ERROR_IO;
}

static int32_t fs_get_attributes(const fs_ioctl_args *args) {
    char path[NAND_PATH_BYTES];
    nand_path parsed;
    if (!fs_read_path(args->input, path) || !nand_path_parse(path, &parsed))
        return IOS_ERROR_INVALID;
    if (files_kind(path, nullptr) == NAND_NONE)
        return IOS_ERROR_NOT_FOUND;
    if (args->output_bytes < FS_ATTRIBUTE_BLOCK_BYTES || !guest_range_is_ram(args->output, FS_ATTRIBUTE_BLOCK_BYTES))
        return 0;
    fs_attributes attributes = fs_attributes_get(path);
    uint32_t out = args->output;
    watch_before_write(guest_host(out), FS_ATTRIBUTE_BLOCK_BYTES);
    memset(guest_host(out), 0, FS_ATTRIBUTE_BLOCK_BYTES);
    guest_write32(out, attributes.owner_id);
    guest_write16(out + 4, attributes.group_id);
    memcpy(guest_host(out + 6), path, strlen(path));
    guest_write8(out + 70, attributes.owner_permission);
    guest_write8(out + 71, attributes.group_permission);
    guest_write8(out + 72, attributes.other_permission);
    guest_write8(out + 73, attributes.attribute);
    return 0;
}

static int32_t fs_delete(const fs_ioctl_args *args) {
    char path[NAND_PATH_BYTES];
    nand_path parsed;
    if (!fs_read_path(args->input, path) || !nand_path_parse(path, &parsed) || nand_path_is_root(&parsed))
        return IOS_ERROR_INVALID;
    if (files_kind(path, nullptr) == NAND_NONE)
        return IOS_ERROR_NOT_FOUND;
    files_forget_unsaved(path);
    if (!nand_remove_tree(&files_saves, &parsed)) {
        fprintf(stderr, "storage: can't delete %s in the saves folder: %s\n", path, strerror(errno));
        return IOS_ERROR_IO;
    }
    return fs_attributes_drop(path) ? 0 : IOS_ERROR_IO;
}

// Moves (saves layer) or copies (a file only in storage) the source to the destination in the saves layer.
static int32_t fs_move_into_saves(const nand_path *from, const nand_path *to, nand_kind kind) {
    bool in_saves = nand_kind_of(&files_saves, from, nullptr) != NAND_NONE;
    if (!in_saves && kind == NAND_FOLDER) {
        gap_hit("ios.rename_folder_from_storage", 0);
        return IOS_ERROR_INVALID;
    }
    if (!nand_remove_tree(&files_saves, to) || !nand_make_parents(&files_saves, to, false))
        return IOS_ERROR_IO;
    if (in_saves)
        return nand_rename(&files_saves, from, to) ? 0 : IOS_ERROR_IO;
    uint8_t *data = nullptr;
    uint64_t size = 0;
    if (!nand_read_whole(&files_storage, from->relative, UINT32_MAX, &data, &size))
        return IOS_ERROR_ACCESS;
    bool copied = nand_write_whole(&files_saves, to, data, size);
    free(data);
    return copied ? 0 : IOS_ERROR_IO;
}

static int32_t fs_rename(const fs_ioctl_args *args) {
    char from[NAND_PATH_BYTES], to[NAND_PATH_BYTES];
    nand_path parsed_from, parsed_to;
    if (!guest_range_is_ram(args->input, 2 * NAND_PATH_BYTES) || !fs_read_path(args->input, from) ||
        !fs_read_path(args->input + NAND_PATH_BYTES, to) || !fs_parse_new_name(from, &parsed_from) ||
        !fs_parse_new_name(to, &parsed_to))
        return IOS_ERROR_INVALID;
    nand_kind kind = files_kind(from, nullptr);
    if (kind == NAND_NONE || !fs_parent_is_folder(&parsed_to))
        return IOS_ERROR_NOT_FOUND;
    nand_kind existing = files_kind(to, nullptr);
    if (existing != NAND_NONE && existing != kind)
        return IOS_ERROR_INVALID;
    if (strcmp(from, to) == 0)
        return 0;
    size_t from_length = strlen(from);
    if (strncmp(to, from, from_length) == 0 && to[from_length] == '/')
        return IOS_ERROR_INVALID; // a folder can't move inside itself
    int32_t result = fs_move_into_saves(&parsed_from, &parsed_to, kind);
    if (result != 0) {
        if (result == IOS_ERROR_IO)
            fprintf(stderr, "storage: can't rename %s to %s in the saves folder: %s\n", from, to, strerror(errno));
        return result;
    }
    files_rename_unsaved(from, to);
    return fs_attributes_move(from, to) ? 0 : IOS_ERROR_IO;
}

static int32_t fs_shut_down(void) { return files_save_all() ? 0 : IOS_ERROR_IO; }

static int32_t fs_ioctl(uint32_t request) {
    uint32_t number = guest_read32(request + 12);
    fs_ioctl_args args = {guest_read32(request + 16), guest_read32(request + 20), guest_read32(request + 24),
                          guest_read32(request + 28)};
    switch (number) {
    case 2: return fs_stats(&args);
    case 3: return fs_create(&args, NAND_FOLDER);
    case 5: return fs_set_attributes(&args);
    case 6: return fs_get_attributes(&args);
    case 7: return fs_delete(&args);
    case 8: return fs_rename(&args);
    case 9: return fs_create(&args, NAND_FILE);
    case 13: return fs_shut_down();
    default: return IOS_ANSWER_NOT_MODELLED;
    }
}

// ---- ioctlv: folders ----

// A path from the first vector: its buffer must hold the NUL within 64 bytes.
static bool fs_vector_path(const fs_vector *vector, char out[NAND_PATH_BYTES]) {
    uint32_t bytes = vector->bytes < NAND_PATH_BYTES ? vector->bytes : NAND_PATH_BYTES;
    if (bytes == 0 || !guest_range_is_ram(vector->address, bytes))
        return false;
    memset(out, 0, NAND_PATH_BYTES);
    memcpy(out, guest_host(vector->address), bytes);
    return memchr(out, 0, bytes) != nullptr;
}

// The folder a vector names: 0 with the path in `path`, IOS_ERROR_NOT_FOUND when nothing is there,
// IOS_ERROR_INVALID for a file or a malformed path.
static int32_t fs_vector_folder(const fs_vector *vector, char path[NAND_PATH_BYTES]) {
    nand_path parsed;
    if (!fs_vector_path(vector, path) || !nand_path_parse(path, &parsed))
        return IOS_ERROR_INVALID;
    nand_kind kind = files_kind(path, nullptr);
    if (kind == NAND_NONE)
        return IOS_ERROR_NOT_FOUND;
    return kind == NAND_FILE ? IOS_ERROR_INVALID : 0;
}

// Writes names NUL-separated, each cut to 12 characters, until the limit or the buffer is reached;
// keeps invariant 3. Answers how many were written.
static uint32_t fs_write_names(const std::vector<std::string> &names, uint32_t limit, const fs_vector *into) {
    uint32_t count = 0, used = 0;
    for (const std::string &name : names) {
        uint32_t length = (uint32_t)std::min<size_t>(name.size(), NAND_NAME_LIMIT);
        if (count == limit || (uint64_t)used + length + 1 > into->bytes)
            break;
        watch_before_write(guest_host(into->address + used), length + 1);
        memcpy(guest_host(into->address + used), name.data(), length);
        guest_write8(into->address + used + length, 0);
        used += length + 1;
        count++;
    }
    return count;
}

static int32_t fs_read_folder(const fs_vector *vectors, uint32_t inputs, uint32_t outputs) {
    bool with_names = inputs >= 2;
    if (inputs < 1 || inputs + outputs < (with_names ? 4u : 2u))
        return IOS_ERROR_INVALID;
    char path[NAND_PATH_BYTES];
    int32_t answer = fs_vector_folder(&vectors[0], path);
    if (answer != 0)
        return answer;
    std::vector<std::string> names = fs_names(path);
    if (strcmp(path, "/") == 0)
        std::erase(names, "fst.bin");
    uint32_t count = (uint32_t)std::min<size_t>(names.size(), FS_LISTING_LIMIT);
    const fs_vector *count_vector = &vectors[1];
    if (with_names) {
        const fs_vector *names_vector = &vectors[2];
        if (!guest_range_is_ram(vectors[1].address, 4) ||
            (names_vector->bytes != 0 && !guest_range_is_ram(names_vector->address, names_vector->bytes)))
            return IOS_ERROR_INVALID;
        count = fs_write_names(names, guest_read32(vectors[1].address), names_vector);
        count_vector = &vectors[3];
    }
    return fs_write_word(count_vector->address, count) ? 0 : IOS_ERROR_INVALID;
}

static int32_t fs_folder_usage(const fs_vector *vectors, uint32_t inputs, uint32_t outputs) {
    if (inputs != 1 || outputs < 2)
        return IOS_ERROR_INVALID;
    char path[NAND_PATH_BYTES];
    int32_t answer = fs_vector_folder(&vectors[0], path);
    if (answer != 0)
        return answer;
    fs_usage usage = {0, 1}; // the folder itself is an inode
    fs_count(path, &usage, 0);
    uint32_t clusters = (uint32_t)std::min<uint64_t>(usage.clusters, UINT32_MAX);
    uint32_t inodes = (uint32_t)std::min<uint64_t>(usage.inodes, UINT32_MAX);
    if (!fs_write_word(vectors[1].address, clusters) || !fs_write_word(vectors[2].address, inodes))
        return IOS_ERROR_INVALID;
    return 0;
}

static int32_t fs_ioctlv(uint32_t request) {
    uint32_t number = guest_read32(request + 12);
    uint32_t inputs = guest_read32(request + 16);
    uint32_t outputs = guest_read32(request + 20);
    uint32_t table = guest_read32(request + 24);
    if (inputs > FS_VECTORS_LIMIT || outputs > FS_VECTORS_LIMIT || !guest_range_is_ram(table, 8ull * (inputs + outputs)))
        return IOS_ERROR_INVALID;
    fs_vector vectors[2 * FS_VECTORS_LIMIT] = {};
    for (uint32_t i = 0; i < inputs + outputs; i++)
        vectors[i] = {guest_read32(table + 8 * i), guest_read32(table + 8 * i + 4)};
    switch (number) {
    case 4: return fs_read_folder(vectors, inputs, outputs);
    case 12: return fs_folder_usage(vectors, inputs, outputs);
    default: return IOS_ANSWER_NOT_MODELLED;
    }
}

// ---- the device ----

int32_t fs_request(uint32_t command, uint32_t request) {
    if (!guest_range_is_ram(request, 0x20))
        return IOS_ERROR_INVALID;
    switch (command) {
    case IOS_IOCTL: return fs_ioctl(request);
    case IOS_IOCTLV: return fs_ioctlv(request);
    default: return IOS_ANSWER_NOT_MODELLED;
    }
}
