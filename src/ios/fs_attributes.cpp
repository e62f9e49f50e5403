// Owners and permissions of NAND files, which host folders cannot hold.
//
// They live in one text file in the saves folder, ".attributes", one line per NAND path whose
// attributes are not the defaults: "%08x %04x %02x %u %u %u %s\n" with the owner ID, the group ID,
// the attribute byte, the owner, group and other permissions and the path. The file's name begins
// with "." so no NAND path can reach it (nand.cpp refuses such names) and folder listings skip it.
//
// Every change reads the whole file, edits the lines in memory and writes the file again through a
// copy named ".attributes.new" that is flushed and renamed over it, so an interrupted change leaves
// the old file or the new one. Lines that do not parse are dropped on the next change.
//
// Invariants:
//   1. A path has at most one line: setting drops the path's own line before adding the new one.
//   2. Dropping or moving a path also drops or moves every line below it (the path followed by "/").
//
// Threads: the guest thread only.
#include "ios/ios.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#define FS_ATTRIBUTES_FILE ".attributes"
#define FS_ATTRIBUTES_TEMPORARY ".attributes.new"
#define FS_ATTRIBUTES_LIMIT (16u << 20)
#define FS_ATTRIBUTES_DEFAULT_PERMISSION 3

struct fs_attributes_line {
    fs_attributes attributes;
    std::string path;
};

fs_attributes fs_attributes_default(void) {
    fs_attributes attributes = {};
    attributes.owner_permission = FS_ATTRIBUTES_DEFAULT_PERMISSION;
    attributes.group_permission = FS_ATTRIBUTES_DEFAULT_PERMISSION;
    attributes.other_permission = FS_ATTRIBUTES_DEFAULT_PERMISSION;
    return attributes;
}

bool fs_attributes_are_default(const fs_attributes *attributes) {
    return attributes->owner_id == 0 && attributes->group_id == 0 && attributes->attribute == 0 &&
           attributes->owner_permission == FS_ATTRIBUTES_DEFAULT_PERMISSION &&
           attributes->group_permission == FS_ATTRIBUTES_DEFAULT_PERMISSION &&
           attributes->other_permission == FS_ATTRIBUTES_DEFAULT_PERMISSION;
}

// ---- the file ----

static bool fs_attributes_parse_line(const char *line, fs_attributes_line *out) {
    unsigned owner_id = 0, group_id = 0, attribute = 0, owner = 0, group = 0, other = 0;
    char path[NAND_PATH_BYTES] = {};
    if (sscanf(line, "%8x %4x %2x %u %u %u %63[^\n]", &owner_id, &group_id, &attribute, &owner, &group, &other, path) != 7)
        return false;
    if (group_id > 0xFFFF || attribute > 0xFF || owner > 0xFF || group > 0xFF || other > 0xFF || path[0] != '/')
        return false;
    out->attributes = {owner_id, (uint16_t)group_id, (uint8_t)attribute, (uint8_t)owner, (uint8_t)group, (uint8_t)other};
    out->path = path;
    return true;
}

static std::vector<fs_attributes_line> fs_attributes_read(void) {
    std::vector<fs_attributes_line> lines;
    uint8_t *data = nullptr;
    uint64_t size = 0;
    if (!nand_read_whole(&files_saves, FS_ATTRIBUTES_FILE, FS_ATTRIBUTES_LIMIT, &data, &size))
        return lines;
    data[size] = 0;
    char *start = (char *)data;
    while (start < (char *)data + size) {
        char *end = strchr(start, '\n');
        if (end)
            *end = 0;
        fs_attributes_line line;
        if (fs_attributes_parse_line(start, &line))
            lines.push_back(line);
        if (!end)
            break;
        start = end + 1;
    }
    free(data);
    return lines;
}

static bool fs_attributes_write(const std::vector<fs_attributes_line> &lines) {
    std::string text;
    for (const fs_attributes_line &line : lines) {
        char formatted[NAND_PATH_BYTES + 48];
        const fs_attributes *a = &line.attributes;
        snprintf(formatted, sizeof formatted, "%08x %04x %02x %u %u %u %s\n", a->owner_id, a->group_id, a->attribute,
                 a->owner_permission, a->group_permission, a->other_permission, line.path.c_str());
        text += formatted;
    }
    if (nand_replace(&files_saves, FS_ATTRIBUTES_FILE, FS_ATTRIBUTES_TEMPORARY, text.data(), text.size()))
        return true;
    fprintf(stderr, "storage: can't write the file attributes in %s: %s\n", files_saves.host, strerror(errno));
    return false;
}

static bool fs_attributes_is_at_or_below(const std::string &line_path, const char *path) {
    size_t length = strlen(path);
    return line_path.compare(0, length, path) == 0 && (line_path.size() == length || line_path[length] == '/');
}

// Removes the lines of a path and everything below it; true when any went.
static bool fs_attributes_remove(std::vector<fs_attributes_line> *lines, const char *path) {
    size_t before = lines->size();
    std::erase_if(*lines, [path](const fs_attributes_line &line) { return fs_attributes_is_at_or_below(line.path, path); });
    return lines->size() != before;
}

// ---- operations ----

fs_attributes fs_attributes_get(const char *path) {
    fs_attributes found = fs_attributes_default();
    for (const fs_attributes_line &line : fs_attributes_read()) {
        if (line.path == path)
            found = line.attributes;
    }
    return found;
}

bool fs_attributes_set(const char *path, const fs_attributes *attributes) {
    std::vector<fs_attributes_line> lines = fs_attributes_read();
    size_t before = lines.size();
    std::erase_if(lines, [path](const fs_attributes_line &line) { return line.path == path; });
    if (fs_attributes_are_default(attributes) && lines.size() == before)
        return true;
    if (!fs_attributes_are_default(attributes))
        lines.push_back({*attributes, path});
    return fs_attributes_write(lines);
}

bool fs_attributes_drop(const char *path) {
    std::vector<fs_attributes_line> lines = fs_attributes_read();
    return !fs_attributes_remove(&lines, path) || fs_attributes_write(lines);
}

bool fs_attributes_move(const char *from, const char *to) {
    std::vector<fs_attributes_line> lines = fs_attributes_read();
    bool changed = fs_attributes_remove(&lines, to);
    size_t from_length = strlen(from);
    for (fs_attributes_line &line : lines) {
        if (fs_attributes_is_at_or_below(line.path, from)) {
            line.path = to + line.path.substr(from_length);
            changed = true;
        }
    }
    // A path that grew past what a NAND path can be names nothing the game can reach.
    std::erase_if(lines, [](const fs_attributes_line &line) { return line.path.size() >= NAND_PATH_BYTES; });
    return !changed || fs_attributes_write(lines);
}
