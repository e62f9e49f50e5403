// Gap reports: what the console does that the runtime does not model.
//
// Whenever the runtime meets something it does not model (a register it ignores, a command it does
// not know, a request it cannot answer, a built-in limit that was reached) it reports a gap. A gap
// is a key (dotted lower-case words; the first names the area: "cpu", "hw", "gx", "pixel",
// "audio", "ctl", "ios", or "limit" and "unlisted") and a 32-bit detail together: the same key
// with two details is two gaps. Each gap is printed once ("gap: %s 0x%x"), counted every time,
// and kept with the guest LR of its first sighting in a table that is written to the gaps file
// (SKERRY_GAPS), so a user's bug report shows exactly which unmodelled behaviour the game touched.
// With SKERRY_GAPS_STRICT set, the first new gap writes the file and stops the process (exit 12).
//
// The table: 2048 entries, open addressing. The probe starts at a 32-bit FNV-1a hash of the key
// seeded with the detail and walks forward to the matching entry or the first empty one.
//
// Invariants:
//   1. At most GAP_MOST_USED entries are ever used, so every probe meets an empty entry and ends.
//   2. Entries are never removed or moved while the process runs (only gap_shutdown clears the
//      table), so a key pointer copied out of the table stays valid.
//   3. `changed` says, under `lock`, how the table differs from the gaps file: new kinds of gap
//      (GAP_CHANGED_KINDS) or only higher counts (GAP_CHANGED_COUNTS). Its bits are cleared only by
//      a flush that took its snapshot afterwards, and given back when that write fails, so a failed
//      write is retried by the next flush and never loses a gap or a count.
//   4. The gaps file is replaced whole (host_file_replace): readers see the old file or the new.
//   5. Nothing is printed, written or stopped while `lock` is held.
//
// State machine of the gaps file: clean (changed = 0) --a new gap, or a count--> changed
// --gap_flush takes a snapshot--> clean --the write fails--> changed again. gap_flush writes any
// change (the end of a run, a stop, power-off); gap_flush_when_due, which the debug poll calls
// thousands of times a second, writes new kinds at once but higher counts alone only every
// GAP_COUNTS_SECONDS, so a gap the game hits every frame doesn't turn each poll into a write.
//
// Threads: any thread records and flushes; the debug poll flushes on the guest thread, the stop
// helper and the exit hook on whichever thread ends the process. `lock` guards the table;
// `flush_lock` lets one flush write at a time. gap_describe only tries `lock`, so a bug report
// taken while another thread holds it cannot deadlock. The fault handler never records gaps (it
// may not take locks): stray pages are reported later by the debug poll (guest_memory_report).
#include "runtime/runtime.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>

#define GAP_SLOTS 2048u
#define GAP_SLOT_MASK (GAP_SLOTS - 1)
#define GAP_MOST_USED 1536u
#define GAP_FNV_PRIME 0x01000193u
#define GAP_FNV_SEED 0x811C9DC5u
#define GAP_CHANGED_KINDS 1
#define GAP_CHANGED_COUNTS 2
#define GAP_COUNTS_SECONDS 10

struct gap_entry {
    char *key; // owned copy; null: the entry is empty
    uint32_t detail;
    uint32_t first_lr;
    uint64_t count;
};

struct gap_state {
    // The table, under `lock`; cleared only by gap_shutdown.
    pthread_mutex_t lock;
    gap_entry entries[GAP_SLOTS];
    uint32_t used;
    bool full;
    std::atomic<int> changed; // GAP_CHANGED_* bits
    // Writing the file, under `flush_lock`.
    pthread_mutex_t flush_lock;
    bool write_failure_said;
    std::atomic<int64_t> written_second; // the clock's second at the last write
    int64_t (*clock)(void);              // whole seconds of a monotonic clock; tests use a fake one
    // Settings, read once: -1 until read.
    std::atomic<int> strict;
    std::atomic<int> has_path;
    char path[PATH_MAX];
    // Process lifetime: the exit hooks are installed once.
    std::atomic<bool> registered;
};

static constinit gap_state gap = {.lock = PTHREAD_MUTEX_INITIALIZER,
                                  .entries = {},
                                  .used = 0,
                                  .full = false,
                                  .changed = 0,
                                  .flush_lock = PTHREAD_MUTEX_INITIALIZER,
                                  .write_failure_said = false,
                                  .written_second = 0,
                                  .clock = nullptr,
                                  .strict = -1,
                                  .has_path = -1,
                                  .path = {},
                                  .registered = false};

enum gap_outcome {
    GAP_KNOWN,         // counted
    GAP_NEW,           // stored
    GAP_DROPPED_FIRST, // the table is full: dropped, and the warning is due
    GAP_DROPPED,       // the table is full: dropped
};

// ---- settings ----

static bool gap_is_strict(void) {
    int strict = gap.strict.load(std::memory_order_relaxed);
    if (strict < 0) {
        strict = getenv("SKERRY_GAPS_STRICT") != nullptr;
        gap.strict.store(strict, std::memory_order_relaxed);
    }
    return strict == 1;
}

// The gaps file's path, or null when none is set. Called under flush_lock, which also makes the
// one reading of SKERRY_GAPS safe.
static const char *gap_file_path(void) {
    if (gap.has_path.load() < 0) {
        const char *path = getenv("SKERRY_GAPS");
        bool usable = path && *path && strlen(path) < sizeof gap.path;
        if (usable)
            snprintf(gap.path, sizeof gap.path, "%s", path);
        else if (path && *path)
            fprintf(stderr, "gaps: the path in SKERRY_GAPS is too long, so no gaps file is written\n");
        gap.has_path.store(usable ? 1 : 0);
    }
    return gap.has_path.load() == 1 ? gap.path : nullptr;
}

// ---- recording ----

static uint32_t gap_hash(const char *key, uint32_t detail) {
    uint32_t hash = detail ^ GAP_FNV_SEED;
    for (const unsigned char *byte = (const unsigned char *)key; *byte; byte++)
        hash = (hash ^ *byte) * GAP_FNV_PRIME;
    return hash;
}

// The entry holding the gap, or the empty entry where it belongs (keeps invariant 1). Under `lock`.
static gap_entry *gap_find_entry(const char *key, uint32_t detail) {
    uint32_t hash = gap_hash(key, detail);
    for (uint32_t step = 0;; step++) {
        gap_entry *entry = &gap.entries[(hash + step) & GAP_SLOT_MASK];
        if (!entry->key || (entry->detail == detail && strcmp(entry->key, key) == 0))
            return entry;
    }
}

static gap_outcome gap_store(gap_entry *entry, const char *key, uint32_t detail) {
    if (gap.used >= GAP_MOST_USED || !(entry->key = strdup(key))) {
        bool first = !gap.full;
        gap.full = true;
        if (first)
            gap.changed.fetch_or(GAP_CHANGED_KINDS);
        return first ? GAP_DROPPED_FIRST : GAP_DROPPED;
    }
    entry->detail = detail;
    entry->first_lr = cpu()->lr;
    entry->count = 1;
    gap.used++;
    gap.changed.fetch_or(GAP_CHANGED_KINDS);
    return GAP_NEW;
}

static gap_outcome gap_record(const char *key, uint32_t detail) {
    pthread_mutex_lock(&gap.lock);
    gap_entry *entry = gap_find_entry(key, detail);
    gap_outcome outcome = GAP_KNOWN;
    if (entry->key) {
        entry->count++;
        if (!(gap.changed.load(std::memory_order_relaxed) & GAP_CHANGED_COUNTS))
            gap.changed.fetch_or(GAP_CHANGED_COUNTS);
    } else
        outcome = gap_store(entry, key, detail);
    pthread_mutex_unlock(&gap.lock);
    return outcome;
}

static void gap_flush_at_exit(void) { gap_flush(); }

// The first gap installs the flushes that run when the process ends: at a normal exit, and from
// the stop helper, which ends the process without running exit hooks.
static void gap_register_flushes(void) {
    if (gap.registered.load(std::memory_order_relaxed) || gap.registered.exchange(true))
        return;
    atexit(gap_flush_at_exit);
    stop_on_exit(gap_flush);
}

static void gap_report(const char *key, uint32_t detail, bool print) {
    gap_register_flushes();
    gap_outcome outcome = gap_record(key, detail);
    if (outcome == GAP_DROPPED_FIRST)
        fprintf(stderr, "gap: too many kinds to keep, so later ones aren't listed\n");
    if (outcome != GAP_NEW)
        return;
    if (print)
        fprintf(stderr, "gap: %s 0x%x\n", key, detail);
    if (gap_is_strict()) {
        gap_flush();
        stop_now(STOP_STRICT_GAP, "%s isn't done yet (see docs/hardware_inventory.md)\n", key);
    }
}

void gap_hit(const char *key, uint32_t detail) { gap_report(key, detail, true); }

void gap_note(const char *key, uint32_t detail) { gap_report(key, detail, false); }

// ---- snapshots, the file and the listing ----

struct gap_snapshot {
    gap_entry entries[GAP_SLOTS];
    bool full;
};

// Copies the table; the keys stay owned by the table (invariant 2). Under `lock`.
static void gap_take_snapshot(gap_snapshot *snapshot) {
    memcpy(snapshot->entries, gap.entries, sizeof gap.entries);
    snapshot->full = gap.full;
}

static void gap_append(std::string *text, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void gap_append(std::string *text, const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length < 0)
        return;
    if ((size_t)length < sizeof line) {
        text->append(line, (size_t)length);
        return;
    }
    // A long key: format again at full size.
    std::string wide((size_t)length + 1, '\0');
    va_start(args, format);
    vsnprintf(wide.data(), wide.size(), format, args);
    va_end(args);
    text->append(wide.data(), (size_t)length);
}

static void gap_write_text(const gap_snapshot *snapshot, std::string *text) {
    text->append("# id detail count first_lr\n");
    for (const gap_entry &entry : snapshot->entries) {
        if (entry.key)
            gap_append(text, "%s 0x%x %llu 0x%08x\n", entry.key, entry.detail, (unsigned long long)entry.count,
                       entry.first_lr);
    }
    if (snapshot->full)
        text->append("limit.gap_table 0x0 1 0x00000000\n");
}

static void gap_say_write(const char *path, host_file_outcome outcome, int error) {
    if (outcome == HOST_FILE_SAVED) {
        gap.write_failure_said = false;
        return;
    }
    if (gap.write_failure_said)
        return;
    gap.write_failure_said = true;
    fprintf(stderr, "gaps: can't write %s: %s (kept, and tried again)\n", path, strerror(error));
}

static int64_t gap_monotonic_second(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return (int64_t)now.tv_sec;
}

static int64_t gap_now_second(void) { return gap.clock ? gap.clock() : gap_monotonic_second(); }

// Writes the table when it changed in a way `wanted` names (GAP_CHANGED_* bits). Serialised on
// flush_lock; keeps invariant 3.
static void gap_write_if(int wanted) {
    pthread_mutex_lock(&gap.flush_lock);
    const char *path = gap_file_path();
    gap_snapshot *snapshot = path ? (gap_snapshot *)malloc(sizeof(gap_snapshot)) : nullptr;
    int taken = 0;
    if (snapshot) {
        pthread_mutex_lock(&gap.lock);
        if (gap.changed.load() & wanted)
            taken = gap.changed.exchange(0);
        if (taken)
            gap_take_snapshot(snapshot);
        pthread_mutex_unlock(&gap.lock);
    }
    if (taken) {
        std::string text;
        gap_write_text(snapshot, &text);
        host_file_outcome outcome = host_file_replace(path, ".new", text.data(), text.size());
        int error = errno;
        if (outcome != HOST_FILE_SAVED)
            gap.changed.fetch_or(taken);
        gap.written_second.store(gap_now_second(), std::memory_order_relaxed);
        gap_say_write(path, outcome, error);
    }
    free(snapshot);
    pthread_mutex_unlock(&gap.flush_lock);
}

static bool gap_nothing_to_write(int changed) {
    return changed == 0 || gap.has_path.load(std::memory_order_relaxed) == 0;
}

void gap_flush(void) {
    if (!gap_nothing_to_write(gap.changed.load(std::memory_order_acquire)))
        gap_write_if(GAP_CHANGED_KINDS | GAP_CHANGED_COUNTS);
}

void gap_flush_when_due(void) {
    int changed = gap.changed.load(std::memory_order_acquire);
    if (gap_nothing_to_write(changed))
        return;
    if (changed & GAP_CHANGED_KINDS)
        gap_write_if(GAP_CHANGED_KINDS);
    else if (gap_now_second() - gap.written_second.load(std::memory_order_relaxed) >= GAP_COUNTS_SECONDS)
        gap_write_if(GAP_CHANGED_COUNTS);
}

void gap_describe(FILE *file) {
    if (pthread_mutex_trylock(&gap.lock) != 0) {
        fputs("(gap table busy)\n", file);
        return;
    }
    gap_snapshot *snapshot = (gap_snapshot *)malloc(sizeof(gap_snapshot));
    uint32_t used = gap.used;
    if (snapshot)
        gap_take_snapshot(snapshot);
    pthread_mutex_unlock(&gap.lock);
    if (!snapshot) {
        fputs("(no memory to list the gaps)\n", file);
        return;
    }
    for (const gap_entry &entry : snapshot->entries) {
        if (entry.key)
            fprintf(file, "gap %s 0x%x x%llu first from %08x\n", entry.key, entry.detail,
                    (unsigned long long)entry.count, entry.first_lr);
    }
    if (used == 0)
        fputs("(none)\n", file);
    free(snapshot);
}

// ---- module ----

void gap_shutdown(void) {
    pthread_mutex_lock(&gap.flush_lock);
    pthread_mutex_lock(&gap.lock);
    for (gap_entry &entry : gap.entries) {
        free(entry.key);
        entry = {};
    }
    gap.used = 0;
    gap.full = false;
    gap.changed.store(0);
    gap.write_failure_said = false;
    gap.written_second.store(0);
    gap.clock = nullptr;
    gap.strict.store(-1);
    gap.has_path.store(-1);
    pthread_mutex_unlock(&gap.lock);
    pthread_mutex_unlock(&gap.flush_lock);
}

void gap_init(void) { gap_shutdown(); }

uint32_t gap_debug_used(void) {
    pthread_mutex_lock(&gap.lock);
    uint32_t used = gap.used;
    pthread_mutex_unlock(&gap.lock);
    return used;
}

uint64_t gap_debug_count(const char *key, uint32_t detail) {
    pthread_mutex_lock(&gap.lock);
    const gap_entry *entry = gap_find_entry(key, detail);
    uint64_t count = entry->key ? entry->count : 0;
    pthread_mutex_unlock(&gap.lock);
    return count;
}

void gap_debug_use_clock(int64_t (*clock)(void)) { gap.clock = clock; }
