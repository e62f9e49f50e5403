// The title library: the game's translated code and the record that describes it.
//
// A title library is a shared object (`title.so`) built for one game. It exports `skerry_title`, the
// title record itself, and optionally `skerry_title_charges`, whose mere presence says the library's
// functions charge their own work to the work budget. It resolves the runtime services it calls
// against the executable, which exports them by name. Loading checks the interface stamp; program
// loading checks the program hash, because running translated code against a different program
// would corrupt the game silently.
//
// This module also owns the running title's data folder (`title_data_path`): every per-title file
// (discovered code, caches, the profile) lives in <SKERRY_TITLE_DATA>/<high>-<low>/, and asking for
// a path makes both folders. No title or no SKERRY_TITLE_DATA means no folder, quietly.
//
// Invariants:
//   1. `title` is set once, before the guest thread starts, and never changes in a process (a title
//      switch restarts the process).
//   2. A loaded library is never unloaded: native function pointers stay valid for the process's life.
//
// Threads: title_load runs on the main thread at start-up; everything else reads.
#include "runtime/runtime.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#define TITLE_FNV_BASIS 0xCBF29CE484222325ull
#define TITLE_FNV_PRIME 0x100000001B3ull

extern "C" {
const title_record *title = nullptr;
int title_counts_work = 0;
}

uint64_t title_check(const uint8_t *bytes, uint64_t length) {
    uint64_t hash = TITLE_FNV_BASIS;
    for (uint64_t i = 0; i < length; i++) {
        hash ^= bytes[i];
        hash *= TITLE_FNV_PRIME;
    }
    return hash;
}

// Opens a library and checks that it is a title library of this interface version. Any failure is
// fatal (exit 10): start-up can't go on without the game's code.
static void *title_open_library(const char *path, const title_record **record) {
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        stop_now(STOP_LIBRARY, "can't load the title's native code: %s\n", dlerror());
    const title_record *found = (const title_record *)dlsym(library, "skerry_title");
    if (!found)
        stop_now(STOP_LIBRARY, "%s isn't a title's native code\n", path);
    if (found->stamp != TITLE_STAMP)
        stop_now(STOP_LIBRARY, "%s was built for another version of the console (%016llx, this is %016llx); build it again\n",
                 path, (unsigned long long)found->stamp, (unsigned long long)TITLE_STAMP);
    *record = found;
    return library;
}

const title_record *title_open(const char *path) {
    const title_record *record = nullptr;
    title_open_library(path, &record);
    return record;
}

void title_load(const char *path) {
    const title_record *record = nullptr;
    void *library = title_open_library(path, &record);
    title = record;
    title_counts_work = dlsym(library, "skerry_title_charges") != nullptr;
    fprintf(stderr, "title %08x-%08x: %d native functions%s\n", record->title_high, record->title_low,
            record->function_count, title_counts_work ? ", which count their work" : "");
}

void title_use(const title_record *record) {
    title = record;
    title_counts_work = 0;
}

void title_verify_program(const uint8_t *bytes, uint64_t length) {
    uint64_t hash = title_check(bytes, length);
    if (title && hash != title->program_hash)
        stop_now(STOP_LIBRARY, "the program isn't the one this native code was translated from (%016llx, expected %016llx)\n",
                 (unsigned long long)hash, (unsigned long long)title->program_hash);
}

native_function title_find(const title_function *table, int32_t count, uint32_t address) {
    if (!table || count <= 0)
        return nullptr;
    uint32_t low = 0, high = (uint32_t)count;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        uint32_t at = table[middle].address;
        if (at == address)
            return table[middle].function;
        if (at < address)
            low = middle + 1;
        else
            high = middle;
    }
    return nullptr;
}

// ---- the title's data folder ----

// Makes one folder; an existing folder is fine, anything else in its place is not.
static bool title_make_folder(const char *path) {
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "title data: can't make %s: %s\n", path, strerror(errno));
        return false;
    }
    struct stat info;
    int error = stat(path, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (error != 0)
        fprintf(stderr, "title data: can't make %s: %s\n", path, strerror(error));
    return error == 0;
}

int title_data_path(const char *name, char *buffer, size_t size) {
    const char *root = getenv("SKERRY_TITLE_DATA");
    if (!root || !*root || !title || !name || !buffer || size == 0)
        return 0;
    char folder[PATH_MAX];
    int length = snprintf(folder, sizeof folder, "%s/%08x-%08x", root, title->title_high, title->title_low);
    int wanted = snprintf(buffer, size, "%s/%s", folder, name);
    if (length < 0 || (size_t)length >= sizeof folder || wanted < 0 || (size_t)wanted >= size) {
        fprintf(stderr, "title data: the path of %s in %s is too long\n", name, root);
        buffer[0] = 0;
        return 0;
    }
    folder[strlen(root)] = 0;
    bool made = title_make_folder(folder);
    folder[strlen(root)] = '/';
    if (made && title_make_folder(folder))
        return 1;
    buffer[0] = 0;
    return 0;
}
