// Choosing the graphics back end.
//
// The front end reaches the renderer only through the table `gx_backend` points to. This build has
// one back end, "vulkan"; SKERRY_RENDERER may name it, and naming anything else is a start-up error,
// so a settings file written for another build never runs with the wrong renderer silently.
//
// Threads: gx_backend_choose runs once on the main thread before the window is made; afterwards
// `gx_backend` only is read.
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <stdlib.h>
#include <string.h>

const gx_backend_table *gx_backend = nullptr;

void gx_backend_choose(void) {
    const char *wanted = getenv("SKERRY_RENDERER");
    if (wanted && *wanted && strcmp(wanted, gx_backend_vulkan.name) != 0)
        stop_now(STOP_LIBRARY, "this build has no renderer called %s\n", wanted);
    gx_backend = &gx_backend_vulkan;
}
