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

// IOS: no network activity, nothing listening for the buttons.
STAND_IN void net_update(void) {}
STAND_IN bool net_waiting(void) { return false; }
STAND_IN void stm_reset_button(void) {}
STAND_IN void stm_power_button(void) {}
STAND_IN bool stm_listening(void) { return false; }

// Input: no Bluetooth host controller.
STAND_IN void bluetooth_update(uint64_t) {}

// Audio and the DSP: no DMA, and no DSP (its own control bits read as zero).
STAND_IN void audio_update(uint64_t) {}
STAND_IN uint64_t audio_next_due(void) { return 0; }
STAND_IN void audio_dma_reset(void) {}
STAND_IN void dsp_update(uint64_t) {}
STAND_IN uint64_t dsp_next_due(void) { return 0; }
STAND_IN uint32_t dsp_control_read(void) { return 0; }
STAND_IN uint32_t dsp_control_write(uint32_t) { return 0; }
STAND_IN void dsp_accelerator_use_aram(void) {}

// Console settings and console mode: no settings file, no disc change ever requested.
STAND_IN bool console_setting(const char *, char *, size_t) { return false; }
STAND_IN void console_update_drive(void) {}
