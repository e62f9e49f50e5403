// Small helpers the unit and end-to-end tests share: temporary folders and whole files.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "support/test_folder.h"

// A fresh temporary folder that lives until the test binary ends.
inline std::string test_temp_folder(void) {
    char pattern[] = "/tmp/skerry-unit-XXXXXX";
    const char *made = mkdtemp(pattern);
    return made ? made : "/tmp";
}

// The whole file, or "<missing>" when it can't be opened.
inline std::string test_read_file(const std::string &path) { return test_read(path); }

inline void test_write_file(const std::string &path, const std::string &text) { (void)test_write(path, text); }

inline bool test_file_exists(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (file)
        fclose(file);
    return file != nullptr;
}

// How often `needle` occurs in `text`.
inline int test_count(const std::string &text, const std::string &needle) {
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        count++;
    return count;
}

// ---- host file calls that fail on purpose ----

#include "runtime/runtime.h"

#include <errno.h>

enum test_failing_step { TEST_FAIL_NONE, TEST_FAIL_OPEN, TEST_FAIL_WRITE, TEST_FAIL_CLOSE, TEST_FAIL_RENAME };

// Which step the failing table fails (ENOSPC for write and close, EACCES otherwise), and how
// often it was asked to open a file.
inline test_failing_step test_failing_at = TEST_FAIL_NONE;
inline int test_failing_opens = 0;

inline FILE *test_failing_open(const char *path) {
    test_failing_opens++;
    if (test_failing_at == TEST_FAIL_OPEN) {
        errno = EACCES;
        return nullptr;
    }
    return host_file_posix.open(path);
}

inline bool test_failing_write(FILE *file, const void *bytes, size_t length) {
    if (test_failing_at == TEST_FAIL_WRITE) {
        errno = ENOSPC;
        return false;
    }
    return host_file_posix.write(file, bytes, length);
}

inline bool test_failing_close(FILE *file) {
    bool closed = host_file_posix.close(file);
    if (test_failing_at == TEST_FAIL_CLOSE) {
        errno = ENOSPC;
        return false;
    }
    return closed;
}

inline bool test_failing_rename(const char *from, const char *to) {
    if (test_failing_at == TEST_FAIL_RENAME) {
        errno = EACCES;
        return false;
    }
    return host_file_posix.rename(from, to);
}

inline void test_failing_remove(const char *path) { host_file_posix.remove(path); }

inline const host_file_io test_failing_files = {
    .open = test_failing_open,
    .write = test_failing_write,
    .close = test_failing_close,
    .rename = test_failing_rename,
    .remove = test_failing_remove,
};
