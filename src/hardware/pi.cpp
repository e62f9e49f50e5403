// The processor interface: the interrupt cause and mask, and the reset and power buttons.
//
// Devices raise and clear their line in `cause` (one bit each, hw_irq); the interrupt poll takes an
// external interrupt while cause AND the mask register (0xCC003004, kept in the register file as the
// game wrote it) is non-zero. Reading the cause register also shows bit 16, "reset switch released",
// except for half a second after a reset press. A line that goes from clear to raised is marked on
// the timeline under its device's name.
//
// The buttons are pressed from any thread (window keys, the control pipe, SIGINT/SIGTERM); a press
// only sets a flag with an atomic exchange, and the guest thread acts on it at the next hardware
// update: reset raises line 1 and tells the system's state machine, power tells it too.
//
// Invariants:
//   1. Only the guest thread writes `cause`; other threads touch nothing here but the two flags.
//   2. The video line is clear whenever no display-interrupt register has bit 31 set.
//
// Threads: the guest thread, except reset_button_press and power_button_press (any thread).
#include "hardware/hardware.h"

#include "ios/ios.h"
#include "launcher/launcher.h"
#include "runtime/runtime.h"

#include <atomic>

#define PI_RESET_RELEASED 0x10000u     // cause bit 16: the reset switch is not held
#define PI_RESET_HELD_TICKS 30375000u  // half a second
#define PI_DISPLAY_INTERRUPTS 4
#define PI_DISPLAY_INTERRUPT_STATUS 0x80000000u

struct pi_state {
    uint32_t cause;
    uint64_t reset_up_at; // the tick until which the reset switch reads as held
    std::atomic<int> reset_pressed;
    std::atomic<int> power_pressed;
};

static constinit pi_state pi = {};

// The name marked on the timeline when a line is newly raised.
static const char *pi_line_name(int bit) {
    switch (bit) {
    case HW_IRQ_DISC: return "irq disc";
    case HW_IRQ_SERIAL: return "irq serial";
    case HW_IRQ_EXTERNAL: return "irq exi";
    case HW_IRQ_AUDIO: return "irq audio";
    case HW_IRQ_DSP: return "irq dsp";
    case HW_IRQ_VIDEO: return "irq retrace";
    case HW_IRQ_TOKEN: return "irq token";
    case HW_IRQ_DRAW_DONE: return "irq draw done";
    case HW_IRQ_FIFO: return "irq fifo";
    case HW_IRQ_IPC: return "irq ipc";
    default: return "irq other";
    }
}

void raise_irq(int bit) {
    uint32_t line = 1u << (bit & 31);
    if (!(pi.cause & line))
        timeline_mark(pi_line_name(bit), 'i');
    pi.cause |= line;
}

void clear_irq(int bit) { pi.cause &= ~(1u << (bit & 31)); }

bool irq_pending(void) { return (pi.cause & hw_peek(HW_MASK_ADDR, 4)) != 0; }

uint32_t pi_cause_read(uint64_t now) { return pi.cause | (now < pi.reset_up_at ? 0 : PI_RESET_RELEASED); }

void pi_cause_clear(uint32_t bits) { pi.cause &= ~bits; }

// ---- the video line ----

void vi_display_interrupt(int n) {
    uint32_t address = HW_DISPLAY_INTERRUPT_ADDR + 4u * (uint32_t)(n & 3);
    hw_poke(address, hw_peek(address, 4) | PI_DISPLAY_INTERRUPT_STATUS, 4);
    raise_irq(HW_IRQ_VIDEO);
}

void update_video_interrupt(void) {
    for (uint32_t n = 0; n < PI_DISPLAY_INTERRUPTS; n++) {
        if (hw_peek(HW_DISPLAY_INTERRUPT_ADDR + 4 * n, 4) & PI_DISPLAY_INTERRUPT_STATUS)
            return;
    }
    clear_irq(HW_IRQ_VIDEO); // keeps invariant 2
}

// ---- buttons ----

void reset_button_press(void) { pi.reset_pressed.exchange(1); }
bool power_button_press(void) {
    pi.power_pressed.exchange(1);
    return stm_listening();
}

void pi_update_buttons(uint64_t now) {
    if (pi.reset_pressed.exchange(0)) {
        pi.reset_up_at = now + PI_RESET_HELD_TICKS;
        raise_irq(HW_IRQ_RESET);
        stm_reset_button();
    }
    if (pi.power_pressed.exchange(0))
        stm_power_button();
}

// ---- module ----

void pi_init(void) { pi_shutdown(); }

void pi_shutdown(void) {
    pi.cause = 0;
    pi.reset_up_at = 0;
    pi.reset_pressed.store(0);
    pi.power_pressed.store(0);
}
