// Launcher and diagnostics: the launcher window, bug reports, diagnostic logs, the timeline
// recorder and the execution profile.
//
// The launcher's settings record (`launcher_settings`) is declared with the window, which reads it
// once a second; this subsystem owns its file, its defaults and the environment it sets.
//
// Chief header of the launcher subsystem. The diagnostics here are called from every layer (the
// interrupt poll, the graphics stream, audio, the disc), which is why lower subsystems include this
// header for the few calls they make; the diagnostics themselves reach the other subsystems only
// through the `debug_sources` table, chosen at start-up.
#pragma once

#include "runtime/runtime.h"
#include "window/window.h"

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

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

// ---- launcher.cpp: the settings file, the folders and the environment for a game ----

#define LAUNCHER_SETTINGS_FILE "launcher-settings.ini"
#define LAUNCHER_VOLUME_MOST 200
// Lines longer than this are not settings lines and are skipped whole.
#define LAUNCHER_LINE_MOST 699

// Where the launcher's files are. `app` is the executable's folder (the packer sits beside the
// executable). The per-user files (settings, controllers.ini, games, saves, backups, logs) live
// there too while it is writable (the portable layout); otherwise settings and controls go to
// `$XDG_CONFIG_HOME/morrow` and the rest to `$XDG_DATA_HOME/morrow`.
struct launcher_folders {
    char app[PATH_MAX];
    char config[PATH_MAX];
    char data[PATH_MAX];
    bool portable;
};

// The folders for an executable folder: portable when `app` is writable, else the XDG folders
// from the environment (false when neither XDG variable nor HOME is set).
[[nodiscard]] bool launcher_folders_for(const char *app, launcher_folders *folders);
// The executable's folder into the buffer; false when the path doesn't fit or has no separator.
[[nodiscard]] bool launcher_app_folder(char *buffer, size_t size);
// The folders of this process (found once, or chosen by launcher_use_folders); null when the
// executable's folder can't be found.
const launcher_folders *launcher_folders_get(void);
// Tests: use these folders instead of the executable's (null: find them again).
void launcher_use_folders(const launcher_folders *folders);
// "<config>/launcher-settings.ini" and the like; false when the result doesn't fit.
[[nodiscard]] bool launcher_config_path(const char *name, char *buffer, size_t size);
[[nodiscard]] bool launcher_data_path(const char *name, char *buffer, size_t size);
// Makes a folder and the folders on the way to it; true when it exists afterwards.
[[nodiscard]] bool launcher_make_folders(const char *path);

void launcher_defaults(launcher_settings *settings);
// Defaults, then each known line of the text; never reads past `length`.
void launcher_settings_from_text(const char *text, size_t length, launcher_settings *settings);
// The file's text for the settings; the returned length, or 0 when it doesn't fit. A text value
// holding a line break is written empty, so no value can add lines of its own.
size_t launcher_settings_text(const launcher_settings *settings, char *buffer, size_t size);
// Defaults, then the settings file when it can be read. Any thread.
void launcher_load(launcher_settings *settings);
// Replaces the settings file whole (a temporary file renamed over it, so a reader never sees half
// a file); true when it was written.
[[nodiscard]] bool launcher_save(const launcher_settings *settings);
// Sets the SKERRY_ variables for the settings, each only when it isn't set already.
void launcher_apply_env(const launcher_settings *settings);
// True for the flag words "yes", "true", "1", "on" (exactly).
bool launcher_flag_is_on(const char *text);
void launcher_init(void);
void launcher_shutdown(void);

// ---- launcher_output.cpp: the build's output, as lines ----

#define LAUNCHER_OUTPUT_LINE_BYTES 1024

enum launcher_output_line_kind {
    LAUNCHER_OUTPUT_LINE_EMPTY,
    LAUNCHER_OUTPUT_LINE_PROGRESS, // "[done/total] ...": moves the bar, not shown in the log
    LAUNCHER_OUTPUT_LINE_HEADING,  // "== text": the status shows the text; logged too
    LAUNCHER_OUTPUT_LINE_TEXT,     // logged
};

// The line being assembled from output that arrives in pieces of any size.
struct launcher_output {
    char line[LAUNCHER_OUTPUT_LINE_BYTES];
    size_t length;
};

typedef void (*launcher_output_line_fn)(void *context, const char *line);
// Adds the bytes; every carriage return or line feed finishes the line so far and hands it to
// `finished` (empty lines too). Characters past 1023 in one line are dropped.
void launcher_output_take(launcher_output *output, const char *bytes, size_t count, launcher_output_line_fn finished, void *context);
// What a finished line is; for progress, the percentage (clamped to 0-100), done and total.
launcher_output_line_kind launcher_output_classify(const char *line, int *percent, int *done, int *total);

// ---- launcher_build.cpp: running the packer (or any command) on the build thread ----

// What the build thread hands the window. Called on the build thread; the window copies and wakes.
struct launcher_build_sink {
    void (*text)(void *context, const char *bytes, size_t count);
    void (*ended)(void *context, bool succeeded);
    void *context;
};

// One step: a heading, a program with its arguments (argv[0] is looked up on PATH when it has no
// "/"), the folder it runs in and the build log (started afresh) that receives its raw output.
struct launcher_build_step {
    const char *title;
    const char *const *argv; // null-terminated
    const char *folder;
    const char *log_path;
};

// Starts a program (argv[0] looked up on PATH when it has no "/") with its output and error into
// `out` (unless it is -1), in `folder` (unless null), with default signal handling, in a process
// group of its own, or in a session of its own when `own_session`. The process id, or 0.
pid_t launcher_build_spawn(const char *const *argv, const char *folder, int out, bool own_session);
// Starts the step on the build thread. False (and nothing runs) while a build runs or when the
// thread can't be started. The command runs in a process group of its own, its output and error
// into one pipe.
[[nodiscard]] bool launcher_build_start(const launcher_build_step *step, const launcher_build_sink *sink);
bool launcher_build_is_running(void);
// Ends the build: its whole process group is sent SIGTERM and, after a grace period, SIGKILL; the
// thread is joined (the sink's `ended` has run with false). Nothing when no build runs.
void launcher_build_stop(void);
// Waits for the build thread to end (tests, and after launcher_build_stop).
void launcher_build_wait(void);
// Stop any build (tests: a fresh module).
void launcher_build_init(void);
void launcher_build_shutdown(void);
// The process group of the running command (0 when none); tests.
int launcher_build_debug_group(void);

// ---- launcher_games.cpp: the game list, disc images, backups and starting a game ----

#define LAUNCHER_GAMES_MOST 128
#define LAUNCHER_GAMES_NAME_BYTES 256
#define LAUNCHER_GAMES_BACKUPS_KEPT 10

struct launcher_games {
    char names[LAUNCHER_GAMES_MOST][LAUNCHER_GAMES_NAME_BYTES]; // without ".skd", sorted
    int count;
};

enum launcher_games_image_check {
    LAUNCHER_GAMES_IMAGE_OK,
    LAUNCHER_GAMES_IMAGE_MISSING,   // "That file can't be found..."
    LAUNCHER_GAMES_IMAGE_NOT_IMAGE, // not something the packer reads
};

// The games in a folder: every "*.skd" file (a build in progress writes another name).
void launcher_games_list(const char *games_folder, launcher_games *games);
// Strips surrounding white space and double quotes from a typed path, in place.
void launcher_games_clean_path(char *path);
// Whether the packer can take the path: a folder (an extracted disc) or an ".iso"/".gcm" image.
launcher_games_image_check launcher_games_check_image(const char *path);
// The game's name for an image path: the file name without its extension (for an extracted
// disc's "sys" folder, the folder above it). False when nothing usable is left.
[[nodiscard]] bool launcher_games_name_of(const char *path, char *name, size_t size);
// Copies the saves folder into "<backups>/YYYYMMDD-HHMMSS" (local time of `now`) and removes the
// oldest backups beyond LAUNCHER_GAMES_BACKUPS_KEPT. Only folders named like a backup are ever removed.
[[nodiscard]] bool launcher_games_back_up(const char *saves, const char *backups, time_t now);
// Starts `executable` on the game file with its output and error into the log file, in its own
// session, in `folder`. The process id, or 0 when it couldn't be started.
int launcher_games_start(const char *executable, const char *game_file, const char *folder, const char *log_path);
// Opens a file or folder with the desktop's handler (xdg-open); false when there is none.
[[nodiscard]] bool launcher_games_open_with_desktop(const char *path);

// ---- launcher_window.cpp: the launcher window ----

// Runs the launcher window until it is closed or a game is started: 0 then, 1 when the application
// folder can't be found or there is no display. `settings_first` shows the Settings tab first.
int launcher_run(bool settings_first);
// True when a Shift key is held on the display (false without one).
bool launcher_window_shift_is_held(void);

// ---- launcher_standins.cpp: features that arrive later ----
// Weak definitions that say the feature isn't available yet; the real ones replace them.

// Adds the game to the Steam library: 1 added, 2 already there, 0 failed; `message` always gets
// the text to show.
int steam_add_shortcut(const char *app_folder, const char *exe_path, const char *launch_options, char *message, size_t message_size);
// Makes one bug report (opening its folder when asked); true when a report was written.
bool diag_report(const char *reason, bool open_folder);
