// Host folders behind NAND paths.
//
// NAND paths come from the game, so they are outside input: a path like "/../x" or a symbolic link
// planted in a folder must never let a request reach a host file outside the layer's folder. This
// module is the one place that turns a NAND path into host access, and every caller (the file cache,
// /dev/fs, the attribute file, other parts through files.cpp) goes through it.
//
// Two guards, either of which alone keeps access inside:
//   1. nand_path_parse accepts only "/" and "/"-separated components of at most 63 characters in all,
//      no empty component, none that starts with "." and no control characters. "." and ".." can't
//      occur, and neither can the storage's own files, which all start with "." (".attributes",
//      ".<name>.part").
//   2. Every host access is relative to the layer's folder descriptor and resolved by the kernel
//      with openat2(RESOLVE_BENEATH), which refuses any resolution that leaves the folder (through
//      "..", an absolute link or a link that climbs out). A kernel without openat2 gets the same
//      guarantee from a walk that opens one component at a time with O_NOFOLLOW.
// Operations on a path's last component (make, remove, rename) open its parent folder through the
// guard and then act on the single name with the *at calls.
//
// Invariants:
//   1. No function here opens a host path string; the only strings handed to the kernel are a
//      layer's own folder (nand_layer_open) and single names or relative paths under a descriptor.
//   2. Every descriptor is opened close-on-exec (a title switch replaces the process).
//   3. nand_write_whole and nand_replace leave either the old file or the complete new one, never a
//      torn one: the data goes to a temporary name, is flushed to the disk and only then renamed.
//
// Threads: the guest thread (and start-up) only.
#include "ios/ios.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#define NAND_REMOVE_DEPTH 64
#define NAND_TEMPORARY_BYTES (NAND_PATH_BYTES + 8)

struct nand_state {
    const nand_host_ops *ops;
    bool walk_only; // openat2 is missing (or a test asked for the walk)
};

static constinit nand_state nand = {.ops = &nand_posix_ops, .walk_only = false};

// ---- paths ----

static bool nand_name_is_sound(const char *name, size_t length) {
    if (length == 0 || name[0] == '.')
        return false;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

bool nand_path_parse(const char *path, nand_path *out) {
    if (!path || path[0] != '/')
        return false;
    size_t length = strnlen(path, NAND_PATH_BYTES);
    if (length >= NAND_PATH_BYTES)
        return false;
    nand_path parsed = {};
    if (length == 1) {
        *out = parsed;
        return true;
    }
    const char *start = path + 1;
    for (;;) {
        const char *slash = strchr(start, '/');
        size_t name_length = slash ? (size_t)(slash - start) : strlen(start);
        if (!nand_name_is_sound(start, name_length))
            return false;
        parsed.leaf_at = (uint32_t)(start - (path + 1));
        if (!slash)
            break;
        start = slash + 1;
    }
    memcpy(parsed.relative, path + 1, length - 1);
    *out = parsed;
    return true;
}

const char *nand_path_leaf(const nand_path *path) { return path->relative + path->leaf_at; }

bool nand_path_is_root(const nand_path *path) { return path->relative[0] == 0; }

// ---- layers ----

static void nand_close_keeping_errno(int file) {
    int error = errno;
    close(file);
    errno = error;
}

static bool nand_make_host_folders(const char *host) {
    std::string path = host;
    for (size_t at = 1; at <= path.size(); at++) {
        if (at != path.size() && path[at] != '/')
            continue;
        std::string prefix = path.substr(0, at);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool nand_layer_open(nand_layer *layer, const char *host, bool make) {
    nand_layer_close(layer);
    if (!host || !*host) {
        errno = ENOENT;
        return false;
    }
    snprintf(layer->host, sizeof layer->host, "%s", host);
    if (make && !nand_make_host_folders(host))
        return false;
    int folder = open(host, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    // Descriptors 0-2 are never a layer's, so that an all-zero layer record means "absent".
    layer->folder = fcntl(folder, F_DUPFD_CLOEXEC, 3);
    nand_close_keeping_errno(folder);
    return layer->folder >= 0;
}

void nand_layer_close(nand_layer *layer) {
    if (layer->folder > 0)
        close(layer->folder);
    layer->folder = 0;
}

bool nand_layer_exists(const nand_layer *layer) { return layer->folder > 0; }

// ---- resolving beneath a folder ----

void nand_debug_force_walk(bool walk) { nand.walk_only = walk; }

// One component at a time, never following a symbolic link: the fallback for kernels without openat2.
static int nand_open_walking(int folder, const char *relative, int flags, mode_t mode) {
    int current = openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char *start = relative;
    while (current >= 0) {
        const char *slash = strchr(start, '/');
        if (!slash) {
            int opened = openat(current, start, flags | O_NOFOLLOW | O_CLOEXEC, mode);
            int error = errno;
            close(current);
            errno = error;
            return opened;
        }
        std::string name(start, slash);
        int next = openat(current, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        close(current);
        errno = error;
        current = next;
        start = slash + 1;
    }
    return -1;
}

static int nand_open_beneath(int folder, const char *relative, int flags, mode_t mode) {
    if (!relative[0])
        relative = ".";
    if (!nand.walk_only) {
        struct open_how how = {};
        how.flags = (uint64_t)(flags | O_CLOEXEC);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        int opened = (int)syscall(SYS_openat2, folder, relative, &how, sizeof how);
        if (opened >= 0 || (errno != ENOSYS && errno != EPERM))
            return opened;
        nand.walk_only = true; // no openat2 here (or a filter forbids it): walk from now on
    }
    if (strcmp(relative, ".") == 0)
        return openat(folder, ".", flags | O_CLOEXEC, mode);
    return nand_open_walking(folder, relative, flags, mode);
}

int nand_open(const nand_layer *layer, const char *relative, int flags) {
    if (!nand_layer_exists(layer)) {
        errno = ENOENT;
        return -1;
    }
    return nand_open_beneath(layer->folder, relative, flags, 0);
}

// The folder that holds the path's last component, opened for listing and flushing.
static int nand_open_parent(const nand_layer *layer, const nand_path *path) {
    char parent[NAND_PATH_BYTES] = {};
    if (path->leaf_at > 0)
        memcpy(parent, path->relative, path->leaf_at - 1);
    return nand_open(layer, parent, O_RDONLY | O_DIRECTORY);
}

nand_kind nand_kind_of(const nand_layer *layer, const nand_path *path, uint64_t *size) {
    int file = nand_open(layer, path->relative, O_PATH);
    if (file < 0)
        return NAND_NONE;
    struct stat info;
    bool known = fstat(file, &info) == 0;
    close(file);
    if (known && S_ISDIR(info.st_mode))
        return NAND_FOLDER;
    if (!known || !S_ISREG(info.st_mode))
        return NAND_NONE;
    if (size)
        *size = (uint64_t)info.st_size;
    return NAND_FILE;
}

// ---- reading ----

static bool nand_read_exactly(int file, uint8_t *into, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        ssize_t got = read(file, into + done, length - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got == 0)
                errno = EIO; // the file shrank while we read it
            return false;
        }
        done += (uint64_t)got;
    }
    return true;
}

bool nand_read_whole(const nand_layer *layer, const char *relative, uint64_t limit, uint8_t **data, uint64_t *size) {
    int file = nand_open(layer, relative, O_RDONLY);
    if (file < 0)
        return false;
    struct stat info;
    int refusal = fstat(file, &info) != 0 ? errno : !S_ISREG(info.st_mode) ? EISDIR : (uint64_t)info.st_size > limit ? EFBIG : 0;
    if (refusal != 0) {
        close(file);
        errno = refusal;
        return false;
    }
    uint64_t length = (uint64_t)info.st_size;
    uint8_t *bytes = (uint8_t *)malloc(length + 1);
    if (!bytes || !nand_read_exactly(file, bytes, length)) {
        if (!bytes)
            errno = ENOMEM;
        free(bytes);
        nand_close_keeping_errno(file);
        return false;
    }
    close(file);
    *data = bytes;
    *size = length;
    return true;
}

bool nand_list(const nand_layer *layer, const nand_path *path, nand_visit visit, void *context) {
    int file = nand_open(layer, path->relative, O_RDONLY | O_DIRECTORY);
    DIR *folder = file >= 0 ? fdopendir(file) : nullptr;
    if (!folder) {
        if (file >= 0)
            nand_close_keeping_errno(file);
        return false;
    }
    while (struct dirent *entry = readdir(folder)) {
        if (entry->d_name[0] != '.' && !visit(entry->d_name, context))
            break;
    }
    closedir(folder);
    return true;
}

// ---- writing ----

bool nand_make_parents(const nand_layer *layer, const nand_path *path, bool include_leaf) {
    if (!nand_layer_exists(layer)) {
        errno = ENOENT;
        return false;
    }
    int current = openat(layer->folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char *start = path->relative;
    while (current >= 0 && *start) {
        const char *slash = strchr(start, '/');
        if (!slash && !include_leaf)
            break;
        std::string name = slash ? std::string(start, slash) : std::string(start);
        if (mkdirat(current, name.c_str(), 0755) != 0 && errno != EEXIST) {
            nand_close_keeping_errno(current);
            return false;
        }
        int next = nand_open_beneath(current, name.c_str(), O_PATH | O_DIRECTORY, 0);
        nand_close_keeping_errno(current);
        current = next;
        start = slash ? slash + 1 : start + name.size();
    }
    if (current < 0)
        return false;
    close(current);
    return true;
}

bool nand_create_file(const nand_layer *layer, const nand_path *path) {
    int parent = nand_open_parent(layer, path);
    if (parent < 0)
        return false;
    int file = nand.ops->open_at(parent, nand_path_leaf(path), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    nand_close_keeping_errno(parent);
    if (file < 0)
        return false;
    close(file);
    return true;
}

static bool nand_write_all(int file, const void *data, size_t length) {
    const uint8_t *bytes = (const uint8_t *)data;
    size_t done = 0;
    while (done < length) {
        ssize_t wrote = nand.ops->write(file, bytes + done, length - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            if (wrote == 0)
                errno = ENOSPC;
            return false;
        }
        done += (size_t)wrote;
    }
    return true;
}

// Keeps invariant 3: temporary file, flush, close, rename, then flush the folder so the rename lasts.
static bool nand_replace_in(int folder, const char *name, const char *temporary, const void *data, size_t length) {
    int file = nand.ops->open_at(folder, temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0)
        return false;
    bool ok = nand_write_all(file, data, length) && nand.ops->sync(file) == 0;
    int error = errno;
    if (close(file) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && nand.ops->rename_at(folder, temporary, name) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlinkat(folder, temporary, 0);
        errno = error;
        return false;
    }
    fsync(folder);
    return true;
}

bool nand_write_whole(const nand_layer *layer, const nand_path *path, const void *data, size_t length) {
    if (nand_path_is_root(path)) {
        errno = EISDIR;
        return false;
    }
    if (!nand_make_parents(layer, path, false))
        return false;
    int parent = nand_open_parent(layer, path);
    if (parent < 0)
        return false;
    char temporary[NAND_TEMPORARY_BYTES];
    snprintf(temporary, sizeof temporary, ".%s.part", nand_path_leaf(path));
    bool ok = nand_replace_in(parent, nand_path_leaf(path), temporary, data, length);
    nand_close_keeping_errno(parent);
    return ok;
}

bool nand_replace(const nand_layer *layer, const char *name, const char *temporary, const void *data, size_t length) {
    int folder = nand_open(layer, "", O_RDONLY | O_DIRECTORY);
    if (folder < 0)
        return false;
    bool ok = nand_replace_in(folder, name, temporary, data, length);
    nand_close_keeping_errno(folder);
    return ok;
}

// ---- removing and renaming ----

static bool nand_remove_entry(int folder, const char *name, int depth);

// Empties a folder except for names that begin with "."; true when that went well, with *kept set
// when something stayed behind.
static bool nand_empty_folder(int folder, bool *kept, int depth) {
    int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!entries) {
        if (listing >= 0)
            nand_close_keeping_errno(listing);
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent *entry = readdir(entries)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        if (entry->d_name[0] == '.')
            *kept = true;
        else
            names.push_back(entry->d_name);
    }
    closedir(entries);
    bool ok = true;
    for (const std::string &inner : names)
        ok = nand_remove_entry(folder, inner.c_str(), depth + 1) && ok;
    return ok;
}

static bool nand_remove_entry(int folder, const char *name, int depth) {
    struct stat info;
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return unlinkat(folder, name, 0) == 0 || errno == ENOENT;
    if (depth >= NAND_REMOVE_DEPTH) {
        errno = ELOOP;
        return false;
    }
    int inner = openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0)
        return false;
    bool kept = false;
    bool ok = nand_empty_folder(inner, &kept, depth);
    close(inner);
    if (!ok || kept)
        return ok;
    // A folder below may have kept names that begin with "."; then this one stays too.
    return unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT || errno == ENOTEMPTY;
}

bool nand_remove_tree(const nand_layer *layer, const nand_path *path) {
    if (nand_path_is_root(path)) {
        errno = EBUSY;
        return false;
    }
    int parent = nand_open_parent(layer, path);
    if (parent < 0)
        return errno == ENOENT;
    bool ok = nand_remove_entry(parent, nand_path_leaf(path), 0);
    nand_close_keeping_errno(parent);
    return ok;
}

bool nand_rename(const nand_layer *layer, const nand_path *from, const nand_path *to) {
    if (nand_path_is_root(from) || nand_path_is_root(to)) {
        errno = EBUSY;
        return false;
    }
    int from_parent = nand_open_parent(layer, from);
    if (from_parent < 0)
        return false;
    int to_parent = nand_open_parent(layer, to);
    if (to_parent < 0) {
        nand_close_keeping_errno(from_parent);
        return false;
    }
    bool ok = renameat(from_parent, nand_path_leaf(from), to_parent, nand_path_leaf(to)) == 0;
    if (ok)
        fsync(to_parent);
    nand_close_keeping_errno(from_parent);
    nand_close_keeping_errno(to_parent);
    return ok;
}

// ---- the host calls ----

void nand_use_ops(const nand_host_ops *ops) { nand.ops = ops ? ops : &nand_posix_ops; }

static int nand_posix_open_at(int folder, const char *name, int flags, mode_t mode) {
    return openat(folder, name, flags | O_CLOEXEC, mode);
}

static ssize_t nand_posix_write(int file, const void *bytes, size_t length) { return write(file, bytes, length); }

static int nand_posix_sync(int file) { return fsync(file); }

static int nand_posix_rename_at(int folder, const char *from, const char *to) { return renameat(folder, from, folder, to); }

const nand_host_ops nand_posix_ops = {
    .open_at = nand_posix_open_at,
    .write = nand_posix_write,
    .sync = nand_posix_sync,
    .rename_at = nand_posix_rename_at,
};
