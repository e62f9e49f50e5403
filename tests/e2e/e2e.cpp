// The end-to-end harness: a private Xvfb per run, then fork and exec build/skerry with a pipe for its
// output, and wait with a time-out. The window is inspected with the X server's own tools: xdotool
// finds it and sends keys, xwd takes screenshots (parsed here), and closing it sends the window the
// same WM_DELETE_WINDOW message a window manager's close button does.
#include "e2e/e2e.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>

// mkdtemp fills in the X's in place and makes the folder; if it fails, the shared /tmp is used
// instead.
std::string e2e_temp_folder(void) {
    char pattern[] = "/tmp/skerry-e2e-XXXXXX";
    const char *made = mkdtemp(pattern);
    return made ? made : "/tmp";
}

std::string e2e_guest_folder(const char *program) { return std::string(SKERRY_BUILD_DIR "/guest/") + program; }
std::string e2e_guest_boot(const char *program) { return e2e_guest_folder(program) + "/sys"; }
std::string e2e_guest_library(const char *program) { return e2e_guest_folder(program) + "/title.so"; }

static std::vector<std::string> e2e_environment(const std::string &folder, const e2e_run_options &options,
                                                const std::string &display) {
    // Every state path the executable writes points into this run's own folder, so runs do not see
    // each other's saves, caches or controller settings.
    std::vector<std::string> env = {
        "SKERRY_TITLE_DATA=" + folder + "/title-data", "SKERRY_GAPS=" + folder + "/gaps.txt",
        "SKERRY_SAVES=" + folder + "/saves",           "SKERRY_CACHE=" + folder + "/native-cache",
        "SKERRY_SHADER_CACHE=" + folder + "/shader-cache", "SKERRY_CONTROLLERS=" + folder + "/controllers.ini",
        "SKERRY_MEMORY_CARD_A=" + folder + "/memory-card-a.raw",
    };
    for (char **entry = environ; *entry; entry++) {
        // The caller's display variables are dropped, so the child sees only the private Xvfb
        // display, or none at all when no_display is set.
        if (strncmp(*entry, "DISPLAY=", 8) != 0 && strncmp(*entry, "WAYLAND_DISPLAY=", 16) != 0)
            env.push_back(*entry);
    }
    if (!display.empty())
        env.push_back(display);
    // Each option entry overrides any earlier entry whose text starts with the same "NAME=". Those
    // entries are marked and removed afterwards. For example, a test's SKERRY_CONTROLLERS replaces
    // the default one above, and a later option entry overrides an earlier option entry too.
    for (const std::string &added : options.env) {
        std::string name = added.substr(0, added.find('=') + 1);
        for (std::string &existing : env) {
            if (existing.compare(0, name.size(), name) == 0)
                existing = "\x01"; // replaced below
        }
        env.push_back(added);
    }
    std::vector<std::string> kept;
    for (const std::string &entry : env) {
        if (entry != "\x01")
            kept.push_back(entry);
    }
    return kept;
}

// Runs in the forked child. The program name becomes argv[0], followed by options.args. Stdout and
// stderr both go into the same pipe end, so the parent collects them as one interleaved string.
static void e2e_child(int output, const std::vector<std::string> &env, const e2e_run_options &options) {
    const char *program = options.program.empty() ? SKERRY_EXE : options.program.c_str();
    std::vector<char *> argv = {(char *)program};
    for (const std::string &arg : options.args)
        argv.push_back((char *)arg.c_str());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : env)
        envp.push_back((char *)entry.c_str());
    envp.push_back(nullptr);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    execve(program, argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the atexit handlers and stdio buffers copied
    // from the parent, and 127 becomes the exit code e2e_wait reports.
    _exit(127);
}

bool e2e_start(const e2e_run_options &options, e2e_process *process) {
    *process = {};
    process->folder = e2e_temp_folder();
    char display[32] = "";
    if (!options.no_display) {
        if (!xvfb_start(&process->display, "1920x1080x24"))
            return false;
        xvfb_display_variable(&process->display, display, sizeof display);
    }
    // The environment is built before the fork, so the child only copies pointers and execs.
    std::vector<std::string> env = e2e_environment(process->folder, options, display);
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
        return false;
    pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        e2e_child(pipe_ends[1], env, options);
    }
    close(pipe_ends[1]);
    // The read end is non-blocking so that e2e_drain's read loop stops with EAGAIN once the pipe
    // is empty instead of waiting for more output.
    fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
    process->pid = child;
    process->output_fd = pipe_ends[0];
    // The deadline is wall-clock seconds from the start; e2e_wait compares against it.
    process->deadline = (long)time(nullptr) + options.timeout_seconds;
    return child > 0;
}

// Takes whatever output is waiting, so the child never blocks on a full pipe. False at its end.
static bool e2e_drain(e2e_process *process, int wait_ms) {
    if (process->output_fd < 0)
        return false;
    // A poll timeout or error counts as "still open": only end of file or a real read error
    // returns false.
    struct pollfd wait_for = {process->output_fd, POLLIN, 0};
    if (poll(&wait_for, 1, wait_ms) <= 0)
        return true;
    char chunk[4096];
    for (;;) {
        ssize_t got = read(process->output_fd, chunk, sizeof chunk);
        if (got > 0) {
            process->output.append(chunk, (size_t)got);
            continue;
        }
        // A read of 0 means every write end is closed, normally because the child exited; that
        // ends the output, and the function returns false.
        return got < 0 && errno == EAGAIN;
    }
}

e2e_result e2e_wait(e2e_process *process) {
    e2e_result result = {-1, ""};
    bool timed_out = false;
    // Draining continues until end of file. Between polls of at most 200 ms, the loop checks the
    // deadline; a child that overruns it is killed and reported with exit code -1.
    while (e2e_drain(process, 200)) {
        if ((long)time(nullptr) > process->deadline) {
            kill(process->pid, SIGKILL);
            timed_out = true;
            break;
        }
    }
    if (process->output_fd >= 0)
        close(process->output_fd);
    process->output_fd = -1;
    int status = 0;
    // Waiting only after the pipe has closed or the child was killed, so this normally returns
    // promptly; pid is cleared so the destructor does not kill or reap again.
    waitpid(process->pid, &status, 0);
    process->pid = 0;
    xvfb_stop(&process->display);
    if (timed_out)
        result.exit_code = -1;
    else if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_code = 128 + WTERMSIG(status);
    result.output = process->output;
    return result;
}

// Kills and reaps a child that is still running, for example when an ASSERT returns from a test
// before e2e_wait is called.
e2e_process::~e2e_process() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (output_fd >= 0)
        close(output_fd);
    xvfb_stop(&display);
}

e2e_result e2e_run(const e2e_run_options &options) {
    e2e_process process;
    if (!e2e_start(options, &process))
        return {-1, "e2e: can't start build/skerry or its X server (is Xvfb installed?)\n"};
    return e2e_wait(&process);
}

void e2e_signal(e2e_process *process, int signal_number) {
    // The pid check matters: after e2e_wait the pid is 0, and kill with pid 0 would signal the
    // test's whole process group.
    if (process->pid > 0)
        kill(process->pid, signal_number);
}

e2e_run_options e2e_guest_options(const char *program, const std::vector<std::string> &env) {
    e2e_run_options options;
    options.args = {e2e_guest_boot(program)};
    options.env = env;
    // Appended last, so it overrides any SKERRY_NATIVE the caller passed, because e2e_environment
    // lets later entries win.
    options.env.push_back("SKERRY_NATIVE=" + e2e_guest_library(program));
    return options;
}

e2e_result e2e_run_guest(const char *program, const std::vector<std::string> &env) {
    return e2e_run(e2e_guest_options(program, env));
}

// ---- the window ----

std::string e2e_x_tool(e2e_process *process, const std::string &command) {
    // Draining first keeps the child from stalling on a full pipe while popen blocks until the
    // tool finishes.
    e2e_drain(process, 0);
    std::string line = "export DISPLAY=:" + std::to_string(process->display.display) + "; " + command;
    FILE *pipe = popen(line.c_str(), "r");
    std::string output;
    if (!pipe)
        return output;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, got);
    pclose(pipe);
    return output;
}

unsigned long e2e_find_window(e2e_process *process, int seconds) {
    std::string found = e2e_x_tool(
        process, "timeout " + std::to_string(seconds) + " xdotool search --sync --onlyvisible --name '^Morrow' 2>/dev/null");
    return strtoul(found.c_str(), nullptr, 10);
}

std::string e2e_window_name(e2e_process *process, unsigned long window) {
    std::string name = e2e_x_tool(process, "xdotool getwindowname " + std::to_string(window) + " 2>/dev/null");
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

std::string e2e_wait_for_title(e2e_process *process, unsigned long window, const char *text, int seconds) {
    std::string name;
    // Polls about ten times a second and returns the last name read whether or not it matched, so
    // the caller must check it.
    for (int i = 0; i < seconds * 10; i++) {
        name = e2e_window_name(process, window);
        if (name.find(text) != std::string::npos)
            break;
        e2e_drain(process, 100);
    }
    return name;
}

// from lets the caller match only output that arrives after a point, such as after sending a key,
// so an earlier identical line does not count.
bool e2e_wait_for_output(e2e_process *process, const std::string &text, int seconds, size_t from) {
    long until = (long)time(nullptr) + seconds;
    while (process->output.find(text, from) == std::string::npos) {
        if ((long)time(nullptr) > until || !e2e_drain(process, 100))
            return process->output.find(text, from) != std::string::npos;
    }
    return true;
}

void e2e_close_window(e2e_process *process, unsigned long window) {
    std::string name = ":" + std::to_string(process->display.display);
    Display *display = XOpenDisplay(name.c_str());
    if (!display)
        return;
    // This is the ICCCM close request: a WM_PROTOCOLS client message carrying the WM_DELETE_WINDOW
    // atom, sent on a separate connection to the private server.
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
}

// ---- screenshots ----

static uint32_t e2e_be32(const std::string &bytes, size_t at) {
    // The caller must keep at + 4 within the bytes; e2e_parse_xwd checks for at least 100 bytes
    // before reading header words up to offset 79.
    const unsigned char *p = (const unsigned char *)bytes.data() + at;
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint32_t e2e_channel(uint32_t pixel, uint32_t mask) {
    // A zero mask is rejected because __builtin_ctz(0) is undefined.
    if (!mask)
        return 0;
    // Shifts the channel down by its mask's lowest set bit and keeps 8 bits: with mask 0x00FF0000,
    // pixel 0x00123456 gives 0x12.
    return (pixel & mask) >> __builtin_ctz(mask) & 0xFF;
}

// An XWD file: a big-endian header of 25 words, the window's name, the colour map, then the pixels.
static bool e2e_parse_xwd(const std::string &bytes, e2e_image *image) {
    if (bytes.size() < 100)
        return false;
    uint32_t header_bytes = e2e_be32(bytes, 0), width = e2e_be32(bytes, 16), height = e2e_be32(bytes, 20);
    uint32_t byte_order = e2e_be32(bytes, 28), bits_per_pixel = e2e_be32(bytes, 44), line_bytes = e2e_be32(bytes, 48);
    uint32_t red = e2e_be32(bytes, 56), green = e2e_be32(bytes, 60), blue = e2e_be32(bytes, 64);
    uint32_t colours = e2e_be32(bytes, 76);
    // header_bytes covers the header and the window name; each colour map entry is 12 bytes, and
    // the pixels follow the map.
    size_t pixels_at = (size_t)header_bytes + (size_t)colours * 12;
    if (bits_per_pixel != 32 || pixels_at + (size_t)line_bytes * height > bytes.size() || line_bytes < width * 4)
        return false;
    image->width = (int)width;
    image->height = (int)height;
    image->pixels.resize((size_t)width * height);
    for (uint32_t y = 0; y < height; y++) {
        for (uint32_t x = 0; x < width; x++) {
            const unsigned char *p = (const unsigned char *)bytes.data() + pixels_at + (size_t)y * line_bytes + x * 4;
            // Byte order 0 means least significant byte first, so the word is assembled
            // little-endian; otherwise it is big-endian.
            uint32_t pixel = byte_order == 0 ? (uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24
                                             : (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
            // Each stored pixel is 0xRRGGBB, whatever the masks of the server's visual.
            image->pixels[(size_t)y * width + x] =
                e2e_channel(pixel, red) << 16 | e2e_channel(pixel, green) << 8 | e2e_channel(pixel, blue);
        }
    }
    return true;
}

bool e2e_screenshot(e2e_process *process, unsigned long window, e2e_image *image) {
    // xwd writes the dump to stdout, which e2e_x_tool collects; a failed or empty dump fails the
    // size check in the parser.
    std::string bytes = e2e_x_tool(process, "xwd -silent -id " + std::to_string(window));
    return e2e_parse_xwd(bytes, image);
}

// Interleaved left, right frames from little-endian 16-bit bytes.
std::vector<int16_t> e2e_samples16(const std::string &bytes, size_t from) {
    std::vector<int16_t> samples;
    // from skips a file header (callers pass 44, the size of a plain WAV header); a trailing odd
    // byte is ignored.
    for (size_t i = from; i + 1 < bytes.size(); i += 2)
        samples.push_back((int16_t)((uint8_t)bytes[i] | (uint8_t)bytes[i + 1] << 8));
    return samples;
}

// The frequency of a window of mono samples from its rising zero crossings, in hertz.
double e2e_frequency(const int16_t *left, size_t count, double rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 1; i < count; i++) {
        if (left[i - 1] < 0 && left[i] >= 0) {
            // The crossing point is found by linear interpolation between the negative and the
            // non-negative sample; the denominator is always positive here.
            double at = (double)(i - 1) + (double)-left[i - 1] / (double)(left[i] - left[i - 1]);
            if (first < 0)
                first = at;
            last = at;
            crossings++;
        }
    }
    // Counts the whole periods between the first and last crossing: crossings at 10.0 and 74.0
    // give 1 / 64 × 32000 = 500 Hz. With fewer than two crossings the result is 0.
    return crossings < 2 ? 0 : (crossings - 1) / (last - first) * rate;
}
