// Stand-ins for the launcher's buttons whose features arrive later: adding a game to the Steam
// library and making a bug report. Each is a weak definition under the name its owner will give
// it, saying the feature isn't available yet, so the buttons work today and the real definition
// replaces the stand-in at link time.
//
// Names kept as their owners define them (no module prefix): every function in this file.
//
// Threads: the launcher's thread.
#include "launcher/launcher.h"

#include <stdio.h>

#define LAUNCHER_STANDINS_WEAK __attribute__((weak))

LAUNCHER_STANDINS_WEAK int steam_add_shortcut(const char *app_folder, const char *exe_path, const char *launch_options,
                                              char *message, size_t message_size) {
    (void)app_folder, (void)exe_path, (void)launch_options;
    snprintf(message, message_size, "Adding games to the Steam library isn't available in this build yet.");
    return 0;
}

LAUNCHER_STANDINS_WEAK bool diag_report(const char *reason, bool open_folder) {
    (void)open_folder;
    fprintf(stderr, "diag: a bug report (%s) isn't available in this build yet\n", reason);
    return false;
}
