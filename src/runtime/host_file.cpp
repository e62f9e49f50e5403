// Replacing a host file whole.
//
// Files the runtime rewrites from its tables (the gaps file, the execution profile) must never be
// left half written: a reader, or the next run, sees either the old file or the new one. So the new
// bytes go to a temporary file beside the target ("<path><suffix>"), which is written, closed (a
// close that fails to push the bytes out counts as a failed write) and then renamed over the
// target; rename replaces the target in one step.
//
// Invariants:
//   1. The target is touched only by the final rename, and only after every write and the close
//      succeeded. A failed write or close leaves the old target as it was.
//   2. A failure removes the temporary file and keeps errno as the failing call left it.
//
// The host calls go through one table (`host_file_io`), chosen with host_file_use, so tests can
// make a write, close or rename fail; the real table is `host_file_posix`.
//
// Threads: any. Callers serialise writes to the same path themselves; the table pointer is set at
// start-up or by a test before other threads use it.
#include "runtime/runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

struct host_file_state {
    std::atomic<const host_file_io *> io; // null: host_file_posix
};

static constinit host_file_state host_file = {};

void host_file_use(const host_file_io *io) { host_file.io.store(io); }

static const host_file_io *host_file_calls(void) {
    const host_file_io *io = host_file.io.load();
    return io ? io : &host_file_posix;
}

host_file_outcome host_file_replace(const char *path, const char *suffix, const void *bytes, size_t length) {
    char temporary[PATH_MAX + 32];
    int made = snprintf(temporary, sizeof temporary, "%s%s", path, suffix);
    if (made < 0 || (size_t)made >= sizeof temporary) {
        errno = ENAMETOOLONG;
        return HOST_FILE_CANT_OPEN;
    }
    const host_file_io *io = host_file_calls();
    FILE *file = io->open(temporary);
    if (!file)
        return HOST_FILE_CANT_OPEN;
    bool written = io->write(file, bytes, length);
    int write_error = errno;
    bool closed = io->close(file);
    if (!written)
        errno = write_error;
    if (written && closed && io->rename(temporary, path))
        return HOST_FILE_SAVED;
    int error = errno;
    io->remove(temporary);
    errno = error;
    return HOST_FILE_CANT_SAVE;
}

// ---- the real file system ----

static FILE *host_file_posix_open(const char *path) { return fopen(path, "wbe"); }

static bool host_file_posix_write(FILE *file, const void *bytes, size_t length) {
    return length == 0 || fwrite(bytes, 1, length, file) == length;
}

// No fsync: the gaps file is written from the guest thread's poll, where a wait for the disk
// would stall the game, and rename over an existing file already orders the data first on the
// usual Linux file systems.
static bool host_file_posix_close(FILE *file) {
    bool pushed = fflush(file) == 0;
    int error = errno;
    bool closed = fclose(file) == 0;
    if (!pushed)
        errno = error;
    return pushed && closed;
}

static bool host_file_posix_rename(const char *from, const char *to) { return rename(from, to) == 0; }

static void host_file_posix_remove(const char *path) { remove(path); }

const host_file_io host_file_posix = {
    .open = host_file_posix_open,
    .write = host_file_posix_write,
    .close = host_file_posix_close,
    .rename = host_file_posix_rename,
    .remove = host_file_posix_remove,
};

uint8_t *host_file_read(const char *path, uint64_t limit, uint64_t *size) {
    *size = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat info;
    uint8_t *data = nullptr;
    if (fstat(fd, &info) == 0 && info.st_size > 0 && (uint64_t)info.st_size <= limit) {
        uint64_t length = (uint64_t)info.st_size, got = 0;
        data = (uint8_t *)malloc(length);
        while (data && got < length) {
            ssize_t n = read(fd, data + got, length - got);
            if (n <= 0)
                break;
            got += (uint64_t)n;
        }
        if (data && got == length) {
            *size = length;
        } else {
            free(data);
            data = nullptr;
        }
    }
    close(fd);
    return data;
}
