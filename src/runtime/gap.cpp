// Gap reports: what the console does that the runtime does not model.
//
// Each distinct gap (key and detail together) is printed once ("gap: %s 0x%x") and counted every
// time. This first table is small and lives in memory only; the gaps file comes later.
//
// Threads: any thread may record; the table is under one mutex.
#include "runtime/runtime.h"

#include <pthread.h>
#include <stdio.h>

#define GAP_SLOTS 256
#define GAP_KEY_BYTES 64

struct gap_entry {
    char key[GAP_KEY_BYTES];
    uint32_t detail;
    uint64_t count;
};

struct gap_state {
    pthread_mutex_t lock;
    gap_entry entries[GAP_SLOTS];
    int used;
};

static constinit gap_state gap = {.lock = PTHREAD_MUTEX_INITIALIZER, .entries = {}, .used = 0};

// Counts the gap; true when it was new.
static bool gap_record(const char *key, uint32_t detail) {
    pthread_mutex_lock(&gap.lock);
    for (int i = 0; i < gap.used; i++) {
        if (gap.entries[i].detail == detail && strncmp(gap.entries[i].key, key, GAP_KEY_BYTES - 1) == 0) {
            gap.entries[i].count++;
            pthread_mutex_unlock(&gap.lock);
            return false;
        }
    }
    if (gap.used < GAP_SLOTS) {
        gap_entry *entry = &gap.entries[gap.used++];
        snprintf(entry->key, sizeof entry->key, "%s", key);
        entry->detail = detail;
        entry->count = 1;
    }
    pthread_mutex_unlock(&gap.lock);
    return true;
}

void gap_hit(const char *key, uint32_t detail) {
    if (gap_record(key, detail))
        fprintf(stderr, "gap: %s 0x%x\n", key, detail);
}

void gap_note(const char *key, uint32_t detail) { gap_record(key, detail); }

void gap_flush(void) {}
