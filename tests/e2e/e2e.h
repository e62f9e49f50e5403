// End-to-end tests: run the real build/skerry on kit guest programs and look at what it printed, how
// it ended and what its window showed. Each run gets a fresh folder for everything the runtime
// writes beside itself, and its own private X server (Xvfb), since skerry always opens its window.
#pragma once

#include "support/xvfb.h"

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct e2e_result {
    int exit_code;       // the process's exit code; 128 + signal when a signal ended it; -1 on a time-out
    std::string output;  // standard error and standard output, interleaved as written
};

struct e2e_run_options {
    std::vector<std::string> args;      // after the program name
    std::vector<std::string> env;       // "NAME=value" added to (or replacing in) the environment
    int timeout_seconds = 60;
    bool no_display = false;            // run with no X server at all (DISPLAY unset)
    std::string program;                // another program of the build to run (a tool); empty: build/skerry
};

// A running build/skerry with its X server. A test that stops early (a failed ASSERT) leaves
// neither running: going out of scope kills both.
struct e2e_process {
    pid_t pid = 0;
    int output_fd = -1;
    std::string output;
    xvfb_server display = {};
    long deadline = 0;
    std::string folder; // the fresh folder of this run (title data, gaps, saves, caches)
    ~e2e_process();
};

// Runs build/skerry to its end. SKERRY_TITLE_DATA, SKERRY_GAPS, SKERRY_SAVES, the memory card and the other folder
// defaults point into a fresh temporary folder unless the options set them.
e2e_result e2e_run(const e2e_run_options &options);
// Starts build/skerry and returns at once; false when it (or its X server) can't be started.
bool e2e_start(const e2e_run_options &options, e2e_process *process);
// Waits for the process to end (or its time-out), stops its X server and gives the result.
e2e_result e2e_wait(e2e_process *process);
// Sends a signal to the running process.
void e2e_signal(e2e_process *process, int signal_number);

// ---- the window, through the X server's own tools ----

// The process's window (titled "Morrow..."), waiting up to `seconds` for it to appear; 0 when none.
unsigned long e2e_find_window(e2e_process *process, int seconds);
// The window's title.
std::string e2e_window_name(e2e_process *process, unsigned long window);
// Runs an X tool (xdotool, xwd) against the process's display; its standard output.
std::string e2e_x_tool(e2e_process *process, const std::string &command);
// Waits up to `seconds` until the window's title contains `text`; the last title seen.
std::string e2e_wait_for_title(e2e_process *process, unsigned long window, const char *text, int seconds);
// Waits up to `seconds` until the process's output from byte `from` on holds `text`; false when it
// never did.
bool e2e_wait_for_output(e2e_process *process, const std::string &text, int seconds, size_t from = 0);
// Asks the window to close, as a window manager does when its close button is clicked.
void e2e_close_window(e2e_process *process, unsigned long window);

// A screenshot taken with xwd, as 0xRRGGBB pixels.
struct e2e_image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[(size_t)y * (size_t)width + (size_t)x]; }
};
bool e2e_screenshot(e2e_process *process, unsigned long window, e2e_image *image);

// ---- guest programs ----

// The build folder of a kit guest program (build/guest/<name>), its boot folder and title library.
std::string e2e_guest_folder(const char *program);
std::string e2e_guest_boot(const char *program);
std::string e2e_guest_library(const char *program);

// Runs a kit program's boot folder with its own title library, plus extra environment.
e2e_result e2e_run_guest(const char *program, const std::vector<std::string> &env = {});
// The options that run a kit program's boot folder with its own title library.
e2e_run_options e2e_guest_options(const char *program, const std::vector<std::string> &env = {});

// A fresh temporary folder that lives until the test binary ends.
std::string e2e_temp_folder(void);

// ---- sound ----

// Little-endian 16-bit samples of a file's bytes (test_read) from `from` on.
std::vector<int16_t> e2e_samples16(const std::string &bytes, size_t from);
// The frequency of a window of mono samples at `rate` from its rising zero crossings, in hertz.
double e2e_frequency(const int16_t *samples, size_t count, double rate);
