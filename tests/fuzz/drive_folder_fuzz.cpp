// Fuzzes the file table of an extracted disc folder: each input becomes sys/fst.bin of a folder
// whose header, program and files stay the same, and the drive inserts the folder and reads from it.
// Nothing may be read or opened outside the folder's files/ (the walk refuses such names).
#include "console/console.h"

#include "fuzz_quiet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ftw.h>
#include <sys/stat.h>

#include <string>

static std::string drive_folder_fuzz_root;

static void drive_folder_fuzz_write(const std::string &path, const void *data, size_t size) {
    FILE *file = fopen(path.c_str(), "wbe");
    if (!file)
        abort();
    fwrite(data, 1, size, file);
    fclose(file);
}

static int drive_folder_fuzz_remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

static void drive_folder_fuzz_remove(void) {
    nftw(drive_folder_fuzz_root.c_str(), drive_folder_fuzz_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// A Wii disc folder: the program at 0x10000, the file table at 0x20000 (its length left to the input).
static void drive_folder_fuzz_make(void) {
    char pattern[] = "/tmp/skerry-fuzz-folder-XXXXXX";
    if (!mkdtemp(pattern))
        abort();
    drive_folder_fuzz_root = pattern;
    atexit(drive_folder_fuzz_remove);
    for (const char *folder : {"/sys", "/files", "/files/dir"})
        mkdir((drive_folder_fuzz_root + folder).c_str(), 0755);
    uint8_t header[0x440] = {'S', 'K', 'F', 'E', '0', '1'};
    const uint32_t words[][2] = {{0x18, 0x5D1C9EA3u}, {0x420, 0x10000 >> 2}, {0x424, 0x20000 >> 2}, {0x428, 0x100}};
    for (const auto &word : words) {
        for (int i = 0; i < 4; i++)
            header[word[0] + (uint32_t)i] = (uint8_t)(word[1] >> (24 - 8 * i));
    }
    drive_folder_fuzz_write(drive_folder_fuzz_root + "/sys/boot.bin", header, sizeof header);
    drive_folder_fuzz_write(drive_folder_fuzz_root + "/sys/main.dol", std::string(0x100, 'D').data(), 0x100);
    drive_folder_fuzz_write(drive_folder_fuzz_root + "/files/a.txt", "apple", 5);
    drive_folder_fuzz_write(drive_folder_fuzz_root + "/files/c.txt", "cherry", 6);
    drive_folder_fuzz_write(drive_folder_fuzz_root + "/files/dir/b.txt", "banana", 6);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static uint8_t buffer[0x1000];
    if (drive_folder_fuzz_root.empty()) {
        fuzz_quiet_stderr();
        drive_folder_fuzz_make();
    }
    drive_folder_fuzz_write(drive_folder_fuzz_root + "/sys/fst.bin", data, size);
    if (drive_insert((drive_folder_fuzz_root + "/sys").c_str())) {
        (void)drive_read(0x30000, sizeof buffer, buffer);
        (void)drive_read_raw(0, 0x440, buffer);
    }
    drive_eject();
    return 0;
}
