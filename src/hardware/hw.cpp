// The register bus: every guest access to a hardware register.
//
// Until the devices behind it exist, the bus keeps each register in a plain register file, so a
// register nobody models reads back what was written, and reports the first access to each
// address as a gap.
//
// Invariant 1: an access never touches memory outside the register file, whatever its address
// and size (the last bytes of the file are read as zeros when an access would run past it).
//
// Threads: the guest thread only.
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#include <stdlib.h>

#define HW_FILE_BYTES 0x1000000u // the 16 MiB from 0xCC000000, by address & 0xFFFFFF

#define HW_INTERRUPT_MASK 0xCC003004u
#define HW_VIDEO_LINE 8
#define HW_DISPLAY_INTERRUPT_0 0xCC002030u
#define HW_DISPLAY_INTERRUPT_STATUS 0x80000000u

struct hw_state {
    uint8_t *file;
    uint32_t cause; // interrupt cause bits
};

static constinit hw_state hw = {};

static uint8_t *hw_file(void) {
    if (!hw.file)
        hw.file = (uint8_t *)calloc(HW_FILE_BYTES, 1);
    return hw.file;
}

void hardware_start(void) { hw_file(); }

uint32_t hw_peek(uint32_t address, int size) {
    uint8_t *file = hw_file();
    uint32_t offset = address & (HW_FILE_BYTES - 1);
    uint32_t value = 0;
    for (int i = 0; i < size; i++)
        value = value << 8 | (file && offset + (uint32_t)i < HW_FILE_BYTES ? file[offset + (uint32_t)i] : 0);
    return value;
}

void hw_poke(uint32_t address, uint32_t value, int size) {
    uint8_t *file = hw_file();
    uint32_t offset = address & (HW_FILE_BYTES - 1);
    for (int i = 0; i < size && file; i++) {
        if (offset + (uint32_t)i < HW_FILE_BYTES)
            file[offset + (uint32_t)i] = (uint8_t)(value >> (8 * (size - 1 - i)));
    }
}

uint32_t hw_read(uint32_t address, int size) {
    gap_hit("hw.unmodelled_read", address);
    return hw_peek(address, size);
}

void hw_write(uint32_t address, uint32_t value, int size) {
    gap_hit("hw.unmodelled_write", address);
    hw_poke(address, value, size);
}

// ---- interrupt lines ----

void raise_irq(int bit) { hw.cause |= 1u << bit; }
void clear_irq(int bit) { hw.cause &= ~(1u << bit); }
bool irq_pending(void) { return (hw.cause & hw_peek(HW_INTERRUPT_MASK, 4)) != 0; }

void vi_display_interrupt(int n) {
    uint32_t address = HW_DISPLAY_INTERRUPT_0 + 4u * (uint32_t)n;
    hw_poke(address, hw_peek(address, 4) | HW_DISPLAY_INTERRUPT_STATUS, 4);
    raise_irq(HW_VIDEO_LINE);
}
