// Diagnostics of a running game: the thread dump, frame statistics, the diagnostics poll, reports
// of unsupported graphics settings and the call trace.
//
// What it does:
//   - The thread dump (debug_threads_to) prints the interrupt state and walks the game operating
//     system's list of active threads in guest memory, with each thread's saved registers and the
//     return addresses of its stack frames. Bug reports take it on their own threads, so it reads
//     registers only through hw_peek (no side effects) and guest memory only inside guest RAM.
//   - Frame statistics: stage_add/stage_note sum time and count events per picture; stage_frame
//     logs per-frame lines (SKERRY_FRAME_LOG), slow frames (over 20 ms, always) and 600-frame sums
//     of the waits for graphics (SKERRY_SLOW_SAMPLES), then clears the sums.
//   - The diagnostics poll runs first in every interrupt poll: it starts bug-report support, writes
//     a thread dump when one was asked for, turns stray guest pages into gaps and flushes the gaps
//     file; once per second of guest time it logs the activity and sound lines and, at
//     SKERRY_DUMP_AFTER, one thread dump.
//   - The call trace (debug_trace_call) numbers and prints calls of traced guest functions, or
//     tallies them (SKERRY_TRACE_TALLY), with extra dumps for two functions of one game's own code.
// What it leaves out: everything it knows of other subsystems comes through `debug_sources`.
//
// Invariants:
//   1. Guest memory is read only through debug_read_span, which refuses any span not wholly inside
//      cached MEM1 (0x80000000-0x817FFFFF) or MEM2 (0x90000000-0x93FFFFFF), or guest memory that
//      is not set up; printed guest strings are bounded and printable.
//   2. The thread walk ends: at most DEBUG_MOST_THREADS threads and DEBUG_MOST_FRAMES frames each.
//   3. An idle poll (nothing asked for, the second unchanged, the gap table unchanged) does no I/O.
//   4. Settings are read once, on first use, under `settings_lock`.
//
// Threads: stage_* run on the guest, graphics and audio threads; their sums are relaxed atomics
// updated by load and store, so a concurrent update may be lost (these are statistics). The poll
// and the call trace run on the guest thread. The thread dump runs on any thread. Unsupported
// settings are remembered under `unsupported_lock`.
#include "launcher/launcher.h"

#include "hardware/hardware.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#define DEBUG_MOST_THREADS 32
#define DEBUG_MOST_FRAMES 20
#define DEBUG_SLOW_FRAME_MS 20.0
#define DEBUG_SAMPLE_FRAMES 600u
#define DEBUG_SAMPLED_THREADS 4
#define DEBUG_UNSUPPORTED_PAIRS 256
#define DEBUG_TALLY_ADDRESSES 64
#define DEBUG_TALLY_TICKS 607500000ull // 10 s
#define DEBUG_TRACE_CALLS 4000u
#define DEBUG_SCRIPT_OBJECTS 512
#define DEBUG_GUEST_TEXT_BYTES 64u
#define DEBUG_WORK_PER_MS 486000.0

// Registers and low-memory words of the console and its operating system.
#define DEBUG_PI_CAUSE 0xCC003000u
#define DEBUG_PI_MASK 0xCC003004u
#define DEBUG_PE_STATUS 0xCC00100Au
#define DEBUG_OS_MASK_WORDS 0x800000C4u
#define DEBUG_OS_ACTIVE_THREADS 0x800000DCu
#define DEBUG_OS_CURRENT_THREAD 0x800000E4u
// The game operating system's thread record.
#define DEBUG_THREAD_SAVED_R1 0x004u
#define DEBUG_THREAD_SAVED_LR 0x084u
#define DEBUG_THREAD_SAVED_PC 0x198u
#define DEBUG_THREAD_STATE 0x2C8u
#define DEBUG_THREAD_PRIORITY 0x2D0u
#define DEBUG_THREAD_BASE_PRIORITY 0x2D4u
#define DEBUG_THREAD_QUEUE 0x2DCu
#define DEBUG_THREAD_NEXT_ACTIVE 0x2FCu
#define DEBUG_THREAD_BYTES 0x300u
// The two functions of one game's code whose arguments the call trace dumps, and what it reads.
#define DEBUG_TRACE_MATRIX_FUNCTION 0x801213D0u
#define DEBUG_TRACE_MATRIX_WORDS 12u
#define DEBUG_TRACE_SCRIPT_FUNCTION 0x80116004u
#define DEBUG_SCRIPT_NAME_POINTER 0x00u
#define DEBUG_SCRIPT_KIND_POINTER 0x04u
#define DEBUG_SCRIPT_WORDS 0x08u // three words
#define DEBUG_SCRIPT_QUEUE 0x14u
#define DEBUG_SCRIPT_RULES 0x18u
#define DEBUG_SCRIPT_NAME 0x24u
#define DEBUG_SCRIPT_NAME_BYTES 24u
#define DEBUG_SCRIPT_FLAGS 0x3Cu // six words
#define DEBUG_SCRIPT_BYTES 0x54u

struct debug_settings {
    int frame_log;          // SKERRY_FRAME_LOG as a number; 0 when unset
    bool slow_samples;      // SKERRY_SLOW_SAMPLES set
    bool activity;          // SKERRY_ACTIVITY set
    bool trace_tally;       // SKERRY_TRACE_TALLY set
    bool dump_after_set;    // SKERRY_DUMP_AFTER holds a number
    uint64_t dump_after;
    uint64_t trace_from;    // SKERRY_TRACE_FROM, 0 when unset
};

struct debug_unsupported_pair {
    const char *what;
    uint32_t value;
};

struct debug_state {
    // Chosen at start-up.
    std::atomic<const debug_sources *> sources;
    // Settings (invariant 4).
    pthread_mutex_t settings_lock;
    std::atomic<bool> settings_read;
    debug_settings settings;
    // The current frame's statistics, from any thread.
    std::atomic<uint64_t> stage_ticks[DEBUG_STAGE_COUNT];
    std::atomic<uint32_t> notes[DEBUG_NOTE_COUNT];
    // 600-frame sums, the presenting thread's.
    uint64_t sample_waited_ticks;
    uint32_t sample_notes[DEBUG_NOTE_TOKEN_READS];
    uint32_t sample_frames;
    uint64_t last_shown_tick;
    // Threads whose preemptions slow-frame lines count: /proc status files, -1 when unused.
    std::atomic<int> sampled_status[DEBUG_SAMPLED_THREADS];
    long sampled_preempted[DEBUG_SAMPLED_THREADS];
    // The poll, the guest thread's.
    std::atomic<bool> threads_requested;
    bool poll_seen;
    uint64_t last_second;
    bool dump_after_done;
    // Unsupported graphics settings already logged.
    pthread_mutex_t unsupported_lock;
    debug_unsupported_pair unsupported[DEBUG_UNSUPPORTED_PAIRS];
    int unsupported_count;
    // The call trace, the guest thread's.
    uint32_t tally_address[DEBUG_TALLY_ADDRESSES];
    long tally_count[DEBUG_TALLY_ADDRESSES];
    int tally_used;
    uint64_t tally_printed_tick;
    uint64_t trace_number;
    uint64_t trace_first_tick;
    uint32_t scripts_seen[DEBUG_SCRIPT_OBJECTS];
    int scripts_seen_count;
};

static constinit debug_state debug = {.sources = nullptr,
                                      .settings_lock = PTHREAD_MUTEX_INITIALIZER,
                                      .sampled_status = {-1, -1, -1, -1},
                                      .unsupported_lock = PTHREAD_MUTEX_INITIALIZER};

static const debug_sources *debug_from(void) {
    const debug_sources *sources = debug.sources.load(std::memory_order_acquire);
    return sources ? sources : &debug_own_sources;
}

void debug_use_sources(const debug_sources *sources) { debug.sources.store(sources, std::memory_order_release); }

// ---- settings ----

static bool debug_env_number(const char *name, uint64_t *value) {
    const char *text = getenv(name);
    if (!text || !*text)
        return false;
    char *end = nullptr;
    unsigned long long number = strtoull(text, &end, 10);
    if (*end != 0 || text[0] == '-')
        return false;
    *value = number;
    return true;
}

static void debug_read_settings(debug_settings *settings) {
    uint64_t number = 0;
    const char *frame_log = getenv("SKERRY_FRAME_LOG");
    settings->frame_log = frame_log ? atoi(frame_log) : 0;
    settings->slow_samples = getenv("SKERRY_SLOW_SAMPLES") != nullptr;
    settings->activity = getenv("SKERRY_ACTIVITY") != nullptr;
    settings->trace_tally = getenv("SKERRY_TRACE_TALLY") != nullptr;
    settings->dump_after_set = debug_env_number("SKERRY_DUMP_AFTER", &settings->dump_after);
    settings->trace_from = debug_env_number("SKERRY_TRACE_FROM", &number) ? number : 0;
}

static const debug_settings *debug_settings_get(void) {
    if (!debug.settings_read.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&debug.settings_lock);
        if (!debug.settings_read.load(std::memory_order_relaxed)) {
            debug_read_settings(&debug.settings);
            debug.settings_read.store(true, std::memory_order_release);
        }
        pthread_mutex_unlock(&debug.settings_lock);
    }
    return &debug.settings;
}

// ---- guest memory, read safely ----

// Keeps invariant 1: a span wholly inside cached MEM1 or MEM2 of a guest memory that exists.
static bool debug_span_is_readable(uint32_t address, uint32_t bytes) {
    uint32_t segment = address >> 28;
    return mem1 && (segment == 8 || segment == 9) && guest_range_is_ram(address, bytes);
}

static bool debug_read_word(uint32_t address, uint32_t *value) {
    if (!debug_span_is_readable(address, 4))
        return false;
    *value = guest_read32(address);
    return true;
}

static uint32_t debug_word_or_zero(uint32_t address) {
    uint32_t value = 0;
    return debug_read_word(address, &value) ? value : 0;
}

// A guest string, at most `most` bytes, cut at the end of its RAM region; unprintable bytes are '?'.
static void debug_copy_guest_text(uint32_t address, uint32_t most, char *text, size_t size) {
    size_t length = 0;
    while (length + 1 < size && length < most && debug_span_is_readable(address + (uint32_t)length, 1)) {
        uint8_t byte = guest_read8(address + (uint32_t)length);
        if (byte == 0)
            break;
        text[length++] = byte >= 0x20 && byte < 0x7F ? (char)byte : '?';
    }
    text[length] = 0;
}

// ---- the thread dump ----

static void debug_write_interrupts(FILE *file) {
    const debug_sources *sources = debug_from();
    fprintf(file, "interrupts: cause %08x mask %08x msr %08x decrementer %d os masks %08x %08x pe status %04x\n",
            hw_peek(DEBUG_PI_CAUSE, 4), hw_peek(DEBUG_PI_MASK, 4), cpu()->msr, sources->decrementer(),
            debug_word_or_zero(DEBUG_OS_MASK_WORDS), debug_word_or_zero(DEBUG_OS_MASK_WORDS + 4),
            hw_peek(DEBUG_PE_STATUS, 2));
}

// The return addresses of a stack, following the back chain while the frames lie in guest RAM.
static void debug_write_calls(FILE *file, uint32_t stack) {
    for (int i = 0; i < DEBUG_MOST_FRAMES && debug_span_is_readable(stack, 8); i++) {
        fprintf(file, " %08x", guest_read32(stack + 4));
        stack = guest_read32(stack);
    }
}

static void debug_write_thread(FILE *file, uint32_t thread, bool running) {
    fprintf(file, "thread %08x%s state %u priority %d (base %d) pc %08x link %08x calls:", thread,
            running ? " (running)" : "", guest_read16(thread + DEBUG_THREAD_STATE),
            (int32_t)guest_read32(thread + DEBUG_THREAD_PRIORITY), (int32_t)guest_read32(thread + DEBUG_THREAD_BASE_PRIORITY),
            guest_read32(thread + DEBUG_THREAD_SAVED_PC), guest_read32(thread + DEBUG_THREAD_SAVED_LR));
    debug_write_calls(file, running ? cpu()->gpr[1] : guest_read32(thread + DEBUG_THREAD_SAVED_R1));
    fprintf(file, " waits on queue %08x\n", guest_read32(thread + DEBUG_THREAD_QUEUE));
}

void debug_threads_to(FILE *file) {
    if (!mem1) {
        fputs("threads: guest memory isn't set up yet\n", file);
        return;
    }
    debug_write_interrupts(file);
    uint32_t current = debug_word_or_zero(DEBUG_OS_CURRENT_THREAD);
    uint32_t thread = debug_word_or_zero(DEBUG_OS_ACTIVE_THREADS);
    for (int i = 0; i < DEBUG_MOST_THREADS && debug_span_is_readable(thread, DEBUG_THREAD_BYTES); i++) {
        debug_write_thread(file, thread, thread == current);
        thread = guest_read32(thread + DEBUG_THREAD_NEXT_ACTIVE);
    }
    processor_state *state = cpu();
    if (state->lr != 0)
        fprintf(file, "processor now: lr %08x r1 %08x r3 %08x\n", state->lr, state->gpr[1], state->gpr[3]);
}

void debug_threads(void) {
    debug_from()->stream_report();
    debug_threads_to(stderr);
}

void debug_request_threads(void) { debug.threads_requested.store(true); }

// ---- frame statistics ----

static double debug_ms_from_ticks(uint64_t ticks) { return (double)ticks / DEBUG_TICKS_PER_MS; }

void stage_add(int stage, uint64_t ticks) {
    if (stage < 0 || stage >= DEBUG_STAGE_COUNT)
        return;
    std::atomic<uint64_t> *sum = &debug.stage_ticks[stage];
    if (stage == DEBUG_STAGE_LONGEST_IDLE) {
        if (ticks > sum->load(std::memory_order_relaxed))
            sum->store(ticks, std::memory_order_relaxed);
        return;
    }
    sum->store(sum->load(std::memory_order_relaxed) + ticks, std::memory_order_relaxed);
    if (stage == DEBUG_STAGE_IDLE)
        stage_add(DEBUG_STAGE_LONGEST_IDLE, ticks);
}

void stage_note(int note) {
    if (note < 0 || note >= DEBUG_NOTE_COUNT)
        return;
    std::atomic<uint32_t> *count = &debug.notes[note];
    count->store(count->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The involuntary context switches of a thread so far, from its /proc status file; -1 when unknown.
static long debug_preemptions(int status) {
    char text[2048];
    ssize_t got = pread(status, text, sizeof text - 1, 0);
    if (got <= 0)
        return -1;
    text[got] = 0;
    const char *field = strstr(text, "nonvoluntary_ctxt_switches:");
    return field ? strtol(field + strlen("nonvoluntary_ctxt_switches:"), nullptr, 10) : -1;
}

void stage_sample_thread(int slot) {
    if (slot < 0 || slot >= DEBUG_SAMPLED_THREADS)
        return;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld/status", (long)gettid());
    int status = open(path, O_RDONLY | O_CLOEXEC);
    if (status >= 0)
        debug.sampled_preempted[slot] = debug_preemptions(status);
    int old = debug.sampled_status[slot].exchange(status);
    if (old >= 0)
        close(old);
}

// How often the sampled threads were preempted since the last frame.
static long debug_take_preempted(void) {
    long total = 0;
    for (int slot = 0; slot < DEBUG_SAMPLED_THREADS; slot++) {
        int status = debug.sampled_status[slot].load();
        long now = status >= 0 ? debug_preemptions(status) : -1;
        if (now < 0)
            continue;
        if (now > debug.sampled_preempted[slot])
            total += now - debug.sampled_preempted[slot];
        debug.sampled_preempted[slot] = now;
    }
    return total;
}

struct debug_frame {
    double ms;
    uint64_t ticks[DEBUG_STAGE_COUNT];
    uint32_t notes[DEBUG_NOTE_COUNT];
};

static void debug_take_frame(double ms, debug_frame *frame) {
    frame->ms = ms;
    for (int i = 0; i < DEBUG_STAGE_COUNT; i++)
        frame->ticks[i] = debug.stage_ticks[i].exchange(0, std::memory_order_relaxed);
    for (int i = 0; i < DEBUG_NOTE_COUNT; i++)
        frame->notes[i] = debug.notes[i].exchange(0, std::memory_order_relaxed);
}

static void debug_log_frame(const debug_settings *settings, const debug_frame *frame) {
    if (settings->frame_log == 3) {
        fprintf(stderr, "frame %.2f thread %08x\n", frame->ms, debug_word_or_zero(DEBUG_OS_CURRENT_THREAD));
    } else if (settings->frame_log == 2) {
        fprintf(stderr, "frame %.2f idle %.2f present %.2f longest %.2f", frame->ms,
                debug_ms_from_ticks(frame->ticks[DEBUG_STAGE_IDLE]), debug_ms_from_ticks(frame->ticks[DEBUG_STAGE_PRESENT]),
                debug_ms_from_ticks(frame->ticks[DEBUG_STAGE_LONGEST_IDLE]));
        if (title_counts_work)
            fprintf(stderr, " work %.2f", (double)debug_from()->work_cycles_taken() / DEBUG_WORK_PER_MS);
        fprintf(stderr, " token reads %u\n", frame->notes[DEBUG_NOTE_TOKEN_READS]);
    } else if (settings->frame_log != 0) {
        fprintf(stderr, "frame %.2f\n", frame->ms);
    }
}

static void debug_log_slow_frame(const debug_frame *frame, long preempted) {
    const uint64_t *t = frame->ticks;
    fprintf(stderr,
            "slow frame %.1f ms: stream %.1f, present %.1f, disc %.1f, audio %.1f, idle %.1f (longest %.1f), preempted %ld, "
            "waited for graphics %.1f (%u peeks, %u pokes, %u box reads, %u copies touched)\n",
            frame->ms, debug_ms_from_ticks(t[DEBUG_STAGE_STREAM]), debug_ms_from_ticks(t[DEBUG_STAGE_PRESENT]),
            debug_ms_from_ticks(t[DEBUG_STAGE_DISC]), debug_ms_from_ticks(t[DEBUG_STAGE_AUDIO]),
            debug_ms_from_ticks(t[DEBUG_STAGE_IDLE]), debug_ms_from_ticks(t[DEBUG_STAGE_LONGEST_IDLE]), preempted,
            debug_ms_from_ticks(t[DEBUG_STAGE_WAITED_FOR_GRAPHICS]), frame->notes[DEBUG_NOTE_PEEKS],
            frame->notes[DEBUG_NOTE_POKES], frame->notes[DEBUG_NOTE_BOX_READS], frame->notes[DEBUG_NOTE_COPIES_TOUCHED]);
}

static void debug_add_sample(const debug_frame *frame) {
    debug.sample_waited_ticks += frame->ticks[DEBUG_STAGE_WAITED_FOR_GRAPHICS];
    for (int i = 0; i < DEBUG_NOTE_TOKEN_READS; i++)
        debug.sample_notes[i] += frame->notes[i];
    if (++debug.sample_frames < DEBUG_SAMPLE_FRAMES)
        return;
    fprintf(stderr, "waits for graphics in 600 frames: %.1f ms (%u peeks, %u pokes, %u box reads, %u copies touched)\n",
            debug_ms_from_ticks(debug.sample_waited_ticks), debug.sample_notes[DEBUG_NOTE_PEEKS],
            debug.sample_notes[DEBUG_NOTE_POKES], debug.sample_notes[DEBUG_NOTE_BOX_READS],
            debug.sample_notes[DEBUG_NOTE_COPIES_TOUCHED]);
    debug.sample_waited_ticks = 0;
    memset(debug.sample_notes, 0, sizeof debug.sample_notes);
    debug.sample_frames = 0;
}

void stage_frame(double ms) {
    const debug_settings *settings = debug_settings_get();
    debug_from()->diag_frame();
    debug_frame frame;
    debug_take_frame(ms, &frame);
    long preempted = debug_take_preempted();
    debug_log_frame(settings, &frame);
    if (ms > DEBUG_SLOW_FRAME_MS)
        debug_log_slow_frame(&frame, preempted);
    if (settings->slow_samples)
        debug_add_sample(&frame);
}

void stage_shown(void) {
    uint64_t now = debug_from()->time_base();
    uint64_t previous = debug.last_shown_tick;
    debug.last_shown_tick = now;
    if (debug_settings_get()->frame_log != 0)
        fprintf(stderr, "shown %.2f\n", previous ? debug_ms_from_ticks(now - previous) : 0.0);
}

// ---- the diagnostics poll ----

static void debug_log_activity(uint64_t second) {
    debug_graphics_second g = {};
    debug_from()->take_graphics_second(&g);
    fprintf(stderr,
            "second %llu: %u draws, %u copies, %u to screen, %u draw done, %u new shaders, slowest %.1f ms, "
            "worst frame %.1f ms, passes %u, new pipelines %u, drains %u, waited reads %u\n",
            (unsigned long long)second, g.draws, g.copies, g.to_screen, g.draw_done, g.new_shaders, g.slowest_ms,
            g.worst_frame_ms, g.passes, g.new_pipelines, g.drains, g.waited_reads);
}

static void debug_log_sound(uint64_t second, bool activity) {
    debug_sound_second s = {};
    debug_from()->take_sound_second(&s);
    bool trouble = s.ran_dry || s.samples_dropped || s.times_let_go;
    if (!trouble && !(activity && s.fill_low != 0xFFFFFFFFu))
        return;
    fprintf(stderr,
            "sound: second %llu, the ring held %u to %u samples, ran dry %u times (%u samples of silence), %u samples "
            "dropped as it was full, the clock let time go %u times\n",
            (unsigned long long)second, s.fill_low == 0xFFFFFFFFu ? 0 : s.fill_low, s.fill_high, s.ran_dry,
            s.silence_played, s.samples_dropped, s.times_let_go);
}

static void debug_poll_second(uint64_t second) {
    const debug_settings *settings = debug_settings_get();
    if (settings->activity)
        debug_log_activity(second);
    debug_log_sound(second, settings->activity);
    if (settings->dump_after_set && second >= settings->dump_after && !debug.dump_after_done) {
        debug.dump_after_done = true;
        debug_threads();
    }
}

void debug_poll(uint64_t second) {
    debug_from()->diag_start();
    if (debug.threads_requested.load(std::memory_order_relaxed) && debug.threads_requested.exchange(false))
        debug_threads();
    guest_memory_report();
    gap_flush_when_due();
    if (debug.poll_seen && second == debug.last_second)
        return;
    debug.poll_seen = true;
    debug.last_second = second;
    debug_poll_second(second);
}

// ---- unsupported graphics settings ----

// Remembers the pair; true when it is new (and there was room to remember it).
static bool debug_remember_unsupported(const char *what, uint32_t value) {
    pthread_mutex_lock(&debug.unsupported_lock);
    bool seen = false;
    for (int i = 0; i < debug.unsupported_count && !seen; i++)
        seen = debug.unsupported[i].value == value && strcmp(debug.unsupported[i].what, what) == 0;
    bool kept = !seen && debug.unsupported_count < DEBUG_UNSUPPORTED_PAIRS;
    if (kept)
        debug.unsupported[debug.unsupported_count++] = {what, value};
    pthread_mutex_unlock(&debug.unsupported_lock);
    return kept;
}

void debug_unsupported(const char *key, const char *what, uint32_t value) {
    gap_hit(key, value);
    if (debug_remember_unsupported(what, value))
        fprintf(stderr, "unsupported graphics: %s = 0x%x (%s)\n", key, value, what);
}

// ---- the call trace ----

static void debug_tally(uint32_t address) {
    int i = 0;
    while (i < debug.tally_used && debug.tally_address[i] != address)
        i++;
    if (i == debug.tally_used && debug.tally_used < DEBUG_TALLY_ADDRESSES)
        debug.tally_address[debug.tally_used++] = address;
    if (i < debug.tally_used)
        debug.tally_count[i]++;
    uint64_t now = debug_from()->time_base();
    if (debug.tally_printed_tick == 0)
        debug.tally_printed_tick = now;
    if (now - debug.tally_printed_tick < DEBUG_TALLY_TICKS)
        return;
    debug.tally_printed_tick = now;
    fputs("tally", stderr);
    for (int k = 0; k < debug.tally_used; k++)
        fprintf(stderr, " %08x=%ld", debug.tally_address[k], debug.tally_count[k]);
    fputc('\n', stderr);
}

// The matrix whose address the traced function finds at the guest address in r4.
static void debug_trace_matrix(void) {
    uint32_t holder = cpu()->gpr[4], matrix = 0;
    if (!debug_read_word(holder, &matrix)) {
        fprintf(stderr, "  matrix pointer at %08x isn't in guest memory\n", holder);
        return;
    }
    fprintf(stderr, "  matrix at %08x:", matrix);
    if (!debug_span_is_readable(matrix, DEBUG_TRACE_MATRIX_WORDS * 4)) {
        fputs(" not in guest memory\n", stderr);
        return;
    }
    for (uint32_t i = 0; i < DEBUG_TRACE_MATRIX_WORDS; i++)
        fprintf(stderr, " %08x", guest_read32(matrix + 4 * i));
    fputc('\n', stderr);
}

// Once per distinct object: the script object at r3 (a name and kind through pointers, three
// words, an inline 24-byte name, its queue, rules and six flag words).
static bool debug_script_is_new(uint32_t object) {
    for (int i = 0; i < debug.scripts_seen_count; i++) {
        if (debug.scripts_seen[i] == object)
            return false;
    }
    if (debug.scripts_seen_count >= DEBUG_SCRIPT_OBJECTS)
        return false;
    debug.scripts_seen[debug.scripts_seen_count++] = object;
    return true;
}

static void debug_trace_script(void) {
    uint32_t object = cpu()->gpr[3];
    if (!debug_script_is_new(object))
        return;
    if (!debug_span_is_readable(object, DEBUG_SCRIPT_BYTES)) {
        fprintf(stderr, "script %08x isn't in guest memory\n", object);
        return;
    }
    char name[DEBUG_GUEST_TEXT_BYTES + 1], kind[DEBUG_GUEST_TEXT_BYTES + 1], inline_name[DEBUG_SCRIPT_NAME_BYTES + 1];
    debug_copy_guest_text(guest_read32(object + DEBUG_SCRIPT_NAME_POINTER), DEBUG_GUEST_TEXT_BYTES, name, sizeof name);
    debug_copy_guest_text(guest_read32(object + DEBUG_SCRIPT_KIND_POINTER), DEBUG_GUEST_TEXT_BYTES, kind, sizeof kind);
    debug_copy_guest_text(object + DEBUG_SCRIPT_NAME, DEBUG_SCRIPT_NAME_BYTES, inline_name, sizeof inline_name);
    fprintf(stderr, "script %08x [%s] [%s] w %08x %08x %08x\n", object, name, kind, guest_read32(object + DEBUG_SCRIPT_WORDS),
            guest_read32(object + DEBUG_SCRIPT_WORDS + 4), guest_read32(object + DEBUG_SCRIPT_WORDS + 8));
    fprintf(stderr, "  name24 [%s] q %08x rules %08x flags", inline_name, guest_read32(object + DEBUG_SCRIPT_QUEUE),
            guest_read32(object + DEBUG_SCRIPT_RULES));
    for (uint32_t i = 0; i < 6; i++)
        fprintf(stderr, " %08x", guest_read32(object + DEBUG_SCRIPT_FLAGS + 4 * i));
    fputc('\n', stderr);
}

static void debug_trace_numbered(uint32_t address) {
    uint64_t number = debug.trace_number++;
    uint64_t from = debug_settings_get()->trace_from;
    if (number < from || number - from >= DEBUG_TRACE_CALLS)
        return;
    processor_state *state = cpu();
    uint64_t now = debug_from()->time_base();
    if (debug.trace_first_tick == 0)
        debug.trace_first_tick = now;
    fprintf(stderr, "call %08x from %08x r3 %08x r4 %08x thread %08x at %.2f\n", address, state->lr, state->gpr[3],
            state->gpr[4], debug_word_or_zero(DEBUG_OS_CURRENT_THREAD), debug_ms_from_ticks(now - debug.trace_first_tick));
    if (address == DEBUG_TRACE_MATRIX_FUNCTION)
        debug_trace_matrix();
}

void debug_trace_call(uint32_t address) {
    if (address == DEBUG_TRACE_SCRIPT_FUNCTION) {
        debug_trace_script();
        return;
    }
    if (debug_settings_get()->trace_tally)
        debug_tally(address);
    else
        debug_trace_numbered(address);
}

// ---- module ----

void debug_shutdown(void) {
    for (std::atomic<int> &status : debug.sampled_status) {
        int old = status.exchange(-1);
        if (old >= 0)
            close(old);
    }
    for (int i = 0; i < DEBUG_STAGE_COUNT; i++)
        debug.stage_ticks[i].store(0);
    for (int i = 0; i < DEBUG_NOTE_COUNT; i++)
        debug.notes[i].store(0);
    debug.sample_waited_ticks = 0;
    memset(debug.sample_notes, 0, sizeof debug.sample_notes);
    debug.sample_frames = 0;
    debug.last_shown_tick = 0;
    debug.threads_requested.store(false);
    debug.poll_seen = false;
    debug.last_second = 0;
    debug.dump_after_done = false;
    pthread_mutex_lock(&debug.unsupported_lock);
    debug.unsupported_count = 0;
    pthread_mutex_unlock(&debug.unsupported_lock);
    debug.tally_used = 0;
    debug.tally_printed_tick = 0;
    debug.trace_number = 0;
    debug.trace_first_tick = 0;
    debug.scripts_seen_count = 0;
    debug.settings_read.store(false);
    debug.sources.store(nullptr);
}

void debug_init(void) { debug_shutdown(); }

// ---- the stand-in sources ----

static uint64_t debug_own_time_base(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * DEBUG_TICKS_PER_SECOND + (uint64_t)now.tv_nsec * DEBUG_TICKS_PER_SECOND / 1000000000ull;
}

static int32_t debug_own_decrementer(void) { return 0; }
static uint64_t debug_own_work_cycles_taken(void) { return 0; }

static void debug_own_stream_report(void) {
    // No graphics stream to describe.
}

static void debug_own_take_graphics_second(debug_graphics_second *out) { *out = {}; }

static void debug_own_take_sound_second(debug_sound_second *out) {
    *out = {};
    out->fill_low = 0xFFFFFFFFu;
}

static void debug_own_diag_start(void) {
    // No bug-report threads to start.
}

static void debug_own_diag_frame(void) {
    // No bug-report picture count to keep.
}

const debug_sources debug_own_sources = {
    .time_base = debug_own_time_base,
    .decrementer = debug_own_decrementer,
    .work_cycles_taken = debug_own_work_cycles_taken,
    .stream_report = debug_own_stream_report,
    .take_graphics_second = debug_own_take_graphics_second,
    .take_sound_second = debug_own_take_sound_second,
    .diag_start = debug_own_diag_start,
    .diag_frame = debug_own_diag_frame,
};
