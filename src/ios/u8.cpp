// U8 archives: the packed folders that channel contents are made of.
//
// An archive starts with the magic 55 AA 38 2D and the offset of its node table. Nodes are 12 bytes,
// big-endian: a type byte (0 file, 1 folder), a 24-bit offset of the name in the string table that
// follows the nodes, then for a file its data offset and size, for a folder its parent's index and
// the index one past its last node. Node 0 is the root; its third word is the number of nodes.
// Nodes are in depth-first order, so a folder's contents are the nodes up to its end index.
//
// The walk visits every node after the root with its full path ("meta/icon.bin"), tracking open
// folders on a stack of U8_DEPTH_LIMIT entries by their end index.
//
// Invariants (the archive is outside input; nothing is trusted):
//   1. Every byte read lies inside the archive: the node table, each name with its terminating
//      zero, and each file's data range are checked in 64 bits before use.
//   2. A folder's end lies after the folder and within its parent's end, so the stack only
//      shrinks as the walk moves on and never holds more than U8_DEPTH_LIMIT folders.
//   3. A malformed archive ends the walk with U8_WALK_MALFORMED; nodes visited before that were sound.
//
// The module has no state. Threads: any.
#include "ios/ios.h"

#include "runtime/runtime.h"

#include <string.h>

#define U8_HEADER_BYTES 16u
#define U8_NODES_AT 4u
#define U8_NODE_BYTES 12u
#define U8_DEPTH_LIMIT 32
#define U8_TYPE_FILE 0u
#define U8_TYPE_FOLDER 1u

struct u8_folder {
    uint32_t end;         // index one past the folder's last node
    uint32_t path_length; // length of the path before the folder's own name
};

struct u8_walker {
    const uint8_t *archive;
    uint64_t size;
    uint64_t strings_at;
    uint32_t count;
    u8_folder stack[U8_DEPTH_LIMIT];
    int depth;
    char path[U8_PATH_BYTES];
    uint32_t path_length;
};

bool u8_is_archive(const uint8_t *bytes, uint64_t size) {
    return size >= 4 && read_be32(bytes) == U8_MAGIC;
}

// The node's name, or null when it doesn't end inside the archive (invariant 1).
static const char *u8_name(const u8_walker *walker, uint32_t name_offset) {
    uint64_t at = walker->strings_at + name_offset;
    if (at >= walker->size)
        return nullptr;
    const void *end = memchr(walker->archive + at, 0, walker->size - at);
    return end ? (const char *)(walker->archive + at) : nullptr;
}

// Appends "/name" (or "name" at the top) to the path; false when it doesn't fit.
static bool u8_path_push(u8_walker *walker, const char *name) {
    size_t name_length = strlen(name);
    uint32_t slash = walker->path_length ? 1 : 0;
    if ((uint64_t)walker->path_length + slash + name_length + 1 > sizeof walker->path)
        return false;
    if (slash)
        walker->path[walker->path_length] = '/';
    memcpy(walker->path + walker->path_length + slash, name, name_length + 1);
    walker->path_length += slash + (uint32_t)name_length;
    return true;
}

static void u8_close_folders(u8_walker *walker, uint32_t index) {
    while (walker->depth > 0 && walker->stack[walker->depth - 1].end <= index) {
        walker->depth--;
        walker->path_length = walker->stack[walker->depth].path_length;
        walker->path[walker->path_length] = 0;
    }
}

// Checks node `index` and fills `node`; folders are opened on the stack. False when malformed.
static bool u8_take_node(u8_walker *walker, uint32_t index, u8_node *node) {
    const uint8_t *raw = walker->archive + read_be32(walker->archive + U8_NODES_AT) + (uint64_t)U8_NODE_BYTES * index;
    uint32_t type = raw[0];
    const char *name = u8_name(walker, read_be32(raw) & 0xFFFFFFu);
    uint32_t word1 = read_be32(raw + 4), word2 = read_be32(raw + 8);
    if (!name || (type != U8_TYPE_FILE && type != U8_TYPE_FOLDER))
        return false;
    uint32_t before = walker->path_length;
    if (type == U8_TYPE_FOLDER) {
        uint32_t limit = walker->depth ? walker->stack[walker->depth - 1].end : walker->count;
        if (word2 <= index || word2 > limit || walker->depth == U8_DEPTH_LIMIT) // invariant 2
            return false;
        walker->stack[walker->depth++] = {.end = word2, .path_length = before};
    } else if ((uint64_t)word1 + word2 > walker->size) {
        return false;
    }
    if (!u8_path_push(walker, name))
        return false;
    *node = {.path = walker->path, .index = index, .is_folder = type == U8_TYPE_FOLDER, .offset = word1, .size = word2};
    return true;
}

u8_walk_result u8_walk(const uint8_t *archive, uint64_t size, u8_visit visit, void *context) {
    if (size < U8_HEADER_BYTES || !u8_is_archive(archive, size))
        return U8_WALK_MALFORMED;
    uint64_t nodes_at = read_be32(archive + U8_NODES_AT);
    if (nodes_at + U8_NODE_BYTES > size)
        return U8_WALK_MALFORMED;
    uint32_t count = read_be32(archive + nodes_at + 8);
    if (count == 0 || nodes_at + (uint64_t)U8_NODE_BYTES * count > size)
        return U8_WALK_MALFORMED;
    u8_walker walker = {};
    walker.archive = archive;
    walker.size = size;
    walker.count = count;
    walker.strings_at = nodes_at + (uint64_t)U8_NODE_BYTES * count;
    for (uint32_t index = 1; index < count; index++) {
        u8_close_folders(&walker, index);
        uint32_t before = walker.path_length;
        u8_node node;
        if (!u8_take_node(&walker, index, &node))
            return U8_WALK_MALFORMED;
        if (!visit(&node, context))
            return U8_WALK_STOPPED;
        // A file's name leaves the path again at once; a folder's stays until its end.
        if (!node.is_folder) {
            walker.path_length = before;
            walker.path[before] = 0;
        }
    }
    return U8_WALK_DONE;
}
