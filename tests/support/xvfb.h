// A private X server for tests that need a window: each test gets its own Xvfb, so tests can run
// side by side, on machines without a display, and never open windows on a developer's desktop.
#pragma once

#include <sys/types.h>

struct xvfb_server {
    pid_t pid;   // 0 when not running
    int display; // the display number (":N")
};

// Starts Xvfb with one screen of the given size (e.g. "1920x1080x24") and waits until it takes
// clients. False when Xvfb can't be started (not installed).
bool xvfb_start(xvfb_server *server, const char *screen);
// Stops the server and waits for it.
void xvfb_stop(xvfb_server *server);
// "DISPLAY=:N" for the server.
void xvfb_display_variable(const xvfb_server *server, char *text, unsigned size);
