// The build's output as lines. The packer's output reaches the window in pieces of whatever size the
// pipe gave; this module puts the lines back together and says what each one is:
//   "[done/total] ..."  progress: the bar moves to done × 100 / total, the line isn't logged;
//   "== text"           a heading: the status shows the text, and the line is logged;
//   anything else       logged; empty lines are dropped.
//
// Invariants:
//   1. The lines handed on do not depend on how the stream was split into pieces.
//   2. A line never holds more than 1023 characters; the rest of a longer line is dropped.
//   3. A progress percentage lies in 0-100 whatever the numbers in the line.
//
// Threads: a launcher_output belongs to whoever feeds it (the launcher window's thread).
#include "launcher/launcher.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

void launcher_output_take(launcher_output *output, const char *bytes, size_t count, launcher_output_line_fn finished,
                          void *context) {
    for (size_t i = 0; i < count; i++) {
        char c = bytes[i];
        if (c == '\r' || c == '\n') {
            output->line[output->length] = 0;
            finished(context, output->line);
            output->length = 0;
        } else if (output->length < LAUNCHER_OUTPUT_LINE_BYTES - 1) {
            output->line[output->length++] = c; // keeps invariant 2
        }
    }
}

static long long launcher_output_clamp(long long value) { return value < 0 ? 0 : value > 0x7FFFFFFF ? 0x7FFFFFFF : value; }

launcher_output_line_kind launcher_output_classify(const char *line, int *percent, int *done, int *total) {
    if (!line[0])
        return LAUNCHER_OUTPUT_LINE_EMPTY;
    int end = 0;
    long long first = 0, second = 0;
    if (sscanf(line, "[%lld/%lld]%n", &first, &second, &end) == 2 && end > 0 && second > 0) {
        long long scaled = first <= 0 ? 0 : first >= second ? 100 : (long long)((__int128)first * 100 / second);
        *percent = (int)scaled; // keeps invariant 3
        *total = (int)launcher_output_clamp(second);
        *done = (int)std::min(launcher_output_clamp(first), (long long)*total);
        return LAUNCHER_OUTPUT_LINE_PROGRESS;
    }
    if (strncmp(line, "== ", 3) == 0)
        return LAUNCHER_OUTPUT_LINE_HEADING;
    return LAUNCHER_OUTPUT_LINE_TEXT;
}
