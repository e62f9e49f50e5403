// The disc drive: the disc that is in the console.
//
// This first drive understands extracted disc folders only as far as start-up needs them: a folder
// is accepted and its system files are read by start-up itself. Packed game files are refused with
// a clear message until the drive reads them.
//
// Threads: the guest thread and start-up.
#include "console/console.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

struct drive_state {
    bool has_disc;
};

static constinit drive_state drive = {};

int drive_insert(const char *path) {
    drive_eject();
    struct stat info;
    if (stat(path, &info) != 0) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return 0;
    }
    if (S_ISDIR(info.st_mode))
        return 1;
    fprintf(stderr, "drive: %s isn't a readable disc image\n", path);
    return 0;
}

void drive_eject(void) { drive.has_disc = false; }

int drive_read(uint64_t offset, uint64_t length, void *buffer) {
    (void)offset, (void)length, (void)buffer;
    return 0;
}

int drive_read_raw(uint64_t offset, uint64_t length, void *buffer) {
    (void)offset, (void)length, (void)buffer;
    return 0;
}

size_t drive_ticket(void *buffer, size_t capacity) {
    (void)buffer, (void)capacity;
    return 0;
}

size_t drive_tmd(void *buffer, size_t capacity) {
    (void)buffer, (void)capacity;
    return 0;
}

int drive_has_disc(void) { return drive.has_disc; }

int drive_is_gamecube(void) { return 0; }

int drive_native(const char *cache_folder, char *path_out, size_t capacity) {
    (void)cache_folder, (void)path_out, (void)capacity;
    return 0;
}

const char *drive_platform(void) { return "linux-x86_64"; }
