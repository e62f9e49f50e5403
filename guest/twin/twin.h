/* The twin kernels: the same C compiled for the console's processor (run by the interpreter) and
   for the host (linked into the end-to-end test); every result must be bit-identical.
   Portable C only: fixed-width types, no plain char arithmetic, nothing undefined, no NaN made. */
#ifndef TWIN_H
#define TWIN_H

#include <stdint.h>

struct twin_kernel {
    const char *name;
    uint64_t (*run)(void);
};

extern const struct twin_kernel twin_kernels[];
extern const int twin_kernel_count;

#endif
