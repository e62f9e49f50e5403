// The execution profile: how often each translated function was entered, across runs.
//
// A title library built with call counters increments one 64-bit counter per function-table entry
// (and one per native function of each relocatable module) every time the function is entered.
// This module keeps those counts across runs in "profile.txt" in the title's data folder, so the
// build tool can see which code the game really runs: at start it loads the counts of earlier runs,
// and every save writes the earlier counts plus this run's counters.
//
// The file:
//   # program <program hash, hexadecimal>
//   <guest address, 8 hex digits> <count>              one per function of the main program
//   <module name>+<text offset, hex> <count>           one per native function of a module
// Only non-zero counts are written. A file whose identity line names another program (another
// build of the game) is discarded with a message and replaced at the next save; entries that match
// no function of this build are counted and reported, and dropped at the next save.
//
// Invariants:
//   1. `record` is null (no profile) unless the title library has a main counter array; with it,
//      `earlier.functions` has one slot per function-table entry and `earlier.in_module[m]` one
//      slot per native function of module m, or is null when m has no counters.
//   2. The profile file is replaced whole (host_file_replace): a failed save leaves the old
//      profile in place.
//   3. profile_read never reads past the text it is given and never trusts a count or offset
//      without checking it against the title record; counts add with saturation.
//
// Threads: profile_start runs on the main thread at start-up. Saves come from the saver thread
// (every 10 s), exit hooks, title switches and power-off; they serialise on `lock`. The translated
// code's counters are read without locking (a count may be one call behind).
#include "launcher/launcher.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>

#define PROFILE_SAVE_SECONDS 10
#define PROFILE_NAME_BYTES 255u
#define PROFILE_MOST_BYTES (256u << 20)
#define PROFILE_IDENTITY "# program "

struct profile_state {
    // Under `lock` once started (invariant 1).
    pthread_mutex_t lock;
    const title_record *record;
    profile_counts earlier;
    char path[PATH_MAX];
    // The saver thread.
    pthread_mutex_t saver_lock;
    pthread_cond_t saver_wake;
    bool saver_stopping;
    bool saver_running;
    pthread_t saver;
    // Process lifetime: the exit hooks are installed once.
    bool registered;
};

static constinit profile_state profile = {.lock = PTHREAD_MUTEX_INITIALIZER,
                                          .saver_lock = PTHREAD_MUTEX_INITIALIZER,
                                          .saver_wake = PTHREAD_COND_INITIALIZER};

// ---- reading ----

struct profile_cursor {
    const char *at;
    const char *end;
};

static bool profile_is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next line without its end; false at the end of the text.
static bool profile_next_line(profile_cursor *cursor, profile_cursor *line) {
    if (cursor->at >= cursor->end)
        return false;
    const char *stop = (const char *)memchr(cursor->at, '\n', (size_t)(cursor->end - cursor->at));
    line->at = cursor->at;
    line->end = stop ? stop : cursor->end;
    cursor->at = stop ? stop + 1 : cursor->end;
    return true;
}

static void profile_skip_spaces(profile_cursor *line) {
    while (line->at < line->end && profile_is_space(*line->at))
        line->at++;
}

// A hexadecimal number of 1 to `most_digits` digits that fills the whole range.
static bool profile_parse_hex(const char *at, const char *end, int most_digits, uint64_t *value) {
    if (at >= end || end - at > most_digits)
        return false;
    uint64_t number = 0;
    for (; at < end; at++) {
        char c = *at;
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0)
            return false;
        number = number << 4 | (uint64_t)digit;
    }
    *value = number;
    return true;
}

static bool profile_parse_count(profile_cursor *line, uint64_t *count) {
    uint64_t number = 0;
    const char *start = line->at;
    for (; line->at < line->end && *line->at >= '0' && *line->at <= '9'; line->at++) {
        uint64_t digit = (uint64_t)(*line->at - '0');
        if (number > (UINT64_MAX - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    *count = number;
    return line->at > start;
}

static bool profile_identity_matches(const profile_cursor *line, uint64_t program_hash) {
    size_t prefix = strlen(PROFILE_IDENTITY);
    if ((size_t)(line->end - line->at) < prefix || memcmp(line->at, PROFILE_IDENTITY, prefix) != 0)
        return false;
    profile_cursor rest = {line->at + prefix, line->end};
    while (rest.end > rest.at && profile_is_space(rest.end[-1]))
        rest.end--;
    uint64_t hash = 0;
    return profile_parse_hex(rest.at, rest.end, 16, &hash) && hash == program_hash;
}

static void profile_add(uint64_t *slot, uint64_t count) { *slot = *slot > UINT64_MAX - count ? UINT64_MAX : *slot + count; }

static int32_t profile_function_index(const title_record *record, uint32_t address) {
    int32_t low = 0, high = record->functions ? record->function_count : 0;
    while (low < high) {
        int32_t middle = low + (high - low) / 2;
        uint32_t at = record->functions[middle].address;
        if (at == address)
            return middle;
        if (at < address)
            low = middle + 1;
        else
            high = middle;
    }
    return -1;
}

static int32_t profile_module_function_index(const module_record *module, uint32_t offset) {
    int32_t low = 0, high = module->functions ? module->function_count : 0;
    while (low < high) {
        int32_t middle = low + (high - low) / 2;
        uint32_t at = (uint32_t)module->functions[middle].offset;
        if (at == offset)
            return middle;
        if (at < offset)
            low = middle + 1;
        else
            high = middle;
    }
    return -1;
}

// The slot of "<module>+<offset>", or null when no module with counters has that function.
static uint64_t *profile_module_slot(const title_record *record, profile_counts *counts, const char *name,
                                     const char *plus, const char *end) {
    uint64_t offset = 0;
    if (!profile_parse_hex(plus + 1, end, 8, &offset))
        return nullptr;
    size_t name_length = (size_t)(plus - name);
    for (int32_t m = 0; record->modules && m < record->module_count; m++) {
        const module_record *module = record->modules[m];
        if (!module || !counts->in_module[m] || strlen(module->name) != name_length ||
            memcmp(module->name, name, name_length) != 0)
            continue;
        int32_t index = profile_module_function_index(module, (uint32_t)offset);
        return index >= 0 ? &counts->in_module[m][index] : nullptr;
    }
    return nullptr;
}

static uint64_t *profile_slot(const title_record *record, profile_counts *counts, const char *name, const char *end) {
    const char *plus = nullptr;
    for (const char *at = name; at < end; at++) {
        if (*at == '+')
            plus = at;
    }
    if (plus)
        return profile_module_slot(record, counts, name, plus, end);
    uint64_t address = 0;
    if (!profile_parse_hex(name, end, 8, &address))
        return nullptr;
    int32_t index = profile_function_index(record, (uint32_t)address);
    return index >= 0 ? &counts->functions[index] : nullptr;
}

// One entry line: "<name> <count>". False when it is malformed or matches nothing.
static bool profile_read_entry(profile_cursor line, const title_record *record, profile_counts *counts) {
    profile_skip_spaces(&line);
    const char *name = line.at;
    while (line.at < line.end && !profile_is_space(*line.at))
        line.at++;
    const char *name_end = line.at;
    uint64_t count = 0;
    profile_skip_spaces(&line);
    if (name_end == name || (size_t)(name_end - name) > PROFILE_NAME_BYTES || !profile_parse_count(&line, &count))
        return false;
    uint64_t *slot = profile_slot(record, counts, name, name_end);
    if (slot)
        profile_add(slot, count);
    return slot != nullptr;
}

profile_read_outcome profile_read(const char *text, size_t length, const title_record *record, profile_counts *counts,
                                  uint32_t *unmatched) {
    profile_cursor cursor = {text, text + length}, line = {};
    *unmatched = 0;
    if (!profile_next_line(&cursor, &line) || !profile_identity_matches(&line, record->program_hash))
        return PROFILE_READ_OTHER_PROGRAM;
    while (profile_next_line(&cursor, &line)) {
        profile_cursor blank = line;
        profile_skip_spaces(&blank);
        if (blank.at < blank.end && !profile_read_entry(line, record, counts))
            (*unmatched)++;
    }
    return PROFILE_READ_DONE;
}

// ---- loading ----

// The whole file, or false when it is missing (a first run) or can't be read (with a message).
static bool profile_read_file(const char *path, std::string *text) {
    FILE *file = fopen(path, "rbe");
    if (!file) {
        if (errno != ENOENT)
            fprintf(stderr, "profile: can't read %s: %s\n", path, strerror(errno));
        return false;
    }
    char chunk[65536];
    size_t got = 0;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0 && text->size() < PROFILE_MOST_BYTES)
        text->append(chunk, got);
    bool failed = ferror(file);
    fclose(file);
    if (failed || text->size() >= PROFILE_MOST_BYTES) {
        fprintf(stderr, "profile: can't read %s whole, so it starts again\n", path);
        return false;
    }
    return true;
}

static void profile_load(const char *path, const title_record *record, profile_counts *counts) {
    std::string text;
    if (!profile_read_file(path, &text))
        return;
    uint32_t unmatched = 0;
    if (profile_read(text.data(), text.size(), record, counts, &unmatched) == PROFILE_READ_OTHER_PROGRAM) {
        fprintf(stderr, "profile: %s is for another program, so it starts again\n", path);
        return;
    }
    if (unmatched)
        fprintf(stderr, "profile: %d functions in %s aren't in this build\n", (int)unmatched, path);
}

static int32_t profile_module_count(const title_record *record) {
    return record->modules && record->module_count > 0 ? record->module_count : 0;
}

static void profile_free_counts(profile_counts *counts, int32_t module_count) {
    for (int32_t m = 0; counts->in_module && m < module_count; m++)
        free(counts->in_module[m]);
    free(counts->in_module);
    free(counts->functions);
    *counts = {};
}

// Invariant 1's shapes, zeroed; false when memory runs out.
static bool profile_make_counts(const title_record *record, profile_counts *counts) {
    int32_t module_count = profile_module_count(record);
    counts->functions = (uint64_t *)calloc(record->function_count > 0 ? (size_t)record->function_count : 1, sizeof(uint64_t));
    counts->in_module = (uint64_t **)calloc(module_count > 0 ? (size_t)module_count : 1, sizeof(uint64_t *));
    bool made = counts->functions && counts->in_module;
    for (int32_t m = 0; made && m < module_count; m++) {
        const module_record *module = record->modules[m];
        if (module && module->counters && module->function_count > 0)
            made = (counts->in_module[m] = (uint64_t *)calloc((size_t)module->function_count, sizeof(uint64_t)));
    }
    if (!made)
        profile_free_counts(counts, module_count);
    return made;
}

// ---- saving ----

static uint64_t profile_counter(const uint64_t *counters, int32_t index) {
    return __atomic_load_n(&counters[index], __ATOMIC_RELAXED);
}

static void profile_append_line(std::string *text, const char *name, uint32_t value, uint64_t count, bool module) {
    char line[PROFILE_NAME_BYTES + 64];
    int length = module ? snprintf(line, sizeof line, "%s+%x %llu\n", name, value, (unsigned long long)count)
                        : snprintf(line, sizeof line, "%08x %llu\n", value, (unsigned long long)count);
    if (length > 0 && (size_t)length < sizeof line)
        text->append(line, (size_t)length);
}

static void profile_write_text(const title_record *record, const profile_counts *earlier, std::string *text) {
    char identity[64];
    snprintf(identity, sizeof identity, PROFILE_IDENTITY "%016llx\n", (unsigned long long)record->program_hash);
    text->append(identity);
    for (int32_t i = 0; i < record->function_count; i++) {
        uint64_t sum = earlier->functions[i];
        profile_add(&sum, profile_counter(record->counters, i));
        if (sum)
            profile_append_line(text, nullptr, record->functions[i].address, sum, false);
    }
    for (int32_t m = 0; record->modules && m < record->module_count; m++) {
        const module_record *module = record->modules[m];
        for (int32_t i = 0; earlier->in_module[m] && i < module->function_count; i++) {
            uint64_t sum = earlier->in_module[m][i];
            profile_add(&sum, profile_counter(module->counters, i));
            if (sum)
                profile_append_line(text, module->name, (uint32_t)module->functions[i].offset, sum, true);
        }
    }
}

void profile_save(void) {
    pthread_mutex_lock(&profile.lock);
    if (profile.record) {
        std::string text;
        profile_write_text(profile.record, &profile.earlier, &text);
        host_file_outcome outcome = host_file_replace(profile.path, ".partial", text.data(), text.size());
        if (outcome == HOST_FILE_CANT_OPEN)
            fprintf(stderr, "profile: can't write %s.partial: %s\n", profile.path, strerror(errno));
        else if (outcome == HOST_FILE_CANT_SAVE)
            fprintf(stderr, "profile: can't save %s: %s\n", profile.path, strerror(errno));
    }
    pthread_mutex_unlock(&profile.lock);
}

// ---- the saver thread and the start ----

static void *profile_saver(void *) {
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    pthread_mutex_lock(&profile.saver_lock);
    while (!profile.saver_stopping) {
        next.tv_sec += PROFILE_SAVE_SECONDS;
        while (!profile.saver_stopping &&
               pthread_cond_clockwait(&profile.saver_wake, &profile.saver_lock, CLOCK_MONOTONIC, &next) != ETIMEDOUT) {
        }
        if (profile.saver_stopping)
            break;
        pthread_mutex_unlock(&profile.saver_lock);
        profile_save();
        pthread_mutex_lock(&profile.saver_lock);
    }
    pthread_mutex_unlock(&profile.saver_lock);
    return nullptr;
}

static void profile_start_saver(void) {
    profile.saver_stopping = false;
    if (pthread_create(&profile.saver, nullptr, profile_saver, nullptr) == 0) {
        pthread_setname_np(profile.saver, "profile saver");
        profile.saver_running = true;
    } else {
        fprintf(stderr, "profile: can't start the saver, so it is saved only at the end\n");
    }
}

static void profile_save_at_exit(void) { profile_save(); }

void profile_start(void) {
    const title_record *record = title;
    if (!record || !record->counters || profile.record)
        return;
    char path[PATH_MAX];
    if (!title_data_path("profile.txt", path, sizeof path))
        return;
    profile_counts counts = {};
    if (!profile_make_counts(record, &counts)) {
        fprintf(stderr, "profile: no memory for the profile, so none is kept\n");
        return;
    }
    profile_load(path, record, &counts);
    pthread_mutex_lock(&profile.lock);
    profile.record = record;
    profile.earlier = counts;
    snprintf(profile.path, sizeof profile.path, "%s", path);
    pthread_mutex_unlock(&profile.lock);
    if (!profile.registered) {
        profile.registered = true;
        atexit(profile_save_at_exit);
        stop_on_exit(profile_save);
    }
    profile_start_saver();
}

void profile_shutdown(void) {
    if (profile.saver_running) {
        pthread_mutex_lock(&profile.saver_lock);
        profile.saver_stopping = true;
        pthread_cond_signal(&profile.saver_wake);
        pthread_mutex_unlock(&profile.saver_lock);
        pthread_join(profile.saver, nullptr);
        profile.saver_running = false;
    }
    pthread_mutex_lock(&profile.lock);
    if (profile.record)
        profile_free_counts(&profile.earlier, profile_module_count(profile.record));
    profile.record = nullptr;
    profile.path[0] = 0;
    pthread_mutex_unlock(&profile.lock);
}
