// Growing text for the shader writers.
//
// The writers append the pieces of a shader one after another. The buffer doubles whenever a piece
// does not fit, so no register state, however unusual, can make text that does not fit: the only
// failure is the host running out of memory, which stops the process.
//
// Invariant 1: a text with length > 0 is null-terminated at bytes[length].
//
// Threads: a text belongs to whoever made it; the shader writers run on the parsing thread.
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define GX_TEXT_FIRST_CAPACITY 16384u

// Makes room for `more` bytes and the terminator.
static void gx_text_reserve(gx_text *text, uint32_t more) {
    uint64_t wanted = (uint64_t)text->length + more + 1;
    if (wanted <= text->capacity)
        return;
    uint64_t capacity = text->capacity ? text->capacity : GX_TEXT_FIRST_CAPACITY;
    while (capacity < wanted)
        capacity *= 2;
    if (capacity > 0xFFFFFFFFu)
        stop_now(STOP_LIBRARY, "shader: text beyond 4 GiB\n");
    char *grown = (char *)realloc(text->bytes, capacity);
    if (!grown)
        stop_now(STOP_LIBRARY, "shader: no memory for shader text\n");
    text->bytes = grown;
    text->capacity = (uint32_t)capacity;
}

void gx_text_put(gx_text *text, const char *string) {
    uint32_t length = (uint32_t)strlen(string);
    gx_text_reserve(text, length);
    memcpy(text->bytes + text->length, string, length + 1);
    text->length += length;
}

void gx_text_add(gx_text *text, const char *format, ...) {
    gx_text_reserve(text, 128);
    for (;;) {
        va_list arguments;
        va_start(arguments, format);
        uint32_t room = text->capacity - text->length;
        int written = vsnprintf(text->bytes + text->length, room, format, arguments);
        va_end(arguments);
        if (written < 0)
            return;
        if ((uint32_t)written < room) {
            text->length += (uint32_t)written;
            return;
        }
        gx_text_reserve(text, (uint32_t)written);
    }
}

void gx_text_clear(gx_text *text) {
    text->length = 0;
    if (text->bytes)
        text->bytes[0] = 0;
}

void gx_text_free(gx_text *text) {
    free(text->bytes);
    *text = {};
}
