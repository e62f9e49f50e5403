// Fuzz targets whose code prints a line for every input they refuse: the C library's standard
// error stream goes to /dev/null, while the descriptor itself stays, so the sanitizers' reports
// (written straight to descriptor 2) still reach the real standard error.
#pragma once

#include <stdio.h>

inline void fuzz_quiet_stderr(void) {
    static bool quiet = false;
    if (quiet)
        return;
    quiet = true;
    if (FILE *null = fopen("/dev/null", "we"))
        stderr = null;
}
