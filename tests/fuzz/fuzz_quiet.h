// Fuzz targets whose code prints a line for every input they refuse: those lines go to /dev/null,
// while a sanitizer's report still reaches the real standard error.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

inline void fuzz_quiet_stderr(void) {
    static bool quiet = false;
    if (quiet)
        return;
    quiet = true;
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0)
        return;
    if (__sanitizer_set_report_fd)
        __sanitizer_set_report_fd((void *)(intptr_t)saved);
    dup2(null, STDERR_FILENO);
    close(null);
}
