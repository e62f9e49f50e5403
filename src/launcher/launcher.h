// Launcher and diagnostics: the launcher window, bug reports, diagnostic logs, the timeline
// recorder and the execution profile.
//
// Chief header of the launcher subsystem. The diagnostics here are called from every layer (the
// interrupt poll, the graphics stream, audio, the disc), which is why lower subsystems include this
// header for the few calls they make; the diagnostics themselves reach the other subsystems only
// through the `debug_sources` table, chosen at start-up.
#pragma once

#include "runtime/runtime.h"

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// ---- shared constants ----

// The frame statistics' time stages (stage_add) and event notes (stage_note).
enum debug_stage {
    DEBUG_STAGE_STREAM = 0,
    DEBUG_STAGE_PRESENT = 1,
    DEBUG_STAGE_DISC = 2,
    DEBUG_STAGE_AUDIO = 3,
    DEBUG_STAGE_IDLE = 4,
    DEBUG_STAGE_WAITED_FOR_GRAPHICS = 5,
    DEBUG_STAGE_LONGEST_IDLE = 6, // the longest single idle wait of the frame, raised by every idle add
    DEBUG_STAGE_COUNT = 7,
};

enum debug_note {
    DEBUG_NOTE_PEEKS = 0,
    DEBUG_NOTE_POKES = 1,
    DEBUG_NOTE_BOX_READS = 2,
    DEBUG_NOTE_COPIES_TOUCHED = 3,
    DEBUG_NOTE_TOKEN_READS = 4,
    DEBUG_NOTE_COUNT = 5,
};

#define DEBUG_TICKS_PER_SECOND 60750000ull
#define DEBUG_TICKS_PER_MS 60750.0

// ---- shared records ----

// The graphics counters of the past second (the activity line).
struct debug_graphics_second {
    uint32_t draws, copies, to_screen, draw_done, new_shaders;
    double slowest_ms, worst_frame_ms;
    uint32_t passes, new_pipelines, drains, waited_reads;
};

// The sound ring's counters of the past second (the sound line). fill_low is 0xFFFFFFFF when the
// ring was never seen playing.
struct debug_sound_second {
    uint32_t fill_low, fill_high, ran_dry, silence_played, samples_dropped, times_let_go;
};

// ---- function tables ----

// What the diagnostics read from the other subsystems. Start-up chooses one table; until a
// subsystem exists its slot is the stand-in of `debug_own_sources`.
struct debug_sources {
    uint64_t (*time_base)(void);          // ticks of the 60.75 MHz time base now
    int32_t (*decrementer)(void);         // the guest decrementer's value now
    uint64_t (*work_cycles_taken)(void);  // the work charged since the last call
    void (*stream_report)(void);          // the graphics stream's state, to standard error
    void (*take_graphics_second)(debug_graphics_second *out); // swaps the counters out and clears them
    void (*take_sound_second)(debug_sound_second *out);       // likewise
    void (*diag_start)(void);             // a game runs: bug reports may start their threads
    void (*diag_frame)(void);             // a picture was finished
};

// The stand-ins: the host's monotonic clock for the time base and nothing else to report.
extern const debug_sources debug_own_sources;

// ---- debug.cpp: thread dump, frame statistics, the diagnostics poll, the call trace ----

extern "C" {
// Called on entry to a traced guest function by translated code built with call tracing.
void debug_trace_call(uint32_t address);
}
// Chooses the sources (null: debug_own_sources). Called by start-up, or by a test.
void debug_use_sources(const debug_sources *sources);
// Clears the statistics and forgets the settings read (tests).
void debug_init(void);
void debug_shutdown(void);
// The game's threads and the interrupt state, to a file; debug_threads adds the graphics stream's
// state and writes to standard error. Safe off the guest thread: reads only guest RAM and
// side-effect-free register peeks.
void debug_threads_to(FILE *file);
void debug_threads(void);
// Asks for a thread dump at the next diagnostics poll (the control pipe's "threads").
void debug_request_threads(void);
// The diagnostics poll, first in every interrupt poll, on the guest thread; `second` is the whole
// seconds of guest time since the first poll.
void debug_poll(uint64_t second);
// Reports an unsupported graphics setting: a gap, and one log line per new (what, value).
void debug_unsupported(const char *key, const char *what, uint32_t value);
// Frame statistics: time spent in a stage, an event counted, a picture finished (with its length)
// and a picture shown in the window. Any thread; these are statistics and may lose an update.
void stage_add(int stage, uint64_t ticks);
void stage_note(int note);
void stage_frame(double ms);
void stage_shown(void);
// Registers the calling thread (slot 0-3) so slow-frame lines count how often it was preempted.
void stage_sample_thread(int slot);

// ---- timeline.cpp: the timeline recorder ----

#define TIMELINE_MARKS 0x100000u
#define TIMELINE_PATH_BYTES 4096u

// A recording asked for by SKERRY_TIMELINE ("first:count:path").
struct timeline_setting {
    uint32_t first_frame;
    uint32_t frame_count;
    char path[TIMELINE_PATH_BYTES];
};

// Reads SKERRY_TIMELINE and arms a recording; runs before `main`.
void timeline_start(void);
// Parses a SKERRY_TIMELINE value. False for text that isn't "first:count:path" with a path that
// fits; a zero count or empty path parses but arms nothing.
[[nodiscard]] bool timeline_parse_setting(const char *text, timeline_setting *setting);
// Asks for a recording of the next `frames` frames into the file; ignored while one is pending or
// running, or when frames is 0.
void timeline_request(uint32_t frames, const char *path);
// Marks an event: phase 'B' (begin), 'E' (end) or 'i' (instant). `name` must be a constant string.
// Any thread; nothing is recorded while no recording runs.
void timeline_mark(const char *name, char phase);
// The same, with up to four guest return addresses (0 when absent).
void timeline_mark_calls(const char *name, char phase, const uint32_t calls[4]);
// Called for every picture shown: counts frames, starts and ends recordings, writes the file.
void timeline_frame_shown(void);
// True while a recording runs (callers skip building call chains otherwise).
bool timeline_is_on(void);
// Ends any recording without writing it and forgets the state (tests).
void timeline_init(void);
void timeline_shutdown(void);
// How many marks the current or last recording took (tests).
uint32_t timeline_debug_used(void);

// ---- profile.cpp: the execution profile ----

// Loads the profile of the running title (when its library counts calls) and starts saving it
// every 10 seconds and at exit. Called by start-up after the title library is loaded.
void profile_start(void);
// Writes the profile: earlier runs' counts plus this run's. Any thread; saves serialise.
void profile_save(void);
// Stops the saver and forgets the loaded counts (tests).
void profile_shutdown(void);

enum profile_read_outcome {
    PROFILE_READ_DONE,          // entries added; `unmatched` counts those that match nothing
    PROFILE_READ_OTHER_PROGRAM, // the identity line is missing or names another program
};

// The counts of earlier runs, in the shapes of the title record: one per function-table entry and,
// for each module with counters, one per native function of the module (null for other modules).
struct profile_counts {
    uint64_t *functions;
    uint64_t **in_module;
};

// Adds the entries of a profile's text to the counts for `record`. Never reads past `length`.
[[nodiscard]] profile_read_outcome profile_read(const char *text, size_t length, const title_record *record,
                                                profile_counts *counts, uint32_t *unmatched);
