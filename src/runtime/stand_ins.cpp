// Stand-ins for the devices and services that the interrupt poll, the idle wait and the register
// bus reach but whose modules are not built yet.
//
// Each stand-in is a weak definition that answers the way the console does when the device is
// absent or idle: it claims nothing, has nothing due, is never busy and keeps no state. A module
// that builds one of these functions defines it normally and the linker takes that definition over
// the stand-in; the module then moves the declaration from the stand-ins section of runtime.h into
// its own header section and deletes the stand-in here.
//
// Names fixed from outside: every function here keeps the name its owning module will give it.
//
// Threads: as the real functions (the guest thread, except where a header says otherwise).
#include "runtime/runtime.h"

#define STAND_IN __attribute__((weak))

// IOS: no network activity.
STAND_IN void net_update(void) {}
STAND_IN bool net_waiting(void) { return false; }

// Console mode: no disc change ever requested.
STAND_IN void console_update_drive(void) {}
