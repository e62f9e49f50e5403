// Fuzzes inserting a packed game file: the header, the entry table and every entry's range, then a
// few reads of what was accepted. The file lives in memory (a memfd reached through /proc), so each
// input costs no disk writes.
#include "console/console.h"

#include "fuzz_quiet.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static int memory = -1;
    static char path[64];
    static uint8_t buffer[0x10000];
    if (memory < 0) {
        fuzz_quiet_stderr();
        memory = memfd_create("skerry-fuzz-image", MFD_CLOEXEC);
        snprintf(path, sizeof path, "/proc/self/fd/%d", memory);
    }
    if (ftruncate(memory, 0) != 0 || pwrite(memory, data, size, 0) != (ssize_t)size)
        return 0;
    if (drive_insert(path)) {
        (void)drive_read(0, 0x440, buffer);
        (void)drive_read(0x1F000, sizeof buffer, buffer);
        (void)drive_read_raw(0x40000, 0x40, buffer);
        (void)drive_ticket(buffer, sizeof buffer);
        (void)drive_tmd(buffer, sizeof buffer);
        size_t shaders_size = 0;
        free(drive_shaders(&shaders_size));
    }
    drive_eject();
    return 0;
}
