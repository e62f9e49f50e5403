// End-to-end tests: run the real build/skerry on kit guest programs and look at what it printed and
// how it ended. Each run gets a fresh folder for everything the runtime writes beside itself.
#pragma once

#include <string>
#include <vector>

struct e2e_result {
    int exit_code;       // the process's exit code; 128 + signal when a signal ended it; -1 on a time-out
    std::string output;  // standard error and standard output, interleaved as written
};

// A signal for the running program: sent `delay_ms` after `after_output` has appeared in its
// output and the signals before it in the list were sent.
struct e2e_signal {
    std::string after_output;
    int signal;
    int delay_ms;
};

struct e2e_run_options {
    std::vector<std::string> args;      // after the program name
    std::vector<std::string> env;       // "NAME=value" added to (or replacing in) the environment
    int timeout_seconds = 60;
    std::vector<e2e_signal> signals;    // in order
};

// Runs build/skerry. SKERRY_TITLE_DATA, SKERRY_GAPS, SKERRY_SAVES and the other folder defaults point
// into a fresh temporary folder unless the options set them.
e2e_result e2e_run(const e2e_run_options &options);

// The build folder of a kit guest program (build/guest/<name>), its boot folder and title library.
std::string e2e_guest_folder(const char *program);
std::string e2e_guest_boot(const char *program);
std::string e2e_guest_library(const char *program);

// Runs a kit program's boot folder with its own title library, plus extra environment.
e2e_result e2e_run_guest(const char *program, const std::vector<std::string> &env = {});

// A fresh temporary folder that lives until the test binary ends.
std::string e2e_temp_folder(void);
