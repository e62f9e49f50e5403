// Console hardware: the memory-mapped registers, the interrupt lines and the console's interfaces.
//
// Chief header of the hardware subsystem. Every guest access to a hardware register goes through
// hw_read/hw_write, which route it to the device that owns the address.
#pragma once

#include <stdint.h>

// ---- hw.cpp: the register bus ----

extern "C" {
uint32_t hw_read(uint32_t address, int size);
void hw_write(uint32_t address, uint32_t value, int size);
uint32_t hw_peek(uint32_t address, int size);
void hw_poke(uint32_t address, uint32_t value, int size);
}
void hardware_start(void);

// The processor interface's interrupt lines: cause bits that devices raise and clear, tested
// against the mask register (0xCC003004) by the interrupt poll.
void raise_irq(int bit);
void clear_irq(int bit);
[[nodiscard]] bool irq_pending(void);
// Display interrupt n of the video interface fired: its status bit 31 is set, the video line raised.
void vi_display_interrupt(int n);

// ---- vi.cpp: video interface timing ----

void vi_init(void);
void vi_shutdown(void);
// From every interrupt poll: counts the half-lines begun since the last update, begins fields and
// raises the display interrupts whose positions the beam passed.
void vi_update(uint64_t now);
// The tick of the next video event (field start, odd-field end or enabled display interrupt); `now`
// itself before counting has started.
uint64_t vi_next_due(uint64_t now);
// The game wrote a timing register: the timing is worked out again at the next use.
void vi_timing_changed(void);
// The beam position at tick `now`: vertical (line, from 1) and horizontal (sample, from 1).
void vi_beam_at(uint64_t now, uint32_t *vertical, uint32_t *horizontal);
// The beam-position registers (0xCC00202C vertical, 0xCC00202E horizontal) at tick `now`; false
// for other addresses.
[[nodiscard]] bool vi_read_at(uint32_t address, uint64_t now, uint32_t *out);
// Fields begun since start.
uint64_t vi_debug_fields(void);

extern "C" {
void ensure_timing(void);
double vi_field_rate(void);
int vi_is_pal(void);
int vi_is_progressive(void);
}
