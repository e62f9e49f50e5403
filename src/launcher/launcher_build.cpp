// Running the packer: one command at a time on the build thread, its output and error read through
// one pipe, copied byte for byte into the build log and handed to the window as it comes.
//
// The command starts in a process group of its own, so ending the build (the launcher closing while
// it runs) ends everything the command started, not just the command itself.
//
// States: idle -> running (launcher_build_start) -> ended (the thread has called the sink's `ended`)
// -> idle (launcher_build_wait joins the thread; launcher_build_start joins an ended one itself).
//
// Invariants:
//   1. At most one build runs; `group` is the running command's process group, or 0.
//   2. The log file holds exactly the bytes the command wrote, in order.
//   3. The sink's `ended` is called once per started build, last, with true only for exit code 0.
//   4. A stop reaches the command however the start and the stop interleave: the thread publishes
//      `group` and checks `stopping` under the lock the stop takes to read them.
//
// Threads: launcher_build_start/stop/wait from the launcher's thread; the sink's calls come on the
// build thread.
#include "launcher/launcher.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#define LAUNCHER_BUILD_PIECE_BYTES 2047
#define LAUNCHER_BUILD_GRACE_MS 2000
#define LAUNCHER_BUILD_EXIT_NOT_STARTED (-1)

extern char **environ;

// What the build thread owns: a copy of the step and the sink.
struct launcher_build_job {
    std::string title, folder, log_path;
    std::vector<std::string> argv;
    launcher_build_sink sink;
};

struct launcher_build_state {
    std::mutex lock; // guards group and stopping (invariant 4)
    pid_t group;
    bool stopping;
    bool thread_live;        // started and not yet joined
    std::atomic<bool> ended; // the thread has finished its work
    pthread_t thread;
};

static constinit launcher_build_state launcher_build = {};

static void launcher_build_say(const launcher_build_job *job, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void launcher_build_say(const launcher_build_job *job, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0)
        job->sink.text(job->sink.context, text, std::min<size_t>((size_t)length, sizeof text - 1));
}

pid_t launcher_build_spawn(const char *const *argv, const char *folder, int out, bool own_session) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    }
    if (folder)
        posix_spawn_file_actions_addchdir_np(&actions, folder);
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    short group = own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attributes, (short)(group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    pid_t pid = 0;
    char *const *words = (char *const *)argv;
    int error = strchr(argv[0], '/') ? posix_spawn(&pid, argv[0], &actions, &attributes, words, environ)
                                     : posix_spawnp(&pid, argv[0], &actions, &attributes, words, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error == 0 ? pid : 0;
}

// Starts the command with its output into `out`, in a new process group and the job's folder.
static pid_t launcher_build_spawn_job(const launcher_build_job *job, int out) {
    std::vector<const char *> argv;
    for (const std::string &word : job->argv)
        argv.push_back(word.c_str());
    argv.push_back(nullptr);
    return launcher_build_spawn(argv.data(), job->folder.c_str(), out, false);
}

// Publishes the command's group, and ends it at once when a stop came first (invariant 4).
static void launcher_build_publish(pid_t group) {
    std::lock_guard<std::mutex> hold(launcher_build.lock);
    launcher_build.group = group;
    if (group > 0 && launcher_build.stopping)
        kill(-group, SIGTERM);
}

// Copies the pipe into the log and the sink until every writer has closed it.
static void launcher_build_pump(const launcher_build_job *job, int in, FILE *log) {
    char piece[LAUNCHER_BUILD_PIECE_BYTES];
    for (;;) {
        ssize_t got = read(in, piece, sizeof piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return;
        if (log) {
            fwrite(piece, 1, (size_t)got, log); // keeps invariant 2
            fflush(log);
        }
        job->sink.text(job->sink.context, piece, (size_t)got);
    }
}

// The exit code (128 + the signal for a command a signal ended).
static int launcher_build_reap(pid_t pid) {
    siginfo_t info = {};
    while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    launcher_build_publish(0); // the group is given up before the process is reaped
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static int launcher_build_run_command(const launcher_build_job *job, FILE *log) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return LAUNCHER_BUILD_EXIT_NOT_STARTED;
    pid_t pid = launcher_build_spawn_job(job, pipe_ends[1]);
    close(pipe_ends[1]);
    if (pid == 0) {
        close(pipe_ends[0]);
        launcher_build_say(job, "That command could not be started.\n");
        return LAUNCHER_BUILD_EXIT_NOT_STARTED;
    }
    launcher_build_publish(pid);
    launcher_build_pump(job, pipe_ends[0], log);
    close(pipe_ends[0]);
    return launcher_build_reap(pid);
}

static void *launcher_build_thread(void *context) {
    launcher_build_job *job = (launcher_build_job *)context;
    FILE *log = fopen(job->log_path.c_str(), "wbe");
    if (!log)
        fprintf(stderr, "launcher: can't write the build log %s: %s\n", job->log_path.c_str(), strerror(errno));
    launcher_build_say(job, "\n== %s\n", job->title.c_str());
    int code = launcher_build_run_command(job, log);
    if (code != 0)
        launcher_build_say(job, "\n%s failed (exit code %d).\n", job->title.c_str(), code);
    if (log)
        fclose(log);
    launcher_build.ended = true;
    job->sink.ended(job->sink.context, code == 0); // keeps invariant 3
    delete job;
    return nullptr;
}

bool launcher_build_start(const launcher_build_step *step, const launcher_build_sink *sink) {
    if (launcher_build.thread_live && !launcher_build.ended)
        return false;
    launcher_build_wait();
    assert(step->argv && step->argv[0]);
    launcher_build_job *job = new launcher_build_job;
    job->title = step->title;
    job->folder = step->folder;
    job->log_path = step->log_path;
    for (const char *const *word = step->argv; *word; word++)
        job->argv.push_back(*word);
    job->sink = *sink;
    launcher_build.stopping = false;
    launcher_build.ended = false;
    if (pthread_create(&launcher_build.thread, nullptr, launcher_build_thread, job) != 0) {
        delete job;
        return false;
    }
    launcher_build.thread_live = true;
    return true;
}

bool launcher_build_is_running(void) { return launcher_build.thread_live && !launcher_build.ended; }

void launcher_build_wait(void) {
    if (!launcher_build.thread_live)
        return;
    pthread_join(launcher_build.thread, nullptr);
    launcher_build.thread_live = false;
}

static void launcher_build_signal(int signal_number) {
    std::lock_guard<std::mutex> hold(launcher_build.lock);
    launcher_build.stopping = true;
    if (launcher_build.group > 0)
        kill(-launcher_build.group, signal_number);
}

void launcher_build_stop(void) {
    if (!launcher_build.thread_live)
        return;
    launcher_build_signal(SIGTERM);
    struct timespec pause = {0, 20 * 1000000};
    for (int waited = 0; waited < LAUNCHER_BUILD_GRACE_MS && !launcher_build.ended; waited += 20)
        nanosleep(&pause, nullptr);
    if (!launcher_build.ended)
        launcher_build_signal(SIGKILL);
    launcher_build_wait();
}

void launcher_build_init(void) { launcher_build_stop(); }
void launcher_build_shutdown(void) { launcher_build_stop(); }

int launcher_build_debug_group(void) {
    std::lock_guard<std::mutex> hold(launcher_build.lock);
    return launcher_build.group;
}
