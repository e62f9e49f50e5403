// Starting and stopping a private Xvfb: Xvfb picks a free display number itself and writes it to a
// pipe once it accepts clients (-displayfd), so there is no guessing and no race with other tests.
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define XVFB_START_SECONDS 20

static void xvfb_child(int ready, const char *screen) {
    char fd_text[16];
    snprintf(fd_text, sizeof fd_text, "%d", ready);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", fd_text, "-screen", "0", screen, "-nolisten", "tcp", "-noreset", (char *)nullptr);
    _exit(127);
}

// Reads the display number Xvfb writes when it is ready; -1 on a time-out or an early exit.
static int xvfb_read_display(int ready) {
    char text[16] = {};
    size_t used = 0;
    time_t deadline = time(nullptr) + XVFB_START_SECONDS;
    while (used < sizeof text - 1 && time(nullptr) <= deadline) {
        struct pollfd wait_for = {ready, POLLIN, 0};
        if (poll(&wait_for, 1, 200) <= 0)
            continue;
        ssize_t got = read(ready, text + used, 1);
        if (got <= 0)
            return -1;
        if (text[used] == '\n')
            return atoi(text);
        used++;
    }
    return -1;
}

bool xvfb_start(xvfb_server *server, const char *screen) {
    *server = {};
    int ends[2];
    if (pipe(ends) != 0)
        return false;
    pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        xvfb_child(ends[1], screen);
    }
    close(ends[1]);
    int display = child > 0 ? xvfb_read_display(ends[0]) : -1;
    close(ends[0]);
    if (display < 0) {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        return false;
    }
    server->pid = child;
    server->display = display;
    return true;
}

void xvfb_stop(xvfb_server *server) {
    if (server->pid > 0) {
        kill(server->pid, SIGTERM);
        waitpid(server->pid, nullptr, 0);
    }
    *server = {};
}

void xvfb_display_variable(const xvfb_server *server, char *text, unsigned size) {
    snprintf(text, size, "DISPLAY=:%d", server->display);
}
