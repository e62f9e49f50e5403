// The engines program's native code: which part to run (ENGINES_CASE=power-off for the power-off,
// power-button to wait for the window's power button, anything else for the engines and the event
// hook), a press of the console's reset button as the
// window or the control pipe would make it, and the closing line. Every request itself goes from
// guest code through IPC to the devices.
#include "kit_native.h"

#include "hardware/hardware.h"

#include <stdlib.h>
#include <string.h>

extern "C" void native_engines_case(void) {
    const char *which = getenv("ENGINES_CASE");
    if (which && strcmp(which, "power-off") == 0)
        kit_return(1);
    else if (which && strcmp(which, "power-button") == 0)
        kit_return(2);
    else
        kit_return(0);
}

extern "C" void native_engines_press_reset(void) { reset_button_press(); }

extern "C" void native_engines_report(void) {
    fprintf(stderr, "engines: %u checks answered as the console does\n", kit_arg(0));
}
