// The end-to-end harness: fork, exec build/skerry with a pipe for its output, wait with a time-out.
#include "e2e/e2e.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <poll.h>

std::string e2e_temp_folder(void) {
    char pattern[] = "/tmp/skerry-e2e-XXXXXX";
    const char *made = mkdtemp(pattern);
    return made ? made : "/tmp";
}

std::string e2e_guest_folder(const char *program) { return std::string(SKERRY_BUILD_DIR "/guest/") + program; }
std::string e2e_guest_boot(const char *program) { return e2e_guest_folder(program) + "/sys"; }
std::string e2e_guest_library(const char *program) { return e2e_guest_folder(program) + "/title.so"; }

static std::vector<std::string> e2e_environment(const std::vector<std::string> &extra) {
    std::string folder = e2e_temp_folder();
    std::vector<std::string> env = {
        "SKERRY_TITLE_DATA=" + folder + "/title-data", "SKERRY_GAPS=" + folder + "/gaps.txt",
        "SKERRY_SAVES=" + folder + "/saves",           "SKERRY_CACHE=" + folder + "/native-cache",
        "SKERRY_SHADER_CACHE=" + folder + "/shader-cache",
    };
    for (char **entry = environ; *entry; entry++)
        env.push_back(*entry);
    for (const std::string &added : extra) {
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

static void e2e_child(int output, const e2e_run_options &options) {
    std::vector<std::string> env = e2e_environment(options.env);
    std::vector<char *> argv = {(char *)SKERRY_EXE};
    for (const std::string &arg : options.args)
        argv.push_back((char *)arg.c_str());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : env)
        envp.push_back((char *)entry.c_str());
    envp.push_back(nullptr);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    execve(SKERRY_EXE, argv.data(), envp.data());
    _exit(127);
}

static int64_t e2e_now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Sends the next signal of the list once its text has appeared and its delay has passed.
struct e2e_signaller {
    size_t next;
    int64_t text_seen_ms; // -1 until the next signal's text appeared
};

static void e2e_send_due_signal(const e2e_run_options &options, const std::string &output, pid_t child,
                                e2e_signaller *signaller) {
    if (signaller->next >= options.signals.size())
        return;
    const e2e_signal &wanted = options.signals[signaller->next];
    if (signaller->text_seen_ms < 0 && output.find(wanted.after_output) != std::string::npos)
        signaller->text_seen_ms = e2e_now_ms();
    if (signaller->text_seen_ms >= 0 && e2e_now_ms() - signaller->text_seen_ms >= wanted.delay_ms) {
        kill(child, wanted.signal);
        signaller->next++;
        signaller->text_seen_ms = -1;
    }
}

e2e_result e2e_run(const e2e_run_options &options) {
    int pipe_ends[2];
    e2e_result result = {-1, ""};
    if (pipe(pipe_ends) != 0)
        return result;
    pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        e2e_child(pipe_ends[1], options);
    }
    close(pipe_ends[1]);
    time_t deadline = time(nullptr) + options.timeout_seconds;
    char chunk[4096];
    e2e_signaller signaller = {0, -1};
    for (;;) {
        struct pollfd wait_for = {pipe_ends[0], POLLIN, 0};
        int ready = poll(&wait_for, 1, signaller.next < options.signals.size() ? 20 : 200);
        if (ready > 0) {
            ssize_t got = read(pipe_ends[0], chunk, sizeof chunk);
            if (got <= 0)
                break;
            result.output.append(chunk, (size_t)got);
        }
        e2e_send_due_signal(options, result.output, child, &signaller);
        if (time(nullptr) > deadline) {
            kill(child, SIGKILL);
            break;
        }
    }
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (time(nullptr) > deadline)
        result.exit_code = -1;
    else if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.exit_code = 128 + WTERMSIG(status);
    return result;
}

e2e_result e2e_run_guest(const char *program, const std::vector<std::string> &env) {
    e2e_run_options options;
    options.args = {e2e_guest_boot(program)};
    options.env = env;
    options.env.push_back("SKERRY_NATIVE=" + e2e_guest_library(program));
    return e2e_run(options);
}
