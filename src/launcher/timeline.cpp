// The timeline recorder: what every thread did, frame by frame, as a trace file.
//
// Code all over the runtime marks the start and end of its work ("present", "handed work", "game
// idle") and instant events ("interrupt taken", "frame shown"). While a recording runs, each mark
// takes the next of TIMELINE_MARKS records with the monotonic time, the mark's name, a small
// number for the host thread and up to four guest return addresses. A recording covers a run of
// frames: SKERRY_TIMELINE ("first:count:path") arms one at start, and the control pipe's
// "timeline <count> <path>" asks for one over the next frames. At its last frame the records are
// written as a trace-event JSON file that chrome://tracing and Perfetto open.
//
// State machine, under `lock`:
//   idle --timeline_start / a request taken by timeline_frame_shown (timeline_arm)--> armed
//   armed --the first frame is shown (timeline_begin)--> recording
//   recording --the last frame is shown (timeline_finish: file written)--> idle
//
// Invariants:
//   1. `marks` is allocated while armed or recording, and freed only once no mark is in flight.
//   2. A mark claims a record only while `on` is set, and counts itself in `in_flight` from before
//      it checks `on` until its record is filled. The writer clears `on` and then waits for
//      `in_flight` to drain, so it never reads a record that was claimed but not yet filled, and no
//      late mark writes into a later recording.
//   3. At most TIMELINE_MARKS records are taken; later marks are dropped.
//
// Threads: marks come from any thread and take no lock; timeline_frame_shown runs on the thread
// that shows pictures and writes the file there; timeline_request comes from the control pipe's
// thread; timeline_start runs before `main`.
#include "launcher/launcher.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>

#define TIMELINE_CALLS 4

struct timeline_record {
    uint64_t time_ns;
    const char *name;
    uint32_t thread;
    char phase;
    uint32_t calls[TIMELINE_CALLS];
};

enum timeline_phase {
    TIMELINE_IDLE,
    TIMELINE_ARMED,
    TIMELINE_RECORDING,
};

struct timeline_state {
    // Marks, from any thread (invariant 2).
    timeline_record *marks;
    std::atomic<uint32_t> used;
    std::atomic<bool> on;
    std::atomic<uint32_t> in_flight;
    std::atomic<uint32_t> threads;
    // Frames, recordings and requests, under `lock`.
    pthread_mutex_t lock;
    timeline_phase phase;
    uint64_t frame;
    uint64_t first_frame;
    uint64_t last_frame;
    char path[TIMELINE_PATH_BYTES];
    uint32_t requested;
    char requested_path[TIMELINE_PATH_BYTES];
};

static constinit timeline_state timeline = {.lock = PTHREAD_MUTEX_INITIALIZER};
static thread_local uint32_t timeline_thread_number = 0;

// ---- marks ----

static uint64_t timeline_now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

static uint32_t timeline_thread(void) {
    if (timeline_thread_number == 0)
        timeline_thread_number = timeline.threads.fetch_add(1) + 1;
    return timeline_thread_number;
}

static void timeline_fill(timeline_record *record, const char *name, char phase, const uint32_t *calls) {
    record->time_ns = timeline_now_ns();
    record->name = name;
    record->thread = timeline_thread();
    record->phase = phase;
    for (int i = 0; i < TIMELINE_CALLS; i++)
        record->calls[i] = calls ? calls[i] : 0;
}

// Keeps invariants 2 and 3.
static void timeline_take(const char *name, char phase, const uint32_t *calls) {
    if (!timeline.on.load(std::memory_order_relaxed))
        return;
    timeline.in_flight.fetch_add(1);
    if (timeline.on.load() && timeline.used.load(std::memory_order_relaxed) < TIMELINE_MARKS) {
        uint32_t index = timeline.used.fetch_add(1, std::memory_order_relaxed);
        if (index < TIMELINE_MARKS)
            timeline_fill(&timeline.marks[index], name, phase, calls);
    }
    timeline.in_flight.fetch_sub(1, std::memory_order_release);
}

void timeline_mark(const char *name, char phase) { timeline_take(name, phase, nullptr); }

void timeline_mark_calls(const char *name, char phase, const uint32_t calls[4]) { timeline_take(name, phase, calls); }

bool timeline_is_on(void) { return timeline.on.load(std::memory_order_relaxed); }

// ---- the trace file ----

static void timeline_write_name(FILE *file, const char *name) {
    for (const unsigned char *c = (const unsigned char *)name; *c; c++) {
        if (*c == '"' || *c == '\\')
            fprintf(file, "\\%c", *c);
        else if (*c < 0x20)
            fprintf(file, "\\u%04x", *c);
        else
            fputc(*c, file);
    }
}

static void timeline_write_event(FILE *file, const timeline_record *record, uint64_t start_ns, bool first) {
    fprintf(file, "%s{\"name\":\"", first ? "" : ",");
    timeline_write_name(file, record->name);
    fprintf(file, "\",\"ph\":\"%c\",\"ts\":%.3f,\"pid\":1,\"tid\":%d%s", record->phase,
            (double)(record->time_ns - start_ns) / 1000.0, (int)record->thread, record->phase == 'i' ? ",\"s\":\"t\"" : "");
    bool any_call = false;
    for (int i = 0; i < TIMELINE_CALLS; i++) {
        if (!record->calls[i])
            continue;
        fprintf(file, "%s%08x", any_call ? " " : ",\"args\":{\"calls\":\"", record->calls[i]);
        any_call = true;
    }
    fputs(any_call ? "\"}}\n" : "}\n", file);
}

// Writes the records; false when the file can't be written whole.
static bool timeline_write(const char *path, const timeline_record *records, uint32_t count) {
    FILE *file = fopen(path, "wbe");
    if (!file)
        return false;
    uint64_t start_ns = count ? records[0].time_ns : 0;
    for (uint32_t i = 1; i < count; i++)
        start_ns = records[i].time_ns < start_ns ? records[i].time_ns : start_ns;
    fputs("{\"traceEvents\":[\n", file);
    for (uint32_t i = 0; i < count; i++)
        timeline_write_event(file, &records[i], start_ns, i == 0);
    fputs("]}\n", file);
    bool written = !ferror(file);
    return fclose(file) == 0 && written;
}

// ---- recordings ----

static void timeline_arm(uint64_t first_frame, uint64_t last_frame, const char *path) {
    timeline_record *marks = (timeline_record *)calloc(TIMELINE_MARKS, sizeof(timeline_record));
    if (!marks) {
        fprintf(stderr, "timeline: no memory for a recording, so none is made\n");
        return;
    }
    timeline.marks = marks;
    timeline.first_frame = first_frame;
    timeline.last_frame = last_frame;
    snprintf(timeline.path, sizeof timeline.path, "%s", path);
    timeline.phase = TIMELINE_ARMED;
}

static void timeline_begin(void) {
    timeline.used.store(0);
    timeline.phase = TIMELINE_RECORDING;
    timeline.on.store(true);
}

// Stops marking and waits for marks in flight (keeps invariants 1 and 2); the number of records.
static uint32_t timeline_stop_marks(void) {
    timeline.on.store(false);
    while (timeline.in_flight.load() != 0)
        sched_yield();
    uint32_t used = timeline.used.load();
    return used < TIMELINE_MARKS ? used : TIMELINE_MARKS;
}

static void timeline_drop(void) {
    free(timeline.marks);
    timeline.marks = nullptr;
    timeline.phase = TIMELINE_IDLE;
}

static void timeline_finish(void) {
    uint32_t count = timeline_stop_marks();
    if (timeline_write(timeline.path, timeline.marks, count))
        fprintf(stderr, "timeline: wrote %u marks to %s\n", count, timeline.path);
    else
        fprintf(stderr, "timeline: can't write %s\n", timeline.path);
    timeline_drop();
}

// A request waiting while nothing is armed becomes the next recording. Under `lock`.
static void timeline_take_request(void) {
    if (timeline.requested == 0 || timeline.phase != TIMELINE_IDLE)
        return;
    uint64_t first = timeline.frame + 1;
    timeline_arm(first, first + timeline.requested, timeline.requested_path);
    timeline.requested = 0;
}

void timeline_frame_shown(void) {
    pthread_mutex_lock(&timeline.lock);
    timeline_take_request();
    timeline.frame++;
    if (timeline.phase == TIMELINE_ARMED && timeline.frame >= timeline.first_frame)
        timeline_begin();
    timeline_mark("frame shown", 'i');
    if (timeline.phase == TIMELINE_RECORDING && timeline.frame >= timeline.last_frame)
        timeline_finish();
    pthread_mutex_unlock(&timeline.lock);
}

void timeline_request(uint32_t frames, const char *path) {
    if (frames == 0 || !path || !*path)
        return;
    if (strlen(path) >= TIMELINE_PATH_BYTES) {
        fprintf(stderr, "timeline: the path %.64s... is too long\n", path);
        return;
    }
    pthread_mutex_lock(&timeline.lock);
    bool busy = timeline.requested != 0 || timeline.phase != TIMELINE_IDLE;
    if (!busy) {
        timeline.requested = frames;
        snprintf(timeline.requested_path, sizeof timeline.requested_path, "%s", path);
    }
    pthread_mutex_unlock(&timeline.lock);
    if (busy)
        fprintf(stderr, "timeline: another recording is pending or running, so this one is ignored\n");
}

// ---- the setting ----

// Reads a decimal number that fits 32 bits; advances the text past it.
static bool timeline_parse_number(const char **text, uint32_t *value) {
    const char *at = *text;
    uint64_t number = 0;
    if (*at < '0' || *at > '9')
        return false;
    for (; *at >= '0' && *at <= '9'; at++) {
        number = number * 10 + (uint64_t)(*at - '0');
        if (number > 0xFFFFFFFFull)
            return false;
    }
    *value = (uint32_t)number;
    *text = at;
    return true;
}

bool timeline_parse_setting(const char *text, timeline_setting *setting) {
    timeline_setting parsed = {};
    const char *at = text;
    if (!timeline_parse_number(&at, &parsed.first_frame) || *at++ != ':')
        return false;
    if (!timeline_parse_number(&at, &parsed.frame_count) || *at++ != ':')
        return false;
    if (strlen(at) >= sizeof parsed.path)
        return false;
    snprintf(parsed.path, sizeof parsed.path, "%s", at);
    *setting = parsed;
    return true;
}

void timeline_start(void) {
    const char *text = getenv("SKERRY_TIMELINE");
    if (!text || !*text)
        return;
    timeline_setting *setting = (timeline_setting *)malloc(sizeof(timeline_setting));
    if (!setting)
        return;
    if (!timeline_parse_setting(text, setting))
        fprintf(stderr, "timeline: SKERRY_TIMELINE should be <first frame>:<frame count>:<path>, not %.200s\n", text);
    else if (setting->frame_count > 0 && setting->path[0]) {
        pthread_mutex_lock(&timeline.lock);
        if (timeline.phase == TIMELINE_IDLE)
            timeline_arm(setting->first_frame, (uint64_t)setting->first_frame + setting->frame_count, setting->path);
        pthread_mutex_unlock(&timeline.lock);
    }
    free(setting);
}

// ---- module ----

void timeline_shutdown(void) {
    pthread_mutex_lock(&timeline.lock);
    timeline_stop_marks();
    timeline_drop();
    timeline.frame = 0;
    timeline.requested = 0;
    timeline.used.store(0);
    pthread_mutex_unlock(&timeline.lock);
}

void timeline_init(void) { timeline_shutdown(); }

uint32_t timeline_debug_used(void) {
    uint32_t used = timeline.used.load();
    return used < TIMELINE_MARKS ? used : TIMELINE_MARKS;
}
