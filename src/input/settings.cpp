// The settings-file format: "[section]" lines, "name = value" lines and "#" comments, and the
// comma lists some values hold.
//
// The parser knows nothing of what the settings mean: it hands each (section, name, value) to a
// handler, which accepts it or refuses with a message. Lines end at "\n" (the last may not) and are
// numbered from 1; everything from the first "#" on is a comment, and white space (a carriage
// return too) around lines, names and values is dropped. Settings before the first section have
// the empty section name.
//
// Invariant 1: nothing is cut. A line over 511 characters is an error (even a comment), and a list
// item is kept whole (it cannot be longer than its line).
//
// Threads: any; the module has no state.
#include "input/input.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static bool settings_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Trims white space from both ends of a text in place; the trimmed start.
static char *settings_trim(char *text) {
    while (settings_is_space(*text))
        text++;
    size_t length = strlen(text);
    while (length && settings_is_space(text[length - 1]))
        text[--length] = 0;
    return text;
}

static void settings_say(char *error, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
static void settings_say(char *error, size_t size, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (size)
        vsnprintf(error, size, format, arguments);
    va_end(arguments);
}

// A "[name]" line; false with a message when it is not one.
static bool settings_section(char *line, char *section, char *error, size_t size) {
    char *close = strchr(line, ']');
    if (!close || close[1] != 0) {
        settings_say(error, size, "a section is written [name]");
        return false;
    }
    *close = 0;
    char *name = settings_trim(line + 1);
    size_t length = strlen(name);
    if (length == 0 || length > SETTINGS_SECTION_CHARS) {
        settings_say(error, size, "a section needs a name");
        return false;
    }
    memcpy(section, name, length + 1);
    return true;
}

// A "name = value" line, handed to the handler.
static bool settings_setting(char *line, const char *section, settings_handler handler, void *context, char *error,
                             size_t size) {
    char *equals = strchr(line, '=');
    if (!equals) {
        settings_say(error, size, "a setting is written name = value");
        return false;
    }
    *equals = 0;
    char *name = settings_trim(line), *value = settings_trim(equals + 1);
    if (!*name) {
        settings_say(error, size, "a setting needs a name before its =");
        return false;
    }
    char message[SETTINGS_MESSAGE_BYTES] = "";
    if (handler(context, section, name, value, message))
        return true;
    settings_say(error, size, "%s", message[0] ? message : "not a setting this file has");
    return false;
}

// One line (without its "\n"); false with a message when it fails.
static bool settings_line(const char *start, size_t length, char *section, settings_handler handler, void *context,
                          char *error, size_t size) {
    if (length > SETTINGS_LINE_CHARS) {
        settings_say(error, size, "the line is longer than %d characters", SETTINGS_LINE_CHARS);
        return false;
    }
    char buffer[SETTINGS_LINE_CHARS + 1];
    memcpy(buffer, start, length);
    buffer[length] = 0;
    char *comment = strchr(buffer, '#');
    if (comment)
        *comment = 0;
    char *line = settings_trim(buffer);
    if (!*line)
        return true;
    if (*line == '[')
        return settings_section(line, section, error, size);
    return settings_setting(line, section, handler, context, error, size);
}

int settings_parse(const char *text, settings_handler handler, void *context, char *error, size_t size) {
    char section[SETTINGS_SECTION_CHARS + 1] = "";
    settings_say(error, size, "%s", "");
    int number = 1;
    for (const char *start = text; *start; number++) {
        const char *end = strchr(start, '\n');
        size_t length = end ? (size_t)(end - start) : strlen(start);
        if (!settings_line(start, length, section, handler, context, error, size))
            return number;
        if (!end)
            break;
        start = end + 1;
    }
    return 0;
}

int settings_list(const char *text, char (*items)[SETTINGS_ITEM_BYTES], int max) {
    int count = 0;
    for (const char *start = text;;) {
        const char *comma = strchr(start, ',');
        size_t length = comma ? (size_t)(comma - start) : strlen(start);
        char item[SETTINGS_ITEM_BYTES];
        if (length >= sizeof item)
            return -1; // longer than any line: only a caller outside the file format gets here
        memcpy(item, start, length);
        item[length] = 0;
        char *trimmed = settings_trim(item);
        if (*trimmed) {
            if (count >= max)
                return -1;
            snprintf(items[count++], SETTINGS_ITEM_BYTES, "%s", trimmed);
        }
        if (!comma)
            return count;
        start = comma + 1;
    }
}
