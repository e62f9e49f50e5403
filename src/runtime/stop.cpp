// The one fatal stop.
//
// When the process cannot go on, exactly one line that begins "stop: " goes to standard error and
// the process ends with the exit code of that class of failure (enum stop_code). Ending is `_exit`:
// it runs no exit hooks and no static destructors, so it is safe from any thread, including one
// that holds a lock other threads need. What must survive the stop (the gaps file) registers a
// flush with stop_on_exit, and the stop calls those flushes before it ends the process.
//
// Invariants:
//   1. The stop line is written with one write(2), so lines from two threads never interleave.
//   2. Only the first thread to stop runs the flushes; a second stop waits for the first to end
//      the process, so a flush never runs twice or concurrently.
#include "runtime/runtime.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#define STOP_FLUSH_SLOTS 4

struct stop_state {
    void (*flushes[STOP_FLUSH_SLOTS])(void);
    std::atomic<int> flush_count;
    std::atomic<int> stopping;
};

static constinit stop_state stop = {};

void stop_on_exit(void (*flush)(void)) {
    int slot = stop.flush_count.fetch_add(1);
    if (slot < STOP_FLUSH_SLOTS)
        stop.flushes[slot] = flush;
}

[[noreturn]] void stop_quietly(int code) {
    if (stop.stopping.exchange(1) != 0) {
        for (;;)
            pause();
    }
    fflush(stdout);
    fflush(stderr);
    int count = stop.flush_count.load();
    for (int i = 0; i < count && i < STOP_FLUSH_SLOTS; i++)
        stop.flushes[i]();
    _exit(code);
}

[[noreturn]] void stop_now(int code, const char *format, ...) {
    char line[1024];
    int used = snprintf(line, sizeof line, "stop: ");
    va_list args;
    va_start(args, format);
    vsnprintf(line + used, sizeof line - (size_t)used, format, args);
    va_end(args);
    size_t length = strlen(line);
    if (length == 0 || line[length - 1] != '\n') {
        if (length == sizeof line - 1)
            length--;
        line[length++] = '\n';
    }
    fflush(stderr);
    ssize_t written = write(STDERR_FILENO, line, length);
    (void)written;
    stop_quietly(code);
}
