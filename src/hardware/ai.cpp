// The audio interface: its sample counter, control register and interrupt.
//
// The sample counter runs at about 48 kHz of guest time (one sample per 1266 ticks): it reads as
// time_base() / 1266 − `counter_start`, and a write sets it to the written value. The control
// register (0xCC006C00) holds play (0x01), interrupt enable (0x04), interrupt status (0x08, cleared
// by writing 1) and counter reset (0x20, restarts the counter at 0). When the counter passes the
// interrupt timing value (0xCC006C0C) while playing, the status bit is set and the audio line (cause
// bit 5) follows enable AND status.
//
// Invariants:
//   1. The audio line is raised exactly when the control's enable and status bits are both set
//      (after every control write and every status change).
//   2. `counter_last` is the counter value at the last hardware update (or the last write), so a
//      timing value is passed once per wrap of the counter, never twice.
//
// Threads: the guest thread.
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#define AI_TICKS_PER_SAMPLE 1266u
#define AI_CONTROL_PLAYING 0x01u
#define AI_CONTROL_INTERRUPT_ENABLE 0x04u
#define AI_CONTROL_INTERRUPT_STATUS 0x08u
#define AI_CONTROL_COUNTER_RESET 0x20u
#define AI_CONTROL_KEPT 0xD7u // the low-byte bits a write sets as written
#define AI_CONTROL_START 0x40u

struct ai_state {
    uint32_t counter_start;
    uint32_t counter_last;
};

static constinit ai_state ai = {};

static uint32_t ai_samples(uint64_t now) { return (uint32_t)(now / AI_TICKS_PER_SAMPLE); }

uint32_t ai_counter_read(uint64_t now) { return ai_samples(now) - ai.counter_start; }

void ai_counter_write(uint64_t now, uint32_t value) {
    ai.counter_start = ai_samples(now) - value;
    ai.counter_last = value;
}

// Keeps invariant 1.
static void ai_update_line(uint32_t control) {
    uint32_t both = AI_CONTROL_INTERRUPT_ENABLE | AI_CONTROL_INTERRUPT_STATUS;
    if ((control & both) == both)
        raise_irq(HW_IRQ_AUDIO);
    else
        clear_irq(HW_IRQ_AUDIO);
}

void audio_control_write(uint32_t value) {
    uint32_t old = hw_peek(HW_AUDIO_CONTROL_ADDR, 4);
    uint32_t low = (old & ~value & AI_CONTROL_INTERRUPT_STATUS) | (value & AI_CONTROL_KEPT);
    uint32_t control = (value & ~0xFFu) | low;
    hw_poke(HW_AUDIO_CONTROL_ADDR, control, 4);
    if (value & AI_CONTROL_COUNTER_RESET)
        ai_counter_write(time_base(), 0);
    ai_update_line(control);
}

void ai_update(uint64_t now) {
    uint32_t counter = ai_counter_read(now);
    if (counter == ai.counter_last)
        return;
    uint32_t timing = hw_peek(HW_AUDIO_TIMING_ADDR, 4);
    uint32_t control = hw_peek(HW_AUDIO_CONTROL_ADDR, 4);
    bool passed = timing - ai.counter_last - 1 < counter - ai.counter_last; // timing in (last, counter], wrapping
    ai.counter_last = counter;
    if (!passed || !(control & AI_CONTROL_PLAYING))
        return;
    control |= AI_CONTROL_INTERRUPT_STATUS;
    hw_poke(HW_AUDIO_CONTROL_ADDR, control, 4);
    ai_update_line(control);
}

void ai_start(void) {
    hw_poke(HW_AUDIO_CONTROL_ADDR + 3, AI_CONTROL_START, 1);
    ai.counter_last = ai_counter_read(time_base()); // keeps invariant 2 from the first update on
}

void ai_init(void) { ai_shutdown(); }

void ai_shutdown(void) { ai = {}; }
