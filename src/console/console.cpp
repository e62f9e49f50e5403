// Console mode: a folder that stands for a whole console, and title switches.
//
// Console mode is not built yet: starting one stops with a clear message, the dispatcher's
// hand-over never restarts the process, and launch requests are logged and come back to ES.
#include "console/console.h"

#include "runtime/runtime.h"

#include <stdio.h>

void console_start(const char *program, const char *folder, uint64_t title_id, boot_record *record) {
    (void)program, (void)title_id, (void)record;
    stop_now(STOP_INPUT, "console mode isn't available yet, so %s can't be started\n", folder);
}

void console_hand_over(uint32_t address) { (void)address; }

void console_eject(void) {
    if (!drive_has_disc())
        return;
    drive_eject();
    fprintf(stderr, "console: the disc is out\n");
}

// Outside console mode a launch changes nothing: the request comes back and ES answers it.
void console_launch(uint64_t title_id) {
    fprintf(stderr, "es: launch %08x-%08x\n", (uint32_t)(title_id >> 32), (uint32_t)title_id);
}
