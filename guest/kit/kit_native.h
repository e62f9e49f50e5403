// The host side of the kit: helpers for the native functions of a kit program's title library.
//
// A native function takes no arguments; it reads the guest's arguments from the processor state
// (r3 onwards) and leaves its result in r3, as a translated function would.
#pragma once

#include "runtime/runtime.h"

#include <stdio.h>
#include <unistd.h>

#define KIT_FAILED_EXIT 99

// The guest address of a named symbol of the program (written by skerry-titlegen); 0 when absent.
uint32_t kit_guest_address(const char *name);

inline uint32_t kit_arg(int index) { return cpu()->gpr[3 + index]; }
inline void kit_return(uint32_t value) { cpu()->gpr[3] = value; }

// A failed check in native code: one line naming what failed, then exit 99.
[[noreturn]] inline void kit_fail(const char *file, int line, const char *what, unsigned long long got,
                                  unsigned long long expected) {
    fprintf(stderr, "kit: check failed at %s:%d: %s (got %#llx, expected %#llx)\n", file, line, what, got, expected);
    fflush(stderr);
    _exit(KIT_FAILED_EXIT);
}

#define KIT_EXPECT_EQ(got, expected)                                                                   \
    do {                                                                                               \
        unsigned long long kit_got_ = (unsigned long long)(got), kit_want_ = (unsigned long long)(expected); \
        if (kit_got_ != kit_want_)                                                                     \
            kit_fail(__FILE__, __LINE__, #got, kit_got_, kit_want_);                                   \
    } while (0)
