// The state-transition devices: /dev/stm/immediate (reset, power-off, standby and the release of
// the event hook) and /dev/stm/eventhook (through which system software learns of the reset and
// power buttons).
//
// The event hook is one request the game leaves pending. A button press answers it with its event
// word (0x00020000 reset, 0x00000800 power) written into the request's output buffer, completes it
// with 0 and clears it; a press while no hook is pending does nothing here. `listening` is true
// exactly while a hook is pending, which the window and the control pipe read to know whether the
// game will turn itself off when the power button is pressed.
//
// States of the hook: none --stm_event_hook--> pending --stm_answer (a button, a release)--> none;
// pending --stm_event_hook_closed--> none (the request is dropped, as IOS drops it).
//
// Before a reset or a power-off, NAND files the game left open are saved here on the guest thread
// that owns them; the console's own power-off then saves everything else and ends the process.
//
// Threads: requests and button events run on the guest thread (the hardware layer hands button
// presses over at its next update); `hook` and `listening` are atomics so that other threads may
// read `listening`.
#include "ios/ios.h"

#include "runtime/runtime.h"
#include "window/window.h"

#include <stdio.h>

#include <atomic>

#define STM_HOT_RESET 0x2001u
#define STM_HOT_RESET_FOR_PD 0x2002u
#define STM_POWER_OFF 0x2003u
#define STM_STANDBY 0x2004u
#define STM_RELEASE_HOOK 0x3002u
#define STM_SET_VIDEO 0x5001u
#define STM_SET_LED 0x6002u
#define STM_HOOK 0x1000u
#define STM_EVENT_RESET 0x00020000u
#define STM_EVENT_POWER 0x00000800u
#define STM_EVENT_NONE 0u
#define STM_NO_HOOK (-6)
#define STM_HOOK_TAKEN (-2)

struct stm_state {
    std::atomic<uint32_t> hook; // the pending hook's request address, 0 for none
    std::atomic<bool> listening;
};

static constinit stm_state stm = {};

void stm_init(void) {
    stm.hook.store(0);
    stm.listening.store(false);
}

void stm_shutdown(void) { stm_init(); }

bool stm_listening(void) { return stm.listening.load(); }

// Answers the pending hook with an event; false when none is pending.
static bool stm_answer(uint32_t event) {
    uint32_t request = stm.hook.exchange(0);
    if (!request)
        return false;
    uint32_t output = guest_read32(request + IOS_REQUEST_ARG(3));
    uint32_t output_bytes = guest_read32(request + IOS_REQUEST_ARG(4));
    if (output_bytes >= 4 && guest_range_is_ram(output, 4))
        guest_write32(output, event);
    stm.listening.store(false);
    ios_complete(request, IOS_OK);
    return true;
}

void stm_reset_button(void) { (void)stm_answer(STM_EVENT_RESET); }

void stm_power_button(void) { (void)stm_answer(STM_EVENT_POWER); }

static void stm_save_files(void) {
    if (!files_save_all())
        fprintf(stderr, "storage: some saves couldn't be written\n");
}

int32_t stm_immediate(uint32_t command, uint32_t request) {
    if (command != IOS_IOCTL)
        return IOS_ANSWER_NOT_MODELLED;
    switch (guest_read32(request + IOS_REQUEST_ARG(0))) {
    case STM_HOT_RESET:
    case STM_HOT_RESET_FOR_PD: stm_save_files(), console_hot_reset();
    case STM_POWER_OFF: stm_save_files(), console_power_off("off");
    case STM_STANDBY: stm_save_files(), console_power_off("into standby");
    case STM_RELEASE_HOOK: return stm_answer(STM_EVENT_NONE) ? IOS_OK : STM_NO_HOOK;
    case STM_SET_VIDEO:
    case STM_SET_LED: return IOS_OK;
    default: return IOS_ANSWER_NOT_MODELLED;
    }
}

int32_t stm_event_hook(uint32_t command, uint32_t request) {
    if (command != IOS_IOCTL || guest_read32(request + IOS_REQUEST_ARG(0)) != STM_HOOK)
        return IOS_ANSWER_NOT_MODELLED;
    uint32_t none = 0;
    if (!stm.hook.compare_exchange_strong(none, request))
        return STM_HOOK_TAKEN;
    stm.listening.store(true);
    return IOS_ANSWER_HELD;
}

void stm_event_hook_closed(int32_t reason) {
    (void)reason;
    stm.hook.store(0);
    stm.listening.store(false);
}
